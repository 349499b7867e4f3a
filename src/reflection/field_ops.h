// Specular reflection of a complex polarised field: complex values and
// vectors, Fresnel coefficients of a material with permittivity,
// conductivity, permeability and a gain, the s/p bases of a reflection and
// the reflected field. One body serves the native field kernel (float) and
// the differentiable fields (Dr.Jit arrays); each keeps its own floors,
// fallback axes and complex square root, given by a conventions type.
#pragma once

#include <mivo/backend.h>

#include <algorithm>
#include <cmath>

namespace mivo {

/// Vacuum permittivity (F/m), in single precision.
inline constexpr float kVacuumPermittivity = 8.854188e-12f;

template <typename Float>
struct ComplexValue {
    Float re, im;
};

/// A complex 3-vector: real parts `re` and imaginary parts `im`.
template <typename Float>
struct ComplexVectorT {
    dr::Array<Float, 3> re, im;
};

using ComplexVectorAD = ComplexVectorT<FloatAD>;

template <typename Float>
ComplexValue<Float> operator*(const ComplexValue<Float> &a, const ComplexValue<Float> &b) {
    return { a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re };
}

/// a / b as a times the conjugate of b over max(|b|^2, floor).
template <typename Float>
ComplexValue<Float> divide(const ComplexValue<Float> &a, const ComplexValue<Float> &b,
                           float floor) {
    const Float scale = 1.f / dr::maximum(b.re * b.re + b.im * b.im, floor);
    return { (a.re * b.re + a.im * b.im) * scale, (a.im * b.re - a.re * b.im) * scale };
}

/// The complex projection (E.re . v) + j (E.im . v).
template <typename Float>
ComplexValue<Float> project(const ComplexVectorT<Float> &e, const dr::Array<Float, 3> &v) {
    return { dr::dot(e.re, v), dr::dot(e.im, v) };
}

template <typename Float>
Float squared_magnitude(const ComplexVectorT<Float> &e) {
    return dr::squared_norm(e.re) + dr::squared_norm(e.im);
}

/// The TE (s) and TM (p) reflection coefficients.
template <typename Float>
struct FresnelCoefficients {
    ComplexValue<Float> te, tm;
};

/// Conventions of the differentiable fields: lengths, cosines and squared
/// denominators floored at 1e-5, reference axes (1, 0, 0), then (0, 1, 0),
/// last (0, 0, 1). Square roots are taken of safe arguments so that
/// gradients stay finite in lanes or branches that a select drops.
template <typename Float>
struct DiffFieldConventions {
    using Vector3 = dr::Array<Float, 3>;
    static constexpr float kCosineFloor = 1e-5f;
    static constexpr float kDivisionFloor = 1e-5f;

    /// v / |v| where |v| > 1e-5, else `fallback`.
    static Vector3 normalize_or_fallback(const Vector3 &v, const Vector3 &fallback) {
        const Float l2 = v.x() * v.x() + v.y() * v.y() + v.z() * v.z();
        const auto long_enough = l2 > 1e-10f;
        const Float length = dr::sqrt(dr::select(long_enough, l2, 1.f));
        return dr::select(long_enough, v * (1.f / dr::maximum(length, 1e-5f)), fallback);
    }

    /// normalize_or_fallback(v, fallback) where |v|^2 > 1e-12, else `fallback`.
    static Vector3 basis_vector(const Vector3 &v, const Vector3 &fallback) {
        return dr::select(dr::squared_norm(v) > 1e-12f, normalize_or_fallback(v, fallback),
                          fallback);
    }

    /// A unit vector perpendicular to `direction`: the transverse part of
    /// `preferred`, else of the reference axis (1, 0, 0), or (0, 1, 0) when
    /// the direction lies close to the x axis.
    static Vector3 transverse_unit_vector(const Vector3 &direction, const Vector3 &preferred) {
        const Vector3 d = normalize_or_fallback(direction, Vector3(1.f, 0.f, 0.f));
        const Vector3 e = preferred - dr::dot(preferred, d) * d;
        const Vector3 axis =
            dr::select(dr::abs(d.x()) < 0.9f, Vector3(1.f, 0.f, 0.f), Vector3(0.f, 1.f, 0.f));
        const Vector3 f = axis - dr::dot(axis, d) * d;
        return dr::select(dr::squared_norm(e) > 1e-12f, normalize_or_fallback(e, axis),
                          normalize_or_fallback(f, Vector3(0.f, 0.f, 1.f)));
    }

