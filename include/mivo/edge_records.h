// Records returned by the edge structures: nearest-edge candidates and statistics.
#pragma once

#include <mivo/backend.h>

#include <vector>

namespace mivo {

/// Nearest edge per query lane: global edge index (-1 when none) and its
/// ranking key (+inf when none).
struct ClosestEdgeCandidate {
    Int edge;
    Float key;

    DRJIT_STRUCT(ClosestEdgeCandidate, edge, key)
};

/// k nearest edges per query lane; slot j of lane q is entry q * k + j, in
/// ascending distance, found edges first.
struct ClosestEdgeTopKCandidate {
    int32_t query_count = 0;
    int32_t k = 0;
    Bool valid;
    Int edge;
    Float distance;

    DRJIT_STRUCT(ClosestEdgeTopKCandidate, query_count, k, valid, edge, distance)
};

/// Shape statistics of the scene's edge structure (Scene.edge_bvh_stats():
/// the hierarchy of the "drjit" and "hybrid" backends, the acceleration
/// structure's edges for "optix").
struct SceneEdgeBVHStats {
    int32_t primitive_count = 0; ///< edges in the hierarchy
    int32_t node_count = 0;      ///< internal and leaf nodes
    int32_t internal_node_count = 0; ///< nodes with children
    int32_t leaf_node_count = 0; ///< nodes that hold edges
    int32_t max_height = 0;      ///< height of the root (a leaf has height 0)
    int32_t refit_level_count = 0; ///< refit levels: lists of internal nodes of one height
    int32_t min_leaf_size = 0;   ///< fewest edges in a leaf
    int32_t max_leaf_size = 0;   ///< most edges in a leaf
    double avg_leaf_size = 0.0;  ///< mean edges per leaf
    double root_surface_area = 0.0; ///< surface area of the root's box
    double internal_surface_area_sum = 0.0; ///< summed surface area of the internal nodes' boxes
    /// summed surface area of the overlaps of sibling boxes
    double sibling_overlap_surface_area_sum = 0.0;
    double sibling_overlap_surface_area_avg = 0.0; ///< mean overlap area per internal node
    /// sibling_overlap_surface_area_sum / internal_surface_area_sum
    double normalized_sibling_overlap = 0.0;
    /// Entry s counts the leaves that hold s edges.
    std::vector<int32_t> leaf_size_histogram;

    DRJIT_STRUCT(SceneEdgeBVHStats, primitive_count, node_count, internal_node_count,
                 leaf_node_count, max_height, refit_level_count, min_leaf_size, max_leaf_size,
                 avg_leaf_size, root_surface_area, internal_surface_area_sum,
                 sibling_overlap_surface_area_sum, sibling_overlap_surface_area_avg,
                 normalized_sibling_overlap, leaf_size_histogram)
};

} // namespace mivo
