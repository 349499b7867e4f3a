// Launch record of the reflection accumulation programs. The host zero-fills
// it and writes every field; the programs only read it. Per-ray arrays hold
// one entry per ray, material arrays one per global triangle, cell arrays
// one per grid cell and event arrays max(wedge_capacity, 1) entries.
#pragma once

#include <mivo/reflection.h>

#include "launch/program_module_rows.h"
#include "programs/reflection_launch_head.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

struct ReflectionAccumulationLaunchParams {
    ReflectionLaunchHead head;
    const float *ray_o_x, *ray_o_y, *ray_o_z;
    const float *ray_d_x, *ray_d_y, *ray_d_z;
    const float *ray_tmax; ///< null: 1e8
    const uint8_t *active; ///< null: every ray is active
    uint32_t ray_count;    ///< equal to the launch width
    uint32_t reserved0;
    const float *tx_x, *tx_y, *tx_z;    ///< the first image source of each ray
    const float *pol_x, *pol_y, *pol_z; ///< transmitter polarisation of each ray
    int32_t max_bounces;
    // The first eight AccumOptions fields, in their order.
    float wavelength;
    float k;
    float solid_angle_per_ray;
    float cell_area;
    int32_t seed;
    int32_t rr_depth;
    float rr_prob;
    float stop_threshold;
    AccumGrid grid;
    uint32_t reserved1;
    const float *eta_r, *sigma, *gain, *mu_r; ///< by global triangle id
    const uint8_t *valid;
    int32_t material_count;
    uint32_t collect_wedges;
    uint32_t collect_wedge_prefixes;
    int32_t wedge_capacity;
    int32_t wedge_sample_stride;
    uint32_t reserved2;
    float *power; ///< per cell, accumulated atomically like the fields
    float *field_x_re, *field_x_im;
    float *field_y_re, *field_y_im;
    float *field_z_re, *field_z_im;
    uint32_t *deposit_count; ///< one entry
    uint32_t *event_count;   ///< one entry: events attempted; null disables events
    int32_t *event_ray_index;
    float *event_hit_x, *event_hit_y, *event_hit_z;
    float *event_normal_x, *event_normal_y, *event_normal_z;
    int32_t *event_prim; ///< global triangle id
    float *event_dir_x, *event_dir_y, *event_dir_z;
    float *event_source_x, *event_source_y, *event_source_z;
    float *event_src_power;
    float *event_initial_dir_x, *event_initial_dir_y, *event_initial_dir_z;
    int32_t *event_bounce_depth;
};

static_assert(sizeof(ReflectionAccumulationLaunchParams) ==
                  kReflectionAccumulationRow.record_size &&
              alignof(ReflectionAccumulationLaunchParams) == 8);
static_assert(offsetof(ReflectionAccumulationLaunchParams, ray_o_x) == 136);
static_assert(offsetof(ReflectionAccumulationLaunchParams, ray_d_x) == 160);
static_assert(offsetof(ReflectionAccumulationLaunchParams, ray_tmax) == 184);
static_assert(offsetof(ReflectionAccumulationLaunchParams, active) == 192);
static_assert(offsetof(ReflectionAccumulationLaunchParams, ray_count) == 200);
static_assert(offsetof(ReflectionAccumulationLaunchParams, tx_x) == 208);
static_assert(offsetof(ReflectionAccumulationLaunchParams, pol_x) == 232);
static_assert(offsetof(ReflectionAccumulationLaunchParams, max_bounces) == 256);
static_assert(offsetof(ReflectionAccumulationLaunchParams, wavelength) == 260);
static_assert(offsetof(ReflectionAccumulationLaunchParams, k) == 264);
static_assert(offsetof(ReflectionAccumulationLaunchParams, solid_angle_per_ray) == 268);
static_assert(offsetof(ReflectionAccumulationLaunchParams, cell_area) == 272);
static_assert(offsetof(ReflectionAccumulationLaunchParams, seed) == 276);
static_assert(offsetof(ReflectionAccumulationLaunchParams, rr_depth) == 280);
static_assert(offsetof(ReflectionAccumulationLaunchParams, rr_prob) == 284);
static_assert(offsetof(ReflectionAccumulationLaunchParams, stop_threshold) == 288);
static_assert(offsetof(ReflectionAccumulationLaunchParams, grid) == 292);
static_assert(offsetof(ReflectionAccumulationLaunchParams, eta_r) == 328);
static_assert(offsetof(ReflectionAccumulationLaunchParams, mu_r) == 352);
static_assert(offsetof(ReflectionAccumulationLaunchParams, valid) == 360);
static_assert(offsetof(ReflectionAccumulationLaunchParams, material_count) == 368);
static_assert(offsetof(ReflectionAccumulationLaunchParams, collect_wedges) == 372);
static_assert(offsetof(ReflectionAccumulationLaunchParams, collect_wedge_prefixes) == 376);
static_assert(offsetof(ReflectionAccumulationLaunchParams, wedge_capacity) == 380);
static_assert(offsetof(ReflectionAccumulationLaunchParams, wedge_sample_stride) == 384);
static_assert(offsetof(ReflectionAccumulationLaunchParams, power) == 392);
static_assert(offsetof(ReflectionAccumulationLaunchParams, field_x_re) == 400);
static_assert(offsetof(ReflectionAccumulationLaunchParams, field_y_re) == 416);
static_assert(offsetof(ReflectionAccumulationLaunchParams, field_z_re) == 432);
static_assert(offsetof(ReflectionAccumulationLaunchParams, deposit_count) == 448);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_count) == 456);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_ray_index) == 464);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_hit_x) == 472);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_normal_x) == 496);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_prim) == 520);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_dir_x) == 528);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_source_x) == 552);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_src_power) == 576);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_initial_dir_x) == 584);
static_assert(offsetof(ReflectionAccumulationLaunchParams, event_bounce_depth) == 608);

} // namespace mivo
