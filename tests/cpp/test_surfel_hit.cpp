// The analytic surfel hit (host forms and device form) and the colour lookup
// against double-precision references, including their derivatives.
#include "optix_fixtures.h"
#include "surfel_fixtures.h"

#include "surfel/surfel_evaluation.h"
#include "surfel/surfel_hit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace mivo;
using namespace mivo::test;

namespace {

// Marks an unlimited tmax in the cases.
constexpr double kInf = std::numeric_limits<double>::infinity();

/// Rays with one surfel each, as double-precision cases and Dr.Jit arrays.
struct HitCases {
    // Lane i of every vector below belongs to the same ray, so all five must have the same length.
    std::vector<TestSurfel> surfels;
    std::vector<V3> o, d;
    std::vector<double> tmax;
    std::vector<bool> mask;

    // tmax is narrowed to float; infinities stay infinite and 0 and -1 stay exact.
    RaysData<Float> rays() const {
        std::vector<float> t(tmax.begin(), tmax.end());
        return { points_array(o), points_array(d), dr::load<Float>(t.data(), t.size()) };
    }
    Bool mask_array() const {
        // Copied into bytes because `std::vector<bool>` has no contiguous storage to load from.
        std::vector<uint8_t> m(mask.begin(), mask.end());
        return dr::load<Bool>(m.data(), m.size());
    }
    // Lane i carries the value i, which `expect_matches_reference` checks comes back unchanged.
    Float values() const { return dr::arange<Float>(surfels.size()); }
    // Columns 0, 1 and 2 of `surfel_array` are the centre and the two axes, the same order as the
    // fields `c`, `u` and `v` of a `TestSurfel`.
    SurfelHitEvaluation<Float> evaluate(const SurfelTraceOptions &options) const {
        return evaluate_surfel_hit_detached(
            rays(), surfel_array(surfels, 0), surfel_array(surfels, 1), surfel_array(surfels, 2),
            opacity_array(surfels), values(), options, mask_array());
    }
    // The reference gets the same options and the same mask as the array form, so the two can be
    // compared lane by lane.
    ReferenceSurfelHit reference(size_t i, const SurfelTraceOptions &options) const {
        return reference_surfel_hit(o[i], d[i], surfels[i], tmax[i], options.alpha_min,
                                    options.alpha_cap, options.face_forward, mask[i]);
    }
};

/// Random rays aimed at points of their surfel's Gaussian (not grazing), with
/// finite, infinite and non-positive tmax, reversed directions and masked lanes.
HitCases random_cases(unsigned seed, int count) {
    // A fixed seed keeps the cases, and so any failing lane, the same from run to run.
    std::mt19937 rng(seed);
    // Targets fall with a spread of 1.6 in axis units, so some are near the centre and some are
    // far out in the Gaussian's tail.
    std::normal_distribution<double> local(0.0, 1.6);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    HitCases c;
    c.surfels = random_surfels(rng, count, 2.0);
    for (const TestSurfel &s : c.surfels) {
        const V3 n = cross(s.u, s.v);
        V3 o, d;
        do {
            // The origin lies inside a cube of side 3 around the centre, pushed two units along
            // the unit normal to a random side of the plane.
            o = s.c + 3.0 * V3{ unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5 } +
                (unit(rng) < 0.5 ? 2.0 : -2.0) * ((1.0 / norm(n)) * n);
            const V3 target = s.c + local(rng) * s.u + local(rng) * s.v;
            // With a scale s in [0.5, 2] the target is reached at t = 1/s, between 0.5 and 2.
            d = (0.5 + 1.5 * unit(rng)) * (target - o);
        } while (std::abs(dot(d, n)) < 0.1 * norm(d) * norm(n));
        const double pick = unit(rng);
        // About one lane in ten is reversed, and those lanes always get an infinite tmax because
        // they take the first branch below.
        if (pick < 0.1)
            d = -1.0 * d; // the plane lies behind the origin
        // The parameter along d where the plane is crossed; it is negative for reversed rays.
        const double t_plane = dot(s.c - o, n) / dot(d, n);
        // About half the lanes are unlimited, 30% stop at a random point in [0, 2|t_plane|] so
        // that about half of those end before the plane, 10% get 0 and 10% get -1.
        c.tmax.push_back(pick < 0.5   ? kInf
                         : pick < 0.8 ? 2.0 * unit(rng) * std::abs(t_plane)
                         : pick < 0.9 ? 0.0
                                      : -1.0);
        c.o.push_back(o);
        c.d.push_back(d);
        // About 10% of the lanes are masked off.
        c.mask.push_back(unit(rng) > 0.1);
    }
    return c;
}

// Copies the whole array to the host to read one entry, which is enough for one-lane cases.
double entry(const Float &x, size_t i) {
    return host<float>(x)[i];
}

/// Compares the host form with the reference lane by lane, skipping lanes
/// that lie within rounding of one of the test's thresholds.
void expect_matches_reference(const HitCases &c, const SurfelHitEvaluation<Float> &e,
                              const SurfelTraceOptions &options) {
    // Every output column is brought to the host once, before the lanes are walked.
    const auto t = host<float>(e.t), g = host<float>(e.gaussian_weight),
               alpha = host<float>(e.alpha), lu = host<float>(e.local_uv.x()),
               lv = host<float>(e.local_uv.y()), opacity = host<float>(e.opacity),
               value = host<float>(e.value);
    const std::array<std::vector<float>, 3> p = { host<float>(e.p.x()), host<float>(e.p.y()),
                                                  host<float>(e.p.z()) },
                                            n = { host<float>(e.n.x()), host<float>(e.n.y()),
                                                  host<float>(e.n.z()) };
    const auto valid = host<uint8_t>(e.valid);
    int checked = 0, hits = 0;
    for (size_t i = 0; i < c.surfels.size(); ++i) {
        const ReferenceSurfelHit r = c.reference(i, options);
        // A lane whose reference result lies within 1e-3 of a decision threshold could go either
        // way in float, so it is skipped.
        if (r.margin < 1e-3)
            continue;
        ++checked;
        hits += r.valid;
        SCOPED_TRACE("lane " + std::to_string(i));
        // A mismatch returns from the whole function, so no later lane is checked after it.
        ASSERT_EQ((bool) valid[i], r.valid);
        EXPECT_NEAR(t[i], r.t, 1e-4 * (1.0 + std::abs(r.t)));
        // The uv and weight tolerances scale with the distance of the hit from the centre in axis
        // units.
        const double scale = 1.0 + std::abs(r.lu) + std::abs(r.lv);
        EXPECT_NEAR(lu[i], r.lu, 2e-4 * scale);
        EXPECT_NEAR(lv[i], r.lv, 2e-4 * scale);
        EXPECT_NEAR(g[i], r.weight, 1e-4 * scale);
        EXPECT_NEAR(alpha[i], r.alpha, 1e-4 * scale);
        // Opacity and value pass through unchanged, so they must match exactly.
        EXPECT_EQ(opacity[i], (float) c.surfels[i].opacity);
        EXPECT_EQ(value[i], (float) i);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(p[a][i], r.p[a], 1e-4 * (1.0 + norm(r.p)));
            // Normals are unit length, so the tolerance on them is absolute.
            EXPECT_NEAR(n[a][i], r.n[a], 1e-5);
        }
        // When the reference rejects the distance, the hit point falls back to the ray origin
        // exactly.
        if (!r.distance_ok)
            for (int a = 0; a < 3; ++a)
                EXPECT_EQ(p[a][i], (float) c.o[i][a]); // p is the origin
    }
    // Skipping is bounded: at least 95% of lanes must be checked and over 20% must be hits, so the
    // test cannot pass with nearly nothing compared.
    EXPECT_GT(checked, (int) (0.95 * c.surfels.size()));
    EXPECT_GT(hits, (int) (0.2 * c.surfels.size()));
}

} // namespace

