// The per-radius edge structures and the edge-query programs, launched
// directly and checked against brute-force point-segment and
// segment-segment distances, and the structure over the edges' own boxes that
// the point stages search.
#include "edge_fixtures.h"
#include "optix_fixtures.h"

#include "edge/edge_optix_state.h"
#include "edge/scene_edge_optix.h"
#include "platform/optix_point_query.h"

#include <mivo/audit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace mivo;
using namespace mivo::test;

namespace {

/// The device's none distance: the largest finite float.
constexpr float kNone = std::numeric_limits<float>::max();

/// Whether single precision may place an edge at squared distance `d2` on
/// either side of `radius`.
bool near_radius(double d2, double radius) {
    // Single precision may round a distance to either side of the radius, so a band of 1e-3·(1 +
    // radius) around it is treated as ambiguous; at radius 1 the band is ±0.002, so a squared
    // distance of 1.003 (distance ≈ 1.0015) counts as near.
    return std::abs(std::sqrt(d2) - radius) < 1e-3 * (1 + radius);
}

/// What a nearest-edge stage must report for a lane whose nearest unmasked
/// edge lies at squared distance `best`.
enum class Answer { None, Nearest, Either };
Answer expected_answer(bool active, double best, double radius) {
    if (!active)
        return Answer::None;
    if (near_radius(best, radius))
        return Answer::Either;
    return std::sqrt(best) <= radius ? Answer::Nearest : Answer::None;
}

// Ranking entries hold squared distances, so each is rooted before it is compared with the radius;
// the count limits how many top-k slots a lane may fill.
size_t count_within(const Ranking &r, double radius) {
    return (size_t) std::count_if(r.begin(), r.end(), [&](const auto &entry) {
        return std::sqrt(entry.first) <= radius;
    });
}

/// Output arrays of one launch, filled with garbage that every write replaces.
struct Outputs {
    // The sentinels -7 and 7 match no valid result and no none result, so a lane that a launch
    // leaves unwritten fails the checks. `ray_t` is not wired by `stage_params`; the tests that
    // check it set `out_ray_t` themselves.
    explicit Outputs(size_t n)
        : edge(n, -7), distance(n, -7.f), ray_t(n, -7.f), edge_t(n, -7.f), found(n, 7) {}
    std::vector<int32_t> edge;
    std::vector<float> distance, ray_t, edge_t;
    std::vector<uint8_t> found;
};

/// The record of one stage over `edges` and `queries`, writing into `out`.
EdgeQueryLaunchParams stage_params(const EdgeOptixState::Gas &gas, const EdgeSet &edges,
                                   const Queries &queries, Outputs &out) {
    // Value-initialisation leaves the direction arrays, `tmax`, `out_ray_t` and `k` null or zero;
    // callers set them for ray and top-k stages.
    EdgeQueryLaunchParams p{};
    p.handle = gas.handle;
    p.edge_start_x = edges.start[0].data();
    p.edge_start_y = edges.start[1].data();
    p.edge_start_z = edges.start[2].data();
    p.edge_vector_x = edges.vector[0].data();
    p.edge_vector_y = edges.vector[1].data();
    p.edge_vector_z = edges.vector[2].data();
    p.edge_mask = edges.mask.data();
    p.edge_count = (uint32_t) edges.size();
    // The stage searches with the radius that its own structure was built for, so each box and the
    // distance test agree.
    p.radius = gas.radius;
    p.query_x = queries.p[0].data();
    p.query_y = queries.p[1].data();
    p.query_z = queries.p[2].data();
    p.active = queries.active.data();
    p.query_count = (uint32_t) queries.size();
    p.out_edge = out.edge.data();
    p.out_distance = out.distance.data();
    p.out_edge_t = out.edge_t.data();
    p.out_found = out.found.data();
    return p;
}

// A none result is edge -1, distance kNone (the largest finite float, not infinity), edge
// parameter 0 and found flag 0, all four together.
void expect_none(const Outputs &out, size_t i) {
    EXPECT_EQ(out.edge[i], -1) << "lane " << i;
    EXPECT_EQ(out.distance[i], kNone) << "lane " << i;
    EXPECT_EQ(out.edge_t[i], 0.f) << "lane " << i;
    EXPECT_EQ(out.found[i], 0) << "lane " << i;
}

// Handles are collected in radius order. A changed handle shows that a structure was rebuilt, and
// an unchanged one shows an in-place update.
std::vector<OptixTraversableHandle> handles(const SceneEdgeOptix &s) {
    std::vector<OptixTraversableHandle> out;
    for (const EdgeOptixState::Gas &g : s.state().gases)
        out.push_back(g.handle);
    return out;
}

class SceneEdgeOptixTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The audit counters are cleared before each test, so the build and launch counts that the
        // tests check start from zero.
        init_backend();
        native_launch_audit_clear();
    }
    // The fixed seed makes every random edge set and query set the same on every run.
    std::mt19937 rng{ 17 };
};

