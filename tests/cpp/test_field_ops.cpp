// The reflection field operations on scalar floats (the differentiable
// fields run the same bodies on Dr.Jit arrays): fallbacks of the
// normalisation and of the transverse axis, Fresnel coefficients at normal
// incidence, a zero gain, and the orientation of the normal.
#include "reflection/field_ops.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mivo::test {

namespace {

using Diff = DiffFieldConventions<float>;
using Vector3 = dr::Array<float, 3>;
using Field = ComplexVectorT<float>;

void expect_near(const Vector3 &a, const Vector3 &b, float tolerance = 1e-6f) {
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(a[k], b[k], tolerance) << "component " << k;
}

/// Coefficients of a lossless non-magnetic material of gain `gain`.
struct Dielectric {
    float eta, gain = 1.f;
    FresnelCoefficients<float> operator()(float cosine, bool) const {
        return fresnel_te_tm_coefficients<Diff>(eta, 0.f, gain, 1.f, 1e9f, cosine);
    }
};

} // namespace

TEST(FieldOps, NormalizeOrFallback) {
    expect_near(Diff::normalize_or_fallback(Vector3(3.f, 0.f, 4.f), Vector3(0.f, 1.f, 0.f)),
                Vector3(0.6f, 0.f, 0.8f));
    expect_near(Diff::normalize_or_fallback(Vector3(1e-6f, 0.f, 0.f), Vector3(0.f, 1.f, 0.f)),
                Vector3(0.f, 1.f, 0.f), 0.f);
}

TEST(FieldOps, TransverseUnitVectorFallsBackToAReferenceAxis) {
    // A preferred vector along the direction: the transverse part of (1, 0, 0), or of
    // (0, 1, 0) when the direction lies close to the x axis.
    const Vector3 d = dr::normalize(Vector3(0.f, 0.6f, 0.8f));
    expect_near(Diff::transverse_unit_vector(d, 2.f * d), Vector3(1.f, 0.f, 0.f));
    const Vector3 x = dr::normalize(Vector3(0.95f, 0.f, 0.3f));
    const Vector3 t = Diff::transverse_unit_vector(x, x);
    expect_near(t, Vector3(0.f, 1.f, 0.f));
    EXPECT_NEAR(dr::dot(t, x), 0.f, 1e-6f);
    // The native conventions refer to (0, 0, 1), then (0, 1, 0).
    expect_near(NativeFieldConventions::transverse_unit_vector(Vector3(1.f, 0.f, 0.f),
                                                               Vector3(1.f, 0.f, 0.f)),
                Vector3(0.f, 0.f, 1.f));
}

TEST(FieldOps, NormalIncidenceOnALosslessDielectric) {
    for (float eta : { 2.f, 4.f, 9.f }) {
        const FresnelCoefficients<float> r = Dielectric{ eta, 0.7f }(1.f, true);
        const float expected = 0.7f * (1.f - std::sqrt(eta)) / (1.f + std::sqrt(eta));
        EXPECT_NEAR(r.te.re, expected, 1e-6f);
        EXPECT_NEAR(r.tm.re, -expected, 1e-6f);
        EXPECT_NEAR(r.te.im, 0.f, 1e-6f);
        EXPECT_NEAR(r.tm.im, 0.f, 1e-6f);
    }
}

TEST(FieldOps, ZeroGainReflectsNoFieldAndKeepsTheDirection) {
    const Field e{ Vector3(0.f, 1.f, 0.f), Vector3(0.f, 0.f, 0.f) };
    const Vector3 d = dr::normalize(Vector3(1.f, 0.f, -1.f));
    const auto [reflected, d_out] =
        reflect_complex_field(e, d, Vector3(0.f, 0.f, 1.f), Dielectric{ 4.f, 0.f }, true);
    EXPECT_EQ(squared_magnitude(reflected), 0.f);
    expect_near(d_out, dr::normalize(Vector3(1.f, 0.f, 1.f)));
}

TEST(FieldOps, TheNormalMayPointEitherWay) {
    const Field e{ dr::normalize(Vector3(0.2f, 1.f, 0.3f)), Vector3(0.1f, 0.f, 0.f) };
    const Vector3 d = dr::normalize(Vector3(1.f, 0.3f, -1.f)), n(0.f, 0.f, 1.f);
    const auto [up, d_up] = reflect_complex_field(e, d, n, Dielectric{ 3.f }, true);
    const auto [down, d_down] = reflect_complex_field(e, d, -n, Dielectric{ 3.f }, true);
    expect_near(up.re, down.re);
    expect_near(up.im, down.im);
    expect_near(d_up, d_down);
}

} // namespace mivo::test
