// The brute-force surfel compositor: a table of every ray's hit with every
// surfel, each ray's hits put in order one step at a time, and the front-to-
// back compositing of that order. Ray and surfel counts reach the kernels as
// opaque values and the loops over surfels and steps are symbolic, so that
// every kernel is compiled once, whatever the counts. The differentiable
// flavour composites detached values and attaches their derivatives through
// the hits' linear weights, which a reverse pass over each ray's order
// yields, so that the derivative kernels do not grow with the counts either.
#include "surfel/surfel_reference_compositor.h"

#include "programs/surfel_trace_params.h"

#include <drjit/while_loop.h>

#include <algorithm>

namespace mivo {

namespace {

/// The counts of one call, also as opaque scalars for the kernels.
struct ReferenceLanes {
    size_t rays;       ///< n
    uint32_t surfels;  ///< S
    UInt ray_count;    ///< n, opaque
    UInt surfel_count; ///< S, opaque
    UInt ray;          ///< 0 .. n - 1

    ReferenceLanes(size_t n, uint32_t s)
        : rays(n), surfels(s), ray_count(dr::opaque<UInt>((uint32_t) n)),
          surfel_count(dr::opaque<UInt>(s)), ray(dr::arange<UInt>((uint32_t) n)) {}

    /// Every lane of the hit table.
    UInt table_lanes() const { return dr::arange<UInt>((uint32_t) (rays * surfels)); }
    /// Table lane of ray `i` and surfel `s`.
    UInt table_lane(const UInt &s, const UInt &i) const { return s * ray_count + i; }
    /// The ray of a table lane.
    UInt table_ray(const UInt &lane) const { return lane % ray_count; }
};

/// Every ray's hit with every surfel: lane s n + i holds ray i and surfel s.
template <bool Detached>
struct HitTable {
    FloatT<Detached> t, alpha, value;
    Bool valid;
};

/// Lanes `i` of a ray array. An array of one lane, shared by all rays, is
/// kept whole: Dr.Jit's arithmetic broadcasts it and sums its gradient,
/// where a gather's reverse pass would scatter to lanes it does not have.
template <typename T, typename Index>
T ray_lanes(const T &x, const Index &i) {
    return dr::width(x) == 1 ? x : dr::gather<T>(x, i);
}

template <typename FloatT, typename Index>
RaysData<FloatT> ray_lanes(const RaysData<FloatT> &ray, const Index &i) {
    using Vector = dr::Array<FloatT, 3>;
    const auto vector_lanes = [&](const Vector &v) {
        return Vector(ray_lanes(v.x(), i), ray_lanes(v.y(), i), ray_lanes(v.z(), i));
    };
    return RaysData<FloatT>(vector_lanes(ray.o), vector_lanes(ray.d), ray_lanes(ray.tmax, i));
}

template <bool Detached>
HitTable<Detached> hit_table(const SurfelQuerySurfels<Detached> &surfels,
                             const RaysT<Detached> &ray, const BoolT<Detached> &active,
                             const SurfelTraceOptions &options, const ReferenceLanes &lanes) {
    using UIntD = typename Flavor<Detached>::UInt;
    const UInt lane = lanes.table_lanes();
    const UIntD i(lanes.table_ray(lane));
    const SurfelHitEvaluation<FloatT<Detached>> h =
        surfels.hit(ray_lanes(ray, i), IntT<Detached>(Int(lane / lanes.ray_count)),
                    ray_lanes(active, i), options);
    HitTable<Detached> table{ h.t, h.alpha, h.value, dr::detach<false>(h.valid) };
    dr::eval(table.t, table.alpha, table.value, table.valid);
    return table;
}

/// The detached values of a hit table.
HitTable<true> detached(const HitTable<true> &table) {
    return table;
}
HitTable<true> detached(const HitTable<false> &table) {
    return { dr::detach<false>(table.t), dr::detach<false>(table.alpha),
             dr::detach<false>(table.value), table.valid };
}

/// Each ray's hits in compositing order: lane i K + k holds the surfel of
/// ray i's k-th hit, -1 past its last; K is the most hits of any ray (at
/// least 1).
struct HitOrder {
    Int surfel;
    uint32_t steps;  ///< K
    UInt step_count; ///< K, opaque
};

/// Each ray's first hit among the `open` ones: the nearest, distances within
/// the tie distance ordered by surfel id; -1 where none is open.
Int first_open_hit(const HitTable<true> &hits, const Bool &open, const ReferenceLanes &lanes) {
    const size_t n = lanes.rays;
    auto state = dr::while_loop(
        dr::make_tuple(dr::zeros<UInt>(n), dr::full<Float>(dr::Infinity<float>, n),
                       dr::full<Int>(-1, n)),
        [&](const UInt &s, const Float &, const Int &) { return s < lanes.surfel_count; },
        [&](UInt &s, Float &best_t, Int &best) {
            const UInt lane = lanes.table_lane(s, lanes.ray);
            const Float t = dr::gather<Float>(hits.t, lane);
            const Int id(s);
            const Bool take =
                dr::gather<Bool>(open, lane) && surfel_candidate_before(t, id, best_t, best);
            best_t = dr::select(take, t, best_t);
            best = dr::select(take, id, best);
            s += 1;
        },
        "surfel_reference_first_hit");
    return dr::get<2>(state);
}

/// Takes each ray's first open hit, step after step: a taken hit closes, so
/// that it counts once also where distances within the tie distance do not
/// order consistently.
HitOrder order_hits(const HitTable<true> &hits, const ReferenceLanes &lanes) {
    UInt count = dr::zeros<UInt>(lanes.rays);
    dr::scatter_reduce(ReduceOp::Add, count, UInt(1u), lanes.table_ray(lanes.table_lanes()),
                       hits.valid);
    const uint32_t steps = std::max(dr::max(count).entry(0), 1u);
    HitOrder order{ dr::empty<Int>(lanes.rays * steps), steps, dr::opaque<UInt>(steps) };
    const UInt first = lanes.ray * order.step_count;
    Bool open = hits.valid.copy();
    for (uint32_t k = 0; k < steps; ++k) {
        const Int hit = first_open_hit(hits, open, lanes);
        // Evaluated before `open` changes, which is then written in place.
        dr::eval(hit);
        dr::scatter(order.surfel, hit, first + dr::opaque<UInt>(k));
        dr::scatter(open, Bool(false), lanes.table_lane(UInt(hit), lanes.ray), hit >= 0);
        dr::eval(order.surfel, open);
    }
    return order;
}

/// Step `k` of every ray's order: its lane in the order and the hit taken
/// there (alpha, value and distance 0 where the ray has no further hit).
struct OrderedHit {
    UInt lane;
    Bool found;
    Float alpha, value, t;

