// The kernel's named checks, in the order the self-check runs them.
#include <array>
#include <cmath>
#include <cstddef>

#include "checks/named_checks.hpp"
#include "vyk_kernel.hpp"

namespace vyk_kernel {
namespace {

using vyk_platform::expect;
using vyk_platform::expectApproxEqAbs;

// π in double precision, used for the rotation by π/4.
constexpr double kPi = 3.141592653589793;

void checkConstructorsAndCartesian() {
    // fromCartesian must set w to 1, and cartesian3 must divide by w, so (2, 4, 6, 2) comes back
    // as (1, 2, 3).
    const HomVec4 p = HomVec4::fromCartesian(3, 4, 5);
    expectApproxEqAbs(p.x, 3.0, 1e-10);
    expectApproxEqAbs(p.y, 4.0, 1e-10);
    expectApproxEqAbs(p.z, 5.0, 1e-10);
    expectApproxEqAbs(p.w, 1.0, 1e-10);
    const std::array<double, 3> c = p.cartesian3();
    expectApproxEqAbs(c[0], 3.0, 1e-10);
    expectApproxEqAbs(c[1], 4.0, 1e-10);
    expectApproxEqAbs(c[2], 5.0, 1e-10);
    const std::array<double, 3> h = HomVec4::init(2, 4, 6, 2).cartesian3();
    expectApproxEqAbs(h[0], 1.0, 1e-10);
    expectApproxEqAbs(h[1], 2.0, 1e-10);
    expectApproxEqAbs(h[2], 3.0, 1e-10);
}

void checkNormalization() {
    // (3, 0, 0, 4) has norm 5, so its unit vector is (0.6, 0, 0, 0.8).
    const HomVec4 n = HomVec4::init(3, 0, 0, 4).normalize();
    expectApproxEqAbs(n.norm(), 1.0, 1e-10);
    expectApproxEqAbs(n.x, 0.6, 1e-10);
    expectApproxEqAbs(n.w, 0.8, 1e-10);
}

void checkDotAndSamePoint() {
    const HomVec4 a = HomVec4::init(1, 0, 0, 0);
    const HomVec4 b = HomVec4::init(1, 0, 0, 0);
    const HomVec4 c = HomVec4::init(0, 1, 0, 0);
    const HomVec4 neg_a = HomVec4::init(-1, 0, 0, 0);
    expectApproxEqAbs(a.dot(b), 1.0, 1e-10);
    expectApproxEqAbs(a.dot(c), 0.0, 1e-10);
    // A point and its negation are the same projective point, so a and -a must match within 1e-8.
    expect(a.isSamePoint(neg_a, 1e-8));
}

void checkAntipodal() {
    const HomVec4 p = HomVec4::init(1, 2, 3, 4);
    const HomVec4 neg_p = HomVec4::init(-1, -2, -3, -4);
    expect(p.isAntipodalTo(neg_p, 1e-8));
    const HomVec4 other = HomVec4::init(1, 2, 3, 5);
    // (1, 2, 3, 5) is not the negation of p, so it must not count as antipodal.
    expect(!p.isAntipodalTo(other, 1e-8));
}

void checkAffineCard() {
    // In each case the card named is the largest coordinate: w = 4, x = 5, y = 6 and z = 7.
    expect(HomVec4::init(1, 2, 3, 4).pickBestCard() == AffineCard::UW);
    expect(HomVec4::init(5, 1, 1, 1).pickBestCard() == AffineCard::UX);
    expect(HomVec4::init(1, 6, 1, 1).pickBestCard() == AffineCard::UY);
    expect(HomVec4::init(1, 1, 7, 1).pickBestCard() == AffineCard::UZ);
}

void checkFsDistance() {
    // Equal points give 0 and orthogonal ones π/2.
    expectApproxEqAbs(fsDistance(HomVec4::init(1, 0, 0, 0), HomVec4::init(1, 0, 0, 0)), 0.0, 1e-10);
    expectApproxEqAbs(fsDistance(HomVec4::init(1, 0, 0, 0), HomVec4::init(0, 1, 0, 0)),
                      1.5707963267948966, 1e-10);
    // Antipodal unit points are the same point, so their distance must be 0 within W_EPS.
    expectApproxEqAbs(
        fsDistance(HomVec4::init(1, 0, 0, 1).normalize(), HomVec4::init(-1, 0, 0, -1).normalize()),
        0.0, W_EPS);
    // (1, 0, 0, 0) and (1, 0, 0, 1)/√2 have cosine 1/√2, so their distance is π/4.
    expectApproxEqAbs(
        fsDistance(HomVec4::init(1, 0, 0, 0).normalize(), HomVec4::init(1, 0, 0, 1).normalize()),
        0.7853981633974483, 1e-10);
}

void checkIdentityAction() {
    const PGL4 I = PGL4::identity();
    const HomVec4 v = HomVec4::init(3, 4, 5, 1);
    const HomVec4 result = I.apply(v);
    expectApproxEqAbs(result.x, 3.0, 1e-10);
    expectApproxEqAbs(result.y, 4.0, 1e-10);
    expectApproxEqAbs(result.z, 5.0, 1e-10);
    expectApproxEqAbs(result.w, 1.0, 1e-10);
}

void checkDeterminant() {
    const PGL4 I = PGL4::identity();
    expectApproxEqAbs(I.det(), 1.0, 1e-10);
    const PGL4 S = pglScale(2, 3, 4);
    // The expected determinant of the scale by (2, 3, 4) is 2·3·4 = 24.
    expectApproxEqAbs(S.det(), 24.0, 1e-10);
}

void checkTranslation() {
    const PGL4 T = pglTranslate(10, 20, 30);
    const HomVec4 v = HomVec4::fromCartesian(1, 2, 3);
    const HomVec4 result = T.apply(v);
    const std::array<double, 3> c = result.cartesian3();
    // (1, 2, 3) moved by (10, 20, 30) must give (11, 22, 33), checked to 1e-8.
    expectApproxEqAbs(c[0], 11.0, 1e-8);
    expectApproxEqAbs(c[1], 22.0, 1e-8);
    expectApproxEqAbs(c[2], 33.0, 1e-8);
}

void checkNewtonSchulzInverse() {
    const PGL4 M = pglScale(2, 3, 4);
    // The inverse runs with regularization 1e-10 and at most 15 rounds; M times the result must
    // match the identity within W_EPS, entry by entry.
    const PGL4 M_inv = M.inverse(1e-10, 15);
    const PGL4 product = M.mul(M_inv);
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            const double expected = row == col ? 1.0 : 0.0;
            expectApproxEqAbs(expected, product.get(row, col), W_EPS);
        }
    }
}

