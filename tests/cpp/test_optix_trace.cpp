// Native launches of the OptiX stand-in against brute-force references:
// closest hits under instances, SBT selection, any-hit, ray flags, masks,
// custom primitives, refit, compaction and misuse.
#include "optix_fixtures.h"

#include "platform/optix_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace mivo;
using namespace mivo::test;

namespace {

// Ray count for the closest-hit comparison; its thresholds derive from it: more than 1350 rays
// (9/10) must be clear-cut and more than 375 (1/4) must hit.
constexpr int kRays = 1500;

/// Three instances of two random GASes; `world` lists the triangles in world
/// space, instance by instance, with their instance index and local prim.
struct InstancedScene {
    // Members initialise in declaration order, so `rng` must stay first: `a`, then `b`, then the
    // tests' later rays all draw from it, and seed 7 makes every `InstancedScene` identical.
    std::mt19937 rng{ 7 };
    // Triangle counts are 120 and 80, with nine floats per triangle.
    Soup a = random_soup(rng, 120), b = random_soup(rng, 80);
    // Built from `a` and `b`, so these must be declared after them.
    Accel gas_a = build_triangles({ &a }), gas_b = build_triangles({ &b });
    // Fields are transform, id, SBT offset, mask and GAS. Offsets 0..2 equal each instance's
    // index, and the masks are one bit each (0x1, 0x2, 0x4), so a visibility mask picks any
    // subset. Instances 0 and 2 share `gas_a`.
    std::vector<Instance> instances{
        { make_transform(0.3f, { 1, 2, 3 }, 1.f, { 0.f, 0.f, 0.f }), 7, 0, 0x1, gas_a.handle },
        { make_transform(1.1f, { 0, 1, 0 }, 0.7f, { 0.5f, -0.2f, 0.1f }), 11, 1, 0x2,
          gas_b.handle },
        { make_transform(-0.8f, { 1, 0, 1 }, 1.3f, { -0.4f, 0.3f, 0.2f }), 13, 2, 0x4,
          gas_a.handle },
    };
    // Always holds all three instances; the constructor's `mask` filters only the reference
    // `world`, so during a trace the filtering must come from `params.visibility_mask`.
    Accel ias = build_instances(instances);
    // `world` holds world-space triangles in instance order. `owner[k]` and `local[k]` give world
    // triangle k's instance index and its prim index within that instance's GAS.
    Soup world;
    std::vector<int> owner, local;

