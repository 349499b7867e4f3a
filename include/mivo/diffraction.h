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
inline constexpr int32_t MIVO_DFR_HASH = 0; ///< hashed sample sequence
/// Accepted and passed on; the accumulation programs always draw hashed samples.
inline constexpr int32_t MIVO_DFR_SOBOL = 1;
// Values of `receiver_model`.
inline constexpr int32_t MIVO_DFR_MATCHED_ISO = 0; ///< matched isotropic receiver

/// A receiver grid of the diffraction accumulations: `resolution0` x
/// `resolution1` cells of a rectangle in the plane normal to `axis` at
/// `position`. The in-plane coordinates are the two other axes in increasing
/// order ((y, z), (x, z) or (x, y)), each range half-open; cell index =
/// i0 + resolution0 * i1. The default grid is empty and refused.
struct DfrGrid {
    int32_t axis = 2;      ///< axis normal to the plane: 0 x, 1 y, 2 z (default 2)
    float position = 0.f;  ///< coordinate of the plane along `axis`
    float coord0_min = 0.f; ///< lower bound of the first in-plane coordinate (included)
    float coord0_max = 0.f; ///< upper bound of the first in-plane coordinate (excluded)
    float coord1_min = 0.f; ///< lower bound of the second in-plane coordinate (included)
    float coord1_max = 0.f; ///< upper bound of the second in-plane coordinate (excluded)
    int32_t resolution0 = 0; ///< cells along the first in-plane coordinate (at least 1)
    int32_t resolution1 = 0; ///< cells along the second in-plane coordinate (at least 1)
    /// area of one cell (positive): a plain factor of every accumulated power,
    /// so the power of a cell grows with the cell area it is told
    float cell_area = 1.f;

    DRJIT_STRUCT(DfrGrid, axis, position, coord0_min, coord0_max, coord1_min, coord1_max,
                 resolution0, resolution1, cell_area)
};

static_assert(sizeof(DfrGrid) == 36);

/// Options of Scene.accum_dfr_direct and Scene.accum_dfr (Monte-Carlo
/// sampling of edge points). Per kind, the sample count is used only when
/// its `strategy_mask` bit is set; the direct count is `direct_samples` when
/// that is at least 1, else `samples`.
struct DfrOptions {
    float wavelength = 1.f; ///< wavelength (positive)
    float k = 0.f; ///< wavenumber (not read by these accumulations)
    uint32_t seed = 0; ///< seed of the per-sample hash
    int32_t samples = 0; ///< direct sample count when `direct_samples` is below 1
    int32_t max_order = 1; ///< 1 for accum_dfr_direct, 2 or 3 for accum_dfr
    int32_t direct_samples = 0; ///< samples of the direct strategy
    int32_t keller_samples = 0; ///< samples of the Keller-cone strategy
    int32_t suffix_samples = 0; ///< samples of diffraction followed by one reflection
    /// OR of the MIVO_DFR_DIRECT, MIVO_DFR_KELLER and MIVO_DFR_SUFFIX_REFL
    /// bits (default: direct and Keller)
    int32_t strategy_mask = MIVO_DFR_DIRECT | MIVO_DFR_KELLER;
    /// MIVO_DFR_HASH or MIVO_DFR_SOBOL; the programs always use the hashed
    /// sequence, whatever this says.
    int32_t sample_sequence = MIVO_DFR_HASH;
    int32_t receiver_model = MIVO_DFR_MATCHED_ISO; ///< MIVO_DFR_MATCHED_ISO, the only model
    bool collect_edge_use = false;     ///< count accepted samples in `edge_uses`
    bool collect_debug_counts = false; ///< count rejected samples

    DRJIT_STRUCT(DfrOptions, wavelength, k, seed, samples, max_order, direct_samples,
                 keller_samples, suffix_samples, strategy_mask, sample_sequence, receiver_model,
                 collect_edge_use, collect_debug_counts)
};

