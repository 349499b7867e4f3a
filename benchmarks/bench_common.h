// Shared parts of the ray benchmarks: a mesh of about 131k triangles (also as
// a scene mesh), 1M random rays, timing, the thread pool, and raw Embree on
// the same data as the baseline measured in the same run.
#pragma once

#include <mivo/backend.h>

#include <embree3/rtcore.h>
#include <nanothread/nanothread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace bench {

constexpr int kGrid = 256;          // 2 x 256 x 256 = 131072 triangles
constexpr uint32_t kRays = 1 << 20; // 1M rays
constexpr int kRepeats = 5;

/// Starts Dr.Jit on mivo's backend, printing warnings and errors only.
inline void start_jit() {
    jit_set_log_level_stderr(LogLevel::Warn);
    jit_init(1u << (uint32_t) mivo::kBackend);
}

/// A wavy height field over [-1, 1]^2: vertices and triangle indices.
inline void make_mesh(std::vector<float> &vertices, std::vector<uint32_t> &indices) {
    for (int y = 0; y <= kGrid; ++y)
        for (int x = 0; x <= kGrid; ++x) {
            float u = 2.f * x / kGrid - 1.f, v = 2.f * y / kGrid - 1.f;
            vertices.insert(vertices.end(),
                            { u, v, 0.2f * std::sin(7.f * u) * std::cos(5.f * v) });
        }
    for (int y = 0; y < kGrid; ++y)
        for (int x = 0; x < kGrid; ++x) {
            uint32_t a = y * (kGrid + 1) + x, b = a + 1, c = a + kGrid + 1, d = c + 1;
            indices.insert(indices.end(), { a, b, d, a, d, c });
        }
    vertices.push_back(0.f); // Embree reads 16 bytes at the last vertex
}

/// Random rays from above and from the side towards random points of the field.
inline std::vector<float> make_rays() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> in(-1.f, 1.f);
    std::vector<float> rays;
    rays.reserve(6 * (size_t) kRays);
    for (uint32_t i = 0; i < kRays; ++i) {
        float o[3] = { 2.f * in(rng), 2.f * in(rng), 1.f + in(rng) };
        float target[3] = { in(rng), in(rng), 0.f };
        rays.insert(rays.end(), { o[0], o[1], o[2], target[0] - o[0], target[1] - o[1],
                                  target[2] - o[2] });
    }
    return rays;
}

inline double best_seconds(const std::function<void()> &run) {
    run(); // warm-up (kernel compilation, caches)
    double best = 1e30;
    for (int k = 0; k < kRepeats; ++k) {
        auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count());
    }
    return best;
}

/// The best time of each of `runs`, measured in alternation, so that every
/// run sees the same share of a load that varies during the benchmark.
inline std::vector<double> best_seconds_interleaved(
    const std::vector<std::function<void()>> &runs) {
    std::vector<double> best(runs.size(), 1e30);
    for (const auto &run : runs)
        run(); // warm-up
    for (int k = 0; k < kRepeats; ++k)
        for (size_t i = 0; i < runs.size(); ++i) {
            auto start = std::chrono::steady_clock::now();
            runs[i]();
            best[i] = std::min(
                best[i],
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    return best;
}

/// How many of `flags` are set.
inline size_t count_set(const std::vector<uint8_t> &flags) {
    return (size_t) std::count_if(flags.begin(), flags.end(), [](uint8_t x) { return x != 0; });
}

/// Runs `fn(begin, end)` over [0, count) on the thread pool.
inline void parallel(uint32_t count, uint32_t grain, const std::function<void(uint32_t, uint32_t)> &fn) {
    drjit::parallel_for(drjit::blocked_range<uint32_t>(0, count, grain),
                        [&](drjit::blocked_range<uint32_t> r) { fn(*r.begin(), *r.end()); });
}

/// Raw Embree scene over the same triangles (the vertex array carries one
/// float of padding at its end), with robust traversal like mivo's.
struct EmbreeScene {
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);

    EmbreeScene(const std::vector<float> &vertices, const std::vector<uint32_t> &indices) {
        // Watertight traversal, as the acceleration structures of mivo trace.
        rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
        rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                   vertices.data(), 0, 12, (vertices.size() - 1) / 3);
        rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                   indices.data(), 0, 12, indices.size() / 3);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        rtcCommitScene(scene);
    }
    ~EmbreeScene() {
        rtcReleaseScene(scene);
        rtcReleaseGeometry(geometry);
        rtcReleaseDevice(device);
    }
};

