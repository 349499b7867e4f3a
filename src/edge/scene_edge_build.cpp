// Edge hierarchy build driver: the raw GPU build, the optional top-level
// rebuild, compaction into leaves of up to four edges in preorder, and the
// arrays that refit, masking and traversal read.
#include "edge/scene_edge.h"

#include "edge/edge_bvh_compaction.h"
#include "edge/edge_bvh_host.h"
#include "edge/scene_edge_arrays.h"

#include <mivo/require.h>

#include <limits>
#include <span>

namespace mivo {

namespace {

/// The build modes: the given ones, or those of the settings (layout, then
/// post-build strategy, then compaction; the GPU builder reads its own).
EdgeBvhModes driver_modes(const EdgeBvhModes *modes) {
    // Given modes are used unchanged; none of the settings are read.
    if (modes)
        return *modes;
    EdgeBvhModes m;
    m.layout = active_edge_bvh_node_layout_mode();
    m.post_build = active_edge_bvh_post_build_strategy();
    m.compaction = active_edge_bvh_compaction_mode();
    return m;
}

/// The raw arrays of the GPU build that the compacted hierarchy replaces.
struct RawArrays {
    Array3f box_min, box_max;
    Int left, right, leaf_primitive, leaf_flag;
};

// Copies the three host component vectors into device Float arrays of the same lengths.
Array3f upload_components(const HostComponents &c) {
    return Array3f(dr::load<Float>(c[0].data(), c[0].size()),
                   dr::load<Float>(c[1].data(), c[1].size()),
                   dr::load<Float>(c[2].data(), c[2].size()));
}

/// Writes the compacted boxes on the GPU from the raw boxes named by the
/// plan's preorder map.
void emit_compacted_on_gpu(RawArrays &raw, const CompactionPlan &plan, int n, SceneEdge &e) {
    // count is the number of compacted nodes and n the number of edges. The kernel writes node
    // arrays of count entries and per-edge arrays of n entries.
    const size_t count = plan.left_child.size();
    Array3f box_min = dr::empty<Array3f>(count), box_max = dr::empty<Array3f>(count);
    Int left = dr::empty<Int>(count), right = dr::empty<Int>(count);
    Int slots = dr::empty<Int>((size_t) n), leaf_node = dr::empty<Int>((size_t) n);
    // write_address gives each output its own evaluated buffer before the native kernel writes
    // into it.
    float *out[6] = { write_address(box_min.x()), write_address(box_min.y()),
                      write_address(box_min.z()), write_address(box_max.x()),
                      write_address(box_max.y()), write_address(box_max.z()) };
    int *outputs[4] = { write_address(left), write_address(right), write_address(slots),
                        write_address(leaf_node) };
    const float *in[6] = { read_address(raw.box_min.x()), read_address(raw.box_min.y()),
                           read_address(raw.box_min.z()), read_address(raw.box_max.x()),
                           read_address(raw.box_max.y()), read_address(raw.box_max.z()) };
    const int *raw_left = read_address(raw.left), *raw_right = read_address(raw.right),
              *raw_leaf = read_address(raw.leaf_primitive);
    // Pending evaluations behind these addresses must finish before the native kernel reads or
    // writes them.
    jit_sync_thread();
    compact_edge_bvh_gpu(n, (int) dr::width(raw.left), raw_left, raw_right, raw_leaf, in[0], in[1],
                         in[2], in[3], in[4], in[5], (int) count, plan.left_child.data(),
                         plan.right_child.data(), plan.preorder_map.data(), plan.leaf_begin.data(),
                         plan.leaf_count.data(), out[0], out[1], out[2], out[3], out[4], out[5],
                         outputs[0], outputs[1], outputs[2], outputs[3]);
    // Only the boxes are taken from this kernel; build_bvh uploads the children and leaf arrays
    // from the plan afterwards.
    e.node_bbox_min = box_min;
    e.node_bbox_max = box_max;
}

/// The raw hierarchy of the GPU build with the device addresses it wrote.
struct RawHierarchy {
    RawArrays arrays;
    EdgeBvhBuildArrays addresses{};
    size_t node_count;
};

/// Runs the GPU build over the hierarchy's edges into fresh arrays that this
/// build alone owns; `modes` null lets the builder read its settings.
RawHierarchy build_raw_hierarchy(SceneEdge &e, const EdgeBvhModes *modes) {
    const int n = e.primitive_count;
    // A binary tree with n single-edge leaves has 2n - 1 nodes: 5 edges give 9 raw nodes. The max
    // keeps at least one entry.
    const size_t R = (size_t) std::max(2 * n - 1, 1);
    RawHierarchy raw{ { dr::empty<Array3f>(R), dr::empty<Array3f>(R), dr::empty<Int>(R),
                        dr::empty<Int>(R), dr::empty<Int>(R), dr::empty<Int>(R) },
                      {},
                      R };
    // The per-edge boxes and each edge's leaf node are written by the GPU build directly into the
    // hierarchy's own arrays.
    e.prim_bbox_min = dr::empty<Array3f>((size_t) n);
    e.prim_bbox_max = dr::empty<Array3f>((size_t) n);
    e.primitive_leaf_node = dr::empty<Int>((size_t) n);
    EdgeBvhBuildArrays &a = raw.addresses;
    for (size_t k = 0; k < 3; ++k) {
        a.start[k] = read_address(e.edge_start[k]);
        a.vector[k] = read_address(e.edge_vector[k]);
        a.prim_min[k] = write_address(e.prim_bbox_min[k]);
        a.prim_max[k] = write_address(e.prim_bbox_max[k]);
        a.node_min[k] = write_address(raw.arrays.box_min[k]);
        a.node_max[k] = write_address(raw.arrays.box_max[k]);
    }
    a.left_child = write_address(raw.arrays.left);
    a.right_child = write_address(raw.arrays.right);
    a.leaf_primitive = write_address(raw.arrays.leaf_primitive);
    a.is_leaf = write_address(raw.arrays.leaf_flag);
    a.primitive_leaf_node = write_address(e.primitive_leaf_node);
    // The inputs and fresh outputs must be complete before the kernels run.
    jit_sync_thread();
    // A null modes pointer lets the builder read its own settings.
    build_edge_bvh_gpu(n, a, modes);
    return raw;
}

/// The top-level rebuild when asked for, then the compaction plan. The raw
/// hierarchy is read (and rewritten by the rebuild) where the GPU build left
/// it: device memory is host memory here, and the raw arrays are this
/// build's alone.
CompactionPlan compact(RawHierarchy &raw, int n, const EdgeBvhModes &m) {
    const EdgeBvhBuildArrays &a = raw.addresses;
    const size_t R = raw.node_count;
    // Host views over the raw arrays, each holding R entries. The box views stay empty unless a
    // later step reads them.
    HostEdgeTree tree{
        { a.left_child, R }, { a.right_child, R }, { a.leaf_primitive, R }, { a.is_leaf, R }, {}, {}
    };
    const bool hybrid = m.post_build == EdgeBVHPostBuildStrategy::HybridTopLevelSAH;
    // Raw-upload compaction and the hybrid rebuild are the two paths that read the raw node boxes.
    if (m.compaction == EdgeBVHCompactionMode::HostUploadRaw || hybrid)
        for (size_t k = 0; k < 3; ++k) {
            tree.box_min[k] = { a.node_min[k], R };
            tree.box_max[k] = { a.node_max[k], R };
        }
    HostComponentViews edge_min, edge_max;
    // Exact compaction recomputes node boxes from the per-edge boxes, so it alone views them.
    if (m.compaction == EdgeBVHCompactionMode::HostUploadExact)
        for (size_t k = 0; k < 3; ++k) {
            edge_min[k] = { a.prim_min[k], (size_t) n };
            edge_max[k] = { a.prim_max[k], (size_t) n };
        }
    // The top-level rebuild runs only in hybrid mode and only above the edge-count threshold.
    // Smaller builds keep the raw topology.
    if (hybrid && n > kEdgeBvhPostBuildThreshold)
        restructure_hybrid_top_level(tree);
    return plan_edge_bvh_compaction(tree, n, m.compaction, edge_min, edge_max);
}

/// Heights (and the depth check), parents, refit levels, leaves, subtree
/// edge counts and the refit scratch, from the compacted topology.
void derive_node_arrays(SceneEdge &e, const CompactionPlan &plan) {
    const size_t N = plan.left_child.size();
    // A height of -1 marks a node whose height is not yet computed.
    std::vector<int> heights(N, -1);
    const int root_height =
        node_height(0, plan.left_child, plan.right_child, plan.is_leaf, heights);
    // The traversal stack holds kMaxHeight + 1 entries, so the build refuses any deeper tree.
    require(root_height <= SceneEdge::kMaxHeight,
            "SceneEdge::build(): BVH depth exceeds traversal stack capacity.");
    std::vector<int> parents(N, -1), leaves;
    std::vector<std::vector<int>> levels((size_t) root_height + 1);
    for (size_t i = 0; i < N; ++i) {
        if (plan.is_leaf[i] != 0) {
            leaves.push_back((int) i);
            continue;
        }
        // Negative child entries are skipped, so only real node ids receive a parent. The root
        // keeps -1.
        for (int child : { plan.left_child[i], plan.right_child[i] })
            if (child >= 0)
                parents[(size_t) child] = (int) i;
        // Internal nodes are grouped by height; a height-1 node has only leaf children, so
        // refitting in ascending height order always finds the children's boxes ready.
        if (heights[i] > 0)
            levels[(size_t) heights[i]].push_back((int) i);
    }
    for (size_t h = 1; h < levels.size(); ++h) {
        if (levels[h].empty())
            continue;
        e.refit_levels.push_back(upload_ints(levels[h]));
        e.level_node_total += (int) levels[h].size();
    }
    std::vector<int> subtree_edges(N, -1);
    subtree_primitive_count(0, plan.left_child, plan.right_child, plan.is_leaf, subtree_edges);

    // All edges start active, so the same subtree counts fill both the active counts and the full
    // counts.
    e.leaf_nodes = upload_ints(leaves);
    e.edge_active = dr::full<Int>(1, (size_t) e.primitive_count);
    e.node_active_count = upload_ints(subtree_edges);
    e.node_primitive_count = upload_ints(subtree_edges);
    e.node_parent = upload_ints(parents);
    // Refit scratch starts cleared: no node marked dirty, no node selected, and a selected count
    // of 0.
    e.dirty_marks = dr::zeros<Int>(N);
    e.scratch_selected_nodes = dr::full<Int>(-1, N);
    e.scratch_selected_count = dr::zeros<Int>(1);
}

} // namespace

void SceneEdge::build(const SecondaryEdgeInfoData<FloatAD> &info, const EdgeBvhModes *modes) {
    build_bvh(info, modes);
    // With edges present, the hierarchy starts fully active. An empty hierarchy just records zero
    // active edges.
    if (primitive_count > 0)
        set_all_active_state();
    else
        all_active = true, active_edge_count = 0;
}

void SceneEdge::build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask,
                      const EdgeBvhModes *modes) {
    // The mask is checked against the edge count before building, so a wrong width throws with the
    // previous hierarchy untouched.
    require(dr::width(mask) == dr::width(info.is_boundary),
            "SceneEdge::build(): mask size must match the edge count.");
    build_bvh(info, modes);
    if (primitive_count > 0)
        set_mask(mask);
    else
        all_active = true, active_edge_count = 0;
}

