// The Newton-Schulz inverse, determinant normalisation and the three matrix operators.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "test_support.hpp"
#include "vyk_kernel.hpp"

namespace {

using vyk_kernel::computeProjector;
using vyk_kernel::computeResonance;
using vyk_kernel::deformedTensorProduct;
using vyk_kernel::PGL4;
using vyk_kernel::pglScale;
using vyk_kernel::pglTranslate;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUlp1 = 0x1p-52;  // the gap above 1.0

PGL4 diag(double a, double b, double c, double d) {
    return PGL4::init({a, 0.0, 0.0, 0.0, 0.0, b, 0.0, 0.0, 0.0, 0.0, c, 0.0, 0.0, 0.0, 0.0, d});
}
PGL4 diag(const std::array<double, 4>& a) { return diag(a[0], a[1], a[2], a[3]); }

PGL4 withEntry(PGL4 m, std::size_t i, double v) {
    m.data[i] = v;
    return m;
}

void expectAllNaN(const PGL4& m) {
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_TRUE(std::isnan(m.data[i])) << "entry " << i << " is " << m.data[i];
}

// ---------------------------------------------------------------------------------------------
// Oracles

// Newton-Schulz on a finite diagonal A = diag(a), run on scalars. Every entry of a product of
// two diagonal matrices has one term that is not 0 * 0, and adding +0 to it is exact, so each
// diagonal entry follows its own recurrence x <- x * (2 - a*x), bit for bit, and every entry off
// the diagonal stays +0; only the residual, the largest |a*x - 1|, couples the four.
struct DiagonalEstimate {
    std::array<double, 4> x;
    std::uint32_t rounds;  // rounds run before the loop ended
    bool met;              // the residual fell below the bound
};

DiagonalEstimate diagonalNewtonSchulz(const std::array<double, 4>& a, std::uint32_t max_iter) {
    const double norm_sq = ((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]) + a[3] * a[3];
    DiagonalEstimate e{{a[0] / norm_sq, a[1] / norm_sq, a[2] / norm_sq, a[3] / norm_sq}, 0, false};
    while (e.rounds < max_iter) {
        double residual = 0.0;
        for (std::size_t i = 0; i < 4; ++i) {
            const double two_minus_ax = 2.0 - a[i] * e.x[i];
            e.x[i] = e.x[i] * two_minus_ax;
        }
        for (std::size_t i = 0; i < 4; ++i)
            residual = std::fmax(residual, std::fabs(a[i] * e.x[i] - 1.0));
        ++e.rounds;
        if (residual < 1e-12) {
            e.met = true;
            break;
        }
    }
    return e;
}

// A step-by-step reference on row-major arrays, m[row][col], for matrices that are not
// diagonal: sums from +0.0 in k order, the update X·(2I - A·X) with X on the left, the residual
// as the maxNum of |A·X - I| over the entries.
using Rows = std::array<std::array<double, 4>, 4>;

Rows rowsOf(const PGL4& m) {
    Rows r{};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col)
            r[row][col] = m.data[col * 4 + row];
    }
    return r;
}

PGL4 pglOf(const Rows& r) {
    PGL4 m{};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col)
            m.data[col * 4 + row] = r[row][col];
    }
    return m;
}

Rows refMul(const Rows& a, const Rows& b) {
    Rows r{};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 4; ++k)
                sum = sum + a[row][k] * b[k][col];
            r[row][col] = sum;
        }
    }
    return r;
}

Rows refTranspose(const Rows& a) {
    Rows r{};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col)
            r[row][col] = a[col][row];
    }
    return r;
}

double unit(std::size_t row, std::size_t col) { return row == col ? 1.0 : 0.0; }

Rows refInverse(Rows a, double delta, std::uint32_t max_iter) {
    for (std::size_t i = 0; i < 4; ++i)
        a[i][i] = a[i][i] + delta;
    double norm_sq = 0.0;
    for (std::size_t col = 0; col < 4; ++col) {
        for (std::size_t row = 0; row < 4; ++row)
            norm_sq = norm_sq + a[row][col] * a[row][col];
    }
    Rows x = refTranspose(a);
    for (auto& row : x) {
        for (double& v : row)
            v = v / norm_sq;
    }
    for (std::uint32_t round = 0; round < max_iter; ++round) {
        const Rows ax = refMul(a, x);
        Rows t{};
        for (std::size_t row = 0; row < 4; ++row) {
            for (std::size_t col = 0; col < 4; ++col)
                t[row][col] = 2.0 * unit(row, col) - ax[row][col];
        }
        x = refMul(x, t);
        const Rows check = refMul(a, x);
        double residual = 0.0;
        for (std::size_t row = 0; row < 4; ++row) {
            for (std::size_t col = 0; col < 4; ++col)
                residual = std::fmax(residual, std::fabs(check[row][col] - unit(row, col)));
        }
        if (residual < 1e-12) break;
    }
    return x;
}

