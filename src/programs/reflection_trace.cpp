// Device programs of the reflection trace: one ray-generation program that
// follows a ray through up to max_bounces specular reflections, recording
// each hit and the image source of the ray's origin, then optionally traces
// the ray that leaves the last reflection; and the hit programs that report
// the nearest triangle through six payload values.
#include "programs/program_modules.h"
#include "programs/reflection_trace_params.h"

#include "platform/optix_device.h"
#include "reflection/mirror.h"

#include <bit>
#include <cmath>

namespace mivo {

namespace {

using namespace mirror;

constexpr float kTmin = 1e-5f;
/// Distance traced in place of an unlimited or undefined tmax.
constexpr float kUnlimitedTmax = 1e8f;
/// The reflected ray starts this far along its direction from the hit.
constexpr float kOriginOffset = 1e-5f;
constexpr OptixVisibilityMask kVisibleAll = 255;

const ReflectionTraceLaunchParams &params() {
    return optix_launch_params<ReflectionTraceLaunchParams>();
}

struct Hit {
    bool found = false;
    float t = kUnlimitedTmax;
    float u = 0.f, v = 0.f;
    unsigned int prim = 0, instance = 0;
};

Hit trace_structure(OptixTraversableHandle handle, float3 o, float3 d, float tmax) {
    unsigned int hit = 0, t = std::bit_cast<unsigned int>(kUnlimitedTmax), u = 0, v = 0, prim = 0,
                 instance = 0;
    if (handle)
        optixTrace(handle, o, d, kTmin, tmax, 0.f, kVisibleAll, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0, 1,
                   0, hit, t, u, v, prim, instance);
    return {
        hit != 0, std::bit_cast<float>(t), std::bit_cast<float>(u), std::bit_cast<float>(v), prim,
        instance
    };
}

/// Nearest hit of the primary structure and, in a split scene, of the
/// secondary one, which wins only when strictly nearer.
Hit trace_nearest(const ReflectionLaunchHead &h, float3 o, float3 d, float tmax) {
    Hit hit = trace_structure(h.primary_handle, o, d, tmax);
    if (h.split) {
        Hit second = trace_structure(h.secondary_handle, o, d, tmax);
        if (second.found && (!hit.found || second.t < hit.t))
            hit = second;
    }
    return hit;
}

float3 load(const float *x, const float *y, const float *z, size_t i) {
    return { x[i], y[i], z[i] };
}

template <typename T>
void write(T *out, size_t i, T value) {
    if (out)
        out[i] = value;
}

void write3(float *x, float *y, float *z, size_t i, float3 value) {
    write(x, i, value.x);
    write(y, i, value.y);
    write(z, i, value.z);
}

/// The hit point and the unit normal turned against `d`; a hit outside the
/// triangle table keeps the traced point and normal (0, 0, 1).
void hit_geometry(const ReflectionLaunchHead &h, int32_t g, const Hit &hit, float3 o, float3 d,
                  float3 &point, float3 &normal) {
    point = o + hit.t * d;
    normal = { 0.f, 0.f, 1.f };
    if (has_triangle(h, g)) {
        point = triangle_p0(h, g) + hit.u * triangle_e1(h, g) + hit.v * triangle_e2(h, g);
        const float3 n = triangle_normal(h, g);
        normal = (1.f / std::sqrt(std::fmax(dot(n, n), 1e-12f))) * n;
    }
    normal = against(normal, d);
}

void raygen_reflection_trace() {
    const ReflectionTraceLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.ray_count)
        return;
    if (p.active && p.active[i] == 0) {
        p.bounce_count[i] = 0;
        return;
    }
    const bool images = p.image_x && p.image_y && p.image_z;
    float3 o = load(p.ray_o_x, p.ray_o_y, p.ray_o_z, i),
           d = load(p.ray_d_x, p.ray_d_y, p.ray_d_z, i);
    float3 source = o;
    int32_t b = 0;
    bool escaped = false;
    while (b < p.max_bounces) {
        float tmax = b == 0 ? p.ray_tmax[i] : kUnlimitedTmax;
        if (!std::isfinite(tmax))
            tmax = kUnlimitedTmax;
        const Hit hit = trace_nearest(p.head, o, d, tmax);
        if (!hit.found) {
            escaped = true;
            break;
        }
        const int32_t g = global_triangle_id(p.head, hit.instance, hit.prim);
        float3 point, normal;
        hit_geometry(p.head, g, hit, o, d, point, normal);
        if (images)
            source = image_point(source, point, normal);

        const size_t slot = (size_t) i * (size_t) p.max_bounces + (size_t) b;
        write(p.shape_ids, slot, (int32_t) hit.instance);
        write(p.local_prim_ids, slot, (int32_t) hit.prim);
        write(p.global_prim_ids, slot, g);
        write(p.t, slot, hit.t);
        write(p.bary_u, slot, hit.u);
        write(p.bary_v, slot, hit.v);
        write3(p.hit_x, p.hit_y, p.hit_z, slot, point);
        write3(p.normal_x, p.normal_y, p.normal_z, slot, normal);
        if (images)
            write3(p.image_x, p.image_y, p.image_z, slot, source);

        d = reflect_direction(d, normal);
        o = point + kOriginOffset * d;
        ++b;
    }
    if (p.trailing && b > 0) {
        write3(p.trailing_dir_x, p.trailing_dir_y, p.trailing_dir_z, i, d);
        write3(p.trailing_origin_x, p.trailing_origin_y, p.trailing_origin_z, i, o);
        // After an escape the outgoing ray was just traced with the same
        // interval: it misses again, so the cleared values stand.
        if (!escaped) {
            const Hit hit = trace_nearest(p.head, o, d, kUnlimitedTmax);
            if (hit.found) {
                write(p.trailing_t, i, hit.t);
                write(p.trailing_prim, i, global_triangle_id(p.head, hit.instance, hit.prim));
            }
        }
    }
    p.bounce_count[i] = b;
}

void closesthit_reflection() {
    const float2 bary = optixGetTriangleBarycentrics();
    optixSetPayload_0(1);
    optixSetPayload_1(std::bit_cast<unsigned int>(optixGetRayTmax()));
    optixSetPayload_2(std::bit_cast<unsigned int>(bary.x));
    optixSetPayload_3(std::bit_cast<unsigned int>(bary.y));
    optixSetPayload_4(optixGetPrimitiveIndex());
    optixSetPayload_5(optixGetInstanceId());
}

void miss_reflection() {
    optixSetPayload_0(0);
}

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__reflection_trace", raygen_reflection_trace },
    { "__closesthit__reflection", closesthit_reflection },
    { "__miss__reflection", miss_reflection },
};

} // namespace

std::span<const DeviceProgram> reflection_trace_programs() {
    return kPrograms;
}

} // namespace mivo
