// Projective comparison, affine charts, the four-lane f32 vectors and the fast inverse square root.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "test_support.hpp"
#include "vyk_kernel.hpp"

namespace {

using vyk_kernel::AffineCard;
using vyk_kernel::cordicInvSqrt;
using vyk_kernel::f32x4;
using vyk_kernel::HomVec4;
using vyk_kernel::simdDot4;
using vyk_kernel::simdNormalize3;
using vyk_kernel::SimdVec4;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// The chart is a two-bit tag in one byte.
static_assert(sizeof(AffineCard) == 1);
static_assert(std::is_same_v<std::underlying_type_t<AffineCard>, std::uint8_t>);
static_assert(static_cast<std::uint8_t>(AffineCard::UW) == 0);
static_assert(static_cast<std::uint8_t>(AffineCard::UX) == 1);
static_assert(static_cast<std::uint8_t>(AffineCard::UY) == 2);
static_assert(static_cast<std::uint8_t>(AffineCard::UZ) == 3);

HomVec4 v4(double x, double y, double z, double w) { return HomVec4::init(x, y, z, w); }

// v with field i (in the order x, y, z, w) replaced by s.
HomVec4 withField(HomVec4 v, int i, double s) {
    switch (i) {
        case 0:
            v.x = s;
            break;
        case 1:
            v.y = s;
            break;
        case 2:
            v.z = s;
            break;
        default:
            v.w = s;
            break;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// isSamePoint / isAntipodalTo

struct SamePointRow {
    const char* what;
    HomVec4 a, b;
    double tol;
    bool expected;
};

const SamePointRow kSamePointRows[] = {
    {"itself", v4(1, 2, 3, 4), v4(1, 2, 3, 4), 1e-8, true},
    {"negation", v4(1, 2, 3, 4), v4(-1, -2, -3, -4), 1e-8, true},
    {"double", v4(1, 2, 3, 4), v4(2, 4, 6, 8), 1e-8, true},
    {"negative multiple", v4(1, 2, 3, 4), v4(-3, -6, -9, -12), 1e-8, true},
    {"other point", v4(1, 2, 3, 4), v4(1, 2, 3, 5), 1e-8, false},
    {"axis and its negation", v4(1, 0, 0, 0), v4(-1, 0, 0, 0), 1e-8, true},
    // 1 - |cos| = 5e-9: tol bounds 1 - |cos|, not the angle.
    {"small angle", v4(1, 0, 0, 0), v4(1, 1e-4, 0, 0), 1e-8, true},
    {"orthogonal", v4(1, 0, 0, 0), v4(0, 1, 0, 0), 1e-8, false},
    // tol above 1: 1 - tol < 0 = |cos|, once both norms reach tol.
    {"orthogonal, tol 1.5", v4(2, 0, 0, 0), v4(0, 2, 0, 0), 1.5, true},
    {"orthogonal, tol 1.5, norm 1 < tol", v4(1, 0, 0, 0), v4(0, 2, 0, 0), 1.5, false},
    // sqrt(fl(x*x)) == x, so these norms equal tol exactly: the norm test is strict.
    {"first norm equal to tol", v4(1e-8, 0, 0, 0), v4(1e-8, 0, 0, 0), 1e-8, true},
    {"first norm below tol", v4(1e-9, 0, 0, 0), v4(1e-9, 0, 0, 0), 1e-8, false},
    {"second norm equal to tol, parallel", v4(1, 0, 0, 0), v4(-1e-8, 0, 0, 0), 1e-8, true},
    {"second norm below tol", v4(1, 0, 0, 0), v4(-1e-9, 0, 0, 0), 1e-8, false},
    // 3.0/5.0 and 1.0 - 0.4 are the same f64 (0.6), and the cosine test is strict.
    {"cosine equal to 1 - tol", v4(1, 0, 0, 0), v4(3, 4, 0, 0), 0.4, false},
    {"cosine above 1 - tol", v4(1, 0, 0, 0), v4(3, 4, 0, 0), 0.41, true},
    // tol 0: the cosine must exceed 1. For (1,2,3,4) n1 * n2 rounds back to 30, so d is 1.
    {"tol 0, axis", v4(1, 0, 0, 0), v4(1, 0, 0, 0), 0.0, false},
    {"tol 0, (1,2,3,4)", v4(1, 2, 3, 4), v4(1, 2, 3, 4), 0.0, false},
    {"tol -0, axis", v4(1, 0, 0, 0), v4(1, 0, 0, 0), -0.0, false},
    // 1 - 1e-16 rounds to 1 - 2^-53, below d = 1.
    {"tol 1e-16, (1,2,3,4)", v4(1, 2, 3, 4), v4(1, 2, 3, 4), 1e-16, true},
    // sqrt(3) squared rounds to 2.9999999999999996, so d = 1.0000000000000002: not limited to 1.
    {"tol 0, cosine rounds above 1", v4(1, 1, 1, 0), v4(1, 1, 1, 0), 0.0, true},
    {"tol -0, cosine rounds above 1", v4(1, 1, 1, 0), v4(1, 1, 1, 0), -0.0, true},
    // The first square underflows to 0, the dot product (1e-20) does not: d = 1e-20 / 0 = +inf.
    {"zero norm product, tol 0", v4(1e-170, 0, 0, 0), v4(1e150, 0, 0, 0), 0.0, true},
    {"zero norm product, tol -0.5", v4(1e-170, 0, 0, 0), v4(1e150, 0, 0, 0), -0.5, true},
    {"zero norm product, tol 1e-8", v4(1e-170, 0, 0, 0), v4(1e150, 0, 0, 0), 1e-8, false},
    {"negative tol", v4(1, 2, 3, 4), v4(1, 2, 3, 4), -0.5, false},
    {"negative tol, negation", v4(1, 0, 0, 0), v4(-1, 0, 0, 0), -0.5, false},
    {"tol -inf", v4(1, 2, 3, 4), v4(1, 2, 3, 4), -kInf, false},
    {"tol +inf", v4(1, 2, 3, 4), v4(1, 2, 3, 4), kInf, false},
    {"tol NaN", v4(1, 2, 3, 4), v4(1, 2, 3, 4), kNaN, false},
    {"tol NaN, axis", v4(1, 0, 0, 0), v4(1, 0, 0, 0), kNaN, false},
    {"zero and axis", HomVec4::zero(), v4(1, 0, 0, 0), 1e-8, false},
    {"axis and zero, tol 0", v4(1, 0, 0, 0), HomVec4::zero(), 0.0, false},
    {"zero and zero, tol -1", HomVec4::zero(), HomVec4::zero(), -1.0, false},
    // inf / inf is NaN.
    {"+inf field, itself", v4(kInf, 0, 0, 0), v4(kInf, 0, 0, 0), 1e-8, false},
    {"+inf field, parallel", v4(1, 0, 0, 0), v4(kInf, 0, 0, 0), 1e-8, false},
    {"-inf field", v4(0, 0, -kInf, 1), v4(0, 0, 1, 0), -0.5, false},
    // 2e154 squared overflows: the norm is +inf and d is inf / inf.
    {"square overflows", v4(2e154, 0, 0, 0), v4(2e154, 0, 0, 0), 1e-8, false},
    {"square just fits", v4(1e154, 0, 0, 0), v4(1e154, 0, 0, 0), 1e-8, true},
    {"huge and unit", v4(0, 0, 0, 1e154), v4(0, 0, 0, -1), 1e-8, true},
};

TEST(SamePointTest, Table) {
    for (const SamePointRow& r : kSamePointRows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.expected, r.a.isSamePoint(r.b, r.tol));
        EXPECT_EQ(r.expected, r.a.isAntipodalTo(r.b, r.tol));
    }
}

// The oracle of the two cosine rows above, in plain f64.
TEST(SamePointTest, CosineBoundaryIsOneF64) {
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 1.0 - 0.4, 3.0 / 5.0);
    EXPECT_LT(1.0 - 0.41, 3.0 / 5.0);
}

const double kSpecials[] = {0.0,      -0.0,       kInf,   -kInf, kNaN,   -kNaN, kMinSub,
                            -kMinSub, kMinNormal, 1e-170, 1e-9,  1e-8,   1.0,   -1.0,
                            2.0,      -3.0,       1e154,  2e154, -2e154, kMax,  -kMax};
const double kTols[] = {1e-8, 0.0, -0.0, -0.5, 0.4, 1e-16, 1.0, 1.5, kInf, -kInf, kNaN, 1e-300};

TEST(SamePointTest, ZeroVectorIsNeverAPoint) {
    const HomVec4 zeros[] = {HomVec4::zero(), v4(-0.0, 0.0, -0.0, -0.0)};
    for (const HomVec4 z : zeros) {
        for (double tol : kTols) {
            for (double s : kSpecials) {
                for (int field = 0; field < 4; ++field) {
                    const HomVec4 b = withField(v4(1, 2, 3, 4), field, s);
                    SCOPED_TRACE(::testing::Message()
                                 << "tol " << tol << ", field " << field << " = " << s);
                    EXPECT_FALSE(z.isSamePoint(b, tol));
                    EXPECT_FALSE(b.isSamePoint(z, tol));
                    EXPECT_FALSE(z.isAntipodalTo(b, tol));
                    EXPECT_FALSE(b.isAntipodalTo(z, tol));
                }
            }
        }
    }
}

TEST(SamePointTest, NaNFieldIsNeverAPoint) {
    for (double tol : kTols) {
        for (int field = 0; field < 8; ++field) {
            const double nan = (field % 2 == 0) ? kNaN : -kNaN;
            const HomVec4 p = v4(1, 2, 3, 4);
            const HomVec4 a = field < 4 ? withField(p, field, nan) : p;
            const HomVec4 b = field < 4 ? p : withField(p, field - 4, nan);
            SCOPED_TRACE(::testing::Message() << "tol " << tol << ", field " << field);
            EXPECT_FALSE(a.isSamePoint(b, tol));
            EXPECT_FALSE(a.isAntipodalTo(b, tol));
        }
    }
}

// Negating b changes no magnitude in isSamePoint, so the two answers agree on every input,
// special values included.
TEST(SamePointTest, AntipodalEqualsSamePointOnRandomPairs) {
    std::mt19937_64 rng(0x5EED0102);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<std::size_t> special(0, std::size(kSpecials) - 1);
    std::uniform_int_distribution<std::size_t> tolPick(0, std::size(kTols) - 1);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-40, 40);
    auto field = [&] {
        if (pick(rng) < 2) return kSpecials[special(rng)];
        return std::ldexp(unit(rng), exponent(rng));
    };
    int same = 0, differ = 0;
    for (int i = 0; i < 5000; ++i) {
        const HomVec4 a = v4(field(), field(), field(), field());
        HomVec4 b = v4(field(), field(), field(), field());
        if (pick(rng) < 5) {
            // A multiple of a, so that many pairs are the same point.
            const double k =
                (pick(rng) < 5 ? -1.0 : 1.0) * std::ldexp(1.0 + unit(rng), exponent(rng));
            b = v4(k * a.x, k * a.y, k * a.z, k * a.w);
        }
        const double tol = pick(rng) < 7 ? kTols[tolPick(rng)] : std::ldexp(unit(rng), -20);
        SCOPED_TRACE(::testing::Message() << "pair " << i);
        const bool expected = a.isSamePoint(b, tol);
        EXPECT_EQ(expected, a.isAntipodalTo(b, tol));
        (expected ? same : differ) += 1;
    }
    // Both answers occur, so the agreement is not vacuous.
    EXPECT_GT(same, 500);
    EXPECT_GT(differ, 500);
}

