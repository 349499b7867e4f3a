// Scene::accum_dfr_coherent_direct: coherent first-order diffraction onto a
// receiver grid, one device thread per (state, cell). The detached flavour
// checks its inputs, evaluates them together, fills the launch record (the
// UTD-state block and its tag, or the plain states and the material table)
// and launches once; the results are fresh per-cell buffers.
#include "diffraction/accumulation.h"
#include "diffraction/dfr_launch.h"

#include <mivo/audit.h>

#include "launch/optix_pipeline.h"
#include "scene/scene_optix.h"

#include <cstring>
#include <limits>

namespace mivo {

namespace {

using namespace dfr;

constexpr const char *kCoherentPrefix = "Scene::accum_dfr_coherent_direct(): ";

/// Checks 1 to 9, which both flavours run: the cell area only for plain
/// states, the wavenumber only for UTD states (whose field needs k > 0).
void check_front(const Scene &scene, const DfrChecks &checks, const DfrGrid &grid,
                 const DfrCoherentOptions &o, bool utd) {
    checks.scene_current(scene);
    // The second argument is true only for plain states, so the cell-area check runs just for
    // them.
    checks.grid(grid, !utd);
    checks.wavelength(o.wavelength);
    if (utd)
        checks.require(o.k > 0.f, "k must be positive.");
    // Any other order or receiver model is refused here, although begin() still copies max_order
    // and receiver_model into the launch record unchanged.
    checks.require(o.max_order == 1, "only max_order == 1 is supported.");
    checks.require(o.receiver_model == MIVO_DFR_MATCHED_ISO,
                   "only matched isotropic receivers are supported.");
}

// Runs the same front checks as the detached path before throwing, so bad inputs report their
// specific message rather than the generic one. Because it never returns, the non-detached
// branches of the entry points compile without a return statement.
[[noreturn]] void refuse_differentiable(const Scene &scene, const DfrGrid &grid,
                                        const DfrCoherentOptions &options, bool utd) {
    // The guard marks the accum_dfr native launch stage for the whole scope, including the checks
    // and the throw.
    ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
    const DfrChecks checks(kCoherentPrefix);
    check_front(scene, checks, grid, options, utd);
    throw std::runtime_error(checks.prefix() + "AD inputs are not supported yet.");
}

/// The number of cells, once the launch width states x cells is known to be
/// a positive 32-bit count.
int32_t launch_cells(const DfrChecks &checks, const DfrGrid &grid, int32_t states) {
    // The product is taken in 64 bits so that large resolutions cannot wrap. For example, a 256 x
    // 256 grid gives 65536 cells; with 40000 states the width is 2621440000, which exceeds
    // 2147483647 and is refused. A negative resolution makes the width negative, which is also
    // refused.
    const int64_t cells = (int64_t) grid.resolution0 * grid.resolution1;
    const int64_t width = cells * states;
    checks.require(width >= 1 && width <= std::numeric_limits<int32_t>::max(),
                   "invalid launch count.");
    // Six complex field components and four counters per cell.
    checks.cell_memory(grid, 6 * 8 + 4 * 4);
    // Both callers check states >= 1 before calling, so cells <= width and the narrowing cast
    // keeps the value.
    return (int32_t) cells;
}

/// Checks 15 to 17 and the pipeline of the scene's split mode.
struct CoherentLaunch {
    SelectedOptixScenes scenes;
    const OptixLaunchPipeline *pipeline;

    // The pipeline slot follows the scene's split mode: split scenes use
    // diffraction_coherent_accumulation, and other scenes use the _primary slot. The pointer
    // refers into the scene, so a CoherentLaunch must not outlive it. Both callers construct it
    // only after every input check has passed.
    CoherentLaunch(const Scene &scene, const DfrChecks &checks)
        : scenes(checks.optix_scenes(scene)),
          pipeline(&scene.launch_pipeline(
              scenes.split ? PipelineSlot::diffraction_coherent_accumulation
                           : PipelineSlot::diffraction_coherent_accumulation_primary)) {}

