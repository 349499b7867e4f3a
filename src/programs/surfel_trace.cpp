// Device programs of the surfel trace module: the nearest analytic surfel hit
// per ray, and front-to-back compositing of each ray's nearest accepted
// surfels, which the any-hit program keeps in K sorted candidate slots. Both
// any-hit programs ignore every intersection, so traversal visits every
// proxy triangle in range.
#include "programs/device_vector.h"
#include "programs/program_modules.h"
#include "programs/split_trace.h"
#include "programs/surfel_trace_params.h"

#include "platform/optix_device.h"
#include "surfel/surfel_hit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace mivo {

namespace {

using namespace device;

constexpr unsigned int kTraceFlags =
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
/// Hit-group records: the composite any-hit first, the intersect any-hit second.
constexpr unsigned int kCompositeRecord = 0, kIntersectRecord = 1;
/// Smallest step back from the last candidate of a full segment.
constexpr float kMinSegmentStep = 1e-5f;

const SurfelTraceLaunchParams &params() {
    return optix_launch_params<SurfelTraceLaunchParams>();
}

Vector3f ray_origin(const SurfelTraceLaunchParams &p, size_t i) {
    return load(p.ray_ox, p.ray_oy, p.ray_oz, i);
}
Vector3f ray_direction(const SurfelTraceLaunchParams &p, size_t i) {
    return load(p.ray_dx, p.ray_dy, p.ray_dz, i);
}

/// The ray's maximum distance; default_tmax where it is missing, not
/// positive or not finite.
float effective_tmax(const SurfelTraceLaunchParams &p, size_t i) {
    const float t = p.ray_tmax ? p.ray_tmax[i] : p.default_tmax;
    return t > 0.f && std::isfinite(t) ? t : p.default_tmax;
}

bool ray_active(const SurfelTraceLaunchParams &p, size_t i) {
    return !p.active || p.active[i] != 0;
}

/// Whether the record holds what a trace needs.
bool scene_present(const SurfelTraceLaunchParams &p) {
    return p.handle != 0 && p.triangle_count >= 1 && p.surfel_count >= 1 && p.triangle_to_surfel;
}

// --- Any-hit programs ----------------------------------------------------------------

/// The prologue of both any-hit programs: the surfel of the reported proxy
/// triangle, or -1 when the record names none.
int32_t reported_surfel(const SurfelTraceLaunchParams &p, unsigned int i, unsigned int prim) {
    if (i >= p.ray_count || prim >= (unsigned int) p.triangle_count || !p.triangle_to_surfel)
        return -1;
    const int32_t s = p.triangle_to_surfel[prim];
    return s >= 0 && s < p.surfel_count ? s : -1;
}

/// The analytic test of surfel `s` with ray i, in its two stages, so that a
/// candidate can be dropped by its distance before its Gaussian is
/// evaluated. The ray is the record's (every trace of the module runs the
/// stored ray through one GAS, so it is the world ray); bounds: the record's
/// tmin and the ray's own maximum distance, not the interval of the trace.
class AnalyticTest {
public:
    AnalyticTest(const SurfelTraceLaunchParams &p, unsigned int i, int32_t s)
        : m_p(p), m_s((size_t) s), m_o(ray_origin(p, i)), m_d(ray_direction(p, i)) {
        m_c = load(p.center_x, p.center_y, p.center_z, m_s);
        m_u = load(p.tangent_u_x, p.tangent_u_y, p.tangent_u_z, m_s);
        m_v = load(p.tangent_v_x, p.tangent_v_y, p.tangent_v_z, m_s);
        m_plane = surfel_plane_hit<float>(m_o, m_d, m_c, m_u, m_v, p.tmin, effective_tmax(p, i),
                                          false, true);
    }
    /// Whether the plane is met in range, at distance t().
    bool distance_ok() const { return m_plane.distance_ok; }
    float t() const { return m_plane.t; }
    /// Whether the Gaussian passes the alpha test; its alpha before clamping in `a0`.
    bool accepted(float &a0) const {
        const SurfelHitCore<float> h = surfel_gaussian_hit<float>(m_plane, m_o, m_d, m_c, m_u, m_v,
                                                                  m_p.opacity[m_s], m_p.alpha_min);
        a0 = h.a0;
        return h.valid;
    }

private:
    const SurfelTraceLaunchParams &m_p;
    size_t m_s;
    Vector3f m_o, m_d, m_c, m_u, m_v;
    SurfelPlaneHit<float> m_plane;
};

/// Keeps the ray's nearest analytic hit; within the tie distance the smaller
/// surfel id wins, and for one surfel the smaller proxy triangle.
void anyhit_intersect() {
    const SurfelTraceLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x, prim = optixGetPrimitiveIndex();
    const int32_t s = reported_surfel(p, i, prim);
    if (s >= 0 && p.out_triangle_id && p.out_t) {
        const int32_t best = p.out_triangle_id[i];
        const float best_t = p.out_t[i];
        const int32_t best_surfel =
            best >= 0 && best < p.triangle_count ? p.triangle_to_surfel[best] : -1;
        if (s == best_surfel) {
            // The best surfel reached again: same distance, it passed the test already.
            if ((int32_t) prim < best)
                p.out_triangle_id[i] = (int32_t) prim;
        } else {
            const AnalyticTest test(p, i, s);
            float a0;
            if (test.distance_ok() && surfel_candidate_before(test.t(), s, best_t, best_surfel) &&
                test.accepted(a0)) {
                p.out_triangle_id[i] = (int32_t) prim;
                p.out_t[i] = test.t();
            }
        }
    }
    optixIgnoreIntersection();
}

/// The K candidate slots of one ray.
struct Slots {
    int32_t *id;
    float *t, *alpha, *value;
    int32_t count; ///< K

