// Device programs of the native visibility queries: four ray-generation
// programs (segments, segment pairs, axial edges, segment chains) built on one
// segment test, and the hit programs they share. A segment's ray stops at the
// first triangle that its ignore list does not name.
#include "programs/device_vector.h"
#include "programs/program_modules.h"
#include "programs/split_trace.h"
#include "programs/segment_visibility_params.h"

#include "platform/optix_device.h"

#include <algorithm>
#include <cmath>

namespace mivo {

namespace {

/// Segments at most this long are visible without a trace.
constexpr float kShortSegment = 2e-5f;
/// The ray starts this far along the segment and ignores hits closer than
/// this to its origin; it ends as far before the segment's end.
constexpr float kEndOffset = 1e-5f;
/// Triangle id payload of "none" (-1 as an unsigned register).
constexpr unsigned int kNoTriangle = ~0u;

using namespace device;

const SegmentVisibilityLaunchParams &params() {
    return optix_launch_params<SegmentVisibilityLaunchParams>();
}

struct SegmentResult {
    bool visible;
    int32_t prim; ///< global id of the blocking triangle, -1 when none was traced
};

/// Tests the segment `from`-`to` of lane `active`; `list` is the first entry
/// of the segment's ignore list. A point with a non-finite coordinate blocks
/// the segment without a trace, as on the Dr.Jit-traced path.
SegmentResult segment_test(const SegmentVisibilityLaunchParams &p, bool active,
                           const Vector3f &from, const Vector3f &to, unsigned int list) {
    if (!active || !is_finite(from) || !is_finite(to))
        return { false, -1 };
    const Vector3f d = to - from;
    const float length = std::sqrt(dr::squared_norm(d));
    if (length <= kShortSegment)
        return { true, -1 };
    const Vector3f u = (1.f / length) * d;
    unsigned int visible = 1, prim = kNoTriangle;
    optixTrace(p.ias_handle, to_float3(from + kEndOffset * u), to_float3(u), kEndOffset,
               std::fmax(length - 2.f * kEndOffset, 0.f), 0.f, kVisibleAll,
               OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, 0, 1, 0, visible, prim, list);
    return { visible != 0, (int32_t) prim };
}

bool lane_active(const SegmentVisibilityLaunchParams &p, unsigned int i) {
    return p.active[i] != 0;
}

// --- Ray generation --------------------------------------------------------------

void raygen_segment() {
    const SegmentVisibilityLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.count)
        return;
    const SegmentResult r =
        segment_test(p, lane_active(p, i), load(p.start_x, p.start_y, p.start_z, i),
                     load(p.end_x, p.end_y, p.end_z, i), (unsigned int) p.ignore_k * i);
    p.out_visible[i] = r.visible;
}

/// One ignore list per lane serves both segments.
void raygen_segment_pair() {
    const SegmentVisibilityLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.count)
        return;
    if (!lane_active(p, i)) {
        p.out_visible[i] = p.out_visible_b[i] = 0;
        return;
    }
    const Vector3f start = load(p.start_x, p.start_y, p.start_z, i);
    const unsigned int list = (unsigned int) p.ignore_k * i;
    p.out_visible[i] =
        segment_test(p, true, start, load(p.end_x, p.end_y, p.end_z, i), list).visible;
    p.out_visible_b[i] =
        segment_test(p, true, start, load(p.end_b_x, p.end_b_y, p.end_b_z, i), list).visible;
}

/// Every sample of the interval is tested, without an early exit.
void raygen_axial_edge() {
    const SegmentVisibilityLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.count)
        return;
    const bool active = lane_active(p, i);
    const Vector3f source = load(p.start_x, p.start_y, p.start_z, i);
    const Vector3f position = load(p.end_x, p.end_y, p.end_z, i);
    const Vector3f direction = load(p.edge_dir_x, p.edge_dir_y, p.edge_dir_z, i);
    const float t_min = p.edge_t_min[i];
    const float span = std::fmax(p.edge_t_max[i] - t_min, 0.f);
    const int samples = std::min(p.sample_count, kMaxEdgeSamples);
    bool any = false;
#pragma GCC unroll 16
    for (int j = 0; j < samples; ++j) {
        const float t = std::fma(span, p.sample_fractions[j], t_min);
        const Vector3f target{ std::fma(t, direction.x(), position.x()),
                               std::fma(t, direction.y(), position.y()),
                               std::fma(t, direction.z(), position.z()) };
        any |= segment_test(p, active, source, target, 0).visible;
    }
    p.out_visible[i] = any;
}

/// Walks the chain's segments up to its length (at most max_segments) and
/// stops at the first blocked one.
void raygen_segment_chain() {
    const SegmentVisibilityLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.count)
        return;
    uint8_t visible = lane_active(p, i);
    int32_t blocked_segment = -1, blocked_prim = -1;
    if (visible) {
        const int32_t segments = std::clamp(p.chain_length[i], 0, std::max(p.max_segments, 0));
        const size_t first = (size_t) p.points_per_chain * i;
        for (int32_t s = 0; s < segments; ++s) {
            const unsigned int list =
                p.ignore_k > 0 ? ((unsigned int) p.max_segments * i + s) * p.ignore_k : 0;
            const SegmentResult r =
                segment_test(p, true, load(p.points_x, p.points_y, p.points_z, first + s),
                             load(p.points_x, p.points_y, p.points_z, first + s + 1), list);
            if (!r.visible) {
                visible = 0;
                blocked_segment = s;
                blocked_prim = r.prim;
                break;
            }
        }
    }
    p.out_visible[i] = visible;
    p.out_first_blocked_segment[i] = blocked_segment;
    p.out_blocked_prim[i] = blocked_prim;
}

// --- Hit programs ------------------------------------------------------------------

/// Global id of the candidate or hit triangle: its mesh's face offset (0 for
/// an instance id outside the mesh table) plus its index within the mesh.
int32_t global_triangle(const SegmentVisibilityLaunchParams &p) {
    const unsigned int instance = optixGetInstanceId();
    const int32_t offset =
        p.num_meshes > 0 && instance < (unsigned int) p.num_meshes ? p.face_offsets[instance] : 0;
    return (int32_t) optixGetPrimitiveIndex() + offset;
}

/// Skips the triangles of the segment's ignore list (payload 2 holds where
/// it starts); any other triangle is accepted and ends the trace.
void anyhit() {
    const SegmentVisibilityLaunchParams &p = params();
    if (!p.ignore_prim_ids || p.ignore_k < 1)
        return;
    const int32_t triangle = global_triangle(p);
    const unsigned int list = optixGetPayload_2();
    for (int32_t j = 0; j < p.ignore_k; ++j) {
        if (p.ignore_prim_ids[list + (unsigned int) j] == triangle) {
            optixIgnoreIntersection();
            return;
        }
    }
}

void closesthit() {
    optixSetPayload_0(0);
    optixSetPayload_1((unsigned int) global_triangle(params()));
}

/// Payload 0 keeps its "visible" value.
void miss() {}

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__segment_visibility", raygen_segment },
    { "__raygen__segment_pair_visibility", raygen_segment_pair },
    { "__raygen__axial_edge_visibility", raygen_axial_edge },
    { "__raygen__segment_chain_visibility", raygen_segment_chain },
    { "__anyhit__segment_visibility", anyhit },
    { "__closesthit__segment_visibility", closesthit },
    { "__miss__segment_visibility", miss },
};

} // namespace

std::span<const DeviceProgram> segment_visibility_programs() {
    return kPrograms;
}

} // namespace mivo
