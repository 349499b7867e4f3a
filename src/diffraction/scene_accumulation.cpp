// Scene::accum_dfr_direct and Scene::accum_dfr: first-order and chain
// diffraction accumulation on a receiver grid. The detached flavour checks
// its inputs, evaluates them together, fills the launch record and runs the
// device programs (one fused launch, or staged passes on first-order
// launches against a single structure); the results are fresh buffers. The
// differentiable flavour makes checks 1 to 8 and hands over to a custom
// operation, whose primal call is the detached flavour.
#include "diffraction/accumulation.h"
#include "diffraction/custom_ops.h"
#include "diffraction/dfr_launch.h"

#include <mivo/audit.h>

#include "launch/optix_pipeline.h"
#include "programs/diffraction_accumulation_params.h"
#include "scene/scene_optix.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace mivo {

namespace {

using namespace dfr;

// Message prefixes that name the public entry point each check failure belongs to.
constexpr const char *kDirectPrefix = "Scene::accum_dfr_direct(): ";
constexpr const char *kChainPrefix = "Scene::accum_dfr(): ";
/// The differentiable triangle columns the gradients of reflected samples read.
constexpr TableColumns kSuffixColumns = TableColumns::p0 | TableColumns::face_normal;

void write_options(DfrParams &p, const DfrOptions &o, const SampleCounts &c) {
    // One lane per sample: the width is the total of the direct, Keller and suffix counts, which
    // are also passed on their own.
    p.launch_width = (uint32_t) c.total();
    p.wavelength = o.wavelength;
    p.k = o.k;
    p.seed = o.seed;
    p.samples = o.samples;
    p.max_order = o.max_order;
    p.direct_samples = c.direct;
    p.keller_samples = c.keller;
    p.suffix_samples = c.suffix;
    p.strategy_mask = o.strategy_mask;
    p.sample_sequence = o.sample_sequence;
    p.receiver_model = o.receiver_model;
    // The boolean options are stored as 0 or 1.
    p.collect_edge_use = o.collect_edge_use ? 1 : 0;
    p.collect_debug_counts = o.collect_debug_counts ? 1 : 0;
}

void write_outputs(DfrParams &p, DfrAccumData<Float> &r) {
    p.power = address(r.power);
    // p.field_x and its siblings decay to float**, so writing fields[k][0] and fields[k][1] stores
    // the real and imaginary buffers straight into the record.
    float **fields[3] = { p.field_x, p.field_y, p.field_z };
    dr::Complex<Float> *values[3] = { &r.field_x, &r.field_y, &r.field_z };
    for (size_t k = 0; k < 3; ++k) {
        fields[k][0] = values[k]->entry(0).data();
        fields[k][1] = values[k]->entry(1).data();
    }
    p.direct_count = address(r.direct_count);
    p.keller_count = address(r.keller_count);
    p.suffix_count = address(r.suffix_count);
    p.vis_rejects = address(r.vis_rejects);
    p.edge_vis_rejects = address(r.edge_vis_rejects);
    p.utd_rejects = address(r.utd_rejects);
    p.edge_uses = address(r.edge_uses);
}

/// The scene's world triangles and mesh face offsets, evaluated in place.
struct TriangleTable {
    Array3f p0, e1, e2, normal;
    Int face_offsets;

    // The world triangles are read detached as flat columns. All five arrays are evaluated
    // together so that write() can take their addresses.
    explicit TriangleTable(const Scene &scene) : face_offsets(scene.mesh_face_offsets()) {
        const TriangleInfoData<Float> &t =
            scene.global_triangle_info_detached(TableColumns::flat_triangles);
        p0 = t.p0;
        e1 = t.e1;
        e2 = t.e2;
        normal = t.face_normal;
        evaluate(p0, e1, e2, normal, face_offsets);
    }