Rows refProjector(const Rows& jc, double delta) {
    const Rows jct = refTranspose(jc);
    Rows jjt = refMul(jc, jct);
    for (std::size_t i = 0; i < 4; ++i)
        jjt[i][i] = jjt[i][i] + delta;
    const Rows part = refMul(refMul(jct, refInverse(jjt, delta, 8)), jc);
    Rows pi{};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col)
            pi[row][col] = unit(row, col) - part[row][col];
    }
    return pi;
}

// Mostly small dyadic values, so products are often exact and often cancel; now and then an
// arbitrary real, and rarely a value at the edge of the range or not finite.
double randomEntry(std::mt19937_64& rng) {
    static constexpr double kSmall[] = {-3.0, -2.0, -1.0, -0.5, 0.0, 0.0, 0.5, 1.0, 2.0, 3.0};
    static constexpr double kEdge[] = {kInf, -kInf, kNaN, 1e200, -1e-170, -0.0};
    const std::uint64_t pick = rng() % 100;
    if (pick < 2) return kEdge[rng() % std::size(kEdge)];
    if (pick < 20) return std::uniform_real_distribution<double>(-4.0, 4.0)(rng);
    return kSmall[rng() % std::size(kSmall)];
}

PGL4 randomMatrix(std::mt19937_64& rng) {
    PGL4 m{};
    for (double& v : m.data)
        v = randomEntry(rng);
    return m;
}

// ---------------------------------------------------------------------------------------------
// PGL4::inverse

// The largest entry of |A·X - I|, A = self + delta·I, NaN entries left out: the residual the
// inverse tests against its bound after the round that made X.
double residualOf(const PGL4& self, double delta, const PGL4& x) {
    PGL4 a = self;
    for (std::size_t i = 0; i < 16; i += 5)
        a.data[i] = a.data[i] + delta;
    const PGL4 ax = a.mul(x);
    double residual = 0.0;
    for (std::size_t i = 0; i < 16; ++i)
        residual = std::fmax(residual, std::fabs(ax.data[i] - PGL4::identity().data[i]));
    return residual;
}

// A 2x2 block that is upper triangular but for a tiny entry c below its diagonal, beside
// diag(s, 4), which converges in fewer rounds. In round 9 the residual is exactly fl(1e-12), the
// double nearest 1e-12, at (1, 0): there A·X is c·x00 + 5·x10, both small, so the sum can land on
// it, while the other entries fall just short. The loop must go on to round 10.
const PGL4 kResidualAtTheBound = PGL4::fromRowMajor({{{3, 4, 0, 0},
                                                      {0x1.19799812fdbdap-40, 5, 0, 0},
                                                      {0, 0, 0x1.6783ce213f59dp+2, 0},
                                                      {0, 0, 0, 4}}});

