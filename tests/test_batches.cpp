// The three batch operations: where a short slice or a reversed range stops them and what they
// have written by then, aliasing, the dehomogenisation table, and agreement with the per-element
// kernel calls bit for bit.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vyk_jobs.hpp"

namespace {

using vyk_jobs::computeDehomogenizeBatch;
using vyk_jobs::computeFsDistanceBatch;
using vyk_jobs::computePglActionBatch;
using vyk_kernel::fsDistance;
using vyk_kernel::HomVec4;
using vyk_kernel::PGL4;

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
constexpr double kNormMin = std::numeric_limits<double>::min();

// What an output element holds until a batch writes it; no input of these tests produces it.
constexpr double kUnwritten = -99.0;
constexpr HomVec4 kUnwrittenVec = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};

std::uint64_t bitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }
double fromBits(std::uint64_t b) { return std::bit_cast<double>(b); }

std::string indexStop(std::size_t index, std::size_t len) {
    return "^panic: index out of bounds: index " + std::to_string(index) + ", len " +
           std::to_string(len) + "\n";
}
const std::string kOverflowStop = "^panic: integer overflow\n";

// The dehomogenisation rules written out: a strict |w| < 1e-10 copies the coordinates and
// clears the flag; every other w, NaN included, divides each coordinate once.
struct Cartesian {
    double x, y, z;
    bool valid;
};
Cartesian referenceDehomogenize(HomVec4 h) {
    if (std::fabs(h.w) < 1e-10) return {h.x, h.y, h.z, false};
    return {h.x / h.w, h.y / h.w, h.z / h.w, true};
}

// The one-by-one walk with whatever aliasing the pointers carry: w is read first, each
// coordinate is read when it is stored, after the stores before it, and the element is done
// before the next one starts.
void referenceDehomogenizeWalk(const HomVec4* h, double* xs, double* ys, double* zs, bool* valid,
                               std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) {
        const double w = h[i].w;
        const bool at_infinity = std::fabs(w) < 1e-10;
        xs[i] = at_infinity ? h[i].x : h[i].x / w;
        ys[i] = at_infinity ? h[i].y : h[i].y / w;
        zs[i] = at_infinity ? h[i].z : h[i].z / w;
        valid[i] = !at_infinity;
    }
}

// Distinct, exact inputs for the death tests: even indices finite, odd ones at infinity, so
// every output, the flag included, differs from what the tests preset.
HomVec4 stopPoint(std::size_t i) {
    const double k = static_cast<double>(i + 1);
    return {k, -2 * k, 3 * k, i % 2 == 0 ? 2.0 : 0.0};
}
PGL4 stopTransform(std::size_t i) {
    return PGL4::fromRowMajor({{{2, 0, 0, static_cast<double>(i)},  //
                                {0, 2, 0, 0},
                                {0, 0, 2, 0},
                                {0, 0, 0, 1}}});
}

// Runs f in a death-test child and exits normally, so a stray access shows as a signal.
template <class F>
[[noreturn]] void exitAfter(F f) {
    f();
    std::_Exit(0);
}

// ---------------------------------------------------------------------------------------------
// Stops: the message names the first comparison that failed, and the shared arrays show what
// was written before it. Within one statement the order of the comparisons shows only when the
// range starts beyond several slices of different lengths: the first one compared is reported.

TEST(BatchDeathTest, FsDistanceStopsWithEarlierElementsWritten) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr std::size_t kCap = 10;
    struct Row {
        const char* what;
        std::size_t len_a, len_b, len_d, start, end;
        std::size_t stop;  // first element of the range left unwritten
        std::size_t len;   // the length the message names
        bool overflow;
    };
    const Row rows[] = {
        {"distances short", 5, 4, 2, 0, 3, 2, 2, false},
        {"positions_a short", 1, 4, 5, 0, 3, 1, 1, false},
        {"positions_b short", 3, 1, 4, 0, 2, 1, 1, false},
        {"every slice short at once", 2, 2, 2, 0, 4, 2, 2, false},
        {"positions_a empty", 0, 1, 1, 0, 1, 0, 0, false},
        {"start above 0", 7, 6, 4, 3, 6, 4, 4, false},
        {"start beyond all: distances compared first", 2, 1, 3, 4, 5, 4, 3, false},
        {"start beyond a and b: a compared before b", 2, 1, 9, 4, 5, 4, 2, false},
        {"start beyond b only", 8, 1, 9, 4, 5, 4, 1, false},
        {"end before start, slices long enough", 10, 10, 10, 3, 2, 3, 0, true},
        {"end before start, slices empty", 0, 0, 0, 1, 0, 1, 0, true},
        {"end 0, start at the maximum", 0, 0, 0, kSizeMax, 0, kSizeMax, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HomVec4* a = vyk_test::sharedArray<HomVec4>(kCap);
        HomVec4* b = vyk_test::sharedArray<HomVec4>(kCap);
        double* d = vyk_test::sharedArray<double>(kCap, kUnwritten);
        for (std::size_t i = 0; i < kCap; ++i) {
            a[i] = HomVec4::init(1, 0, 0, 0);
            b[i] = HomVec4::init(1, static_cast<double>(i + 1), 0, 0);  // distance atan(i + 1)
        }
        const vyk_jobs::FsDistanceBatchParams params = {
            {a, row.len_a}, {b, row.len_b}, {d, row.len_d}};
        EXPECT_DEATH(computeFsDistanceBatch(params, row.start, row.end),
                     row.overflow ? kOverflowStop : indexStop(row.stop, row.len));
        for (std::size_t i = 0; i < kCap; ++i) {
            SCOPED_TRACE(i);
            const bool written = !row.overflow && row.start <= i && i < row.stop;
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, written ? fsDistance(a[i], b[i]) : kUnwritten,
                                d[i]);
        }
    }
}