// ---------------------------------------------------------------------------------------------
// pickBestCard

struct CardRow {
    HomVec4 v;
    AffineCard expected;
};

TEST(PickBestCardTest, Table) {
    const CardRow rows[] = {
        {v4(0, 0, 0, 0), AffineCard::UW},         {v4(1, 1, 1, 1), AffineCard::UW},
        {v4(2, 2, 1, 1), AffineCard::UX},        // tie of x and y above w
        {v4(0, 3, 3, 0), AffineCard::UY},        // tie of y and z
        {v4(-5, 1, 1, 1), AffineCard::UX},       // signs ignored
        {v4(0, 0, -0.0, 0), AffineCard::UW},     // -0 has magnitude +0
        {v4(kInf, kInf, 0, 0), AffineCard::UX},  // inf >= inf
        {v4(1, kNaN, 0, 5), AffineCard::UZ},     // NaN in y
        {v4(kNaN, 1, 2, 0), AffineCard::UZ},     // NaN in x, |y| < |z|
        {v4(kNaN, 2, 1, 0), AffineCard::UY},     // NaN in x, |y| >= |z|
        {v4(1, 2, 3, kNaN), AffineCard::UZ},     // NaN in w leaves x, y, z
        {v4(3, 2, 1, kNaN), AffineCard::UX},      {v4(kNaN, kNaN, kNaN, kNaN), AffineCard::UZ},
        {v4(0, 0, -kNaN, 9), AffineCard::UZ},  // NaN in z beats a larger w
        {v4(-kNaN, 1, 1, 0), AffineCard::UY},  // NaN in x, tie of y and z
        {v4(-kInf, 0, 0, -kInf), AffineCard::UW},
    };
    for (const CardRow& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "(" << r.v.x << ", " << r.v.y << ", " << r.v.z << ", " << r.v.w << ")");
        EXPECT_EQ(static_cast<int>(r.expected), static_cast<int>(r.v.pickBestCard()));
    }
}

