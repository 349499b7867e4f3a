// The scene's nearest-edge queries for points, rays and the k nearest edges,
// in both flavours. The edge index only chooses the edges; every distance
// and closest point is recomputed here from the scene's global edge table.
#include <mivo/require.h>
#include <mivo/scene.h>

#include "edge/closest_point.h"
#include "edge/query_lanes.h"
#include "edge/edge_index.h"
#include "launch/result_size.h"
#include "platform/optix.h"

#include <limits>
#include <string>

namespace mivo {

namespace {

constexpr float kInfinity = dr::Infinity<float>;

std::string width_message(const std::string &method, const char *arrays) {
    return method + ": " + arrays + " must have the same width (or width 1).";
}

/// Refuses searched lanes with a coordinate beyond the traceable range: the
/// squared distances of every edge backend overflow far beyond it, which
/// would report such a query as finding no edge.
void require_within_range(const Array3f &p, const Bool &search, const std::string &method,
                          const char *what) {
    const Bool far = search && dr::any(dr::abs(p) > kTraceableCoordinate);
    require(!dr::any(far), method + ": " + what + " must be at most 1e18 in magnitude.");
}

/// Whether the segment o + [0, length] unit ends beyond the projection onto
/// its line of every point within the traceable range, where all geometry
/// lies: it then has the nearest edge of the half-line, which is searched
/// instead. Its squared length could overflow otherwise (a tmax of 1e30).
Bool reaches_past_geometry(const Array3f &o, const Array3f &unit, const Float &length) {
    const Float farthest = kTraceableCoordinate * (dr::abs(unit.x()) + dr::abs(unit.y()) +
                                                   dr::abs(unit.z())) -
                           closest::dot(o, unit);
    return length >= farthest;
}

/// The detached value of an array of either flavour, with `n` entries.
template <typename T>
auto plain_lanes(const T &x, size_t n) {
    return broadcast_to(dr::detach<false>(x), n);
}

/// `p` with `n` entries per component, differentiably: a single entry is
/// spread by adding zeros, so that its derivative sums over the lanes.
template <typename Vector>
Vector widen(const Vector &p, size_t n) {
    using F = dr::value_t<Vector>;
    Vector r = p;
    for (size_t k = 0; k < 3; ++k)
        if (dr::width(r[k]) != n)
            r[k] = r[k] + dr::zeros<F>(n);
    return r;
}

/// sqrt(d2), with a zero derivative where d2 is 0 (the square root's is infinite there).
template <typename F>
F distance_from_squared(const F &d2) {
    const auto positive = closest::decide<F>(dr::detach<false>(d2) > 0.f);
    return dr::select(positive, dr::sqrt(dr::select(positive, d2, F(1.f))), F(0.f));
}

/// What the queries gather per chosen edge, in the query's flavour.
template <bool Detached>
struct ChosenEdges {
    IntT<Detached> global_id, shape_id, local_id;
    BoolT<Detached> is_boundary;
    Array3fT<Detached> start, vector;
};

/// Gathers the chosen global edges `g` where `found` holds (0 and -1 elsewhere):
/// the differentiable flavour reads start and vector differentiably.
template <bool Detached>
ChosenEdges<Detached> gather_chosen_edges(const SecondaryEdgeInfoData<FloatAD> &edges,
                                          const Int &shape_ids, const Int &local_ids, const Int &g,
                                          const Bool &found) {
    const UInt index(g);
    ChosenEdges<Detached> c;
    c.global_id = IntT<Detached>(dr::select(found, g, -1));
    c.shape_id = IntT<Detached>(dr::select(found, dr::gather<Int>(shape_ids, index, found), -1));
    c.local_id = IntT<Detached>(dr::select(found, dr::gather<Int>(local_ids, index, found), -1));
    c.is_boundary =
        BoolT<Detached>(dr::gather<Bool>(dr::detach<false>(edges.is_boundary), index, found));
    if constexpr (Detached) {
        c.start = dr::gather<Array3f>(dr::detach<false>(edges.start), index, found);
        c.vector = dr::gather<Array3f>(dr::detach<false>(edges.edge), index, found);
    } else {
        const Diff::UInt index_ad(index);
        const BoolAD found_ad(found);
        c.start = dr::gather<Array3fAD>(edges.start, index_ad, found_ad);
        c.vector = dr::gather<Array3fAD>(edges.edge, index_ad, found_ad);
    }
    return c;
}

/// `n` lanes without an edge.
template <typename F>
NearestPointEdgeData<F> no_point_edges(size_t n) {
    using V = dr::Array<F, 3>;
    NearestPointEdgeData<F> r;
    r.distance = dr::full<F>(kInfinity, n);
    r.point = r.edge_point = dr::zeros<V>(n);
    r.edge_t = dr::zeros<F>(n);
    r.shape_id = r.edge_id = r.global_edge_id = dr::full<dr::int32_array_t<F>>(-1, n);
    r.is_boundary = dr::zeros<dr::mask_t<F>>(n);
    return r;
}

/// The records of the lanes of `found`, projecting their query points onto
/// their chosen edges; the other lanes keep the empty values.
template <bool Detached>
NearestPointEdgeData<FloatT<Detached>> project_onto_edges(const Array3fT<Detached> &query,
                                                          const ChosenEdges<Detached> &e,
                                                          const Bool &found) {
    using F = FloatT<Detached>;
    NearestPointEdgeData<F> r = no_point_edges<F>(dr::width(found));
    const BoolT<Detached> f(found);
    const Array3fT<Detached> q = dr::select(f, query, Array3fT<Detached>(0.f));
    const closest::PointSegment<F> proj = closest::closest_point_segment<F>(q, e.start, e.vector);
    r.distance = dr::select(f, distance_from_squared(proj.distance_sq), r.distance);
    r.point = dr::select(f, q, r.point);
    r.edge_t = dr::select(f, proj.t, r.edge_t);
    r.edge_point = dr::select(f, proj.point, r.edge_point);
    r.shape_id = e.shape_id;
    r.edge_id = e.local_id;
    r.global_edge_id = e.global_id;
    r.is_boundary = e.is_boundary;
    return r;
}

/// The slots of a k-nearest result, laid out as point records.
template <typename F>
NearestEdgesTopKData<F> as_slots(NearestPointEdgeData<F> &&p, size_t n, int k,
                                 const dr::mask_t<F> &valid) {
    NearestEdgesTopKData<F> r;
    r.query_count = (int32_t) n;
    r.k = k;
    r.is_valid = valid;
    r.distances = std::move(p.distance);
    r.points = std::move(p.point);
    r.edge_t = std::move(p.edge_t);
    r.edge_points = std::move(p.edge_point);
    r.shape_ids = std::move(p.shape_id);
    r.edge_ids = std::move(p.edge_id);
    r.global_edge_ids = std::move(p.global_edge_id);
    r.is_boundary = std::move(p.is_boundary);
    return r;
}

} // namespace

template <bool Detached>
NearestPointEdgeData<FloatT<Detached>> Scene::nearest_edge(const Array3fT<Detached> &point,
                                                           BoolT<Detached> active) const {
    using F = FloatT<Detached>;
    using B = BoolT<Detached>;
    using V = Array3fT<Detached>;
    const std::string method = "Scene::nearest_edge(point)";
    require_current_prefixed(method + ": ");
    const size_t n = broadcast_width(
        { dr::width(point.x()), dr::width(point.y()), dr::width(point.z()), dr::width(active) },
        width_message(method, "point components and mask"));
    const NearestPointEdgeData<F> none = no_point_edges<F>(n);
    if (m_edge_count == 0 || n == 0)
        return none;
    ensure_scene_edge_data_ready();

    const Array3f p = plain_lanes(point, n);
    Bool search = plain_lanes(active, n) && dr::all(dr::isfinite(p));
    require_within_range(p, search, method, "point coordinates");
    if (!dr::any(search))
        return none;
    const ClosestEdgeCandidate candidate = m_edge_indices->points().nearest_edge(p, search);
    const Bool found = search && candidate.edge >= 0;
    if (!dr::any(found))
        return none;
    return project_onto_edges<Detached>(
        point,
        gather_chosen_edges<Detached>(global_edges(TableColumns::edge_segments), m_edge_shape_id,
                                      m_edge_local_id, candidate.edge, found),
        found);
}

template <bool Detached>
NearestEdgesTopKData<FloatT<Detached>> Scene::nearest_edges(const Array3fT<Detached> &point, int k,
                                                            BoolT<Detached> active) const {
    using F = FloatT<Detached>;
    using B = BoolT<Detached>;
    using V = Array3fT<Detached>;
    const std::string method = "Scene::nearest_edges(point)";
    require_current_prefixed(method + ": ");
    require(k >= 1, method + ": k must be positive.");
    require(k <= 16, method + ": k must be <= 16.");
    const size_t n = broadcast_width(
        { dr::width(point.x()), dr::width(point.y()), dr::width(point.z()), dr::width(active) },
        width_message(method, "point components and mask"));
    // Slots are indexed by 32-bit ints.
    const uint64_t slots = (uint64_t) n * (uint64_t) k;
    require(slots <= (uint64_t) std::numeric_limits<int32_t>::max(),
            method + ": query count times k exceeds the 32-bit range.");
    // Per slot: the distance, two points, the edge parameter, three ids and two flags.
    constexpr uint64_t kSlotBytes = 4 + 2 * 12 + 4 + 3 * 4 + 2;
    require_fits(method + ": ", "k = " + std::to_string(k) + " (" + count_of(n, "point") + ")",
                 ByteSize::entries({ slots }, kSlotBytes));
    auto none = [&] {
        return as_slots(no_point_edges<F>(slots), n, k, dr::zeros<B>(slots));
    };
    if (m_edge_count == 0 || n == 0)
        return none();
    ensure_scene_edge_data_ready();

    const Array3f p = plain_lanes(point, n);
    Bool search = plain_lanes(active, n) && dr::all(dr::isfinite(p));
    require_within_range(p, search, method, "point coordinates");
    if (!dr::any(search))
        return none();
    const ClosestEdgeTopKCandidate candidate = m_edge_indices->points().nearest_edges(p, k, search);
    const Bool valid = candidate.valid;
    if (!dr::any(valid))
        return none();
    const Int &g = candidate.edge;
    const UInt query_of_slot = dr::arange<UInt>((uint32_t) slots) / (uint32_t) k;
    const V query = dr::gather<V>(widen(point, n), dr::uint32_array_t<F>(query_of_slot), B(valid));
    NearestPointEdgeData<F> r = project_onto_edges<Detached>(
        query,
        gather_chosen_edges<Detached>(global_edges(TableColumns::edge_segments), m_edge_shape_id,
                                      m_edge_local_id, g, valid),
        valid);
    return as_slots(std::move(r), n, k, B(valid));
}

template <bool Detached>
NearestRayEdgeData<FloatT<Detached>> Scene::nearest_edge(const RaysT<Detached> &ray,
                                                         BoolT<Detached> active) const {
    using F = FloatT<Detached>;
    using B = BoolT<Detached>;
    using V = Array3fT<Detached>;
    const std::string method = "Scene::nearest_edge(ray)";
    require_current_prefixed(method + ": ");
    const size_t n = broadcast_width(
        { dr::width(ray.o.x()), dr::width(ray.o.y()), dr::width(ray.o.z()), dr::width(ray.d.x()),
          dr::width(ray.d.y()), dr::width(ray.d.z()), dr::width(ray.tmax), dr::width(active) },
        width_message(method, "ray origin, direction, tmax and mask"));
    NearestRayEdgeData<F> r;
    r.distance = dr::full<F>(kInfinity, n);
    r.ray_t = r.edge_t = dr::zeros<F>(n);
    r.point = r.edge_point = dr::zeros<V>(n);
    r.shape_id = r.edge_id = r.global_edge_id = dr::full<IntT<Detached>>(-1, n);
    r.is_boundary = dr::zeros<B>(n);
    if (m_edge_count == 0 || n == 0)
        return r;
    ensure_scene_edge_data_ready();

    const Array3f o = plain_lanes(ray.o, n), d = plain_lanes(ray.d, n);
    const Float tmax = plain_lanes(ray.tmax, n);
    const Float d2 = closest::dot(d, d);
    const Bool finite_tmax = dr::isfinite(tmax);
    const Bool valid = plain_lanes(active, n) && dr::all(dr::isfinite(o)) &&
                       dr::all(dr::isfinite(d)) && d2 > 0.f && (!finite_tmax || tmax > 0.f);
    require_within_range(o, valid, method, "ray origin coordinates");
    if (!dr::any(valid))
        return r;
    const Array3f unit = d * dr::rsqrt(dr::select(valid, d2, 1.f));
    const Bool bounded = finite_tmax && !reaches_past_geometry(o, unit, tmax * dr::sqrt(d2));
    // Unbounded rays are searched along their unit direction, so that a short
    // direction still describes the whole half-line.
    const Array3f d_search = dr::select(bounded, d, unit);
    Bool search = valid;
    const RaysData<Float> searched{ o, d_search, dr::select(bounded, tmax, dr::Infinity<float>) };
    const ClosestEdgeCandidate candidate = m_edge_indices->rays().nearest_edge(searched, search);
    const Bool found = search && candidate.edge >= 0;
    if (!dr::any(found))
        return r;

    const ChosenEdges<Detached> e =
        gather_chosen_edges<Detached>(global_edges(TableColumns::edge_segments), m_edge_shape_id,
                                      m_edge_local_id, candidate.edge, found);
    const B f(found);
    const V origin = dr::select(f, ray.o, V(0.f)), direction = dr::select(f, ray.d, V(0.f));
    F ray_t = r.ray_t, edge_t = r.edge_t, distance_sq = F(kInfinity);
    V on_ray = r.point, on_edge = r.edge_point;
    auto take = [&](const B &lanes, const closest::ClosestPointPair<F> &c, const F &t_on_ray) {
        ray_t = dr::select(lanes, t_on_ray, ray_t);
        on_ray = dr::select(lanes, c.point_a, on_ray);
        edge_t = dr::select(lanes, c.t, edge_t);
        on_edge = dr::select(lanes, c.point_b, on_edge);
        distance_sq = dr::select(lanes, c.distance_sq, distance_sq);
    };
    const Bool found_finite = found && bounded, found_unbounded = found && !bounded;
    if (dr::any(found_finite)) {
        const B lanes(found_finite);
        const F T = dr::select(lanes, ray.tmax, F(0.f));
        const closest::ClosestPointPair<F> c =
            closest::closest_segment_segment<F>(origin, direction * T, e.start, e.vector);
        take(lanes, c, c.s * T);
    }
    if (dr::any(found_unbounded)) {
        const B lanes(found_unbounded);
        const F length = dr::sqrt(dr::select(lanes, closest::dot(direction, direction), F(1.f)));
        const closest::ClosestPointPair<F> c =
            closest::closest_ray_segment<F>(origin, direction / length, e.start, e.vector);
        take(lanes, c, c.s / length);
    }
    r.distance = dr::select(f, distance_from_squared(distance_sq), r.distance);
    r.ray_t = ray_t;
    r.point = on_ray;
    r.edge_t = edge_t;
    r.edge_point = on_edge;
    r.shape_id = e.shape_id;
    r.edge_id = e.local_id;
    r.global_edge_id = e.global_id;
    r.is_boundary = e.is_boundary;
    return r;
}

#define MIVO_INSTANTIATE_NEAREST_EDGE(D)                                                           \
    template NearestPointEdgeData<FloatT<D>> Scene::nearest_edge<D>(const Array3fT<D> &, BoolT<D>) \
        const;                                                                                     \
    template NearestRayEdgeData<FloatT<D>> Scene::nearest_edge<D>(const RaysT<D> &, BoolT<D>)      \
        const;                                                                                     \
    template NearestEdgesTopKData<FloatT<D>> Scene::nearest_edges<D>(const Array3fT<D> &, int,     \
                                                                     BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_NEAREST_EDGE)

} // namespace mivo
