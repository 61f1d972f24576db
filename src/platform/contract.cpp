#include "platform/contract.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace vyk_platform {
namespace {

void onTraceError(void*, const char* msg, int errnum) {
    // errnum -1: no debug info or no symbol table; the frame is then named another way.
    if (errnum == -1) return;
    std::fprintf(stderr, "  (stack trace unavailable: %s, %d)\n", msg, errnum);
}

void printFrame(std::uintptr_t pc, const char* name) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::fprintf(stderr, "  0x%016" PRIxPTR " in %s\n", pc,
                 demangled != nullptr ? demangled : name);
    std::free(demangled);
}

struct Frame {
    backtrace_state* state;
    bool printed;
};

// One call per function at pc, inlined ones included, when there is debug info.
int onLine(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    if (function == nullptr && file == nullptr) return 0;  // no debug info here
    printFrame(pc, function != nullptr ? function : "??");
    std::fprintf(stderr, "      at %s:%d\n", file != nullptr ? file : "??", line);
    static_cast<Frame*>(data)->printed = true;
    return 0;
}

// Code built without debug info: the name from the symbol table, or the address alone.
void onSymbol(void* data, std::uintptr_t pc, const char* symbol, std::uintptr_t, std::uintptr_t) {
    printFrame(pc, symbol != nullptr ? symbol : "??");
    static_cast<Frame*>(data)->printed = true;
}

int onPc(void* data, std::uintptr_t pc) {
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;  // the unwinder's end: address 0, less 1
    Frame frame{static_cast<backtrace_state*>(data), false};
    backtrace_pcinfo(frame.state, pc, onLine, onTraceError, &frame);
    if (!frame.printed) backtrace_syminfo(frame.state, pc, onSymbol, onTraceError, &frame);
    if (!frame.printed) printFrame(pc, "??");
    return 0;
}

[[gnu::noinline]] void printStackTrace() {
    // The state reads the executable's own DWARF and symbol table (found through
    // /proc/self/exe), so it works in a static binary too. One frame is skipped: this function.
    backtrace_state* state = backtrace_create_state(nullptr, 0, onTraceError, nullptr);
    if (state == nullptr) return;
    std::fputs("stack trace:\n", stderr);
    backtrace_simple(state, 1, onPc, onTraceError, state);
}

}  // namespace

// noinline and no tail calls, so the caller's frame stays in the trace.
[[gnu::noinline]] void panic(std::string_view message) noexcept {
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
    printStackTrace();
    std::fflush(stderr);
    std::abort();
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
    panic(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

[[gnu::noinline]] void panicOverflow() noexcept { panic("integer overflow"); }

}  // namespace vyk_platform