// ---------------------------------------------------------------------------------------------
// SimdVec4

float bitsF(std::uint32_t u) { return std::bit_cast<float>(u); }

struct Lanes {
    float l[4];
};

Lanes lanesOf(const SimdVec4& v) { return {{v[0], v[1], v[2], v[3]}}; }

::testing::AssertionResult LanesBitsEq(const char* e_expr, const char* a_expr, Lanes e, Lanes a) {
    for (int i = 0; i < 4; ++i) {
        if (!vyk_test::sameBits(e.l[i], a.l[i])) {
            return ::testing::AssertionFailure()
                   << a_expr << " is (" << a.l[0] << ", " << a.l[1] << ", " << a.l[2] << ", "
                   << a.l[3] << "), not the bits of " << e_expr << " (" << e.l[0] << ", " << e.l[1]
                   << ", " << e.l[2] << ", " << e.l[3] << "); lane " << i << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(SimdVec4Test, F32x4FillsLanesInOrder) {
    const Lanes got = lanesOf(f32x4(1.0f, -0.0f, kInfF, 4.0f));
    EXPECT_PRED_FORMAT2(LanesBitsEq, (Lanes{{1.0f, -0.0f, kInfF, 4.0f}}), got);
}

struct DotRow {
    Lanes a, b;
    float expected;
};

TEST(SimdVec4Test, DotTable) {
    const DotRow rows[] = {
        {{{1, 0, 0, 0}}, {{1, 0, 0, 0}}, 1.0f},
        {{{1, 2, 3, 4}}, {{5, 6, 7, 8}}, 70.0f},
        // The sum starts at lane 0, not at +0.0.
        {{{-0.0f, -0.0f, -0.0f, -0.0f}}, {{1, 1, 1, 1}}, -0.0f},
        {{{-1, 0, 0, 0}}, {{0, 0, 0, 0}}, 0.0f},
        {{{kInfF, 0, 0, 0}}, {{0, 1, 1, 1}}, kNaNF},
    };
    for (const DotRow& r : rows) {
        const SimdVec4 a = f32x4(r.a.l[0], r.a.l[1], r.a.l[2], r.a.l[3]);
        const SimdVec4 b = f32x4(r.b.l[0], r.b.l[1], r.b.l[2], r.b.l[3]);
        SCOPED_TRACE(::testing::Message() << "expected " << r.expected);
        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, r.expected, simdDot4(a, b));
    }
}

// Products rounded to f32 one by one, then ((q0 + q1) + q2) + q3. Each row is chosen so that a
// different order, a wider accumulator or a fused multiply-add gives other bits; the test shows
// that with plain f32 arithmetic before it checks the result.
TEST(SimdVec4Test, DotAddsRoundedProductsInLaneOrder) {
    const float u = 0x1p-24f;  // half an ulp of 1.0f
    const DotRow rows[] = {
        // 1 + u rounds to 1 (ties to even) each time; u + u first would survive.
        {{{1, u, u, u}}, {{1, 1, 1, 1}}, 1.0f},
        // 1e8 + 1 is 1e8 in f32, so lane 3 alone survives the cancellation.
        {{{1e8f, 1, -1e8f, 1}}, {{1, 1, 1, 1}}, 1.0f},
        // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11, which lane 1 cancels exactly.
        {{{1 + 0x1p-12f, -(1 + 0x1p-11f), 0, 0}}, {{1 + 0x1p-12f, 1, 0, 0}}, 0.0f},
    };
    for (const DotRow& r : rows) {
        SCOPED_TRACE(::testing::Message() << "expected " << r.expected);
        float q[4];
        for (int i = 0; i < 4; ++i)
            q[i] = r.a.l[i] * r.b.l[i];
        const float laneOrder = ((q[0] + q[1]) + q[2]) + q[3];
        const float pairwise = (q[0] + q[1]) + (q[2] + q[3]);
        const float reversed = ((q[3] + q[2]) + q[1]) + q[0];
        const float wide =
            static_cast<float>(((double{q[0]} + double{q[1]}) + double{q[2]}) + double{q[3]});
        double exact = 0.0;  // products of f32 values are exact in f64, and so are these sums
        for (int i = 0; i < 4; ++i)
            exact += double{r.a.l[i]} * double{r.b.l[i]};
        ASSERT_PRED_FORMAT2(vyk_test::BitsEq, r.expected, laneOrder);
        const bool orderMatters = !vyk_test::sameBits(laneOrder, pairwise) ||
                                  !vyk_test::sameBits(laneOrder, reversed) ||
                                  !vyk_test::sameBits(laneOrder, wide);
        const bool roundingMatters = !vyk_test::sameBits(laneOrder, static_cast<float>(exact));
        EXPECT_TRUE(orderMatters || roundingMatters);

        const SimdVec4 a = f32x4(r.a.l[0], r.a.l[1], r.a.l[2], r.a.l[3]);
        const SimdVec4 b = f32x4(r.b.l[0], r.b.l[1], r.b.l[2], r.b.l[3]);
        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, r.expected, simdDot4(a, b));
    }
}

struct NormRow {
    const char* what;
    Lanes in, expected;
};

TEST(SimdVec4Test, Normalize3Table) {
    constexpr float kHalfRoot2 = 0.70710677f;  // f32 nearest 1/sqrt(2): 0x3f3504f3
    const NormRow rows[] = {
        {"(3,0,0,4)", {{3, 0, 0, 4}}, {{0.6f, 0, 0, 0.8f}}},
        {"signs kept", {{-3, 0, 0, -4}}, {{-0.6f, 0, 0, -0.8f}}},
        {"signed zero kept", {{-0.0f, -3, 0, 4}}, {{-0.0f, -0.6f, 0, 0.8f}}},
        {"all ones", {{1, 1, 1, 1}}, {{0.5f, 0.5f, 0.5f, 0.5f}}},
        {"w only", {{0, 0, 0, -2}}, {{0, 0, 0, -1}}},
        // One division per lane: 7/sqrt(183) rounds to 0x3f0477ed, 7 * (1/sqrt(183)) one ulp lower.
        {"divides, no reciprocal",
         {{7, 7, 7, 6}},
         {{bitsF(0x3f0477ed), bitsF(0x3f0477ed), bitsF(0x3f0477ed), bitsF(0x3ee316ba)}}},
        {"zero", {{0, 0, 0, 0}}, {{0, 0, 0, 1}}},
        {"-0 lane", {{-0.0f, 0, 0, 0}}, {{0, 0, 0, 1}}},
        {"all -0", {{-0.0f, -0.0f, -0.0f, -0.0f}}, {{0, 0, 0, 1}}},
        // The threshold is fl32(1e-15) on the squared length, strict. 3.1622776e-8f is
        // 0x3307d19c, its square 9.999999e-16; the next f32 up squares to above the threshold.
        {"squared length just below", {{3.1622776e-8f, 0, 0, 0}}, {{0, 0, 0, 1}}},
        {"squared length just above", {{bitsF(0x3307d19d), 0, 0, 0}}, {{1, 0, 0, 0}}},
        // The two squares sum to exactly the threshold, which the strict test lets through.
        {"squared length equal",
         {{3.1622776e-8f, 1.03e-11f, 0, 0}},
         {{1, bitsF(0x39aac4ac), 0, 0}}},
        {"3.17e-8", {{3.17e-8f, 0, 0, 0}}, {{1, 0, 0, 0}}},
        {"-3.17e-8", {{-3.17e-8f, 0, 0, 0}}, {{-1, 0, 0, 0}}},
        {"1e-20", {{1e-20f, 0, 0, 0}}, {{0, 0, 0, 1}}},
        // Each square (5.29e-16) is below the threshold, the sum with lane 3 is above it.
        {"w lane counts", {{2.3e-8f, 0, 0, 2.3e-8f}}, {{kHalfRoot2, 0, 0, kHalfRoot2}}},
        {"NaN in lane 0", {{kNaNF, 1, 2, 3}}, {{kNaNF, kNaNF, kNaNF, kNaNF}}},
        {"NaN in lane 3", {{1, 2, 3, -kNaNF}}, {{kNaNF, kNaNF, kNaNF, kNaNF}}},
        {"NaN alone", {{0, 0, kNaNF, 0}}, {{kNaNF, kNaNF, kNaNF, kNaNF}}},
        // The squared length overflows f32 (above about 1.8447e19): finite lanes over +inf.
        {"1e20", {{1e20f, 0, 0, 0}}, {{0, 0, 0, 0}}},
        {"2e19", {{0, 2e19f, 0, 0}}, {{0, 0, 0, 0}}},
        {"1.8e19 fits", {{0, 1.8e19f, 0, 0}}, {{0, 1, 0, 0}}},
        {"overflow keeps zero signs", {{-1e20f, 1, -0.0f, -1}}, {{-0.0f, 0, -0.0f, -0.0f}}},
        {"+inf", {{kInfF, 0, 0, 0}}, {{kNaNF, 0, 0, 0}}},
        {"-inf in w", {{0, -1, 0, -kInfF}}, {{0, -0.0f, 0, kNaNF}}},
    };
    for (const NormRow& r : rows) {
        SCOPED_TRACE(r.what);
        const SimdVec4 v = f32x4(r.in.l[0], r.in.l[1], r.in.l[2], r.in.l[3]);
        EXPECT_PRED_FORMAT2(LanesBitsEq, r.expected, lanesOf(simdNormalize3(v)));
    }
}

// ---------------------------------------------------------------------------------------------
// cordicInvSqrt

struct InvSqrtRow {
    double x, expected;
};

TEST(CordicInvSqrtTest, Table) {
    const InvSqrtRow rows[] = {
        {4.0, 0.49999999998618955},
        {1.0, 0.9999999999723791},
        {9.0, 0.33333333333142373},
        {0.0, 0.0},
        {-0.0, 0.0},
        {-1.0, 0.0},
        {-kMinSub, 0.0},
        {-kMax, 0.0},
        {-kInf, 0.0},
        // The estimate is tiny and the Newton steps multiply it by infinities.
        {kInf, -kInf},
        // Bits of the three Newton steps carried out by hand in binary64.
        {kMax, 7.4583407309942014e-155},       // 0x1feffffffffc342e
        {kMinNormal, 6.703903964786131e+153},  // 0x5fdffffffffc342d, 2^511 times the 1.0 result
        {2.5764, 0.6230076145504496},          // 0x3fe3efadaa34e6a5
        // No special treatment of subnormals: far from 4.5e161.
        {kMinSub, 3.2410151335287364e+154},  // 0x6003568c2880e6f6
    };
    for (const InvSqrtRow& r : rows) {
        SCOPED_TRACE(::testing::Message() << "x = " << r.x);
        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, r.expected, cordicInvSqrt(r.x));
    }
}

