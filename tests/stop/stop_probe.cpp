// Breaks a contract in the way its first argument names, so a test can see how the stop holds in
// a real program: threads, exits during the stop and after its hold, fork, cancellation, signal
// handlers and alternate stacks, deep stacks, low memory, a locked stderr, a locked loader, slow
// or non-blocking stderr pipes.
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/contract.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A forked child's leak check would report on the parent's threads into what the child prints.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

// Every loop that waits is bounded: 100000 rounds of 100 microseconds, 10 seconds.
constexpr int kWaitRounds = 100000;

void nap() { usleep(100); }

// Naps until done() or the rounds are up; true when done() was.
template <class Done>
bool waitUntil(Done done, int rounds = kWaitRounds) {
    for (int i = 0; i < rounds; ++i) {
        if (done()) return true;
        nap();
    }
    return false;
}

// Whether something has been written to fd 2, a regular file or a pipe.
bool stderrHasText() {
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    int unread = 0;
    if (S_ISFIFO(st.st_mode)) return ioctl(STDERR_FILENO, FIONREAD, &unread) == 0 && unread > 0;
    return st.st_size > 0;
}

void waitForStderrText() { waitUntil(stderrHasText); }

// Whether thread tid of this process waits in pause(), as a thread held by the stop does.
bool inPause(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    long number = -1;
    const bool read = std::fscanf(f, "%ld", &number) == 1;
    std::fclose(f);
    return read && number == SYS_pause;
}

// Where the test makes fd 2 a pipe, it drains that pipe only once this program closes its fd 3;
// until then a long message holds its stop in a full pipe.
void releaseStderr() { close(3); }

// Waits as long as any loop here, then gives up: the stop's abort ends the program first.
int outlastTheStop() {
    waitUntil([] { return false; });
    return 3;
}

}  // namespace

// Longer than a pipe holds, so writing it blocks or meets EAGAIN; the test builds the same text.
// Made when the program is built, it has no destructor: an exit during the stop leaves it whole.
constexpr std::string_view kLongMessageHead = "long message ";
constexpr auto kLongMessage = [] {
    std::array<char, kLongMessageHead.size() + 100000> text{};
    kLongMessageHead.copy(text.data(), kLongMessageHead.size());
    for (std::size_t i = kLongMessageHead.size(); i < text.size(); ++i)
        text[i] = static_cast<char>('0' + (i - kLongMessageHead.size()) % 10);
    return text;
}();

std::string_view longMessage() { return {kLongMessage.data(), kLongMessage.size()}; }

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

[[gnu::noinline]] void stopsLong() {
    vyk_platform::panic(longMessage());
    asm volatile("");
}

// A message that gives the address of the function the trace opens at.
[[gnu::noinline]] void stopsWithItsAddress() {
    char message[64];
    std::snprintf(message, sizeof message, "stop at 0x%016" PRIxPTR,
                  reinterpret_cast<std::uintptr_t>(&stopsWithItsAddress));
    vyk_platform::panic(message);
    asm volatile("");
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

// Two functions a machine frame, one inlined into the other, below a frame of one function: the
// trace's 64th line is the first of a pair.
[[gnu::noinline]] void descendInlined(std::size_t depth);

[[gnu::noinline]] void stopsAtDepthZero(std::size_t depth) {
    if (depth == 0) vyk_platform::panic("stop at depth 0");
    asm volatile("");
}

[[gnu::always_inline]] inline void descendStep(std::size_t depth) {
    stopsAtDepthZero(depth);
    if (depth != 0) descendInlined(depth - 1);
}

void descendInlined(std::size_t depth) {
    descendStep(depth);
    asm volatile("");
}

namespace {

// Armed, its destructor lets a thread break a contract, then goes on with the exit while the
// stop prints.
struct StopsInItsDestructor {
    bool armed = false;
    ~StopsInItsDestructor() {
        if (!armed) return;
        std::thread([] { indexStop(10); }).detach();
        waitForStderrText();
        usleep(100000);
    }
} g_stops_in_destructor;

// Armed, it breaks a contract once the exit has passed vyk's hold: ELF destructors run after
// every exit handler.
bool g_stop_after_exit_hold = false;
[[gnu::destructor]] void stopAfterExitHold() {
    if (g_stop_after_exit_hold) indexStop(11);
}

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
        waitUntil([] { return false; }, kWaitRounds * 10);
    }).detach();
    waitUntil([&locked] { return locked.load(); });
    indexStop(4);
    return 0;
}

