// Scene::accumulate_reflections, differentiable flavour. It traces no ray of
// its own: it takes the reflection chains of the rays (the route: the
// bounce sequence for one bounce, the differentiable chains otherwise) and
// walks them bounce by bounce as Dr.Jit arithmetic over all rays, reflecting
// a complex field with the Fresnel coefficients of each hit triangle's
// material and scatter-adding the field of every segment after a reflection
// into the grid cell it crosses. It sets no audit stage.
#include "reflection/accumulation.h"
#include "reflection/field_ops.h"
#include "reflection/mirror.h"
#include "reflection/native_trace.h"
#include "reflection/reflection_rays.h"
#include "reflection/roulette.h"

#include <mivo/require.h>

#include <drjit/math.h>

#include <cmath>
#include <limits>

namespace mivo {

namespace {

using Conventions = DiffFieldConventions<FloatAD>;
using UIntAD = Diff::UInt;

constexpr float kFloor = 1e-5f;
/// The reflected segment starts this far along its direction from the hit.
constexpr float kOriginOffset = 1e-5f;
/// A crossing nearer than this to its reflection point is not deposited.
constexpr float kMinCrossing = 1e-3f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;
/// The speed of light in metres per second, in single precision.
constexpr float kSpeedOfLight = 299792448.f;

/// The reflection chains of the rays, with the ray after each chain's last
/// reflection. A non-finite tmax is unbounded, as the native flavour reads it
/// (Scene::intersect alone would find no hit below a NaN).
ReflectionChainData<FloatAD> route(const Scene &scene, RaysData<FloatAD> rays,
                                   int32_t max_bounces, const BoolAD &active, size_t n) {
    const ReflectionTraceOptions options; // no merge, full export, trailing ray
    if (n > 0)
        rays.tmax = unbounded_unless_finite(rays.tmax);
    if (max_bounces != 1)
        return scene.trace_reflections<false>(rays, max_bounces, options, active);
    ReflectionChainData<FloatAD> chain =
        empty_reflection_chain<FloatAD>(n, 1, kReflectionExportFull, true);
    single_bounce_chain<false>(scene, rays, options, active, true, chain);
    return chain;
}

/// v * rsqrt(|v|^2), with a zero vector (an inactive lane's) kept finite.
Array3fAD unit_or_zero(const Array3fAD &v) {
    const FloatAD l2 = dr::squared_norm(v);
    return v * dr::rsqrt(dr::select(dr::detach<false>(l2) > 0.f, l2, 1.f));
}

/// The coefficient source of the reflections: the Fresnel coefficients of
/// the material of each lane's hit triangle, zero where the entry is
/// missing or not valid.
struct MaterialCoefficients {
    const MaterialData<FloatAD> &material;
    int32_t count;
    float omega;
    const Int &prim;

