// The edge hierarchy's native entry points called directly: the raw build,
// GPU compaction, dirty-ancestor marking and level refit, their support
// pieces and the host split search of the top-level rebuild.
#include "optix_fixtures.h"

#include "edge/edge_bvh_host.h"
#include "edge/edge_bvh_support.h"

#include <mivo/audit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

using namespace mivo;
using namespace mivo::edge_cuda;
using namespace mivo::test;

namespace {

/// Host arrays of one raw build.
struct RawBuild {
    // n is the primitive count; node arrays hold 2n - 1 entries, at least one.
    int n;
    std::array<std::vector<float>, 3> start, vector, prim_min, prim_max, node_min, node_max;
    std::vector<int> left, right, leaf_primitive, is_leaf, leaf_of;

    // Takes start and vector per axis; outputs are sized here and filled with 7, so any entry the
    // build leaves unwritten fails the exact comparisons.
    RawBuild(std::array<std::vector<float>, 3> s, std::array<std::vector<float>, 3> v)
        : n((int) s[0].size()), start(std::move(s)), vector(std::move(v)) {
        const size_t nodes = (size_t) std::max(2 * n - 1, 1);
        for (size_t a = 0; a < 3; ++a) {
            prim_min[a].resize((size_t) n);
            prim_max[a].resize((size_t) n);
            node_min[a].resize(nodes);
            node_max[a].resize(nodes);
        }
        for (auto *v : { &left, &right, &leaf_primitive, &is_leaf })
            v->assign(nodes, 7);
        leaf_of.assign((size_t) n, 7);
    }

    // Points the build arrays at these host vectors and runs the raw build with the given modes;
    // default-constructed modes serve as the reference configuration.
    void run(const EdgeBvhModes &modes) {
        EdgeBvhBuildArrays a{};
        for (size_t k = 0; k < 3; ++k) {
            a.start[k] = start[k].data();
            a.vector[k] = vector[k].data();
            a.prim_min[k] = prim_min[k].data();
            a.prim_max[k] = prim_max[k].data();
            a.node_min[k] = node_min[k].data();
            a.node_max[k] = node_max[k].data();
        }
        a.left_child = left.data();
        a.right_child = right.data();
        a.leaf_primitive = leaf_primitive.data();
        a.is_leaf = is_leaf.data();
        a.primitive_leaf_node = leaf_of.data();
        build_edge_bvh_gpu(n, a, &modes);
    }
    // Compares every output array; the inputs start and vector are left out.
    bool operator==(const RawBuild &o) const {
        return prim_min == o.prim_min && prim_max == o.prim_max && node_min == o.node_min &&
               node_max == o.node_max && left == o.left && right == o.right &&
               leaf_primitive == o.leaf_primitive && is_leaf == o.is_leaf && leaf_of == o.leaf_of;
    }
};

// One zero-length segment at each point, in the order given, so ids follow the list.
RawBuild points(std::vector<std::array<float, 3>> p) {
    std::array<std::vector<float>, 3> s, v;
    for (const auto &q : p)
        for (size_t a = 0; a < 3; ++a) {
            s[a].push_back(q[a]);
            v[a].push_back(0.f);
        }
    return RawBuild(s, v);
}

// Both bad counts throw before any kernel launch; the messages name build_edge_lbvh_gpu rather
// than the called name.
TEST(EdgeBvhGpu, RefusesEmptyAndOversizedBuildsBeforeAnyWork) {
    init_backend();
    EdgeBvhBuildArrays none{};
    native_launch_audit_clear();
    EXPECT_EQ(error_of([&] { build_edge_bvh_gpu(0, none); }),
              "build_edge_lbvh_gpu(): primitive_count must be positive.");
    EXPECT_EQ(error_of([&] { build_edge_bvh_gpu((int) kMaxEdgeBvhPrimitives + 1, none); }),
              "build_edge_lbvh_gpu(): primitive_count exceeds the 32-bit node index range.");
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].cuda_kernel_launches, 0u);
}

