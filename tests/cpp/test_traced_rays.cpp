// Rays traced inside Dr.Jit kernels agree with native launches on the same
// rays, at vector widths 8 and 16, inside symbolic loops, for shadow rays and
// ray flags.
#include "optix_fixtures.h"

#include "launch/ray_trace.h"
#include "platform/optix_device.h"

#include <drjit/while_loop.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace mivo;
using namespace mivo::test;

namespace {

constexpr int kRays = 700;

// Copies a Dr.Jit array to the host by sizing a vector to the array's width and storing into it.
// The store evaluates the array, so any trace kernel it depends on runs at this call.
template <typename T, typename Array> std::vector<T> to_host(const Array &a) {
    std::vector<T> out(dr::width(a));
    dr::store(out.data(), a);
    return out;
}

// Masks become words of 1 or 0, which compare directly with the bool expressions the tests expect.
std::vector<uint32_t> to_host(const Bool &mask) {
    return to_host<uint32_t>(dr::select(mask, UInt(1), UInt(0)));
}

/// Dr.Jit rays of a host ray list, with one flag word for all rays.
TracedRays jit_rays(const std::vector<float> &rays, unsigned int flags, unsigned int mask = 0xFF) {
    // The host list packs each ray as six floats: origin x, y, z, then direction x, y, z. Integer
    // division drops a trailing partial ray.
    size_t n = rays.size() / 6;
    // Splits the packed list into six contiguous columns, one per component, because each dr::load
    // reads one contiguous run of n values.
    std::vector<float> c[6];
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 6; ++k)
            c[k].push_back(rays[6 * i + k]);
    auto load = [&](int k) { return dr::load<Float>(c[k].data(), n); };
    // Every ray gets tmin 0, tmax 1e30, the same visibility mask and flag word, and an active
    // lane. The default mask 0xFF shares a bit with every instance mask used in this file.
    return { Array3f(load(0), load(1), load(2)), Array3f(load(3), load(4), load(5)),
             dr::full<Float>(0.f, n), dr::full<Float>(1e30f, n), dr::full<UInt>(mask, n),
             dr::full<UInt>(flags, n), dr::full<Bool>(true, n) };
}

/// Runs the tests of this file at one LLVM vector width.
class TracedOperation : public ::testing::TestWithParam<uint32_t> {
protected:
    // Saves the current LLVM target CPU, features and vector width, then reapplies the same CPU
    // and features with the parameter's width. A null features string is kept as empty and handed
    // back as nullptr. The assertion stops the test if the width did not take effect.
    void SetUp() override {
        init_backend();
        m_cpu = jit_llvm_target_cpu();
        m_features = jit_llvm_target_features() ? jit_llvm_target_features() : "";
        m_width = jit_llvm_vector_width();
        jit_llvm_set_target(m_cpu.c_str(), m_features.empty() ? nullptr : m_features.c_str(),
                            GetParam());
        ASSERT_EQ(jit_llvm_vector_width(), GetParam());
    }
    // Restores the saved target so that one instantiation's width does not carry into later tests.
    void TearDown() override {
        jit_llvm_set_target(m_cpu.c_str(), m_features.empty() ? nullptr : m_features.c_str(),
                            m_width);
    }

    /// Native closest hits of `rays` with `flags` (pipeline with one record per instance).
    Outputs native(OptixTraversableHandle handle, const std::vector<float> &rays,
                   unsigned int flags = 0) {
        // Three records, one for each SBT offset 0, 1 and 2 used by Scene's instances, so that
        // native.record can be compared with the traced SBT index.
        TestPipeline pipeline({ { {}, 0 }, { {}, 1 }, { {}, 2 } });
        Outputs out(rays.size() / 6);
        // One launch index per six-float ray. A failed launch is reported with the last error
        // detail, but the outputs are still returned.
        TestParams params = out.params(handle, rays);
        params.ray_flags = flags;
        EXPECT_EQ(pipeline.launch(params, (unsigned int) (rays.size() / 6)), OPTIX_SUCCESS)
            << optix_last_error_detail();
        return out;
    }

    std::string m_cpu, m_features;
    uint32_t m_width = 0;
};

