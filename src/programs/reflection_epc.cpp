// Device programs of the reflection EPC module. The search traces each ray
// through max_bounces mirror reflections to choose the reflecting triangles
// and build the images of its origin; the direct programs take the planes of
// every reflection from the launch record instead. Both then construct the
// path backward from the receiver through the images, assign each reflection
// point to a triangle (or a member of its surface group) and trace every leg
// for occlusion, ignoring the triangles or groups at the leg's ends.
#include "programs/device_vector.h"
#include "programs/program_modules.h"
#include "programs/reflection_epc_params.h"
#include "programs/reflection_hits.h"
#include "programs/split_trace.h"

#include "platform/optix_device.h"
#include "reflection/mirror.h"

#include <mivo/reflection_epc.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace mivo {

namespace {

using namespace device;
using reflection_hits::kTmin;
using reflection_hits::kUnlimitedTmax;

/// Legs start this far along themselves and end as far before their end.
constexpr float kLegOffset = 1e-5f;
constexpr float kShortLeg = 2e-5f;
constexpr float kParallel = 1e-7f;
constexpr float kSegmentSlack = 1e-4f;
constexpr float kBarycentricSlack = 1e-4f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

/// Payload 5 on entry: the trace tests a leg for occlusion; anything else
/// traces a path segment.
constexpr unsigned int kLegMode = 1;
constexpr unsigned int kNone = ~0u; ///< -1 in a payload register

const ReflEpcLaunchParams &params() {
    return optix_launch_params<ReflEpcLaunchParams>();
}

// --- Scene tables -------------------------------------------------------------------

bool group_tables_present(const ReflEpcLaunchParams &p) {
    return p.surface_group_id && p.surface_group_size && p.surface_group_members &&
           p.surface_group_count > 0 && p.surface_max_group_size > 0;
}

/// The surface group of triangle `t`, -1 when it has none.
int32_t group_of(const ReflEpcLaunchParams &p, int32_t t) {
    if (!group_tables_present(p) || t < 0 || t >= p.surface_group_id_count)
        return -1;
    const int32_t g = p.surface_group_id[t];
    return g >= 0 && g < p.surface_group_count ? g : -1;
}

/// The triangle prescribed for `slot`, -1 when none is.
int32_t expected_triangle(const ReflEpcLaunchParams &p, size_t slot) {
    return p.expected_prim_ids && slot < (size_t) std::max(p.expected_prim_count, 0)
               ? p.expected_prim_ids[slot]
               : -1;
}

/// Whether `x` lies on triangle `t` (barycentric slack 1e-4; the distance
/// from the triangle's plane is not tested).
bool inside_triangle(const ReflEpcLaunchParams &p, int32_t t, const Vector3f &x) {
    const Vector3f e1 = triangle_e1(p.head, t);
    const Vector3f e2 = triangle_e2(p.head, t);
    const Vector3f w = x - triangle_p0(p.head, t);
    const float d00 = dr::dot(e1, e1), d01 = dr::dot(e1, e2), d11 = dr::dot(e2, e2);
    const float d20 = dr::dot(w, e1), d21 = dr::dot(w, e2);
    const float den = d00 * d11 - d01 * d01;
    if (std::fabs(den) <= 1e-12f)
        return false;
    const float beta = (d11 * d20 - d01 * d21) / den;
    const float gamma = (d00 * d21 - d01 * d20) / den;
    return beta >= -kBarycentricSlack && gamma >= -kBarycentricSlack &&
           beta + gamma <= 1.f + kBarycentricSlack;
}

// --- One lane's path ----------------------------------------------------------------

/// The reflections of a path, in order from its source: plane point and
/// unit normal, traced (or prescribed) triangle, resolved triangle, group,
/// and the constructed reflection point; images[b] is the source mirrored in
/// the first b planes.
struct Path {
    Vector3f plane_point[kMaxEpcBounces];
    Vector3f plane_normal[kMaxEpcBounces];
    int32_t traced[kMaxEpcBounces];
    int32_t resolved[kMaxEpcBounces];
    int32_t group[kMaxEpcBounces];
    Vector3f point[kMaxEpcBounces];
    Vector3f images[kMaxEpcBounces + 1];
};

/// Per-slot outputs of a lane without a path.
void write_default_slots(const ReflEpcLaunchParams &p, size_t base) {
    for (int b = 0; b < p.max_bounces; ++b) {
        const size_t slot = base + b;
        store(p.out_point_x, p.out_point_y, p.out_point_z, slot, Vector3f(0.f));
        store(p.out_normal_x, p.out_normal_y, p.out_normal_z, slot, Vector3f(0.f));
        p.out_traced_prim[slot] = p.out_resolved_prim[slot] = p.out_surface_group[slot] = -1;
    }
}

/// Per-lane outputs of a lane without a path; the slots keep their defaults.
void write_failure(const ReflEpcLaunchParams &p, size_t i, int32_t bounce_count,
                   int32_t blocked_segment = -1, int32_t blocked_prim = -1,
                   int32_t blocked_group = -1) {
    p.out_valid[i] = 0;
    p.out_bounce_count[i] = bounce_count;
    p.out_path_length[i] = kInfinity;
    p.out_first_blocked_segment[i] = blocked_segment;
    p.out_first_blocked_prim[i] = blocked_prim;
    p.out_first_blocked_group[i] = blocked_group;
}

/// The calling thread's lane: its index, first slot and source.
struct Lane {
    unsigned int index;
    size_t base;
    Vector3f origin;
};

/// Steps shared by every raygen program before a lane's own work: bounds,
/// default slots, inactive lanes; then the lane's source as the path's first
/// image. Returns whether the lane goes on.
bool start_lane(const ReflEpcLaunchParams &p, Lane &lane, Path &path) {
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.count)
        return false;
    lane = { i, (size_t) p.max_bounces * i, load(p.origin_x, p.origin_y, p.origin_z, i) };
    write_default_slots(p, lane.base);
    if (p.active && !p.active[i]) {
        write_failure(p, i, 0);
        return false;
    }
    path.images[0] = lane.origin;
    return true;
}

