// Proxy triangles of surfels: the worked layouts, the extents, and that every
// point of a surfel that passes the alpha test lies inside its proxy.
#include "optix_fixtures.h"
#include "surfel_fixtures.h"

#include "surfel/surfel_proxies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mivo;
using namespace mivo::test;

namespace {

/// Host copies of proxy buffers.
struct HostProxies {
    std::vector<float> vertices;
    std::vector<int32_t> indices, map;
    explicit HostProxies(const SurfelProxyBuffers &p)
        : vertices(host<float>(p.vertices)), indices(host<int32_t>(p.indices)),
          map(host<int32_t>(p.triangle_to_surfel)) {}
    V3 vertex(int32_t i) const {
        return { vertices[3 * (size_t) i], vertices[3 * (size_t) i + 1],
                 vertices[3 * (size_t) i + 2] };
    }
    std::array<V3, 3> triangle(int32_t t) const {
        return { vertex(indices[3 * (size_t) t]), vertex(indices[3 * (size_t) t + 1]),
                 vertex(indices[3 * (size_t) t + 2]) };
    }
};

SurfelProxyBuffers proxies_of(const std::vector<TestSurfel> &s, const SurfelTraceOptions &o) {
    return build_surfel_proxies(surfel_array(s, 0), surfel_array(s, 1), surfel_array(s, 2),
                                opacity_array(s), o);
}

SurfelTraceOptions with_mode(SurfelPrimitiveMode mode) {
    SurfelTraceOptions o;
    o.primitive_mode = mode;
    return o;
}

/// Extent of a surfel in double precision, from its definition.
double expected_extent(double opacity, const SurfelTraceOptions &o) {
    const double a = o.opacity_aware_proxy_bounds ? std::max<double>(o.alpha_min, opacity) : 1.0;
    double r = std::sqrt(std::max(0.0, 2.0 * std::log(a / o.alpha_min)));
    if (std::isfinite(o.cutoff))
        r = std::min<double>(r, o.cutoff);
    return r * 1.0001 + 1e-6;
}

/// A point in the proxy's own frame: tangent coordinates in units of the
/// extent, and the offset along the unit normal in units of the proxy thickness.
V3 proxy_frame(const V3 &p, const TestSurfel &s, double extent, double epsilon) {
    const V3 r = p - s.c, n = cross(s.u, s.v);
    const double a = dot(s.u, s.u), b = dot(s.u, s.v), c = dot(s.v, s.v), det = a * c - b * b;
    return { (c * dot(r, s.u) - b * dot(r, s.v)) / (det * extent),
             (a * dot(r, s.v) - b * dot(r, s.u)) / (det * extent),
             dot(r, n) / (norm(n) * extent * epsilon) };
}

/// Whether the in-plane point `p` lies in the triangle (x, y of each corner).
bool in_triangle(const V3 &p, const std::array<V3, 3> &t, double tolerance) {
    for (int k = 0; k < 3; ++k) {
        const V3 &a = t[k], &b = t[(k + 1) % 3], &c = t[(k + 2) % 3];
        const double side = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
        const double inner = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
        if (side * (inner > 0 ? 1 : -1) < -tolerance * length)
            return false;
    }
    return true;
}

/// Whether `p` lies on the inner side of every face plane of a convex proxy
/// around the origin.
bool in_convex(const V3 &p, const std::vector<std::array<V3, 3>> &faces, double tolerance) {
    for (const std::array<V3, 3> &f : faces) {
        V3 n = cross(f[1] - f[0], f[2] - f[0]);
        if (dot(n, f[0]) < 0)
            n = -1.0 * n;
        if (dot(n, p - f[0]) > tolerance * norm(n))
            return false;
    }
    return true;
}

} // namespace

