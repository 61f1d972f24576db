// vyk_kernel: points and transforms of real projective 3-space, exact to the bit.
//
// Every product, sum and quotient is one IEEE operation, rounded to nearest, in the order
// written: no fused multiply-add (build with -ffp-contract=off), no reassociation, and a division
// is never replaced by a multiplication with a reciprocal. Degenerate input never fails; each
// guard is a strict test against a threshold of its own, and a NaN fails every such test.
// Operations return new values and change no argument, so each is [[nodiscard]]: a call such as
// p.normalize(); on its own does nothing, and the build says so.
#pragma once

// Builds that would not give these results are refused here, before anything else can fail.
#if __cplusplus < 202002L
#error "vyk needs C++20: compile with -std=c++20 or newer"
#elif defined(__FAST_MATH__)
#error "vyk can't be used with -ffast-math: results are exact IEEE arithmetic in a fixed order"
#else

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <experimental/simd>

#include "platform/contract.hpp"

namespace vyk_kernel {

// Magnitude of w below which cartesian3 takes a point to lie at infinity.
inline constexpr double W_EPS = 1e-6;
// World radius in kilometres; the distance conversions take their radius in metres.
inline constexpr double R_VORHAL_KM = 5838.4;

// The affine chart named by its homogeneous coordinate; a two-bit tag in one byte.
enum class AffineCard : std::uint8_t { UW = 0, UX = 1, UY = 2, UZ = 3 };

// ---------------------------------------------------------------------------------------------
// Points

// A homogeneous point: 32 bytes, fields in the order x, y, z, w. Any nonzero multiple names the
// same point; the zero vector names none. Any four values are allowed.
struct HomVec4 {
    double x, y, z, w;

    [[nodiscard]] static constexpr HomVec4 init(double X, double Y, double Z, double W) {
        return {X, Y, Z, W};
    }
    // (x, y, z, 1).
    [[nodiscard]] static constexpr HomVec4 fromCartesian(double cx, double cy, double cz) {
        return {cx, cy, cz, 1.0};
    }
    // (0, 0, 0, 0): the zero vector, not the origin.
    [[nodiscard]] static constexpr HomVec4 zero() { return {0.0, 0.0, 0.0, 0.0}; }

    // ((x·bx + y·by) + z·bz) + w·bw, in this order.
    [[nodiscard]] constexpr double dot(HomVec4 b) const {
        return ((x * b.x + y * b.y) + z * b.z) + w * b.w;
    }
    // sqrt of dot(*this): no scaling, so a square beyond the f64 range gives +inf.
    [[nodiscard]] double norm() const { return std::sqrt(((x * x + y * y) + z * z) + w * w); }
    // Each field divided by the norm; (0, 0, 0, 1) when the norm is below 1e-15. Signs are kept.
    [[nodiscard]] HomVec4 normalize() const;
    // (x/w, y/w, z/w); when |w| < W_EPS, the direction divided by the norm of all four fields,
    // or (0, 0, 0) when that norm is below 1e-15.
    [[nodiscard]] std::array<double, 3> cartesian3() const;

    // True when both norms are at least tol and 1 - |cos| < tol; any tol is accepted.
    [[nodiscard]] bool isSamePoint(HomVec4 b, double tol) const;
    // isSamePoint against -b; always equal to isSamePoint(b, tol).
    [[nodiscard]] bool isAntipodalTo(HomVec4 b, double tol) const;
    // The coordinate of largest magnitude; ties go to the earlier of w, x, y, z, and a NaN
    // magnitude loses every comparison.
    [[nodiscard]] AffineCard pickBestCard() const;
};

// Fubini-Study distance in radians, always in [0, pi/2] and never NaN; symmetric bit for bit.
// 0 when either norm is below 1e-15 or the cosine is NaN. Inline: it is the distance batch's body.
[[nodiscard]] inline double fsDistance(HomVec4 a, HomVec4 b) {
    const double n1 = a.norm();
    const double n2 = b.norm();
    if (n1 < 1e-15) return 0.0;
    if (n2 < 1e-15) return 0.0;
    const double d = std::fabs(a.dot(b)) / (n1 * n2);
    // Written out rather than std::min(d, 1.0): a NaN d must become 1.
    const double cos_theta = d < 1.0 ? d : 1.0;
    return std::acos(cos_theta);
}
// cos(s / (2R)), unguarded.
[[nodiscard]] double wFromDistance(double s_meters, double R_meters);
// (2R) · acos(W limited to [-1, 1]); a NaN W counts as 1.
[[nodiscard]] double sFromW(double W, double R_meters);

// ---------------------------------------------------------------------------------------------
// Transforms

// A 4x4 transform acting on points as columns: column-major, data[col * 4 + row].
// Any sixteen values are allowed.
struct PGL4 {
    std::array<double, 16> data;

