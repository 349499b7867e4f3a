// The edge hierarchy's searches: nearest edge to points, segments and rays
// and the k nearest edges, against brute force in both node layouts and
// under a mask; small and empty hierarchies, errors and Dr.Jit's loop flag;
// and each edge backend's point and ray indices through their build, mask and
// refit hooks.
#include "edge_fixtures.h"
#include "optix_fixtures.h"

#include "edge/edge_index.h"
#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace mivo;
using namespace mivo::test;

namespace {

// The hierarchy's searches report +inf, not the largest finite float, as the key of a lane with no
// edge.
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<bool> host_mask(const Bool &x) {
    // Bools are read back as bytes and widened to bool, so masks compare directly with the
    // fixtures' byte vectors.
    const std::vector<uint8_t> bytes = host<uint8_t>(x);
    return { bytes.begin(), bytes.end() };
}

Array3f load(const std::array<std::vector<float>, 3> &xyz) {
    return Array3f(dr::load<Float>(xyz[0].data(), xyz[0].size()),
                   dr::load<Float>(xyz[1].data(), xyz[1].size()),
                   dr::load<Float>(xyz[2].data(), xyz[2].size()));
}

struct Built {
    EdgeSet edges;
    SceneEdge bvh;
};

/// A hierarchy over random edges in the given layout, masked or not.
std::unique_ptr<Built> build(EdgeBVHNodeLayoutMode layout, bool masked, int count = 400) {
    // The fixed seed gives every build with the same count the same edges; when unmasked, every
    // mask byte is forced to 1.
    auto b = std::make_unique<Built>();
    std::mt19937 rng(7);
    b->edges = random_edges(rng, count);
    if (!masked)
        std::fill(b->edges.mask.begin(), b->edges.mask.end(), 1);
    EdgeBvhModes modes;
    modes.layout = layout;
    b->bvh.build(b->edges.info(), b->edges.mask_array(), &modes);
    return b;
}

/// The squared distance of the nearest unmasked edge, +inf without one.
double best_of(const EdgeSet &edges, const std::function<double(int)> &d2) {
    // When every edge is masked out the ranking is empty, and the best distance is +inf.
    const Ranking r = rank_edges(edges, d2);
    return r.empty() ? INFINITY : r.front().first;
}

/// A nearest-edge answer against brute force: the key is the best squared
/// distance and the edge attains it (equal distances may pick either).
void expect_nearest(const ClosestEdgeCandidate &c, const std::vector<uint8_t> &active,
                    const EdgeSet &edges, const std::function<double(size_t, int)> &d2) {
    const std::vector<int> edge = host<int>(c.edge);
    const std::vector<float> key = host<float>(c.key);
    for (size_t i = 0; i < active.size(); ++i) {
        SCOPED_TRACE("lane " + std::to_string(i));
        // Inactive lanes must report edge -1 and key +inf. Active lanes need an unmasked edge
        // whose brute-force distance equals the best, within tolerance.
        if (!active[i]) {
            EXPECT_EQ(edge[i], -1);
            EXPECT_EQ(key[i], kInf);
            continue;
        }
        const double best = best_of(edges, [&](int e) { return d2(i, e); });
        ASSERT_GE(edge[i], 0);
        EXPECT_TRUE(edges.mask[(size_t) edge[i]]);
        EXPECT_NEAR(key[i], best, tolerance(best));
        EXPECT_NEAR(d2(i, edge[i]), best, tolerance(best));
    }
}

/// Unit directions and lengths of ray lanes, with brute-force distances.
struct RayLanes {
    std::array<std::vector<float>, 3> d;
    std::vector<float> tmax;

