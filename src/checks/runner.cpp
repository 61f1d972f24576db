/*
 * Runs named checks and reports each one's outcome. runChecks walks the tables in order and resets
 * the shared counting allocator and the failure detail before each check. An assertion that fails
 * throws a CheckFailure, which runChecks catches. The tolerance assertions first write their
 * values into g_detail, which the runner prints under the FAIL line. A check that returns normally
 * still fails if it holds blocks from testingAllocator(). A recorder set through
 * setAssertionRecorder sees every assertion before its verdict takes effect.
 */
#include "checks/runner.hpp"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>

#include "platform/contract.hpp"

namespace vyk_platform {
namespace {

// Counts the bytes and blocks of the current check that have not been given back.
class CountingResource final : public std::pmr::memory_resource {
  public:
    void reset() { bytes_ = blocks_ = 0; }
    std::size_t bytesHeld() const { return bytes_; }
    std::size_t blocksHeld() const { return blocks_; }

  private:
    // Every request goes on to the global new/delete resource. Only the running totals are kept
    // here, so the counts balance when each block is given back with the size it was allocated
    // with.
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        void* p = std::pmr::new_delete_resource()->allocate(bytes, align);
        bytes_ += bytes;
        ++blocks_;
        return p;
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
        bytes_ -= bytes;
        --blocks_;
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    std::size_t bytes_ = 0;
    std::size_t blocks_ = 0;
};

// One allocator serves every check. runChecks zeroes its counts before each check, so what it
// reports covers the current check only.
CountingResource g_testing_allocator;
AssertionRecorder* g_recorder = nullptr;
// The failed assertion's message, printed by the runner after the check's line.
char g_detail[256] = "";

template <class F>
void recordApproxFailure(F expected, F actual, F tolerance) {
    // Shortest round-trip form, so the printed values read back to the same bits.
    char e[32], a[32], t[32];
    *std::to_chars(e, e + sizeof e - 1, expected).ptr = '\0';
    *std::to_chars(a, a + sizeof a - 1, actual).ptr = '\0';
    *std::to_chars(t, t + sizeof t - 1, tolerance).ptr = '\0';
    std::snprintf(g_detail, sizeof g_detail,
                  "actual %s, not within absolute tolerance %s of expected %s\n", a, t, e);
}

void recordAssertion(const AssertionRecord& r) {
    if (g_recorder == nullptr) return;
    // count keeps rising past the span. A caller can compare it with records.size() to see how
    // many records were dropped.
    if (g_recorder->count < g_recorder->records.size()) g_recorder->records[g_recorder->count] = r;
    ++g_recorder->count;
}

template <class F>
bool withinTolerance(F expected, F actual, F tolerance) {
    // Infinities need this test because inf - inf is NaN and would fail the comparison below.
    // Example: expected 1.0, actual 1.05, tolerance 0.1 gives a difference of 0.05, which passes.
    if (expected == actual) return true;  // also equal infinities
    // A NaN anywhere fails: the comparison below is false for a NaN difference. In F, so an
    // f32 assertion rounds its difference as f32 does.
    return std::fabs(expected - actual) <= tolerance;
}

template <class F>
void approxEqAbs(AssertionRecord::Kind kind, F expected, F actual, F tolerance,
                 std::source_location where) {
    const bool passed = withinTolerance(expected, actual, tolerance);
    // Recording comes before the tolerance test, so a recorder also sees a call with a negative
    // tolerance that then stops the program.
    recordAssertion({kind, expected, actual, tolerance, passed});
    if (tolerance < 0) panic("negative tolerance given to a tolerance assertion");
    if (passed) return;
    // g_detail is written only on failure. A failing truth assertion leaves it empty, as runChecks
    // cleared it.
    recordApproxFailure(expected, actual, tolerance);
    throw CheckFailure{TestExpectedApproxEqAbs, where};
}

}  // namespace

void expect(bool ok, std::source_location where) {
    recordAssertion({AssertionRecord::Kind::truth, 0, 0, 0, ok});
    if (!ok) throw CheckFailure{TestUnexpectedResult, where};
}

void expectApproxEqAbs(double expected, double actual, double tolerance,
                       std::source_location where) {
    approxEqAbs(AssertionRecord::Kind::approxF64, expected, actual, tolerance, where);
}

void expectApproxEqAbs(float expected, float actual, float tolerance, std::source_location where) {
    approxEqAbs(AssertionRecord::Kind::approxF32, expected, actual, tolerance, where);
}

AssertionRecorder* setAssertionRecorder(AssertionRecorder* recorder) {
    AssertionRecorder* previous = g_recorder;
    g_recorder = recorder;
    return previous;
}

void skipCheck(std::source_location where) { throw CheckFailure{SkipCheck, where}; }

std::pmr::memory_resource& testingAllocator() { return g_testing_allocator; }

int runChecks(std::span<const std::span<const NamedCheck>> tables, std::FILE* out) {
    std::size_t total = 0;
    for (auto table : tables)
        total += table.size();

    std::size_t number = 0, passed = 0, failed = 0, skipped = 0;
    for (auto table : tables) {
        for (const NamedCheck& check : table) {
            ++number;
            // The name is written and flushed before the check runs, so a check that stops the
            // program still leaves its name as the last output.
            std::fprintf(out, "%zu/%zu %.*s...", number, total, static_cast<int>(check.name.size()),
                         check.name.data());
            std::fflush(out);
            g_testing_allocator.reset();
            g_detail[0] = '\0';
            try {
                check.run();
            } catch (const CheckFailure& f) {
                // A skip travels as a CheckFailure like any failure and is told apart only by its
                // error name.
                if (f.error == SkipCheck) {
                    std::fputs("SKIP\n", out);
                    ++skipped;
                } else {
                    const std::uint_least32_t line = f.where.line();
                    // g_detail ends in its own newline when set. For example: "FAIL
                    // (TestUnexpectedResult)" followed by "    at src/x.cpp:12".
                    std::fprintf(out, "FAIL (%.*s)\n%s    at %s:%" PRIuLEAST32 "\n",
                                 static_cast<int>(f.error.size()), f.error.data(), g_detail,
                                 f.where.file_name(), line);
                    ++failed;
                }
                // Skipped and failed checks are not tested for leaks. Their held blocks are
                // forgotten at the next reset.
                continue;
            }
            // A leak is judged by blocks still held, whatever their byte total.
            if (g_testing_allocator.blocksHeld() != 0) {
                std::fprintf(out, "FAIL (leaked %zu bytes in %zu blocks)\n",
                             g_testing_allocator.bytesHeld(), g_testing_allocator.blocksHeld());
                ++failed;
                continue;
            }
            std::fputs("OK\n", out);
            ++passed;
        }
    }
    std::fprintf(out, "%zu passed, %zu failed, %zu skipped\n", passed, failed, skipped);
    std::fflush(out);
    // Skips do not change the status; only a failure makes it 1.
    return failed != 0 ? 1 : 0;
}

int checkMain(int argc, char** argv, std::span<const std::span<const NamedCheck>> tables) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s\n  runs every named check once; takes no arguments\n",
                     argv[0]);
        return 2;
    }
    return runChecks(tables, stdout);
}

}  // namespace vyk_platform
