// Enumerations of the surfel model.
#pragma once

#include <cstdint>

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

} // namespace mivo
