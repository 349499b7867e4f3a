// Edge hierarchy storage: node access in both layouts, activity masks and
// active counts, evaluation of every array, and the packed node layout.
#include "edge/scene_edge.h"

#include "edge/scene_edge_arrays.h"
#include "launch/lifetime.h"

#include <mivo/require.h>

namespace mivo {

namespace {

/// Masked gather of `source` at `index * stride + offset`.
template <typename T>
T gather_at(const T &source, const Int &index, const Bool &mask, uint32_t stride = 1,
            uint32_t offset = 0) {
    // The signed node index becomes unsigned; with stride 6 and offset 3, node 2 reads entry 2 * 6
    // + 3 = 15. A stride of 1 adds only the offset, so no multiply is issued.
    UInt i = UInt(index);
    if (stride != 1)
        i = dr::fmadd(i, stride, offset);
    else if (offset != 0)
        i = i + offset;
    // Dr.Jit's masked gather reads nothing for masked-off lanes and gives 0 there, so a lane with
    // a negative or stale index stays harmless as long as it is masked.
    return dr::gather<T>(source, i, mask);
}

// Scalar layout: each component array holds one entry per node, indexed directly by the node id.
Array3f gather3(const Array3f &source, const Int &index, const Bool &mask) {
    return dr::gather<Array3f>(source, UInt(index), mask);
}

/// Three entries of a packed node array starting at 6 node + offset.
Array3f gather_packed3(const Float &packed, const Int &nodes, const Bool &mask, uint32_t offset) {
    // A packed node occupies six consecutive floats: min x, y, z at offsets 0 to 2, then max x, y,
    // z at 3 to 5. For node 2, max y sits at 12 + 4 = 16.
    return Array3f(gather_at(packed, nodes, mask, 6, offset),
                   gather_at(packed, nodes, mask, 6, offset + 1),
                   gather_at(packed, nodes, mask, 6, offset + 2));
}

} // namespace

// --- Node access ---------------------------------------------------------------

Int SceneEdge::gather_node_left_child(const Int &nodes, const Bool &mask) const {
    // Packed children hold two ints per node, left at 2n and right at 2n + 1. Leaves keep their
    // encoded values (negative left, slot count right) in both layouts.
    return packed_layout ? gather_at(packed_children, nodes, mask, 2, 0)
                         : gather_at(left_child, nodes, mask);
}

Int SceneEdge::gather_node_right_child(const Int &nodes, const Bool &mask) const {
    return packed_layout ? gather_at(packed_children, nodes, mask, 2, 1)
                         : gather_at(right_child, nodes, mask);
}

Array3f SceneEdge::gather_node_bbox_min(const Int &nodes, const Bool &mask) const {
    return packed_layout ? gather_packed3(packed_node_bounds, nodes, mask, 0)
                         : gather3(node_bbox_min, nodes, mask);
}

Array3f SceneEdge::gather_node_bbox_max(const Int &nodes, const Bool &mask) const {
    return packed_layout ? gather_packed3(packed_node_bounds, nodes, mask, 3)
                         : gather3(node_bbox_max, nodes, mask);
}

// Active counts have no packed copy; both layouts read the same per-node array.
Int SceneEdge::gather_node_active_count(const Int &nodes, const Bool &mask) const {
    return gather_at(node_active_count, nodes, mask);
}

void SceneEdge::scatter_node_bounds(const Int &nodes, const Array3f &box_min,
                                    const Array3f &box_max) {
    // The scalar boxes are always written so that rebuild_packed_node_layout can regenerate the
    // packed copy from them. The packed copy is updated only when that layout is in use.
    const UInt index = UInt(nodes);
    dr::scatter(node_bbox_min, box_min, index);
    dr::scatter(node_bbox_max, box_max, index);
    if (!packed_layout)
        return;
    // Same six-float stride and offsets that gather_packed3 reads.
    const UInt base = index * 6u;
    for (uint32_t a = 0; a < 3; ++a) {
        dr::scatter(packed_node_bounds, box_min[a], base + a);
        dr::scatter(packed_node_bounds, box_max[a], base + (3 + a));
    }
}

void SceneEdge::rebuild_packed_node_layout() {
    // Scalar layout or no nodes: the packed arrays are emptied so that no stale copy outlives a
    // layout change.
    if (!packed_layout || node_count <= 0) {
        packed_node_bounds = Float();
        packed_children = Int();
        return;
    }
    packed_node_bounds = dr::zeros<Float>(6 * (size_t) node_count);
    // Children default to -1 before the scatters overwrite every pair.
    packed_children = dr::full<Int>(-1, 2 * (size_t) node_count);
    const UInt ids = dr::arange<UInt>(node_count);
    for (uint32_t a = 0; a < 3; ++a) {
        dr::scatter(packed_node_bounds, node_bbox_min[a], ids * 6u + a);
        dr::scatter(packed_node_bounds, node_bbox_max[a], ids * 6u + (3 + a));
    }
    dr::scatter(packed_children, left_child, ids * 2u);
    dr::scatter(packed_children, right_child, ids * 2u + 1u);
}

// --- Masks and active counts ----------------------------------------------------

void SceneEdge::set_all_active_state() {
    // One flag of 1 per edge, and each node's active count equals its full subtree edge count. An
    // empty hierarchy gets empty arrays.
    edge_active = primitive_count > 0 ? dr::full<Int>(1, (size_t) primitive_count) : Int();
    node_active_count = node_primitive_count;
    all_active = true;
    active_edge_count = primitive_count;
}

void SceneEdge::set_mask(const Bool &mask) {
    require(built, "SceneEdge::set_mask(): BVH is not built.");
    require(dr::width(mask) == (size_t) primitive_count,
            "SceneEdge::set_mask(): mask size must match the BVH edge count.");
    update_active_counts_from_mask(mask);
}

void SceneEdge::update_active_counts_from_mask(const Bool &mask) {
    require(built, "SceneEdge::update_active_counts_from_mask(): BVH is not built.");
    require(dr::width(mask) == (size_t) primitive_count,
            "SceneEdge::update_active_counts_from_mask(): mask size must match the BVH edge "
            "count.");
    // A hierarchy without edges or nodes counts as all active with zero active edges.
    if (primitive_count == 0 || node_count == 0) {
        all_active = true;
        active_edge_count = 0;
        edge_active = Int();
        node_active_count = Int();
        return;
    }
    // Per-edge 1 or 0, so that sums of these give active counts.
    Int active = dr::select(mask, Int(1), Int(0));
    Int counts = dr::zeros<Int>((size_t) node_count);

    // Leaves count their active slots.
    if (dr::width(leaf_nodes) > 0) {
        // A leaf stores ~first as left_child, so -left - 1 recovers the first slot: first 5 is
        // stored as -6, and 6 - 1 gives 5 back.
        const Int first = -gather_at(left_child, leaf_nodes, true) - 1;
        const Int slots = gather_at(right_child, leaf_nodes, true);
        Int sum = dr::zeros<Int>(dr::width(leaf_nodes));
        // A leaf holds 1 to 4 edges; slots at or beyond its count are masked and add 0.
        for (int32_t i = 0; i < 4; ++i) {
            const Bool valid = slots > i;
            const Int edge = gather_at(leaf_primitives, first + i, valid);
            sum += dr::select(valid, gather_at(active, edge, valid), 0);
        }
        dr::scatter(counts, sum, UInt(leaf_nodes));
    }
    // Internal nodes add their children, lower levels first.
    for (const Int &level : refit_levels) {
        // Levels run from height 1 upward, so both children's counts are final before a parent
        // reads them. Leaves were filled above.
        const Int sum = gather_at(counts, gather_at(left_child, level, true), true) +
                        gather_at(counts, gather_at(right_child, level, true), true);
        dr::eval(sum); // so that the scatter writes in place
        dr::scatter(counts, sum, UInt(level));
    }

    // Node 0 is the root, so its count is the total number of active edges. The copy blocks until
    // the counts are evaluated.
    const std::vector<int> root = copy_int_array_to_host(dr::gather<Int>(counts, UInt(0)));
    edge_active = active;
    node_active_count = counts;
    active_edge_count = root.empty() ? 0 : root[0];
    all_active = !root.empty() && active_edge_count == primitive_count;
    // When every edge is active, the state is reset to the canonical all-active form, with node
    // counts taken from node_primitive_count.
    if (all_active)
        set_all_active_state();
}

Int SceneEdge::map_to_global(const Int &edge, const Bool &valid) const {
    // An empty index array stays empty instead of being broadcast by select.
    if (dr::width(edge) == 0)
        return Int();
    return dr::select(valid, edge, -1);
}

// --- Evaluation ----------------------------------------------------------------------

void SceneEdge::materialize() {
    require(built, "SceneEdge::materialize(): BVH is not built.");
    // Every per-node, per-edge and scratch array is settled, including the packed ones, which may
    // be empty.
    settle(edge_start, edge_vector, prim_bbox_min, prim_bbox_max, node_bbox_min, node_bbox_max,
           packed_node_bounds, left_child, right_child, packed_children, leaf_primitives,
           primitive_leaf_node, leaf_nodes, edge_active, node_active_count, node_primitive_count,
           node_parent, dirty_marks, scratch_selected_nodes, scratch_selected_count);
    for (Int &level : refit_levels)
        settle(level);
}

} // namespace mivo