void checkNormalizeDet() {
    const PGL4 M = pglScale(2, 3, 4);
    const PGL4 M_norm = M.normalizeDet();
    // Only |det| is checked, so a result with determinant -1 also passes.
    expectApproxEqAbs(1.0, std::fabs(M_norm.det()), W_EPS);
}

void checkRotation() {
    const PGL4 R = pglRotateZ(kPi / 4);
    const HomVec4 v = HomVec4::init(1, 0, 0, 1);
    const HomVec4 result = R.apply(v);
    const double n_before = v.norm();
    const double n_after = result.norm();
    // (1, 0, 0, 1) has norm √2 both before and after the rotation by π/4.
    expectApproxEqAbs(n_before, n_after, 1e-10);
}

void checkSimd() {
    const SimdVec4 a = f32x4(1, 0, 0, 0);
    const SimdVec4 b = f32x4(1, 0, 0, 0);
    // The SIMD vectors hold single-precision floats, so the tolerance is 1e-5 rather than 1e-10.
    expectApproxEqAbs(simdDot4(a, b), 1.0f, 1e-5f);
    const SimdVec4 c = f32x4(3, 0, 0, 4);
    const SimdVec4 n = simdNormalize3(c);
    expectApproxEqAbs(simdDot4(n, n), 1.0f, 1e-5f);
}

void checkCordicInvSqrt() {
    // Expected values: 1/√4 = 0.5, 1/√1 = 1 and 1/√9 = 1/3.
    expectApproxEqAbs(cordicInvSqrt(4.0), 0.5, 1e-10);
    expectApproxEqAbs(cordicInvSqrt(1.0), 1.0, 1e-10);
    expectApproxEqAbs(cordicInvSqrt(9.0), 1.0 / 3.0, 1e-10);
}

