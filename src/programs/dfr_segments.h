// Segment tests of the diffraction programs (a segment is clear when the ray
// from just after its start to just before its end meets no triangle), and
// the closest-hit and miss programs of their modules.
#pragma once

#include "diffraction/dfr_sampling.h"
#include "platform/optix_device.h"
#include "programs/split_trace.h"

#include <bit>

namespace mivo::dfr {

inline constexpr float kTraceTmin = 1e-5f;
/// Segments at most this long are visible without a trace.
inline constexpr float kShortSegment = 1e-5f;
/// The ray starts this far along the segment and ends as far before its end.
inline constexpr float kEndOffset = 1e-4f;
inline constexpr float kNoHitDistance = 1e8f;

/// The ray that tests a segment. `traced` is false for a segment that counts
/// as visible without a trace: too short, or nothing left between the offsets.
struct SegmentRay {
    float length = 0.f; ///< of the segment
    Vector3f origin, direction;
    float tmax = 0.f;
    bool traced = false;
};

inline SegmentRay segment_ray(const Vector3f &a, const Vector3f &b) {
    SegmentRay ray;
    const Vector3f d = b - a;
    ray.length = std::sqrt(std::fmax(dot(d, d), 0.f));
    if (ray.length <= kShortSegment)
        return ray;
    ray.direction = (1.f / ray.length) * d;
    ray.origin = a + kEndOffset * ray.direction;
    ray.tmax = std::fmax(ray.length - 2.f * kEndOffset, 0.f);
    ray.traced = ray.tmax > kTraceTmin;
    return ray;
}

/// Whether the ray hits anything on `handle`. A blocked segment needs no
/// nearest hit, so traversal stops at the first one and no closest-hit
/// program runs (the hit flag keeps its initial 1; the miss program clears it).
inline bool occluded(OptixTraversableHandle handle, const SegmentRay &ray) {
    unsigned int hit = 1, t = std::bit_cast<unsigned int>(kNoHitDistance), prim = 0, instance = 0;
    optixTrace(handle, device::to_float3(ray.origin), device::to_float3(ray.direction), kTraceTmin,
               ray.tmax, 0.f, kVisibleAll,
               OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT |
                   OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
               0, 1, 0, hit, t, prim, instance);
    return hit != 0;
}

/// Whether the segment of `ray` is visible on both handles (0: not traced).
inline bool segment_clear(const SegmentRay &ray, OptixTraversableHandle primary,
                          OptixTraversableHandle secondary) {
    return !ray.traced || !occluded_in_split(primary, secondary, [&](OptixTraversableHandle h) {
        return occluded(h, ray);
    });
}

// The closest-hit and miss programs of the diffraction modules (four payloads).

/// Payloads 0 to 3: hit flag 1, hit distance bits, primitive index, instance id.
inline void report_hit_payloads() {
    optixSetPayload_0(1);
    optixSetPayload_1(std::bit_cast<unsigned int>(optixGetRayTmax()));
    optixSetPayload_2(optixGetPrimitiveIndex());
    optixSetPayload_3(optixGetInstanceId());
}

/// Payload 0: hit flag 0.
inline void report_miss_payload() {
    optixSetPayload_0(0);
}

} // namespace mivo::dfr
