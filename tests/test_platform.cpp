// The platform layer: checked arithmetic and indexing, the panic and its trace, the assertions
// and the check runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "checks/runner.hpp"
#include "platform/contract.hpp"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using vyk_platform::NamedCheck;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------------------------
// Checked arithmetic and indexing

static_assert(vyk_platform::checkedAdd(kMax - 1, std::size_t{1}) == kMax);
// At the boundary the helpers must return a value rather than panic, and must do so in a constant
// expression.
static_assert(vyk_platform::checkedSub(std::size_t{3}, std::size_t{3}) == 0);
// kMax is 2^64 - 1, so kMax / 4 is 2^62 - 1 and times 4 gives 2^64 - 4, which is kMax - 3, the
// largest multiple of 4 that fits.
static_assert(vyk_platform::checkedMul(kMax / 4, std::size_t{4}) == kMax - 3);

// Each call is one step past its bound; the ^ anchors the panic text at the start of the child's
// stderr.
TEST(CheckedArithmeticDeathTest, WrapAroundStops) {
    volatile std::size_t max = kMax;  // keeps the operands out of constant folding
    // A uint64_t operand exercises the helpers with a second integer type.
    volatile std::uint64_t zero = 0;
    EXPECT_DEATH((void)vyk_platform::checkedAdd(std::size_t{max}, std::size_t{1}),
                 "^panic: integer overflow\n");
    EXPECT_DEATH((void)vyk_platform::checkedSub(std::uint64_t{zero}, std::uint64_t{1}),
                 "^panic: integer overflow\n");
    // (kMax / 4 + 1) * 4 is 2^64, overflowing by exactly one.
    EXPECT_DEATH((void)vyk_platform::checkedMul(std::size_t{max / 4 + 1}, std::size_t{4}),
                 "^panic: integer overflow\n");
}

TEST(CheckedIndexTest, ReadsAndWritesWithinLength) {
    std::array<int, 3> a = {1, 2, 3};
    std::span<int> s(a);
    // at returns a reference into the span, so this write lands in a.
    vyk_platform::at(s, 2) = 7;
    EXPECT_EQ(a[2], 7);
    EXPECT_EQ(vyk_platform::at(std::span<const int>(a), 0), 1);
}

// An index equal to the length is already out, an empty span rejects index 0, and the largest
// values print in full decimal.
TEST(CheckedIndexDeathTest, IndexAtLengthStopsWithIndexAndLength) {
    std::array<int, 3> a = {1, 2, 3};
    EXPECT_DEATH((void)vyk_platform::at(std::span<int>(a), 3),
                 "^panic: index out of bounds: index 3, len 3\n");
    EXPECT_DEATH((void)vyk_platform::at(std::span<int>(), 0),
                 "^panic: index out of bounds: index 0, len 0\n");
    EXPECT_DEATH(
        vyk_platform::checkIndex(kMax, kMax),
        "^panic: index out of bounds: index 18446744073709551615, len 18446744073709551615\n");
}

// ---------------------------------------------------------------------------------------------
// Panic and stack trace

[[gnu::noinline]] void overflowingCheck() {
    // volatile stops the overflow from being caught at compile time, so the panic happens at run
    // time inside this frame, which noinline keeps in the trace.
    volatile std::size_t max = kMax;
    (void)vyk_platform::checkedAdd(std::size_t{max}, std::size_t{1});
}

// The trace must name the function and its source file, not just addresses.
TEST(PanicDeathTest, TraceNamesThePanickingFunction) {
    EXPECT_DEATH(overflowingCheck(),
                 AllOf(HasSubstr("panic: integer overflow\nstack trace:\n"),
                       HasSubstr("in overflowingCheck"), HasSubstr("test_platform.cpp:")));
}

TEST(PanicDeathTest, TraceWorksInAStaticBinary) {
    const char* const probe = VYK_PANIC_PROBE;  // empty where static linking is off
    // An empty probe path means the static probe was not built, so the test is skipped rather than
    // failed.
    if (*probe == '\0') GTEST_SKIP() << "no static probe: VYK_STATIC_SELFCHECK is OFF";
    // The probe is linked -static and panics from probeIndexStop with index argc + 4 = 5.
    EXPECT_EXIT(execl(probe, probe, static_cast<char*>(nullptr)),
                ::testing::KilledBySignal(SIGABRT),
                AllOf(HasSubstr("panic: index out of bounds: index 5, len 3\nstack trace:\n"),
                      HasSubstr("in probeIndexStop"), HasSubstr("panic_probe.cpp:")));
}

