// Launch record of the reflection EPC programs (the path search from rays and
// the direct paths through prescribed planes). The host zero-fills it and
// writes the fields the launched program reads; addresses point at evaluated
// Dr.Jit arrays. Slot arrays hold n * max_bounces entries, slot i * max_bounces
// + b being reflection b of lane i.
#pragma once

#include "launch/program_module_rows.h"
#include "programs/reflection_launch_head.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

struct ReflEpcLaunchParams {
    ReflectionLaunchHead head; ///< shared with the other reflection launch records
    // Path options.
    const int32_t *expected_prim_ids; ///< per slot; null when empty
    int32_t expected_prim_count;
    uint32_t reserved1;
    const int32_t *surface_group_id; ///< per triangle; null without group tables
    int32_t surface_group_id_count;
    uint32_t reserved2;
    const int32_t *surface_group_size; ///< per group; null without group tables
    int32_t surface_group_count;
    uint32_t reserved3;
    const int32_t *surface_group_members;  ///< null without group tables
    int32_t surface_max_group_size;        ///< 0 without group tables
    int32_t ignore_mode;                   ///< 0 primitive, 1 surface group
    const int32_t *final_ignore_group_ids; ///< null when empty
    int32_t final_ignore_group_count;
    uint32_t reserved4;
    // Lanes: ray origins (search) or transmitters (direct).
    const float *origin_x, *origin_y, *origin_z;
    const float *direction_x, *direction_y, *direction_z;          ///< search only
    const float *tmax;                                             ///< search only
    const float *plane_point_x, *plane_point_y, *plane_point_z;    ///< direct only, per slot
    const float *plane_normal_x, *plane_normal_y, *plane_normal_z; ///< direct only, per slot
    const float *receiver_x, *receiver_y, *receiver_z;
    int32_t receiver_width; ///< 1: one receiver for every lane
    uint32_t reserved5;
    const uint8_t *active; ///< 0 = inactive lane; null = all active
    uint32_t count;        ///< lanes, equal to the launch width
    int32_t max_bounces;
    // Outputs, written for every lane and slot.
    uint8_t *out_valid;
    int32_t *out_bounce_count;
    float *out_path_length;
    float *out_point_x, *out_point_y, *out_point_z;    ///< per slot
    int32_t *out_traced_prim;                          ///< per slot
    int32_t *out_resolved_prim;                        ///< per slot
    int32_t *out_surface_group;                        ///< per slot
    float *out_normal_x, *out_normal_y, *out_normal_z; ///< per slot
    int32_t *out_first_blocked_segment;
    int32_t *out_first_blocked_prim;
    int32_t *out_first_blocked_group;
};

static_assert(sizeof(ReflEpcLaunchParams) == kReflectionEpcRow.record_size &&
              alignof(ReflEpcLaunchParams) == 8);
static_assert(offsetof(ReflEpcLaunchParams, head) == 0);
static_assert(offsetof(ReflEpcLaunchParams, expected_prim_ids) == 136);
static_assert(offsetof(ReflEpcLaunchParams, expected_prim_count) == 144);
static_assert(offsetof(ReflEpcLaunchParams, surface_group_id) == 152);
static_assert(offsetof(ReflEpcLaunchParams, surface_group_id_count) == 160);
static_assert(offsetof(ReflEpcLaunchParams, surface_group_size) == 168);
static_assert(offsetof(ReflEpcLaunchParams, surface_group_count) == 176);
static_assert(offsetof(ReflEpcLaunchParams, surface_group_members) == 184);
static_assert(offsetof(ReflEpcLaunchParams, surface_max_group_size) == 192);
static_assert(offsetof(ReflEpcLaunchParams, ignore_mode) == 196);
static_assert(offsetof(ReflEpcLaunchParams, final_ignore_group_ids) == 200);
static_assert(offsetof(ReflEpcLaunchParams, final_ignore_group_count) == 208);
static_assert(offsetof(ReflEpcLaunchParams, origin_x) == 216);
static_assert(offsetof(ReflEpcLaunchParams, direction_x) == 240);
static_assert(offsetof(ReflEpcLaunchParams, tmax) == 264);
static_assert(offsetof(ReflEpcLaunchParams, plane_point_x) == 272);
static_assert(offsetof(ReflEpcLaunchParams, plane_normal_x) == 296);
static_assert(offsetof(ReflEpcLaunchParams, receiver_x) == 320);
static_assert(offsetof(ReflEpcLaunchParams, receiver_width) == 344);
static_assert(offsetof(ReflEpcLaunchParams, active) == 352);
static_assert(offsetof(ReflEpcLaunchParams, count) == 360);
static_assert(offsetof(ReflEpcLaunchParams, max_bounces) == 364);
static_assert(offsetof(ReflEpcLaunchParams, out_valid) == 368);
static_assert(offsetof(ReflEpcLaunchParams, out_bounce_count) == 376);
static_assert(offsetof(ReflEpcLaunchParams, out_path_length) == 384);
static_assert(offsetof(ReflEpcLaunchParams, out_point_x) == 392);
static_assert(offsetof(ReflEpcLaunchParams, out_traced_prim) == 416);
static_assert(offsetof(ReflEpcLaunchParams, out_resolved_prim) == 424);
static_assert(offsetof(ReflEpcLaunchParams, out_surface_group) == 432);
static_assert(offsetof(ReflEpcLaunchParams, out_normal_x) == 440);
static_assert(offsetof(ReflEpcLaunchParams, out_first_blocked_segment) == 464);
static_assert(offsetof(ReflEpcLaunchParams, out_first_blocked_prim) == 472);
static_assert(offsetof(ReflEpcLaunchParams, out_first_blocked_group) == 480);

} // namespace mivo