    void write(DfrParams &p) {
        write3(p.triangle_p0, p0);
        write3(p.triangle_e1, e1);
        write3(p.triangle_e2, e2);
        write3(p.triangle_normal, normal);
        p.mesh_face_offsets = address(face_offsets);
    }
};

/// Points the record at the capturing tape when it has one slot per sample.
void write_tape(DfrParams &p) {
    // The tape is attached only when a tape is active, it has exactly one slot per lane, and the
    // launch is not empty. For example, 4096 slots against width 4096 attaches it, while 4096
    // against 2048 leaves the tape fields null from the memset.
    DfrTape *tape = active_dfr_direct_tape();
    if (!tape || tape->slot_count != (int32_t) p.launch_width || p.launch_width == 0)
        return;
    // The tape arrays are evaluated before their addresses are taken. accepted is passed as an
    // output mask.
    evaluate(tape->accepted, tape->state, tape->cell, tape->edge_material, tape->edge_parameter);
    p.tape_accepted = output_address(tape->accepted);
    p.tape_state = address(tape->state);
    p.tape_cell = address(tape->cell);
    p.tape_edge_material = address(tape->edge_material);
    p.tape_edge_parameter = address(tape->edge_parameter);
}

/// The fields every accumulation writes alike: structures, grid, scene
/// counts, material, options, outputs and tape.
struct CommonLaunch {
    // Every member is a reference or a count. The struct is built as a temporary and written at
    // once, so it must not outlive the call that creates it.
    const SelectedOptixScenes &scenes;
    const DfrGrid &grid;
    int32_t num_meshes;
    int32_t triangles;
    DfrMaterialData<Float> &material;
    int32_t material_count;
    const DfrOptions &options;
    const SampleCounts &counts;
    DfrAccumData<Float> &result;