// Each test runs with face-forwarding both on and off.
class SurfelHit : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { init_backend(); }
};

// A fixed seed of 7 with 600 random lanes.
TEST_P(SurfelHit, RandomRaysMatchTheReference) {
    SurfelTraceOptions options;
    options.face_forward = GetParam();
    const HitCases c = random_cases(7, 600);
    expect_matches_reference(c, c.evaluate(options), options);
}

// The device form returns only validity, t and a0, so only those are compared, and the reference
// is called with an alpha cap of 1, no face-forwarding and the default mask.
TEST_P(SurfelHit, DeviceFormAgreesWithTheReference) {
    // The device form bounds with tmin and the effective tmax (1e8 for a
    // missing, non-positive or non-finite one) and has no mask.
    SurfelTraceOptions options;
    options.face_forward = GetParam();
    const HitCases c = random_cases(8, 600);
    using S3 = dr::Array<float, 3>;
    auto f3 = [](const V3 &x) {
        return S3((float) x[0], (float) x[1], (float) x[2]);
    };
    int checked = 0;
    for (size_t i = 0; i < c.surfels.size(); ++i) {
        const TestSurfel &s = c.surfels[i];
        // The effective tmax: for example, a case tmax of 0, -1 or infinity becomes 1e8, and 3.2
        // stays 3.2.
        const double tmax = c.tmax[i] > 0 && std::isfinite(c.tmax[i]) ? c.tmax[i] : 1e8;
        const ReferenceSurfelHit r =
            reference_surfel_hit(c.o[i], c.d[i], s, tmax, options.alpha_min, 1.0, false);
        if (r.margin < 1e-3)
            continue;
        ++checked;
        float t = 0, a0 = 0;
        const bool valid =
            surfel_hit_device(f3(c.o[i]), f3(c.d[i]), f3(s.c), f3(s.u), f3(s.v), (float) s.opacity,
                              kSurfelHitTmin, (float) tmax, options.alpha_min, t, a0);
        ASSERT_EQ(valid, r.valid) << "lane " << i;
        if (valid) {
            EXPECT_NEAR(t, r.t, 1e-4 * (1.0 + r.t));
            EXPECT_NEAR(a0, r.a0, 1e-4);
        }
    }
    // A lower bound on the lanes compared, out of 600.
    EXPECT_GT(checked, 550);
}

