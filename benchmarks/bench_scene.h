// A mivo Scene over the benchmarks' host triangle arrays (the vertex array
// carries one float of padding at its end for Embree).
#pragma once

#include <mivo/scene.h>

#include <cstdint>
#include <vector>

namespace bench {

/// Adds `vertices` (3 floats each) and `indices` (3 per triangle) to `scene`
/// as one static mesh and builds it.
inline void build_scene(mivo::Scene &scene, const std::vector<float> &vertices,
                        const std::vector<uint32_t> &indices) {
    using namespace mivo;
    const size_t vertex_count = (vertices.size() - 1) / 3, face_count = indices.size() / 3;
    Float v[3];
    Int f[3];
    std::vector<float> vc(vertex_count);
    std::vector<int32_t> fc(face_count);
    for (size_t k = 0; k < 3; ++k) {
        for (size_t i = 0; i < vertex_count; ++i)
            vc[i] = vertices[3 * i + k];
        for (size_t i = 0; i < face_count; ++i)
            fc[i] = (int32_t) indices[3 * i + k];
        v[k] = dr::load<Float>(vc.data(), vertex_count);
        f[k] = dr::load<Int>(fc.data(), face_count);
    }
    scene.add_mesh(
        Mesh(Array3f(v[0], v[1], v[2]), Array3i(f[0], f[1], f[2]), Array2f(), Array3i(), false),
        false);
    scene.build();
}

} // namespace bench
