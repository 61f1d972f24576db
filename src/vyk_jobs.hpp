// vyk_jobs: job bookkeeping and batch operations over caller-owned arrays.
//
// A batch walks [start, end) in ascending order and behaves as if, before each access, it
// compared the index with the slice's length and stopped the program at the first that is too
// short, leaving every earlier write in place. The distance and transform batches compare the
// destination first, then the sources left to right; the dehomogenisation batch compares the
// point first, then x, y, z and valid, each before its store. It meets that with one comparison
// of the lengths per call: the elements before the first that would stop run unchecked, and that
// element runs with every statement checked. end < start stops it before anything is touched.
// Nothing outside the range is read or written; nothing is allocated.
#pragma once

// First: it refuses the builds that would not give these results.
#include "vyk_kernel.hpp"
#if __cplusplus >= 202002L && !defined(__FAST_MATH__)

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

#include "platform/contract.hpp"

namespace vyk_jobs {

using vyk_kernel::HomVec4;
using vyk_kernel::PGL4;

// ---------------------------------------------------------------------------------------------
// Jobs

// A job identifier; 0 is the invalid one.
struct JobId {
    std::uint64_t id;

    [[nodiscard]] static constexpr JobId init(std::uint64_t id) { return {id}; }
    [[nodiscard]] static constexpr JobId invalid() { return {0}; }
    [[nodiscard]] constexpr bool isValid() const { return id != 0; }
};

// Hands out identifiers and runs range tasks on the calling thread. max_workers is recorded only.
struct JobScheduler {
    std::uint64_t next_id;
    std::uint32_t max_workers;

    // next_id 1; 0 workers become 4.
    [[nodiscard]] static constexpr JobScheduler init(std::uint32_t max_workers) {
        return {1, max_workers == 0 ? 4u : max_workers};
    }

    // Hands out next_id and advances it; at 2^64 - 1 the program stops with nothing stored.
    constexpr JobId nextJobId() {
        const std::uint64_t id = next_id;
        next_id = vyk_platform::checkedAdd(next_id, std::uint64_t{1});
        return JobId::init(id);
    }

    // Calls Task::run(0, total) once on the calling thread, or nothing for total 0. Neither the
    // record nor the allocator is read, and the range is never split, whatever chunk_size is.
    // Task is a type, so a task declared inside a function can be passed.
    template <class Task>
    void parallelFor(std::pmr::memory_resource& allocator, std::size_t total,
                     std::size_t chunk_size) const noexcept {
        (void)allocator;
        if (total == 0) return;
        if (total <= chunk_size) {
            Task::run(0, total);
            return;
        }
        Task::run(0, total);
    }
};

// A job's outcome: a one-byte tag and the payload it names, sharing one storage.
template <class T>
struct JobResult {
    enum class Tag : std::uint8_t { pending = 0, success = 1, failure = 2 };
    Tag tag;
    union {
        T success;
        std::span<const std::byte> failure;  // the bytes are borrowed, never copied or freed
    };
};

// ---------------------------------------------------------------------------------------------
// Batches

// distances[i] = fsDistance(positions_a[i], positions_b[i]); the two positions may be one array.
struct FsDistanceBatchParams {
    std::span<const HomVec4> positions_a;
    std::span<const HomVec4> positions_b;
    std::span<double> distances;
};

// results[i] = transforms[i].apply(points[i]); results may be points itself, or overlap it at an
// offset, in which case each element reads what the earlier ones wrote.
struct PglActionBatchParams {
    std::span<const PGL4> transforms;
    std::span<const HomVec4> points;
    std::span<HomVec4> results;
};

// cartesian_*[i] = homogeneous[i].x / w (y, z likewise) and valid[i] = true, or, when
// |w| < 1e-10, the undivided coordinates and valid[i] = false. Each element reads w first, then
// stores x, y, z and valid in this order.
struct DehomogenizeBatchParams {
    std::span<const HomVec4> homogeneous;
    std::span<double> cartesian_x;
    std::span<double> cartesian_y;
    std::span<double> cartesian_z;
    std::span<bool> valid;
};

void computeFsDistanceBatch(FsDistanceBatchParams params, std::size_t start, std::size_t end);
void computePglActionBatch(PglActionBatchParams params, std::size_t start, std::size_t end);
void computeDehomogenizeBatch(DehomogenizeBatchParams params, std::size_t start, std::size_t end);

}  // namespace vyk_jobs

#endif
