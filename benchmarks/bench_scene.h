// The benchmark mesh and points as mivo arrays and scene, and mivo's
// results back on the host.
#pragma once

#include "bench_common.h"

#include <mivo/scene.h>

namespace bench {

constexpr float kCeiling = 2.5f;

/// The wavy field as a floor and, mirrored at z = kCeiling / 2, as a ceiling above
/// every ray origin: one mesh of 262k triangles.
inline void make_floor_and_ceiling(std::vector<float> &vertices, std::vector<uint32_t> &indices) {
    std::vector<float> floor_vertices;
    std::vector<uint32_t> floor_indices;
    make_mesh(floor_vertices, floor_indices);
    floor_vertices.pop_back(); // the padding float
    const uint32_t n = (uint32_t) (floor_vertices.size() / 3);
    vertices = floor_vertices;
    for (size_t i = 0; i < n; ++i)
        vertices.insert(vertices.end(), { floor_vertices[3 * i], floor_vertices[3 * i + 1],
                                          kCeiling - floor_vertices[3 * i + 2] });
    indices = floor_indices;
    for (size_t i = 0; i < floor_indices.size(); i += 3) // reversed: facing down
        indices.insert(indices.end(), { floor_indices[i] + n, floor_indices[i + 2] + n,
                                        floor_indices[i + 1] + n });
    vertices.push_back(0.f);
}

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

/// The benchmark rays (origin and direction per ray) as an evaluated ray record.
inline mivo::RaysData<mivo::Float> load_rays(const std::vector<float> &rays) {
    const size_t n = rays.size() / 6;
    mivo::Float c[6];
    std::vector<float> column(n);
    for (size_t k = 0; k < 6; ++k) {
        for (size_t i = 0; i < n; ++i)
            column[i] = rays[6 * i + k];
        c[k] = drjit::load<mivo::Float>(column.data(), n);
    }
    mivo::RaysData<mivo::Float> r(mivo::Array3f(c[0], c[1], c[2]), mivo::Array3f(c[3], c[4], c[5]));
    drjit::eval(r);
    return r;
}

/// The entries of a Dr.Jit array on the host.
template <typename T>
std::vector<T> host(const drjit::JitArray<mivo::kBackend, T> &x) {
    std::vector<T> out(drjit::width(x));
    drjit::store(out.data(), x);
    return out;
}

/// The entries of a mask on the host, one byte each.
inline std::vector<uint8_t> host(const mivo::Bool &x) {
    std::vector<uint8_t> out(drjit::width(x));
    drjit::store(out.data(), x);
    return out;
}

/// A material record (MaterialData or DfrMaterialData) of `triangles` equal
/// entries: permittivity 5, conductivity 0.01, permeability and gain 1.
template <typename Material>
Material uniform_material(size_t triangles) {
    using F = typename Material::Float;
    Material m;
    m.eta_r = drjit::full<F>(5.f, triangles);
    m.sigma = drjit::full<F>(0.01f, triangles);
    m.mu_r = drjit::full<F>(1.f, triangles);
    m.gain = drjit::full<F>(1.f, triangles);
    m.valid = drjit::full<drjit::mask_t<F>>(true, triangles);
    return m;
}

/// The benchmark mesh (vertices with one float of padding) as a mivo mesh.
inline mivo::Mesh scene_mesh(const std::vector<float> &vertices,
                             const std::vector<uint32_t> &indices) {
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
    return Mesh(load_points(points), Array3i(f[0], f[1], f[2]), Array2f(), Array3i(), false);
}

/// Adds the benchmark mesh (vertices with one float of padding) to `scene`.
inline void add_mesh(mivo::Scene &scene, const std::vector<float> &vertices,
                     const std::vector<uint32_t> &indices, bool dynamic = false) {
    scene.add_mesh(scene_mesh(vertices, indices), dynamic);
}

/// A scene of the benchmark mesh alone, built.
inline void build_scene(mivo::Scene &scene, const std::vector<float> &vertices,
                        const std::vector<uint32_t> &indices) {
    add_mesh(scene, vertices, indices);
    scene.build();
}

} // namespace bench