    FresnelCoefficients<FloatAD> operator()(const FloatAD &cosine, const BoolAD &mask) const {
        const Bool in_table = dr::detach<false>(mask) && prim >= 0 && prim < count;
        const UInt index(dr::select(in_table, prim, 0));
        const BoolAD valid(in_table &&
                           dr::gather<Bool>(dr::detach<false>(material.valid), index, in_table));
        const UIntAD i(index);
        const FloatAD eta = dr::maximum(dr::gather<FloatAD>(material.eta_r, i, valid), kFloor);
        const FloatAD sigma = dr::maximum(dr::gather<FloatAD>(material.sigma, i, valid), 0.f);
        const FloatAD gain = dr::gather<FloatAD>(material.gain, i, valid);
        const FloatAD mu = dr::maximum(dr::gather<FloatAD>(material.mu_r, i, valid), kFloor);
        FresnelCoefficients<FloatAD> r =
            fresnel_te_tm_coefficients<Conventions>(eta, sigma, gain, mu, FloatAD(omega), cosine);
        for (ComplexValue<FloatAD> *c : { &r.te, &r.tm }) {
            c->re = dr::select(valid, c->re, 0.f);
            c->im = dr::select(valid, c->im, 0.f);
        }
        return r;
    }
};

/// What every ray carries from one reflection to the next.
struct RayState {
    Bool live;
    Array3fAD o, d, s; ///< segment origin, unit direction, image source
    ComplexVectorAD e;
    Float path; ///< length so far; compared only
};

/// Per-call constants of the deposits and the stop test.
struct Constants {
    float k;         ///< wave number
    float amplitude; ///< lambda / (4 pi) sqrt(Omega / A)
    float span0, span1;
};

/// The cell of in-plane coordinate `c` (meaningful where `inside`).
Int cell_index(const Float &c, const Bool &inside, float lo, float span, int32_t resolution) {
    const Int i(dr::select(inside, (c - lo) / span * (float) resolution, 0.f));
    return dr::minimum(dr::maximum(i, 0), resolution - 1);
}

/// Scatter-adds the field of each ray's segment after a reflection (its
/// state `st`, bounded by `t_seg` along the unit direction) into the cell
/// where it crosses the grid.
void deposit(const AccumGrid &g, const Constants &c, const RayState &st, const Bool &act,
             const Float &t_seg, AccumResultData<FloatAD> &r) {
    const size_t a = (size_t) g.axis, a0 = a == 0 ? 1 : 0, a1 = a == 2 ? 1 : 2;
    const FloatAD d_a = st.d[a];
    const FloatAD offset(dr::select(dr::detach<false>(d_a) >= 0.f, kFloor, -kFloor));
    const FloatAD t = (g.position - st.o[a]) / (d_a + offset);
    Array3fAD q = st.o + t * st.d;
    const Float td = dr::detach<false>(t), c0 = dr::detach<false>(q[a0]),
                c1 = dr::detach<false>(q[a1]);
    const Bool inside = act && dr::detach<false>(squared_magnitude(st.e)) > 0.f &&
                        td > kMinCrossing && td < t_seg && c0 >= g.coord0_min &&
                        c0 < g.coord0_max && c1 >= g.coord1_min && c1 < g.coord1_max;
    const UIntAD cell(cell_index(c1, inside, g.coord1_min, c.span1, g.resolution1) * g.resolution0 +
                      cell_index(c0, inside, g.coord0_min, c.span0, g.resolution0));
    q[a] = FloatAD(g.position);
    const FloatAD distance = dr::sqrt(dr::maximum(dr::squared_norm(q - st.s), kFloor * kFloor));
    // lambda / (4 pi r) sqrt(r^2 Omega / (A |d_a|)) with r cancelled: the
    // value is the same and no derivative passes through r.
    const FloatAD amp = c.amplitude * dr::rsqrt(dr::maximum(dr::abs(d_a), kFloor));
    const FloatAD cos_phase = dr::cos(c.k * distance), sin_phase = dr::sin(c.k * distance);
    const Array3fAD re = amp * (st.e.re * cos_phase + st.e.im * sin_phase);
    const Array3fAD im = amp * (st.e.im * cos_phase - st.e.re * sin_phase);
    const FloatAD power = dr::squared_norm(re) + dr::squared_norm(im);
    const Float p = dr::detach<false>(power);
    const BoolAD take(inside && dr::abs(p) < dr::Infinity<float> && p > 0.f);
    dr::Complex<FloatAD> *fields[] = { &r.reflection_field_x, &r.reflection_field_y,
                                       &r.reflection_field_z };
    for (size_t k = 0; k < 3; ++k) {
        dr::scatter_reduce(ReduceOp::Add, fields[k]->entry(0), re[k], cell, take);
        dr::scatter_reduce(ReduceOp::Add, fields[k]->entry(1), im[k], cell, take);
    }
    dr::scatter_reduce(ReduceOp::Add, r.reflection_power, power, cell, take);
    dr::scatter_reduce(ReduceOp::Add, r.reflection_count, IntAD(1), UIntAD(0), take);
}

/// One reflection as an event, before the state moves past it.
struct Reflection {
    int32_t bounce;
    const Bool &act;
    const Int &prim;
    const Array3fAD &point, &normal, &direction, &source;
    const FloatAD &src_power;
};

/// Writes the event of every active ray into slot (ray * max_bounces +
/// bounce) / stride when that slot exists.
void record_events(const Reflection &x, const Int &ray_index, int32_t max_bounces,
                   const AccumOptions &options, const Array3fAD &initial_direction,
                   WedgeEventsData<FloatAD> &ev) {
    const Int w = (ray_index * max_bounces + x.bounce) / options.wedge_sample_stride;
    const Bool stored = x.act && w >= 0 && w < options.wedge_capacity;
    const UIntAD slot(dr::select(stored, w, 0));
    const BoolAD m(stored);
    dr::scatter(ev.ray_index, IntAD(ray_index), slot, m);
    dr::scatter(ev.hit_points, x.point, slot, m);
    dr::scatter(ev.normals, x.normal, slot, m);
    dr::scatter(ev.prim_id, IntAD(x.prim), slot, m);
    dr::scatter(ev.directions, x.direction, slot, m);
    dr::scatter(ev.source_points, x.source, slot, m);
    dr::scatter(ev.src_power, x.src_power, slot, m);
    dr::scatter(ev.initial_directions, initial_direction, slot, m);
    dr::scatter(ev.bounce_depth, IntAD(x.bounce), slot, m);
    dr::scatter_reduce(ReduceOp::Add, ev.count, IntAD(1), UIntAD(0), m);
}

/// The rays that go on after reflection `bounce`: Russian roulette with the
/// native flavour's draw and survival probability (survivors' fields are
/// rescaled by 1 / sqrt(q), q detached), then the power stop.
Bool continuing(const AccumOptions &o, int32_t bounce, const Int &ray_index, const Bool &act,
                RayState &st) {
    Bool next = act;
    const int32_t reflections = bounce + 1;
    if (o.rr_depth > 0 && o.rr_prob < 1.f && reflections >= o.rr_depth) {
        const Float q = dr::minimum(dr::maximum(dr::detach<false>(squared_magnitude(st.e)), 1e-8f),
                                    std::fmax(o.rr_prob, 1e-8f));
        next &= roulette_uniform(UInt(reflections), UInt(ray_index), (uint32_t) o.seed) < q;
        const BoolAD survivor(next);
        const FloatAD scale(dr::rsqrt(dr::maximum(q, 1e-8f)));
        st.e.re = dr::select(survivor, st.e.re * scale, st.e.re);
        st.e.im = dr::select(survivor, st.e.im * scale, st.e.im);
    }
    if (o.stop_threshold > 0.f) {
        const Float g = o.wavelength / (kFourPi * dr::maximum(st.path, kFloor));
        next &= dr::detach<false>(squared_magnitude(st.e)) * g * g > o.stop_threshold;
    }
    return next;
}

} // namespace

template <>
AccumResultData<FloatAD>
Scene::accumulate_reflections<false>(const RaysT<false> &rays, const Array3fAD &tx_position,
                                     const AccumGrid &grid, const MaterialData<FloatAD> &material,
                                     int32_t mb, const AccumOptions &options, BoolAD active,
                                     const Array3fAD &tx_polarization) const {
    const int32_t cells = check_accumulation_scalars(*this, grid, mb, options);
    const size_t n = dr::width(rays.o.x());
    require((uint64_t) n * (uint64_t) mb <= (uint64_t) std::numeric_limits<int32_t>::max(),
            accumulation_refusal("ray count * max_bounces exceeds the 32-bit slot range."));
    // The native chains and their differentiable re-evaluation.
    require_chains_fit(accumulation_refusal(""), n, mb,
                       reflection_chain_bytes(n, mb, kReflectionExportFull, 2, false));
    // A single transmitter stands for every ray through Dr.Jit's broadcasting;
    // its gradient then sums over the rays.
    if (n > 0) {
        check_transmitter_width(tx_position, n, "tx_position width must be 1 or match ray count.");
        check_transmitter_width(tx_polarization, n,
                                "tx_polarization width must be 1 or match ray count.");
    }
    const ReflectionChainData<FloatAD> chain = route(*this, rays, mb, active, n);
    AccumResultData<FloatAD> r = empty_accum_result<FloatAD>(n, mb, cells, options.wedge_capacity);
    if (n == 0)
        return r;
    const int32_t material_count =
        (int32_t) check_material_payload(material, material.gain, (size_t) face_count());

    const Constants c{
        std::fabs(options.k) > kFloor ? options.k : kTwoPi / std::fmax(options.wavelength, kFloor),
        options.wavelength / kFourPi * std::sqrt(options.solid_angle_per_ray / options.cell_area),
        grid.coord0_max - grid.coord0_min, grid.coord1_max - grid.coord1_min
    };
    const float omega =
        std::fmax(kTwoPi * kSpeedOfLight / std::fmax(options.wavelength, kFloor), kFloor);
    const Int ray_index = dr::arange<Int>(n);
    const UInt first_slot = UInt(ray_index) * (uint32_t) mb;
    const Int bounce_count = dr::detach<false>(chain.bounce_count);
    const Float slot_t = dr::detach<false>(chain.t);
    const Int slot_prim = dr::detach<false>(chain.global_prim_ids);
    // The chain's distances are in units of each ray's own direction.
    const Float direction_length = dr::sqrt(dr::detach<false>(dr::squared_norm(rays.d)));

    RayState st;
    st.live = dr::detach<false>(active);
    st.o = rays.o;
    st.d = unit_or_zero(rays.d);
    st.s = tx_position;
    const Array3fAD &pol = tx_polarization;
    const Array3fAD e = pol - dr::dot(pol, st.d) * st.d;
    const Array3fAD f = Conventions::transverse_unit_vector(st.d, pol);
    st.e = { dr::select(dr::squared_norm(e) > 1e-12f, Conventions::normalize_or_fallback(e, f), f),
             dr::zeros<Array3fAD>(n) };
    st.path = dr::zeros<Float>(n);
    const Array3fAD initial_direction = st.d;
    const bool events = options.collect_wedges && options.wedge_capacity > 0;

    for (int32_t b = 0; b < mb; ++b) {
        const UInt slot = first_slot + (uint32_t) b;
        // A slot whose reflection the chain could not re-evaluate ends the ray.
        const Float t_b = dr::gather<Float>(slot_t, slot, st.live && bounce_count > b);
        const Bool act = st.live && bounce_count > b && dr::abs(t_b) < dr::Infinity<float>;
        if (!dr::any(act))
            break;
        const BoolAD act_ad(act);
        const UIntAD slot_ad(slot);
        const Array3fAD p = dr::gather<Array3fAD>(chain.hit_points, slot_ad, act_ad);
        const Array3fAD n_b = mirror::against(
            unit_or_zero(dr::gather<Array3fAD>(chain.geo_normals, slot_ad, act_ad)), st.d);
        const Int prim = dr::gather<Int>(slot_prim, slot, act);
        const Array3fAD d_in = st.d, s_in = st.s;
        const FloatAD src_power = squared_magnitude(st.e) * options.solid_angle_per_ray;

        st.s = dr::select(act_ad, mirror::image_point(st.s, p, n_b), st.s);
        const auto [reflected, d_out] = reflect_complex_field(
            st.e, st.d, n_b, MaterialCoefficients{ material, material_count, omega, prim }, act_ad);
        st.d = dr::select(act_ad, d_out, st.d);
        st.o = dr::select(act_ad, p + kOriginOffset * st.d, st.o);
        st.e.re = dr::select(act_ad, reflected.re, 0.f);
        st.e.im = dr::select(act_ad, reflected.im, 0.f);
        st.path = dr::select(act, st.path + t_b * direction_length, st.path);
        if (events)
            record_events(Reflection{ b, act, prim, p, n_b, d_in, s_in, src_power }, ray_index, mb,
                          options, initial_direction, r.wedge_events);

        Float t_seg = dr::detach<false>(chain.trailing_t);
        if (b + 1 < mb) {
            const Bool next = bounce_count > b + 1;
            t_seg = dr::select(next, dr::gather<Float>(slot_t, slot + 1u, next), t_seg);
        }
        deposit(grid, c, st, act, t_seg * direction_length, r);
        st.live = continuing(options, b, ray_index, act, st);
    }
    return r;
}

} // namespace mivo
