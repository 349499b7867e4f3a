// Treelet pass of the edge hierarchy builder: every internal node over at
// least 32 leaves roots a treelet of up to seven leaves whose topology is
// replaced by the one of least summed surface area.
#include "edge/edge_bvh_support.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace mivo::edge_cuda {

namespace {

constexpr int kMaxTreeletLeaves = 7;
constexpr int kSubsets = 1 << kMaxTreeletLeaves;
constexpr int kMinTreeletRootLeaves = 32;

/// Subset masks of up to seven slots by increasing size, equal sizes in
/// increasing numeric order: the order in which the search fills its tables.
constexpr std::array<uint8_t, kSubsets - 1> subsets_by_size() {
    std::array<uint8_t, kSubsets - 1> order{};
    size_t next = 0;
    for (int k = 1; k <= kMaxTreeletLeaves; ++k)
        for (int s = 1; s < kSubsets; ++s)
            if (std::popcount((unsigned) s) == k)
                order[next++] = (uint8_t) s;
    return order;
}
constexpr std::array<uint8_t, kSubsets - 1> kSubsetsBySize = subsets_by_size();

/// Half the surface area of a box whose extents are widened by `eps`.
[[gnu::always_inline]] inline float widened_half_area(const Bounds3 &b, float eps) {
    const float ex = std::max(b.max.x - b.min.x, 0.f) + eps;
    const float ey = std::max(b.max.y - b.min.y, 0.f) + eps;
    const float ez = std::max(b.max.z - b.min.z, 0.f) + eps;
    return std::fmaf(ey, ez, std::fmaf(ex, ey, ex * ez));
}

[[gnu::always_inline]] inline float widened_area(const Bounds3 &b, float eps) {
    const float s = widened_half_area(b, eps);
    return s + s;
}

/// Cost of an internal node: its area plus its children's costs.
[[gnu::always_inline]] inline float internal_cost(const Bounds3 &b, float left_cost,
                                                  float right_cost, float eps) {
    return right_cost + std::fmaf(widened_half_area(b, eps), 2.f, left_cost);
}

/// One thread's work on the treelet rooted at `root`.
struct TreeletOptimizer {
    const TreeletPass &pass;
    float eps;

    Bounds3 box(int v) const { return pass.boxes.load(v); }
    bool is_internal(int v) const { return pass.is_leaf[v] <= 0; }

    /// Box and cost of `v` from its children.
    void refit(int v) const {
        const Bounds3 b = pass.boxes.merge_children(v, pass.left_child[v], pass.right_child[v]);
        pass.costs[v] =
            internal_cost(b, pass.costs[pass.left_child[v]], pass.costs[pass.right_child[v]], eps);
    }

