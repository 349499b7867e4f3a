// Alpha compositing of Gaussian surfels: rays per second of
// SurfelScene::composite_alpha (one native launch, 8 candidate slots per ray)
// over a 512 x 512 camera image of a sphere of 131072 surfels, beside the
// brute-force reference compositor on a patch of 256 surfels of the same
// cloud, and beside raw Embree closest-hit packets (rtcIntersect16) of the
// same rays against the same proxy triangles, measured in the same run.
#include "bench_scene.h"

#include <mivo/surfel_scene.h>

#include <atomic>
#include <cstdio>

using namespace mivo;
using namespace bench;

namespace {

constexpr int kSurfels = 1 << 17;
constexpr int kImage = 512;
constexpr int kPatch = 256;
constexpr int kPatchImage = 64;
constexpr float kEye = 3.f;

struct HostCloud {
    std::vector<float> center, tangent_u, tangent_v, opacity, value;
    size_t size() const { return opacity.size(); }
};

/// Surfels about the unit sphere (a Fibonacci lattice, radii jittered by
/// 0.2%), tangent to it, about as wide as their spacing, with random
/// opacities and values.
HostCloud sphere_cloud() {
    HostCloud cloud;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> opacity(0.5f, 0.9f), value(0.f, 1.f),
        radius(0.998f, 1.002f);
    const float sigma = 0.6f * std::sqrt(4.f * 3.14159265f / kSurfels);
    for (int i = 0; i < kSurfels; ++i) {
        const float z = 1.f - (2.f * i + 1.f) / kSurfels, r = std::sqrt(1.f - z * z);
        const float phi = 2.39996323f * i;
        const float n[3] = { r * std::cos(phi), r * std::sin(phi), z };
        // A tangent frame: normalize(n x a) for an axis a not parallel to n.
        const float a[3] = { std::fabs(n[0]) < 0.9f ? 1.f : 0.f, std::fabs(n[0]) < 0.9f ? 0.f : 1.f,
                             0.f };
        float u[3] = { n[1] * a[2] - n[2] * a[1], n[2] * a[0] - n[0] * a[2],
                       n[0] * a[1] - n[1] * a[0] };
        const float lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        const float v[3] = { n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2],
                             n[0] * u[1] - n[1] * u[0] };
        const float rho = radius(rng);
        for (int k = 0; k < 3; ++k) {
            cloud.center.push_back(rho * n[k]);
            cloud.tangent_u.push_back(sigma * u[k] / lu);
            cloud.tangent_v.push_back(sigma * v[k] / lu);
        }
        cloud.opacity.push_back(opacity(rng));
        cloud.value.push_back(value(rng));
    }
    return cloud;
}

/// The `count` surfels nearest to the sphere's point facing the camera.
HostCloud front_patch(const HostCloud &cloud, size_t count) {
    std::vector<size_t> order(cloud.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::partial_sort(order.begin(), order.begin() + count, order.end(), [&](size_t a, size_t b) {
        return cloud.center[3 * a + 2] > cloud.center[3 * b + 2];
    });
    HostCloud patch;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = order[k];
        for (size_t c = 0; c < 3; ++c) {
            patch.center.push_back(cloud.center[3 * i + c]);
            patch.tangent_u.push_back(cloud.tangent_u[3 * i + c]);
            patch.tangent_v.push_back(cloud.tangent_v[3 * i + c]);
        }
        patch.opacity.push_back(cloud.opacity[i]);
        patch.value.push_back(cloud.value[i]);
    }
    return patch;
}

SurfelScene scene_of(const HostCloud &cloud, const SurfelTraceOptions &options = {}) {
    const size_t n = cloud.size();
    return SurfelScene(SurfelCloud(load_points(cloud.center), load_points(cloud.tangent_u),
                                   load_points(cloud.tangent_v),
                                   dr::load<Float>(cloud.opacity.data(), n),
                                   dr::load<Float>(cloud.value.data(), n)),
                       options);
}

/// Rays (6 floats each) of a pinhole camera on the z axis looking at the
/// origin, through `size` x `size` pixels spanning [-half, half]^2 on the
/// plane z = 0.
std::vector<float> camera_rays(int size, float half) {
    std::vector<float> rays;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const float px = half * (2.f * (x + 0.5f) / size - 1.f),
                        py = half * (2.f * (y + 0.5f) / size - 1.f);
            rays.insert(rays.end(), { 0.f, 0.f, kEye, px, py, -kEye });
        }
    return rays;
}

RaysData<Float> rays_of(const std::vector<float> &rays) {
    std::vector<float> o, d;
    for (size_t i = 0; i < rays.size(); i += 6) {
        o.insert(o.end(), rays.begin() + i, rays.begin() + i + 3);
        d.insert(d.end(), rays.begin() + i + 3, rays.begin() + i + 6);
    }
    return RaysData<Float>(load_points(o), load_points(d));
}

/// Counts the candidates of one ray and rejects each, so that Embree visits
/// every proxy triangle in range, as the compositing any-hit program makes it.
struct CountingContext {
    RTCIntersectContext embree;
    uint32_t candidates = 0;
};

void count_and_reject(const RTCFilterFunctionNArguments *args) {
    reinterpret_cast<CountingContext *>(args->context)->candidates += 1;
    args->valid[0] = 0;
}