    // With mask 0x5, instances 0 and 2 pass: `world` gets 240 triangles, with `owner` holding 120
    // zeros then 120 twos and `local` counting 0..119 twice.
    explicit InstancedScene(unsigned int mask = 0xFF) {
        for (size_t i = 0; i < instances.size(); ++i) {
            if (!(instances[i].mask & mask))
                continue;
            // Must agree with the GAS each entry of `instances` names: only instance 1 uses `b`.
            const Soup &soup = i == 1 ? b : a;
            Soup w = transformed(soup, instances[i].transform);
            world.insert(world.end(), w.begin(), w.end());
            // One owner/local entry per triangle, so `owner` indexes `world` in steps of nine
            // floats.
            for (size_t t = 0; t < soup.size() / 9; ++t) {
                owner.push_back((int) i);
                local.push_back((int) t);
            }
        }
    }
};

// Every test of this fixture, and of `OptixMisuse` through inheritance, initialises the backend
// first.
class OptixTrace : public ::testing::Test {
protected:
    void SetUp() override { init_backend(); }
};

TEST_F(OptixTrace, ClosestHitsUnderInstancesMatchBruteForce) {
    InstancedScene scene;
    std::vector<float> rays = random_rays(scene.rng, kRays);
    // Records 0..3 carry data 100..103. `out.record` reports that data, so instance i (offset i)
    // plus `sbt_offset` 1 reads record i+1, whose data is 101+i.
    TestPipeline pipeline({ { {}, 100 }, { {}, 101 }, { {}, 102 }, { {}, 103 } });
    Outputs out(kRays);
    TestParams params = out.params(scene.ias.handle, rays);
    params.sbt_offset = 1; // the instance offset 0..2 plus 1 selects record 1..3
    ASSERT_EQ(pipeline.launch(params, kRays), OPTIX_SUCCESS) << optix_last_error_detail();

    int hits = 0, compared = 0;
    for (int i = 0; i < kRays; ++i) {
        const float *ray = &rays[6 * (size_t) i];
        // A tmin of 0 and a tmax of 1e30 give the reference the same unbounded interval the rays
        // are traced with.
        ReferenceHit ref = nearest_triangle(scene.world, ray, 0.0, 1e30);
        // Rays that `clear_cut` rejects are left unchecked on both sides.
        if (!clear_cut(scene.world, ray, ref))
            continue;
        ++compared;
        if (ref.triangle < 0) {
            // A miss must leave `state` at 0: no closest-hit ran.
            EXPECT_EQ(out.state[i], 0u) << "ray " << i;
            continue;
        }
        ++hits;
        int instance = scene.owner[(size_t) ref.triangle];
        // ASSERT stops the test at the first prim mismatch, so one wrong hit doesn't flood the log
        // with follow-on failures.
        ASSERT_EQ(out.prim[i], scene.local[(size_t) ref.triangle]) << "ray " << i;
        EXPECT_EQ(out.instance[i], scene.instances[(size_t) instance].id);
        EXPECT_EQ(out.record[i], 101 + instance);
        // Relative tolerance: a hit at t = 2 may differ by 2e-4.
        EXPECT_NEAR(out.t[i], ref.t, 1e-4 * ref.t);
        EXPECT_NEAR(out.u[i], ref.u, 1e-3);
        EXPECT_NEAR(out.v[i], ref.v, 1e-3);
    }
    // Guards against a vacuous pass where nearly every ray is skipped or misses.
    EXPECT_GT(compared, kRays * 9 / 10);
    EXPECT_GT(hits, kRays / 4);
}

TEST_F(OptixTrace, SbtOffsetAndStrideSelectHitGroupRecords) {
    std::mt19937 rng(3);
    Soup first = random_soup(rng, 60), second = random_soup(rng, 60);
    // Two build inputs of 60 triangles each in one GAS; prim indices restart at 0 for the second
    // input.
    Accel gas = build_triangles({ &first, &second });
    std::vector<float> rays = random_rays(rng, 400);
    std::vector<TestPipeline::Record> records;
    // Six records with data 0..5; offset 1 and stride 3 reach at most record 4 (input 1), so six
    // is enough.
    for (int r = 0; r < 6; ++r)
        records.push_back({ {}, r });
    TestPipeline pipeline(records);
    Outputs out(400);
    TestParams params = out.params(gas.handle, rays);
    params.sbt_offset = 1;
    params.sbt_stride = 3; // build input g selects record 1 + 3 g
    ASSERT_EQ(pipeline.launch(params, 400), OPTIX_SUCCESS) << optix_last_error_detail();

    // Concatenating in input order lets the reference index decide the input: triangle 75 is input
    // 1, prim 15, record 4.
    Soup both = first;
    both.insert(both.end(), second.begin(), second.end());
    int seen[2] = { 0, 0 };
    for (int i = 0; i < 400; ++i) {
        ReferenceHit ref = nearest_triangle(both, &rays[6 * (size_t) i], 0.0, 1e30);
        // Only rays whose reference hit is clear-cut count, so `seen` tallies real hits on each
        // input.
        if (ref.triangle < 0 || !clear_cut(both, &rays[6 * (size_t) i], ref))
            continue;
        int input = ref.triangle >= 60;
        ++seen[input];
        EXPECT_EQ(out.record[i], 1 + 3 * input);
        EXPECT_EQ(out.prim[i], ref.triangle - 60 * input);
        EXPECT_EQ(out.instance[i], 0u); // no instance above a GAS
    }
    // Both inputs must be hit often enough that both record choices are exercised.
    EXPECT_GT(seen[0], 10);
    EXPECT_GT(seen[1], 10);
}

TEST_F(OptixTrace, AnyHitIgnoresListedPrimitives) {
    SoupScene scene(11, 150, 600);
    const Soup &soup = scene.soup;
    // Primitive list that the `kIgnoreListed` any-hit program skips, passed through
    // `ignore_prims`.
    const std::vector<int> ignored = every_nth(150, 3);
    TestPipeline pipeline({ { { "__closesthit__test", kIgnoreListed, nullptr }, 0 } });

    // The same pipeline runs twice: once with any-hit active, once with it turned off by the ray
    // flag.
    for (unsigned int flags : { 0u, (unsigned int) OPTIX_RAY_FLAG_DISABLE_ANYHIT }) {
        Outputs out(600);
        TestParams params = out.params(scene.gas.handle, scene.rays);
        params.ray_flags = flags;
        params.ignore_prims = ignored.data();
        params.ignore_count = (int) ignored.size();
        ASSERT_EQ(pipeline.launch(params, 600), OPTIX_SUCCESS) << optix_last_error_detail();
        // The only nonzero value in the loop is the disable flag.
        const bool disabled = flags != 0;
        for (int i = 0; i < 600; ++i) {
            const float *ray = scene.ray(i);
            // With any-hit disabled nothing is skipped, so the reference ignores no primitives.
            ReferenceHit ref = nearest_triangle(soup, ray, 0.0, 1e30, disabled ? std::vector<int>{} : ignored);
            // Clear-cut is judged on the unfiltered nearest hit, so the same rays are checked in
            // both passes.
            if (!clear_cut(soup, ray, nearest_triangle(soup, ray, 0.0, 1e30)))
                continue;
            EXPECT_EQ(out.prim[i], ref.triangle) << "ray " << i << " flags " << flags;
            if (disabled)
                EXPECT_EQ(out.anyhit_calls[i], 0);
            else if (ref.triangle >= 0)
                EXPECT_GE(out.anyhit_calls[i], 1);
        }
    }
}

/// Ray parameter at which `ray` crosses triangle `t` of `soup`, or -1.
double crossing(const Soup &soup, int t, const float *ray) {
    // Copies triangle t's nine floats; t must be a valid index into `soup`.
    Soup one(soup.begin() + 9 * t, soup.begin() + 9 * t + 9);
    ReferenceHit hit = nearest_triangle(one, ray, 0.0, 1e30);
    return hit.triangle < 0 ? -1.0 : hit.t;
}

// Two ways to stop traversal: an any-hit that terminates, and an ignoring any-hit under
// terminate-on-first-hit. Either may keep an accepted crossing other than the nearest.
TEST_F(OptixTrace, TerminationKeepsTheAcceptedHitAndRunsClosestHit) {
    SoupScene scene(5, 200, 500);
    const Soup &soup = scene.soup;
    const std::vector<int> ignored = every_nth(200, 2);

    struct Case {
        const char *anyhit;
        unsigned int flags;
    };
    for (Case c : { Case{ kTerminate, 0u },
                    Case{ kIgnoreListed, (unsigned int) OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT } }) {
        // One pipeline per case, because the any-hit program differs.
        TestPipeline pipeline({ { { "__closesthit__test", c.anyhit, nullptr }, 42 } });
        Outputs out(500);
        TestParams params = out.params(scene.gas.handle, scene.rays);
        params.ray_flags = c.flags;
        params.ignore_prims = ignored.data();
        params.ignore_count = (int) ignored.size();
        ASSERT_EQ(pipeline.launch(params, 500), OPTIX_SUCCESS) << optix_last_error_detail();
        const bool ignoring = c.anyhit == kIgnoreListed;
        int hits = 0;
        for (int i = 0; i < 500; ++i) {
            const float *ray = scene.ray(i);
            // `any` only says whether some acceptable crossing exists; it is not compared by prim,
            // since termination may keep another.
            ReferenceHit any = nearest_triangle(soup, ray, 0.0, 1e30, ignoring ? ignored : std::vector<int>{});
            if (!clear_cut(soup, ray, nearest_triangle(soup, ray, 0.0, 1e30)))
                continue;
            // No acceptable crossing means closest-hit must not run.
            if (any.triangle < 0) {
                EXPECT_EQ(out.state[i], 0u);
                continue;
            }
            ++hits;
            // Some accepted crossing of the ray, reported with its own distance.
            ASSERT_EQ(out.state[i], 1u) << "closest-hit did not run for ray " << i;
            EXPECT_EQ(out.record[i], 42);
            ASSERT_GE(out.prim[i], 0);
            // Distance is checked against the reported triangle's own crossing, not the nearest
            // one.
            double t = crossing(soup, out.prim[i], ray);
            EXPECT_NEAR(out.t[i], t, 1e-4 * t) << "ray " << i;
            // Under ignoring, the kept prim is checked by parity rather than against the list.
            if (ignoring)
                EXPECT_NE(out.prim[i] % 2, 0);
            else
                EXPECT_EQ(out.anyhit_calls[i], 1); // nothing after the terminating call
        }
        EXPECT_GT(hits, 50);
    }
}

// Rays that hit must end with state 2, not the 1 that closest-hit writes; misses stay 0.
TEST_F(OptixTrace, DisabledClosestHitRunsNeitherClosestHitNorMiss) {
    SoupScene scene(9, 100, 300);
    TestPipeline pipeline({ { {}, 0 } });
    Outputs out(300);
    TestParams params = out.params(scene.gas.handle, scene.rays);
    params.ray_flags = OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
    // Unlike the other launches, no detail string is streamed on failure here.
    ASSERT_EQ(pipeline.launch(params, 300), OPTIX_SUCCESS);
    for (int i = 0; i < 300; ++i) {
        ReferenceHit ref = nearest_triangle(scene.soup, scene.ray(i), 0.0, 1e30);
        if (clear_cut(scene.soup, scene.ray(i), ref))
            EXPECT_EQ(out.state[i], ref.triangle >= 0 ? 2u : 0u) << "ray " << i;
    }
}

TEST_F(OptixTrace, VisibilityMasksSelectInstances) {
    // 0x2 leaves instance 1 only; 0x5 leaves instances 0 and 2; 0x0 leaves none, so every checked
    // ray must miss.
    for (unsigned int mask : { 0x2u, 0x5u, 0x0u }) {
        // Rebuilt each pass; seed 7 gives the same instances and rays every time, and only `world`
        // changes with the mask.
        InstancedScene scene(mask);
        std::vector<float> rays = random_rays(scene.rng, 500);
        // Record data equals the record index, so `out.record` is compared with the owning
        // instance's index.
        TestPipeline pipeline({ { {}, 0 }, { {}, 1 }, { {}, 2 } });
        Outputs out(500);
        TestParams params = out.params(scene.ias.handle, rays);
        params.visibility_mask = mask;
        ASSERT_EQ(pipeline.launch(params, 500), OPTIX_SUCCESS);
        for (int i = 0; i < 500; ++i) {
            const float *ray = &rays[6 * (size_t) i];
            ReferenceHit ref = nearest_triangle(scene.world, ray, 0.0, 1e30);
            if (!clear_cut(scene.world, ray, ref))
                continue;
            ASSERT_EQ(out.prim[i], ref.triangle < 0 ? -1 : scene.local[(size_t) ref.triangle])
                << "mask " << mask << " ray " << i;
            if (ref.triangle >= 0)
                EXPECT_EQ(out.record[i], scene.owner[(size_t) ref.triangle]);
        }
    }
}

TEST_F(OptixTrace, FaceCullingAndHitKinds) {
    InstancedScene scene;
    std::vector<float> rays = random_rays(scene.rng, 800);
    TestPipeline pipeline({ { {}, 0 }, { {}, 1 }, { {}, 2 } });
    // Normal e1×e2 from corners 0→1→2; front-facing when the direction opposes it. Triangle
    // (0,0,0),(1,0,0),(0,1,0) has normal (0,0,1); direction (0,0,-1) gives -1 < 0, so
    // front-facing.
    auto front_facing = [&](int triangle, const float *ray) {
        const float *v = &scene.world[9 * (size_t) triangle];
        double e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = v[3 + a] - v[a];
            e2[a] = v[6 + a] - v[a];
        }
        double n[3] = { e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                        e1[0] * e2[1] - e1[1] * e2[0] };
        return n[0] * ray[3] + n[1] * ray[4] + n[2] * ray[5] < 0;
    };
    // No culling, back-face culling, then front-face culling, all on one scene and one set of
    // rays.
    for (unsigned int flags : { 0u, (unsigned int) OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES,
                                (unsigned int) OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES }) {
        Outputs out(800);
        TestParams params = out.params(scene.ias.handle, rays);
        params.ray_flags = flags;
        ASSERT_EQ(pipeline.launch(params, 800), OPTIX_SUCCESS);
        for (int i = 0; i < 800; ++i) {
            const float *ray = &rays[6 * (size_t) i];
            // The reference keeps only triangles of the facing that survives.
            std::vector<int> culled;
            // Facing depends on direction, so the culled list is rebuilt for every ray.
            for (int t = 0; t < (int) scene.owner.size(); ++t)
                if ((flags == OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES && !front_facing(t, ray)) ||
                    (flags == OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES && front_facing(t, ray)))
                    culled.push_back(t);
            ReferenceHit ref = nearest_triangle(scene.world, ray, 0.0, 1e30, culled);
            // Clear-cut is judged without culling, so the same rays are compared under all three
            // flags.
            if (!clear_cut(scene.world, ray, nearest_triangle(scene.world, ray, 0.0, 1e30)))
                continue;
            ASSERT_EQ(out.prim[i], ref.triangle < 0 ? -1 : scene.local[(size_t) ref.triangle])
                << "flags " << flags << " ray " << i;
            // The hit kind must match the facing of the reference triangle in world space.
            if (ref.triangle >= 0)
                EXPECT_EQ(out.hit_kind[i], front_facing(ref.triangle, ray)
                                               ? (unsigned int) OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE
                                               : (unsigned int) OPTIX_HIT_KIND_TRIANGLE_BACK_FACE);
        }
    }
}

