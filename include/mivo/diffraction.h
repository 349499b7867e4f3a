// Records of the edge-diffraction queries: the option records (plain scalars),
// the value records of Dr.Jit arrays in both flavours, and the constants that
// give meaning to some option fields. Records validate nothing; every entry
// point checks what it reads.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

// Bits of `strategy_mask`.
inline constexpr int32_t MIVO_DFR_DIRECT = 1;      ///< direct diffraction samples
inline constexpr int32_t MIVO_DFR_KELLER = 2;      ///< Keller-cone samples
inline constexpr int32_t MIVO_DFR_SUFFIX_REFL = 4; ///< diffraction, then one specular reflection
// Values of `sample_sequence`.
inline constexpr int32_t MIVO_DFR_HASH = 0;
/// Accepted and passed on; the accumulation programs always draw hashed samples.
inline constexpr int32_t MIVO_DFR_SOBOL = 1;
// Values of `receiver_model`.
inline constexpr int32_t MIVO_DFR_MATCHED_ISO = 0;

/// A receiver grid: `resolution0` x `resolution1` cells of a rectangle in the
/// plane normal to `axis` at `position`. The in-plane coordinates are the
/// two other axes in increasing order; cell index = i0 + resolution0 * i1.
/// The layout (nine 4-byte fields) is copied verbatim into launch records.
struct DfrGrid {
    int32_t axis = 2;
    float position = 0.f;
    float coord0_min = 0.f;
    float coord0_max = 0.f;
    float coord1_min = 0.f;
    float coord1_max = 0.f;
    int32_t resolution0 = 0;
    int32_t resolution1 = 0;
    float cell_area = 1.f; ///< factor of the accumulated power

    DRJIT_STRUCT(DfrGrid, axis, position, coord0_min, coord0_max, coord1_min, coord1_max,
                 resolution0, resolution1, cell_area)
};

static_assert(sizeof(DfrGrid) == 36);

/// Options of the first-order and chain accumulations. Per kind, the sample
/// count is used only when its `strategy_mask` bit is set; the direct count
/// is `direct_samples` when that is at least 1, else `samples`.
struct DfrOptions {
    float wavelength = 1.f;
    float k = 0.f; ///< wavenumber (not read by these accumulations)
    uint32_t seed = 0;
    int32_t samples = 0;
    int32_t max_order = 1; ///< 1 for accum_dfr_direct, 2 or 3 for accum_dfr
    int32_t direct_samples = 0;
    int32_t keller_samples = 0;
    int32_t suffix_samples = 0;
    int32_t strategy_mask = MIVO_DFR_DIRECT | MIVO_DFR_KELLER;
    /// MIVO_DFR_HASH or MIVO_DFR_SOBOL; the programs always use the hashed
    /// sequence, whatever this says.
    int32_t sample_sequence = MIVO_DFR_HASH;
    int32_t receiver_model = MIVO_DFR_MATCHED_ISO;
    bool collect_edge_use = false;     ///< count accepted samples in `edge_uses`
    bool collect_debug_counts = false; ///< count rejected samples

    DRJIT_STRUCT(DfrOptions, wavelength, k, seed, samples, max_order, direct_samples,
                 keller_samples, suffix_samples, strategy_mask, sample_sequence, receiver_model,
                 collect_edge_use, collect_debug_counts)
};

/// Options of the coherent accumulation and of the coherent state builders.
struct DfrCoherentOptions {
    float wavelength = 1.f;
    float k = 0.f;
    int32_t max_order = 1;
    int32_t receiver_model = MIVO_DFR_MATCHED_ISO;
    bool select_diffraction_point = true;
    bool prefilter_visibility = true;
    bool collect_debug_counts = false;
    float omega = 0.f;
    float tx_pol_x = 1.f; ///< transmitter polarisation
    float tx_pol_y = 0.f;
    float tx_pol_z = 0.f;
    float higher_probe_radius_scale = 0.6f;
    float higher_probe_radius_min = 0.5f;
    float higher_probe_radius_max = 4.f;
    bool higher_filter_visibility = false;

