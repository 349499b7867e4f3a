// Enumerations and option records of the surfel model: how a surfel scene
// builds its proxies and weighs hits, and what a surfel render produces.
#pragma once

#include <drjit/array.h>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace mivo {

/// Shape of the proxy triangles built around each surfel
/// (SurfelTraceOptions.primitive_mode).
enum class SurfelPrimitiveMode : uint32_t {
    Icosahedron20 = 0,  ///< 12 vertices, 20 triangles per surfel
    QuadTriangles = 1,  ///< 4 vertices, 2 triangles
    SingleTriangle = 2, ///< 3 vertices, 1 triangle
};

/// How a SurfelAppearance's `values` are read.
enum class SurfelColorModel : uint32_t {
    ConstantRGB = 0,     ///< three values per surfel: a constant colour
    SH = 1,              ///< spherical-harmonic coefficients per colour channel
    FeatureChannels = 2, ///< `channel_count` free feature values per surfel
};

/// What a surfel render produces (SurfelRenderOptions.mode).
enum class SurfelRenderMode : uint32_t {
    Alpha = 0,    ///< the accumulated opacity
    Depth = 1,    ///< the alpha-weighted mean distance
    RGB = 2,      ///< the composited colour
    RGBDepth = 3, ///< colour and depth
    Feature = 4,  ///< the composited feature channels
};

/// How a surfel scene builds its proxies and finds and weighs hits. The
/// ranges a scene accepts are checked by the scene, not here.
struct SurfelTraceOptions {
    /// Smallest alpha of a hit, in (0, 1): a ray hits a surfel where its alpha,
    /// the opacity times the Gaussian weight exp(-(u^2 + v^2) / 2) at local
    /// coordinates (u, v), is at least alpha_min. It also sets each proxy's
    /// extent: sqrt(2 ln(a / alpha_min)) standard deviations (at most
    /// `cutoff`), where that alpha falls to alpha_min, with a = 1 or, under
    /// `opacity_aware_proxy_bounds`, the surfel's opacity.
    float alpha_min = 1.f / 255.f;
    float cutoff = std::numeric_limits<float>::infinity(); ///< largest proxy extent (std. devs)
    float alpha_cap = 0.99f;                               ///< upper clamp of a hit's alpha
    float proxy_epsilon = 0.001f; ///< icosahedron thickness along the normal, per extent
    int32_t max_candidate_hits = 8; ///< hits gathered per ray and trace segment
    SurfelPrimitiveMode primitive_mode = SurfelPrimitiveMode::Icosahedron20; ///< proxy shape
    bool face_forward = true;  ///< hit normals face the incoming ray
    bool single_launch = true; ///< one native launch per query (else repeated proxy traces)
    bool collect_candidate_stats = false; ///< fill the results' candidate counts
    bool opacity_aware_proxy_bounds = false; ///< each proxy's extent follows its opacity
    bool continue_after_full_buffer = false; ///< trace on after the candidate buffer filled up
    float transmittance_min = 0.03f; ///< compositing stops once the transmittance falls below this
    int32_t max_trace_segments = 4; ///< repeated traces per ray at most

    DRJIT_STRUCT(SurfelTraceOptions, alpha_min, cutoff, alpha_cap, proxy_epsilon,
                 max_candidate_hits, primitive_mode, face_forward, single_launch,
                 collect_candidate_stats, opacity_aware_proxy_bounds, continue_after_full_buffer,
                 transmittance_min, max_trace_segments)
};

/// What SurfelScene::render produces. The factories check nothing: the render
/// refuses unusable values.
struct SurfelRenderOptions {
    using ScalarArray3f = drjit::Array<float, 3>;

    SurfelRenderMode mode = SurfelRenderMode::RGB; ///< what the render produces
    SurfelColorModel color_model = SurfelColorModel::ConstantRGB; ///< how the values are read
    bool normal = false; ///< also composite the normals
    int32_t sh_degree = 0; ///< spherical-harmonics degree (0 to 3)
    int32_t channel_count = 3; ///< channels per ray
    int32_t channel_chunk = 0; ///< carried along; nothing reads it
    /// colour behind the surfels, blended in with the remaining
    /// transmittance (a drjit.scalar.Array3f)
    ScalarArray3f background_rgb = ScalarArray3f(0.f);

    /// An RGB render; spherical harmonics when `sh_degree` > 0.
    static SurfelRenderOptions rgb(int32_t sh_degree = 0,
                                   const ScalarArray3f &background_rgb = ScalarArray3f(0.f),
                                   bool normal = false);
    /// A render of `channel_count` feature channels.
    static SurfelRenderOptions feature(int32_t channel_count);

    DRJIT_STRUCT(SurfelRenderOptions, mode, color_model, normal, sh_degree, channel_count,
                 channel_chunk, background_rgb)
};

// Plain records: copied byte for byte.
static_assert(std::is_trivially_copyable_v<SurfelTraceOptions>);
static_assert(std::is_trivially_copyable_v<SurfelRenderOptions>);

} // namespace mivo