/// Two GASes under three instances with ids 7, 11, 13 and SBT offsets 0, 1, 2.
struct Scene {
    // Fixed seed. Members initialise in declaration order, so both soups are drawn before the
    // rays, and both GASes exist before the IAS that refers to their handles.
    std::mt19937 rng{ 17 };
    Soup a = random_soup(rng, 100), b = random_soup(rng, 60);
    Accel gas_a = build_triangles({ &a }), gas_b = build_triangles({ &b });
    // Each entry gives transform, instance id, SBT offset, visibility mask and child handle. The
    // masks are the separate bits 0x1, 0x2 and 0x4, and gas_a is placed twice.
    Accel ias = build_instances({
        { make_transform(0.4f, { 1, 1, 0 }, 1.f, { 0, 0, 0 }), 7, 0, 0x1, gas_a.handle },
        { make_transform(-0.9f, { 0, 1, 1 }, 0.8f, { 0.3f, 0.1f, -0.2f }), 11, 1, 0x2, gas_b.handle },
        { make_transform(2.0f, { 1, 0, 0 }, 1.2f, { -0.3f, 0.2f, 0.4f }), 13, 2, 0x4, gas_a.handle },
    });
    std::vector<float> rays = random_rays(rng, kRays);
};

// Compares traced hits with a native launch lane by lane. Validity must match a non-negative
// native primitive, and misses must carry t = infinity. Hits must agree on primitive, instance id,
// SBT index and t within a few ULPs, and on barycentrics within 1e-5. More than n / 5 hits are
// required (more than 140 for 700 rays), so agreement cannot come from nearly every ray missing.
void expect_same_hits(const TracedHits &traced, const Outputs &native, int n) {
    auto valid = to_host(traced.valid);
    auto t = to_host<float>(traced.t);
    auto u = to_host<float>(traced.u), v = to_host<float>(traced.v);
    auto prim = to_host<uint32_t>(traced.prim_index);
    auto instance = to_host<uint32_t>(traced.instance_id);
    auto sbt = to_host<uint32_t>(traced.sbt_index);
    int hits = 0;
    for (int i = 0; i < n; ++i) {
        // ASSERT stops at the first validity mismatch, because the per-lane checks after it assume
        // both sides agree on hit or miss.
        ASSERT_EQ(valid[i], native.prim[i] >= 0) << "ray " << i;
        if (!valid[i]) {
            EXPECT_EQ(t[i], INFINITY);
            continue;
        }
        ++hits;
        EXPECT_EQ((int) prim[i], native.prim[i]) << "ray " << i;
        EXPECT_EQ(instance[i], native.instance[i]);
        EXPECT_EQ((int) sbt[i], native.record[i]);
        EXPECT_FLOAT_EQ(t[i], native.t[i]);
        EXPECT_NEAR(u[i], native.u[i], 1e-5f);
        EXPECT_NEAR(v[i], native.v[i], 1e-5f);
    }
    EXPECT_GT(hits, n / 5);
}

TEST_P(TracedOperation, AgreeWithNativeLaunches) {
    Scene scene;
    Outputs expected = native(scene.ias.handle, scene.rays);
    TracedHits hits = trace_rays(scene.ias.handle, jit_rays(scene.rays, 0));
    expect_same_hits(hits, expected, kRays);

    // A GAS traced directly: instance id 0, SBT index = build input.
    Outputs direct = native(scene.gas_b.handle, scene.rays);
    expect_same_hits(trace_rays(scene.gas_b.handle, jit_rays(scene.rays, 0)), direct, kRays);
}

TEST_P(TracedOperation, AgreeInsideSymbolicLoops) {
    Scene scene;
    Outputs expected = native(scene.ias.handle, scene.rays);
    const TracedRays rays = jit_rays(scene.rays, 0);
    const size_t n = kRays;
    // Set from inside the body, to prove that the loop was recorded symbolically rather than run
    // as evaluated iterations.
    bool symbolic = false;
    // Each ray's trace runs on the loop's second iteration.
    auto [i, t, prim, inst] = dr::while_loop(
        std::make_tuple(dr::zeros<UInt>(n), dr::full<Float>(-1.f, n), dr::zeros<UInt>(n),
                        dr::zeros<UInt>(n)),
        [](const UInt &i, const Float &, const UInt &, const UInt &) { return i < 2; },
        [&](UInt &i, Float &t, UInt &prim, UInt &inst) {
            symbolic = jit_flag(JitFlag::SymbolicScope);
            TracedHits h = trace_rays(scene.ias.handle, rays);
            // The body is recorded once but runs on iterations 0 and 1, and only iteration 1's
            // result is kept. t takes that result in every lane, so misses end at the traced
            // infinity. prim and inst change only on valid hits and otherwise stay 0.
            t = dr::select(i == 1, h.t, t);
            prim = dr::select(i == 1 && h.valid, h.prim_index, prim);
            inst = dr::select(i == 1 && h.valid, h.instance_id, inst);
            i += 1;
        });
    EXPECT_TRUE(symbolic);
    auto th = to_host<float>(t);
    auto ph = to_host<uint32_t>(prim);
    auto ih = to_host<uint32_t>(inst);
    for (size_t k = 0; k < n; ++k) {
        if (expected.prim[k] < 0) {
            EXPECT_EQ(th[k], INFINITY);
            continue;
        }
        EXPECT_EQ((int) ph[k], expected.prim[k]) << "ray " << k;
        EXPECT_EQ(ih[k], expected.instance[k]);
        EXPECT_FLOAT_EQ(th[k], expected.t[k]);
    }
}