    DRJIT_STRUCT(DfrCoherentOptions, wavelength, k, max_order, receiver_model,
                 select_diffraction_point, prefilter_visibility, collect_debug_counts, omega,
                 tx_pol_x, tx_pol_y, tx_pol_z, higher_probe_radius_scale, higher_probe_radius_min,
                 higher_probe_radius_max, higher_filter_visibility)
};

/// Options of the diffraction path export.
struct DfrPathOptions {
    float wavelength = 1.f;
    float k = 0.f;
    uint32_t seed = 0;
    int32_t max_order = 1;
    int32_t max_paths = 0;
    int32_t max_rx = 0; ///< below 1, or at least the receiver count: every receiver
    int32_t strategy_mask = MIVO_DFR_DIRECT;
    int32_t sample_count = 0;
    int32_t return_geom = 0;
    int32_t receiver_model = MIVO_DFR_MATCHED_ISO;

    DRJIT_STRUCT(DfrPathOptions, wavelength, k, seed, max_order, max_paths, max_rx, strategy_mask,
                 sample_count, return_geom, receiver_model)
};

/// Per-triangle materials, entry t for global triangle t; all five arrays
/// have one width. Entries whose `valid` is false are skipped by lookups.
template <typename Float_>
struct DfrMaterialData {
    using Float = Float_;
    using Bool = dr::mask_t<Float>;

    Float eta_r = 1.f; ///< relative permittivity
    Float sigma = 0.f; ///< conductivity
    Float mu_r = 1.f;  ///< relative permeability
    Float gain = 1.f;  ///< gain of the triangle's surface
    Bool valid = false;

    DRJIT_STRUCT(DfrMaterialData, eta_r, sigma, mu_r, gain, valid)
};

/// Diffraction states: per lane an edge segment lit by a source. The segment
/// runs from edge_pos + edge_t_min * e to edge_pos + edge_t_max * e, e being
/// the unit `edge_dir`.
template <typename Float_>
struct DfrStatesData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    /// Number of states; below 1, the width of `edge_index` where allowed.
    int32_t count = 0;
    Int edge_index = -1; ///< compared for equality by the chain programs
    Array3f edge_pos = Array3f(0.f);
    Array3f edge_dir = Array3f(0.f);
    Float edge_t_min = 0.f;
    Float edge_t_max = 0.f;
    Array3f n0 = Array3f(0.f); ///< normals of the edge's two faces
    Array3f n1 = Array3f(0.f);
    Int prim0 = -1; ///< global ids of the edge's faces (-1: none)
    Int prim1 = -1;
    Float exterior_angle = 0.f; ///< radians
    Array3f src = Array3f(0.f);
    Float src_power = 0.f;
    Array3f wi = Array3f(0.f); ///< incident direction at the edge
    Array3f d0 = Array3f(0.f);
    Int prefix_depth = 0;

    DRJIT_STRUCT(DfrStatesData, count, edge_index, edge_pos, edge_dir, edge_t_min, edge_t_max, n0,
                 n1, prim0, prim1, exterior_angle, src, src_power, wi, d0, prefix_depth)
};

/// Result of the first-order and chain accumulations: per-cell power and
/// fields (the accumulations add to the real part of `field_x` only) and
/// one-element counters.
template <typename Float_>
struct DfrAccumData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Complex2f = dr::Complex<Float>;

    int32_t grid_cell_count = 0;
    Float power = 0.f;
    Complex2f field_x = Complex2f(0.f, 0.f);
    Complex2f field_y = Complex2f(0.f, 0.f);
    Complex2f field_z = Complex2f(0.f, 0.f);
    Int direct_count = 0; ///< accepted samples by kind
    Int keller_count = 0;
    Int suffix_count = 0;
    Int vis_rejects = 0; ///< rejects, counted with collect_debug_counts only
    Int edge_vis_rejects = 0;
    Int utd_rejects = 0;
    Int edge_uses = 0; ///< accepted samples, counted with collect_edge_use only

    DRJIT_STRUCT(DfrAccumData, grid_cell_count, power, field_x, field_y, field_z, direct_count,
                 keller_count, suffix_count, vis_rejects, edge_vis_rejects, utd_rejects, edge_uses)
};

