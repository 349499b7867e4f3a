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

/// Where the multi-pass search stands after a pass, per ray: detached arrays
/// held in memory, n lanes each, so that every pass runs the same kernel.
struct ProxySearch {
    Float tmin;     ///< where the next pass traces from
    Bool searching; ///< the ray has a proxy left to examine and no surfel yet
    Int surfel;     ///< the surfel found, -1 until then
    Int triangle;   ///< the proxy triangle it was found through, -1 until then

    /// Before the first pass: the rays of `active` (n lanes or one) search from the start.
    ProxySearch(const Bool &active, size_t n)
        : tmin(dr::full<Float>(kPassStep, n)), searching(active), surfel(dr::full<Int>(-1, n)),
          triangle(dr::full<Int>(-1, n)) {
        dr::resize(searching, n);
        settle(*this);
    }

    DRJIT_STRUCT(ProxySearch, tmin, searching, surfel, triangle)
};

/// Per ray, the first surfel that passes the analytic test among the proxy
/// triangles met in order of distance, one per pass, over at most
/// max_candidate_hits passes. Each pass traces the next proxy, tests its
/// surfel and takes it if it passes; a ray stops at its first surfel, or
/// when no proxy is left before tmax. The pass is evaluated before the next
/// one: a pass kernel holds one hit test, not one per earlier pass, and all
/// passes are one kernel, compiled once.
ProxySearch search_proxies(const SurfelScene &scene, const RaysData<Float> &ray,
                           const Bool &active, size_t n) {
    const SurfelQuerySurfels<true> surfels(scene);
    const Int &triangle_to_surfel = scene.proxies().triangle_to_surfel;
    ProxySearch s(active, n);
    for (int32_t pass = 0; pass < scene.options().max_candidate_hits; ++pass) {
        Bool traced = s.searching && s.tmin < ray.tmax;
        const SurfelOptixIntersection proxy =
            scene.optix_scene().intersect<true>(ray, s.tmin, traced);
        const Int surfel = dr::gather<Int>(triangle_to_surfel, proxy.triangle_id, traced);
        const Bool found = surfels.hit(ray, surfel, traced, scene.options()).valid;
        s.surfel = dr::select(found, surfel, s.surfel);
        s.triangle = dr::select(found, proxy.triangle_id, s.triangle);
        s.tmin = dr::select(traced, proxy.t + kPassStep, s.tmin);
        s.searching = traced && !found;
        settle(s);
    }
    return s;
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

    if (m_options.single_launch) {
        const Index triangle_to_surfel(m_proxies.triangle_to_surfel);
        BoolT<Detached> found = active;
        const SurfelOptixIntersection c = m_optix_scene->trace_analytic_candidates<Detached>(
            ray, launch_surfels(*this), m_options, found);
        const Index triangle(c.triangle_id);
        const Index surfel = dr::gather<Index>(triangle_to_surfel, triangle, found);
        const auto h = surfels.hit(ray, surfel, found, m_options);
        take_hit(r, found && h.valid, h, surfel, triangle);
        return r;
    }

    // The search runs on detached values; the caller's flavour tests the
    // chosen surfel once more, for the result's fields and gradients.
    const ProxySearch s = search_proxies(
        *this,
        RaysData<Float>(dr::detach<false>(ray.o), dr::detach<false>(ray.d),
                        dr::detach<false>(ray.tmax)),
        dr::detach<false>(active), n);
    const BoolT<Detached> found(s.surfel >= 0);
    const Index surfel(s.surfel), triangle(s.triangle);
    const auto h = surfels.hit(ray, surfel, found, m_options);
    take_hit(r, found && h.valid, h, surfel, triangle);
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
