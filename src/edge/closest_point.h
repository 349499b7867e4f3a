// Closest points between a point, a segment or a ray and a segment. One body
// serves every value type: scalar floats in the edge-query programs, detached
// and differentiable Dr.Jit arrays in the edge hierarchy and the scene's
// nearest-edge queries. No branch depends on data, so the routines become
// straight-line arithmetic inside the caller's kernel.
#pragma once

#include <mivo/backend.h>

#include <utility>

namespace mivo::closest {

/// Squared lengths (and determinants, relative to the product of the two
/// squared lengths) at or below this count as zero.
inline constexpr float kEpsilon = 1e-5f;

template <typename Float>
using Vector3 = dr::Array<Float, 3>;
template <typename Float>
using Mask = dr::mask_t<Float>;

/// a . b: the product of the x terms, then fused multiply-adds of y and z.
template <typename Float>
Float dot(const Vector3<Float> &a, const Vector3<Float> &b) {
    return dr::fmadd(a.z(), b.z(), dr::fmadd(a.y(), b.y(), a.x() * b.x()));
}

/// A decision taken on detached values, as a mask of `Float`'s flavour:
/// derivatives never flow through a comparison.
template <typename Float>
Mask<Float> decide(const dr::detached_t<Mask<Float>> &m) {
    return Mask<Float>(m);
}

template <typename Float>
auto plain(const Float &x) {
    return dr::detach<false>(x);
}

// The point routines are forced inline: the edge-query programs call them
// once per candidate edge.

/// Parameter of the point of g + [0, 1] h closest to x: ((x - g) . h) / (h . h)
/// clamped to [0, 1]; 0 for a direction whose squared length is at most
/// kEpsilon. A clamped or degenerate parameter carries no derivative.
template <typename Float>
DRJIT_INLINE Float segment_projection(const Vector3<Float> &x, const Vector3<Float> &g,
                                      const Vector3<Float> &h) {
    const Float length2 = dot(h, h);
    const Mask<Float> ok = decide<Float>(plain(length2) > kEpsilon);
    Float t = dot(Vector3<Float>(x - g), h) / dr::select(ok, length2, Float(1.f));
    t = dr::maximum(dr::minimum(t, Float(1.f)), Float(0.f));
    return dr::select(ok, t, Float(0.f));
}

/// A point's closest point on a segment s + [0, 1] v.
template <typename Float>
struct PointSegment {
    Float t;              ///< parameter along the segment
    Vector3<Float> point; ///< s + t v
    Float distance_sq;    ///< to the query point
};

template <typename Float>
DRJIT_INLINE PointSegment<Float>
closest_point_segment(const Vector3<Float> &p, const Vector3<Float> &s, const Vector3<Float> &v) {
    PointSegment<Float> r;
    r.t = segment_projection<Float>(p, s, v);
    r.point = dr::fmadd(v, r.t, s);
    const Vector3<Float> offset = p - r.point;
    r.distance_sq = dot(offset, offset);
    return r;
}

/// The closest pair between a first piece p0 + s u (a segment, s in [0, 1],
/// or a ray, s >= 0) and a segment q0 + t v, t in [0, 1].
template <typename Float>
struct ClosestPointPair {
    Float distance_sq;      ///< between point_a and point_b
    Float s;                ///< parameter of point_a on the first piece
    Float t;                ///< parameter of point_b on the segment
    Vector3<Float> point_a; ///< p0 + s u
    Vector3<Float> point_b; ///< q0 + t v
};

namespace detail {

/// The shared quantities of both routines and the running best candidate.
template <typename Float>
struct PairSearch {
    using V = Vector3<Float>;
    using M = Mask<Float>;

    const V &p0, &u, &q0, &v;
    V r;
    Float a, b, e, c, f, det;
    ClosestPointPair<Float> best;

    PairSearch(const V &p0, const V &u, const V &q0, const V &v)
        : p0(p0), u(u), q0(q0), v(v), r(p0 - q0) {
        a = dot(u, u);
        b = dot(u, v);
        e = dot(v, v);
        c = dot(u, r);
        f = dot(v, r);
        det = dr::fmadd(a, e, -(b * b));
        best.distance_sq = Float(dr::Infinity<float>);
        best.s = Float(0.f);
        best.t = Float(0.f);
        best.point_a = p0;
        best.point_b = q0;
    }

