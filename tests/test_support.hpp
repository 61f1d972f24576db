// Helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

#include "vyk_kernel.hpp"

namespace vyk_test {

// The same bits, or both NaN (any sign or payload). EXPECT_DOUBLE_EQ allows 4 ULPs and
// equates +0 and -0; this does neither.
inline bool sameBits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
inline bool sameBits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// For EXPECT_PRED_FORMAT2(vyk_test::BitsEq, expected, actual).
template <class F>
::testing::AssertionResult BitsEq(const char* e_expr, const char* a_expr, F expected, F actual) {
    if (sameBits(expected, actual)) return ::testing::AssertionSuccess();
    char e[64], a[64];
    std::snprintf(e, sizeof e, "%.17g", static_cast<double>(expected));
    std::snprintf(a, sizeof a, "%.17g", static_cast<double>(actual));
    return ::testing::AssertionFailure()
           << a_expr << " is " << a << ", not the bits of " << e_expr << " (" << e << ")";
}

// All four fields bit for bit.
inline ::testing::AssertionResult VecBitsEq(const char* e_expr, const char* a_expr,
                                            vyk_kernel::HomVec4 e, vyk_kernel::HomVec4 a) {
    const double ev[4] = {e.x, e.y, e.z, e.w};
    const double av[4] = {a.x, a.y, a.z, a.w};
    for (int i = 0; i < 4; ++i) {
        if (!sameBits(ev[i], av[i])) {
            return ::testing::AssertionFailure()
                   << a_expr << " is (" << a.x << ", " << a.y << ", " << a.z << ", " << a.w
                   << "), not the bits of " << e_expr << " (" << e.x << ", " << e.y << ", " << e.z
                   << ", " << e.w << "); field "
                   << "xyzw"[i] << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// All sixteen entries bit for bit.
inline ::testing::AssertionResult MatBitsEq(const char* e_expr, const char* a_expr,
                                            const vyk_kernel::PGL4& e, const vyk_kernel::PGL4& a) {
    for (int i = 0; i < 16; ++i) {
        if (!sameBits(e.data[i], a.data[i])) {
            return ::testing::AssertionFailure()
                   << a_expr << ".data[" << i << "] is " << a.data[i] << ", not the bits of "
                   << e_expr << ".data[" << i << "] (" << e.data[i] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// An array in memory shared with death-test children, so a test can see what a child wrote
// before it stopped. Filled with copies of fill; never freed (the test process is short).
template <class T>
T* sharedArray(std::size_t n, T fill = T{}) {
    void* p =
        mmap(nullptr, n * sizeof(T) + 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    T* a = static_cast<T*>(p);
    for (std::size_t i = 0; i < n; ++i)
        new (a + i) T(fill);
    return a;
}

// Heap allocations made so far by this test binary (counted by its operator new).
std::size_t allocationCount();

}  // namespace vyk_test