/// Options of Scene.accum_dfr_coherent_direct and of the coherent state
/// builders (build_dfr_coherent_tx_states, build_dfr_coherent_higher_candidates).
struct DfrCoherentOptions {
    float wavelength = 1.f; ///< wavelength (positive)
    float k = 0.f; ///< wave number; build_dfr_coherent_tx_states requires it positive
    int32_t max_order = 1; ///< diffraction order; accum_dfr_coherent_direct takes only 1
    int32_t receiver_model = MIVO_DFR_MATCHED_ISO; ///< MIVO_DFR_MATCHED_ISO, the only model
    bool select_diffraction_point = true; ///< flag passed to the coherent programs
    bool prefilter_visibility = true; ///< flag passed to the coherent programs
    bool collect_debug_counts = false; ///< count rejected contributions
    float omega = 0.f; ///< angular frequency passed to the coherent programs by the UTD form
    float tx_pol_x = 1.f; ///< transmitter polarisation, x component
    float tx_pol_y = 0.f; ///< transmitter polarisation, y component
    float tx_pol_z = 0.f; ///< transmitter polarisation, z component
    /// scale of the probe radius of build_dfr_coherent_higher_candidates (positive)
    float higher_probe_radius_scale = 0.6f;
    float higher_probe_radius_min = 0.5f; ///< lower bound of that probe radius (not negative)
    float higher_probe_radius_max = 4.f; ///< upper bound of that probe radius (not below the lower)
    /// filter the candidate pairs of build_dfr_coherent_higher_candidates by
    /// segment visibility
    bool higher_filter_visibility = false;

    DRJIT_STRUCT(DfrCoherentOptions, wavelength, k, max_order, receiver_model,
                 select_diffraction_point, prefilter_visibility, collect_debug_counts, omega,
                 tx_pol_x, tx_pol_y, tx_pol_z, higher_probe_radius_scale, higher_probe_radius_min,
                 higher_probe_radius_max, higher_filter_visibility)
};

/// Options of Scene.trace_dfr_paths.
struct DfrPathOptions {
    float wavelength = 1.f; ///< wavelength (positive)
    float k = 0.f; ///< wave number of the paths' phase
    uint32_t seed = 0; ///< seed of the per-sample hash
    int32_t max_order = 1; ///< diffraction order; only 1 is taken
    /// path slots per transmitter-receiver pair: at most this many and at most
    /// the state count (positive)
    int32_t max_paths = 0;
    int32_t max_rx = 0; ///< below 1, or at least the receiver count: every receiver
    int32_t strategy_mask = MIVO_DFR_DIRECT; ///< strategy bits; path export requires MIVO_DFR_DIRECT
    int32_t sample_count = 0; ///< sample count passed to the path programs
    int32_t return_geom = 0; ///< flag of the path programs (an int, not a bool)
    int32_t receiver_model = MIVO_DFR_MATCHED_ISO; ///< MIVO_DFR_MATCHED_ISO, the only model

    DRJIT_STRUCT(DfrPathOptions, wavelength, k, seed, max_order, max_paths, max_rx, strategy_mask,
                 sample_count, return_geom, receiver_model)
};

/// Per-triangle materials of the diffraction queries, entry t for global
/// triangle t (`DfrMaterial` detached, `DfrMaterialAD` differentiable); all
/// five arrays have one width. Entries whose `valid` is false are skipped by
/// lookups.
template <typename Float_>
struct DfrMaterialData {
    using Float = Float_;
    using Bool = dr::mask_t<Float>;

    Float eta_r = 1.f; ///< relative permittivity
    Float sigma = 0.f; ///< conductivity (S/m)
    Float mu_r = 1.f;  ///< relative permeability
    Float gain = 1.f;  ///< gain of the triangle's surface, a factor of the diffracted power
    Bool valid = false; ///< whether the entry may be used (default False)

    DRJIT_STRUCT(DfrMaterialData, eta_r, sigma, mu_r, gain, valid)
};