// Creates the suite for `false` and for `true`.
INSTANTIATE_TEST_SUITE_P(FaceForward, SurfelHit, ::testing::Bool());

TEST(SurfelHitCases, RaysParallelToThePlaneMissWhereverTheyPass) {
    init_backend();
    // Tangents in a coordinate plane and directions in it: d . n is exactly 0
    // in float too. Origins in the plane (through the surfel) and beside it.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> x(-1.0, 1.0);
    HitCases c;
    // Each axis in turn is the normal of the surfel's plane.
    for (int axis = 0; axis < 3; ++axis) {
        // Puts a and b in the two coordinates other than `axis` and `off` along it.
        auto in_plane = [&](double a, double b, double off) {
            V3 p{};
            p[(axis + 1) % 3] = a;
            p[(axis + 2) % 3] = b;
            p[axis] = off;
            return p;
        };
        for (int k = 0; k < 40; ++k) {
            TestSurfel s;
            s.c = in_plane(x(rng), x(rng), x(rng));
            // Both axes have 0 along `axis`, so u x v lies exactly on that axis.
            s.u = in_plane(0.5 + 0.3 * x(rng), 0.2 * x(rng), 0.0);
            s.v = in_plane(0.2 * x(rng), 0.5 + 0.3 * x(rng), 0.0);
            // Odd k puts the origin in the plane of the surfel; even k offsets it by up to 0.01.
            const double offset = k % 2 ? 0.0 : 0.01 * x(rng);
            c.surfels.push_back(s);
            // The origin starts three units back along the first in-plane direction, and d points
            // along that direction, so each ray passes close to or through the surfel.
            c.o.push_back(s.c + in_plane(-3.0, 0.1 * x(rng), offset));
            c.d.push_back(in_plane(1.0, 0.05 * x(rng), 0.0));
            c.tmax.push_back(kInf);
            c.mask.push_back(true);
        }
    }
    const SurfelHitEvaluation<Float> e = c.evaluate(SurfelTraceOptions());
    // Compared against 0 on the device so that only a byte per lane comes back.
    const auto valid = host<uint8_t>(e.valid), alpha = host<uint8_t>(e.alpha != 0.f);
    for (size_t i = 0; i < valid.size(); ++i) {
        EXPECT_FALSE(valid[i]) << "lane " << i;
        EXPECT_FALSE(alpha[i]) << "lane " << i;
    }
}