TEST_P(TracedOperation, ShadowRaysFindAnyBlocker) {
    Scene scene;
    Outputs expected = native(scene.ias.handle, scene.rays);
    // Shadow rays, with and without terminate-on-first-hit, must be blocked exactly where the
    // native closest-hit launch found a primitive.
    for (unsigned int flags : { 0u, (unsigned int) OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT }) {
        auto blocked = to_host(trace_shadow_rays(scene.ias.handle, jit_rays(scene.rays, flags)));
        for (int i = 0; i < kRays; ++i)
            EXPECT_EQ(blocked[i], expected.prim[i] >= 0) << "ray " << i;
    }
    // First-hit rays of the closest-hit form report a hit exactly where there is one.
    auto valid = to_host(
        trace_rays(scene.ias.handle, jit_rays(scene.rays, OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT)).valid);
    for (int i = 0; i < kRays; ++i)
        EXPECT_EQ(valid[i], expected.prim[i] >= 0);
}

TEST_P(TracedOperation, MasksCullingAndInactiveLanes) {
    Scene scene;
    // Each culling flag is passed to both the traced and the native side, so the two must cull the
    // same triangles.
    for (unsigned int flags : { (unsigned int) OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES,
                                (unsigned int) OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES }) {
        SCOPED_TRACE(flags);
        expect_same_hits(trace_rays(scene.ias.handle, jit_rays(scene.rays, flags)),
                         native(scene.ias.handle, scene.rays, flags), kRays);
    }
    // Mask 0x2 sees only the instance with id 11; mask 0 sees nothing.
    auto masked = trace_rays(scene.ias.handle, jit_rays(scene.rays, 0, 0x2));
    auto valid = to_host(masked.valid);
    auto instance = to_host<uint32_t>(masked.instance_id);
    for (int i = 0; i < kRays; ++i)
        if (valid[i])
            EXPECT_EQ(instance[i], 11u);
    // A zero ray mask shares no bit with any instance mask, so no lane may report a hit.
    EXPECT_FALSE(dr::any(trace_rays(scene.ias.handle, jit_rays(scene.rays, 0, 0x0)).valid));
    TracedRays inactive = jit_rays(scene.rays, 0);
    // The same rays as above, but with every lane inactive, so any valid lane here could only come
    // from an inactive lane.
    inactive.active = dr::full<Bool>(false, kRays);
    EXPECT_FALSE(dr::any(trace_rays(scene.ias.handle, inactive).valid));
}

TEST_P(TracedOperation, OneInstanceWithTheIdentityTransform) {
    // Traced without the instance level, which must keep its id, SBT offset and mask.
    std::mt19937 rng(21);
    // Two soups become two build inputs of one GAS. It sits under a single instance with angle 0,
    // scale 1 and no offset, and with id 9, SBT offset 1 and mask 0x4.
    Soup a = random_soup(rng, 70), b = random_soup(rng, 40);
    Accel gas = build_triangles({ &a, &b });
    Accel ias = build_instances(
        { { make_transform(0.f, { 0, 0, 1 }, 1.f, { 0, 0, 0 }), 9, 1, 0x4, gas.handle } });
    std::vector<float> rays = random_rays(rng, 500);
    for (unsigned int flags : { 0u, (unsigned int) OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES }) {
        SCOPED_TRACE(flags);
        Outputs expected = native(ias.handle, rays, flags);
        expect_same_hits(trace_rays(ias.handle, jit_rays(rays, flags)), expected, 500);
        auto blocked = to_host(trace_shadow_rays(ias.handle, jit_rays(rays, flags)));
        for (int i = 0; i < 500; ++i)
            EXPECT_EQ(blocked[i], expected.prim[i] >= 0) << "ray " << i;
    }
    // Ray mask 0x3 shares no bit with the instance mask 0x4, so neither trace finds anything. Mask
    // 0x6 shares bit 0x4, so at least one ray must hit.
    EXPECT_FALSE(dr::any(trace_rays(ias.handle, jit_rays(rays, 0, 0x3)).valid));
    EXPECT_FALSE(dr::any(trace_shadow_rays(ias.handle, jit_rays(rays, 0, 0x3))));
    EXPECT_TRUE(dr::any(trace_rays(ias.handle, jit_rays(rays, 0, 0x6)).valid));
}