TEST(BatchDeathTest, PglActionStopsWithEarlierElementsWritten) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr std::size_t kCap = 10;
    struct Row {
        const char* what;
        std::size_t len_t, len_p, len_r, start, end;
        std::size_t stop;  // first element of the range left unwritten
        std::size_t len;   // the length the message names
        bool overflow;
        bool in_place;  // results is points itself (len_r unused)
    };
    const Row rows[] = {
        {"results short", 3, 4, 1, 0, 3, 1, 1, false, false},
        {"transforms short", 2, 4, 5, 0, 3, 2, 2, false, false},
        {"points empty", 1, 0, 1, 0, 1, 0, 0, false, false},
        {"start above 0", 9, 3, 8, 2, 5, 3, 3, false, false},
        {"start beyond all: results compared first", 2, 1, 3, 4, 5, 4, 3, false, false},
        {"start beyond both sources: transforms before points", 2, 1, 9, 4, 5, 4, 2, false, false},
        {"start beyond points only", 8, 1, 9, 4, 5, 4, 1, false, false},
        {"in place, transforms short", 2, 6, 0, 0, 4, 2, 2, false, true},
        {"end before start, slices long enough", 9, 9, 9, 4, 1, 4, 0, true, false},
        {"end before start, in place", 9, 9, 0, 4, 1, 4, 0, true, true},
        {"end before start, slices empty", 0, 0, 0, 1, 0, 1, 0, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PGL4* t = vyk_test::sharedArray<PGL4>(kCap);
        HomVec4* p = vyk_test::sharedArray<HomVec4>(kCap);
        HomVec4* r = row.in_place ? p : vyk_test::sharedArray<HomVec4>(kCap, kUnwrittenVec);
        HomVec4 original[kCap];
        for (std::size_t i = 0; i < kCap; ++i) {
            t[i] = stopTransform(i);
            p[i] = original[i] = stopPoint(i);
        }
        const vyk_jobs::PglActionBatchParams params = {
            {t, row.len_t}, {p, row.len_p}, {r, row.in_place ? row.len_p : row.len_r}};
        EXPECT_DEATH(computePglActionBatch(params, row.start, row.end),
                     row.overflow ? kOverflowStop : indexStop(row.stop, row.len));
        for (std::size_t i = 0; i < kCap; ++i) {
            SCOPED_TRACE(i);
            const bool written = !row.overflow && row.start <= i && i < row.stop;
            const HomVec4 before = row.in_place ? original[i] : kUnwrittenVec;
            EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, written ? t[i].apply(original[i]) : before,
                                r[i]);
            if (!row.in_place) {
                EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, original[i], p[i]);
            }
        }
    }
}

