// Parameter records of the derivative kernels of first-order and chain
// diffraction accumulation, and their launchers. A record has a common part
// (counts, grid, sampling settings, the tape and the detached inputs of the
// primal launch), a forward part (input tangents, output tangent buffers)
// and a reverse part (output cotangents, input cotangent accumulators); a
// null pointer stands for an absent array.
#pragma once

#include <mivo/diffraction.h>

#include <cstddef>
#include <cstdint>

namespace mivo {

/// The arrays of the differentiable inputs of a first-order pass, per state
/// unless noted: their tangents in the forward part, their cotangent
/// accumulators in the reverse part.
template <typename Pointer>
struct DfrDirectInputArrays {
    Pointer edge_pos[3];
    Pointer edge_dir[3];
    Pointer edge_t_min;
    Pointer edge_t_max;
    Pointer src[3];
    Pointer wi[3];
    Pointer src_power;
    Pointer exterior_angle;
    Pointer gain;               ///< per material
    Pointer triangle_p0[3];     ///< per triangle
    Pointer triangle_normal[3]; ///< of the unit face normal, per triangle
};

struct DfrDirectAccumADParams {
    int32_t slot_count;     ///< tape slots = kernel threads
    int32_t state_count;    ///< `count` when at least 1, else the width of `edge_index`
    int32_t material_count; ///< width of `gain`
    DfrGrid grid;
    int32_t direct_samples; ///< D, K, S: the counts of the kinds the mask selects
    int32_t keller_samples;
    int32_t suffix_samples;
    float wavelength;
    uint32_t seed;
    int32_t triangle_count; ///< 0 without suffix samples

    // Tape, per slot.
    const uint8_t *tape_accepted;
    const int32_t *tape_state;
    const int32_t *tape_cell;
    const int32_t *tape_edge_material;
    const float *tape_edge_parameter;

    // Detached inputs.
    const float *edge_pos[3];
    const float *edge_dir[3];
    const float *edge_t_min;
    const float *edge_t_max;
    const float *src[3];
    const float *wi[3];
    const float *src_power;
    const float *exterior_angle;
    const int32_t *prim0;
    const int32_t *prim1;
    const float *triangle_p0[3]; ///< the triangle block is null without suffix samples
    const float *triangle_e1[3];
    const float *triangle_e2[3];
    const float *triangle_normal[3];
    const float *material_gain;
    const uint8_t *material_valid;

    // Forward part.
    DfrDirectInputArrays<const float *> tangent;
    float *power_tangent;   ///< per cell
    float *field_x_tangent; ///< real part, per cell

    // Reverse part.
    const float *power_cotangent;   ///< per cell
    const float *field_x_cotangent; ///< real part, per cell
    DfrDirectInputArrays<float *> cotangent;
};

/// The arrays of the differentiable inputs of a chain pass: the initial
/// states', the recursive states', the material's and the triangles'.
template <typename Pointer>
struct DfrChainInputArrays {
    Pointer edge_pos[3];
    Pointer edge_dir[3];
    Pointer edge_t_min;
    Pointer edge_t_max;
    Pointer src[3];
    Pointer src_power;
    Pointer exterior_angle;
    Pointer recursive_edge_pos[3];
    Pointer recursive_edge_dir[3];
    Pointer recursive_edge_t_min;
    Pointer recursive_edge_t_max;
    Pointer recursive_exterior_angle;
    Pointer gain;
    Pointer triangle_p0[3];
    Pointer triangle_normal[3];
};

struct DfrChainAccumADParams {
    int32_t slot_count;
    int32_t state_count; ///< initial states (`count`, else the width of `edge_index`)
    int32_t recursive_count;
    int32_t material_count;
    DfrGrid grid;
    int32_t direct_samples;
    int32_t keller_samples;
    int32_t suffix_samples;
    int32_t max_order;
    float wavelength;
    uint32_t seed;
    int32_t triangle_count;

    // Tape, per slot: the kernels recompute states and edge parameters.
    const uint8_t *tape_accepted;
    const int32_t *tape_cell;

    // Detached inputs.
    const int32_t *edge_index; ///< not read by the kernels
    const float *edge_pos[3];
    const float *edge_dir[3];
    const float *edge_t_min;
    const float *edge_t_max;
    const float *src[3];
    const float *src_power;
    const float *exterior_angle;
    const int32_t *prim0;
    const int32_t *prim1;
    const int32_t *recursive_edge_index; ///< not read by the kernels
    const float *recursive_edge_pos[3];
    const float *recursive_edge_dir[3];
    const float *recursive_edge_t_min;
    const float *recursive_edge_t_max;
    const float *recursive_exterior_angle;
    const int32_t *recursive_prim0;
    const int32_t *recursive_prim1;
    const float *triangle_p0[3];
    const float *triangle_e1[3];
    const float *triangle_e2[3];
    const float *triangle_normal[3];
    const float *material_gain;
    const uint8_t *material_valid;

    // Forward part.
    DfrChainInputArrays<const float *> tangent;
    float *power_tangent;
    float *field_x_tangent;