TEST(PGL4Inverse, KnownEstimates) {
    const double below1 = 1.0 - 0x1p-53;  // the largest double below 1
    struct Row {
        const char* name;
        PGL4 self;
        double delta;
        std::uint32_t max_iter;
        PGL4 expected;
    };
    const Row rows[] = {
        {"identity, no rounds: X0", PGL4::identity(), 0.0, 0, diag(0.25, 0.25, 0.25, 0.25)},
        {"identity, 15 rounds", PGL4::identity(), 0.0, 15, diag(below1, below1, below1, below1)},
        {"identity, 7 rounds", PGL4::identity(), 0.0, 7, diag(below1, below1, below1, below1)},
        {"2I", diag(2.0, 2.0, 2.0, 2.0), 0.0, 15,
         diag(0.5 - 0x1p-54, 0.5 - 0x1p-54, 0.5 - 0x1p-54, 0.5 - 0x1p-54)},
        {"zero raised by delta 1", PGL4{}, 1.0, 15, diag(below1, below1, below1, below1)},
        {"-I raised by delta 2", diag(-1.0, -1.0, -1.0, -1.0), 2.0, 15,
         diag(below1, below1, below1, below1)},
        {"zero first row, 8 rounds", pglScale(0.0, 1.0, 1.0), 0.0, 8, diag(0.0, 1.0, 1.0, 1.0)},
        {"zero first row, 15 rounds", pglScale(0.0, 1.0, 1.0), 0.0, 15, diag(0.0, 1.0, 1.0, 1.0)},
        {"residual exactly fl(1e-12) in round 9", kResidualAtTheBound, 0.0, 15,
         PGL4::init({0x1.5555555555b97p-2, -0x1.2c3d6f032965ep-44, 0, 0,  //
                     -0x1.1111111111612p-2, 0x1.999999999a11bp-3, 0, 0,   //
                     0, 0, 0x1.6c9487cc6683fp-3, 0,                       //
                     0, 0, 0, 0x1p-2})},
        // Round 121: A·X is NaN outside columns 1 and 2, which meet the bound; NaNs must not count.
        {"two equal rows, NaN entries left out of the residual",
         PGL4::fromRowMajor({{{0, 1, 1, 1}, {1, 1, 1, 0}, {0, 1, 0, 0}, {0, 1, 1, 1}}}), 0.0, 200,
         PGL4::fromRowMajor(
             {{{kNaN, 0x1.5555555555555p-1, -0x1.5555555555554p-2, kNaN},
               {0x1.ccff00af20d63p+991, 0, 0x1.fffffffffffffp-1, -0x1.23a68d7e780a2p+993},
               {kNaN, 0x1.5555555555556p-2, -0x1.5555555555555p-1, kNaN},
               {kNaN, -0x1.5555555555556p-2, -0x1.5555555555554p-2, kNaN}}})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, r.expected, r.self.inverse(r.delta, r.max_iter));
    }
}

// Rounds are counted by their effect: inverse(k) equals inverse(15) when the bound is met in round
// k, and inverse(k - 1) is still a different estimate, whose residual is not below the bound.
TEST(PGL4Inverse, StopsInTheFirstRoundThatMeetsTheBound) {
    struct Row {
        const char* name;
        PGL4 self;
        double delta;
        std::uint32_t stop_round;
    };
    const Row rows[] = {
        {"identity", PGL4::identity(), 0.0, 7},
        {"2I", diag(2.0, 2.0, 2.0, 2.0), 0.0, 7},
        {"pglScale(2, 3, 4), delta 1e-10", pglScale(2.0, 3.0, 4.0), 1e-10, 10},
        {"upper bidiagonal",
         PGL4::fromRowMajor({{{1, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 1, 1}, {0, 0, 0, 1}}}), 0.0, 11},
        // The test is strict: a residual of exactly the bound goes on.
        {"residual exactly fl(1e-12) in round 9", kResidualAtTheBound, 0.0, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const PGL4 final_estimate = r.self.inverse(r.delta, 15);
        const PGL4 before_stop = r.self.inverse(r.delta, r.stop_round - 1);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, final_estimate,
                            r.self.inverse(r.delta, r.stop_round));
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, final_estimate, r.self.inverse(r.delta, 1000));
        EXPECT_FALSE(vyk_test::MatBitsEq("", "", final_estimate, before_stop));
        EXPECT_LT(residualOf(r.self, r.delta, final_estimate), 1e-12);
        EXPECT_GE(residualOf(r.self, r.delta, before_stop), 1e-12);
    }
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 1e-12,
                        residualOf(kResidualAtTheBound, 0.0, kResidualAtTheBound.inverse(0.0, 9)));
}

// Every max_iter from 0 to 16 against the scalar recurrences, so each round's estimate and the
// round the loop ends in are pinned, including a matrix that never meets the bound.
TEST(PGL4Inverse, DiagonalMatchesScalarRecurrenceForEveryCap) {
    struct Row {
        const char* name;
        std::array<double, 4> diagonal;
        double delta;
        std::uint32_t rounds_at_15;  // as the scalar recurrence finds them
    };
    const Row rows[] = {
        {"identity", {1.0, 1.0, 1.0, 1.0}, 0.0, 7},
        {"2I", {2.0, 2.0, 2.0, 2.0}, 0.0, 7},
        {"pglScale(2, 3, 4)", {2.0, 3.0, 4.0, 1.0}, 1e-10, 10},
        {"zero first row", {0.0, 1.0, 1.0, 1.0}, 0.0, 15},
        {"mixed signs", {-2.0, 0.5, 3.0, -1.0}, 0.25, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::array<double, 4> a = r.diagonal;
        for (double& v : a)
            v = v + r.delta;
        EXPECT_EQ(diagonalNewtonSchulz(a, 15).rounds, r.rounds_at_15);

        const PGL4 self = diag(r.diagonal);
        for (std::uint32_t max_iter = 0; max_iter <= 16; ++max_iter) {
            SCOPED_TRACE("max_iter " + std::to_string(max_iter));
            EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, diag(diagonalNewtonSchulz(a, max_iter).x),
                                self.inverse(r.delta, max_iter));
        }
    }
}

