// The native launches of the surfel trace programs: refusals, empty launches,
// the audit and the pipeline's lifetime, the sorted candidate slots and their
// ties, the rays' effective distances, masked rays, colour lookups, and
// compositing behind a full buffer.
#include "optix_fixtures.h"
#include "surfel_fixtures.h"

#include "programs/surfel_trace_params.h"
#include "surfel/surfel_optix.h"
#include "surfel/surfel_query_data.h"

#include <mivo/audit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace mivo;
using namespace mivo::test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// transmittance_min is lowered from its default 0.03 to 0, so compositing never stops early on
// transmittance in these tests.
SurfelTraceOptions launch_options(int32_t slots = 8) {
    SurfelTraceOptions o;
    o.max_candidate_hits = slots;
    o.transmittance_min = 0.f;
    o.collect_candidate_stats = true;
    return o;
}

/// A built scene of `surfels` whose per-surfel values are `values`.
std::unique_ptr<SurfelScene> built(const std::vector<TestSurfel> &surfels,
                                   const std::vector<float> &values,
                                   const SurfelTraceOptions &options = launch_options()) {
    // The per-surfel values become each surfel's single channel, and the opacities come from the
    // test surfels.
    auto scene = std::make_unique<SurfelScene>(
        SurfelCloud(surfel_array(surfels, 0), surfel_array(surfels, 1), surfel_array(surfels, 2),
                    opacity_array(surfels), dr::load<Float>(values.data(), values.size())),
        options);
    scene->build();
    return scene;
}

/// A surfel of axes 0.5 along x and y in the plane z, centred at (x, 0, z).
TestSurfel flat(double z, double opacity = 0.5, double x = 0.0) {
    return { { x, 0, z }, { 0.5, 0, 0 }, { 0, 0.5, 0 }, opacity };
}

// All rays point along +z and share one tmax.
RaysData<Float> rays_along_z(const std::vector<V3> &origins, float tmax = kInf) {
    return { points_array(origins), points_array(std::vector<V3>(origins.size(), V3{ 0, 0, 1 })),
             dr::full<Float>(tmax, origins.size()) };
}

/// Alpha of a ray along z through (x, y) at the flat surfel (axes 0.5).
double flat_alpha(const TestSurfel &s, double x, double y) {
    // alpha = opacity · exp(-(lu² + lv²) / 2). At the centre of flat(1, 0.8) this gives 0.8.
    const double lu = (x - s.c[0]) / 0.5, lv = (y - s.c[1]) / 0.5;
    return s.opacity * std::exp(-0.5 * (lu * lu + lv * lv));
}

/// A mask's lanes as 0 and 1.
std::vector<int> flags(const Bool &mask) {
    const std::vector<uint8_t> bytes = host<uint8_t>(mask);
    return std::vector<int>(bytes.begin(), bytes.end());
}

const NativeLaunchAuditGroup &group(const NativeLaunchAuditSnapshot &s, NativeLaunchStage stage) {
    return s.groups[(size_t) stage];
}

// The scene's detached first-channel values are composited as the per-surfel intensity.
SurfelOptixComposite composite(const SurfelScene &scene, const RaysData<Float> &ray,
                               const SurfelTraceOptions &options, Bool active = Bool(true)) {
    return scene.optix_scene().composite_alpha<true>(
        ray, launch_surfels(scene), scene.detached_appearance().value, options, active);
}

// The launch always uses launch_options() with 8 slots, so only the table and settings vary.
SurfelOptixComposite render(const SurfelScene &scene, const RaysData<Float> &ray,
                            const SurfelColorTable &table, const SurfelRenderSettings &settings,
                            Bool active = Bool(true)) {
    return scene.optix_scene().render<true>(ray, launch_surfels(scene), table, settings,
                                            launch_options(), active);
}

} // namespace