    // The sixteen values in storage order, unchanged.
    [[nodiscard]] static constexpr PGL4 init(const std::array<double, 16>& values) {
        return {values};
    }
    // A copy of one read-only constant.
    [[nodiscard]] static constexpr PGL4 identity();
    // m[row][col], moved bit for bit into column-major storage.
    [[nodiscard]] static constexpr PGL4 fromRowMajor(const std::array<std::array<double, 4>, 4>& m);

    // Entry col * 4 + row. Only the combined index is checked: it must be below 16, so get(4, 0)
    // reads entry 4 while get(0, 4) stops the program.
    [[nodiscard]] constexpr double get(std::size_t row, std::size_t col) const {
        return data[index(row, col)];
    }
    constexpr void set(std::size_t row, std::size_t col, double val) {
        data[index(row, col)] = val;
    }

    // The image of v: component r is (((0 + M(r,0)·x) + M(r,1)·y) + M(r,2)·z) + M(r,3)·w.
    // Never -0.0; nothing is divided by w.
    [[nodiscard]] HomVec4 apply(HomVec4 v) const;
    // The product this·b (b acts first); each entry summed from +0.0 in k order, never -0.0.
    [[nodiscard]] constexpr PGL4 mul(const PGL4& b) const;
    // Values moved unchanged, -0.0 and NaN included.
    [[nodiscard]] constexpr PGL4 transpose() const;
    // Cofactor expansion along row 0, ((t0 - t1) + t2) - t3; the rounding is part of the result.
    [[nodiscard]] constexpr double det() const;
    // Newton-Schulz estimate of (this + delta·I)^-1 from X0 = A^T / |A|_F^2; stops once the
    // largest non-NaN entry of |A·X - I| is below 1e-12 (std::fmax from 0: sixteen NaN entries
    // read 0, which stops it), else after max_iter rounds.
    [[nodiscard]] PGL4 inverse(double delta, std::uint32_t max_iter) const;
    // Every entry times |det|^(-1/4); unchanged when |det| < 1e-15.
    [[nodiscard]] PGL4 normalizeDet() const;

  private:
    [[nodiscard]] static constexpr std::size_t index(std::size_t row, std::size_t col) {
        const std::size_t i =
            vyk_platform::checkedAdd(vyk_platform::checkedMul(col, std::size_t{4}), row);
        vyk_platform::checkIndex(i, 16);
        return i;
    }
};

namespace detail {
inline constexpr PGL4 kIdentity = {{1.0, 0.0, 0.0, 0.0,  //
                                    0.0, 1.0, 0.0, 0.0,  //
                                    0.0, 0.0, 1.0, 0.0,  //
                                    0.0, 0.0, 0.0, 1.0}};
}  // namespace detail

constexpr PGL4 PGL4::identity() { return detail::kIdentity; }

constexpr PGL4 PGL4::fromRowMajor(const std::array<std::array<double, 4>, 4>& m) {
    PGL4 r{};
    for (std::size_t col = 0; col < 4; ++col) {
        for (std::size_t row = 0; row < 4; ++row)
            r.data[col * 4 + row] = m[row][col];
    }
    return r;
}

inline HomVec4 PGL4::apply(HomVec4 v) const {
    // Rows 0-1 and rows 2-3 as two-lane vectors: each lane still sums its four products in column
    // order from +0.0, so the bits are those of the scalar loop.
    using f64x2 = double __attribute__((vector_size(16)));
    const double v_comp[4] = {v.x, v.y, v.z, v.w};
    f64x2 lo = {0.0, 0.0};
    f64x2 hi = {0.0, 0.0};
    for (std::size_t col = 0; col < 4; ++col) {
        const f64x2 top = {data[col * 4 + 0], data[col * 4 + 1]};
        const f64x2 bottom = {data[col * 4 + 2], data[col * 4 + 3]};
        lo = lo + top * v_comp[col];
        hi = hi + bottom * v_comp[col];
    }
    return HomVec4::init(lo[0], lo[1], hi[0], hi[1]);
}

constexpr PGL4 PGL4::mul(const PGL4& b) const {
    PGL4 result{};  // built apart from both operands, so m = m.mul(m) is safe
    for (std::size_t col = 0; col < 4; ++col) {
        for (std::size_t row = 0; row < 4; ++row) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 4; ++k)
                sum = sum + get(row, k) * b.get(k, col);
            result.set(row, col, sum);
        }
    }
    return result;
}

