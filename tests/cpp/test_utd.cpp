// The single-precision UTD math of the coherent programs against closed forms:
// Boersma's Fresnel integrals across their series switch and at their limits,
// the series derivative against the integrand, the transition function and its
// derivative, and the coefficient terms on and next to a shadow boundary.
#include "diffraction/utd_coefficients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace mivo::dfr;

namespace {

std::complex<double> value(Cf z) {
    return { drjit::real(z), drjit::imag(z) };
}

TEST(Utd, BoersmaSeriesMeetAtTheSwitch) {
    // Continuity at 4 is what tells Boersma's a_2 from its common misprint.
    const FresnelCS below = fresnel_cs(std::nextafter(4.f, 0.f)), above = fresnel_cs(4.f);
    EXPECT_NEAR(below.c, above.c, 2e-6);
    EXPECT_NEAR(below.s, above.s, 2e-6);
    const FresnelCS zero = fresnel_cs(0.f), infinite = fresnel_cs(INFINITY);
    EXPECT_EQ(zero.c, 0.f);
    EXPECT_EQ(zero.s, 0.f);
    EXPECT_EQ(infinite.c, 0.5f);
    EXPECT_EQ(infinite.s, 0.5f);
    // C and S approach 1/2 like 1 / sqrt(2 pi x).
    const FresnelCS far = fresnel_cs(1e4f);
    EXPECT_LT(std::fabs(far.c - 0.5f), 1.f / std::sqrt(2.f * kPi * 1e4f));
    EXPECT_LT(std::fabs(far.s - 0.5f), 1.f / std::sqrt(2.f * kPi * 1e4f));
}

TEST(Utd, SeriesDerivativeIsTheIntegrand) {
    for (float x : { 0.05f, 0.7f, 2.f, 3.9f, 4.1f, 7.f, 25.f }) {
        const FresnelCS d = fresnel_cs_derivative(x);
        const float scale = 1.f / std::sqrt(2.f * kPi * x);
        EXPECT_NEAR(d.c, std::cos(x) * scale, 2e-5f * scale) << x;
        EXPECT_NEAR(d.s, std::sin(x) * scale, 2e-5f * scale) << x;
    }
}

TEST(Utd, ZoneIntegralOfTheWholeLineIsOne) {
    const std::complex<double> whole = value(zone_integral(-INFINITY, INFINITY));
    EXPECT_DOUBLE_EQ(whole.real(), 1.0);
    EXPECT_DOUBLE_EQ(whole.imag(), 0.0);
    // Odd extension: [-x, 0] and [0, x] contribute alike.
    const std::complex<double> left = value(zone_integral(-3.f, 0.f)),
                               right = value(zone_integral(0.f, 3.f));
    EXPECT_NEAR(std::abs(left - right), 0.0, 1e-5);
}

TEST(Utd, TransitionFunctionLimits) {
    // F -> 1 far from a boundary; F ~ (sqrt(pi X) - 2 X e^{j pi/4}) e^{j pi/4} near it.
    EXPECT_NEAR(std::abs(value(transition_function(1e4f)) - 1.0), 0.0, 1e-4);
    const double x = 1e-3;
    const std::complex<double> phase = std::polar(1.0, M_PI / 4);
    const std::complex<double> small = (std::sqrt(M_PI * x) - 2.0 * x * phase) * phase;
    EXPECT_NEAR(std::abs(value(transition_function((float) x)) - small), 0.0, 1e-4);
    EXPECT_EQ(std::abs(value(transition_function(-1.f))), 0.0);
}

TEST(Utd, TransitionDerivativeMatchesDifferences) {
    for (float x : { 0.3f, 2.5f, 3.99f, 6.f, 30.f }) {
        const float h = 1e-2f * x;
        const std::complex<double> difference =
            (value(transition_function(x + h)) - value(transition_function(x - h))) / (2.0 * h);
        const std::complex<double> derivative = value(transition_function_derivative(x));
        EXPECT_LT(std::abs(derivative - difference), 2e-3 * std::abs(derivative) + 1e-4) << x;
    }
}

TEST(Utd, TermsStayFiniteOnAShadowBoundary) {
    // Half-plane (n = 2): T1 has its boundary at beta = -pi (a+ = 0, cotangent pole).
    const float n = 2.f, kl = 40.f;
    const std::complex<double> limit =
        std::sqrt((double) kPi * kl) * n * std::complex<double>(1, 1);
    const std::complex<double> on = value(kp_term(-kPi, 1.f, n, kl));
    EXPECT_TRUE(std::isfinite(on.real()) && std::isfinite(on.imag()));
    // Just off the boundary the term tends to +-n sqrt(pi kL)(1 + j), by side.
    const std::complex<double> before = value(kp_term(-kPi - 1e-3f, 1.f, n, kl)),
                               after = value(kp_term(-kPi + 1e-3f, 1.f, n, kl));
    EXPECT_LT(std::abs(before + limit), 0.03 * std::abs(limit));
    EXPECT_LT(std::abs(after - limit), 0.03 * std::abs(limit));
    EXPECT_LT(std::abs(on), 1.01 * std::abs(limit));
}

TEST(Utd, BoundaryTermTakesItsOneSidedLimits) {
    // T2 has its pole at beta = pi; on either side it tends to -+n sqrt(pi kL)(1 + j)
    // with corrections of order sqrt(kL) |beta - pi|, also where the cotangent guard
    // acts (within 2n 1e-6) and the blend sets in (within about n 4e-6). Within 1e-6
    // of the pole the term may take either side's limit.
    const float kl = 40.f;
    for (float n : { 1.5f, 2.f }) {
        const std::complex<double> limit =
            std::sqrt((double) kPi * kl) * n * std::complex<double>(1, 1);
        for (float offset : { 0.f, 3e-7f, 1e-6f, 2e-6f, 3e-6f, 5e-6f, 8e-6f, 1e-5f, 1e-4f }) {
            for (float side : { -1.f, 1.f }) {
                const float beta = kPi + side * offset;
                const std::complex<double> t = value(kp_term(beta, -1.f, n, kl));
                const double near_side = std::abs(t + (double) side * limit);
                const double error = offset <= 1e-6f
                                         ? std::min(near_side, std::abs(t - (double) side * limit))
                                         : near_side;
                EXPECT_LT(error, 2e-3 * std::abs(limit)) << n << " " << beta;
            }
        }
    }
}

TEST(Utd, NeighbourOfABoundaryTermIsLeftAlone) {
    // On the half-plane T1 has a+ -> 0 at beta = pi too, but no pole there: its
    // cotangent vanishes, and so does the term.
    const float n = 2.f, kl = 40.f;
    const double limit = std::sqrt((double) kPi * kl) * n * std::sqrt(2.0);
    for (float offset : { 0.f, 1e-7f, 1e-6f, 5e-6f, 1e-5f }) {
        for (float side : { -1.f, 1.f }) {
            const float beta = kPi + side * offset;
            EXPECT_LT(std::abs(value(kp_term(beta, 1.f, n, kl))), 1e-4 * limit) << beta;
        }
    }
}

} // namespace
