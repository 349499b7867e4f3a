// Device programs of the reflection trace: one ray-generation program that
// follows a ray through up to max_bounces specular reflections, recording
// each hit and the image source of the ray's origin, then optionally traces
// the ray that leaves the last reflection; and the hit programs that report
// the nearest triangle through six payload values.
#include "programs/device_vector.h"
#include "programs/program_modules.h"
#include "programs/reflection_hits.h"
#include "programs/reflection_trace_params.h"

#include <cmath>

namespace mivo {

namespace {

using namespace device;
using namespace reflection_hits;

/// The reflected ray starts this far along its direction from the hit.
constexpr float kOriginOffset = 1e-5f;

const ReflectionTraceLaunchParams &params() {
    return optix_launch_params<ReflectionTraceLaunchParams>();
}

template <typename T>
void write(T *out, size_t i, T value) {
    if (out)
        out[i] = value;
}

void write3(float *x, float *y, float *z, size_t i, const Vector3f &value) {
    write(x, i, value.x());
    write(y, i, value.y());
    write(z, i, value.z());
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
    Vector3f o = load(p.ray_o_x, p.ray_o_y, p.ray_o_z, i),
             d = load(p.ray_d_x, p.ray_d_y, p.ray_d_z, i);
    Vector3f source = o;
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
        Vector3f point, normal;
        hit_geometry(p.head, g, hit, o, d, point, normal);
        if (images)
            source = mirror::image_point(source, point, normal, fused_dot);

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

        d = mirror::reflect_direction(d, normal, fused_dot);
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

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__reflection_trace", raygen_reflection_trace },
    { "__closesthit__reflection", reflection_hits::closest_hit },
    { "__miss__reflection", reflection_hits::miss },
};

} // namespace

std::span<const DeviceProgram> reflection_trace_programs() {
    return kPrograms;
}

} // namespace mivo