    void write(DfrParams &p) const {
        write_scene_handles(p, scenes);
        p.grid = grid;
        p.num_meshes = (uint32_t) num_meshes;
        p.triangle_count = (uint32_t) triangles;
        write_material(p, material, material_count);
        write_options(p, options, counts);
        write_outputs(p, result);
        // The tape is written last, after write_options has set the launch width it is compared
        // against.
        write_tape(p);
    }
};

DfrAccumData<Float> launch_buffers(int32_t cells) {
    DfrAccumData<Float> r;
    // Per-cell accumulators for cells grid cells, cleared before any launch adds to them.
    alloc_dfr_accum_buffers(r, cells);
    clear_dfr_accum_buffers(r);
    return r;
}

/// Checks 1 to 8, which both flavours run; the detached driver, inside the
/// differentiable flavour's custom operation too, makes the others.
void check_front(const Scene &scene, const DfrChecks &checks, const DfrGrid &grid,
                 const DfrOptions &options, bool chain) {
    // These checks are shared by both flavours. The differentiable flavour runs them before
    // handing over to its custom operation.
    checks.scene_current(scene);
    checks.grid(grid, true);
    checks.wavelength(options.wavelength);
    // The unsigned wrap accepts only 2 and 3: max_order 1 becomes 4294967295 and 4 becomes 2, so
    // both fail.
    if (chain)
        checks.require((uint32_t) (options.max_order - 2) <= 1,
                       "only max_order 2 or 3 is supported.");
    else
        checks.require(options.max_order == 1, "only max_order == 1 is supported.");
}

/// The pipeline slot of a configuration that has a plain and a `_primary` form.
PipelineSlot split_slot(bool split, PipelineSlot plain, PipelineSlot primary) {
    return split ? plain : primary;
}

/// The fused first-order program for a split scene.
PipelineSlot fused_order1_slot(const SampleCounts &c) {
    // No suffix samples selects the no-suffix program. Suffix samples alongside direct or Keller
    // ones select the full program. Suffix samples alone (direct 0, Keller 0, suffix 64) select
    // the suffix program.
    if (c.suffix <= 0)
        return PipelineSlot::diffraction_order1_accumulation_no_suffix;
    return c.direct > 0 || c.keller > 0 ? PipelineSlot::diffraction_order1_accumulation
                                        : PipelineSlot::diffraction_order1_accumulation_suffix;
}

void launch(const OptixLaunchPipeline &pipeline, const DfrParams &p) {
    // The launch has one lane per sample.
    pipeline.launch_impl(0, &p, sizeof(p), p.launch_width);
}

DfrAccumData<Float> accumulate_first_order(const Scene &scene, const DfrStatesData<Float> &states,
                                           const DfrGrid &grid,
                                           const DfrMaterialData<Float> &material,
                                           const DfrOptions &options, const Bool &active) {
    // The scope marks the accumulation stage for the whole call, including its early returns.
    ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
    const DfrChecks checks(kDirectPrefix);
    check_front(scene, checks, grid, options, false);
    const int32_t cells = checks.cell_count(grid);
    // A cleared result of the grid's size is what every early return below hands back.
    DfrAccumData<Float> result = empty_dfr_accum<Float>(cells);

    const size_t index_width = dr::width(states.edge_index);
    const int64_t resolved = DfrChecks::resolve_state_count(states.count, index_width);
    if (resolved == 0)
        return result;
    const int32_t n = checks.state_count(resolved, index_width, "invalid state count.");
    checks.covers(state_fields_width<kCoveringStateFields<state_group::all>>(states), n,
                  "state fields must cover state count.");
    const int32_t m = checks.material(material);
    const SampleCounts counts = checks.sample_counts(options);
    // Without any samples there is nothing to launch, so the empty result is returned.
    if (counts.total() <= 0)
        return result;
    // The caller's mask is checked for width 1 or n, then narrowed to states whose fields are
    // finite.
    Bool mask = finite_state_mask(
        checks.active(active, n, "active width must be 1 or match state count."), states, n);
    const SelectedOptixScenes scenes = checks.optix_scenes(scene);
    const int32_t triangles = scene.face_count();
    // Suffix samples need the triangle count and the material count to be checked against each
    // other.
    if (counts.suffix > 0)
        checks.suffix(triangles, m);

    // The copies are what get evaluated and addressed. They are kept alive here until the launches
    // have been issued.
    DfrStatesData<Float> state_copy = states;
    DfrMaterialData<Float> material_copy = material;
    evaluate(state_copy, mask, material_copy);
    std::optional<TriangleTable> table;
    // The triangle table is built and passed only when suffix samples need it. Otherwise its
    // record fields stay null.
    if (counts.suffix > 0)
        table.emplace(scene);
    const OptixLaunchPipeline *fused = nullptr;
    if (scenes.split)
        fused = &scene.launch_pipeline(fused_order1_slot(counts));

    // The empty result is replaced by launch buffers only after every check has passed.
    result = launch_buffers(cells);
    DfrParams p;
    std::memset(&p, 0, sizeof(p));
    CommonLaunch{ scenes, grid,  scene.num_meshes(), triangles, material_copy, m, options,
                  counts, result }
        .write(p);
    p.active = mask_address(mask);
    p.state_count = n;
    write_states(p, state_copy);
    if (table)
        table->write(p);

    if (fused) {
        launch(*fused, p);
        return result;
    }
    // One structure: staged passes that share a visibility flag per sample.
    Bool flags = dr::empty<Bool>(p.launch_width);
    dr::eval(flags);
    p.staged_visible = output_address(flags);
    launch(scene.launch_pipeline(PipelineSlot::diffraction_order1_source_visibility_primary), p);
    // The target pass for direct and Keller samples is skipped when both counts are zero.
    if (counts.direct > 0 || counts.keller > 0)
        launch(scene.launch_pipeline(PipelineSlot::diffraction_order1_no_suffix_target_primary), p);
    // The suffix samples need their own first-visibility pass before their target pass, and both
    // run after the shared source pass.
    if (counts.suffix > 0) {
        const OptixLaunchPipeline &first =
            scene.launch_pipeline(PipelineSlot::diffraction_order1_suffix_first_visibility_primary);
        const OptixLaunchPipeline &target =
            scene.launch_pipeline(PipelineSlot::diffraction_order1_suffix_target_primary);
        launch(first, p);
        launch(target, p);
    }
    // Waits for all staged launches before the result is returned.
    jit_sync_thread();
    return result;
}

DfrAccumData<Float> accumulate_chain(const Scene &scene, const DfrStatesData<Float> &initial_states,
                                     const DfrStatesData<Float> &recursive_states,
                                     const DfrGrid &grid, const DfrMaterialData<Float> &material,
                                     const DfrOptions &options, const Bool &active) {
    ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
    const DfrChecks checks(kChainPrefix);
    check_front(scene, checks, grid, options, true);
    // The cleared result is sized to the grid, as in the first-order driver, and is returned when
    // either state set is empty.
    const int32_t cells = checks.cell_count(grid);
    DfrAccumData<Float> result = empty_dfr_accum<Float>(cells);

    const DfrStatesData<Float> &s = initial_states, &r = recursive_states;
    const size_t index_width = dr::width(s.edge_index), recursive_width = dr::width(r.edge_index);
    const int64_t n_resolved = DfrChecks::resolve_state_count(s.count, index_width);
    const int64_t nr_resolved = DfrChecks::resolve_state_count(r.count, recursive_width);
    // Both state sets must be non-empty. Chains need an initial state and at least one recursive
    // state.
    if (n_resolved == 0 || nr_resolved == 0)
        return result;
    const int32_t n = checks.state_count(n_resolved, index_width, "invalid initial state count.");
    const int32_t nr =
        checks.state_count(nr_resolved, recursive_width, "invalid recursive state count.");
    checks.covers(state_fields_width<kCoveringStateFields<kSharedStateFields>>(s), n,
                  "initial state fields must cover state count.");
    // Recursive states are checked against their own field group and their own count nr.
    checks.covers(state_fields_width<kCoveringStateFields<kRecursiveStateFields>>(r), nr,
                  "recursive state fields must cover state count.");
    const int32_t m = checks.material(material);
    const SampleCounts counts = checks.sample_counts(options);
    if (counts.total() <= 0)
        return result;
    Bool mask = finite_state_mask(
        checks.active(active, n, "active width must be 1 or match initial state count."), s, n);
    // Recursive states have no caller mask. Only their finite records are usable.
    Bool usable = finite_record_lanes(r, nr);
    const SelectedOptixScenes scenes = checks.optix_scenes(scene);
    const int32_t triangles = scene.face_count();
    if (counts.suffix > 0)
        checks.suffix(triangles, m);
    // A chain uses one launch in both cases; only the slot differs between a split scene and a
    // single structure.
    const OptixLaunchPipeline &pipeline =
        scene.launch_pipeline(split_slot(scenes.split, PipelineSlot::diffraction_chain_accumulation,
                                         PipelineSlot::diffraction_chain_accumulation_primary));

    // Only the arrays the chain programs read are evaluated and passed.
    DfrStatesData<Float> a = s, b = r;
    DfrMaterialData<Float> material_copy = material;
    // The initial shared fields, the recursive fields, both masks and the material are all
    // evaluated in one call.
    std::apply([&](auto &...fields) { evaluate(fields..., mask, usable, material_copy); },
               std::tuple_cat(tie_state_fields<kSharedStateFields>(a),
                              tie_state_fields<kRecursiveStateFields>(b)));
    std::optional<TriangleTable> table;
    if (counts.suffix > 0)
        table.emplace(scene);

    result = launch_buffers(cells);
    DfrParams p;
    std::memset(&p, 0, sizeof(p));
    CommonLaunch{ scenes, grid,  scene.num_meshes(), triangles, material_copy, m, options,
                  counts, result }
        .write(p);
    p.active = mask_address(mask);
    p.state_count = n;
    write_state_fields<kSharedStateFields>(p, a);
    // The recursive count and mask go beside the initial ones, so the programs index the two sets
    // separately.
    p.recursive_count = nr;
    p.recursive_active = mask_address(usable);
    write_recursive_state_fields<kRecursiveStateFields>(p, b);
    if (table)
        table->write(p);
    launch(pipeline, p);
    return result;
}

} // namespace