TEST_P(TracedOperation, PendingResultsKeepReleasedStructuresAlive) {
    std::mt19937 rng(3);
    Soup soup = random_soup(rng, 50);
    auto gas = std::make_unique<Accel>(build_triangles({ &soup }));
    std::vector<float> rays = random_rays(rng, 100);
    TracedHits expected = trace_rays(gas->handle, jit_rays(rays, 0));
    // expected is evaluated now. hits and blocked stay unevaluated kernels that refer to the GAS
    // until the checks below.
    dr::eval(expected.valid, expected.t);
    TracedHits hits = trace_rays(gas->handle, jit_rays(rays, 0));
    Bool blocked = trace_shadow_rays(gas->handle, jit_rays(rays, 0));
    // The raw handle is copied before the release so that it can be traced again afterwards.
    const OptixTraversableHandle handle = gas->handle;
    gas.reset(); // released before the kernels run
    // Keeps the following comparisons from passing when no ray hits at all.
    ASSERT_TRUE(dr::any(expected.valid));
    EXPECT_TRUE(dr::all(hits.valid == expected.valid));
    EXPECT_TRUE(dr::all(dr::eq(hits.t, expected.t)));
    // A shadow ray is blocked exactly where a closest hit exists, so blocked is compared with
    // expected.valid.
    EXPECT_TRUE(dr::all(blocked == expected.valid));
    // A new trace of the released handle finds nothing.
    EXPECT_FALSE(dr::any(trace_rays(handle, jit_rays(rays, 0)).valid));
}

TEST_P(TracedOperation, PendingResultsSeeStructuresAsTheyWereBeforeAnUpdate) {
    std::mt19937 rng(5);
    Soup soup = random_soup(rng, 80);
    const unsigned int flags = OPTIX_BUILD_FLAG_ALLOW_UPDATE;
    Accel gas = build_triangles({ &soup }, flags);
    const Instance instance{ make_transform(0.3f, { 0, 0, 1 }, 1.f, { 0, 0, 0 }), 3, 0, 0xFF,
                             gas.handle };
    Accel ias = build_instances({ instance }, flags);
    std::vector<float> rays = random_rays(rng, 400);
    TracedHits before = trace_rays(ias.handle, jit_rays(rays, 0));
    // before is evaluated immediately. pending and pending_blocked stay unevaluated until after
    // both updates.
    dr::eval(before.valid, before.t, before.prim_index);
    TracedHits pending = trace_rays(ias.handle, jit_rays(rays, 0));
    Bool pending_blocked = trace_shadow_rays(gas.handle, jit_rays(rays, 0));

    // Both structures are pinned by pending results: the updates build new ones.
    for (float &x : soup)
        x = -x;
    // Every coordinate of the soup has just been negated, mirroring it through the origin, so the
    // refitted geometry differs from the one the pending results were traced against.
    refit_triangles(gas, soup, flags);
    Instance moved = instance;
    moved.transform = make_transform(1.2f, { 1, 0, 0 }, 0.8f, { 0.2f, 0, 0 });
    update_instances(ias, { moved }, flags);

    // The pending results, evaluated only now, must still equal the results taken before the
    // updates.
    EXPECT_TRUE(dr::all(pending.valid == before.valid));
    EXPECT_TRUE(dr::all(dr::eq(pending.t, before.t)));
    EXPECT_TRUE(dr::all(pending.prim_index == before.prim_index));
    // New traces see the updates, and agree with a native launch.
    expect_same_hits(trace_rays(ias.handle, jit_rays(rays, 0)), native(ias.handle, rays), 400);
    auto old_blocked = to_host(pending_blocked);
    // Counts the lanes whose shadow result differs between the pending trace and a fresh trace of
    // the refitted GAS. At least one difference shows that the two saw different geometry.
    size_t changed = 0;
    auto now_blocked = to_host(trace_shadow_rays(gas.handle, jit_rays(rays, 0)));
    for (size_t i = 0; i < old_blocked.size(); ++i)
        changed += old_blocked[i] != now_blocked[i];
    EXPECT_GT(changed, 0u);
}

