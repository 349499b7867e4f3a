// The brute-force compositor behind SurfelScene::composite_alpha_reference:
// every ray's hits with every surfel, composited front to back.
#pragma once

#include "surfel/surfel_query_data.h"

namespace mivo {

/// Per ray: the composited value and the compositing state after all hits.
template <typename FloatT>
struct CompositedHits {
    FloatT intensity;
    HostComposite<FloatT> state;
};

/// Composites, for each ray, its hits with all `surfels` in increasing
/// distance (distances within the tie distance ordered by surfel id, each hit
/// once) with the analytic hit test under `options`; rays outside `active`
/// composite nothing. The work runs in kernels whose code depends on neither
/// the surfel nor the ray count, evaluated before the call returns; the
/// differentiable flavour's derivatives reach the chosen hits' alpha, value
/// and distance.
template <bool Detached>
CompositedHits<FloatT<Detached>>
composite_every_hit(const SurfelQuerySurfels<Detached> &surfels, const RaysT<Detached> &ray,
                    const BoolT<Detached> &active, const SurfelTraceOptions &options);

} // namespace mivo
