// The content of the named checks: each check's assertions, in order, with their operands bit for
// bit. A check that asserts less (an assertion dropped, a tolerance loosened, a loop cut short, an
// input that proves nothing, a value compared with itself) still passes the self-check, so only
// its recorded assertions show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "checks/named_checks.hpp"
#include "test_support.hpp"

namespace {

using vyk_platform::AssertionRecord;
using Kind = AssertionRecord::Kind;

// One assertion as the check must make it; every one must pass.
struct Assertion {
    // The kind the check must record; when it is truth, the three operands are zero fillers that
    // difference() never compares.
    Kind kind;
    // For tolerance kinds these are compared against the recorded operands with
    // vyk_test::sameBits, so the table's -0.0 entries and last digits count.
    double expected, actual, tolerance;
};

// A truth assertion has no operands, so the zeros only fill the struct.
constexpr Assertion kTruth = {Kind::truth, 0, 0, 0};
constexpr Assertion approx(double expected, double actual, double tolerance) {
    return {Kind::approxF64, expected, actual, tolerance};
}
// The float arguments are widened to double in the brace initialiser, so the row holds exactly the
// double a recorded f32 assertion should hold, e.g. 1e-5f widened rather than the double 1e-5.
constexpr Assertion approxF32(float expected, float actual, float tolerance) {
    return {Kind::approxF32, expected, actual, tolerance};
}

// name must equal a NamedCheck's name exactly; assertions lists them in the order the check makes
// them.
struct Row {
    std::string_view name;
    std::vector<Assertion> assertions;
};

// Taken from the kernel so rows whose check uses W_EPS as tolerance follow its value; it is still
// compared bit for bit with the recorded tolerance.
constexpr double kWEps = vyk_kernel::W_EPS;

// Mostly the computed value is passed as expected and the literal as actual; the rows keep each
// check's own order.
const std::vector<Row>& rows() {
    // Built once on the first call; the returned reference stays valid for the rest of the run.
    static const std::vector<Row> table = {
        {"vyk_jobs.test.Jobs: JobId validity", {kTruth, kTruth}},
        {"vyk_jobs.test.Jobs: JobScheduler init", {kTruth}},
        {"vyk_jobs.test.Jobs: JobScheduler next ID", {kTruth, kTruth}},
        {"vyk_jobs.test.Jobs: FS-distance batch sequential",
         {approx(0, 0, 1e-10), approx(0, 0, 1e-10), approx(0, 0, 1e-10)}},
        {"vyk_jobs.test.Jobs: FS-distance batch between different points",
         {approx(1.5707963267948966, 1.5707963267948966, 1e-10)}},
        {"vyk_jobs.test.Jobs: Dehomogenize batch",
         {kTruth, approx(1, 1, 1e-10), approx(2, 2, 1e-10), approx(3, 3, 1e-10), kTruth,
          approx(1, 1, 1e-10), kTruth}},
        {"vyk_jobs.test.Jobs: PGL action batch",
         {approx(1, 1, 1e-10), approx(2, 2, 1e-10), approx(3, 3, 1e-10), approx(1, 1, 1e-10)}},
        {"vyk_jobs.test.Jobs: parallelFor sequential fallback", {}},
        {"vyk_jobs.test.Jobs: JobResult type", {kTruth, kTruth, kTruth, kTruth}},
        {"vyk_kernel.test.HomVec4: constructors and cartesian dehomogenization",
         {approx(3, 3, 1e-10), approx(4, 4, 1e-10), approx(5, 5, 1e-10), approx(1, 1, 1e-10),
          approx(3, 3, 1e-10), approx(4, 4, 1e-10), approx(5, 5, 1e-10), approx(1, 1, 1e-10),
          approx(2, 2, 1e-10), approx(3, 3, 1e-10)}},
        {"vyk_kernel.test.HomVec4: normalization on S³",
         {approx(1, 1, 1e-10), approx(0.6, 0.6, 1e-10), approx(0.8, 0.8, 1e-10)}},
        {"vyk_kernel.test.HomVec4: dot product and isSamePoint",
         {approx(1, 1, 1e-10), approx(0, 0, 1e-10), kTruth}},
        {"vyk_kernel.test.HomVec4: antipodal check Z/2Z", {kTruth, kTruth}},
        {"vyk_kernel.test.HomVec4: affine card selection", {kTruth, kTruth, kTruth, kTruth}},
        // The computed π/4 comes out as the bits of its literal.
        {"vyk_kernel.test.Fubini-Study distance: known values",
         {approx(0, 0, 1e-10), approx(1.5707963267948966, 1.5707963267948966, 1e-10),
          approx(0, 0, kWEps), approx(0.7853981633974483, 0.7853981633974483, 1e-10)}},
        {"vyk_kernel.test.PGL4: identity action",
         {approx(3, 3, 1e-10), approx(4, 4, 1e-10), approx(5, 5, 1e-10), approx(1, 1, 1e-10)}},
        {"vyk_kernel.test.PGL4: determinant", {approx(1, 1, 1e-10), approx(24, 24, 1e-10)}},
        {"vyk_kernel.test.PGL4: translation and scale",
         {approx(11, 11, 1e-8), approx(22, 22, 1e-8), approx(33, 33, 1e-8)}},
        // The diagonal of M·M_inv falls short of 1 by up to about 1e-10; these are its bits.
        {"vyk_kernel.test.PGL4: Newton-Schulz inverse",
         {approx(1, 0.99999999995, kWEps), approx(0, 0, kWEps), approx(0, 0, kWEps),
          approx(0, 0, kWEps), approx(0, 0, kWEps), approx(1, 0.9999999999666668, kWEps),
          approx(0, 0, kWEps), approx(0, 0, kWEps), approx(0, 0, kWEps), approx(0, 0, kWEps),
          approx(1, 0.9999999999749999, kWEps), approx(0, 0, kWEps), approx(0, 0, kWEps),
          approx(0, 0, kWEps), approx(0, 0, kWEps), approx(1, 0.999999999899999, kWEps)}},
        // |det| of the normalised matrix is 1 up to rounding.
        {"vyk_kernel.test.PGL4: normalizeDet → det ≈ 1", {approx(1, 1.0000000000000002, kWEps)}},
        // Both norms are √2 up to rounding; they come out the same.
        {"vyk_kernel.test.PGL4: rotation preserves norm",
         {approx(1.4142135623730951, 1.4142135623730951, 1e-10)}},
        {"vyk_kernel.test.SIMD: dot4 and normalize",
         {approxF32(1, 1, 1e-5f), approxF32(1, 1, 1e-5f)}},
        {"vyk_kernel.test.CORDIC inverse sqrt",
         {approx(0.49999999998618955, 0.5, 1e-10), approx(0.9999999999723791, 1, 1e-10),
          approx(0.33333333333142373, 1.0 / 3.0, 1e-10)}},
        // Jᵀ(r, c) against −J(r, c), both 3·(r − c); on the diagonal +0 meets −0.
        {"vyk_kernel.test.Resonance J = A − Aᵀ is antisymmetric",
         {approx(0, -0.0, 1e-10), approx(-3, -3, 1e-10), approx(-6, -6, 1e-10),
          approx(-9, -9, 1e-10), approx(3, 3, 1e-10), approx(0, -0.0, 1e-10), approx(-3, -3, 1e-10),
          approx(-6, -6, 1e-10), approx(6, 6, 1e-10), approx(3, 3, 1e-10), approx(0, -0.0, 1e-10),
          approx(-3, -3, 1e-10), approx(9, 9, 1e-10), approx(6, 6, 1e-10), approx(3, 3, 1e-10),
          approx(0, -0.0, 1e-10)}},
        // Π is about 2e-8 on the diagonal and Π² about (2e-8)²; these are their bits.
        {"vyk_kernel.test.Projector Π_Λ is idempotent: Π² = Π",
         {approx(3.9999999069713117e-16, 1.9999999767428278e-08, 1e-4), approx(0, 0, 1e-4),
          approx(0, 0, 1e-4), approx(0, 0, 1e-4), approx(0, 0, 1e-4),
          approx(3.9999999069713117e-16, 1.9999999767428278e-08, 1e-4), approx(0, 0, 1e-4),
          approx(0, 0, 1e-4), approx(0, 0, 1e-4), approx(0, 0, 1e-4),
          approx(3.9999999069713117e-16, 1.9999999767428278e-08, 1e-4), approx(0, 0, 1e-4),
          approx(0, 0, 1e-4), approx(0, 0, 1e-4), approx(0, 0, 1e-4),
          approx(3.9999999069713117e-16, 1.9999999767428278e-08, 1e-4)}},
        {"vyk_kernel.test.Deformed tensor product: ε=0 is standard mul",
         {approx(2, 2, 1e-10), approx(0, 0, 1e-10), approx(0, 0, 1e-10), approx(0, 0, 1e-10),
          approx(0, 0, 1e-10), approx(1, 1, 1e-10), approx(0, 0, 1e-10), approx(0, 0, 1e-10),
          approx(0, 0, 1e-10), approx(0, 0, 1e-10), approx(1, 1, 1e-10), approx(0, 0, 1e-10),
          approx(6, 6, 1e-10), approx(0, 0, 1e-10), approx(0, 0, 1e-10), approx(1, 1, 1e-10)}},
        // The round trip gives 1000 within 0.01; these are its bits.
        {"vyk_kernel.test.w_from_distance / s_from_W round-trip",
         {approx(1000, 999.999992436492, 0.01)}},
        {"vyk_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular",
         {approx(120, 120, kWEps)}},
    };
    return table;
}

// Searches the jobs table before the kernel table and returns the first match, so a name present
// in both resolves to the jobs check; nullptr when neither has it.
const vyk_platform::NamedCheck* findCheck(std::string_view name) {
    for (auto table : {vyk_jobs::namedChecks(), vyk_kernel::namedChecks()}) {
        for (const vyk_platform::NamedCheck& check : table) {
            if (check.name == name) return &check;
        }
    }
    return nullptr;
}

// std::to_chars with no format writes the shortest text that reads back to the same double (0.1 +
// 0.2 gives 0.30000000000000004), and 32 chars holds any double; the returned ptr marks the end,
// so no terminator is needed.
std::string shortest(double d) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

// The trailing return covers a Kind value outside the three enumerators.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::truth:
            return "truth";
        case Kind::approxF64:
            return "f64 tolerance";
        case Kind::approxF32:
            return "f32 tolerance";
    }
    return "unknown kind";
}

