// Homogeneous points, the Fubini-Study distance and the world-distance conversions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "test_support.hpp"
#include "vyk_kernel.hpp"

namespace {

using vyk_kernel::HomVec4;
using vyk_test::BitsEq;
using vyk_test::VecBitsEq;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;
// Just under 1e-12: the degeneracy bound 1e-15 moved up by as much as three decades would call
// this norm degenerate. A vector whose one nonzero field is v has norm exactly v, since
// sqrt(fl(v * v)) is v, so the rows built this way at and above the bound sit where they claim.
const double kJustBelow1e12 = std::nextafter(1e-12, 0.0);

static_assert(sizeof(HomVec4) == 32 && alignof(HomVec4) == 8);
static_assert(HomVec4::init(1, 2, 3, 4).dot(HomVec4::init(5, 6, 7, 8)) == 70.0);
static_assert(HomVec4::fromCartesian(3, 4, 5).w == 1.0);

TEST(HomVec4Test, ZeroIsAllPositiveZeros) {
    const HomVec4 z = HomVec4::zero();
    EXPECT_PRED_FORMAT2(VecBitsEq, HomVec4::init(0.0, 0.0, 0.0, 0.0), z);
    EXPECT_PRED_FORMAT2(BitsEq, 0.0, z.norm());
}

TEST(HomVec4Test, DotAddsProductsInFieldOrder) {
    // Products 1, 1e16, 1, -1e16. In field order ((1 + 1e16) + 1) - 1e16 = 0, as each 1 is
    // lost against 1e16 (ulp 2, ties to even); summed from w back to x it would be 1.
    const HomVec4 a = HomVec4::init(1.0, 1e8, 1.0, 1e8);
    const HomVec4 b = HomVec4::init(1.0, 1e8, 1.0, -1e8);
    EXPECT_PRED_FORMAT2(BitsEq, 0.0, a.dot(b));
    EXPECT_PRED_FORMAT2(BitsEq, 0.0, b.dot(a));
    // norm is the square root of the self dot product, bit for bit.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1e3, 1e3);
    for (int i = 0; i < 1000; ++i) {
        const HomVec4 v = HomVec4::init(u(rng), u(rng), u(rng), u(rng));
        ASSERT_PRED_FORMAT2(BitsEq, std::sqrt(v.dot(v)), v.norm());
    }
}

TEST(HomVec4Test, NormalizeTable) {
    const double r = 0.7071067811865475;
    struct Row {
        HomVec4 in, out;
    };
    const Row rows[] = {
        {{3, 0, 0, 4}, {0.6, 0, 0, 0.8}},
        {{-1, 0, 0, -1}, {-r, 0, 0, -r}},  // signs kept, no canonical representative
        {{0, 0, 0, 0}, {0, 0, 0, 1}},
        {{1e-16, 0, 0, 0}, {0, 0, 0, 1}},  // below the bound: the direction is lost
        {{0, 0, 0, 1e-16}, {0, 0, 0, 1}},
        {{1e-15, 0, 0, 0}, {1, 0, 0, 0}},  // the bound is strict: a norm of exactly 1e-15 divides
        {{0, 0, -3e-15, 0}, {0, 0, -1, 0}},
        {{0, kJustBelow1e12, 0, 0}, {0, 1, 0, 0}},
        {{0, 0, 0, 1e-7}, {0, 0, 0, 1}},  // by division
        {{0, -0.0, 0, 2}, {0, -0.0, 0, 1}},
        {{1e200, 0, 0, 0}, {0, 0, 0, 0}},  // the square overflows: divided by +inf
        {{nan, 1, 1, 1}, {nan, nan, nan, nan}},
        {{1, -2, inf, inf}, {0, -0.0, nan, nan}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "(" << row.in.x << ", " << row.in.y << ", " << row.in.z
                                          << ", " << row.in.w << ")");
        EXPECT_PRED_FORMAT2(VecBitsEq, row.out, row.in.normalize());
    }
    EXPECT_PRED_FORMAT2(BitsEq, 1.0, HomVec4::init(3, 0, 0, 4).normalize().norm());
    // The rows at and above the bound: their norm is their one field, bit for bit.
    for (double v : {1e-15, 3e-15, kJustBelow1e12}) {
        EXPECT_PRED_FORMAT2(BitsEq, v, HomVec4::init(v, 0, 0, 0).norm());
        EXPECT_PRED_FORMAT2(BitsEq, v, HomVec4::init(0, 0, 0, -v).norm());
    }
}

TEST(HomVec4Test, Cartesian3Table) {
    struct Row {
        HomVec4 in;
        std::array<double, 3> out;
    };
    const Row rows[] = {
        {{3, 4, 5, 1}, {3, 4, 5}},
        {{2, 4, 6, 2}, {1, 2, 3}},
        {{-1, 0, 0, -1}, {1, -0.0, -0.0}},   // each value is the IEEE quotient
        {{1, 0, 0, 1e-6}, {1000000, 0, 0}},  // |w| equal to W_EPS divides by w
        {{1, 0, 0, -1e-6}, {-1000000, -0.0, -0.0}},
        // 3 / 10 is 0.3, where 3 * (1 / 10) is 0.30000000000000004: a division, not a reciprocal.
        {{3, -3, 9, 10}, {0.3, -0.3, 0.9}},
        // At infinity: divided by the norm of all four fields, w included.
        {{1, 0, 0, 0}, {1, 0, 0}},
        {{2, 0, 0, -0.0}, {1, 0, 0}},
        {{-3, 4, 0, 0}, {-0.6, 0.8, 0}},
        {{3, 4, 0, 1e-7}, {0.5999999999999999, 0.7999999999999998, 0}},
        {{0, 0, 0, 1e-7}, {0, 0, 0}},
        {{1e-16, 0, 0, 0}, {0, 0, 0}},      // norm below 1e-15
        {{-1e-16, -0.0, 0, 0}, {0, 0, 0}},  // the fixed result is +0.0
        {{1e-15, 0, 0, 0}, {1, 0, 0}},      // strict: a norm of exactly 1e-15 divides
        {{-3e-15, 0, 0, -0.0}, {-1, 0, 0}},
        {{0, 0, kJustBelow1e12, 0}, {0, 0, 1}},
        {{0, 0, 0, 0}, {0, 0, 0}},
        {{1, 1, 1, nan}, {nan, nan, nan}},  // a NaN w divides
        {{1, -2, inf, inf}, {0, -0.0, nan}},
        {{1, 2, 3, -inf}, {-0.0, -0.0, -0.0}},
        {{nan, 1, 1, 1}, {nan, 1, 1}},
        {{nan, 1, 1, 0}, {nan, nan, nan}},   // NaN norm at infinity
        {{1e305, 0, 0, 1e-5}, {inf, 0, 0}},  // quotients are not limited
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "(" << row.in.x << ", " << row.in.y << ", " << row.in.z
                                          << ", " << row.in.w << ")");
        const std::array<double, 3> c = row.in.cartesian3();
        EXPECT_PRED_FORMAT2(BitsEq, row.out[0], c[0]);
        EXPECT_PRED_FORMAT2(BitsEq, row.out[1], c[1]);
        EXPECT_PRED_FORMAT2(BitsEq, row.out[2], c[2]);
    }
}