TEST_F(OptixTrace, CustomPrimitivesReportAttributesUnderInstances) {
    // Three spheres of four floats (centre x, y, z, radius).
    std::vector<float> spheres = { 0.f, 0.f, 0.f, 0.5f, 2.f, 0.f, 0.f, 0.25f, -1.f, 1.f, 0.f, 0.4f };
    Accel gas = build_spheres(spheres);
    // Shifts the spheres by 3 in z; the instance has id 5, offset 0 and mask 0xFF.
    auto shift = make_transform(0.f, { 0, 0, 1 }, 1.f, { 0.f, 0.f, 3.f });
    Accel ias = build_instances({ { shift, 5, 0, 0xFF, gas.handle } });
    TestPipeline pipeline({ { { "__closesthit__test", nullptr, kSphere }, 9 } }, 8, 1);

    // Rays along -z through each sphere centre (shifted by 3 in z) and one that misses.
    std::vector<float> rays;
    // Each ray starts at z = 10 over a sphere centre with direction (0,0,-2). It meets the surface
    // at z = 3 + r, so t = (7 - r)/2: r = 0.5 gives 3.25.
    for (size_t s = 0; s < spheres.size(); s += 4)
        rays.insert(rays.end(), { spheres[s], spheres[s + 1], 10.f, 0.f, 0.f, -2.f });
    // (5,5) lies outside all three spheres in x and y, so this last ray must miss.
    rays.insert(rays.end(), { 5.f, 5.f, 10.f, 0.f, 0.f, -1.f });
    const unsigned int n = (unsigned int) rays.size() / 6;
    Outputs out(n);
    TestParams params = out.params(ias.handle, rays);
    params.spheres = spheres.data();
    ASSERT_EQ(pipeline.launch(params, n), OPTIX_SUCCESS) << optix_last_error_detail();
    // `s + 1 < n` skips the final, missing ray.
    for (unsigned int s = 0; s + 1 < n; ++s) {
        float r = spheres[4 * s + 3];
        EXPECT_EQ(out.prim[s], (int) s);
        EXPECT_EQ(out.instance[s], 5u);
        EXPECT_EQ(out.record[s], 9);
        EXPECT_EQ(out.attribute[s], 10 * s + 1);
        // Entering from outside gives hit kind 1; leaving from inside, checked below, gives 2.
        EXPECT_EQ(out.hit_kind[s], 1u);
        EXPECT_NEAR(out.t[s], (10.f - 3.f - r) / 2.f, 1e-5f); // direction length 2
    }
    EXPECT_EQ(out.state[n - 1], 0u);

    // Starting inside a sphere, the entry lies before tmin: the exit is reported.
    std::vector<float> inside = { 0.f, 0.f, 3.f, 0.f, 0.f, 1.f };
    // The origin (0,0,3) is sphere 0's shifted centre; with a unit direction the exit is at t = r
    // = 0.5.
    Outputs out_inside(1);
    TestParams p = out_inside.params(ias.handle, inside);
    p.spheres = spheres.data();
    ASSERT_EQ(pipeline.launch(p, 1), OPTIX_SUCCESS);
    EXPECT_EQ(out_inside.hit_kind[0], 2u);
    EXPECT_NEAR(out_inside.t[0], 0.5f, 1e-5f);
}

