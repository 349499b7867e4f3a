// Scene::build_dfr_coherent_higher_candidates: the candidate edges that
// coherent states may light next, found by 18 nearest-edge probe rays per
// state (a 3 x 3 grid of origins around the state's edge point, forward and
// backward along its incidence), optionally filtered by the visibility
// between the two edge points. One batch of probes, one nearest-edge query,
// at most one visibility launch and one compaction.
#include "diffraction/accumulation.h"
#include "diffraction/dfr_launch.h"

#include "platform/optix.h"
#include "scene/scene_optix.h"
#include "scene/segment_visibility.h"

#include <limits>

namespace mivo {

namespace {

using dfr::min_width;

constexpr const char *kPrefix = "Scene::build_dfr_coherent_higher_candidates(): ";
constexpr uint32_t kProbesPerState = 18;

/// The checks that both flavours run first.
void check_front(const Scene &scene, const DfrChecks &checks, const DfrCoherentOptions &o) {
    checks.scene_current(scene);
    checks.require(o.higher_probe_radius_scale > 0.f, "probe radius scale must be positive.");
    checks.require(o.higher_probe_radius_min >= 0.f &&
                       o.higher_probe_radius_min <= o.higher_probe_radius_max,
                   "probe radius bounds must be ordered.");
}

template <typename T>
T gather_at(const T &source, const UInt &index) {
    return dr::gather<T>(source, index);
}

/// Probe p of the batch: its state, the offsets (a, b) of its origin on the
/// 3 x 3 grid and its direction sign.
struct Probes {
    UInt state;
    Float a, b, sign;