constexpr PGL4 PGL4::transpose() const {
    PGL4 result{};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col)
            result.set(row, col, get(col, row));
    }
    return result;
}

constexpr double PGL4::det() const {
    struct m3 {
        // Determinant of m without row r and column c, expanded along its own first row.
        [[nodiscard]] static constexpr double minor(const PGL4& m, std::size_t r, std::size_t c) {
            std::array<std::array<double, 3>, 3> s{};
            std::size_t si = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                if (i == r) continue;
                std::size_t sj = 0;
                for (std::size_t j = 0; j < 4; ++j) {
                    if (j == c) continue;
                    vyk_platform::checkIndex(si, 3);
                    vyk_platform::checkIndex(sj, 3);
                    s[si][sj] = m.get(i, j);
                    sj = sj + 1;
                }
                si = si + 1;
            }
            return (s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
                    s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0])) +
                   s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
        }
    };
    const double t0 = get(0, 0) * m3::minor(*this, 0, 0);
    const double t1 = get(0, 1) * m3::minor(*this, 0, 1);
    const double t2 = get(0, 2) * m3::minor(*this, 0, 2);
    const double t3 = get(0, 3) * m3::minor(*this, 0, 3);
    return ((t0 - t1) + t2) - t3;
}

// ---------------------------------------------------------------------------------------------
// Builders

// The identity with (tx, ty, tz) in column 3.
[[nodiscard]] PGL4 pglTranslate(double tx, double ty, double tz);
// diag(sx, sy, sz, 1).
[[nodiscard]] PGL4 pglScale(double sx, double sy, double sz);
// Turns x toward y by angle radians; cosine taken first, -sin by a sign flip.
[[nodiscard]] PGL4 pglRotateZ(double angle);

// Four rows m[row][col], as fromRowMajor takes them.
using Rows4 = std::array<std::array<double, 4>, 4>;

// A transform from rows fixed when the program is built. A singular matrix (determinant zero or
// NaN, so an all-zero row always) fails the build; at run time it is fromRowMajor(rows).
template <Rows4 rows>
[[nodiscard]] PGL4 pglFromHomogeneous() {
    constexpr double d = PGL4::fromRowMajor(rows).det();
    static_assert(d != 0.0 && d == d, "pglFromHomogeneous: the matrix is singular");
    return PGL4::fromRowMajor(rows);
}

// ---------------------------------------------------------------------------------------------
// Matrix operators

// a - a^T, not halved.
[[nodiscard]] PGL4 computeResonance(const PGL4& a);
// I - (jc^T · X) · jc, X = (jc·jc^T + delta·I).inverse(delta, 8): delta lands on the diagonal
// twice.
[[nodiscard]] PGL4 computeProjector(const PGL4& jc, double delta);
// Entry i: (x·y)[i] + (epsilon · x[i]) · y[i].
[[nodiscard]] PGL4 deformedTensorProduct(const PGL4& x, const PGL4& y, double epsilon);

// ---------------------------------------------------------------------------------------------
// Four-lane f32 vectors and the fast inverse square root

// Four f32 lanes x, y, z, w with lane-wise arithmetic; lane i reads as v[i].
using SimdVec4 = std::experimental::fixed_size_simd<float, 4>;

[[nodiscard]] inline SimdVec4 f32x4(float x, float y, float z, float w) {
    const float lanes[4] = {x, y, z, w};
    return SimdVec4(lanes, std::experimental::element_aligned);
}

// One vector multiply, then ((q0 + q1) + q2) + q3.
[[nodiscard]] inline float simdDot4(SimdVec4 a, SimdVec4 b) {
    const SimdVec4 q = a * b;
    return ((q[0] + q[1]) + q[2]) + q[3];
}

// v divided by its length over all four lanes; (0, 0, 0, 1) when the squared length is below
// 1e-15 in f32.
[[nodiscard]] SimdVec4 simdNormalize3(SimdVec4 v);

// 1/sqrt(x) from the bit-pattern estimate and three Newton steps; relative error below 3.2e-11
// for normal x. +0.0 for x <= 0, a NaN for a NaN.
[[nodiscard]] double cordicInvSqrt(double x);

}  // namespace vyk_kernel

#endif
