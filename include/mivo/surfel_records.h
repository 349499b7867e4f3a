// Result records of the surfel queries, one lane per ray. Integer and mask
// members have the flavour's array types but never carry derivatives.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// The first surfel hit per ray; lanes without one hold t = +inf, zeros and ids of -1.
template <typename Float_>
struct SurfelIntersectionData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    Float t;
    Array3f p;
    Array3f n;             ///< unit surfel normal
    Array2f local_uv;      ///< (u, v) in the surfel's tangent axes
    Float gaussian_weight; ///< exp(-(u^2 + v^2) / 2)
    Float opacity;
    Float alpha;
    Float value;     ///< the surfel's first appearance channel
    Int surfel_id;   ///< -1 where nothing was hit
    Int triangle_id; ///< proxy triangle of the hit, -1 where none

    Bool is_valid() const { return surfel_id >= Int(0); }

    DRJIT_STRUCT(SurfelIntersectionData, t, p, n, local_uv, gaussian_weight, opacity, alpha, value,
                 surfel_id, triangle_id)
};

/// Front-to-back alpha compositing per ray.
template <typename Float_>
struct SurfelCompositeData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;

    Float intensity;
    Float alpha;
    Float transmittance;
    Float depth; ///< alpha-weighted mean distance; +inf where alpha is 0
    Int candidate_count;
    Bool candidate_buffer_full;

    Bool is_valid() const { return alpha > Float(0.f); }

    DRJIT_STRUCT(SurfelCompositeData, intensity, alpha, transmittance, depth, candidate_count,
                 candidate_buffer_full)
};

/// A render per ray: `channel_count` channels per ray, ray after ray.
template <typename Float_>
struct SurfelRenderData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float channels;
    Array3f rgb;
    Array3f normal;
    Float alpha;
    Float transmittance;
    Float depth;
    Int candidate_count;
    Bool candidate_buffer_full;
    int32_t channel_count = 0;

    Bool is_valid() const { return alpha > Float(0.f); }

    DRJIT_STRUCT(SurfelRenderData, channels, rgb, normal, alpha, transmittance, depth,
                 candidate_count, candidate_buffer_full, channel_count)
};

} // namespace mivo
