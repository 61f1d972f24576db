// PGL4: storage, element access, action, products and transpose; the determinant and the
// transform builders.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "test_support.hpp"
#include "vyk_kernel.hpp"

namespace {

using vyk_kernel::HomVec4;
using vyk_kernel::PGL4;
using vyk_kernel::pglFromHomogeneous;
using vyk_kernel::pglRotateZ;
using vyk_kernel::pglScale;
using vyk_kernel::pglTranslate;
using vyk_kernel::Rows4;
using vyk_test::BitsEq;
using vyk_test::MatBitsEq;
using vyk_test::VecBitsEq;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
// 2^53: adding 1 to it rounds back to it (the tie goes to the even neighbour).
constexpr double k2p53 = 9007199254740992.0;
// 1 + 2^-52: its square, 1 + 2^-51 + 2^-104, is not a double, so a fused multiply-add would keep
// the 2^-104 that separate rounding drops.
constexpr double kOnePlusUlp = 1.0 + 0x1p-52;

// Rows whose minors along row 0 are -12, 60, 12 and -42; the determinant is 72.
constexpr Rows4 kRows72 = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {2, 6, 4, 8}, {3, 1, 1, 2}}};
constexpr Rows4 kRows1To16 = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}};
constexpr Rows4 kRowsB = {{{2, 0, 1, 0}, {0, 1, 0, -1}, {1, 0, 0, 2}, {0, 3, 1, 0}}};
constexpr Rows4 kRowsDiag2345 = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};

// Products of the two integer matrices above, worked out by hand in integers.
constexpr Rows4 kRows1To16TimesB = {
    {{5, 14, 5, 4}, {17, 30, 13, 8}, {29, 46, 21, 12}, {41, 62, 29, 16}}};
constexpr Rows4 kRowsBTimes1To16 = {
    {{11, 14, 17, 20}, {-8, -8, -8, -8}, {27, 30, 33, 36}, {24, 28, 32, 36}}};
constexpr Rows4 kRows1To16Squared = {
    {{90, 100, 110, 120}, {202, 228, 254, 280}, {314, 356, 398, 440}, {426, 484, 542, 600}}};

constexpr std::array<double, 16> kOneTo16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

PGL4 rows(const Rows4& r) { return PGL4::fromRowMajor(r); }

// m with storage entry i replaced by v, written straight into data.
PGL4 withEntry(PGL4 m, std::size_t i, double v) {
    m.data[i] = v;
    return m;
}

PGL4 filled(double v) {
    PGL4 m;
    m.data.fill(v);
    return m;
}

std::uint64_t bitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }

// ---------------------------------------------------------------------------------------------
// Constant evaluation: pglFromHomogeneous tests its rows when the program is built.

constexpr PGL4 kM72 = PGL4::fromRowMajor(kRows72);
static_assert(kM72.det() == 72.0);
static_assert(kM72.get(1, 0) == 5.0 && kM72.get(0, 1) == 2.0);
static_assert(kM72.transpose().get(0, 1) == 5.0);
static_assert(kM72.mul(kM72).get(2, 3) == 2 * 4 + 6 * 8 + 4 * 8 + 8 * 2);
static_assert(PGL4::init(kOneTo16).get(1, 2) == 10.0);

// ---------------------------------------------------------------------------------------------
// Storage and constructors

TEST(PGL4Storage, IdentityIsOnesOnTheDiagonalAndPositiveZerosElsewhere) {
    const PGL4 id = PGL4::identity();
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_PRED_FORMAT2(BitsEq, i % 5 == 0 ? 1.0 : +0.0, id.data[i]);
    }
    const Rows4 identityRows = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_PRED_FORMAT2(MatBitsEq, id, PGL4::fromRowMajor(identityRows));
}

TEST(PGL4Storage, InitKeepsStorageOrderAndFromRowMajorGoesColumnByColumn) {
    const PGL4 m = PGL4::init(kOneTo16);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_PRED_FORMAT2(BitsEq, static_cast<double>(i + 1), m.data[i]) << "entry " << i;
    EXPECT_EQ(m.get(0, 0), 1.0);
    EXPECT_EQ(m.get(3, 0), 4.0);
    EXPECT_EQ(m.get(0, 1), 5.0);
    EXPECT_EQ(m.get(3, 3), 16.0);

    const PGL4 r = PGL4::fromRowMajor(kRows1To16);
    const PGL4 expected = PGL4::init({1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16});
    EXPECT_PRED_FORMAT2(MatBitsEq, expected, r);
    EXPECT_PRED_FORMAT2(MatBitsEq, m.transpose(), r);
}

