// Reflection paths per second of Scene::trace_reflections with max_bounces 3
// over 1M rays, native (one launch) and symbolic (the Dr.Jit bounce
// sequence), beside a loop of raw Embree rtcIntersect16 packets that performs
// the same bounces (intersect, reflect, continue) on the same triangles in
// the same run, the three timed in alternation. The scene is the wavy field
// of the ray benchmarks as a floor and, mirrored, as a ceiling above every
// ray origin: 262k triangles. Each form writes per bounce the hit distance,
// point, normal, image source and triangle; the native trace skips its
// trailing ray, which Embree's loop does not trace.
#include "bench_scene.h"

#include <mivo/scene.h>

#include <array>
#include <cstdio>

using namespace mivo;
using namespace bench;

namespace {

constexpr int kBounces = 3;
constexpr float kTmin = 1e-5f;
constexpr float kOriginOffset = 1e-5f;

/// Per bounce and ray: what every form writes.
struct Slots {
    std::vector<float> t, hit, normal, image;
    std::vector<int32_t> prim, bounce_count;
    Slots()
        : t(kBounces * (size_t) kRays), hit(3 * t.size()), normal(3 * t.size()),
          image(3 * t.size()), prim(t.size()), bounce_count(kRays) {}
};

/// The unnormalised normal of triangle `prim` from its corners. Embree's
/// geometric normal is not used: in robust mode it is off by up to ~4e-5 rad,
/// which would turn float32 rounding into different paths.
std::array<float, 3> corner_normal(const std::vector<float> &vertices,
                                   const std::vector<uint32_t> &indices, uint32_t prim) {
    const float *p0 = &vertices[3 * (size_t) indices[3 * (size_t) prim]],
                *p1 = &vertices[3 * (size_t) indices[3 * (size_t) prim + 1]],
                *p2 = &vertices[3 * (size_t) indices[3 * (size_t) prim + 2]];
    const float e1[3] = { p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2] },
                e2[3] = { p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2] };
    return { e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
             e1[0] * e2[1] - e1[1] * e2[0] };
}

/// The bounces by rtcIntersect16 packets on the thread pool: each lane is
/// intersected, reflected at the unit normal of the hit triangle's corners
/// turned against the ray, and continued from 1e-5 along the reflected
/// direction.
void embree_reflections(RTCScene scene, const std::vector<float> &vertices,
                        const std::vector<uint32_t> &indices, const std::vector<float> &rays,
                        Slots &out) {
    constexpr int W = 16;
    parallel(kRays / W, 64, [&](uint32_t begin, uint32_t end) {
        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        alignas(64) RTCRayHit16 rh;
        alignas(64) int valid[W];
        float o[W][3], d[W][3], s[W][3];
        for (uint32_t p = begin; p < end; ++p) {
            for (int l = 0; l < W; ++l) {
                const float *r = &rays[6 * ((size_t) p * W + l)];
                for (int k = 0; k < 3; ++k) {
                    o[l][k] = s[l][k] = r[k];
                    d[l][k] = r[3 + k];
                }
                valid[l] = -1;
                out.bounce_count[(size_t) p * W + l] = 0;
            }
            for (int b = 0; b < kBounces; ++b) {
                for (int l = 0; l < W; ++l) {
                    rh.ray.org_x[l] = o[l][0];
                    rh.ray.org_y[l] = o[l][1];
                    rh.ray.org_z[l] = o[l][2];
                    rh.ray.dir_x[l] = d[l][0];
                    rh.ray.dir_y[l] = d[l][1];
                    rh.ray.dir_z[l] = d[l][2];
                    rh.ray.tnear[l] = kTmin;
                    rh.ray.tfar[l] = 1e8f;
                    rh.ray.time[l] = 0.f;
                    rh.ray.mask[l] = ~0u;
                    rh.ray.id[l] = 0;
                    rh.ray.flags[l] = 0;
                    rh.hit.geomID[l] = rh.hit.instID[0][l] = RTC_INVALID_GEOMETRY_ID;
                }
                rtcIntersect16(valid, scene, &ctx, &rh);
                bool any = false;
                for (int l = 0; l < W; ++l) {
                    if (!valid[l])
                        continue;
                    const size_t ray = (size_t) p * W + l;
                    if (rh.hit.geomID[l] == RTC_INVALID_GEOMETRY_ID) {
                        valid[l] = 0;
                        continue;
                    }
                    any = true;
                    const float t = rh.ray.tfar[l];
                    std::array<float, 3> n = corner_normal(vertices, indices, rh.hit.primID[l]);
                    const float inv = 1.f / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                    float dn = 0.f, sn = 0.f, p_hit[3];
                    for (int k = 0; k < 3; ++k) {
                        n[k] *= inv;
                        dn += d[l][k] * n[k];
                    }
                    if (dn > 0.f) {
                        for (float &x : n)
                            x = -x;
                        dn = -dn;
                    }
                    for (int k = 0; k < 3; ++k) {
                        p_hit[k] = o[l][k] + t * d[l][k];
                        sn += (s[l][k] - p_hit[k]) * n[k];
                    }
                    const size_t slot = ray * kBounces + (size_t) b;
                    out.t[slot] = t;
                    out.prim[slot] = (int32_t) rh.hit.primID[l];
                    for (int k = 0; k < 3; ++k) {
                        s[l][k] -= 2.f * sn * n[k];
                        d[l][k] -= 2.f * dn * n[k];
                        o[l][k] = p_hit[k] + kOriginOffset * d[l][k];
                        out.hit[3 * slot + k] = p_hit[k];
                        out.normal[3 * slot + k] = n[k];
                        out.image[3 * slot + k] = s[l][k];
                    }
                    out.bounce_count[ray] = b + 1;
                }
                if (!any)
                    break;
            }
        }
    });
}