TEST(BatchDeathTest, DehomogenizeStopsWithTheEarlierStatementsOfTheElementDone) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr std::size_t kCap = 10;
    struct Row {
        const char* what;
        std::size_t len_h, len_x, len_y, len_z, len_v, start, end;
        std::size_t stop;     // the element the program stops in
        std::size_t len;      // the length the message names
        std::size_t partial;  // coordinates of that element already stored: x, then y, then z
        bool overflow;
    };
    const Row rows[] = {
        {"homogeneous short", 1, 9, 9, 9, 9, 0, 3, 1, 1, 0, false},
        {"cartesian_x short", 9, 1, 9, 9, 9, 0, 3, 1, 1, 0, false},
        {"cartesian_y short", 9, 9, 1, 9, 9, 0, 2, 1, 1, 1, false},
        {"cartesian_z short", 9, 9, 9, 1, 9, 0, 3, 1, 1, 2, false},
        {"valid short", 9, 9, 9, 9, 1, 0, 3, 1, 1, 3, false},
        {"valid empty", 9, 9, 9, 9, 0, 0, 1, 0, 0, 3, false},
        {"homogeneous of length 2 over [0, 3)", 2, 9, 9, 9, 9, 0, 3, 2, 2, 0, false},
        {"start above 0, cartesian_z short", 9, 9, 9, 5, 9, 3, 7, 5, 5, 2, false},
        {"start beyond all: homogeneous first", 4, 3, 2, 1, 0, 5, 6, 5, 4, 0, false},
        {"start beyond all but x: homogeneous first", 3, 9, 2, 1, 0, 4, 5, 4, 3, 0, false},
        {"start beyond x, y, z and valid: x first", 9, 2, 1, 3, 0, 4, 5, 4, 2, 0, false},
        {"start beyond y, z and valid: y first", 9, 9, 2, 1, 0, 4, 5, 4, 2, 1, false},
        {"start beyond z and valid: z first", 9, 9, 9, 3, 1, 4, 5, 4, 3, 2, false},
        {"end before start, slices long enough", 9, 9, 9, 9, 9, 3, 1, 3, 0, 0, true},
        {"end before start, slices empty", 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HomVec4* h = vyk_test::sharedArray<HomVec4>(kCap);
        double* xs = vyk_test::sharedArray<double>(kCap, kUnwritten);
        double* ys = vyk_test::sharedArray<double>(kCap, kUnwritten);
        double* zs = vyk_test::sharedArray<double>(kCap, kUnwritten);
        bool* valid = vyk_test::sharedArray<bool>(kCap);
        for (std::size_t i = 0; i < kCap; ++i) {
            h[i] = stopPoint(i);
            valid[i] = !referenceDehomogenize(h[i]).valid;  // any store of the flag shows
        }
        const vyk_jobs::DehomogenizeBatchParams params = {
            {h, row.len_h}, {xs, row.len_x}, {ys, row.len_y}, {zs, row.len_z}, {valid, row.len_v}};
        EXPECT_DEATH(computeDehomogenizeBatch(params, row.start, row.end),
                     row.overflow ? kOverflowStop : indexStop(row.stop, row.len));
        for (std::size_t i = 0; i < kCap; ++i) {
            SCOPED_TRACE(i);
            const Cartesian c = referenceDehomogenize(h[i]);
            const bool complete = !row.overflow && row.start <= i && i < row.stop;
            const std::size_t stored =
                complete ? 4 : (!row.overflow && i == row.stop ? row.partial : 0);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, stored > 0 ? c.x : kUnwritten, xs[i]);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, stored > 1 ? c.y : kUnwritten, ys[i]);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, stored > 2 ? c.z : kUnwritten, zs[i]);
            EXPECT_EQ(stored > 3 ? c.valid : !c.valid, valid[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Empty ranges

TEST(BatchRangeTest, StartEqualToEndTouchesNothing) {
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, kSizeMax}) {
        SCOPED_TRACE(at);
        // Empty slices: nothing is compared, so even a start beyond every length returns.
        computeFsDistanceBatch({}, at, at);
        computePglActionBatch({}, at, at);
        computeDehomogenizeBatch({}, at, at);

        const HomVec4 points[2] = {stopPoint(0), stopPoint(1)};
        const PGL4 transforms[2] = {stopTransform(0), stopTransform(1)};
        double d[2] = {kUnwritten, kUnwritten};
        HomVec4 r[2] = {kUnwrittenVec, kUnwrittenVec};
        double xs[2] = {kUnwritten, kUnwritten};
        double ys[2] = {kUnwritten, kUnwritten};
        double zs[2] = {kUnwritten, kUnwritten};
        bool valid[2] = {true, false};
        computeFsDistanceBatch({points, points, d}, at, at);
        computePglActionBatch({transforms, points, r}, at, at);
        computeDehomogenizeBatch({points, xs, ys, zs, valid}, at, at);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, kUnwritten, d[i]);
            EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, kUnwrittenVec, r[i]);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, kUnwritten, xs[i]);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, kUnwritten, ys[i]);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, kUnwritten, zs[i]);
        }
        EXPECT_TRUE(valid[0]);
        EXPECT_FALSE(valid[1]);
    }
}

// ---------------------------------------------------------------------------------------------
// Aliasing

TEST(BatchAliasTest, PglActionInPlaceAndShiftedEqualsTheOneByOneWalk) {
    // results = points moved by `shift` elements in one array. With shift > 0 each element reads
    // the image the previous one stored, so the images chain; with shift < 0 the stores trail
    // the reads. Either way the result is the ascending walk's.
    constexpr std::size_t kN = 24;
    constexpr std::size_t kMargin = 6;
    std::mt19937_64 rng(0xba7c4a11a5ULL);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::vector<PGL4> transforms(kN);
    for (PGL4& m : transforms) {
        for (double& e : m.data)
            e = entry(rng);
    }
    std::vector<HomVec4> initial(kN + 2 * kMargin);
    for (HomVec4& v : initial)
        v = {entry(rng), entry(rng), entry(rng), entry(rng)};

    const std::pair<std::size_t, std::size_t> ranges[] = {{0, kN}, {5, kN - 3}, {7, 8}};
    for (const int shift : {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5}) {
        for (const auto& [start, end] : ranges) {
            SCOPED_TRACE(::testing::Message()
                         << "shift " << shift << ", [" << start << ", " << end << ")");
            std::vector<HomVec4> buf = initial;
            std::vector<HomVec4> ref = initial;
            const std::size_t out = static_cast<std::size_t>(static_cast<int>(kMargin) + shift);
            for (std::size_t i = start; i < end; ++i) {
                const HomVec4 image = transforms[i].apply(ref[kMargin + i]);
                ref[out + i] = image;
            }
            computePglActionBatch({transforms, {buf.data() + kMargin, kN}, {buf.data() + out, kN}},
                                  start, end);
            for (std::size_t k = 0; k < buf.size(); ++k) {
                if (!vyk_test::VecBitsEq("ref", "buf", ref[k], buf[k])) {
                    EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, ref[k], buf[k]) << "element " << k;
                    break;
                }
            }
        }
    }
}