TEST(PanicDeathTest, TraceNamesCodeWithoutDebugInfo) {
    // The probe is built -O2 -g0: its own frames come from the symbol table, with no file or
    // line, while vyk's keep theirs. argc + 1 = 2 distances are asked for, with room for one.
    EXPECT_EXIT(
        execl(VYK_RELEASE_PROBE, VYK_RELEASE_PROBE, static_cast<char*>(nullptr)),
        ::testing::KilledBySignal(SIGABRT),
        AllOf(HasSubstr("panic: index out of bounds: index 1, len 1\nstack trace:\n"),
              HasSubstr("in vyk_jobs::computeFsDistanceBatch("), HasSubstr("vyk_jobs.cpp:"),
              HasSubstr(" in measureTooFew(unsigned long)\n  0x"), HasSubstr(" in main\n  0x"),
              Not(HasSubstr("release_probe.cpp")), Not(HasSubstr(" in ??"))));
}

// ---------------------------------------------------------------------------------------------
// Assertions

TEST(AssertionDeathTest, NegativeToleranceStops) {
    // A negative tolerance panics instead of failing the check, for both the f64 and the f32
    // overload.
    EXPECT_DEATH(vyk_platform::expectApproxEqAbs(1.0, 1.0, -1.0),
                 "^panic: negative tolerance given to a tolerance assertion\n");
    EXPECT_DEATH(vyk_platform::expectApproxEqAbs(1.0f, 1.0f, -0.5f),
                 "^panic: negative tolerance given to a tolerance assertion\n");
}

// Whether expectApproxEqAbs(expected, actual, tolerance) passes.
template <class F>
bool approxPasses(F expected, F actual, F tolerance) {
    // A thrown CheckFailure becomes false; its error code is checked too, so any other error shows
    // as a test failure.
    try {
        vyk_platform::expectApproxEqAbs(expected, actual, tolerance);
        return true;
    } catch (const vyk_platform::CheckFailure& f) {
        EXPECT_EQ(f.error, vyk_platform::TestExpectedApproxEqAbs);
        return false;
    }
}

TEST(AssertionTest, ToleranceRules) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double expected, actual, tolerance;
        bool passes;
    };
    const Row rows[] = {
        {1.0, 1.0, 0.0, true},     // equal values pass with no tolerance
        {0.0, -0.0, 0.0, true},    // the zeros are equal
        {inf, inf, 0.0, true},     // equal infinities pass although inf - inf is NaN
        {inf, -inf, 1e30, false},  // the difference is infinite, not within
        {1.0, 1.5, 0.5, true},     // the bound is inclusive
        {nan, nan, 1.0, false},    // a NaN never passes, not even against itself
        {1.0, nan, inf, false},   {nan, 1.0, inf, false},
        {1.0, 2.0, nan, false},  // a NaN tolerance admits only equal values
        {1.0, 1.0, nan, true},
    };
    // Every row is run in both widths; all its values are exact in float, so the verdict must be
    // the same.
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.expected << ", " << r.actual << ", " << r.tolerance);
        EXPECT_EQ(approxPasses(r.expected, r.actual, r.tolerance), r.passes);
        EXPECT_EQ(approxPasses(static_cast<float>(r.expected), static_cast<float>(r.actual),
                               static_cast<float>(r.tolerance)),
                  r.passes);
    }
    // Just beyond the bound.
    EXPECT_FALSE(approxPasses(1.0, 1.5000000000000002, 0.5));
    // 1.50000012f is the float just above 1.5, so the difference exceeds 0.5 by one float step.
    EXPECT_FALSE(approxPasses(1.0f, 1.50000012f, 0.5f));
    // The f32 assertion subtracts in f32: 16777216 - -1 rounds to 16777216, within. In f64 the
    // difference is 16777217, beyond.
    EXPECT_TRUE(approxPasses(16777216.0f, -1.0f, 16777216.0f));
    EXPECT_FALSE(approxPasses(16777216.0, -1.0, 16777216.0));
}

TEST(AssertionTest, TruthAssertion) {
    EXPECT_NO_THROW(vyk_platform::expect(true));
    // The recorded location is the caller's: __LINE__ - 5 below is the line of expect(false).
    try {
        vyk_platform::expect(false);
        ADD_FAILURE() << "a false truth assertion returned";
    } catch (const vyk_platform::CheckFailure& f) {
        EXPECT_EQ(f.error, vyk_platform::TestUnexpectedResult);
        EXPECT_THAT(f.where.file_name(), HasSubstr("test_platform.cpp"));
        EXPECT_EQ(f.where.line(), static_cast<unsigned>(__LINE__ - 5));
    }
}