    // A clone with hardware fused multiply-adds where the processor has them.
    [[gnu::target_clones("default", "fma")]] void run(int root) const {
        refit(root);

        // Formation: expand the slot of largest area until seven leaves.
        int slots[kMaxTreeletLeaves] = { pass.left_child[root], pass.right_child[root] };
        Bounds3 slot_boxes[kMaxTreeletLeaves] = { box(slots[0]), box(slots[1]) };
        // Area of each expandable slot; -1 for a leaf of the hierarchy.
        auto candidate_area = [&](int j) {
            return is_internal(slots[j]) ? widened_area(slot_boxes[j], eps) : -1.f;
        };
        float slot_area[kMaxTreeletLeaves] = { candidate_area(0), candidate_area(1) };
        int expanded[kMaxTreeletLeaves - 2];
        int m = 2, expansions = 0;
        while (expansions < kMaxTreeletLeaves - 2) {
            float best = -1.f;
            int pick = -1;
            for (int j = 0; j < m; ++j)
                if (slot_area[j] > best)
                    best = slot_area[j], pick = j;
            if (pick < 0)
                break;
            const int v = slots[pick];
            expanded[expansions++] = v;
            for (const auto [j, child] :
                 { std::pair{ pick, pass.left_child[v] }, std::pair{ m, pass.right_child[v] } }) {
                slots[j] = child;
                slot_boxes[j] = box(child);
                slot_area[j] = candidate_area(j);
            }
            ++m;
        }
        if (m < 3)
            return;

        // Optimal topology over the subsets of the slots.
        float area[kSubsets], cost[kSubsets];
        uint8_t split[kSubsets];
        const int full = (1 << m) - 1;
        Bounds3 unions[kSubsets];
        unions[0] = Bounds3::empty();
        for (int s = 1; s <= full; ++s) {
            // The union of a subset grows that of the subset without its lowest slot.
            unions[s] =
                BoundsUnion()(unions[s & (s - 1)], slot_boxes[std::countr_zero((unsigned) s)]);
            area[s] = widened_area(unions[s], eps);
        }
        for (int j = 0; j < m; ++j) {
            cost[1 << j] = pass.costs[slots[j]];
            split[1 << j] = 0;
        }
        for (const uint8_t s : kSubsetsBySize) {
            if (s > full || std::has_single_bit(s))
                continue;
            // Each split once, with the numerically smaller part (the one
            // without the highest slot) as p, largest p first.
            const int low = s & ~std::bit_floor((unsigned) s);
            float best = 1e30f;
            int best_p = 0;
            for (int p = low; p != 0; p = (p - 1) & low) {
                const float c = cost[p] + cost[s ^ p];
                // Selects rather than branches: the comparison is unpredictable.
                const bool better = c < best;
                best = better ? c : best;
                best_p = better ? p : best_p;
            }
            if (best_p == 0) {
                best_p = s & -s;
                best = cost[best_p] + cost[s ^ best_p];
            }
            cost[s] = best + area[s];
            split[s] = (uint8_t) best_p;
        }
        if (!(cost[full] < pass.costs[root] - 1e-6f))
            return;

        // Rewire in pre-order, left first, reusing the expanded nodes.
        struct Entry {
            int mask;
            bool right;
            int parent;
        };
        Entry stack[2 * kMaxTreeletLeaves];
        int top = 0, next = 0;
        int assigned[kMaxTreeletLeaves - 1];
        stack[top++] = { full ^ split[full], true, root };
        stack[top++] = { split[full], false, root };
        auto link = [&](int parent, bool right, int child) {
            (right ? pass.right_child : pass.left_child)[parent] = child;
            pass.parent[child] = parent;
        };
        while (top > 0) {
            const Entry e = stack[top - 1];
            if (std::popcount((unsigned) e.mask) == 1) {
                link(e.parent, e.right, slots[std::countr_zero((unsigned) e.mask)]);
                --top;
                continue;
            }
            const int v = expanded[next];
            assigned[next++] = v;
            link(e.parent, e.right, v);
            pass.leaf_primitive[v] = -1;
            const int p = split[e.mask];
            stack[top - 1] = { e.mask ^ p, true, v };
            stack[top++] = { p, false, v };
        }

        // Refit the re-used nodes children first, then the root.
        auto reused = [&](int v) {
            return is_internal(v) && std::find(assigned, assigned + next, v) != assigned + next;
        };
        struct Visit {
            int node;
            bool children_done;
        };
        Visit visits[2 * kMaxTreeletLeaves];
        int depth = 0;
        visits[depth++] = { root, false };
        while (depth > 0) {
            Visit &v = visits[depth - 1];
            if (v.children_done) {
                refit(v.node);
                --depth;
                continue;
            }
            v.children_done = true;
            const int l = pass.left_child[v.node], r = pass.right_child[v.node];
            // Pushed right first so that the left subtree is refitted first.
            if (reused(r))
                visits[depth++] = { r, false };
            if (reused(l))
                visits[depth++] = { l, false };
        }
    }
};

// Clones with hardware fused multiply-adds where the processor has them.
[[gnu::target_clones("default", "fma")]] void initialize_leaf_cost(const TreeletPass &pass,
                                                                   float eps, int leaf) {
    pass.costs[leaf] = widened_area(pass.boxes.load(leaf), eps);
}

/// The cost of every ancestor of `leaf` that this thread reaches second.
[[gnu::target_clones("default", "fma")]] void
accumulate_internal_costs(const TreeletPass &pass, float eps, int *arrived, int leaf) {
    for (int v = pass.parent[leaf]; v >= 0; v = pass.parent[v]) {
        if (atomicAdd(&arrived[v], 1) == 0)
            break;
        threadfence();
        pass.costs[v] = internal_cost(pass.boxes.load(v), pass.costs[pass.left_child[v]],
                                      pass.costs[pass.right_child[v]], eps);
        threadfence();
    }
}

} // namespace

