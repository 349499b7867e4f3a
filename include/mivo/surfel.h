// The surfel model: geometry (centres and tangent axes), appearance
// (opacities and colour values) and the compact cloud form. Each holds
// differentiable arrays whichever flavour it was built from: detached inputs
// are shared without gradient tracking, differentiable ones by reference.
#pragma once

#include <mivo/backend.h>
#include <mivo/surfel_types.h>

#include <cstdint>

namespace mivo {

/// The shapes of Gaussian surfels, oriented elliptical 2D Gaussians. Surfel
/// s is lane s: the point at local coordinates (u, v) is center + u *
/// tangent_u + v * tangent_v, the plane normal tangent_u x tangent_v; the
/// tangents' lengths are the Gaussian's standard deviations.
class SurfelGeometry {
public:
    /// No surfels, or the surfels of `center`, `tangent_u` and `tangent_v`,
    /// (3, N) arrays (detached or differentiable; when one of them tracks
    /// gradients, all are taken as differentiable). x of `center` sets the
    /// count; every component of every array must hold that many lanes: one
    /// lane is not repeated but refused ("tangent_u must have the same lane
    /// count as center.").
    SurfelGeometry() = default;
    template <typename Array3>
    SurfelGeometry(const Array3 &center, const Array3 &tangent_u, const Array3 &tangent_v);

    int32_t surfel_count() const { return m_surfel_count; } ///< number of surfels
    const Array3fAD &center() const { return m_center; } ///< centres, (3, N)
    const Array3fAD &tangent_u() const { return m_tangent_u; } ///< first tangent axis, (3, N)
    const Array3fAD &tangent_v() const { return m_tangent_v; } ///< second tangent axis, (3, N)

private:
    Array3fAD m_center, m_tangent_u, m_tangent_v;
    int32_t m_surfel_count = 0;
};

/// Opacities and colours of surfels. Layout of `values` for surfel s:
/// FeatureChannels and ConstantRGB: values[s * C + c] for channel c < C = channel_count;
/// SH of degree D: values[(s * (D + 1)^2 + k) * 3 + c] for coefficient k and colour c.
class SurfelAppearance {
public:
    /// No surfels, or `opacity` (one per surfel) and the flat `values` read
    /// by `color_model` with `channel_count` channels or SH degree `sh_degree`.
    SurfelAppearance() = default;
    template <typename FloatT>
    SurfelAppearance(const FloatT &opacity, const FloatT &values, SurfelColorModel color_model,
                     int32_t channel_count, int32_t sh_degree);

    /// `channel_count` feature channels per surfel.
    template <typename FloatT>
    static SurfelAppearance features(const FloatT &opacity, const FloatT &values,
                                     int32_t channel_count);
    /// Three-colour SH coefficients of degree `sh_degree` per surfel.
    template <typename FloatT>
    static SurfelAppearance sh(const FloatT &opacity, const FloatT &coeffs, int32_t sh_degree);
    /// One constant colour per surfel.
    template <typename Array3>
    static SurfelAppearance rgb(const dr::value_t<Array3> &opacity, const Array3 &rgb);

    int32_t surfel_count() const { return m_surfel_count; } ///< number of surfels
    int32_t channel_count() const { return m_channel_count; } ///< channels per surfel
    int32_t sh_degree() const { return m_sh_degree; } ///< spherical-harmonics degree (SH only)
    SurfelColorModel color_model() const { return m_color_model; } ///< how `values` are read
    const FloatAD &opacity() const { return m_opacity; } ///< opacity per surfel, in [0, 1]
    const FloatAD &values() const { return m_values; } ///< the flat colour table (layout above)

    /// Values stored per surfel: 3 (sh_degree + 1)^2 for SH, else channel_count.
    int32_t values_per_surfel() const;

    /// Flattens the colours of rgb() again when a gradient pass consumed the
    /// graph from them to the flat table, which keeps its values; a later
    /// pass then reaches the colours again. Differentiable queries call it
    /// before they read the table; a symbolic recording cannot flatten.
    void ensure_differentiable_values();

private:
    FloatAD m_opacity, m_values;
    /// The colours of rgb(), the source of the flat table; empty otherwise.
    Array3fAD m_rgb;
    SurfelColorModel m_color_model = SurfelColorModel::FeatureChannels;
    int32_t m_channel_count = 0;
    int32_t m_sh_degree = 0;
    int32_t m_surfel_count = 0;
};

/// Shapes, opacities and one scalar value per surfel: the input of a
/// SurfelScene. Centres and tangents as in SurfelGeometry.
class SurfelCloud {
public:
    /// No surfels, or the surfels of `center`, `tangent_u`, `tangent_v`
    /// ((3, N) arrays) with `opacity` and `value` per surfel; empty `opacity`
    /// or `value` become 1 for every surfel. Every other array must hold one
    /// lane per surfel in every component: one lane is not repeated but
    /// refused ("tangent_u must have the same lane count as center.").
    SurfelCloud() = default;
    template <typename Array3>
    SurfelCloud(const Array3 &center, const Array3 &tangent_u, const Array3 &tangent_v,
                const dr::value_t<Array3> &opacity, const dr::value_t<Array3> &value);

    int32_t surfel_count() const { return m_surfel_count; } ///< number of surfels
    const Array3fAD &center() const { return m_center; } ///< centres, (3, N)
    const Array3fAD &tangent_u() const { return m_tangent_u; } ///< first tangent axis, (3, N)
    const Array3fAD &tangent_v() const { return m_tangent_v; } ///< second tangent axis, (3, N)
    const FloatAD &opacity() const { return m_opacity; } ///< opacity per surfel
    const FloatAD &value() const { return m_value; } ///< scalar value per surfel

private:
    Array3fAD m_center, m_tangent_u, m_tangent_v;
    FloatAD m_opacity, m_value;
    int32_t m_surfel_count = 0;
};

/// The components of `v` interleaved: lane 3 s + c holds component c of lane s
/// (differentiable).
FloatAD flatten_vec3(const Array3fAD &v);

} // namespace mivo
