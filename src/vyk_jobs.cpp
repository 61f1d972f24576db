#include "vyk_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "named_checks.hpp"
#include "platform/check.hpp"

namespace vyk_jobs {
namespace {

using vyk_platform::checkIndex;

// The index check of one statement; compiled out where the lengths are known to suffice.
template <bool kChecked>
void check(std::size_t i, std::size_t len) {
    if constexpr (kChecked) checkIndex(i, len);
}

// The batch frame. The lengths are compared once for the whole range, which gives the first
// element that some slice is too short for; up to it the elements run unchecked. That element,
// if any, runs with every statement checked, so the program stops exactly where the one-by-one
// walk would, with the same writes done before it. Each Element has safeEnd(end), the first
// index that a slice is too short for (or end), and step<kChecked>(i), the statements of one
// element in order. An Element may also have disjoint(start, end), true when its outputs over
// [start, end) cannot change what step<false, true>(i) reads ahead of the one-by-one order.
template <class Element>
void walk(const Element& element, std::size_t start, std::size_t end) {
    // Computed first: end < start stops here, before any length is compared.
    (void)vyk_platform::checkedSub(end, start);
    const std::size_t fast_end = std::max(start, element.safeEnd(end));
    if constexpr (requires { element.disjoint(start, fast_end); }) {
        if (start < fast_end && element.disjoint(start, fast_end)) {
            for (std::size_t i = start; i < fast_end; ++i)
                element.template step<false, true>(i);
            start = fast_end;
        }
    }
    // Two elements a turn: the transform batch's body is short enough for the loop's own
    // counting to show.
#pragma GCC unroll 2
    for (std::size_t i = start; i < fast_end; ++i)
        element.template step<false>(i);
    if (fast_end < end) element.template step<true>(fast_end);  // stops the program
}

// Whether the bytes [a + first * sizeof(A), a + last * sizeof(A)) and the same of b overlap.
template <class A, class B>
bool overlap(const A* a, const B* b, std::size_t first, std::size_t last) {
    const auto a_lo = reinterpret_cast<std::uintptr_t>(a + first);
    const auto a_hi = reinterpret_cast<std::uintptr_t>(a + last);
    const auto b_lo = reinterpret_cast<std::uintptr_t>(b + first);
    const auto b_hi = reinterpret_cast<std::uintptr_t>(b + last);
    return a_lo < b_hi && b_lo < a_hi;
}

struct FsDistanceElement {
    FsDistanceBatchParams p;

    std::size_t safeEnd(std::size_t end) const {
        return std::min({end, p.distances.size(), p.positions_a.size(), p.positions_b.size()});
    }
    template <bool kChecked>
    void step(std::size_t i) const {
        check<kChecked>(i, p.distances.size());
        check<kChecked>(i, p.positions_a.size());
        check<kChecked>(i, p.positions_b.size());
        p.distances.data()[i] =
            vyk_kernel::fsDistance(p.positions_a.data()[i], p.positions_b.data()[i]);
    }
};

struct PglActionElement {
    PglActionBatchParams p;

    std::size_t safeEnd(std::size_t end) const {
        return std::min({end, p.results.size(), p.transforms.size(), p.points.size()});
    }
    template <bool kChecked>
    void step(std::size_t i) const {
        check<kChecked>(i, p.results.size());
        check<kChecked>(i, p.transforms.size());
        check<kChecked>(i, p.points.size());
        // The point is read whole before the result is stored, so results may be points.
        const HomVec4 image = p.transforms.data()[i].apply(p.points.data()[i]);
        // Field by field: copying the whole temporary makes GCC also store it to the stack.
        HomVec4& result = p.results.data()[i];
        result.x = image.x;
        result.y = image.y;
        result.z = image.z;
        result.w = image.w;
    }
};

struct DehomogenizeElement {
    DehomogenizeBatchParams p;

