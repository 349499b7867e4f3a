// Device programs of the edge queries. Every edge is a custom primitive whose
// box is its segment grown by the stage's radius. A ray query traces its own
// segment: the intersection programs measure the true distance and report
// edges within the radius, the hit programs keep the nearest. A point query
// needs every edge within the radius: a device traces a short ray from the
// point, which starts inside every box that can hold one (the point and top-k
// hit groups); the CPU asks a structure's point query instead, which visits
// the boxes within the radius and skips those beyond the shrinking distance
// of the answer so far. Any boxes that hold their edges serve it, and tight
// ones best (the host passes the structure over the edges' own boxes). The
// unbounded last stage (an infinite radius) has no structure to search: its
// ray-generation programs test every edge themselves.
#include "programs/device_vector.h"
#include "programs/edge_query_params.h"
#include "edge/closest_point.h"
#include "programs/program_modules.h"
#include "programs/split_trace.h"

#include "platform/optix_device.h"
#include "platform/optix_point_query.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <optional>

namespace mivo {

namespace {

/// Length of a ray query whose tmax is missing, not positive or infinite.
constexpr float kDefaultRayLength = 1e8f;
/// Top-k hits are reported at this distance, inside the 1e-5 long ray that a
/// device traces from the point.
constexpr float kTopKHitDistance = 5e-6f;
/// Edge payload of "no edge" (-1 as an unsigned register).
constexpr unsigned int kNoEdge = ~0u;

const EdgeQueryLaunchParams &params() {
    return optix_launch_params<EdgeQueryLaunchParams>();
}

unsigned int lane() {
    return optixGetLaunchIndex().x;
}

unsigned int bits(float value) {
    return std::bit_cast<unsigned int>(value);
}
float as_float(unsigned int value) {
    return std::bit_cast<float>(value);
}

using namespace device;

/// The stage's radius as the programs use it (NaN and negative values give 0).
float search_radius(const EdgeQueryLaunchParams &p) {
    return std::fmax(p.radius, 0.f);
}

/// Whether the stage is the unbounded one, which tests every edge.
bool unbounded_stage(const EdgeQueryLaunchParams &p) {
    return std::isinf(search_radius(p));
}
// --- Edge distances ----------------------------------------------------------------

struct Segment {
    Vector3f start, vector;
};

/// Edge e, unless it is out of range or masked out.
std::optional<Segment> active_edge(const EdgeQueryLaunchParams &p, unsigned int e) {
    if (e >= p.edge_count || (p.edge_mask && !p.edge_mask[e]))
        return std::nullopt;
    return Segment{ { p.edge_start_x[e], p.edge_start_y[e], p.edge_start_z[e] },
                    { p.edge_vector_x[e], p.edge_vector_y[e], p.edge_vector_z[e] } };
}

/// Calls `visit(e, segment)` for every edge that a query may report, in
/// index order: the unbounded stage's search.
template <typename Visit>
void for_each_active_edge(const EdgeQueryLaunchParams &p, Visit &&visit) {
    for (unsigned int e = 0; e < p.edge_count; ++e)
        if (const std::optional<Segment> s = active_edge(p, e))
            visit(e, *s);
}

struct PointDistance {
    float d2; ///< squared distance
    float t;  ///< parameter of the closest point on the segment
};

PointDistance point_to_segment(const Vector3f &x, const Segment &s) {
    const closest::PointSegment<float> r =
        closest::closest_point_segment<float>(x, s.start, s.vector);
    return { r.distance_sq, r.t };
}

/// An edge as a point query's hit: its distance (the hit distance), squared
/// distance and the parameter of its closest point.
struct PointHit {
    float d, d2, t;
};

/// Edge e as a hit of the point x, unless it is out of range, masked out or
/// farther than `reach`.
std::optional<PointHit> point_hit(const EdgeQueryLaunchParams &p, unsigned int e, const Vector3f &x,
                                  float reach) {
    const std::optional<Segment> s = active_edge(p, e);
    if (!s)
        return std::nullopt;
    const PointDistance c = point_to_segment(x, *s);
    const float d = std::sqrt(std::fmax(c.d2, 0.f));
    if (!(d <= reach))
        return std::nullopt;
    return PointHit{ d, c.d2, c.t };
}

struct SegmentDistance {
    float d2; ///< squared distance
    float h;  ///< parameter on the ray segment o + [0, 1] D
    float u;  ///< parameter on the edge
};

SegmentDistance segment_to_segment(const Vector3f &o, const Vector3f &D, const Segment &edge) {
    const closest::ClosestPointPair<float> r =
        closest::closest_segment_segment<float>(o, D, edge.start, edge.vector);
    return { r.distance_sq, r.s, r.t };
}

// --- Ray generation --------------------------------------------------------------

/// Whether a lane below the launch width is answered: it is active and there
/// is a structure with edges to search.
bool lane_answered(const EdgeQueryLaunchParams &p, unsigned int i) {
    return (!p.active || p.active[i]) && p.handle != 0 && (int32_t) p.edge_count >= 1;
}

Vector3f query_point(const EdgeQueryLaunchParams &p, unsigned int i) {
    return load(p.query_x, p.query_y, p.query_z, i);
}

void write_none(const EdgeQueryLaunchParams &p, unsigned int i) {
    p.out_edge[i] = -1;
    p.out_distance[i] = kEdgeQueryNoneDistance;
    if (p.out_ray_t)
        p.out_ray_t[i] = 0.f;
    p.out_edge_t[i] = 0.f;
    if (p.out_found)
        p.out_found[i] = 0;
}

/// Whether lane i is answered; a lane within the launch that is not gets
/// the none result.
bool take_lane(const EdgeQueryLaunchParams &p, unsigned int i) {
    if (i >= p.query_count)
        return false;
    if (lane_answered(p, i))
        return true;
    write_none(p, i);
    return false;
}

/// Writes what a search found (payload values), or the none result.
void write_result(const EdgeQueryLaunchParams &p, unsigned int i, unsigned int found,
                  unsigned int edge, unsigned int distance, unsigned int ray_t,
                  unsigned int edge_t) {
    if (!found || edge == kNoEdge) {
        write_none(p, i);
        return;
    }
    p.out_edge[i] = (int32_t) edge;
    p.out_distance[i] = as_float(distance);
    if (p.out_ray_t)
        p.out_ray_t[i] = as_float(ray_t);
    p.out_edge_t[i] = as_float(edge_t);
    if (p.out_found)
        p.out_found[i] = 1;
}

/// The point-query radius that reaches every box holding an edge within
/// distance `reach` of x: a little more, so that rounding in the box tests
/// drops none.
float query_radius(const Vector3f &x, float reach) {
    return reach + (std::fabs(x.x()) + std::fabs(x.y()) + std::fabs(x.z()) + reach) * 0x1p-20f;
}

/// The nearest edge of a point stage so far, as the point payloads hold it.
struct NearestPointSearch {
    const EdgeQueryLaunchParams &p;
    Vector3f x;
    float reach = search_radius(p);
    unsigned int edge = kNoEdge, distance = bits(kEdgeQueryNoneDistance), edge_t = 0, found = 0;
};

/// An edge within reach becomes the answer and shortens the reach to its
/// distance, as an accepted hit shortens a traced ray: later edges must be as
/// near or nearer, and farther boxes are skipped.
bool visit_nearest_point(void *user, unsigned int e, float *radius) {
    NearestPointSearch &s = *static_cast<NearestPointSearch *>(user);
    const std::optional<PointHit> h = point_hit(s.p, e, s.x, s.reach);
    if (!h)
        return false;
    s.edge = e;
    s.distance = bits(h->d * h->d);
    s.edge_t = bits(h->t);
    s.found = 1;
    s.reach = h->d;
    *radius = query_radius(s.x, h->d);
    return true;
}

/// Point query: the nearest edge within the stage's radius.
void raygen_point() {
    const EdgeQueryLaunchParams &p = params();
    const unsigned int i = lane();
    if (!take_lane(p, i))
        return;
    NearestPointSearch s{ p, query_point(p, i) };
    if (unbounded_stage(p)) {
        float best = dr::Infinity<float>;
        for_each_active_edge(p, [&](unsigned int e, const Segment &segment) {
            const PointDistance c = point_to_segment(s.x, segment);
            if (c.d2 < best) {
                best = c.d2;
                s.edge = e;
                s.distance = bits(c.d2);
                s.edge_t = bits(c.t);
                s.found = 1;
            }
        });
    } else {
        optix_cpu_point_query(p.handle, to_float3(s.x), query_radius(s.x, s.reach),
                              visit_nearest_point, &s);
    }
    write_result(p, i, s.found, s.edge, s.distance, bits(0.f), s.edge_t);
}

/// Length of lane i's ray segment in units of its direction.
float ray_length(const EdgeQueryLaunchParams &p, unsigned int i) {
    const float t = p.tmax ? p.tmax[i] : kDefaultRayLength;
    return t > 0.f && !std::isinf(t) ? t : kDefaultRayLength;
}

/// Ray query: the any-hit program sees every edge within the radius along
/// the segment and keeps the nearest.
void raygen_ray() {
    const EdgeQueryLaunchParams &p = params();
    const unsigned int i = lane();
    if (!take_lane(p, i))
        return;
    unsigned int edge = kNoEdge, distance = bits(kEdgeQueryNoneDistance), ray_t = 0, edge_t = 0,
                 found = 0;
    const Vector3f direction = load(p.direction_x, p.direction_y, p.direction_z, i);
    const float length = ray_length(p, i);
    if (unbounded_stage(p)) {
        const Vector3f o = query_point(p, i), D = length * direction;
        float best = dr::Infinity<float>;
        for_each_active_edge(p, [&](unsigned int e, const Segment &s) {
            const SegmentDistance c = segment_to_segment(o, D, s);
            if (c.d2 < best) {
                best = c.d2;
                edge = e;
                distance = bits(c.d2);
                ray_t = bits(length * c.h);
                edge_t = bits(c.u);
                found = 1;
            }
        });
    } else {
        optixTrace(p.handle, to_float3(query_point(p, i)), to_float3(direction), 0.f, length, 0.f,
                   kVisibleAll, OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
                   (unsigned int) EdgeQuery::Ray, 1, 0, edge, distance, ray_t, edge_t, found);
    }
    write_result(p, i, found, edge, distance, ray_t, edge_t);
}

/// A sorted list of k slots in the layout of the top-k payload: edge j in
/// value j, its squared distance in value kEdgeQueryPayloadK + j. `Values`
/// reads and writes one value.
template <typename Values>
struct SlotList {
    Values values;

