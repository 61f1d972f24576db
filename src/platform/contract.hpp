// Broken contracts: the one way the system stops the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vyk_platform {

// The stop of a broken contract: writes the line "panic: <message>" to file descriptor 2, then a
// symbolised stack trace that opens at the caller, at most 64 frames and a count of the rest, then
// calls std::abort(). One stop per process: a thread that breaks a contract during another's stop
// waits for its abort, and so does every exit() or return from main but the stopping thread's,
// which ends by SIGABRT unless the abort's own SIGABRT handler made it. A thread that stops, or
// waits behind a stop, can't be cancelled. A stop begun after the exit has passed that hold prints
// its message only. A stop that blocks ends by SIGABRT 5 seconds after it began. Failed writes are
// dropped.
[[noreturn]] void panic(std::string_view message) noexcept;

// panic("index out of bounds: index I, len N").
[[noreturn]] void panicIndex(std::size_t index, std::size_t len) noexcept;

// panic("integer overflow").
[[noreturn]] void panicOverflow() noexcept;

// Stops unless index < len. Usable in constant evaluation, where a stop fails the build.
constexpr void checkIndex(std::size_t index, std::size_t len) noexcept {
    if (index >= len) panicIndex(index, len);
}

// Element index of s, checked against its length.
template <class T, std::size_t N>
[[nodiscard]] constexpr T& at(std::span<T, N> s, std::size_t index) noexcept {
    checkIndex(index, s.size());
    return s.data()[index];
}

// Unsigned arithmetic that stops on wrap-around instead of wrapping.
template <class U>
[[nodiscard]] constexpr U checkedAdd(U a, U b) noexcept {
    U r{};
    if (__builtin_add_overflow(a, b, &r)) panicOverflow();
    return r;
}

template <class U>
[[nodiscard]] constexpr U checkedSub(U a, U b) noexcept {
    U r{};
    if (__builtin_sub_overflow(a, b, &r)) panicOverflow();
    return r;
}

template <class U>
[[nodiscard]] constexpr U checkedMul(U a, U b) noexcept {
    U r{};
    if (__builtin_mul_overflow(a, b, &r)) panicOverflow();
    return r;
}

}  // namespace vyk_platform
