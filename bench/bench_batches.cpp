// The three batches against the loops they should cost no more than.
//
// Names are <batch>/<impl>/<elements>. For each batch, `vyk` is the batch call, `plain` an
// unchecked raw-pointer loop of the same arithmetic, `copy` a loop over the same streams without
// the arithmetic (the memory floor), and for the transform batch `eigen` is Eigen's fixed-size
// product over the same arrays. Every variant that computes is checked against the batch, bit for
// bit, before it is timed.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "vyk_jobs.hpp"
#include "vyk_kernel.hpp"

#ifdef VYK_BENCH_EIGEN
#include <Eigen/Core>
#endif

namespace {

using vyk_kernel::HomVec4;
using vyk_kernel::PGL4;

// Reinterprets a double's 64 bits unchanged, so values are compared and combined by bits, not by
// value; for example 0.0 and -0.0 are equal as doubles but have different bits.
std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v); }
double fromBits(std::uint64_t b) { return std::bit_cast<double>(b); }

bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

// True only when all four coordinates have identical bits; unlike ==, a NaN with the same bits
// counts as equal here.
bool sameBits(const HomVec4& a, const HomVec4& b) {
    return sameBits(a.x, b.x) && sameBits(a.y, b.y) && sameBits(a.z, b.z) && sameBits(a.w, b.w);
}