TEST(BatchAliasTest, DehomogenizeCoordinatesInOneArrayKeepTheLaterStore) {
    // Offsets into one shared array; -1 gives the coordinate an array of its own. At offset 0
    // for two slices the later coordinate wins (z over y, y over x); at different offsets the
    // next element's stores land on this element's, as in the ascending walk. With in_points
    // the shared array is the points' own fields, x's slice apart, so the batch may take its
    // loop for slices that leave the points alone. At offset 0 the stores change points the
    // range has already read, so an element run a second time would read other values; at
    // offset 33 they change points it has yet to read, which must be read after them.
    struct Row {
        int x, y, z;
        bool in_points = false;
    };
    const Row rows[] = {{0, 0, -1},        {-1, 0, 0},         {0, -1, 0},
                        {0, 0, 0},         {0, 1, -1},         {1, 0, -1},
                        {0, 1, 2},         {2, 1, 0},          {-1, 0, -1, true},
                        {-1, -1, 0, true}, {-1, 33, -1, true}, {-1, 0, 33, true}};
    constexpr std::size_t kN = 12;
    constexpr std::size_t kStart = 1, kEnd = kN - 2;
    std::vector<HomVec4> h(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        const double k = static_cast<double>(i + 1);
        h[i] = {k, 10 + k, 100 + k, i % 3 == 0 ? 0.0 : 4.0};
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.x << ", " << row.y << ", " << row.z
                                          << (row.in_points ? ", in the points" : ""));
        std::vector<HomVec4> points = h, ref_points = h;
        std::vector<double> shared(kN + 2, kUnwritten), own_x(kN, kUnwritten),
            own_y(kN, kUnwritten), own_z(kN, kUnwritten);
        std::vector<double> ref_shared = shared, ref_x = own_x, ref_y = own_y, ref_z = own_z;
        auto view = [&row](std::vector<double>& s, std::vector<HomVec4>& p,
                           std::vector<double>& own, int offset) {
            if (offset < 0) return own.data();
            return row.in_points ? &p.data()->x + offset : s.data() + offset;
        };
        bool valid[kN] = {};
        bool ref_valid[kN] = {};
        referenceDehomogenizeWalk(ref_points.data(), view(ref_shared, ref_points, ref_x, row.x),
                                  view(ref_shared, ref_points, ref_y, row.y),
                                  view(ref_shared, ref_points, ref_z, row.z), ref_valid, kStart,
                                  kEnd);
        computeDehomogenizeBatch({points,
                                  {view(shared, points, own_x, row.x), kN},
                                  {view(shared, points, own_y, row.y), kN},
                                  {view(shared, points, own_z, row.z), kN},
                                  valid},
                                 kStart, kEnd);
        for (std::size_t k = 0; k < kN; ++k)
            EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, ref_points[k], points[k]) << "point " << k;
        for (std::size_t k = 0; k < kN + 2; ++k)
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, ref_shared[k], shared[k]) << "shared " << k;
        for (std::size_t k = 0; k < kN; ++k) {
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, ref_x[k], own_x[k]) << "x " << k;
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, ref_y[k], own_y[k]) << "y " << k;
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, ref_z[k], own_z[k]) << "z " << k;
            EXPECT_EQ(ref_valid[k], valid[k]) << "valid " << k;
        }
    }
    // The plain statement of the rule: x and y in one array hold y.
    double xy[2] = {kUnwritten, kUnwritten}, z[2], x_unused[2];
    bool valid[2];
    const HomVec4 two[2] = {{1, 2, 3, 1}, {1, 2, 3, 0}};
    computeDehomogenizeBatch({two, xy, xy, z, valid}, 0, 2);
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 2.0, xy[0]);
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 2.0, xy[1]);
    computeDehomogenizeBatch({two, x_unused, xy, xy, valid}, 0, 2);
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 3.0, xy[0]);
    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, 3.0, xy[1]);
}

TEST(BatchAliasTest, DehomogenizeHoldsWAndReadsEachCoordinateWhenItStores) {
    // An output slice that views a field of the one input point: w is read once, before any
    // store, and each coordinate is read only by the statement that stores it.
    constexpr double HomVec4::*kField[4] = {&HomVec4::x, &HomVec4::y, &HomVec4::z, &HomVec4::w};
    constexpr int kOwn = -1;
    struct Row {
        const char* what;
        HomVec4 in;
        int x, y;           // field of the point that cartesian_x / cartesian_y views, or kOwn
        HomVec4 after;      // the point after the call
        double ox, oy, oz;  // the coordinate arrays of their own
        bool valid;
    };
    // Into w: y and z still divide by the w read first. Into y or z: the later coordinate
    // reads what was just stored. At infinity the branch taken at the start stays.
    const Row rows[] = {
        {"x into w", {6, 10, 14, 2}, 3, kOwn, {6, 10, 14, 3}, kUnwritten, 5, 7, true},
        {"x into y", {6, 10, 14, 2}, 1, kOwn, {6, 3, 14, 2}, kUnwritten, 1.5, 7, true},
        {"y into z", {6, 10, 14, 2}, kOwn, 2, {6, 10, 5, 2}, 3, kUnwritten, 2.5, true},
        {"inf, x into y", {6, 10, 14, 0}, 1, kOwn, {6, 6, 14, 0}, kUnwritten, 6, 14, false},
        {"inf, x into w", {6, 10, 14, 0}, 3, kOwn, {6, 10, 14, 6}, kUnwritten, 10, 14, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HomVec4 point[1] = {row.in};
        double ox = kUnwritten, oy = kUnwritten, oz = kUnwritten;
        bool valid = !row.valid;
        double* x = row.x == kOwn ? &ox : &(point[0].*kField[row.x]);
        double* y = row.y == kOwn ? &oy : &(point[0].*kField[row.y]);
        computeDehomogenizeBatch({point, {x, 1}, {y, 1}, {&oz, 1}, {&valid, 1}}, 0, 1);
        EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, row.after, point[0]);
        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, row.ox, ox);
        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, row.oy, oy);
        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, row.oz, oz);
        EXPECT_EQ(row.valid, valid);
    }
}

// ---------------------------------------------------------------------------------------------
// The dehomogenisation table