    /// Clears the record and writes what both forms share.
    void begin(DfrParams &p, int32_t states, int32_t cells, Bool &mask, const DfrGrid &grid,
               const DfrCoherentOptions &o, DfrCoherentAccumData<Float> &result) const {
        // Zeroing the record leaves every field that this form does not write as zero. In the
        // plain-state launch this includes utd_state_tag, omega, tx_pol and all UTD arrays; in the
        // UTD launch it includes the material table fields.
        std::memset(&p, 0, sizeof(p));
        write_scene_handles(p, scenes);
        // Unsigned product of states and cells, already checked to fit in int32. For example, 3
        // states on 65536 cells gives 196608 threads.
        p.launch_width = (uint32_t) states * (uint32_t) cells;
        // Only the mask's address is stored, so the caller's mask must stay alive until run()
        // returns. Both callers keep it as a local until after the launch.
        p.active = mask_address(mask);
        p.state_count = states;
        p.grid = grid;
        p.wavelength = o.wavelength;
        p.k = o.k;
        p.max_order = o.max_order;
        p.receiver_model = o.receiver_model;
        // Booleans are stored as 0/1 integers in the record.
        p.select_diffraction_point = o.select_diffraction_point ? 1 : 0;
        p.prefilter_visibility = o.prefilter_visibility ? 1 : 0;
        p.collect_debug_counts = o.collect_debug_counts ? 1 : 0;
        // The record holds the addresses of the result arrays, so the launch writes directly into
        // the buffers that the caller returns. The result must therefore be allocated and cleared
        // before begin() is called.
        p.direct_count = address(result.direct_count);
        write2(p.direct_field[0], result.direct_field_x);
        write2(p.direct_field[1], result.direct_field_y);
        write2(p.direct_field[2], result.direct_field_z);
        write2(p.multi_field[0], result.multi_field_x);
        write2(p.multi_field[1], result.multi_field_y);
        write2(p.multi_field[2], result.multi_field_z);
        p.multi_count = address(result.multi_count);
        p.visibility_reject_count = address(result.visibility_reject_count);
        p.utd_reject_count = address(result.utd_reject_count);
    }