// Inputs are made once per size and shared by every variant, so all of them read the same values.
template <class Batch>
const typename Batch::Inputs& inputsFor(std::size_t n) {
    // There is one map per Batch type, kept for the whole run. A reference returned from it stays
    // valid after later sizes are added, because std::map does not move its nodes on insert.
    static std::map<std::size_t, typename Batch::Inputs> cache;
    auto it = cache.find(n);
    // makeInputs runs only on the first request for a size, so each registered size costs one call
    // however many variants read it.
    if (it == cache.end()) it = cache.emplace(n, Batch::makeInputs(n)).first;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// fs_distance

struct FsDistance {
    // Bytes counted per element: two points read and one distance written.
    static constexpr std::int64_t kBytesPerItem = 2 * sizeof(HomVec4) + sizeof(double);

    struct Inputs {
        std::vector<HomVec4> a, b;
    };
    struct Outputs {
        std::vector<double> d;
        explicit Outputs(std::size_t n) : d(n) {}
    };

    // Pairs whose cosine is spread evenly over [0, 1], so every branch of acos is taken, at
    // random lengths and signs.
    static Inputs makeInputs(std::size_t n) {
        // The seed is fixed, so every run and every variant sees the same pairs. The order of the
        // draws below is part of the data: adding or reordering a draw changes every later pair.
        std::mt19937_64 rng(0xf5d157a9ce000001);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::uniform_real_distribution<double> cosine(0.0, 1.0);
        std::uniform_real_distribution<double> length(0.25, 4.0);
        std::bernoulli_distribution flip(0.5);
        Inputs in{std::vector<HomVec4>(n), std::vector<HomVec4>(n)};
        for (std::size_t i = 0; i < n; ++i) {
            double p[4], q[4];
            for (double& v : p)
                v = gauss(rng);
            for (double& v : q)
                v = gauss(rng);
            // Dividing by the norm makes p a unit vector, whose direction comes from four
            // independent Gaussian draws.
            const double pn = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
            for (double& v : p)
                v /= pn;
            // q made a unit vector orthogonal to p.
            const double pq = p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3];
            for (int k = 0; k < 4; ++k)
                q[k] -= pq * p[k];
            const double qn = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            for (double& v : q)
                v /= qn;
            const double c = cosine(rng);
            // With p and q orthonormal, c·p + s·q is a unit vector whose cosine with p is c; for
            // example c = 0.6 gives s = 0.8.
            const double s = std::sqrt(1.0 - c * c);
            const double la = length(rng);
            // Each branch draws one length. A negative lb flips b's sign, which leaves |cos| and
            // so the distance unchanged. Lengths stay in [0.25, 4), far above the 1e-15 norm
            // threshold.
            const double lb = flip(rng) ? -length(rng) : length(rng);
            in.a[i] = HomVec4::init(la * p[0], la * p[1], la * p[2], la * p[3]);
            in.b[i] = HomVec4::init(lb * (c * p[0] + s * q[0]), lb * (c * p[1] + s * q[1]),
                                    lb * (c * p[2] + s * q[2]), lb * (c * p[3] + s * q[3]));
        }
        return in;
    }

    static void vyk(const Inputs& in, Outputs& out) {
        // Runs the library batch over the index range [0, n) of the three spans in one call.
        vyk_jobs::computeFsDistanceBatch({in.a, in.b, out.d}, 0, in.a.size());
    }

    // noinline keeps the loop a function of its own, so it is not inlined into the caller that
    // times it.
    [[gnu::noinline]] static void plainLoop(const HomVec4* a, const HomVec4* b, double* d,
                                            std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const HomVec4 u = a[i];
            const HomVec4 v = b[i];
            // The explicit parentheses fix the summation order, left to right. Another order can
            // change the last bit and fail the bit-for-bit check against the batch.
            const double n1 = std::sqrt(((u.x * u.x + u.y * u.y) + u.z * u.z) + u.w * u.w);
            const double n2 = std::sqrt(((v.x * v.x + v.y * v.y) + v.z * v.z) + v.w * v.w);
            double r = 0.0;
            // Written as !(n < 1e-15) so that a NaN norm enters the branch; a norm below the
            // threshold leaves the distance at 0.
            if (!(n1 < 1e-15) && !(n2 < 1e-15)) {
                const double dot = ((u.x * v.x + u.y * v.y) + u.z * v.z) + u.w * v.w;
                // fabs makes a point and its negation the same: u = (1,0,0,0) and v = (-1,0,0,0)
                // give dot -1, q = 1 and r = acos(1) = 0.
                const double q = std::fabs(dot) / (n1 * n2);
                // Clamps rounding that pushes q just past 1, where acos would return NaN. A NaN q
                // also fails q < 1.0, so it becomes 1 and r = 0.
                r = std::acos(q < 1.0 ? q : 1.0);
            }
            d[i] = r;
        }
    }
    static void plain(const Inputs& in, Outputs& out) {
        plainLoop(in.a.data(), in.b.data(), out.d.data(), in.a.size());
    }

    // Every field of both points folded by xor into the one f64 stored.
    [[gnu::noinline]] static void copyLoop(const HomVec4* a, const HomVec4* b, double* d,
                                           std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const HomVec4 u = a[i];
            const HomVec4 v = b[i];
            // Every loaded field feeds the stored value, so no load can be dropped, and the loop
            // reads and writes the same bytes as plainLoop.
            d[i] = fromBits(bitsOf(u.x) ^ bitsOf(u.y) ^ bitsOf(u.z) ^ bitsOf(u.w) ^ bitsOf(v.x) ^
                            bitsOf(v.y) ^ bitsOf(v.z) ^ bitsOf(v.w));
        }
    }
    static void copy(const Inputs& in, Outputs& out) {
        copyLoop(in.a.data(), in.b.data(), out.d.data(), in.a.size());
    }

    // Compares only the first expected.d.size() entries; timeVariant builds both Outputs with the
    // same n.
    static bool matches(const Outputs& expected, const Outputs& actual) {
        for (std::size_t i = 0; i < expected.d.size(); ++i)
            if (!sameBits(expected.d[i], actual.d[i])) return false;
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// pgl_action

struct PglAction {
    // Bytes counted per element: one matrix and one point read, one point written.
    static constexpr std::int64_t kBytesPerItem = sizeof(PGL4) + 2 * sizeof(HomVec4);

    struct Inputs {
        std::vector<PGL4> transforms;
        std::vector<HomVec4> points;
    };
    struct Outputs {
        std::vector<HomVec4> results;
        explicit Outputs(std::size_t n) : results(n) {}
    };

    static Inputs makeInputs(std::size_t n) {
        // The seed is fixed, so every variant sees the same inputs. Matrix entries lie in [-2, 2),
        // coordinates in [-10, 10) and weights in [0.5, 2), so w is never zero.
        std::mt19937_64 rng(0xf5d157a9ce000002);
        std::uniform_real_distribution<double> entry(-2.0, 2.0);
        std::uniform_real_distribution<double> coord(-10.0, 10.0);
        std::uniform_real_distribution<double> weight(0.5, 2.0);
        Inputs in{std::vector<PGL4>(n), std::vector<HomVec4>(n)};
        for (std::size_t i = 0; i < n; ++i) {
            for (double& v : in.transforms[i].data)
                v = entry(rng);
            const double x = coord(rng);
            const double y = coord(rng);
            const double z = coord(rng);
            in.points[i] = HomVec4::init(x, y, z, weight(rng));
        }
        return in;
    }

    static void vyk(const Inputs& in, Outputs& out) {
        vyk_jobs::computePglActionBatch({in.transforms, in.points, out.results}, 0,
                                        in.points.size());
    }

    [[gnu::noinline]] static void plainLoop(const PGL4* t, const HomVec4* p, HomVec4* r,
                                            std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // m is read as column-major, with entry (row, k) at m[4k + row], which is the layout
            // Eigen::Matrix4d maps by default.
            const double* m = t[i].data.data();
            const HomVec4 v = p[i];
            double c[4];
            for (std::size_t row = 0; row < 4; ++row)
                c[row] = (((0.0 + m[0 + row] * v.x) + m[4 + row] * v.y) + m[8 + row] * v.z) +
                         m[12 + row] * v.w;
            r[i] = HomVec4::init(c[0], c[1], c[2], c[3]);
        }
    }
    static void plain(const Inputs& in, Outputs& out) {
        plainLoop(in.transforms.data(), in.points.data(), out.results.data(), in.points.size());
    }

    // Each column of the matrix and the point folded by xor into the four f64 stored.
    [[gnu::noinline]] static void copyLoop(const PGL4* t, const HomVec4* p, HomVec4* r,
                                           std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* m = t[i].data.data();
            const HomVec4 v = p[i];
            const double fields[4] = {v.x, v.y, v.z, v.w};
            double c[4];
            for (std::size_t row = 0; row < 4; ++row)
                c[row] = fromBits(bitsOf(m[0 + row]) ^ bitsOf(m[4 + row]) ^ bitsOf(m[8 + row]) ^
                                  bitsOf(m[12 + row]) ^ bitsOf(fields[row]));
            r[i] = HomVec4::init(c[0], c[1], c[2], c[3]);
        }
    }
    static void copy(const Inputs& in, Outputs& out) {
        copyLoop(in.transforms.data(), in.points.data(), out.results.data(), in.points.size());
    }

    static bool matches(const Outputs& expected, const Outputs& actual) {
        for (std::size_t i = 0; i < expected.results.size(); ++i)
            if (!sameBits(expected.results[i], actual.results[i])) return false;
        return true;
    }

