// What a scene of one mesh holds of its scene-wide tables: the columns calls
// have read, evaluated, and derived again from the mesh after it moved.
#include <mivo/scene.h>

#include "launch/lifetime.h"
#include "optix_fixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mivo;

namespace {

/// The unit square [0, 1]^2 in the plane z = 0 (two triangles, five edges)
/// as the only mesh of `scene`, a dynamic one.
void build_square(Scene &scene) {
    const std::vector<float> x{ 0, 1, 1, 0 }, y{ 0, 0, 1, 1 }, z(4, 0.f);
    const std::vector<int32_t> c0{ 0, 0 }, c1{ 1, 2 }, c2{ 2, 3 };
    Array3f v(dr::load<Float>(x.data(), 4), dr::load<Float>(y.data(), 4),
              dr::load<Float>(z.data(), 4));
    Array3i f(dr::load<Int>(c0.data(), 2), dr::load<Int>(c1.data(), 2),
              dr::load<Int>(c2.data(), 2));
    scene.add_mesh(Mesh(v, f, Array2f(), Array3i(), false), true);
    scene.build();
}

/// Distance and geometric normal z of rays down from z = 5 onto one point
/// of each triangle.
std::pair<std::vector<float>, std::vector<float>> hits_from_above(const Scene &scene) {
    const std::vector<float> x{ 0.75f, 0.25f }, y{ 0.25f, 0.75f };
    RaysData<Float> rays(Array3f(dr::load<Float>(x.data(), 2), dr::load<Float>(y.data(), 2), 5.f),
                         Array3f(0.f, 0.f, -1.f), dr::Infinity<float>);
    const IntersectionData<Float> h = scene.intersect<true>(rays, Bool(true), RayFlags::Geometric);
    return { test::host<float>(h.t), test::host<float>(h.geo_n.z()) };
}

} // namespace

TEST(SceneTables, OneMeshHoldsTheColumnsCallsReadAndDerivesThemAgainAfterAMove) {
    Scene scene;
    build_square(scene);
    const TriangleInfoData<Float> &t = scene.global_triangle_info_detached(TableColumns::none);
    const SecondaryEdgeInfoData<FloatAD> &e = scene.global_edges(TableColumns::none);
    // The build read the edge segments alone, for the edge structures.
    for (const Array3f *column : { &t.p0, &t.e1, &t.e2, &t.n0, &t.face_normal })
        EXPECT_EQ(dr::width(column->x()), 0u);
    EXPECT_EQ(dr::width(e.start.x()), 5u);
    EXPECT_TRUE(is_settled(e.start) && is_settled(e.edge) && is_settled(e.is_boundary));
    EXPECT_EQ(dr::width(e.normal0.x()), 0u);

    // Geometric normals read the face normals, and nothing else.
    auto [distance, normal_z] = hits_from_above(scene);
    test::expect_floats_eq(distance, { 5.f, 5.f });
    test::expect_floats_eq(normal_z, { 1.f, 1.f });
    EXPECT_EQ(dr::width(t.face_normal.x()), 2u);
    EXPECT_TRUE(is_settled(t.face_normal));
    EXPECT_EQ(dr::width(t.p0.x()), 0u);

    // x -> 1 - x and z -> z + 1: the square stays in place, one unit up, its
    // triangles turned over.
    Matrix4fAD flip = dr::identity<Matrix4fAD>();
    flip(0, 0) = -1.f;
    flip(0, 3) = 1.f;
    flip(2, 3) = 1.f;
    scene.set_mesh_transform(0, flip, true);
    scene.sync();
    EXPECT_EQ(dr::width(t.face_normal.x()), 0u);
    EXPECT_TRUE(is_settled(e.start) && is_settled(e.edge));
    std::tie(distance, normal_z) = hits_from_above(scene);
    test::expect_floats_eq(distance, { 4.f, 4.f });
    test::expect_floats_eq(normal_z, { -1.f, -1.f });
    EXPECT_TRUE(is_settled(t.face_normal));
}