// max_iter 6 hands back the sixth estimate of the identity, still about 1e-8 short of 1.
TEST(PGL4Inverse, SixthEstimateOfIdentityIsNotYetConverged) {
    const PGL4 x6 = PGL4::identity().inverse(0.0, 6);
    const double shortfall = 1.0 - x6.data[0];
    EXPECT_GT(shortfall, 1e-9);
    EXPECT_LT(shortfall, 1e-7);
}

TEST(PGL4Inverse, ConvergesToTheExactInverse) {
    // Upper bidiagonal with ones: its inverse has (-1)^(c - r) on and above the diagonal.
    const PGL4 a = PGL4::fromRowMajor({{{1, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 1, 1}, {0, 0, 0, 1}}});
    const PGL4 exact =
        PGL4::fromRowMajor({{{1, -1, 1, -1}, {0, 1, -1, 1}, {0, 0, 1, -1}, {0, 0, 0, 1}}});
    // |A·X - I| < 1e-12 entrywise and |A^-1| has entries of magnitude 1, so X is within 4e-12.
    const PGL4 x = a.inverse(0.0, 15);
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(exact.data[i], x.data[i], 4e-12);
    }
    // The inverse of A + delta·I, not of A: diag(1/(s + 1e-10)) up to the bound.
    const PGL4 y = pglScale(2.0, 3.0, 4.0).inverse(1e-10, 15);
    const long double s[4] = {2.0L, 3.0L, 4.0L, 1.0L};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const long double exact_diag = 1.0L / (s[i] + static_cast<long double>(1e-10));
        EXPECT_LT(std::fabs(static_cast<long double>(y.data[i * 5]) - exact_diag), 1e-12L);
    }
}

// With max_iter 0 the result is X0 = A^T / |A|_F^2 as IEEE division makes it; from the first
// round on every product holds a NaN in every entry, so the estimate is all NaN. An all-NaN
// estimate stays all NaN, so whether the loop ends after round 1 (as the maxNum residual reads 0)
// does not show in the value.
TEST(PGL4Inverse, DegenerateInputsGiveAllNaN) {
    const PGL4 I = PGL4::identity();
    struct Row {
        const char* name;
        PGL4 self;
        double delta;
        PGL4 x0;  // expected X0; NaN entries match any NaN
    };
    PGL4 nan_x0{};
    nan_x0.data.fill(kNaN);
    const PGL4 nan_diagonal = diag(kNaN, kNaN, kNaN, kNaN);
    PGL4 inf_over_zero;  // a diagonal too small to square: x/0 on it, 0/0 elsewhere
    inf_over_zero.data.fill(kNaN);
    for (std::size_t i = 0; i < 16; i += 5)
        inf_over_zero.data[i] = kInf;
    const Row rows[] = {
        {"zero", PGL4{}, 0.0, nan_x0},
        {"-I raised by delta 1", diag(-1.0, -1.0, -1.0, -1.0), 1.0, nan_x0},
        {"NaN entry", withEntry(I, 6, kNaN), 0.0, nan_x0},
        {"NaN delta", I, kNaN, nan_x0},
        {"+inf meets -inf delta", pglScale(kInf, 1.0, 1.0), -kInf, nan_x0},
        // inf/inf is NaN where A^T is infinite, x/inf a zero of x's sign elsewhere.
        {"+inf above the diagonal", withEntry(I, 4, kInf), 0.0,
         withEntry(diag(0, 0, 0, 0), 1, kNaN)},
        {"-inf on the diagonal", pglScale(-kInf, -2.0, 1.0), 0.0,
         withEntry(diag(0.0, -0.0, 0.0, 0.0), 0, kNaN)},
        {"+inf delta", I, kInf, nan_diagonal},
        {"-inf delta", I, -kInf, nan_diagonal},
        {"squares underflow", diag(1e-170, 1e-170, 1e-170, 1e-170), 0.0, inf_over_zero},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, r.x0, r.self.inverse(r.delta, 0));
        expectAllNaN(r.self.inverse(r.delta, 1));
        expectAllNaN(r.self.inverse(r.delta, 15));
    }
}