#ifdef VYK_BENCH_EIGEN
    // Eigen fuses its multiply-adds explicitly where the target has FMA (-march with FMA), and
    // then fails the check against the batch.
    [[gnu::noinline]] static void eigenLoop(const PGL4* t, const HomVec4* p, HomVec4* r,
                                            std::size_t n) {
        // Maps the raw arrays without copying: t[i].data becomes a column-major 4×4 and the four
        // doubles starting at x become a vector, and the product is written straight into r[i].
        for (std::size_t i = 0; i < n; ++i)
            Eigen::Map<Eigen::Vector4d>(&r[i].x) =
                Eigen::Map<const Eigen::Matrix4d>(t[i].data.data()) *
                Eigen::Map<const Eigen::Vector4d>(&p[i].x);
    }
    static void eigen(const Inputs& in, Outputs& out) {
        eigenLoop(in.transforms.data(), in.points.data(), out.results.data(), in.points.size());
    }

    // Eigen's product starts from the first product, not from +0.0, so a zero may differ in sign.
    static bool sameBitsButZeroSign(double a, double b) {
        // a == 0.0 holds for both +0.0 and -0.0, so zeros may differ only in sign and every other
        // value must match bit for bit.
        return sameBits(a, b) || (a == 0.0 && b == 0.0);
    }
    // Used only for the Eigen variant; the plain variant keeps the strict matches.
    static bool matchesButZeroSign(const Outputs& expected, const Outputs& actual) {
        for (std::size_t i = 0; i < expected.results.size(); ++i) {
            const HomVec4& e = expected.results[i];
            const HomVec4& a = actual.results[i];
            if (!sameBitsButZeroSign(e.x, a.x) || !sameBitsButZeroSign(e.y, a.y) ||
                !sameBitsButZeroSign(e.z, a.z) || !sameBitsButZeroSign(e.w, a.w))
                return false;
        }
        return true;
    }