TEST(AssertionTest, RecorderSeesEachAssertionBeforeItEnds) {
    using vyk_platform::AssertionRecord;
    using Kind = AssertionRecord::Kind;
    std::array<AssertionRecord, 2> records{};
    vyk_platform::AssertionRecorder recorder{records};
    // Set by hand here, so the test must clear it itself before records goes out of scope.
    vyk_platform::setAssertionRecorder(&recorder);
    vyk_platform::expect(true);
    // The failing f32 assertion is recorded, with its operands widened to double, before it
    // throws.
    EXPECT_ANY_THROW(vyk_platform::expectApproxEqAbs(1.0f, 1.5f, 0.25f));
    EXPECT_ANY_THROW(vyk_platform::expect(false));  // beyond the span: counted only
    // After clearing, assertions no longer reach the recorder, so count stays 3.
    vyk_platform::setAssertionRecorder(nullptr);
    vyk_platform::expect(true);  // not recorded

    EXPECT_EQ(recorder.count, 3u);
    EXPECT_EQ(records[0].kind, Kind::truth);
    EXPECT_TRUE(records[0].passed);
    EXPECT_EQ(records[1].kind, Kind::approxF32);
    // 1.0f, 1.5f and 0.25f are exact in both widths, so == against the double literals is exact.
    EXPECT_EQ(records[1].expected, 1.0);
    EXPECT_EQ(records[1].actual, 1.5);
    EXPECT_EQ(records[1].tolerance, 0.25);
    EXPECT_FALSE(records[1].passed);
}

// ---------------------------------------------------------------------------------------------
// The runner