TEST(EdgeBvhGpu, OneAndTwoSegments) {
    RawBuild one = points({ { 1, 2, 3 } });
    // The segment runs from x = 1 to x = 0, so its box spans 0 to 1 on x whatever the direction.
    one.vector[0][0] = -1.f;
    // A single segment makes one node that is both root and leaf, with no children.
    one.run({});
    EXPECT_EQ(one.left, std::vector<int>{ -1 });
    EXPECT_EQ(one.leaf_primitive, std::vector<int>{ 0 });
    EXPECT_EQ(one.is_leaf, std::vector<int>{ 1 });
    EXPECT_EQ(one.leaf_of, std::vector<int>{ 0 });
    EXPECT_EQ(one.node_min[0], std::vector<float>{ 0.f });
    EXPECT_EQ(one.node_max[0], std::vector<float>{ 1.f });

    // The root 0 over leaves 1 and 2 in Morton order.
    RawBuild two = points({ { 1, 1, 1 }, { 0, 0, 0 } });
    // Id 0 is at (1, 1, 1) and id 1 at the origin; the origin sorts first, so leaf node 1 holds id
    // 1, leaf 2 holds id 0, and leaf_of gives each id's node.
    two.run({});
    EXPECT_EQ(two.left, (std::vector<int>{ 1, -1, -1 }));
    EXPECT_EQ(two.right, (std::vector<int>{ 2, -1, -1 }));
    EXPECT_EQ(two.leaf_primitive, (std::vector<int>{ -1, 1, 0 }));
    EXPECT_EQ(two.leaf_of, (std::vector<int>{ 2, 1 }));
    // Node z maxima: the root 1 over both leaves, leaf 1 at the origin 0, leaf 2 at 1.
    EXPECT_EQ(two.node_max[2], (std::vector<float>{ 1, 0, 1 }));
}

TEST(EdgeBvhGpu, CoincidentSegmentsSplitByTheirIds) {
    // Equal codes: the tree of the ids 0..7, split at their highest differing bit.
    RawBuild eight = points(std::vector<std::array<float, 3>>(8, { 2, 2, 2 }));
    // Internal nodes take indices 0 to 6 and leaves 7 to 14, the leaf at 7 + k holding id k.
    eight.run({});
    EXPECT_EQ(eight.left[0], 3);  // the internal node over ids 0..3
    EXPECT_EQ(eight.right[0], 4); // the one over ids 4..7
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(eight.leaf_primitive[(size_t) (7 + k)], k);
}

TEST(EdgeBvhGpu, NanStartsAreBoxedNanAndIgnoredByTheSceneBox) {
    // Arrays are indexed by axis then id: id 2 gets a NaN x start, and the next line gives id 0 a
    // NaN y vector.
    RawBuild b = points({ { 0, 0, 0 }, { 1, 1, 1 }, { NAN, 0.5f, 0.5f } });
    b.vector[1][0] = NAN; // a NaN vector leaves the box at the start
    b.run({});
    EXPECT_TRUE(std::isnan(b.prim_min[0][2]));
    // Id 0's y box stays at its start 0 on both ends.
    EXPECT_EQ(b.prim_min[1][0], 0.f);
    EXPECT_EQ(b.prim_max[1][0], 0.f);
    // The root box ignores the NaN axis.
    EXPECT_EQ(b.node_min[0][0], 0.f);
    EXPECT_EQ(b.node_max[0][0], 1.f);
}

