// Geometry of a coherent edge-diffraction evaluation, single precision: unit
// vectors with fallbacks, the stationary point on an edge by unfolding, face
// angles, the ray-fixed polarisation bases, and the 2 x 2 reflection
// operators of the wedge's faces (Fresnel coefficients from field_ops.h).
#pragma once

#include "diffraction/dfr_sampling.h"
#include "diffraction/utd_fresnel.h"
#include "reflection/field_ops.h"

namespace mivo::dfr {

inline const Vector3f kAxisY{ 0.f, 1.f, 0.f };
inline const Vector3f kAxisZ{ 0.f, 0.f, 1.f };

/// The part of v perpendicular to the unit axis a.
inline Vector3f perp(Vector3f v, Vector3f a) {
    return v - dot(v, a) * a;
}

/// v / (|v| + 1e-10) when |v| > 1e-6, else the same of `fallback` (which is
/// returned as it stands when it is that short too).
inline Vector3f unit_or(Vector3f v, Vector3f fallback) {
    const float l = length(v);
    if (l > 1e-6f)
        return (1.f / (l + 1e-10f)) * v;
    const float lf = length(fallback);
    return lf > 1e-6f ? (1.f / (lf + 1e-10f)) * fallback : fallback;
}

/// (0, 0, 1), or (0, 1, 0) when the unit axis a lies within |a.z| >= 0.9,
/// made perpendicular to a.
inline Vector3f reference_axis(Vector3f a) {
    const Vector3f axis = std::fabs(a.z()) < 0.9f ? kAxisZ : kAxisY;
    return unit_or(perp(axis, a), axis);
}

/// The point of an edge segment o + t e, 0 <= t <= L (e unit), where a ray
/// from S to R diffracts: found by unfolding R about the edge line into
/// the plane of S and the edge.
struct StationaryPoint {
    float t = 0.f;
    bool usable = false;
    bool inside(float length) const { return usable && t > 0.f && t < length; }
};

enum class UnfoldForm {
    acos, ///< theta from acos, directions floored at 1e-6
    atan2 ///< theta from atan2, unit_or directions with fallback (0, 0, 1)
};

inline StationaryPoint stationary_point(Vector3f o, Vector3f e, float length_l, Vector3f source,
                                        Vector3f receiver, UnfoldForm form) {
    const Vector3f r = receiver - o, s = source - o;
    const Vector3f rp = perp(r, e), sp = perp(s, e);
    const bool by_acos = form == UnfoldForm::acos;
    auto direction = [&](Vector3f v) {
        return by_acos ? (1.f / std::fmax(length(v), 1e-6f)) * v : unit_or(v, kAxisZ);
    };
    const float c = std::clamp(dot(direction(rp), direction(sp)), -1.f, 1.f);
    const Vector3f axis_raw = cross(sp, rp);
    const float axis_length = length(axis_raw);
    const Vector3f a = axis_length > 1e-6f ? (1.f / axis_length) * axis_raw : e;
    const float theta =
        kPi - (by_acos ? std::acos(c) : std::atan2(std::sqrt(std::fmax(1.f - c * c, 0.f)), c));
    // Rodrigues' rotation of r about a by theta.
    const float ct = std::cos(theta), st = std::sin(theta);
    const Vector3f rotated = ct * r + st * cross(a, r) + (dot(a, r) * (1.f - ct)) * a;
    const Vector3f w = direction(rotated - s);
    const Vector3f sw = cross(s, w), ew = cross(e, w);
    const float sign = dot(sw, ew) < 0.f ? -1.f : 1.f;
    StationaryPoint p;
    p.t = length(sw) * sign / std::fmax(length(ew), 1e-6f);
    p.usable = length_l > 1e-6f && is_finite(p.t);
    return p;
}

/// The faces of a wedge: normals of face 0 and face n, and the direction
/// x0 = unit(n0 x e) along face 0 from which angles are measured.
struct WedgeFrame {
    Vector3f e, n0, nn, x0;

    WedgeFrame(Vector3f edge_dir, Vector3f normal0, Vector3f normal_n)
        : e(edge_dir), n0(normal0), nn(normal_n), x0(unit_or(cross(normal0, edge_dir), kAxisY)) {}