    /// Replaces the best record by the pair (s, t) where `mask` holds and the
    /// pair is strictly nearer: on equal distances the earlier candidate stays.
    void consider(const M &mask, const Float &s, const Float &t) {
        const V pa = dr::fmadd(u, s, p0), pb = dr::fmadd(v, t, q0);
        const V offset = pa - pb;
        const Float d2 = dot(offset, offset);
        const M take = mask && decide<Float>(plain(d2) < plain(best.distance_sq));
        best.distance_sq = dr::select(take, d2, best.distance_sq);
        best.s = dr::select(take, s, best.s);
        best.t = dr::select(take, t, best.t);
        best.point_a = dr::select(take, pa, best.point_a);
        best.point_b = dr::select(take, pb, best.point_b);
    }

    /// Whether the two directions are long enough and far enough from
    /// parallel for the interior solution: det = a e sin^2 of their angle,
    /// so the test is relative to both lengths.
    M interior_ok() const {
        const auto pa = plain(a), pe = plain(e);
        return decide<Float>(pa > kEpsilon && pe > kEpsilon &&
                             dr::abs(plain(det)) > kEpsilon * (pa * pe));
    }

    /// Parameters of the closest points of the two infinite lines.
    std::pair<Float, Float> interior(const M &ok) const {
        const Float D = dr::select(ok, det, Float(1.f));
        return { dr::fmadd(b, f, -(e * c)) / D, dr::fmadd(a, f, -(b * c)) / D };
    }

    static M all() { return M(true); }
};

} // namespace detail

/// Closest points of the segments p0 + [0, 1] u and q0 + [0, 1] v: the best
/// of the four end-point candidates and, when it lies within both, the
/// interior solution.
template <typename Float>
ClosestPointPair<Float> closest_segment_segment(const Vector3<Float> &p0, const Vector3<Float> &u,
                                                const Vector3<Float> &q0, const Vector3<Float> &v) {
    using M = Mask<Float>;
    detail::PairSearch<Float> q(p0, u, q0, v);
    const M all = q.all();
    q.consider(all, Float(0.f), segment_projection<Float>(p0, q0, v));
    q.consider(all, Float(1.f), segment_projection<Float>(Vector3<Float>(p0 + u), q0, v));
    q.consider(all, segment_projection<Float>(q0, p0, u), Float(0.f));
    q.consider(all, segment_projection<Float>(Vector3<Float>(q0 + v), p0, u), Float(1.f));
    const M ok = q.interior_ok();
    const auto [s, t] = q.interior(ok);
    const auto ps = plain(s), pt = plain(t);
    q.consider(ok && decide<Float>(ps >= 0.f && ps <= 1.f && pt >= 0.f && pt <= 1.f), s, t);
    return q.best;
}

/// Closest points of the ray o + s d, s >= 0, and the segment q0 + [0, 1] v.
template <typename Float>
ClosestPointPair<Float> closest_ray_segment(const Vector3<Float> &o, const Vector3<Float> &d,
                                            const Vector3<Float> &q0, const Vector3<Float> &v) {
    using M = Mask<Float>;
    detail::PairSearch<Float> q(o, d, q0, v);
    const M all = q.all();
    const M ok_a = decide<Float>(plain(q.a) > kEpsilon);
    const Float A = dr::select(ok_a, q.a, Float(1.f));
    // Projections of the segment's ends onto the ray, bounded below only.
    auto onto_ray = [&](const Float &x) {
        return dr::select(ok_a, dr::maximum(x / A, Float(0.f)), Float(0.f));
    };
    q.consider(all, Float(0.f), segment_projection<Float>(o, q0, v));
    q.consider(all, onto_ray(-q.c), Float(0.f));
    q.consider(all, onto_ray(q.b - q.c), Float(1.f));
    const M ok = q.interior_ok();
    const auto [s, t] = q.interior(ok);
    const auto ps = plain(s), pt = plain(t);
    q.consider(ok && decide<Float>(ps >= 0.f && pt >= 0.f && pt <= 1.f), s, t);
    return q.best;
}

} // namespace mivo::closest
