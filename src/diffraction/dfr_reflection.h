// The one specular reflection of a suffix-reflection sample: triangle data by
// global id, the mirror image of the edge point in the reflector's plane, the
// intersection of the image ray with the reflector, and the reflection's gain
// and free-space factors. Shared by the device programs and the derivative
// kernels.
#pragma once

#include "diffraction/dfr_sampling.h"

namespace mivo::dfr {

/// The scene's world triangles by global id, and the face offset of each mesh.
struct TriangleView {
    const float *const *p0 = nullptr; ///< x, y, z pointers; null: no triangle data
    const float *const *e1 = nullptr;
    const float *const *e2 = nullptr;
    const float *const *n = nullptr;
    const int32_t *face_offsets = nullptr;
    int32_t num_meshes = 0;
    int32_t count = 0;
};

/// A triangle: corner point, edge vectors and unit face normal. The corner
/// point and the normal take part in the power; the edge vectors only in
/// the tests of where the reflection lies, so they stay Vector3f.
template <Vector3 V>
struct TriangleT {
    V p0;
    Vector3f e1, e2;
    V n; ///< unit face normal
};
using Triangle = TriangleT<Vector3f>;

/// The unit face normal from a stored normal `n` (a normal of squared
/// length at most 1e-12 is replaced by e1 x e2); false when there is none.
template <Vector3 V>
bool dfr_unit_normal(V n, Vector3f e1, Vector3f e2, V &out) {
    if (dot(n, n) <= 1e-12f) {
        const Vector3f c = cross(e1, e2);
        n = V{ c.x(), c.y(), c.z() };
    }
    out = unit(n);
    return dot(out, out) > 0.f;
}

/// Triangle t when it exists and has a usable normal.
inline bool dfr_triangle(const TriangleView &v, int32_t t, Triangle &out) {
    if (t < 0 || t >= v.count || !v.p0 || !v.e1 || !v.e2 || !v.n || !v.p0[0] || !v.e1[0] ||
        !v.e2[0] || !v.n[0])
        return false;
    auto load = [&](const float *const *p) {
        return Vector3f{ p[0][t], p[1][t], p[2][t] };
    };
    out.p0 = load(v.p0);
    out.e1 = load(v.e1);
    out.e2 = load(v.e2);
    return dfr_unit_normal(load(v.n), out.e1, out.e2, out.n);
}

/// Global id of a hit: its mesh's face offset (when known) plus its primitive index.
inline int32_t dfr_global_triangle(const TriangleView &v, uint32_t instance, uint32_t prim) {
    const bool known = v.face_offsets && instance < (uint32_t) std::max(v.num_meshes, 0);
    return (int32_t) prim + (known ? v.face_offsets[instance] : 0);
}

/// The face of an edge that reflects a suffix sample.
struct Reflector {
    int32_t id;         ///< global triangle id
    int32_t candidates; ///< usable faces among the edge's two
};

/// Of the edge's faces (prim0, prim1) usable as reflectors, the one that
/// `choice` picks (its lowest bit, when there are two); false when none is.
inline bool dfr_choose_reflector(const TriangleView &tri, const MaterialView &mat, uint32_t choice,
                                 int32_t prim0, int32_t prim1, Reflector &out) {
    auto usable = [&](int32_t p) {
        return p >= 0 && p < tri.count && p < mat.count && mat.valid && mat.valid[p] != 0;
    };
    out.candidates = (usable(prim0) ? 1 : 0) + (prim1 != prim0 && usable(prim1) ? 1 : 0);
    if (out.candidates == 0)
        return false;
    out.id = usable(prim0) && (choice & (uint32_t) (out.candidates - 1)) == 0 ? prim0 : prim1;
    return true;
}

/// The image ray's distance to the reflector's plane: `tau` found by the
/// intersection test; for dual numbers with the derivatives of the plane
/// intersection, the point moving with the plane.
template <Vector3 V>
scalar_t<V> plane_distance(float tau, const TriangleT<V> &t, V origin, V dir) {
    if constexpr (std::is_same_v<V, Vector3f>)
        return tau;
    else
        return with_value(ray_parameter(dot(t.p0 - origin, t.n), dot(dir, t.n)), tau);
}

/// The point of triangle `t` that reflects edge point Q towards receiver
/// point R: the image ray from the mirror image of Q must meet the triangle
/// within the tolerances, and the mirror direction at the point must lead to R.
template <Vector3 V>
bool dfr_mirror_point(const TriangleT<V> &t, V q, V r, V &point) {
    using S = scalar_t<V>;
    // Image of the edge point, and the image ray towards the receiver point.
    const V image = q - (2.f * dot(q - t.p0, t.n)) * t.n;
    const V d = r - image;
    const S l = length(d);
    if (!(l > 1e-4f) || !is_finite(l))
        return false;
    const V delta = (1.f / l) * d;

    // Möller-Trumbore with tolerances.
    const Vector3f pv = cross(value_of(delta), t.e2);
    const float det = dot(t.e1, pv);
    if (!(std::fabs(det) > 1e-7f))
        return false;
    const Vector3f tv = value_of(image) - value_of(t.p0);
    const float beta = dot(tv, pv) / det;
    if (beta < -1e-5f || beta > 1.00001f)
        return false;
    const Vector3f qv = cross(tv, t.e1);
    const float gamma = dot(value_of(delta), qv) / det;
    if (gamma < -1e-5f || beta + gamma > 1.00001f)
        return false;
    const float tau = dot(t.e2, qv) / det;
    if (!(tau > 1e-4f) || !(tau < value_of(l) - 1e-4f) || !is_finite(tau))
        return false;

    const V p = image + plane_distance(tau, t, image, delta) * delta;
    const V a = p - q, b = r - p;
    const S la = length(a), lb = length(b);
    if (!(la > 1e-6f) || !(lb > 1e-6f))
        return false;
    const Vector3f incoming = (1.f / value_of(la)) * value_of(a);
    Vector3f n = value_of(t.n);
    if (dot(n, incoming) > 0.f)
        n = -1.f * n;
    const Vector3f mirror = incoming - (2.f * dot(n, incoming)) * n;
    if (!(dot(mirror, (1.f / value_of(lb)) * value_of(b)) > 0.999f))
        return false;
    point = p;
    return true;
}

/// A reflection found for a suffix sample.
template <Vector3 V>
struct SuffixReflectionT {
    V point; ///< reflection point P on the reflector
    Reflector reflector;
    scalar_t<V> gain_factor = 1; ///< G_r: the reflector's gain squared
    scalar_t<V> free_space = 1;  ///< F_r = (lambda / 4 pi)^2 / |R - P|^2