TEST(SurfelHitCases, EdgeCasesOfTheTest) {
    init_backend();
    struct Case {
        const char *name;
        TestSurfel surfel;
        V3 o, d;
        double tmax;
        bool mask;
        float alpha_min;
        bool valid;
    };
    // A surfel at z = 5 with unit axes along x and y and opacity 1.
    const TestSurfel unit{ { 0, 0, 5 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 };
    auto with_opacity = [&](double opacity) {
        TestSurfel s = unit;
        s.opacity = opacity;
        return s;
    };
    // One step of an 8-bit alpha, used as the default threshold.
    const float a255 = 1.f / 255.f;
    // "beyond tmax" puts the plane at t = 5 with tmax 5, so a hit at exactly tmax is refused; "far
    // plane" crosses at 2e8, past the device form's 1e8 bound but with no host limit; the slack
    // cases show that an opacity 0.5e-6 below 1/255 passes and 1.5e-6 below fails, while at
    // alpha_min 2 the passing and failing gaps are 1.4e-6 and 2.6e-6, so the slack grows with the
    // threshold.
    const std::vector<Case> cases = {
        { "through the centre", unit, { 0, 0, 0 }, { 0, 0, 2 }, kInf, true, a255, true },
        { "parallel axes",
          { { 0, 0, 5 }, { 1, 0, 0 }, { 2, 0, 0 }, 1 },
          {},
          { 0, 0, 1 },
          kInf,
          true,
          a255,
          false },
        { "zero axis",
          { { 0, 0, 5 }, { 1, 0, 0 }, { 0, 0, 0 }, 1 },
          {},
          { 0, 0, 1 },
          kInf,
          true,
          a255,
          false },
        { "behind the origin", unit, { 0, 0, 6 }, { 0, 0, 1 }, kInf, true, a255, false },
        { "within tmin", unit, { 0, 0, 4.9995 }, { 0, 0, 1 }, kInf, true, a255, false },
        { "beyond tmax", unit, {}, { 0, 0, 1 }, 5.0, true, a255, false },
        { "non-positive tmax", unit, {}, { 0, 0, 1 }, 0.0, true, a255, false },
        { "far plane, unlimited",
          { { 0, 0, 2e8 }, { 1e7, 0, 0 }, { 0, 1e7, 0 }, 1 },
          {},
          { 0, 0, 1 },
          kInf,
          true,
          a255,
          true },
        { "masked off", unit, {}, { 0, 0, 1 }, kInf, false, a255, false },
        { "within the slack",
          with_opacity(a255 - 0.5e-6),
          {},
          { 0, 0, 1 },
          kInf,
          true,
          a255,
          true },
        { "below the slack",
          with_opacity(a255 - 1.5e-6),
          {},
          { 0, 0, 1 },
          kInf,
          true,
          a255,
          false },
        { "slack grows with alpha_min",
          with_opacity(2.0 - 1.4e-6),
          {},
          { 0, 0, 1 },
          kInf,
          true,
          2.f,
          true },
        { "below the grown slack",
          with_opacity(2.0 - 2.6e-6),
          {},
          { 0, 0, 1 },
          kInf,
          true,
          2.f,
          false },
    };
    // Every case runs as a one-lane set of cases.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        HitCases c;
        c.surfels = { k.surfel };
        c.o = { k.o };
        c.d = { k.d };
        c.tmax = { k.tmax };
        c.mask = { k.mask };
        SurfelTraceOptions options;
        options.alpha_min = k.alpha_min;
        const SurfelHitEvaluation<Float> e = c.evaluate(options);
        EXPECT_EQ((bool) host<uint8_t>(e.valid)[0], k.valid);
        // A failed test must give alpha exactly 0, not a small leftover.
        if (!k.valid)
            EXPECT_EQ(entry(e.alpha, 0), 0.f);
    }

    // A ray through the centre: G = 1 and alpha = min(alpha_cap, opacity).
    HitCases c;
    // d = (0, 0, 2) reaches the plane z = 5 at t = 5 / 2 = 2.5.
    c.surfels = { unit };
    c.o = { { 0, 0, 0 } };
    c.d = { { 0, 0, 2 } };
    c.tmax = { kInf };
    // Starts masked off, then the same ray is evaluated with the mask on.
    c.mask = { false };
    const SurfelTraceOptions defaults;
    SurfelHitEvaluation<Float> e = c.evaluate(defaults);
    // Exact values on every CPU: the test takes correctly rounded square roots and
    // quotients, here of small powers of two.
    // Masked off: no hit, alpha 0, p = o, t still the plane distance.
    EXPECT_EQ(entry(e.t, 0), 2.5f);
    EXPECT_EQ(entry(e.p.z(), 0), 0.f);
    c.mask = { true };
    e = c.evaluate(defaults);
    EXPECT_EQ(entry(e.t, 0), 2.5f);
    // Masked on, the hit point is on the plane at z = 5.
    EXPECT_EQ(entry(e.p.z(), 0), 5.f);
    EXPECT_EQ(entry(e.gaussian_weight, 0), 1.f);
    EXPECT_EQ(entry(e.local_uv.x(), 0), 0.f);
    // The opacity is 1 but alpha is 0.99, so the default alpha cap is 0.99.
    EXPECT_FLOAT_EQ(entry(e.alpha, 0), 0.99f);
    // The normal faces the ray; without face-forwarding it is normalize(u x v).
    EXPECT_EQ(entry(e.n.z(), 0), -1.f);
    SurfelTraceOptions facing = defaults;
    facing.face_forward = false;
    // Without face-forwarding, u x v = x x y = +z.
    EXPECT_EQ(entry(c.evaluate(facing).n.z(), 0), 1.f);
    // Face-forwarding changes only the normal and leaves alpha alone.
    EXPECT_EQ(entry(c.evaluate(facing).alpha, 0), entry(e.alpha, 0));
}