    /// Whether a direction from the edge lies in front of a face.
    bool in_front(Vector3f v) const { return dot(n0, v) >= -1e-6f || dot(nn, v) >= -1e-6f; }
    /// Whether `to` - `from` leaves the edge in front of a face (and not along it).
    bool outside(Vector3f from, Vector3f to) const {
        const Vector3f v = perp(to - from, e);
        return in_front(v) && length(v) > 1e-6f;
    }
    /// Angle of the direction to `to` from x0 about the edge, in [0, 2 pi).
    float angle(Vector3f from, Vector3f to) const {
        const Vector3f v = perp(to - from, e);
        const Vector3f u = (1.f / (length(v) + 1e-10f)) * v;
        const float c = std::clamp(dot(x0, u), -1.f, 1.f);
        const float alpha = std::atan2(std::sqrt(std::fmax(1.f - c * c, 0.f)), c);
        return dot(n0, u) >= 0.f ? alpha : 2.f * kPi - alpha;
    }
};

/// The ray-fixed bases of one diffraction: incident (k, u_i, v_i) and
/// diffracted (s, u_d, v_d) around the unit edge direction. They are fixed to
/// the edge as well: u is phi-hat, across the plane of the edge and the ray,
/// and v is -beta-hat, in that plane.
struct RayBases {
    Vector3f k, u_i, v_i, s, u_d, v_d;
};

/// unit(k x w), or the transverse part of w across k, or the reference axis.
inline Vector3f transverse_axis(Vector3f cross_kw, Vector3f w, Vector3f k) {
    return unit_or(perp(cross_kw, k), unit_or(perp(w, k), reference_axis(k)));
}

/// unit(k x u), or the transverse part of (0, 1, 0), or the reference axis.
inline Vector3f second_axis(Vector3f k, Vector3f u) {
    return unit_or(cross(k, u), unit_or(perp(kAxisY, k), reference_axis(k)));
}

inline RayBases ray_bases(Vector3f source, Vector3f point, Vector3f receiver, Vector3f edge_dir) {
    RayBases b;
    const Vector3f e = unit_or(edge_dir, kAxisZ);
    b.k = unit_or(point - source, kAxisZ);
    b.u_i = transverse_axis(cross(b.k, e), e, b.k);
    b.v_i = second_axis(b.k, b.u_i);
    b.s = unit_or(receiver - point, kAxisZ);
    b.u_d = transverse_axis(cross(e, b.s), e, b.s);
    b.v_d = second_axis(b.s, b.u_d);
    return b;
}

/// A 2 x 2 complex operator on (u, v) components.
struct Operator2 {
    Cf m00, m01, m10, m11;
};

/// What a face's reflection operator is made of.
struct FaceMaterial {
    float eta_r, mu_r, sigma, gain;
    bool fresnel; ///< false: both coefficients -gain
};

/// Floors of the face reflections: those of the native field kernel, with
/// squared denominators floored at 1e-10.
struct FaceReflectionConventions : NativeFieldConventions {
    static constexpr float kDivisionFloor = 1e-10f;
};

/// The reflection operator of a face, from the incident edge-fixed basis
/// (u_i, v_i) to the edge-fixed basis of the reflected ray, which the
/// diffracted basis (u_d, v_d) continues around the Keller cone. A plane face
/// through the edge mirrors u_i onto -u and v_i onto v of the specularly
/// reflected ray at every incidence, so the operator is diagonal there: -R_tm
/// on u (across the plane of edge and ray) and -R_te on v (in that plane),
/// the coefficients taken at the face's given incidence cosine.
inline Operator2 face_operator(const FaceMaterial &mat, float cosine, float omega) {
    Cf te(-mat.gain, 0.f), tm(-mat.gain, 0.f);
    if (mat.fresnel) {
        const FresnelCoefficients<float> r =
            fresnel_te_tm_coefficients<FaceReflectionConventions, float>(
                mat.eta_r, mat.sigma, mat.gain, mat.mu_r, std::fmax(omega, 1e-6f), cosine);
        te = Cf(r.te.re, r.te.im);
        tm = Cf(r.tm.re, r.tm.im);
    }
    const Cf zero(0.f, 0.f);
    return { -tm, zero, zero, -te };
}

} // namespace mivo::dfr