// |A|_F^2 overflows: X0 is A^T / inf, zeros with the signs of A^T; the first round turns them all
// into +0 (sums from +0.0), and a zero estimate never moves.
TEST(PGL4Inverse, OverflowingNormGivesTheZeroMatrix) {
    const PGL4 a = diag(1e200, -1e200, 1e200, 1.0);
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, diag(0.0, -0.0, 0.0, 0.0), a.inverse(0.0, 0));
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, PGL4{}, a.inverse(0.0, 1));
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, PGL4{}, a.inverse(0.0, 15));
}

TEST(PGL4Inverse, MatchesStepByStepReferenceOnRandomMatrices) {
    static constexpr double kDeltas[] = {0.0, 1e-10, 1e-3, 0.5, -1.0};
    std::mt19937_64 rng(0x5eed'1106);
    for (int n = 0; n < 3000; ++n) {
        const PGL4 self = randomMatrix(rng);
        const double delta = kDeltas[rng() % std::size(kDeltas)];
        const auto max_iter = static_cast<std::uint32_t>(rng() % 17);
        SCOPED_TRACE(::testing::Message()
                     << "case " << n << ", delta " << delta << ", max_iter " << max_iter);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, pglOf(refInverse(rowsOf(self), delta, max_iter)),
                            self.inverse(delta, max_iter));
    }
}

// ---------------------------------------------------------------------------------------------
// PGL4::normalizeDet

PGL4 scaled(PGL4 m, double factor) {
    for (double& v : m.data)
        v = v * factor;
    return m;
}

TEST(PGL4NormalizeDet, ScalesByTheQuarterPowerOfTheDeterminant) {
    // The determinants are 1, 24, -24, exactly 1e-15 (one cofactor term, 1e-15 · 1), about
    // +-1e-16, and 0 (every minor holds the zero row).
    const PGL4 zero_row =
        PGL4::fromRowMajor({{{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 0, 0, 0}, {1, 1, 1, 1}}});
    struct Row {
        const char* name;
        PGL4 self;
        PGL4 expected;
    };
    const Row rows[] = {
        {"identity: pow(1, -0.25) is 1", PGL4::identity(), PGL4::identity()},
        // pow(2, -0.25) is the double nearest 2^-0.25; 1/sqrt(sqrt(2)) is one ulp above it.
        {"det 2: one power, not two square roots", pglScale(2.0, 1.0, 1.0),
         diag(0x1.ae89f995ad3adp+0, 0x1.ae89f995ad3adp-1, 0x1.ae89f995ad3adp-1,
              0x1.ae89f995ad3adp-1)},
        {"det 24", pglScale(2.0, 3.0, 4.0), scaled(pglScale(2.0, 3.0, 4.0), std::pow(24.0, -0.25))},
        {"det -24 keeps its sign", pglScale(-2.0, 3.0, 4.0),
         scaled(pglScale(-2.0, 3.0, 4.0), std::pow(24.0, -0.25))},
        {"det exactly 1e-15 is scaled", pglScale(1e-15, 1.0, 1.0),
         scaled(pglScale(1e-15, 1.0, 1.0), std::pow(1e-15, -0.25))},
        {"det about 1e-16 is left alone", pglScale(1e-5, 1e-5, 1e-6), pglScale(1e-5, 1e-5, 1e-6)},
        {"det about -1e-16 is left alone", pglScale(-1e-5, 1e-5, 1e-6),
         pglScale(-1e-5, 1e-5, 1e-6)},
        {"det 0 is left alone", zero_row, zero_row},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, r.expected, r.self.normalizeDet());
    }
    EXPECT_NEAR(1.0, pglScale(2.0, 3.0, 4.0).normalizeDet().det(), 1e-14);
    EXPECT_NEAR(-1.0, pglScale(-2.0, 3.0, 4.0).normalizeDet().det(), 1e-14);
    EXPECT_LT(pglScale(-2.0, 3.0, 4.0).normalizeDet().data[0], 0.0);
}

TEST(PGL4NormalizeDet, NonFiniteDeterminant) {
    // A NaN anywhere makes the determinant NaN, and the scale NaN: every entry, zeros included.
    expectAllNaN(withEntry(PGL4::identity(), 7, kNaN).normalizeDet());
    expectAllNaN(withEntry(PGL4::identity(), 0, kNaN).normalizeDet());
    // An infinite determinant scales by pow(inf, -0.25) = +0: finite entries become zeros of their
    // own sign, infinite ones NaN.
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, withEntry(diag(0.0, -0.0, 0.0, 0.0), 0, kNaN),
                        pglScale(kInf, -1.0, 1.0).normalizeDet());
    // 1e200 · (1e200 · -1) overflows to -inf with every entry finite.
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, diag(0.0, 0.0, -0.0, 0.0),
                        pglScale(1e200, 1e200, -1.0).normalizeDet());
}

