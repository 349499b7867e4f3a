// Front-to-back compositing of ordered steps. A symbolic loop from each
// ray's last step to its first composites every quantity, one lane per ray
// and quantity, so that its kernel grows with neither the steps nor the
// quantities. The differentiable flavour composites detached values and
// attaches their derivatives through each step's linear weights, which that
// loop and a second one, from the first step to the last, yield: the
// derivative kernels then hold the steps' own derivatives once, whatever
// the step count.
#include "surfel/surfel_step_compositor.h"

#include <drjit/while_loop.h>

namespace mivo {

namespace {

/// The lanes of one call. Step k of ray i is lane k n + i: a step of every
/// ray after the other, so that the lanes that one block of a derivative
/// kernel adds to a surfel's gradient are about as many as one lane per
/// ray would give, and the sums vary as little with the threads. Quantity q
/// keeps its steps in the q-th block of n K lanes and composites on lane
/// q n + i. The counts reach the kernels as opaque values.
struct StepLanes {
    size_t rays;     ///< n
    uint32_t steps;  ///< K
    UInt ray_count;  ///< n, opaque
    UInt step_count; ///< K, opaque

    StepLanes(size_t n, uint32_t k)
        : rays(n), steps(k), ray_count(dr::opaque<UInt>((uint32_t) n)),
          step_count(dr::opaque<UInt>(k)) {}