TEST(BatchDehomogenizeTest, EachWGivesItsCoordinatesAndFlagBitForBit) {
    const double below = std::nextafter(1e-10, 0.0);  // the largest w still at infinity
    const double payload = fromBits(0x7ff80000000abcdeULL);
    const double negative_payload = fromBits(0xfff8000000000123ULL);
    const double signaling = fromBits(0x7ff0000000000001ULL);
    struct Row {
        const char* what;
        HomVec4 in;
        double x, y, z;
        bool valid;
    };
    const Row rows[] = {
        {"w 1", {3, -6, 0.25, 1}, 3, -6, 0.25, true},
        {"w 2", {2, 4, 6, 2}, 1, 2, 3, true},
        {"(1, 2, 3, 1)", {1, 2, 3, 1}, 1, 2, 3, true},
        {"(1, 0, 0, 0)", {1, 0, 0, 0}, 1, 0, 0, false},
        {"w +0", {3, -6, -0.0, 0.0}, 3, -6, -0.0, false},
        {"w -0", {3, -6, -0.0, -0.0}, 3, -6, -0.0, false},
        {"w smallest subnormal", {3, -6, 1, kDenormMin}, 3, -6, 1, false},
        {"w negative subnormal", {3, -6, 1, -kDenormMin}, 3, -6, 1, false},
        {"w smallest normal", {3, -6, 1, kNormMin}, 3, -6, 1, false},
        {"w 1e-300", {1e300, 1, 1, 1e-300}, 1e300, 1, 1, false},
        {"w just below 1e-10", {3, -6, 1, below}, 3, -6, 1, false},
        {"w just above -1e-10", {-3, 6, 1, -below}, -3, 6, 1, false},
        // Power-of-two multiples of w divide exactly.
        {"w 1e-10", {1e-10 * 4, -1e-10, 1e-10 * 0.5, 1e-10}, 4, -1, 0.5, true},
        {"w -1e-10", {1e-10 * 4, -1e-10, 1e-10 * 0.5, -1e-10}, -4, 1, -0.5, true},
        // 1/fl(1e-10) = 1e10·(1 - 3.6e-17) lies 3.6e-7 from 1e10, within half its ulp (9.5e-7).
        {"1 over 1e-10", {1, -1, 0, 1e-10}, 1e10, -1e10, 0, true},
        {"w NaN", {1, 2, 3, kNaN}, kNaN, kNaN, kNaN, true},
        {"w -NaN", {1, 2, 3, -kNaN}, kNaN, kNaN, kNaN, true},
        {"w +inf", {3, -6, 0.0, kInf}, 0.0, -0.0, 0.0, true},
        {"w -inf", {3, -6, -0.0, -kInf}, -0.0, 0.0, 0.0, true},
        {"w +inf, coordinates infinite or NaN", {kInf, -kInf, kNaN, kInf}, kNaN, kNaN, kNaN, true},
        {"NaN and infinite coordinates, w 2", {kNaN, 1, -kInf, 2}, kNaN, 0.5, -kInf, true},
        {"quotient beyond the range", {1e300, -1e300, 0, 1e-9}, kInf, -kInf, 0, true},
        {"at infinity: NaN payloads and -0 copied",
         {payload, -0.0, signaling, 0.0},
         payload,
         -0.0,
         signaling,
         false},
        {"at infinity: -inf and a negative NaN copied",
         {-kInf, negative_payload, 5, -0.0},
         -kInf,
         negative_payload,
         5,
         false},
    };
    constexpr std::size_t kRows = std::size(rows);
    HomVec4 in[kRows];
    for (std::size_t i = 0; i < kRows; ++i)
        in[i] = rows[i].in;
    // Each row alone, and all rows in one call, so a loop meets both branches side by side.
    struct Out {
        double x[kRows], y[kRows], z[kRows];
        bool valid[kRows];
    } out[2];
    for (Out& o : out) {
        for (std::size_t i = 0; i < kRows; ++i) {
            o.x[i] = o.y[i] = o.z[i] = kUnwritten;
            o.valid[i] = !rows[i].valid;
        }
    }
    for (std::size_t i = 0; i < kRows; ++i)
        computeDehomogenizeBatch({in, out[0].x, out[0].y, out[0].z, out[0].valid}, i, i + 1);
    computeDehomogenizeBatch({in, out[1].x, out[1].y, out[1].z, out[1].valid}, 0, kRows);

    for (std::size_t i = 0; i < kRows; ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        for (const Out& o : out) {
            SCOPED_TRACE(&o == &out[0] ? "alone" : "in one call");
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, row.x, o.x[i]);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, row.y, o.y[i]);
            EXPECT_PRED_FORMAT2(vyk_test::BitsEq, row.z, o.z[i]);
            EXPECT_EQ(row.valid, o.valid[i]);
            if (!row.valid) {
                // Copied, not computed: even a signaling NaN keeps its payload.
                EXPECT_EQ(bitsOf(row.in.x), bitsOf(o.x[i]));
                EXPECT_EQ(bitsOf(row.in.y), bitsOf(o.y[i]));
                EXPECT_EQ(bitsOf(row.in.z), bitsOf(o.z[i]));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Against the kernel, element by element

// Mostly ordinary values, with zeros of both signs, infinities, NaNs, subnormals, values near
// the thresholds and values whose squares overflow mixed in.
class Inputs {
  public:
    explicit Inputs(std::uint64_t seed) : rng_(seed) {}

    double value() {
        const double special[] = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  kInf,
                                  -kInf,
                                  kNaN,
                                  -kNaN,
                                  kDenormMin,
                                  -kDenormMin,
                                  1e-10,
                                  -1e-10,
                                  std::nextafter(1e-10, 0.0),
                                  1e-15,
                                  1e-300,
                                  1e300,
                                  -1e300,
                                  1e154};
        const std::uint64_t pick = rng_() % 16;
        if (pick < 3) return special[rng_() % std::size(special)];
        if (pick < 6) return static_cast<double>(static_cast<int>(rng_() % 17) - 8);
        return std::uniform_real_distribution<double>(-4.0, 4.0)(rng_);
    }
    HomVec4 point() {
        HomVec4 v;
        v.x = value();
        v.y = value();
        v.z = value();
        v.w = value();
        return v;
    }
    PGL4 transform() {
        PGL4 m;
        for (double& e : m.data)
            e = value();
        return m;
    }
    // The whole array first, an empty range second, then random ones.
    std::pair<std::size_t, std::size_t> range(int trial, std::size_t n) {
        if (trial == 0) return {0, n};
        if (trial == 1) return {n / 2, n / 2};
        const std::size_t start = rng_() % (n + 1);
        return {start, start + rng_() % (n - start + 1)};
    }

  private:
    std::mt19937_64 rng_;
};

constexpr std::size_t kRandomN = 3000;
constexpr int kTrials = 24;

TEST(BatchRandomTest, FsDistanceIsTheKernelCallForEachElement) {
    Inputs in(0x0f5d15ba7c11ULL);
    std::vector<HomVec4> a(kRandomN), b(kRandomN);
    for (std::size_t i = 0; i < kRandomN; ++i) {
        a[i] = in.point();
        b[i] = in.point();
    }
    std::vector<double> d(kRandomN);
    for (int trial = 0; trial < kTrials; ++trial) {
        const auto [start, end] = in.range(trial, kRandomN);
        const bool one_array = trial % 3 == 2;  // both positions the same array
        SCOPED_TRACE(::testing::Message()
                     << "[" << start << ", " << end << ")" << (one_array ? ", one array" : ""));
        const std::span<const HomVec4> pb = one_array ? std::span<const HomVec4>(a) : b;
        std::fill(d.begin(), d.end(), kUnwritten);
        const std::size_t allocations = vyk_test::allocationCount();
        computeFsDistanceBatch({a, pb, d}, start, end);
        EXPECT_EQ(allocations, vyk_test::allocationCount());
        for (std::size_t i = 0; i < kRandomN; ++i) {
            const double expected = start <= i && i < end ? fsDistance(a[i], pb[i]) : kUnwritten;
            if (!vyk_test::sameBits(expected, d[i])) {
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, expected, d[i]) << "element " << i;
                break;
            }
        }
    }
}

