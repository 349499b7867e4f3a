// The surfel scene's acceleration structure and proxy intersection: nearest
// proxies against brute force, the interval rules, updates followed by
// traces, lazily evaluated results, failed builds, and the launch records.
#include "optix_fixtures.h"
#include "surfel_fixtures.h"

#include "surfel/surfel_optix.h"
#include "surfel/surfel_proxies.h"

#include <mivo/surfel_scene.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mivo;
using namespace mivo::test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Every scene in this file that is intersected through its proxies uses these options.
// RefusalsAndFailedBuilds shows that a scene built with default options refuses intersect() with
// "legacy HitObject pipeline is not built".
SurfelTraceOptions traced_options(SurfelPrimitiveMode mode = SurfelPrimitiveMode::Icosahedron20) {
    SurfelTraceOptions o;
    o.primitive_mode = mode;
    o.single_launch = false; // the proxy intersection needs the hit-object form
    return o;
}

// The flat array holds six floats per ray: the origin's x, y, z, then the direction's x, y, z.
// Twelve floats give two rays. Every ray gets the same tmax, which by default is infinite and is
// therefore traced up to 1e8.
RaysData<Float> rays_of(const std::vector<float> &rays, float tmax = kInf) {
    std::vector<V3> o, d;
    for (size_t i = 0; i < rays.size(); i += 6) {
        o.push_back({ rays[i], rays[i + 1], rays[i + 2] });
        d.push_back({ rays[i + 3], rays[i + 4], rays[i + 5] });
    }
    return { points_array(o), points_array(d), dr::full<Float>(tmax, o.size()) };
}

// A width-one ray whose tmax is a scalar Float rather than a per-ray array.
RaysData<Float> one_ray(const V3 &o, const V3 &d, float tmax = kInf) {
    return { points_array({ o }), points_array({ d }), Float(tmax) };
}

/// Triangle id and distance of the nearest proxy hit of one ray.
std::pair<int32_t, float> nearest_proxy(const SurfelOptixScene &optix, const RaysData<Float> &ray) {
    // intersect() clears the lanes it does not hit. Only lane 0 is read, and a miss comes back as
    // id -1 and t infinity, as the brute-force test checks.
    Bool active(true);
    SurfelOptixIntersection h = optix.intersect<true>(ray, active);
    return { host<int32_t>(h.triangle_id)[0], host<float>(h.t)[0] };
}
std::pair<int32_t, float> nearest_proxy(const SurfelScene &scene, const RaysData<Float> &ray) {
    return nearest_proxy(scene.optix_scene(), ray);
}

/// A built scene of one quad surfel with axes of length `scale` in the plane z = `z`.
std::unique_ptr<SurfelScene> quad_at(float z, float scale = 1.f) {
    // QuadTriangles mode with axes of length `scale`. A ray along +z through (0.3, 0.2) therefore
    // crosses the proxy at distance z minus the origin's z. The scene is built before it is
    // returned, so callers can intersect at once.
    auto scene = std::make_unique<SurfelScene>(
        geometry_of({ { { 0, 0, z }, { scale, 0, 0 }, { 0, scale, 0 }, 1.0 } }),
        traced_options(SurfelPrimitiveMode::QuadTriangles));
    scene->build();
    return scene;
}

} // namespace

