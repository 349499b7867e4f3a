// Enumerations and option records of the surfel model: how a surfel scene
// builds its proxies and weighs hits, and what a surfel render produces.
#pragma once

#include <drjit/array.h>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace mivo {

/// Shape of the proxy triangles built around each surfel.
enum class SurfelPrimitiveMode : uint32_t {
    Icosahedron20 = 0,  ///< 12 vertices, 20 triangles per surfel
    QuadTriangles = 1,  ///< 4 vertices, 2 triangles
    SingleTriangle = 2, ///< 3 vertices, 1 triangle
};

/// How the appearance's `values` are read.
enum class SurfelColorModel : uint32_t {
    ConstantRGB = 0,
    SH = 1,
    FeatureChannels = 2,
};

/// What a surfel render produces.
enum class SurfelRenderMode : uint32_t {
    Alpha = 0,
    Depth = 1,
    RGB = 2,
    RGBDepth = 3,
    Feature = 4,
};

/// How a surfel scene builds its proxies and finds and weighs hits. The
/// ranges a scene accepts are checked by the scene, not here.
struct SurfelTraceOptions {
    float alpha_min = 1.f / 255.f; ///< alpha test threshold; also sets the proxy extent
    float cutoff = std::numeric_limits<float>::infinity(); ///< largest proxy extent (std. devs)
    float alpha_cap = 0.99f;                               ///< upper clamp of a hit's alpha
    float proxy_epsilon = 0.001f; ///< icosahedron thickness along the normal, per extent
    int32_t max_candidate_hits = 8;
    SurfelPrimitiveMode primitive_mode = SurfelPrimitiveMode::Icosahedron20;
    bool face_forward = true;  ///< hit normals face the incoming ray
    bool single_launch = true; ///< one native launch per query (else repeated proxy traces)
    bool collect_candidate_stats = false;
    bool opacity_aware_proxy_bounds = false; ///< each proxy's extent follows its opacity
    bool continue_after_full_buffer = false;
    float transmittance_min = 0.03f;
    int32_t max_trace_segments = 4;

    DRJIT_STRUCT(SurfelTraceOptions, alpha_min, cutoff, alpha_cap, proxy_epsilon,
                 max_candidate_hits, primitive_mode, face_forward, single_launch,
                 collect_candidate_stats, opacity_aware_proxy_bounds, continue_after_full_buffer,
                 transmittance_min, max_trace_segments)
};

/// What SurfelScene::render produces. The factories check nothing: the render
/// refuses unusable values.
struct SurfelRenderOptions {
    using ScalarArray3f = drjit::Array<float, 3>;

    SurfelRenderMode mode = SurfelRenderMode::RGB;
    SurfelColorModel color_model = SurfelColorModel::ConstantRGB;
    bool normal = false;
    int32_t sh_degree = 0;
    int32_t channel_count = 3;
    int32_t channel_chunk = 0; ///< carried along; nothing reads it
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