// init, fromRowMajor and transpose move values, so every bit survives: signed zeros, a NaN's
// sign and payload, subnormals. Compared as raw bits, stricter than BitsEq.
TEST(PGL4Storage, MovesKeepEveryBit) {
    const double nanWithPayload = std::bit_cast<double>(std::uint64_t{0xFFF8'0000'0000'0123});
    const std::array<double, 16> v = {-0.0,
                                      +0.0,
                                      nanWithPayload,
                                      -kInf,
                                      kInf,
                                      std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min(),
                                      1.0,
                                      -1.0,
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::lowest(),
                                      kNaN,
                                      0.1,
                                      -3.0,
                                      -1e-310,
                                      -0.0};
    Rows4 r{};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col)
            r[row][col] = v[col * 4 + row];
    }
    const PGL4 m = PGL4::init(v);
    const PGL4 fromRows = PGL4::fromRowMajor(r);
    const PGL4 t = m.transpose();
    const PGL4 tt = t.transpose();
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            SCOPED_TRACE("row " + std::to_string(row) + ", col " + std::to_string(col));
            const std::size_t i = col * 4 + row;
            EXPECT_EQ(bitsOf(v[i]), bitsOf(m.data[i]));
            EXPECT_EQ(bitsOf(v[i]), bitsOf(fromRows.data[i]));
            EXPECT_EQ(bitsOf(v[i]), bitsOf(t.data[row * 4 + col]));
            EXPECT_EQ(bitsOf(v[i]), bitsOf(tt.data[i]));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Element access

TEST(PGL4Access, GetAndSetReachEntryColTimesFourPlusRow) {
    const PGL4 base = PGL4::init(kOneTo16);
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            SCOPED_TRACE("row " + std::to_string(row) + ", col " + std::to_string(col));
            const std::size_t i = col * 4 + row;
            EXPECT_PRED_FORMAT2(BitsEq, static_cast<double>(i + 1), base.get(row, col));
            PGL4 m = base;
            m.set(row, col, -0.0);
            EXPECT_PRED_FORMAT2(MatBitsEq, withEntry(base, i, -0.0), m);
        }
    }
}

// Only the combined index is checked, so a row beyond 3 names an entry of a later column.
TEST(PGL4Access, CombinedIndexBelowSixteenNamesAnotherEntry) {
    struct Case {
        std::size_t row, col, entry;
    };
    const Case cases[] = {{4, 0, 4}, {5, 2, 13}, {8, 1, 12}, {15, 0, 15}};
    const PGL4 base = PGL4::init(kOneTo16);
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + ", col " + std::to_string(c.col));
        EXPECT_PRED_FORMAT2(BitsEq, base.data[c.entry], base.get(c.row, c.col));
        PGL4 m = base;
        m.set(c.row, c.col, -7.5);
        EXPECT_PRED_FORMAT2(MatBitsEq, withEntry(base, c.entry, -7.5), m);
    }
}