// For each of the three proxy modes, 30 random surfels and 2000 random rays are traced on the
// device. The result is compared with a brute-force nearest triangle over the same proxy soup. The
// reference uses the interval [0.001, 1e8], the raised tmin and the finite cap that
// IntervalRulesAndMasks shows the device applies.
TEST(SurfelOptixScene, NearestProxiesMatchBruteForce) {
    init_backend();
    std::mt19937 rng(4);
    for (SurfelPrimitiveMode mode :
         { SurfelPrimitiveMode::Icosahedron20, SurfelPrimitiveMode::QuadTriangles,
           SurfelPrimitiveMode::SingleTriangle }) {
        SurfelScene scene(geometry_of(random_surfels(rng, 30, 1.0)), traced_options(mode));
        scene.build();
        // The soup stores nine floats per triangle (three vertices of x, y, z), which the slice at
        // 9 * id below relies on.
        const Soup soup = proxy_soup(scene);
        const std::vector<float> rays = random_rays(rng, 2000, 1.5f);
        // One mask lane per ray: 12000 floats / 6 = 2000 lanes.
        Bool active = dr::full<Bool>(true, rays.size() / 6);
        SurfelOptixIntersection h = scene.optix_scene().intersect<true>(rays_of(rays), active);
        const auto id = host<int32_t>(h.triangle_id);
        const auto t = host<float>(h.t);
        const auto hit = host<uint8_t>(active);
        int hits = 0;
        for (size_t i = 0; i < id.size(); ++i) {
            const ReferenceHit r = nearest_triangle(soup, &rays[6 * i], 0.001, 1e8);
            // The mask must end true exactly where the reference finds a hit. An ASSERT stops at
            // the first mismatch, because the id and t checks that follow would be meaningless
            // after it.
            ASSERT_EQ((bool) hit[i], r.triangle >= 0) << "ray " << i;
            if (r.triangle < 0) {
                EXPECT_EQ(id[i], -1);
                EXPECT_EQ(t[i], kInf);
                continue;
            }
            ++hits;
            // The tolerance grows with distance: at t = 3 it is 1e-4 * 4 = 4e-4.
            EXPECT_NEAR(t[i], r.t, 1e-4 * (1 + r.t));
            // Ties between triangles that share an edge may go either way.
            const std::array<float, 6> ray{ rays[6 * i],     rays[6 * i + 1], rays[6 * i + 2],
                                            rays[6 * i + 3], rays[6 * i + 4], rays[6 * i + 5] };
            // When the ids differ, the triangle the device picked is traced alone. It must be hit
            // at the reference distance, which shows the two triangles tie rather than the device
            // having picked a farther one.
            if (id[i] != r.triangle) {
                const ReferenceHit own =
                    nearest_triangle(Soup(soup.begin() + 9 * id[i], soup.begin() + 9 * id[i] + 9),
                                     ray.data(), 0.001, 1e8);
                EXPECT_NEAR(own.t, r.t, 1e-4 * (1 + r.t)) << "ray " << i;
            }
        }
        // Guards against a vacuous pass: at least a tenth of the 2000 rays must hit something.
        EXPECT_GT(hits, 200);
    }
}

// Eight surfels 20 units apart along x, so the short rays below cannot reach a neighbour's proxy.
TEST(SurfelOptixScene, ProxiesCatchRaysThroughEveryAcceptedPoint) {
    init_backend();
    // Surfels far apart; rays along each normal through points that pass the
    // alpha test find a proxy triangle of that surfel.
    std::mt19937 rng(6);
    std::vector<TestSurfel> surfels;
    for (int i = 0; i < 8; ++i)
        surfels.push_back(random_surfel(rng, { 20.0 * i, 0, 0 }));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (SurfelPrimitiveMode mode :
         { SurfelPrimitiveMode::Icosahedron20, SurfelPrimitiveMode::QuadTriangles,
           SurfelPrimitiveMode::SingleTriangle }) {
        SurfelScene scene(geometry_of(surfels), traced_options(mode));
        scene.build();
        // Maps each proxy triangle id to the index of the surfel it was made for.
        const std::vector<int32_t> map = host<int32_t>(scene.proxies().triangle_to_surfel);
        // The local radius at which exp(-r²/2) falls to 1/255: sqrt(2 ln 255) ≈ 3.33. The proxies
        // of every mode must cover the disc of this radius.
        const double reach = std::sqrt(2.0 * std::log(1.0 / (1.0 / 255.0)));
        std::vector<V3> o, d;
        std::vector<int32_t> owner;
        for (size_t s = 0; s < surfels.size(); ++s) {
            const TestSurfel &x = surfels[s];
            const V3 n = cross(x.u, x.v), nh = (1.0 / norm(n)) * n;
            for (int i = 0; i < 64; ++i) {
                // The factor 0.999 keeps samples just inside the disc's edge. Taking the square
                // root of a uniform value spreads the samples evenly over the disc's area rather
                // than crowding them near the centre.
                const double rho = 0.999 * reach * std::sqrt(unit(rng)), phi = 2 * M_PI * unit(rng);
                const V3 p = x.c + (rho * std::cos(phi)) * x.u + (rho * std::sin(phi)) * x.v;
                // The ray starts one unit above the sampled point and points back along the
                // normal, so its hit lies near t = 1, far short of the 20 units to the next
                // surfel.
                o.push_back(p + 1.0 * nh);
                d.push_back(-1.0 * nh);
                owner.push_back((int32_t) s);
            }
        }
        Bool active(true);
        SurfelOptixIntersection h = scene.optix_scene().intersect<true>(
            RaysData<Float>(points_array(o), points_array(d)), active);
        const auto id = host<int32_t>(h.triangle_id);
        for (size_t i = 0; i < id.size(); ++i) {
            // Asserted, because a miss would index the map with -1 on the next line.
            ASSERT_GE(id[i], 0) << "ray " << i;
            EXPECT_EQ(map[(size_t) id[i]], owner[i]);
        }
    }
}