// The estimate from the bit pattern and the three Newton steps written out, each operation
// rounded by itself. The order inside a step matters: half_x * (y * y) in place of
// (half_x * y) * y, in any one step, moves 5 to 12 percent of the results by an ulp while
// staying well within the error bound.
double invSqrtSteps(double x) {
    const std::uint64_t magic = 0x5FE6EB50C7B537A9;
    double y = std::bit_cast<double>(magic - (std::bit_cast<std::uint64_t>(x) >> 1));
    const double half_x = 0.5 * x;
    for (int step = 0; step < 3; ++step) {
        double t = half_x * y;
        t = t * y;
        t = 1.5 - t;
        y = y * t;
    }
    return y;
}

// Normal x over the whole exponent range (0.5 * x is subnormal for the lowest binade) and
// subnormal x, whose estimate gets no special treatment.
TEST(CordicInvSqrtTest, MatchesTheStepsBitForBitAcrossMagnitudes) {
    std::mt19937_64 rng(0x1A75C0D1C);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-1022, 1023);
    std::uniform_int_distribution<std::uint64_t> subnormalBits(1, (std::uint64_t{1} << 52) - 1);
    std::vector<double> xs = {kMinSub, kMinNormal, std::nextafter(kMinNormal, 0.0), kMax};
    for (int i = 0; i < 20000; ++i)
        xs.push_back(std::ldexp(mantissa(rng), exponent(rng)));
    for (int i = 0; i < 5000; ++i)
        xs.push_back(std::bit_cast<double>(subnormalBits(rng)));
    for (double x : xs) {
        SCOPED_TRACE(::testing::Message() << "x = " << x << " (bits " << std::hex
                                          << std::bit_cast<std::uint64_t>(x) << ")");
        ASSERT_PRED_FORMAT2(vyk_test::BitsEq, invSqrtSteps(x), cordicInvSqrt(x));
    }
}

