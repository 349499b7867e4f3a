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

struct Triangle {
    float3 p0, e1, e2;
    float3 n; ///< unit face normal
};

/// Triangle t when it exists and has a usable normal (a normal of squared
/// length at most 1e-12 is replaced by e1 x e2).
inline bool dfr_triangle(const TriangleView &v, int32_t t, Triangle &out) {
    if (t < 0 || t >= v.count || !v.p0 || !v.e1 || !v.e2 || !v.n || !v.p0[0] || !v.e1[0] ||
        !v.e2[0] || !v.n[0])
        return false;
    auto load = [&](const float *const *p) {
        return float3{ p[0][t], p[1][t], p[2][t] };
    };
    out.p0 = load(v.p0);
    out.e1 = load(v.e1);
    out.e2 = load(v.e2);
    float3 n = load(v.n);
    if (dot(n, n) <= 1e-12f)
        n = cross(out.e1, out.e2);
    out.n = unit(n);
    return dot(out.n, out.n) > 0.f;
}

/// Global id of a hit: its mesh's face offset (when known) plus its primitive index.
inline int32_t dfr_global_triangle(const TriangleView &v, uint32_t instance, uint32_t prim) {
    const bool known = v.face_offsets && instance < (uint32_t) std::max(v.num_meshes, 0);
    return (int32_t) prim + (known ? v.face_offsets[instance] : 0);
}

/// A reflection found for a suffix sample.
struct SuffixReflection {
    float3 point;       ///< reflection point P on the reflector
    int32_t reflector;  ///< global triangle id
    int32_t candidates; ///< usable faces among the edge's two
    float gain_factor;  ///< G_r: the reflector's gain squared
    float free_space;   ///< F_r = (lambda / 4 pi)^2 / |R - P|^2
};

/// The specular reflection from edge point Q to receiver point R on one of
/// the edge's faces (prim0, prim1): with two usable faces the lowest bit of
/// `choice` picks one. False when there is no usable face or no reflection
/// within the tolerances.
inline bool dfr_suffix_reflection(const TriangleView &tri, const MaterialView &mat,
                                  float wavelength, uint32_t choice, float3 q, float3 r,
                                  int32_t prim0, int32_t prim1, SuffixReflection &out) {
    auto usable = [&](int32_t p) {
        return p >= 0 && p < tri.count && p < mat.count && mat.valid && mat.valid[p] != 0;
    };
    const int32_t candidates = (usable(prim0) ? 1 : 0) + (prim1 != prim0 && usable(prim1) ? 1 : 0);
    if (candidates == 0)
        return false;
    const int32_t reflector =
        usable(prim0) && (choice & (uint32_t) (candidates - 1)) == 0 ? prim0 : prim1;
    Triangle t;
    if (!dfr_triangle(tri, reflector, t))
        return false;

    // Image of the edge point, and the image ray towards the receiver point.
    const float3 image = q - (2.f * dot(q - t.p0, t.n)) * t.n;
    const float3 d = r - image;
    const float l = length(d);
    if (!(l > 1e-4f) || !is_finite(l))
        return false;
    const float3 delta = (1.f / l) * d;

    // Möller-Trumbore with tolerances.
    const float3 pv = cross(delta, t.e2);
    const float det = dot(t.e1, pv);
    if (!(std::fabs(det) > 1e-7f))
        return false;
    const float3 tv = image - t.p0;
    const float beta = dot(tv, pv) / det;
    if (beta < -1e-5f || beta > 1.00001f)
        return false;
    const float3 qv = cross(tv, t.e1);
    const float gamma = dot(delta, qv) / det;
    if (gamma < -1e-5f || beta + gamma > 1.00001f)
        return false;
    const float tau = dot(t.e2, qv) / det;
    if (!(tau > 1e-4f) || !(tau < l - 1e-4f) || !is_finite(tau))
        return false;

    const float3 p = image + tau * delta;
    const float3 a = p - q, b = r - p;
    const float la = length(a), lb = length(b);
    if (!(la > 1e-6f) || !(lb > 1e-6f))
        return false;
    const float3 incoming = (1.f / la) * a;
    float3 n = t.n;
    if (dot(n, incoming) > 0.f)
        n = -1.f * n;
    const float3 mirror = incoming - (2.f * dot(n, incoming)) * n;
    if (!(dot(mirror, (1.f / lb) * b) > 0.999f))
        return false;

    const float g = mat.gain ? std::fmax(mat.gain[reflector], 0.f) : 1.f;
    const float kappa = wavelength * kInvFourPi;
    out.point = p;
    out.reflector = reflector;
    out.candidates = candidates;
    out.gain_factor = g * g;
    out.free_space = kappa * kappa / std::fmax(lb * lb, 1e-6f);
    return is_finite(out.gain_factor) && is_finite(out.free_space);
}

} // namespace mivo::dfr