TEST(SurfelTraceLaunch, RecordStartsFromTheDefaults) {
    const SurfelTraceLaunchParams p = surfel_trace_default_params();
    EXPECT_EQ(p.handle, 0u);
    EXPECT_EQ(p.ray_tmax, nullptr);
    EXPECT_EQ(p.value_stride, 1);
    EXPECT_EQ(p.channel_count, 1);
    EXPECT_EQ(p.alpha_min, 0.003921569f);
    EXPECT_EQ(p.alpha_cap, 0.99f);
    // These match the tmin of 0.001 and the 1e8 cap that the interval tests in the scene tests
    // observe.
    EXPECT_EQ(p.tmin, 0.001f);
    EXPECT_EQ(p.default_tmax, 1e8f);
    EXPECT_EQ(p.max_candidate_hits, 8);
    EXPECT_EQ(p.face_forward, 1);
    EXPECT_EQ(p.transmittance_min, 0.03f);
    EXPECT_EQ(p.max_trace_segments, 1);
    EXPECT_EQ(p.candidate_capacity, 8);
    EXPECT_EQ(p.color_model, 0);
}

TEST(SurfelTraceLaunch, Refusals) {
    init_backend();
    const RaysData<Float> ray = rays_along_z({ { 0, 0, 0 } });
    Bool active(true);
    // An unbuilt scene is refused before any other argument is looked at.
    const SurfelOptixScene empty;
    const SurfelLaunchSurfels none;
    const SurfelTraceOptions defaults;
    EXPECT_EQ(error_of([&] { empty.trace_analytic_candidates<true>(ray, none, defaults, active); }),
              "SurfelOptixScene::trace_analytic_candidates(): scene is not built.");
    EXPECT_EQ(error_of([&] { empty.composite_alpha<true>(ray, none, Float(), defaults, active); }),
              "SurfelOptixScene::composite_alpha(): scene is not built.");
    EXPECT_EQ(error_of([&] { empty.render<true>(ray, none, {}, {}, defaults, active); }),
              "SurfelOptixScene::render(): scene is not built.");

    auto scene = built({ flat(1) }, { 1.f });
    const SurfelOptixScene &optix = scene->optix_scene();
    const SurfelLaunchSurfels surfels = launch_surfels(*scene);
    // Zero candidate slots are rejected by all three launches.
    SurfelTraceOptions no_slots = launch_options(0);
    EXPECT_EQ(
        error_of([&] { optix.trace_analytic_candidates<true>(ray, surfels, no_slots, active); }),
        "SurfelOptixScene::trace_analytic_candidates(): max_candidate_hits must be positive.");
    EXPECT_EQ(error_of([&] { composite(*scene, ray, no_slots); }),
              "SurfelOptixScene::composite_alpha(): max_candidate_hits must be positive.");
    EXPECT_EQ(error_of([&] { optix.render<true>(ray, surfels, {}, {}, no_slots, active); }),
              "SurfelOptixScene::render(): max_candidate_hits must be positive.");
    SurfelRenderSettings negative;
    negative.channel_count = -1;
    EXPECT_EQ(error_of([&] { render(*scene, ray, {}, negative); }),
              "SurfelOptixScene::render(): render_channel_count must be non-negative.");
    EXPECT_EQ(error_of([] { ensure_surfel_trace_pipeline(nullptr); }),
              "ensure_surfel_trace_pipeline(): state is null.");
    // Ray arrays of other widths would be read past their end.
    RaysData<Float> ragged = rays_along_z({ { 0, 0, 0 }, { 0.1, 0, 0 } });
    // The direction's x array is three wide, but there are two rays.
    ragged.d.x() = dr::zeros<Float>(3);
    EXPECT_EQ(error_of([&] { composite(*scene, ragged, launch_options()); }),
              "SurfelOptixScene::composite_alpha(): every ray array and the mask must hold one "
              "entry per ray.");
    EXPECT_EQ(
        error_of([&] {
            // A two-lane mask for one ray is rejected in the same way.
            composite(*scene, rays_along_z({ { 0, 0, 0 } }), launch_options(), Bool(true, false));
        }),
        "SurfelOptixScene::composite_alpha(): every ray array and the mask must hold one "
        "entry per ray.");
}

