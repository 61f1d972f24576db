#include "vyk_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vyk_jobs {
namespace {

using vyk_platform::checkIndex;

// The index check of one statement; compiled out where the lengths are known to suffice.
template <bool kChecked>
void check(std::size_t i, std::size_t len) {
    if constexpr (kChecked) checkIndex(i, len);
}

// The batch frame. The lengths are compared once for the whole range, which gives the first
// element that some slice is too short for; up to it the elements run unchecked. That element,
// if any, runs with every statement checked, so the program stops exactly where the one-by-one
// walk would, with the same writes done before it. Each Element has safeEnd(end), the first
// index that a slice is too short for (or end), and step<kChecked>(i), the statements of one
// element in order. An Element may also have disjoint(start, end), true when its outputs over
// [start, end) cannot change what step<false, true>(i) reads ahead of the one-by-one order.
template <class Element>
void walk(const Element& element, std::size_t start, std::size_t end) {
    // Computed first: end < start stops here, before any length is compared.
    (void)vyk_platform::checkedSub(end, start);
    const std::size_t fast_end = std::max(start, element.safeEnd(end));
    if constexpr (requires { element.disjoint(start, fast_end); }) {
        if (start < fast_end && element.disjoint(start, fast_end)) {
            for (std::size_t i = start; i < fast_end; ++i)
                element.template step<false, true>(i);
            start = fast_end;
        }
    }
    // Two elements a turn: the transform batch's body is short enough for the loop's own
    // counting to show.
#pragma GCC unroll 2
    for (std::size_t i = start; i < fast_end; ++i)
        element.template step<false>(i);
    if (fast_end < end) element.template step<true>(fast_end);  // stops the program
}

// Whether the bytes [a + first * sizeof(A), a + last * sizeof(A)) and the same of b overlap.
template <class A, class B>
bool overlap(const A* a, const B* b, std::size_t first, std::size_t last) {
    const auto a_lo = reinterpret_cast<std::uintptr_t>(a + first);
    const auto a_hi = reinterpret_cast<std::uintptr_t>(a + last);
    const auto b_lo = reinterpret_cast<std::uintptr_t>(b + first);
    const auto b_hi = reinterpret_cast<std::uintptr_t>(b + last);
    return a_lo < b_hi && b_lo < a_hi;
}

struct FsDistanceElement {
    FsDistanceBatchParams p;

    std::size_t safeEnd(std::size_t end) const {
        return std::min({end, p.distances.size(), p.positions_a.size(), p.positions_b.size()});
    }
    template <bool kChecked>
    void step(std::size_t i) const {
        check<kChecked>(i, p.distances.size());
        check<kChecked>(i, p.positions_a.size());
        check<kChecked>(i, p.positions_b.size());
        p.distances.data()[i] =
            vyk_kernel::fsDistance(p.positions_a.data()[i], p.positions_b.data()[i]);
    }
};

struct PglActionElement {
    PglActionBatchParams p;

    std::size_t safeEnd(std::size_t end) const {
        return std::min({end, p.results.size(), p.transforms.size(), p.points.size()});
    }
    template <bool kChecked>
    void step(std::size_t i) const {
        check<kChecked>(i, p.results.size());
        check<kChecked>(i, p.transforms.size());
        check<kChecked>(i, p.points.size());
        // The point is read whole before the result is stored, so results may be points.
        const HomVec4 image = p.transforms.data()[i].apply(p.points.data()[i]);
        // Field by field: copying the whole temporary makes GCC also store it to the stack.
        HomVec4& result = p.results.data()[i];
        result.x = image.x;
        result.y = image.y;
        result.z = image.z;
        result.w = image.w;
    }
};

struct DehomogenizeElement {
    DehomogenizeBatchParams p;

    std::size_t safeEnd(std::size_t end) const {
        return std::min({end, p.homogeneous.size(), p.cartesian_x.size(), p.cartesian_y.size(),
                         p.cartesian_z.size(), p.valid.size()});
    }
    // The fast step reads y before storing x, where the one-by-one walk reads it after; that
    // is the same only when the x slice does not overlap the points. Every other read still
    // follows the stores before it.
    bool disjoint(std::size_t start, std::size_t end) const {
        return !overlap(p.homogeneous.data(), p.cartesian_x.data(), start, end);
    }
    template <bool kChecked, bool kDisjoint = false>
    void step(std::size_t i) const {
        using f64x2 = double __attribute__((vector_size(16)));
        const HomVec4* h = p.homogeneous.data();
        check<kChecked>(i, p.homogeneous.size());
        // w is read once; each coordinate is read by the statement that stores it.
        const double w = h[i].w;
        // Strict and of its own: not W_EPS. A NaN w fails it and is divided by.
        const bool at_infinity = std::fabs(w) < 1e-10;
        // Disjoint slices: x / w and y / w as one two-lane division, taken before any store
        // (the same two IEEE quotients; each lane still divides by w, no reciprocal).
        f64x2 xy_over_w = {0.0, 0.0};
        if constexpr (kDisjoint) xy_over_w = f64x2{h[i].x, h[i].y} / w;

        check<kChecked>(i, p.cartesian_x.size());
        check<kChecked>(i, p.homogeneous.size());
        const double x = h[i].x;
        p.cartesian_x.data()[i] = at_infinity ? x : kDisjoint ? xy_over_w[0] : x / w;

        check<kChecked>(i, p.cartesian_y.size());
        check<kChecked>(i, p.homogeneous.size());
        const double y = h[i].y;
        p.cartesian_y.data()[i] = at_infinity ? y : kDisjoint ? xy_over_w[1] : y / w;

        check<kChecked>(i, p.cartesian_z.size());
        check<kChecked>(i, p.homogeneous.size());
        const double z = h[i].z;
        p.cartesian_z.data()[i] = at_infinity ? z : z / w;

        check<kChecked>(i, p.valid.size());
        p.valid.data()[i] = !at_infinity;
    }
};

}  // namespace

void computeFsDistanceBatch(FsDistanceBatchParams params, std::size_t start, std::size_t end) {
    walk(FsDistanceElement{params}, start, end);
}

void computePglActionBatch(PglActionBatchParams params, std::size_t start, std::size_t end) {
    walk(PglActionElement{params}, start, end);
}

void computeDehomogenizeBatch(DehomogenizeBatchParams params, std::size_t start, std::size_t end) {
    walk(DehomogenizeElement{params}, start, end);
}

}  // namespace vyk_jobs
