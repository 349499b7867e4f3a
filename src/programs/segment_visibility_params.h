// Launch record of the segment-visibility programs. The host zero-fills it
// and writes the fields the launched ray-generation program reads; the
// programs only read it. Addresses point at evaluated Dr.Jit arrays with one
// entry per lane (per chain point for the chain points).
#pragma once

#include "launch/program_module_rows.h"
#include "platform/optix.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

/// Most sample fractions of one axial-edge launch.
inline constexpr int kMaxEdgeSamples = 16;

struct SegmentVisibilityLaunchParams {
    OptixTraversableHandle ias_handle;
    const int32_t *face_offsets; ///< per mesh, indexed by instance id
    int32_t num_meshes;          ///< other instance ids get face offset 0
    uint32_t reserved0;
    const float *start_x; ///< segment start; axial edge: the source
    const float *start_y;
    const float *start_z;
    const float *end_x; ///< segment end; pair: end_a; axial edge: the edge position
    const float *end_y;
    const float *end_z;
    const float *end_b_x; ///< pair only
    const float *end_b_y;
    const float *end_b_z;
    const float *edge_dir_x; ///< axial edge only
    const float *edge_dir_y;
    const float *edge_dir_z;
    const float *edge_t_min;
    const float *edge_t_max;
    const float *points_x; ///< chain only: points_per_chain consecutive points per chain
    const float *points_y;
    const float *points_z;
    const int32_t *chain_length; ///< segments to test per chain
    int32_t points_per_chain;
    int32_t max_segments;           ///< points_per_chain - 1
    const int32_t *ignore_prim_ids; ///< global triangle ids; null disables ignoring
    int32_t ignore_k;               ///< ids per list; below 1 disables ignoring
    uint32_t reserved1;
    const uint8_t *active; ///< 0 = inactive lane
    uint32_t count;        ///< lanes, equal to the launch width
    int32_t sample_count;  ///< axial edge: 1 to kMaxEdgeSamples
    float sample_fractions[kMaxEdgeSamples];
    uint8_t *out_visible; ///< S visible, P visible_a, A any_visible, C all_visible
    uint8_t *out_visible_b;
    int32_t *out_first_blocked_segment;
    int32_t *out_blocked_prim;
};

static_assert(sizeof(SegmentVisibilityLaunchParams) == kSegmentVisibilityRow.record_size &&
              alignof(SegmentVisibilityLaunchParams) == 8);
static_assert(offsetof(SegmentVisibilityLaunchParams, face_offsets) == 8);
static_assert(offsetof(SegmentVisibilityLaunchParams, num_meshes) == 16);
static_assert(offsetof(SegmentVisibilityLaunchParams, reserved0) == 20);
static_assert(offsetof(SegmentVisibilityLaunchParams, start_x) == 24);
static_assert(offsetof(SegmentVisibilityLaunchParams, start_y) == 32);
static_assert(offsetof(SegmentVisibilityLaunchParams, start_z) == 40);
static_assert(offsetof(SegmentVisibilityLaunchParams, end_x) == 48);
static_assert(offsetof(SegmentVisibilityLaunchParams, end_y) == 56);
static_assert(offsetof(SegmentVisibilityLaunchParams, end_z) == 64);
static_assert(offsetof(SegmentVisibilityLaunchParams, end_b_x) == 72);
static_assert(offsetof(SegmentVisibilityLaunchParams, end_b_y) == 80);
static_assert(offsetof(SegmentVisibilityLaunchParams, end_b_z) == 88);
static_assert(offsetof(SegmentVisibilityLaunchParams, edge_dir_x) == 96);
static_assert(offsetof(SegmentVisibilityLaunchParams, edge_dir_y) == 104);
static_assert(offsetof(SegmentVisibilityLaunchParams, edge_dir_z) == 112);
static_assert(offsetof(SegmentVisibilityLaunchParams, edge_t_min) == 120);
static_assert(offsetof(SegmentVisibilityLaunchParams, edge_t_max) == 128);
static_assert(offsetof(SegmentVisibilityLaunchParams, points_x) == 136);
static_assert(offsetof(SegmentVisibilityLaunchParams, points_y) == 144);
static_assert(offsetof(SegmentVisibilityLaunchParams, points_z) == 152);
static_assert(offsetof(SegmentVisibilityLaunchParams, chain_length) == 160);
static_assert(offsetof(SegmentVisibilityLaunchParams, points_per_chain) == 168);
static_assert(offsetof(SegmentVisibilityLaunchParams, max_segments) == 172);
static_assert(offsetof(SegmentVisibilityLaunchParams, ignore_prim_ids) == 176);
static_assert(offsetof(SegmentVisibilityLaunchParams, ignore_k) == 184);
static_assert(offsetof(SegmentVisibilityLaunchParams, reserved1) == 188);
static_assert(offsetof(SegmentVisibilityLaunchParams, active) == 192);
static_assert(offsetof(SegmentVisibilityLaunchParams, count) == 200);
static_assert(offsetof(SegmentVisibilityLaunchParams, sample_count) == 204);
static_assert(offsetof(SegmentVisibilityLaunchParams, sample_fractions) == 208);
static_assert(offsetof(SegmentVisibilityLaunchParams, out_visible) == 272);
static_assert(offsetof(SegmentVisibilityLaunchParams, out_visible_b) == 280);
static_assert(offsetof(SegmentVisibilityLaunchParams, out_first_blocked_segment) == 288);
static_assert(offsetof(SegmentVisibilityLaunchParams, out_blocked_prim) == 296);

} // namespace mivo