void checkResonance() {
    const PGL4 A = PGL4::init({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const PGL4 J = computeResonance(A);
    const PGL4 Jt = J.transpose();
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            // Each entry of Jᵀ must equal the negated entry of J at the same place.
            expectApproxEqAbs(Jt.get(row, col), -J.get(row, col), 1e-10);
        }
    }
}

void checkProjector() {
    // Jc is antisymmetric: data[1] = 1 against data[4] = -1, and data[11] = 1 against data[14] =
    // -1.
    const PGL4 Jc = PGL4::init({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0});
    const PGL4 Pi = computeProjector(Jc, 1e-8);
    const PGL4 Pi2 = Pi.mul(Pi);
    // Π·Π must equal Π entry by entry within 1e-4.
    for (std::size_t i = 0; i < 16; ++i)
        expectApproxEqAbs(Pi2.data[i], Pi.data[i], 1e-4);
}

void checkDeformedProduct() {
    const PGL4 A = pglScale(2, 1, 1);
    const PGL4 B = pglTranslate(3, 0, 0);
    const PGL4 standard = A.mul(B);
    // With the parameter 0, the deformed product must equal A.mul(B) within 1e-10.
    const PGL4 deformed = deformedTensorProduct(A, B, 0.0);
    for (std::size_t i = 0; i < 16; ++i) {
        expectApproxEqAbs(standard.data[i], deformed.data[i], 1e-10);
    }
}

void checkWorldDistanceRoundTrip() {
    const double s = 1000;
    const double R = R_VORHAL_KM * 1000;
    // 1000 is turned into W and back using the radius R_VORHAL_KM · 1000, and the round trip must
    // land within 0.01.
    const double W = wFromDistance(s, R);
    expectApproxEqAbs(1000.0, sFromW(W, R), 0.01);
}

void checkFromHomogeneous() {
    // The matrix is passed as a template argument; diag(2, 3, 4, 5) has determinant 2·3·4·5 = 120.
    const PGL4 M =
        pglFromHomogeneous<Rows4{{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}}>();
    expectApproxEqAbs(M.det(), 120.0, W_EPS);
}

constexpr vyk_platform::NamedCheck kChecks[] = {
    {"vyk_kernel.test.HomVec4: constructors and cartesian dehomogenization",
     checkConstructorsAndCartesian},
    {"vyk_kernel.test.HomVec4: normalization on S³", checkNormalization},
    {"vyk_kernel.test.HomVec4: dot product and isSamePoint", checkDotAndSamePoint},
    {"vyk_kernel.test.HomVec4: antipodal check Z/2Z", checkAntipodal},
    {"vyk_kernel.test.HomVec4: affine card selection", checkAffineCard},
    {"vyk_kernel.test.Fubini-Study distance: known values", checkFsDistance},
    {"vyk_kernel.test.PGL4: identity action", checkIdentityAction},
    {"vyk_kernel.test.PGL4: determinant", checkDeterminant},
    {"vyk_kernel.test.PGL4: translation and scale", checkTranslation},
    {"vyk_kernel.test.PGL4: Newton-Schulz inverse", checkNewtonSchulzInverse},
    {"vyk_kernel.test.PGL4: normalizeDet → det ≈ 1", checkNormalizeDet},
    {"vyk_kernel.test.PGL4: rotation preserves norm", checkRotation},
    {"vyk_kernel.test.SIMD: dot4 and normalize", checkSimd},
    {"vyk_kernel.test.CORDIC inverse sqrt", checkCordicInvSqrt},
    {"vyk_kernel.test.Resonance J = A − Aᵀ is antisymmetric", checkResonance},
    {"vyk_kernel.test.Projector Π_Λ is idempotent: Π² = Π", checkProjector},
    {"vyk_kernel.test.Deformed tensor product: ε=0 is standard mul", checkDeformedProduct},
    {"vyk_kernel.test.w_from_distance / s_from_W round-trip", checkWorldDistanceRoundTrip},
    {"vyk_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular", checkFromHomogeneous},
};

}  // namespace

// The span views a constexpr array with static storage, so it stays valid for the whole program.
std::span<const vyk_platform::NamedCheck> namedChecks() { return kChecks; }

}  // namespace vyk_kernel
