// The edge hierarchy: its invariants on random and degenerate edge sets in
// every build mode, the modes that must agree, masks and active counts,
// refits against boxes recomputed on the host, statistics and errors.
#include "edge_fixtures.h"
#include "optix_fixtures.h"

#include "edge/scene_edge.h"

#include <mivo/audit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <string>

using namespace mivo;
using namespace mivo::test;

namespace {

using Box = std::array<float, 6>; // min x, y, z, max x, y, z
using Ranges = std::vector<EdgeDirtyRange>;

/// The box the builder gives an edge: per axis min and max of s and s + v.
Box edge_box(const EdgeSet &edges, int e) {
    // Each axis is filled from the edge's start and start plus vector, for example start 0.5 with
    // vector -1 gives the interval [-0.5, 0.5].
    Box b;
    for (size_t a = 0; a < 3; ++a) {
        const float s = edges.start[a][(size_t) e], t = s + edges.vector[a][(size_t) e];
        // fmin and fmax order the two ends, so edges with negative vector components still get min
        // <= max.
        b[a] = std::fmin(s, t);
        b[3 + a] = std::fmax(s, t);
    }
    return b;
}

// The smallest box that holds both, taken axis by axis.
Box unite(const Box &x, const Box &y) {
    Box b;
    for (size_t a = 0; a < 3; ++a) {
        b[a] = std::min(x[a], y[a]);
        b[3 + a] = std::max(x[3 + a], y[3 + a]);
    }
    return b;
}

// Bounds that are equal count as inside, so a child box may touch its parent's faces.
bool inside(const Box &inner, const Box &outer) {
    for (size_t a = 0; a < 3; ++a)
        if (inner[a] < outer[a] || inner[3 + a] > outer[3 + a])
            return false;
    return true;
}

/// The hierarchy's arrays on the host.
struct Snapshot {
    // A negative left entry marks a leaf: its first slot in `slots` is ~left and `right` holds its
    // edge count, so left -1 and right 3 mean slots 0 to 2.
    std::vector<int> left, right, slots, leaf_of, leaf_nodes, parent, prim_count;
    std::vector<Box> boxes;
    std::vector<std::vector<int>> levels;
    // The interleaved arrays exist only in the packed layout.
    std::vector<float> packed_bounds;
    std::vector<int> packed_children;