Vector3f receiver_of(const ReflEpcLaunchParams &p, size_t i) {
    return load(p.receiver_x, p.receiver_y, p.receiver_z, p.receiver_width == 1 ? 0 : i);
}

/// Assigns reflection `s` at point `x` to a triangle: the first member of its
/// surface group that contains `x` when it has a group, else the prescribed
/// (or traced) triangle when it contains `x`. -1 when none does.
int32_t resolve_reflection(const ReflEpcLaunchParams &p, size_t base, int s, const Path &path,
                           const Vector3f &x) {
    const int32_t g = path.group[s];
    if (group_tables_present(p) && g >= 0) {
        if (g >= p.surface_group_count)
            return -1;
        const int32_t row = p.surface_max_group_size;
        const int32_t count = std::clamp(p.surface_group_size[g], 0, row);
        for (int32_t j = 0; j < count; ++j) {
            const int32_t m = p.surface_group_members[(size_t) g * row + j];
            if (m >= 0 && m < p.head.triangle_count && inside_triangle(p, m, x))
                return m;
        }
        return -1;
    }
    const int32_t expected = expected_triangle(p, base + s);
    const int32_t candidate = expected >= 0 ? expected : path.traced[s];
    return has_triangle(p.head, candidate) && inside_triangle(p, candidate, x) ? candidate : -1;
}

/// Builds the reflection points backward from the receiver through the
/// images and resolves them; false when a point falls outside its plane's
/// segment or triangle.
bool construct_path(const ReflEpcLaunchParams &p, size_t base, const Vector3f &receiver,
                    Path &path) {
    Vector3f x = receiver;
    for (int k = p.max_bounces; k >= 1; --k) {
        const Vector3f &image = path.images[k];
        const Vector3f &n = path.plane_normal[k - 1];
        const Vector3f d = x - image;
        const float den = dr::dot(d, n);
        if (std::fabs(den) <= kParallel)
            return false;
        const float t = dr::dot(path.plane_point[k - 1] - image, n) / den;
        if (!std::isfinite(t) || t < -kSegmentSlack || t > 1.f + kSegmentSlack)
            return false;
        x = image + t * d;
        if (!is_finite(x))
            return false;
        path.resolved[k - 1] = resolve_reflection(p, base, k - 1, path, x);
        if (path.resolved[k - 1] < 0)
            return false;
        path.point[k - 1] = x;
    }
    return true;
}

/// Whether a leg of `length` along unit `u` from `from` is free of
/// triangles other than the ignored ids; the blocker's id when it is not.
bool leg_is_clear(OptixTraversableHandle handle, const Vector3f &from, const Vector3f &u,
                  float length, unsigned int previous, unsigned int next, unsigned int final_,
                  int32_t &blocker) {
    if (!handle)
        return true;
    unsigned int clear = 1, hit = kNone, p2 = previous, p3 = next, p4 = final_, mode = kLegMode;
    optixTrace(handle, to_float3(from + kLegOffset * u), to_float3(u), kTmin,
               std::max(length - 2.f * kLegOffset, 0.f), 0.f, kVisibleAll,
               OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, 0, 1, 0, clear, hit, p2, p3, p4, mode);
    blocker = (int32_t) hit;
    return clear != 0;
}

