// Acceleration structures whose instances or primitives have their bounds at
// one float point build, update and trace like any other, under every build
// flag that chooses among Embree's builders.
#include "optix_fixtures.h"

#include <gtest/gtest.h>

using namespace mivo;
using namespace mivo::test;

namespace {

constexpr std::array<float, 3> kPoint = { 0.1f, 0.2f, 0.3f };

/// `count` triangles with every corner at `p`.
Soup point_soup(int count, std::array<float, 3> p) {
    Soup soup;
    for (int k = 0; k < 3 * count; ++k)
        soup.insert(soup.end(), p.begin(), p.end());
    return soup;
}

std::array<float, 12> translation(std::array<float, 3> shift) {
    return make_transform(0.f, { 0, 0, 1 }, 1.f, shift);
}

/// Random rays at the unit box, and rays at `p` from six sides.
std::vector<float> rays_around(std::mt19937 &rng, std::array<float, 3> p) {
    std::vector<float> rays = random_rays(rng, 400);
    for (int axis = 0; axis < 3; ++axis)
        for (float side : { -3.f, 3.f }) {
            std::array<float, 3> o = p, d{};
            o[axis] += side;
            d[axis] = -side;
            rays.insert(rays.end(), { o[0], o[1], o[2], d[0], d[1], d[2] });
        }
    return rays;
}

/// Traces `rays` through `handle` and expects on every clear-cut ray the
/// nearest triangle of `world` as brute force finds it, under `instance`
/// (every build input takes the one hit-group record).
void expect_brute_force(OptixTraversableHandle handle, const Soup &world,
                        const std::vector<float> &rays, unsigned int instance) {
    const unsigned int n = (unsigned int) rays.size() / 6;
    TestPipeline pipeline({ { {}, 0 } });
    Outputs out(n);
    TestParams params = out.params(handle, rays);
    params.sbt_stride = 0;
    ASSERT_EQ(pipeline.launch(params, n), OPTIX_SUCCESS) << optix_last_error_detail();
    int hits = 0;
    for (unsigned int i = 0; i < n; ++i) {
        const float *ray = &rays[6 * (size_t) i];
        ReferenceHit ref = nearest_triangle(world, ray, 0.0, 1e30);
        if (!clear_cut(world, ray, ref))
            continue;
        EXPECT_EQ(out.prim[i], ref.triangle) << "ray " << i;
        if (ref.triangle >= 0) {
            EXPECT_EQ(out.instance[i], instance);
            EXPECT_NEAR(out.t[i], ref.t, 1e-4 * ref.t);
            ++hits;
        }
    }
    EXPECT_GT(hits, 50);
}

class CoincidentBounds : public ::testing::TestWithParam<unsigned int> {
protected:
    void SetUp() override { init_backend(); }
};

TEST_P(CoincidentBounds, PointInstancesBuildUpdateAndTrace) {
    // Three instances of a GAS collapsed to a point, at one point, beside a
    // random soup; then all move, the three to another common point.
    const unsigned int flags = GetParam();
    std::mt19937 rng(5);
    const Soup soup = random_soup(rng, 60), point = point_soup(2, kPoint);
    Accel solid = build_triangles({ &soup });
    Accel collapsed = build_triangles({ &point }, OPTIX_BUILD_FLAG_ALLOW_UPDATE |
                                                      OPTIX_BUILD_FLAG_PREFER_FAST_TRACE);
    std::vector<Instance> instances;
    for (unsigned int k = 0; k < 3; ++k)
        instances.push_back({ translation({ 0, 0, 0 }), k, 0, 0xFF, collapsed.handle });
    instances.push_back({ translation({ 0, 0, 0 }), 3, 0, 0xFF, solid.handle });
    Accel ias = build_instances(instances, flags);
    expect_brute_force(ias.handle, soup, rays_around(rng, kPoint), 3);

    for (unsigned int k = 0; k < 3; ++k)
        instances[k].transform = translation({ 0.5f, 0.5f, 0.5f });
    instances[3].transform = translation({ 0.2f, 0.f, 0.f });
    if (flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE)
        update_instances(ias, instances, flags);
    else
        ias = build_instances(instances, flags);
    expect_brute_force(ias.handle, transformed(soup, instances[3].transform),
                       rays_around(rng, { 0.6f, 0.7f, 0.8f }), 3);
}

TEST_P(CoincidentBounds, PointPrimitivesBuildUpdateAndTrace) {
    // Two to five spheres of radius 0 at one point; updated apart, where rays
    // down the z axis through their centres hit them, and back.
    const unsigned int flags = GetParam();
    TestPipeline pipeline({ { { "__closesthit__test", nullptr, kSphere }, 9 } }, 8, 1);
    for (int count = 2; count <= 5; ++count) {
        std::vector<float> together, apart, rays;
        for (int s = 0; s < count; ++s) {
            together.insert(together.end(), { kPoint[0], kPoint[1], kPoint[2], 0.f });
            apart.insert(apart.end(), { (float) s, 0.f, 0.f, 0.25f });
            rays.insert(rays.end(), { (float) s, 0.f, 10.f, 0.f, 0.f, -1.f });
        }
        Outputs out(count);
        auto trace = [&](OptixTraversableHandle handle, const std::vector<float> &spheres) {
            TestParams params = out.params(handle, rays);
            params.spheres = spheres.data();
            ASSERT_EQ(pipeline.launch(params, count), OPTIX_SUCCESS) << optix_last_error_detail();
        };
        Accel gas = build_spheres(together, flags);
        trace(gas.handle, together);
        for (int s = 0; s < count; ++s)
            EXPECT_EQ(out.prim[s], -1) << count << " spheres, ray " << s;
        for (const std::vector<float> *spheres : { &apart, &together }) {
            if (flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE)
                refit_spheres(gas, *spheres, flags);
            else
                gas = build_spheres(*spheres, flags);
            trace(gas.handle, *spheres);
            for (int s = 0; s < count; ++s) {
                EXPECT_EQ(out.prim[s], spheres == &apart ? s : -1)
                    << count << " spheres, ray " << s;
                if (spheres == &apart)
                    EXPECT_NEAR(out.t[s], 9.75f, 1e-5f);
            }
        }
    }
}

TEST_P(CoincidentBounds, PointTriangleInputsBuildAndTrace) {
    // One GAS of several inputs, each a triangle collapsed to the same point,
    // and a random soup as its last input (primitive indices count per input).
    const unsigned int flags = GetParam();
    std::mt19937 rng(9);
    const Soup soup = random_soup(rng, 60), point = point_soup(1, kPoint);
    for (int count = 2; count <= 4; ++count) {
        std::vector<const Soup *> inputs(count, &point);
        inputs.push_back(&soup);
        Accel gas = build_triangles(inputs, flags);
        Accel ias = build_instances({ { translation({ 0, 0, 0 }), 0, 0, 0xFF, gas.handle } });
        expect_brute_force(ias.handle, soup, rays_around(rng, kPoint), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CoincidentBounds,
    ::testing::Values(OPTIX_BUILD_FLAG_ALLOW_UPDATE,
                      OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE,
                      OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_BUILD,
                      OPTIX_BUILD_FLAG_PREFER_FAST_BUILD));

} // namespace
