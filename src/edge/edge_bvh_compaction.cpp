// Compaction of a raw edge hierarchy into leaves of up to four edges in
// preorder: the subtrees below a shallow cut are measured and written in
// parallel into the places a preorder walk from the root gives them.
#include "edge/edge_bvh_compaction.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace mivo {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
/// Depth of the cut: at most 2^6 subtrees are planned in parallel.
constexpr int kCutDepth = 6;

/// Where a walk writes its next compacted node and its next leaf slot.
struct Cursor {
    int node;
    int slot;
};

class Compactor {
public:
    Compactor(const HostEdgeTree &raw, int primitive_count, EdgeBVHCompactionMode mode,
              const HostComponentViews &edge_min, const HostComponentViews &edge_max)
        : m_raw(raw), m_mode(mode), m_edge_min(edge_min), m_edge_max(edge_max),
          m_leaves(raw.left.size(), -1), m_primitive_count(primitive_count) {}

    CompactionPlan run() {
        m_subtrees = subtrees_below_cut(m_raw.left, m_raw.right, m_raw.leaf_flag, kCutDepth);
        for_each_subtree([&](size_t k) {
            subtree_leaf_count(m_subtrees[k], m_raw.left, m_raw.right, m_raw.leaf_flag, m_leaves);
        });
        subtree_leaf_count(0, m_raw.left, m_raw.right, m_raw.leaf_flag, m_leaves);
        m_sizes.assign(m_subtrees.size(), 0);
        for_each_subtree([&](size_t k) { m_sizes[k] = compacted_size(m_subtrees[k]); });
        for (size_t k = 0; k < m_subtrees.size(); ++k)
            m_subtree_index.emplace(m_subtrees[k], k);

        allocate((size_t) compacted_size(0));
        m_starts.assign(m_subtrees.size(), Cursor{ -1, -1 });
        Cursor top{ 0, 0 };
        emit(0, top, true);
        // The subtrees the walk reserved, each in its own place.
        for_each_subtree([&](size_t k) {
            Cursor c = m_starts[k];
            if (c.node >= 0)
                emit(m_subtrees[k], c, false);
        });
        // Exact boxes of the nodes above the cut (listed children first).
        if (m_mode == EdgeBVHCompactionMode::HostUploadExact)
            for (int c : m_top_internal)
                unite_children(c);
        return std::move(m_plan);
    }

private:
    template <typename Fn>
    void for_each_subtree(const Fn &fn) {
        parallel_for_each_index(m_subtrees.size(), fn);
    }

    bool splits(int r) const {
        return m_raw.leaf_flag[(size_t) r] <= 0 && m_leaves[(size_t) r] > kMaxEdgeBvhLeafSize;
    }

    /// Compacted nodes of raw subtree `r`; reserved subtrees count as measured.
    int compacted_size(int r) const {
        if (!splits(r))
            return 1;
        if (auto it = m_subtree_index.find(r); it != m_subtree_index.end())
            return m_sizes[it->second];
        return 1 + compacted_size(m_raw.left[(size_t) r]) + compacted_size(m_raw.right[(size_t) r]);
    }

    void allocate(size_t count) {
        for (std::vector<int> *v : { &m_plan.left_child, &m_plan.right_child })
            v->assign(count, -1);
        m_plan.is_leaf.assign(count, 0);
        m_plan.primitive_leaf_node.assign((size_t) m_primitive_count, -1);
        // One slot per raw leaf; the caller checks that this is every edge.
        m_plan.leaf_primitives.assign((size_t) m_leaves[0], -1);
        if (m_mode == EdgeBVHCompactionMode::GpuEmit) {
            m_plan.preorder_map.assign(count, -1);
            m_plan.leaf_begin.assign(count, -1);
            m_plan.leaf_count.assign(count, 0);
            return;
        }
        const bool exact = m_mode == EdgeBVHCompactionMode::HostUploadExact;
        for (size_t a = 0; a < 3; ++a) {
            m_plan.box_min[a].assign(count, exact ? kInf : 0.f);
            m_plan.box_max[a].assign(count, exact ? -kInf : 0.f);
        }
    }