TEST(FsDistanceTest, Table) {
    const HomVec4 e0 = HomVec4::init(1, 0, 0, 0);
    struct Row {
        HomVec4 a, b;
        double distance;
    };
    const Row rows[] = {
        {e0, e0, 0.0},
        {e0, {0, 1, 0, 0}, kHalfPi},
        {HomVec4::init(1, 0, 0, 1).normalize(), HomVec4::init(-1, 0, 0, -1).normalize(), 0.0},
        {e0.normalize(), HomVec4::init(1, 0, 0, 1).normalize(), kQuarterPi},
        {{1, 2, 3, 4}, {-2, -4, -6, -8}, 0.0},  // sign and length do not matter
        {{0, 0, 0, 0}, {nan, 1, 1, 1}, 0.0},    // degenerate first: never NaN
        {{1e-16, 0, 0, 0}, e0, 0.0},
        {e0, {0, 0, 1e-16, 0}, 0.0},
        // Small but not degenerate: a norm of exactly 1e-15 passes the strict test.
        {{1e-15, 0, 0, 0}, {0, 1, 0, 0}, kHalfPi},
        {{0, 0, 1, 0}, {0, 3e-15, 0, 0}, kHalfPi},
        {e0, {0, 0, 0, -kJustBelow1e12}, kHalfPi},
        {{nan, 0, 0, 0}, e0, 0.0},  // NaN norm passes the guard, NaN cosine becomes 1
        {e0, {inf, 0, 0, 0}, 0.0},
        {{1e200, 0, 0, 0}, e0, kHalfPi},  // infinite norm, cosine 1/inf = 0
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "(" << row.a.x << ", " << row.a.y << ", " << row.a.z
                                          << ", " << row.a.w << ") vs (" << row.b.x << ", "
                                          << row.b.y << ", " << row.b.z << ", " << row.b.w << ")");
        EXPECT_PRED_FORMAT2(BitsEq, row.distance, vyk_kernel::fsDistance(row.a, row.b));
        EXPECT_PRED_FORMAT2(BitsEq, row.distance, vyk_kernel::fsDistance(row.b, row.a));
    }
}

