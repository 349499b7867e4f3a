// Fresnel integrals for the uniform theory of diffraction, from Boersma's
// twelve-term approximations, in single precision: C(x) and S(x) with their
// derivatives, the zone integral of the finite-edge correction and the
// Kouyoumjian-Pathak transition function with its derivative.
#pragma once

#include <drjit/complex.h>

#include <algorithm>
#include <cmath>

namespace mivo::dfr {

using Cf = drjit::Complex<float>;

inline constexpr float kPi = 3.14159265358979323846f;

/// exp(j x).
inline Cf expj(float x) {
    return Cf(std::cos(x), std::sin(x));
}

/// C(x) = integral from 0 to x of cos t / sqrt(2 pi t) dt, S(x) likewise with sin.
struct FresnelCS {
    float c = 0.f, s = 0.f;
};

// Boersma's coefficients: a, b for x < 4 (t = x / 4), c, d for x >= 4 (t = 4 / x).
inline constexpr float kBoersmaA[12] = { 1.595769140f, -0.000001702f, -6.808568854f, -0.000576361f,
                                         6.920691902f, -0.016898657f, -3.050485660f, -0.075752419f,
                                         0.850663781f, -0.025639041f, -0.150230960f, 0.034404779f };
inline constexpr float kBoersmaB[12] = { -0.000000033f, 4.255387524f, -0.000092810f, -7.780020400f,
                                         -0.009520895f, 5.075161298f, -0.138341947f, -1.363729124f,
                                         -0.403349276f, 0.702222016f, -0.216195929f, 0.019547031f };
inline constexpr float kBoersmaC[12] = { 0.000000000f, -0.024933975f, 0.000003936f,  0.005770956f,
                                         0.000689892f, -0.009497136f, 0.011948809f,  -0.006748873f,
                                         0.000246420f, 0.002102967f,  -0.001217930f, 0.000233939f };
inline constexpr float kBoersmaD[12] = { 0.199471140f,  0.000000023f, -0.009351341f, 0.000023006f,
                                         0.004851466f,  0.001903218f, -0.017122914f, 0.029064067f,
                                         -0.027928955f, 0.016497308f, -0.005598515f, 0.000838386f };

/// A polynomial of degree 11 and its derivative at t (Horner).
struct Series {
    float value = 0.f, derivative = 0.f;
};
inline Series series(const float (&k)[12], float t) {
    Series r{ k[11], 0.f };
    for (int i = 10; i >= 0; --i) {
        r.derivative = r.derivative * t + r.value;
        r.value = r.value * t + k[i];
    }
    return r;
}

/// The series factors A, B of one branch: C = c0 + A cos x + B sin x,
/// S = c0 + A sin x - B cos x, with c0 = 0 below 4 and 0.5 from 4 on; and
/// their derivatives with respect to x. `t_floor` bounds t under the square
/// root and, with `x_floor`, x in 4 / x.
struct BoersmaTerms {
    float c0, a, b, da, db;
};
inline BoersmaTerms boersma_terms(float x, float t_floor, float x_floor) {
    const bool small = x < 4.f;
    const float t = small ? 0.25f * x : 4.f / std::fmax(x, x_floor);
    const float dt = small ? 0.25f : -4.f / (std::fmax(x, x_floor) * std::fmax(x, x_floor));
    const float root = std::sqrt(std::fmax(t, t_floor));
    const Series pa = series(small ? kBoersmaA : kBoersmaC, t);
    const Series pb = series(small ? kBoersmaB : kBoersmaD, t);
    // d/dt (sqrt(t) P(t)) = P / (2 sqrt(t)) + sqrt(t) P'.
    const float half_inv_root = 0.5f / root;
    return { small ? 0.f : 0.5f, root * pa.value, root * pb.value,
             dt * (pa.value * half_inv_root + root * pa.derivative),
             dt * (pb.value * half_inv_root + root * pb.derivative) };
}

/// C(x) and S(x) for x >= 0; +inf gives the limits 0.5, 0.5.
inline FresnelCS fresnel_cs(float x, float t_floor = 0.f, float x_floor = 0.f) {
    if (std::isinf(x))
        return { 0.5f, 0.5f };
    const BoersmaTerms b = boersma_terms(x, t_floor, x_floor);
    const float cs = std::cos(x), sn = std::sin(x);
    return { b.c0 + b.a * cs + b.b * sn, b.c0 + b.a * sn - b.b * cs };
}

/// dC/dx and dS/dx of the series (x > 0).
inline FresnelCS fresnel_cs_derivative(float x) {
    const BoersmaTerms b = boersma_terms(x, 0.f, 0.f);
    const float cs = std::cos(x), sn = std::sin(x);
    return { b.da * cs - b.a * sn + b.db * sn + b.b * cs,
             b.da * sn + b.a * cs - b.db * cs + b.b * sn };
}

/// C and S extended to negative arguments as odd functions.
inline FresnelCS signed_fresnel_cs(float x) {
    const FresnelCS f = fresnel_cs(std::fabs(x), 1e-12f, 1e-12f);
    const float sign = x >= 0.f ? 1.f : -1.f;
    return { sign * f.c, sign * f.s };
}

/// The zone integral over [x1, x2] of the finite-edge correction:
/// (dC + dS) + j (dC - dS) with dC, dS half the increments of C and S; the
/// whole line gives 1.
inline Cf zone_integral(float x1, float x2) {
    const FresnelCS a = signed_fresnel_cs(x1), b = signed_fresnel_cs(x2);
    const float dc = 0.5f * (b.c - a.c), ds = 0.5f * (b.s - a.s);
    return Cf(dc + ds, dc - ds);
}

/// The transition function F(X) = sqrt(pi X / 2) exp(j X) [(1 - 2 S(X)) + j (1 - 2 C(X))],
/// X clamped at 0.
inline Cf transition_function(float x_in) {
    const float x = std::fmax(x_in, 0.f);
    const FresnelCS f = fresnel_cs(x);
    return std::sqrt(0.5f * kPi * x) * expj(x) * Cf(1.f - 2.f * f.s, 1.f - 2.f * f.c);
}

/// dF/dX from the derivative of the series, X floored at 1e-6.
inline Cf transition_function_derivative(float x_in) {
    const float x = std::fmax(x_in, 1e-6f);
    const FresnelCS f = fresnel_cs(x), df = fresnel_cs_derivative(x);
    const float h = std::sqrt(0.5f * kPi * x);
    const Cf g(1.f - 2.f * f.s, 1.f - 2.f * f.c), dg(-2.f * df.s, -2.f * df.c);
    // F = h e^{jX} G: F' = e^{jX} (h' G + j h G + h G'), h' = pi / (4 h).
    return expj(x) * ((0.25f * kPi / h) * g + Cf(0.f, h) * g + h * dg);
}

} // namespace mivo::dfr