// --- Search radii ------------------------------------------------------------------

struct RadiiCase {
    const char *name;
    std::vector<std::array<float, 6>> edges; ///< start, vector
    std::vector<float> radii;
};

// Lets gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const RadiiCase &c, std::ostream *os) { *os << c.name; }

class SearchRadii : public SceneEdgeOptixTest, public ::testing::WithParamInterface<RadiiCase> {};

// Each case is turned into an edge set of start and vector pairs, and the radii computed from it
// are compared within four ULPs.
TEST_P(SearchRadii, MatchTheWorkedExamples) {
    EdgeSet edges;
    for (const auto &e : GetParam().edges)
        edges.add({ e[0], e[1], e[2] }, { e[3], e[4], e[5] });
    SceneEdgeOptix structure;
    const std::vector<float> radii = structure.compute_search_radii(edges.info());
    ASSERT_EQ(radii.size(), GetParam().radii.size());
    for (size_t k = 0; k < radii.size(); ++k)
        EXPECT_FLOAT_EQ(radii[k], GetParam().radii[k]) << "radius " << k;
}

// The last radius of each case is the scene's span: 10 between x = 0 and x = 10, 10 along the
// 6-by-8 rectangle's diagonal, and 5 for the 3-4-5 edge. An empty edge set gives no radii at all.
INSTANTIATE_TEST_SUITE_P(
    Examples, SearchRadii,
    ::testing::Values(
        RadiiCase{ "Span10Longest025", { { 0, 0, 0, .25f, 0, 0 }, { 10, 0, 0, -.25f, 0, 0 } },
                   { 1.f, 8.5f, 10.f } },
        RadiiCase{ "Rectangle6x8", { { 0, 0, 0, .1f, 0, 0 }, { 6, 8, 0, -.1f, 0, 0 } },
                   { .4f, 3.4f, 10.f } },
        RadiiCase{ "DiagonalEdge", { { 0, 0, 0, 3, 4, 0 } }, { 5.f } },
        RadiiCase{ "LastReplacedByDiagonal",
                   { { 0, 0, 0, .294f, 0, 0 }, { 10, 0, 0, -.294f, 0, 0 } },
                   { 1.176f, 10.f } },
        RadiiCase{ "TinyEdge", { { 1, 2, 3, 1e-4f, 0, 0 } }, { 4e-4f, 1e-3f } },
        RadiiCase{ "ZeroLengthEdge", { { 1, 2, 3, 0, 0, 0 } }, { 1e-5f, 1e-3f } },
        RadiiCase{ "NoEdges", {}, {} }),
    [](const auto &info) { return std::string(info.param.name); });

// --- Build, statistics, refusals ---------------------------------------------------------

TEST_F(SceneEdgeOptixTest, BuildWithoutEdgesHasNoStructure) {
    // An empty build still counts as built and creates the pipeline, but it keeps no per-radius
    // structure.
    EdgeSet none;
    SceneEdgeOptix structure;
    structure.build(none.info(), none.mask_array());
    EXPECT_TRUE(structure.is_built());
    EXPECT_EQ(structure.edge_count(), 0);
    EXPECT_TRUE(structure.search_radii().empty());
    EXPECT_TRUE(structure.state().gases.empty());
    EXPECT_NE(structure.state().pipeline, nullptr);
    // A mask of size zero and a refit range past the empty edge set are accepted, and the audit
    // shows that neither starts an acceleration build.
    structure.set_mask(none.mask_array());
    structure.refit(none.info(), { { 0, 1 } });
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].optix_accel_build, 0u);
}

/// Statistics of a structure over `edges` random edges: each is its own leaf under one node.
struct StatsCase {
    // The expected node count, leaf size, average leaf size and leaf-size histogram for a random
    // set of `edges` edges.
    int edges;
    int32_t nodes, leaf_size;
    double avg_leaf_size;
    std::vector<int32_t> histogram;
};

class Stats : public SceneEdgeOptixTest, public ::testing::WithParamInterface<StatsCase> {};