/// Single rays through every proxy triangle in range; returns the candidates visited.
uint64_t embree_all_hits(RTCScene scene, const std::vector<float> &rays) {
    std::atomic<uint64_t> total{ 0 };
    parallel((uint32_t) (rays.size() / 6), 256, [&](uint32_t begin, uint32_t end) {
        uint64_t local = 0;
        for (uint32_t i = begin; i < end; ++i) {
            CountingContext ctx;
            rtcInitIntersectContext(&ctx.embree);
            ctx.embree.filter = count_and_reject;
            const float *r = &rays[6 * (size_t) i];
            RTCRayHit rh{};
            rh.ray = { r[0], r[1], r[2], 0.001f, r[3], r[4], r[5], 0.f, 1e8f, ~0u, 0, 0 };
            rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(scene, &ctx.embree, &rh);
            local += ctx.candidates;
        }
        total += local;
    });
    return total;
}

double covered_share(const Float &alpha) {
    size_t covered = 0;
    for (float a : host(alpha))
        covered += a > 0.f;
    return (double) covered / dr::width(alpha);
}

} // namespace

int main() {
    start_jit();

    const HostCloud cloud = sphere_cloud();
    SurfelScene scene = scene_of(cloud);
    scene.build();
    const std::vector<float> rays = camera_rays(kImage, 1.2f);
    const RaysData<Float> ray = rays_of(rays);
    const size_t ray_count = rays.size() / 6;
    std::printf("cloud: %d surfels, %d proxy triangles; %zu rays; %u pool threads, vector width "
                "%u\n",
                kSurfels, scene.triangle_count(), ray_count, (unsigned int) pool_size(nullptr),
                jit_llvm_vector_width());

    SurfelCompositeData<Float> native;
    const double native_s = best_seconds([&] {
        native = scene.composite_alpha<true>(ray, Bool(true));
        dr::eval(native.alpha);
        jit_sync_thread();
    });

    // The reference compositor over a patch of the cloud, and the native
    // launch over the same patch and rays, continued behind full buffers and
    // without the early stop, so that both composite every hit.
    SurfelTraceOptions complete;
    complete.continue_after_full_buffer = true;
    complete.max_trace_segments = 64;
    complete.transmittance_min = 0.f;
    SurfelScene patch = scene_of(front_patch(cloud, kPatch), complete);
    patch.build();
    const RaysData<Float> patch_rays = rays_of(camera_rays(kPatchImage, 0.1f));
    const size_t patch_count = (size_t) kPatchImage * kPatchImage;
    SurfelCompositeData<Float> reference, patch_native;
    const double reference_s = best_seconds([&] {
        reference = patch.composite_alpha_reference<true>(patch_rays, Bool(true));
        dr::eval(reference.alpha);
        jit_sync_thread();
    });
    const double patch_native_s = best_seconds([&] {
        patch_native = patch.composite_alpha<true>(patch_rays, Bool(true));
        jit_sync_thread();
    });
    const Float difference = dr::abs(reference.alpha - patch_native.alpha);

    std::vector<float> vertices = host(scene.proxies().vertices);
    vertices.push_back(0.f); // Embree reads 16 bytes at the last vertex
    const std::vector<int32_t> faces = host(scene.proxies().indices);
    const std::vector<uint32_t> indices(faces.begin(), faces.end());
    EmbreeScene embree(vertices, indices);
    std::vector<float> t(ray_count);
    const double embree_s =
        best_seconds([&] { embree_packets(16, embree.scene, rays, t, 0.001f); });
    // After the closest-hit baseline: context filters need a scene flag.
    rtcSetSceneFlags(embree.scene, RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);
    rtcCommitScene(embree.scene);
    uint64_t candidates = 0;
    const double all_hits_s =
        best_seconds([&] { candidates = embree_all_hits(embree.scene, rays); });
    size_t proxy_hits = 0;
    for (float x : t)
        proxy_hits += x < 1e30f;

    std::printf("rays reaching a proxy (Embree): %.3f, rays with alpha > 0: %.3f, proxy "
                "triangles per ray: %.1f\n",
                (double) proxy_hits / ray_count, covered_share(native.alpha),
                (double) candidates / ray_count);
    std::printf("patch: %d surfels, %zu rays; largest |alpha| difference of the native and the "
                "reference composite: %.2e\n",
                kPatch, patch_count, (double) dr::max(difference).entry(0));
    std::printf("SurfelScene.composite_alpha native    : %10.3f Mrays/s\n",
                ray_count / native_s * 1e-6);
    std::printf("  on the patch, every hit composited  : %10.3f Mrays/s\n",
                patch_count / patch_native_s * 1e-6);
    std::printf("composite_alpha_reference on the patch: %10.3f Mrays/s\n",
                patch_count / reference_s * 1e-6);
    std::printf("embree rtcIntersect16 proxies          : %10.3f Mrays/s\n",
                ray_count / embree_s * 1e-6);
    std::printf("embree rtcIntersect1, every proxy in range: %6.3f Mrays/s\n",
                ray_count / all_hits_s * 1e-6);
    std::printf("composite_vs_proxy_trace: %.3f\n", embree_s / native_s);
    return 0;
}
