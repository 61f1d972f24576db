// The batch layer's named checks, in the order the self-check runs them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "checks/named_checks.hpp"
#include "vyk_jobs.hpp"

namespace vyk_jobs {
namespace {

using vyk_platform::expect;
using vyk_platform::expectApproxEqAbs;

// What the type of a job result guarantees, settled when the program is built.
using Result = JobResult<double>;
using FailureBytes = std::span<const std::byte>;
// These are checked at build time: the tag is one byte, and its values are 0, 1 and 2 in the order
// pending, success, failure.
constexpr bool kTagIsOneByte = sizeof(Result::Tag) == 1;
constexpr bool kTagValuesInOrder = static_cast<std::uint8_t>(Result::Tag::pending) == 0 &&
                                   static_cast<std::uint8_t>(Result::Tag::success) == 1 &&
                                   static_cast<std::uint8_t>(Result::Tag::failure) == 2;
// success holds the double itself, while failure holds a span, which views the bytes instead of
// owning them.
constexpr bool kPayloadTypes = std::is_same_v<decltype(Result::success), double> &&
                               std::is_same_v<decltype(Result::failure), FailureBytes>;
// The tag, padded to the payloads' alignment, then one storage as large as the larger payload.
constexpr bool kPayloadsShareStorage =
    sizeof(Result) == alignof(FailureBytes) + std::max(sizeof(double), sizeof(FailureBytes));
// Where a span is a pointer and a size of 8 bytes each, kPayloadsShareStorage requires a result of
// 8 + max(8, 16) = 24 bytes.
static_assert(kTagIsOneByte);
static_assert(kTagValuesInOrder);
static_assert(kPayloadTypes);
static_assert(kPayloadsShareStorage);

void checkJobIdValidity() {
    // An id made with init, here 42, must be valid, and the one from invalid() must not be.
    const JobId valid = JobId::init(42);
    const JobId invalid = JobId::invalid();
    expect(valid.isValid());
    expect(!invalid.isValid());
}

void checkSchedulerInit() {
    const JobScheduler scheduler = JobScheduler::init(0);
    // A requested worker count of 0 must give four workers.
    expect(scheduler.max_workers == 4);
}

void checkSchedulerNextId() {
    JobScheduler scheduler = JobScheduler::init(4);
    const JobId first = scheduler.nextJobId();
    const JobId second = scheduler.nextJobId();
    // A fresh scheduler must hand out 1 and then 2, so ids start at 1 and each call advances by
    // one.
    expect(first.id == 1);
    expect(second.id == 2);
}

void checkFsDistanceBatchSequential() {
    const HomVec4 points[3] = {HomVec4::init(1, 0, 0, 0), HomVec4::init(0, 1, 0, 0),
                               HomVec4::init(0, 0, 1, 0)};
    double distances[3] = {0, 0, 0};
    // Both inputs are the same array, so each point is measured against itself; the range 0 to 3
    // covers all three points.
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
    // Orthogonal unit points give acos(0) = π/2.
    expectApproxEqAbs(distances[0], 1.5707963267948966, 1e-10);
}

void checkDehomogenizeBatch() {
    const HomVec4 points[3] = {HomVec4::init(1, 2, 3, 1), HomVec4::init(2, 4, 6, 2),
                               HomVec4::init(1, 0, 0, 0)};
    double xs[3] = {0, 0, 0};
    double ys[3] = {0, 0, 0};
    double zs[3] = {0, 0, 0};
    bool valid[3] = {false, false, false};
    // (2, 4, 6, 2) must divide down to the same point as (1, 2, 3, 1), and the last point has w =
    // 0, so it must be flagged invalid.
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
    // The identity must return the point unchanged, w included.
    computePglActionBatch({transforms, points, results}, 0, 1);
    expectApproxEqAbs(results[0].x, 1.0, 1e-10);
    expectApproxEqAbs(results[0].y, 2.0, 1e-10);
    expectApproxEqAbs(results[0].z, 3.0, 1e-10);
    expectApproxEqAbs(results[0].w, 1.0, 1e-10);
}

void checkParallelFor() {
    JobScheduler scheduler = JobScheduler::init(2);
    // parallelFor takes the work as a type with a static run(start, end), not as an object.
    struct compute {
        static void run(std::size_t start, std::size_t end) {
            const std::size_t count = vyk_platform::checkedSub(end, start);
            for (std::size_t i = 0; i < count; ++i) {
            }
        }
    };
    // The range 3 to 10 gives checkedSub(10, 3) = 7 indices. Nothing is asserted, so the check
    // fails only if the call itself fails.
    scheduler.parallelFor<compute>(vyk_platform::testingAllocator(), 3, 10);
}

void checkJobResultType() {
    // These already hold once the file compiles, through the static_asserts above; the run-time
    // check therefore always passes.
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

// The span views a constexpr array with static storage, so it stays valid for the whole program.
std::span<const vyk_platform::NamedCheck> namedChecks() { return kChecks; }

}  // namespace vyk_jobs