// A truth assertion has no operands worth printing, so only its kind is named.
std::string describe(Kind kind, double expected, double actual, double tolerance) {
    if (kind == Kind::truth) return "truth assertion";
    return std::string(kindName(kind)) + " assertion (expected " + shortest(expected) +
           ", actual " + shortest(actual) + ", tolerance " + shortest(tolerance) + ")";
}

// Empty when the recorded assertion is the one the row holds, else what differs.
std::string difference(const Assertion& want, const AssertionRecord& got) {
    std::string what;
    // When the kinds differ the operands are not compared, since they would not mean the same
    // thing.
    if (got.kind != want.kind) {
        what = std::string("kind is ") + kindName(got.kind) + ", not " + kindName(want.kind) + "; ";
    } else if (want.kind != Kind::truth) {
        if (!vyk_test::sameBits(got.expected, want.expected)) what += "expected differs; ";
        if (!vyk_test::sameBits(got.actual, want.actual)) what += "actual differs; ";
        if (!vyk_test::sameBits(got.tolerance, want.tolerance)) what += "tolerance differs; ";
    }
    // A failed record is reported even when its operands match, because every assertion in the
    // table must pass.
    if (!got.passed) what += "it failed; ";
    // An empty string is the only signal of a match; the caller tests what.empty().
    if (what.empty()) return what;
    // The message prints both the recorded and the table's assertion so the differing operand can
    // be read off directly.
    return what + "recorded " + describe(got.kind, got.expected, got.actual, got.tolerance) +
           ", the table holds " + describe(want.kind, want.expected, want.actual, want.tolerance);
}