    /// `n` directions drawn uniformly from the sphere, lane i's tmax from `tmax_of`.
    RayLanes(std::mt19937 &rng, size_t n, const std::function<float(size_t)> &tmax_of) {
        std::normal_distribution<double> normal;
        for (size_t i = 0; i < n; ++i) {
            // Normalising Gaussian samples gives directions spread evenly over the sphere.
            Vec dir{ normal(rng), normal(rng), normal(rng) };
            const double length = std::sqrt(dot(dir, dir));
            for (size_t a = 0; a < 3; ++a)
                d[a].push_back((float) (dir[a] / length));
            tmax.push_back(tmax_of(i));
        }
    }
    RaysData<Float> rays(const Queries &q) const {
        return RaysData<Float>(load(q.p), load(d), dr::load<Float>(tmax.data(), tmax.size()));
    }
    /// Squared distance from lane i's segment (a half-line where tmax is not finite) to edge e.
    double distance2(const Queries &q, const EdgeSet &edges, size_t i, int e) const {
        // For a finite `tmax`, axpy(tmax, dir, 0) scales the direction into the segment vector,
        // searched over [0, 1]. Otherwise `dir` itself is searched over [0, 20].
        const Vec dir{ d[0][i], d[1][i], d[2][i] };
        const bool finite = std::isfinite(tmax[i]);
        // The edges lie in [-4.3, 4.3]^3: a half-line's closest approach comes within 20.
        return segment_to_edge(q.point(i), finite ? axpy(tmax[i], dir, { 0, 0, 0 }) : dir, edges, e,
                               finite ? 1 : 20);
    }
};

class Searches : public ::testing::TestWithParam<std::tuple<EdgeBVHNodeLayoutMode, bool>> {
protected:
    void SetUp() override {
        init_backend();
        // Each test gets the chosen node layout and mask setting, and 300 query points from their
        // own seed.
        built = build(std::get<0>(GetParam()), std::get<1>(GetParam()));
        std::mt19937 rng(9);
        queries = random_points(rng, 300);
    }
    // A fresh mask is loaded for each search, because a search may clear the lanes it resolves.
    Bool active() const { return dr::load<Bool>(queries.active.data(), queries.size()); }
    std::unique_ptr<Built> built;
    Queries queries;
};

TEST_P(Searches, NearestEdgeToPoints) {
    Bool mask = active();
    const ClosestEdgeCandidate c = built->bvh.nearest_edge<true>(load(queries.p), mask);
    expect_nearest(c, queries.active, built->edges, [&](size_t i, int e) {
        return point_to_edge(queries.point(i), built->edges, e).d2;
    });
    // After a search that finds an edge for every active lane, the mask must equal the active
    // lanes exactly.
    EXPECT_EQ(host_mask(mask), std::vector<bool>(queries.active.begin(), queries.active.end()));
}

TEST_P(Searches, KNearestEdgesAreTheSmallestInOrder) {
    const int k = 5;
    Bool mask = active();
    // The hierarchy has no radius, so every active lane fills all five slots from at least five
    // unmasked edges.
    const ClosestEdgeTopKCandidate c = built->bvh.nearest_edges<true>(load(queries.p), k, mask);
    ASSERT_EQ(c.query_count, (int32_t) queries.size());
    const std::vector<int> edge = host<int>(c.edge);
    const std::vector<float> key = host<float>(c.distance);
    const std::vector<bool> valid = host_mask(c.valid);
    for (size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE("lane " + std::to_string(i));
        const Ranking r = rank_edges(built->edges, [&](int e) {
            return point_to_edge(queries.point(i), built->edges, e).d2;
        });
        for (size_t j = 0; j < (size_t) k; ++j) {
            const size_t slot = i * k + j;
            if (!queries.active[i]) {
                EXPECT_FALSE(valid[slot]);
                EXPECT_EQ(edge[slot], -1);
                continue;
            }
            ASSERT_TRUE(valid[slot]);
            EXPECT_NEAR(key[slot], r[j].first, tolerance(r[j].first));
            EXPECT_NEAR(point_to_edge(queries.point(i), built->edges, edge[slot]).d2, r[j].first,
                        tolerance(r[j].first));
        }
    }
    // With k = 1 the traversal meets the edges in the same order and keeps the same one.
    Bool one = active(), single = active();
    EXPECT_EQ(host<int>(built->bvh.nearest_edges<true>(load(queries.p), 1, one).edge),
              host<int>(built->bvh.nearest_edge<true>(load(queries.p), single).edge));
}

TEST_P(Searches, NearestEdgeToSegmentsAndRays) {
    std::mt19937 rng(11);
    // Segments, half-lines (+inf and NaN) and an axis-aligned direction.
    RayLanes lanes(rng, queries.size(), [](size_t i) {
        return i % 3 == 0 ? 0.7f : i % 3 == 1 ? kInf : std::nanf("");
    });
    // Every tenth lane, starting at 9, points straight along +y to exercise zero direction
    // components.
    for (size_t i = 9; i < queries.size(); i += 10)
        for (size_t a = 0; a < 3; ++a)
            lanes.d[a][i] = a == 1 ? 1.f : 0.f;
    Bool mask = active();
    const ClosestEdgeCandidate c = built->bvh.nearest_edge<true>(lanes.rays(queries), mask);
    expect_nearest(c, queries.active, built->edges,
                   [&](size_t i, int e) { return lanes.distance2(queries, built->edges, i, e); });
}

INSTANTIATE_TEST_SUITE_P(LayoutsAndMasks, Searches,
                         ::testing::Combine(::testing::Values(EdgeBVHNodeLayoutMode::ScalarArrays,
                                                              EdgeBVHNodeLayoutMode::Packed),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             // Test names combine the layout and the mask setting, for example
                             // PackedMasked or ScalarAllEdges.
                             return std::string(std::get<0>(info.param) ==
                                                        EdgeBVHNodeLayoutMode::Packed
                                                    ? "Packed"
                                                    : "Scalar") +
                                    (std::get<1>(info.param) ? "Masked" : "AllEdges");
                         });

TEST(SceneEdgeQueries, FewerEdgesThanSlots) {
    init_backend();
    // Five edges cannot fill sixteen slots: the first five must be valid and ascending, and the
    // rest must hold -1 and +inf.
    std::unique_ptr<Built> b = build(EdgeBVHNodeLayoutMode::ScalarArrays, false, 5);
    Bool mask = Bool(true);
    const ClosestEdgeTopKCandidate c =
        b->bvh.nearest_edges<true>(Array3f(Float(0.f), Float(0.5f), Float(-1.f)), 16, mask);
    const std::vector<bool> valid = host_mask(c.valid);
    const std::vector<float> key = host<float>(c.distance);
    const std::vector<int> edge = host<int>(c.edge);
    for (size_t j = 0; j < 16; ++j) {
        EXPECT_EQ(valid[j], j < 5);
        if (j < 5 && j > 0)
            EXPECT_LE(key[j - 1], key[j]);
        if (j >= 5) {
            EXPECT_EQ(edge[j], -1);
            EXPECT_EQ(key[j], kInf);
        }
    }
    // The lane found at least one edge, so its mask stays set.
    EXPECT_TRUE(host_mask(mask)[0]);
}

TEST(SceneEdgeQueries, EmptyAndFullyMaskedHierarchiesFindNothing) {
    init_backend();
    const Array3f p(Float(0.f, 1.f), Float(0.f, 1.f), Float(0.f, 1.f));
    SceneEdge empty;
    empty.build(EdgeSet().info());
    std::unique_ptr<Built> masked = build(EdgeBVHNodeLayoutMode::ScalarArrays, false, 50);
    // Masking every edge out must behave like a hierarchy with no edges at all.
    masked->bvh.set_mask(dr::zeros<Bool>(50));
    for (const SceneEdge *bvh : { &empty, &masked->bvh }) {
        Bool mask = dr::full<Bool>(true, 2);
        EXPECT_EQ(host<int>(bvh->nearest_edge<true>(p, mask).edge), (std::vector<int>{ -1, -1 }));
        // When no lane finds an edge, the search clears every lane of the mask.
        EXPECT_FALSE(dr::any(mask));
        BoolAD mask_ad = dr::full<BoolAD>(true, 2);
        const ClosestEdgeTopKCandidate c = bvh->nearest_edges<false>(Array3fAD(p), 3, mask_ad);
        // The differentiable variant still returns three slots per lane (2 × 3 = 6), none valid,
        // and clears its mask.
        EXPECT_EQ(dr::width(c.valid), 6u);
        EXPECT_FALSE(dr::any(c.valid));
        EXPECT_FALSE(dr::any(dr::detach<false>(mask_ad)));
    }
}

TEST(SceneEdgeQueries, RefusalsAndTheLoopFlag) {
    init_backend();
    SceneEdge unbuilt;
    Bool mask = Bool(true);
    const Array3f p(0.f, 0.f, 0.f);
    EXPECT_EQ(error_of([&] { unbuilt.nearest_edge<true>(p, mask); }),
              "SceneEdge::nearest_edge(point): BVH is not built.");
    EXPECT_EQ(error_of([&] { unbuilt.nearest_edge<true>(RaysData<Float>(), mask); }),
              "SceneEdge::nearest_edge(ray): BVH is not built.");
    EXPECT_EQ(error_of([&] { unbuilt.nearest_edges<true>(p, 1, mask); }),
              "SceneEdge::nearest_edges(point): BVH is not built.");
    std::unique_ptr<Built> b = build(EdgeBVHNodeLayoutMode::ScalarArrays, false, 20);
    // The searches leave Dr.Jit's symbolic-loop flag as they found it.
    for (bool symbolic : { true, false }) {
        jit_set_flag(JitFlag::SymbolicLoops, symbolic);
        // k must lie in 1 to 16; both ends are refused with their own messages.
        EXPECT_EQ(error_of([&] { b->bvh.nearest_edges<true>(p, 0, mask); }),
                  "SceneEdge::nearest_edges(point): k must be positive.");
        EXPECT_EQ(error_of([&] { b->bvh.nearest_edges<true>(p, 17, mask); }),
                  "SceneEdge::nearest_edges(point): k must be <= 16.");
        b->bvh.nearest_edge<true>(p, mask);
        EXPECT_EQ(jit_flag(JitFlag::SymbolicLoops), symbolic);
    }
    // The flag is left true once the loop ends.
    jit_set_flag(JitFlag::SymbolicLoops, true);
}

/// Each backend's indices answer points (nearest and k nearest) and rays as
/// brute force does, after the build and after a new mask and a refit of
/// every edge have gone through the hooks to each structure the backend keeps.
class Indices : public ::testing::TestWithParam<EdgeBvhBackend> {};

std::string backend_name(EdgeBvhBackend backend) {
    // Gives each backend a readable test name.
    return backend == EdgeBvhBackend::drjit   ? "Drjit"
           : backend == EdgeBvhBackend::optix ? "Optix"
                                              : "Hybrid";
}

TEST_P(Indices, AnswerPointsAndRaysThroughMaskAndRefit) {
    init_backend();
    std::mt19937 rng(13);
    EdgeSet edges = random_edges(rng, 300);
    Queries queries = random_points(rng, 200);
    // Even lanes are 0.7-long segments and odd lanes are +inf half-lines.
    const RayLanes lanes(rng, queries.size(), [](size_t i) { return i % 2 == 0 ? 0.7f : kInf; });
    const RaysData<Float> rays = lanes.rays(queries);
    const Bool active = dr::load<Bool>(queries.active.data(), queries.size());

    SceneEdge hierarchy;
    SceneEdgeOptix structures;
    // The indices use the hierarchy, the per-radius structures or both, depending on the backend,
    // and the test only goes through their common hooks.
    EdgeIndices indices(GetParam(), hierarchy, structures);
    EXPECT_FALSE(indices.is_built());
    indices.build(edges.info(), edges.mask_array());
    EXPECT_TRUE(indices.is_built());
    auto expect_answers = [&](const EdgeSet &e) {
        // The mask is reloaded before each search, because searches clear lanes.
        Bool mask = active;
        expect_nearest(indices.points().nearest_edge(load(queries.p), mask), queries.active, e,
                       [&](size_t i, int j) { return point_to_edge(queries.point(i), e, j).d2; });
        mask = active;
        const ClosestEdgeTopKCandidate top =
            indices.points().nearest_edges(load(queries.p), 3, mask);
        const std::vector<int> edge = host<int>(top.edge);
        for (size_t i = 0; i < queries.size(); ++i) {
            const Ranking r =
                rank_edges(e, [&](int j) { return point_to_edge(queries.point(i), e, j).d2; });
            // For the top three slots only the attained distances are checked against the ranking,
            // since ties may order edges differently.
            for (size_t slot = 0; slot < 3 && queries.active[i]; ++slot)
                EXPECT_NEAR(point_to_edge(queries.point(i), e, edge[i * 3 + slot]).d2,
                            r[slot].first, tolerance(r[slot].first));
        }
        mask = active;
        expect_nearest(indices.rays().nearest_edge(rays, mask), queries.active, e,
                       [&](size_t i, int j) { return lanes.distance2(queries, e, i, j); });
    };
    expect_answers(edges);

    // Every third edge masked out, then every edge moved (half the size).
    for (int e = 0; e < edges.size(); ++e)
        edges.mask[(size_t) e] = e % 3 != 0;
    indices.set_mask(edges.mask_array());
    EdgeSet moved = edges.scaled(0.5f);
    // One dirty range covers every edge, so every structure must follow the halved geometry and
    // the new mask.
    indices.refit(moved.info(), { EdgeDirtyRange{ 0, moved.size() } });
    expect_answers(moved);
}

INSTANTIATE_TEST_SUITE_P(Backends, Indices,
                         ::testing::Values(EdgeBvhBackend::drjit, EdgeBvhBackend::optix,
                                           EdgeBvhBackend::hybrid),
                         [](const auto &info) { return backend_name(info.param); });

} // namespace