    std::size_t safeEnd(std::size_t end) const {
        return std::min({end, p.homogeneous.size(), p.cartesian_x.size(), p.cartesian_y.size(),
                         p.cartesian_z.size(), p.valid.size()});
    }
    // The fast step reads y before storing x, where the one-by-one walk reads it after; that
    // is the same only when the x slice does not overlap the points. Every other read still
    // follows the stores before it.
    bool disjoint(std::size_t start, std::size_t end) const {
        return !overlap(p.homogeneous.data(), p.cartesian_x.data(), start, end);
    }
    template <bool kChecked, bool kDisjoint = false>
    void step(std::size_t i) const {
        using f64x2 = double __attribute__((vector_size(16)));
        const HomVec4* h = p.homogeneous.data();
        check<kChecked>(i, p.homogeneous.size());
        // w is read once; each coordinate is read by the statement that stores it.
        const double w = h[i].w;
        // Strict and of its own: not W_EPS. A NaN w fails it and is divided by.
        const bool at_infinity = std::fabs(w) < 1e-10;
        // Disjoint slices: x / w and y / w as one two-lane division, taken before any store
        // (the same two IEEE quotients; each lane still divides by w, no reciprocal).
        f64x2 xy_over_w = {0.0, 0.0};
        if constexpr (kDisjoint) xy_over_w = f64x2{h[i].x, h[i].y} / w;

        check<kChecked>(i, p.cartesian_x.size());
        check<kChecked>(i, p.homogeneous.size());
        const double x = h[i].x;
        p.cartesian_x.data()[i] = at_infinity ? x : kDisjoint ? xy_over_w[0] : x / w;

        check<kChecked>(i, p.cartesian_y.size());
        check<kChecked>(i, p.homogeneous.size());
        const double y = h[i].y;
        p.cartesian_y.data()[i] = at_infinity ? y : kDisjoint ? xy_over_w[1] : y / w;

        check<kChecked>(i, p.cartesian_z.size());
        check<kChecked>(i, p.homogeneous.size());
        const double z = h[i].z;
        p.cartesian_z.data()[i] = at_infinity ? z : z / w;

        check<kChecked>(i, p.valid.size());
        p.valid.data()[i] = !at_infinity;
    }
};

}  // namespace

void computeFsDistanceBatch(FsDistanceBatchParams params, std::size_t start, std::size_t end) {
    walk(FsDistanceElement{params}, start, end);
}

void computePglActionBatch(PglActionBatchParams params, std::size_t start, std::size_t end) {
    walk(PglActionElement{params}, start, end);
}

void computeDehomogenizeBatch(DehomogenizeBatchParams params, std::size_t start, std::size_t end) {
    walk(DehomogenizeElement{params}, start, end);
}

// ---------------------------------------------------------------------------------------------
// Named checks

namespace {

using vyk_platform::expect;
using vyk_platform::expectApproxEqAbs;

// What the type of a job result guarantees, settled when the program is built.
using Result = JobResult<double>;
using FailureBytes = std::span<const std::byte>;
constexpr bool kTagIsOneByte = sizeof(Result::Tag) == 1;
constexpr bool kTagValuesInOrder = static_cast<std::uint8_t>(Result::Tag::pending) == 0 &&
                                   static_cast<std::uint8_t>(Result::Tag::success) == 1 &&
                                   static_cast<std::uint8_t>(Result::Tag::failure) == 2;
constexpr bool kPayloadTypes = std::is_same_v<decltype(Result::success), double> &&
                               std::is_same_v<decltype(Result::failure), FailureBytes>;
// The tag, padded to the payloads' alignment, then one storage as large as the larger payload.
constexpr bool kPayloadsShareStorage =
    sizeof(Result) == alignof(FailureBytes) + std::max(sizeof(double), sizeof(FailureBytes));
static_assert(kTagIsOneByte);
static_assert(kTagValuesInOrder);
static_assert(kPayloadTypes);
static_assert(kPayloadsShareStorage);

void checkJobIdValidity() {
    const JobId valid = JobId::init(42);
    const JobId invalid = JobId::invalid();
    expect(valid.isValid());
    expect(!invalid.isValid());
}

void checkSchedulerInit() {
    const JobScheduler scheduler = JobScheduler::init(0);
    expect(scheduler.max_workers == 4);
}

void checkSchedulerNextId() {
    JobScheduler scheduler = JobScheduler::init(4);
    const JobId first = scheduler.nextJobId();
    const JobId second = scheduler.nextJobId();
    expect(first.id == 1);
    expect(second.id == 2);
}

void checkFsDistanceBatchSequential() {
    const HomVec4 points[3] = {HomVec4::init(1, 0, 0, 0), HomVec4::init(0, 1, 0, 0),
                               HomVec4::init(0, 0, 1, 0)};
    double distances[3] = {0, 0, 0};
    computeFsDistanceBatch({points, points, distances}, 0, 3);
    expectApproxEqAbs(distances[0], 0.0, 1e-10);
    expectApproxEqAbs(distances[1], 0.0, 1e-10);
    expectApproxEqAbs(distances[2], 0.0, 1e-10);
}

void checkFsDistanceBatchDifferent() {
    const HomVec4 a[1] = {HomVec4::init(1, 0, 0, 0)};
    const HomVec4 b[1] = {HomVec4::init(0, 1, 0, 0)};
    double distances[1] = {0};
    computeFsDistanceBatch({a, b, distances}, 0, 1);
    expectApproxEqAbs(distances[0], 1.5707963267948966, 1e-10);
}

void checkDehomogenizeBatch() {
    const HomVec4 points[3] = {HomVec4::init(1, 2, 3, 1), HomVec4::init(2, 4, 6, 2),
                               HomVec4::init(1, 0, 0, 0)};
    double xs[3] = {0, 0, 0};
    double ys[3] = {0, 0, 0};
    double zs[3] = {0, 0, 0};
    bool valid[3] = {false, false, false};
    computeDehomogenizeBatch({points, xs, ys, zs, valid}, 0, 3);
    expect(valid[0]);
    expectApproxEqAbs(xs[0], 1.0, 1e-10);
    expectApproxEqAbs(ys[0], 2.0, 1e-10);
    expectApproxEqAbs(zs[0], 3.0, 1e-10);
    expect(valid[1]);
    expectApproxEqAbs(xs[1], 1.0, 1e-10);
    expect(!valid[2]);
}

void checkPglActionBatch() {
    const PGL4 transforms[1] = {PGL4::identity()};
    const HomVec4 points[1] = {HomVec4::init(1, 2, 3, 1)};
    HomVec4 results[1] = {HomVec4::zero()};
    computePglActionBatch({transforms, points, results}, 0, 1);
    expectApproxEqAbs(results[0].x, 1.0, 1e-10);
    expectApproxEqAbs(results[0].y, 2.0, 1e-10);
    expectApproxEqAbs(results[0].z, 3.0, 1e-10);
    expectApproxEqAbs(results[0].w, 1.0, 1e-10);
}

void checkParallelFor() {
    JobScheduler scheduler = JobScheduler::init(2);
    struct compute {
        static void run(std::size_t start, std::size_t end) {
            const std::size_t count = vyk_platform::checkedSub(end, start);
            for (std::size_t i = 0; i < count; ++i) {
            }
        }
    };
    scheduler.parallelFor<compute>(vyk_platform::testingAllocator(), 3, 10);
}

void checkJobResultType() {
    expect(kTagIsOneByte);
    expect(kTagValuesInOrder);
    expect(kPayloadTypes);
    expect(kPayloadsShareStorage);
}

constexpr vyk_platform::NamedCheck kChecks[] = {
    {"vyk_jobs.test.Jobs: JobId validity", checkJobIdValidity},
    {"vyk_jobs.test.Jobs: JobScheduler init", checkSchedulerInit},
    {"vyk_jobs.test.Jobs: JobScheduler next ID", checkSchedulerNextId},
    {"vyk_jobs.test.Jobs: FS-distance batch sequential", checkFsDistanceBatchSequential},
    {"vyk_jobs.test.Jobs: FS-distance batch between different points",
     checkFsDistanceBatchDifferent},
    {"vyk_jobs.test.Jobs: Dehomogenize batch", checkDehomogenizeBatch},
    {"vyk_jobs.test.Jobs: PGL action batch", checkPglActionBatch},
    {"vyk_jobs.test.Jobs: parallelFor sequential fallback", checkParallelFor},
    {"vyk_jobs.test.Jobs: JobResult type", checkJobResultType},
};

}  // namespace

std::span<const vyk_platform::NamedCheck> namedChecks() { return kChecks; }

}  // namespace vyk_jobs
