// Detached Scene::intersect beside raw Embree packets of the backend's vector
// width, on the same mesh and rays, measured in the same run. The scene query
// returns the full intersection record (all RayFlags), evaluated; both trace
// from the scene queries' tmin of 0.001.
#include "bench_common.h"

#include <mivo/scene.h>

#include <cstdio>

using namespace mivo;
using namespace bench;

int main() {
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_mesh(vertices, indices);
    const std::vector<float> rays = make_rays();
    // The float count is one more than three per vertex, so the extra trailing float is left out
    // of the count; for example, 3001 floats give 1000 vertices.
    const size_t vertex_count = (vertices.size() - 1) / 3, face_count = indices.size() / 3;
    std::printf("mesh: %zu triangles, %u rays, %u pool threads, vector width %u\n", face_count,
                kRays, (unsigned int) pool_size(nullptr), jit_llvm_vector_width());

    // Component arrays of the mesh and the rays.
    auto column = [](const auto &source, size_t stride, size_t k, size_t n) {
        // Picks field k of each of the first n records of `stride` elements, e.g. stride 6 and k 3
        // give the x direction component of every ray.
        std::vector<std::decay_t<decltype(source[0])>> out(n);
        for (size_t i = 0; i < n; ++i)
            out[i] = source[stride * i + k];
        return out;
    };
    auto load3f = [&](const std::vector<float> &src, size_t stride, size_t first, size_t n) {
        Float c[3];
        for (size_t k = 0; k < 3; ++k) {
            std::vector<float> v = column(src, stride, first + k, n);
            c[k] = dr::load<Float>(v.data(), n);
        }
        return Array3f(c[0], c[1], c[2]);
    };
    Int faces[3];
    for (size_t k = 0; k < 3; ++k) {
        std::vector<uint32_t> v = column(indices, 3, k, face_count);
        faces[k] = dr::load<Int>(v.data(), face_count);
    }
    Mesh mesh(load3f(vertices, 3, 0, vertex_count), Array3i(faces[0], faces[1], faces[2]),
              Array2f(), Array3i(), false);
    Scene scene;
    scene.add_mesh(mesh, false);
    scene.build();

    // Each ray is six floats, origin at offsets 0 to 2 and direction at 3 to 5, which is why the
    // strides are 6 and the first offsets 0 and 3.
    RaysData<Float> jit_rays(load3f(rays, 6, 0, kRays), load3f(rays, 6, 3, kRays));
    // The rays are evaluated before timing, so the loads are not counted in the intersect time.
    dr::eval(jit_rays);
    IntersectionData<Float> hit;
    const double intersect = best_seconds([&] {
        hit = scene.intersect<true>(jit_rays, Bool(true), RayFlags::All);
        // Evaluating the record and syncing the thread makes the timed lambda include the kernel's
        // actual run, not just trace recording.
        dr::eval(hit);
        jit_sync_thread();
    });

    EmbreeScene embree(vertices, indices);
    std::vector<float> t_packets(kRays);
    const double packets =
        best_seconds([&] { embree_packets(jit_llvm_vector_width(), embree.scene, rays, t_packets, 0.001f); });

    std::vector<float> t(kRays);
    dr::store(t.data(), hit.t);
    size_t mismatches = 0;
    for (uint32_t i = 0; i < kRays; ++i) {
        // Embree distances of 1e8 or more are mapped to infinity before the exact float
        // comparison.
        const float expected = t_packets[i] >= 1e8f ? INFINITY : t_packets[i];
        // Written as a negated equality so a NaN distance also counts as a mismatch.
        mismatches += !(t[i] == expected);
    }
    std::printf("rays whose distance differs from Embree's: %zu\n", mismatches);
    std::printf("Scene.intersect      : %10.3f Mrays/s\n", kRays / intersect * 1e-6);
    std::printf("embree packets       : %10.3f Mrays/s\n", kRays / packets * 1e-6);
    // Above 1 when Scene::intersect is faster than the Embree packets.
    std::printf("intersect_vs_embree: %.3f\n", packets / intersect);
    // Any distance mismatch makes the process exit with status 1.
    return mismatches == 0 ? 0 : 1;
}