#endif
};

// ---------------------------------------------------------------------------------------------
// dehomogenize

struct Dehomogenize {
    // Bytes counted per element: one point read, three coordinates and one flag written.
    static constexpr std::int64_t kBytesPerItem =
        sizeof(HomVec4) + 3 * sizeof(double) + sizeof(bool);

    struct Inputs {
        std::vector<HomVec4> homogeneous;
    };
    struct Outputs {
        std::vector<double> x, y, z;
        std::unique_ptr<bool[]> valid;  // not std::vector<bool>, which packs bits
        // The element count, kept beside valid because the bool array does not record its own
        // length.
        std::size_t n;
        // new bool[count]() value-initializes every flag to false.
        explicit Outputs(std::size_t count)
            : x(count), y(count), z(count), valid(new bool[count]()), n(count) {}
    };

    // Mostly finite points of either sign of w; one in sixteen at infinity (w a zero of either
    // sign, or of magnitude below the threshold).
    static Inputs makeInputs(std::size_t n) {
        std::mt19937_64 rng(0xf5d157a9ce000003);
        std::uniform_real_distribution<double> coord(-100.0, 100.0);
        std::uniform_real_distribution<double> weight(0.1, 10.0);
        std::uniform_int_distribution<int> kind(0, 15);
        std::uniform_int_distribution<int> tiny(0, 3);
        std::bernoulli_distribution flip(0.5);
        // All four values are below the 1e-10 threshold in magnitude, so each marks a point at
        // infinity: 0.0, -0.0, 3e-11 and -1e-12.
        const double tiny_w[4] = {0.0, -0.0, 3e-11, -1e-12};
        Inputs in{std::vector<HomVec4>(n)};
        for (std::size_t i = 0; i < n; ++i) {
            const double x = coord(rng);
            const double y = coord(rng);
            const double z = coord(rng);
            // A tiny value is drawn for every point, whether or not it is kept.
            double w = tiny_w[tiny(rng)];
            // kind is 0 for about 1 in 16 points. All the others get |w| in [0.1, 10), above the
            // threshold, with either sign.
            if (kind(rng) != 0) w = flip(rng) ? -weight(rng) : weight(rng);
            in.homogeneous[i] = HomVec4::init(x, y, z, w);
        }
        return in;
    }

    static void vyk(const Inputs& in, Outputs& out) {
        // valid is passed as a span over the raw bool array, with the stored length n.
        vyk_jobs::computeDehomogenizeBatch(
            {in.homogeneous, out.x, out.y, out.z, std::span<bool>(out.valid.get(), out.n)}, 0,
            in.homogeneous.size());
    }