class PGL4AccessDeathTest : public ::testing::Test {
  protected:
    // Forked children share the parent's MAP_SHARED pages, so the parent sees their stores.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

struct BadIndex {
    std::size_t row, col;
    const char* message;
};

const BadIndex kBadIndices[] = {
    {0, 4, "^panic: index out of bounds: index 16, len 16\n"},
    {4, 3, "^panic: index out of bounds: index 16, len 16\n"},
    {kMax, 0, "^panic: index out of bounds: index 18446744073709551615, len 16\n"},
    // col * 4 is kMax - 3: no wrap, just far out of range.
    {0, kMax / 4, "^panic: index out of bounds: index 18446744073709551612, len 16\n"},
    {0, kMax / 2, "^panic: integer overflow\n"},
    // col * 4 would wrap to 4, the sum 4 + kMax to 3: both would be quiet reads of real entries.
    {0, (std::size_t{1} << 62) + 1, "^panic: integer overflow\n"},
    {kMax, 1, "^panic: integer overflow\n"},
};

TEST_F(PGL4AccessDeathTest, GetStopsOnACombinedIndexOfSixteenOrMore) {
    const PGL4 m = PGL4::init(kOneTo16);
    for (const BadIndex& c : kBadIndices) {
        SCOPED_TRACE("row " + std::to_string(c.row) + ", col " + std::to_string(c.col));
        EXPECT_EXIT((void)m.get(c.row, c.col), ::testing::KilledBySignal(SIGABRT), c.message);
    }
}

TEST_F(PGL4AccessDeathTest, SetStopsBeforeStoringAnything) {
    // Two matrices back to back: index 16 of the first would be entry 0 of the second.
    const PGL4 before = PGL4::init(kOneTo16);
    PGL4* m = vyk_test::sharedArray<PGL4>(2, before);
    for (const BadIndex& c : kBadIndices) {
        SCOPED_TRACE("row " + std::to_string(c.row) + ", col " + std::to_string(c.col));
        // The valid store first shows the child's writes reach the parent.
        EXPECT_EXIT(
            {
                m[0].set(1, 2, -7.5);
                m[0].set(c.row, c.col, -1.0);
            },
            ::testing::KilledBySignal(SIGABRT), c.message);
        EXPECT_PRED_FORMAT2(MatBitsEq, withEntry(before, 9, -7.5), m[0]);
        EXPECT_PRED_FORMAT2(MatBitsEq, before, m[1]);
        m[0] = before;
    }
}

// ---------------------------------------------------------------------------------------------
// Action on points

TEST(PGL4Apply, Images) {
    const PGL4 id = PGL4::identity();
    const PGL4 translate = PGL4::init({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1});
    std::array<double, 16> negatives{};
    for (std::size_t i = 0; i < 16; ++i)
        negatives[i] = -static_cast<double>(i + 1);
    struct Case {
        const char* name;
        PGL4 m;
        HomVec4 v;
        HomVec4 expected;
    };
    const Case cases[] = {
        {"identity", id, {3, 4, 5, 1}, {3, 4, 5, 1}},
        {"identity, second point", id, {1, 2, 3, 1}, {1, 2, 3, 1}},
        // Each sum starts at +0.0, and +0.0 + -0.0 is +0.0.
        {"identity turns -0 into +0", id, {-0.0, 2, -0.0, -0.0}, {0.0, 2, 0.0, 0.0}},
        {"negative matrix on the zero vector",
         PGL4::init(negatives),
         HomVec4::zero(),
         {0.0, 0.0, 0.0, 0.0}},
        {"rows act on the column", rows(kRows72), {1, -1, 2, 3}, {17, 37, 28, 10}},
        // Every product is formed: 0 * inf is NaN in the three other rows.
        {"identity on an infinite x", id, {kInf, 1, 1, 1}, {kInf, kNaN, kNaN, kNaN}},
        {"identity on a NaN y", id, {1, kNaN, 3, 1}, {kNaN, kNaN, kNaN, kNaN}},
        {"infinite entry meets w = 0", withEntry(id, 13, kInf), {1, 2, 3, 0}, {1, kNaN, 3, 0}},
        {"infinite entry meets w = 1", withEntry(id, 13, kInf), {1, 2, 3, 1}, {1, kInf, 3, 1}},
        {"NaN entry spoils its row only", withEntry(id, 2, kNaN), {1, 2, 3, 1}, {1, 2, kNaN, 1}},
        {"translation moves a point", translate, {1, 2, 3, 1}, {11, 22, 33, 1}},
        {"translation leaves a direction", translate, {1, 2, 3, 0}, {1, 2, 3, 0}},
        {"nothing is divided by w", translate, {2, 4, 6, 2}, {22, 44, 66, 2}},
        // Summed in column order each +1 rounds back to 2^53; any other order ends at 2^53 + 2
        // or 2^53 + 4.
        {"sums in column order", filled(1.0), {k2p53, 1, 1, 1}, {k2p53, k2p53, k2p53, k2p53}},
        // Every row is (e, -e, 0, 0) with e = 1 + 2^-52: separately rounded products cancel to
        // +0.0; a fused multiply-add would give -2^-104.
        {"no fused multiply-add",
         PGL4::init({kOnePlusUlp, kOnePlusUlp, kOnePlusUlp, kOnePlusUlp, -kOnePlusUlp, -kOnePlusUlp,
                     -kOnePlusUlp, -kOnePlusUlp, 0, 0, 0, 0, 0, 0, 0, 0}),
         {kOnePlusUlp, kOnePlusUlp, 7, 9},
         {0.0, 0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_PRED_FORMAT2(VecBitsEq, c.expected, c.m.apply(c.v));
    }
}

// ---------------------------------------------------------------------------------------------
// Products

TEST(PGL4Mul, Products) {
    const PGL4 id = PGL4::identity();
    // Translation by 3 along x and scaling of x by 2.
    const PGL4 T = withEntry(id, 12, 3.0);
    const PGL4 S = withEntry(id, 0, 2.0);
    const PGL4 withNegZeros =
        PGL4::init({-0.0, 2, -3, 0.5, -0.0, -0.0, 7, -1, 1, -0.0, 4, -2, -5, 6, -0.0, 8});
    const PGL4 withNegZerosCleared =
        PGL4::init({0.0, 2, -3, 0.5, 0.0, 0.0, 7, -1, 1, 0.0, 4, -2, -5, 6, 0.0, 8});
    const PGL4 m72 = rows(kRows72);
    // Entry (1, 2) infinite, entry (3, 0) NaN.
    const PGL4 infAt12 = withEntry(m72, 9, kInf);
    const PGL4 nanAt30 = withEntry(m72, 3, kNaN);
    const Rows4 infCol = {{{1, 2, kNaN, 4}, {5, 6, kInf, 8}, {2, 6, kNaN, 8}, {3, 1, kNaN, 2}}};
    const Rows4 infRow = {{{1, 2, 3, 4}, {kNaN, kNaN, kInf, kNaN}, {2, 6, 4, 8}, {3, 1, 1, 2}}};
    const Rows4 nanCol = {{{kNaN, 2, 3, 4}, {kNaN, 6, 7, 8}, {kNaN, 6, 4, 8}, {kNaN, 1, 1, 2}}};
    const Rows4 nanRow = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {2, 6, 4, 8}, {kNaN, kNaN, kNaN, kNaN}}};
    // Every column of b is (2^53, 1, 1, 1): summed in k order each +1 rounds back to 2^53.
    const PGL4 bigFirst =
        PGL4::init({k2p53, 1, 1, 1, k2p53, 1, 1, 1, k2p53, 1, 1, 1, k2p53, 1, 1, 1});
    // Rows (e, -e, 0, 0) times columns (e, e, 0, 0): +0.0 unfused, -2^-104 with a fused add.
    const double e = kOnePlusUlp;
    const PGL4 eRows = PGL4::init({e, e, e, e, -e, -e, -e, -e, 0, 0, 0, 0, 0, 0, 0, 0});
    const PGL4 eCols = PGL4::init({e, e, 0, 0, e, e, 0, 0, e, e, 0, 0, e, e, 0, 0});
    struct Case {
        const char* name;
        PGL4 a, b, expected;
    };
    const Case cases[] = {
        {"integer product", rows(kRows1To16), rows(kRowsB), rows(kRows1To16TimesB)},
        {"factors swapped", rows(kRowsB), rows(kRows1To16), rows(kRowsBTimes1To16)},
        {"translate after scale", T, S,
         PGL4::init({2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 0, 0, 1})},
        {"scale after translate", S, T,
         PGL4::init({2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 6, 0, 0, 1})},
        {"identity on the left clears -0", id, withNegZeros, withNegZerosCleared},
        {"identity on the right clears -0", withNegZeros, id, withNegZerosCleared},
        {"identity on the left, infinite entry", id, infAt12, rows(infCol)},
        {"identity on the right, infinite entry", infAt12, id, rows(infRow)},
        {"identity on the left, NaN entry", id, nanAt30, rows(nanCol)},
        {"identity on the right, NaN entry", nanAt30, id, rows(nanRow)},
        {"-0 times 1 sums to +0", filled(-0.0), filled(1.0), filled(0.0)},
        {"-1 times +0 sums to +0", filled(-1.0), filled(0.0), filled(0.0)},
        {"sums in k order", filled(1.0), bigFirst, filled(k2p53)},
        {"no fused multiply-add", eRows, eCols, filled(0.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_PRED_FORMAT2(MatBitsEq, c.expected, c.a.mul(c.b));
    }
}

TEST(PGL4Mul, RightFactorActsFirst) {
    const PGL4 T = withEntry(PGL4::identity(), 12, 3.0);
    const PGL4 S = withEntry(PGL4::identity(), 0, 2.0);
    EXPECT_PRED_FORMAT2(VecBitsEq, HomVec4::init(5, 0, 0, 1), T.mul(S).apply({1, 0, 0, 1}));
    EXPECT_PRED_FORMAT2(VecBitsEq, HomVec4::init(8, 0, 0, 1), S.mul(T).apply({1, 0, 0, 1}));
}

// Entries are small integers (zeros of either sign), so every product and partial sum is exact
// and any summation order gives the same value: what can go wrong is which entries meet, and
// the sign of a zero result, which must always be +0.0.
TEST(PGL4Mul, SmallIntegerProductsAndImagesMatchAnIntegerReference) {
    std::mt19937_64 rng(0x5eed'0104);
    std::uniform_int_distribution<int> entry(-3, 3);
    std::bernoulli_distribution negativeZero(0.5);
    const auto toDouble = [&](int n) { return n == 0 && negativeZero(rng) ? -0.0 : double(n); };
    for (int trial = 0; trial < 3000; ++trial) {
        int a[4][4], b[4][4], v[4];
        PGL4 A, B;
        for (std::size_t r = 0; r < 4; ++r) {
            for (std::size_t c = 0; c < 4; ++c) {
                a[r][c] = entry(rng);
                b[r][c] = entry(rng);
                A.data[c * 4 + r] = toDouble(a[r][c]);
                B.data[c * 4 + r] = toDouble(b[r][c]);
            }
            v[r] = entry(rng);
        }
        const HomVec4 hv = {toDouble(v[0]), toDouble(v[1]), toDouble(v[2]), toDouble(v[3])};
        PGL4 product;
        double image[4];
        for (std::size_t r = 0; r < 4; ++r) {
            image[r] = a[r][0] * v[0] + a[r][1] * v[1] + a[r][2] * v[2] + a[r][3] * v[3];
            for (std::size_t c = 0; c < 4; ++c) {
                int sum = 0;
                for (std::size_t k = 0; k < 4; ++k)
                    sum += a[r][k] * b[k][c];
                product.data[c * 4 + r] = sum;  // an int 0 converts to +0.0
            }
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_PRED_FORMAT2(MatBitsEq, product, A.mul(B));
        ASSERT_PRED_FORMAT2(VecBitsEq, HomVec4::init(image[0], image[1], image[2], image[3]),
                            A.apply(hv));
    }
}

// ---------------------------------------------------------------------------------------------
// Results stored over an operand

TEST(PGL4Aliasing, ResultOverAnOperandEqualsAFreshResult) {
    const PGL4 A = rows(kRows1To16);
    const PGL4 B = rows(kRowsB);

    PGL4 m = A;
    m = m.mul(m);
    EXPECT_PRED_FORMAT2(MatBitsEq, rows(kRows1To16Squared), m);

    m = A;
    m = m.mul(B);
    EXPECT_PRED_FORMAT2(MatBitsEq, rows(kRows1To16TimesB), m);

    PGL4 n = B;
    n = A.mul(n);
    EXPECT_PRED_FORMAT2(MatBitsEq, rows(kRows1To16TimesB), n);

    m = A;
    m = m.transpose();
    EXPECT_PRED_FORMAT2(MatBitsEq, PGL4::init(kOneTo16), m);

    const PGL4 m72 = rows(kRows72);
    HomVec4 v = {1, -1, 2, 3};
    v = m72.apply(v);
    EXPECT_PRED_FORMAT2(VecBitsEq, HomVec4::init(17, 37, 28, 10), v);

    HomVec4 points[2] = {{1, -1, 2, 3}, {1, -1, 2, 3}};
    points[0] = m72.apply(points[0]);
    EXPECT_PRED_FORMAT2(VecBitsEq, HomVec4::init(17, 37, 28, 10), points[0]);
    EXPECT_PRED_FORMAT2(VecBitsEq, HomVec4::init(1, -1, 2, 3), points[1]);
}

// ---------------------------------------------------------------------------------------------
// Determinant

TEST(PGL4Det, Determinants) {
    const Rows4 swapped = {{kRows72[1], kRows72[0], kRows72[2], kRows72[3]}};
    // All four minors along row 0 are 1, so the result is ((2^53 + 1) + 1) + 1 in that order:
    // 2^53. The exact value is 2^53 + 3; pairing the terms gives 2^53 + 2, reversing them
    // 2^53 + 4.
    const Rows4 termOrder = {{{k2p53, -1, 1, -1}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 1, 1}}};
    // Minor (0, 0) is (2^53·1 - (-1)·1) + 1·1: 2^53 in that order; the exact value is 2^53 + 2.
    const Rows4 minorOrder = {{{1, 0, 0, 0}, {0, k2p53, -1, 1}, {0, 1, 1, 0}, {0, 0, 1, 1}}};
    // Minor (0, 0) has the terms 2·(1·-1 - 0·1) = -2, 2·(-1·-1 - 0·2^53) = 2 and
    // -3·(-1·1 - 1·2^53) = 3·2^53, the bracket rounding -2^53 - 1 to -2^53. (-2 - 2) + 3·2^53 is
    // 3·2^53 - 4 (the exact value is 3·2^53 - 1). Adding the terms in either other order, taking
    // each factor into its bracket's products, the rule of Sarrus, or expanding the minor along
    // its column all give 3·2^53.
    const Rows4 minorTerms = {{{1, 0, 0, 0}, {0, 2, 2, -3}, {0, -1, 1, 0}, {0, k2p53, 1, -1}}};
    struct Case {
        const char* name;
        PGL4 m;
        double expected;
    };
    const Case cases[] = {
        {"identity", PGL4::identity(), 1.0},
        {"scale (2, 3, 4)", pglScale(2, 3, 4), 24.0},
        {"mirror", pglScale(-1, 1, 1), -1.0},
        {"integer matrix", rows(kRows72), 72.0},
        {"rows 0 and 1 swapped", rows(swapped), -72.0},
        {"all zero", filled(0.0), +0.0},
        {"translation", pglTranslate(10, 20, 30), 1.0},
        {"huge translation", pglTranslate(-1e300, 1e300, -0.0), 1.0},
        // sy·sz first: 1e200·1e-300 rounds to the double 1e-100, and 1e200 times that to the
        // double 1e100; (sx·sy)·sz would be +inf.
        {"scale, sy·sz first", pglScale(1e200, 1e200, 1e-300), 1e100},
        {"order of the four terms", rows(termOrder), k2p53},
        {"order within a minor", rows(minorOrder), k2p53},
        {"order of a minor's terms and products", rows(minorTerms), 3 * k2p53 - 4},
        // The infinity reaches a 0·inf in every case but the first.
        {"infinite sx", pglScale(kInf, 1, 1), kInf},
        {"infinite sy", pglScale(1, kInf, 1), kNaN},
        {"infinite sz", pglScale(1, 1, kInf), kNaN},
        {"infinite tx", pglTranslate(kInf, 0, 0), kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_PRED_FORMAT2(BitsEq, c.expected, c.m.det());
    }
}

TEST(PGL4Det, NaNInAnyEntryGivesNaN) {
    const PGL4 bases[] = {PGL4::identity(), rows(kRows72), filled(0.0)};
    for (const PGL4& base : bases) {
        for (std::size_t i = 0; i < 16; ++i) {
            SCOPED_TRACE("base " + std::to_string(&base - bases) + ", entry " + std::to_string(i));
            EXPECT_TRUE(std::isnan(withEntry(base, i, kNaN).det()));
        }
    }
}

// The rotation's determinant is c·c + s·s, which need not be exactly 1.
TEST(PGL4Det, RotationIsCosSquaredPlusSinSquared) {
    for (double angle : {0.0, 0.7853981633974483, 1.0, -2.5, 3.0, 1e6}) {
        SCOPED_TRACE(angle);
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        EXPECT_PRED_FORMAT2(BitsEq, c * c + s * s, pglRotateZ(angle).det());
    }
}

// ---------------------------------------------------------------------------------------------
// Builders

TEST(PGL4Builders, Storage) {
    const double c4 = std::cos(0.7853981633974483), s4 = std::sin(0.7853981633974483);
    const double c3 = std::cos(-3.0), s3 = std::sin(-3.0);
    struct Case {
        const char* name;
        PGL4 built;
        std::array<double, 16> expected;
    };
    const Case cases[] = {
        {"translate",
         pglTranslate(10, 20, 30),
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1}},
        {"translate by zero is the identity", pglTranslate(0, 0, 0), PGL4::identity().data},
        {"translate stores its arguments as given",
         pglTranslate(-0.0, -kInf, kNaN),
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.0, -kInf, kNaN, 1}},
        {"scale", pglScale(2, 3, 4), {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}},
        {"scale by one is the identity", pglScale(1, 1, 1), PGL4::identity().data},
        {"scale stores its arguments as given",
         pglScale(-0.0, kNaN, -kInf),
         {-0.0, 0, 0, 0, 0, kNaN, 0, 0, 0, 0, -kInf, 0, 0, 0, 0, 1}},
        // -sin(0) is -0.0: the identity in value, not in bits.
        {"rotate by 0", pglRotateZ(0), {1, 0, 0, 0, -0.0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"rotate by pi/4",
         pglRotateZ(0.7853981633974483),
         {c4, s4, 0, 0, -s4, c4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"rotate by -3", pglRotateZ(-3.0), {c3, s3, 0, 0, -s3, c3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_PRED_FORMAT2(MatBitsEq, PGL4::init(c.expected), c.built);
    }
}

TEST(PGL4Builders, Action) {
    const double quarter = 0.7853981633974483, half = 1.5707963267948966;
    const double c4 = std::cos(quarter), s4 = std::sin(quarter);
    const double c2 = std::cos(half), s2 = std::sin(half);
    struct Case {
        const char* name;
        PGL4 m;
        HomVec4 v;
        HomVec4 expected;
    };
    const Case cases[] = {
        {"translate a point",
         pglTranslate(10, 20, 30),
         HomVec4::fromCartesian(1, 2, 3),
         {11, 22, 33, 1}},
        {"translate a direction", pglTranslate(10, 20, 30), {1, 2, 3, 0}, {1, 2, 3, 0}},
        {"scale a point", pglScale(2, 3, 4), {1, -1, 0.5, 1}, {2, -3, 2, 1}},
        {"scale a direction", pglScale(2, 3, 4), {1, 1, 1, 0}, {2, 3, 4, 0}},
        // Counter-clockwise: x turns toward y, y toward -x.
        {"rotate x by pi/4", pglRotateZ(quarter), {1, 0, 0, 1}, {c4, s4, 0, 1}},
        {"rotate x by pi/2", pglRotateZ(half), {1, 0, 0, 0}, {c2, s2, 0, 0}},
        {"rotate y by pi/2", pglRotateZ(half), {0, 1, 0, 1}, {-s2, c2, 0, 1}},
        {"rotation keeps z and w", pglRotateZ(quarter), {0, 0, -2, 3}, {0, 0, -2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_PRED_FORMAT2(VecBitsEq, c.expected, c.m.apply(c.v));
    }
}

// A general matrix shows the rows are taken as rows; -0.0 entries show they are moved unchanged.
constexpr Rows4 kRows72NegZeros = {{{1, 2, 3, 4}, {5, -0.0, 7, 8}, {2, 6, -0.0, 8}, {3, 1, 1, 2}}};

TEST(PGL4Builders, FromHomogeneousIsFromRowMajorOfItsRows) {
    const PGL4 d = pglFromHomogeneous<kRowsDiag2345>();
    EXPECT_PRED_FORMAT2(MatBitsEq, PGL4::fromRowMajor(kRowsDiag2345), d);
    EXPECT_PRED_FORMAT2(MatBitsEq, PGL4::init({2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5}), d);
    EXPECT_PRED_FORMAT2(BitsEq, 120.0, d.det());

    const PGL4 g = pglFromHomogeneous<kRows72>();
    EXPECT_PRED_FORMAT2(MatBitsEq, PGL4::fromRowMajor(kRows72), g);
    EXPECT_PRED_FORMAT2(BitsEq, 72.0, g.det());

    EXPECT_PRED_FORMAT2(MatBitsEq, PGL4::fromRowMajor(kRows72NegZeros),
                        pglFromHomogeneous<kRows72NegZeros>());
}

}  // namespace
