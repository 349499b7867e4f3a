// Result records of the surfel queries, one lane per ray. Integer and mask
// members have the flavour's array types but never carry derivatives.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// Result of SurfelScene.intersect: the first surfel hit per ray; lanes
/// without one hold t = +inf, zeros and ids of -1.
template <typename Float_>
struct SurfelIntersectionData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    Float t;               ///< distance to the hit, in units of |d|
    Array3f p;             ///< hit point, (3, N)
    Array3f n;             ///< unit surfel normal
    Array2f local_uv;      ///< (u, v) in the surfel's tangent axes
    Float gaussian_weight; ///< exp(-(u^2 + v^2) / 2)
    Float opacity;         ///< the surfel's opacity
    Float alpha;           ///< min(alpha_cap, opacity * gaussian_weight), the hit's alpha
    Float value;     ///< the surfel's first appearance channel
    Int surfel_id;   ///< -1 where nothing was hit
    Int triangle_id; ///< proxy triangle of the hit, -1 where none

    /// Per ray, whether it hit a surfel (`surfel_id` >= 0).
    Bool is_valid() const { return surfel_id >= Int(0); }

    DRJIT_STRUCT(SurfelIntersectionData, t, p, n, local_uv, gaussian_weight, opacity, alpha, value,
                 surfel_id, triangle_id)
};

/// Result of SurfelScene.composite_alpha: front-to-back alpha compositing
/// of the surfels along each ray.
template <typename Float_>
struct SurfelCompositeData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;

    Float intensity; ///< composited first appearance channel
    Float alpha;     ///< accumulated opacity, 1 - transmittance
    Float transmittance; ///< product of (1 - alpha) over the composited hits
    Float depth; ///< alpha-weighted mean distance in units of |d|; +inf where alpha is 0
    Int candidate_count; ///< hits gathered for the ray
    Bool candidate_buffer_full; ///< whether the candidate buffer filled up
    /// Per ray, whether anything was composited (`alpha` > 0).
    Bool is_valid() const { return alpha > Float(0.f); }

    DRJIT_STRUCT(SurfelCompositeData, intensity, alpha, transmittance, depth, candidate_count,
                 candidate_buffer_full)
};

/// Result of SurfelScene.render: `channel_count` channels per ray, ray after
/// ray, with the composited alpha, depth and normals.
template <typename Float_>
struct SurfelRenderData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float channels; ///< ray_count * channel_count values, ray after ray
    Array3f rgb;    ///< the colour of RGB renders, (3, N)
    Array3f normal; ///< composited normal, with the options' `normal`
    Float alpha;    ///< accumulated opacity, 1 - transmittance
    Float transmittance; ///< product of (1 - alpha) over the composited hits
    Float depth;    ///< alpha-weighted mean distance in units of |d|; +inf where alpha is 0
    Int candidate_count; ///< hits gathered for the ray
    Bool candidate_buffer_full; ///< whether the candidate buffer filled up
    int32_t channel_count = 0; ///< channels per ray in `channels`

    /// Per ray, whether anything was composited (`alpha` > 0).
    Bool is_valid() const { return alpha > Float(0.f); }

    DRJIT_STRUCT(SurfelRenderData, channels, rgb, normal, alpha, transmittance, depth,
                 candidate_count, candidate_buffer_full, channel_count)
};

} // namespace mivo
