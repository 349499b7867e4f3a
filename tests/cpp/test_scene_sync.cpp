// What a scene's sync hands its edge structure: the mask and the moved edges.
#include <mivo/scene.h>

#include "edge/edge_optix_state.h"
#include "edge/scene_edge_optix.h"
#include "optix_fixtures.h"
#include "programs/edge_query_params.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mivo;

namespace {

/// A row of three unit squares along x (two triangles each), as one dynamic mesh.
void build_squares(Scene &scene) {
    std::vector<float> x, y, z;
    std::vector<int32_t> f0, f1, f2;
    for (int s = 0; s < 3; ++s) {
        const float x0 = 2.f * s;
        const int32_t base = (int32_t) x.size();
        for (auto [px, py] : { std::pair{ 0.f, 0.f }, { 1.f, 0.f }, { 1.f, 1.f }, { 0.f, 1.f } }) {
            x.push_back(x0 + px);
            y.push_back(py);
            z.push_back(0.f);
        }
        for (auto [a, b, c] : { std::tuple{ 0, 1, 2 }, { 0, 2, 3 } }) {
            f0.push_back(base + a);
            f1.push_back(base + b);
            f2.push_back(base + c);
        }
    }
    Array3f v(dr::load<Float>(x.data(), x.size()), dr::load<Float>(y.data(), y.size()),
              dr::load<Float>(z.data(), z.size()));
    Array3i f(dr::load<Int>(f0.data(), f0.size()), dr::load<Int>(f1.data(), f1.size()),
              dr::load<Int>(f2.data(), f2.size()));
    scene.add_mesh(Mesh(v, f, Array2f(), Array3i(), false), true);
    scene.build();
}

/// Nearest reported edge (and its squared distance) to `p` through the edge
/// structure's widest stage, with the structure's own edges and mask.
std::pair<int32_t, float> nearest_edge(const Scene &scene, float px, float py, float pz) {
    const SceneEdgeOptix &edges = scene.scene_edge_optix();
    std::vector<float> sx = test::host<float>(edges.edge_start().x()),
                       sy = test::host<float>(edges.edge_start().y()),
                       sz = test::host<float>(edges.edge_start().z()),
                       vx = test::host<float>(edges.edge_vector().x()),
                       vy = test::host<float>(edges.edge_vector().y()),
                       vz = test::host<float>(edges.edge_vector().z());
    std::vector<uint8_t> mask = test::host<uint8_t>(edges.edge_mask());
    float qx = px, qy = py, qz = pz;
    uint8_t active = 1, found = 0;
    int32_t edge = -1;
    float distance = 0.f, edge_t = 0.f;
    EdgeQueryLaunchParams p{};
    p.handle = edges.state().gases.back().handle;
    p.edge_start_x = sx.data();
    p.edge_start_y = sy.data();
    p.edge_start_z = sz.data();
    p.edge_vector_x = vx.data();
    p.edge_vector_y = vy.data();
    p.edge_vector_z = vz.data();
    p.edge_mask = mask.data();
    p.edge_count = (uint32_t) sx.size();
    p.radius = edges.state().gases.back().radius;
    p.query_x = &qx;
    p.query_y = &qy;
    p.query_z = &qz;
    p.active = &active;
    p.query_count = 1;
    p.out_edge = &edge;
    p.out_distance = &distance;
    p.out_edge_t = &edge_t;
    p.out_found = &found;
    edges.launch(EdgeQuery::Point, p);
    return { edge, distance };
}

TEST(SceneSync, EdgeMaskReachesTheEdgeStructureAtSync) {
    Scene scene;
    build_squares(scene);
    // Next to the right side of the first square, far from the others.
    auto [edge, d2] = nearest_edge(scene, 1.2f, 0.5f, 0.f);
    ASSERT_GE(edge, 0);
    EXPECT_NEAR(d2, 0.04f, 1e-6f);

    std::vector<uint8_t> mask(scene.edge_count(), 1);
    mask[(size_t) edge] = 0;
    scene.set_edge_mask(dr::load<Bool>(mask.data(), mask.size()));
    EXPECT_EQ(nearest_edge(scene, 1.2f, 0.5f, 0.f).first, edge); // not handed over before sync
    scene.sync();
    auto [other, other_d2] = nearest_edge(scene, 1.2f, 0.5f, 0.f);
    EXPECT_NE(other, edge);
    EXPECT_GT(other_d2, d2);
}

TEST(SceneSync, MovedEdgesReachTheEdgeStructureAtSync) {
    Scene scene;
    build_squares(scene);
    EXPECT_LT(nearest_edge(scene, 0.5f, 0.5f, 5.f).second, 25.01f);
    Matrix4fAD up = dr::identity<Matrix4fAD>();
    up(2, 3) = 5.f;
    scene.set_mesh_transform(0, up, true);
    scene.sync();
    EXPECT_EQ(scene.last_sync_profile().updated_edges, scene.edge_count());
    // Now the squares lie in the plane z = 5, through the query point.
    EXPECT_LT(nearest_edge(scene, 0.5f, 0.5f, 5.f).second, 0.25f + 1e-5f);
}

} // namespace
