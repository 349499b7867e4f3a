// Launch record of the diffraction-accumulation programs (first-order, chain
// and coherent). The drivers zero-fill it and write what their programs read;
// a null pointer stands for an absent array. Vector fields are x, y, z
// pointers; complex fields are real and imaginary part pointers.
#pragma once

#include <mivo/diffraction.h>

#include "launch/program_module_rows.h"
#include "platform/optix.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

/// Value of `utd_state_tag` when the UTD-state block is filled.
inline constexpr uint32_t kDfrUtdStateTag = 84;

// Filled by the host and read in place by the device programs through params(). The static_asserts
// below pin the offsets, so the struct keeps only plain pointers and 32-bit or 64-bit scalars,
// with explicit pad and reserved slots. Per-state arrays are indexed by state id and per-cell
// outputs by cell id; the tape and staged_visible are indexed by launch index.
struct DiffractionAccumulationLaunchParams {
    OptixTraversableHandle primary_handle;   ///< main scene, or the static part of a split one
    OptixTraversableHandle secondary_handle; ///< dynamic part, 0 when absent
    // Only honoured together with the program's two-handle flag: the one-handle raygen never
    // traces secondary_handle, even when this is nonzero.
    uint32_t split;                          ///< 1: trace the secondary handle too
    // Threads at or past this index return at once. The coherent program maps index i to state i %
    // state_count and cell i / state_count, so with 4 states, index 10 is state 2 of cell 2.
    uint32_t launch_width;
    // A state is skipped when this array is non-null and its byte is 0.
    const uint8_t *active; ///< per state; null: all active
    // Below 1, the coherent program does nothing, which also keeps the modulo above from dividing
    // by zero.
    int32_t state_count;   ///< the initial states of a chain
    // Keeps edge_index on an 8-byte boundary, at offset 40.
    uint32_t pad0;

    // States (the initial states of a chain).
    const int32_t *edge_index;
    const float *edge_pos[3];
    const float *edge_dir[3];
    const float *edge_t_min;
    const float *edge_t_max;
    const float *n0[3];
    const float *n1[3];
    // Triangle ids of the edge's two faces; the scalar path resolves the edge's material, and from
    // it the gain, from this pair.
    const int32_t *prim0;
    const int32_t *prim1;
    const float *exterior_angle;
    const float *src[3];
    const float *src_power;
    const float *wi[3];
    const float *d0[3];
    // A null array or a depth below 1 sends a scalar contribution to direct_field and
    // direct_count; a depth of 1 or more sends it to multi_field and multi_count.
    const int32_t *prefix_depth;

    // UTD states of the coherent accumulation.
    const float *utd_edge_pos[3];
    const float *utd_edge_dir[3];
    const float *utd_n0[3];
    const float *utd_n_face_n[3];
    // Wedge factor n. The lit-region test takes the interior angle as 2π − nπ, floored at 0.002,
    // so n = 1.5 gives π/2.
    const float *utd_wedge_n;
    // Signed positions of the segment ends along the unit edge direction from utd_edge_pos. Their
    // difference is the segment length, and utd_edge_pos + line_min·ê is where the
    // stationary-point search starts.
    const float *utd_edge_line_min;
    const float *utd_edge_line_max;
    const float *utd_source_pos[3];
    const float *incident_field[2];
    const float *incident_normal_derivative[2];
    const float *r_face0[2];
    const float *r_face_n[2];
    const float *incident_vector[3][2];
    const float *incident_normal_derivative_vector[3][2];
    // Complex amplitudes along incident_basis_u and incident_basis_v. The UTD path rebuilds the 3D
    // field from them and projects it on its own ray bases, unless the state selects a stationary
    // point, which uses a point source of tx_pol instead.
    const float *incident_jones_u[2];
    const float *incident_jones_v[2];
    const float *incident_derivative_jones_u[2];
    const float *incident_derivative_jones_v[2];
    const float *incident_basis_u[3];
    const float *incident_basis_v[3];
    const float *incident_basis_k[3];
    // Read only when omega <= 0 holds; otherwise the face operators are built from the face0_ and
    // face1_ material fields.
    const float *face0_operator[4][2]; ///< m00, m01, m10, m11
    const float *face1_operator[4][2];
    const float *face0_eta_r;
    const float *face0_mu_r;
    const float *face0_sigma;
    const float *face0_gain;
    // Float flag: a value above 0.5 counts as set.
    const float *face0_use_fresnel;
    uint64_t reserved0;
    const float *face1_eta_r;
    const float *face1_mu_r;
    const float *face1_sigma;
    const float *face1_gain;
    const float *face1_use_fresnel;
    uint64_t reserved1;
    // Float flag per state, set above 0.5. When set, the UTD path moves the diffraction point to
    // the stationary point of the segment instead of the state's edge point.
    const float *select_stationary_point;
    uint64_t reserved2;
    // The UTD path runs only when this is at least kDfrUtdStateTag and utd_edge_pos[0] is
    // non-null; otherwise every thread takes the scalar path.
    uint32_t utd_state_tag; ///< kDfrUtdStateTag when the block above is filled
    uint32_t pad1;
    // Code 1 routes a UTD state's field to multi_field and multi_count; any other code, or a null
    // array, routes it to the direct ones.
    const int32_t *utd_owner_code;
    // Global ids of the wedge's faces (−1 when the array is null). Either may be the nearest hit
    // on the diffraction-point-to-receiver segment without blocking it.
    const int32_t *utd_adjacent_face0;
    const int32_t *utd_adjacent_face1;