TEST_F(OptixTrace, RefitAfterMovingVerticesMatchesRebuild) {
    std::mt19937 rng(21);
    Soup soup = random_soup(rng, 150);
    const unsigned int flags = OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    Accel dynamic = build_triangles({ &soup }, flags);
    OptixTraversableHandle before = dynamic.handle;
    // Each coordinate moves by a normal draw with a standard deviation of 0.15, enough to push
    // triangles out of their old bounds.
    std::normal_distribution<float> jitter(0.f, 0.15f);
    for (float &x : soup)
        x += jitter(rng);
    refit_triangles(dynamic, soup, flags);
    // A refit updates in place: the handle must not change.
    EXPECT_EQ(dynamic.handle, before);
    // Built without flags, so the comparison covers refit against a different build.
    Accel rebuilt = build_triangles({ &soup });

    std::vector<float> rays = random_rays(rng, 800);
    TestPipeline pipeline({ { {}, 0 } });
    Outputs refit_out(800), rebuilt_out(800);
    ASSERT_EQ(pipeline.launch(refit_out.params(dynamic.handle, rays), 800), OPTIX_SUCCESS);
    ASSERT_EQ(pipeline.launch(rebuilt_out.params(rebuilt.handle, rays), 800), OPTIX_SUCCESS);
    for (int i = 0; i < 800; ++i) {
        // Prims must match on every ray, not only clear-cut ones; `t` must agree to a few ulps.
        EXPECT_EQ(refit_out.prim[i], rebuilt_out.prim[i]) << "ray " << i;
        if (refit_out.prim[i] >= 0)
            EXPECT_FLOAT_EQ(refit_out.t[i], rebuilt_out.t[i]);
        ReferenceHit ref = nearest_triangle(soup, &rays[6 * (size_t) i], 0.0, 1e30);
        // Clear-cut rays are also checked against brute force, so both structures can't be wrong
        // the same way.
        if (clear_cut(soup, &rays[6 * (size_t) i], ref))
            EXPECT_EQ(refit_out.prim[i], ref.triangle);
    }
}