TEST(SurfelOptixScene, IntervalRulesAndMasks) {
    init_backend();
    const auto near = quad_at(0.f);
    // The ray starts at height z below the quad in the plane z = 0 and travels up, so the quad
    // lies at distance -z.
    auto hit_from = [&](float z, float tmin, float tmax) {
        Bool active(true);
        SurfelOptixIntersection h = near->optix_scene().intersect<true>(
            one_ray({ 0.3, 0.2, z }, { 0, 0, 1 }, tmax), Float(tmin), active);
        return host<int32_t>(h.triangle_id)[0] >= 0;
    };
    // tmin below 0.001 (also 0 or negative) is raised to 0.001.
    EXPECT_FALSE(hit_from(-0.0005f, 0.f, kInf));
    EXPECT_FALSE(hit_from(-0.0005f, -1.f, kInf));
    // Distance 0.002 exceeds the raised tmin of 0.001, so the quad is found.
    EXPECT_TRUE(hit_from(-0.002f, 0.f, kInf));
    // The quad at distance 0.5 lies before tmin 0.6.
    EXPECT_FALSE(hit_from(-0.5f, 0.6f, kInf));
    // The quad at distance 0.5 lies beyond tmax 0.4.
    EXPECT_FALSE(hit_from(-0.5f, 0.f, 0.4f));
    EXPECT_FALSE(hit_from(-0.5f, 0.f, -1.f)); // a negative tmax finds nothing

    // A tmax that is not finite is traced up to 1e8.
    const auto far = quad_at(5e7f, 1e5f);
    for (float tmax : { kInf, std::nanf(""), -kInf })
        EXPECT_FLOAT_EQ(nearest_proxy(*far, one_ray({}, { 0, 0, 1 }, tmax)).second, 5e7f);

    // Inactive lanes stay inactive; `active` ends false exactly where nothing was hit.
    const std::vector<V3> o = { { 0.3, 0.2, -1 }, { 0.3, 0.2, -1 }, { 9, 9, -1 } };
    const std::vector<uint8_t> mask = { 1, 0, 1 };
    // The mask is loaded from bytes, one per lane.
    Bool active = dr::load<Bool>(mask.data(), 3);
    SurfelOptixIntersection h = near->optix_scene().intersect<true>(
        RaysData<Float>(points_array(o), points_array({ { 0, 0, 1 }, { 0, 0, 1 }, { 0, 0, 1 } })),
        active);
    EXPECT_EQ(host<uint8_t>(active), (std::vector<uint8_t>{ 1, 0, 0 }));
    EXPECT_EQ(host<int32_t>(h.triangle_id)[1], -1);
    EXPECT_EQ(host<int32_t>(h.triangle_id)[2], -1);
    // Masked and missed lanes both report t as infinity.
    expect_floats_eq(host<float>(h.t), { 1.f, kInf, kInf });
    EXPECT_EQ(h.size, 3);

    // The differentiable flavour traces the detached values.
    BoolAD active_ad(true);
    const RaysData<Float> r = one_ray({ 0.3, 0.2, -1 }, { 0, 0, 1 });
    // The AD rays are built from the detached ray, so the result must equal the plain trace: t =
    // 1.
    h = near->optix_scene().intersect<false>(
        RaysData<FloatAD>(Array3fAD(r.o), Array3fAD(r.d), FloatAD(r.tmax)), active_ad);
    EXPECT_FLOAT_EQ(host<float>(h.t)[0], 1.f);
    EXPECT_TRUE(host<uint8_t>(active_ad)[0]);
}

