// Query drivers of the edge hierarchy: the nearest edge to points and rays
// and the k nearest edges to points, each a Dr.Jit loop of traversal steps
// over all queries at once.
#include "edge/edge_traversal.h"
#include "edge/query_lanes.h"
#include "edge/scene_edge.h"

#include <mivo/require.h>

#include <drjit/extra.h>
#include <drjit/morton.h>

#include <limits>
#include <string>

namespace mivo {

namespace {

/// Bits per axis of the cells by which queries are ordered.
constexpr uint32_t kOrderBits = 6;

/// A permutation of `points` that lists them cell by cell along a Morton
/// curve over the hierarchy's box (a counting sort): lanes that run side by
/// side then visit the same nodes, which the caches and the vector units
/// reward.
UInt coherent_order(const SceneEdge &bvh, const Array3f &points) {
    // The root node's box (index 0) sets the grid, so every query is binned relative to the whole
    // hierarchy.
    const Bool root = true;
    const Array3f lo = bvh.gather_node_bbox_min(Int(0), root),
                  extent = bvh.gather_node_bbox_max(Int(0), root) - lo;
    const float cells = (float) ((1u << kOrderBits) - 1);
    dr::Array<UInt, 3> q;
    for (size_t k = 0; k < 3; ++k) {
        // A flat axis (extent 0) divides by 1 instead, which sends every point to cell 0 on that
        // axis rather than dividing by zero.
        const Float t = (points[k] - lo[k]) / dr::select(extent[k] > 0.f, extent[k], 1.f);
        // Clamps t to [0, 1] before scaling, so points outside the box land in the border cells
        // and each coordinate is an integer from 0 to 63; a NaN t fails t > 0 and also maps to 0.
        q[k] = UInt(dr::select(t > 0.f, dr::minimum(t, 1.f), 0.f) * cells);
    }
    const UInt cell = dr::morton_encode(q);
    // One counter per possible Morton code: three 6-bit coordinates give 2^18 cells, so every code
    // indexes a valid counter.
    UInt counts = dr::zeros<UInt>(1u << (3 * kOrderBits));
    // scatter_inc returns each point's count before its own increment, which is its rank among the
    // points of its cell.
    UInt rank = dr::scatter_inc(counts, cell);
    dr::eval(rank); // also completes the counts
    // The exclusive prefix sum gives each cell's first position, and adding the rank makes every
    // position unique in [0, n). Example: cells 5, 2, 5 give counts[2] = 1 and counts[5] = 2, so
    // cell 2 starts at 0 and cell 5 at 1. With ranks 0, 0, 1 the positions are 1, 0, 2 and the
    // order is [1, 0, 2].
    const UInt position = dr::gather<UInt>(dr::prefix_sum(counts, true), cell) + rank;
    const uint32_t n = (uint32_t) dr::width(points.x());
    UInt order = dr::empty<UInt>(n);
    dr::scatter(order, dr::arange<UInt>(n), position);
    return order;
}

// The take overloads reorder a query's arrays by the lane permutation, so lane i of the loop reads
// query i[i].
PointQuery take(const PointQuery &q, const UInt &i) {
    return { dr::gather<Array3f>(q.p, i) };
}
InfiniteRayQuery take(const InfiniteRayQuery &q, const UInt &i) {
    return { dr::gather<Array3f>(q.o, i), dr::gather<Array3f>(q.d, i) };
}
FiniteRayQuery take(const FiniteRayQuery &q, const UInt &i) {
    return { dr::gather<Array3f>(q.o, i), dr::gather<Array3f>(q.D, i) };
}

// The anchor is the point by which a query is ordered: the point itself, or the ray's origin.
const Array3f &anchor(const PointQuery &q) {
    return q.p;
}
const Array3f &anchor(const InfiniteRayQuery &q) {
    return q.o;
}
const Array3f &anchor(const FiniteRayQuery &q) {
    return q.o;
}

/// The state of one traversal loop and the callbacks through which Dr.Jit
/// runs it: the loop variables are the node, the stack size, the stack and
/// the keeper's arrays, in this order; the query and the hierarchy are fixed.
template <typename Query, typename Keeper, typename Step>
struct TraversalLoop {
    const SceneEdge &bvh;
    Query query;
    Step step;
    TraversalLanes lanes;
    TraversalStack stack;
    Keeper keeper;
    // Holds the loop condition between condition() and Dr.Jit's use of its index, so the variable
    // stays alive after condition() returns.
    Bool running;