TEST_F(OptixTrace, RefitWithNewIndicesMatchesRebuild) {
    // An update may move the vertices alone, or also change which vertices
    // each triangle joins.
    std::mt19937 rng(23);
    // 120 triangles give 360 vertices, three per triangle in order.
    const Soup vertices = random_soup(rng, 120);
    // Identity indices first, so the indexed mesh starts out the same as the soup.
    std::vector<uint32_t> indices(vertices.size() / 3);
    std::iota(indices.begin(), indices.end(), 0u);
    const unsigned int flags = OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    Accel dynamic = build_indexed_triangles(vertices, indices, flags);
    std::vector<uint32_t> shuffled = indices;
    // Shuffling keeps every vertex used once but changes which three vertices each triangle joins.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<float> rays = random_rays(rng, 600);
    TestPipeline pipeline({ { {}, 0 } });
    // Same indices, then new ones, then back: each refit follows a different index change.
    for (const std::vector<uint32_t> *update : { &indices, &shuffled, &indices }) {
        refit_indexed_triangles(dynamic, vertices, *update, flags);
        // Rebuilt without flags each pass, so every refit result has its own reference.
        Accel rebuilt = build_indexed_triangles(vertices, *update, 0);
        Outputs refit_out(600), rebuilt_out(600);
        ASSERT_EQ(pipeline.launch(refit_out.params(dynamic.handle, rays), 600), OPTIX_SUCCESS);
        ASSERT_EQ(pipeline.launch(rebuilt_out.params(rebuilt.handle, rays), 600), OPTIX_SUCCESS);
        int hits = 0;
        for (int i = 0; i < 600; ++i) {
            EXPECT_EQ(refit_out.prim[i], rebuilt_out.prim[i]) << "ray " << i;
            hits += refit_out.prim[i] >= 0;
        }
        // At least 60 of 600 rays must hit, or matching misses would pass trivially.
        EXPECT_GT(hits, 60);
    }
}