    /// Writes raw subtree `r` in preorder at the cursor and returns its node.
    /// On the walk from the root (`top`), a subtree of the cut only reserves
    /// its place, to be written in parallel afterwards.
    int emit(int r, Cursor &cursor, bool top) {
        if (top) {
            if (auto it = m_subtree_index.find(r); it != m_subtree_index.end()) {
                m_starts[it->second] = cursor;
                cursor.node += m_sizes[it->second];
                cursor.slot += m_leaves[(size_t) r];
                return m_starts[it->second].node;
            }
        }
        const int c = cursor.node++;
        const size_t i = (size_t) c;
        if (m_mode == EdgeBVHCompactionMode::HostUploadRaw)
            for (size_t a = 0; a < 3; ++a) {
                m_plan.box_min[a][i] = m_raw.box_min[a][(size_t) r];
                m_plan.box_max[a][i] = m_raw.box_max[a][(size_t) r];
            }
        if (m_mode == EdgeBVHCompactionMode::GpuEmit)
            m_plan.preorder_map[i] = r;

        if (splits(r)) {
            m_plan.left_child[i] = emit(m_raw.left[(size_t) r], cursor, top);
            m_plan.right_child[i] = emit(m_raw.right[(size_t) r], cursor, top);
            if (top)
                m_top_internal.push_back(c);
            else if (m_mode == EdgeBVHCompactionMode::HostUploadExact)
                unite_children(c);
            return c;
        }

        m_plan.is_leaf[i] = 1;
        const int first = cursor.slot;
        collect_subtree_primitives(r, cursor);
        const int count = cursor.slot - first;
        m_plan.left_child[i] = ~first;
        m_plan.right_child[i] = count;
        for (int slot = first; slot < first + count; ++slot) {
            const size_t e = (size_t) m_plan.leaf_primitives[(size_t) slot];
            m_plan.primitive_leaf_node[e] = c;
            if (m_mode == EdgeBVHCompactionMode::HostUploadExact)
                for (size_t a = 0; a < 3; ++a) {
                    m_plan.box_min[a][i] = std::min(m_plan.box_min[a][i], m_edge_min[a][e]);
                    m_plan.box_max[a][i] = std::max(m_plan.box_max[a][i], m_edge_max[a][e]);
                }
        }
        if (m_mode == EdgeBVHCompactionMode::GpuEmit) {
            m_plan.leaf_begin[i] = first;
            m_plan.leaf_count[i] = count;
        }
        return c;
    }

    /// Writes the raw subtree's edges, left to right.
    void collect_subtree_primitives(int r, Cursor &cursor) {
        while (m_raw.leaf_flag[(size_t) r] <= 0) {
            collect_subtree_primitives(m_raw.left[(size_t) r], cursor);
            r = m_raw.right[(size_t) r];
        }
        m_plan.leaf_primitives[(size_t) cursor.slot++] = m_raw.leaf_primitive[(size_t) r];
    }

    void unite_children(int c) {
        const size_t i = (size_t) c, l = (size_t) m_plan.left_child[i],
                     r = (size_t) m_plan.right_child[i];
        for (size_t a = 0; a < 3; ++a) {
            m_plan.box_min[a][i] = std::min(m_plan.box_min[a][l], m_plan.box_min[a][r]);
            m_plan.box_max[a][i] = std::max(m_plan.box_max[a][l], m_plan.box_max[a][r]);
        }
    }

    const HostEdgeTree &m_raw;
    EdgeBVHCompactionMode m_mode;
    const HostComponentViews &m_edge_min, &m_edge_max;
    std::vector<int> m_leaves;
    int m_primitive_count;
    std::vector<int> m_subtrees;
    std::vector<int> m_sizes;
    std::unordered_map<int, size_t> m_subtree_index;
    std::vector<Cursor> m_starts;
    std::vector<int> m_top_internal; ///< internal nodes above the cut, in post-order
    CompactionPlan m_plan;
};

} // namespace

CompactionPlan plan_edge_bvh_compaction(const HostEdgeTree &raw, int primitive_count,
                                        EdgeBVHCompactionMode mode,
                                        const HostComponentViews &edge_min,
                                        const HostComponentViews &edge_max) {
    return Compactor(raw, primitive_count, mode, edge_min, edge_max).run();
}

} // namespace mivo
