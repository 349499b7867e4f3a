// The analytic ray-surfel hit test and the real spherical-harmonic basis, as
// one body for the device programs (scalar floats) and for the host forms
// (Dr.Jit arrays of either flavour). Every step runs on every lane: a failed
// test only clears `valid`, and the divisions it guards divide by 1 instead,
// so no lane produces NaNs or infinite derivatives.
#pragma once

#include <drjit/array.h>
#include <drjit/math.h>

namespace mivo {

/// Smallest distance of an accepted hit.
inline constexpr float kSurfelHitTmin = 0.001f;

/// What the hit test computes per lane.
template <typename Value>
struct SurfelHitCore {
    using Mask = drjit::mask_t<Value>;
    using Vec3 = drjit::Array<Value, 3>;

    Value t;      ///< distance to the surfel plane (also where a test fails)
    Vec3 p;       ///< o + t' d with t' = t where the distance tests pass, else 0
    Vec3 n;       ///< unit normal after face-forwarding; u x v where too short to normalise
    Value lu, lv; ///< coordinates of p - c along the tangent axes
    Value weight; ///< Gaussian weight exp(-(lu^2 + lv^2) / 2)
    Value a0;     ///< opacity times weight, before any clamping
    Mask valid;   ///< the lane is masked in and passed every test
};

namespace detail {

template <typename Mask, typename Vec3>
Vec3 select3(const Mask &m, const Vec3 &a, const Vec3 &b) {
    return Vec3(drjit::select(m, a.x(), b.x()), drjit::select(m, a.y(), b.y()),
                drjit::select(m, a.z(), b.z()));
}

} // namespace detail

/// The first stage of the test: the surfel plane and the ray's distance to it.
template <typename Value>
struct SurfelPlaneHit {
    using Mask = drjit::mask_t<Value>;
    using Vec3 = drjit::Array<Value, 3>;

