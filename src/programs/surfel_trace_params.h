// Launch record of the surfel trace programs, with the defaults every launch
// starts from, and the candidate order that both any-hit programs and the
// reference compositor share. Addresses point at evaluated Dr.Jit arrays; a
// null address stands for an array that was not given.
#pragma once

#include "launch/program_module_rows.h"
#include "platform/optix.h"

#include <drjit/array.h>

#include <cstddef>
#include <cstdint>

namespace mivo {

/// Distance of an empty candidate slot (the largest finite float).
inline constexpr float kSurfelEmptySlotT = 3.4028235e38f;
/// Distances closer than this count as equal; the smaller surfel id goes first.
inline constexpr float kSurfelTieDistance = 1e-6f;

/// Whether candidate (t_a, id_a) comes before (t_b, id_b): an empty slot
/// (id_b < 0) comes after every candidate, and distances within
/// kSurfelTieDistance count as equal. For scalars and for Dr.Jit arrays.
template <typename Value, typename Index>
auto surfel_candidate_before(const Value &t_a, const Index &id_a, const Value &t_b,
                             const Index &id_b) {
    return id_b < 0 || t_a < t_b - kSurfelTieDistance ||
           (drjit::abs(t_a - t_b) <= kSurfelTieDistance && id_a < id_b);
}

struct SurfelTraceLaunchParams {
    OptixTraversableHandle handle; ///< 0: no ray is traced
    const float *ray_ox, *ray_oy, *ray_oz;
    const float *ray_dx, *ray_dy, *ray_dz; ///< not normalised
    const float *ray_tmax;                 ///< null: default_tmax
    const uint8_t *active;                 ///< null: every ray is active
    uint32_t ray_count;                    ///< the launch width
    uint32_t pad0;
    const int32_t *triangle_to_surfel;
    int32_t triangle_count;
    int32_t surfel_count;
    const float *center_x, *center_y, *center_z;
    const float *tangent_u_x, *tangent_u_y, *tangent_u_z;
    const float *tangent_v_x, *tangent_v_y, *tangent_v_z;
    const float *opacity;
    const float *value;  ///< stored with a candidate, per surfel; null: 1
    const float *values; ///< colour table; null: none
    int32_t value_stride;
    int32_t color_model; ///< 1: spherical harmonics; else one entry per channel
    int32_t sh_degree;   ///< degree the table is stored with
    int32_t render_sh_degree;
    int32_t channel_count;
    int32_t normal;
    float background_rgb[3];
    float alpha_min;
    float alpha_cap;
    float tmin;
    float default_tmax;
    int32_t max_candidate_hits; ///< read by no program
    int32_t face_forward;
    int32_t collect_candidate_stats; ///< read by no program
    int32_t continue_after_full_buffer;
    float transmittance_min;
    int32_t max_trace_segments;
    uint32_t pad1;
    int32_t *out_triangle_id;
    float *out_t;
    uint8_t *out_valid;
    int32_t candidate_capacity; ///< K slots per ray
    uint32_t pad2;
    int32_t *cand_id; ///< K per ray, ray i at i K
    float *cand_t;
    float *cand_alpha;
    float *cand_value;
    float *out_intensity;
    float *out_channels; ///< channel_count per ray
    float *out_normal_x, *out_normal_y, *out_normal_z;
    float *out_alpha;
    float *out_transmittance;
    float *out_depth;
    int32_t *out_candidate_count;
    uint8_t *out_candidate_buffer_full;
};

/// The record every launch starts from: zero, then these defaults.
inline SurfelTraceLaunchParams surfel_trace_default_params() {
    SurfelTraceLaunchParams p{};
    p.value_stride = 1;
    p.channel_count = 1;
    p.alpha_min = 1.f / 255.f;
    p.alpha_cap = 0.99f;
    p.tmin = 0.001f;
    p.default_tmax = 1e8f;
    p.max_candidate_hits = 8;
    p.face_forward = 1;
    p.transmittance_min = 0.03f;
    p.max_trace_segments = 1;
    p.candidate_capacity = 8;
    return p;
}

static_assert(sizeof(SurfelTraceLaunchParams) == kSurfelTraceRow.record_size &&
              alignof(SurfelTraceLaunchParams) == 8);
static_assert(offsetof(SurfelTraceLaunchParams, ray_ox) == 8);
static_assert(offsetof(SurfelTraceLaunchParams, ray_dz) == 48);
static_assert(offsetof(SurfelTraceLaunchParams, ray_tmax) == 56);
static_assert(offsetof(SurfelTraceLaunchParams, active) == 64);
static_assert(offsetof(SurfelTraceLaunchParams, ray_count) == 72);
static_assert(offsetof(SurfelTraceLaunchParams, triangle_to_surfel) == 80);
static_assert(offsetof(SurfelTraceLaunchParams, triangle_count) == 88);
static_assert(offsetof(SurfelTraceLaunchParams, surfel_count) == 92);
static_assert(offsetof(SurfelTraceLaunchParams, center_x) == 96);
static_assert(offsetof(SurfelTraceLaunchParams, tangent_u_x) == 120);
static_assert(offsetof(SurfelTraceLaunchParams, tangent_v_x) == 144);
static_assert(offsetof(SurfelTraceLaunchParams, tangent_v_z) == 160);
static_assert(offsetof(SurfelTraceLaunchParams, opacity) == 168);
static_assert(offsetof(SurfelTraceLaunchParams, value) == 176);
static_assert(offsetof(SurfelTraceLaunchParams, values) == 184);
static_assert(offsetof(SurfelTraceLaunchParams, value_stride) == 192);
static_assert(offsetof(SurfelTraceLaunchParams, color_model) == 196);
static_assert(offsetof(SurfelTraceLaunchParams, sh_degree) == 200);
static_assert(offsetof(SurfelTraceLaunchParams, render_sh_degree) == 204);
static_assert(offsetof(SurfelTraceLaunchParams, channel_count) == 208);
static_assert(offsetof(SurfelTraceLaunchParams, normal) == 212);
static_assert(offsetof(SurfelTraceLaunchParams, background_rgb) == 216);
static_assert(offsetof(SurfelTraceLaunchParams, alpha_min) == 228);
static_assert(offsetof(SurfelTraceLaunchParams, alpha_cap) == 232);
static_assert(offsetof(SurfelTraceLaunchParams, tmin) == 236);
static_assert(offsetof(SurfelTraceLaunchParams, default_tmax) == 240);
static_assert(offsetof(SurfelTraceLaunchParams, max_candidate_hits) == 244);
static_assert(offsetof(SurfelTraceLaunchParams, face_forward) == 248);
static_assert(offsetof(SurfelTraceLaunchParams, collect_candidate_stats) == 252);
static_assert(offsetof(SurfelTraceLaunchParams, continue_after_full_buffer) == 256);
static_assert(offsetof(SurfelTraceLaunchParams, transmittance_min) == 260);
static_assert(offsetof(SurfelTraceLaunchParams, max_trace_segments) == 264);
static_assert(offsetof(SurfelTraceLaunchParams, out_triangle_id) == 272);
static_assert(offsetof(SurfelTraceLaunchParams, out_t) == 280);
static_assert(offsetof(SurfelTraceLaunchParams, out_valid) == 288);
static_assert(offsetof(SurfelTraceLaunchParams, candidate_capacity) == 296);
static_assert(offsetof(SurfelTraceLaunchParams, cand_id) == 304);
static_assert(offsetof(SurfelTraceLaunchParams, cand_t) == 312);
static_assert(offsetof(SurfelTraceLaunchParams, cand_alpha) == 320);
static_assert(offsetof(SurfelTraceLaunchParams, cand_value) == 328);
static_assert(offsetof(SurfelTraceLaunchParams, out_intensity) == 336);
static_assert(offsetof(SurfelTraceLaunchParams, out_channels) == 344);
static_assert(offsetof(SurfelTraceLaunchParams, out_normal_x) == 352);
static_assert(offsetof(SurfelTraceLaunchParams, out_normal_z) == 368);
static_assert(offsetof(SurfelTraceLaunchParams, out_alpha) == 376);
static_assert(offsetof(SurfelTraceLaunchParams, out_transmittance) == 384);
static_assert(offsetof(SurfelTraceLaunchParams, out_depth) == 392);
static_assert(offsetof(SurfelTraceLaunchParams, out_candidate_count) == 400);
static_assert(offsetof(SurfelTraceLaunchParams, out_candidate_buffer_full) == 408);

} // namespace mivo
