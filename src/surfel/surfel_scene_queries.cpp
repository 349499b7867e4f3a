// The first-hit queries of the surfel scene: intersection (candidates from one
// native launch, or from repeated nearest-proxy traces), shadow tests and
// segment visibility. Candidates are found on detached values during the
// call; the chosen surfel is evaluated again, lazily, in the caller's flavour.
#include <mivo/require.h>
#include <mivo/surfel_scene.h>

#include "launch/lifetime.h"
#include "scene/segment_visibility.h"
#include "surfel/surfel_query_data.h"

#include <algorithm>

namespace mivo {

namespace {

/// Each pass of the multi-pass search starts this far behind the last proxy hit.
constexpr float kPassStep = 0.001f;
/// A segment's ray starts this far after its start and ends as far before its end.
constexpr float kSegmentOffset = 0.001f;
/// Segments with a squared length at most this are not visible (length about 0.002).
constexpr float kShortSegmentSquared = 4e-6f;

/// Segments in a batch: the widest of the six point arrays. Every point
/// array and the mask hold that many lanes or a single one.
template <bool Detached>
size_t segment_lanes(const Array3fT<Detached> &start, const Array3fT<Detached> &end,
                     const BoolT<Detached> &active) {
    size_t n = 0;
    for (size_t k = 0; k < 3; ++k)
        n = std::max({ n, dr::width(start[k]), dr::width(end[k]) });
    bool fits = dr::width(active) == n || dr::width(active) == 1;
    for (size_t k = 0; k < 3; ++k)
        for (size_t w : { dr::width(start[k]), dr::width(end[k]) })
            fits = fits && (w == n || w == 1);
    require(fits, "SurfelScene::visible(): start, end and the mask must hold one entry per "
                  "segment.");
    return n;
}

template <typename FloatT>
SurfelIntersectionData<FloatT> no_hits(size_t n) {
    using R = SurfelIntersectionData<FloatT>;
    R r;
    r.t = dr::full<FloatT>(dr::Infinity<float>, n);
    r.p = r.n = dr::zeros<typename R::Array3f>(n);
    r.local_uv = dr::zeros<typename R::Array2f>(n);
    r.gaussian_weight = r.opacity = r.alpha = r.value = dr::zeros<FloatT>(n);
    r.surfel_id = r.triangle_id = dr::full<typename R::Int>(-1, n);
    return r;
}

/// Takes the hit `h` of `surfel`, found through `triangle`, where `accept`.
template <typename FloatT>
void take_hit(SurfelIntersectionData<FloatT> &r, const dr::mask_t<FloatT> &accept,
              const SurfelHitEvaluation<FloatT> &h, const dr::int32_array_t<FloatT> &surfel,
              const dr::int32_array_t<FloatT> &triangle) {
    r.t = dr::select(accept, h.t, r.t);
    r.p = dr::select(accept, h.p, r.p);
    r.n = dr::select(accept, h.n, r.n);
    r.local_uv = dr::select(accept, h.local_uv, r.local_uv);
    r.gaussian_weight = dr::select(accept, h.gaussian_weight, r.gaussian_weight);
    r.opacity = dr::select(accept, h.opacity, r.opacity);
    r.alpha = dr::select(accept, h.alpha, r.alpha);
    r.value = dr::select(accept, h.value, r.value);
    r.surfel_id = dr::select(accept, surfel, r.surfel_id);
    r.triangle_id = dr::select(accept, triangle, r.triangle_id);
}

} // namespace

template <bool Detached>
SurfelIntersectionData<FloatT<Detached>> SurfelScene::intersect(const RaysT<Detached> &ray,
                                                                BoolT<Detached> active) const {
    using Index = IntT<Detached>;
    require(m_built, "SurfelScene::intersect(): scene is not built.");
    require_outside_frozen_function("SurfelScene::intersect(): ");
    const size_t n = surfel_ray_lanes(ray, active, "SurfelScene::intersect(): ");
    SurfelIntersectionData<FloatT<Detached>> r = no_hits<FloatT<Detached>>(n);
    if (n == 0)
        return r;
    const SurfelQuerySurfels<Detached> surfels(*this);
    const Index triangle_to_surfel(m_proxies.triangle_to_surfel);

    if (m_options.single_launch) {
        BoolT<Detached> found = active;
        const SurfelOptixIntersection c = m_optix_scene->trace_analytic_candidates<Detached>(
            ray, launch_surfels(*this), m_options, found);
        const Index triangle(c.triangle_id);
        const Index surfel = dr::gather<Index>(triangle_to_surfel, triangle, found);
        const auto h = surfels.hit(ray, surfel, found, m_options);
        take_hit(r, found && h.valid, h, surfel, triangle);
        return r;
    }

    // One proxy triangle per pass, nearest first, until a surfel passes the test.
    BoolT<Detached> searching = active;
    FloatT<Detached> tmin = dr::full<FloatT<Detached>>(kPassStep, n);
    for (int32_t pass = 0; pass < m_options.max_candidate_hits; ++pass) {
        BoolT<Detached> traced =
            searching && BoolT<Detached>(dr::detach<false>(tmin) < dr::detach<false>(ray.tmax));
        SurfelOptixIntersection proxy = m_optix_scene->intersect<Detached>(ray, tmin, traced);
        // Traced now, while the structure is the scene's: the results then
        // read only evaluated arrays, whenever they are computed.
        dr::eval(proxy.t, proxy.triangle_id, traced);
        const Index triangle(proxy.triangle_id);
        const Index surfel = dr::gather<Index>(triangle_to_surfel, triangle, traced);
        const auto h = surfels.hit(ray, surfel, traced, m_options);
        const BoolT<Detached> nearer(dr::detach<false>(h.t) < dr::detach<false>(r.t));
        take_hit(r, h.valid && nearer, h, surfel, triangle);
        tmin = dr::select(traced, FloatT<Detached>(proxy.t + kPassStep), tmin);
        searching = traced && r.surfel_id < 0;
    }
    return r;
}

template <bool Detached>
BoolT<Detached> SurfelScene::shadow_test(const RaysT<Detached> &ray, BoolT<Detached> active) const {
    const size_t n = surfel_ray_lanes(ray, active, "SurfelScene::shadow_test(): ");
    const SurfelIntersectionData<FloatT<Detached>> hit =
        intersect<Detached>(ray, std::move(active));
    return n == 0 ? BoolT<Detached>() : hit.surfel_id >= 0;
}

template <bool Detached>
BoolT<Detached> SurfelScene::visible(const Array3fT<Detached> &start, const Array3fT<Detached> &end,
                                     BoolT<Detached> active) const {
    const size_t n = segment_lanes<Detached>(start, end, active);
    if (n == 0) // nothing to trace; the ray query still checks the scene
        return shadow_test<Detached>(RaysT<Detached>(start, end, FloatT<Detached>()), active);
    const Array3fT<Detached> delta = end - start;
    const FloatT<Detached> length2 =
        delta.x() * delta.x() + delta.y() * delta.y() + delta.z() * delta.z();
    const BoolT<Detached> long_enough(dr::detach<false>(length2) > kShortSegmentSquared);
    const FloatT<Detached> length = dr::sqrt(dr::select(long_enough, length2, 1.f));
    const Array3fT<Detached> dir = delta * (1.f / length);
    const RaysT<Detached> ray(dr::fmadd(dir, kSegmentOffset, start), dir,
                              dr::maximum(length - 2.f * kSegmentOffset, 0.f));
    // As in the mesh scene, a segment with a non-finite end is not visible.
    const BoolT<Detached> mask =
        BoolT<Detached>(finite_segment_mask<Detached>(start, end, active)) && long_enough;
    return mask && !shadow_test<Detached>(ray, mask);
}

#define MIVO_SURFEL_QUERIES(D)                                                                     \
    template SurfelIntersectionData<FloatT<D>> SurfelScene::intersect<D>(const RaysT<D> &,         \
                                                                         BoolT<D>) const;          \
    template BoolT<D> SurfelScene::shadow_test<D>(const RaysT<D> &, BoolT<D>) const;               \
    template BoolT<D> SurfelScene::visible<D>(const Array3fT<D> &, const Array3fT<D> &, BoolT<D>)  \
        const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_SURFEL_QUERIES)

} // namespace mivo
