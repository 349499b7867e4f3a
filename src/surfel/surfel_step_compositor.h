// Front-to-back compositing of hits already in order, the same number of
// steps for every ray: the host compositing of the differentiable candidate
// queries and of the reference compositor.
#pragma once

#include "surfel/surfel_query_data.h"

#include <vector>

namespace mivo {

/// Lanes `i` of a ray array. An array of one lane, shared by all rays, is
/// kept whole: Dr.Jit's arithmetic broadcasts it and sums its gradient,
/// where a gather's reverse pass would scatter to lanes it does not have.
template <typename T, typename Index>
T ray_lanes(const T &x, const Index &i) {
    return dr::width(x) == 1 ? x : dr::gather<T>(x, i);
}

template <typename FloatT, typename Index>
dr::Array<FloatT, 3> ray_lanes(const dr::Array<FloatT, 3> &v, const Index &i) {
    return { ray_lanes(v.x(), i), ray_lanes(v.y(), i), ray_lanes(v.z(), i) };
}

template <typename FloatT, typename Index>
RaysData<FloatT> ray_lanes(const RaysData<FloatT> &ray, const Index &i) {
    return RaysData<FloatT>(ray_lanes(ray.o, i), ray_lanes(ray.d, i), ray_lanes(ray.tmax, i));
}

/// Each ray's hits in compositing order, `steps` (K) of them per ray, step
/// by step: lane k n + i holds step k of ray i (of n). Hits computed in this
/// order reach a surfel's gradient from about as few blocks of a derivative
/// kernel as with one lane per ray, so that the gradient's sum varies as
/// little with the threads that run the blocks. A step outside `valid`
/// composites nothing, whatever its other fields hold.
template <typename FloatT>
struct OrderedSteps {
    size_t rays;
    uint32_t steps;
    Bool valid;
    FloatT alpha, t;
    /// Further quantities of every step, each composited as the sum of T alpha x.
    std::vector<FloatT> values;
};

/// Per ray: the compositing state after all steps (the depth sum that of
/// the steps' t) and the composite of each of the steps' values.
template <typename FloatT>
struct CompositedSteps {
    HostComposite<FloatT> state;
    std::vector<FloatT> values;
};

/// Composites every ray's steps front to back, never stopping early: every
/// step is taken whatever the transmittance. The work runs in kernels whose
/// code depends on neither the ray nor the step count, and the results are
/// evaluated before the call returns. The differentiable flavour's
/// derivatives reach every step's alpha, t and values.
template <typename FloatT>
CompositedSteps<FloatT> composite_steps(const OrderedSteps<FloatT> &steps);

} // namespace mivo
