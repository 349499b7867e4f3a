// Host forms of the analytic surfel hit, detached and differentiable, and the
// differentiable colour lookup of one channel. The callers gather the surfel
// data per lane; these functions gather nothing but colour values.
#pragma once

#include <mivo/ray.h>
#include <mivo/surfel.h>

namespace mivo {

/// One lane per ray. Lanes where `valid` is false hold values the callers
/// must replace (in particular `t` is the unmasked plane distance).
template <typename Float_>
struct SurfelHitEvaluation {
    using Float = Float_;
    using Bool = dr::mask_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    Float t;
    Array3f p;        ///< o + t d where the distance tests pass, else o
    Array3f n;        ///< unit surfel normal after face-forwarding
    Array2f local_uv; ///< coordinates of p in the surfel's tangent axes
    Float gaussian_weight;
    Float opacity; ///< the opacity input
    Float alpha;   ///< min(alpha_cap, max(0, opacity * weight)) where valid, else 0
    Float value;   ///< the value input
    Bool valid;
};

/// The opacity every surfel query and the proxy sizing read: the
/// appearance's, clamped to [0, 1], so that an optimiser step past 1 cannot
/// make a surfel reach beyond the proxies sized for opacity 1 (NaN stays NaN
/// and fails every test). The derivative passes inside the range.
template <typename FloatT>
FloatT readable_opacity(const FloatT &opacity) {
    return dr::clip(opacity, 0.f, 1.f);
}

/// The hit of each ray with its lane's surfel, on detached arrays. A +inf
/// `tmax` accepts any finite distance; a non-positive one accepts nothing.
SurfelHitEvaluation<Float>
evaluate_surfel_hit_detached(const RaysData<Float> &ray, const Array3f &center,
                             const Array3f &tangent_u, const Array3f &tangent_v,
                             const Float &opacity, const Float &value,
                             const SurfelTraceOptions &options, const Bool &mask);

/// The same on differentiable arrays: gradients reach the ray, the centre,
/// both axes and the opacity; the tests use detached values.
SurfelHitEvaluation<FloatAD>
evaluate_surfel_hit(const RaysData<FloatAD> &ray, const Array3fAD &center,
                    const Array3fAD &tangent_u, const Array3fAD &tangent_v, const FloatAD &opacity,
                    const FloatAD &value, const SurfelTraceOptions &options, const BoolAD &mask);

/// Channel `channel` of the surfels `ids` seen from direction `w` (unit,
/// pointing from the surfel towards the viewer), differentiable in the
/// appearance values and in `w`. SH appearances sum the basis up to degree
/// `sh_degree` (channels 3 and above read channel 0; coefficients beyond the
/// stored degree count as 0); other models read the channel, clamped to the
/// last one. Negative ids read surfel 0; ids at or
/// beyond the surfel count and masked lanes give 0.
FloatAD evaluate_surfel_channel(const SurfelAppearance &appearance, const Int &ids, int32_t channel,
                                uint32_t sh_degree, const Array3fAD &w, const Bool &mask);

} // namespace mivo