// ---------------------------------------------------------------------------------------------
// computeResonance

TEST(Resonance, Table) {
    struct Row {
        const char* name;
        PGL4 a;
        PGL4 expected;
    };
    const PGL4 one_to_16 = PGL4::init({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // A(r, c) = 4c + r + 1, so A(r, c) - A(c, r) = 3·(c - r), every value exact.
    const PGL4 j_16 =
        PGL4::fromRowMajor({{{0, 3, 6, 9}, {-3, 0, 3, 6}, {-6, -3, 0, 3}, {-9, -6, -3, 0}}});
    // B(r, c) = -B(c, r) with +0 on the diagonal; 2·B has +0 there too.
    const PGL4 b = PGL4::fromRowMajor(
        {{{0, 1.5, -2, 0.25}, {-1.5, 0, 3, -7}, {2, -3, 0, 0.5}, {-0.25, 7, -0.5, 0}}});
    const PGL4 i_inf_diag = withEntry(PGL4::identity(), 10, kInf);
    const PGL4 inf_above = withEntry(one_to_16, 4, kInf);         // a(0, 1) = inf, a(1, 0) = 2
    const PGL4 minus_inf_below = withEntry(one_to_16, 3, -kInf);  // a(3, 0) = -inf, a(0, 3) = 13
    const Row rows[] = {
        {"symmetric, -0 on the diagonal, gives +0 everywhere",
         PGL4::fromRowMajor({{{-0.0, 2, -3, 0.5},
                              {2, 5, -0.0, 1e300},
                              {-3, -0.0, -0.0, -7},
                              {0.5, 1e300, -7, 1}}}),
         PGL4{}},
        {"storage 1 to 16: 3·(c - r)", one_to_16, j_16},
        {"antisymmetric B gives 2B, not B", b,
         PGL4::fromRowMajor(
             {{{0, 3, -4, 0.5}, {-3, 0, 6, -14}, {4, -6, 0, 1}, {-0.5, 14, -1, 0}}})},
        {"inf on the diagonal gives NaN there", i_inf_diag, withEntry(PGL4{}, 10, kNaN)},
        {"inf facing a finite entry", inf_above, withEntry(withEntry(j_16, 4, kInf), 1, -kInf)},
        {"-inf facing a finite entry", minus_inf_below,
         withEntry(withEntry(j_16, 3, -kInf), 12, kInf)},
        {"equal infinities facing each other", withEntry(withEntry(PGL4{}, 6, kInf), 9, kInf),
         withEntry(withEntry(PGL4{}, 6, kNaN), 9, kNaN)},
        {"NaN spreads to its mirror", withEntry(one_to_16, 14, kNaN),
         withEntry(withEntry(j_16, 14, kNaN), 11, kNaN)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, r.expected, computeResonance(r.a));
    }
}

// ---------------------------------------------------------------------------------------------
// computeProjector

// The projector of a diagonal jc from the scalar recurrences: jc·jc^T is diag(c·c), raised by
// delta here and again inside the inverse, and (jc^T·X)·jc has c·x·c on the diagonal and +0
// elsewhere.
struct DiagonalProjector {
    PGL4 pi;
    DiagonalEstimate inverse;
};

DiagonalProjector diagonalProjector(const std::array<double, 4>& c, double delta) {
    std::array<double, 4> a{};
    for (std::size_t i = 0; i < 4; ++i)
        a[i] = (c[i] * c[i] + delta) + delta;
    const DiagonalEstimate x = diagonalNewtonSchulz(a, 8);
    std::array<double, 4> pi{};
    for (std::size_t i = 0; i < 4; ++i)
        pi[i] = 1.0 - (c[i] * x.x[i]) * c[i];
    return {diag(pi), x};
}

TEST(Projector, DiagonalAndSignedPermutationInputs) {
    // Rows (0, -1, 0, 0), (1, 0, 0, 0), (0, 0, 0, -1), (0, 0, 1, 0): Jc·Jc^T = I exactly, and
    // Jc^T·X·Jc takes the equal diagonal of X onto the diagonal, so it gives what I gives.
    const PGL4 jc_perm = PGL4::init({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0});
    struct Row {
        const char* name;
        PGL4 jc;
        std::array<double, 4> c;  // the diagonal the oracle sees
        double delta;
        std::uint32_t rounds;  // of the inverse, as the scalar recurrence finds them
    };
    const Row rows[] = {
        {"signed permutation", jc_perm, {1, 1, 1, 1}, 1e-8, 7},
        {"identity", PGL4::identity(), {1, 1, 1, 1}, 1e-8, 7},
        // ((1 + 0.25) + 0.25) on the diagonal: Pi = 1 - 1/1.5 = 1/3, not 1 - 1/1.25.
        {"identity, delta twice", PGL4::identity(), {1, 1, 1, 1}, 0.25, 7},
        // Two zero columns: the inverse never meets its bound, yet those columns are exact.
        {"diag(1, 1, 0, 0)", diag(1, 1, 0, 0), {1, 1, 0, 0}, 1e-8, 8},
        // The last entry is still growing when the eighth round ends, so it pins the cap of 8.
        {"diag(1, 1, 1, 1e-3)", diag(1, 1, 1, 1e-3), {1, 1, 1, 1e-3}, 1e-8, 8},
        {"diag(-2, 1, 0.5, 3)", diag(-2, 1, 0.5, 3), {-2, 1, 0.5, 3}, 1e-3, 8},
        {"zero", PGL4{}, {0, 0, 0, 0}, 1e-8, 7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const DiagonalProjector expected = diagonalProjector(r.c, r.delta);
        EXPECT_EQ(expected.inverse.rounds, r.rounds);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, expected.pi, computeProjector(r.jc, r.delta));
    }

    // What those bits say, in the matrices' own terms.
    const double d = 1e-8;
    const PGL4 pi_perm = computeProjector(jc_perm, d);
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        if (i % 5 == 0) {
            EXPECT_NEAR(2 * d / (1 + 2 * d), pi_perm.data[i], 1e-12);  // 2·delta, not delta
        } else {
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 0.0, pi_perm.data[i]);
        }
    }
    EXPECT_NEAR(1.0 / 3.0, computeProjector(PGL4::identity(), 0.25).data[0], 1e-12);
    const PGL4 pi_half = computeProjector(diag(1, 1, 0, 0), d);
    EXPECT_NEAR(2 * d / (1 + 2 * d), pi_half.data[0], 1e-12);
    EXPECT_NEAR(2 * d / (1 + 2 * d), pi_half.data[5], 1e-12);
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 1.0, pi_half.data[10]);
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 1.0, pi_half.data[15]);
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, PGL4::identity(), computeProjector(PGL4{}, d));
}