void optimize_treelets(const TreeletPass &pass) {
    const int n = pass.primitive_count;
    const Bounds3 &s = pass.scene_box;
    const float extent = std::max({ s.max.x - s.min.x, s.max.y - s.min.y, s.max.z - s.min.z });
    const float eps = std::max(1e-4f * extent, 1e-6f);

    // Subtree leaf counts of the radix tree, bottom-up by height.
    std::vector<int> leaves((size_t) pass.node_count, 1);
    for (int h = 1; h <= pass.levels.max_level; ++h)
        for (int v : pass.levels.levels[(size_t) h])
            leaves[(size_t) v] = leaves[(size_t) pass.host_left[(size_t) v]] +
                                 leaves[(size_t) pass.host_right[(size_t) v]];

    launch_items("initialize_leaf_costs_kernel", (uint64_t) n, pass.stream,
                 "build_edge_lbvh_gpu(): failed to launch leaf-cost initialization",
                 [&](int i) { initialize_leaf_cost(pass, eps, n - 1 + i); });
    CudaBuffer<int> arrivals((uint64_t) pass.node_count);
    memset_int_async(arrivals.get(), 0, arrivals.count(), pass.stream,
                     "build_edge_lbvh_gpu(): failed to init internal-cost arrivals");
    if (n - 1 > 0) {
        int *arrived = arrivals.get();
        launch_items("initialize_internal_costs_kernel", (uint64_t) n, pass.stream,
                     "build_edge_lbvh_gpu(): failed to launch internal-cost initialization",
                     [&](int i) { accumulate_internal_costs(pass, eps, arrived, n - 1 + i); });
    }
    audit_cuda_stream_synchronize();
    check_cuda_call(cudaStreamSynchronize(pass.stream),
                    "build_edge_lbvh_gpu(): failed to finalize node bounds");

    // Roots grouped by their height in the radix tree.
    std::vector<std::vector<int>> roots((size_t) pass.levels.max_level + 1);
    for (int v = 0; v < n - 1; ++v)
        if (leaves[(size_t) v] >= kMinTreeletRootLeaves)
            roots[(size_t) pass.levels.node_heights[(size_t) v]].push_back(v);
    const FlatNodeLevels flat = flatten_node_levels(roots);
    CudaBuffer<int> schedule(flat.nodes.size());
    const bool flat_schedule = pass.schedule == EdgeBVHTreeletScheduleMode::FlatLevels;
    if (flat_schedule && !flat.nodes.empty())
        upload_ints(schedule.get(), flat.nodes.data(), flat.nodes.size(),
                    "build_edge_lbvh_gpu(): failed to upload treelet schedule");

    const TreeletOptimizer optimizer{ pass, eps };
    for (int h = 1; h <= pass.levels.max_level; ++h) {
        const std::vector<int> &level = roots[(size_t) h];
        if (level.empty())
            continue;
        CudaBuffer<int> uploaded(flat_schedule ? 0 : level.size());
        if (!flat_schedule)
            upload_ints(uploaded.get(), level.data(), level.size(),
                        "build_edge_lbvh_gpu(): failed to upload treelet roots");
        const int *level_roots =
            flat_schedule ? schedule.get() + flat.offsets[(size_t) h] : uploaded.get();
        launch_items("optimize_selected_treelets_kernel", level.size(), pass.stream,
                     "build_edge_lbvh_gpu(): failed to launch GPU treelet optimization",
                     [&](int t) { optimizer.run(level_roots[t]); });
    }
}

} // namespace mivo::edge_cuda
