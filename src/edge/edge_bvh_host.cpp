// Host-side passes over edge hierarchy topologies: subtree measures, surface
// areas and the hybrid top-level rebuild.
#include "edge/edge_bvh_host.h"

#include <mivo/require.h>

#include <nanothread/nanothread.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace mivo {

namespace {

/// A memoised bottom-up measure: `leaf_value` at leaves, the sum of the two
/// children elsewhere (or 1 + their maximum for heights).
template <typename Leaf, typename Combine>
int memoised(int node, std::span<const int> left, std::span<const int> right,
             std::span<const int> leaf_flag, std::vector<int> &memo, const Leaf &leaf_value,
             const Combine &combine) {
    // Callers pass memo vectors filled with -1, so a negative entry means "not yet measured";
    // every measure defined below is non-negative. The reference stays valid because the recursion
    // never resizes the memo.
    int &stored = memo[(size_t) node];
    if (stored >= 0)
        return stored;
    // A positive `leaf_flag` marks a leaf, whose children are never read.
    if (leaf_flag[(size_t) node] > 0)
        return stored = leaf_value(node);
    const int l = memoised(left[(size_t) node], left, right, leaf_flag, memo, leaf_value, combine);
    const int r = memoised(right[(size_t) node], left, right, leaf_flag, memo, leaf_value, combine);
    // Both children are measured before they are combined, so the recursion depth equals the
    // subtree height.
    return memo[(size_t) node] = combine(l, r);
}

// The binning code below also writes this count as the literal 12.0f, so the two must change
// together.
constexpr int kBins = 12;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A default box is empty (low = +inf, high = -inf), so the first `grow` sets it exactly. Its area
// is 0 because the surface-area function clamps negative extents.
struct Box {
    float lo[3] = { kInf, kInf, kInf };
    float hi[3] = { -kInf, -kInf, -kInf };

    void grow(const float *mn, const float *mx) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], mn[a]);
            hi[a] = std::max(hi[a], mx[a]);
        }
    }
    float area() const { return bounds_surface_area(lo, hi); }
};

/// Best binned split along `axis`: its cost and split bin, or cost +inf.
struct AxisSplit {
    float cost = kInf;
    int bin = -1;
};

// Bins the records of [begin, end) by centroid and sweeps once from each side, so every boundary
// gets its prefix and suffix counts and areas. The caller must ensure cmin < cmax, or `scale` is
// not finite.
AxisSplit best_axis_split(const std::vector<HybridFrontierRecord> &records, int begin, int end,
                          int axis, float cmin, float cmax) {
    Box bins[kBins];
    int counts[kBins] = {};
    const float scale = 12.0f / (cmax - cmin);
    for (int i = begin; i < end; ++i) {
        const HybridFrontierRecord &r = records[(size_t) i];
        // Example: cmin = 0 and cmax = 6 give scale = 2. A centroid of 6 maps to 12 and is clamped
        // to bin 11; a centroid of 0 maps to bin 0.
        int b = (int) ((r.centroid[axis] - cmin) * scale);
        b = b > kBins - 1 ? kBins - 1 : (b <= 0 ? 0 : b);
        counts[b] += 1;
        bins[b].grow(r.box_min, r.box_max);
    }
    int left_count[kBins - 1], right_count[kBins - 1];
    float left_area[kBins - 1], right_area[kBins - 1];
    Box running;
    int count = 0;
    // After step j, left_count[j] and left_area[j] cover bins 0..j.
    for (int j = 0; j < kBins - 1; ++j) {
        if (counts[j] > 0)
            running.grow(bins[j].lo, bins[j].hi);
        count += counts[j];
        left_count[j] = count;
        left_area[j] = running.area();
    }
    running = Box();
    count = 0;
    // right_count[j - 1] covers bins j..11, so at index j the two sides are bins 0..j and j+1..11.
    for (int j = kBins - 1; j >= 1; --j) {
        if (counts[j] > 0)
            running.grow(bins[j].lo, bins[j].hi);
        count += counts[j];
        right_count[j - 1] = count;
        right_area[j - 1] = running.area();
    }
    AxisSplit best;
    for (int j = 0; j < kBins - 1; ++j) {
        // Boundaries that leave a side empty are skipped. If every record falls in one bin, the
        // cost stays +inf and the axis is never chosen.
        if (left_count[j] == 0 || right_count[j] == 0)
            continue;
        // Count times area, with no constant and no division by the parent area; costs are only
        // compared within one record range.
        const float cost =
            (float) right_count[j] * right_area[j] + (float) left_count[j] * left_area[j];
        if (cost < best.cost)
            best = { cost, j };
    }
    return best;
}

} // namespace

// Counts the leaves of `node`'s subtree; each leaf counts as 1.
int subtree_leaf_count(int node, std::span<const int> left, std::span<const int> right,
                       std::span<const int> leaf_flag, std::vector<int> &memo) {
    return memoised(
        node, left, right, leaf_flag, memo, [](int) { return 1; },
        [](int l, int r) { return l + r; });
}