TEST(BatchRandomTest, PglActionIsTheKernelCallForEachElement) {
    Inputs in(0x961ac710b4ULL);
    std::vector<PGL4> t(kRandomN);
    std::vector<HomVec4> p(kRandomN);
    for (std::size_t i = 0; i < kRandomN; ++i) {
        t[i] = in.transform();
        p[i] = in.point();
    }
    std::vector<HomVec4> r(kRandomN);
    for (int trial = 0; trial < kTrials; ++trial) {
        const auto [start, end] = in.range(trial, kRandomN);
        const bool in_place = trial % 3 == 2;
        SCOPED_TRACE(::testing::Message()
                     << "[" << start << ", " << end << ")" << (in_place ? ", in place" : ""));
        if (in_place) {
            r = p;
        } else {
            std::fill(r.begin(), r.end(), kUnwrittenVec);
        }
        const std::vector<HomVec4> before = r;
        const std::span<const HomVec4> points = in_place ? std::span<const HomVec4>(r) : p;
        const std::size_t allocations = vyk_test::allocationCount();
        computePglActionBatch({t, points, r}, start, end);
        EXPECT_EQ(allocations, vyk_test::allocationCount());
        for (std::size_t i = 0; i < kRandomN; ++i) {
            const HomVec4 expected = start <= i && i < end ? t[i].apply(p[i]) : before[i];
            if (!vyk_test::VecBitsEq("expected", "r", expected, r[i])) {
                EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, expected, r[i]) << "element " << i;
                break;
            }
        }
    }
}