TEST(FsDistanceTest, CosineJustBelowOneIsNotRoundedAway) {
    // The cosine of (0.1, 0.2, 0.3, 0.4) with itself rounds to 1 - 2^-52: only values above 1
    // are limited, so the distance is acos(1 - 2^-52), about 2.1e-8.
    const HomVec4 v = HomVec4::init(0.1, 0.2, 0.3, 0.4);
    EXPECT_PRED_FORMAT2(BitsEq, std::acos(1.0 - 0x1p-52), vyk_kernel::fsDistance(v, v));
    EXPECT_GT(vyk_kernel::fsDistance(v, v), 2e-8);
}

TEST(FsDistanceTest, SymmetricBoundedNeverNaN) {
    std::mt19937_64 rng(20261215);
    const double specials[] = {0.0,   -0.0,   1.0, -1.0, 1e-300, 5e-324, 1e154,
                               1e200, -1e200, inf, -inf, nan,    1e-8,   3.0};
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    std::uniform_int_distribution<int> pick(0, 3 * static_cast<int>(std::size(specials)));
    const auto field = [&] {
        const int k = pick(rng);
        return k < static_cast<int>(std::size(specials)) ? specials[k] : u(rng);
    };
    for (int i = 0; i < 5000; ++i) {
        const HomVec4 a = HomVec4::init(field(), field(), field(), field());
        const HomVec4 b = i % 7 == 0 ? a : HomVec4::init(field(), field(), field(), field());
        const double ab = vyk_kernel::fsDistance(a, b);
        const double ba = vyk_kernel::fsDistance(b, a);
        ASSERT_PRED_FORMAT2(BitsEq, ab, ba);
        ASSERT_FALSE(std::isnan(ab));
        ASSERT_GE(ab, 0.0);
        ASSERT_LE(ab, kHalfPi);
        ASSERT_FALSE(std::signbit(ab));
    }
}

TEST(WorldDistanceTest, Conversions) {
    const double R = vyk_kernel::R_VORHAL_KM * 1000;
    EXPECT_EQ(R, 5838400.0);
    struct WRow {
        double s, R, W;
    };
    const WRow w_rows[] = {
        {0, R, 1.0},
        {0, -3, 1.0},
        {1000, R, std::cos(1000 / (2 * R))},
        // 2R overflows, so s / (2R) is 0; s / 2 / R would be 0.5, and W cos(0.5).
        {1e308, 1e308, 1.0},
        {1, 0, nan},
        {inf, R, nan},
        {nan, R, nan},
    };
    for (const WRow& row : w_rows) {
        SCOPED_TRACE(::testing::Message() << "s " << row.s << ", R " << row.R);
        EXPECT_PRED_FORMAT2(BitsEq, row.W, vyk_kernel::wFromDistance(row.s, row.R));
    }
    EXPECT_PRED_FORMAT2(BitsEq, vyk_kernel::wFromDistance(1234.5, R),
                        vyk_kernel::wFromDistance(-1234.5, R));

    const double pi = 3.141592653589793;
    struct Row {
        double W, s;
    };
    const Row rows[] = {
        {1.0, 0.0},         {-1.0, 2 * R * pi}, {0.0, 2 * R * (pi / 2)},
        {1.5, 0.0},                              // above 1 counts as 1
        {inf, 0.0},         {-7.0, 2 * R * pi},  // below -1 counts as -1
        {-inf, 2 * R * pi}, {nan, 0.0},          // a NaN W counts as 1
        {-nan, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.W);
        EXPECT_PRED_FORMAT2(BitsEq, row.s, vyk_kernel::sFromW(row.W, R));
    }
    EXPECT_TRUE(std::isnan(vyk_kernel::sFromW(0.5, nan)));
    EXPECT_TRUE(std::isnan(vyk_kernel::sFromW(1.0, inf)));  // inf · acos(1) = inf · 0
}

TEST(WorldDistanceTest, RoundTripResolution) {
    const double R = 5838400.0;
    const auto roundTrip = [&](double s) {
        return vyk_kernel::sFromW(vyk_kernel::wFromDistance(s, R), R);
    };
    EXPECT_NEAR(roundTrip(1000), 1000, 1e-4);
    EXPECT_PRED_FORMAT2(BitsEq, 0.0, roundTrip(0.1));  // W rounds to exactly 1
    const double two_pi_r = 2 * 3.141592653589793 * R;
    EXPECT_NEAR(roundTrip(two_pi_r + 5000), two_pi_r - 5000, 1.0);
}

}  // namespace