    float distance(int j) const { return as_float(values.get(kEdgeQueryPayloadK + j)); }
    void move(int from, int to) const {
        values.set(to, values.get(from));
        values.set(kEdgeQueryPayloadK + to, values.get(kEdgeQueryPayloadK + from));
    }
    void store(int j, unsigned int edge, float d2, float) const {
        values.set(j, edge);
        values.set(kEdgeQueryPayloadK + j, bits(d2));
    }
};

/// The payload registers of the running trace.
struct PayloadValues {
    unsigned int get(int j) const { return optix_device::get_payload(j); }
    void set(int j, unsigned int value) const { optix_device::set_payload(j, value); }
};
using PayloadList = SlotList<PayloadValues>;

/// A raygen program's array of kEdgeQueryPayloadCount values.
struct ArrayValues {
    unsigned int *array;
    unsigned int get(int j) const { return array[j]; }
    void set(int j, unsigned int value) const { array[j] = value; }
};

/// A sorted list of k slots in the lane's output row.
struct RowList {
    const EdgeQueryLaunchParams &p;
    size_t row;

    float distance(int j) const { return p.out_distance[row + j]; }
    void move(int from, int to) const {
        p.out_distance[row + to] = p.out_distance[row + from];
        p.out_edge[row + to] = p.out_edge[row + from];
        p.out_edge_t[row + to] = p.out_edge_t[row + from];
        p.out_found[row + to] = p.out_found[row + from];
    }
    void store(int j, unsigned int edge, float d2, float t) const {
        p.out_distance[row + j] = d2;
        p.out_edge[row + j] = (int32_t) edge;
        p.out_edge_t[row + j] = t;
        p.out_found[row + j] = 1;
    }
};

/// Inserts a candidate into a list of k slots sorted by ascending distance,
/// after the entries at equal distance; the last entry falls off. A candidate
/// not nearer than the k-th entry (or NaN) changes nothing.
template <typename List>
void insert_sorted(const List &list, int k, unsigned int edge, float d2, float t) {
    if (!(d2 < list.distance(k - 1)))
        return;
    int j = k - 1;
    for (; j > 0 && list.distance(j - 1) > d2; --j)
        list.move(j - 1, j);
    list.store(j, edge, d2, t);
}

/// A top-k stage's search: its sorted list and the lane's point.
template <typename List>
struct TopKSearch {
    const EdgeQueryLaunchParams &p;
    Vector3f x;
    List list;
};

/// Inserts an edge within the stage's radius into the list; once the list
/// holds k edges, farther boxes cannot change it and the radius shrinks to
/// its last distance.
template <typename List>
bool visit_topk(void *user, unsigned int e, float *radius) {
    TopKSearch<List> &s = *static_cast<TopKSearch<List> *>(user);
    const std::optional<PointHit> h = point_hit(s.p, e, s.x, search_radius(s.p));
    if (!h)
        return false;
    const int k = (int) s.p.k;
    insert_sorted(s.list, k, e, h->d2, h->t);
    const float last = query_radius(s.x, std::sqrt(s.list.distance(k - 1)));
    if (!(last < *radius))
        return false;
    *radius = last;
    return true;
}

/// Fills `list` with the k nearest edges within the stage's radius.
template <typename List>
void search_topk(const EdgeQueryLaunchParams &p, unsigned int i, const List &list) {
    TopKSearch<List> s{ p, query_point(p, i), list };
    optix_cpu_point_query(p.handle, to_float3(s.x), query_radius(s.x, search_radius(p)),
                          visit_topk<List>, &s);
}

/// Top-k query: the lane's k slots start empty and are kept sorted, in the
/// payload's layout for small k, else in the output row itself. The
/// unbounded stage keeps them in the row.
void raygen_topk() {
    const EdgeQueryLaunchParams &p = params();
    const unsigned int i = lane();
    const int k = (int) p.k;
    if (i >= p.query_count || k < 1 || k > kEdgeQueryMaxK)
        return;
    const size_t row = (size_t) i * (size_t) k;
    for (int j = 0; j < k; ++j) {
        p.out_edge[row + j] = -1;
        p.out_distance[row + j] = kEdgeQueryNoneDistance;
        p.out_edge_t[row + j] = 0.f;
        p.out_found[row + j] = 0;
    }
    if (!lane_answered(p, i))
        return;
    if (unbounded_stage(p)) {
        const Vector3f x = query_point(p, i);
        const RowList list{ p, row };
        for_each_active_edge(p, [&](unsigned int e, const Segment &s) {
            const PointDistance c = point_to_segment(x, s);
            insert_sorted(list, k, e, c.d2, c.t);
        });
        return;
    }
    if (k > kEdgeQueryPayloadK) {
        search_topk(p, i, RowList{ p, row });
        return;
    }
    unsigned int list[kEdgeQueryPayloadCount];
    for (int j = 0; j < kEdgeQueryPayloadK; ++j) {
        list[j] = kNoEdge;
        list[kEdgeQueryPayloadK + j] = bits(kEdgeQueryNoneDistance);
    }
    search_topk(p, i, SlotList<ArrayValues>{ { list } });
    for (int j = 0; j < k; ++j) {
        const bool found = list[j] != kNoEdge;
        p.out_edge[row + j] = (int32_t) list[j];
        p.out_distance[row + j] =
            found ? as_float(list[kEdgeQueryPayloadK + j]) : kEdgeQueryNoneDistance;
        p.out_found[row + j] = found;
    }
}

// --- Intersection ------------------------------------------------------------------

/// The running program's edge as a hit of the query point (the ray origin).
std::optional<PointHit> traced_point_hit(const EdgeQueryLaunchParams &p, float reach) {
    return point_hit(p, optixGetPrimitiveIndex(), to_vector(optixGetObjectRayOrigin()), reach);
}

/// Reports the distance itself, so that each accepted edge shortens the ray.
void intersection_point() {
    const EdgeQueryLaunchParams &p = params();
    const std::optional<PointHit> h =
        traced_point_hit(p, std::fmin(optixGetRayTmax(), search_radius(p)));
    if (h)
        optixReportIntersection(h->d, 0, bits(h->t));
}

/// Reports every edge within the radius at one fixed distance inside the ray.
void intersection_topk() {
    const EdgeQueryLaunchParams &p = params();
    if (const std::optional<PointHit> h = traced_point_hit(p, search_radius(p)))
        optixReportIntersection(kTopKHitDistance, 0, bits(h->d2), bits(h->t));
}

/// The any-hit program ignores every hit, so tmax stays the traced length.
void intersection_ray() {
    const EdgeQueryLaunchParams &p = params();
    const std::optional<Segment> s = active_edge(p, optixGetPrimitiveIndex());
    if (!s)
        return;
    const float length = optixGetRayTmax();
    const SegmentDistance c = segment_to_segment(
        to_vector(optixGetObjectRayOrigin()), length * to_vector(optixGetObjectRayDirection()), *s);
    const float ray_t = length * c.h;
    if (!(ray_t >= optixGetRayTmin() && ray_t <= length))
        return;
    if (!(std::sqrt(std::fmax(c.d2, 0.f)) <= search_radius(p)))
        return;
    optixReportIntersection(ray_t, 0, bits(c.d2), bits(ray_t), bits(c.u));
}

// --- Hit programs ------------------------------------------------------------------

/// The accepted hit distance is the point's distance to the nearest edge.
void closesthit_point() {
    const float d = optixGetRayTmax();
    optixSetPayload_0(optixGetPrimitiveIndex());
    optixSetPayload_1(bits(d * d));
    optixSetPayload_2(optixGetAttribute_0());
    optixSetPayload_3(1);
}

void anyhit_ray() {
    const unsigned int d2 = optixGetAttribute_0();
    if (as_float(d2) < as_float(optixGetPayload_1())) {
        optixSetPayload_0(optixGetPrimitiveIndex());
        optixSetPayload_1(d2);
        optixSetPayload_2(optixGetAttribute_1());
        optixSetPayload_3(optixGetAttribute_2());
        optixSetPayload_4(1);
    }
    optixIgnoreIntersection();
}

void anyhit_topk() {
    const EdgeQueryLaunchParams &p = params();
    const int k = (int) p.k;
    const unsigned int edge = optixGetPrimitiveIndex();
    const float d2 = as_float(optixGetAttribute_0()), t = as_float(optixGetAttribute_1());
    if (k >= 1 && k <= kEdgeQueryPayloadK)
        insert_sorted(PayloadList{}, k, edge, d2, t);
    else if (k > kEdgeQueryPayloadK && k <= kEdgeQueryMaxK)
        insert_sorted(RowList{ p, (size_t) lane() * (size_t) k }, k, edge, d2, t);
    optixIgnoreIntersection();
}

void miss() {}

constexpr const EdgeQueryEntries &kPointEntries = kEdgeQueryEntries[(int) EdgeQuery::Point];
constexpr const EdgeQueryEntries &kRayEntries = kEdgeQueryEntries[(int) EdgeQuery::Ray];
constexpr const EdgeQueryEntries &kTopKEntries = kEdgeQueryEntries[(int) EdgeQuery::TopK];

constexpr DeviceProgram kPrograms[] = {
    { kPointEntries.raygen, raygen_point },
    { kRayEntries.raygen, raygen_ray },
    { kTopKEntries.raygen, raygen_topk },
    { kEdgeQueryMissEntry, miss },
    { kPointEntries.intersection, intersection_point },
    { kRayEntries.intersection, intersection_ray },
    { kTopKEntries.intersection, intersection_topk },
    { kPointEntries.closesthit, closesthit_point },
    { kRayEntries.anyhit, anyhit_ray },
    { kTopKEntries.anyhit, anyhit_topk },
};

} // namespace

std::span<const DeviceProgram> edge_query_programs() {
    return kPrograms;
}

} // namespace mivo