    size_t step_lanes() const { return rays * steps; }
    /// Lane of step k of ray i, where step 0 is at `first`.
    UInt step(const UInt &first, const UInt &k) const { return first + k * ray_count; }
    /// The first lane of quantity q's block, in arrays of `block` lanes per quantity.
    static UInt block_start(size_t q, size_t block) {
        return dr::opaque<UInt>((uint32_t) (q * block));
    }
    /// Lanes 0 .. count - 1 of quantity q's block.
    static UInt block(size_t q, size_t count) {
        return dr::arange<UInt>((uint32_t) count) + block_start(q, count);
    }
};

/// What every step composites, detached, one block per quantity: 1 first
/// (its composite is alpha), then the evaluated `quantities`. Every scatter
/// into the table runs the one before it, so that the quantities are
/// evaluated first, together.
Float quantity_table(const std::vector<Float> &quantities, const StepLanes &lanes) {
    const size_t size = lanes.step_lanes();
    Float table = dr::empty<Float>(size * (quantities.size() + 1));
    dr::scatter(table, Float(1.f), StepLanes::block(0, size));
    for (size_t q = 0; q < quantities.size(); ++q)
        dr::scatter(table, quantities[q], StepLanes::block(q + 1, size));
    return table;
}

/// Every quantity composited from each ray's last step to its first.
struct BackToFront {
    Float composite;     ///< per ray and quantity
    Float transmittance; ///< per ray and quantity, the same for every quantity
    /// Per step and quantity: T (x - B), the derivative of the composite
    /// with respect to the step's alpha (see composite_back_to_front).
    Float slope;
};

/// With B what the steps behind a step composite, relative to the
/// transmittance T (1 - a) that the step leaves, the steps from it on
/// composite B' = a x + (1 - a) B relative to the transmittance T in front
/// of it: after the first step, B is the composite, and the product of
/// (1 - a) is the transmittance. The step's alpha changes what lies behind
/// it only through that transmittance, so the composite's derivative with
/// respect to it is T (x - B). The slopes are written where `before` (the
/// transmittance in front of each step) is given.
BackToFront composite_back_to_front(const Float &alpha, const Float &table, size_t quantities,
                                    const StepLanes &lanes, const Float *before) {
    const size_t size = lanes.rays * quantities;
    // Lane r = q n + i composites quantity q of ray i, whose step 0 is at q n K + i.
    const UInt r = dr::arange<UInt>((uint32_t) size), ray = r % lanes.ray_count,
               first = (r - ray) * lanes.step_count + ray;
    BackToFront result;
    if (before)
        result.slope = dr::empty<Float>(size * lanes.steps);
    auto state = dr::while_loop(
        dr::make_tuple(dr::zeros<UInt>(size), dr::zeros<Float>(size), dr::full<Float>(1.f, size)),
        [&](const UInt &done, const Float &, const Float &) { return done < lanes.step_count; },
        [&](UInt &done, Float &behind, Float &product) {
            const UInt k = lanes.step_count - 1u - done, step = lanes.step(ray, k),
                       at = lanes.step(first, k);
            const Float a = dr::gather<Float>(alpha, step), x = dr::gather<Float>(table, at);
            if (before)
                dr::scatter(result.slope, dr::gather<Float>(*before, step) * (x - behind), at);
            behind = dr::fmadd(a, x - behind, behind);
            product *= 1.f - a;
            done += 1;
        },
        "surfel_composite_back_to_front");
    result.composite = dr::get<1>(state);
    result.transmittance = dr::get<2>(state);
    // One run of the loop for both, and the slopes.
    dr::eval(result.composite, result.transmittance);
    return result;
}

/// The transmittance in front of every step.
Float transmittance_before(const Float &alpha, const StepLanes &lanes) {
    Float before = dr::empty<Float>(lanes.step_lanes());
    const UInt ray = dr::arange<UInt>((uint32_t) lanes.rays);
    dr::while_loop(
        dr::make_tuple(dr::zeros<UInt>(lanes.rays), dr::full<Float>(1.f, lanes.rays)),
        [&](const UInt &k, const Float &) { return k < lanes.step_count; },
        [&](UInt &k, Float &transmittance) {
            const UInt step = lanes.step(ray, k);
            dr::scatter(before, transmittance, step);
            transmittance *= 1.f - dr::gather<Float>(alpha, step);
            k += 1;
        },
        "surfel_composite_front_to_back");
    dr::eval(before);
    return before;
}

/// The detached composite `value` with the derivative of the sum of `linear`
/// over each ray's steps (`ray` the ray of each step). Only the derivative
/// of `linear` is kept: the sum of its values is never computed.
FloatAD with_derivative(const Float &value, const FloatAD &linear, const Diff::UInt &ray) {
    FloatAD sum = dr::zeros<FloatAD>(dr::width(value));
    dr::scatter_reduce(ReduceOp::Add, sum,
                       dr::replace_grad(dr::zeros<FloatAD>(dr::width(linear)), linear), ray);
    return dr::replace_grad(FloatAD(value), sum);
}

} // namespace

template <typename FloatT>
CompositedSteps<FloatT> composite_steps(const OrderedSteps<FloatT> &steps) {
    constexpr bool Detached = is_detached_v<FloatT>;
    const StepLanes lanes(steps.rays, steps.steps);
    const dr::mask_t<FloatT> valid(steps.valid);
    const auto taken = [&](const FloatT &x) {
        return dr::select(valid, x, 0.f);
    };
    // The quantities after the leading 1, as the steps composite them.
    std::vector<FloatT> quantities{ taken(steps.t) };
    for (const FloatT &x : steps.values)
        quantities.push_back(taken(x));
    const FloatT alpha = taken(steps.alpha);

    const Float a = dr::detach<false>(alpha);
    std::vector<Float> detached;
    for (const FloatT &x : quantities)
        detached.push_back(dr::detach<false>(x));
    // The ray of each step, by which the derivatives sum over each ray's steps.
    UInt ray;
    if constexpr (!Detached)
        ray = dr::arange<UInt>((uint32_t) lanes.step_lanes()) % lanes.ray_count;
    // One kernel for what the steps composite.
    dr::schedule(a, ray);
    for (const Float &x : detached)
        dr::schedule(x);
    dr::eval();
    const Float table = quantity_table(detached, lanes);
    const Float before = Detached ? Float() : transmittance_before(a, lanes);
    const BackToFront back =
        composite_back_to_front(a, table, detached.size() + 1, lanes, Detached ? nullptr : &before);
    const auto composite = [&](size_t q) {
        return dr::gather<Float>(back.composite, StepLanes::block(q, lanes.rays));
    };
    const Float transmittance =
        dr::gather<Float>(back.transmittance, StepLanes::block(0, lanes.rays));

    CompositedSteps<FloatT> r;
    if constexpr (Detached) {
        r.state.alpha = composite(0);
        r.state.transmittance = transmittance;
        r.state.depth_sum = composite(1);
        for (size_t q = 2; q <= detached.size(); ++q)
            r.values.push_back(composite(q));
    } else {
        const Diff::UInt step_ray(ray);
        // A step's weight T a is the derivative with respect to its quantities.
        const FloatAD weight(before * a);
        const auto slope = [&](size_t q) {
            return FloatAD(dr::gather<Float>(back.slope, StepLanes::block(q, lanes.step_lanes())));
        };
        const FloatAD alpha_linear = slope(0) * alpha;
        const auto attached = [&](size_t q) {
            return with_derivative(
                composite(q + 1), dr::fmadd(slope(q + 1), alpha, weight * quantities[q]), step_ray);
        };
        // Alpha is 1 minus the transmittance: their derivatives are opposite.
        r.state.alpha = with_derivative(composite(0), alpha_linear, step_ray);
        r.state.transmittance = with_derivative(transmittance, -alpha_linear, step_ray);
        r.state.depth_sum = attached(0);
        for (size_t q = 1; q < quantities.size(); ++q)
            r.values.push_back(attached(q));
    }
    dr::schedule(r.state);
    for (const FloatT &x : r.values)
        dr::schedule(x);
    dr::eval();
    // The results read only finished arrays, on whichever thread reads them.
    jit_sync_thread();
    return r;
}

template CompositedSteps<Float> composite_steps(const OrderedSteps<Float> &);
template CompositedSteps<FloatAD> composite_steps(const OrderedSteps<FloatAD> &);

} // namespace mivo
