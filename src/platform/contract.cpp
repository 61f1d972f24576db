#include "platform/contract.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace vyk_platform {
namespace {

// A trace prints at most this many frames, a line per function, inlined ones included; the
// machine frames beyond are only counted.
constexpr std::size_t kMaxFrames = 64;
// Frames of the stop itself that may stand above the one the trace opens at.
constexpr std::size_t kMaxStopFrames = 8;

// Set by the first stop of the process; it never goes back.
std::atomic<bool> g_stopping{false};
// Whether this thread is the one that stops.
thread_local bool t_stopping = false;

[[noreturn]] void waitForever() {
    for (;;)
        pause();
}

// Registered while the program starts, so it runs among the last exit handlers: a return from
// main or an exit() during a stop waits here until the stop's abort ends the process.
void holdExitDuringStop() {
    if (g_stopping.load()) waitForever();
}
[[maybe_unused]] const int g_exit_hold = std::atexit(holdExitDuringStop);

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
    bool error_printed = false;
    std::size_t printed = 0;  // frame lines so far
    // The program counters, from the innermost frame out.
    std::uintptr_t pcs[kMaxStopFrames + kMaxFrames] = {};
    std::size_t captured = 0;
    std::size_t total = 0;
};

// The trace machinery's errors are printed once per stop, not once per frame.
void onTraceError(void* data, const char* msg, int errnum) {
    // errnum -1: no debug info or no symbol table; the frame is then named another way.
    if (errnum == -1) return;
    auto* trace = static_cast<Trace*>(data);
    if (trace->error_printed) return;
    trace->error_printed = true;
    char buf[24];
    const std::string_view sign = errnum < 0 ? "-" : "";
    const auto magnitude = static_cast<unsigned>(errnum < 0 ? -errnum : errnum);
    writeLine({"  (stack trace unavailable: ", msg, ", ", sign, decimal(buf, magnitude), ")\n"});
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

// The one stop of the process: the message line, the trace, then abort.
[[noreturn]] void stop(std::string_view message, const void* caller) noexcept {
    if (g_stopping.exchange(true)) {
        // A stop inside this thread's own stop can only end it; any other thread waits for the
        // first stop's abort, so nothing of its own lands inside that stop's output.
        if (t_stopping) std::abort();
        waitForever();
    }
    t_stopping = true;
    // A reader that has gone makes the writes fail instead of ending the process by SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    writeLine({"panic: ", message, "\n"});
    printStackTrace(caller);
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
