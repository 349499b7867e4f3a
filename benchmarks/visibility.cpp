// Segments per second of Scene::visible on both backends beside raw Embree
// occlusion packets (rtcOccluded16) on the same mesh and segments, measured
// in the same run. The traced backend runs without ignore lists; the native
// one is forced by an ignore list of one -1 per segment. Embree's rays are the
// segment test's: origin 1e-5 along the segment, tnear 1e-5, tfar L - 2e-5.
#include "bench_common.h"

#include <mivo/scene.h>

#include <cstdio>

using namespace mivo;
using namespace bench;

namespace {

constexpr float kEndOffset = 1e-5f;

/// Segments from the benchmark rays' origins to their targets.
void make_segments(const std::vector<float> &rays, std::vector<float> &start,
                   std::vector<float> &end) {
    start.resize(3 * (size_t) kRays);
    end.resize(3 * (size_t) kRays);
    for (size_t i = 0; i < kRays; ++i)
        for (size_t k = 0; k < 3; ++k) {
            start[3 * i + k] = rays[6 * i + k];
            end[3 * i + k] = rays[6 * i + k] + rays[6 * i + 3 + k];
        }
}

/// Whether each segment is visible, by rtcOccluded16 packets on the thread pool.
void embree_visible(RTCScene scene, const std::vector<float> &start, const std::vector<float> &end,
                    std::vector<uint8_t> &visible) {
    constexpr int W = 16;
    parallel(kRays / W, 256, [&](uint32_t begin, uint32_t end_packet) {
        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        alignas(64) RTCRay16 ray;
        alignas(64) int valid[W];
        for (uint32_t p = begin; p < end_packet; ++p) {
            for (int l = 0; l < W; ++l) {
                const size_t i = (size_t) p * W + l;
                const float *a = &start[3 * i], *b = &end[3 * i];
                const float d[3] = { b[0] - a[0], b[1] - a[1], b[2] - a[2] };
                const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                const float inv = 1.f / length;
                ray.org_x[l] = a[0] + kEndOffset * d[0] * inv;
                ray.org_y[l] = a[1] + kEndOffset * d[1] * inv;
                ray.org_z[l] = a[2] + kEndOffset * d[2] * inv;
                ray.dir_x[l] = d[0] * inv;
                ray.dir_y[l] = d[1] * inv;
                ray.dir_z[l] = d[2] * inv;
                ray.tnear[l] = kEndOffset;
                ray.tfar[l] = std::max(length - 2.f * kEndOffset, 0.f);
                ray.time[l] = 0.f;
                ray.mask[l] = ~0u;
                ray.id[l] = 0;
                ray.flags[l] = 0;
                valid[l] = -1;
            }
            rtcOccluded16(valid, scene, &ctx, &ray);
            for (int l = 0; l < W; ++l)
                visible[(size_t) p * W + l] = ray.tfar[l] != -INFINITY;
        }
    });
}

Array3f load_points(const std::vector<float> &xyz) {
    Float c[3];
    std::vector<float> column(kRays);
    for (size_t k = 0; k < 3; ++k) {
        for (size_t i = 0; i < kRays; ++i)
            column[i] = xyz[3 * i + k];
        c[k] = dr::load<Float>(column.data(), kRays);
    }
    return Array3f(c[0], c[1], c[2]);
}

size_t mismatches(const Bool &visible, const std::vector<uint8_t> &expected) {
    std::vector<uint8_t> got(kRays);
    dr::store(got.data(), visible);
    size_t count = 0;
    for (size_t i = 0; i < kRays; ++i)
        count += (got[i] != 0) != (expected[i] != 0);
    return count;
}

} // namespace

int main() {
    jit_set_log_level_stderr(LogLevel::Warn);
    jit_init(1u << (uint32_t) JitBackend::LLVM);

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_mesh(vertices, indices);
    std::vector<float> start, end;
    make_segments(make_rays(), start, end);
    const size_t face_count = indices.size() / 3;
    std::printf("mesh: %zu triangles, %u segments, %u pool threads, vector width %u\n", face_count,
                kRays, (unsigned int) pool_size(nullptr), jit_llvm_vector_width());

    Scene scene;
    add_mesh(scene, vertices, indices);
    scene.build();

    const Array3f s = load_points(start), e = load_points(end);
    const Int no_lists, minus_one = dr::full<Int>(-1, kRays);
    dr::eval(s, e, minus_one);
    Bool traced, native;
    const double traced_s = best_seconds([&] {
        traced = scene.visible<true>(s, e, no_lists, Bool(true)).visible;
        dr::eval(traced);
        jit_sync_thread();
    });
    const double native_s = best_seconds([&] {
        native = scene.visible<true>(s, e, minus_one, Bool(true)).visible;
        jit_sync_thread();
    });

    EmbreeScene embree(vertices, indices);
    std::vector<uint8_t> expected(kRays);
    const double embree_s =
        best_seconds([&] { embree_visible(embree.scene, start, end, expected); });

    size_t visible_count = 0;
    for (uint8_t x : expected)
        visible_count += x;
    const size_t traced_off = mismatches(traced, expected),
                 native_off = mismatches(native, expected);
    std::printf("visible segments (Embree): %zu of %u\n", visible_count, kRays);
    std::printf("segments whose answer differs from Embree's: traced %zu, native %zu\n", traced_off,
                native_off);
    std::printf("Scene.visible traced : %10.3f Msegments/s\n", kRays / traced_s * 1e-6);
    std::printf("Scene.visible native : %10.3f Msegments/s\n", kRays / native_s * 1e-6);
    std::printf("embree rtcOccluded16 : %10.3f Msegments/s\n", kRays / embree_s * 1e-6);
    std::printf("visible_traced_vs_embree: %.3f\n", embree_s / traced_s);
    std::printf("visible_native_vs_embree: %.3f\n", embree_s / native_s);
    return 0;
}
