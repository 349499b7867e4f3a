// Segment, segment-pair, axial-edge and chain visibility of a mesh scene, in
// both flavours. Each query traces the main acceleration structure, which
// holds every mesh: lazily through Dr.Jit, or with one native launch when the
// segments have ignore lists or the backend setting asks for it.
#include <mivo/require.h>
#include <mivo/scene.h>

#include "scene/scene_optix.h"
#include "scene/segment_visibility.h"

#include <limits>
#include <string>

namespace mivo {

namespace {

/// Whether every component of `p` holds `n` lanes or a single one.
template <typename Vector>
bool components_fit(const Vector &p, size_t n) {
    // A single-lane component counts as one value for every lane; with `n` = 8, widths 8 and 1
    // pass and 4 fails.
    for (size_t k = 0; k < 3; ++k)
        if (dr::width(p[k]) != n && dr::width(p[k]) != 1)
            return false;
    return true;
}

/// Refuses a mask that holds neither one entry per lane (`n`) nor a single one.
template <typename Mask>
void require_mask_width(const Mask &active, size_t n, const char *method, const char *lane) {
    const size_t width = dr::width(active);
    require(width == n || width == 1, std::string(method) + "(): active must have one entry per " +
                                          lane + " (or a single one).");
}

/// Ids per segment of an ignore list over `segments` segments: 0 for an
/// empty list; throws `message` unless every segment gets the same number.
int32_t ids_per_segment(const Int &ignore_prim_ids, size_t segments, const char *method,
                        const char *message) {
    // Example: 12 ids over 4 segments gives 3 per segment, 10 over 4 throws `message`, and an
    // empty list gives 0, meaning no ignore list.
    const size_t width = dr::width(ignore_prim_ids);
    if (width == 0)
        return 0;
    // `segments > 0` guards the division and the modulo that follow.
    require(segments > 0 && width % segments == 0, message);
    require(width / segments <= (size_t) std::numeric_limits<int32_t>::max(),
            std::string(method) + "(): too many ignore ids per segment.");
    return (int32_t) (width / segments);
}

/// Whether a query with `k` ignore ids per segment takes the native path;
/// reads the backend setting.
bool takes_native_path(int32_t k) {
    const int backend = trace_visibility_backend();
    // Ignore lists exist only on the native launch, so any list forces that path, and the jit
    // setting is refused instead of silently dropping the list.
    if (k > 0)
        require(backend != kVisibilityJit,
                "MIVO_TRACE_VISIBILITY_BACKEND=jit does not support ignore lists yet.");
    // Without ignore ids, only the native setting takes the launch; every other setting traces
    // lazily through Dr.Jit.
    return k > 0 || backend == kVisibilityNative;
}

} // namespace

template <bool Detached>
SegmentVisibilityData<FloatT<Detached>>
Scene::visible(const Array3fT<Detached> &start, const Array3fT<Detached> &end,
               const Int &ignore_prim_ids, BoolT<Detached> active) const {
    require_current("Scene::visible");
    // Lane count comes from start.x; end.x must match it exactly, while the other components may
    // also hold a single lane.
    const size_t n = dr::width(start.x());
    require(dr::width(end.x()) == n && components_fit(start, n) && components_fit(end, n),
            "Scene::visible(): start and end must have the same width.");
    require_mask_width(active, n, "Scene::visible", "segment");
    SegmentVisibilityData<FloatT<Detached>> r;
    // An empty query returns before the ignore list is examined, so even a list of any width is
    // not refused here.
    if (n == 0)
        return r;
    const int32_t k =
        ids_per_segment(ignore_prim_ids, n, "Scene::visible",
                        "Scene::visible(): ignore_prim_ids width must be a multiple of ray count.");
    const Bool mask = finite_segment_mask<Detached>(start, end, active);
    // Traces take detached copies of the points: the result is a mask, cast to the flavour's type,
    // with no gradient to carry.
    const Array3f s = dr::detach<false>(start), e = dr::detach<false>(end);
    r.ray_count = (int32_t) n;
    r.visible =
        BoolT<Detached>(takes_native_path(k)
                            ? launch_segment_visibility(
                                  *m_optix_scene, launch_pipeline(PipelineSlot::segment_visibility),
                                  m_mesh_face_offsets, m_num_meshes, s, e, ignore_prim_ids, k, mask)
                            : m_optix_scene->segment_visible(s, e, mask));
    return r;
}

template <bool Detached>
SegmentPairVisibilityData<FloatT<Detached>>
Scene::visible_pair(const Array3fT<Detached> &start, const Array3fT<Detached> &end_a,
                    const Array3fT<Detached> &end_b, const Int &ignore_prim_ids,
                    BoolT<Detached> active) const {
    require_current("Scene::visible_pair");
    const size_t n = dr::width(start.x());
    require(dr::width(end_a.x()) == n && dr::width(end_b.x()) == n && components_fit(start, n) &&
                components_fit(end_a, n) && components_fit(end_b, n),
            "Scene::visible_pair(): start, end_a, and end_b must have the same width.");
    require_mask_width(active, n, "Scene::visible_pair", "lane");
    SegmentPairVisibilityData<FloatT<Detached>> r;
    if (n == 0)
        return r;
    const int32_t k = ids_per_segment(
        ignore_prim_ids, n, "Scene::visible_pair",
        "Scene::visible_pair(): ignore_prim_ids width must be a multiple of ray count.");
    // One mask for both segments: a non-finite end_b also hides end_a.
    const Bool mask = finite_segment_mask<Detached>(start, end_a, active) &&
                      finite_segment_mask<Detached>(start, end_b, active);
    const Array3f s = dr::detach<false>(start), a = dr::detach<false>(end_a),
                  b = dr::detach<false>(end_b);
    r.ray_count = (int32_t) n;
    // One native launch answers both segments of every lane; the Dr.Jit path below traces them as
    // two separate lazy queries sharing the same start and mask.
    if (takes_native_path(k)) {
        SegmentPairVisibilityData<Float> native = launch_segment_pair_visibility(
            *m_optix_scene, launch_pipeline(PipelineSlot::segment_pair_visibility),
            m_mesh_face_offsets, m_num_meshes, s, a, b, ignore_prim_ids, k, mask);
        r.visible_a = BoolT<Detached>(native.visible_a);
        r.visible_b = BoolT<Detached>(native.visible_b);
        return r;
    }
    r.visible_a = BoolT<Detached>(m_optix_scene->segment_visible(s, a, mask));
    r.visible_b = BoolT<Detached>(m_optix_scene->segment_visible(s, b, mask));
    return r;
}

template <bool Detached>
AxialEdgeVisibilityData<FloatT<Detached>>
Scene::visible_edge(const Array3fT<Detached> &src, const Array3fT<Detached> &edge_pos,
                    const Array3fT<Detached> &edge_dir, const FloatT<Detached> &edge_t_min,
                    const FloatT<Detached> &edge_t_max, const std::vector<float> &sample_fractions,
                    BoolT<Detached> active) const {
    // The fraction count is checked before the scene's state, so an empty or too long list is
    // refused either way.
    require(!sample_fractions.empty(),
            "Scene::visible_edge(): sample_fractions must not be empty.");
    require(sample_fractions.size() <= 16,
            "Scene::visible_edge(): at most 16 sample fractions are supported.");
    require_current("Scene::visible_edge");
    const size_t n = dr::width(src.x());
    require(dr::width(edge_pos.x()) == n && dr::width(edge_dir.x()) == n &&
                dr::width(edge_t_min) == n && dr::width(edge_t_max) == n &&
                components_fit(src, n) && components_fit(edge_pos, n) &&
                components_fit(edge_dir, n),
            "Scene::visible_edge(): all inputs must have the same width.");
    require_mask_width(active, n, "Scene::visible_edge", "lane");
    AxialEdgeVisibilityData<FloatT<Detached>> r;
    if (n == 0)
        return r;
    const Array3f source = dr::detach<false>(src), position = dr::detach<false>(edge_pos),
                  direction = dr::detach<false>(edge_dir);
    const Float t_min = dr::detach<false>(edge_t_min), t_max = dr::detach<false>(edge_t_max);
    // Points along the edge are built from the direction and the range ends, so these must be
    // finite too, not just the source and edge position.
    const Bool mask = finite_segment_mask<Detached>(src, edge_pos, active) &&
                      is_finite(direction.x()) && is_finite(direction.y()) &&
                      is_finite(direction.z()) && is_finite(t_min) && is_finite(t_max);
    r.state_count = (int32_t) n;
    // No ignore lists here, so only the backend setting picks the path: just the native setting
    // launches, everything else traces lazily.
    if (trace_visibility_backend() == kVisibilityNative) {
        r.any_visible = BoolT<Detached>(launch_axial_edge_visibility(
            *m_optix_scene, launch_pipeline(PipelineSlot::axial_edge_visibility),
            m_mesh_face_offsets, m_num_meshes, source, position, direction, t_min, t_max,
            sample_fractions, mask));
        return r;
    }
    // Example: `t_min` 1, `t_max` 3 and fractions {0, 0.5, 1} give span 2 and samples at t = 1, 2
    // and 3, each a segment from the source to position + t * direction.
    const Float span = non_negative(t_max - t_min);
    Bool any = dr::zeros<Bool>(n);
    for (float f : sample_fractions) {
        const Float t = dr::fmadd(span, f, t_min);
        // OR-ed over the samples: a lane is visible as soon as one sample point can be reached
        // from the source.
        any |= m_optix_scene->segment_visible(source, dr::fmadd(direction, t, position), mask);
    }
    r.any_visible = BoolT<Detached>(any);
    return r;
}

template <bool Detached>
SegmentChainVisibilityData<FloatT<Detached>>
Scene::visible_chain(const Array3fT<Detached> &points, const Int &chain_length,
                     const Int &ignore_prim_per_segment, BoolT<Detached> active) const {
    require_current("Scene::visible_chain");
    // The chain count comes from `chain_length`, and the points are laid out one chain after
    // another, each with the same number of points.
    const size_t n = dr::width(chain_length);
    require_mask_width(active, n, "Scene::visible_chain", "chain");
    SegmentChainVisibilityData<FloatT<Detached>> r;
    if (n == 0)
        return r;
    const size_t point_count = dr::width(points.x());
    require(point_count % n == 0 && components_fit(points, point_count),
            "Scene::visible_chain(): points width must be a multiple of chain count.");
    require(point_count / n >= 2,
            "Scene::visible_chain(): each chain must contain at least two points.");
    // Example: 3 chains over 15 points give 5 points and 4 segments per chain, and an ignore list
    // must then have a multiple of 12 entries.
    const size_t segments = point_count / n - 1;
    const int32_t k = ids_per_segment(ignore_prim_per_segment, n * segments, "Scene::visible_chain",
                                      "Scene::visible_chain(): ignore_prim_per_segment width must "
                                      "be a multiple of chain_count * max_segments.");
    // A negative `chain_length` switches a chain off, just as a false `active` entry does.
    const Bool mask = dr::detach<false>(active) && chain_length >= 0;
    Array3f p = dr::detach<false>(points);
    r.chain_count = (int32_t) n;
    r.max_segments = (int32_t) segments;
    if (takes_native_path(k)) {
        SegmentChainVisibilityData<Float> native = launch_segment_chain_visibility(
            *m_optix_scene, launch_pipeline(PipelineSlot::segment_chain_visibility),
            m_mesh_face_offsets, m_num_meshes, p, chain_length, ignore_prim_per_segment, k, mask);
        r.all_visible = BoolT<Detached>(native.all_visible);
        r.first_blocked_segment = IntT<Detached>(native.first_blocked_segment);
        r.first_blocked_prim = IntT<Detached>(native.first_blocked_prim);
        return r;
    }
    // One lazy trace per segment index; a chain's later segments are not
    // traced once one is blocked.
    for (size_t c = 0; c < 3; ++c)
        if (dr::width(p[c]) != point_count)
            dr::resize(p[c], point_count);
    // Index of each chain's first point; with 4 segments, chain 2 starts at point 10.
    const UInt first = dr::arange<UInt>(n) * (uint32_t) (segments + 1);
    Bool alive = mask;
    Int blocked_segment = dr::full<Int>(-1, n), blocked_prim = dr::full<Int>(-1, n);
    for (size_t s = 0; s < segments; ++s) {
        // A segment is traced only where the chain is still unblocked and its `chain_length`
        // exceeds the segment index; with `chain_length` 2, segments 0 and 1 are traced and the
        // rest skipped.
        const Bool tested = alive && chain_length > (int32_t) s;
        const UInt from = first + (uint32_t) s;
        const OptixSegmentHit h =
            m_optix_scene->segment_hit<true>(dr::gather<Array3f>(p, from, tested),
                                             dr::gather<Array3f>(p, from + 1u, tested), tested);
        const Bool blocked = tested && !h.visible;
        alive &= !blocked;
        // A blocked chain drops out of `alive`, so later segments never overwrite these: they keep
        // the first blocker, and unblocked chains keep -1.
        blocked_segment = dr::select(blocked, (int32_t) s, blocked_segment);
        blocked_prim = dr::select(blocked, h.global_prim_id, blocked_prim);
    }
    // False for inactive chains as well as blocked ones, since `alive` starts from the mask.
    r.all_visible = BoolT<Detached>(alive);
    r.first_blocked_segment = IntT<Detached>(blocked_segment);
    r.first_blocked_prim = IntT<Detached>(blocked_prim);
    return r;
}

// Explicit instantiations of the four queries for each flavour that MIVO_INSTANTIATE_FLAVOURS
// passes in as `D`; the templates are defined only in this file, so callers elsewhere link against
// these, and a new query must be added here.
#define MIVO_INSTANTIATE_VISIBILITY(D)                                                             \
    template SegmentVisibilityData<FloatT<D>> Scene::visible<D>(                                   \
        const Array3fT<D> &, const Array3fT<D> &, const Int &, BoolT<D>) const;                    \
    template SegmentPairVisibilityData<FloatT<D>> Scene::visible_pair<D>(                          \
        const Array3fT<D> &, const Array3fT<D> &, const Array3fT<D> &, const Int &, BoolT<D>)      \
        const;                                                                                     \
    template AxialEdgeVisibilityData<FloatT<D>> Scene::visible_edge<D>(                            \
        const Array3fT<D> &, const Array3fT<D> &, const Array3fT<D> &, const FloatT<D> &,          \
        const FloatT<D> &, const std::vector<float> &, BoolT<D>) const;                            \
    template SegmentChainVisibilityData<FloatT<D>> Scene::visible_chain<D>(                        \
        const Array3fT<D> &, const Int &, const Int &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_VISIBILITY)

} // namespace mivo