    [[gnu::noinline]] static void plainLoop(const HomVec4* h, double* x, double* y, double* z,
                                            bool* valid, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const double w = h[i].w;
            // fabs makes the threshold symmetric: w = -1e-12 is at infinity, w = -0.1 is not. At
            // infinity the coordinates are kept undivided and the flag is false.
            const bool at_infinity = std::fabs(w) < 1e-10;
            // For a finite point each coordinate is divided by w; for example (2, 4, 6, 2) gives
            // (1, 2, 3).
            x[i] = at_infinity ? h[i].x : h[i].x / w;
            y[i] = at_infinity ? h[i].y : h[i].y / w;
            z[i] = at_infinity ? h[i].z : h[i].z / w;
            valid[i] = !at_infinity;
        }
    }
    static void plain(const Inputs& in, Outputs& out) {
        plainLoop(in.homogeneous.data(), out.x.data(), out.y.data(), out.z.data(), out.valid.get(),
                  out.n);
    }

    // The coordinates copied undivided and the sign of w stored as the flag.
    [[gnu::noinline]] static void copyLoop(const HomVec4* h, double* x, double* y, double* z,
                                           bool* valid, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const HomVec4 v = h[i];
            x[i] = v.x;
            y[i] = v.y;
            z[i] = v.z;
            valid[i] = std::signbit(v.w);
        }
    }
    static void copy(const Inputs& in, Outputs& out) {
        copyLoop(in.homogeneous.data(), out.x.data(), out.y.data(), out.z.data(), out.valid.get(),
                 out.n);
    }

    // Flags are compared as bools and coordinates by bits, so a quotient that differs only in its
    // last bit fails.
    static bool matches(const Outputs& expected, const Outputs& actual) {
        for (std::size_t i = 0; i < expected.n; ++i) {
            if (!sameBits(expected.x[i], actual.x[i]) || !sameBits(expected.y[i], actual.y[i]) ||
                !sameBits(expected.z[i], actual.z[i]) || expected.valid[i] != actual.valid[i])
                return false;
        }
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// Timing

template <class Batch>
using Run = void (*)(const typename Batch::Inputs&, typename Batch::Outputs&);
template <class Batch>
using Matches = bool (*)(const typename Batch::Outputs&, const typename Batch::Outputs&);

// One variant at one size: its output is first compared with the batch's (when matches is given),
// then the variant is timed over the whole array.
template <class Batch>
void timeVariant(benchmark::State& state, Run<Batch> run, Matches<Batch> matches) {
    // state.range(0) is the element count registered with Arg.
    const auto n = static_cast<std::size_t>(state.range(0));
    const typename Batch::Inputs& in = inputsFor<Batch>(n);
    // out is allocated once, outside the timed loop, and overwritten on each iteration, so
    // allocation is not timed.
    typename Batch::Outputs out(n);
    if (matches != nullptr) {
        // The batch writes into its own Outputs, which serves as the reference the variant's out
        // is compared with.
        typename Batch::Outputs expected(n);
        Batch::vyk(in, expected);
        run(in, out);
        // On a mismatch this variant and size report the error instead of a time.
        if (!matches(expected, out)) {
            state.SkipWithError("the results differ from the batch's");
            return;
        }
    }
    for (auto _ : state) {
        run(in, out);
        // Makes the writes to out count as observed, so the compiler cannot discard the stored
        // results.
        benchmark::ClobberMemory();
    }
    // Items are elements: a run at 65536 counts 65536 items per iteration, and bytes are that
    // times the batch's kBytesPerItem.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * Batch::kBytesPerItem);
}

template <class Batch>
void registerVariant(const char* name, Run<Batch> run, Matches<Batch> matches) {
    // Each variant runs at 1024, 65536 and 1048576 elements and reports in microseconds; the
    // lambda captures both function pointers by value.
    benchmark::RegisterBenchmark(
        name, [run, matches](benchmark::State& state) { timeVariant<Batch>(state, run, matches); })
        ->Arg(1024)
        ->Arg(65536)
        ->Arg(1048576)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    // vyk and copy pass no matches: vyk would be compared with itself and copy computes something
    // else, so only plain and eigen are checked.
    registerVariant<FsDistance>("fs_distance/vyk", FsDistance::vyk, nullptr);
    registerVariant<FsDistance>("fs_distance/plain", FsDistance::plain, FsDistance::matches);
    registerVariant<FsDistance>("fs_distance/copy", FsDistance::copy, nullptr);

    registerVariant<PglAction>("pgl_action/vyk", PglAction::vyk, nullptr);
    registerVariant<PglAction>("pgl_action/plain", PglAction::plain, PglAction::matches);
    registerVariant<PglAction>("pgl_action/copy", PglAction::copy, nullptr);
#ifdef VYK_BENCH_EIGEN
    registerVariant<PglAction>("pgl_action/eigen", PglAction::eigen, PglAction::matchesButZeroSign);
#endif

    registerVariant<Dehomogenize>("dehomogenize/vyk", Dehomogenize::vyk, nullptr);
    registerVariant<Dehomogenize>("dehomogenize/plain", Dehomogenize::plain, Dehomogenize::matches);
    registerVariant<Dehomogenize>("dehomogenize/copy", Dehomogenize::copy, nullptr);

    // All benchmarks are registered before Initialize parses the command line, so filter flags can
    // choose among them.
    benchmark::Initialize(&argc, argv);
    // Any flag Initialize did not recognize is reported, and the program exits with 1 before
    // anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