TEST(SurfelProxies, QuadOfOneSurfelWithCutoffOne) {
    init_backend();
    SurfelTraceOptions o = with_mode(SurfelPrimitiveMode::QuadTriangles);
    o.cutoff = 1.f;
    const HostProxies h(proxies_of({ { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 } }, o));
    const float e = 1.000101f;
    const std::vector<float> expected = { -e, -e, 0, e, -e, 0, e, e, 0, -e, e, 0 };
    ASSERT_EQ(h.vertices.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(h.vertices[i], expected[i], 1e-6);
    EXPECT_EQ(h.indices, (std::vector<int32_t>{ 0, 1, 2, 0, 2, 3 }));
    EXPECT_EQ(h.map, (std::vector<int32_t>{ 0, 0 }));
}

TEST(SurfelProxies, IcosahedraOfThreeSurfels) {
    init_backend();
    std::mt19937 rng(1);
    const SurfelProxyBuffers p = proxies_of(random_surfels(rng, 3, 1.0), SurfelTraceOptions());
    EXPECT_EQ(p.vertex_count, 36);
    EXPECT_EQ(p.triangle_count, 60);
    const HostProxies h(p);
    for (int t = 0; t < 60; ++t)
        EXPECT_EQ(h.map[(size_t) t], t / 20);
    EXPECT_EQ(std::vector<int32_t>(h.indices.begin() + 75, h.indices.begin() + 78),
              (std::vector<int32_t>{ 13, 17, 21 }));
    EXPECT_EQ(surfel_proxy_layout(SurfelPrimitiveMode::QuadTriangles).triangles, 2);
    EXPECT_EQ(surfel_proxy_layout((SurfelPrimitiveMode) 7).vertices, 3);
}

TEST(SurfelProxies, ExtentsFollowAlphaMinCutoffAndOpacity) {
    init_backend();
    const Float opacity =
        dr::load<Float>(std::array<float, 3>{ 0.002f, 1.f / 255.f, 0.5f }.data(), 3);
    auto extents = [&](const SurfelTraceOptions &o) {
        return host<float>(surfel_proxy_extent(opacity, o) + dr::zeros<Float>(3));
    };
    SurfelTraceOptions o;
    EXPECT_NEAR(extents(o)[0], 3.329377, 2e-6);
    o.cutoff = 2.f;
    EXPECT_NEAR(extents(o)[2], 2.000201, 1e-6);
    o.cutoff = std::numeric_limits<float>::infinity();
    o.opacity_aware_proxy_bounds = true;
    const std::vector<float> e = extents(o);
    EXPECT_NEAR(e[0], 1e-6, 1e-9); // at or below alpha_min: a proxy of near-zero size
    EXPECT_NEAR(e[1], 1e-6, 1e-9);
    EXPECT_NEAR(e[2], expected_extent(0.5, o), 2e-6);
}

TEST(SurfelProxies, ParallelAxesGiveFiniteIcosahedra) {
    init_backend();
    const HostProxies h(
        proxies_of({ { { 1, 2, 3 }, { 1, 0, 0 }, { 2, 0, 0 }, 1.0 } }, SurfelTraceOptions()));
    for (float x : h.vertices)
        EXPECT_TRUE(std::isfinite(x));
}

/// (mode, opacity-aware bounds)
class SurfelProxyContainment
    : public ::testing::TestWithParam<std::tuple<SurfelPrimitiveMode, bool>> {};

TEST_P(SurfelProxyContainment, AcceptedPointsLieInsideAndProxiesHaveTheirExtent) {
    init_backend();
    const auto [mode, opacity_aware] = GetParam();
    SurfelTraceOptions o = with_mode(mode);
    o.opacity_aware_proxy_bounds = opacity_aware;
    std::mt19937 rng(17);
    const std::vector<TestSurfel> surfels = random_surfels(rng, 24, 2.0);
    const SurfelProxyBuffers p = proxies_of(surfels, o);
    const HostProxies h(p);
    const SurfelProxyLayout layout = surfel_proxy_layout(mode);
    const double max_radius = mode == SurfelPrimitiveMode::Icosahedron20   ? 1.258409
                              : mode == SurfelPrimitiveMode::QuadTriangles ? std::sqrt(2.0)
                                                                           : 3.0;
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI), unit(0.0, 1.0);
    int accepted = 0;
    for (size_t s = 0; s < surfels.size(); ++s) {
        const TestSurfel &x = surfels[s];
        const double e = expected_extent(x.opacity, o);
        auto local = [&](const V3 &p) {
            return proxy_frame(p, x, e, o.proxy_epsilon);
        };

        // Every proxy vertex is the mode's shape at this extent: in the unit
        // disc's frame, within the shape's radius and thickness.
        std::vector<std::array<V3, 3>> faces;
        const int32_t first = (int32_t) s * layout.triangles;
        for (int32_t t = first; t < first + layout.triangles; ++t) {
            std::array<V3, 3> f = h.triangle(t);
            for (V3 &corner : f) {
                corner = local(corner);
                EXPECT_LE(std::hypot(corner[0], corner[1]), max_radius * (1 + 1e-5));
                EXPECT_LE(std::abs(corner[2]), 1.0705 * (1 + 2e-4));
            }
            faces.push_back(f);
        }

        // Points that pass the alpha test, sampled out to where none can, and
        // on the rim where the test's slack ends.
        const double reach = std::sqrt(2.0 * std::log(x.opacity / (o.alpha_min - 1e-6)));
        for (int i = 0; i < 316; ++i) {
            const bool rim = i < 16;
            const double rho = rim ? reach * (1 - 1e-9) : 1.05 * reach * std::sqrt(unit(rng));
            const double phi = rim ? i * M_PI / 8 : angle(rng);
            if (x.opacity * std::exp(-0.5 * rho * rho) + 1e-6 < o.alpha_min)
                continue;
            ++accepted;
            const V3 point = local(x.c + (rho * std::cos(phi)) * x.u + (rho * std::sin(phi)) * x.v);
            bool inside = false;
            if (mode == SurfelPrimitiveMode::Icosahedron20) {
                // Float vertices of a proxy 1000 times thinner than wide tilt its
                // faces by about 1e-4 of the extent.
                inside = in_convex(point, faces, 2e-4);
            } else {
                for (const std::array<V3, 3> &f : faces)
                    inside |= in_triangle(point, f, 1e-5);
            }
            EXPECT_TRUE(inside) << "surfel " << s << " at radius " << rho;
        }
    }
    EXPECT_GT(accepted, 3000);
}

INSTANTIATE_TEST_SUITE_P(Modes, SurfelProxyContainment,
                         ::testing::Combine(::testing::Values(SurfelPrimitiveMode::Icosahedron20,
                                                              SurfelPrimitiveMode::QuadTriangles,
                                                              SurfelPrimitiveMode::SingleTriangle),
                                            ::testing::Bool()));
