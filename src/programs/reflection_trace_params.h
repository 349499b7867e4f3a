// Launch record of the reflection-trace programs. The host zero-fills it and
// writes the head, the rays and the outputs it wants; the programs only read
// it and skip every output whose address is null. Per-ray arrays hold one
// entry per ray, slot arrays `max_bounces` per ray (slot = ray * max_bounces
// + bounce).
#pragma once

#include "launch/program_module_rows.h"
#include "programs/reflection_launch_head.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

struct ReflectionTraceLaunchParams {
    ReflectionLaunchHead head;
    const float *ray_o_x, *ray_o_y, *ray_o_z;
    const float *ray_d_x, *ray_d_y, *ray_d_z;
    const float *ray_tmax;
    const uint8_t *active; ///< null: every ray is active
    uint32_t ray_count;    ///< equal to the launch width
    int32_t max_bounces;
    int32_t export_mode;     ///< for the record; the programs test the output addresses
    uint32_t trailing;       ///< trace the ray that leaves the last reflection
    int32_t *bounce_count;   ///< per ray, always written
    int32_t *shape_ids;      ///< per slot: instance id (mesh id) of the hit
    int32_t *local_prim_ids; ///< per slot: primitive index within its mesh
    int32_t *global_prim_ids;
    float *t; ///< per slot, along the slot's own segment
    float *bary_u, *bary_v;
    float *hit_x, *hit_y, *hit_z;
    float *normal_x, *normal_y, *normal_z; ///< unit, against the incoming direction
    float *image_x, *image_y, *image_z;    ///< written only when all three are present
    float *trailing_t;                     ///< per ray
    int32_t *trailing_prim;                ///< global triangle id
    float *trailing_dir_x, *trailing_dir_y, *trailing_dir_z;
    float *trailing_origin_x, *trailing_origin_y, *trailing_origin_z;
};

static_assert(sizeof(ReflectionTraceLaunchParams) == kReflectionTraceRow.record_size &&
              alignof(ReflectionTraceLaunchParams) == 8);
static_assert(offsetof(ReflectionTraceLaunchParams, ray_o_x) == 136);
static_assert(offsetof(ReflectionTraceLaunchParams, ray_d_x) == 160);
static_assert(offsetof(ReflectionTraceLaunchParams, ray_tmax) == 184);
static_assert(offsetof(ReflectionTraceLaunchParams, active) == 192);
static_assert(offsetof(ReflectionTraceLaunchParams, ray_count) == 200);
static_assert(offsetof(ReflectionTraceLaunchParams, max_bounces) == 204);
static_assert(offsetof(ReflectionTraceLaunchParams, export_mode) == 208);
static_assert(offsetof(ReflectionTraceLaunchParams, trailing) == 212);
static_assert(offsetof(ReflectionTraceLaunchParams, bounce_count) == 216);
static_assert(offsetof(ReflectionTraceLaunchParams, shape_ids) == 224);
static_assert(offsetof(ReflectionTraceLaunchParams, local_prim_ids) == 232);
static_assert(offsetof(ReflectionTraceLaunchParams, global_prim_ids) == 240);
static_assert(offsetof(ReflectionTraceLaunchParams, t) == 248);
static_assert(offsetof(ReflectionTraceLaunchParams, bary_u) == 256);
static_assert(offsetof(ReflectionTraceLaunchParams, bary_v) == 264);
static_assert(offsetof(ReflectionTraceLaunchParams, hit_x) == 272);
static_assert(offsetof(ReflectionTraceLaunchParams, normal_x) == 296);
static_assert(offsetof(ReflectionTraceLaunchParams, image_x) == 320);
static_assert(offsetof(ReflectionTraceLaunchParams, trailing_t) == 344);
static_assert(offsetof(ReflectionTraceLaunchParams, trailing_prim) == 352);
static_assert(offsetof(ReflectionTraceLaunchParams, trailing_dir_x) == 360);
static_assert(offsetof(ReflectionTraceLaunchParams, trailing_origin_x) == 384);
static_assert(offsetof(ReflectionTraceLaunchParams, trailing_origin_z) == 400);

} // namespace mivo