// A thread's stop is held in a full stderr pipe while main forks. The child, a process with no
// stop under way, exits or breaks a contract of its own with its stderr a file; main prints how
// it ended and what it wrote, then lets the stop go on.
int forkDuringStop(std::string_view how) {
    std::thread(stopsLong).detach();
    waitForStderrText();
    std::FILE* child_err = std::tmpfile();
    const pid_t child = fork();
    if (child == 0) {
        dup2(fileno(child_err), STDERR_FILENO);
        if (how == "stop") indexStop(9);
        std::exit(5);
    }
    int status = 0;
    if (!waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
        kill(child, SIGKILL);
        std::printf("child: hung\n");
    } else if (WIFEXITED(status)) {
        std::printf("child: exited with status %d\n", WEXITSTATUS(status));
    } else {
        std::printf("child: killed by signal %d\n", WTERMSIG(status));
    }
    std::rewind(child_err);
    for (int c; (c = std::fgetc(child_err)) != EOF;)
        std::putchar(c);
    std::fflush(stdout);
    releaseStderr();
    return outlastTheStop();
}

// A thread's stop is held in a full stderr pipe; main cancels it, and a thread that breaks a
// contract behind it, then lets the stop go on.
int cancelDuringStop() {
    std::thread stopping(stopsLong);
    waitForStderrText();
    pthread_cancel(stopping.native_handle());
    std::thread waiting([] { indexStop(12); });
    pthread_cancel(waiting.native_handle());
    stopping.detach();
    waiting.detach();
    releaseStderr();
    return outlastTheStop();
}

// A thread's stop is held in a full stderr pipe when a SIGTERM handler that calls exit(0)
// interrupts it.
int exitInterruptsStop() {
    struct sigaction action {};
    action.sa_handler = [](int) { std::exit(0); };
    sigaction(SIGTERM, &action, nullptr);
    std::thread stopping(stopsLong);
    waitForStderrText();
    pthread_kill(stopping.native_handle(), SIGTERM);
    stopping.detach();
    return outlastTheStop();
}

// Thread ids of the threads that call exit(0) while another exit waits in vyk's hold.
std::array<std::atomic<pid_t>, 64> g_second_exits{};
std::atomic<bool> g_handler_exits{false};

// A thread's stop is held in a full stderr pipe while main returns, so that its exit waits in
// vyk's hold. Then a signal handler on main calls exit(0) ("handler"), or n threads do at once
// ("threads"). Once each of these exits waits too, the stop goes on.
int exitsWhileAnExitWaits(std::string_view how, std::size_t n) {
    std::thread(stopsLong).detach();
    waitForStderrText();
    const pid_t main_tid = gettid();
    const pthread_t main_thread = pthread_self();
    const bool from_handler = how == "handler";
    if (from_handler) n = 1;
    if (n > g_second_exits.size()) n = g_second_exits.size();
    std::thread([=] {
        waitUntil([=] { return inPause(main_tid); });
        if (from_handler) {
            struct sigaction action {};
            action.sa_handler = [](int) {
                g_handler_exits = true;
                std::exit(0);
            };
            sigaction(SIGUSR2, &action, nullptr);
            pthread_kill(main_thread, SIGUSR2);
            waitUntil([] { return g_handler_exits.load(); });
            g_second_exits[0] = main_tid;
        } else {
            static std::latch start(static_cast<std::ptrdiff_t>(n));
            for (std::size_t k = 0; k < n; ++k) {
                std::thread([k] {
                    g_second_exits[k] = gettid();
                    start.arrive_and_wait();
                    std::exit(0);
                }).detach();
            }
        }
        waitUntil([n] {
            for (std::size_t k = 0; k < n; ++k)
                if (g_second_exits[k] == 0 || !inPause(g_second_exits[k])) return false;
            return true;
        });
        releaseStderr();
    }).detach();
    return 0;
}

// The program's own SIGABRT handler exits with status 7, or breaks a contract itself.
int abortHandler(std::string_view what) {
    struct sigaction action {};
    if (what == "exit")
        action.sa_handler = [](int) { std::exit(7); };
    else
        action.sa_handler = [](int) { indexStop(15); };
    sigaction(SIGABRT, &action, nullptr);
    indexStop(14);
    return 0;
}

// Another thread holds the loader's lock, which the trace needs, and keeps it for 30 seconds.
int loaderLocked() {
    std::atomic<bool> inside{false};
    std::thread([&inside] {
        dl_iterate_phdr(
            [](dl_phdr_info*, std::size_t, void* data) {
                static_cast<std::atomic<bool>*>(data)->store(true);
                waitUntil([] { return false; }, kWaitRounds * 3);
                return 1;
            },
            &inside);
    }).detach();
    waitUntil([&inside] { return inside.load(); });
    indexStop(16);
    return 0;
}