TEST(SurfelTraceLaunch, NoRaysLaunchNothing) {
    init_backend();
    auto scene = built({ flat(1) }, { 1.f });
    native_launch_audit_clear();
    // Zero-width origin and direction arrays with an empty tmax.
    const RaysData<Float> none(dr::zeros<Array3f>(0), dr::zeros<Array3f>(0), Float());
    Bool active(true);
    const SurfelOptixIntersection hit = scene->optix_scene().trace_analytic_candidates<true>(
        none, launch_surfels(*scene), launch_options(), active);
    EXPECT_EQ(dr::width(hit.triangle_id), 0u);
    // The one-lane mask passed in comes back false.
    EXPECT_EQ(flags(active), std::vector<int>{ 0 });
    const SurfelOptixComposite c = composite(*scene, none, launch_options());
    EXPECT_EQ(c.size, 0);
    EXPECT_EQ(c.capacity, 0);
    // Nothing reached OptiX for zero rays.
    EXPECT_EQ(group(native_launch_audit_snapshot(), NativeLaunchStage::surfel_trace).optix_launch,
              0u);
}

TEST(SurfelTraceLaunch, AuditAndPipelineLifetime) {
    init_backend();
    auto scene = built({ flat(1) }, { 1.f });
    EXPECT_EQ(scene->optix_scene().state()->pipeline, nullptr); // built at the first launch
    native_launch_audit_clear();
    const RaysData<Float> ray = rays_along_z({ { 0, 0, 0 } });
    composite(*scene, ray, launch_options());
    EXPECT_NE(scene->optix_scene().state()->pipeline, nullptr);
    composite(*scene, ray, launch_options());
    const NativeLaunchAuditSnapshot s = native_launch_audit_snapshot();
    // Two launches give two launches and two asynchronous copies, one of each per launch.
    EXPECT_EQ(group(s, NativeLaunchStage::surfel_trace).optix_launch, 2u);
    EXPECT_EQ(group(s, NativeLaunchStage::surfel_trace).jit_memcpy_async, 2u);
    // No launch time is accumulated.
    EXPECT_EQ(group(s, NativeLaunchStage::surfel_trace).optix_launch_time_ms, 0.0);
    // The four SBT uploads of the pipeline happen once, in the caller's stage.
    EXPECT_EQ(group(s, NativeLaunchStage::unknown).jit_memcpy, 4u);
    // Rebuilding the scene drops the pipeline, so the next launch creates it again.
    scene->build();
    EXPECT_EQ(scene->optix_scene().state()->pipeline, nullptr);
}