TEST_P(TracedOperation, PendingResultsSeeTheirVersionAcrossRepeatedUpdates) {
    // Updates of a pinned GAS alternate between keeping a new version and
    // refitting one that nothing holds any more; every pending result keeps
    // tracing the version of its call.
    std::mt19937 rng(31);
    // Version 0 is random. Versions 1 to 4 each copy the previous version and add normal jitter
    // with standard deviation 0.2 to every coordinate.
    std::vector<Soup> versions = { random_soup(rng, 90) };
    std::normal_distribution<float> jitter(0.f, 0.2f);
    for (int k = 1; k < 5; ++k) {
        versions.push_back(versions.back());
        for (float &x : versions.back())
            x += jitter(rng);
    }
    const unsigned int flags = OPTIX_BUILD_FLAG_ALLOW_UPDATE;
    Accel gas = build_triangles({ &versions[0] }, flags);
    std::vector<float> rays = random_rays(rng, 300);
    // The reference for version k is a fresh GAS built from that soup alone and traced with the
    // same rays. valid, t and primitive index must match exactly. The comparisons evaluate hits,
    // so a pending result is traced at that moment.
    auto expect_version = [&](const TracedHits &hits, int k) {
        Accel reference = build_triangles({ &versions[(size_t) k] });
        TracedHits expected = trace_rays(reference.handle, jit_rays(rays, 0));
        EXPECT_TRUE(dr::all(hits.valid == expected.valid)) << "version " << k;
        EXPECT_TRUE(dr::all(dr::eq(hits.t, expected.t))) << "version " << k;
        EXPECT_TRUE(dr::all(hits.prim_index == expected.prim_index)) << "version " << k;
    };
    // Version 0 is pending across the first update and then released: the
    // second update refits it. Versions 1 and 2 are both pending across the
    // updates to 3 and 4.
    {
        TracedHits pending0 = trace_rays(gas.handle, jit_rays(rays, 0));
        refit_triangles(gas, versions[1], flags);
        expect_version(pending0, 0);
    }
    TracedHits pending1 = trace_rays(gas.handle, jit_rays(rays, 0));
    refit_triangles(gas, versions[2], flags);
    TracedHits pending2 = trace_rays(gas.handle, jit_rays(rays, 0));
    refit_triangles(gas, versions[3], flags);
    // Traced and evaluated before the next refit, so it sees version 3.
    expect_version(trace_rays(gas.handle, jit_rays(rays, 0)), 3);
    refit_triangles(gas, versions[4], flags);
    // pending1 and pending2 are evaluated only here, after both later refits.
    expect_version(pending1, 1);
    expect_version(pending2, 2);
    expect_version(trace_rays(gas.handle, jit_rays(rays, 0)), 4);
}