/// Candidate edges of the coherent transmitter-state builder. A non-empty
/// `ignore_prim_ids` holds `ignore_k` triangle ids per edge.
template <typename Float_>
struct DfrCoherentEdgeData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t count = 0;
    Int edge_index = -1;
    Array3f edge_pos = Array3f(0.f);
    Array3f edge_dir = Array3f(0.f);
    Array3f n0 = Array3f(0.f);
    Array3f n_face_n = Array3f(0.f);
    Float wedge_n = 0.f;
    Float edge_line_min = 0.f;
    Float edge_line_max = 0.f;
    Int adjacent_face0 = -1;
    Int adjacent_face1 = -1;
    Int ignore_prim_ids; ///< empty: no ignore lists
    int32_t ignore_k = 0;

    DRJIT_STRUCT(DfrCoherentEdgeData, count, edge_index, edge_pos, edge_dir, n0, n_face_n, wedge_n,
                 edge_line_min, edge_line_max, adjacent_face0, adjacent_face1, ignore_prim_ids,
                 ignore_k)
};

/// Coherent transmitter states with their uniform-theory-of-diffraction
/// terms. The use-Fresnel and stationary-point flags are Float arrays (0 or 1).
template <typename Float_>
struct DfrCoherentUtdStatesData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;
    using Complex2f = dr::Complex<Float>;

    int32_t count = 0;
    Int edge_index = -1;
    Array3f edge_pos = Array3f(0.f);
    Array3f edge_dir = Array3f(0.f);
    Array3f n0 = Array3f(0.f);
    Array3f n_face_n = Array3f(0.f);
    Float wedge_n = 0.f;
    Float edge_line_min = 0.f;
    Float edge_line_max = 0.f;
    Array3f source_pos = Array3f(0.f);
    Complex2f incident_field = Complex2f(0.f, 0.f);
    Complex2f incident_normal_derivative = Complex2f(0.f, 0.f);
    Complex2f r_face0 = Complex2f(0.f, 0.f);
    Complex2f r_face_n = Complex2f(0.f, 0.f);
    Complex2f incident_vector_x = Complex2f(0.f, 0.f);
    Complex2f incident_vector_y = Complex2f(0.f, 0.f);
    Complex2f incident_vector_z = Complex2f(0.f, 0.f);
    Complex2f incident_normal_derivative_vector_x = Complex2f(0.f, 0.f);
    Complex2f incident_normal_derivative_vector_y = Complex2f(0.f, 0.f);
    Complex2f incident_normal_derivative_vector_z = Complex2f(0.f, 0.f);
    Complex2f incident_jones_u = Complex2f(0.f, 0.f);
    Complex2f incident_jones_v = Complex2f(0.f, 0.f);
    Complex2f incident_derivative_jones_u = Complex2f(0.f, 0.f);
    Complex2f incident_derivative_jones_v = Complex2f(0.f, 0.f);
    Array3f incident_basis_u = Array3f(0.f);
    Array3f incident_basis_v = Array3f(0.f);
    Array3f incident_basis_k = Array3f(0.f);
    Complex2f face0_operator_m00 = Complex2f(0.f, 0.f);
    Complex2f face0_operator_m01 = Complex2f(0.f, 0.f);
    Complex2f face0_operator_m10 = Complex2f(0.f, 0.f);
    Complex2f face0_operator_m11 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m00 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m01 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m10 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m11 = Complex2f(0.f, 0.f);
    Float face0_eta_r = 0.f;
    Float face0_mu_r = 1.f;
    Float face0_sigma = 0.f;
    Float face0_gain = 1.f;
    Float face0_use_fresnel = 0.f;
    Float face1_eta_r = 0.f;
    Float face1_mu_r = 1.f;
    Float face1_sigma = 0.f;
    Float face1_gain = 1.f;
    Float face1_use_fresnel = 0.f;
    Float select_stationary_point = 0.f;
    Int owner_code = 0;
    Int adjacent_face0 = -1;
    Int adjacent_face1 = -1;
    Float path_length_prefix = 0.f;
    Array3f first_interaction_pos = Array3f(0.f);
    Int source_type_code = 0;
    Int prefix_reflection_depth = 0;
    Int intermediate_reflection_depth = 0;
    Int suffix_reflection_depth = 0;
    Int approximation_mode_code = 0;
    Int order = 1;

    DRJIT_STRUCT(DfrCoherentUtdStatesData, count, edge_index, edge_pos, edge_dir, n0, n_face_n,
                 wedge_n, edge_line_min, edge_line_max, source_pos, incident_field,
                 incident_normal_derivative, r_face0, r_face_n, incident_vector_x,
                 incident_vector_y, incident_vector_z, incident_normal_derivative_vector_x,
                 incident_normal_derivative_vector_y, incident_normal_derivative_vector_z,
                 incident_jones_u, incident_jones_v, incident_derivative_jones_u,
                 incident_derivative_jones_v, incident_basis_u, incident_basis_v, incident_basis_k,
                 face0_operator_m00, face0_operator_m01, face0_operator_m10, face0_operator_m11,
                 face1_operator_m00, face1_operator_m01, face1_operator_m10, face1_operator_m11,
                 face0_eta_r, face0_mu_r, face0_sigma, face0_gain, face0_use_fresnel, face1_eta_r,
                 face1_mu_r, face1_sigma, face1_gain, face1_use_fresnel, select_stationary_point,
                 owner_code, adjacent_face0, adjacent_face1, path_length_prefix,
                 first_interaction_pos, source_type_code, prefix_reflection_depth,
                 intermediate_reflection_depth, suffix_reflection_depth, approximation_mode_code,
                 order)
};

