// Host drivers of the OptiX edge queries: nearest edge to points and rays and
// the k nearest edges to points, one launch per search-radius stage over the
// lanes that earlier stages left unresolved, then an unbounded stage. Ray
// stages trace the structure of their radius; point stages search the one
// over the edges' own boxes with the CPU's point query, their radius bounding
// the answers.
#include "edge/scene_edge_optix.h"

#include "edge/edge_optix_state.h"
#include "edge/query_lanes.h"
#include "launch/settings.h"
#include "launch/native_arrays.h"

#include <mivo/require.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace mivo {

namespace {

constexpr float kInfinity = dr::Infinity<float>;

/// Whether the point and top-k queries stop launching once every lane is
/// resolved (MIVO_EDGE_OPTIX_STAGE_EARLY_EXIT, on unless exactly "0"); read
/// once per process.
bool edge_optix_stage_early_exit() {
    static const bool on = env_switch_not_zero(std::getenv("MIVO_EDGE_OPTIX_STAGE_EARLY_EXIT"));
    return on;
}

/// Detached, evaluated query arrays of `n` lanes each.
struct QueryLanes {
    Array3f origin;
    Array3f direction;
    Float tmax;
    Bool active;

    void write(EdgeQueryLaunchParams &p) const {
        p.query_x = origin.x().data();
        p.query_y = origin.y().data();
        p.query_z = origin.z().data();
        if (dr::width(direction.x()) > 0) {
            p.direction_x = direction.x().data();
            p.direction_y = direction.y().data();
            p.direction_z = direction.z().data();
            p.tmax = tmax.data();
        }
        p.query_count = (uint32_t) dr::width(active);
    }
};

} // namespace

int64_t SceneEdgeOptix::active_edge_count() const {
    if (!m_active_edge_count)
        m_active_edge_count = m_edge_count > 0 ? (int64_t) dr::count(m_edge_mask).entry(0) : 0;
    return *m_active_edge_count;
}

namespace {

/// The launches of one query: a record per stage over the object's geometry.
class StageRunner {
public:
    StageRunner(const SceneEdgeOptix &edges, EdgeQuery query, const QueryLanes &lanes)
        : m_edges(edges), m_query(query), m_lanes(lanes), m_start(edges.edge_start()),
          m_vector(edges.edge_vector()), m_mask(edges.edge_mask()),
          m_point_handle(query == EdgeQuery::Ray ? 0 : edges.point_query_handle()) {
        if (dr::schedule(m_start, m_vector, m_mask, m_lanes.origin, m_lanes.direction, m_lanes.tmax,
                         m_lanes.active))
            dr::eval();
    }

    /// One stage per structure, then the unbounded stage.
    size_t stage_count() const { return m_edges.state().gases.size() + 1; }
    bool is_unbounded(size_t stage) const { return stage + 1 == stage_count(); }

    /// Launches `stage` over the lanes of `pending`; `fill` writes the outputs.
    template <typename Fill>
    void launch(size_t stage, Bool &pending, int k, Fill &&fill) const {
        const std::vector<EdgeOptixState::Gas> &gases = m_edges.state().gases;
        EdgeQueryLaunchParams p;
        std::memset(&p, 0, sizeof(p));
        // The unbounded stage traces nothing; a handle marks it as searchable.
        if (is_unbounded(stage))
            p.handle = gases.back().handle;
        else
            p.handle = m_point_handle ? m_point_handle : gases[stage].handle;
        p.radius = is_unbounded(stage) ? kInfinity : gases[stage].radius;
        const float **start[3] = { &p.edge_start_x, &p.edge_start_y, &p.edge_start_z };
        const float **vector[3] = { &p.edge_vector_x, &p.edge_vector_y, &p.edge_vector_z };
        for (size_t a = 0; a < 3; ++a) {
            *start[a] = m_start[a].data();
            *vector[a] = m_vector[a].data();
        }
        p.edge_mask = mask_address(m_mask);
        p.edge_count = (uint32_t) m_edges.edge_count();
        m_lanes.write(p);
        p.active = mask_address(pending);
        p.k = (uint32_t) k;
        fill(p);
        m_edges.launch(m_query, p);
    }

private:
    const SceneEdgeOptix &m_edges;
    EdgeQuery m_query;
    const QueryLanes &m_lanes;
    Array3f m_start, m_vector;
    Bool m_mask;
    OptixTraversableHandle m_point_handle; ///< 0 for rays
};

/// Results of a nearest-edge stage, one entry per lane.
struct StageNearest {
    Int edge;
    Float distance, ray_t, edge_t;