TEST(BatchRandomTest, DehomogenizeFollowsTheRulesForEachElement) {
    Inputs in(0xde4011e9ULL);
    std::vector<HomVec4> h(kRandomN);
    for (HomVec4& v : h)
        v = in.point();
    std::vector<double> xs(kRandomN), ys(kRandomN), zs(kRandomN);
    std::unique_ptr<bool[]> valid(new bool[kRandomN]);
    for (int trial = 0; trial < kTrials; ++trial) {
        const auto [start, end] = in.range(trial, kRandomN);
        SCOPED_TRACE(::testing::Message() << "[" << start << ", " << end << ")");
        std::fill(xs.begin(), xs.end(), kUnwritten);
        std::fill(ys.begin(), ys.end(), kUnwritten);
        std::fill(zs.begin(), zs.end(), kUnwritten);
        for (std::size_t i = 0; i < kRandomN; ++i)
            valid[i] = !referenceDehomogenize(h[i]).valid;
        const std::size_t allocations = vyk_test::allocationCount();
        computeDehomogenizeBatch({h, xs, ys, zs, {valid.get(), kRandomN}}, start, end);
        EXPECT_EQ(allocations, vyk_test::allocationCount());
        for (std::size_t i = 0; i < kRandomN; ++i) {
            const Cartesian c = referenceDehomogenize(h[i]);
            const bool inside = start <= i && i < end;
            const Cartesian expected =
                inside ? c : Cartesian{kUnwritten, kUnwritten, kUnwritten, !c.valid};
            if (!vyk_test::sameBits(expected.x, xs[i]) || !vyk_test::sameBits(expected.y, ys[i]) ||
                !vyk_test::sameBits(expected.z, zs[i]) || expected.valid != valid[i]) {
                SCOPED_TRACE(::testing::Message() << "element " << i);
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, expected.x, xs[i]);
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, expected.y, ys[i]);
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, expected.z, zs[i]);
                EXPECT_EQ(expected.valid, valid[i]);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Nothing outside the range is touched, not even read

// A span whose elements [first, first + count) are the only ones in accessible memory on one
// side: the elements before first (fence_before) or from first + count on lie in PROT_NONE
// pages, so a read or write beyond the range kills the process. The span reaches `slack`
// elements past the range, so its length never stops the batch.
template <class T>
class FencedSpan {
  public:
    FencedSpan(std::size_t first, std::size_t count, std::size_t slack, bool fence_before) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const auto pages = [page](std::size_t n) {
            return (n * sizeof(T) + page - 1) / page * page + page;
        };
        const std::size_t lower = pages(first), body = pages(count), upper = pages(slack);
        bytes_ = lower + body + upper;
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<char*>(p);
        if (mprotect(base_, lower, PROT_NONE) != 0) std::abort();
        if (mprotect(base_ + lower + body, upper, PROT_NONE) != 0) std::abort();
        char* range = base_ + lower + (fence_before ? 0 : body - count * sizeof(T));
        T* elements = reinterpret_cast<T*>(range);
        for (std::size_t i = 0; i < count; ++i)
            new (elements + i) T{};
        span_ = std::span<T>(elements - first, first + count + slack);
    }
    FencedSpan(const FencedSpan&) = delete;
    FencedSpan& operator=(const FencedSpan&) = delete;
    ~FencedSpan() { munmap(base_, bytes_); }

    std::span<T> span() const { return span_; }
    T& operator[](std::size_t i) const { return span_.data()[i]; }

  private:
    char* base_ = nullptr;
    std::size_t bytes_ = 0;
    std::span<T> span_;
};

TEST(BatchFenceDeathTest, BatchesTouchOnlyTheirRange) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr std::size_t kFirst = 3, kSlack = 3;
    Inputs in(0xfe4ce5ULL);
    for (const bool fence_before : {true, false}) {
        for (const std::size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17}) {
            SCOPED_TRACE(::testing::Message()
                         << count << " elements, fence " << (fence_before ? "before" : "after"));
            const std::size_t end = kFirst + count;

            FencedSpan<HomVec4> a(kFirst, count, kSlack, fence_before);
            FencedSpan<HomVec4> b(kFirst, count, kSlack, fence_before);
            FencedSpan<double> d(kFirst, count, kSlack, fence_before);
            FencedSpan<PGL4> t(kFirst, count, kSlack, fence_before);
            FencedSpan<HomVec4> r(kFirst, count, kSlack, fence_before);
            FencedSpan<double> xs(kFirst, count, kSlack, fence_before);
            FencedSpan<double> ys(kFirst, count, kSlack, fence_before);
            FencedSpan<double> zs(kFirst, count, kSlack, fence_before);
            FencedSpan<bool> valid(kFirst, count, kSlack, fence_before);
            for (std::size_t i = kFirst; i < end; ++i) {
                a[i] = in.point();
                b[i] = in.point();
                t[i] = in.transform();
                d[i] = xs[i] = ys[i] = zs[i] = kUnwritten;
                r[i] = kUnwrittenVec;
                valid[i] = !referenceDehomogenize(a[i]).valid;
            }
            const std::span<const HomVec4> pa = a.span(), pb = b.span();
            EXPECT_EXIT(exitAfter([&] {
                            computeFsDistanceBatch({pa, pb, d.span()}, kFirst, end);
                        }),
                        ::testing::ExitedWithCode(0), "");
            EXPECT_EXIT(exitAfter([&] {
                            computePglActionBatch({t.span(), pa, r.span()}, kFirst, end);
                        }),
                        ::testing::ExitedWithCode(0), "");
            EXPECT_EXIT(exitAfter([&] {
                            computeDehomogenizeBatch(
                                {pa, xs.span(), ys.span(), zs.span(), valid.span()}, kFirst, end);
                        }),
                        ::testing::ExitedWithCode(0), "");
            for (std::size_t i = kFirst; i < end; ++i) {
                SCOPED_TRACE(i);
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, fsDistance(a[i], b[i]), d[i]);
                EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, t[i].apply(a[i]), r[i]);
                const Cartesian c = referenceDehomogenize(a[i]);
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, c.x, xs[i]);
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, c.y, ys[i]);
                EXPECT_PRED_FORMAT2(vyk_test::BitsEq, c.z, zs[i]);
                EXPECT_EQ(c.valid, valid[i]);
            }
        }
    }
}

// Element i of s made by make(i).
template <class T, class Make>
void fillBy(std::span<T> s, Make make) {
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = make(i);
}