namespace {

/// Real spherical harmonic k (degree by degree, m from -l to l) without the
/// Condon-Shortley phase, from the standard library's spherical Legendre functions.
double real_sh(int k, const V3 &w) {
    // For example, k = 5 gives l = 2 and m = 5 - 4 - 2 = -1; in general m runs from -l to l within
    // each degree.
    const int l = (int) std::sqrt((double) k), m = k - l * l - l;
    // The clamp keeps acos inside its domain when rounding pushes w's z a little past ±1.
    const double theta = std::acos(std::clamp(w[2], -1.0, 1.0)), phi = std::atan2(w[1], w[0]);
    const unsigned am = (unsigned) std::abs(m);
    // std::sph_legendre includes (-1)^m.
    const double p = (am % 2 ? -1.0 : 1.0) * std::sph_legendre((unsigned) l, am, theta);
    if (m == 0)
        return p;
    // Orders m > 0 take cos(m phi), orders m < 0 take sin(|m| phi), and both carry the factor sqrt
    // 2.
    return std::numbers::sqrt2 * p * (m > 0 ? std::cos(am * phi) : std::sin(am * phi));
}

V3 random_direction(std::mt19937 &rng) {
    std::normal_distribution<double> g;
    // Three normal samples, divided by their length, give a direction uniform on the sphere.
    V3 w{ g(rng), g(rng), g(rng) };
    return (1.0 / norm(w)) * w;
}

} // namespace

TEST(SurfelShBasis, IsTheRealSphericalHarmonicsUpToDegreeThree) {
    init_backend();
    std::mt19937 rng(11);
    std::vector<V3> dirs;
    for (int i = 0; i < 64; ++i)
        dirs.push_back(random_direction(rng));
    const Array3f w = points_array(dirs);
    // k = 16 is past degree 3 (16 functions) if `kSurfelShBasisCount` is 16; every k at or past
    // that count is expected to give 0.
    for (int k = 0; k < 17; ++k) {
        const auto jit =
            host<float>(sh_basis(k, w.x(), w.y(), w.z()) + dr::zeros<Float>(dirs.size()));
        for (size_t i = 0; i < dirs.size(); ++i) {
            const double expected = k < kSurfelShBasisCount ? real_sh(k, dirs[i]) : 0.0;
            // The scalar float form, checked against the same reference.
            const float device =
                sh_basis<float>(k, (float) dirs[i][0], (float) dirs[i][1], (float) dirs[i][2]);
            EXPECT_NEAR(device, expected, 2e-6) << "k " << k;
            EXPECT_NEAR(jit[i], expected, 2e-6) << "k " << k;
        }
    }
}

namespace {

/// Random SH coefficients of `degree` for `surfels` surfels.
std::vector<float> random_coefficients(std::mt19937 &rng, int surfels, int degree) {
    std::uniform_real_distribution<float> x(-1.f, 1.f);
    // For each surfel, (degree + 1)^2 coefficients, each holding three colours with the colour
    // index changing fastest.
    std::vector<float> c((size_t) surfels * 3 * (degree + 1) * (degree + 1));
    for (float &v : c)
        v = x(rng);
    return c;
}

double reference_sh_colour(const std::vector<float> &coeffs, int stored, int id, int colour,
                           int degree, const V3 &w) {
    // `count` follows the stored degree, so the layout index is fixed even when the evaluated
    // degree is lower.
    const int count = (stored + 1) * (stored + 1);
    double sum = 0;
    // The evaluated terms stop at the lower of the evaluated and stored degrees; a stored degree
    // of 1 evaluated at degree 3 uses 4 terms.
    for (int k = 0; k < (std::min(degree, stored) + 1) * (std::min(degree, stored) + 1); ++k)
        sum += coeffs[(size_t) ((id * count + k) * 3 + colour)] * real_sh(k, w);
    return sum;
}

Float load(const std::vector<float> &x) {
    return dr::load<Float>(x.data(), x.size());
}
Int load_ids(const std::vector<int32_t> &x) {
    return dr::load<Int>(x.data(), x.size());
}

} // namespace