// Every edge must be its own leaf, with no internal nodes, zero height, no refit levels and zero
// surface-area figures.
TEST_P(Stats, DescribeOneLeafPerEdge) {
    const StatsCase &c = GetParam();
    EdgeSet edges = random_edges(rng, c.edges);
    SceneEdgeOptix structure;
    structure.build(edges.info(), edges.mask_array());
    const SceneEdgeBVHStats stats = structure.stats();
    EXPECT_EQ(stats.primitive_count, c.edges);
    EXPECT_EQ(stats.node_count, c.nodes);
    EXPECT_EQ(stats.internal_node_count, 0);
    EXPECT_EQ(stats.leaf_node_count, c.edges);
    EXPECT_EQ(stats.max_height, 0);
    EXPECT_EQ(stats.refit_level_count, 0);
    EXPECT_EQ(stats.min_leaf_size, c.leaf_size);
    EXPECT_EQ(stats.max_leaf_size, c.leaf_size);
    EXPECT_EQ(stats.avg_leaf_size, c.avg_leaf_size);
    EXPECT_EQ(stats.root_surface_area, 0.0);
    EXPECT_EQ(stats.internal_surface_area_sum, 0.0);
    EXPECT_EQ(stats.sibling_overlap_surface_area_sum, 0.0);
    EXPECT_EQ(stats.sibling_overlap_surface_area_avg, 0.0);
    EXPECT_EQ(stats.normalized_sibling_overlap, 0.0);
    EXPECT_EQ(stats.leaf_size_histogram, c.histogram);
}

// With 40 edges there is one node, and the histogram's second entry holds all 40 one-edge leaves;
// with no edges everything is zero, yet the histogram keeps its two entries.
INSTANTIATE_TEST_SUITE_P(EdgeCounts, Stats,
                         ::testing::Values(StatsCase{ 0, 0, 0, 0.0, { 0, 0 } },
                                           StatsCase{ 40, 1, 1, 1.0, { 0, 40 } }));

// Each misuse must fail with exactly its message. A mask of the wrong size is reported even on an
// unbuilt structure, and a refit is checked against the edge count that was built.
TEST_F(SceneEdgeOptixTest, RefusesMisuseWithItsMessages) {
    EdgeSet edges = random_edges(rng, 6), other = random_edges(rng, 5);
    SceneEdgeOptix unbuilt, built;
    built.build(edges.info(), edges.mask_array());
    SecondaryEdgeInfoData<FloatAD> ragged = edges.info();
    // `ragged` keeps six edges but only two entries in one component of `edge`, so the per-edge
    // length check fails.
    ragged.edge.y() = dr::zeros<FloatAD>(2);

    const std::pair<std::function<void()>, std::string> cases[] = {
        { [&] { unbuilt.refit(edges.info(), { { 0, 6 } }); },
          "SceneEdgeOptix::refit(): GAS is not built." },
        { [&] { unbuilt.set_mask(edges.mask_array()); },
          "SceneEdgeOptix::set_mask(): GAS is not built." },
        { [&] { unbuilt.stats(); }, "SceneEdgeOptix::stats(): GAS is not built." },
        { [&] { unbuilt.build(edges.info(), other.mask_array()); },
          "SceneEdgeOptix::build(): mask size must match the edge count." },
        { [&] { built.set_mask(other.mask_array()); },
          "SceneEdgeOptix::set_mask(): mask size must match the edge count." },
        { [&] { unbuilt.build(ragged, edges.mask_array()); },
          "SceneEdgeOptix::build(): edge start and vector must hold one entry per edge." },
        { [&] { built.refit(ragged, { { 0, 6 } }); },
          "SceneEdgeOptix::refit(): edge start and vector must hold one entry per edge." },
        { [&] { built.refit(other.info(), { { 0, 5 } }); },
          "SceneEdgeOptix::refit(): edge count must match the built edge count." },
        { [&] { unbuilt.launch(EdgeQuery::Point, EdgeQueryLaunchParams{}); },
          "SceneEdgeOptix::launch(): pipeline is not ready." },
    };
    // Every call must fail, and the exception text must match the listed message exactly.
    for (const auto &[call, message] : cases)
        EXPECT_EQ(error_of(call), message);
    // The failed calls leave both objects as they were: the unbuilt one stays unbuilt, and the
    // built one keeps its six edges.
    EXPECT_FALSE(unbuilt.is_built());
    EXPECT_EQ(built.edge_count(), 6);
}