TEST(SurfelOptixScene, RefusalsAndFailedBuilds) {
    init_backend();
    // Default-constructed and never built, so every intersect is refused.
    SurfelOptixScene never;
    Bool active(true);
    const RaysData<Float> ray = one_ray({ 0.3, 0.2, -1 }, { 0, 0, 1 });
    EXPECT_EQ(error_of([&] { never.intersect<true>(ray, active); }),
              "SurfelOptixScene::intersect(): scene is not built.");

    // Built with default trace options. The refusal below shows that these leave the hit-object
    // form unavailable.
    SurfelScene single(geometry_of({ { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 } }));
    single.build();
    EXPECT_EQ(error_of([&] { single.optix_scene().intersect<true>(ray, active); }),
              "SurfelOptixScene::intersect(): legacy HitObject pipeline is not built.");

    // Argument checks leave the previous structure usable.
    const SurfelProxyBuffers p = quad_at(0.f)->proxies();
    SurfelOptixScene optix;
    optix.build(p.vertices, p.indices, 4, 2, true);
    // Each rejected call leaves the structure from the first build in place, as the is_ready and
    // trace checks below confirm.
    EXPECT_EQ(error_of([&] { optix.build(p.vertices, p.indices, 0, 0, true); }),
              "SurfelOptixScene::build(): vertex_count must be positive.");
    EXPECT_EQ(error_of([&] { optix.build(p.vertices, p.indices, 4, 0, true); }),
              "SurfelOptixScene::build(): triangle_count must be positive.");
    // A vertex_count of 5 needs 15 values, but the quad holds only 4 * 3 = 12.
    EXPECT_EQ(error_of([&] { optix.build(p.vertices, p.indices, 5, 2, true); }),
              "SurfelOptixScene::build(): vertices must hold 3 * vertex_count values.");
    // A triangle_count of 3 needs 9 indices, but there are only 2 * 3 = 6.
    EXPECT_EQ(error_of([&] { optix.build(p.vertices, p.indices, 4, 3, true); }),
              "SurfelOptixScene::build(): indices must hold 3 * triangle_count values.");
    EXPECT_TRUE(optix.is_ready());
    EXPECT_FLOAT_EQ(nearest_proxy(optix, ray).second, 1.f);

    // A failure once the old structure is released leaves no structure behind.
    const Int out_of_range = p.indices + 7;
    EXPECT_NE(error_of([&] {
                  optix.build(p.vertices, out_of_range, 4, 2, true);
              }).find("OptiX error in optixAccelBuild"),
              std::string::npos);
    // The failed build leaves the scene not ready, and intersect refuses it as if it had never
    // been built.
    EXPECT_FALSE(optix.is_ready());
    EXPECT_EQ(error_of([&] { nearest_proxy(optix, ray); }),
              "SurfelOptixScene::intersect(): scene is not built.");
}

