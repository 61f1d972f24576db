// Named checks: the assertions they use and the runner that walks their tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory_resource>
#include <source_location>
#include <span>
#include <string_view>

namespace vyk_platform {

// Error names a check can end with.
inline constexpr std::string_view TestUnexpectedResult = "TestUnexpectedResult";
inline constexpr std::string_view TestExpectedApproxEqAbs = "TestExpectedApproxEqAbs";
// The runner's reserved outcome: the check is counted as skipped, not failed.
inline constexpr std::string_view SkipCheck = "SkipCheck";

// Thrown by a failed assertion and caught by the runner; nothing else uses exceptions.
struct CheckFailure {
    std::string_view error;
    std::source_location where;
};

// Ends the check with TestUnexpectedResult unless ok. Prints nothing.
void expect(bool ok, std::source_location where = std::source_location::current());

// Passes when actual equals expected, else when |expected - actual| <= tolerance (a NaN fails);
// on failure prints the three values and ends the check with TestExpectedApproxEqAbs.
// A negative tolerance is a broken contract.
void expectApproxEqAbs(double expected, double actual, double tolerance,
                       std::source_location where = std::source_location::current());
void expectApproxEqAbs(float expected, float actual, float tolerance,
                       std::source_location where = std::source_location::current());

// One assertion as it was made: its kind, its operands where it has them (an f32 assertion's
// widened, which is exact) and its verdict.
struct AssertionRecord {
    enum class Kind : std::uint8_t { truth, approxF64, approxF32 };
    Kind kind;
    double expected, actual, tolerance;  // 0 for a truth assertion
    bool passed;
};

// While set, every assertion is appended here in order, before it passes or ends the check.
// Records beyond the span are counted but not stored.
struct AssertionRecorder {
    std::span<AssertionRecord> records;
    std::size_t count = 0;
};

// Sets the recorder (nullptr: none) and returns the one it replaces.
AssertionRecorder* setAssertionRecorder(AssertionRecorder* recorder);

// Ends the check as skipped.
[[noreturn]] void skipCheck(std::source_location where = std::source_location::current());

// The allocator the runner hands the current check; it counts what is still held.
std::pmr::memory_resource& testingAllocator();

struct NamedCheck {
    std::string_view name;
    void (*run)();
};

// Runs every check of every table once, in order, printing one line each and the summary
// "N passed, N failed, N skipped" to out. A check that leaves memory held counts as failed.
// Returns the exit status: 1 when a check failed, else 0.
int runChecks(std::span<const std::span<const NamedCheck>> tables, std::FILE* out);

// Entry point of a check program: no arguments (else usage on stderr, status 2), then runChecks.
int checkMain(int argc, char** argv, std::span<const std::span<const NamedCheck>> tables);

}  // namespace vyk_platform