    explicit StageNearest(size_t n)
        : edge(native_output<Int>(n)), distance(native_output<Float>(n)),
          edge_t(native_output<Float>(n)) {}

    void write(EdgeQueryLaunchParams &p, bool with_ray_t) {
        p.out_edge = edge.data();
        p.out_distance = distance.data();
        p.out_edge_t = edge_t.data();
        if (with_ray_t) {
            ray_t = native_output<Float>(dr::width(edge));
            p.out_ray_t = ray_t.data();
        }
    }
};

/// The stages of a point or ray query: each resolves the pending lanes
/// for which it finds an edge.
ClosestEdgeCandidate run_nearest(const SceneEdgeOptix &edges, EdgeQuery query,
                                 const QueryLanes &lanes, bool early_exit, bool has_active_edges) {
    const size_t n = dr::width(lanes.active);
    ClosestEdgeCandidate result = no_edge_candidates(n);
    StageRunner runner(edges, query, lanes);
    Bool pending = lanes.active;
    for (size_t stage = 0; stage < runner.stage_count(); ++stage) {
        const bool unbounded = runner.is_unbounded(stage);
        if (unbounded && !has_active_edges)
            break;
        if ((stage > 0 && early_exit) || unbounded) {
            if (!dr::any(pending))
                break;
        }
        StageNearest out(n);
        runner.launch(stage, pending, 0,
                      [&](EdgeQueryLaunchParams &p) { out.write(p, query == EdgeQuery::Ray); });
        const Bool found = out.edge >= 0;
        result.edge = dr::select(found, out.edge, result.edge);
        result.key = dr::select(found, out.distance, result.key);
        pending = pending && !found;
    }
    return result;
}

/// The course of the point and ray queries; `make_lanes(n, message)` takes
/// the detached query arrays.
template <bool Detached, typename Origin, typename MakeLanes>
ClosestEdgeCandidate nearest_edge_query(const SceneEdgeOptix &edges, const char *method,
                                        EdgeQuery query, const Origin &origin,
                                        BoolT<Detached> &active, bool early_exit,
                                        MakeLanes &&make_lanes) {
    require(edges.is_built(), std::string(method) + ": GAS is not built.");
    const std::string message = lane_message(method);
    const size_t n = point_lanes(origin, message);
    ClosestEdgeCandidate result = no_edge_candidates(n);
    if (edges.edge_count() == 0 || n == 0) {
        clear_lanes<Detached>(active);
        return result;
    }
    const QueryLanes lanes = make_lanes(n, message);
    if (!dr::any(lanes.active))
        return result;
    result = run_nearest(edges, query, lanes, early_exit, edges.active_edge_count() > 0);
    narrow_lanes<Detached>(active, result.edge >= 0);
    return result;
}

} // namespace

template <bool Detached>
ClosestEdgeCandidate SceneEdgeOptix::nearest_edge(const Array3fT<Detached> &points,
                                                  BoolT<Detached> &active) const {
    return nearest_edge_query<Detached>(
        *this, "SceneEdgeOptix::nearest_edge(point)", EdgeQuery::Point, points, active,
        edge_optix_stage_early_exit(), [&](size_t n, const std::string &message) {
            return QueryLanes{ query_array(points, n, message), Array3f(), Float(),
                               query_array(active, n, message) };
        });
}

template <bool Detached>
ClosestEdgeCandidate SceneEdgeOptix::nearest_edge(const RaysT<Detached> &rays,
                                                  BoolT<Detached> &active) const {
    // Rays run every stage: a later one answers only the lanes that no
    // earlier one resolved, so the results are the same.
    return nearest_edge_query<Detached>(
        *this, "SceneEdgeOptix::nearest_edge(ray)", EdgeQuery::Ray, rays.o, active, false,
        [&](size_t n, const std::string &message) {
            return QueryLanes{ query_array(rays.o, n, message), query_array(rays.d, n, message),
                               query_array(rays.tmax, n, message),
                               query_array(active, n, message) };
        });
}