// A slice too short for the range that ends where an inaccessible page begins: the batch stops on
// the index check of the element past its end, before that element reads or writes the slice,
// whichever slice it is. The fast path runs unchecked up to the shortest slice's end and then
// checks one element, so the guard lies right after that end. Every slice ends at a guard; only
// the short one ends before the range does.
TEST(BatchFenceDeathTest, StopsBeforeTouchingPastTheShortSlice) {
    GTEST_FLAG_SET(death_test_style, "fast");
    constexpr std::size_t kStart = 1, kShort = 4, kLong = 6, kEnd = 6;
    enum class Batch { fsDistance, pglAction, dehomogenize };
    struct Row {
        const char* what;
        Batch batch;
        std::size_t short_slice;  // its place in the parameter record
        std::size_t partial;      // coordinates stored before the stop: x, then y, then z
    };
    const Row rows[] = {
        {"positions_a short", Batch::fsDistance, 0, 0},
        {"positions_b short", Batch::fsDistance, 1, 0},
        {"distances short", Batch::fsDistance, 2, 0},
        {"transforms short", Batch::pglAction, 0, 0},
        {"points short", Batch::pglAction, 1, 0},
        {"results short", Batch::pglAction, 2, 0},
        {"homogeneous short", Batch::dehomogenize, 0, 0},
        {"cartesian_x short", Batch::dehomogenize, 1, 0},
        {"cartesian_y short", Batch::dehomogenize, 2, 1},
        {"cartesian_z short", Batch::dehomogenize, 3, 2},
        {"valid short", Batch::dehomogenize, 4, 3},
    };
    const std::string stop = indexStop(kShort, kShort);
    // The second position of each distance.
    const auto other = [](std::size_t i) { return stopPoint(i + kLong); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto len = [&row](std::size_t slice) {
            return slice == row.short_slice ? kShort : kLong;
        };
        // Elements done before the stop, and the coordinates of element i stored: all of a done
        // one, some of the one that stops.
        const auto done = [](std::size_t i) { return kStart <= i && i < kShort; };
        const auto stored = [&row, &done](std::size_t i) -> std::size_t {
            return done(i) ? 4 : i == kShort ? row.partial : 0;
        };
        switch (row.batch) {
            case Batch::fsDistance: {
                FencedSpan<HomVec4> a(0, len(0), 0, false), b(0, len(1), 0, false);
                FencedSpan<double> d(0, len(2), 0, false);
                fillBy(a.span(), stopPoint);
                fillBy(b.span(), other);
                std::fill(d.span().begin(), d.span().end(), kUnwritten);
                EXPECT_EXIT(computeFsDistanceBatch({a.span(), b.span(), d.span()}, kStart, kEnd),
                            ::testing::KilledBySignal(SIGABRT), stop);
                for (std::size_t i = 0; i < d.span().size(); ++i) {
                    const double expected =
                        done(i) ? fsDistance(stopPoint(i), other(i)) : kUnwritten;
                    EXPECT_PRED_FORMAT2(vyk_test::BitsEq, expected, d[i]) << "distance " << i;
                }
                break;
            }
            case Batch::pglAction: {
                FencedSpan<PGL4> t(0, len(0), 0, false);
                FencedSpan<HomVec4> p(0, len(1), 0, false), r(0, len(2), 0, false);
                fillBy(t.span(), stopTransform);
                fillBy(p.span(), stopPoint);
                std::fill(r.span().begin(), r.span().end(), kUnwrittenVec);
                EXPECT_EXIT(computePglActionBatch({t.span(), p.span(), r.span()}, kStart, kEnd),
                            ::testing::KilledBySignal(SIGABRT), stop);
                for (std::size_t i = 0; i < r.span().size(); ++i) {
                    const HomVec4 expected =
                        done(i) ? stopTransform(i).apply(stopPoint(i)) : kUnwrittenVec;
                    EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, expected, r[i]) << "result " << i;
                }
                for (std::size_t i = 0; i < p.span().size(); ++i)
                    EXPECT_PRED_FORMAT2(vyk_test::VecBitsEq, stopPoint(i), p[i]) << "point " << i;
                break;
            }
            case Batch::dehomogenize: {
                FencedSpan<HomVec4> h(0, len(0), 0, false);
                FencedSpan<double> x(0, len(1), 0, false), y(0, len(2), 0, false),
                    z(0, len(3), 0, false);
                FencedSpan<bool> valid(0, len(4), 0, false);
                fillBy(h.span(), stopPoint);
                const FencedSpan<double>* coordinates[3] = {&x, &y, &z};
                for (const FencedSpan<double>* c : coordinates)
                    std::fill(c->span().begin(), c->span().end(), kUnwritten);
                // Any store of the flag shows.
                fillBy(valid.span(),
                       [](std::size_t i) { return !referenceDehomogenize(stopPoint(i)).valid; });
                EXPECT_EXIT(
                    computeDehomogenizeBatch({h.span(), x.span(), y.span(), z.span(), valid.span()},
                                             kStart, kEnd),
                    ::testing::KilledBySignal(SIGABRT), stop);
                constexpr double Cartesian::*kField[3] = {&Cartesian::x, &Cartesian::y,
                                                          &Cartesian::z};
                for (std::size_t k = 0; k < 3; ++k) {
                    const FencedSpan<double>& c = *coordinates[k];
                    for (std::size_t i = 0; i < c.span().size(); ++i) {
                        const double expected = stored(i) > k
                                                    ? referenceDehomogenize(stopPoint(i)).*kField[k]
                                                    : kUnwritten;
                        EXPECT_PRED_FORMAT2(vyk_test::BitsEq, expected, c[i])
                            << "xyz"[k] << " " << i;
                    }
                }
                for (std::size_t i = 0; i < valid.span().size(); ++i) {
                    const bool v = referenceDehomogenize(stopPoint(i)).valid;
                    EXPECT_EQ(stored(i) > 3 ? v : !v, valid[i]) << "valid " << i;
                }
                break;
            }
        }
    }
}

}  // namespace
