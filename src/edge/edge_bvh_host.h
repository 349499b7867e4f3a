// Host-side passes over edge hierarchy topologies: memoised subtree measures,
// surface areas, and the top-level rebuild by a binned surface-area heuristic.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <vector>

namespace mivo {

/// A tree in host memory, one entry per node: children, the edge of a raw
/// leaf (-1 for an internal node), a leaf flag (> 0 for a leaf) and the box
/// components (x, y, z; empty when not needed).
struct HostEdgeTree {
    std::span<int> left, right, leaf_primitive, leaf_flag;
    std::array<std::span<float>, 3> box_min, box_max;
};

/// Leaves below `node` (a leaf counts 1), memoised in `memo` (-1 = unknown).
int subtree_leaf_count(int node, std::span<const int> left, std::span<const int> right,
                       std::span<const int> leaf_flag, std::vector<int> &memo);
/// Height of `node` (a leaf has height 0), memoised.
int node_height(int node, std::span<const int> left, std::span<const int> right,
                std::span<const int> leaf_flag, std::vector<int> &memo);
/// Edges below `node` (a leaf counts max(its right entry, 0)), memoised.
int subtree_primitive_count(int node, std::span<const int> left, std::span<const int> right,
                            std::span<const int> leaf_flag, std::vector<int> &memo);

/// The subtrees at `depth` below the root 0 (or leaves above it), left to
/// right: independent pieces of a tree for passes that run in parallel.
std::vector<int> subtrees_below_cut(std::span<const int> left, std::span<const int> right,
                                    std::span<const int> leaf_flag, int depth);

/// Runs `fn(k)` for k = 0 .. count - 1 on Dr.Jit's thread pool.
void parallel_for_each_index(size_t count, const std::function<void(size_t)> &fn);

/// 2 (dx dy + dx dz + dy dz) with negative extents counted as 0.
float bounds_surface_area(const float *box_min, const float *box_max);

/// A subtree below the rebuilt top of the tree.
struct HybridFrontierRecord {
    int node;
    float box_min[3];
    float box_max[3];
    float centroid[3];
};

/// Reorders records [begin, end) into two sides by the binned SAH (12 bins per
/// axis), falling back to a median split on the widest centroid axis, and
/// returns the first index of the second side.
int find_binned_sah_split(std::vector<HybridFrontierRecord> &records, int begin, int end);

/// Builds a tree over records [begin, end), taking internal node ids from
/// `top_nodes` starting at `next` (in preorder), rewrites those nodes in
/// `tree` and returns the subtree's root.
int rebuild_hybrid_top_level(std::vector<HybridFrontierRecord> &records, int begin, int end,
                             const std::vector<int> &top_nodes, int &next, HostEdgeTree &tree);

/// Rebuilds the top of a raw tree (root 0) over the frontier of subtrees of at
/// most 32 leaves or height at most 12, reusing the ids of the nodes above it.
void restructure_hybrid_top_level(HostEdgeTree &tree);

} // namespace mivo