    static bool present(const SurfelTraceLaunchParams &p) {
        return p.candidate_capacity >= 1 && p.cand_id && p.cand_t && p.cand_alpha && p.cand_value;
    }
    Slots(const SurfelTraceLaunchParams &p, size_t i) {
        const size_t base = i * (size_t) p.candidate_capacity;
        id = p.cand_id + base;
        t = p.cand_t + base;
        alpha = p.cand_alpha + base;
        value = p.cand_value + base;
        count = p.candidate_capacity;
    }
    void clear() {
        for (int32_t j = 0; j < count; ++j)
            set(j, -1, kSurfelEmptySlotT, 0.f, 0.f);
    }
    void set(int32_t j, int32_t s, float ts, float a, float v) {
        id[j] = s;
        t[j] = ts;
        alpha[j] = a;
        value[j] = v;
    }
    /// Filled slots form a prefix.
    int32_t filled() const {
        int32_t n = 0;
        while (n < count && id[n] >= 0)
            ++n;
        return n;
    }
    bool holds(int32_t s) const {
        for (int32_t j = 0; j < count && id[j] >= 0; ++j)
            if (id[j] == s)
                return true;
        return false;
    }
    /// Sorted insertion of a candidate that comes before the last slot; the
    /// content of the last slot is dropped.
    void insert(int32_t s, float ts, float a, float v) {
        int32_t j = count - 1;
        for (; j > 0 && surfel_candidate_before(ts, s, t[j - 1], id[j - 1]); --j)
            set(j, id[j - 1], t[j - 1], alpha[j - 1], value[j - 1]);
        set(j, s, ts, a, v);
    }
};

/// Collects the candidate into the ray's slots, once per surfel. Payloads 0
/// and 1 hold the surfel id and distance of the previous segment's last slot
/// (id -1 in the first segment): everything up to it in candidate order has
/// been composited already, so only later candidates are taken.
void collect_candidate(const SurfelTraceLaunchParams &p, unsigned int i, int32_t s) {
    Slots slots(p, i);
    // A surfel's hit is the same through each of its proxy triangles.
    if (slots.holds(s))
        return;
    const AnalyticTest test(p, i, s);
    if (!test.distance_ok())
        return;
    const int32_t last = slots.count - 1;
    if (!surfel_candidate_before(test.t(), s, slots.t[last], slots.id[last]))
        return;
    const int32_t done_id = (int32_t) optixGetPayload_0();
    if (done_id >= 0 &&
        !surfel_candidate_before(std::bit_cast<float>(optixGetPayload_1()), done_id, test.t(), s))
        return;
    float a0;
    if (test.accepted(a0))
        slots.insert(s, test.t(), std::min(p.alpha_cap, std::max(0.f, a0)),
                     p.value ? p.value[s] : 1.f);
}

void anyhit_composite() {
    const SurfelTraceLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    const int32_t s = reported_surfel(p, i, optixGetPrimitiveIndex());
    if (s >= 0 && Slots::present(p))
        collect_candidate(p, i, s);
    optixIgnoreIntersection();
}

/// Reports nothing: the outputs keep what the any-hit programs wrote.
void miss() {}

// --- Ray generation --------------------------------------------------------------------

void write_trace_result(const SurfelTraceLaunchParams &p, size_t i, int32_t triangle, float t,
                        bool valid) {
    if (p.out_triangle_id)
        p.out_triangle_id[i] = triangle;
    if (p.out_t)
        p.out_t[i] = t;
    if (p.out_valid)
        p.out_valid[i] = valid;
}

void raygen_trace() {
    const SurfelTraceLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.ray_count)
        return;
    write_trace_result(p, i, -1, kSurfelEmptySlotT, false);
    if (!ray_active(p, i) || !scene_present(p) || !p.out_triangle_id || !p.out_t)
        return;
    const float tmax = effective_tmax(p, i), tmin = std::max(p.tmin, 0.f);
    if (tmin >= tmax)
        return;
    unsigned int unused = 0;
    optixTrace(p.handle, to_float3(ray_origin(p, i)), to_float3(ray_direction(p, i)), tmin, tmax,
               0.f, kVisibleAll, kTraceFlags, kIntersectRecord, 1, 0, unused);
    const int32_t triangle = p.out_triangle_id[i];
    const float t = p.out_t[i];
    const bool valid = triangle >= 0 && triangle < p.triangle_count && std::isfinite(t) && t < tmax;
    if (!valid)
        write_trace_result(p, i, -1, kSurfelEmptySlotT, false);
    else if (p.out_valid)
        p.out_valid[i] = 1;
}