// Allowing updates is the only build flag here.
TEST_F(OptixTrace, InstanceUpdateMatchesRebuild) {
    InstancedScene scene;
    const unsigned int flags = OPTIX_BUILD_FLAG_ALLOW_UPDATE;
    Accel dynamic = build_instances(scene.instances, flags);
    // Move two instances, and point the third at the other GAS.
    std::vector<Instance> moved = scene.instances;
    moved[0].transform = make_transform(1.7f, { 0, 0, 1 }, 0.9f, { 0.2f, 0.2f, 0.2f });
    moved[1].transform = make_transform(0.2f, { 1, 0, 0 }, 1.1f, { -0.5f, 0.f, 0.3f });
    // Changing the GAS under an instance is part of the update, not only moving it.
    moved[2].gas = scene.gas_b.handle;
    update_instances(dynamic, moved, flags);
    // Rebuilt without flags.
    Accel rebuilt = build_instances(moved);

    std::vector<float> rays = random_rays(scene.rng, 800);
    TestPipeline pipeline({ { {}, 0 }, { {}, 1 }, { {}, 2 } });
    Outputs updated_out(800), rebuilt_out(800);
    ASSERT_EQ(pipeline.launch(updated_out.params(dynamic.handle, rays), 800), OPTIX_SUCCESS);
    ASSERT_EQ(pipeline.launch(rebuilt_out.params(rebuilt.handle, rays), 800), OPTIX_SUCCESS);
    int hits = 0;
    for (int i = 0; i < 800; ++i) {
        // Prim, record and instance id must all agree on every ray.
        EXPECT_EQ(updated_out.prim[i], rebuilt_out.prim[i]) << "ray " << i;
        EXPECT_EQ(updated_out.record[i], rebuilt_out.record[i]);
        EXPECT_EQ(updated_out.instance[i], rebuilt_out.instance[i]);
        hits += updated_out.prim[i] >= 0;
    }
    EXPECT_GT(hits, 100);
}

TEST_F(OptixTrace, LaunchIndicesCoverThreeDimensions) {
    // The raygen entry `__raygen__index` writes only its launch index, so handle 0 and an empty
    // ray list serve.
    TestPipeline pipeline({ { {}, 0 } }, 8, 2, 1, OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY,
                          "__raygen__index");
    // 7×5×3 gives 105 outputs.
    const unsigned int w = 7, h = 5, d = 3;
    Outputs out(w * h * d);
    const std::vector<float> no_rays;
    TestParams params = out.params(0, no_rays);
    ASSERT_EQ(pipeline.launch(params, w, h, d), OPTIX_SUCCESS) << optix_last_error_detail();
    // Outputs are x-fastest: index x + w(y + hz). For x=2, y=1, z=2 that is index 79, expecting
    // 0x07020102 (w in the top byte).
    for (unsigned int z = 0; z < d; ++z)
        for (unsigned int y = 0; y < h; ++y)
            for (unsigned int x = 0; x < w; ++x)
                EXPECT_EQ(out.state[x + w * (y + h * z)], x | y << 8 | z << 16 | w << 24);
}

TEST_F(OptixTrace, CompactionMovesTheStructureAndReportsItsSize) {
    SoupScene scene(4, 300, 300,
                    OPTIX_BUILD_FLAG_ALLOW_COMPACTION | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE);
    const Soup &soup = scene.soup;
    Accel &gas = scene.gas;
    // The real size holds at least the stand-in's copy of the geometry.
    EXPECT_GT(gas.compacted_size, soup.size() * sizeof(float));
    // The compacted size must fit inside the buffer the build used.
    EXPECT_LE(gas.compacted_size, gas.buffer.size());

    Accel compacted;
    // The destination is sized exactly to the reported compacted size.
    compacted.buffer.resize(gas.compacted_size);
    // CPU context, no stream; the host buffer's address serves as the device pointer.
    ASSERT_EQ(optixAccelCompact(optix_cpu_context(), nullptr, gas.handle, compacted.address(),
                                compacted.buffer.size(), &compacted.handle),
              OPTIX_SUCCESS);
    // Compaction yields a new handle; rays through it must still match brute force.
    EXPECT_NE(compacted.handle, gas.handle);

    TestPipeline pipeline({ { {}, 0 } });
    // `stale` collects the launch on the old handle, which must fail.
    Outputs out(300), stale(300);
    ASSERT_EQ(pipeline.launch(out.params(compacted.handle, scene.rays), 300), OPTIX_SUCCESS);
    for (int i = 0; i < 300; ++i) {
        ReferenceHit ref = nearest_triangle(soup, scene.ray(i), 0.0, 1e30);
        if (clear_cut(soup, scene.ray(i), ref))
            EXPECT_EQ(out.prim[i], ref.triangle);
    }
    // The handle of the uncompacted structure no longer names anything.
    EXPECT_EQ(pipeline.launch(stale.params(gas.handle, scene.rays), 300),
              OPTIX_ERROR_LAUNCH_FAILURE);
    // The detail names the dead handle.
    EXPECT_STREQ(optix_last_error_detail(),
                 "optixTrace(): the traversable handle names no live acceleration structure.");
}

