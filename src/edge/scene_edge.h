// The scene's bounding volume hierarchy over its global edges, held in
// detached Dr.Jit arrays: build, node layouts, masks, refit and statistics.
#pragma once

#include <mivo/edge_records.h>
#include <mivo/geometry_records.h>
#include <mivo/ray.h>
#include <mivo/scene_records.h>

#include "edge/edge_bvh.h"

#include <vector>

namespace mivo {

/// Nodes are numbered in preorder from the root 0. An internal node has two
/// children; a leaf has `left_child` = ~(its first slot in `leaf_primitives`)
/// (negative, the leaf test) and `right_child` = its edge count, 1 to 4.
/// Every node box encloses the boxes of the edges below it, and the root's
/// height is at most 63, so a traversal stack of 64 entries suffices.
class SceneEdge {
public:
    /// Largest root height: a depth-first traversal never holds more pending
    /// nodes than this.
    static constexpr int kMaxHeight = 63;

    /// Builds over `info`'s edges with every edge active. `modes` null reads
    /// the MIVO_EDGE_BVH_* settings.
    void build(const SecondaryEdgeInfoData<FloatAD> &info, const EdgeBvhModes *modes = nullptr);
    /// Builds, then applies `mask` (one entry per edge).
    void build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask,
               const EdgeBvhModes *modes = nullptr);
    /// The build itself; `built` stays false unless it completes.
    void build_bvh(const SecondaryEdgeInfoData<FloatAD> &info, const EdgeBvhModes *modes = nullptr);

    /// New geometry of the edges of `ranges` (global edge runs of `info`),
    /// then their leaves and the internal boxes; `strategy` null reads
    /// MIVO_EDGE_BVH_REFIT_STRATEGY.
    void refit(const SecondaryEdgeInfoData<FloatAD> &info,
               const std::vector<EdgeDirtyRange> &ranges,
               const EdgeBVHRefitStrategy *strategy = nullptr);
    /// The same for an explicit list of edge ids.
    void refit(const SecondaryEdgeInfoData<FloatAD> &info, const Int &primitive_ids,
               const EdgeBVHRefitStrategy *strategy = nullptr);
    SceneEdgeBVHStats stats() const;

    // --- Masks and active counts ---------------------------------------------
    void set_mask(const Bool &mask);
    void update_active_counts_from_mask(const Bool &mask);
    void set_all_active_state();

    /// Evaluates every array of the hierarchy now, literals included, and
    /// runs the scatters queued on them (see settle in launch/lifetime.h).
    void materialize();
    /// Fills the packed arrays from the scalar ones (empties them in the scalar layout).
    void rebuild_packed_node_layout();
    /// `edge` where `valid`, -1 elsewhere (the primitives are the global edges).
    Int map_to_global(const Int &edge, const Bool &valid) const;

    // --- Queries (Detached = true: detached flavour) ------------------------------
    // Dr.Jit loops over every query at once. Each array holds one entry per
    // query or a single one. `active` selects the queries and is narrowed to those that found
    // an edge; keys are squared distances; indices are global edge ids. The
    // differentiable flavour searches on the detached values.

    /// The nearest active edge to each point.
    template <bool Detached>
    ClosestEdgeCandidate nearest_edge(const Array3fT<Detached> &points,
                                      BoolT<Detached> &active) const;
    /// The nearest active edge to each ray: the segment o + [0, tmax] d for a
    /// finite tmax, else the half-line.
    template <bool Detached>
    ClosestEdgeCandidate nearest_edge(const RaysT<Detached> &rays, BoolT<Detached> &active) const;
    /// The k (1 to 16) nearest active edges to each point, ascending.
    template <bool Detached>
    ClosestEdgeTopKCandidate nearest_edges(const Array3fT<Detached> &points, int k,
                                           BoolT<Detached> &active) const;

    // The loops behind them, on detached queries of one width.
    ClosestEdgeCandidate nearest_edge_point_detached(const Array3f &points,
                                                     const Bool &active) const;
    ClosestEdgeTopKCandidate nearest_edges_point_detached(const Array3f &points, int k,
                                                          const Bool &active) const;
    /// Segments from `origins` to `origins` + `segments`.
    ClosestEdgeCandidate nearest_edge_finite_ray_detached(const Array3f &origins,
                                                          const Array3f &segments,
                                                          const Bool &active) const;
    ClosestEdgeCandidate nearest_edge_infinite_ray_detached(const Array3f &origins,
                                                            const Array3f &directions,
                                                            const Bool &active) const;

    // --- Node access of the refit and the traversals (masked lanes read 0) ----
    Int gather_node_left_child(const Int &nodes, const Bool &mask) const;
    Int gather_node_right_child(const Int &nodes, const Bool &mask) const;
    Array3f gather_node_bbox_min(const Int &nodes, const Bool &mask) const;
    Array3f gather_node_bbox_max(const Int &nodes, const Bool &mask) const;
    Int gather_node_active_count(const Int &nodes, const Bool &mask) const;
    /// Writes node boxes into the scalar arrays and, when packed, the packed ones.
    void scatter_node_bounds(const Int &nodes, const Array3f &box_min, const Array3f &box_max);

    // --- Refit steps ------------------------------------------------------------
    /// Rewrites the given edges and the boxes of their leaves; returns the leaf of each id.
    Int refit_leaf_nodes_from_primitive_indices(const SecondaryEdgeInfoData<FloatAD> &info,
                                                const Int &ids);
    void refit_internal_nodes_full();
    void refit_internal_nodes_dirty(const std::vector<Int> &leaf_lists);

    int32_t primitive_count = 0;
    int32_t node_count = 0;
    bool built = false;
    bool all_active = true;
    bool packed_layout = false;
    Array3f edge_start;
    Array3f edge_vector;
    Array3f prim_bbox_min;
    Array3f prim_bbox_max;
    Array3f node_bbox_min;
    Array3f node_bbox_max;
    Float packed_node_bounds;
    Int left_child;
    Int right_child;
    Int packed_children;
    Int leaf_primitives;
    Int primitive_leaf_node;
    Int leaf_nodes;
    Int edge_active;
    Int node_active_count;
    Int node_primitive_count;
    Int node_parent;
    Int dirty_marks;
    Int scratch_selected_nodes;
    Int scratch_selected_count;
    int32_t active_edge_count = 0;
    int32_t level_node_total = 0;
    /// Internal nodes grouped by height, height 1 first.
    std::vector<Int> refit_levels;

private:
    /// Edges of one refit run and their new geometry.
    struct EdgeRun {
        Int ids;
        Array3f start, vector;
    };
    /// The edges `ids` with their entries of the per-edge arrays `start` and `vector`.
    static EdgeRun gather_run(const Int &ids, const Array3f &start, const Array3f &vector);
    /// Refits the edges `ids` to `info`; a failure part-way puts the old
    /// geometry back, and only when that fails too leaves the hierarchy unbuilt.
    void refit_edges(const SecondaryEdgeInfoData<FloatAD> &info, const Int &ids,
                     const EdgeBVHRefitStrategy *strategy);
    /// Writes the run's geometry and refits its leaves, then the internal boxes.
    void refit_run(const EdgeRun &run, EdgeBVHRefitStrategy strategy);
    /// Writes one run's geometry and the boxes of its leaves; returns the leaf of each edge.
    Int refit_leaves(const EdgeRun &run);
    void release_arrays();
};

} // namespace mivo