TEST(EdgeBvhGpu, StreamFinalizeAndScheduleModesGiveIdenticalArrays) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::array<std::vector<float>, 3> s, v;
    // 70000 short random segments; each variant changes one mode from the default and must
    // reproduce the reference arrays exactly.
    for (int i = 0; i < 70000; ++i)
        for (size_t a = 0; a < 3; ++a) {
            s[a].push_back(u(rng));
            v[a].push_back(0.01f * u(rng));
        }
    RawBuild reference(s, v);
    reference.run({});
    EdgeBvhModes variants[3];
    variants[0].stream = EdgeBVHBuildStreamMode::Serial;
    variants[1].finalize = EdgeBVHFinalizeMode::LevelByLevel;
    variants[2].treelet_schedule = EdgeBVHTreeletScheduleMode::PerLevelUploads;
    for (const EdgeBvhModes &modes : variants) {
        RawBuild other(s, v);
        other.run(modes);
        EXPECT_TRUE(other == reference);
    }
    // The treelet pass regroups nodes but keeps every leaf where it was.
    EdgeBvhModes plain;
    plain.post_build = EdgeBVHPostBuildStrategy::None;
    RawBuild radix(s, v);
    radix.run(plain);
    // Without the post-build pass the topology differs, while leaf order, each id's leaf node and
    // the root's x minimum stay the same.
    EXPECT_NE(radix.left, reference.left);
    EXPECT_EQ(radix.leaf_primitive, reference.leaf_primitive);
    EXPECT_EQ(radix.leaf_of, reference.leaf_of);
    EXPECT_EQ(radix.node_min[0][0], reference.node_min[0][0]);
}

// --- Compaction ------------------------------------------------------------------