// The detached flavour runs the full checked driver. The differentiable one makes the front checks
// and the sample-memory check, then passes the triangle corners, normals, vertices and faces to
// the custom operation so that gradients of reflected samples can reach them.
template <bool Detached>
DfrAccumData<FloatT<Detached>>
Scene::accum_dfr_direct(const DfrStatesData<FloatT<Detached>> &states, const DfrGrid &grid,
                        const DfrMaterialData<FloatT<Detached>> &material,
                        const DfrOptions &options, BoolT<Detached> active) const {
    if constexpr (Detached) {
        return accumulate_first_order(*this, states, grid, material, options, active);
    } else {
        ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
        const DfrChecks checks(kDirectPrefix);
        check_front(*this, checks, grid, options, false);
        checks.sample_memory(options, true);
        const TriangleInfoData<FloatAD> &t = global_triangle_info(kSuffixColumns);
        return dfr_direct_accum_custom_op(*this, states, grid, material, options, t.p0,
                                          t.face_normal, global_geometry().vertices,
                                          global_geometry().faces, active);
    }
}

// The chain counterpart of accum_dfr_direct, with the same split between a detached driver and a
// custom operation.
template <bool Detached>
DfrAccumData<FloatT<Detached>>
Scene::accum_dfr(const DfrStatesData<FloatT<Detached>> &initial_states,
                 const DfrStatesData<FloatT<Detached>> &recursive_states, const DfrGrid &grid,
                 const DfrMaterialData<FloatT<Detached>> &material, const DfrOptions &options,
                 BoolT<Detached> active) const {
    if constexpr (Detached) {
        return accumulate_chain(*this, initial_states, recursive_states, grid, material, options,
                                active);
    } else {
        ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
        const DfrChecks checks(kChainPrefix);
        check_front(*this, checks, grid, options, true);
        checks.sample_memory(options, true);
        const TriangleInfoData<FloatAD> &t = global_triangle_info(kSuffixColumns);
        return dfr_chain_accum_custom_op(*this, initial_states, recursive_states, grid, material,
                                         options, t.p0, t.face_normal, global_geometry().vertices,
                                         global_geometry().faces, active);
    }
}