TEST(SurfelScene, UpdatesAreTracedAndEarlierResultsKeepTheirStructure) {
    init_backend();
    SurfelScene scene(geometry_of({ { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 } }),
                      traced_options(SurfelPrimitiveMode::QuadTriangles));
    scene.build();
    const RaysData<Float> ray = one_ray({ 0.3, 0.2, -1 }, { 0, 0, 1 });
    Bool active(true);
    // Traced lazily: evaluated only after the scene changed.
    const SurfelOptixIntersection before = scene.optix_scene().intersect<true>(ray, active);

    // The surfel moves from z = 0 to z = 2. This counts as the second build.
    scene.update_geometry(geometry_of({ { { 0, 0, 2 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 } }));
    EXPECT_EQ(scene.build_count(), 2);
    EXPECT_TRUE(scene.is_ready());
    EXPECT_EQ(host<float>(scene.detached_geometry().center.z()), std::vector<float>{ 2.f });
    // From z = -1 to the plane z = 2 is a distance of 3.
    EXPECT_FLOAT_EQ(nearest_proxy(scene, ray).second, 3.f);
    // `before` was only evaluated now, after the move, yet it reports the old distance of 1: it
    // traced the structure it was issued against.
    EXPECT_FLOAT_EQ(host<float>(before.t)[0], 1.f);

    Bool active2(true);
    SurfelOptixIntersection after_update;
    {
        // The scene is destroyed at the end of the block, before its pending result is read.
        SurfelScene doomed(geometry_of({ { { 0, 0, 4 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 } }),
                           traced_options(SurfelPrimitiveMode::QuadTriangles));
        doomed.build();
        after_update = doomed.optix_scene().intersect<true>(ray, active2);
    }
    // From z = -1 to the plane z = 4 is a distance of 5.
    EXPECT_FLOAT_EQ(host<float>(after_update.t)[0], 5.f); // the scene is gone by now

    // An empty geometry has 0 surfels against the built scene's 1. It is rejected, and the build
    // count stays at 2.
    EXPECT_EQ(error_of([&] { scene.update_geometry(SurfelGeometry()); }),
              "SurfelScene::update_geometry(): geometry surfel count must match the built scene.");
    EXPECT_EQ(scene.build_count(), 2);
}

TEST(SurfelScene, OpacityAwareProxiesFollowAppearanceUpdates) {
    init_backend();
    SurfelTraceOptions o = traced_options(SurfelPrimitiveMode::QuadTriangles);
    // With opacity-aware bounds, each proxy's extent depends on its surfel's opacity.
    o.opacity_aware_proxy_bounds = true;
    const Float low(0.01f), high(0.9f);
    const SurfelCloud cloud(Array3f(0.f, 0.f, 0.f), Array3f(1.f, 0.f, 0.f), Array3f(0.f, 1.f, 0.f),
                            low, Float(1.f));
    SurfelScene scene(cloud, o);
    scene.build();
    // At local radius 2 a surfel of opacity 0.9 passes the alpha test (0.9 e^-2
    // = 0.12), one of opacity 0.01 does not, and its proxy ends before.
    const RaysData<Float> ray = one_ray({ 2.0, 0.0, -1 }, { 0, 0, 1 });
    // Opacity 0.01 gives 0.01 e^-2 ≈ 0.00135 at radius 2. The alpha test rejects that, and the
    // shrunk proxy is not crossed.
    EXPECT_LT(nearest_proxy(scene, ray).first, 0);
    // The handle is kept so that a rebuild of the structure can be detected.
    OptixTraversableHandle structure = scene.optix_scene().state()->handle;

    // Raising the opacity to 0.9 rebuilds the proxies: the handle changes and the ray now hits.
    // build_count stays at 1, so it does not count appearance-driven rebuilds.
    scene.update_appearance(SurfelAppearance::features(high, Float(1.f), 1));
    EXPECT_EQ(nearest_proxy(scene, ray).first >= 0, true);
    EXPECT_NE(scene.optix_scene().state()->handle, structure);
    EXPECT_EQ(scene.build_count(), 1);
    EXPECT_EQ(host<float>(scene.detached_appearance().opacity), std::vector<float>{ 0.9f });

    // The same opacities again, or bounds that ignore opacity: nothing is rebuilt.
    structure = scene.optix_scene().state()->handle;
    // The opacity is unchanged at 0.9, so the structure is kept. The new value of 2 is still
    // stored.
    scene.update_appearance(SurfelAppearance::features(Float(0.9f), Float(2.f), 1));
    EXPECT_EQ(scene.optix_scene().state()->handle, structure);
    EXPECT_EQ(host<float>(scene.detached_appearance().value), std::vector<float>{ 2.f });

    // Without opacity-aware bounds, a change of opacity leaves the structure untouched.
    SurfelScene fixed(cloud, traced_options(SurfelPrimitiveMode::QuadTriangles));
    fixed.build();
    structure = fixed.optix_scene().state()->handle;
    fixed.update_appearance(SurfelAppearance::features(high, Float(1.f), 1));
    EXPECT_EQ(fixed.optix_scene().state()->handle, structure);
}

TEST(SurfelScene, DetachedCopiesAndFirstChannels) {
    init_backend();
    const std::vector<TestSurfel> surfels = {
        { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 },
        { { 3, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 },
        { { 6, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 },
    };
    // Built from geometry alone, so the appearance is the default one checked below.
    SurfelScene scene(geometry_of(surfels));
    // A scene of a geometry: opacity 1, value 1, one feature channel.
    EXPECT_EQ(scene.appearance().color_model(), SurfelColorModel::FeatureChannels);
    EXPECT_EQ(scene.appearance().channel_count(), 1);
    EXPECT_EQ(host<float>(dr::detach(scene.appearance().opacity())), std::vector<float>(3, 1.f));
    EXPECT_EQ(host<float>(dr::detach(scene.appearance().values())), std::vector<float>(3, 1.f));
    // No proxies exist before build(). Afterwards 60 triangles = 3 surfels × 20.
    EXPECT_EQ(scene.triangle_count(), 0);
    scene.build();
    EXPECT_EQ(scene.triangle_count(), 60);
    // The detached value holds each surfel's first channel.
    EXPECT_EQ(host<float>(scene.detached_appearance().value), std::vector<float>(3, 1.f));
    EXPECT_EQ(host<float>(scene.detached_geometry().center.x()), (std::vector<float>{ 0, 3, 6 }));

    // SH of degree 1: 12 values per surfel, surfel 2 starts at 24.
    std::vector<float> sh(36);
    for (size_t i = 0; i < sh.size(); ++i)
        sh[i] = (float) i;
    scene.update_appearance(
        SurfelAppearance::sh(dr::full<Float>(1.f, 3), dr::load<Float>(sh.data(), 36), 1));
    EXPECT_EQ(host<float>(scene.detached_appearance().value), (std::vector<float>{ 0, 12, 24 }));
    EXPECT_EQ(scene.detached_appearance().sh_degree, 1);
    EXPECT_EQ(scene.detached_appearance().color_model, SurfelColorModel::SH);
    // Four feature channels: surfel 2 starts at 8.
    scene.update_appearance(
        SurfelAppearance::features(dr::full<Float>(1.f, 3), dr::load<Float>(sh.data(), 12), 4));
    EXPECT_EQ(host<float>(scene.detached_appearance().value), (std::vector<float>{ 0, 4, 8 }));
    // A default appearance yields a single first channel of 1.
    EXPECT_EQ(host<float>(dr::detach(appearance_first_channel(SurfelAppearance()))),
              std::vector<float>{ 1.f });
    // A one-surfel appearance against three surfels is rejected. The four-channel appearance set
    // before it is kept.
    EXPECT_EQ(error_of([&] {
                  scene.update_appearance(SurfelAppearance::features(Float(1.f), Float(1.f), 1));
              }),
              "SurfelScene::update_appearance(): appearance surfel count must match geometry.");
    EXPECT_EQ(scene.detached_appearance().channel_count, 4);
}

TEST(SurfelScene, RenderChannelCounts) {
    init_backend();
    const SurfelScene scene(geometry_of({ { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 1.0 } }));
    SurfelRenderOptions o;
    o.mode = SurfelRenderMode::RGBDepth;
    o.channel_count = 9;
    // RGBDepth gives 3 channels whatever channel_count holds.
    EXPECT_EQ(scene.render_channel_count(o), 3);
    o.mode = SurfelRenderMode::Depth;
    EXPECT_EQ(scene.render_channel_count(o), 0);
    // A mode outside the enumerators gives no channels.
    o.mode = (SurfelRenderMode) 9;
    EXPECT_EQ(scene.render_channel_count(o), 0);
    EXPECT_EQ(scene.render_channel_count(SurfelRenderOptions::feature(5)), 5);
    EXPECT_EQ(error_of([&] { scene.render_channel_count(SurfelRenderOptions::feature(0)); }),
              "SurfelRenderOptions.feature(): channel_count must be positive.");
}

TEST(SurfelOptixRecords, ReserveKeepsOrReplacesTheArrays) {
    init_backend();
    SurfelOptixIntersection h;
    h.reserve(3);
    h.t = Float(1.f, 2.f, 3.f);
    // Reserving the current size keeps the values already stored.
    h.reserve(3);
    EXPECT_EQ(host<float>(h.t), (std::vector<float>{ 1, 2, 3 }));
    h.reserve(0);
    EXPECT_EQ(dr::width(h.t), 0u);
    // Negative sizes are refused rather than reinterpreted.
    EXPECT_EQ(error_of([&] { h.reserve(-1); }),
              "SurfelOptixIntersection::reserve(): size must be non-negative.");

    SurfelOptixComposite c;
    c.capacity = 8;
    // Reserving resets the capacity from 8 to 0 and fills each lane with a fresh state:
    // transmittance 1, depth infinity and a buffer that is not full. With no candidate capacity,
    // cand_id stays empty.
    c.reserve(2);
    EXPECT_EQ(c.capacity, 0);
    EXPECT_EQ(host<float>(c.transmittance), (std::vector<float>{ 1, 1 }));
    EXPECT_EQ(host<float>(c.depth), (std::vector<float>{ kInf, kInf }));
    EXPECT_EQ(host<uint8_t>(c.candidate_buffer_full), (std::vector<uint8_t>{ 0, 0 }));
    EXPECT_EQ(dr::width(c.cand_id), 0u);
    c.intensity = Float(5.f, 6.f);
    // As with the intersection record, reserving the same size keeps the stored intensity.
    c.reserve(2);
    EXPECT_EQ(host<float>(c.intensity), (std::vector<float>{ 5, 6 }));
    EXPECT_EQ(error_of([&] { c.reserve(-1); }),
              "SurfelOptixComposite::reserve(): size must be non-negative.");
}
