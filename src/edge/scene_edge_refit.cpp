// Edge hierarchy refit after edge updates (leaves, then all internal nodes or
// only the ancestors of the changed leaves) and the hierarchy's statistics.
#include "edge/scene_edge.h"

#include "edge/edge_bvh_host.h"
#include "edge/edge_bvh_support.h"
#include "edge/scene_edge_arrays.h"
#include "launch/lifetime.h"

#include <mivo/require.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace mivo {

namespace {

/// Whether the refit of `dirty` of `primitives` edges takes the dirty-ancestor path.
bool use_dirty_refit(EdgeBVHRefitStrategy strategy, uint64_t dirty, uint64_t primitives) {
    // DirtyAncestors always takes the dirty path. Auto takes it only when some edges changed, the
    // hierarchy has more primitives than the post-build threshold, and there are at least 64
    // primitives per dirty edge: with 10 dirty edges that needs at least 640. Every other case
    // falls back to the full refit.
    if (strategy == EdgeBVHRefitStrategy::DirtyAncestors)
        return true;
    return strategy == EdgeBVHRefitStrategy::Auto && dirty > 0 &&
           primitives > (uint64_t) kEdgeBvhPostBuildThreshold && primitives >= 64 * dirty;
}

} // namespace

// The ranges are turned into one flat list of edge ids, and all the work is then done by
// refit_edges.
void SceneEdge::refit(const SecondaryEdgeInfoData<FloatAD> &info,
                      const std::vector<EdgeDirtyRange> &ranges,
                      const EdgeBVHRefitStrategy *strategy) {
    require(built, "SceneEdge::refit(): BVH is not built.");
    if (primitive_count == 0 || ranges.empty())
        return;
    // One run of every edge of the ranges, listed on the host: the refit's
    // kernels are then the same for any number of ranges and any offsets.
    size_t total = 0;
    // A negative edge_count counts as zero, so an empty or reversed range adds nothing.
    for (const EdgeDirtyRange &r : ranges)
        total += (size_t) std::max(r.edge_count, 0);
    std::vector<int> ids(total);
    auto next = ids.begin();
    for (const EdgeDirtyRange &r : ranges)
        if (r.edge_count > 0) {
            // Ranges {offset 10, count 3} and {offset 50, count 2} give the ids 10, 11, 12, 50 and
            // 51. Overlapping ranges keep their repeated ids.
            std::iota(next, next + r.edge_count, r.edge_offset);
            next += r.edge_count;
        }
    // Every range was empty, so there is nothing to upload and nothing is refit.
    if (ids.empty())
        return;
    refit_edges(info, upload_ints(ids), strategy);
}

void SceneEdge::refit(const SecondaryEdgeInfoData<FloatAD> &info, const Int &primitive_ids,
                      const EdgeBVHRefitStrategy *strategy) {
    require(built, "SceneEdge::refit(): BVH is not built.");
    if (primitive_count == 0 || dr::width(primitive_ids) == 0)
        return;
    refit_edges(info, primitive_ids, strategy);
}

void SceneEdge::refit_edges(const SecondaryEdgeInfoData<FloatAD> &info, const Int &ids,
                            const EdgeBVHRefitStrategy *strategy) {
    // The strategy is known before any box changes: an invalid setting
    // leaves the hierarchy as it was.
    const EdgeBVHRefitStrategy s = strategy ? *strategy : active_edge_bvh_refit_strategy();
    // The geometry the refit replaces, read (and evaluated) first, so that a
    // failure part-way can put it back.
    const EdgeRun after =
        gather_run(ids, dr::detach<false>(info.start), dr::detach<false>(info.edge));
    // The edges as currently stored, from the arrays that refit_leaves overwrites.
    EdgeRun before = gather_run(ids, edge_start, edge_vector);
    // Without this, `before` could still be a lazy gather of edge_start and edge_vector and would
    // see the new values once the refit scatters into them.
    settle(before.start, before.vector);
    try {
        // This writes the edge arrays, the leaf boxes and the internal boxes. An exception can
        // stop it with only some of them updated.
        refit_run(after, s);
    } catch (...) {
        try {
            // The rollback uses the same strategy, which puts the old geometry and its boxes back.
            refit_run(before, s);
        } catch (...) {
            // Boxes that may no longer enclose their edges: refuse the queries.
            built = false;
        }
        // The original exception is rethrown even after a successful rollback, so the caller still
        // sees the failure.
        throw;
    }
}