/// Diffraction states, the input of the diffraction accumulations and of
/// the path export: per lane an edge segment lit by a source. The segment
/// runs from edge_pos + edge_t_min * e to edge_pos + edge_t_max * e, e being
/// the unit `edge_dir`. `DfrStates` holds detached arrays, `DfrStatesAD`
/// differentiable ones (whose gradients the differentiable accumulations
/// return). Build one by setting its fields, one lane per state.
template <typename Float_>
struct DfrStatesData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    /// Number of states; below 1, the width of `edge_index` where allowed.
    int32_t count = 0;
    /// identifier of the state's edge; only the chain accumulation reads it
    /// (states of one identifier are one edge)
    Int edge_index = -1;
    Array3f edge_pos = Array3f(0.f); ///< a point of the edge's line, (3, N)
    Array3f edge_dir = Array3f(0.f); ///< direction of the edge's line, (3, N), normalised when read
    Float edge_t_min = 0.f; ///< start of the segment: distance along the unit `edge_dir` from `edge_pos`
    Float edge_t_max = 0.f; ///< end of the segment; its length is a factor of the power
    Array3f n0 = Array3f(0.f); ///< normal of the edge's first face
    Array3f n1 = Array3f(0.f); ///< normal of the edge's second face
    Int prim0 = -1; ///< global id of the edge's first face (-1: none)
    Int prim1 = -1; ///< global id of the edge's second face (-1: none)
    Float exterior_angle = 0.f; ///< exterior angle of the wedge, in radians
    Array3f src = Array3f(0.f); ///< position of the source that lights the edge
    /// power of the source; the diffracted power is proportional to it and
    /// falls with the squared distances source-edge and edge-cell
    Float src_power = 0.f;
    Array3f wi = Array3f(0.f); ///< incident direction at the edge (Keller-cone samples)
    Array3f d0 = Array3f(0.f); ///< a further vector carried with the state, read by no accumulation
    Int prefix_depth = 0; ///< prefix depth; >= 1 sends the field to the coherent multi fields

    DRJIT_STRUCT(DfrStatesData, count, edge_index, edge_pos, edge_dir, edge_t_min, edge_t_max, n0,
                 n1, prim0, prim1, exterior_angle, src, src_power, wi, d0, prefix_depth)
};

/// Result of Scene.accum_dfr_direct and Scene.accum_dfr: per-cell power
/// and fields (the accumulations add to the real part of `field_x` only) and
/// one-element counters.
template <typename Float_>
struct DfrAccumData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Complex2f = dr::Complex<Float>;

    int32_t grid_cell_count = 0; ///< resolution0 * resolution1
    /// per cell, the sum of the accepted samples' powers: cell_area * segment
    /// length * gain * src_power * wedge weight / (samples * Ls^2 * Lt^2), Ls
    /// and Lt the distances source-edge point and edge point-cell
    Float power = 0.f;
    Complex2f field_x = Complex2f(0.f, 0.f); ///< per cell, the sum of sqrt(power) in the real part
    Complex2f field_y = Complex2f(0.f, 0.f); ///< per cell, left 0
    Complex2f field_z = Complex2f(0.f, 0.f); ///< per cell, left 0
    Int direct_count = 0; ///< accepted direct samples (one lane)
    Int keller_count = 0; ///< accepted Keller-cone samples (one lane)
    Int suffix_count = 0; ///< accepted samples with a reflection after the edge (one lane)
    Int vis_rejects = 0; ///< rejects, counted with collect_debug_counts only
    Int edge_vis_rejects = 0; ///< rejects of the edge-visibility test (debug counts)
    Int utd_rejects = 0; ///< rejects of the diffraction test, e.g. zero power (debug counts)
    Int edge_uses = 0; ///< accepted samples, counted with collect_edge_use only

    DRJIT_STRUCT(DfrAccumData, grid_cell_count, power, field_x, field_y, field_z, direct_count,
                 keller_count, suffix_count, vis_rejects, edge_vis_rejects, utd_rejects, edge_uses)
};

/// Candidate edges of the coherent transmitter-state builder
/// (Scene.build_dfr_coherent_tx_states), one lane per edge. A non-empty
/// `ignore_prim_ids` holds `ignore_k` triangle ids per edge.
template <typename Float_>
struct DfrCoherentEdgeData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t count = 0; ///< number of edges
    Int edge_index = -1; ///< the scene's global edge id
    Array3f edge_pos = Array3f(0.f); ///< a point of the edge's line, (3, N)
    Array3f edge_dir = Array3f(0.f); ///< unit direction of the edge's line
    Array3f n0 = Array3f(0.f); ///< normal of the wedge's 0 face
    Array3f n_face_n = Array3f(0.f); ///< normal of the wedge's n face
    Float wedge_n = 0.f; ///< wedge parameter n of the uniform theory of diffraction (exterior angle / pi)
    Float edge_line_min = 0.f; ///< start of the edge along `edge_dir` from `edge_pos`
    Float edge_line_max = 0.f; ///< end of the edge along `edge_dir` from `edge_pos`
    Int adjacent_face0 = -1; ///< global id of the 0 face (-1: none)
    Int adjacent_face1 = -1; ///< global id of the n face (-1: none)
    Int ignore_prim_ids; ///< empty: no ignore lists
    int32_t ignore_k = 0; ///< ids per edge in `ignore_prim_ids`

    DRJIT_STRUCT(DfrCoherentEdgeData, count, edge_index, edge_pos, edge_dir, n0, n_face_n, wedge_n,
                 edge_line_min, edge_line_max, adjacent_face0, adjacent_face1, ignore_prim_ids,
                 ignore_k)
};