TEST(Projector, ZeroJcWithoutRegularisationIsAllNaN) {
    expectAllNaN(computeProjector(PGL4{}, 0.0));
}

TEST(Projector, MatchesStepByStepReferenceOnRandomMatrices) {
    static constexpr double kDeltas[] = {0.0, 1e-8, 1e-3, 0.5};
    std::mt19937_64 rng(0x5eed'1107);
    for (int n = 0; n < 2000; ++n) {
        const PGL4 jc = randomMatrix(rng);
        const double delta = kDeltas[rng() % std::size(kDeltas)];
        SCOPED_TRACE(::testing::Message() << "case " << n << ", delta " << delta);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, pglOf(refProjector(rowsOf(jc), delta)),
                            computeProjector(jc, delta));
    }
}

// ---------------------------------------------------------------------------------------------
// deformedTensorProduct

TEST(DeformedTensorProduct, ZeroEpsilonOfEitherSignIsThePlainProduct) {
    const PGL4 scale = pglScale(2.0, 1.0, 1.0);
    const PGL4 shift = pglTranslate(3.0, 0.0, 0.0);
    const PGL4 m = PGL4::fromRowMajor(
        {{{-1, 2, -0.0, 4}, {0.5, -3, 1, 0}, {-2, -0.0, 5, -1}, {0, 1, -1, -0.5}}});
    const PGL4 n = PGL4::fromRowMajor(
        {{{3, -0.0, 1, -2}, {-1, 2, 0, 0.25}, {0, -4, -1, 1}, {2, 1, -0.0, -3}}});
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq,
                        PGL4::init({2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 6, 0, 0, 1}),
                        deformedTensorProduct(scale, shift, 0.0));
    struct Row {
        const char* name;
        PGL4 x, y;
    };
    const Row rows[] = {
        {"scale · shift", scale, shift},
        {"signed entries and -0", m, n},
        {"reversed", n, m},
        {"zero product of a nilpotent pair", withEntry(PGL4{}, 4, -3.0), withEntry(PGL4{}, 4, 5.0)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const PGL4 product = r.x.mul(r.y);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, product, deformedTensorProduct(r.x, r.y, 0.0));
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, product, deformedTensorProduct(r.x, r.y, -0.0));
    }
}