// A NaN with its sign bit set would wrap the estimate's subtraction; every NaN gives a NaN.
TEST(CordicInvSqrtTest, EveryNaNGivesNaN) {
    const std::uint64_t payloads[] = {0x0008000000000000, 0x0000000000000001, 0x000FFFFFFFFFFFFF,
                                      0x0004000000000000};
    for (std::uint64_t payload : payloads) {
        for (std::uint64_t sign : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
            const double x = std::bit_cast<double>(sign | 0x7FF0000000000000 | payload);
            SCOPED_TRACE(::testing::Message() << std::hex << std::bit_cast<std::uint64_t>(x));
            ASSERT_TRUE(std::isnan(x));
            EXPECT_TRUE(std::isnan(cordicInvSqrt(x)));
        }
    }
}

// 4x lowers the estimate's exponent by one and leaves every Newton factor unchanged.
TEST(CordicInvSqrtTest, FourTimesXHalvesTheResultExactly) {
    const double xs[] = {1.0, 2.5764, 3.0, 0.1, 7.0, 1e-300, 1e300, kMax / 4, 4 * kMinNormal};
    for (double x : xs) {
        SCOPED_TRACE(::testing::Message() << "x = " << x);
        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, cordicInvSqrt(x) / 2, cordicInvSqrt(4 * x));
    }
}