// 300 random edges give three radii, and each gas stores the radius it was built for.
TEST_F(SceneEdgeOptixTest, BuildCountsOneBoxKernelAndOneBuildPerRadius) {
    EdgeSet edges = random_edges(rng, 300);
    SceneEdgeOptix structure;
    structure.build(edges.info(), edges.mask_array());
    ASSERT_EQ(structure.search_radii().size(), 3u);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(structure.state().gases[k].radius, structure.search_radii()[k]);
    NativeLaunchAuditGroup audit = native_launch_audit_snapshot().groups[0];
    EXPECT_EQ(audit.optix_accel_build, 3u);
    // One box kernel runs once per radius and covers every edge each time: 3 × 300 = 900 items,
    // with one stream synchronisation per build.
    EXPECT_EQ(audit.cuda_kernel_launches, 3u);
    EXPECT_EQ(audit.cuda_stream_synchronize, 3u);
    ASSERT_EQ(audit.kernels.size(), 1u);
    EXPECT_EQ(audit.kernels[0].label, "compute_edge_optix_aabbs_kernel");
    EXPECT_EQ(audit.kernels[0].total_items, 3u * 300u);
    EXPECT_EQ(audit.jit_memcpy, 5u); // four header-only records and the hit-group block
    // Building launches no query program.
    EXPECT_EQ(audit.optix_launch, 0u);

    // A second build rebuilds every structure and keeps the pipeline and its records.
    const OptixPipeline pipeline = structure.state().pipeline;
    const void *records = structure.state().hitgroup_records;
    const auto before = handles(structure);
    native_launch_audit_clear();
    structure.build(edges.info(), edges.mask_array());
    audit = native_launch_audit_snapshot().groups[0];
    EXPECT_EQ(audit.optix_accel_build, 3u);
    EXPECT_EQ(audit.jit_memcpy, 0u);
    EXPECT_EQ(structure.state().pipeline, pipeline);
    EXPECT_EQ(structure.state().hitgroup_records, records);
    const auto after = handles(structure);
    for (size_t k = 0; k < after.size(); ++k)
        EXPECT_NE(after[k], before[k]);

    // Fewer radii free the surplus structure.
    EdgeSet small;
    small.add({ 0, 0, 0 }, { 1, 0, 0 });
    structure.build(small.info(), small.mask_array());
    EXPECT_EQ(structure.state().gases.size(), structure.search_radii().size());
}

// --- Refit ---------------------------------------------------------------------------

/// Nearest edge of one point through the first (narrowest) structure.
int nearest_edge_of(const SceneEdgeOptix &structure, const EdgeSet &edges, Vec point,
                    float *distance = nullptr) {
    // The query always goes through the narrowest structure. `distance` is written only when a
    // pointer is given, and the returned edge is -1 when nothing lies within that radius.
    Queries q;
    q.add(point);
    Outputs out(1);
    structure.launch(EdgeQuery::Point,
                     stage_params(structure.state().gases.front(), edges, q, out));
    if (distance)
        *distance = out.distance[0];
    return out.edge[0];
}

// The fixture's output buffers are recorded so that an in-place update can be told apart from a
// reallocation.
TEST_F(SceneEdgeOptixTest, RefitUpdatesInPlaceOrRebuilds) {
    EdgeSet edges = random_edges(rng, 200);
    SceneEdgeOptix structure;
    structure.build(edges.info(), edges.mask_array());
    const std::vector<float> radii = structure.search_radii();
    const auto built = handles(structure);
    std::vector<void *> outputs;
    for (const auto &g : structure.state().gases)
        outputs.push_back(g.output.data);

    // An empty range list changes nothing, even for moved geometry.
    EdgeSet doubled = edges.scaled(2.f);
    native_launch_audit_clear();
    structure.refit(doubled.info(), {});
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].optix_accel_build, 0u);
    EXPECT_EQ(structure.search_radii(), radii);
    EXPECT_EQ(handles(structure), built);

    // Moving one edge inside the scene keeps the radii within 1%: every
    // structure is updated in place, and its box follows the edge.
    EdgeSet moved = edges;
    // Subtracting 2 with the sign of x moves edge 10's start 2 units in x toward the origin, so
    // the scene's extent and the radii stay almost unchanged.
    moved.start[0][10] -= std::copysign(2.f, moved.start[0][10]);
    native_launch_audit_clear();
    structure.refit(moved.info(), { { 10, 1 } });
    // One build per radius runs, but the handles and output buffers stay the same, which shows
    // that every structure was updated in place.
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].optix_accel_build, radii.size());
    EXPECT_EQ(handles(structure), built);
    for (size_t k = 0; k < outputs.size(); ++k)
        EXPECT_EQ(structure.state().gases[k].output.data, outputs[k]);
    float distance = -1.f;
    // The moved edge's own start must find edge 10 at distance exactly 0, which holds only if its
    // box followed the edge.
    EXPECT_EQ(nearest_edge_of(structure, moved, moved.s(10), &distance), 10);
    EXPECT_EQ(distance, 0.f);

    // Scaling by 2 doubles the radii: every structure is rebuilt.
    structure.refit(doubled.info(), { { 0, 200 } });
    ASSERT_EQ(structure.search_radii().size(), radii.size());
    for (size_t k = 0; k < radii.size(); ++k)
        EXPECT_FLOAT_EQ(structure.search_radii()[k], 2.f * radii[k]);
    const auto rebuilt = handles(structure);
    for (size_t k = 0; k < rebuilt.size(); ++k)
        EXPECT_NE(rebuilt[k], built[k]);
    EXPECT_EQ(nearest_edge_of(structure, doubled, doubled.s(10), &distance), 10);
    EXPECT_EQ(distance, 0.f);
}

