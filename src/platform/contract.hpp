// Broken contracts: the one way the system stops the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vyk_platform {

// Prints "panic: <message>" and a symbolised stack trace to stderr, then aborts.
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
constexpr T& at(std::span<T, N> s, std::size_t index) noexcept {
    checkIndex(index, s.size());
    return s.data()[index];
}

// Unsigned arithmetic that stops on wrap-around instead of wrapping.
template <class U>
constexpr U checkedAdd(U a, U b) noexcept {
    U r{};
    if (__builtin_add_overflow(a, b, &r)) panicOverflow();
    return r;
}

template <class U>
constexpr U checkedSub(U a, U b) noexcept {
    U r{};
    if (__builtin_sub_overflow(a, b, &r)) panicOverflow();
    return r;
}

template <class U>
constexpr U checkedMul(U a, U b) noexcept {
    U r{};
    if (__builtin_mul_overflow(a, b, &r)) panicOverflow();
    return r;
}

}  // namespace vyk_platform
