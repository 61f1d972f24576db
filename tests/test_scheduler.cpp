// Job identifiers, the scheduler record and its sequential range runner.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <thread>
#include <type_traits>
#include <utility>

#include "test_support.hpp"
#include "vyk_jobs.hpp"

namespace {

using vyk_jobs::JobId;
using vyk_jobs::JobScheduler;

// The counter value at which nextJobId stops with an integer-overflow panic instead of handing out
// an id, so the largest id it ever returns is kU64Max - 1.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// The field order is part of the record's contract, not only its names.
static_assert(std::is_standard_layout_v<JobScheduler>);
static_assert(std::is_same_v<decltype(JobScheduler::next_id), std::uint64_t>);
static_assert(std::is_same_v<decltype(JobScheduler::max_workers), std::uint32_t>);
// next_id sits first and max_workers directly after it at byte 8, so any reordering or change of
// padding fails to compile instead of slipping through.
static_assert(offsetof(JobScheduler, next_id) == 0);
static_assert(offsetof(JobScheduler, max_workers) == 8);
static_assert(std::is_same_v<decltype(JobId::id), std::uint64_t>);
// A JobId holds nothing but its 64-bit number.
static_assert(sizeof(JobId) == sizeof(std::uint64_t));

// ---------------------------------------------------------------------------------------------
// JobId

TEST(JobIdTest, ZeroAloneIsInvalid) {
    struct Row {
        std::uint64_t id;
        bool valid;
    };
    // Only 0 is invalid; kU64Max counts as valid even though the counter never returns it.
    const Row rows[] = {{0, false}, {1, true}, {42, true}, {kU64Max, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const JobId job = JobId::init(row.id);
        EXPECT_EQ(job.id, row.id);
        EXPECT_EQ(job.isValid(), row.valid);
    }
    EXPECT_EQ(JobId::invalid().id, 0u);
    EXPECT_FALSE(JobId::invalid().isValid());
}

// ---------------------------------------------------------------------------------------------
// JobScheduler: init and identifiers

TEST(SchedulerTest, InitTreatsOnlyZeroWorkersSpecially) {
    struct Row {
        std::uint32_t given;
        std::uint32_t recorded;
    };
    // Only 0 workers is replaced, by 4; every other value, down to 1 and up to the largest uint32,
    // is kept as given, and next_id always starts at 1.
    const Row rows[] = {{0, 4}, {1, 1}, {4, 4}, {4294967295u, 4294967295u}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        const JobScheduler scheduler = JobScheduler::init(row.given);
        EXPECT_EQ(scheduler.next_id, 1u);
        EXPECT_EQ(scheduler.max_workers, row.recorded);
    }
}

TEST(SchedulerTest, FreshRecordHandsOutOneThenTwo) {
    // With 7 workers it also shows that handing out ids changes next_id and leaves max_workers
    // alone.
    JobScheduler scheduler = JobScheduler::init(7);
    const JobId first = scheduler.nextJobId();
    const JobId second = scheduler.nextJobId();
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(scheduler.next_id, 3u);
    EXPECT_EQ(scheduler.max_workers, 7u);
}

// The counter is not compared with 0: such a record hands out the invalid id once.
TEST(SchedulerTest, RecordAtZeroHandsOutInvalidIdThenOne) {
    // Aggregate initialisation skips init, which is the only way to start next_id at 0.
    JobScheduler scheduler{0, 4};
    const JobId first = scheduler.nextJobId();
    EXPECT_EQ(first.id, 0u);
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(scheduler.next_id, 1u);
    EXPECT_EQ(scheduler.nextJobId().id, 1u);
    EXPECT_EQ(scheduler.next_id, 2u);
}

TEST(SchedulerTest, LargestIdHandedOutIsTwoToThe64MinusTwo) {
    // Starting one below the maximum, the call returns kU64Max - 1 and leaves next_id at kU64Max,
    // the value that makes the following call stop.
    JobScheduler scheduler{kU64Max - 1, 4};
    EXPECT_EQ(scheduler.nextJobId().id, kU64Max - 1);
    EXPECT_EQ(scheduler.next_id, kU64Max);
    EXPECT_EQ(scheduler.max_workers, 4u);
}

// The record lives in shared memory, so the parent sees whatever the child stored before the
// stop; out[] holds the ids the child got back, 7 where none came.
TEST(SchedulerDeathTest, CounterAtMaximumStopsWithNothingStored) {
    JobScheduler* scheduler = vyk_test::sharedArray<JobScheduler>(1, JobScheduler{kU64Max, 4});
    std::uint64_t* out = vyk_test::sharedArray<std::uint64_t>(1, 7);
    // out[0] is assigned only if nextJobId returns; since it panics, out[0] keeps 7, and next_id
    // stays at kU64Max because the check comes before any store.
    EXPECT_DEATH(out[0] = scheduler->nextJobId().id, "panic: integer overflow");
    EXPECT_EQ(scheduler->next_id, kU64Max);
    EXPECT_EQ(scheduler->max_workers, 4u);
    EXPECT_EQ(out[0], 7u);
}

TEST(SchedulerDeathTest, LastIdThenStop) {
    JobScheduler* scheduler = vyk_test::sharedArray<JobScheduler>(1, JobScheduler{kU64Max - 1, 4});
    std::uint64_t* out = vyk_test::sharedArray<std::uint64_t>(2, 7);
    EXPECT_DEATH(
        {
            out[0] = scheduler->nextJobId().id;
            out[1] = scheduler->nextJobId().id;
        },
        "panic: integer overflow");
    // The first call succeeds with the last valid id and the second panics, so out[1] keeps its 7
    // and the counter is left at kU64Max.
    EXPECT_EQ(out[0], kU64Max - 1);
    EXPECT_EQ(out[1], 7u);
    EXPECT_EQ(scheduler->next_id, kU64Max);
}

// ---------------------------------------------------------------------------------------------
// JobScheduler::parallelFor

struct Call {
    std::size_t start;
    std::size_t end;
    std::thread::id thread;
};

// A fixed static record, so the task itself allocates nothing; calls past the capacity are
// counted but not stored.
constexpr std::size_t kCapacity = 4;
// These are globals because RecordingTask::run is static and the task holds no state; resetCalls
// clears them before each row.
Call g_calls[kCapacity];
std::size_t g_call_count = 0;

void resetCalls() {
    for (Call& call : g_calls)
        call = Call{};
    g_call_count = 0;
}

struct RecordingTask {
    // parallelFor reaches the task only through its type, calling run(start, end) with no
    // instance; the thread id shows where the call ran.
    static void run(std::size_t start, std::size_t end) {
        // The guard keeps writes inside g_calls, while the count still grows, so any extra call
        // shows up as a count above 1.
        if (g_call_count < kCapacity)
            g_calls[g_call_count] = {start, end, std::this_thread::get_id()};
        ++g_call_count;
    }
};

// Fails the test on any use: parallelFor must not touch the allocator it is given.
class UntouchableResource : public std::pmr::memory_resource {
  public:
    int uses = 0;

  private:
    // It still returns real memory from new_delete_resource, so a stray allocation is reported as
    // a failure without breaking the caller.
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        ++uses;
        ADD_FAILURE() << "allocate(" << bytes << ", " << alignment << ")";
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        ++uses;
        ADD_FAILURE() << "deallocate(" << bytes << ", " << alignment << ")";
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    // is_equal reports a failure but does not add to uses.
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        ADD_FAILURE() << "is_equal";
        return this == &other;
    }
};

// The call must be noexcept for these argument types; declval checks this at compile time without
// building any object.
static_assert(noexcept(std::declval<JobScheduler&>().parallelFor<RecordingTask>(
    std::declval<std::pmr::memory_resource&>(), std::size_t{0}, std::size_t{0})));

// total 0 calls nothing; any other total gets exactly one call (0, total), whichever side of
// chunk_size it falls on.
TEST(ParallelForTest, OneWholeRangeCallOrNone) {
    struct Row {
        std::size_t total;
        std::size_t chunk_size;
    };
    // This includes chunk_size 0 with a nonzero total, totals of kSizeMax, and {11, 10}, where the
    // total exceeds the chunk size and still gets the single call (0, 11).
    const Row rows[] = {
        {0, 0}, {0, 1}, {0, 10},       {0, kSizeMax},        {3, 10}, {10, 10}, {11, 10},
        {5, 0}, {1, 0}, {kSizeMax, 1}, {kSizeMax, kSizeMax},
    };
    // One scheduler serves every row, so the checks at the end show that parallelFor handed out no
    // ids and left max_workers alone.
    JobScheduler scheduler = JobScheduler::init(2);
    UntouchableResource allocator;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "total " << row.total << ", chunk_size " << row.chunk_size);
        resetCalls();
        // Apart from the given resource, the heap count must not change across the call.
        const std::size_t heap_before = vyk_test::allocationCount();
        scheduler.parallelFor<RecordingTask>(allocator, row.total, row.chunk_size);
        EXPECT_EQ(vyk_test::allocationCount(), heap_before);
        if (row.total == 0) {
            EXPECT_EQ(g_call_count, 0u);
            continue;
        }
        // ASSERT ends the row on a wrong count, so misleading start and end checks don't follow
        // it.
        ASSERT_EQ(g_call_count, 1u);
        EXPECT_EQ(g_calls[0].start, 0u);
        EXPECT_EQ(g_calls[0].end, row.total);
        // The single call runs on the calling thread, not on a worker.
        EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(allocator.uses, 0);
    EXPECT_EQ(scheduler.next_id, 1u);
    EXPECT_EQ(scheduler.max_workers, 2u);
}

}  // namespace