/// Colours of the composite program: one table entry per channel, or
/// spherical harmonics evaluated in the ray's view direction.
class ColourTable {
public:
    ColourTable(const SurfelTraceLaunchParams &p, const Vector3f &view) : m_p(p) {
        if (p.color_model != 1)
            return;
        const int32_t evaluated = coefficient_count(p.render_sh_degree);
        m_stored = coefficient_count(p.sh_degree);
        // Coefficients beyond the stored degree belong to the next surfel: they count as 0.
        m_terms = std::min(evaluated, m_stored);
        for (int32_t k = 0; k < m_terms; ++k)
            m_basis[k] = sh_basis(k, view.x(), view.y(), view.z());
    }

    float operator()(int32_t id, int32_t c) const {
        const SurfelTraceLaunchParams &p = m_p;
        if (!p.values || id >= p.surfel_count)
            return c == 0 ? 1.f : 0.f;
        if (p.color_model == 1) {
            const int32_t colour = c < 3 ? c : 0;
            const float *coefficients = p.values + (size_t) id * m_stored * 3 + colour;
            float sum = 0.f;
            for (int32_t k = 0; k < m_terms; ++k)
                sum = std::fma(coefficients[3 * (size_t) k], m_basis[k], sum);
            return sum;
        }
        const int32_t stride = std::max(p.value_stride, 1);
        return p.values[(size_t) id * stride + std::min(c, stride - 1)];
    }

private:
    /// (D + 1)^2 for the degree D clamped to 0..3.
    static int32_t coefficient_count(int32_t degree) {
        const int32_t n = std::clamp(degree, 0, 3) + 1;
        return n * n;
    }

    const SurfelTraceLaunchParams &m_p;
    int32_t m_stored = 0, m_terms = 0;
    float m_basis[kSurfelShBasisCount] = {};
};

/// Unit normal of surfel `id`, turned toward the ray origin when asked; 0
/// when the axes are (nearly) parallel.
Vector3f surfel_normal(const SurfelTraceLaunchParams &p, int32_t id, const Vector3f &d) {
    const size_t s = (size_t) id;
    const Vector3f n = drjit::cross(load(p.tangent_u_x, p.tangent_u_y, p.tangent_u_z, s),
                                    load(p.tangent_v_x, p.tangent_v_y, p.tangent_v_z, s));
    const float q = drjit::dot(n, n);
    if (!(q > 1e-16f))
        return Vector3f(0.f);
    const Vector3f unit = n / std::sqrt(q);
    return p.face_forward && drjit::dot(d, unit) > 0.f ? -unit : unit;
}

/// The running front-to-back composite of one ray.
struct Composite {
    float intensity = 0.f, alpha = 0.f, depth_sum = 0.f, transmittance = 1.f;
    Vector3f normal_sum = Vector3f(0.f);
};

/// Composites the filled slots in order until the transmittance falls to
/// transmittance_min.
void composite_slots(const SurfelTraceLaunchParams &p, const Slots &slots,
                     const ColourTable &colour, float *channels, const Vector3f &d, Composite &r) {
    const int32_t channel_count = channels ? p.channel_count : 0;
    for (int32_t j = 0; j < slots.count; ++j) {
        const int32_t id = slots.id[j];
        const float a = slots.alpha[j];
        if (id < 0 || !(a > 0.f))
            continue;
        const float w = r.transmittance * a;
        r.intensity = std::fma(w, colour(id, 0), r.intensity);
        for (int32_t c = 0; c < channel_count; ++c)
            channels[c] = std::fma(w, colour(id, c), channels[c]);
        if (p.normal)
            r.normal_sum += w * surfel_normal(p, id, d);
        r.alpha += w;
        r.depth_sum = std::fma(w, slots.t[j], r.depth_sum);
        r.transmittance *= 1.f - a;
        if (r.transmittance <= p.transmittance_min)
            return;
    }
}