// Sets a recorder for the life of the object.
class Recording {
  public:
    // setAssertionRecorder returns the recorder it replaces, which is kept so the destructor can
    // put it back, also when a CheckFailure unwinds the scope.
    explicit Recording(vyk_platform::AssertionRecorder& recorder)
        : previous_(vyk_platform::setAssertionRecorder(&recorder)) {}
    ~Recording() { vyk_platform::setAssertionRecorder(previous_); }
    // Copying would restore previous_ twice, so copies are disallowed.
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

  private:
    // May be null when no recorder was set before this one.
    vyk_platform::AssertionRecorder* previous_;
};

// A truth assertion's verdict as the recorder holds it: a false one is recorded as failed, and
// still ends the check.
void truthThenFalsehood() {
    vyk_platform::expect(true);
    // Recorded as failed before the CheckFailure is thrown, so the recorder holds two entries.
    vyk_platform::expect(false);
}

TEST(NamedChecksTest, RecorderHoldsEachTruthVerdict) {
    // Room for four records although only two are expected, so a third, wrong record would still
    // be counted and seen.
    std::array<AssertionRecord, 4> records{};
    vyk_platform::AssertionRecorder recorder{records};
    {
        // Scoped so the recorder is unset again before the records are inspected below.
        const Recording recording(recorder);
        try {
            truthThenFalsehood();
            // Reached only if expect(false) returned instead of throwing.
            ADD_FAILURE() << "a false truth assertion returned";
        } catch (const vyk_platform::CheckFailure& f) {
            EXPECT_EQ(f.error, vyk_platform::TestUnexpectedResult);
        }
    }
    // ASSERT stops the test if the count is wrong, rather than reporting on entries that were
    // never written.
    ASSERT_EQ(recorder.count, 2u);
    EXPECT_EQ(records[0].kind, Kind::truth);
    EXPECT_TRUE(records[0].passed);
    EXPECT_EQ(records[1].kind, Kind::truth);
    EXPECT_FALSE(records[1].passed);
}