// Leaves are refit before internal nodes because internal nodes read their children's boxes.
void SceneEdge::refit_run(const EdgeRun &run, EdgeBVHRefitStrategy strategy) {
    Int leaves = refit_leaves(run);
    // The dirty count is the width of the id list, so repeated ids count more than once.
    if (use_dirty_refit(strategy, dr::width(run.ids), (uint64_t) primitive_count))
        refit_internal_nodes_dirty({ std::move(leaves) });
    else
        refit_internal_nodes_full();
}

SceneEdge::EdgeRun SceneEdge::gather_run(const Int &ids, const Array3f &start,
                                         const Array3f &vector) {
    const UInt index(ids);
    return { ids, dr::gather<Array3f>(start, index), dr::gather<Array3f>(vector, index) };
}

// This refits only the leaves, without rollback. The returned leaf ids are what
// refit_internal_nodes_dirty takes as its lists.
Int SceneEdge::refit_leaf_nodes_from_primitive_indices(const SecondaryEdgeInfoData<FloatAD> &info,
                                                       const Int &ids) {
    if (primitive_count == 0 || dr::width(ids) == 0)
        return Int();
    return refit_leaves(
        gather_run(ids, dr::detach<false>(info.start), dr::detach<false>(info.edge)));
}

Int SceneEdge::refit_leaves(const EdgeRun &run) {
    if (primitive_count == 0 || dr::width(run.ids) == 0)
        return Int();
    const UInt index = UInt(run.ids);
    const Array3f &s = run.start, &v = run.vector;
    // Each edge's box spans both endpoints. Start (1,0,0) with vector (-2,0,0) ends at (-1,0,0),
    // which gives min (-1,0,0) and max (1,0,0).
    const Array3f e = s + v;
    const Int leaves = dr::gather<Int>(primitive_leaf_node, index);
    // The scatters come before the gathers below, so a leaf holding several updated edges combines
    // all of their new boxes.
    dr::scatter(edge_start, s, index);
    dr::scatter(edge_vector, v, index);
    dr::scatter(prim_bbox_min, dr::minimum(s, e), index);
    dr::scatter(prim_bbox_max, dr::maximum(s, e), index);

    const UInt leaf_index = UInt(leaves);
    // A leaf stores -(first + 1) in left_child and its primitive count in right_child. For
    // example, left_child -6 means the leaf's primitives start at index 5.
    const Int first = -dr::gather<Int>(left_child, leaf_index) - 1;
    const Int count = dr::gather<Int>(right_child, leaf_index);
    Array3f bmin = dr::zeros<Array3f>(dr::width(run.ids)), bmax = bmin;
    Bool has = dr::full<Bool>(false, dr::width(run.ids));
    // At most four primitives per leaf are read.
    for (int32_t i = 0; i < 4; ++i) {
        const Bool valid = count > i;
        const UInt edge = UInt(dr::gather<Int>(leaf_primitives, UInt(first + i), valid));
        const Array3f lo = dr::gather<Array3f>(prim_bbox_min, edge, valid);
        const Array3f hi = dr::gather<Array3f>(prim_bbox_max, edge, valid);
        // The first valid slot sets the box. Taking the minimum with the zero start would wrongly
        // pull the box toward the origin.
        bmin = dr::select(valid && !has, lo, dr::select(valid, dr::minimum(bmin, lo), bmin));
        bmax = dr::select(valid && !has, hi, dr::select(valid, dr::maximum(bmax, hi), bmax));
        has = has || valid;
    }
    // Lanes that share a leaf compute the same box, so their scatters agree.
    scatter_node_bounds(leaves, bmin, bmax);
    return leaves;
}