// Leaves have height 0; an internal node is one more than its taller child.
int node_height(int node, std::span<const int> left, std::span<const int> right,
                std::span<const int> leaf_flag, std::vector<int> &memo) {
    return memoised(
        node, left, right, leaf_flag, memo, [](int) { return 0; },
        [](int l, int r) { return 1 + std::max(l, r); });
}

// At a leaf, `right` holds the primitive count, clamped here to at least 0.
int subtree_primitive_count(int node, std::span<const int> left, std::span<const int> right,
                            std::span<const int> leaf_flag, std::vector<int> &memo) {
    return memoised(
        node, left, right, leaf_flag, memo, [&](int v) { return std::max(right[(size_t) v], 0); },
        [](int l, int r) { return l + r; });
}

// Collects, left to right, the nodes at depth `depth` and the leaves above it, so at most 2^depth
// nodes. An empty tree gives an empty list.
std::vector<int> subtrees_below_cut(std::span<const int> left, std::span<const int> right,
                                    std::span<const int> leaf_flag, int depth) {
    std::vector<int> cut;
    std::function<void(int, int)> visit = [&](int node, int d) {
        if (d == depth || leaf_flag[(size_t) node] > 0) {
            cut.push_back(node);
            return;
        }
        visit(left[(size_t) node], d + 1);
        visit(right[(size_t) node], d + 1);
    };
    if (!left.empty())
        visit(0, 0);
    return cut;
}

// A block size of 1 lets each index run as its own task, so `fn` may run concurrently for
// different indices.
void parallel_for_each_index(size_t count, const std::function<void(size_t)> &fn) {
    drjit::parallel_for(drjit::blocked_range<size_t>(0, count, 1),
                        [&](drjit::blocked_range<size_t> range) {
                            for (size_t k : range)
                                fn(k);
                        });
}

// Negative extents are clamped, so an inverted box has area 0. Example: a 1 x 2 x 3 box gives 2 *
// (2 + 3 + 6) = 22.
float bounds_surface_area(const float *box_min, const float *box_max) {
    float d[3];
    for (int a = 0; a < 3; ++a)
        d[a] = std::max(box_max[a] - box_min[a], 0.f);
    return 2.f * (d[0] * d[1] + d[0] * d[2] + d[1] * d[2]);
}

// Reorders records[begin, end) and returns the split point. It first tries the cheapest binned SAH
// split over all axes, then falls back to a median split.
int find_binned_sah_split(std::vector<HybridFrontierRecord> &records, int begin, int end) {
    const int count = end - begin;
    int best_axis = -1;
    AxisSplit best;
    float best_min = 0.f, best_max = 0.f;
    float extent[3] = { 0.f, 0.f, 0.f };
    for (int axis = 0; axis < 3; ++axis) {
        float cmin = kInf, cmax = -kInf;
        for (int i = begin; i < end; ++i) {
            cmin = std::min(cmin, records[(size_t) i].centroid[axis]);
            cmax = std::max(cmax, records[(size_t) i].centroid[axis]);
        }
        // The centroid extent of each axis is kept for the fallback axis choice.
        extent[axis] = count > 0 ? cmax - cmin : 0.f;
        // Skips axes with zero extent, and NaN extents too, since the comparison is then false.
        if (!(cmin < cmax))
            continue;
        const AxisSplit split = best_axis_split(records, begin, end, axis, cmin, cmax);
        if (split.cost < best.cost) {
            best = split;
            best_axis = axis;
            best_min = cmin;
            best_max = cmax;
        }
    }

    if (best_axis >= 0) {
        // The upper boundary of the chosen bin. Example: cmin = 0, cmax = 12, bin 3 gives a value
        // of 4, and records with centroids below 4 go left.
        const float value = ((float) (best.bin + 1) / 12.0f) * (best_max - best_min) + best_min;
        auto first = records.begin() + begin, last = records.begin() + end;
        const int mid = (int) (std::partition(first, last,
                                              [&](const HybridFrontierRecord &r) {
                                                  return r.centroid[best_axis] < value;
                                              }) -
                               records.begin());
        // Rejects lopsided splits. With 10 records each side needs at least 1; with 40 records
        // each side needs at least 5.
        const int min_side = count < 16 ? 1 : count / 8;
        if (mid - begin >= min_side && end - mid >= min_side)
            return mid;
    }

    // Picks the widest centroid axis; on ties the lower axis wins.
    const int axis = extent[0] >= extent[1] && extent[0] >= extent[2] ? 0
                     : extent[1] >= extent[2]                         ? 1
                                                                      : 2;
    // Example: 5 records give mid = begin + 2, so 2 go left and 3 go right. Any count of 2 or more
    // leaves both sides non-empty.
    const int mid = begin + count / 2;
    std::nth_element(records.begin() + begin, records.begin() + mid, records.begin() + end,
                     [axis](const HybridFrontierRecord &a, const HybridFrontierRecord &b) {
                         return a.centroid[axis] < b.centroid[axis];
                     });
    return mid;
}