// Instantiates both entry points once for each flavour.
#define MIVO_INSTANTIATE_DFR_ACCUMULATION(D)                                                       \
    template DfrAccumData<FloatT<D>> Scene::accum_dfr_direct<D>(                                   \
        const DfrStatesData<FloatT<D>> &, const DfrGrid &, const DfrMaterialData<FloatT<D>> &,     \
        const DfrOptions &, BoolT<D>) const;                                                       \
    template DfrAccumData<FloatT<D>> Scene::accum_dfr<D>(                                          \
        const DfrStatesData<FloatT<D>> &, const DfrStatesData<FloatT<D>> &, const DfrGrid &,       \
        const DfrMaterialData<FloatT<D>> &, const DfrOptions &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_DFR_ACCUMULATION)

void Scene::ensure_dfr_order1_accumulation_pipeline() const {
    // The pipeline that launch_pipeline returns is dropped. The call is made only for the slot
    // lookup it performs, choosing the plain or the _primary form by the split flag.
    const SelectedOptixScenes scenes = DfrChecks(kDirectPrefix).optix_scenes(*this);
    launch_pipeline(split_slot(scenes.split, PipelineSlot::diffraction_order1_accumulation,
                               PipelineSlot::diffraction_order1_accumulation_primary));
}

void Scene::ensure_dfr_chain_accumulation_pipeline() const {
    // The same slot lookup as the first-order form, for the chain pipeline.
    const SelectedOptixScenes scenes = DfrChecks(kChainPrefix).optix_scenes(*this);
    launch_pipeline(split_slot(scenes.split, PipelineSlot::diffraction_chain_accumulation,
                               PipelineSlot::diffraction_chain_accumulation_primary));
}

} // namespace mivo