    // Recursive states of a chain.
    int32_t recursive_count;
    uint32_t pad2;
    const uint8_t *recursive_active; ///< usable flag per recursive state; null: all usable
    const int32_t *recursive_edge_index;
    const float *recursive_edge_pos[3];
    const float *recursive_edge_dir[3];
    const float *recursive_edge_t_min;
    const float *recursive_edge_t_max;
    uint64_t reserved3[6];
    const int32_t *recursive_prim0;
    const int32_t *recursive_prim1;
    const float *recursive_exterior_angle;

    // Unless both resolutions are at least 1, the coherent program does nothing. cell_area scales
    // the scalar-path power.
    DfrGrid grid;
    uint32_t pad3;

    // The scene's world triangles by global id, and the face offset per mesh.
    const float *triangle_p0[3];
    const float *triangle_e1[3];
    const float *triangle_e2[3];
    // face_normal reads triangle_normal only for ids in [0, triangle_count) and only when its x
    // array is non-null, and yields zero otherwise. A hit's instance and primitive are mapped to a
    // global id through mesh_face_offsets and num_meshes.
    const float *triangle_normal[3];
    const int32_t *mesh_face_offsets;
    uint32_t num_meshes;
    uint32_t triangle_count;
    uint64_t reserved4;
    uint32_t reserved5;
    uint32_t pad4;

    // Material per global triangle.
    const float *material_eta_r;
    const float *material_sigma;
    const float *material_mu_r;
    // Gain, valid flag and material_count are the fields packed into the material view used by the
    // device helpers.
    const float *material_gain;
    const uint8_t *material_valid;
    uint32_t material_count;

    // Options, with the resolved sample counts.
    float wavelength;
    // Wave number: the scalar path's phase is exp(−j k path), and the UTD slope term divides by
    // it.
    float k;
    uint32_t seed;
    int32_t samples;
    int32_t max_order;
    int32_t direct_samples;
    int32_t keller_samples;
    int32_t suffix_samples;
    int32_t strategy_mask;
    int32_t sample_sequence;
    int32_t receiver_model;
    // Nonzero moves the scalar path's point from the segment middle to the stationary point; an
    // unusable stationary point then rejects the sample.
    uint32_t select_diffraction_point;
    // When nonzero, segments are traced before any field is computed: source-to-point and
    // point-to-receiver on the scalar path, and only point-to-receiver on the UTD path.
    uint32_t prefilter_visibility;
    uint32_t collect_edge_use;
    // reject() increments a reject counter only when this is nonzero; accepted samples are counted
    // regardless.
    uint32_t collect_debug_counts;
    // A positive value builds each face operator from that face's material at its incidence angle;
    // otherwise the stored operators are used.
    float omega;
    // The part of this polarisation perpendicular to the incident direction sets the point-source
    // field, with reference_axis as the fallback direction.
    float tx_pol[3];

    // Outputs of a DfrAccumData, in its field order.
    float *power;
    float *field_x[2];
    float *field_y[2];
    float *field_z[2];
    int32_t *direct_count; ///< of DfrCoherentAccumData in the coherent accumulation
    int32_t *keller_count;
    int32_t *suffix_count;
    int32_t *vis_rejects;
    int32_t *edge_vis_rejects;
    int32_t *utd_rejects;
    int32_t *edge_uses;