TEST(SurfelTraceLaunch, SlotsHoldTheNearestCandidatesInOrder) {
    init_backend();
    // Surfels 1 and 3 are coplanar: the smaller id goes first.
    const std::vector<TestSurfel> surfels = { flat(2), flat(1, 0.7), flat(3), flat(1, 0.6, 0.2) };
    const std::vector<float> values = { 10.f, 20.f, 30.f, 40.f };
    auto scene = built(surfels, values);
    const double x = 0.05, y = 0.03;
    const RaysData<Float> ray = rays_along_z({ { x, y, 0 } });

    // Distances are exact on every CPU: the hit test takes correctly rounded square roots
    // and quotients, here of small powers of two.
    const SurfelOptixComposite three = composite(*scene, ray, launch_options(3));
    // Three slots for four candidates: surfels 1 and 3 at t = 1, ordered by id, then surfel 0 at t
    // = 2. Surfel 2 at t = 3 does not fit, so the buffer is marked full.
    EXPECT_EQ(three.capacity, 3);
    EXPECT_EQ(host<int32_t>(three.cand_id), (std::vector<int32_t>{ 1, 3, 0 }));
    EXPECT_EQ(host<float>(three.cand_t), (std::vector<float>{ 1.f, 1.f, 2.f }));
    EXPECT_EQ(host<float>(three.cand_value), (std::vector<float>{ 20.f, 40.f, 10.f }));
    EXPECT_EQ(host<int32_t>(three.candidate_count), std::vector<int32_t>{ 3 });
    EXPECT_EQ(flags(three.candidate_buffer_full), std::vector<int>{ 1 });
    const std::vector<float> alpha = host<float>(three.cand_alpha);
    const int order[3] = { 1, 3, 0 };
    // A reference front-to-back composite over the slot order: intensity += T · a · value, then T
    // *= 1 - a.
    double expected = 0, transmittance = 1;
    for (int slot = 0; slot < 3; ++slot) {
        const double a = flat_alpha(surfels[order[slot]], x, y);
        EXPECT_NEAR(alpha[slot], a, 1e-6);
        expected += transmittance * a * values[order[slot]];
        transmittance *= 1 - a;
    }
    EXPECT_NEAR(host<float>(three.intensity)[0], expected, 1e-4);
    EXPECT_NEAR(host<float>(three.transmittance)[0], transmittance, 1e-6);

    // Empty slots: id -1, the largest float, alpha and value 0.
    const SurfelOptixComposite six = composite(*scene, ray, launch_options(6));
    // Six slots hold all four candidates, surfel 2 fourth. The rest are empty, so the buffer is
    // not full.
    EXPECT_EQ(host<int32_t>(six.cand_id), (std::vector<int32_t>{ 1, 3, 0, 2, -1, -1 }));
    EXPECT_EQ(host<float>(six.cand_t)[5], kSurfelEmptySlotT);
    EXPECT_EQ(host<float>(six.cand_alpha)[5], 0.f);
    EXPECT_EQ(host<float>(six.cand_value)[4], 0.f);
    EXPECT_EQ(flags(six.candidate_buffer_full), std::vector<int>{ 0 });

    // The nearest hit: surfel 1 through the smallest of the proxy triangles the ray crosses.
    Bool active(true);
    const SurfelOptixIntersection hit = scene->optix_scene().trace_analytic_candidates<true>(
        ray, launch_surfels(*scene), launch_options(), active);
    const Soup soup = proxy_soup(*scene);
    const float r[6] = { (float) x, (float) y, 0.f, 0.f, 0.f, 1.f };
    std::vector<int> crossed;
    // Each pass finds the nearest triangle not yet crossed, which enumerates every proxy triangle
    // along the ray.
    for (ReferenceHit h; (h = nearest_triangle(soup, r, 0.0, 1e8, crossed)).triangle >= 0;)
        crossed.push_back(h.triangle);
    int smallest = std::numeric_limits<int>::max();
    // Twenty triangles per surfel, so ids 20 to 39 belong to surfel 1.
    for (int t : crossed)
        if (t / 20 == 1)
            smallest = std::min(smallest, t);
    // At least two of surfel 1's triangles are crossed, so choosing the smallest id is actually
    // exercised.
    EXPECT_GE(std::count_if(crossed.begin(), crossed.end(), [](int t) { return t / 20 == 1; }), 2);
    EXPECT_EQ(host<int32_t>(hit.triangle_id), std::vector<int32_t>{ smallest });
    EXPECT_EQ(host<float>(hit.t), std::vector<float>{ 1.f });
    EXPECT_EQ(host<float>(hit.bary_u), std::vector<float>{ 0.f });
}

