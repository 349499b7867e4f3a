// Launch record of the reflection EPC programs (the path search from rays and
// the direct paths through prescribed planes). The host zero-fills it and
// writes the fields the launched program reads; addresses point at evaluated
// Dr.Jit arrays. Slot arrays hold n * max_bounces entries, slot i * max_bounces
// + b being reflection b of lane i.
#pragma once

#include "platform/optix.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

struct ReflEpcLaunchParams {
    // Scene head, shared with the other reflection launch records.
    OptixTraversableHandle primary_handle;
    OptixTraversableHandle secondary_handle; ///< 0 when there is none
    uint32_t split;
    uint32_t reserved0;
    const float *tri_p0_x, *tri_p0_y, *tri_p0_z; ///< by global triangle id
    const float *tri_e1_x, *tri_e1_y, *tri_e1_z;
    const float *tri_e2_x, *tri_e2_y, *tri_e2_z;
    const float *tri_n_x, *tri_n_y, *tri_n_z; ///< face normal, not necessarily unit
    const int32_t *mesh_face_offsets;         ///< first global triangle of each mesh
    int32_t mesh_count;
    int32_t triangle_count;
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

static_assert(sizeof(ReflEpcLaunchParams) == 488 && alignof(ReflEpcLaunchParams) == 8);
static_assert(offsetof(ReflEpcLaunchParams, secondary_handle) == 8);
static_assert(offsetof(ReflEpcLaunchParams, split) == 16);
static_assert(offsetof(ReflEpcLaunchParams, tri_p0_x) == 24);
static_assert(offsetof(ReflEpcLaunchParams, tri_e1_x) == 48);
static_assert(offsetof(ReflEpcLaunchParams, tri_e2_x) == 72);
static_assert(offsetof(ReflEpcLaunchParams, tri_n_x) == 96);
static_assert(offsetof(ReflEpcLaunchParams, tri_n_z) == 112);
static_assert(offsetof(ReflEpcLaunchParams, mesh_face_offsets) == 120);
static_assert(offsetof(ReflEpcLaunchParams, mesh_count) == 128);
static_assert(offsetof(ReflEpcLaunchParams, triangle_count) == 132);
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
