// Launch record of the diffraction-path programs. The driver zero-fills it
// and writes every field; a null pointer stands for an absent array. Vector
// fields are x, y, z pointers; complex fields are real and imaginary parts.
#pragma once

#include "launch/program_module_rows.h"
#include "platform/optix.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

struct DiffractionPathsLaunchParams {
    OptixTraversableHandle primary_handle;   ///< main scene, or the static part of a split one
    OptixTraversableHandle secondary_handle; ///< dynamic part, 0 when absent
    uint32_t split;
    uint32_t launch_count; ///< lanes at or above it return at once
    int32_t capacity;      ///< path slots
    uint32_t pad0;

    const float *tx_positions[3]; ///< only their count labels the paths
    int32_t tx_count;
    uint32_t pad1;
    const float *rx_positions[3];
    int32_t rx_count;
    uint32_t pad2;

    const uint8_t *active; ///< per state; null: all active
    int32_t active_width;  ///< 1: flag 0 serves every state
    int32_t state_count;
    int32_t paths_per_pair; ///< the first states exported per transmitter and receiver
    uint32_t pad3;

    // States.
    const int32_t *edge_index;
    const float *edge_pos[3];
    const float *edge_dir[3];
    const float *edge_t_min;
    const float *edge_t_max;
    const float *n0[3];
    const float *n1[3];
    const int32_t *prim0;
    const int32_t *prim1;
    const float *exterior_angle;
    const float *src[3];
    const float *src_power;

    // Material per global triangle.
    const float *material_gain;
    const uint8_t *material_valid;
    int32_t material_count;

    // Options.
    float wavelength;
    float k;
    uint32_t seed;
    int32_t max_order;
    int32_t strategy_mask;
    int32_t sample_count;
    int32_t return_geom;
    int32_t receiver_model;
    uint32_t pad4;

    uint8_t *source_visible; ///< per lane, between the staged passes; null otherwise

    // Outputs of a DfrPathsData, in its field order.
    int32_t *count; ///< one element: the slot counter
    uint8_t *valid;
    int32_t *tx_id;
    int32_t *rx_id;
    int32_t *order;
    int32_t *edge0;
    int32_t *edge1;
    int32_t *edge2;
    float *delay;
    float *field_x[2];
    float *field_y[2];
    float *field_z[2];
    float *p0[3];
    float *p1[3];
    float *p2[3];
};

using DfrPathsParams = DiffractionPathsLaunchParams;
static_assert(sizeof(DfrPathsParams) == kDiffractionPathsRow.record_size &&
              alignof(DfrPathsParams) == 8);
static_assert(offsetof(DfrPathsParams, secondary_handle) == 8 &&
              offsetof(DfrPathsParams, split) == 16);
static_assert(offsetof(DfrPathsParams, launch_count) == 20 &&
              offsetof(DfrPathsParams, capacity) == 24);
static_assert(offsetof(DfrPathsParams, tx_positions) == 32 &&
              offsetof(DfrPathsParams, tx_count) == 56);
static_assert(offsetof(DfrPathsParams, rx_positions) == 64 &&
              offsetof(DfrPathsParams, rx_count) == 88);
static_assert(offsetof(DfrPathsParams, active) == 96 &&
              offsetof(DfrPathsParams, active_width) == 104);
static_assert(offsetof(DfrPathsParams, state_count) == 108 &&
              offsetof(DfrPathsParams, paths_per_pair) == 112);
static_assert(offsetof(DfrPathsParams, edge_index) == 120 &&
              offsetof(DfrPathsParams, edge_pos) == 128);
static_assert(offsetof(DfrPathsParams, edge_dir) == 152 &&
              offsetof(DfrPathsParams, edge_t_min) == 176);
static_assert(offsetof(DfrPathsParams, edge_t_max) == 184 && offsetof(DfrPathsParams, n0) == 192);
static_assert(offsetof(DfrPathsParams, n1) == 216 && offsetof(DfrPathsParams, prim0) == 240);
static_assert(offsetof(DfrPathsParams, prim1) == 248 &&
              offsetof(DfrPathsParams, exterior_angle) == 256);
static_assert(offsetof(DfrPathsParams, src) == 264 && offsetof(DfrPathsParams, src_power) == 288);
static_assert(offsetof(DfrPathsParams, material_gain) == 296 &&
              offsetof(DfrPathsParams, material_valid) == 304);
static_assert(offsetof(DfrPathsParams, material_count) == 312 &&
              offsetof(DfrPathsParams, wavelength) == 316);
static_assert(offsetof(DfrPathsParams, k) == 320 && offsetof(DfrPathsParams, seed) == 324);
static_assert(offsetof(DfrPathsParams, max_order) == 328 &&
              offsetof(DfrPathsParams, strategy_mask) == 332);
static_assert(offsetof(DfrPathsParams, sample_count) == 336 &&
              offsetof(DfrPathsParams, return_geom) == 340);
static_assert(offsetof(DfrPathsParams, receiver_model) == 344 &&
              offsetof(DfrPathsParams, source_visible) == 352);
static_assert(offsetof(DfrPathsParams, count) == 360 && offsetof(DfrPathsParams, valid) == 368);
static_assert(offsetof(DfrPathsParams, tx_id) == 376 && offsetof(DfrPathsParams, rx_id) == 384);
static_assert(offsetof(DfrPathsParams, order) == 392 && offsetof(DfrPathsParams, edge0) == 400);
static_assert(offsetof(DfrPathsParams, edge1) == 408 && offsetof(DfrPathsParams, edge2) == 416);
static_assert(offsetof(DfrPathsParams, delay) == 424 && offsetof(DfrPathsParams, field_x) == 432);
static_assert(offsetof(DfrPathsParams, field_y) == 448 && offsetof(DfrPathsParams, field_z) == 464);
static_assert(offsetof(DfrPathsParams, p0) == 480 && offsetof(DfrPathsParams, p1) == 504);
static_assert(offsetof(DfrPathsParams, p2) == 528);

} // namespace mivo
