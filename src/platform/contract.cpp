#include "platform/contract.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace vyk_platform {
namespace {

// A trace prints at most this many frames, a line per function, inlined ones included; the
// machine frames beyond are only counted.
constexpr std::size_t kMaxFrames = 64;
// Frames of the stop itself that may stand above the one the trace opens at.
constexpr std::size_t kMaxStopFrames = 8;

// Who stops: 0 when no one; else the process id in the high half and, in the low half, the id
// of the thread that stops, with kAborting set once its stop has called abort, or 0 once the
// process's exit has passed its hold. A child made by fork inherits its parent's value and reads
// it as no one: the process id is not its own.
std::atomic<std::uint64_t> g_stop{0};
constexpr std::uint32_t kAborting = 1u << 31;  // thread ids stay below 2^22

std::uint64_t stopValue(pid_t pid, std::uint32_t low) {
    return std::uint64_t{static_cast<std::uint32_t>(pid)} << 32 | low;
}
pid_t processOf(std::uint64_t value) { return static_cast<pid_t>(value >> 32); }
pid_t threadOf(std::uint64_t value) {
    return static_cast<pid_t>(static_cast<std::uint32_t>(value) & ~kAborting);
}
bool isAborting(std::uint64_t value) { return (value & kAborting) != 0; }

// What claiming the stop found.
enum class Claim {
    first,      // no stop under way: this thread stops
    afterExit,  // the same, but the exit has passed its hold and may end the process any time
    nested,     // this thread is already stopping (a signal handler broke a contract)
    other,      // another thread is stopping
};

Claim claimStop(pid_t pid, pid_t tid) {
    std::uint64_t seen = g_stop.load();
    for (;;) {
        const bool this_process = processOf(seen) == pid;
        if (this_process && threadOf(seen) == tid) return Claim::nested;
        if (this_process && threadOf(seen) != 0) return Claim::other;
        if (g_stop.compare_exchange_weak(seen, stopValue(pid, static_cast<std::uint32_t>(tid))))
            return this_process ? Claim::afterExit : Claim::first;
    }
}

// For a thread that must not go on: the stop's abort ends it.
[[noreturn]] void waitForever() {
    for (;;)
        pause();
}

void defaultAbortAction() {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &by_default, nullptr);
}

// Ends the process by SIGABRT at once. The program's SIGABRT handler is not run: this is a stop
// inside the stop, maybe inside that very handler, which would only stop again.
[[noreturn]] void abortNow() {
    defaultAbortAction();
    std::abort();
}

// The exit hold. An exit during a stop waits here for the stop's abort. The stopping thread's own
// exit is let through only from the program's SIGABRT handler, run by that abort; from a handler
// that interrupted the stop before it, the stop can't go on and ends the process at once. An exit
// with no stop under way marks that it has passed, so that a stop begun later knows it has no
// time for a trace.
void holdExit() {
    const pid_t pid = getpid();
    std::uint64_t seen = g_stop.load();
    for (;;) {
        if (processOf(seen) == pid) {
            if (threadOf(seen) == 0) return;
            if (threadOf(seen) == gettid()) {
                if (isAborting(seen)) return;
                abortNow();
            }
            // The C library has taken this hold off its list: put it back, so that another
            // exit (from any thread, or from a signal handler on this one) meets it too.
            std::atexit(holdExit);
            waitForever();
        }
        if (g_stop.compare_exchange_weak(seen, stopValue(pid, 0))) return;
    }
}

// Exit handlers run in the reverse of their registration. These run before any static object
// of default priority is made, whose destructor is registered as it is made, so the holds run
// after every static destructor and every exit handler that the program registers. There are
// several because the C library takes one off its list for each exit that meets it, and until it
// is back, an exit begun at the same moment meets the next: with one alone, it would pass.
constexpr int kExitHolds = 8;
[[gnu::constructor(101)]] void registerExitHolds() {
    for (int i = 0; i < kExitHolds; ++i)
        std::atexit(holdExit);
}

// Set once fd 2, non-blocking, has taken nothing for a second: the stop's later writes that
// find it full are dropped. Only the stopping thread writes.
bool g_stderr_stalled = false;

// Waits up to a second for a non-blocking fd 2 to take more; false when it did not.
bool waitForStderr() {
    if (g_stderr_stalled) return false;
    pollfd fd{STDERR_FILENO, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&fd, 1, 1000)) < 0 && errno == EINTR) {
    }
    g_stderr_stalled = ready == 0;
    return ready > 0;  // or an error, which the next write reports
}