TEST(EdgeBvhGpu, CompactedLeafGathersItsRawSubtreeLeftToRight) {
    // Raw tree: 0 -> (1: edge 2, 2 -> (3: edge 0, 4: edge 1)).
    std::vector<int> left{ 1, -1, 3, -1, -1 }, right{ 2, -1, 4, -1, -1 }, prim{ -1, 2, -1, 0, 1 };
    // Per-node box minima and maxima, passed for all three axes alike.
    std::vector<float> lo{ 0, 1, 2, 3, 4 }, hi{ 5, 6, 7, 8, 9 };
    // One compacted node mapped to raw node 0, gathering 3 slots from offset 0; the child plan
    // entries ~0 and 3 come out unchanged in l and r.
    std::vector<int> lplan{ ~0 }, rplan{ 3 }, map{ 0 }, begin{ 0 }, count{ 3 };
    std::vector<float> out(6, -1.f);
    std::vector<int> l(1), r(1), slots(3, -1), leaf_of(3, -1);
    compact_edge_bvh_gpu(3, 5, left.data(), right.data(), prim.data(), lo.data(), lo.data(),
                         lo.data(), hi.data(), hi.data(), hi.data(), 1, lplan.data(), rplan.data(),
                         map.data(), begin.data(), count.data(), &out[0], &out[1], &out[2], &out[3],
                         &out[4], &out[5], l.data(), r.data(), slots.data(), leaf_of.data());
    // Slots list the raw subtree's edges left to right: node 1 gives edge 2, then node 3 edge 0
    // and node 4 edge 1.
    EXPECT_EQ(slots, (std::vector<int>{ 2, 0, 1 }));
    // Every edge lands in compacted node 0, whose box is raw node 0's: minima 0 and maxima 5 on
    // each axis.
    EXPECT_EQ(leaf_of, (std::vector<int>{ 0, 0, 0 }));
    EXPECT_EQ(out, (std::vector<float>{ 0, 0, 0, 5, 5, 5 }));
    EXPECT_EQ(l[0], ~0);
    EXPECT_EQ(r[0], 3);

    native_launch_audit_clear();
    // Zero sizes with null pointers make no kernel launch or copy, though one stream synchronize
    // is still recorded.
    compact_edge_bvh_gpu(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    const NativeLaunchAuditGroup g = native_launch_audit_snapshot().groups[0];
    EXPECT_EQ(g.cuda_kernel_launches, 0u);
    EXPECT_EQ(g.cuda_memcpy, 0u);
    EXPECT_EQ(g.cuda_stream_synchronize, 1u);
    EXPECT_EQ(error_of([] {
                  compact_edge_bvh_gpu(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, -1, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
              }),
              "compact_edge_bvh_gpu(): compacted_node_count must be non-negative.");
}

// --- Dirty-ancestor marking and level refit ------------------------------------------

/// 0 -> (1 -> (3, 4), 2 -> (5, 6)); leaves 3..6.
const std::vector<int> kParent{ -1, 0, 0, 1, 1, 2, 2 };

TEST(EdgeBvhGpu, MarkingReachesEveryAncestorOnce) {
    std::vector<int> marks(7, 5);
    // With the last argument true and no leaves, every mark is reset to 0.
    mark_edge_bvh_dirty_ancestors_gpu(7, 0, nullptr, kParent.data(), marks.data(), true);
    EXPECT_EQ(marks, std::vector<int>(7, 0));
    const std::vector<int> leaves{ 3, -1, 4 };
    // The -1 entry is skipped; leaves 3 and 4 mark themselves and their shared ancestors 1 and 0,
    // each ending at 1 however many leaves reach it.
    mark_edge_bvh_dirty_ancestors_gpu(7, 3, leaves.data(), kParent.data(), marks.data(), false);
    EXPECT_EQ(marks, (std::vector<int>{ 1, 1, 0, 1, 1, 0, 0 }));
    const std::vector<int> other{ 6 };
    // With the last argument false earlier marks stay; leaf 6 adds itself and node 2, and the root
    // stays 1.
    mark_edge_bvh_dirty_ancestors_gpu(7, 1, other.data(), kParent.data(), marks.data(), false);
    EXPECT_EQ(marks, (std::vector<int>{ 1, 1, 1, 1, 1, 0, 1 }));
    // No nodes: nothing happens, without parents or marks.
    mark_edge_bvh_dirty_ancestors_gpu(0, 1, other.data(), nullptr, nullptr, true);
}

TEST(EdgeBvhGpu, LevelRefitTouchesOnlyMarkedNodes) {
    // Child lists of the kParent tree.
    std::vector<int> left{ 1, 3, 5, -1, -1, -1, -1 }, right{ 2, 4, 6, -1, -1, -1, -1 };
    std::array<std::vector<float>, 6> box;
    // Rows 0 to 2 are minima and 3 to 5 maxima: leaves 3 and 4 span -1 to 1 and -2 to 2, leaves 5
    // and 6 span 10 to 11 and 20 to 21.
    for (size_t k = 0; k < 6; ++k)
        box[k] = { 0, 0, 0, -1, -2, 10, 20 };
    for (size_t k = 3; k < 6; ++k)
        box[k] = { 0, 0, 0, 1, 2, 11, 21 };
    // Node 1 is marked and node 2 is not; count starts at 9, so the refit must overwrite it.
    std::vector<int> marks{ 1, 1, 0, 1, 1, 0, 0 }, selected(7, -1), count{ 9 };
    std::vector<float> packed(42, 0.f);
    const std::vector<int> level{ 1, 2 };
    // Refits the marked nodes of the given level, writing their union boxes, their list and count,
    // and six packed floats per node.
    auto refit = [&](const std::vector<int> &nodes) {
        compact_and_refit_edge_bvh_level_gpu(
            (int) nodes.size(), nodes.data(), marks.data(), selected.data(), count.data(),
            left.data(), right.data(), box[0].data(), box[1].data(), box[2].data(), box[3].data(),
            box[4].data(), box[5].data(), packed.data());
    };
    refit(level);
    // Of level {1, 2} only node 1 is selected; its box becomes the union of leaves 3 and 4, -2 to
    // 2.
    EXPECT_EQ(count[0], 1);
    EXPECT_EQ(selected[0], 1);
    EXPECT_EQ(box[0][1], -2.f);
    EXPECT_EQ(box[3][1], 2.f);
    EXPECT_EQ(box[0][2], 0.f); // not marked
    // Packed floats sit at six times the node index, so node 1 fills 6 to 11.
    EXPECT_EQ(std::vector<float>(packed.begin() + 6, packed.begin() + 12),
              (std::vector<float>{ -2, -2, -2, 2, 2, 2 }));
    marks = std::vector<int>(7, 0);
    // With nothing marked, no node is selected.
    refit(level);
    EXPECT_EQ(count[0], 0);

    // Refit checks run count, level pointer, then array pointers; mark checks take counts first,
    // then parent and mark pointers, with leaf pointers last.
    const std::vector<std::pair<std::function<void()>, std::string>> errors = {
        { [&] {
             compact_and_refit_edge_bvh_level_gpu(-1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
         },
          "compact_and_refit_edge_bvh_level_gpu(): level_count must be non-negative." },
        { [&] {
             compact_and_refit_edge_bvh_level_gpu(2, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
         },
          "compact_and_refit_edge_bvh_level_gpu(): level_nodes pointer is null." },
        { [&] {
             compact_and_refit_edge_bvh_level_gpu(2, level.data(), marks.data(), selected.data(),
                                                  count.data(), left.data(), right.data(),
                                                  box[0].data(), box[1].data(), box[2].data(),
                                                  box[3].data(), nullptr, box[5].data(), nullptr);
         },
          "compact_and_refit_edge_bvh_level_gpu(): node_bbox_max_y pointer is null." },
        { [&] { mark_edge_bvh_dirty_ancestors_gpu(-1, 0, nullptr, nullptr, nullptr, true); },
          "mark_edge_bvh_dirty_ancestors_gpu(): node_count must be non-negative." },
        { [&] { mark_edge_bvh_dirty_ancestors_gpu(7, -1, nullptr, nullptr, nullptr, true); },
          "mark_edge_bvh_dirty_ancestors_gpu(): leaf_count must be non-negative." },
        { [&] { mark_edge_bvh_dirty_ancestors_gpu(7, 1, nullptr, nullptr, marks.data(), true); },
          "mark_edge_bvh_dirty_ancestors_gpu(): node_parent pointer is null." },
        { [&] { mark_edge_bvh_dirty_ancestors_gpu(7, 1, nullptr, kParent.data(), nullptr, true); },
          "mark_edge_bvh_dirty_ancestors_gpu(): output mark pointer is null." },
        { [&] {
             mark_edge_bvh_dirty_ancestors_gpu(7, 1, nullptr, kParent.data(), marks.data(), true);
         },
          "mark_edge_bvh_dirty_ancestors_gpu(): leaf_nodes pointer is null." },
    };
    for (const auto &[call, message] : errors)
        EXPECT_EQ(error_of(call), message);
    // A zero level count passes with every pointer null.
    compact_and_refit_edge_bvh_level_gpu(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr);
}

// --- Support ---------------------------------------------------------------------

TEST(EdgeBvhSupport, EmptyBuffersAndCopiesMakeNoRuntimeCall) {
    native_launch_audit_clear();
    // A zero-size buffer holds a null pointer, and allocate(0) returns a filled one to null.
    CudaBuffer<int> empty(0);
    EXPECT_EQ(empty.get(), nullptr);
    CudaBuffer<float> filled(8);
    EXPECT_NE(filled.get(), nullptr);
    filled.allocate(0);
    EXPECT_EQ(filled.get(), nullptr);
    memset_int_async(nullptr, -1, 0, nullptr, "unused");
    EXPECT_TRUE(copy_int_buffer_to_host(nullptr, 0, "unused").empty());
    const NativeLaunchAuditGroup g = native_launch_audit_snapshot().groups[0];
    // None of the zero-size calls reaches a memset or copy.
    EXPECT_EQ(g.cuda_memset_async + g.cuda_memcpy, 0u);
    // An allocation of 2^62 doubles fails with an out-of-memory error.
    EXPECT_EQ(error_of([] { CudaBuffer<double> huge(uint64_t(1) << 62); }),
              "CudaBuffer::allocate(): out of memory");
}

TEST(EdgeBvhSupport, HostTreeLevels) {
    // A lone leaf root gives one empty level and maximum level 0, since leaves are not listed.
    const HostTreeLevels single = build_host_tree_levels_from_topology({ -1 }, { -1 }, { 1 });
    EXPECT_EQ(single.levels, std::vector<std::vector<int>>(1));
    EXPECT_EQ(single.max_level, 0);
    // Internal nodes 0..2 whose children are all leaves 3..8.
    const HostTreeLevels flat = build_host_tree_levels_from_topology(
        { 3, 5, 7, -1, -1, -1, -1, -1, -1 }, { 4, 6, 8, -1, -1, -1, -1, -1, -1 },
        { 0, 0, 0, 1, 1, 1, 1, 1, 1 });
    // Internal nodes whose children are all leaves go to level 1, leaving level 0 empty.
    EXPECT_EQ(flat.levels, (std::vector<std::vector<int>>{ {}, { 0, 1, 2 } }));
    // Nodes are concatenated level by level; offsets hold each level's start plus the final total:
    // 0, 0, 2, 3.
    const FlatNodeLevels f = flatten_node_levels({ {}, { 4, 5 }, { 1 } });
    EXPECT_EQ(f.nodes, (std::vector<int>{ 4, 5, 1 }));
    EXPECT_EQ(f.offsets, (std::vector<int>{ 0, 0, 2, 3 }));
}

// --- Top-level split search -----------------------------------------------------------

std::vector<HybridFrontierRecord> records(const std::vector<std::array<float, 3>> &centres) {
    // Each record takes its index as id and a box 0.2 wide centred on its centroid.
    std::vector<HybridFrontierRecord> r;
    for (size_t i = 0; i < centres.size(); ++i) {
        HybridFrontierRecord rec{ (int) i, {}, {}, {} };
        for (size_t a = 0; a < 3; ++a) {
            rec.box_min[a] = centres[i][a] - 0.1f;
            rec.box_max[a] = centres[i][a] + 0.1f;
            rec.centroid[a] = centres[i][a];
        }
        r.push_back(rec);
    }
    return r;
}

TEST(HybridTopLevel, SplitSearch) {
    // Coincident centroids: the middle of the range.
    auto same = records(std::vector<std::array<float, 3>>(6, { 1, 1, 1 }));
    // All six centroids are equal, so the split falls at the range's middle, 3.
    EXPECT_EQ(find_binned_sah_split(same, 0, 6), 3);
    auto two = records({ { 0, 0, 0 }, { 1, 0, 0 } });
    EXPECT_EQ(find_binned_sah_split(two, 0, 2), 1);
    // Two clusters along y: the SAH split separates them.
    std::vector<std::array<float, 3>> c;
    for (int i = 0; i < 20; ++i)
        c.push_back({ 0.01f * (float) i, i < 5 ? 0.f : 10.f, 0.f });
    auto clusters = records(c);
    // The split at 5 also partitions the records in place: the first 5 have y 0, the rest y 10.
    const int mid = find_binned_sah_split(clusters, 0, 20);
    EXPECT_EQ(mid, 5);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(clusters[(size_t) i].centroid[1], i < mid ? 0.f : 10.f);
    // A lone outlier among 40 records: a side below 40 / 8 falls back to the median.
    std::vector<std::array<float, 3>> lone(39, { 0, 0, 0 });
    for (int i = 0; i < 39; ++i)
        lone[(size_t) i][0] = 0.001f * (float) i;
    lone.push_back({ 100, 0, 0 });
    auto outlier = records(lone);
    // Separating the outlier would leave a side of 1, under 40 / 8 = 5, so the median 20 is
    // returned.
    EXPECT_EQ(find_binned_sah_split(outlier, 0, 40), 20);

    const float lo[3] = { 0, 0, 0 }, hi[3] = { 1, -2, 3 };
    // A negative extent counts as zero: extents 1, 0 and 3 give 2 (1*0 + 0*3 + 3*1) = 6.
    EXPECT_EQ(bounds_surface_area(lo, hi), 6.f);
}

} // namespace
