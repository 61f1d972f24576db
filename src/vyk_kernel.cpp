#include "vyk_kernel.hpp"

#include <cmath>

namespace vyk_kernel {

// ---------------------------------------------------------------------------------------------
// Points

HomVec4 HomVec4::normalize() const {
    const double n = norm();
    // Strict: a NaN norm goes on and divides.
    if (n < 1e-15) return init(0.0, 0.0, 0.0, 1.0);
    return init(x / n, y / n, z / n, w / n);
}

std::array<double, 3> HomVec4::cartesian3() const {
    if (std::fabs(w) < W_EPS) {
        // At infinity: the direction, scaled by the norm of all four fields (w included).
        const double n = norm();
        if (n < 1e-15) return {0.0, 0.0, 0.0};
        return {x / n, y / n, z / n};
    }
    return {x / w, y / w, z / w};
}

bool HomVec4::isSamePoint(HomVec4 b, double tol) const {
    const double n1 = norm();
    const double n2 = b.norm();
    if (n1 < tol) return false;
    if (n2 < tol) return false;
    // Not limited to 1; a zero product of norms (tol <= 0) gives NaN or inf by IEEE rules.
    const double d = std::fabs(dot(b)) / (n1 * n2);
    return d > 1.0 - tol;
}

bool HomVec4::isAntipodalTo(HomVec4 b, double tol) const {
    // Negation flips sign bits only, so every magnitude below is that of isSamePoint(b, tol).
    return isSamePoint(init(-b.x, -b.y, -b.z, -b.w), tol);
}

AffineCard HomVec4::pickBestCard() const {
    const double aw = std::fabs(w);
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double az = std::fabs(z);
    // Non-strict, so ties go to the earlier coordinate; a NaN loses every comparison.
    if (aw >= ax && aw >= ay && aw >= az) return AffineCard::UW;
    if (ax >= ay && ax >= az) return AffineCard::UX;
    if (ay >= az) return AffineCard::UY;
    return AffineCard::UZ;
}

double wFromDistance(double s_meters, double R_meters) {
    const double t = 2.0 * R_meters;
    const double q = s_meters / t;
    return std::cos(q);
}

double sFromW(double W, double R_meters) {
    // Minimum first, so a NaN W becomes 1; then the maximum with -1.
    const double upper = W < 1.0 ? W : 1.0;
    const double W_clamped = upper > -1.0 ? upper : -1.0;
    const double t = 2.0 * R_meters;
    return t * std::acos(W_clamped);
}

// ---------------------------------------------------------------------------------------------
// Transforms

PGL4 PGL4::inverse(double delta, std::uint32_t max_iter) const {
    const PGL4 I4 = identity();
    PGL4 m_reg = *this;
    for (std::size_t i = 0; i < 4; ++i)
        m_reg.set(i, i, m_reg.get(i, i) + delta);
    const PGL4 mt = m_reg.transpose();

    double norm_sq = 0.0;
    for (std::size_t i = 0; i < 16; ++i)
        norm_sq = norm_sq + m_reg.data[i] * m_reg.data[i];

    // X0 = A^T / |A|_F^2, one division per entry: a reciprocal could overflow where the
    // quotients do not.
    PGL4 x = mt;
    for (std::size_t i = 0; i < 16; ++i)
        x.data[i] = x.data[i] / norm_sq;

    PGL4 mx{};
    for (std::uint32_t count = 0; count < max_iter; ++count) {
        if (count == 0) mx = m_reg.mul(x);  // A·X0; later rounds take it from the round before
        PGL4 two_i_minus_mx = mx;
        for (std::size_t i = 0; i < 16; ++i) {
            two_i_minus_mx.data[i] = 2.0 * I4.data[i] - two_i_minus_mx.data[i];
        }
        x = x.mul(two_i_minus_mx);

        const PGL4 residual_check = m_reg.mul(x);
        // fmax is IEEE maxNum: NaN entries are left out, so an all-NaN A·X reads 0 and stops.
        double residual = 0.0;
        for (std::size_t i = 0; i < 16; ++i) {
            residual = std::fmax(residual, std::fabs(residual_check.data[i] - I4.data[i]));
        }
        if (residual < 1e-12) break;
        mx = residual_check;  // the next round's A·X, of the same X: no need to form it again
    }
    return x;
}

PGL4 PGL4::normalizeDet() const {
    const double d = det();
    if (std::fabs(d) < 1e-15) return *this;
    const double det_scale = std::pow(std::fabs(d), -0.25);
    PGL4 result = *this;
    for (double& entry : result.data)
        entry = entry * det_scale;
    return result;
}

PGL4 pglTranslate(double tx, double ty, double tz) {
    return PGL4::init({1.0, 0.0, 0.0, 0.0,  //
                       0.0, 1.0, 0.0, 0.0,  //
                       0.0, 0.0, 1.0, 0.0,  //
                       tx, ty, tz, 1.0});
}

PGL4 pglScale(double sx, double sy, double sz) {
    return PGL4::init({sx, 0.0, 0.0, 0.0,  //
                       0.0, sy, 0.0, 0.0,  //
                       0.0, 0.0, sz, 0.0,  //
                       0.0, 0.0, 0.0, 1.0});
}

PGL4 pglRotateZ(double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return PGL4::init({c, s, 0.0, 0.0,      //
                       -s, c, 0.0, 0.0,     //
                       0.0, 0.0, 1.0, 0.0,  //
                       0.0, 0.0, 0.0, 1.0});
}

// ---------------------------------------------------------------------------------------------
// Matrix operators

PGL4 computeResonance(const PGL4& a) {
    const PGL4 at = a.transpose();
    PGL4 result;
    for (std::size_t i = 0; i < 16; ++i)
        result.data[i] = a.data[i] - at.data[i];
    return result;
}

PGL4 computeProjector(const PGL4& jc, double delta) {
    const PGL4 I4 = PGL4::identity();
    const PGL4 jct = jc.transpose();
    PGL4 jjt = jc.mul(jct);
    for (std::size_t i = 0; i < 4; ++i)
        jjt.set(i, i, jjt.get(i, i) + delta);
    // inverse adds delta once more: the diagonal inverted is ((jc·jc^T)(i, i) + delta) + delta.
    const PGL4 jjt_inv = jjt.inverse(delta, 8);
    const PGL4 middle = jct.mul(jjt_inv);
    const PGL4 projector_part = middle.mul(jc);
    PGL4 pi_lambda = I4;
    for (std::size_t i = 0; i < 16; ++i) {
        pi_lambda.data[i] = pi_lambda.data[i] - projector_part.data[i];
    }
    return pi_lambda;
}

PGL4 deformedTensorProduct(const PGL4& x, const PGL4& y, double epsilon) {
    const PGL4 linear = x.mul(y);
    PGL4 result = linear;
    for (std::size_t i = 0; i < 16; ++i) {
        result.data[i] = result.data[i] + (epsilon * x.data[i]) * y.data[i];
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Four-lane f32 vectors and the fast inverse square root

SimdVec4 simdNormalize3(SimdVec4 v) {
    const float d = simdDot4(v, v);
    // The threshold is on the squared length, in f32; a NaN d goes on.
    if (d < 1e-15f) return f32x4(0.0f, 0.0f, 0.0f, 1.0f);
    const float inv_len = std::sqrt(d);  // the length itself, not its reciprocal
    return v / SimdVec4(inv_len);
}

double cordicInvSqrt(double x) {
    if (x <= 0.0) return 0.0;
    // A NaN passes the test above; with its sign bit set the estimate below would wrap.
    if (std::isnan(x)) return x;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t magic = 0x5FE6EB50C7B537A9;
    const std::uint64_t y_bits = magic - (bits >> 1);
    double y = std::bit_cast<double>(y_bits);
    const double half_x = 0.5 * x;

    // Three Newton steps, no convergence test.
    double t = half_x * y;
    t = t * y;
    t = 1.5 - t;
    y = y * t;

    t = half_x * y;
    t = t * y;
    t = 1.5 - t;
    y = y * t;

    t = half_x * y;
    t = t * y;
    t = 1.5 - t;
    y = y * t;
    return y;
}

}  // namespace vyk_kernel