TEST(SurfelTraceLaunch, MissingAndNonPositiveDistancesTraceTo1e8) {
    init_backend();
    auto scene = built({ flat(5) }, { 1.f });
    // 0, -1, infinity and NaN are all traced to 1e8 and reach the plane at 5. A tmax of 2 stops
    // short of it, and a tmax of 6 reaches it.
    const std::vector<float> tmax = { 0.f, -1.f, kInf, std::nanf(""), 2.f, 6.f };
    RaysData<Float> rays = rays_along_z(std::vector<V3>(tmax.size(), V3{ 0, 0, 0 }));
    rays.tmax = dr::load<Float>(tmax.data(), tmax.size());
    Bool active(true);
    const SurfelOptixIntersection hit = scene->optix_scene().trace_analytic_candidates<true>(
        rays, launch_surfels(*scene), launch_options(), active);
    EXPECT_EQ(host<float>(hit.t), (std::vector<float>{ 5.f, 5.f, 5.f, 5.f, kInf, 5.f }));
    EXPECT_EQ(flags(active), (std::vector<int>{ 1, 1, 1, 1, 0, 1 }));
    const std::vector<float> alpha = host<float>(composite(*scene, rays, launch_options()).alpha);
    EXPECT_EQ(alpha[4], 0.f);
    // The ray crosses the centre of a surfel of opacity 0.5, so alpha is 0.5.
    EXPECT_GT(alpha[2], 0.4f);
}

TEST(SurfelTraceLaunch, MaskedRaysGetNothingAndNoBackground) {
    init_backend();
    auto scene = built({ flat(1), flat(2) }, { 1.f, 1.f });
    const RaysData<Float> rays = rays_along_z({ { 0, 0, 0 }, { 0, 0, 0 }, { 5, 5, 0 } });
    const Bool active(true, false, true);
    // The table holds one value per surfel with stride 1, feature channels, degree 0.
    SurfelColorTable table{ scene->detached_appearance().values, 1,
                            SurfelColorModel::FeatureChannels, 0 };
    SurfelRenderSettings settings{ 0, 3, true, { 0.25f, 0.5f, 0.75f } };
    const SurfelOptixComposite c = render(*scene, rays, table, settings, active);
    // Lane 1 is masked: its composite keeps the reserved state, with nothing added.
    EXPECT_EQ(host<float>(c.intensity)[1], 0.f);
    EXPECT_EQ(host<float>(c.alpha)[1], 0.f);
    EXPECT_EQ(host<float>(c.transmittance)[1], 1.f);
    EXPECT_EQ(host<float>(c.depth)[1], kInf);
    EXPECT_EQ(host<int32_t>(c.candidate_count)[1], 0);
    const std::vector<float> channels = host<float>(c.channels);
    // Three channels per ray, so lane 1 occupies entries 3 to 5.
    EXPECT_EQ(std::vector<float>(channels.begin() + 3, channels.begin() + 6),
              (std::vector<float>{ 0.f, 0.f, 0.f }));
    // A miss gets the whole background, a hit a normal facing the ray.
    EXPECT_EQ(std::vector<float>(channels.begin() + 6, channels.end()),
              (std::vector<float>{ 0.25f, 0.5f, 0.75f }));
    // Lane 0 travels +z and hits a surfel, so its facing normal has z = -1. The masked and missed
    // lanes keep 0.
    EXPECT_EQ(host<float>(c.normal.z()), (std::vector<float>{ -1.f, 0.f, 0.f }));
    // The mask is copied because the trace overwrites it. Lane 2 at (5, 5) misses and turns false.
    Bool trace_active = active;
    const SurfelOptixIntersection hit = scene->optix_scene().trace_analytic_candidates<true>(
        rays, launch_surfels(*scene), launch_options(), trace_active);
    EXPECT_EQ(host<int32_t>(hit.triangle_id)[1], -1);
    EXPECT_EQ(flags(trace_active), (std::vector<int>{ 1, 0, 0 }));
}

