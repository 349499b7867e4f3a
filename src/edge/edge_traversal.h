// One step of the edge hierarchy's traversal loops, for every query at once:
// pop a deferred node, cull it by a lower bound of its distance, test the
// edges of a leaf or descend into the nearer child and defer the farther
// one. The query's shape (a point, an unbounded ray, a segment) gives the
// bound and the edge distance; the keeper holds the nearest edge or the k
// nearest. The steps run inside a symbolic Dr.Jit loop; all arrays are
// detached and every gather is masked.
#pragma once

#include "edge/closest_point.h"
#include "edge/scene_edge.h"

#include <array>

namespace mivo {

/// Deferred nodes per query: the build keeps the root height below this.
inline constexpr uint32_t kTraversalStackDepth = SceneEdge::kMaxHeight + 1;
/// Most edges the k-nearest traversal keeps per query.
inline constexpr int kMaxNearestEdges = 16;

/// The deferred nodes of each query: a local array of 64 entries per lane
/// of the loop's kernel, initially -1. A loop variable: the loop reads and
/// replaces its Dr.Jit index.
class TraversalStack {
public:
    explicit TraversalStack(size_t queries);
    ~TraversalStack() { jit_var_dec_ref(m_index); }
    TraversalStack(const TraversalStack &) = delete;
    TraversalStack &operator=(const TraversalStack &) = delete;

    uint32_t index() const { return m_index; }
    /// Takes a new reference to `index` in place of the current one.
    void set_index(uint32_t index);

    /// Entry `depth` where `mask` holds, 0 elsewhere.
    Int read(const Int &depth, const Bool &mask) const;
    /// Writes entry `depth` where `mask` holds.
    void write(const Int &depth, const Int &node, const Bool &mask);

private:
    uint32_t m_index = 0;
};

/// Where `mask` holds and the stack is not empty: the top entry, removed;
/// -1 elsewhere.
Int pop_traversal_stack(const TraversalStack &stack, Int &stack_size, const Bool &mask);
/// Where `mask` holds: `node` pushed onto the stack.
void push_traversal_stack(TraversalStack &stack, Int &stack_size, const Int &node,
                          const Bool &mask);

/// Where each query is: the node to visit next (negative: pop next) and
/// the number of nodes on its stack.
struct TraversalLanes {
    Int node;
    Int stack_size;

    Bool running() const { return node >= 0 || stack_size > 0; }
};

// --- Query shapes: a lower bound of the squared distance to a box and the
// squared distance to an edge s + [0, 1] v -------------------------------------

struct PointQuery {
    Array3f p;

    Float bound(const Array3f &lo, const Array3f &hi) const;
    Float distance(const Array3f &s, const Array3f &v) const;
};

/// Rays o + s d, s >= 0 (d of unit length, as the scene passes them).
struct InfiniteRayQuery {
    Array3f o, d;

    Float bound(const Array3f &lo, const Array3f &hi) const;
    Float distance(const Array3f &s, const Array3f &v) const;
};

/// Segments o + s D, s in [0, 1].
struct FiniteRayQuery {
    Array3f o, D;

    Float bound(const Array3f &lo, const Array3f &hi) const;
    Float distance(const Array3f &s, const Array3f &v) const;
};

// --- Keepers: what a traversal keeps of the edges it tests ----------------------

/// The nearest edge so far.
struct NearestKeeper {
    Int best_edge;
    Float best_key; ///< squared distance

    explicit NearestKeeper(size_t n)
        : best_edge(dr::full<Int>(-1, n)), best_key(dr::full<Float>(dr::Infinity<float>, n)) {}

    /// Nodes farther than this cannot hold a nearer edge.
    const Float &threshold() const { return best_key; }
    /// Keeps edge e where `mask` holds and it is strictly nearer.
    void offer(const Bool &mask, const Float &key, const Int &e);
    /// Calls `f` on each loop variable: the key, then the edge.
    template <typename F>
    void for_each_variable(F &&f) {
        f(best_key);
        f(best_edge);
    }
};

/// The k nearest edges so far, ascending; empty slots (+inf, -1) last.
struct TopKKeeper {
    int k;
    std::array<Float, kMaxNearestEdges> slot_key;
    std::array<Int, kMaxNearestEdges> slot_edge;

    TopKKeeper(size_t n, int k);

    /// The k-th key: nodes farther than this cannot hold one of the k nearest.
    const Float &threshold() const { return slot_key[(size_t) k - 1]; }
    /// Inserts edge e where `mask` holds and it is strictly nearer than the
    /// k-th, after the slots of equal keys.
    void offer(const Bool &mask, const Float &key, const Int &e);
    /// Calls `f` on each loop variable: the keys of the k slots in use,
    /// then their edges (the other slots never change).
    template <typename F>
    void for_each_variable(F &&f) {
        for (size_t j = 0; j < (size_t) k; ++j)
            f(slot_key[j]);
        for (size_t j = 0; j < (size_t) k; ++j)
            f(slot_edge[j]);
    }
};

/// One traversal step of every query of `lanes` against `bvh`.
template <typename Query, typename Keeper>
void traversal_step(const SceneEdge &bvh, const Query &query, Keeper &keeper, TraversalLanes &lanes,
                    TraversalStack &stack);

// The four loops' steps.
inline void nearest_edge_point_step(const SceneEdge &bvh, const PointQuery &q, NearestKeeper &k,
                                    TraversalLanes &lanes, TraversalStack &stack) {
    traversal_step(bvh, q, k, lanes, stack);
}
inline void nearest_edges_point_step(const SceneEdge &bvh, const PointQuery &q, TopKKeeper &k,
                                     TraversalLanes &lanes, TraversalStack &stack) {
    traversal_step(bvh, q, k, lanes, stack);
}
inline void nearest_edge_infinite_ray_step(const SceneEdge &bvh, const InfiniteRayQuery &q,
                                           NearestKeeper &k, TraversalLanes &lanes,
                                           TraversalStack &stack) {
    traversal_step(bvh, q, k, lanes, stack);
}
inline void nearest_edge_finite_ray_step(const SceneEdge &bvh, const FiniteRayQuery &q,
                                         NearestKeeper &k, TraversalLanes &lanes,
                                         TraversalStack &stack) {
    traversal_step(bvh, q, k, lanes, stack);
}

} // namespace mivo