/// Whether each of `count` segments is free of triangles, by rtcOccluded16
/// packets on the thread pool; `segment(i)` gives the start and end points
/// of segment i as two float pointers. The rays are those of mivo's segment
/// tests: origin `offset` along the segment, tnear `offset`, tfar length -
/// 2 offset. Tasks of the pool take `grain` packets each.
template <typename Segment>
void embree_visible_segments(RTCScene scene, uint32_t count, const Segment &segment,
                             std::vector<uint8_t> &visible, uint32_t grain,
                             float offset = 1e-5f) {
    constexpr int W = 16;
    visible.resize(count);
    parallel((count + W - 1) / W, grain, [&](uint32_t begin, uint32_t end_packet) {
        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        alignas(64) RTCRay16 ray;
        alignas(64) int valid[W];
        for (uint32_t p = begin; p < end_packet; ++p) {
            for (int l = 0; l < W; ++l) {
                const uint32_t i = std::min(p * W + l, count - 1);
                const auto [a, b] = segment(i);
                const float d[3] = { b[0] - a[0], b[1] - a[1], b[2] - a[2] };
                const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                const float inv = 1.f / length;
                ray.org_x[l] = a[0] + offset * d[0] * inv;
                ray.org_y[l] = a[1] + offset * d[1] * inv;
                ray.org_z[l] = a[2] + offset * d[2] * inv;
                ray.dir_x[l] = d[0] * inv;
                ray.dir_y[l] = d[1] * inv;
                ray.dir_z[l] = d[2] * inv;
                ray.tnear[l] = offset;
                ray.tfar[l] = std::max(length - 2.f * offset, 0.f);
                ray.time[l] = 0.f;
                ray.mask[l] = ~0u;
                ray.id[l] = 0;
                ray.flags[l] = 0;
                valid[l] = p * W + l < count ? -1 : 0;
            }
            rtcOccluded16(valid, scene, &ctx, &ray);
            for (int l = 0; l < W && p * W + l < count; ++l)
                visible[p * W + l] = ray.tfar[l] != -INFINITY;
        }
    });
}

template <int W, typename RayHitW>
void embree_packets(RTCScene scene, const std::vector<float> &rays, std::vector<float> &t,
                    void (*intersect)(const int *, RTCScene, RTCIntersectContext *, RayHitW *),
                    float tnear) {
    parallel((uint32_t) (rays.size() / 6) / W, 256, [&](uint32_t begin, uint32_t end) {
        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        alignas(64) RayHitW rh;
        int valid[W];
        std::fill(valid, valid + W, -1);
        for (uint32_t p = begin; p < end; ++p) {
            for (int l = 0; l < W; ++l) {
                const float *r = &rays[6 * ((size_t) p * W + l)];
                rh.ray.org_x[l] = r[0]; rh.ray.org_y[l] = r[1]; rh.ray.org_z[l] = r[2];
                rh.ray.dir_x[l] = r[3]; rh.ray.dir_y[l] = r[4]; rh.ray.dir_z[l] = r[5];
                rh.ray.tnear[l] = tnear; rh.ray.tfar[l] = 1e30f; rh.ray.time[l] = 0.f;
                rh.ray.mask[l] = ~0u; rh.ray.id[l] = 0; rh.ray.flags[l] = 0;
                rh.hit.geomID[l] = rh.hit.instID[0][l] = RTC_INVALID_GEOMETRY_ID;
            }
            intersect(valid, scene, &ctx, &rh);
            for (int l = 0; l < W; ++l)
                t[(size_t) p * W + l] = rh.ray.tfar[l];
        }
    });
}

/// Packets of the backend's vector width `width` (4, 8 or 16).
inline void embree_packets(unsigned width, RTCScene scene, const std::vector<float> &rays,
                           std::vector<float> &t, float tnear = 0.f) {
    switch (width) {
        case 4: embree_packets<4>(scene, rays, t, rtcIntersect4, tnear); break;
        case 8: embree_packets<8>(scene, rays, t, rtcIntersect8, tnear); break;
        default: embree_packets<16>(scene, rays, t, rtcIntersect16, tnear); break;
    }
}

/// Segments from the benchmark rays' origins to their targets.
inline void make_segments(const std::vector<float> &rays, std::vector<float> &start,
                          std::vector<float> &end) {
    start.resize(3 * (size_t) kRays);
    end.resize(3 * (size_t) kRays);
    for (size_t i = 0; i < kRays; ++i)
        for (size_t k = 0; k < 3; ++k) {
            start[3 * i + k] = rays[6 * i + k];
            end[3 * i + k] = rays[6 * i + k] + rays[6 * i + 3 + k];
        }
}

/// Whether each of the kRays segments `start` -> `end` is visible.
inline void embree_visible(RTCScene scene, const std::vector<float> &start,
                           const std::vector<float> &end, std::vector<uint8_t> &visible,
                           float offset) {
    embree_visible_segments(
        scene, kRays,
        [&](uint32_t i) { return std::pair{ &start[3 * (size_t) i], &end[3 * (size_t) i] }; },
        visible, 256, offset);
}

} // namespace bench