TEST(DeformedTensorProduct, IdentityFactorsGiveOnePlusEpsilon) {
    struct Row {
        double epsilon;
        double diagonal;
    };
    const Row rows[] = {
        {0.5, 1.5},
        {-0.25, 0.75},
        {-1.0, 0.0},
        {-3.0, -2.0},
        {1e-300, 1.0},   // 1 + 1e-300 rounds to 1
        {0x1p-53, 1.0},  // a tie, to even
        {0x1p-52, 1.0 + kUlp1},
    };
    const PGL4 I = PGL4::identity();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.epsilon);
        // Off the diagonal the term is (epsilon·0)·0, a zero of either sign, added to +0.
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq,
                            diag(r.diagonal, r.diagonal, r.diagonal, r.diagonal),
                            deformedTensorProduct(I, I, r.epsilon));
    }
}

TEST(DeformedTensorProduct, ZeroEpsilonMeetingANonFiniteEntryGivesNaN) {
    const PGL4 x =
        PGL4::fromRowMajor({{{1, 2, 0, -1}, {0, 3, 1, 2}, {-2, 0, 1, 1}, {1, 1, -1, 4}}});
    const PGL4 y =
        PGL4::fromRowMajor({{{2, 0, 1, 1}, {1, -1, 0, 3}, {0, 2, 2, -1}, {-1, 1, 0, 1}}});
    struct Row {
        bool in_x;
        std::size_t i;
        double value;
    };
    const Row rows[] = {
        {true, 0, kInf},   {true, 6, -kInf},
        {true, 13, kNaN},  {true, 2, kInf},  // x[2] faces y[2] = 0
        {false, 0, -kInf}, {false, 9, kInf},
        {false, 15, kNaN}, {false, 1, kInf},  // x[1] = 0
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.in_x ? "x" : "y") + "[" + std::to_string(r.i) + "]");
        const PGL4 xr = r.in_x ? withEntry(x, r.i, r.value) : x;
        const PGL4 yr = r.in_x ? y : withEntry(y, r.i, r.value);
        // 0·inf and anything·NaN are NaN, whatever the product holds at i.
        EXPECT_TRUE(std::isnan(deformedTensorProduct(xr, yr, 0.0).data[r.i]));
    }
}

// Each of (epsilon·x[i]), ·y[i] and the sum with the product is rounded by itself. x and y hold
// one entry each, at (0, 1), so x·y is the zero matrix and only that entry carries the term.
TEST(DeformedTensorProduct, EachOperationIsRoundedBySelf) {
    const double u = kUlp1;
    struct Row {
        const char* name;
        double x01, y01, epsilon;
        double expected;
    };
    const Row rows[] = {
        // 3·(1 - u) = 3 - 3u lies midway between 3 - 4u and 3 - 2u (the gap is 2u in [2, 4));
        // the tie goes to the even 3 - 4u. (3 - 4u)(1 + u) = 3 - u - 4u^2 is just below the
        // midpoint 3 - u, so 3 - 2u. Taken as epsilon·(x·y) = 3·fl(1 - u^2) = 3·1, or as
        // (epsilon·y)·x, or exactly, 3 - 3u^2, it rounds to 3.
        {"rounding of epsilon·x first", 1.0 - u, 1.0 + u, 3.0, 3.0 - 2.0 * u},
        // epsilon·x = 2^1200 overflows before y scales it back; any other order gives 2^600.
        {"overflow of epsilon·x", 0x1p600, 0x1p-600, 0x1p600, kInf},
        // epsilon·x = 2^-1200 underflows to 0 first; any other order gives 2^-600.
        {"underflow of epsilon·x", 0x1p-600, 0x1p600, 0x1p-600, 0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const PGL4 x = withEntry(PGL4{}, 4, r.x01);
        const PGL4 y = withEntry(PGL4{}, 4, r.y01);
        EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, withEntry(PGL4{}, 4, r.expected),
                            deformedTensorProduct(x, y, r.epsilon));
    }

    // The sum is rounded apart from the products. With x = y = diag(1 + u, 1, 1, 1) and epsilon
    // -1, the product holds fl((1 + u)^2) = 1 + 2u (the u^2 is lost) at 0 and the term is its
    // negation -(1 + 2u), so the sum is +0. Fused, fma(-(1 + u), 1 + u, 1 + 2u) would keep -u^2.
    const PGL4 x = diag(1.0 + u, 1.0, 1.0, 1.0);
    EXPECT_PRED_FORMAT2(vyk_test::MatBitsEq, PGL4{}, deformedTensorProduct(x, x, -1.0));
}

}  // namespace