    /// G_r F_r max(n_c, 1): what the reflection multiplies a power by.
    scalar_t<V> factor() const {
        return gain_factor * free_space * (float) std::max(reflector.candidates, 1);
    }
};
using SuffixReflection = SuffixReflectionT<Vector3f>;

/// The gain and free-space factors of reflection `s` towards R, from the
/// reflector's gain `gain`; false when they are not finite.
template <Vector3 V>
bool dfr_reflection_factors(scalar_t<V> gain, float wavelength, V r, SuffixReflectionT<V> &s) {
    const scalar_t<V> lb = length(r - s.point);
    const float kappa = wavelength * kInvFourPi;
    s.gain_factor = gain * gain;
    s.free_space = kappa * kappa / fmax(lb * lb, 1e-6f);
    return is_finite(s.gain_factor) && is_finite(s.free_space);
}

/// The specular reflection from edge point Q to receiver point R on one of
/// the edge's faces (prim0, prim1): with two usable faces the lowest bit of
/// `choice` picks one. False when there is no usable face or no reflection
/// within the tolerances.
inline bool dfr_suffix_reflection(const TriangleView &tri, const MaterialView &mat,
                                  float wavelength, uint32_t choice, Vector3f q, Vector3f r,
                                  int32_t prim0, int32_t prim1, SuffixReflection &out) {
    Triangle t;
    if (!dfr_choose_reflector(tri, mat, choice, prim0, prim1, out.reflector) ||
        !dfr_triangle(tri, out.reflector.id, t) || !dfr_mirror_point(t, q, r, out.point))
        return false;
    const float g = mat.gain ? surface_gain(mat.gain[out.reflector.id]) : 1.f;
    return dfr_reflection_factors(g, wavelength, r, out);
}

} // namespace mivo::dfr