    // The rest of a DfrCoherentAccumData.
    float *direct_field[3][2];
    float *multi_field[3][2];
    int32_t *multi_count;
    int32_t *visibility_reject_count;
    int32_t *utd_reject_count;

    uint8_t *staged_visible; ///< per launch index, between the staged passes

    // The tape (DfrTape): per launch index, what an accepted sample used.
    uint8_t *tape_accepted;
    int32_t *tape_state;
    int32_t *tape_cell;
    int32_t *tape_edge_material;
    float *tape_edge_parameter;
};

using DfrParams = DiffractionAccumulationLaunchParams;
// Any change to a field's size or order fails here. For example, each [3] pointer array spans 24
// bytes, so edge_pos at 48 puts edge_dir at 72.
static_assert(sizeof(DfrParams) == kDiffractionAccumulationRow.record_size &&
              alignof(DfrParams) == 8);
static_assert(offsetof(DfrParams, secondary_handle) == 8 && offsetof(DfrParams, split) == 16);
static_assert(offsetof(DfrParams, launch_width) == 20 && offsetof(DfrParams, active) == 24);
static_assert(offsetof(DfrParams, state_count) == 32 && offsetof(DfrParams, edge_index) == 40);
static_assert(offsetof(DfrParams, edge_pos) == 48 && offsetof(DfrParams, edge_dir) == 72);
static_assert(offsetof(DfrParams, edge_t_min) == 96 && offsetof(DfrParams, edge_t_max) == 104);
static_assert(offsetof(DfrParams, n0) == 112 && offsetof(DfrParams, n1) == 136);
static_assert(offsetof(DfrParams, prim0) == 160 && offsetof(DfrParams, prim1) == 168);
static_assert(offsetof(DfrParams, exterior_angle) == 176 && offsetof(DfrParams, src) == 184);
static_assert(offsetof(DfrParams, src_power) == 208 && offsetof(DfrParams, wi) == 216);
static_assert(offsetof(DfrParams, d0) == 240 && offsetof(DfrParams, prefix_depth) == 264);
static_assert(offsetof(DfrParams, utd_edge_pos) == 272 && offsetof(DfrParams, utd_edge_dir) == 296);
static_assert(offsetof(DfrParams, utd_n0) == 320 && offsetof(DfrParams, utd_n_face_n) == 344);
static_assert(offsetof(DfrParams, utd_wedge_n) == 368 &&
              offsetof(DfrParams, utd_edge_line_max) == 384);
static_assert(offsetof(DfrParams, utd_source_pos) == 392 &&
              offsetof(DfrParams, incident_field) == 416);
// incident_vector is a [3][2] pointer array of 48 bytes, hence 480 to 528.
static_assert(offsetof(DfrParams, incident_vector) == 480 &&
              offsetof(DfrParams, incident_normal_derivative_vector) == 528);
static_assert(offsetof(DfrParams, incident_jones_u) == 576 &&
              offsetof(DfrParams, incident_derivative_jones_v) == 624);
static_assert(offsetof(DfrParams, incident_basis_u) == 640 &&
              offsetof(DfrParams, incident_basis_v) == 664);
static_assert(offsetof(DfrParams, incident_basis_k) == 688 &&
              offsetof(DfrParams, face0_operator) == 712);
// Each [4][2] operator block spans 64 bytes: 712, 776, then 840.
static_assert(offsetof(DfrParams, face1_operator) == 776 &&
              offsetof(DfrParams, face0_eta_r) == 840);
static_assert(offsetof(DfrParams, face0_use_fresnel) == 872 &&
              offsetof(DfrParams, reserved0) == 880);
static_assert(offsetof(DfrParams, face1_eta_r) == 888 &&
              offsetof(DfrParams, face1_use_fresnel) == 920);
static_assert(offsetof(DfrParams, reserved1) == 928 &&
              offsetof(DfrParams, select_stationary_point) == 936);
static_assert(offsetof(DfrParams, reserved2) == 944 && offsetof(DfrParams, utd_state_tag) == 952);
static_assert(offsetof(DfrParams, utd_owner_code) == 960 &&
              offsetof(DfrParams, utd_adjacent_face1) == 976);
static_assert(offsetof(DfrParams, recursive_count) == 984 &&
              offsetof(DfrParams, recursive_active) == 992);
static_assert(offsetof(DfrParams, recursive_edge_index) == 1000 &&
              offsetof(DfrParams, recursive_edge_pos) == 1008);