    Vec3 n;           ///< unit normal after face-forwarding; u x v where too short
    Value t;          ///< distance to the plane (also where a test fails)
    Mask distance_ok; ///< masked in, a normal, not parallel, finite and tmin < t < tmax
};

/// The plane of the surfels (c, u, v) and the distance of the rays (o, d) to
/// it: normal u x v (|u x v|^2 > 1e-16), |d . n| > 1e-8 and a finite t with
/// tmin < t < tmax. Comparisons that meet a NaN fail.
template <typename Value, typename Vec3 = drjit::Array<Value, 3>,
          typename Mask = drjit::mask_t<Value>>
SurfelPlaneHit<Value> surfel_plane_hit(const Vec3 &o, const Vec3 &d, const Vec3 &c, const Vec3 &u,
                                       const Vec3 &v, float tmin, const Value &tmax,
                                       bool face_forward, const Mask &mask) {
    namespace dr = drjit;
    SurfelPlaneHit<Value> h;
    const Vec3 n = dr::cross(u, v);
    const Value q = dr::dot(n, n);
    const Mask normal_ok = q > 1e-16f;
    Vec3 nh = n / dr::sqrt(dr::select(normal_ok, q, Value(1.f)));
    // Only the reported normal turns: t and (lu, lv) do not depend on its sign.
    if (face_forward)
        nh = detail::select3(dr::dot(d, nh) > 0.f, -nh, nh);
    h.n = nh;

    const Value den = dr::dot(d, nh);
    const Mask den_ok = dr::abs(den) > 1e-8f;
    h.t = dr::dot(c - o, nh) / dr::select(den_ok, den, Value(1.f));
    h.distance_ok = mask && normal_ok && den_ok && dr::abs(h.t) < dr::Infinity<float> &&
                    h.t > tmin && h.t < tmax;
    return h;
}

/// The second stage: where the ray meets the plane in the surfel's tangent
/// frame (|det| > 1e-16), the Gaussian weight there, and the alpha test:
/// opacity * weight within 1e-6 * max(1, alpha_min) of `alpha_min` or above.
template <typename Value, typename Vec3 = drjit::Array<Value, 3>>
SurfelHitCore<Value> surfel_gaussian_hit(const SurfelPlaneHit<Value> &plane, const Vec3 &o,
                                         const Vec3 &d, const Vec3 &c, const Vec3 &u, const Vec3 &v,
                                         const Value &opacity, float alpha_min) {
    namespace dr = drjit;
    using Mask = drjit::mask_t<Value>;
    SurfelHitCore<Value> h;
    h.t = plane.t;
    h.n = plane.n;
    h.p = dr::fmadd(d, dr::select(plane.distance_ok, plane.t, Value(0.f)), o);
    const Vec3 r = h.p - c;
    const Value a = dr::dot(u, u), b = dr::dot(u, v), e = dr::dot(v, v);
    const Value det = dr::fmsub(a, e, b * b);
    const Mask det_ok = dr::abs(det) > 1e-16f;
    const Value det_s = dr::select(det_ok, det, Value(1.f));
    const Value ru = dr::dot(r, u), rv = dr::dot(r, v);
    h.lu = dr::fmsub(e, ru, b * rv) / det_s;
    h.lv = dr::fmsub(a, rv, b * ru) / det_s;
    h.weight = dr::exp(-0.5f * dr::fmadd(h.lu, h.lu, h.lv * h.lv));

    h.a0 = opacity * h.weight;
    const float slack = (alpha_min > 1.f ? alpha_min : 1.f) * 1e-6f;
    h.valid = plane.distance_ok && det_ok && h.a0 + slack >= alpha_min;
    return h;
}

/// The whole test of the rays (o, d) with the surfels (c, u, v) in (tmin, tmax).
template <typename Value, typename Vec3 = drjit::Array<Value, 3>,
          typename Mask = drjit::mask_t<Value>>
SurfelHitCore<Value> surfel_hit_core(const Vec3 &o, const Vec3 &d, const Vec3 &c, const Vec3 &u,
                                     const Vec3 &v, const Value &opacity, float tmin,
                                     const Value &tmax, float alpha_min, bool face_forward,
                                     const Mask &mask) {
    return surfel_gaussian_hit<Value>(
        surfel_plane_hit<Value>(o, d, c, u, v, tmin, tmax, face_forward, mask), o, d, c, u, v,
        opacity, alpha_min);
}

/// The device form of the test, for the any-hit programs: whether the ray
/// hits the surfel, with the analytic distance `t` and the alpha before
/// clamping `a0` of an accepted hit.
inline bool surfel_hit_device(const drjit::Array<float, 3> &o, const drjit::Array<float, 3> &d,
                              const drjit::Array<float, 3> &c, const drjit::Array<float, 3> &u,
                              const drjit::Array<float, 3> &v, float opacity, float tmin,
                              float tmax, float alpha_min, float &t, float &a0) {
    SurfelHitCore<float> h =
        surfel_hit_core<float>(o, d, c, u, v, opacity, tmin, tmax, alpha_min, false, true);
    t = h.t;
    a0 = h.a0;
    return h.valid;
}

/// Number of real spherical-harmonic basis functions up to degree 3.
inline constexpr int kSurfelShBasisCount = 16;

/// Real spherical harmonic k (degree by degree, no Condon-Shortley sign) at
/// the unit direction (x, y, z); 0 for k >= 16.
template <typename Value>
Value sh_basis(int k, const Value &x, const Value &y, const Value &z) {
    switch (k) {
        case 0:
            return Value(0.2820948f);
        case 1:
            return 0.4886025f * y;
        case 2:
            return 0.4886025f * z;
        case 3:
            return 0.4886025f * x;
        case 4:
            return 1.0925485f * x * y;
        case 5:
            return 1.0925485f * y * z;
        case 6:
            return 0.3153916f * (3.f * z * z - 1.f);
        case 7:
            return 1.0925485f * x * z;
        case 8:
            return 0.5462742f * (x * x - y * y);
        case 9:
            return 0.5900436f * y * (3.f * x * x - y * y);
        case 10:
            return 2.8906114f * x * y * z;
        case 11:
            return 0.4570458f * y * (5.f * z * z - 1.f);
        case 12:
            return 0.3731763f * z * (5.f * z * z - 3.f);
        case 13:
            return 0.4570458f * x * (5.f * z * z - 1.f);
        case 14:
            return 1.4453057f * z * (x * x - y * y);
        case 15:
            return 0.5900436f * x * (x * x - 3.f * y * y);
        default:
            return Value(0.f);
    }
}

} // namespace mivo