/// Traces the legs of a constructed path and writes the lane's outputs.
void test_legs_and_write(const ReflEpcLaunchParams &p, const Lane &lane, const Vector3f &receiver,
                         const Path &path, bool trace_secondary) {
    const int mb = p.max_bounces;
    const unsigned int i = lane.index;
    int32_t final_group = -1;
    if (p.final_ignore_group_ids && p.final_ignore_group_count >= 1) {
        const size_t index = p.final_ignore_group_count == 1 ? 0 : i;
        if (index < (size_t) p.final_ignore_group_count)
            final_group = p.final_ignore_group_ids[index];
    }
    const bool group_mode = p.ignore_mode == 1 && group_tables_present(p);
    auto ignored = [&](int s) {
        return (unsigned int) std::max(group_mode ? path.group[s] : path.resolved[s], -1);
    };
    const bool secondary = trace_secondary && p.head.split && p.head.secondary_handle;
    float total = 0.f;
    for (int s = 0; s <= mb; ++s) {
        const Vector3f a = s == 0 ? lane.origin : path.point[s - 1];
        const Vector3f b = s == mb ? receiver : path.point[s];
        const float length = std::sqrt(std::max(dr::squared_norm(b - a), 0.f));
        total += length;
        if (length <= kShortLeg)
            continue;
        const unsigned int previous = s == 0 ? kNone : ignored(s - 1);
        const unsigned int next = s == mb ? kNone : ignored(s);
        const unsigned int final_ =
            s == mb && group_mode ? (unsigned int) std::max(final_group, -1) : kNone;
        const Vector3f u = (b - a) / length;
        int32_t blocker = -1;
        const bool blocked = occluded_in_split(
            p.head.primary_handle, secondary ? p.head.secondary_handle : 0,
            [&](OptixTraversableHandle h) {
                return !leg_is_clear(h, a, u, length, previous, next, final_, blocker);
            });
        if (blocked) {
            write_failure(p, i, mb, s, blocker, group_of(p, blocker));
            return;
        }
    }
    p.out_valid[i] = 1;
    p.out_bounce_count[i] = mb;
    p.out_path_length[i] = total;
    p.out_first_blocked_segment[i] = p.out_first_blocked_prim[i] = p.out_first_blocked_group[i] =
        -1;
    for (int b = 0; b < mb; ++b) {
        const size_t slot = lane.base + b;
        store(p.out_point_x, p.out_point_y, p.out_point_z, slot, path.point[b]);
        store(p.out_normal_x, p.out_normal_y, p.out_normal_z, slot, path.plane_normal[b]);
        p.out_traced_prim[slot] = path.traced[b];
        p.out_resolved_prim[slot] = path.resolved[b];
        p.out_surface_group[slot] = path.group[b];
    }
}

/// Constructs, resolves and tests the path whose planes and images are set.
void finish_lane(const ReflEpcLaunchParams &p, const Lane &lane, Path &path, bool trace_secondary) {
    const Vector3f receiver = receiver_of(p, lane.index);
    if (!construct_path(p, lane.base, receiver, path)) {
        write_failure(p, lane.index, p.max_bounces);
        return;
    }
    test_legs_and_write(p, lane, receiver, path, trace_secondary);
}

// --- Path tracing -------------------------------------------------------------------

/// Whether a hit of triangle `g` (group `h`) may serve as the reflection
/// that expects triangle `e` (group `eg`). A prescribed triangle without a
/// group is matched by itself.
bool accepts_hit(const ReflEpcLaunchParams &p, int32_t g, int32_t h, int32_t e, int32_t eg) {
    if (e < 0)
        return true;
    if (group_tables_present(p) && eg >= 0)
        return h >= 0 && h == eg;
    return g == e;
}

// --- Ray generation ------------------------------------------------------------------