long double relativeError(double x) {
    const long double truth = 1.0L / std::sqrt(static_cast<long double>(x));
    return std::fabs(static_cast<long double>(cordicInvSqrt(x)) - truth) / truth;
}

// [1, 4) is one period of the error, since 4x only halves the result.
TEST(CordicInvSqrtTest, RelativeErrorSweepOverTwoBinades) {
    constexpr int kPoints = 100000;
    long double worst = 0;
    double worstX = 0;
    for (int i = 0; i < kPoints; ++i) {
        const double x = 1.0 + 3.0 * i / kPoints;
        const long double e = relativeError(x);
        if (e > worst) {
            worst = e;
            worstX = x;
        }
    }
    EXPECT_LT(worst, 3.2e-11L);
    EXPECT_GT(worst, 3.170e-11L);
    EXPECT_NEAR(2.5764, worstX, 1e-3);
    EXPECT_LT(relativeError(2.5764), 3.2e-11L);
    EXPECT_GT(relativeError(2.5764), 3.170e-11L);
}

TEST(CordicInvSqrtTest, RelativeErrorOverAllNormals) {
    std::mt19937_64 rng(0xC0D1C);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-1022, 1023);
    std::vector<double> xs = {kMinNormal, kMax, std::nextafter(kMinNormal, 1.0),
                              std::nextafter(kMax, 0.0)};
    for (int i = 0; i < 5000; ++i)
        xs.push_back(std::ldexp(mantissa(rng), exponent(rng)));
    for (double x : xs) {
        SCOPED_TRACE(::testing::Message() << "x = " << x);
        EXPECT_LT(relativeError(x), 3.2e-11L);
    }
}

}  // namespace
