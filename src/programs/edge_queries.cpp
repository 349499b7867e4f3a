// Device programs of the edge queries. Every edge is a custom primitive whose
// box is its segment grown by the stage's radius. A point query traces a short
// ray from the point, which starts inside every box that can hold an edge
// within the radius; a ray query traces its own segment. The intersection
// programs measure the true distance and report edges within the radius; the
// hit programs keep the nearest edge or the k nearest. The unbounded last
// stage (an infinite radius) has no structure to trace: its ray-generation
// programs test every edge themselves.
#include "programs/edge_query_params.h"
#include "edge/closest_point.h"
#include "programs/program_modules.h"

#include "platform/optix_device.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

namespace mivo {

namespace {

/// Length of a ray query whose tmax is missing, not positive or infinite.
constexpr float kDefaultRayLength = 1e8f;
/// Top-k traces are this short; their intersections report half of it.
constexpr float kTopKRayLength = 1e-5f;
constexpr float kTopKHitDistance = 5e-6f;
constexpr OptixVisibilityMask kVisibleAll = 255;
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

using Vec3 = closest::Vector3<float>;

Vec3 vec(float3 a) {
    return { a.x, a.y, a.z };
}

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
    Vec3 start, vector;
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

PointDistance point_to_segment(const Vec3 &x, const Segment &s) {
    const closest::PointSegment<float> r =
        closest::closest_point_segment<float>(x, s.start, s.vector);
    return { r.distance_sq, r.t };
}

struct SegmentDistance {
    float d2; ///< squared distance
    float h;  ///< parameter on the ray segment o + [0, 1] D
    float u;  ///< parameter on the edge
};

SegmentDistance segment_to_segment(const Vec3 &o, const Vec3 &D, const Segment &edge) {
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

float3 query_point(const EdgeQueryLaunchParams &p, unsigned int i) {
    return { p.query_x[i], p.query_y[i], p.query_z[i] };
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

/// Point query: any hit disabled, so every accepted edge shortens the ray to
/// its distance and the closest-hit program sees the nearest one.
void raygen_point() {
    const EdgeQueryLaunchParams &p = params();
    const unsigned int i = lane();
    if (!take_lane(p, i))
        return;
    unsigned int edge = kNoEdge, distance = bits(kEdgeQueryNoneDistance), edge_t = 0, found = 0;
    if (unbounded_stage(p)) {
        const Vec3 x = vec(query_point(p, i));
        float best = dr::Infinity<float>;
        for_each_active_edge(p, [&](unsigned int e, const Segment &s) {
            const PointDistance c = point_to_segment(x, s);
            if (c.d2 < best) {
                best = c.d2;
                edge = e;
                distance = bits(c.d2);
                edge_t = bits(c.t);
                found = 1;
            }
        });
    } else {
        optixTrace(p.handle, query_point(p, i), make_float3(0.f, 0.f, -1.f), 0.f, search_radius(p),
                   0.f, kVisibleAll, OPTIX_RAY_FLAG_DISABLE_ANYHIT, (unsigned int) EdgeQuery::Point,
                   1, 0, edge, distance, edge_t, found);
    }
    write_result(p, i, found, edge, distance, bits(0.f), edge_t);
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
    const float3 direction{ p.direction_x[i], p.direction_y[i], p.direction_z[i] };
    const float length = ray_length(p, i);
    if (unbounded_stage(p)) {
        const Vec3 o = vec(query_point(p, i)), D = length * vec(direction);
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
        optixTrace(p.handle, query_point(p, i), direction, 0.f, length, 0.f, kVisibleAll,
                   OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
                   (unsigned int) EdgeQuery::Ray, 1, 0, edge, distance, ray_t, edge_t, found);
    }
    write_result(p, i, found, edge, distance, ray_t, edge_t);
}

/// A sorted list of k slots in the payload: edge j in value j, its squared
/// distance in value kEdgeQueryPayloadK + j.
struct PayloadList {
    float distance(int j) const {
        return as_float(optix_device::get_payload(kEdgeQueryPayloadK + j));
    }
    void move(int from, int to) const {
        optix_device::set_payload(to, optix_device::get_payload(from));
        optix_device::set_payload(kEdgeQueryPayloadK + to,
                                  optix_device::get_payload(kEdgeQueryPayloadK + from));
    }
    void store(int j, unsigned int edge, float d2, float) const {
        optix_device::set_payload(j, edge);
        optix_device::set_payload(kEdgeQueryPayloadK + j, bits(d2));
    }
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

/// The top-k trace over `payload` (the whole list, or one unused value).
template <size_t... I>
void trace_topk(const EdgeQueryLaunchParams &p, float3 origin, unsigned int *payload,
                std::index_sequence<I...>) {
    optixTrace(p.handle, origin, make_float3(0.f, 0.f, -1.f), 0.f, kTopKRayLength, 0.f, kVisibleAll,
               OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
               (unsigned int) EdgeQuery::TopK, 1, 0, payload[I]...);
}

/// Top-k query: the lane's k slots start empty; the any-hit program keeps
/// them sorted, in the payload for small k, else in the output row itself.
/// The unbounded stage keeps them in the row.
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
        const Vec3 x = vec(query_point(p, i));
        const RowList list{ p, row };
        for_each_active_edge(p, [&](unsigned int e, const Segment &s) {
            const PointDistance c = point_to_segment(x, s);
            insert_sorted(list, k, e, c.d2, c.t);
        });
        return;
    }
    if (k > kEdgeQueryPayloadK) {
        unsigned int unused = 0;
        trace_topk(p, query_point(p, i), &unused, std::make_index_sequence<1>());
        return;
    }
    unsigned int list[kEdgeQueryPayloadCount];
    for (int j = 0; j < kEdgeQueryPayloadK; ++j) {
        list[j] = kNoEdge;
        list[kEdgeQueryPayloadK + j] = bits(kEdgeQueryNoneDistance);
    }
    trace_topk(p, query_point(p, i), list, std::make_index_sequence<kEdgeQueryPayloadCount>());
    for (int j = 0; j < k; ++j) {
        const bool found = list[j] != kNoEdge;
        p.out_edge[row + j] = (int32_t) list[j];
        p.out_distance[row + j] =
            found ? as_float(list[kEdgeQueryPayloadK + j]) : kEdgeQueryNoneDistance;
        p.out_found[row + j] = found;
    }
}

// --- Intersection ------------------------------------------------------------------

/// The query point's distance to the running program's edge, unless the
/// edge is out of range or masked out.
std::optional<PointDistance> point_candidate(const EdgeQueryLaunchParams &p) {
    const std::optional<Segment> s = active_edge(p, optixGetPrimitiveIndex());
    if (!s)
        return std::nullopt;
    return point_to_segment(vec(optixGetObjectRayOrigin()), *s);
}

/// Reports the distance itself, so that each accepted edge shortens the ray.
void intersection_point() {
    const EdgeQueryLaunchParams &p = params();
    const std::optional<PointDistance> c = point_candidate(p);
    if (!c)
        return;
    const float d = std::sqrt(std::fmax(c->d2, 0.f));
    if (!(d <= optixGetRayTmax() && d <= search_radius(p)))
        return;
    optixReportIntersection(d, 0, bits(c->t));
}

/// Reports every edge within the radius at one fixed distance inside the ray.
void intersection_topk() {
    const EdgeQueryLaunchParams &p = params();
    const std::optional<PointDistance> c = point_candidate(p);
    if (!c || !(std::sqrt(std::fmax(c->d2, 0.f)) <= search_radius(p)))
        return;
    optixReportIntersection(kTopKHitDistance, 0, bits(c->d2), bits(c->t));
}

/// The any-hit program ignores every hit, so tmax stays the traced length.
void intersection_ray() {
    const EdgeQueryLaunchParams &p = params();
    const std::optional<Segment> s = active_edge(p, optixGetPrimitiveIndex());
    if (!s)
        return;
    const float length = optixGetRayTmax();
    const SegmentDistance c = segment_to_segment(vec(optixGetObjectRayOrigin()),
                                                 length * vec(optixGetObjectRayDirection()), *s);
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
