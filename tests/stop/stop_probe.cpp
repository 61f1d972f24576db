// Breaks a contract in the way its first argument names, so a test can see how the stop holds in
// a real program: threads, exits during the stop, deep stacks, low memory, a locked stderr.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/contract.hpp"

namespace {

// Every loop that waits is bounded: 100000 rounds of 100 microseconds, 10 seconds.
constexpr int kWaitRounds = 100000;

void nap() { usleep(100); }

// Whether something has been written to fd 2, which the test makes a regular file.
bool stderrHasText() {
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_size > 0;
}

void waitForStderrText() {
    for (int i = 0; i < kWaitRounds && !stderrHasText(); ++i)
        nap();
}

}  // namespace

// A direct stop, with a message view shorter than the text behind it.
[[gnu::noinline]] void stopsHere() {
    constexpr std::string_view text = "direct stop: the view ends here, not at this";
    vyk_platform::panic(text.substr(0, 31));
}

// An index stop, from a function the trace must name.
[[gnu::noinline]] void indexStop(std::size_t index) {
    vyk_platform::checkIndex(index, 3);
    asm volatile("");  // keeps the call above from becoming a tail call
}

// Thread K stops with index 100 + K, from a function whose name carries K.
template <std::size_t K>
[[gnu::noinline]] void breaksContract() {
    vyk_platform::checkIndex(100 + K, 3);
    asm volatile("");
}

template <std::size_t... K>
constexpr std::array<void (*)(), sizeof...(K)> contractBreakers(std::index_sequence<K...>) {
    return {breaksContract<K>...};
}
constexpr auto kBreakers = contractBreakers(std::make_index_sequence<64>());

[[gnu::noinline]] void descend(std::size_t depth) {
    if (depth == 0)
        indexStop(7);
    else
        descend(depth - 1);
    asm volatile("");
}

namespace {

// n threads that break a contract at the same moment.
int threads(std::size_t n) {
    if (n > kBreakers.size()) n = kBreakers.size();
    std::latch start(static_cast<std::ptrdiff_t>(n));
    std::vector<std::thread> pool;
    for (std::size_t k = 0; k < n; ++k) {
        pool.emplace_back([&start, k] {
            start.arrive_and_wait();
            kBreakers[k]();
        });
    }
    for (std::thread& t : pool)
        t.join();
    return 0;
}

// A detached thread stops; once its message is out, main returns or another thread exits.
int exitDuringStop(std::string_view how) {
    std::thread([] { indexStop(5); }).detach();
    waitForStderrText();
    if (how == "exit") {
        std::thread([] { std::exit(0); }).join();
    }
    return 0;
}

// Grows the stack by what the stop will need below the caller's frame, while it still can.
[[gnu::noinline]] void touchStack() {
    volatile char stack[512 * 1024];
    for (std::size_t i = 0; i < sizeof stack; i += 4096)
        stack[i] = 1;
}

// Leaves the stop headroom bytes of address space, so that what it maps for the trace fails.
int lowMemory(std::size_t headroom) {
    touchStack();
    std::size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlimit limit{pages * 4096 + headroom, RLIM_INFINITY};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    indexStop(6);
    return 0;
}

// Another thread holds stderr's stdio lock and never gives it back.
int stderrLocked() {
    std::atomic<bool> locked{false};
    std::thread([&locked] {
        flockfile(stderr);
        locked = true;
        for (int i = 0; i < kWaitRounds * 10; ++i)
            nap();
    }).detach();
    for (int i = 0; i < kWaitRounds && !locked; ++i)
        nap();
    indexStop(4);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "direct";
    const char* const arg = argc > 2 ? argv[2] : "";
    const std::size_t n = std::strtoul(arg, nullptr, 10);
    if (mode == "direct") stopsHere();
    if (mode == "index") indexStop(3);
    if (mode == "threads") return threads(n);
    if (mode == "exit-during-stop") return exitDuringStop(arg);
    if (mode == "deep") descend(n);
    if (mode == "low-memory") return lowMemory(n);
    if (mode == "stderr-locked") return stderrLocked();
    std::fputs(
        "usage: stop_probe direct|index|threads N|exit-during-stop return|exit|deep N|"
        "low-memory BYTES|stderr-locked\n",
        stderr);
    return 2;
}