    /// The principal root, exactly real where z is close to a positive real.
    static ComplexValue<Float> sqrt(const ComplexValue<Float> &z) {
        const Float modulus = dr::sqrt(dr::maximum(z.re * z.re + z.im * z.im, 0.f));
        const auto real = dr::abs(z.im) <= 1e-5f && z.re > 1e-5f;
        const Float real_root = dr::sqrt(dr::select(real, z.re, 1.f));
        const Float re = dr::sqrt(dr::maximum(0.5f * (modulus + z.re), 0.f));
        const Float im = dr::select(z.im < 0.f, -1.f, 1.f) *
                         dr::sqrt(dr::maximum(0.5f * (modulus - z.re), 1e-20f));
        return { dr::select(real, real_root, re), dr::select(real, 0.f, im) };
    }

    static FresnelCoefficients<Float> guard(const FresnelCoefficients<Float> &c) { return c; }
};

/// Conventions of the native field kernel (float32): floors 1e-6, reference
/// axes (0, 0, 1), then (0, 1, 0); degenerate vectors become zero.
struct NativeFieldConventions {
    using Vector3 = dr::Array<float, 3>;
    static constexpr float kCosineFloor = 1e-6f;
    static constexpr float kDivisionFloor = 1e-20f;

    /// v / |v| for 1e-12 < |v|^2 < +inf, else zero.
    static Vector3 unit(const Vector3 &v) {
        const float l2 = dr::squared_norm(v);
        return l2 > 1e-12f && l2 < INFINITY ? v * (1.f / std::sqrt(l2)) : Vector3(0.f);
    }

    /// unit(v); the reflected directions it serves never degenerate.
    static Vector3 normalize_or_fallback(const Vector3 &v, const Vector3 &) { return unit(v); }

    static Vector3 basis_vector(const Vector3 &v, const Vector3 &fallback) {
        return dr::squared_norm(v) > 1e-12f ? unit(v) : fallback;
    }

    /// The transverse part of `preferred` across `direction`, else of (0, 0, 1),
    /// or (0, 1, 0) when the direction lies close to the z axis.
    static Vector3 transverse_unit_vector(const Vector3 &direction, const Vector3 &preferred) {
        const Vector3 k = unit(direction);
        const Vector3 e = preferred - dr::dot(preferred, k) * k;
        if (dr::squared_norm(e) > 1e-12f)
            return unit(e);
        const Vector3 axis =
            std::fabs(k.z()) < 0.9f ? Vector3(0.f, 0.f, 1.f) : Vector3(0.f, 1.f, 0.f);
        const Vector3 f = axis - dr::dot(axis, k) * k;
        return dr::squared_norm(f) > 1e-12f ? unit(f) : Vector3(0.f);
    }

    /// The principal root; the modulus is an overflow-safe hypot.
    static ComplexValue<float> sqrt(const ComplexValue<float> &z) {
        const float modulus = std::hypot(z.re, z.im);
        if (!(modulus > 0.f))
            return { 0.f, 0.f };
        return { std::sqrt(std::fmax(0.f, 0.5f * (modulus + z.re))),
                 std::copysign(std::sqrt(std::fmax(0.f, 0.5f * (modulus - z.re))), z.im) };
    }