static_assert(offsetof(DfrParams, recursive_edge_dir) == 1032 &&
              offsetof(DfrParams, recursive_edge_t_min) == 1056);
static_assert(offsetof(DfrParams, recursive_edge_t_max) == 1064 &&
              offsetof(DfrParams, reserved3) == 1072);
static_assert(offsetof(DfrParams, recursive_prim0) == 1120 &&
              offsetof(DfrParams, recursive_prim1) == 1128);
static_assert(offsetof(DfrParams, recursive_exterior_angle) == 1136 &&
              offsetof(DfrParams, grid) == 1144);
// cell_area sits 32 bytes into DfrGrid.
static_assert(offsetof(DfrParams, grid) + offsetof(DfrGrid, cell_area) == 1176);
static_assert(offsetof(DfrParams, triangle_p0) == 1184 && offsetof(DfrParams, triangle_e1) == 1208);
static_assert(offsetof(DfrParams, triangle_e2) == 1232 &&
              offsetof(DfrParams, triangle_normal) == 1256);
static_assert(offsetof(DfrParams, mesh_face_offsets) == 1280 &&
              offsetof(DfrParams, num_meshes) == 1288);
static_assert(offsetof(DfrParams, triangle_count) == 1292 &&
              offsetof(DfrParams, reserved4) == 1296 && offsetof(DfrParams, reserved5) == 1304);
static_assert(offsetof(DfrParams, material_eta_r) == 1312 &&
              offsetof(DfrParams, material_gain) == 1336);
static_assert(offsetof(DfrParams, material_valid) == 1344 &&
              offsetof(DfrParams, material_count) == 1352);
// From here, 4-byte scalars pack without pads: material_count at 1352, then wavelength at 1356.
static_assert(offsetof(DfrParams, wavelength) == 1356 && offsetof(DfrParams, k) == 1360);
static_assert(offsetof(DfrParams, seed) == 1364 && offsetof(DfrParams, samples) == 1368);
static_assert(offsetof(DfrParams, max_order) == 1372 &&
              offsetof(DfrParams, direct_samples) == 1376);
static_assert(offsetof(DfrParams, keller_samples) == 1380 &&
              offsetof(DfrParams, suffix_samples) == 1384);
static_assert(offsetof(DfrParams, strategy_mask) == 1388 &&
              offsetof(DfrParams, sample_sequence) == 1392);
static_assert(offsetof(DfrParams, receiver_model) == 1396 &&
              offsetof(DfrParams, select_diffraction_point) == 1400);
static_assert(offsetof(DfrParams, prefilter_visibility) == 1404 &&
              offsetof(DfrParams, collect_edge_use) == 1408);
static_assert(offsetof(DfrParams, collect_debug_counts) == 1412 &&
              offsetof(DfrParams, omega) == 1416 && offsetof(DfrParams, tx_pol) == 1420);
// tx_pol's three floats end at 1432, which is already 8-byte aligned, so power follows without a
// pad.
static_assert(offsetof(DfrParams, power) == 1432 && offsetof(DfrParams, field_x) == 1440);
static_assert(offsetof(DfrParams, field_y) == 1456 && offsetof(DfrParams, field_z) == 1472);
static_assert(offsetof(DfrParams, direct_count) == 1488 &&
              offsetof(DfrParams, keller_count) == 1496);
static_assert(offsetof(DfrParams, suffix_count) == 1504 &&
              offsetof(DfrParams, vis_rejects) == 1512);
static_assert(offsetof(DfrParams, edge_vis_rejects) == 1520 &&
              offsetof(DfrParams, utd_rejects) == 1528);
static_assert(offsetof(DfrParams, edge_uses) == 1536 && offsetof(DfrParams, direct_field) == 1544);
static_assert(offsetof(DfrParams, multi_field) == 1592 && offsetof(DfrParams, multi_count) == 1640);
static_assert(offsetof(DfrParams, visibility_reject_count) == 1648 &&
              offsetof(DfrParams, utd_reject_count) == 1656);
static_assert(offsetof(DfrParams, staged_visible) == 1664 &&
              offsetof(DfrParams, tape_accepted) == 1672);
static_assert(offsetof(DfrParams, tape_state) == 1680 && offsetof(DfrParams, tape_cell) == 1688);
static_assert(offsetof(DfrParams, tape_edge_material) == 1696 &&
              offsetof(DfrParams, tape_edge_parameter) == 1704);

} // namespace mivo
