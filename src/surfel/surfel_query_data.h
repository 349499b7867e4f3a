// What the surfel queries share: the surfel data of either flavour, the
// analytic hit of the surfels chosen per ray, the inputs of the native
// launches, and the front-to-back compositing state on the host.
#pragma once

#include <mivo/surfel_scene.h>

#include "surfel/surfel_evaluation.h"
#include "surfel/surfel_optix.h"

namespace mivo {

/// Per-surfel arrays of one flavour: the scene's detached copies, or its
/// differentiable geometry, opacity and appearance table.
template <bool Detached>
struct SurfelQuerySurfels {
    Array3fT<Detached> center, tangent_u, tangent_v;
    FloatT<Detached> opacity;
    /// The table holding each surfel's value first among its `values_per_surfel`:
    /// the detached first channel, or the differentiable appearance table itself.
    FloatT<Detached> values;
    int32_t values_per_surfel;

    explicit SurfelQuerySurfels(const SurfelScene &scene);

    /// The value of the surfel `ids` names on each lane (under `mask`): one
    /// gather from the table itself. A gather from an array made per query,
    /// or a gather of this result, would scatter into the table's gradient
    /// the gradient of a gather still being scattered, in which Dr.Jit
    /// 1.5.0's reverse pass keeps one query's share only where several meet.
    FloatT<Detached> value_of(const IntT<Detached> &ids, const BoolT<Detached> &mask) const;

    /// The analytic hit of each ray with the surfel `ids` names on its lane
    /// (gathered under `mask`; lanes outside it are not valid).
    SurfelHitEvaluation<FloatT<Detached>> hit(const RaysT<Detached> &ray, const IntT<Detached> &ids,
                                              const BoolT<Detached> &mask,
                                              const SurfelTraceOptions &options) const;
};

/// The rays a query hands to the native composite and render launches. The
/// launches trace a non-positive or NaN tmax as far as a missing one, while
/// the host hit test takes nothing from such a ray. Its tmax becomes the
/// launches' tmin, an empty interval: the ray is traced nowhere but still
/// takes part (transmittance 1, the background behind it).
template <typename FloatT>
RaysData<FloatT> composited_rays(const RaysData<FloatT> &ray);

/// The scene's detached arrays that the native launches read.
SurfelLaunchSurfels launch_surfels(const SurfelScene &scene);

/// The front-to-back compositing state of the host compositors, one lane
/// per ray.
template <typename FloatT>
struct HostComposite {
    using BoolT = dr::mask_t<FloatT>;

    FloatT alpha, transmittance, depth_sum;

    explicit HostComposite(size_t n);
    /// Alpha-weighted mean distance; +inf where nothing was composited.
    FloatT depth() const;

    DRJIT_STRUCT(HostComposite, alpha, transmittance, depth_sum)
};

/// `x` / alpha where alpha > 0 (detached test), else 0, with no derivative
/// reaching the unused lanes.
template <typename T, typename FloatT>
T divide_by_alpha(const T &x, const FloatT &alpha) {
    const auto covered = dr::detach<false>(alpha) > 0.f;
    const FloatT inverse = 1.f / dr::select(dr::mask_t<FloatT>(covered), alpha, FloatT(1.f));
    return dr::select(dr::mask_t<FloatT>(covered), x * inverse, T(0.f));
}

} // namespace mivo
