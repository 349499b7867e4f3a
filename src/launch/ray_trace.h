// Rays traced inside Dr.Jit kernels: the hit-object form of the ray-trace
// operation against an OptiX traversable of the stand-in (a GAS or an IAS),
// on Dr.Jit's LLVM ray-trace operation. The results are lazy Dr.Jit arrays;
// the operation works inside symbolic loops and recordings. No programs run:
// there are no payloads, any-hit or closest-hit programs (custom primitives
// therefore report no hits). The results trace the structure as it was at
// the call, whenever they are computed (launch/lifetime.h). Tracing inside a
// frozen function (dr.freeze) is refused.
#pragma once

#include "platform/optix.h"

#include <mivo/backend.h>

namespace mivo {

/// Rays of one trace; `flags` are OptiX ray flags (terminate on first hit and
/// face culling are honoured), `mask` the 8-bit visibility mask tested
/// against instances.
struct TracedRays {
    Array3f o, d;
    Float tmin, tmax;
    UInt mask, flags;
    Bool active;
};

/// Nearest hits of `TracedRays` (terminate-on-first-hit rays also get their
/// nearest hit, one of the hits OptiX may return).
struct TracedHits {
    Bool valid;     ///< active and something was hit
    Float t;        ///< hit distance, +inf where none
    Float u, v;     ///< triangle barycentrics (weights of corners 1 and 2), 0 where none
    UInt prim_index;   ///< primitive index within its build input (plus its offset)
    UInt instance_id;  ///< OptiX instance id (0 for a GAS traversable)
    UInt sbt_index;    ///< instance SBT offset + build-input index (SBT offset 0, stride 1)
};

/// Traces `rays` against `handle` and returns their nearest hits.
TracedHits trace_rays(OptixTraversableHandle handle, const TracedRays &rays);

/// Traces `rays` against `handle` as shadow rays: true where active and
/// something lies in [tmin, tmax].
Bool trace_shadow_rays(OptixTraversableHandle handle, const TracedRays &rays);

} // namespace mivo
