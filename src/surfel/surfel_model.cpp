// Construction and checks of the surfel model records and the render-option
// factories.
#include <mivo/require.h>
#include <mivo/surfel.h>

#include "launch/lifetime.h"

#include <string>

namespace mivo {

namespace {

/// The differentiable array sharing `x`'s variable (no gradient tracking for
/// a detached input; the same array for a differentiable one).
FloatAD as_diff(const Float &x) {
    return FloatAD(x);
}
const FloatAD &as_diff(const FloatAD &x) {
    return x;
}
Array3fAD as_diff(const Array3f &x) {
    return Array3fAD(x);
}
const Array3fAD &as_diff(const Array3fAD &x) {
    return x;
}

// True only when all three components hold exactly n lanes.
bool has_lanes(const Array3fAD &v, size_t n) {
    return dr::width(v.x()) == n && dr::width(v.y()) == n && dr::width(v.z()) == n;
}

/// Checks of a centre and its tangent axes shared by geometry and cloud:
/// every component of every array holds as many lanes as `center.x`, since
/// the native launches read each component by surfel index.
size_t checked_surfel_lanes(const Array3fAD &center, const Array3fAD &tangent_u,
                            const Array3fAD &tangent_v, const std::string &owner) {
    // Zero surfels are refused. Each message names the calling constructor through `owner`.
    const size_t n = dr::width(center.x());
    require(n > 0, owner + "(): center must contain at least one surfel.");
    require(has_lanes(center, n),
            owner + "(): center must have the same lane count in x, y and z.");
    require(has_lanes(tangent_u, n),
            owner + "(): tangent_u must have the same lane count as center.");
    require(has_lanes(tangent_v, n),
            owner + "(): tangent_v must have the same lane count as center.");
    return n;
}

/// `x` when it holds `n` lanes, 1.0 per surfel when empty; else refused.
FloatAD per_surfel_or_one(const FloatAD &x, size_t n, const char *message) {
    // An empty array becomes n ones (n = 4 gives [1, 1, 1, 1]). Any other width, including a
    // single lane, must equal n, since nothing is broadcast here.
    if (dr::width(x) == 0)
        return dr::full<FloatAD>(1.f, n);
    require(dr::width(x) == n, message);
    return x;
}

} // namespace

template <typename Array3>
SurfelGeometry::SurfelGeometry(const Array3 &center, const Array3 &tangent_u,
                               const Array3 &tangent_v) {
    // Converts once to the differentiable type, so the checks and the stored members work on one
    // array type for both flavours.
    const Array3fAD c = as_diff(center), u = as_diff(tangent_u), v = as_diff(tangent_v);
    const size_t n = checked_surfel_lanes(c, u, v, "SurfelGeometry");
    m_center = c;
    m_tangent_u = u;
    m_tangent_v = v;
    settle(m_center, m_tangent_u, m_tangent_v);
    m_surfel_count = (int32_t) n;
}

template SurfelGeometry::SurfelGeometry(const Array3f &, const Array3f &, const Array3f &);
template SurfelGeometry::SurfelGeometry(const Array3fAD &, const Array3fAD &, const Array3fAD &);

template <typename FloatT>
SurfelAppearance::SurfelAppearance(const FloatT &opacity, const FloatT &values,
                                   SurfelColorModel color_model, int32_t channel_count,
                                   int32_t sh_degree) {
    // Required even for SH, where `sh()` passes 3 and the per-surfel count is then computed from
    // the degree instead.
    require(channel_count >= 1, "SurfelAppearance(): channel_count must be positive.");
    const size_t n = dr::width(opacity);
    require(n > 0, "SurfelAppearance(): opacity must contain at least one surfel.");
    size_t per_surfel = (size_t) channel_count;
    if (color_model == SurfelColorModel::SH) {
        require(sh_degree >= 0 && sh_degree <= 3,
                "SurfelAppearance::sh(): sh_degree must be in [0, 3].");
        // For SH, three colours times (d + 1)^2 coefficients: degree 0 gives 3 values per surfel
        // and degree 3 gives 48.
        per_surfel = 3 * (size_t) (sh_degree + 1) * (size_t) (sh_degree + 1);
    }
    // The table length is checked against the opacity lane count; 10 surfels at SH degree 2 need
    // 10 * 27 = 270 lanes.
    require(dr::width(values) == n * per_surfel,
            "SurfelAppearance(): values must have surfel_count * values_per_surfel lanes.");
    m_opacity = as_diff(opacity);
    m_values = as_diff(values);
    settle(m_opacity, m_values);
    m_color_model = color_model;
    m_channel_count = channel_count;
    m_sh_degree = sh_degree;
    m_surfel_count = (int32_t) n;
}

template <typename FloatT>
SurfelAppearance SurfelAppearance::features(const FloatT &opacity, const FloatT &values,
                                            int32_t channel_count) {
    return SurfelAppearance(opacity, values, SurfelColorModel::FeatureChannels, channel_count, 0);
}

template <typename FloatT>
SurfelAppearance SurfelAppearance::sh(const FloatT &opacity, const FloatT &coeffs,
                                      int32_t sh_degree) {
    return SurfelAppearance(opacity, coeffs, SurfelColorModel::SH, 3, sh_degree);
}

template <typename Array3>
SurfelAppearance SurfelAppearance::rgb(const dr::value_t<Array3> &opacity, const Array3 &rgb) {
    // Flattening scatters every component to one lane per lane of x; a
    // single-lane component is repeated.
    const size_t n = dr::width(rgb.x());
    // `x` fixes the count, and `y` and `z` may hold that many lanes or one.
    for (size_t w : { dr::width(rgb.y()), dr::width(rgb.z()) })
        require(w == n || w == 1,
                "SurfelAppearance::rgb(): rgb must have the same lane count in x, y and z.");
    const Array3fAD colours = as_diff(rgb);
    // The table is interleaved r, g, b per surfel, so its 3 * width(rgb.x) lanes must equal 3 *
    // width(opacity). The opacity must therefore match `rgb.x`.
    SurfelAppearance a(as_diff(opacity), flatten_vec3(colours), SurfelColorModel::ConstantRGB, 3,
                       0);
    // The colours are kept so `ensure_differentiable_values` can rebuild the flat table from them.
    a.m_rgb = colours;
    return a;
}

// Rebuilds only when the colours track gradients and a gradient pass has consumed the graph behind
// `m_values`. In every other case the table is left as it is.
void SurfelAppearance::ensure_differentiable_values() {
    // The flat table of colours with gradients is the result of scatters from them.
    if (!dr::grad_enabled(m_rgb) || !derived_gradient_graph_consumed(m_values))
        return;
    require(!jit_flag(JitFlag::SymbolicScope),
            "SurfelAppearance: a gradient pass consumed the gradient graph behind the flat "
            "colour table, which cannot be rebuilt inside a symbolic loop or call. Make a "
            "differentiable query before the recording.");
    m_values = flatten_vec3(m_rgb);
    // A query in another thread may be the next to read it.
    settle(m_values);
}

// The same count the constructor checked the table length against.
int32_t SurfelAppearance::values_per_surfel() const {
    if (m_color_model == SurfelColorModel::SH)
        return 3 * (m_sh_degree + 1) * (m_sh_degree + 1);
    return m_channel_count;
}

#define MIVO_SURFEL_APPEARANCE(D)                                                                  \
    template SurfelAppearance::SurfelAppearance(const FloatT<D> &, const FloatT<D> &,              \
                                                SurfelColorModel, int32_t, int32_t);               \
    template SurfelAppearance SurfelAppearance::features(const FloatT<D> &, const FloatT<D> &,     \
                                                         int32_t);                                 \
    template SurfelAppearance SurfelAppearance::sh(const FloatT<D> &, const FloatT<D> &, int32_t); \
    template SurfelAppearance SurfelAppearance::rgb(const FloatT<D> &, const Array3fT<D> &);
MIVO_INSTANTIATE_FLAVOURS(MIVO_SURFEL_APPEARANCE)

template <typename Array3>
SurfelCloud::SurfelCloud(const Array3 &center, const Array3 &tangent_u, const Array3 &tangent_v,
                         const dr::value_t<Array3> &opacity, const dr::value_t<Array3> &value) {
    const Array3fAD c = as_diff(center), u = as_diff(tangent_u), v = as_diff(tangent_v);
    const size_t n = checked_surfel_lanes(c, u, v, "SurfelCloud");
    FloatAD o = per_surfel_or_one(
        as_diff(opacity), n, "SurfelCloud(): opacity must have the same lane count as center.");
    FloatAD x = per_surfel_or_one(as_diff(value), n,
                                  "SurfelCloud(): value must have the same lane count as center.");
    m_center = c;
    m_tangent_u = u;
    m_tangent_v = v;
    m_opacity = std::move(o);
    m_value = std::move(x);
    settle(m_center, m_tangent_u, m_tangent_v, m_opacity, m_value);
    m_surfel_count = (int32_t) n;
}

#define MIVO_SURFEL_CLOUD(D)                                                                       \
    template SurfelCloud::SurfelCloud(const Array3fT<D> &, const Array3fT<D> &,                    \
                                      const Array3fT<D> &, const FloatT<D> &, const FloatT<D> &);
MIVO_INSTANTIATE_FLAVOURS(MIVO_SURFEL_CLOUD)

FloatAD flatten_vec3(const Array3fAD &v) {
    const size_t n = dr::width(v.x());
    if (n == 0) // the index arithmetic below needs lanes
        return FloatAD();
    FloatAD flat = dr::empty<FloatAD>(3 * n);
    // The index of surfel i is 3i, and component c is scattered to 3i + c. For two surfels that
    // gives x0, y0, z0, x1, y1, z1, and a one-lane component is written to every surfel.
    const Diff::UInt index = dr::arange<Diff::UInt>((uint32_t) n) * 3u;
    for (uint32_t c = 0; c < 3; ++c)
        dr::scatter(flat, v[c], index + c);
    return flat;
}

SurfelRenderOptions SurfelRenderOptions::rgb(int32_t sh_degree, const ScalarArray3f &background_rgb,
                                             bool normal) {
    SurfelRenderOptions o;
    o.mode = SurfelRenderMode::RGB;
    // Degree 0 uses constant colours rather than degree-0 SH; either way 3 channels are rendered.
    o.color_model = sh_degree > 0 ? SurfelColorModel::SH : SurfelColorModel::ConstantRGB;
    o.normal = normal;
    o.sh_degree = sh_degree;
    o.channel_count = 3;
    o.channel_chunk = 0;
    o.background_rgb = background_rgb;
    return o;
}

SurfelRenderOptions SurfelRenderOptions::feature(int32_t channel_count) {
    SurfelRenderOptions o;
    o.mode = SurfelRenderMode::Feature;
    o.color_model = SurfelColorModel::FeatureChannels;
    o.normal = false;
    o.sh_degree = 0;
    o.channel_count = channel_count;
    o.channel_chunk = 0;
    // Feature mode renders no normal and composites over a zero background.
    o.background_rgb = ScalarArray3f(0.f);
    return o;
}

} // namespace mivo