TEST(SurfelTraceLaunch, ColourLookups) {
    init_backend();
    const TestSurfel s = flat(1, 0.8);
    auto scene = built({ s }, { 1.f });
    const RaysData<Float> ray = rays_along_z({ { 0, 0, 0 } });
    const float a = (float) flat_alpha(s, 0, 0);
    // The settings are the SH degree, the channel count, a false flag and a zero background.
    auto channels = [&](const SurfelColorTable &table, int32_t count, int32_t degree) {
        return host<float>(
            render(*scene, ray, table, { degree, count, false, { 0, 0, 0 } }).channels);
    };
    // Degree 1 SH seen along -z: Y0 c0 + 0.4886025 (-1) c2 per colour; channels 3, 4 read red.
    const std::vector<float> sh = { 1, 2, 3, 0, 0, 0, 0.5f, 0.25f, 0.125f, 0, 0, 0 };
    const std::vector<float> got =
        channels({ dr::load<Float>(sh.data(), sh.size()), 3, SurfelColorModel::SH, 1 }, 5, 1);
    for (int c = 0; c < 5; ++c) {
        const int colour = c < 3 ? c : 0;
        const float expected = a * (0.2820948f * sh[colour] - 0.4886025f * sh[6 + colour]);
        EXPECT_NEAR(got[c], expected, 1e-6f) << c;
    }
    // Per-channel entries beyond the stride read the last one.
    const std::vector<float> pair = { 0.5f, 2.f };
    EXPECT_EQ(channels({ dr::load<Float>(pair.data(), 2), 2, SurfelColorModel::FeatureChannels, 0 },
                       4, 0),
              (std::vector<float>{ 0.5f * a, 2.f * a, 2.f * a, 2.f * a }));
    // Without a colour table: 1 in channel 0, 0 elsewhere.
    EXPECT_EQ(channels({ Float(), 1, SurfelColorModel::FeatureChannels, 0 }, 2, 0),
              (std::vector<float>{ a, 0.f }));
    // No channels: the composite is still produced.
    const SurfelOptixComposite plain = render(*scene, ray, {}, {});
    EXPECT_EQ(dr::width(plain.channels), 0u);
    EXPECT_EQ(host<float>(plain.alpha), std::vector<float>{ a });
}

TEST(SurfelTraceLaunch, BehindAFullBufferEachSurfelIsCompositedOnce) {
    init_backend();
    std::vector<TestSurfel> stack;
    std::vector<float> values;
    // Seven surfels at z = 1, 1.5, …, 4, each of opacity 0.3, with values 1 to 7.
    for (int k = 0; k < 7; ++k) {
        stack.push_back(flat(1 + 0.5 * k, 0.3));
        values.push_back(1.f + k);
    }
    auto scene = built(stack, values);
    const RaysData<Float> ray = rays_along_z({ { 0.02, -0.04, 0 } });
    double expected = 0, transmittance = 1;
    for (int k = 0; k < 7; ++k) {
        const double a = flat_alpha(stack[k], 0.02, -0.04);
        expected += transmittance * a * values[k];
        transmittance *= 1 - a;
    }
    // Two slots per segment, and up to 16 segments. Seven candidates need four segments of 2, 2, 2
    // and 1, so the last segment leaves the second slot empty.
    SurfelTraceOptions o = launch_options(2);
    o.continue_after_full_buffer = true;
    o.max_trace_segments = 16;
    const SurfelOptixComposite all = composite(*scene, ray, o);
    EXPECT_EQ(host<int32_t>(all.candidate_count), std::vector<int32_t>{ 7 });
    EXPECT_NEAR(host<float>(all.intensity)[0], expected, 1e-4);
    EXPECT_NEAR(host<float>(all.transmittance)[0], transmittance, 1e-6);
    // The slots hold the last segment's candidates.
    EXPECT_EQ(host<int32_t>(all.cand_id), (std::vector<int32_t>{ 6, -1 }));

    // Two segments of two slots stop after four candidates.
    o.max_trace_segments = 2;
    EXPECT_EQ(host<int32_t>(composite(*scene, ray, o).candidate_count), std::vector<int32_t>{ 4 });
    // A transmittance floor of 1 traces nothing.
    o.transmittance_min = 1.f;
    // The lane keeps its initial transmittance of 1 and counts no candidate.
    const SurfelOptixComposite none = composite(*scene, ray, o);
    EXPECT_EQ(host<float>(none.transmittance), std::vector<float>{ 1.f });
    EXPECT_EQ(host<int32_t>(none.candidate_count), std::vector<int32_t>{ 0 });
}
