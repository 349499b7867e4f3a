// The brute-force surfel compositor: a table of every ray's hit with every
// surfel, each ray's hits put in order one step at a time, and the front-to-
// back compositing of that order by the step compositor. Ray and surfel
// counts reach the kernels as opaque values and the loops over surfels and
// steps are symbolic, so that every kernel is compiled once, whatever the
// counts, its derivative kernels included.
#include "surfel/surfel_reference_compositor.h"

#include "programs/surfel_trace_params.h"
#include "surfel/surfel_step_compositor.h"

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
    FloatT<Detached> t, alpha;
    Bool valid;
};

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
    HitTable<Detached> table{ h.t, h.alpha, dr::detach<false>(h.valid) };
    dr::eval(table.t, table.alpha, table.valid);
    return table;
}

/// The detached values of a hit table.
HitTable<true> detached(const HitTable<true> &table) {
    return table;
}
HitTable<true> detached(const HitTable<false> &table) {
    return { dr::detach<false>(table.t), dr::detach<false>(table.alpha), table.valid };
}

/// Each ray's hits in compositing order: lane k n + i holds the surfel of
/// ray i's k-th hit, -1 past its last; K is the most hits of any ray (at
/// least 1).
struct HitOrder {
    Int surfel;
    uint32_t steps; ///< K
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
    HitOrder order{ dr::empty<Int>(lanes.rays * steps), steps };
    Bool open = hits.valid.copy();
    for (uint32_t k = 0; k < steps; ++k) {
        const Int hit = first_open_hit(hits, open, lanes);
        // Evaluated before `open` changes, which is then written in place.
        dr::eval(hit);
        dr::scatter(order.surfel, hit, lanes.ray + dr::opaque<UInt>((uint32_t) (k * lanes.rays)));
        dr::scatter(open, Bool(false), lanes.table_lane(UInt(hit), lanes.ray), hit >= 0);
        dr::eval(order.surfel, open);
    }
    return order;
}

/// Each ray's hits in `order`, as the steps of the step compositor. The
/// value is read from the surfels, not from the table (see
/// SurfelQuerySurfels::value_of); alpha and distance are arithmetic of the
/// surfels, which evaluates their gathered gradients before those reach the
/// surfels' arrays.
template <bool Detached>
OrderedSteps<FloatT<Detached>> ordered_steps(const SurfelQuerySurfels<Detached> &surfels,
                                             const HitTable<Detached> &table, const HitOrder &order,
                                             const ReferenceLanes &lanes) {
    using FloatD = FloatT<Detached>;
    // Step k of ray i is at k n + i, as is surfel k in the table.
    const UInt ray = lanes.table_ray(dr::arange<UInt>((uint32_t) (lanes.rays * order.steps)));
    const Bool found = order.surfel >= 0;
    const BoolT<Detached> gathered(found);
    const typename Flavor<Detached>::UInt at(lanes.table_lane(UInt(order.surfel), ray));
    return { lanes.rays,
             order.steps,
             found,
             dr::gather<FloatD>(table.alpha, at, gathered),
             dr::gather<FloatD>(table.t, at, gathered),
             { surfels.value_of(IntT<Detached>(order.surfel), gathered) } };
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
    const HitOrder order = order_hits(detached(table), lanes);
    const CompositedSteps<FloatT<Detached>> r =
        composite_steps(ordered_steps(surfels, table, order, lanes));
    return { r.values[0], r.state };
}

#define MIVO_COMPOSITE_EVERY_HIT(D)                                                                \
    template CompositedHits<FloatT<D>> composite_every_hit<D>(const SurfelQuerySurfels<D> &,       \
                                                              const RaysT<D> &, const BoolT<D> &,  \
                                                              const SurfelTraceOptions &);
MIVO_INSTANTIATE_FLAVOURS(MIVO_COMPOSITE_EVERY_HIT)

} // namespace mivo