// --- Device programs ----------------------------------------------------------------

class EdgePrograms : public SceneEdgeOptixTest {
protected:
    // Every test of this fixture gets 300 random edges and three per-radius structures; the ASSERT
    // stops the test if the radius count differs.
    void SetUp() override {
        SceneEdgeOptixTest::SetUp();
        edges = random_edges(rng, 300);
        structure.build(edges.info(), edges.mask_array());
        ASSERT_EQ(structure.search_radii().size(), 3u);
    }
    EdgeSet edges;
    SceneEdgeOptix structure;
};

// The 600 random points are mixed with two points that lie exactly on an edge.
TEST_F(EdgePrograms, PointStagesFindTheNearestEdgeWithinTheirRadius) {
    Queries q = random_points(rng, 600);
    q.add(edges.s(3));                          // on the zero-length edge
    // axpy(0.5, v, s) is s + 0.5·v, the midpoint of edge 20.
    q.add(axpy(0.5, edges.v(20), edges.s(20))); // on the middle of an edge
    size_t found[3] = { 0, 0, 0 };
    for (size_t k = 0; k < 3; ++k) {
        const auto &gas = structure.state().gases[k];
        Outputs out(q.size());
        EdgeQueryLaunchParams params = stage_params(gas, edges, q, out);
        // `out_ray_t` is wired so the test can check that a point query writes 0 there.
        params.out_ray_t = out.ray_t.data();
        structure.launch(EdgeQuery::Point, params);
        for (size_t i = 0; i < q.size(); ++i) {
            EXPECT_EQ(out.ray_t[i], 0.f);
            const Vec p = q.point(i);
            // Brute force ranks every unmasked edge by its squared distance to the point, and
            // `best` is the smallest.
            const Ranking rank =
                rank_edges(edges, [&](int e) { return point_to_edge(p, edges, e).d2; });
            const double best = rank.front().first;
            const Answer answer = expected_answer(q.active[i], best, gas.radius);
            // None lanes must carry the full none result; lanes in the rounding band (Either) are
            // skipped without checks.
            if (answer == Answer::None)
                expect_none(out, i);
            if (answer != Answer::Nearest)
                continue;
            ++found[k];
            const int e = out.edge[i];
            // The reported edge must be an unmasked index; ASSERT is used because the index is
            // read from `edges` just below.
            ASSERT_TRUE(e >= 0 && edges.mask[e]) << "lane " << i << " edge " << e;
            const PointRef ref = point_to_edge(p, edges, e);
            // Ties may report any edge at the best distance, so the check is on the distance the
            // edge attains, not on the index.
            EXPECT_NEAR(ref.d2, best, tolerance(best)) << "lane " << i;
            EXPECT_NEAR(out.distance[i], best, tolerance(best)) << "lane " << i;
            // `edge_t` is the parameter of the closest point along the edge, checked against brute
            // force within 1e-3.
            EXPECT_NEAR(out.edge_t[i], ref.t, 1e-3) << "lane " << i;
            EXPECT_EQ(out.found[i], 1);
        }
    }
    // Each wider stage resolves more lanes; the last reaches every edge.
    EXPECT_GT(found[0], 50u);
    EXPECT_LT(found[0], found[1]);
    EXPECT_EQ(found[2], (size_t) std::count(q.active.begin(), q.active.end(), 1));
}

