// What the reflection trace, accumulation and path programs share: the
// nearest hit of a ray in the primary structure and, in a split scene, the
// secondary one; the hit point and oriented normal read from the launch
// head's triangle table; and the closest-hit and miss programs that report a
// hit through six payload values.
#pragma once

#include "programs/device_vector.h"
#include "programs/reflection_launch_head.h"
#include "programs/split_trace.h"

#include "platform/optix_device.h"
#include "reflection/mirror.h"

#include <bit>
#include <cmath>

namespace mivo::reflection_hits {

inline constexpr float kTmin = 1e-5f;
/// Distance traced in place of an unlimited or undefined tmax.
inline constexpr float kUnlimitedTmax = 1e8f;
struct Hit {
    bool found = false;
    float t = kUnlimitedTmax;
    float u = 0.f, v = 0.f;
    unsigned int prim = 0, instance = 0;
};

inline Hit trace_structure(OptixTraversableHandle handle, float3 o, float3 d, float tmax) {
    unsigned int hit = 0, t = std::bit_cast<unsigned int>(kUnlimitedTmax), u = 0, v = 0, prim = 0,
                 instance = 0;
    if (handle)
        optixTrace(handle, o, d, kTmin, tmax, 0.f, kVisibleAll, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0, 1,
                   0, hit, t, u, v, prim, instance);
    return {
        hit != 0, std::bit_cast<float>(t), std::bit_cast<float>(u), std::bit_cast<float>(v), prim,
        instance
    };
}

/// Nearest hit of the primary structure and, in a split scene, of the
/// secondary one, which wins only when strictly nearer.
inline Hit trace_nearest(const ReflectionLaunchHead &h, const device::Vector3f &o,
                         const device::Vector3f &d, float tmax) {
    const float3 origin = device::to_float3(o), direction = device::to_float3(d);
    return nearest_of_split(
        h.primary_handle, h.split ? h.secondary_handle : 0,
        [&](OptixTraversableHandle s) { return trace_structure(s, origin, direction, tmax); });
}

/// The hit point and the unit normal turned against `d`; a hit outside the
/// triangle table keeps the traced point and normal (0, 0, 1).
inline void hit_geometry(const ReflectionLaunchHead &h, int32_t g, const Hit &hit,
                         const device::Vector3f &o, const device::Vector3f &d,
                         device::Vector3f &point, device::Vector3f &normal) {
    using device::fused_dot;
    point = o + hit.t * d;
    normal = { 0.f, 0.f, 1.f };
    if (has_triangle(h, g)) {
        point = triangle_p0(h, g) + hit.u * triangle_e1(h, g) + hit.v * triangle_e2(h, g);
        const device::Vector3f n = triangle_normal(h, g);
        normal = (1.f / std::sqrt(std::fmax(fused_dot(n, n), 1e-12f))) * n;
    }
    normal = mirror::against(normal, d, fused_dot);
}

/// Payloads: hit 1, the hit distance, the barycentrics, the primitive index
/// and the instance id.
inline void closest_hit() {
    const float2 bary = optixGetTriangleBarycentrics();
    optixSetPayload_0(1);
    optixSetPayload_1(std::bit_cast<unsigned int>(optixGetRayTmax()));
    optixSetPayload_2(std::bit_cast<unsigned int>(bary.x));
    optixSetPayload_3(std::bit_cast<unsigned int>(bary.y));
    optixSetPayload_4(optixGetPrimitiveIndex());
    optixSetPayload_5(optixGetInstanceId());
}

inline void miss() {
    optixSetPayload_0(0);
}

} // namespace mivo::reflection_hits