TEST(SurfelChannel, ShColoursOfEveryDegreeMatchTheBasisSum) {
    init_backend();
    std::mt19937 rng(5);
    const int surfels = 6;
    std::vector<int32_t> ids;
    std::vector<V3> dirs;
    std::vector<uint8_t> mask;
    for (int i = 0; i < 48; ++i) {
        // Every ninth lane uses id -2, which the expected value reads from surfel 0.
        ids.push_back(i % 9 == 0 ? -2 : i % surfels); // negative ids read surfel 0
        dirs.push_back(random_direction(rng));
        // Masked-off lanes are expected to give 0.
        mask.push_back(i % 7 != 3);
    }
    for (int stored = 0; stored <= 3; ++stored) {
        const std::vector<float> coeffs = random_coefficients(rng, surfels, stored);
        const SurfelAppearance a =
            SurfelAppearance::sh(dr::full<Float>(1.f, surfels), load(coeffs), stored);
        for (int degree = 0; degree <= 3; ++degree) {
            // Channels 3 and 4 are expected to match colour 0.
            for (int channel = 0; channel < 5; ++channel) {
                SCOPED_TRACE("stored " + std::to_string(stored) + " degree " +
                             std::to_string(degree) + " channel " + std::to_string(channel));
                const auto got = host<float>(dr::detach(evaluate_surfel_channel(
                    a, load_ids(ids), channel, (uint32_t) degree, Array3fAD(points_array(dirs)),
                    dr::load<Bool>(mask.data(), mask.size()))));
                for (size_t i = 0; i < ids.size(); ++i) {
                    const double expected =
                        mask[i] ? reference_sh_colour(coeffs, stored, std::max(ids[i], 0),
                                                      channel < 3 ? channel : 0, degree, dirs[i])
                                : 0.0;
                    EXPECT_NEAR(got[i], expected, 1e-5);
                }
            }
        }
    }
    const SurfelAppearance a =
        SurfelAppearance::sh(dr::full<Float>(1.f, 1), load(random_coefficients(rng, 1, 1)), 1);
    // Asking for degree 4 is refused with the given message.
    EXPECT_EQ(error_of([&] {
                  evaluate_surfel_channel(a, Int(0), 0, 4, Array3fAD(0.f, 0.f, 1.f), Bool(true));
              }),
              "SurfelAppearance::sh(): sh_degree must be in [0, 3].");
}

TEST(SurfelChannel, PerChannelTablesClampTheChannelAndIgnoreForeignIds) {
    init_backend();
    const std::vector<float> values = { 0, 1, 2, 3, 10, 11, 12, 13 };
    // Two surfels with four channels each: surfel 0 holds 0 to 3 and surfel 1 holds 10 to 13.
    const SurfelAppearance a = SurfelAppearance::features(dr::full<Float>(1.f, 2), load(values), 4);
    // Id -1 reads surfel 0, as lane 2 of the expected results shows.
    const Int ids = load_ids({ 0, 1, -1, 2, 1 });
    const Array3fAD w(0.f, 0.f, 1.f);
    auto channel = [&](int c) {
        return host<float>(dr::detach(evaluate_surfel_channel(a, ids, c, 0, w, Bool(true))));
    };
    // Id 2 lies beyond the table: nothing is read.
    EXPECT_EQ(channel(1), (std::vector<float>{ 1, 11, 1, 0, 11 }));
    // Channel 9 is clamped to the last channel, 3.
    EXPECT_EQ(channel(9), (std::vector<float>{ 3, 13, 3, 0, 13 }));
    // Channel -1 is clamped to channel 0.
    EXPECT_EQ(channel(-1), (std::vector<float>{ 0, 10, 0, 0, 10 }));
    // Without values: 1 in channel 0, 0 elsewhere.
    const SurfelAppearance empty;
    EXPECT_EQ(host<float>(dr::detach(evaluate_surfel_channel(empty, ids, 0, 0, w, Bool(true)))),
              std::vector<float>(5, 1.f));
    EXPECT_EQ(host<float>(dr::detach(evaluate_surfel_channel(empty, ids, 2, 0, w, Bool(true)))),
              std::vector<float>(5, 0.f));
}

namespace {

/// Central difference of f (double) at x with step h.
template <typename F>
double central_difference(F &&f, double h) {
    // The error is of order h squared, which is why small steps work here.
    return (f(h) - f(-h)) / (2.0 * h);
}

} // namespace