TEST_F(OptixTrace, InvalidIndicesAreRefused) {
    std::vector<float> vertices = { 0, 0, 0, 1, 0, 0, 0, 1, 0 };
    // Valid indices for three vertices are 0..2, so the 3 is out of range.
    std::vector<unsigned int> indices = { 0, 1, 3 };
    // Host pointers are passed as `CUdeviceptr`, as elsewhere with the CPU context.
    CUdeviceptr vb = (CUdeviceptr) vertices.data();
    unsigned int flags = 0;
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    input.triangleArray.vertexBuffers = &vb;
    input.triangleArray.numVertices = 3;
    input.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    input.triangleArray.indexBuffer = (CUdeviceptr) indices.data();
    input.triangleArray.numIndexTriplets = 1;
    input.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    input.triangleArray.flags = &flags;
    input.triangleArray.numSbtRecords = 1;
    OptixAccelBuildOptions options{};
    options.operation = OPTIX_BUILD_OPERATION_BUILD;
    // 64 KiB output buffer, so only the bad index can fail the build; the temporary buffer is 0
    // and no properties are emitted.
    std::vector<unsigned char> buffer(1 << 16);
    OptixTraversableHandle handle = 0;
    EXPECT_EQ(optixAccelBuild(optix_cpu_context(), nullptr, &options, &input, 1, 0, 0,
                              (CUdeviceptr) buffer.data(), buffer.size(), &handle, nullptr, 0),
              OPTIX_ERROR_INVALID_VALUE);
    // The detail names the bad index and the vertex count.
    EXPECT_STREQ(optix_last_error_detail(), "triangle index 3 is out of range for 3 vertices.");
}

// `behaviour` sets which misuse the programs commit, `trace_depth` sets the pipeline's maximum
// trace depth, and `detail` is the reason the launch must report.
struct MisuseCase {
    Behaviour behaviour;
    unsigned int trace_depth;
    const char *detail;
};

// Inherits `OptixTrace`'s `SetUp`, so the backend is initialised before each case.
class OptixMisuse : public OptixTrace, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(OptixMisuse, FailsTheLaunchWithItsReason) {
    SoupScene scene(2, 50, 64);
    // The fourth constructor argument is the maximum trace depth, as the "maximum trace depth 1"
    // detail confirms.
    TestPipeline pipeline({ { {}, 0 } }, 8, 2, GetParam().trace_depth);
    Outputs out(64);
    TestParams params = out.params(scene.gas.handle, scene.rays);
    params.behaviour = GetParam().behaviour;
    EXPECT_EQ(pipeline.launch(params, 64), OPTIX_ERROR_LAUNCH_FAILURE);
    EXPECT_STREQ(optix_last_error_detail(), GetParam().detail);
    // `check_optix` must throw on the failure code, joining "OptiX error in", the call name and
    // the last detail; if it returns, `FAIL` ends the test.
    try {
        check_optix(OPTIX_ERROR_LAUNCH_FAILURE, "optixLaunch(test)");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), std::string("OptiX error in optixLaunch(test): ") +
                                             GetParam().detail);
    }
}

// `TraceAgain` fails at depth 1 here but succeeds at depth 2 in
// `TraceFromClosestHitWithinTheDepth`.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptixMisuse,
    ::testing::Values(
        MisuseCase{ Behaviour::ReadPayloadBeyond, 1,
                    "optixGetPayload(): payload index 8 is beyond the 8 payload values of the "
                    "trace." },
        MisuseCase{ Behaviour::TooManyPayloads, 1,
                    "optixTrace(): 9 payload values exceed the pipeline's 8." },
        MisuseCase{ Behaviour::TraceAgain, 1,
                    "optixTrace(): trace depth 2 exceeds the pipeline's maximum trace depth 1." }));

/// The only instance of an IAS, with the identity transform, is traced at
/// its GAS: what programs see must stay that of the instance (its id, SBT
/// offset and visibility mask), with culling and any-hit as under any other.
TEST_F(OptixTrace, OneIdentityInstanceKeepsItsIdOffsetAndMask) {
    SoupScene scene(17, 150, 600);
    const Soup &soup = scene.soup;
    // Identity transform, id 9, SBT offset 2, mask 0x4.
    Accel ias = build_instances(
        { { make_transform(0.f, { 0, 0, 1 }, 1.f, { 0, 0, 0 }), 9, 2, 0x4, scene.gas.handle } });
    // Every listed prim is skipped by the `kIgnoreListed` any-hit that all four records carry.
    const std::vector<int> ignored = every_nth(150, 4);
    std::vector<TestPipeline::Record> records;
    for (int r = 0; r < 4; ++r)
        records.push_back({ { "__closesthit__test", kIgnoreListed, nullptr }, r });
    TestPipeline pipeline(records);
    // Same facing rule as in `FaceCullingAndHitKinds`, applied to the local soup, which the
    // identity transform leaves in place.
    auto front_facing = [&](int t, const float *ray) {
        const float *v = &soup[9 * (size_t) t];
        double e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = v[3 + a] - v[a];
            e2[a] = v[6 + a] - v[a];
        }
        return (e1[1] * e2[2] - e1[2] * e2[1]) * ray[3] + (e1[2] * e2[0] - e1[0] * e2[2]) * ray[4] +
                   (e1[0] * e2[1] - e1[1] * e2[0]) * ray[5] < 0;
    };
    struct Case {
        unsigned int mask, flags;
        bool ignore;
    };
    // 0x4 sees the instance; 0x3 shares no bit with 0x4, so every ray misses; 0xFF adds back-face
    // culling and ignoring; 0x6 shares 0x4 and adds terminate-on-first-hit with ignoring.
    for (Case c : { Case{ 0x4, 0, false }, Case{ 0x3, 0, false },
                    Case{ 0xFF, OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES, true },
                    Case{ 0x6, OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, true } }) {
        Outputs out(600);
        TestParams params = out.params(ias.handle, scene.rays);
        params.visibility_mask = c.mask;
        params.ray_flags = c.flags;
        params.sbt_offset = 1; // instance offset 2 + 1 selects record 3
        if (c.ignore) {
            params.ignore_prims = ignored.data();
            params.ignore_count = (int) ignored.size();
        }
        ASSERT_EQ(pipeline.launch(params, 600), OPTIX_SUCCESS) << optix_last_error_detail();
        int hits = 0;
        for (int i = 0; i < 600; ++i) {
            const float *ray = scene.ray(i);
            if (!clear_cut(soup, ray, nearest_triangle(soup, ray, 0.0, 1e30)))
                continue;
            // Rebuilt per ray, because culling depends on the direction.
            std::vector<int> skipped = c.ignore ? ignored : std::vector<int>{};
            if (c.flags & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES)
                for (int t = 0; t < 150; ++t)
                    if (!front_facing(t, ray))
                        skipped.push_back(t);
            ReferenceHit ref = nearest_triangle(soup, ray, 0.0, 1e30, skipped);
            // A mask without bit 0x4 hides the only instance, so closest-hit must never run.
            if (!(c.mask & 0x4)) {
                EXPECT_EQ(out.state[i], 0u) << "mask " << c.mask << " ray " << i;
                continue;
            }
            EXPECT_EQ(out.state[i], ref.triangle >= 0 ? 1u : 0u) << "ray " << i;
            if (ref.triangle < 0)
                continue;
            ++hits;
            EXPECT_EQ(out.instance[i], 9u);
            // Instance offset 2 plus `sbt_offset` 1 selects record 3, whose data is 3.
            EXPECT_EQ(out.record[i], 3);
            // Terminate-on-first-hit may keep any accepted triangle.
            if (c.flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT)
                EXPECT_TRUE(std::find(ignored.begin(), ignored.end(), out.prim[i]) ==
                            ignored.end());
            else
                EXPECT_EQ(out.prim[i], ref.triangle) << "flags " << c.flags << " ray " << i;
        }
        // Hit counts are required only for cases where the instance is visible.
        if (c.mask & 0x4)
            EXPECT_GT(hits, 100);
    }
}