// Two threads allocate, or throw and catch, without end; a signal handler that breaks a contract
// interrupts one of them, most likely inside malloc or the unwinder, whose locks the trace needs.
int signalWhileBusy(std::string_view busy) {
    struct sigaction action {};
    action.sa_handler = [](int) { indexStop(17); };
    sigaction(SIGUSR1, &action, nullptr);
    const auto allocate = [](std::atomic<std::size_t>* rounds) {
        for (std::size_t i = 0;; ++i) {
            void* volatile p = std::malloc(16 + i % 4096);
            std::free(p);
            rounds->store(i + 1, std::memory_order_relaxed);
        }
    };
    const auto unwind = [](std::atomic<std::size_t>* rounds) {
        for (std::size_t i = 0;; ++i) {
            try {
                throw std::runtime_error("busy");
            } catch (const std::runtime_error&) {
            }
            rounds->store(i + 1, std::memory_order_relaxed);
        }
    };
    const auto work = busy == "unwinding" ? +unwind : +allocate;
    static std::atomic<std::size_t> interrupted_rounds{0}, other_rounds{0};
    std::thread interrupted(work, &interrupted_rounds);
    std::thread(work, &other_rounds).detach();
    // Signalled once it is busy: on a loaded machine a thread may not even have begun yet.
    waitUntil([] { return interrupted_rounds.load() > 1000 && other_rounds.load() > 1000; });
    pthread_kill(interrupted.native_handle(), SIGUSR1);
    interrupted.detach();
    return outlastTheStop();
}

// A signal handler breaks a contract on an alternate stack of the size given, with a page below
// it that can't be touched: a stop that needs more dies of SIGSEGV.
int onAlternateStack(std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const mapped =
        mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED || mprotect(mapped, page, PROT_NONE) != 0) return 3;
    const stack_t alternate{static_cast<char*>(mapped) + page, 0, size};
    if (sigaltstack(&alternate, nullptr) != 0) return 3;
    struct sigaction action {};
    action.sa_handler = [](int) { indexStop(19); };
    action.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR1, &action, nullptr);
    raise(SIGUSR1);
    return 0;
}

// Set by the spinning thread below once its stack and frame pointers are cleared.
volatile bool g_spinning_without_a_stack = false;

// A signal handler breaks a contract in a thread that spins with its stack and frame pointers
// cleared, as code that switches stacks leaves them for a moment: unwinding into it faults.
int faultInTrace() {
    struct sigaction action {};
    action.sa_handler = [](int) { indexStop(20); };
    action.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR1, &action, nullptr);
    std::thread spinner([] {
        static char stack[64 * 1024];
        const stack_t alternate{stack, 0, sizeof stack};
        sigaltstack(&alternate, nullptr);
        asm volatile("xor %%ebp, %%ebp\n\txor %%esp, %%esp\n\tmovb $1, %0\n1:\n\tjmp 1b"
                     : "=m"(g_spinning_without_a_stack));
        __builtin_unreachable();
    });
    waitUntil([] { return g_spinning_without_a_stack; });
    pthread_kill(spinner.native_handle(), SIGUSR1);
    spinner.detach();
    return outlastTheStop();
}

// Writes the long message to a stderr pipe made non-blocking, which the test drains slowly.
int nonblockingStderr() {
    fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
    releaseStderr();
    stopsLong();
    return 0;
}

// Writes the long message to a stderr pipe that the test drains slowly, while a signal handler
// installed without SA_RESTART runs every millisecond: writes end early, or fail with EINTR.
int interruptedWrites() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every_millisecond{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);
    releaseStderr();
    stopsLong();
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
    if (mode == "address") stopsWithItsAddress();
    if (mode == "deep-inlined") descendInlined(n);
    if (mode == "destructor-stop") g_stops_in_destructor.armed = true;
    if (mode == "stop-after-exit-hold") g_stop_after_exit_hold = true;
    if (mode == "destructor-stop" || mode == "stop-after-exit-hold") return 0;
    if (mode == "fork-during-stop") return forkDuringStop(arg);
    if (mode == "cancel-during-stop") return cancelDuringStop();
    if (mode == "exit-interrupts-stop") return exitInterruptsStop();
    if (mode == "exits-while-an-exit-waits")
        return exitsWhileAnExitWaits(arg, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
    if (mode == "abort-handler") return abortHandler(arg);
    if (mode == "loader-locked") return loaderLocked();
    if (mode == "signal-while-busy") return signalWhileBusy(arg);
    if (mode == "alternate-stack") return onAlternateStack(n);
    if (mode == "fault-in-trace") return faultInTrace();
    if (mode == "nonblocking-stderr") return nonblockingStderr();
    if (mode == "interrupted-writes") return interruptedWrites();
    std::fputs(
        "usage: stop_probe direct|index|threads N|exit-during-stop return|exit|deep N|"
        "low-memory BYTES|stderr-locked|address|deep-inlined N|destructor-stop|"
        "stop-after-exit-hold|fork-during-stop exit|stop|cancel-during-stop|exit-interrupts-stop|"
        "exits-while-an-exit-waits handler|threads N|"
        "abort-handler exit|stop|loader-locked|signal-while-busy allocating|unwinding|"
        "alternate-stack BYTES|fault-in-trace|nonblocking-stderr|interrupted-writes\n",
        stderr);
    return 2;
}
