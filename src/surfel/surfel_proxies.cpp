// Proxy triangles of surfels for the three primitive modes, built as a few
// vectorised Dr.Jit expressions over all surfels.
#include "surfel/surfel_proxies.h"

#include <drjit/math.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>

namespace mivo {

namespace {

/// A proxy vertex in units of the extent: x along tangent_u, y along
/// tangent_v, z along the unit normal (scaled further by proxy_epsilon).
struct ProxyVertex {
    float x, y, z;
};

// The regular icosahedron whose inscribed sphere has radius 1: squashed along
// the normal it still contains the disc of radius 1 in its middle plane.
constexpr float kIcoA = 0.6615845561f;
constexpr float kIcoB = 1.0704662800f;
constexpr std::array<ProxyVertex, 12> kIcosahedronVertices = { {
    { -kIcoA, kIcoB, 0.f },
    { kIcoA, kIcoB, 0.f },
    { -kIcoA, -kIcoB, 0.f },
    { kIcoA, -kIcoB, 0.f },
    { 0.f, -kIcoA, kIcoB },
    { 0.f, kIcoA, kIcoB },
    { 0.f, -kIcoA, -kIcoB },
    { 0.f, kIcoA, -kIcoB },
    { kIcoB, 0.f, -kIcoA },
    { kIcoB, 0.f, kIcoA },
    { -kIcoB, 0.f, -kIcoA },
    { -kIcoB, 0.f, kIcoA },
} };
// clang-format off
constexpr std::array<int32_t, 60> kIcosahedronFaces = {
    0, 11, 5,   0, 5, 1,   0, 1, 7,   0, 7, 10,   0, 10, 11,
    1, 5, 9,    5, 11, 4,  11, 10, 2, 10, 7, 6,   7, 1, 8,
    3, 9, 4,    3, 4, 2,   3, 2, 6,   3, 6, 8,    3, 8, 9,
    4, 9, 5,    2, 4, 11,  6, 2, 10,  8, 6, 7,    9, 8, 1,
};
// clang-format on

// The square [-1, 1]^2 as two triangles.
constexpr std::array<ProxyVertex, 4> kQuadVertices = { {
    { -1.f, -1.f, 0.f },
    { 1.f, -1.f, 0.f },
    { 1.f, 1.f, 0.f },
    { -1.f, 1.f, 0.f },
} };
constexpr std::array<int32_t, 6> kQuadFaces = { 0, 1, 2, 0, 2, 3 };

// A triangle that contains the unit disc and touches it along its first edge.
constexpr std::array<ProxyVertex, 3> kTriangleVertices = { {
    { -2.f, -1.f, 0.f },
    { 2.f, -1.f, 0.f },
    { 0.f, 3.f, 0.f },
} };
constexpr std::array<int32_t, 3> kTriangleFaces = { 0, 1, 2 };

struct ProxyShape {
    std::span<const ProxyVertex> vertices;
    std::span<const int32_t> faces; ///< three local vertex indices per triangle
};

ProxyShape proxy_shape(SurfelPrimitiveMode mode) {
    switch (mode) {
        case SurfelPrimitiveMode::Icosahedron20:
            return { kIcosahedronVertices, kIcosahedronFaces };
        case SurfelPrimitiveMode::QuadTriangles:
            return { kQuadVertices, kQuadFaces };
        default:
            return { kTriangleVertices, kTriangleFaces };
    }
}

/// The unit surfel normals; the raw cross product where it is too short to normalise.
Array3f unit_normals(const Array3f &u, const Array3f &v) {
    const Array3f n = dr::cross(u, v);
    const Float q = dr::dot(n, n);
    return n / dr::select(q > 1e-16f, dr::sqrt(q), 1.f);
}

} // namespace

SurfelProxyLayout surfel_proxy_layout(SurfelPrimitiveMode mode) {
    const ProxyShape shape = proxy_shape(mode);
    return { (int32_t) shape.vertices.size(), (int32_t) shape.faces.size() / 3 };
}

Float surfel_proxy_extent(const Float &opacity, const SurfelTraceOptions &options) {
    const Float peak =
        options.opacity_aware_proxy_bounds ? dr::maximum(opacity, options.alpha_min) : Float(1.f);
    Float radius = dr::sqrt(dr::maximum(0.f, 2.f * dr::log(peak / options.alpha_min)));
    if (std::abs(options.cutoff) <= std::numeric_limits<float>::max())
        radius = dr::minimum(radius, options.cutoff);
    return dr::fmadd(radius, 1.0001f, 0.000001f);
}

SurfelProxyBuffers build_surfel_proxies(const Array3f &center, const Array3f &tangent_u,
                                        const Array3f &tangent_v, const Float &opacity,
                                        const SurfelTraceOptions &options) {
    const ProxyShape shape = proxy_shape(options.primitive_mode);
    const uint32_t n = (uint32_t) dr::width(center.x());
    const uint32_t per_surfel = (uint32_t) shape.vertices.size();
    const uint32_t triangles = (uint32_t) shape.faces.size() / 3;

    SurfelProxyBuffers p;
    p.vertex_count = (int32_t) (n * per_surfel);
    p.triangle_count = (int32_t) (n * triangles);

    // One scatter per vertex slot and component.
    const Float extent = surfel_proxy_extent(opacity, options);
    const bool flat = options.primitive_mode != SurfelPrimitiveMode::Icosahedron20;
    const Array3f thickness =
        flat ? Array3f(0.f) : unit_normals(tangent_u, tangent_v) * (extent * options.proxy_epsilon);
    const Array3f u = tangent_u * extent, v = tangent_v * extent;
    p.vertices = dr::empty<Float>(3 * (size_t) p.vertex_count);
    const UInt first = dr::arange<UInt>(n) * (3 * per_surfel);
    for (uint32_t k = 0; k < per_surfel; ++k) {
        const ProxyVertex &q = shape.vertices[k];
        Array3f position = dr::fmadd(u, q.x, dr::fmadd(v, q.y, center));
        if (!flat)
            position = dr::fmadd(thickness, q.z, position);
        for (uint32_t c = 0; c < 3; ++c)
            dr::scatter(p.vertices, position[c], first + (3 * k + c));
    }

    // Corner c of triangle t: the surfel's first vertex plus the local corner.
    const Int faces = dr::load<Int>(shape.faces.data(), shape.faces.size());
    const UInt slot = dr::arange<UInt>(3 * (uint32_t) p.triangle_count);
    const UInt triangle = slot / 3u;
    const UInt surfel = triangle / triangles;
    const UInt local = slot - surfel * (3 * triangles);
    p.indices = Int(surfel * per_surfel) + dr::gather<Int>(faces, local);
    p.triangle_to_surfel = Int(dr::arange<UInt>((uint32_t) p.triangle_count) / triangles);
    return p;
}

} // namespace mivo
