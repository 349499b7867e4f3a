// Kouyoumjian-Pathak diffraction coefficients of a wedge with exterior angle
// n pi (faces at phi = 0 and phi = n pi), single precision: the four
// cotangent-times-transition terms with their limit on the shadow and
// reflection boundaries, and their angular derivatives for slope diffraction.
#pragma once

#include "diffraction/utd_fresnel.h"

namespace mivo::dfr {

/// The cotangent guard keeps |sin y| at least this far from 0.
inline constexpr float kCotSineFloor = 1e-6f;

/// cos y / sin y, the sine kept at least kCotSineFloor away from 0 (with its
/// sign); a non-finite result becomes 0. `guarded`: the floor has acted.
struct GuardedCot {
    float value;
    bool guarded;
};
inline GuardedCot guarded_cot(float y) {
    float s = std::sin(y);
    const bool guarded = std::fabs(s) < kCotSineFloor;
    if (guarded)
        s = s + kCotSineFloor >= 0.f ? kCotSineFloor : -kCotSineFloor;
    const float c = std::cos(y) / s;
    return { std::isfinite(c) ? c : 0.f, guarded };
}

/// Nearest integer, halves away from zero.
inline float nearest_integer(float x) {
    return std::round(x);
}

/// Where one term is evaluated: g = 2 n pi N - beta with N the integer of a+
/// (sign +1) or a- (sign -1), and d = pi - sign g, for which d / 2n is the
/// distance of the cotangent argument (pi + sign beta) / 2n from its pole.
/// The cotangent and X = kL a(beta) = 2 kL cos^2(g / 2) are both taken from d,
/// as cot(d / 2n) and 2 kL sin^2(d / 2) (equal up to whole periods), so that
/// near the pole their product keeps its finite limit.
struct TermPoint {
    float cot, g, x, d;
    bool guarded; ///< the cotangent guard has acted
};
inline TermPoint term_point(float beta, float sign, float n, float kl) {
    const float two_n_pi = 2.f * n * kPi;
    const float big_n = nearest_integer((beta + sign * kPi) / two_n_pi);
    const float g = two_n_pi * big_n - beta;
    const float d = kPi - sign * g;
    const float h = std::sin(0.5f * d);
    const GuardedCot cot = guarded_cot(d / (2.f * n));
    return { cot.value, g, kl * 2.f * h * h, d, cot.guarded };
}

/// cot((pi + sign beta) / 2n) F(kL a(beta)), with its value on a boundary
/// (a -> 0 at the cotangent's pole, d -> 0), n sqrt(pi kL) s (1 + j), blended
/// in below a threshold of a; where the cotangent guard has acted the product
/// is no longer the term, and the limit stands alone. A term whose a vanishes
/// away from its pole (d = +-2 pi, the half-plane's neighbour of a boundary
/// term) tends to 0 by itself and is left as it is.
inline Cf kp_term(float beta, float sign, float n, float kl) {
    const TermPoint t = term_point(beta, sign, n, kl);
    Cf value = t.cot * transition_function(t.x);
    const float a = std::fabs(kl) <= 1e-10f ? 0.f : std::fmax(t.x / kl, 0.f);
    const float threshold = std::fmax(n * n, 1.f) * 8e-12f;
    if (a <= threshold && std::fabs(t.d) < kPi) {
        const float sin_g = std::sin(t.g);
        const float s =
            std::fabs(sin_g) > 1e-6f ? (sin_g >= 0.f ? sign : -sign) : (t.cot >= 0.f ? 1.f : -1.f);
        const Cf limit = std::sqrt(kPi * std::fmax(kl, 0.f)) * n * s * Cf(1.f, 1.f);
        const float w = t.guarded ? 0.f : std::fmin(1.f, a / std::fmax(threshold, 1e-20f));
        value = w * (value - limit) + limit;
    }
    return value;
}

/// The derivative of a term with respect to its own angle argument beta:
/// cot' F + cot F'(X) kL sin(g), cot' = -sign (1 + cot^2) / 2n.
inline Cf kp_term_derivative(float beta, float sign, float n, float kl) {
    const TermPoint t = term_point(beta, sign, n, kl);
    const float dcot = -sign * (1.f + t.cot * t.cot) / (2.f * n);
    return dcot * transition_function(t.x) +
           (t.cot * kl * std::sin(t.g)) * transition_function_derivative(t.x);
}

/// Incidence-side wrap of beta- for a receiver inside the wedge: into one
/// period 2 n pi around 0, then folded into [-pi, pi].
inline float wrap_beta_minus(float beta, float n) {
    const float period = std::fmax(2.f * n * kPi, 1e-6f);
    beta -= period * std::floor((beta + 0.5f * period) / period);
    if (beta > kPi)
        return 2.f * kPi - beta;
    if (beta < -kPi)
        return -2.f * kPi - beta;
    return beta;
}

/// The coefficient of the incident field (D0, both incidence terms) and of
/// the fields reflected by face 0 (Df0) and face n (DfN).
struct WedgeCoefficients {
    Cf d0, df0, dfn;
};

/// -exp(-j pi / 4) / (2 n sqrt(2 pi k) sin(beta0)), sin(beta0) floored at 1e-6.
inline Cf kp_prefactor(float n, float k, float sin_beta0) {
    const float scale = -1.f / (sin_beta0 * 2.f * n * std::sqrt(2.f * kPi * k + 1e-10f));
    const float r = 0.70710678118654752f * scale;
    return Cf(r, -r);
}

/// The terms T1 = (pi + beta-), T2 = (pi - beta-), T3 = (pi + beta+),
/// T4 = (pi - beta+) (or their derivatives), combined as D0 = C (T1 + T2),
/// Df0 = C T4, DfN = C T3.
template <typename Term>
WedgeCoefficients combine_terms(Cf c, float beta_minus, float beta_plus, float n, float kl,
                                Term &&term) {
    const Cf t1 = term(beta_minus, 1.f, n, kl), t2 = term(beta_minus, -1.f, n, kl);
    const Cf t3 = term(beta_plus, 1.f, n, kl), t4 = term(beta_plus, -1.f, n, kl);
    return { c * (t1 + t2), c * t4, c * t3 };
}

/// The angles of one evaluation: receiver phi and source phi_p from face 0,
/// and whether the receiver lies inside the wedge (beta- wrapped).
struct WedgeAngles {
    float phi, phi_p;
    bool wrap = false;

