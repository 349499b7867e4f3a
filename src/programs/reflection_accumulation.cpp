// Device programs of the reflection accumulation: one ray-generation program
// that follows a ray through up to max_bounces specular reflections, carries
// a complex polarised field multiplied at each reflection by the Fresnel
// coefficients of the hit triangle's material, and deposits field and power
// where every segment after a reflection crosses the receiver grid (float
// atomics); with Russian roulette, a power stop and reflection events. The
// hit programs are those of the reflection trace.
#include "programs/device_vector.h"
#include "programs/program_modules.h"
#include "programs/reflection_accumulation_params.h"
#include "programs/reflection_hits.h"

#include "platform/cuda_runtime.h"
#include "reflection/field_ops.h"
#include "reflection/roulette.h"

#include <algorithm>
#include <cmath>

namespace mivo {

namespace {

using namespace reflection_hits;
using namespace device;
using Field = ComplexVectorT<float>;
using Native = NativeFieldConventions;

/// The reflected ray starts this far along its direction from the hit.
constexpr float kOriginOffset = 1e-5f;
constexpr float kFloor = 1e-6f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;
/// 2 pi times the speed of light in metres per second, in single precision.
constexpr float kTwoPiC = 1883651584.f;

const ReflectionAccumulationLaunchParams &params() {
    return optix_launch_params<ReflectionAccumulationLaunchParams>();
}

/// In-plane coordinates of a point: (y, z), (x, z) or (x, y).
void plane_coordinates(int axis, const Vector3f &q, float &c0, float &c1) {
    c0 = q[axis == 0 ? 1 : 0];
    c1 = q[axis == 2 ? 1 : 2];
}

/// Cell of an in-plane coordinate inside [lo, hi) of `resolution` cells.
int32_t cell_index(float c, float lo, float hi, int32_t resolution) {
    return std::clamp((int32_t) ((c - lo) / (hi - lo) * (float) resolution), 0, resolution - 1);
}

/// Deposits the field `e` of the segment from `o` along unit `d`, bounded by
/// `t_end`, where it crosses the grid; `s` is the segment's image source.
void deposit(const ReflectionAccumulationLaunchParams &p, const Vector3f &o, const Vector3f &d,
             const Vector3f &s, const Field &e, float t_end) {
    const AccumGrid &g = p.grid;
    const int axis = g.axis;
    const float d_a = d[axis];
    if (std::fabs(d_a) <= kFloor)
        return;
    const float t = (g.position - o[axis]) / (d_a >= 0.f ? d_a + kFloor : d_a - kFloor);
    if (!(t > 1e-5f && t < t_end))
        return;
    Vector3f q = o + t * d;
    float c0, c1;
    plane_coordinates(axis, q, c0, c1);
    if (!(g.resolution0 >= 1 && g.resolution1 >= 1 && g.coord0_max > g.coord0_min &&
          g.coord1_max > g.coord1_min && c0 >= g.coord0_min && c0 < g.coord0_max &&
          c1 >= g.coord1_min && c1 < g.coord1_max))
        return;
    const size_t cell =
        (size_t) cell_index(c1, g.coord1_min, g.coord1_max, g.resolution1) * g.resolution0 +
        cell_index(c0, g.coord0_min, g.coord0_max, g.resolution0);
    q[axis] = g.position;
    const float r = dr::norm(q - s);
    const float amp = p.wavelength / (kFourPi * std::fmax(r, kFloor)) *
                      std::sqrt(std::fmax(
                          r * r * p.solid_angle_per_ray /
                              (std::fmax(p.cell_area, kFloor) * std::fmax(std::fabs(d_a), kFloor)),
                          0.f));
    const float k = std::fabs(p.k) > kFloor ? p.k : kTwoPi / std::fmax(p.wavelength, kFloor);
    const float cos_phase = std::cos(k * r), sin_phase = std::sin(k * r);
    // E amp e^(-j k r)
    const Vector3f re = amp * (e.re * cos_phase + e.im * sin_phase);
    const Vector3f im = amp * (e.im * cos_phase - e.re * sin_phase);
    if (!is_finite(re) || !is_finite(im))
        return;
    const float power = dr::squared_norm(re) + dr::squared_norm(im);
    if (!(power > 0.f && std::isfinite(power)))
        return;
    atomicAdd(p.field_x_re + cell, re.x());
    atomicAdd(p.field_x_im + cell, im.x());
    atomicAdd(p.field_y_re + cell, re.y());
    atomicAdd(p.field_y_im + cell, im.y());
    atomicAdd(p.field_z_re + cell, re.z());
    atomicAdd(p.field_z_im + cell, im.z());
    atomicAdd(p.power + cell, power);
    atomicAdd(p.deposit_count, 1u);
}

float squared_modulus(const ComplexValue<float> &z) {
    return z.re * z.re + z.im * z.im;
}

/// The field `e` reflected at global triangle `g`: zero when the material
/// entry is missing or not valid, or both of its coefficients vanish.
Field reflected_field(const ReflectionAccumulationLaunchParams &p, int32_t g, const Field &e,
                      const ReflectionFrame<float> &frame) {
    if (g < 0 || g >= p.material_count || !p.valid || p.valid[g] == 0)
        return { Vector3f(0.f), Vector3f(0.f) };
    const float omega = std::fmax(kTwoPiC / std::fmax(p.wavelength, kFloor), kFloor);
    const FresnelCoefficients<float> r = fresnel_te_tm_coefficients<Native, float>(
        std::fmax(p.eta_r[g], kFloor), std::fmax(p.sigma[g], 0.f), p.gain[g],
        std::fmax(p.mu_r[g], kFloor), omega, frame.cosine);
    if (!(squared_modulus(r.te) > 0.f || squared_modulus(r.tm) > 0.f))
        return { Vector3f(0.f), Vector3f(0.f) };
    return apply_fresnel(e, r, frame);
}

struct Event {
    int32_t prim, bounce;
    Vector3f hit, normal, direction, source, initial_direction;
    float field_power;
};

/// Records a reflection event of ray i unless the sample rule skips it; the
/// counter counts every attempt, slots beyond the capacity stay untouched.
void record_event(const ReflectionAccumulationLaunchParams &p, unsigned int i, const Event &ev) {
    if (!p.event_count || !p.collect_wedges || (ev.bounce > 0 && !p.collect_wedge_prefixes))
        return;
    const uint32_t stride = (uint32_t) std::max(p.wedge_sample_stride, 1);
    float power = ev.field_power * p.solid_angle_per_ray;
    if (p.collect_wedge_prefixes && stride > 1) {
        const uint32_t sample = (uint32_t) p.seed % stride + (uint32_t) ev.bounce +
                                (uint32_t) std::max(p.max_bounces, 1) * i;
        if (sample % stride != 0)
            return;
        power *= (float) stride;
    }
    const uint32_t j = atomicAdd(p.event_count, 1u);
    if ((int64_t) j >= (int64_t) p.wedge_capacity)
        return;
    p.event_ray_index[j] = (int32_t) i;
    store(p.event_hit_x, p.event_hit_y, p.event_hit_z, j, ev.hit);
    store(p.event_normal_x, p.event_normal_y, p.event_normal_z, j, ev.normal);
    p.event_prim[j] = ev.prim;
    store(p.event_dir_x, p.event_dir_y, p.event_dir_z, j, ev.direction);
    store(p.event_source_x, p.event_source_y, p.event_source_z, j, ev.source);
    p.event_src_power[j] = power;
    store(p.event_initial_dir_x, p.event_initial_dir_y, p.event_initial_dir_z, j,
          ev.initial_direction);
    p.event_bounce_depth[j] = ev.bounce;
}

void raygen_reflection_accumulation() {
    const ReflectionAccumulationLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.ray_count || (p.active && p.active[i] == 0))
        return;
    Vector3f o = load(p.ray_o_x, p.ray_o_y, p.ray_o_z, i);
    const Vector3f direction = load(p.ray_d_x, p.ray_d_y, p.ray_d_z, i);
    // Distances are measured along the unit direction: tmax, given in units
    // of the ray's own direction, is scaled by its length.
    const float length = std::sqrt(std::fmax(dr::squared_norm(direction), 1e-12f));
    Vector3f d = direction * (1.f / length);
    const Vector3f initial = d;
    Vector3f s = load(p.tx_x, p.tx_y, p.tx_z, i);
    Field e{ Native::transverse_unit_vector(d, load(p.pol_x, p.pol_y, p.pol_z, i)), Vector3f(0.f) };
    float path = 0.f;
    for (int32_t b = 0;;) {
        float tmax = b == 0 && p.ray_tmax ? p.ray_tmax[i] * length : kUnlimitedTmax;
        if (!std::isfinite(tmax))
            tmax = kUnlimitedTmax;
        const Hit hit = trace_nearest(p.head, o, d, tmax);
        if (b > 0 && squared_magnitude(e) > 0.f)
            deposit(p, o, d, s, e, hit.found ? hit.t : kUnlimitedTmax);
        if (!hit.found || b >= p.max_bounces)
            return;

        const int32_t g = global_triangle_id(p.head, hit.instance, hit.prim);
        Vector3f point, hit_normal;
        hit_geometry(p.head, g, hit, o, d, point, hit_normal);
        const Vector3f n = normalize(hit_normal);
        const ReflectionFrame<float> frame = reflection_frame<Native>(normalize(d), n);
        Field reflected = reflected_field(p, g, e, frame);
        if (!(squared_magnitude(reflected) > 0.f))
            return;
        record_event(p, i, Event{ g, b, point, n, d, s, initial, squared_magnitude(e) });

        s = mirror::image_point(s, point, n);
        path += hit.t;
        o = point + kOriginOffset * frame.d_out;
        ++b;
        if (p.rr_depth >= 1 && p.rr_prob < 1.f && b >= p.rr_depth) {
            const float q = std::fmin(std::fmax(squared_magnitude(reflected), 1e-8f),
                                      std::fmax(p.rr_prob, 1e-8f));
            if (roulette_uniform((uint32_t) b, i, (uint32_t) p.seed) >= q)
                return;
            const float scale = 1.f / std::sqrt(std::fmax(q, 1e-8f));
            reflected = { reflected.re * scale, reflected.im * scale };
        }
        d = frame.d_out;
        e = reflected;
        if (p.stop_threshold > 0.f) {
            const float a = p.wavelength / (kFourPi * std::fmax(path, kFloor));
            if (a * a * squared_magnitude(e) <= p.stop_threshold)
                return;
        }
    }
}

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__reflection_accumulation", raygen_reflection_accumulation },
    { "__closesthit__reflection_accumulation", closest_hit },
    { "__miss__reflection_accumulation", miss },
};

} // namespace

std::span<const DeviceProgram> reflection_accumulation_programs() {
    return kPrograms;
}

} // namespace mivo