void SceneEdge::release_arrays() {
    // Every array handle is dropped, so a rebuild starts without stale data, and a build that
    // throws part-way holds no old arrays.
    for (Array3f *v : { &edge_start, &edge_vector, &prim_bbox_min, &prim_bbox_max, &node_bbox_min,
                        &node_bbox_max })
        *v = Array3f();
    packed_node_bounds = Float();
    for (Int *v :
         { &left_child, &right_child, &packed_children, &leaf_primitives, &primitive_leaf_node,
           &leaf_nodes, &edge_active, &node_active_count, &node_primitive_count, &node_parent,
           &dirty_marks, &scratch_selected_nodes, &scratch_selected_count })
        *v = Int();
}

void SceneEdge::build_bvh(const SecondaryEdgeInfoData<FloatAD> &info, const EdgeBvhModes *modes) {
    // The width of is_boundary defines the edge count. start and edge must match it.
    const size_t width = dr::width(info.is_boundary);
    require(width <= (size_t) kMaxEdgeBvhPrimitives,
            "SceneEdge::build(): edge count exceeds the 32-bit node index range.");
    const int n = (int) width;
    // built stays false until the final line, so any require that throws leaves the hierarchy
    // unbuilt.
    built = false;
    primitive_count = n;
    node_count = 0;
    refit_levels.clear();
    active_edge_count = 0;
    level_node_total = 0;
    packed_layout = false;
    release_arrays();
    // No edges counts as a completed build with zero nodes.
    if (n == 0) {
        built = true;
        return;
    }

    const EdgeBvhModes m = driver_modes(modes);
    // GPU compaction together with the hybrid rebuild is rejected before any work starts.
    require(!(m.compaction == EdgeBVHCompactionMode::GpuEmit &&
              m.post_build == EdgeBVHPostBuildStrategy::HybridTopLevelSAH),
            "SceneEdge::build(): GPU compaction is incompatible with the HybridTopLevelSAH "
            "path. Choose host_upload_raw or host_upload_exact for a clean benchmark.");
    packed_layout = m.layout == EdgeBVHNodeLayoutMode::Packed;
    for (size_t a = 0; a < 3; ++a) {
        require(dr::width(info.start[a]) == width && dr::width(info.edge[a]) == width,
                "SceneEdge::build(): edge start and vector must hold one entry per edge.");
        // Detached copies: the hierarchy never carries gradients.
        edge_start[a] = dr::detach<false>(info.start[a]);
        edge_vector[a] = dr::detach<false>(info.edge[a]);
    }

    // Explicit modes reach the GPU builder in resolved form. A null pointer lets it read its own
    // settings.
    RawHierarchy raw = build_raw_hierarchy(*this, modes ? &m : nullptr);
    const CompactionPlan plan = compact(raw, n, m);
    // Compaction must place every edge in exactly one leaf slot; fewer slots means edges were
    // dropped.
    require(plan.leaf_primitives.size() == (size_t) n,
            "SceneEdge::build(): compacted BVH lost edge primitives.");
    node_count = (int) plan.left_child.size();
    // GpuEmit writes the boxes on the device from the raw ones. The host paths upload the boxes
    // computed by the plan.
    if (m.compaction == EdgeBVHCompactionMode::GpuEmit) {
        emit_compacted_on_gpu(raw.arrays, plan, n, *this);
    } else {
        node_bbox_min = upload_components(plan.box_min);
        node_bbox_max = upload_components(plan.box_max);
    }
    left_child = upload_ints(plan.left_child);
    right_child = upload_ints(plan.right_child);
    leaf_primitives = upload_ints(plan.leaf_primitives);
    primitive_leaf_node = upload_ints(plan.primitive_leaf_node);
    derive_node_arrays(*this, plan);
    // The packed copy is built last, from the finished scalar arrays.
    rebuild_packed_node_layout();
    built = true;
}

} // namespace mivo