    float beta_minus(float n) const {
        const float b = phi - phi_p;
        return wrap ? wrap_beta_minus(b, n) : b;
    }
    float beta_plus() const { return phi + phi_p; }
};

/// The diffraction coefficients for wavenumber k, distance parameter kL and
/// sin(beta0) (already floored).
inline WedgeCoefficients diffraction_coefficients(const WedgeAngles &a, float n, float k, float kl,
                                                  float sin_beta0) {
    return combine_terms(kp_prefactor(n, k, sin_beta0), a.beta_minus(n), a.beta_plus(), n, kl,
                         kp_term);
}

/// The slope-diffraction coefficients (derivatives of every term), without
/// boundary blending.
inline WedgeCoefficients slope_coefficients(const WedgeAngles &a, float n, float k, float kl,
                                            float sin_beta0) {
    return combine_terms(kp_prefactor(n, k, sin_beta0), a.beta_minus(n), a.beta_plus(), n, kl,
                         kp_term_derivative);
}

/// Whether (x mod pi) lies within `tolerance` of 0.
inline bool near_multiple_of_pi(float x, float tolerance) {
    const float r = x - kPi * std::round(x / kPi);
    return std::fabs(r) <= tolerance;
}

/// The four cotangent arguments of a pair of angles lie within `tolerance`
/// of a multiple of pi.
inline bool any_singular_argument(float phi, float phi_p, float n, float tolerance) {
    const float two_n = 2.f * n;
    return near_multiple_of_pi((phi - phi_p + kPi) / two_n, tolerance) ||
           near_multiple_of_pi((phi_p - phi + kPi) / two_n, tolerance) ||
           near_multiple_of_pi((phi + phi_p + kPi) / two_n, tolerance) ||
           near_multiple_of_pi((kPi - phi - phi_p) / two_n, tolerance);
}

/// The angles at which the slope term is evaluated (n pi / 2 for both when a
/// cotangent argument is singular), and whether they are regular enough for it.
struct SlopeAngles {
    WedgeAngles angles;
    bool regular;
};
inline SlopeAngles slope_angles(const WedgeAngles &a, float n) {
    SlopeAngles s{ a, false };
    if (any_singular_argument(a.phi, a.phi_p, n, 1e-6f))
        s.angles.phi = s.angles.phi_p = 0.5f * n * kPi;
    const float lo = 1e-4f, hi = n * kPi - 1e-4f;
    auto inside = [&](float x) {
        return x >= lo && x <= hi;
    };
    s.regular = inside(s.angles.phi) && inside(s.angles.phi_p) &&
                !any_singular_argument(s.angles.phi, s.angles.phi_p, n, 1e-4f / (2.f * n));
    return s;
}

} // namespace mivo::dfr