TEST_F(OptixTrace, TraceFromClosestHitWithinTheDepth) {
    SoupScene scene(2, 50, 200);
    // Trace depth 2 allows the single nested trace that `TraceAgain` makes, which fails at depth
    // 1.
    TestPipeline pipeline({ { {}, 0 } }, 8, 2, 2);
    Outputs out(200);
    TestParams params = out.params(scene.gas.handle, scene.rays);
    params.behaviour = Behaviour::TraceAgain;
    ASSERT_EQ(pipeline.launch(params, 200), OPTIX_SUCCESS) << optix_last_error_detail();
    int hits = 0;
    for (int i = 0; i < 200; ++i)
        if (out.prim[i] >= 0) {
            ++hits;
            // The nested trace repeats the ray, so it must find the same prim.
            EXPECT_EQ(out.nested_prim[i], out.prim[i]); // the same ray hits the same triangle
        }
    EXPECT_GT(hits, 20);
}

TEST_F(OptixTrace, UnknownEntryNamesFailNamingTheEntry) {
    OptixModuleCompileOptions module_options{};
    OptixPipelineCompileOptions options{};
    OptixModule module = nullptr;
    // Size excludes the string literal's terminating null.
    ASSERT_EQ(optixModuleCreate(optix_cpu_context(), &module_options, &options, kTestModule,
                                sizeof(kTestModule) - 1, nullptr, nullptr, &module),
              OPTIX_SUCCESS);
    // Returns the runtime error's text, or "no error" when `make` doesn't throw.
    auto message = [&](auto make) {
        try {
            make();
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { make_hitgroup(optix_cpu_context(), module, "__closesthit__test",
                                          "__anyhit__missing", nullptr); }),
              "OptiX error in optixProgramGroupCreate(hitgroup): module \"mivo_test_programs\" "
              "has no entry \"__anyhit__missing\".");
    // Checks the entry prefix for the group kind as well as the entry's existence.
    EXPECT_EQ(message([&] { make_raygen_group(optix_cpu_context(), module, "__miss__test"); }),
              "OptiX error in optixProgramGroupCreate(raygen): entry \"__miss__test\" does not "
              "start with \"__raygen__\".");
    // A hit group without programs is valid.
    OptixProgramGroup empty = make_hitgroup(optix_cpu_context(), module, nullptr, nullptr, nullptr);
    // Group destroyed before its module.
    EXPECT_EQ(optixProgramGroupDestroy(empty), OPTIX_SUCCESS);
    EXPECT_EQ(optixModuleDestroy(module), OPTIX_SUCCESS);
    // A second destroy of the same module is refused.
    EXPECT_EQ(optixModuleDestroy(module), OPTIX_ERROR_INVALID_VALUE);

    OptixModule unknown = nullptr;
    EXPECT_EQ(optixModuleCreate(optix_cpu_context(), &module_options, &options, "nothing", 7,
                                nullptr, nullptr, &unknown),
              OPTIX_ERROR_INVALID_VALUE);
    // An unregistered module name fails creation and names the module.
    EXPECT_STREQ(optix_last_error_detail(), "no device program module \"nothing\" is registered.");
}

} // namespace
