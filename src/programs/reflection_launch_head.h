// The head shared by the launch records of the reflection modules (trace,
// accumulation, EPC): the instance structures to trace and the scene's
// world-space triangle table, with the device rule that turns a hit into a
// global triangle id and reads that triangle's data.
#pragma once

#include "programs/device_vector.h"

#include "platform/optix.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

struct ReflectionLaunchHead {
    OptixTraversableHandle primary_handle; ///< main structure, or the static part of a split scene
    OptixTraversableHandle secondary_handle; ///< the dynamic part; 0 when the scene is not split
    uint32_t split;                          ///< 1: trace both and keep the strictly nearer hit
    uint32_t reserved0;
    const float *p0_x, *p0_y, *p0_z; ///< corner 0 per global triangle
    const float *e1_x, *e1_y, *e1_z; ///< corner 1 - corner 0
    const float *e2_x, *e2_y, *e2_z; ///< corner 2 - corner 0
    const float *n_x, *n_y, *n_z;    ///< face normal, not necessarily unit
    const int32_t *mesh_offsets;     ///< first global triangle id per mesh id
    int32_t mesh_count;
    int32_t triangle_count;
};

static_assert(sizeof(ReflectionLaunchHead) == 136 && alignof(ReflectionLaunchHead) == 8);
static_assert(offsetof(ReflectionLaunchHead, secondary_handle) == 8);
static_assert(offsetof(ReflectionLaunchHead, split) == 16);
static_assert(offsetof(ReflectionLaunchHead, p0_x) == 24);
static_assert(offsetof(ReflectionLaunchHead, e1_x) == 48);
static_assert(offsetof(ReflectionLaunchHead, e2_x) == 72);
static_assert(offsetof(ReflectionLaunchHead, n_x) == 96);
static_assert(offsetof(ReflectionLaunchHead, mesh_offsets) == 120);
static_assert(offsetof(ReflectionLaunchHead, mesh_count) == 128);
static_assert(offsetof(ReflectionLaunchHead, triangle_count) == 132);

/// Global triangle id of primitive `prim` of instance `instance` (the mesh
/// id); instances outside the mesh table count from 0.
inline int32_t global_triangle_id(const ReflectionLaunchHead &h, unsigned int instance,
                                  unsigned int prim) {
    const int32_t base = instance < (unsigned int) h.mesh_count ? h.mesh_offsets[instance] : 0;
    return base + (int32_t) prim;
}

/// Whether the head's triangle table holds global id `g`.
inline bool has_triangle(const ReflectionLaunchHead &h, int32_t g) {
    return g >= 0 && g < h.triangle_count;
}

/// Triangle data of a global id that the table holds.
inline device::Vector3f triangle_p0(const ReflectionLaunchHead &h, int32_t g) {
    return device::load(h.p0_x, h.p0_y, h.p0_z, g);
}
inline device::Vector3f triangle_e1(const ReflectionLaunchHead &h, int32_t g) {
    return device::load(h.e1_x, h.e1_y, h.e1_z, g);
}
inline device::Vector3f triangle_e2(const ReflectionLaunchHead &h, int32_t g) {
    return device::load(h.e2_x, h.e2_y, h.e2_z, g);
}
inline device::Vector3f triangle_normal(const ReflectionLaunchHead &h, int32_t g) {
    return device::load(h.n_x, h.n_y, h.n_z, g);
}

} // namespace mivo