/// The segment loop of one ray that takes part: trace, count, composite,
/// and continue behind a full buffer when allowed.
void composite_segments(const SurfelTraceLaunchParams &p, size_t i, const ColourTable &colour,
                        float *channels, Composite &r) {
    const float tmax = effective_tmax(p, i);
    float tmin = std::max(p.tmin, 0.f);
    const int32_t segments =
        p.continue_after_full_buffer && p.max_trace_segments > 1 ? p.max_trace_segments : 1;
    if (!(p.transmittance_min < 1.f) || !(tmin < tmax))
        return;
    const Vector3f o = ray_origin(p, i), d = ray_direction(p, i);
    const bool has_slots = Slots::present(p);
    const int32_t capacity = p.candidate_capacity;
    int32_t total = 0;
    bool full = false;
    unsigned int done_id = ~0u, done_t = 0u; // nothing composited yet
    for (int32_t segment = 0;;) {
        if (has_slots)
            Slots(p, i).clear();
        optixTrace(p.handle, to_float3(o), to_float3(d), tmin, tmax, 0.f, kVisibleAll, kTraceFlags,
                   kCompositeRecord, 1, 0, done_id, done_t);
        const int32_t count = has_slots ? Slots(p, i).filled() : 0;
        total += count;
        full = full || count == capacity;
        if (p.out_candidate_count)
            p.out_candidate_count[i] = total;
        if (p.out_candidate_buffer_full)
            p.out_candidate_buffer_full[i] = full;
        if (!has_slots)
            return;
        const Slots slots(p, i);
        composite_slots(p, slots, colour, channels, d, r);

        const float t_last = slots.t[capacity - 1];
        if (count != capacity || !p.continue_after_full_buffer || !std::isfinite(t_last) ||
            !(t_last > tmin))
            return;
        // Surfels composited so far are kept out by their order, not by the
        // interval: the next segment starts just before the last candidate,
        // where the far side of every later surfel's proxy still lies.
        tmin = std::max(tmin, t_last - std::max(p.tmin, kMinSegmentStep));
        done_id = (unsigned int) slots.id[capacity - 1];
        done_t = std::bit_cast<unsigned int>(t_last);
        ++segment;
        if (!(segment < segments && r.transmittance > p.transmittance_min && tmin < tmax))
            return;
    }
}

void raygen_composite() {
    const SurfelTraceLaunchParams &p = params();
    const unsigned int i = optixGetLaunchIndex().x;
    if (i >= p.ray_count || p.candidate_capacity < 1)
        return;
    if (p.out_candidate_count)
        p.out_candidate_count[i] = 0;
    if (p.out_candidate_buffer_full)
        p.out_candidate_buffer_full[i] = 0;
    float *channels = p.out_channels && p.channel_count >= 1
                          ? p.out_channels + (size_t) i * p.channel_count
                          : nullptr;
    if (channels)
        std::fill(channels, channels + p.channel_count, 0.f);
    // Every ray's slots hold defined contents, also where nothing is traced.
    if (Slots::present(p))
        Slots(p, i).clear();

    const Vector3f d = ray_direction(p, i);
    const float q = drjit::dot(d, d);
    const Vector3f view = q > 1e-16f ? -d / std::sqrt(q) : Vector3f(0.f, 0.f, 1.f);
    const ColourTable colour(p, view);
    const bool active = ray_active(p, i);
    Composite r;
    if (active && scene_present(p))
        composite_segments(p, i, colour, channels, r);

    if (channels && p.channel_count >= 3 && active)
        for (int c = 0; c < 3; ++c)
            channels[c] = std::fma(r.transmittance, p.background_rgb[c], channels[c]);
    const bool covered = r.alpha > 0.f;
    if (p.out_intensity)
        p.out_intensity[i] = r.intensity;
    if (p.out_alpha)
        p.out_alpha[i] = r.alpha;
    if (p.out_transmittance)
        p.out_transmittance[i] = r.transmittance;
    if (p.out_depth)
        p.out_depth[i] = covered ? r.depth_sum / r.alpha : std::numeric_limits<float>::infinity();
    if (p.normal && p.out_normal_x && p.out_normal_y && p.out_normal_z) {
        const Vector3f n = covered ? r.normal_sum * (1.f / r.alpha) : Vector3f(0.f);
        p.out_normal_x[i] = n.x();
        p.out_normal_y[i] = n.y();
        p.out_normal_z[i] = n.z();
    }
    if (p.out_valid)
        p.out_valid[i] = covered;
}

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__surfel_trace", raygen_trace },
    { "__raygen__surfel_composite", raygen_composite },
    { "__miss__surfel_trace", miss },
    { "__anyhit__surfel_composite", anyhit_composite },
    { "__anyhit__surfel_intersect", anyhit_intersect },
};

} // namespace

std::span<const DeviceProgram> surfel_trace_programs() {
    return kPrograms;
}

} // namespace mivo
