// Surfel data of the queries in either flavour, the analytic hit at chosen
// surfels, and the host compositing state.
#include "surfel/surfel_query_data.h"

#include "programs/surfel_trace_params.h"

namespace mivo {

// The detached flavour reads the scene's detached copies; its value table holds one entry per
// surfel, so the stride is 1.
template <>
SurfelQuerySurfels<true>::SurfelQuerySurfels(const SurfelScene &scene)
    : center(scene.detached_geometry().center), tangent_u(scene.detached_geometry().tangent_u),
      tangent_v(scene.detached_geometry().tangent_v), opacity(scene.detached_appearance().opacity),
      values(scene.detached_appearance().value), values_per_surfel(1) {}

// The differentiable flavour keeps the geometry and appearance table attached so gradients reach
// them, and takes the table's stride from the appearance.
template <>
SurfelQuerySurfels<false>::SurfelQuerySurfels(const SurfelScene &scene)
    : center(scene.geometry().center()), tangent_u(scene.geometry().tangent_u()),
      tangent_v(scene.geometry().tangent_v()),
      opacity(readable_opacity(scene.differentiable_appearance().opacity())),
      values(scene.differentiable_appearance().values()),
      values_per_surfel(scene.appearance().values_per_surfel()) {}

template <bool Detached>
FloatT<Detached> SurfelQuerySurfels<Detached>::value_of(const IntT<Detached> &ids,
                                                        const BoolT<Detached> &mask) const {
    // Offsets each id by the stride to reach the surfel's first entry, e.g. stride 3 and id 4 read
    // entry 12.
    return dr::gather<FloatT<Detached>>(values, ids * values_per_surfel, mask);
}

template <bool Detached>
SurfelHitEvaluation<FloatT<Detached>>
SurfelQuerySurfels<Detached>::hit(const RaysT<Detached> &ray, const IntT<Detached> &ids,
                                  const BoolT<Detached> &mask,
                                  const SurfelTraceOptions &options) const {
    using Vector = Array3fT<Detached>;
    using Value = FloatT<Detached>;
    // Lanes outside `mask` gather no data, which is why their hits are not valid.
    const Vector c = dr::gather<Vector>(center, ids, mask),
                 u = dr::gather<Vector>(tangent_u, ids, mask),
                 v = dr::gather<Vector>(tangent_v, ids, mask);
    const Value o = dr::gather<Value>(opacity, ids, mask), x = value_of(ids, mask);
    // The flavour picks the hit evaluator at compile time.
    if constexpr (Detached)
        return evaluate_surfel_hit_detached(ray, c, u, v, o, x, options, mask);
    else
        return evaluate_surfel_hit(ray, c, u, v, o, x, options, mask);
}

#define MIVO_QUERY_SURFELS(D) template struct SurfelQuerySurfels<D>;
MIVO_INSTANTIATE_FLAVOURS(MIVO_QUERY_SURFELS)

template <typename FloatT>
RaysData<FloatT> composited_rays(const RaysData<FloatT> &ray) {
    // Dr.Jit pairs no empty array with a literal; an empty batch stays as it is.
    if (dr::width(ray.tmax) == 0)
        return ray;
    // NaN > 0 is false, so NaN lanes take this value as well. For example, tmax -1 becomes this
    // tmin, and the interval [tmin, tmin] is traced nowhere.
    const float empty_interval_end = surfel_trace_default_params().tmin;
    return RaysData<FloatT>(ray.o, ray.d,
                            dr::select(ray.tmax > 0.f, ray.tmax, FloatT(empty_interval_end)));
}

#define MIVO_COMPOSITED_RAYS(D) template RaysT<D> composited_rays(const RaysT<D> &);
MIVO_INSTANTIATE_FLAVOURS(MIVO_COMPOSITED_RAYS)

SurfelLaunchSurfels launch_surfels(const SurfelScene &scene) {
    // The launches map each proxy triangle hit to its surfel through `triangle_to_surfel`, so it
    // travels with the geometry.
    const SurfelDetachedGeometry &g = scene.detached_geometry();
    return { scene.proxies().triangle_to_surfel, g.center, g.tangent_u, g.tangent_v,
             scene.detached_appearance().opacity };
}

// Nothing composited yet: alpha 0, transmittance 1, depth sum 0.
template <typename FloatT>
HostComposite<FloatT>::HostComposite(size_t n)
    : alpha(dr::zeros<FloatT>(n)), transmittance(dr::full<FloatT>(1.f, n)),
      depth_sum(dr::zeros<FloatT>(n)) {}

template <typename FloatT>
FloatT HostComposite<FloatT>::depth() const {
    // The coverage test uses detached alpha, so the mask carries no derivative.
    const BoolT covered = BoolT(dr::detach<false>(alpha) > 0.f);
    // The inner select keeps uncovered lanes from dividing by zero. For example, alpha 0.5 and
    // depth_sum 1.0 give depth 2.
    return dr::select(covered, depth_sum / dr::select(covered, alpha, 1.f), dr::Infinity<float>);
}

#define MIVO_HOST_COMPOSITE(D) template struct HostComposite<FloatT<D>>;
MIVO_INSTANTIATE_FLAVOURS(MIVO_HOST_COMPOSITE)

} // namespace mivo