// Runs the tables, returning the exit status and what the runner printed.
std::pair<int, std::string> run(std::span<const std::span<const NamedCheck>> tables) {
    char* buf = nullptr;
    std::size_t len = 0;
    // open_memstream writes into a malloc'd buffer whose pointer and length are valid only after
    // fflush or fclose, hence the fclose before the string is built and the free after it.
    std::FILE* out = open_memstream(&buf, &len);
    const int status = vyk_platform::runChecks(tables, out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return {status, text};
}

void passes() { vyk_platform::expect(true); }
// Each failing check stands on the line after its constant, which the runner must report.
constexpr int kTruthLine = __LINE__ + 1;
// The condition is false at run time, so the truth assertion fails on this line.
void failsTruth() { vyk_platform::expect(1 + 1 == 3); }
constexpr int kApproxLine = __LINE__ + 1;
// 0.1 + 0.2 is 0.30000000000000004, about 5.6e-17 from 0.3, which is beyond 1e-17.
void failsApprox() { vyk_platform::expectApproxEqAbs(0.1 + 0.2, 0.3, 1e-17); }
constexpr int kApproxF32Line = __LINE__ + 1;
// The difference 0.5 is beyond 0.25.
void failsApproxF32() { vyk_platform::expectApproxEqAbs(1.0f, 1.5f, 0.25f); }
void skips() { vyk_platform::skipCheck(); }
// Given back by the test after the runner has seen the leaks.
void* g_leaked = nullptr;
void* g_leaked_empty = nullptr;
void leaks() { g_leaked = vyk_platform::testingAllocator().allocate(24); }
// A zero-byte allocation is still a block the runner must see returned.
void leaksEmptyBlock() { g_leaked_empty = vyk_platform::testingAllocator().allocate(0); }
void givesBack() {
    std::pmr::memory_resource& a = vyk_platform::testingAllocator();
    // Allocated and returned with the same size, so this check leaks nothing.
    a.deallocate(a.allocate(64), 64);
}

TEST(RunnerTest, LinesCountsAndStatus) {
    // Numbering runs across both tables, so the second table's checks are 3/9 to 9/9.
    const NamedCheck first[] = {{"m.test.passes", passes}, {"m.test.truth", failsTruth}};
    // A truth failure both before and after tolerance failures: its line carries no detail of
    // theirs.
    const NamedCheck second[] = {
        {"m.test.approx", failsApprox},
        {"m.test.approx f32", failsApproxF32},
        {"m.test.truth after approx", failsTruth},
        {"m.test.skips", skips},
        {"m.test.leaks", leaks},
        {"m.test.leaks an empty block", leaksEmptyBlock},
        {"m.test.gives back", givesBack},
    };
    const std::array<std::span<const NamedCheck>, 2> tables = {first, second};
    const auto [status, text] = run(tables);
    // Status is 1 because at least one check failed.
    EXPECT_EQ(status, 1);

    // Uses the same __FILE__ as the failing functions, so the reported path matches.
    const auto at = [](int line) {
        return "    at " + std::string(__FILE__) + ":" + std::to_string(line) + "\n";
    };
    std::string expected = "1/9 m.test.passes...OK\n";
    expected += "2/9 m.test.truth...FAIL (TestUnexpectedResult)\n" + at(kTruthLine);
    expected += "3/9 m.test.approx...FAIL (TestExpectedApproxEqAbs)\n";
    // The detail line prints actual, tolerance and expected in shortest round-trip form.
    expected += "actual 0.3, not within absolute tolerance 1e-17 of expected 0.30000000000000004\n";
    expected += at(kApproxLine);
    expected += "4/9 m.test.approx f32...FAIL (TestExpectedApproxEqAbs)\n";
    expected += "actual 1.5, not within absolute tolerance 0.25 of expected 1\n";
    expected += at(kApproxF32Line);
    // The same truth failure after tolerance failures must not carry their detail line.
    expected += "5/9 m.test.truth after approx...FAIL (TestUnexpectedResult)\n" + at(kTruthLine);
    expected += "6/9 m.test.skips...SKIP\n";
    expected += "7/9 m.test.leaks...FAIL (leaked 24 bytes in 1 blocks)\n";
    // A block held is a leak even when it holds no bytes.
    expected += "8/9 m.test.leaks an empty block...FAIL (leaked 0 bytes in 1 blocks)\n";
    expected += "9/9 m.test.gives back...OK\n";
    // passes and gives back pass; truth, approx, approx f32, truth after approx and both leaks
    // fail; skips is skipped.
    expected += "2 passed, 6 failed, 1 skipped\n";
    EXPECT_EQ(text, expected);
    std::pmr::new_delete_resource()->deallocate(g_leaked, 24);
    std::pmr::new_delete_resource()->deallocate(g_leaked_empty, 0);
}

TEST(RunnerTest, StatusOneForAnyFailureElseZero) {
    struct Row {
        std::vector<NamedCheck> checks;
        int status;
        const char* summary;
    };
    // A skip alone leaves status 0; one failure among passes and skips makes it 1.
    const Row rows[] = {
        {{{"m.test.passes", passes}, {"m.test.skips", skips}}, 0, "1 passed, 0 failed, 1 skipped"},
        {{{"m.test.passes", passes}, {"m.test.truth", failsTruth}, {"m.test.skips", skips}},
         1,
         "1 passed, 1 failed, 1 skipped"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.summary);
        const std::array<std::span<const NamedCheck>, 1> tables = {r.checks};
        const auto [status, text] = run(tables);
        EXPECT_EQ(status, r.status);
        // The summary must be the last line and preceded by a line break.
        EXPECT_THAT(text, ::testing::EndsWith("\n" + std::string(r.summary) + "\n"));
    }
}

// Any command-line argument is refused with usage on stderr and status 2, before any check runs.
TEST(RunnerTest, AnyArgumentGetsUsageAndStatusTwo) {
    const NamedCheck table[] = {{"m.test.passes", passes}};
    const std::array<std::span<const NamedCheck>, 1> tables = {table};
    char name[] = "vyk_selfcheck";
    char arg[] = "--verbose";
    char* argv[] = {name, arg, nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = vyk_platform::checkMain(2, argv, tables);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_THAT(err, ::testing::StartsWith("usage: vyk_selfcheck"));
    EXPECT_EQ(out, "");  // no check ran
}

// Goes through overflowingCheck so the trace has a known frame to look for.
void panics() { overflowingCheck(); }

// A panic aborts the process mid-run: the progress line is cut off after the check's name, no
// later check runs and no summary is printed.
TEST(RunnerDeathTest, PanicInACheckAbortsWithoutSummary) {
    const NamedCheck table[] = {
        {"m.test.passes", passes}, {"m.test.panics", panics}, {"m.test.never runs", passes}};
    const std::array<std::span<const NamedCheck>, 1> tables = {table};
    // The runner writes to stderr so the death test can match its output.
    EXPECT_EXIT(
        vyk_platform::runChecks(tables, stderr), ::testing::KilledBySignal(SIGABRT),
        AllOf(HasSubstr("1/3 m.test.passes...OK\n2/3 m.test.panics...panic: integer overflow\n"),
              HasSubstr("in overflowingCheck"), Not(HasSubstr("never runs")),
              Not(HasSubstr("passed,"))));
}

}  // namespace
