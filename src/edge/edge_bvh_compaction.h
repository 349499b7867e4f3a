// Compaction of a raw edge hierarchy: every raw subtree of at most four
// leaves becomes one leaf, and the compacted nodes are numbered in preorder.
#pragma once

#include "edge/edge_bvh.h"
#include "edge/edge_bvh_host.h"

#include <array>
#include <span>
#include <vector>

namespace mivo {

using HostComponents = std::array<std::vector<float>, 3>;
using HostComponentViews = std::array<std::span<const float>, 3>;

/// Largest number of edges in a leaf of the compacted hierarchy.
inline constexpr int kMaxEdgeBvhLeafSize = 4;

/// The compacted nodes (leaves: left = ~first slot, right = edge count) and
/// their slots; the per-mode columns stay empty in the other modes.
struct CompactionPlan {
    std::vector<int> left_child, right_child, is_leaf, primitive_leaf_node, leaf_primitives;
    HostComponents box_min, box_max;                       // host-upload modes
    std::vector<int> preorder_map, leaf_begin, leaf_count; // GPU emit
};

/// The plan of `mode` for the raw tree `raw` (root 0) over `primitive_count`
/// edges. Raw node boxes are read in the raw-upload mode, the edge boxes
/// `edge_min` / `edge_max` in the exact mode. Subtrees are planned in
/// parallel; the plan is the same as a preorder walk from the root.
CompactionPlan plan_edge_bvh_compaction(const HostEdgeTree &raw, int primitive_count,
                                        EdgeBVHCompactionMode mode,
                                        const HostComponentViews &edge_min,
                                        const HostComponentViews &edge_max);

} // namespace mivo