TEST_P(TracedOperation, RaysBeyondTheRangeOfAnInstanceAndFlatteningInstances) {
    std::mt19937 rng(9);
    Soup soup = random_soup(rng, 60);
    Accel gas = build_triangles({ &soup });
    std::array<float, 12> flat = make_transform(0.f, { 0, 0, 1 }, 1.f, { 0, 0, 0 });
    flat[10] = 0.f; // no extent along z: no inverse
    Accel ias = build_instances({
        { make_transform(0.f, { 0, 0, 1 }, 0.9f, { 0, 0, 0 }), 1, 0, 0xFF, gas.handle },
        { flat, 2, 1, 0xFF, gas.handle },
    });
    std::vector<float> rays = random_rays(rng, 300);
    // Directions of 0.95e18: within range in world space, beyond it in the
    // space of the instance scaled by 0.9.
    std::vector<float> long_rays = rays;
    // Scales each direction so that its largest component has magnitude 0.95e18. For example,
    // (0.5, -0.2, 0.1) has largest 0.5 and factor 1.9e18, giving (0.95e18, -0.38e18, 0.19e18). In
    // the space of the instance scaled by 0.9, that largest component becomes about 1.06e18.
    for (size_t i = 0; i < long_rays.size(); i += 6) {
        const float largest = std::fmax(std::fabs(rays[i + 3]),
                                        std::fmax(std::fabs(rays[i + 4]), std::fabs(rays[i + 5])));
        for (int k = 3; k < 6; ++k)
            long_rays[i + k] *= 0.95e18f / largest;
    }
    Outputs long_native = native(ias.handle, long_rays);
    // Both the traced and the native path must miss every long ray.
    EXPECT_FALSE(dr::any(trace_rays(ias.handle, jit_rays(long_rays, 0)).valid));
    for (int i = 0; i < 300; ++i)
        EXPECT_LT(long_native.prim[i], 0) << "ray " << i;
    // The flattened instance is never hit; the other one is.
    Outputs out = native(ias.handle, rays);
    TracedHits hits = trace_rays(ias.handle, jit_rays(rays, 0));
    // Ordinary rays must agree with the native launch, and every hit must come from instance 1,
    // the scaled one.
    expect_same_hits(hits, out, 300);
    auto instance = to_host<uint32_t>(hits.instance_id);
    auto valid = to_host(hits.valid);
    for (int i = 0; i < 300; ++i)
        if (valid[i])
            EXPECT_EQ(instance[i], 1u);
}

TEST_P(TracedOperation, UntracedLanesNeverComeBackAsHits) {
    // A floor under every ray: each lane that were traced would hit it. Lanes
    // 1, 2 and 3 of every four are left untraced (inactive, a mask that
    // misses the only instance, a NaN tmin), and the last packet is partial,
    // so Embree is also handed lanes past the end.
    Soup floor = { -4, -4, 0, 4, -4, 0, 4, 4, 0, -4, -4, 0, 4, 4, 0, -4, 4, 0 };
    Accel gas = build_triangles({ &floor });
    Accel ias = build_instances(
        { { make_transform(0.f, { 0, 0, 1 }, 1.f, { 0, 0, 0 }), 5, 0, 0x1, gas.handle } });
    // 101 rays. At width 16 that is six full packets plus a partial one of 5 lanes; at width 8,
    // twelve full packets plus 5 lanes.
    const uint32_t n = 16 * 6 + 5;
    const UInt i = dr::arange<UInt>(n), kind = i % 4;
    // Origins lie on a grid. x = (i % 11) * 0.2 - 1 spans [-1, 1], and y = (i / 11) * 0.2 - 1
    // reaches 0.8 at i = 100, all inside the floor. With origin z = 1 and direction -z, a traced
    // lane hits at t = 1.
    const Float x = Float(i % 11) * 0.2f - 1.f, y = Float(i / 11) * 0.2f - 1.f;
    const TracedRays rays{ Array3f(x, y, 1.f),
                           Array3f(0.f, 0.f, -1.f),
                           dr::select(kind == 3, dr::NaN<Float>, 0.f),
                           dr::full<Float>(1e30f, n),
                           dr::select(kind == 2, UInt(0x2), UInt(0x1)),
                           dr::zeros<UInt>(n),
                           kind != 1 };
    // Host copy of each lane's kind, used for the trace messages and for choosing the expectation.
    const std::vector<uint32_t> lane_kind = to_host<uint32_t>(kind);

    TracedHits hits = trace_rays(ias.handle, rays);
    const auto valid = to_host(hits.valid), blocked = to_host(trace_shadow_rays(ias.handle, rays));
    const auto t = to_host<float>(hits.t);
    for (uint32_t k = 0; k < n; ++k) {
        SCOPED_TRACE("lane " + std::to_string(k) + " of kind " + std::to_string(lane_kind[k]));
        const bool traced = lane_kind[k] == 0;
        // Closest-hit validity and the shadow result must both be set in kind-0 lanes only.
        EXPECT_EQ(valid[k], traced);
        EXPECT_EQ(blocked[k], traced);
        if (traced)
            EXPECT_FLOAT_EQ(t[k], 1.f);
        else
            EXPECT_EQ(t[k], INFINITY);
    }
}

// Every test runs at vector widths 8 and 16, with the instantiations named width8 and width16.
INSTANTIATE_TEST_SUITE_P(Widths, TracedOperation, ::testing::Values(8u, 16u),
                         [](const auto &info) { return "width" + std::to_string(info.param); });

} // namespace