    // The packed arrays are left out, so a packed build compares equal to a scalar build with the
    // same tree.
    bool same_tree(const Snapshot &o) const {
        return left == o.left && right == o.right && slots == o.slots && leaf_of == o.leaf_of &&
               leaf_nodes == o.leaf_nodes && parent == o.parent && prim_count == o.prim_count &&
               boxes == o.boxes && levels == o.levels;
    }
};

Snapshot snapshot(const SceneEdge &e) {
    Snapshot s;
    // Each device array is copied to the host once, so later checks index plain vectors.
    s.left = host<int>(e.left_child);
    s.right = host<int>(e.right_child);
    s.slots = host<int>(e.leaf_primitives);
    s.leaf_of = host<int>(e.primitive_leaf_node);
    s.leaf_nodes = host<int>(e.leaf_nodes);
    s.parent = host<int>(e.node_parent);
    s.prim_count = host<int>(e.node_primitive_count);
    // Per-axis minima and maxima arrive as six separate arrays; they are reordered into the Box
    // layout of min x, y, z, max x, y, z.
    std::array<std::vector<float>, 6> c;
    for (size_t a = 0; a < 3; ++a) {
        c[a] = host<float>(e.node_bbox_min[a]);
        c[3 + a] = host<float>(e.node_bbox_max[a]);
    }
    // The node count is taken from the left-child array's size.
    s.boxes.resize(s.left.size());
    for (size_t i = 0; i < s.boxes.size(); ++i)
        for (size_t k = 0; k < 6; ++k)
            s.boxes[i][k] = c[k][i];
    // One host vector per refit level, in the hierarchy's own order.
    for (const Int &level : e.refit_levels)
        s.levels.push_back(host<int>(level));
    s.packed_bounds = host<float>(e.packed_node_bounds);
    s.packed_children = host<int>(e.packed_children);
    return s;
}

/// Checks every guarantee of a built hierarchy over `edges`; returns its snapshot.
Snapshot check_hierarchy(const SceneEdge &h, const EdgeSet &edges, bool fresh = true) {
    const int n = edges.size();
    Snapshot s = snapshot(h);
    EXPECT_TRUE(h.built);
    EXPECT_EQ(h.primitive_count, n);
    const size_t N = s.left.size();
    EXPECT_EQ((int) N, h.node_count);
    EXPECT_EQ(s.right.size(), N);
    EXPECT_EQ(s.slots.size(), (size_t) n);
    EXPECT_EQ(s.leaf_of.size(), (size_t) n);
    // On an empty set, or once the array sizes already disagree, the walk below would index out of
    // range, so it is skipped.
    if (n == 0 || testing::Test::HasFailure())
        return s;

    // `seen` counts how many leaves hold each edge; a height of -1 marks a node not yet visited,
    // which catches both revisits and unreachable nodes.
    std::vector<int> seen((size_t) n, 0), height(N, -1);
    std::vector<Box> exact(N);
    std::vector<int> expected_parent(N, -1), expected_count(N, 0), leaves;
    // Internal nodes grouped by height; std::map keeps the heights in ascending order.
    std::map<int, std::vector<int>> by_height;
    // Post-order over the tree from the root, children before parents.
    std::function<void(int, int)> visit = [&](int v, int parent) {
        ASSERT_TRUE(v >= 0 && (size_t) v < N) << v;
        ASSERT_EQ(height[(size_t) v], -1) << "node reached twice: " << v;
        expected_parent[(size_t) v] = parent;
        if (s.left[(size_t) v] < 0) {
            // Leaf encoding: for example left -3 gives first slot 2.
            const int first = ~s.left[(size_t) v], count = s.right[(size_t) v];
            // A leaf holds between one and four edges.
            ASSERT_TRUE(count >= 1 && count <= 4) << "leaf " << v << " holds " << count;
            ASSERT_TRUE(first >= 0 && first + count <= n);
            // The union starts from the first edge's own box, so no empty-box sentinel is needed.
            exact[(size_t) v] = edge_box(edges, s.slots[(size_t) first]);
            for (int k = first; k < first + count; ++k) {
                const int e = s.slots[(size_t) k];
                ASSERT_TRUE(e >= 0 && e < n);
                seen[(size_t) e] += 1;
                EXPECT_EQ(s.leaf_of[(size_t) e], v);
                exact[(size_t) v] = unite(exact[(size_t) v], edge_box(edges, e));
            }
            height[(size_t) v] = 0;
            expected_count[(size_t) v] = count;
            leaves.push_back(v);
            return;
        }
        const int l = s.left[(size_t) v], r = s.right[(size_t) v];
        // Preorder numbering puts the left child right after its parent, which is how the root
        // ends up as node 0.
        EXPECT_EQ(l, v + 1) << "preorder numbering";
        visit(l, v);
        visit(r, v);
        for (int c : { l, r })
            EXPECT_TRUE(inside(s.boxes[(size_t) c], s.boxes[(size_t) v])) << c << " in " << v;
        exact[(size_t) v] = unite(exact[(size_t) l], exact[(size_t) r]);
        height[(size_t) v] = 1 + std::max(height[(size_t) l], height[(size_t) r]);
        expected_count[(size_t) v] = expected_count[(size_t) l] + expected_count[(size_t) r];
        // An internal node over four or fewer edges could have been a single leaf, so every
        // internal node must cover more than four.
        EXPECT_GT(expected_count[(size_t) v], 4) << "an internal node over at most four edges";
        // Leaves, at height 0, are not recorded here, so the refit levels hold only internal
        // nodes.
        by_height[height[(size_t) v]].push_back(v);
    };
    // The root is node 0 and has no parent, shown by -1.
    visit(0, -1);
    if (testing::Test::HasFailure())
        return s;

    for (int e = 0; e < n; ++e)
        EXPECT_EQ(seen[(size_t) e], 1) << "edge " << e;
    for (size_t v = 0; v < N; ++v) {
        // Any node the walk never reached keeps height -1.
        EXPECT_GE(height[v], 0) << "node " << v << " not reachable";
        // Every box is the exact union of the edge boxes below it.
        EXPECT_EQ(s.boxes[v], exact[v]) << "node " << v;
    }
    EXPECT_LE(height[0], SceneEdge::kMaxHeight);
    EXPECT_EQ(s.parent, expected_parent);
    EXPECT_EQ(s.prim_count, expected_count);
    std::sort(leaves.begin(), leaves.end());
    EXPECT_EQ(s.leaf_nodes, leaves);
    // The expected refit levels run from height 1 upward, each listing its nodes in ascending
    // order.
    std::vector<std::vector<int>> levels;
    for (auto &[h_, nodes] : by_height) {
        std::sort(nodes.begin(), nodes.end());
        levels.push_back(nodes);
    }
    EXPECT_EQ(s.levels, levels);
    // Only internal nodes appear in the levels, so their total is the node count minus the leaves.
    EXPECT_EQ(h.level_node_total, (int) (N - s.leaf_nodes.size()));
    // A fresh build leaves every dirty mark at 0, every selected slot at -1 and a selected count
    // of 0; refits pass fresh = false and skip this.
    if (fresh) {
        EXPECT_EQ(host<int>(h.dirty_marks), std::vector<int>(N, 0));
        EXPECT_EQ(host<int>(h.scratch_selected_nodes), std::vector<int>(N, -1));
        EXPECT_EQ(host<int>(h.scratch_selected_count), std::vector<int>{ 0 });
    }

    if (h.packed_layout) {
        // The packed layout stores six bounds and two children per node, node after node.
        EXPECT_EQ(s.packed_bounds.size(), 6 * N);
        EXPECT_EQ(s.packed_children.size(), 2 * N);
        // Stops before the per-node loop would read past a short array.
        if (s.packed_bounds.size() != 6 * N || s.packed_children.size() != 2 * N)
            return s;
        for (size_t v = 0; v < N; ++v) {
            for (size_t k = 0; k < 6; ++k)
                EXPECT_EQ(s.packed_bounds[6 * v + k], s.boxes[v][k]);
            EXPECT_EQ(s.packed_children[2 * v], s.left[v]);
            EXPECT_EQ(s.packed_children[2 * v + 1], s.right[v]);
        }
    } else {
        // Without the packed layout the interleaved arrays stay empty.
        EXPECT_TRUE(s.packed_bounds.empty() && s.packed_children.empty());
    }
    return s;
}

// --- Edge sets and modes ------------------------------------------------------------

EdgeSet coincident(int count) {
    // Every edge shares one start and one vector, so all boxes are identical.
    EdgeSet edges;
    for (int e = 0; e < count; ++e)
        edges.add({ 0.5f, -1.f, 2.f }, { 0.25f, 0.f, -1.f });
    return edges;
}

// The fixed seed makes the starts the same on every run; zeroing each vector axis leaves points
// whose boxes have no extent.
EdgeSet zero_length(int count) {
    std::mt19937 rng(5);
    EdgeSet edges = random_edges(rng, count);
    for (auto &v : edges.vector)
        std::fill(v.begin(), v.end(), 0.f);
    return edges;
}

/// Random edges with a cluster of coincident ones and some of zero length.
EdgeSet mixed(int count, unsigned seed) {
    std::mt19937 rng(seed);
    EdgeSet edges = random_edges(rng, count);
    // Every seventh edge from 0 gets start (1, 1, 1) and an x vector component of 0.5; the y and z
    // components keep their random values.
    for (int e = 0; e < count; e += 7) {
        edges.start[0][(size_t) e] = edges.start[1][(size_t) e] = edges.start[2][(size_t) e] = 1.f;
        edges.vector[0][(size_t) e] = 0.5f;
    }
    // Every eleventh edge from 3 loses its whole vector; edge 14 falls in both patterns, a
    // zero-length edge at (1, 1, 1).
    for (int e = 3; e < count; e += 11)
        for (auto &v : edges.vector)
            v[(size_t) e] = 0.f;
    return edges;
}

// Built once on first use; "two" and "five" draw from one generator in that order, so both sets
// are the same on every run.
const std::map<std::string, EdgeSet> &edge_sets() {
    static const std::map<std::string, EdgeSet> sets = [] {
        std::mt19937 rng(1);
        std::map<std::string, EdgeSet> s;
        s["one"] = coincident(1);
        s["two"] = random_edges(rng, 2);
        s["five"] = random_edges(rng, 5);
        s["zero_length"] = zero_length(300);
        s["coincident"] = coincident(257);
        s["mixed"] = mixed(3000, 2);
        return s;
    }();
    return sets;
}

/// Every build mode, each differing from the defaults in one choice.
const std::map<std::string, EdgeBvhModes> &mode_table() {
    // Built once; every entry but "default" and "hybrid_exact" changes one field, and
    // "hybrid_exact" sets two so it can be compared with "hybrid".
    static const std::map<std::string, EdgeBvhModes> modes = [] {
        std::map<std::string, EdgeBvhModes> m;
        m["default"] = {};
        m["serial"].stream = EdgeBVHBuildStreamMode::Serial;
        m["level_by_level"].finalize = EdgeBVHFinalizeMode::LevelByLevel;
        m["per_level_uploads"].treelet_schedule = EdgeBVHTreeletScheduleMode::PerLevelUploads;
        m["no_post_build"].post_build = EdgeBVHPostBuildStrategy::None;
        m["hybrid"].post_build = EdgeBVHPostBuildStrategy::HybridTopLevelSAH;
        m["hybrid_exact"].post_build = EdgeBVHPostBuildStrategy::HybridTopLevelSAH;
        m["hybrid_exact"].compaction = EdgeBVHCompactionMode::HostUploadExact;
        m["exact"].compaction = EdgeBVHCompactionMode::HostUploadExact;
        m["gpu_emit"].compaction = EdgeBVHCompactionMode::GpuEmit;
        m["packed"].layout = EdgeBVHNodeLayoutMode::Packed;
        return m;
    }();
    return modes;
}

/// Modes that the builder must answer with the very same hierarchy.
const std::vector<std::string> kSameAsDefault = { "serial", "level_by_level", "per_level_uploads",
                                                  "exact",  "gpu_emit",       "packed" };

SceneEdge built(const EdgeSet &edges, const EdgeBvhModes &modes) {
    // The backend is started before each build, so any test may call this first.
    init_backend();
    SceneEdge h;
    // The modes are passed by pointer alongside the edge information.
    h.build(edges.info(), &modes);
    return h;
}

/// A large edge set past the post-build threshold, built once per mode.
const EdgeSet &large_edges() {
    // One edge more than the post-build threshold, so post-build passes are due.
    static const EdgeSet edges = mixed(kEdgeBvhPostBuildThreshold + 1, 3);
    return edges;
}

// The parameter is a key into mode_table().
class EveryMode : public testing::TestWithParam<std::string> {};

TEST_P(EveryMode, SmallAndDegenerateSetsKeepEveryInvariant) {
    const EdgeBvhModes &modes = mode_table().at(GetParam());
    for (const auto &[name, edges] : edge_sets()) {
        SCOPED_TRACE(name);
        check_hierarchy(built(edges, modes), edges);
    }
}

TEST_P(EveryMode, LargeSetKeepsEveryInvariant) {
    check_hierarchy(built(large_edges(), mode_table().at(GetParam())), large_edges());
}

// The instances come from the mode table, so a mode added there is tested here too, each named by
// its key.
INSTANTIATE_TEST_SUITE_P(Modes, EveryMode, testing::ValuesIn([] {
                             std::vector<std::string> names;
                             for (const auto &entry : mode_table())
                                 names.push_back(entry.first);
                             return names;
                         }()),
                         [](const auto &info) { return info.param; });

// Each set, small and large, is built in the default mode once and compared with every mode listed
// in kSameAsDefault.
TEST(SceneEdgeBuild, ModesThatMustAgreeGiveIdenticalHierarchies) {
    std::vector<const EdgeSet *> sets = { &large_edges() };
    for (const auto &entry : edge_sets())
        sets.push_back(&entry.second);
    for (const EdgeSet *edges : sets) {
        // The reference comes from the default mode; the packed layout matches it because
        // same_tree leaves out the packed arrays.
        const Snapshot reference = snapshot(built(*edges, mode_table().at("default")));
        for (const std::string &mode : kSameAsDefault)
            EXPECT_TRUE(snapshot(built(*edges, mode_table().at(mode))).same_tree(reference))
                << mode << " over " << edges->size() << " edges";
        // The hybrid path alters the tree, so "hybrid_exact" is compared with "hybrid" and not
        // with the default.
        EXPECT_TRUE(snapshot(built(*edges, mode_table().at("hybrid_exact")))
                        .same_tree(snapshot(built(*edges, mode_table().at("hybrid")))));
    }
}

// At exactly the threshold, post-build passes leave the tree as a build without them; one edge
// more changes it.
TEST(SceneEdgeBuild, PostBuildPassesStartAbove65535Edges) {
    // The mode is copied out of the static table before use.
    const EdgeBvhModes none = mode_table().at("no_post_build");
    for (const char *mode : { "default", "hybrid" }) {
        const EdgeBvhModes modes = mode_table().at(mode);
        const EdgeSet below = mixed(kEdgeBvhPostBuildThreshold, 4);
        EXPECT_TRUE(snapshot(built(below, modes)).same_tree(snapshot(built(below, none)))) << mode;
        const SceneEdge changed = built(large_edges(), modes);
        EXPECT_FALSE(snapshot(changed).same_tree(snapshot(built(large_edges(), none)))) << mode;
    }
    // Treelets replace groupings only when that lowers the summed area.
    EXPECT_LT(built(large_edges(), {}).stats().internal_surface_area_sum,
              built(large_edges(), none).stats().internal_surface_area_sum);
}

// Shapes of the smallest trees, checked value by value.
TEST(SceneEdgeBuild, SmallTreesHaveTheirDocumentedShape) {
    // One edge: a single leaf, no refit level.
    const SceneEdge one = built(coincident(1), {});
    // -1 is ~0: a leaf whose edges start at slot 0, with a count of 1 in the right child.
    EXPECT_EQ(host<int>(one.left_child), std::vector<int>{ -1 });
    EXPECT_EQ(host<int>(one.right_child), std::vector<int>{ 1 });
    EXPECT_EQ(host<int>(one.node_parent), std::vector<int>{ -1 });
    EXPECT_TRUE(one.refit_levels.empty());
    EXPECT_EQ(one.level_node_total, 0);
    // Four edges make one leaf in Morton order, five an internal root.
    std::mt19937 rng(9);
    // Four edges fit in one leaf, so the tree is a single node.
    EXPECT_EQ(built(random_edges(rng, 4), {}).node_count, 1);
    EXPECT_GT(built(random_edges(rng, 5), {}).node_count, 1);

    // An empty set still counts as built and all active, with zero nodes and arrays of width zero.
    SceneEdge empty = built(EdgeSet(), {});
    EXPECT_TRUE(empty.built && empty.all_active);
    EXPECT_EQ(empty.node_count, 0);
    EXPECT_EQ(empty.active_edge_count, 0);
    EXPECT_EQ(dr::width(empty.left_child), 0u);
    // An empty mask on an empty hierarchy keeps it all active.
    empty.set_mask(Bool());
    EXPECT_TRUE(empty.all_active);
    EXPECT_EQ(empty.active_edge_count, 0);
}

// --- Masks -----------------------------------------------------------------------------

/// Active edges below every node, counted on the host.
std::vector<int> host_active_counts(const Snapshot &s, const std::vector<uint8_t> &mask) {
    // Recomputes every node's active count from the mask, as a reference for the device counts.
    std::vector<int> counts(s.left.size(), 0);
    std::function<int(int)> count = [&](int v) {
        if (s.left[(size_t) v] < 0) {
            // Leaf slots run from ~left up to ~left plus right, and each edge adds its mask value,
            // 0 or 1.
            for (int k = ~s.left[(size_t) v]; k < ~s.left[(size_t) v] + s.right[(size_t) v]; ++k)
                counts[(size_t) v] += mask[(size_t) s.slots[(size_t) k]];
            return counts[(size_t) v];
        }
        // An internal node's count is the sum of its two children's.
        return counts[(size_t) v] = count(s.left[(size_t) v]) + count(s.right[(size_t) v]);
    };
    count(0);
    return counts;
}

TEST(SceneEdgeMask, ActiveCountsMatchAHostCount) {
    const EdgeSet &edges = edge_sets().at("mixed");
    SceneEdge h;
    init_backend();
    // This build overload takes the mask as its second argument.
    h.build(edges.info(), edges.mask_array());
    const Snapshot s = snapshot(h);
    // The mask holds bytes of 0 or 1, so counting the 1s gives the active edge count.
    const int active = (int) std::count(edges.mask.begin(), edges.mask.end(), 1);
    EXPECT_FALSE(h.all_active);
    EXPECT_EQ(h.active_edge_count, active);
    EXPECT_EQ(host<int>(h.node_active_count), host_active_counts(s, edges.mask));
    EXPECT_EQ(host<int>(h.edge_active), std::vector<int>(edges.mask.begin(), edges.mask.end()));

    // Every edge active: the all-active state sharing the primitive counts.
    h.set_mask(dr::full<Bool>(true, edges.size()));
    EXPECT_TRUE(h.all_active);
    EXPECT_EQ(h.active_edge_count, edges.size());
    // With every edge active, the active counts refer to the same array as the primitive counts,
    // shown by their equal variable index.
    EXPECT_EQ(h.node_active_count.index(), h.node_primitive_count.index());

    h.set_mask(dr::full<Bool>(false, edges.size()));
    EXPECT_FALSE(h.all_active);
    EXPECT_EQ(h.active_edge_count, 0);
    EXPECT_EQ(host<int>(h.node_active_count), std::vector<int>(s.left.size(), 0));

    // One edge masked out: its leaf and the leaf's ancestors count one less.
    std::vector<uint8_t> one_off(edges.mask.size(), 1);
    // Edge 17 is masked out.
    one_off[17] = 0;
    h.set_mask(dr::load<Bool>(one_off.data(), one_off.size()));
    EXPECT_EQ(h.active_edge_count, edges.size() - 1);
    EXPECT_EQ(host<int>(h.node_active_count), host_active_counts(s, one_off));

    const std::vector<int> before = host<int>(h.node_active_count);
    EXPECT_EQ(error_of([&] { h.set_mask(dr::full<Bool>(true, 3)); }),
              "SceneEdge::set_mask(): mask size must match the BVH edge count.");
    EXPECT_EQ(host<int>(h.node_active_count), before);
}

TEST(SceneEdgeMask, PackedGathersReadTheScalarValues) {
    const EdgeSet &edges = edge_sets().at("mixed");
    const SceneEdge scalar = built(edges, {}), packed = built(edges, mode_table().at("packed"));
    ASSERT_TRUE(packed.packed_layout);
    const Int nodes = dr::arange<Int>(scalar.node_count);
    // Nodes 1, 4, 7 and so on are masked out; their lanes must read 0.
    const Bool mask = nodes % 3 != 1;
    // Scalar and packed layouts must give the same gathered values for the same nodes and mask.
    for (const SceneEdge *h : { &scalar, &packed }) {
        EXPECT_EQ(host<int>(h->gather_node_left_child(nodes, mask)),
                  host<int>(dr::select(mask, scalar.left_child, 0)));
        EXPECT_EQ(host<int>(h->gather_node_right_child(nodes, mask)),
                  host<int>(dr::select(mask, scalar.right_child, 0)));
        EXPECT_EQ(host<int>(h->gather_node_active_count(nodes, mask)),
                  host<int>(dr::select(mask, scalar.node_active_count, 0)));
        for (size_t a = 0; a < 3; ++a) {
            EXPECT_EQ(host<float>(h->gather_node_bbox_min(nodes, mask)[a]),
                      host<float>(dr::select(mask, scalar.node_bbox_min[a], 0.f)));
            EXPECT_EQ(host<float>(h->gather_node_bbox_max(nodes, mask)[a]),
                      host<float>(dr::select(mask, scalar.node_bbox_max[a], 0.f)));
        }
    }
    // map_to_global returns the index itself for active lanes and -1 for inactive ones.
    EXPECT_EQ(host<int>(scalar.map_to_global(Int(4, 5, 6), Bool(true, false, true))),
              (std::vector<int>{ 4, -1, 6 }));
    // An empty query gives an empty result.
    EXPECT_EQ(dr::width(scalar.map_to_global(Int(), Bool())), 0u);
}

// --- Refit ---------------------------------------------------------------------------

/// `edges` with those of [begin, end) moved and stretched.
EdgeSet moved(const EdgeSet &edges, int begin, int end) {
    // Starts shift by -0.25 in x, +0.5 in y and +1.25 in z, and vectors grow by half, so moved
    // edges leave their old boxes.
    EdgeSet out = edges;
    for (int e = begin; e < end; ++e)
        for (size_t a = 0; a < 3; ++a) {
            out.start[a][(size_t) e] += 0.75f * (float) (a + 1) - 1.f;
            out.vector[a][(size_t) e] *= 1.5f;
        }
    return out;
}

/// Number of dirty-ancestor marking launches counted so far in the test stage.
uint64_t marking_launches() {
    // Launches are counted per kernel label in the first audit group; 0 means the kernel never
    // ran.
    const NativeLaunchAuditSnapshot audit = native_launch_audit_snapshot();
    for (const auto &k : audit.groups[0].kernels)
        if (k.label == "mark_dirty_ancestors_kernel")
            return k.launches;
    return 0;
}

class RefitStrategy : public testing::TestWithParam<EdgeBVHRefitStrategy> {};

TEST_P(RefitStrategy, RefittedBoxesEqualTheUnionOfTheMovedEdges) {
    const EdgeBVHRefitStrategy strategy = GetParam();
    for (const EdgeSet *edges : { &edge_sets().at("mixed"), &large_edges() }) {
        for (const char *layout : { "default", "packed" }) {
            SceneEdge h = built(*edges, mode_table().at(layout));
            const Snapshot before = snapshot(h);
            const int n = edges->size();
            // Edges 3 to 39 and the last nine move, matching the ranges passed to refit below.
            const EdgeSet after = moved(moved(*edges, 3, 40), n - 9, n);
            // A lazily computed read of the old boxes keeps seeing them.
            const Float lazy = h.node_bbox_min.x() + 0.f;
            // Ranges are begin and count pairs: {3, 37} covers edges 3 to 39, {0, 0} is empty, and
            // {n - 9, 9} covers the last nine.
            h.refit(after.info(), Ranges{ { 3, 37 }, { 0, 0 }, { n - 9, 9 } }, &strategy);
            // Refits may leave scratch state behind, so the fresh-build checks are skipped.
            const Snapshot refitted = check_hierarchy(h, after, false);
            // Refitting changes only boxes; the children and slot order stay as built.
            EXPECT_EQ(refitted.left, before.left);
            EXPECT_EQ(refitted.slots, before.slots);
            std::vector<float> old_x;
            for (const Box &b : before.boxes)
                old_x.push_back(b[0]);
            EXPECT_EQ(host<float>(lazy), old_x);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, RefitStrategy,
                         testing::Values(EdgeBVHRefitStrategy::Full,
                                         EdgeBVHRefitStrategy::DirtyAncestors),
                         [](const auto &info) {
                             return info.param == EdgeBVHRefitStrategy::Full ? "full"
                                                                             : "dirty_ancestors";
                         });

// The audit is cleared once, so the launch counts below add up over all three refits.
TEST(SceneEdgeRefit, AutoTakesTheDirtyPathOnlyForFewEdgesOfALargeHierarchy) {
    const EdgeBVHRefitStrategy automatic = EdgeBVHRefitStrategy::Auto;
    const EdgeSet edges = mixed(65536, 6);
    SceneEdge h = built(edges, mode_table().at("no_post_build"));
    native_launch_audit_clear();
    // With 65536 edges, 1024 moved edges take the dirty-ancestor path: one marking launch.
    h.refit(moved(edges, 0, 1024).info(), Ranges{ { 0, 1024 } }, &automatic);
    EXPECT_EQ(marking_launches(), 1u);
    check_hierarchy(h, moved(edges, 0, 1024), false);
    // 1025 moved edges leave the count at 1, so that refit took another path.
    h.refit(moved(edges, 0, 1025).info(), Ranges{ { 0, 1025 } }, &automatic);
    EXPECT_EQ(marking_launches(), 1u);
    check_hierarchy(h, moved(edges, 0, 1025), false);

    // One edge smaller, the hierarchy is not large enough for the dirty path at all.
    const EdgeSet smaller = mixed(65535, 6);
    SceneEdge s = built(smaller, mode_table().at("no_post_build"));
    // Here the dirty edges are given as an index array: two entries, both edge 5.
    s.refit(moved(smaller, 5, 6).info(), dr::full<Int>(5, 2), &automatic);
    // Still one launch overall, so this refit ran no marking kernel.
    EXPECT_EQ(marking_launches(), 1u);
    check_hierarchy(s, moved(smaller, 5, 6), false);
}

// Empty range lists, ranges with zero or negative counts and an empty index array all leave the
// hierarchy as it was, even though the edges moved.
TEST(SceneEdgeRefit, NothingToDoChangesNothing) {
    const EdgeSet &edges = edge_sets().at("mixed");
    SceneEdge h = built(edges, {});
    const Snapshot before = snapshot(h);
    const EdgeBVHRefitStrategy dirty = EdgeBVHRefitStrategy::DirtyAncestors;
    h.refit(moved(edges, 0, 50).info(), Ranges{}, &dirty);
    h.refit(moved(edges, 0, 50).info(), Ranges{ { 0, 0 }, { 4, -2 } }, &dirty);
    h.refit(moved(edges, 0, 50).info(), Int(), &dirty);
    EXPECT_TRUE(snapshot(h).same_tree(before));
}

TEST(SceneEdgeRefit, AFailedRefitLeavesTheHierarchyAsItWas) {
    const EdgeSet &edges = edge_sets().at("mixed");
    SceneEdge h = built(edges, {});
    const Snapshot before = snapshot(h);
    const EdgeBVHRefitStrategy full = EdgeBVHRefitStrategy::Full;
    SecondaryEdgeInfoData<FloatAD> info = moved(edges, 0, 10).info();
    // An empty y component leaves the refit nothing to read the moved edges from.
    info.edge.y() = FloatAD(); // nothing to gather the moved edges from
    // Any thrown message is enough; the string compared against is what error_of gives when the
    // call does not throw.
    EXPECT_NE(error_of([&] { h.refit(info, Ranges{ { 0, 10 } }, &full); }), "no error");
    // After the failure the hierarchy is still built and the same as before.
    EXPECT_TRUE(h.built);
    EXPECT_TRUE(snapshot(h).same_tree(before));
    check_hierarchy(h, edges, false);
    // And it refits as usual afterwards.
    h.refit(moved(edges, 0, 10).info(), Ranges{ { 0, 10 } }, &full);
    check_hierarchy(h, moved(edges, 0, 10), false);
}

// --- Statistics ---------------------------------------------------------------------

TEST(SceneEdgeStats, MatchAHostRecomputation) {
    // Each statistic is recomputed on the host from the snapshot and compared.
    for (const auto &[name, edges] : edge_sets()) {
        SCOPED_TRACE(name);
        const SceneEdge h = built(edges, {});
        const Snapshot s = snapshot(h);
        const SceneEdgeBVHStats st = h.stats();
        auto area = [](const Box &b) {
            const double dx = b[3] - b[0], dy = b[4] - b[1], dz = b[5] - b[2];
            // Surface area of a box: twice the sum of its three face areas.
            return 2.0 * (dx * dy + dx * dz + dy * dz);
        };
        // min_size starts above the largest possible leaf size of 4, so the first leaf sets it.
        int leaves = 0, internal = 0, min_size = 5, max_size = 0;
        double internal_area = 0, overlap = 0;
        // Bins 0 to 4 are indexed by leaf size; bin 0 stays empty.
        std::vector<int> histogram(5, 0);
        for (size_t v = 0; v < s.left.size(); ++v) {
            if (s.left[v] < 0) {
                leaves += 1;
                min_size = std::min(min_size, s.right[v]);
                max_size = std::max(max_size, s.right[v]);
                histogram[(size_t) s.right[v]] += 1;
                continue;
            }
            internal += 1;
            internal_area += area(s.boxes[v]);
            const Box &l = s.boxes[(size_t) s.left[v]], &r = s.boxes[(size_t) s.right[v]];
            Box o;
            for (size_t a = 0; a < 3; ++a) {
                o[a] = std::max(l[a], r[a]);
                o[3 + a] = std::min(l[3 + a], r[3 + a]);
            }
            // Only a positive overlap on all three axes counts; siblings that only touch add
            // nothing.
            if (o[3] > o[0] && o[4] > o[1] && o[5] > o[2])
                overlap += area(o);
        }
        EXPECT_EQ(st.primitive_count, edges.size());
        EXPECT_EQ(st.node_count, (int) s.left.size());
        EXPECT_EQ(st.leaf_node_count, leaves);
        EXPECT_EQ(st.internal_node_count, internal);
        EXPECT_EQ(st.refit_level_count, (int) s.levels.size());
        // The root's height equals the number of refit levels.
        EXPECT_EQ(st.max_height, (int) s.levels.size());
        EXPECT_EQ(st.min_leaf_size, min_size);
        EXPECT_EQ(st.max_leaf_size, max_size);
        EXPECT_EQ(st.leaf_size_histogram, histogram);
        EXPECT_DOUBLE_EQ(st.avg_leaf_size, (double) edges.size() / leaves);
        // The absolute term lets a zero root area compare as equal.
        EXPECT_NEAR(st.root_surface_area, area(s.boxes[0]), 1e-5 * area(s.boxes[0]) + 1e-12);
        EXPECT_NEAR(st.internal_surface_area_sum, internal_area, 1e-5 * internal_area);
        EXPECT_NEAR(st.sibling_overlap_surface_area_sum, overlap, 1e-5 * overlap + 1e-9);
        if (internal > 0) {
            EXPECT_DOUBLE_EQ(st.sibling_overlap_surface_area_avg,
                             st.sibling_overlap_surface_area_sum / internal);
        }
    }
    // An empty hierarchy reports zero counts and an all-zero histogram of five bins.
    const SceneEdgeBVHStats empty = built(EdgeSet(), {}).stats();
    EXPECT_EQ(empty.primitive_count, 0);
    EXPECT_EQ(empty.node_count, 0);
    EXPECT_EQ(empty.leaf_size_histogram, std::vector<int>(5, 0));
}

// --- Errors -------------------------------------------------------------------------

TEST(SceneEdgeErrors, UnbuiltAndInvalidCallsAreRefused) {
    // Every call below is made on an unbuilt hierarchy or with bad arguments, and each must leave
    // it unbuilt.
    init_backend();
    SceneEdge h;
    const EdgeSet &edges = edge_sets().at("five");
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        { [&] { h.set_mask(Bool()); }, "SceneEdge::set_mask(): BVH is not built." },
        { [&] { h.update_active_counts_from_mask(Bool()); },
          "SceneEdge::update_active_counts_from_mask(): BVH is not built." },
        { [&] { h.materialize(); }, "SceneEdge::materialize(): BVH is not built." },
        { [&] {
             // Called without a strategy, so the default one applies.
             h.refit(edges.info(), Ranges{ { 0, 1 } });
         },
          "SceneEdge::refit(): BVH is not built." },
        { [&] { h.stats(); }, "SceneEdge::stats(): BVH is not built." },
        { [&] { h.build(edges.info(), dr::full<Bool>(true, 4)); },
          "SceneEdge::build(): mask size must match the edge count." },
        { [&] {
             // This combination of post-build path and compaction is refused when the build
             // starts.
             EdgeBvhModes m;
             m.post_build = EdgeBVHPostBuildStrategy::HybridTopLevelSAH;
             m.compaction = EdgeBVHCompactionMode::GpuEmit;
             h.build(edges.info(), &m);
         },
          "SceneEdge::build(): GPU compaction is incompatible with the HybridTopLevelSAH path. "
          "Choose host_upload_raw or host_upload_exact for a clean benchmark." },
        { [&] {
             // Unevaluated: the width alone is refused before anything is allocated.
             SecondaryEdgeInfoData<FloatAD> huge;
             // dr::empty allocates nothing yet; a width of one past kMaxEdgeBvhPrimitives is
             // refused from the width alone.
             huge.is_boundary = dr::empty<BoolAD>((size_t) kMaxEdgeBvhPrimitives + 1);
             h.build(huge);
         },
          "SceneEdge::build(): edge count exceeds the 32-bit node index range." },
    };
    // Each case must throw its own message and leave the hierarchy unbuilt.
    for (const auto &[call, message] : cases) {
        EXPECT_EQ(error_of(call), message);
        EXPECT_FALSE(h.built);
    }
    // Once built, a wrong-sized mask is refused with its own message.
    h.build(edges.info());
    EXPECT_EQ(error_of([&] { h.update_active_counts_from_mask(Bool(true)); }),
              "SceneEdge::update_active_counts_from_mask(): mask size must match the BVH edge "
              "count.");
    // materialize() on a built hierarchy completes without throwing.
    h.materialize();
}

} // namespace