// Builds a subtree over records[begin, end) and returns its node id. A single record returns its
// existing node unchanged. n records consume n - 1 ids from `top_nodes`, in preorder.
int rebuild_hybrid_top_level(std::vector<HybridFrontierRecord> &records, int begin, int end,
                             const std::vector<int> &top_nodes, int &next, HostEdgeTree &tree) {
    if (end - begin == 1)
        return records[(size_t) begin].node;
    require(next < (int) top_nodes.size(),
            "SceneEdge::build(): not enough nodes for hybrid top-level rebuild.");
    const int mid = find_binned_sah_split(records, begin, end);
    // The id is taken before recursing, so top_nodes[0] becomes the root of the rebuild.
    const int id = top_nodes[(size_t) next++];
    const int l = rebuild_hybrid_top_level(records, begin, mid, top_nodes, next, tree);
    const int r = rebuild_hybrid_top_level(records, mid, end, top_nodes, next, tree);
    const size_t v = (size_t) id;
    tree.left[v] = l;
    tree.right[v] = r;
    tree.leaf_primitive[v] = -1;
    tree.leaf_flag[v] = 0;
    // Both child boxes are already final here: either an untouched frontier node or a node rebuilt
    // just above.
    for (size_t a = 0; a < 3; ++a) {
        tree.box_min[a][v] = std::min(tree.box_min[a][(size_t) l], tree.box_min[a][(size_t) r]);
        tree.box_max[a][v] = std::max(tree.box_max[a][(size_t) l], tree.box_max[a][(size_t) r]);
    }
    return id;
}

namespace {

// A subtree becomes a kept frontier node once it has at most this many leaves, or at most this
// height.
constexpr int kFrontierLeaves = 32;
constexpr int kFrontierHeight = 12;

struct Frontier {
    const HostEdgeTree &tree;
    std::vector<int> leaves, heights;
    std::vector<char> marked;
    std::vector<int> nodes, top_nodes;

    // Descends until a leaf or a small or shallow subtree is reached. Such a node is marked and
    // kept intact, and its position in `nodes` follows left-to-right order.
    void select(int v) {
        const size_t i = (size_t) v;
        if (tree.leaf_flag[i] > 0 || leaves[i] <= kFrontierLeaves ||
            heights[i] <= kFrontierHeight) {
            marked[i] = 1;
            nodes.push_back(v);
            return;
        }
        select(tree.left[i]);
        select(tree.right[i]);
    }
    // Gathers, in preorder, the unmarked nodes above the frontier; their ids are reused by the
    // rebuild.
    void collect_top(int v) {
        if (marked[(size_t) v])
            return;
        top_nodes.push_back(v);
        collect_top(tree.left[(size_t) v]);
        collect_top(tree.right[(size_t) v]);
    }
};

} // namespace

void restructure_hybrid_top_level(HostEdgeTree &tree) {
    const size_t count = tree.left.size();
    Frontier f{ tree,
                std::vector<int>(count, -1),
                std::vector<int>(count, -1),
                std::vector<char>(count, 0),
                {},
                {} };
    subtree_leaf_count(0, tree.left, tree.right, tree.leaf_flag, f.leaves);
    node_height(0, tree.left, tree.right, tree.leaf_flag, f.heights);
    f.select(0);
    // If the root itself is a frontier node, there is no top level to rebuild.
    if (f.nodes.size() <= 1)
        return;
    f.collect_top(0);
    // A binary tree over k frontier nodes has exactly k - 1 internal nodes above them.
    require(f.top_nodes.size() + 1 == f.nodes.size(),
            "SceneEdge::build(): invalid hybrid top-level node count.");

    std::vector<HybridFrontierRecord> records;
    records.reserve(f.nodes.size());
    for (int v : f.nodes) {
        HybridFrontierRecord r{ v, {}, {}, {} };
        for (size_t a = 0; a < 3; ++a) {
            r.box_min[a] = tree.box_min[a][(size_t) v];
            r.box_max[a] = tree.box_max[a][(size_t) v];
            // The centroid is the midpoint of the node's box on each axis.
            r.centroid[a] = (r.box_min[a] + r.box_max[a]) * 0.5f;
        }
        records.push_back(r);
    }
    int next = 0;
    const int root =
        rebuild_hybrid_top_level(records, 0, (int) records.size(), f.top_nodes, next, tree);
    // `collect_top` starts at the unmarked root 0, so the first reused id is 0, and the rebuilt
    // root must come out as 0.
    require(root == 0, "SceneEdge::build(): hybrid top-level rebuild changed the root.");
    require(next == (int) f.top_nodes.size(),
            "SceneEdge::build(): hybrid top-level rebuild left unused nodes.");
}

} // namespace mivo