    OrderedHit(const HitTable<true> &hits, const HitOrder &order, const ReferenceLanes &lanes,
               const UInt &k)
        : lane(lanes.ray * order.step_count + k) {
        const Int surfel = dr::gather<Int>(order.surfel, lane);
        found = surfel >= 0;
        const UInt at = lanes.table_lane(UInt(surfel), lanes.ray);
        alpha = dr::gather<Float>(hits.alpha, at, found);
        value = dr::gather<Float>(hits.value, at, found);
        t = dr::gather<Float>(hits.t, at, found);
    }
};

/// Front-to-back compositing of every ray's order. With `before`, the
/// transmittance in front of each step is stored at the step's lane.
CompositedHits<Float> composite_in_order(const HitTable<true> &hits, const HitOrder &order,
                                         const ReferenceLanes &lanes, Float *before) {
    const size_t n = lanes.rays;
    auto state = dr::while_loop(
        dr::make_tuple(dr::zeros<UInt>(n), HostComposite<Float>(n), dr::zeros<Float>(n)),
        [&](const UInt &k, const HostComposite<Float> &, const Float &) {
            return k < order.step_count;
        },
        [&](UInt &k, HostComposite<Float> &acc, Float &intensity) {
            const OrderedHit h(hits, order, lanes, k);
            if (before)
                dr::scatter(*before, acc.transmittance, h.lane);
            intensity = dr::fmadd(acc.add(h.found, h.alpha, h.t), h.value, intensity);
            k += 1;
        },
        "surfel_reference_composite");
    return { dr::get<2>(state), dr::get<1>(state) };
}

/// Per step lane, the derivative of each composited quantity with respect
/// to the alpha taken there. Alpha sums to 1 minus the transmittance: its
/// derivative is the transmittance's, negated.
struct AlphaWeights {
    Float intensity, depth_sum, transmittance;
};

/// A step's alpha a changes what lies behind it through the transmittance
/// T (1 - a) it leaves: with B the quantity composited behind the step,
/// relative to that transmittance, d/da = T (x - B) for a quantity that adds
/// T a x at the step. B follows from the step behind, B' = a' x' + (1 - a') B,
/// and the transmittance's derivative is -T times the product P of (1 - a')
/// behind, so the weights come from one pass from the last step to the first.
AlphaWeights alpha_weights(const HitTable<true> &hits, const HitOrder &order,
                           const ReferenceLanes &lanes, const Float &before) {
    const size_t n = lanes.rays, size = n * order.steps;
    AlphaWeights w{ dr::empty<Float>(size), dr::empty<Float>(size), dr::empty<Float>(size) };
    dr::while_loop(
        dr::make_tuple(dr::zeros<UInt>(n), dr::zeros<Float>(n), dr::zeros<Float>(n),
                       dr::full<Float>(1.f, n)),
        [&](const UInt &done, const Float &, const Float &, const Float &) {
            return done < order.step_count;
        },
        [&](UInt &done, Float &intensity, Float &depth_sum, Float &product) {
            const OrderedHit h(hits, order, lanes, order.step_count - 1u - done);
            const Float front = dr::gather<Float>(before, h.lane);
            dr::scatter(w.intensity, front * (h.value - intensity), h.lane);
            dr::scatter(w.depth_sum, front * (h.t - depth_sum), h.lane);
            dr::scatter(w.transmittance, -front * product, h.lane);
            intensity = dr::fmadd(h.alpha, h.value - intensity, intensity);
            depth_sum = dr::fmadd(h.alpha, h.t - depth_sum, depth_sum);
            product *= 1.f - h.alpha;
            done += 1;
        },
        "surfel_reference_weights");
    dr::eval(w.intensity, w.depth_sum, w.transmittance);
    return w;
}

/// The detached result `value` with the derivative of `linear`, whose
/// per-step terms are summed per ray.
FloatAD with_derivative(const Float &value, const FloatAD &linear, uint32_t steps) {
    return dr::replace_grad(FloatAD(value), dr::block_sum(linear, steps));
}

/// Attaches the derivatives of every step's alpha, value and distance to
/// the detached composite `c`. The value is read from the surfels, not from
/// the table (see SurfelQuerySurfels::value_of); alpha and distance are
/// arithmetic of the surfels, which evaluates their gathered gradients
/// before those reach the surfels' arrays.
CompositedHits<FloatAD> attach_derivatives(const CompositedHits<Float> &c,
                                           const SurfelQuerySurfels<false> &surfels,
                                           const HitTable<false> &table, const HitTable<true> &hits,
                                           const HitOrder &order, const ReferenceLanes &lanes,
                                           const Float &before) {
    const AlphaWeights w = alpha_weights(hits, order, lanes, before);
    const UInt lane = dr::arange<UInt>((uint32_t) (lanes.rays * order.steps));
    const BoolAD found(order.surfel >= 0);
    const Diff::UInt at(lanes.table_lane(UInt(order.surfel), lane / order.step_count));
    const FloatAD alpha = dr::gather<FloatAD>(table.alpha, at, found),
                  value = surfels.value_of(IntAD(order.surfel), found),
                  t = dr::gather<FloatAD>(table.t, at, found);
    // The weight T a of each step, the derivative with respect to its value and distance.
    const FloatAD weight(before * dr::detach<false>(alpha));
    CompositedHits<FloatAD> r{
        with_derivative(c.intensity, dr::fmadd(FloatAD(w.intensity), alpha, weight * value),
                        order.steps),
        HostComposite<FloatAD>(lanes.rays)
    };
    r.state.alpha = with_derivative(c.state.alpha, -FloatAD(w.transmittance) * alpha, order.steps);
    r.state.depth_sum = with_derivative(
        c.state.depth_sum, dr::fmadd(FloatAD(w.depth_sum), alpha, weight * t), order.steps);
    r.state.transmittance =
        with_derivative(c.state.transmittance, FloatAD(w.transmittance) * alpha, order.steps);
    return r;
}

} // namespace

template <bool Detached>
CompositedHits<FloatT<Detached>>
composite_every_hit(const SurfelQuerySurfels<Detached> &surfels, const RaysT<Detached> &ray,
                    const BoolT<Detached> &active, const SurfelTraceOptions &options) {
    const size_t n = dr::width(ray.o.x());
    const uint32_t count = (uint32_t) dr::width(surfels.center.x());
    if (count == 0)
        return { dr::zeros<FloatT<Detached>>(n), HostComposite<FloatT<Detached>>(n) };
    const ReferenceLanes lanes(n, count);
    const HitTable<Detached> table = hit_table(surfels, ray, active, options, lanes);
    const HitTable<true> hits = detached(table);
    const HitOrder order = order_hits(hits, lanes);
    CompositedHits<FloatT<Detached>> r;
    if constexpr (Detached) {
        r = composite_in_order(hits, order, lanes, nullptr);
    } else {
        Float before = dr::empty<Float>(n * order.steps);
        const CompositedHits<Float> c = composite_in_order(hits, order, lanes, &before);
        dr::eval(c.intensity, c.state, before);
        r = attach_derivatives(c, surfels, table, hits, order, lanes, before);
    }
    dr::eval(r.intensity, r.state);
    // The results read only finished arrays, on whichever thread reads them.
    jit_sync_thread();
    return r;
}

#define MIVO_COMPOSITE_EVERY_HIT(D)                                                                \
    template CompositedHits<FloatT<D>> composite_every_hit<D>(const SurfelQuerySurfels<D> &,       \
                                                              const RaysT<D> &, const BoolT<D> &,  \
                                                              const SurfelTraceOptions &);
MIVO_INSTANTIATE_FLAVOURS(MIVO_COMPOSITE_EVERY_HIT)

} // namespace mivo