    explicit Probes(int32_t states) {
        const UInt i = dr::arange<UInt>((size_t) states * kProbesPerState);
        state = i / kProbesPerState;
        const UInt q = i - state * kProbesPerState, m = q % 9u;
        a = Float(m / 3u) - 1.f;
        b = Float(m % 3u) - 1.f;
        sign = dr::select(q < 9u, Float(1.f), Float(-1.f));
    }
};

/// Per probe, the ids a visibility segment skips: the faces of the previous
/// state's edge, then those of the candidate edge (4 ids per probe).
Int interleaved_ignore_ids(const Int (&ids)[4], size_t probes) {
    const UInt i = dr::arange<UInt>(4 * probes), probe = i / 4u, j = i % 4u;
    Int out = gather_at(ids[3], probe);
    for (uint32_t k = 3; k-- > 0;)
        out = dr::select(j == k, gather_at(ids[k], probe), out);
    return out;
}

DfrCoherentCandidatePairsData<Float>
find_candidates(const Scene &scene, const DfrCoherentUtdStatesData<Float> &prev,
                const DfrCoherentEdgeData<Float> &edges, const Int &map,
                const DfrCoherentOptions &options, const Bool &active) {
    const DfrChecks checks(kPrefix);
    check_front(scene, checks, options);
    const int32_t c = prev.count, e = edges.count;
    checks.require(c >= 0 && e >= 0, "invalid state or edge count.");
    DfrCoherentCandidatePairsData<Float> result;
    if (c == 0 || e == 0)
        return result;
    checks.covers(min_width(prev.edge_index, prev.edge_pos, prev.source_pos, prev.incident_basis_u,
                            prev.incident_basis_v, prev.incident_basis_k),
                  c, "previous state fields must cover state count.");
    const size_t map_width = dr::width(map);
    checks.require(map_width > 0, "global-to-local edge index map must not be empty.");
    const Bool state_active =
        checks.active(active, c, "active width must be 1 or match previous state count.") &&
        dfr::finite_record_lanes(prev, c);
    const bool filter = options.higher_filter_visibility;
    if (filter) {
        checks.require(min_width(edges.edge_pos, edges.adjacent_face0, edges.adjacent_face1) >=
                               (size_t) e &&
                           min_width(prev.adjacent_face0, prev.adjacent_face1) >= (size_t) c,
                       "visibility filtering requires edge positions and adjacent faces.");
        checks.require(scene.optix_scene().is_ready(), "OptiX scene is not ready.");
    }

    // Probe rays around each state's edge point, at a radius that follows
    // the state's source distance within the bounds.
    const Probes probes(c);
    const UInt &s = probes.state;
    const Array3f p = gather_at(prev.edge_pos, s);
    const Array3f u = gather_at(prev.incident_basis_u, s), v = gather_at(prev.incident_basis_v, s);
    const Array3f k = gather_at(prev.incident_basis_k, s);
    const Float radius = dr::minimum(
        dr::maximum(dr::norm(p - gather_at(prev.source_pos, s)) * options.higher_probe_radius_scale,
                    options.higher_probe_radius_min),
        options.higher_probe_radius_max);
    const Array3f origin = (p + u * (radius * probes.a)) + v * (radius * probes.b);
    const size_t n = dr::width(s);
    // A probe starting beyond the traceable range finds no edge: the
    // nearest-edge query refuses such origins.
    const Bool probe_active = gather_at(state_active, s) &&
                              dr::all(dr::abs(origin) <= kTraceableCoordinate);
    const Int found =
        scene
            .nearest_edge<true>(
                RaysData<Float>(origin, k * probes.sign, dr::full<Float>(dr::Infinity<float>, n)),
                probe_active)
            .global_edge_id;

    // A found edge counts when the map names it as a candidate other than
    // the state's own edge; entries at or beyond the candidate count name none.
    Bool mask = found >= 0;
    const Int g = dr::select(mask, found, 0);
    mask &= g < (int32_t) std::min(map_width, (size_t) std::numeric_limits<int32_t>::max());
    const Int local = dr::gather<Int>(map, UInt(g), mask);
    mask &= local >= 0 && local < e && local != gather_at(prev.edge_index, s) && probe_active;

    if (filter) {
        const UInt candidate = UInt(dr::select(mask, local, 0));
        const Int ids[4] = { dr::gather<Int>(prev.adjacent_face0, s, mask),
                             dr::gather<Int>(prev.adjacent_face1, s, mask),
                             dr::gather<Int>(edges.adjacent_face0, candidate, mask),
                             dr::gather<Int>(edges.adjacent_face1, candidate, mask) };
        mask &= launch_segment_visibility(
            scene.optix_scene(), scene.launch_pipeline(PipelineSlot::segment_visibility),
            scene.mesh_face_offsets(), scene.num_meshes(), p, gather_at(edges.edge_pos, candidate),
            interleaved_ignore_ids(ids, n), 4, mask);
        result.visibility_filtered = 1;
    }

    const UInt kept = dr::compress(mask);
    if (dr::width(kept) == 0)
        return result;
    result.count = (int32_t) dr::width(kept);
    result.prev_index = Int(gather_at(s, kept));
    result.edge_index = gather_at(local, kept);
    return result;
}

} // namespace

template <bool Detached>
DfrCoherentCandidatePairsData<FloatT<Detached>> Scene::build_dfr_coherent_higher_candidates(
    const DfrCoherentUtdStatesData<FloatT<Detached>> &prev_states,
    const DfrCoherentEdgeData<FloatT<Detached>> &edges,
    const IntT<Detached> &global_to_local_edge_index, const DfrCoherentOptions &options,
    BoolT<Detached> active) const {
    if constexpr (Detached) {
        return find_candidates(*this, prev_states, edges, global_to_local_edge_index, options,
                               active);
    } else {
        const DfrChecks checks(kPrefix);
        check_front(*this, checks, options);
        throw std::runtime_error(checks.prefix() + "AD inputs are not supported yet.");
    }
}

#define MIVO_COHERENT_HIGHER_CANDIDATES(D)                                                         \
    template DfrCoherentCandidatePairsData<FloatT<D>>                                              \
    Scene::build_dfr_coherent_higher_candidates<D>(                                                \
        const DfrCoherentUtdStatesData<FloatT<D>> &, const DfrCoherentEdgeData<FloatT<D>> &,       \
        const IntT<D> &, const DfrCoherentOptions &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_COHERENT_HIGHER_CANDIDATES)

} // namespace mivo