template <bool Detached>
ClosestEdgeTopKCandidate SceneEdgeOptix::nearest_edges(const Array3fT<Detached> &points, int k,
                                                       BoolT<Detached> &active) const {
    constexpr const char *method = "SceneEdgeOptix::nearest_edges(point)";
    require(m_built, std::string(method) + ": GAS is not built.");
    require(k >= 1, std::string(method) + ": k must be positive.");
    require(k <= kEdgeQueryMaxK, std::string(method) + ": k must be <= 16.");
    const std::string message = lane_message(method);
    const size_t n = point_lanes(points, message);
    const uint64_t slots = (uint64_t) n * (uint64_t) k;
    require(slots <= (uint64_t) std::numeric_limits<int32_t>::max(),
            std::string(method) + ": query count times k exceeds the 32-bit range.");
    ClosestEdgeTopKCandidate result;
    result.query_count = (int32_t) n;
    result.k = k;
    result.valid = dr::full<Bool>(false, slots);
    result.edge = dr::full<Int>(-1, slots);
    result.distance = dr::full<Float>(kInfinity, slots);
    if (m_edge_count == 0 || n == 0) {
        clear_lanes<Detached>(active);
        return result;
    }
    QueryLanes lanes{ query_array(points, n, message), Array3f(), Float(),
                      query_array(active, n, message) };
    if (!dr::any(lanes.active))
        return result;

    const UInt query_of_slot = dr::arange<UInt>((uint32_t) slots) / (uint32_t) k;
    const UInt first_slot = dr::arange<UInt>((uint32_t) n) * (uint32_t) k;
    const bool early_exit = edge_optix_stage_early_exit();
    StageRunner runner(*this, EdgeQuery::TopK, lanes);
    Bool pending = lanes.active;
    for (size_t stage = 0; stage < runner.stage_count(); ++stage) {
        if (runner.is_unbounded(stage)) {
            // Lanes that already hold every active edge are complete.
            const int64_t active_edges = active_edge_count();
            if (active_edges == 0)
                break;
            if (active_edges < k)
                pending = pending &&
                          !dr::gather<Bool>(result.valid,
                                            first_slot + (uint32_t) (active_edges - 1), pending);
            if (!dr::any(pending))
                break;
        } else if (stage > 0 && early_exit && !dr::any(pending)) {
            break;
        }
        Bool valid = native_output<Bool>(slots);
        Int edge = native_output<Int>(slots);
        Float distance = native_output<Float>(slots), edge_t = native_output<Float>(slots);
        runner.launch(stage, pending, k, [&](EdgeQueryLaunchParams &p) {
            p.out_found = output_address(valid);
            p.out_edge = edge.data();
            p.out_distance = distance.data();
            p.out_edge_t = edge_t.data();
        });
        // The whole row of a pending lane is replaced by the stage's row.
        const Bool slot_pending = dr::gather<Bool>(pending, query_of_slot);
        result.valid = dr::select(slot_pending, valid, result.valid);
        result.edge = dr::select(slot_pending, edge, result.edge);
        result.distance = dr::select(slot_pending, distance, result.distance);
        const Bool done = dr::gather<Bool>(valid, first_slot + (uint32_t) (k - 1), pending);
        pending = pending && !done;
    }
    narrow_lanes<Detached>(active, dr::gather<Bool>(result.valid, first_slot, lanes.active));
    return result;
}

#define MIVO_INSTANTIATE_EDGE_OPTIX_QUERIES(D)                                                     \
    template ClosestEdgeCandidate SceneEdgeOptix::nearest_edge<D>(const Array3fT<D> &, BoolT<D> &) \
        const;                                                                                     \
    template ClosestEdgeCandidate SceneEdgeOptix::nearest_edge<D>(const RaysT<D> &, BoolT<D> &)    \
        const;                                                                                     \
    template ClosestEdgeTopKCandidate SceneEdgeOptix::nearest_edges<D>(const Array3fT<D> &, int,   \
                                                                       BoolT<D> &) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_EDGE_OPTIX_QUERIES)

} // namespace mivo