/// Coherent transmitter states with their uniform-theory-of-diffraction
/// terms, one lane per lit edge: made by Scene.build_dfr_coherent_tx_states
/// and read by Scene.accum_dfr_coherent_direct and
/// build_dfr_coherent_higher_candidates. The use-Fresnel and
/// stationary-point flags are Float arrays (0 or 1).
template <typename Float_>
struct DfrCoherentUtdStatesData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;
    using Complex2f = dr::Complex<Float>;

    int32_t count = 0; ///< number of states
    Int edge_index = -1; ///< the scene's global edge id
    Array3f edge_pos = Array3f(0.f); ///< a point of the edge's line, (3, N)
    Array3f edge_dir = Array3f(0.f); ///< unit direction of the edge's line
    Array3f n0 = Array3f(0.f); ///< normal of the wedge's 0 face
    Array3f n_face_n = Array3f(0.f); ///< normal of the wedge's n face
    Float wedge_n = 0.f; ///< wedge parameter n of the uniform theory of diffraction
    Float edge_line_min = 0.f; ///< start of the edge along `edge_dir` from `edge_pos`
    Float edge_line_max = 0.f; ///< end of the edge along `edge_dir` from `edge_pos`
    Array3f source_pos = Array3f(0.f); ///< position of the source that lights the edge
    /// Incident terms at the edge: the scalar field and its normal derivative,
    /// the reflection coefficients of the two faces, the field and its normal
    /// derivative as (x, y, z) vectors and as Jones (u, v) components in the
    /// incident basis below.
    ///@{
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
    ///@}
    /// The incident basis: two polarisation directions u, v and the direction
    /// of incidence k, unit vectors.
    ///@{
    Array3f incident_basis_u = Array3f(0.f);
    Array3f incident_basis_v = Array3f(0.f);
    Array3f incident_basis_k = Array3f(0.f);
    ///@}
    /// The 2 x 2 complex reflection operators of the 0 face and the n face
    /// (entries m00, m01, m10, m11).
    ///@{
    Complex2f face0_operator_m00 = Complex2f(0.f, 0.f);
    Complex2f face0_operator_m01 = Complex2f(0.f, 0.f);
    Complex2f face0_operator_m10 = Complex2f(0.f, 0.f);
    Complex2f face0_operator_m11 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m00 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m01 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m10 = Complex2f(0.f, 0.f);
    Complex2f face1_operator_m11 = Complex2f(0.f, 0.f);
    ///@}
    /// The material of each face (relative permittivity, relative
    /// permeability, conductivity in S/m, gain) and whether its Fresnel
    /// coefficients are used (1) or not (0). The permittivities default to 0.
    ///@{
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
    ///@}
    /// 1: diffract at the stationary point of the edge for each cell (a point
    /// outside the segment is rejected) and rebuild the incident field from
    /// the options' polarisation and `k`; 0: use the stored terms
    Float select_stationary_point = 0.f;
    /// 0: the state's field goes to the direct fields of the accumulation,
    /// 1: to the multi fields
    Int owner_code = 0;
    Int adjacent_face0 = -1; ///< global id of the 0 face (-1: none)
    Int adjacent_face1 = -1; ///< global id of the n face (-1: none)
    /// Bookkeeping of the path that reached the edge, carried along for
    /// higher orders and not read by the accumulation: the path length
    /// before the edge, the first interaction's position, the kind of
    /// source, the reflection depths before, between and after the
    /// diffractions, the approximation used, and the diffraction order.
    ///@{
    Float path_length_prefix = 0.f;
    Array3f first_interaction_pos = Array3f(0.f);
    Int source_type_code = 0;
    Int prefix_reflection_depth = 0;
    Int intermediate_reflection_depth = 0;
    Int suffix_reflection_depth = 0;
    Int approximation_mode_code = 0;
    Int order = 1;
    ///@}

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

    int32_t count = 0; ///< number of pairs
    int32_t visibility_filtered = 0; ///< 1 when the visibility filter ran
    Int prev_index = -1; ///< index of the previous state in `prev_states`
    Int edge_index = -1; ///< index of the candidate edge in `edges`

    DRJIT_STRUCT(DfrCoherentCandidatePairsData, count, visibility_filtered, prev_index, edge_index)
};