TEST_F(EdgePrograms, RayFindsTheNearestEdgeToItsSegment) {
    // Segment origins lie in [-4.5, 4.5]³, and directions are rescaled to a length in [0.5, 2].
    // Because `tmax` is in [0.2, 3], a segment's length is the product of the two.
    std::uniform_real_distribution<double> place(-4.5, 4.5), scale(0.5, 2.0), length(0.2, 3.0);
    std::normal_distribution<double> normal;
    Queries q;
    for (int i = 0; i < 500; ++i) {
        Vec d{ normal(rng), normal(rng), normal(rng) };
        const double s = scale(rng) / std::sqrt(dot(d, d));
        q.add({ place(rng), place(rng), place(rng) }, { s * d[0], s * d[1], s * d[2] },
              (float) length(rng));
    }
    // This ray starts at edge 7's start but uses edge 8's vector, and is one vector long.
    q.add(edges.s(7), edges.v(8), 1.f); // a ray starting on an edge
    // This ray runs along edge 9 for half its length, so its distance to that edge is zero.
    q.add(edges.s(9), edges.v(9), 0.5f); // a ray along an edge
    size_t found[3] = { 0, 0, 0 };
    for (size_t k = 0; k < 3; ++k) {
        const auto &gas = structure.state().gases[k];
        Outputs out(q.size());
        EdgeQueryLaunchParams params = stage_params(gas, edges, q, out);
        params.direction_x = q.d[0].data();
        params.direction_y = q.d[1].data();
        params.direction_z = q.d[2].data();
        params.tmax = q.tmax.data();
        params.out_ray_t = out.ray_t.data();
        structure.launch(EdgeQuery::Ray, params);
        for (size_t i = 0; i < q.size(); ++i) {
            const Vec o = q.point(i), dir = q.dir(i);
            // `D` is the whole segment, tmax·dir, which the brute-force segment-to-edge distance
            // expects.
            const Vec D{ q.tmax[i] * dir[0], q.tmax[i] * dir[1], q.tmax[i] * dir[2] };
            const Ranking rank =
                rank_edges(edges, [&](int e) { return segment_to_edge(o, D, edges, e); });
            const double best = rank.front().first;
            const Answer answer = expected_answer(q.active[i], best, gas.radius);
            // For ray stages, the none result also requires `ray_t` to be 0.
            if (answer == Answer::None) {
                expect_none(out, i);
                EXPECT_EQ(out.ray_t[i], 0.f);
            }
            if (answer != Answer::Nearest)
                continue;
            ++found[k];
            const int e = out.edge[i];
            ASSERT_TRUE(e >= 0 && edges.mask[e]) << "lane " << i << " edge " << e;
            EXPECT_NEAR(segment_to_edge(o, D, edges, e), best, tolerance(best)) << "lane " << i;
            EXPECT_NEAR(out.distance[i], best, tolerance(best)) << "lane " << i;
            EXPECT_EQ(out.found[i], 1);
            // The reported parameters name the two closest points.
            ASSERT_TRUE(out.ray_t[i] >= 0.f && out.ray_t[i] <= q.tmax[i]) << "lane " << i;
            ASSERT_TRUE(out.edge_t[i] >= 0.f && out.edge_t[i] <= 1.f) << "lane " << i;
            const Vec gap = sub(axpy(out.ray_t[i], dir, o),
                                axpy(out.edge_t[i], edges.v(e), edges.s(e)));
            EXPECT_NEAR(dot(gap, gap), best, tolerance(best)) << "lane " << i;
        }
    }
    EXPECT_GT(found[0], 50u);
    EXPECT_LT(found[0], found[1]);
}

// Each ray is added five times in a row, and all five lanes must agree with the 1e8 lane. So 0, a
// negative value, NaN and +inf all give the same answer as that very long length, and so does
// omitting `tmax`.
TEST_F(EdgePrograms, RayLengthDefaultsForMissingOrUnusableTmax) {
    // Each ray with tmax 1e8, then with 0, a negative value, NaN and +inf.
    const float lengths[] = { 1e8f, 0.f, -2.f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity() };
    std::normal_distribution<double> normal;
    Queries q;
    for (int r = 0; r < 20; ++r) {
        const Vec o{ normal(rng), normal(rng), normal(rng) };
        const Vec d{ normal(rng), normal(rng), normal(rng) };
        for (float t : lengths)
            q.add(o, d, t);
    }
    std::fill(q.active.begin(), q.active.end(), 1);
    // The widest structure is used so that every lane finds some edge.
    const auto &gas = structure.state().gases.back();
    for (bool with_tmax : { true, false }) {
        Outputs out(q.size());
        EdgeQueryLaunchParams params = stage_params(gas, edges, q, out);
        params.direction_x = q.d[0].data();
        params.direction_y = q.d[1].data();
        params.direction_z = q.d[2].data();
        params.tmax = with_tmax ? q.tmax.data() : nullptr;
        params.out_ray_t = out.ray_t.data();
        structure.launch(EdgeQuery::Ray, params);
        for (size_t i = 0; i < q.size(); ++i) {
            // `first` is the group's 1e8 lane: for i = 7 with five lengths, 7 - 7 % 5 = 5.
            const size_t first = i - i % std::size(lengths);
            EXPECT_GE(out.edge[i], 0);
            EXPECT_EQ(out.edge[i], out.edge[first]) << "lane " << i;
            EXPECT_EQ(out.distance[i], out.distance[first]) << "lane " << i;
            EXPECT_EQ(out.ray_t[i], out.ray_t[first]) << "lane " << i;
        }
    }
}

class TopK : public EdgePrograms, public ::testing::WithParamInterface<int> {};