    // A single launch of launch_width threads; the record is passed by pointer together with its
    // byte size.
    void run(const DfrParams &p) const { pipeline->launch_impl(0, &p, sizeof(p), p.launch_width); }
};

// The buffers start at zero so that the counts and fields the launch adds up begin from nothing.
DfrCoherentAccumData<Float> cleared_result(int32_t cells) {
    DfrCoherentAccumData<Float> r;
    alloc_dfr_coherent_accum_buffers(r, cells);
    clear_dfr_coherent_accum_buffers(r);
    return r;
}

// Steps in order: all checks, then the mask, then the pipeline choice, then one joint evaluation,
// then fresh cleared buffers, the record and a single launch.
DfrCoherentAccumData<Float>
accumulate_states(const Scene &scene, const DfrStatesData<Float> &states, const DfrGrid &grid,
                  const DfrMaterialData<Float> &material, const DfrCoherentOptions &options,
                  const Bool &active) {
    ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
    const DfrChecks checks(kCoherentPrefix);
    check_front(scene, checks, grid, options, false);
    const int32_t n = states.count;
    checks.require(n >= 1, "invalid state count.");
    // Every state field must hold at least n lanes; longer fields are accepted.
    checks.covers(state_fields_width<state_group::all>(states), n,
                  "state fields must cover state count.");
    // m is the material count returned by the check, and it is later written into the record
    // alongside the table.
    const int32_t m = checks.material(material);
    const int32_t cells = launch_cells(checks, grid, n);
    // The active mask may have width 1 or n. finite_state_mask then narrows it using the states
    // themselves.
    Bool mask = finite_state_mask(
        checks.active(active, n, "active width must be 1 or match state count."), states, n);
    const CoherentLaunch launch(scene, checks);

    // evaluate takes its arguments by non-const reference, so it runs on locals instead of the
    // const inputs. Evaluating the states, mask and material together before any address is taken
    // ensures the record points at materialized arrays.
    DfrStatesData<Float> state_copy = states;
    DfrMaterialData<Float> material_copy = material;
    evaluate(state_copy, mask, material_copy);
    DfrCoherentAccumData<Float> result = cleared_result(cells);
    DfrParams p;
    launch.begin(p, n, cells, mask, grid, options, result);
    write_states(p, state_copy);
    // Only this plain-state path writes the material table. The UTD path carries per-face material
    // columns inside its states instead.
    write_material(p, material_copy, m);
    launch.run(p);
    return result;
}

/// The UTD-state arrays that the programs read, in their order in the
/// launch record.
void write_utd_states(DfrParams &p, DfrCoherentUtdStatesData<Float> &s) {
    // Each array written here also appears in utd_state_width, so the coverage check at the call
    // site applies to every array the launch reads.
    write3(p.utd_edge_pos, s.edge_pos);
    write3(p.utd_edge_dir, s.edge_dir);
    write3(p.utd_n0, s.n0);
    write3(p.utd_n_face_n, s.n_face_n);
    p.utd_wedge_n = address(s.wedge_n);
    p.utd_edge_line_min = address(s.edge_line_min);
    p.utd_edge_line_max = address(s.edge_line_max);
    write3(p.utd_source_pos, s.source_pos);
    write2(p.incident_field, s.incident_field);
    write2(p.incident_normal_derivative, s.incident_normal_derivative);
    write2(p.r_face0, s.r_face0);
    write2(p.r_face_n, s.r_face_n);
    write2(p.incident_vector[0], s.incident_vector_x);
    write2(p.incident_vector[1], s.incident_vector_y);
    write2(p.incident_vector[2], s.incident_vector_z);
    write2(p.incident_normal_derivative_vector[0], s.incident_normal_derivative_vector_x);
    write2(p.incident_normal_derivative_vector[1], s.incident_normal_derivative_vector_y);
    write2(p.incident_normal_derivative_vector[2], s.incident_normal_derivative_vector_z);
    write2(p.incident_jones_u, s.incident_jones_u);
    write2(p.incident_jones_v, s.incident_jones_v);
    write2(p.incident_derivative_jones_u, s.incident_derivative_jones_u);
    write2(p.incident_derivative_jones_v, s.incident_derivative_jones_v);
    write3(p.incident_basis_u, s.incident_basis_u);
    write3(p.incident_basis_v, s.incident_basis_v);
    write3(p.incident_basis_k, s.incident_basis_k);
    // Each face's 2 x 2 operator is laid out row-major: entries 0 to 3 of faceN_operator are m00,
    // m01, m10 and m11.
    dr::Complex<Float> *operators[2][4] = { { &s.face0_operator_m00, &s.face0_operator_m01,
                                              &s.face0_operator_m10, &s.face0_operator_m11 },
                                            { &s.face1_operator_m00, &s.face1_operator_m01,
                                              &s.face1_operator_m10, &s.face1_operator_m11 } };
    for (size_t j = 0; j < 4; ++j) {
        write2(p.face0_operator[j], *operators[0][j]);
        write2(p.face1_operator[j], *operators[1][j]);
    }
    p.face0_eta_r = address(s.face0_eta_r);
    p.face0_mu_r = address(s.face0_mu_r);
    p.face0_sigma = address(s.face0_sigma);
    p.face0_gain = address(s.face0_gain);
    p.face0_use_fresnel = address(s.face0_use_fresnel);
    p.face1_eta_r = address(s.face1_eta_r);
    p.face1_mu_r = address(s.face1_mu_r);
    p.face1_sigma = address(s.face1_sigma);
    p.face1_gain = address(s.face1_gain);
    p.face1_use_fresnel = address(s.face1_use_fresnel);
    p.select_stationary_point = address(s.select_stationary_point);
    // Only this path sets the tag. In the plain-state launch it stays at the zero left by the
    // memset.
    p.utd_state_tag = kDfrUtdStateTag;
    p.utd_owner_code = address(s.owner_code);
    p.utd_adjacent_face0 = address(s.adjacent_face0);
    p.utd_adjacent_face1 = address(s.adjacent_face1);
}

/// The smallest width among the UTD-state arrays that the launch passes.
size_t utd_state_width(const DfrCoherentUtdStatesData<Float> &s) {
    // Takes the minimum over all groups, so any single array shorter than the state count makes
    // the coverage check fail.
    return std::min(
        { min_width(s.edge_pos, s.edge_dir, s.n0, s.n_face_n, s.source_pos, s.incident_basis_u,
                    s.incident_basis_v, s.incident_basis_k, s.wedge_n, s.edge_line_min,
                    s.edge_line_max),
          min_width(s.face0_eta_r, s.face0_mu_r, s.face0_sigma, s.face0_gain, s.face0_use_fresnel,
                    s.face1_eta_r, s.face1_mu_r, s.face1_sigma, s.face1_gain, s.face1_use_fresnel,
                    s.select_stationary_point),
          min_width(s.incident_field, s.incident_normal_derivative, s.r_face0, s.r_face_n,
                    s.incident_vector_x, s.incident_vector_y, s.incident_vector_z,
                    s.incident_normal_derivative_vector_x, s.incident_normal_derivative_vector_y,
                    s.incident_normal_derivative_vector_z, s.incident_jones_u, s.incident_jones_v,
                    s.incident_derivative_jones_u, s.incident_derivative_jones_v),
          min_width(s.face0_operator_m00, s.face0_operator_m01, s.face0_operator_m10,
                    s.face0_operator_m11, s.face1_operator_m00, s.face1_operator_m01,
                    s.face1_operator_m10, s.face1_operator_m11),
          min_width(s.owner_code, s.adjacent_face0, s.adjacent_face1) });
}

/// A copy of the states without the arrays the programs do not read, so that
/// evaluating it touches only what the launch passes.
DfrCoherentUtdStatesData<Float> passed_utd_states(const DfrCoherentUtdStatesData<Float> &states) {
    // The fields reset here are the ones write_utd_states does not pass. Emptying them keeps
    // evaluate from computing arrays that the launch never reads.
    DfrCoherentUtdStatesData<Float> s = states;
    s.edge_index = s.source_type_code = s.prefix_reflection_depth = Int();
    s.intermediate_reflection_depth = s.suffix_reflection_depth = Int();
    s.approximation_mode_code = s.order = Int();
    s.path_length_prefix = Float();
    s.first_interaction_pos = Array3f();
    return s;
}

DfrCoherentAccumData<Float>
accumulate_utd_states(const Scene &scene, const DfrCoherentUtdStatesData<Float> &states,
                      const DfrGrid &grid, const DfrCoherentOptions &options, const Bool &active) {
    ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
    const DfrChecks checks(kCoherentPrefix);
    // Passing true requires k > 0 and skips the cell-area check.
    check_front(scene, checks, grid, options, true);
    const int32_t n = states.count;
    checks.require(n >= 1, "invalid state count.");
    // The state count n must be at least 1 here, whereas the candidate builder accepts 0.
    checks.covers(utd_state_width(states), n, "full UTD state fields must cover state count.");
    const int32_t cells = launch_cells(checks, grid, n);
    // The active mask of width 1 or n is ANDed with finite_record_lanes over the first n states.
    Bool mask = checks.active(active, n, "active width must be 1 or match state count.") &&
                finite_record_lanes(states, n);
    const CoherentLaunch launch(scene, checks);

    DfrCoherentUtdStatesData<Float> state_copy = passed_utd_states(states);
    // The face normals of every triangle in the scene are evaluated together with the states and
    // face offsets. The launch receives them as triangle_normal and uses their width as
    // triangle_count.
    Array3f normals = scene.global_triangle_info_detached(TableColumns::face_normal).face_normal;
    Int face_offsets = scene.mesh_face_offsets();
    evaluate(state_copy, mask, normals, face_offsets);
    DfrCoherentAccumData<Float> result = cleared_result(cells);
    DfrParams p;
    launch.begin(p, n, cells, mask, grid, options, result);
    write_utd_states(p, state_copy);
    write3(p.triangle_normal, normals);
    p.mesh_face_offsets = address(face_offsets);
    p.num_meshes = (uint32_t) scene.num_meshes();
    p.triangle_count = (uint32_t) dr::width(normals.x());
    // Only the UTD form sets omega and the transmitter polarization; the plain form leaves them at
    // zero.
    p.omega = options.omega;
    p.tx_pol[0] = options.tx_pol_x;
    p.tx_pol[1] = options.tx_pol_y;
    p.tx_pol[2] = options.tx_pol_z;
    launch.run(p);
    return result;
}

} // namespace

// if constexpr discards the branch that does not apply. The detached flavour accumulates, and the
// other flavour runs the checks and then throws.
template <bool Detached>
DfrCoherentAccumData<FloatT<Detached>>
Scene::accum_dfr_coherent_direct(const DfrStatesData<FloatT<Detached>> &states, const DfrGrid &grid,
                                 const DfrMaterialData<FloatT<Detached>> &material,
                                 const DfrCoherentOptions &options, BoolT<Detached> active) const {
    if constexpr (Detached)
        return accumulate_states(*this, states, grid, material, options, active);
    else
        refuse_differentiable(*this, grid, options, false);
}

template <bool Detached>
DfrCoherentAccumData<FloatT<Detached>>
Scene::accum_dfr_coherent_direct(const DfrCoherentUtdStatesData<FloatT<Detached>> &states,
                                 const DfrGrid &grid, const DfrCoherentOptions &options,
                                 BoolT<Detached> active) const {
    if constexpr (Detached)
        return accumulate_utd_states(*this, states, grid, options, active);
    else
        refuse_differentiable(*this, grid, options, true);
}

// Explicitly instantiates both overloads for flavour D, because the templates are defined only in
// this file.
#define MIVO_INSTANTIATE_DFR_COHERENT_ACCUMULATION(D)                                              \
    template DfrCoherentAccumData<FloatT<D>> Scene::accum_dfr_coherent_direct<D>(                  \
        const DfrStatesData<FloatT<D>> &, const DfrGrid &, const DfrMaterialData<FloatT<D>> &,     \
        const DfrCoherentOptions &, BoolT<D>) const;                                               \
    template DfrCoherentAccumData<FloatT<D>> Scene::accum_dfr_coherent_direct<D>(                  \
        const DfrCoherentUtdStatesData<FloatT<D>> &, const DfrGrid &, const DfrCoherentOptions &,  \
        BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_DFR_COHERENT_ACCUMULATION)

} // namespace mivo
