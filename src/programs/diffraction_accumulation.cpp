// Device programs of first-order and chain diffraction accumulation: one
// thread per Monte-Carlo sample draws an edge point (and, for chains, points
// on further edges), a receiver cell and a target (the cell centre, the
// Keller-cone hit of the grid plane, or a reflection point on a face of the
// edge), traces every leg, and adds the sample's power to its cell. The
// fused programs do a sample in one go; the staged ones split it at the
// traces into passes that share one flag byte per sample.
#include "programs/diffraction_accumulation_device.h"
#include "programs/diffraction_coherent.h"
#include "programs/program_modules.h"

namespace mivo {

namespace {

using namespace dfr;

// --- One sample ---------------------------------------------------------------------------

/// What a sample has drawn and built before its legs are traced.
struct Sample {
    uint32_t index = 0;
    SampleKind kind = SampleKind::direct;
    int32_t kind_count = 0; ///< N_k
    uint32_t state = 0;
    uint32_t cell = 0;
    float u = 0.f; ///< edge parameter of the (first) edge point
    Vector3f q{};  ///< the (last) edge point
    Vector3f r{};  ///< receiver point: the cell centre or the Keller hit
    Vector3f target{};
    SuffixReflection reflection{};
};

/// The counts the device applies: the driver's resolved counts under the mask.
SampleCounts launch_counts(const DfrParams &p) {
    return SampleCounts::of(p.strategy_mask, p.direct_samples, p.keller_samples, p.suffix_samples);
}

/// State, cell, edge point and receiver point of first-order sample i.
Sample order1_sample(const DfrParams &p, const SampleCounts &counts, uint32_t i) {
    Sample s;
    s.index = i;
    s.kind = counts.kind(i);
    s.kind_count = counts.of_kind(s.kind);
    const uint32_t n = (uint32_t) p.state_count;
    s.state = i % n;
    s.cell = (i / n) % grid_cells(p.grid);
    s.u = order1_edge_parameter(p.seed, i);
    s.q = dfr_edge_point(load(p.edge_pos, s.state), load(p.edge_dir, s.state),
                         p.edge_t_min[s.state], p.edge_t_max[s.state], s.u);
    s.r = s.target = dfr_cell_center(p.grid, s.cell);
    return s;
}

/// Points a Keller sample at the grid-plane hit of its cone direction.
bool aim_keller(const DfrParams &p, Sample &s, Vector3f edge_dir, Vector3f incident, float phi) {
    const PlaneHit h =
        dfr_plane_hit(p.grid, s.q, dfr_keller_direction(unit(edge_dir), incident, phi));
    if (h.cell < 0)
        return false;
    s.cell = (uint32_t) h.cell;
    s.r = s.target = h.point;
    return true;
}

/// Points a suffix sample at its reflection point on one of the faces.
bool aim_suffix(const DfrParams &p, Sample &s, uint32_t choice, int32_t prim0, int32_t prim1) {
    if (!dfr_suffix_reflection(triangles(p), materials(p), p.wavelength, choice, s.q, s.r, prim0,
                               prim1, s.reflection))
        return false;
    s.target = s.reflection.point;
    return true;
}

/// The Keller or suffix construction of a first-order sample (direct samples need none).
bool aim_order1(const DfrParams &p, Sample &s) {
    const uint32_t st = s.state;
    if (s.kind == SampleKind::keller)
        return aim_keller(p, s, load(p.edge_dir, st), unit(load(p.wi, st)),
                          order1_keller_azimuth(p.seed, s.index));
    if (s.kind == SampleKind::suffix)
        return aim_suffix(p, s, order1_reflector_choice(p.seed, s.index), p.prim0[st], p.prim1[st]);
    return true;
}

/// The legs after the edge point: to the receiver point, or to the
/// reflection point and (only when that is visible) on to the receiver point.
bool target_legs_visible(const DfrParams &p, bool two_handles, const Sample &s) {
    if (s.kind != SampleKind::suffix)
        return segment_visible(p, two_handles, s.q, s.r, -1);
    const int32_t r = s.reflection.reflector.id;
    return segment_visible(p, two_handles, s.q, s.target, r) &&
           segment_visible(p, two_handles, s.target, s.r, r);
}

/// The reflection factors of a suffix sample, 1 otherwise.
float reflection_factor(const Sample &s) {
    return s.kind == SampleKind::suffix ? s.reflection.factor() : 1.f;
}

/// Records an accepted sample on the tape and adds it to its cell and counters.
void accumulate(const DfrParams &p, const Sample &s, int32_t material, float power) {
    const uint32_t i = s.index;
    if (p.tape_accepted) {
        p.tape_accepted[i] = 1;
        if (p.tape_state)
            p.tape_state[i] = (int32_t) s.state;
        if (p.tape_cell)
            p.tape_cell[i] = (int32_t) s.cell;
        if (p.tape_edge_material)
            p.tape_edge_material[i] = material;
        if (p.tape_edge_parameter)
            p.tape_edge_parameter[i] = s.u;
    }
    atomicAdd(p.power + s.cell, power);
    atomicAdd(p.field_x[0] + s.cell, std::sqrt(std::fmax(power, 0.f)));
    add_one(s.kind == SampleKind::direct   ? p.direct_count
            : s.kind == SampleKind::keller ? p.keller_count
                                           : p.suffix_count);
    if (p.collect_edge_use)
        add_one(p.edge_uses);
}

/// Power of a first-order sample whose legs are visible; accumulates it or
/// rejects it (utd) when it is not positive and finite.
void finish_order1(const DfrParams &p, const Sample &s) {
    const uint32_t st = s.state;
    const MaterialView mat = materials(p);
    const int32_t material = dfr_edge_material(mat, p.prim0[st], p.prim1[st]);
    const Vector3f src = load(p.src, st);
    const float power =
        dfr_sample_power(p.grid.cell_area, p.edge_t_max[st] - p.edge_t_min[st],
                         edge_gain(mat, material), p.src_power[st], p.exterior_angle[st],
                         s.kind_count, length(s.q - src), length(s.target - s.q)) *
        reflection_factor(s);
    if (!power_accepted(power))
        return reject(p, p.utd_rejects);
    accumulate(p, s, material, power);
}

// --- First-order programs -----------------------------------------------------------------

enum class Kinds { all, no_suffix, suffix_only };

/// The kinds a fused program handles, and how many samples of each.
SampleCounts fused_counts(const DfrParams &p, Kinds kinds) {
    SampleCounts c = launch_counts(p);
    if (kinds == Kinds::no_suffix)
        c.suffix = 0;
    if (kinds == Kinds::suffix_only)
        c.direct = c.keller = 0;
    return c;
}

/// A whole first-order sample per launch index.
template <bool TwoHandles, Kinds K>
void order1_fused() {
    const DfrParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    if (i >= p.launch_width || p.state_count < 1 || !grid_usable(p))
        return;
    const SampleCounts counts = fused_counts(p, K);
    if (counts.total() < 1 || i >= (uint32_t) counts.total())
        return;
    Sample s = order1_sample(p, counts, i);
    if (!state_active(p, s.state))
        return;
    if (!aim_order1(p, s))
        return reject(p, p.utd_rejects);
    const bool source = segment_visible(p, TwoHandles, load(p.src, s.state), s.q, -1);
    const bool target = target_legs_visible(p, TwoHandles, s);
    if (!source || !target)
        return reject(p, p.vis_rejects);
    finish_order1(p, s);
}

/// Staged pass 1: the source leg of every sample, stored as its flag.
void order1_source_visibility() {
    const DfrParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    if (i >= p.launch_width || p.state_count < 1 || !p.staged_visible)
        return;
    p.staged_visible[i] = 0;
    const SampleCounts counts = launch_counts(p);
    if (counts.total() < 1 || i >= (uint32_t) counts.total())
        return;
    const uint32_t st = i % (uint32_t) p.state_count;
    if (!state_active(p, st))
        return;
    const Vector3f q = dfr_edge_point(load(p.edge_pos, st), load(p.edge_dir, st), p.edge_t_min[st],
                                      p.edge_t_max[st], order1_edge_parameter(p.seed, i));
    p.staged_visible[i] = segment_visible(p, false, load(p.src, st), q, -1) ? 1 : 0;
}

/// Staged pass 2: direct and Keller samples with a visible source leg.
void order1_no_suffix_target() {
    const DfrParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    if (i >= p.launch_width || p.state_count < 1 || !grid_usable(p))
        return;
    const SampleCounts counts = fused_counts(p, Kinds::no_suffix);
    if (counts.total() < 1 || i >= (uint32_t) counts.total())
        return;
    if (p.staged_visible && p.staged_visible[i] == 0)
        return reject(p, p.vis_rejects);
    Sample s = order1_sample(p, counts, i);
    if (!state_active(p, s.state))
        return;
    if (!aim_order1(p, s))
        return reject(p, p.utd_rejects);
    if (!segment_visible(p, false, s.q, s.r, -1))
        return reject(p, p.vis_rejects);
    finish_order1(p, s);
}

/// The suffix sample of index i for the staged passes (false outside their range).
bool staged_suffix_index(const DfrParams &p, uint32_t i, SampleCounts &counts) {
    counts = launch_counts(p);
    const uint32_t first = (uint32_t) (counts.direct + counts.keller);
    return counts.suffix >= 1 && i >= first && i < first + (uint32_t) counts.suffix;
}

/// Staged pass 3: the leg from the edge point to the reflection point.
void order1_suffix_first_visibility() {
    const DfrParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    SampleCounts counts;
    // The grid test keeps the cell arithmetic defined; the driver never launches without cells.
    if (i >= p.launch_width || p.state_count < 1 || !p.staged_visible || !grid_usable(p) ||
        !staged_suffix_index(p, i, counts))
        return;
    if (p.staged_visible[i] == 0)
        return reject(p, p.vis_rejects);
    Sample s = order1_sample(p, counts, i);
    if (!state_active(p, s.state)) {
        p.staged_visible[i] = 0;
        return;
    }
    if (!aim_order1(p, s)) {
        p.staged_visible[i] = 0;
        return reject(p, p.utd_rejects);
    }
    const bool visible = segment_visible(p, false, s.q, s.target, s.reflection.reflector.id);
    p.staged_visible[i] = visible ? 1 : 0;
    if (!visible)
        reject(p, p.vis_rejects);
}

/// Staged pass 4: the leg from the reflection point to the cell.
void order1_suffix_target() {
    const DfrParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    SampleCounts counts;
    if (i >= p.launch_width || p.state_count < 1 || !grid_usable(p) ||
        !staged_suffix_index(p, i, counts))
        return;
    if (p.staged_visible && p.staged_visible[i] == 0)
        return; // counted by the earlier passes
    Sample s = order1_sample(p, counts, i);
    if (!state_active(p, s.state))
        return;
    if (!aim_order1(p, s))
        return reject(p, p.utd_rejects);
    if (!segment_visible(p, false, s.target, s.r, s.reflection.reflector.id))
        return reject(p, p.vis_rejects);
    finish_order1(p, s);
}

// --- Chain programs -------------------------------------------------------------------------

using ChainEdge = ChainEdgeT<Vector3f>;

ChainEdge recursive_edge(const DfrParams &p, uint32_t j, float u) {
    const float t_min = p.recursive_edge_t_min[j], t_max = p.recursive_edge_t_max[j];
    const Vector3f dir = load(p.recursive_edge_dir, j);
    const MaterialView mat = materials(p);
    return { dfr_edge_point(load(p.recursive_edge_pos, j), dir, t_min, t_max, u), dir,
             t_max - t_min, p.recursive_exterior_angle[j],
             edge_gain(mat, dfr_edge_material(mat, p.recursive_prim0[j], p.recursive_prim1[j])) };
}

bool recursive_usable(const DfrParams &p, uint32_t j) {
    return !p.recursive_active || p.recursive_active[j] != 0;
}

/// Source, then two (order 2) or three (order 3) edges, then a cell.
template <bool TwoHandles>
void chain() {
    const DfrParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    if (i >= p.launch_width || p.state_count < 1 || p.recursive_count < 1 || !grid_usable(p))
        return;
    const int32_t order = p.max_order;
    if ((order != 2 && order != 3) || (p.strategy_mask & 7) == 0)
        return;
    const SampleCounts counts = launch_counts(p);
    if (counts.total() < 1 || i >= (uint32_t) counts.total())
        return;
    const bool third = order == 3;
    const uint32_t n = (uint32_t) p.state_count, nr = (uint32_t) p.recursive_count;
    const uint32_t s0 = i % n;
    const uint32_t j1 = chain_first_state(p.seed, i, nr);
    const uint32_t j2 = third ? chain_second_state(p.seed, i, nr) : j1;
    if (!state_active(p, s0) || !recursive_usable(p, j1) || !recursive_usable(p, j2))
        return;
    const int32_t e0 = p.edge_index[s0], e1 = p.recursive_edge_index[j1],
                  e2 = p.recursive_edge_index[j2];
    if (e0 == e1 || (third && (e1 == e2 || e0 == e2)))
        return reject(p, p.utd_rejects);

    Sample s;
    s.index = i;
    s.kind = counts.kind(i);
    s.kind_count = counts.of_kind(s.kind);
    s.state = s0;
    s.cell = (i / n) % grid_cells(p.grid);
    s.r = s.target = dfr_cell_center(p.grid, s.cell);
    s.u = order1_edge_parameter(p.seed, i);
    // The initial edge, then one or two recursive edges.
    const MaterialView mat = materials(p);
    const int32_t material = dfr_edge_material(mat, p.prim0[s0], p.prim1[s0]);
    const Vector3f dir0 = load(p.edge_dir, s0);
    ChainEdge e[3];
    e[0] = { dfr_edge_point(load(p.edge_pos, s0), dir0, p.edge_t_min[s0], p.edge_t_max[s0], s.u),
             dir0, p.edge_t_max[s0] - p.edge_t_min[s0], p.exterior_angle[s0],
             edge_gain(mat, material) };
    e[1] = recursive_edge(p, j1, chain_first_parameter(p.seed, i));
    e[2] = third ? recursive_edge(p, j2, chain_second_parameter(p.seed, i)) : e[1];
    const ChainEdge &last = e[order - 1];
    s.q = last.point;

    if (s.kind == SampleKind::keller && !aim_keller(p, s, last.dir, unit(s.q - e[order - 2].point),
                                                    chain_keller_azimuth(p.seed, i, order)))
        return reject(p, p.utd_rejects);
    const uint32_t jl = third ? j2 : j1;
    if (s.kind == SampleKind::suffix && !aim_suffix(p, s, chain_reflector_choice(p.seed, i, order),
                                                    p.recursive_prim0[jl], p.recursive_prim1[jl]))
        return reject(p, p.utd_rejects);

    // Every leg is traced before the decision.
    const Vector3f src = load(p.src, s0);
    const bool source = segment_visible(p, TwoHandles, src, e[0].point, -1);
    bool edges = segment_visible(p, TwoHandles, e[0].point, e[1].point, -1);
    if (third)
        edges = segment_visible(p, TwoHandles, e[1].point, e[2].point, -1) && edges;
    const bool target = target_legs_visible(p, TwoHandles, s);
    if (!source || !target)
        return reject(p, p.vis_rejects);
    if (!edges)
        return reject(p, p.edge_vis_rejects);

    const float power = dfr_chain_power(p.grid.cell_area, p.wavelength, s.kind_count, order,
                                        p.src_power[s0], src, e, s.target, reflection_factor(s));
    if (!power_accepted(power))
        return reject(p, p.utd_rejects);
    accumulate(p, s, material, power);
}

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__diffraction_order1_accumulation", order1_fused<true, Kinds::all> },
    { "__raygen__diffraction_order1_accumulation_primary", order1_fused<false, Kinds::all> },
    { "__raygen__diffraction_order1_accumulation_no_suffix", order1_fused<true, Kinds::no_suffix> },
    { "__raygen__diffraction_order1_accumulation_no_suffix_primary",
      order1_fused<false, Kinds::no_suffix> },
    { "__raygen__diffraction_order1_accumulation_suffix", order1_fused<true, Kinds::suffix_only> },
    { "__raygen__diffraction_order1_accumulation_suffix_primary",
      order1_fused<false, Kinds::suffix_only> },
    { "__raygen__diffraction_order1_source_visibility_primary", order1_source_visibility },
    { "__raygen__diffraction_order1_no_suffix_target_accumulation_primary",
      order1_no_suffix_target },
    { "__raygen__diffraction_order1_suffix_first_visibility_primary",
      order1_suffix_first_visibility },
    { "__raygen__diffraction_order1_suffix_target_accumulation_primary", order1_suffix_target },
    { "__raygen__diffraction_chain_accumulation", chain<true> },
    { "__raygen__diffraction_chain_accumulation_primary", chain<false> },
    { "__raygen__diffraction_order1_coherent_accumulation", coherent_accumulation_raygen },
    { "__raygen__diffraction_order1_coherent_accumulation_primary",
      coherent_accumulation_primary_raygen },
    { "__closesthit__diffraction_accumulation", report_hit_payloads },
    { "__miss__diffraction_accumulation", report_miss_payload },
};

} // namespace

std::span<const DeviceProgram> diffraction_accumulation_programs() {
    return kPrograms;
}

} // namespace mivo
