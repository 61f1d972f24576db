// Named checks: the assertions they use and the runner that walks their tables.
#pragma once

#include <cstddef>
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
