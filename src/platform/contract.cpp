#include "platform/contract.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace vyk_platform {
namespace {

void onTraceError(void*, const char* msg, int errnum) {
    std::fprintf(stderr, "  (stack trace unavailable: %s, %d)\n", msg, errnum);
}

int onFrame(void*, std::uintptr_t pc, const char* file, int line, const char* function) {
    if (function == nullptr && file == nullptr) return 0;  // frames without debug info
    int status = 0;
    char* demangled =
        function != nullptr ? abi::__cxa_demangle(function, nullptr, nullptr, &status) : nullptr;
    const char* name = demangled != nullptr ? demangled : (function != nullptr ? function : "???");
    std::fprintf(stderr, "  0x%016jx in %s\n      at %s:%d\n", static_cast<std::uintmax_t>(pc),
                 name, file != nullptr ? file : "??", line);
    std::free(demangled);
    return 0;
}

[[gnu::noinline]] void printStackTrace() {
    // The state reads the executable's own DWARF (found through /proc/self/exe), so it works in a
    // static binary too. One frame is skipped: this function itself.
    backtrace_state* state = backtrace_create_state(nullptr, 0, onTraceError, nullptr);
    if (state == nullptr) return;
    std::fputs("stack trace:\n", stderr);
    backtrace_full(state, 1, onFrame, onTraceError, nullptr);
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
