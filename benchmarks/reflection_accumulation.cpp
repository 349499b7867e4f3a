// Rays per second of Scene::accumulate_reflections with max_bounces 3 onto a
// 256 x 256 grid, native (one launch), beside the native reflection trace of
// the same rays (its full export and trailing ray, the same number of
// traced segments) in the same run, the two timed in alternation; then the
// differentiable flavour's forward and backward pass (gradients to every
// triangle's permittivity and the transmitters) beside the native forward.
// The scene is the floor and ceiling of the reflection-trace benchmark:
// 262k triangles; every ray is its own transmitter.
#include "bench_scene.h"

#include <mivo/scene.h>

#include <cstdio>

using namespace mivo;
using namespace bench;

namespace {

constexpr int kBounces = 3;

AccumGrid receiver_grid() {
    AccumGrid g;
    g.axis = 2;
    g.position = 0.5f * kCeiling;
    g.coord0_min = g.coord1_min = -2.f;
    g.coord0_max = g.coord1_max = 2.f;
    g.resolution0 = g.resolution1 = 256;
    return g;
}

} // namespace

int main() {
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_floor_and_ceiling(vertices, indices);
    const size_t triangles = indices.size() / 3;
    std::printf("room: %zu triangles, %u rays, max_bounces %d, 256 x 256 cells, %u pool threads, "
                "vector width %u\n",
                triangles, kRays, kBounces, (unsigned int) pool_size(nullptr),
                jit_llvm_vector_width());

    Scene scene;
    add_mesh(scene, vertices, indices);
    scene.build();
    const RaysData<Float> rays = load_rays(make_rays());
    const AccumGrid grid = receiver_grid();
    AccumOptions options;
    options.wavelength = 0.1f;
    options.solid_angle_per_ray = 1e-5f;
    options.cell_area = 16.f / (256.f * 256.f);
    const MaterialData<Float> material = uniform_material<MaterialData<Float>>(triangles);
    dr::eval(material);
    const Array3f polarization(0.f, 0.f, 1.f);

    AccumResultData<Float> accumulated;
    ReflectionChainData<Float> traced;
    const std::vector<double> seconds = best_seconds_interleaved({
        [&] {
            accumulated = scene.accumulate_reflections<true>(rays, rays.o, grid, material, kBounces,
                                                             options, Bool(true), polarization);
            jit_sync_thread();
        },
        [&] {
            traced = scene.trace_reflections<true>(rays, kBounces, Bool(true));
            jit_sync_thread();
        },
    });
    const double native_s = seconds[0], trace_s = seconds[1];
    std::printf("deposits %d, total power %.4g\n", (int) dr::slice(accumulated.reflection_count),
                (double) dr::slice(dr::sum(accumulated.reflection_power)));

    // The differentiable flavour: forward and backward to every triangle's
    // permittivity and to the transmitters.
    const RaysData<FloatAD> rays_ad(Array3fAD(rays.o), Array3fAD(rays.d));
    MaterialData<FloatAD> material_ad = uniform_material<MaterialData<FloatAD>>(triangles);
    const double ad_s = best_seconds([&] {
        FloatAD eta = dr::full<FloatAD>(5.f, triangles);
        Array3fAD tx(rays.o);
        dr::enable_grad(eta, tx);
        material_ad.eta_r = eta;
        AccumResultData<FloatAD> r =
            scene.accumulate_reflections<false>(rays_ad, tx, grid, material_ad, kBounces, options,
                                                BoolAD(true), Array3fAD(polarization));
        FloatAD loss = dr::sum(r.reflection_power) + dr::sum(dr::real(r.reflection_field_x));
        dr::backward(loss);
        dr::eval(dr::grad(eta), dr::grad(tx));
        jit_sync_thread();
    });

    std::printf("accumulate_reflections native : %10.3f Mrays/s\n", kRays / native_s * 1e-6);
    std::printf("trace_reflections native      : %10.3f Mrays/s\n", kRays / trace_s * 1e-6);
    std::printf("accumulate_reflections AD     : %10.3f Mrays/s (forward + backward)\n",
                kRays / ad_s * 1e-6);
    std::printf("accumulate_vs_trace: %.3f\n", trace_s / native_s);
    std::printf("accumulate_ad_vs_native: %.3f\n", ad_s / native_s);
    return 0;
}