void SceneEdge::refit_internal_nodes_full() {
    // Children are gathered as they are now, so a node's children must be refit in an earlier
    // level or be leaves.
    for (const Int &level : refit_levels) {
        const UInt index = UInt(level);
        const UInt l = UInt(dr::gather<Int>(left_child, index));
        const UInt r = UInt(dr::gather<Int>(right_child, index));
        const Array3f lo = dr::minimum(dr::gather<Array3f>(node_bbox_min, l),
                                       dr::gather<Array3f>(node_bbox_min, r));
        const Array3f hi = dr::maximum(dr::gather<Array3f>(node_bbox_max, l),
                                       dr::gather<Array3f>(node_bbox_max, r));
        // Evaluated first, the gathers no longer hold the boxes, so the
        // scatter writes in place instead of copying them.
        dr::eval(lo, hi);
        scatter_node_bounds(level, lo, hi);
    }
}

void SceneEdge::refit_internal_nodes_dirty(const std::vector<Int> &leaf_lists) {
    if (refit_levels.empty() || leaf_lists.empty())
        return;
    const size_t N = (size_t) node_count;
    // If a helper array has the wrong size, the scratch is missing or level_node_total is below 1,
    // the full refit is used instead.
    if (dr::width(node_parent) != N || dr::width(dirty_marks) != N ||
        dr::width(scratch_selected_nodes) != N || dr::width(scratch_selected_count) != 1 ||
        level_node_total < 1) {
        refit_internal_nodes_full();
        return;
    }

    // The kernels work in place on the arrays' memory (private copies when
    // anything else still refers to them): Dr.Jit's queued work on them is
    // finished first, and the device-wide wait at the end orders later
    // Dr.Jit work after the kernels.
    int *marks = write_address(dirty_marks);
    const int *parent = read_address(node_parent);
    std::vector<Int> lists = leaf_lists;
    std::vector<const int *> list_addresses;
    for (Int &list : lists)
        list_addresses.push_back(dr::width(list) > 0 ? read_address(list) : nullptr);
    // Waits for Dr.Jit's queued work on these arrays before the raw kernels read and write their
    // memory.
    jit_sync_thread();
    bool marked = false;
    for (size_t k = 0; k < lists.size(); ++k) {
        if (dr::width(lists[k]) == 0)
            continue;
        mark_edge_bvh_dirty_ancestors_gpu(node_count, (int) dr::width(lists[k]), list_addresses[k],
                                          parent, marks, !marked);
        marked = true;
    }
    // Every list was empty, so no node was marked and the boxes stay as they were.
    if (!marked)
        return;

    // The packed bounds are handed to the kernels only when packed_layout is set; otherwise a null
    // pointer is passed.
    float *packed = packed_layout ? write_address(packed_node_bounds) : nullptr;
    float *box[6];
    for (size_t a = 0; a < 3; ++a) {
        box[a] = write_address(node_bbox_min[a]);
        box[3 + a] = write_address(node_bbox_max[a]);
    }
    const int *right = read_address(right_child), *left = read_address(left_child);
    int *selected_count = write_address(scratch_selected_count);
    int *selected = write_address(scratch_selected_nodes);
    std::vector<Int> levels = refit_levels;
    std::vector<const int *> level_addresses;
    for (Int &level : levels)
        level_addresses.push_back(read_address(level));
    jit_sync_thread();
    // One launch per level, in refit_levels order as in the full refit. Every launch shares the
    // selected and selected_count scratch.
    for (size_t k = 0; k < levels.size(); ++k)
        compact_and_refit_edge_bvh_level_gpu((int) dr::width(levels[k]), level_addresses[k], marks,
                                             selected, selected_count, left, right, box[0], box[1],
                                             box[2], box[3], box[4], box[5], packed);
    // Waits for the kernels so that later Dr.Jit work reads the refit boxes.
    edge_cuda::synchronize_cuda("SceneEdge::refit(): failed to finish the dirty-ancestor refit");
}