    /// A coefficient with a non-finite part becomes 0.
    static FresnelCoefficients<float> guard(FresnelCoefficients<float> c) {
        for (ComplexValue<float> *r : { &c.te, &c.tm })
            if (!std::isfinite(r->re) || !std::isfinite(r->im))
                *r = { 0.f, 0.f };
        return c;
    }
};

/// Fresnel coefficients for incidence from vacuum onto a material with
/// relative permittivity `eta`, conductivity `sigma` (S/m at angular
/// frequency `omega`) and relative permeability `mu`, scaled by `gain`.
/// The caller floors eta, mu, sigma and omega.
template <typename Conventions, typename Float>
FresnelCoefficients<Float> fresnel_te_tm_coefficients(const Float &eta, const Float &sigma,
                                                      const Float &gain, const Float &mu,
                                                      const Float &omega, const Float &cosine) {
    const ComplexValue<Float> eps{ eta, -sigma / (omega * kVacuumPermittivity) };
    const Float c = dr::minimum(dr::maximum(dr::abs(cosine), Conventions::kCosineFloor), 1.f);
    const Float sin2 = dr::maximum(1.f - c * c, 0.f);
    const ComplexValue<Float> q = Conventions::sqrt({ mu * eps.re - sin2, mu * eps.im });
    const ComplexValue<Float> mu_c{ mu * c, Float(0.f) }, eps_c{ eps.re * c, eps.im * c };
    const ComplexValue<Float> g{ gain, Float(0.f) };
    const float floor = Conventions::kDivisionFloor;
    FresnelCoefficients<Float> r;
    r.te = g * divide(ComplexValue<Float>{ mu_c.re - q.re, -q.im },
                      ComplexValue<Float>{ mu_c.re + q.re, q.im }, floor);
    r.tm = g * divide(ComplexValue<Float>{ eps_c.re - q.re, eps_c.im - q.im },
                      ComplexValue<Float>{ eps_c.re + q.re, eps_c.im + q.im }, floor);
    return Conventions::guard(r);
}

/// The geometry of one reflection: the incidence cosine, the reflected
/// direction and the s (TE) axis with the incident and reflected p axes.
template <typename Float>
struct ReflectionFrame {
    using Vector3 = dr::Array<Float, 3>;
    Float cosine;
    Vector3 d_out, s, p_in, p_out;
};

/// The frame of unit direction `d` on a plane with unit normal `n` (either
/// orientation: the normal is turned to face the incoming ray).
template <typename Conventions, typename Float>
ReflectionFrame<Float> reflection_frame(const dr::Array<Float, 3> &d,
                                        const dr::Array<Float, 3> &n_in) {
    using Vector3 = dr::Array<Float, 3>;
    const Vector3 n = dr::select(dr::dot(d, n_in) > 0.f, -n_in, n_in);
    const Float dn = dr::dot(d, n);
    ReflectionFrame<Float> f;
    f.cosine = dr::abs(dn);
    f.d_out = Conventions::normalize_or_fallback(d - 2.f * dn * n, -d);
    const Vector3 t_in = Conventions::transverse_unit_vector(d, n);
    f.s = Conventions::basis_vector(dr::cross(n, d), t_in);
    f.p_in = Conventions::basis_vector(dr::cross(f.s, d), t_in);
    f.p_out = Conventions::basis_vector(dr::cross(f.s, f.d_out),
                                        Conventions::transverse_unit_vector(f.d_out, n));
    return f;
}

/// E' = r_s (E . s) s + r_p (E . p_in) p_out.
template <typename Float>
ComplexVectorT<Float> apply_fresnel(const ComplexVectorT<Float> &e,
                                    const FresnelCoefficients<Float> &r,
                                    const ReflectionFrame<Float> &f) {
    const ComplexValue<Float> a_s = r.te * project(e, f.s);
    const ComplexValue<Float> a_p = r.tm * project(e, f.p_in);
    return { f.s * a_s.re + f.p_out * a_p.re, f.s * a_s.im + f.p_out * a_p.im };
}

/// The differentiable reflection of `e` arriving along `d_in` on a plane
/// with normal `n_in`; `coefficients(cosine, mask)` gives the material's
/// Fresnel coefficients. Returns the reflected field and direction.
template <typename Float, typename Source>
std::pair<ComplexVectorT<Float>, dr::Array<Float, 3>>
reflect_complex_field(const ComplexVectorT<Float> &e, const dr::Array<Float, 3> &d_in,
                      const dr::Array<Float, 3> &n_in, Source &&coefficients,
                      const dr::mask_t<Float> &mask) {
    using Conventions = DiffFieldConventions<Float>;
    using Vector3 = dr::Array<Float, 3>;
    const Vector3 d = Conventions::normalize_or_fallback(d_in, Vector3(1.f, 0.f, 0.f));
    const Vector3 n = Conventions::normalize_or_fallback(n_in, Vector3(0.f, 0.f, 1.f));
    const ReflectionFrame<Float> f = reflection_frame<Conventions>(d, n);
    return { apply_fresnel(e, coefficients(f.cosine, mask), f), f.d_out };
}

} // namespace mivo