/// Rays whose bounce count or triangles differ from Embree's.
size_t mismatches(const Int &bounce_count, const Int &prims, const Slots &expected) {
    const std::vector<int32_t> count = host(bounce_count), prim = host(prims);
    size_t off = 0;
    for (size_t i = 0; i < kRays; ++i) {
        bool same = count[i] == expected.bounce_count[i];
        for (int b = 0; same && b < count[i]; ++b)
            same = prim[i * kBounces + b] == expected.prim[i * kBounces + b];
        off += !same;
    }
    return off;
}

} // namespace

int main() {
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_floor_and_ceiling(vertices, indices);
    const std::vector<float> rays = make_rays();
    const size_t face_count = indices.size() / 3;
    std::printf("room: %zu triangles, %u rays, max_bounces %d, %u pool threads, vector width %u\n",
                face_count, kRays, kBounces, (unsigned int) pool_size(nullptr),
                jit_llvm_vector_width());

    Scene scene;
    add_mesh(scene, vertices, indices);
    scene.build();

    RaysData<Float> r = load_rays(rays);
    ReflectionTraceOptions options;
    options.return_trailing = false;

    ReflectionChainData<Float> native;
    ReflectionTraceData<Float> symbolic;
    EmbreeScene embree(vertices, indices);
    Slots expected;
    const std::vector<double> seconds = best_seconds_interleaved({
        [&] {
            native = scene.trace_reflections<true>(r, kBounces, options, Bool(true));
            jit_sync_thread();
        },
        [&] {
            symbolic = scene.trace_bounces<true>(r, kBounces, options, Bool(true));
            for (ReflectionBounceData<Float> &b : symbolic.bounces)
                dr::schedule(b.t, b.hit_points, b.geo_normals, b.image_sources, b.global_prim_ids);
            dr::schedule(symbolic.bounce_count);
            dr::eval();
            jit_sync_thread();
        },
        [&] { embree_reflections(embree.scene, vertices, indices, rays, expected); },
    });
    const double native_s = seconds[0], symbolic_s = seconds[1], embree_s = seconds[2];

    size_t paths[kBounces + 1] = {};
    for (int32_t c : expected.bounce_count)
        ++paths[c];
    std::printf("rays by bounce count (Embree): 0: %zu, 1: %zu, 2: %zu, 3: %zu\n", paths[0],
                paths[1], paths[2], paths[3]);
    // The symbolic form intersects from 0.001 on, the others from 1e-5.
    const UInt slots = dr::arange<UInt>(kRays) * kBounces;
    Int symbolic_prims = dr::zeros<Int>(kBounces * (size_t) kRays);
    for (int b = 0; b < kBounces; ++b)
        dr::scatter(symbolic_prims, symbolic.bounces[(size_t) b].global_prim_ids, slots + b);
    std::printf("rays whose path differs from Embree's: native %zu, symbolic %zu\n",
                mismatches(native.bounce_count, native.global_prim_ids, expected),
                mismatches(symbolic.bounce_count, symbolic_prims, expected));
    std::printf("trace_reflections native   : %10.3f Mpaths/s\n", kRays / native_s * 1e-6);
    std::printf("trace_reflections symbolic : %10.3f Mpaths/s\n", kRays / symbolic_s * 1e-6);
    std::printf("embree rtcIntersect16 loop : %10.3f Mpaths/s\n", kRays / embree_s * 1e-6);
    std::printf("reflect_native_vs_embree: %.3f\n", embree_s / native_s);
    std::printf("reflect_symbolic_vs_embree: %.3f\n", embree_s / symbolic_s);
    return 0;
}
