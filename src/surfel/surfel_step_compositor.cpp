// Front-to-back compositing of ordered steps. A symbolic loop from each
// ray's last step to its first composites one quantity, the same kernel for
// every quantity, so that no kernel grows with the steps or the quantities.
// The differentiable flavour composites detached values and attaches their
// derivatives through each step's linear weights, which those loops and a
// second one, from the first step to the last, yield: the derivative
// kernels then hold the steps' own derivatives once, whatever the step count.
#include "surfel/surfel_step_compositor.h"

#include <drjit/while_loop.h>

namespace mivo {

namespace {

/// The lanes of one call: step k of ray i is lane k n + i (see
/// OrderedSteps). The counts reach the kernels as opaque values.
struct StepLanes {
    size_t rays;     ///< n
    uint32_t steps;  ///< K
    UInt ray_count;  ///< n, opaque
    UInt step_count; ///< K, opaque
    UInt ray;        ///< 0 .. n - 1

    StepLanes(size_t n, uint32_t k)
        : rays(n), steps(k), ray_count(dr::opaque<UInt>((uint32_t) n)),
          step_count(dr::opaque<UInt>(k)), ray(dr::arange<UInt>((uint32_t) n)) {}

    size_t step_lanes() const { return rays * steps; }
    /// Lane of step k of every ray.
    UInt step(const UInt &k) const { return ray + k * ray_count; }
};

/// One quantity composited from each ray's last step to its first.
struct BackToFront {
    Float composite, transmittance; ///< per ray
    /// Per step: T (x - B), the derivative of the composite with respect to
    /// the step's alpha (see composite_back_to_front).
    Float slope;
};

/// With B what the steps behind a step composite, relative to the
/// transmittance T (1 - a) that the step leaves, the steps from it on
/// composite B' = a x + (1 - a) B relative to the transmittance T in front
/// of it: after the first step, B is the composite of the quantity x, and
/// the product of (1 - a) is the transmittance. The step's alpha changes
/// what lies behind it only through that transmittance, so the composite's
/// derivative with respect to it is T (x - B). The slopes are written where
/// `before` (the transmittance in front of each step) is given.
BackToFront composite_back_to_front(const Float &alpha, const Float &x, const StepLanes &lanes,
                                    const Float *before) {
    const size_t n = lanes.rays;
    BackToFront result;
    if (before)
        result.slope = dr::empty<Float>(lanes.step_lanes());
    auto state = dr::while_loop(
        dr::make_tuple(dr::zeros<UInt>(n), dr::zeros<Float>(n), dr::full<Float>(1.f, n)),
        [&](const UInt &done, const Float &, const Float &) { return done < lanes.step_count; },
        [&](UInt &done, Float &behind, Float &product) {
            const UInt step = lanes.step(lanes.step_count - 1u - done);
            const Float a = dr::gather<Float>(alpha, step), value = dr::gather<Float>(x, step);
            if (before)
                dr::scatter(result.slope, dr::gather<Float>(*before, step) * (value - behind),
                            step);
            behind = dr::fmadd(a, value - behind, behind);
            product *= 1.f - a;
            done += 1;
        },
        "surfel_composite_back_to_front");
    result.composite = dr::get<1>(state);
    result.transmittance = dr::get<2>(state);
    // One run of the loop for both, and the slopes; the next quantity's loop is a kernel of its
    // own.
    dr::eval(result.composite, result.transmittance);
    return result;
}

/// The transmittance in front of every step.
Float transmittance_before(const Float &alpha, const StepLanes &lanes) {
    Float before = dr::empty<Float>(lanes.step_lanes());
    dr::while_loop(
        dr::make_tuple(dr::zeros<UInt>(lanes.rays), dr::full<Float>(1.f, lanes.rays)),
        [&](const UInt &k, const Float &) { return k < lanes.step_count; },
        [&](UInt &k, Float &transmittance) {
            const UInt step = lanes.step(k);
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
    // What the steps composite besides alpha: the distance, then the values.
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

    // The slopes, which the differentiable flavour alone needs, need the
    // transmittance in front of each step.
    const Float before = Detached ? Float() : transmittance_before(a, lanes);
    const Float *slopes_from = Detached ? nullptr : &before;
    // 1 composites to alpha.
    const BackToFront coverage =
        composite_back_to_front(a, dr::full<Float>(1.f, lanes.step_lanes()), lanes, slopes_from);
    std::vector<BackToFront> composites;
    for (const Float &x : detached)
        composites.push_back(composite_back_to_front(a, x, lanes, slopes_from));

    CompositedSteps<FloatT> r;
    if constexpr (Detached) {
        r.state.alpha = coverage.composite;
        r.state.transmittance = coverage.transmittance;
        r.state.depth_sum = composites[0].composite;
        for (size_t q = 1; q < composites.size(); ++q)
            r.values.push_back(composites[q].composite);
    } else {
        const Diff::UInt step_ray(ray);
        // A step's weight T a is the derivative with respect to its quantities.
        const FloatAD weight(before * a), alpha_linear = FloatAD(coverage.slope) * alpha;
        const auto attached = [&](size_t q) {
            const FloatAD linear =
                dr::fmadd(FloatAD(composites[q].slope), alpha, weight * quantities[q]);
            return with_derivative(composites[q].composite, linear, step_ray);
        };
        // Alpha is 1 minus the transmittance: their derivatives are opposite.
        r.state.alpha = with_derivative(coverage.composite, alpha_linear, step_ray);
        r.state.transmittance = with_derivative(coverage.transmittance, -alpha_linear, step_ray);
        r.state.depth_sum = attached(0);
        for (size_t q = 1; q < quantities.size(); ++q)
            r.values.push_back(attached(q));
    }
    // The results read only finished arrays, on whichever thread reads them.
    jit_sync_thread();
    return r;
}

template CompositedSteps<Float> composite_steps(const OrderedSteps<Float> &);
template CompositedSteps<FloatAD> composite_steps(const OrderedSteps<FloatAD> &);

} // namespace mivo