    // Reverse part.
    const float *power_cotangent;
    const float *field_x_cotangent;
    DfrChainInputArrays<float *> cotangent;
};

static_assert(sizeof(DfrDirectAccumADParams) == 768);
static_assert(offsetof(DfrDirectAccumADParams, grid) == 12 &&
              offsetof(DfrDirectAccumADParams, direct_samples) == 48);
static_assert(offsetof(DfrDirectAccumADParams, wavelength) == 60 &&
              offsetof(DfrDirectAccumADParams, triangle_count) == 68);
static_assert(offsetof(DfrDirectAccumADParams, tape_accepted) == 72 &&
              offsetof(DfrDirectAccumADParams, tape_edge_parameter) == 104);
static_assert(offsetof(DfrDirectAccumADParams, edge_pos) == 112 &&
              offsetof(DfrDirectAccumADParams, edge_t_min) == 160);
static_assert(offsetof(DfrDirectAccumADParams, src) == 176 &&
              offsetof(DfrDirectAccumADParams, wi) == 200);
static_assert(offsetof(DfrDirectAccumADParams, src_power) == 224 &&
              offsetof(DfrDirectAccumADParams, prim0) == 240);
static_assert(offsetof(DfrDirectAccumADParams, triangle_p0) == 256 &&
              offsetof(DfrDirectAccumADParams, triangle_e1) == 280);
static_assert(offsetof(DfrDirectAccumADParams, triangle_e2) == 304 &&
              offsetof(DfrDirectAccumADParams, triangle_normal) == 328);
static_assert(offsetof(DfrDirectAccumADParams, material_gain) == 352 &&
              offsetof(DfrDirectAccumADParams, material_valid) == 360);
static_assert(offsetof(DfrDirectAccumADParams, tangent) == 368 &&
              offsetof(DfrDirectAccumADParams, tangent.wi) == 456);
static_assert(offsetof(DfrDirectAccumADParams, tangent.gain) == 496 &&
              offsetof(DfrDirectAccumADParams, tangent.triangle_normal) == 528);
static_assert(offsetof(DfrDirectAccumADParams, power_tangent) == 552 &&
              offsetof(DfrDirectAccumADParams, field_x_tangent) == 560);
static_assert(offsetof(DfrDirectAccumADParams, power_cotangent) == 568 &&
              offsetof(DfrDirectAccumADParams, field_x_cotangent) == 576);
static_assert(offsetof(DfrDirectAccumADParams, cotangent) == 584 &&
              offsetof(DfrDirectAccumADParams, cotangent.src_power) == 696);
static_assert(offsetof(DfrDirectAccumADParams, cotangent.gain) == 712 &&
              offsetof(DfrDirectAccumADParams, cotangent.triangle_normal) == 744);

static_assert(sizeof(DfrChainAccumADParams) == 928);
static_assert(offsetof(DfrChainAccumADParams, grid) == 16 &&
              offsetof(DfrChainAccumADParams, direct_samples) == 52);
static_assert(offsetof(DfrChainAccumADParams, max_order) == 64 &&
              offsetof(DfrChainAccumADParams, triangle_count) == 76);
static_assert(offsetof(DfrChainAccumADParams, tape_accepted) == 80 &&
              offsetof(DfrChainAccumADParams, edge_index) == 96);
static_assert(offsetof(DfrChainAccumADParams, edge_pos) == 104 &&
              offsetof(DfrChainAccumADParams, src) == 168);
static_assert(offsetof(DfrChainAccumADParams, src_power) == 192 &&
              offsetof(DfrChainAccumADParams, prim0) == 208);
static_assert(offsetof(DfrChainAccumADParams, recursive_edge_index) == 224 &&
              offsetof(DfrChainAccumADParams, recursive_edge_pos) == 232);
static_assert(offsetof(DfrChainAccumADParams, recursive_edge_t_min) == 280 &&
              offsetof(DfrChainAccumADParams, recursive_exterior_angle) == 296);
static_assert(offsetof(DfrChainAccumADParams, recursive_prim0) == 304 &&
              offsetof(DfrChainAccumADParams, triangle_p0) == 320);
static_assert(offsetof(DfrChainAccumADParams, triangle_e2) == 368 &&
              offsetof(DfrChainAccumADParams, triangle_normal) == 392);
static_assert(offsetof(DfrChainAccumADParams, material_gain) == 416 &&
              offsetof(DfrChainAccumADParams, material_valid) == 424);
static_assert(offsetof(DfrChainAccumADParams, tangent) == 432 &&
              offsetof(DfrChainAccumADParams, tangent.recursive_edge_pos) == 536);
static_assert(offsetof(DfrChainAccumADParams, tangent.gain) == 608 &&
              offsetof(DfrChainAccumADParams, tangent.triangle_normal) == 640);
static_assert(offsetof(DfrChainAccumADParams, power_tangent) == 664 &&
              offsetof(DfrChainAccumADParams, field_x_cotangent) == 688);
static_assert(offsetof(DfrChainAccumADParams, cotangent) == 696 &&
              offsetof(DfrChainAccumADParams, cotangent.recursive_edge_pos) == 800);
static_assert(offsetof(DfrChainAccumADParams, cotangent.gain) == 872 &&
              offsetof(DfrChainAccumADParams, cotangent.triangle_normal) == 904);

// Launch the kernel over the record's tape slots (nothing for fewer than 1),
// counted by the launch audit under the kernel's name. The kernels add into
// their outputs, which the caller provides zeroed.
void dfr_direct_accum_jvp_gpu(const DfrDirectAccumADParams &params);
void dfr_direct_accum_vjp_gpu(const DfrDirectAccumADParams &params);
void dfr_chain_accum_jvp_gpu(const DfrChainAccumADParams &params);
void dfr_chain_accum_vjp_gpu(const DfrChainAccumADParams &params);

} // namespace mivo