    static TraversalLoop &of(void *payload) { return *static_cast<TraversalLoop *>(payload); }

    /// Appends a new reference to each loop variable's index.
    static void read(void *payload, drjit::vector<uint64_t> &indices) {
        TraversalLoop &s = of(payload);
        auto append = [&](uint32_t index) {
            jit_var_inc_ref(index);
            indices.push_back(index);
        };
        // The order here (node, stack size, stack, keeper) must match write() exactly, since
        // write() reassigns by position.
        append(s.lanes.node.index());
        append(s.lanes.stack_size.index());
        append(s.stack.index());
        s.keeper.for_each_variable([&](const auto &x) { append(x.index()); });
    }
    /// Takes the indices Dr.Jit hands back, in the order of `read`.
    static void write(void *payload, const drjit::vector<uint64_t> &indices, bool) {
        TraversalLoop &s = of(payload);
        size_t i = 0;
        auto assign = [&](auto &x) {
            x = std::decay_t<decltype(x)>::borrow((uint32_t) indices[i++]);
        };
        assign(s.lanes.node);
        assign(s.lanes.stack_size);
        // The stack is given its index directly rather than through borrow().
        s.stack.set_index((uint32_t) indices[i++]);
        s.keeper.for_each_variable(assign);
    }
    static uint32_t condition(void *payload) {
        TraversalLoop &s = of(payload);
        s.running = s.lanes.running();
        return s.running.index();
    }
    static void body(void *payload) {
        TraversalLoop &s = of(payload);
        s.step(s.bvh, s.query, s.keeper, s.lanes, s.stack);
    }
    /// The state lives on the caller's stack and ends with the call.
    static void release(void *) {}
};

/// Runs `step` as the symbolic loop `name` over the queries of `active`, in
/// a coherent order; `finish(keeper, query ids)` receives the result. Each
/// query runs until its node is -1 and its stack empty, inside one kernel.
template <typename Query, typename Keeper, typename MakeKeeper, typename Step, typename Finish>
void run_traversal(const char *name, const SceneEdge &bvh, const Query &queries, const Bool &active,
                   MakeKeeper make_keeper, Step step, Finish finish) {
    // Indices of the active query lanes. An empty set returns at once without calling finish, so
    // the caller's defaults stand.
    UInt id = dr::compress(active);
    const size_t m = dr::width(id);
    if (m == 0)
        return;
    // Permutes the active ids into cell order. Afterwards lane j of the loop works on query id[j],
    // which is how finish maps results back.
    id = dr::gather<UInt>(id, coherent_order(bvh, dr::gather<Array3f>(anchor(queries), id)));
    // Every lane starts at node 0 with an empty stack.
    TraversalLoop<Query, Keeper, Step> loop{ bvh,
                                             take(queries, id),
                                             step,
                                             { dr::zeros<Int>(m), dr::zeros<Int>(m) },
                                             TraversalStack(m),
                                             make_keeper(m),
                                             Bool() };
    using Loop = decltype(loop);
    ad_loop(kBackend, 1, 0, 0, name, &loop, Loop::read, Loop::write, Loop::condition, Loop::body,
            Loop::release, false);
    // The keeper's arrays are in loop-lane order. finish scatters them through id back to query
    // positions.
    finish(loop.keeper, id);
}

/// Runs the nearest-edge loop `name` and returns its candidates for all queries.
template <typename Query, typename Step>
ClosestEdgeCandidate nearest_edge_loop(const char *name, const SceneEdge &bvh, const Query &queries,
                                       const Bool &active, Step step) {
    // Lanes that are inactive or skipped keep these default candidates.
    ClosestEdgeCandidate result = no_edge_candidates(dr::width(active));
    // Returns before any launch when there are no edges, when the mask lets none through, or when
    // no lane is active.
    if (bvh.primitive_count == 0 || bvh.active_edge_count == 0 || !dr::any(active))
        return result;
    run_traversal<Query, NearestKeeper>(
        name, bvh, queries, active, [](size_t m) { return NearestKeeper(m); }, step,
        [&](const NearestKeeper &keeper, const UInt &id) {
            dr::scatter(result.edge, keeper.best_edge, id);
            dr::scatter(result.key, keeper.best_key, id);
        });
    // Evaluates the scattered results here, so callers receive finished arrays rather than pending
    // scatters.
    dr::eval(result.edge, result.key);
    return result;
}

std::string method_message(const char *method, const char *text) {
    return std::string(method) + ": " + text;
}

} // namespace

// --- Detached loops --------------------------------------------------------------------

ClosestEdgeCandidate SceneEdge::nearest_edge_point_detached(const Array3f &points,
                                                            const Bool &active) const {
    // The string names the symbolic loop for Dr.Jit. Each detached entry point pairs one query
    // kind with its traversal step.
    return nearest_edge_loop("nearest_edge_point_bvh", *this, PointQuery{ points }, active,
                             nearest_edge_point_step);
}

ClosestEdgeCandidate SceneEdge::nearest_edge_finite_ray_detached(const Array3f &origins,
                                                                 const Array3f &segments,
                                                                 const Bool &active) const {
    // Finite rays are carried as origin plus segment (end minus origin), not as a direction with
    // tmax.
    return nearest_edge_loop("nearest_edge_finite_ray_bvh", *this,
                             FiniteRayQuery{ origins, segments }, active,
                             nearest_edge_finite_ray_step);
}

ClosestEdgeCandidate SceneEdge::nearest_edge_infinite_ray_detached(const Array3f &origins,
                                                                   const Array3f &directions,
                                                                   const Bool &active) const {
    return nearest_edge_loop("nearest_edge_infinite_ray_bvh", *this,
                             InfiniteRayQuery{ origins, directions }, active,
                             nearest_edge_infinite_ray_step);
}

ClosestEdgeTopKCandidate SceneEdge::nearest_edges_point_detached(const Array3f &points, int k,
                                                                 const Bool &active) const {
    // Results are query-major: query i owns slots i*k to i*k + k - 1.
    const size_t n = dr::width(active), slots = n * (size_t) k;
    ClosestEdgeTopKCandidate result;
    result.query_count = (int32_t) n;
    result.k = k;
    // Slots default to invalid, edge -1 and an infinite distance. A query that finds fewer than k
    // edges keeps these defaults in its trailing slots.
    result.valid = dr::full<Bool>(false, slots);
    result.edge = dr::full<Int>(-1, slots);
    result.distance = dr::full<Float>(dr::Infinity<float>, slots);
    if (primitive_count == 0 || active_edge_count == 0 || !dr::any(active))
        return result;
    run_traversal<PointQuery, TopKKeeper>(
        "nearest_edges_point_bvh", *this, PointQuery{ points }, active,
        [k](size_t m) { return TopKKeeper(m, k); }, nearest_edges_point_step,
        [&](const TopKKeeper &keeper, const UInt &id) {
            for (size_t j = 0; j < (size_t) k; ++j) {
                const Bool found = keeper.slot_edge[j] >= 0;
                // Example: k = 3, query 5, j = 1 gives slot 5*3 + 1 = 16.
                const UInt slot = dr::fmadd(id, (uint32_t) k, (uint32_t) j);
                // Only slots whose keeper entry holds an edge (index >= 0) are written, so the
                // defaults survive everywhere else.
                dr::scatter(result.edge, keeper.slot_edge[j], slot, found);
                dr::scatter(result.distance, keeper.slot_key[j], slot, found);
                dr::scatter(result.valid, Bool(true), slot, found);
            }
        });
    dr::eval(result.valid, result.edge, result.distance);
    return result;
}

// --- Wrappers --------------------------------------------------------------------------

template <bool Detached>
ClosestEdgeCandidate SceneEdge::nearest_edge(const Array3fT<Detached> &points,
                                             BoolT<Detached> &active) const {
    constexpr const char *method = "SceneEdge::nearest_edge(point)";
    require(built, method_message(method, "BVH is not built."));
    const std::string message = lane_message(method);
    // point_lanes fixes the lane count n from the points. Every other input is fetched through
    // query_array against that n.
    const size_t n = point_lanes(points, message);
    // Without edges every lane is cleared and no traversal runs.
    if (primitive_count == 0) {
        clear_lanes<Detached>(active);
        return no_edge_candidates(n);
    }
    ClosestEdgeCandidate result = nearest_edge_point_detached(query_array(points, n, message),
                                                              query_array(active, n, message));
    // active keeps only the lanes that received an edge.
    narrow_lanes<Detached>(active, result.edge >= 0);
    return result;
}

template <bool Detached>
ClosestEdgeCandidate SceneEdge::nearest_edge(const RaysT<Detached> &rays,
                                             BoolT<Detached> &active) const {
    constexpr const char *method = "SceneEdge::nearest_edge(ray)";
    require(built, method_message(method, "BVH is not built."));
    const std::string message = lane_message(method);
    const size_t n = point_lanes(rays.o, message);
    ClosestEdgeCandidate result = no_edge_candidates(n);
    if (primitive_count == 0) {
        clear_lanes<Detached>(active);
        return result;
    }
    const Bool lanes = query_array(active, n, message);
    if (!dr::any(lanes))
        return result;
    const Array3f o = query_array(rays.o, n, message), d = query_array(rays.d, n, message);
    const Float tmax = query_array(rays.tmax, n, message);
    // NaN and infinite tmax make unbounded rays.
    const Bool bounded = dr::abs(tmax) < dr::Infinity<float>;
    // Splits the active lanes into two disjoint sets, one per traversal kind; each lane is
    // answered by at most one of the two loops.
    const Bool finite = lanes && bounded, unbounded = lanes && !bounded;
    // Copies a candidate only under its own mask, so one pass cannot overwrite lanes answered by
    // the other pass, and lanes in neither set keep -1.
    auto merge = [&](const Bool &mask, const ClosestEdgeCandidate &c) {
        result.edge = dr::select(mask, c.edge, result.edge);
        result.key = dr::select(mask, c.key, result.key);
    };
    if (dr::any(finite))
        merge(finite, nearest_edge_finite_ray_detached(o, d * tmax, finite));
    if (dr::any(unbounded))
        merge(unbounded, nearest_edge_infinite_ray_detached(o, d, unbounded));
    narrow_lanes<Detached>(active, result.edge >= 0);
    return result;
}

template <bool Detached>
ClosestEdgeTopKCandidate SceneEdge::nearest_edges(const Array3fT<Detached> &points, int k,
                                                  BoolT<Detached> &active) const {
    constexpr const char *method = "SceneEdge::nearest_edges(point)";
    require(built, method_message(method, "BVH is not built."));
    require(k >= 1, method_message(method, "k must be positive."));
    require(k <= kMaxNearestEdges, method_message(method, "k must be <= 16."));
    const std::string message = lane_message(method);
    const size_t n = point_lanes(points, message);
    // Checked because slot indices and query_count are 32-bit. Example: 200 million queries with k
    // = 16 need 3.2 billion slots and fail this check.
    require((uint64_t) n * (uint64_t) k <= (uint64_t) std::numeric_limits<int32_t>::max(),
            method_message(method, "query count times k exceeds the 32-bit range."));
    // With no edges the active mask is never fetched: all-false lanes make the detached call
    // return its defaults at once.
    const Bool lanes = primitive_count > 0 ? query_array(active, n, message) : dr::zeros<Bool>(n);
    ClosestEdgeTopKCandidate result =
        nearest_edges_point_detached(query_array(points, n, message), k, lanes);
    if (primitive_count == 0) {
        clear_lanes<Detached>(active);
        return result;
    }
    // Each lane's first slot (index i*k) is valid exactly when that query found an edge. The
    // gather is masked by lanes, so inactive lanes read false.
    narrow_lanes<Detached>(
        active,
        dr::gather<Bool>(result.valid, dr::arange<UInt>((uint32_t) n) * (uint32_t) k, lanes));
    return result;
}

// Defined in this source file, the templates are emitted only for the flavours listed here; other
// files link against these instantiations.
#define MIVO_INSTANTIATE_SCENE_EDGE_QUERIES(D)                                                     \
    template ClosestEdgeCandidate SceneEdge::nearest_edge<D>(const Array3fT<D> &, BoolT<D> &)      \
        const;                                                                                     \
    template ClosestEdgeCandidate SceneEdge::nearest_edge<D>(const RaysT<D> &, BoolT<D> &) const;  \
    template ClosestEdgeTopKCandidate SceneEdge::nearest_edges<D>(const Array3fT<D> &, int,        \
                                                                  BoolT<D> &) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_SCENE_EDGE_QUERIES)

} // namespace mivo