void raygen_search() {
    const ReflEpcLaunchParams &p = params();
    Lane lane;
    Path path;
    if (!start_lane(p, lane, path))
        return;
    const unsigned int i = lane.index;
    Vector3f c = lane.origin;
    Vector3f d = normalize(load(p.direction_x, p.direction_y, p.direction_z, i));
    for (int b = 0; b < p.max_bounces; ++b) {
        float tmax = b == 0 && p.tmax ? p.tmax[i] : kUnlimitedTmax;
        if (!(std::fabs(tmax) < kInfinity))
            tmax = kUnlimitedTmax;
        const reflection_hits::Hit hit = reflection_hits::trace_nearest(p.head, c, d, tmax);
        if (!hit.found) {
            write_failure(p, i, b);
            return;
        }
        const int32_t g = global_triangle_id(p.head, hit.instance, hit.prim);
        const int32_t h = group_of(p, g);
        const int32_t e = expected_triangle(p, lane.base + b);
        const int32_t eg = e >= 0 ? group_of(p, e) : -1;
        if (!accepts_hit(p, g, h, e, eg)) {
            write_failure(p, i, b);
            return;
        }
        Vector3f point = c + hit.t * d, n(0.f, 0.f, 1.f);
        if (has_triangle(p.head, g)) {
            point = triangle_p0(p.head, g) + hit.u * triangle_e1(p.head, g) +
                    hit.v * triangle_e2(p.head, g);
            n = normalize(triangle_normal(p.head, g));
        }
        if (dr::dot(d, n) > 0.f)
            n = -n;
        path.images[b + 1] = mirror::image_point(path.images[b], point, n);
        path.plane_point[b] = point;
        path.plane_normal[b] = n;
        path.traced[b] = g;
        path.resolved[b] = -1;
        path.group[b] = eg >= 0 ? eg : h;
        d = normalize(mirror::reflect_direction(d, n));
        c = point + kLegOffset * d;
    }
    finish_lane(p, lane, path, true);
}

/// The images of the transmitter in the prescribed planes of its slots.
void raygen_direct_lane(bool trace_secondary) {
    const ReflEpcLaunchParams &p = params();
    Lane lane;
    Path path;
    if (!start_lane(p, lane, path))
        return;
    for (int b = 0; b < p.max_bounces; ++b) {
        const size_t slot = lane.base + b;
        const int32_t e = expected_triangle(p, slot);
        const Vector3f point = load(p.plane_point_x, p.plane_point_y, p.plane_point_z, slot);
        const Vector3f m = load(p.plane_normal_x, p.plane_normal_y, p.plane_normal_z, slot);
        const Vector3f n = normalize(m);
        if (!has_triangle(p.head, e) || !is_finite(point) || !is_finite(m) || dr::norm(n) == 0.f) {
            write_failure(p, lane.index, b);
            return;
        }
        path.images[b + 1] = mirror::image_point(path.images[b], point, n);
        path.plane_point[b] = point;
        path.plane_normal[b] = n;
        path.traced[b] = e;
        path.resolved[b] = -1;
        path.group[b] = group_of(p, e);
    }
    finish_lane(p, lane, path, trace_secondary);
}

void raygen_direct() {
    raygen_direct_lane(true);
}

void raygen_direct_primary() {
    raygen_direct_lane(false);
}

// --- Hit programs --------------------------------------------------------------------

/// Leg tests skip the triangles (or, in surface-group mode, the groups)
/// named by payloads 2 to 4; any other hit is accepted and ends the trace.
void anyhit() {
    if (optixGetPayload_5() != kLegMode)
        return;
    const ReflEpcLaunchParams &p = params();
    const int32_t g = global_triangle_id(p.head, optixGetInstanceId(), optixGetPrimitiveIndex());
    const int32_t key = p.ignore_mode == 1 ? group_of(p, g) : g;
    for (unsigned int ignored : { optixGetPayload_2(), optixGetPayload_3(), optixGetPayload_4() })
        if (ignored != kNone && key == (int32_t) ignored) {
            optixIgnoreIntersection();
            return;
        }
}

void closesthit() {
    const ReflEpcLaunchParams &p = params();
    if (optixGetPayload_5() == kLegMode) {
        optixSetPayload_0(0);
        optixSetPayload_1((unsigned int) global_triangle_id(p.head, optixGetInstanceId(),
                                                            optixGetPrimitiveIndex()));
        return;
    }
    reflection_hits::closest_hit();
}

/// A leg that meets nothing stays clear.
void miss() {
    if (optixGetPayload_5() != kLegMode)
        optixSetPayload_0(0);
}

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__reflection_epc", raygen_search },
    { "__raygen__reflection_epc_direct", raygen_direct },
    { "__raygen__reflection_epc_direct_primary", raygen_direct_primary },
    { "__anyhit__reflection_epc", anyhit },
    { "__closesthit__reflection_epc", closesthit },
    { "__miss__reflection_epc", miss },
};

} // namespace

std::span<const DeviceProgram> reflection_epc_programs() {
    return kPrograms;
}

} // namespace mivo