// The output holds k slots per lane, and lane i's j-th nearest edge is in slot i·k + j.
TEST_P(TopK, ListsTheNearestEdgesWithinTheRadiusInOrder) {
    const int k = GetParam();
    const Queries q = random_points(rng, 300);
    int full = 0, partial = 0;
    for (const auto &gas : structure.state().gases) {
        Outputs out(q.size() * k);
        EdgeQueryLaunchParams params = stage_params(gas, edges, q, out);
        params.k = (uint32_t) k;
        structure.launch(EdgeQuery::TopK, params);
        for (size_t i = 0; i < q.size(); ++i) {
            const Vec p = q.point(i);
            const Ranking rank =
                rank_edges(edges, [&](int e) { return point_to_edge(p, edges, e).d2; });
            // A lane with any edge inside the rounding band is skipped, because that edge may fall
            // on either side of the radius.
            if (q.active[i] && std::any_of(rank.begin(), rank.end(), [&](const auto &entry) {
                    return near_radius(entry.first, gas.radius);
                }))
                continue;
            // The filled slot count is the smaller of k and the number of edges within the radius:
            // with k = 8 and 3 edges inside, slots 3 to 7 must hold the none result.
            const size_t found =
                q.active[i] ? std::min<size_t>(k, count_within(rank, gas.radius)) : 0;
            (found == (size_t) k ? full : partial) += q.active[i];
            std::vector<int> seen;
            for (size_t j = 0; j < (size_t) k; ++j) {
                const size_t slot = i * k + j;
                if (j >= found) {
                    expect_none(out, slot);
                    continue;
                }
                const int e = out.edge[slot];
                ASSERT_TRUE(e >= 0 && edges.mask[e]) << "lane " << i << " slot " << j;
                // No edge may appear twice in one lane's list.
                EXPECT_EQ(std::count(seen.begin(), seen.end(), e), 0);
                seen.push_back(e);
                const double expected = rank[j].first;
                const PointRef ref = point_to_edge(p, edges, e);
                EXPECT_NEAR(out.distance[slot], expected, tolerance(expected))
                    << "lane " << i << " slot " << j;
                EXPECT_NEAR(ref.d2, expected, tolerance(expected));
                EXPECT_EQ(out.found[slot], 1);
                // The segment parameter is kept only where the list lives in the rows.
                EXPECT_NEAR(out.edge_t[slot], k > 8 ? ref.t : 0.0, 1e-3);
                // Filled slots must be in non-decreasing distance order.
                if (j > 0)
                    EXPECT_LE(out.distance[slot - 1], out.distance[slot]);
            }
        }
    }
    // Both full and partial lists must occur often enough to exercise both paths; with k = 1 a
    // list is never partial.
    EXPECT_GT(full, 100);
    if (k > 1)
        EXPECT_GT(partial, 10);
}

INSTANTIATE_TEST_SUITE_P(PayloadAndRowLists, TopK, ::testing::Values(1, 8, 9, 16));

TEST_F(EdgePrograms, LanesWithoutStructureOrEdgesGetTheNoneResult) {
    Queries q = random_points(rng, 50);
    std::fill(q.active.begin(), q.active.end(), 1);
    struct Case {
        const char *name;
        std::function<void(EdgeQueryLaunchParams &)> change;
    };
    const Case cases[] = {
        { "null handle", [](EdgeQueryLaunchParams &p) { p.handle = 0; } },
        { "no edges", [](EdgeQueryLaunchParams &p) { p.edge_count = 0; } },
        { "negative edge count", [](EdgeQueryLaunchParams &p) { p.edge_count = 0x80000000u; } },
        { "every edge masked out", [&](EdgeQueryLaunchParams &p) {
              // The 300 zeros match the fixture's edge count and mask out every edge.
              static const std::vector<uint8_t> none(300, 0);
              p.edge_mask = none.data();
          } },
    };
    for (const Case &c : cases) {
        for (EdgeQuery query : { EdgeQuery::Point, EdgeQuery::TopK }) {
            // The top-k stage uses 9 slots per lane; the point stage passes k = 0 and writes one
            // slot per lane.
            const size_t k = query == EdgeQuery::TopK ? 9 : 1;
            Outputs out(q.size() * k);
            EdgeQueryLaunchParams params =
                stage_params(structure.state().gases.back(), edges, q, out);
            params.k = (uint32_t) (query == EdgeQuery::TopK ? k : 0);
            c.change(params);
            structure.launch(query, params);
            for (size_t slot = 0; slot < out.edge.size(); ++slot) {
                SCOPED_TRACE(c.name);
                expect_none(out, slot);
            }
        }
    }
    // Four cases times two query kinds give eight launches, each with one asynchronous upload, so
    // every degenerate launch still runs its programs.
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].optix_launch, 8u);
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].jit_memcpy_async, 8u);
}

// --- Point structure ----------------------------------------------------------------

/// One point or top-k stage at the radius of `gas`, searched in `handle`.
Outputs point_stage(const SceneEdgeOptix &structure, EdgeQuery query, OptixTraversableHandle handle,
                    EdgeOptixState::Gas gas, const EdgeSet &edges, const Queries &q, int k) {
    // `gas` is a copy, so only its handle is replaced: the stage keeps the gas's radius while it
    // searches another structure.
    gas.handle = handle;
    Outputs out(q.size() * (size_t) std::max(k, 1));
    EdgeQueryLaunchParams params = stage_params(gas, edges, q, out);
    params.k = (uint32_t) k;
    structure.launch(query, params);
    return out;
}