TEST(NamedChecksTest, AssertionsAreTheChecksTables) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const vyk_platform::NamedCheck* check = findCheck(row.name);
        if (check == nullptr) {
            ADD_FAILURE() << "no named check has this name";
            continue;
        }
        // 64 slots; the recorder keeps counting past its span but stores only the first 64, so
        // recorder.count may exceed records.size().
        std::array<AssertionRecord, 64> records{};
        vyk_platform::AssertionRecorder recorder{records};
        {
            const Recording recording(recorder);
            try {
                // A failing assertion throws CheckFailure and ends the check, so the records stop
                // at the failing one.
                check->run();
            } catch (const vyk_platform::CheckFailure& f) {
                // The catch reports the error and where it arose, and the comparison below still
                // runs on what was recorded.
                ADD_FAILURE() << "the check ended with " << f.error << " at line " << f.where.line()
                              << ", after " << recorder.count << " assertions";
            }
        }
        const std::size_t made = recorder.count;
        // Only stored entries may be read: with 70 assertions made, stored is 64.
        const std::size_t stored = std::min(made, records.size());
        // Compares the overlap of the recorded and table lists; e.g. 3 made against a row of 4
        // compares 3, and the count check below reports the fourth.
        for (std::size_t i = 0; i < std::min(stored, row.assertions.size()); ++i) {
            SCOPED_TRACE("assertion " + std::to_string(i + 1));
            const std::string what = difference(row.assertions[i], records[i]);
            EXPECT_TRUE(what.empty())
                << "assertion " << i + 1 << " of " << row.assertions.size() << ": " << what;
        }
        // The first extra record is described only when it was stored: a row of 2 with 3 made
        // shows records[2], while a row of 64 with 70 made falls to the count message.
        if (made > row.assertions.size() && row.assertions.size() < stored) {
            const AssertionRecord& extra = records[row.assertions.size()];
            ADD_FAILURE() << "the check made " << made << " assertions, the table holds "
                          << row.assertions.size() << "; the first extra is a "
                          << describe(extra.kind, extra.expected, extra.actual, extra.tolerance);
        } else {
            // Also covers a check that made fewer assertions than its row lists.
            EXPECT_EQ(made, row.assertions.size())
                << "the check made " << made << " assertions, the table holds "
                << row.assertions.size();
        }
    }
}

}  // namespace