// Writes the pieces to fd 2 as one line, in one write unless the kernel takes it in parts. No
// stdio (another thread may hold its lock) and no heap. A failed write is dropped.
void writeLine(std::initializer_list<std::string_view> pieces) {
    iovec iov[8];
    int count = 0;
    for (std::string_view piece : pieces) {
        if (count == 8) break;
        iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    iovec* next = iov;
    while (count > 0) {
        const ssize_t written = writev(STDERR_FILENO, next, count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN && waitForStderr()) continue;
        if (written <= 0) return;  // EPIPE, EBADF, a full device: nothing more can be said
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

// The decimal digits of n, in the caller's buffer.
std::string_view decimal(char (&buf)[24], std::uintmax_t n) {
    const char* end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    return {buf, static_cast<std::size_t>(end - buf)};
}

// The sixteen hexadecimal digits of an address, zeros first.
std::string_view hex16(char (&buf)[16], std::uintptr_t n) {
    for (std::size_t i = 16; i-- > 0; n >>= 4)
        buf[i] = "0123456789abcdef"[n & 15];
    return {buf, 16};
}

struct Trace {
    backtrace_state* state = nullptr;
    bool started = false;  // the line "stack trace:" is out
    bool error_printed = false;
    std::size_t printed = 0;  // frame lines so far
    // The program counters, from the innermost frame out.
    std::uintptr_t pcs[kMaxStopFrames + kMaxFrames] = {};
    std::size_t captured = 0;
    std::size_t total = 0;
};

// The trace machinery's errors are printed once per stop, not once per frame. Before the trace
// begins an error means there is none; within it, that frames follow named from less.
void onTraceError(void* data, const char* msg, int errnum) {
    // errnum -1: no debug info or no symbol table; the frame is then named another way.
    if (errnum == -1) return;
    auto* trace = static_cast<Trace*>(data);
    if (trace->error_printed) return;
    trace->error_printed = true;
    char buf[24];
    const std::string_view sign = errnum < 0 ? "-" : "";
    const auto magnitude = static_cast<unsigned>(errnum < 0 ? -errnum : errnum);
    const std::string_view what = trace->started ? "incomplete" : "unavailable";
    writeLine({"  (stack trace ", what, ": ", msg, ", ", sign, decimal(buf, magnitude), ")\n"});
}

int capturePc(void* data, std::uintptr_t pc) {
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;  // the unwinder's end: address 0, less 1
    auto* trace = static_cast<Trace*>(data);
    if (trace->captured < std::size(trace->pcs)) trace->pcs[trace->captured++] = pc;
    ++trace->total;
    return 0;
}

// Prints one frame line; false once the trace has printed all it may.
bool printFrame(Trace& trace, std::uintptr_t pc, const char* name) {
    if (trace.printed == kMaxFrames) return false;
    ++trace.printed;
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    char buf[16];
    writeLine({"  0x", hex16(buf, pc), " in ", demangled != nullptr ? demangled : name, "\n"});
    std::free(demangled);
    return true;
}

struct Frame {
    Trace* trace;
    std::uintptr_t pc;
    bool printed;
    const char* symbol;
};

// The same, for the calls that are given a Frame as their data.
void onFrameError(void* data, const char* msg, int errnum) {
    onTraceError(static_cast<Frame*>(data)->trace, msg, errnum);
}

void onSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    static_cast<Frame*>(data)->symbol = symbol;
}

// The name of the function at pc in the symbol table, or nullptr.
const char* symbolAt(Frame& frame) {
    frame.symbol = nullptr;
    backtrace_syminfo(frame.trace->state, frame.pc, onSymbol, onFrameError, &frame);
    return frame.symbol;
}

// One call per function at pc, inlined ones included, when there is debug info.
int onLine(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    if (function == nullptr && file == nullptr) return 0;  // no debug info here
    auto& frame = *static_cast<Frame*>(data);
    // Debug info that has lines but no functions (split DWARF): the symbol table names it.
    if (function == nullptr) function = symbolAt(frame);
    if (!printFrame(*frame.trace, pc, function != nullptr ? function : "??")) return 1;  // full
    frame.printed = true;
    if (file == nullptr) return 0;  // debug info read only in part
    char buf[24];
    writeLine(
        {"      at ", file, ":", decimal(buf, static_cast<unsigned>(line < 0 ? 0 : line)), "\n"});
    return 0;
}

void printPc(Trace& trace, std::uintptr_t pc) {
    Frame frame{&trace, pc, false, nullptr};
    backtrace_pcinfo(trace.state, pc, onLine, onFrameError, &frame);
    if (frame.printed) return;
    // Code built without debug info: the name from the symbol table, or the address alone.
    const char* symbol = symbolAt(frame);
    printFrame(trace, pc, symbol != nullptr ? symbol : "??");
}

// The trace opens at the function that called the stop (panic, panicIndex or panicOverflow),
// whose return address is caller: the stop's own frames are left out, whatever the compiler
// inlined or turned into jumps among them. If that frame is not found, every frame is shown.
void printStackTrace(const void* caller) {
    // The state reads the executable's own DWARF and symbol table (found through
    // /proc/self/exe), so it works in a static binary too. Only this thread ever uses it.
    Trace trace;
    trace.state = backtrace_create_state(nullptr, 0, onTraceError, &trace);
    if (trace.state == nullptr) return;
    writeLine({"stack trace:\n"});
    trace.started = true;
    backtrace_simple(trace.state, 0, capturePc, onTraceError, &trace);

    // The unwinder reports a return address less one, so that it lies in the calling line.
    const std::uintptr_t caller_pc = reinterpret_cast<std::uintptr_t>(caller) - 1;
    std::size_t first = 0;
    for (std::size_t i = 0; i < trace.captured && i < kMaxStopFrames; ++i) {
        if (trace.pcs[i] == caller_pc) {
            first = i;
            break;
        }
    }
    std::size_t next = first;
    while (next < trace.captured && trace.printed < kMaxFrames)
        printPc(trace, trace.pcs[next++]);
    if (const std::size_t left_out = trace.total - next; left_out != 0) {
        char buf[24];
        writeLine({"  (", decimal(buf, left_out), " more frames left out)\n"});
    }
}

// A stop that blocks (on a lock held by the code a signal handler interrupted, or on a stderr
// no one reads) still ends: this long after it begins, its thread gets SIGABRT.
constexpr int kStopSeconds = 5;

// Arms a one-shot timer that sends SIGABRT to thread tid; false when none could be made. It
// neither allocates nor starts a thread.
bool armWatchdog(pid_t tid, timer_t& timer) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGABRT;
    event._sigev_un._tid = tid;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
    const itimerspec once{{0, 0}, {kStopSeconds, 0}};
    timer_settime(timer, 0, &once, nullptr);
    return true;
}

// The faults that the trace may meet, and the program's actions for them while it runs.
constexpr int kFaults[] = {SIGSEGV, SIGBUS};
struct sigaction g_program_on_fault[std::size(kFaults)];

// A fault of the stopping thread in its trace: the unwinder followed a frame that code a signal
// interrupted had left half made, or a file it maps changed under it. The stop then ends as a
// stop does, by SIGABRT, with the lines out by then. Another thread's fault gets the program's
// own action back and faults again.
void onFault(int signo) {
    if (threadOf(g_stop.load()) == gettid()) abortNow();
    for (std::size_t i = 0; i < std::size(kFaults); ++i)
        if (kFaults[i] == signo) sigaction(signo, &g_program_on_fault[i], nullptr);
}

// The trace, with the program's actions for faults set aside while it runs.
void printStackTraceEndingOnFault(const void* caller) {
    struct sigaction on_fault {};
    on_fault.sa_handler = onFault;
    on_fault.sa_flags = SA_ONSTACK;
    for (std::size_t i = 0; i < std::size(kFaults); ++i)
        sigaction(kFaults[i], &on_fault, &g_program_on_fault[i]);
    printStackTrace(caller);
    for (std::size_t i = 0; i < std::size(kFaults); ++i)
        sigaction(kFaults[i], &g_program_on_fault[i], nullptr);
}

// The one stop of the process: the message line, the trace, then abort.
[[noreturn]] void stop(std::string_view message, const void* caller) noexcept {
    // First: from here on nothing is a cancellation point, the writes and the waits included.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    const pid_t tid = gettid();
    const Claim claim = claimStop(getpid(), tid);
    // A stop inside this thread's own stop can only end it; any other thread waits for the
    // first stop's abort, so nothing of its own lands inside that stop's output.
    if (claim == Claim::nested) abortNow();
    if (claim == Claim::other) waitForever();

    // A reader that has gone, or a file at its size limit, makes the writes fail instead of
    // ending the process by SIGPIPE or SIGXFSZ.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The watchdog's SIGABRT must reach this thread. An ignored SIGABRT would discard it;
    // std::abort() resets an ignored one to its default anyway, so the stop does so first.
    sigemptyset(&signals);
    sigaddset(&signals, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    struct sigaction on_abort {};
    sigaction(SIGABRT, nullptr, &on_abort);
    if (on_abort.sa_handler == SIG_IGN) defaultAbortAction();
    timer_t watchdog{};
    const bool watched = armWatchdog(tid, watchdog);

    writeLine({"panic: ", message, "\n"});
    // After the exit's hold the process may end at any moment: the message is all there is
    // time for.
    if (claim == Claim::first) printStackTraceEndingOnFault(caller);
    // What a SIGABRT handler of the program does with the abort is its own, unbounded, and an
    // exit() it makes ends the process with its status.
    if (watched) timer_delete(watchdog);
    g_stop.fetch_or(kAborting);
    std::abort();
}

}  // namespace

[[gnu::noinline]] void panic(std::string_view message) noexcept {
    stop(message, __builtin_return_address(0));
}

[[gnu::noinline]] void panicIndex(std::size_t index, std::size_t len) noexcept {
    char buf[96] = "index out of bounds: index ";
    char* p = buf + 27;
    char* const end = buf + sizeof buf;
    p = std::to_chars(p, end, index).ptr;
    constexpr std::string_view mid = ", len ";
    for (char c : mid)
        *p++ = c;
    p = std::to_chars(p, end, len).ptr;
    stop(std::string_view(buf, static_cast<std::size_t>(p - buf)), __builtin_return_address(0));
}

[[gnu::noinline]] void panicOverflow() noexcept {
    stop("integer overflow", __builtin_return_address(0));
}

}  // namespace vyk_platform