SceneEdgeBVHStats SceneEdge::stats() const {
    require(built, "SceneEdge::stats(): BVH is not built.");
    SceneEdgeBVHStats s;
    s.primitive_count = primitive_count;
    s.refit_level_count = (int32_t) refit_levels.size();
    // Bins for leaf sizes 0 to 4. The histogram grows when a larger leaf appears.
    s.leaf_size_histogram.assign(5, 0);
    if (node_count <= 0)
        return s;

    const std::vector<int> left = copy_int_array_to_host(left_child);
    const std::vector<int> right = copy_int_array_to_host(right_child);
    const std::vector<std::array<float, 3>> lo = copy_boxes_to_host(node_bbox_min);
    const std::vector<std::array<float, 3>> hi = copy_boxes_to_host(node_bbox_max);
    const size_t N = left.size();
    std::vector<int> leaf(N);
    for (size_t i = 0; i < N; ++i)
        leaf[i] = left[i] < 0 && right[i] > 0 ? 1 : 0;
    std::vector<int> heights(N, -1);
    // Heights are computed from the root, node 0. Nodes it does not reach keep -1 and are left out
    // of every count below.
    s.max_height = node_height(0, left, right, leaf, heights);
    s.root_surface_area = bounds_surface_area(lo[0].data(), hi[0].data());

    int64_t edges = 0;
    for (size_t i = 0; i < N; ++i) {
        if (heights[i] < 0)
            continue;
        s.node_count += 1;
        if (leaf[i]) {
            const int size = right[i];
            s.leaf_node_count += 1;
            edges += size;
            // The first leaf sets the minimum directly, since min_leaf_size has no meaningful
            // start value.
            s.min_leaf_size = s.leaf_node_count == 1 ? size : std::min(s.min_leaf_size, size);
            s.max_leaf_size = std::max(s.max_leaf_size, size);
            if ((size_t) size >= s.leaf_size_histogram.size())
                s.leaf_size_histogram.resize((size_t) size + 1, 0);
            s.leaf_size_histogram[(size_t) size] += 1;
            continue;
        }
        s.internal_node_count += 1;
        s.internal_surface_area_sum += bounds_surface_area(lo[i].data(), hi[i].data());
        const size_t l = (size_t) left[i], r = (size_t) right[i];
        float overlap_lo[3], overlap_hi[3];
        bool overlaps = true;
        for (size_t a = 0; a < 3; ++a) {
            overlap_lo[a] = std::max(lo[l][a], lo[r][a]);
            overlap_hi[a] = std::min(hi[l][a], hi[r][a]);
            // Children overlap only with a positive extent on all three axes. Boxes that merely
            // touch, with an extent of 0, add no area.
            overlaps &= overlap_hi[a] - overlap_lo[a] > 0.f;
        }
        if (overlaps)
            s.sibling_overlap_surface_area_sum += bounds_surface_area(overlap_lo, overlap_hi);
    }
    if (s.leaf_node_count > 0)
        s.avg_leaf_size = (double) edges / s.leaf_node_count;
    if (s.internal_node_count > 0)
        s.sibling_overlap_surface_area_avg =
            s.sibling_overlap_surface_area_sum / s.internal_node_count;
    // The result is the overlap area as a share of internal area. An overlap sum of 2 over an
    // internal sum of 8 gives 0.25.
    if (s.internal_surface_area_sum > 0)
        s.normalized_sibling_overlap =
            s.sibling_overlap_surface_area_sum / s.internal_surface_area_sum;
    return s;
}

} // namespace mivo
