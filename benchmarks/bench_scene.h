// The benchmark mesh and points as mivo arrays and scene.
#pragma once

#include "bench_common.h"

#include <mivo/scene.h>

namespace bench {

/// Points stored as x, y, z triples.
inline mivo::Array3f load_points(const std::vector<float> &xyz) {
    const size_t n = xyz.size() / 3;
    mivo::Float c[3];
    std::vector<float> column(n);
    for (size_t k = 0; k < 3; ++k) {
        for (size_t i = 0; i < n; ++i)
            column[i] = xyz[3 * i + k];
        c[k] = drjit::load<mivo::Float>(column.data(), n);
    }
    return mivo::Array3f(c[0], c[1], c[2]);
}

/// Adds the benchmark mesh (vertices with one float of padding) to `scene`.
inline void add_mesh(mivo::Scene &scene, const std::vector<float> &vertices,
                     const std::vector<uint32_t> &indices, bool dynamic = false) {
    using namespace mivo;
    const std::vector<float> points(vertices.begin(), vertices.end() - 1);
    const size_t face_count = indices.size() / 3;
    Int f[3];
    std::vector<int32_t> column(face_count);
    for (size_t k = 0; k < 3; ++k) {
        for (size_t i = 0; i < face_count; ++i)
            column[i] = (int32_t) indices[3 * i + k];
        f[k] = drjit::load<Int>(column.data(), face_count);
    }
    scene.add_mesh(
        Mesh(load_points(points), Array3i(f[0], f[1], f[2]), Array2f(), Array3i(), false), dynamic);
}

/// A scene of the benchmark mesh alone, built.
inline void build_scene(mivo::Scene &scene, const std::vector<float> &vertices,
                        const std::vector<uint32_t> &indices) {
    add_mesh(scene, vertices, indices);
    scene.build();
}

} // namespace bench