TEST(SurfelHitGradients, WeightAlphaAndDistanceMatchCentralDifferences) {
    init_backend();
    SurfelTraceOptions options;
    // Only the first 48 lanes that meet the filter are kept, out of 400 drawn.
    HitCases c = random_cases(21, 400);
    // Keep clear hits whose alpha is not clamped and whose tmax is unlimited.
    HitCases k;
    for (size_t i = 0; i < c.surfels.size() && k.surfels.size() < 48; ++i) {
        // tmax and mask are forced open before the reference is asked, so the filter judges each
        // lane as an unlimited, active ray.
        c.tmax[i] = kInf;
        c.mask[i] = true;
        const ReferenceSurfelHit r = c.reference(i, options);
        // The margin keeps every step of ±h on the same side of each threshold, and a0 in (0.02,
        // 0.9) keeps alpha below the 0.99 cap so that it stays differentiable.
        if (r.valid && r.margin > 0.05 && r.a0 < 0.9 && r.a0 > 0.02) {
            k.surfels.push_back(c.surfels[i]);
            k.o.push_back(c.o[i]);
            k.d.push_back(c.d[i]);
            k.tmax.push_back(kInf);
            k.mask.push_back(true);
        }
    }
    // Makes sure the filter found enough lanes, so the test does not quietly check fewer.
    ASSERT_EQ(k.surfels.size(), 48u);

    // One objective per lane mixes every output, so each input's gradient checks all of them.
    const double w_weight = 0.7, w_alpha = 1.3, w_t = 0.05, w_u = 0.11, w_v = -0.09;
    auto objective = [&](const ReferenceSurfelHit &r) {
        return w_weight * r.weight + w_alpha * r.alpha + w_t * r.t + w_u * r.lu + w_v * r.lv;
    };

    Array3fAD center(surfel_array(k.surfels, 0)), tu(surfel_array(k.surfels, 1)),
        tv(surfel_array(k.surfels, 2));
    FloatAD opacity(opacity_array(k.surfels));
    // Only the surfel inputs track gradients; the rays are constants.
    dr::enable_grad(center, tu, tv, opacity);
    const RaysData<Float> rays = k.rays();
    const RaysData<FloatAD> ray(Array3fAD(rays.o), Array3fAD(rays.d), FloatAD(rays.tmax));
    SurfelHitEvaluation<FloatAD> e = evaluate_surfel_hit(
        ray, center, tu, tv, opacity, FloatAD(k.values()), options, BoolAD(true));
    FloatAD out = w_weight * e.gaussian_weight + w_alpha * e.alpha + w_t * e.t +
                  w_u * e.local_uv.x() + w_v * e.local_uv.y();
    // Each lane's output is seeded with 1 and depends only on its own inputs, so lane i's gradient
    // is the derivative of lane i's objective.
    dr::backward(out);

    const std::array<const Array3fAD *, 3> inputs = { &center, &tu, &tv };
    for (int which = 0; which < 3; ++which) {
        for (int a = 0; a < 3; ++a) {
            const auto grad = host<float>(dr::grad((*inputs[which])[a]));
            for (size_t i = 0; i < k.surfels.size(); ++i) {
                const double fd = central_difference(
                    [&](double h) {
                        TestSurfel s = k.surfels[i];
                        // Picks the centre or one of the axes by `which` and moves one component
                        // of it by h.
                        V3 &x = which == 0 ? s.c : which == 1 ? s.u : s.v;
                        x[a] += h;
                        return objective(reference_surfel_hit(
                            k.o[i], k.d[i], s, kInf, options.alpha_min, options.alpha_cap, true));
                    },
                    1e-5);
                EXPECT_NEAR(grad[i], fd, 2e-3 * (1.0 + std::abs(fd)))
                    << "input " << which << " component " << a << " lane " << i;
            }
        }
    }
    const auto grad = host<float>(dr::grad(opacity));
    for (size_t i = 0; i < k.surfels.size(); ++i) {
        const double fd = central_difference(
            [&](double h) {
                TestSurfel s = k.surfels[i];
                s.opacity += h;
                return objective(reference_surfel_hit(k.o[i], k.d[i], s, kInf, options.alpha_min,
                                                      options.alpha_cap, true));
            },
            1e-6);
        EXPECT_NEAR(grad[i], fd, 1e-4 * (1.0 + std::abs(fd))) << "lane " << i;
    }
}