/// Result of Scene.accum_dfr_coherent_direct: the coherent (complex,
/// polarimetric) diffracted field per grid cell and counters.
template <typename Float_>
struct DfrCoherentAccumData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Complex2f = dr::Complex<Float>;

    int32_t grid_cell_count = 0; ///< resolution0 * resolution1
    /// Per cell, the summed complex field (x, y, z) of the states without a
    /// prefix (`prefix_depth` 0, or `owner_code` 0 in the UTD form).
    ///@{
    Complex2f direct_field_x = Complex2f(0.f, 0.f);
    Complex2f direct_field_y = Complex2f(0.f, 0.f);
    Complex2f direct_field_z = Complex2f(0.f, 0.f);
    ///@}
    /// Per cell, the summed complex field (x, y, z) of the states with a
    /// prefix (`prefix_depth` >= 1, or `owner_code` 1 in the UTD form).
    ///@{
    Complex2f multi_field_x = Complex2f(0.f, 0.f);
    Complex2f multi_field_y = Complex2f(0.f, 0.f);
    Complex2f multi_field_z = Complex2f(0.f, 0.f);
    ///@}
    Int direct_count = 0; ///< contributions to the direct fields (one lane)
    Int multi_count = 0;  ///< contributions to the multi fields (one lane)
    Int visibility_reject_count = 0; ///< rejects of the visibility tests (debug counts)
    Int utd_reject_count = 0; ///< rejects of the diffraction evaluation (debug counts)

    DRJIT_STRUCT(DfrCoherentAccumData, grid_cell_count, direct_field_x, direct_field_y,
                 direct_field_z, multi_field_x, multi_field_y, multi_field_z, direct_count,
                 multi_count, visibility_reject_count, utd_reject_count)
};

/// Diffraction paths exported by Scene.trace_dfr_paths: `capacity` slots,
/// `count` of them written, the others `valid` False.
template <typename Float_>
struct DfrPathsData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;
    using Complex2f = dr::Complex<Float>;

    int32_t capacity = 0; ///< path slots of the per-path arrays
    Int count = 0;        ///< paths written (one lane)
    Bool valid = false;   ///< per slot, whether it holds a path
    Int tx_id = -1;       ///< per slot, index of the transmitter position
    Int rx_id = -1;       ///< per slot, index of the receiver position
    Int order = 0;        ///< per slot, diffraction order (1)
    /// Per slot, the global ids of the diffracting edges in order (-1: none).
    ///@{
    Int edge0 = -1;
    Int edge1 = -1;
    Int edge2 = -1;
    ///@}
    Float delay = 0.f; ///< per slot, propagation delay in seconds (path length / c)
    /// Per slot, the complex field (x, y, z) at the receiver.
    ///@{
    Complex2f field_x = Complex2f(0.f, 0.f);
    Complex2f field_y = Complex2f(0.f, 0.f);
    Complex2f field_z = Complex2f(0.f, 0.f);
    ///@}
    /// Per slot, the diffraction points in order (only `p0` for first order).
    ///@{
    Array3f p0 = Array3f(0.f);
    Array3f p1 = Array3f(0.f);
    Array3f p2 = Array3f(0.f);
    ///@}

    DRJIT_STRUCT(DfrPathsData, capacity, count, valid, tx_id, rx_id, order, edge0, edge1, edge2,
                 delay, field_x, field_y, field_z, p0, p1, p2)
};

} // namespace mivo