/// Pairs (previous state, edge) of the higher-order candidate search.
template <typename Float_>
struct DfrCoherentCandidatePairsData {
    using Int = dr::int32_array_t<Float_>;

    int32_t count = 0;
    int32_t visibility_filtered = 0; ///< 1 when the visibility filter ran
    Int prev_index = -1;
    Int edge_index = -1;

    DRJIT_STRUCT(DfrCoherentCandidatePairsData, count, visibility_filtered, prev_index, edge_index)
};

/// Result of the coherent accumulation: per-cell fields and counters.
template <typename Float_>
struct DfrCoherentAccumData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Complex2f = dr::Complex<Float>;

    int32_t grid_cell_count = 0;
    Complex2f direct_field_x = Complex2f(0.f, 0.f);
    Complex2f direct_field_y = Complex2f(0.f, 0.f);
    Complex2f direct_field_z = Complex2f(0.f, 0.f);
    Complex2f multi_field_x = Complex2f(0.f, 0.f);
    Complex2f multi_field_y = Complex2f(0.f, 0.f);
    Complex2f multi_field_z = Complex2f(0.f, 0.f);
    Int direct_count = 0;
    Int multi_count = 0;
    Int visibility_reject_count = 0;
    Int utd_reject_count = 0;

    DRJIT_STRUCT(DfrCoherentAccumData, grid_cell_count, direct_field_x, direct_field_y,
                 direct_field_z, multi_field_x, multi_field_y, multi_field_z, direct_count,
                 multi_count, visibility_reject_count, utd_reject_count)
};

/// Exported diffraction paths: `capacity` slots, `count` of them written.
template <typename Float_>
struct DfrPathsData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;
    using Complex2f = dr::Complex<Float>;

    int32_t capacity = 0;
    Int count = 0;
    Bool valid = false;
    Int tx_id = -1;
    Int rx_id = -1;
    Int order = 0;
    Int edge0 = -1;
    Int edge1 = -1;
    Int edge2 = -1;
    Float delay = 0.f;
    Complex2f field_x = Complex2f(0.f, 0.f);
    Complex2f field_y = Complex2f(0.f, 0.f);
    Complex2f field_z = Complex2f(0.f, 0.f);
    Array3f p0 = Array3f(0.f);
    Array3f p1 = Array3f(0.f);
    Array3f p2 = Array3f(0.f);

    DRJIT_STRUCT(DfrPathsData, capacity, count, valid, tx_id, rx_id, order, edge0, edge1, edge2,
                 delay, field_x, field_y, field_z, p0, p1, p2)
};

} // namespace mivo