TEST_F(EdgePrograms, PointStagesAnswerAlikeOverGrownAndOwnBoxes) {
    // Every stage over the edges' own boxes gives, bit for bit, what it gives
    // over the boxes grown by its radius (which the brute-force tests above
    // check); points the structures cannot take find nothing in either.
    Queries q = random_points(rng, 400);
    q.add(edges.s(3));
    // A NaN point and a point at 2e18 cannot be placed in the structures, and they are the last
    // two lanes checked below.
    q.add({ std::numeric_limits<double>::quiet_NaN(), 0, 0 });
    q.add({ 2e18, 0, 0 });
    // Asking for the handle builds the structure over the edges' own boxes, and the handle must be
    // nonzero.
    const OptixTraversableHandle own = structure.point_query_handle();
    ASSERT_NE(own, 0u);
    const struct {
        EdgeQuery query;
        int k;
    } cases[] = { { EdgeQuery::Point, 0 }, { EdgeQuery::TopK, 3 }, { EdgeQuery::TopK, 12 } };
    for (const auto &gas : structure.state().gases)
        for (const auto &c : cases) {
            const Outputs grown = point_stage(structure, c.query, gas.handle, gas, edges, q, c.k);
            const Outputs tight = point_stage(structure, c.query, own, gas, edges, q, c.k);
            // Results must be identical bit for bit, not merely close, for each radius and for
            // each of k = 0, 3 and 12.
            EXPECT_EQ(tight.edge, grown.edge) << "radius " << gas.radius << " k " << c.k;
            EXPECT_EQ(tight.distance, grown.distance);
            EXPECT_EQ(tight.edge_t, grown.edge_t);
            EXPECT_EQ(tight.found, grown.found);
            const size_t width = (size_t) std::max(c.k, 1);
            // The slots of the last two lanes (the NaN and 2e18 points) must hold the none result
            // in the own-box structure.
            for (size_t slot = (q.size() - 2) * width; slot < q.size() * width; ++slot)
                expect_none(tight, slot);
        }
}

TEST_F(SceneEdgeOptixTest, PointStructureIsBuiltAtItsFirstUseAndFollowsRefits) {
    EdgeSet edges = random_edges(rng, 200);
    SceneEdgeOptix structure;
    structure.build(edges.info(), edges.mask_array());
    // A build does not create the point structure; its handle stays 0 until first use.
    EXPECT_EQ(structure.state().point_gas.handle, 0u);

    native_launch_audit_clear();
    const OptixTraversableHandle handle = structure.point_query_handle();
    EXPECT_EQ(structure.point_query_handle(), handle);
    // The second request returns the same handle without building again, so the two calls together
    // start exactly one build.
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].optix_accel_build, 1u);
    const void *output = structure.state().point_gas.output.data;

    // A point on a moved edge finds it after the refit: the structure is
    // updated in place at its next use.
    EdgeSet moved = edges;
    moved.start[0][10] -= std::copysign(2.f, moved.start[0][10]);
    structure.refit(moved.info(), { { 10, 1 } });
    native_launch_audit_clear();
    Array3f point(moved.start[0][10], moved.start[1][10], moved.start[2][10]);
    Bool active(true);
    // The refit only marks the point structure; this query triggers its in-place update, which the
    // one build, the kept handle and the kept output buffer show.
    ClosestEdgeCandidate found = structure.nearest_edge<true>(point, active);
    EXPECT_EQ(found.edge.entry(0), 10);
    EXPECT_EQ(found.key.entry(0), 0.f);
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].optix_accel_build, 1u);
    EXPECT_EQ(structure.point_query_handle(), handle);
    EXPECT_EQ(structure.state().point_gas.output.data, output);

    // A new build drops it; no edges, no structure.
    structure.build(edges.info(), edges.mask_array());
    // A rebuild discards the point structure, and without edges a request returns handle 0 instead
    // of building.
    EXPECT_EQ(structure.state().point_gas.handle, 0u);
    EdgeSet none;
    structure.build(none.info(), none.mask_array());
    EXPECT_EQ(structure.point_query_handle(), 0u);
}

TEST(PointQueryIntrinsic, IsForRaygenProgramsOnly) {
    init_backend();
    // Calling the point-query intrinsic from host code must fail with this message.
    EXPECT_EQ(error_of([] {
                  optix_cpu_point_query(1, make_float3(0.f, 0.f, 0.f), 1.f,
                                        [](void *, unsigned int, float *) { return false; },
                                        nullptr);
              }),
              "optix_cpu_point_query(): not callable outside of device programs.");
}

} // namespace