TEST(SurfelHitGradients, ShColourMatchesCentralDifferences) {
    init_backend();
    std::mt19937 rng(9);
    const int surfels = 4, degree = 3;
    const std::vector<float> coeffs = random_coefficients(rng, surfels, degree);
    std::vector<int32_t> ids;
    std::vector<V3> dirs;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(i % surfels);
        dirs.push_back(random_direction(rng));
    }
    FloatAD values(load(coeffs));
    Array3fAD w(points_array(dirs));
    dr::enable_grad(values, w);
    // Gradients flow through the coefficient table and the directions, not the leading array.
    const SurfelAppearance a =
        SurfelAppearance::sh(dr::full<FloatAD>(1.f, surfels), values, degree);
    const int colour = 1;
    FloatAD out = evaluate_surfel_channel(a, load_ids(ids), colour, degree, w, Bool(true));
    dr::backward(out);

    // The colour is linear in the coefficients: each lane adds Y_k(w) to its own ones.
    std::vector<double> expected(coeffs.size(), 0.0);
    for (size_t i = 0; i < ids.size(); ++i)
        for (int k = 0; k < 16; ++k)
            expected[(size_t) ((ids[i] * 16 + k) * 3 + colour)] += real_sh(k, dirs[i]);
    const auto grad_values = host<float>(dr::grad(values));
    for (size_t j = 0; j < coeffs.size(); ++j)
        EXPECT_NEAR(grad_values[j], expected[j], 1e-5) << "coefficient " << j;

    for (int axis = 0; axis < 3; ++axis) {
        const auto grad = host<float>(dr::grad(w[axis]));
        for (size_t i = 0; i < ids.size(); ++i) {
            // The basis is a polynomial in the components, extended off the sphere.
            const double fd = central_difference(
                [&](double h) {
                    V3 x = dirs[i];
                    x[axis] += h;
                    double sum = 0;
                    for (int k = 0; k < 16; ++k)
                        sum += coeffs[(size_t) ((ids[i] * 16 + k) * 3 + colour)] *
                               sh_basis<double>(k, x[0], x[1], x[2]);
                    return sum;
                },
                1e-6);
            EXPECT_NEAR(grad[i], fd, 1e-4 * (1.0 + std::abs(fd))) << "lane " << i;
        }
    }
}

TEST(SurfelHitGradients, FailedTestsPassFiniteGradients) {
    init_backend();
    // Degenerate axes, a parallel ray, a masked lane and a plane behind the
    // origin: no output may send NaN or infinite derivatives back.
    HitCases c;
    // In order: parallel axes, a zero axis, a valid surfel for the in-plane ray, a valid surfel
    // for the masked lane, and a plane at z = -5 behind the origin.
    c.surfels = { { { 0, 0, 5 }, { 1, 0, 0 }, { 2, 0, 0 }, 0.5 },
                  { { 0, 0, 5 }, { 0, 0, 0 }, { 0, 1, 0 }, 0.5 },
                  { { 0, 0, 5 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.5 },
                  { { 0, 0, 5 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.5 },
                  { { 0, 0, -5 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.5 } };
    // Lane 2 starts at (-3, 0, 5) and travels along +x, inside the plane z = 5.
    c.o = { {}, {}, { -3, 0, 5 }, {}, {} };
    c.d = { { 0, 0, 1 }, { 0, 0, 1 }, { 1, 0, 0 }, { 0, 0, 1 }, { 0, 0, 1 } };
    c.tmax = std::vector<double>(5, kInf);
    c.mask = { true, true, true, false, true };
    Array3fAD center(surfel_array(c.surfels, 0)), tu(surfel_array(c.surfels, 1)),
        tv(surfel_array(c.surfels, 2));
    FloatAD opacity(opacity_array(c.surfels));
    const RaysData<Float> rays = c.rays();
    Array3fAD o(rays.o), d(rays.d);
    // Here the ray origin and direction also track gradients, so failed lanes are checked for
    // finite derivatives in every input.
    dr::enable_grad(center, tu, tv, opacity, o, d);
    SurfelHitEvaluation<FloatAD> e =
        evaluate_surfel_hit(RaysData<FloatAD>(o, d, FloatAD(rays.tmax)), center, tu, tv, opacity,
                            FloatAD(c.values()), SurfelTraceOptions(), BoolAD(c.mask_array()));
    EXPECT_EQ(host<uint8_t>(e.valid), std::vector<uint8_t>(5, 0));
    // Every output is summed so that every path back to the inputs carries gradient.
    FloatAD out = e.t + e.gaussian_weight + e.alpha + dr::sum(e.p) + dr::sum(e.n) + e.local_uv.x() +
                  e.local_uv.y();
    dr::backward(out);
    for (const Array3fAD *x : { &center, &tu, &tv, &o, &d })
        for (int a = 0; a < 3; ++a)
            for (float g : host<float>(dr::grad((*x)[a])))
                EXPECT_TRUE(std::isfinite(g));
    for (float g : host<float>(dr::grad(opacity)))
        EXPECT_TRUE(std::isfinite(g));
}
