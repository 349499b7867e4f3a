// Device helpers shared by the diffraction-accumulation programs: the launch
// record and its views, per-cell counters, and the nearest hits of segments
// and probe rays against one or both structures of a split scene.
#pragma once

#include "programs/dfr_segments.h"
#include "programs/diffraction_accumulation_params.h"

#include "diffraction/dfr_reflection.h"
#include "platform/cuda_runtime.h"
#include "platform/optix_device.h"

#include <bit>

namespace mivo::dfr {

inline const DfrParams &params() {
    return optix_launch_params<DfrParams>();
}

inline TriangleView triangles(const DfrParams &p) {
    return { p.triangle_p0,
             p.triangle_e1,
             p.triangle_e2,
             p.triangle_normal,
             p.mesh_face_offsets,
             (int32_t) p.num_meshes,
             (int32_t) p.triangle_count };
}

inline MaterialView materials(const DfrParams &p) {
    return { p.material_gain, p.material_valid, (int32_t) p.material_count };
}

inline void add_one(int32_t *counter) {
    atomicAdd(reinterpret_cast<uint32_t *>(counter), 1u);
}

/// Counts a rejected sample when the launch collects rejects.
inline void reject(const DfrParams &p, int32_t *counter) {
    if (p.collect_debug_counts)
        add_one(counter);
}

inline bool state_active(const DfrParams &p, uint32_t s) {
    return !p.active || p.active[s] != 0;
}

inline bool grid_usable(const DfrParams &p) {
    return p.grid.resolution0 >= 1 && p.grid.resolution1 >= 1;
}

// --- Traces ----------------------------------------------------------------------------

struct TraceHit {
    bool found = false;
    float t = kNoHitDistance;
    uint32_t prim = 0, instance = 0;
};

/// The nearest hit of a ray, reported by the closest-hit program.
inline TraceHit trace(OptixTraversableHandle handle, const Vector3f &origin,
                      const Vector3f &direction, float tmax) {
    unsigned int hit = 0, t = std::bit_cast<unsigned int>(kNoHitDistance), prim = 0, instance = 0;
    optixTrace(handle, device::to_float3(origin), device::to_float3(direction), kTraceTmin, tmax,
               0.f, kVisibleAll, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0, 1, 0, hit, t, prim, instance);
    return { hit != 0, std::bit_cast<float>(t), prim, instance };
}

/// The second handle a program traces: for two-handle programs of a split
/// scene, the dynamic part; 0 otherwise.
inline OptixTraversableHandle split_handle(const DfrParams &p, bool two_handles) {
    return two_handles && p.split ? p.secondary_handle : 0;
}

/// The nearest hit over the primary structure and the split handle (the
/// primary hit wins a tie).
inline TraceHit nearest_hit(const DfrParams &p, bool two_handles, const Vector3f &origin,
                            const Vector3f &direction, float tmax) {
    return nearest_of_split(p.primary_handle, split_handle(p, two_handles),
                            [&](OptixTraversableHandle s) {
                                return s ? trace(s, origin, direction, tmax) : TraceHit{};
                            });
}

/// Whether segment a-b is free of triangles; a nearest hit on `allowed0` or
/// `allowed1` does not block (-1: none). Most segments are free, so the
/// nearest hit is looked for only on segments that something blocks.
inline bool segment_visible(const DfrParams &p, bool two_handles, const Vector3f &a,
                            const Vector3f &b, int32_t allowed0, int32_t allowed1 = -1) {
    const SegmentRay ray = segment_ray(a, b);
    if (segment_clear(ray, p.primary_handle, split_handle(p, two_handles)))
        return true;
    if (allowed0 < 0 && allowed1 < 0)
        return false;
    const TraceHit h = nearest_hit(p, two_handles, ray.origin, ray.direction, ray.tmax);
    if (!h.found)
        return true;
    const int32_t hit = dfr_global_triangle(triangles(p), h.instance, h.prim);
    return hit == allowed0 || hit == allowed1;
}

} // namespace mivo::dfr
