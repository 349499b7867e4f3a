// A device intrinsic of the CPU stand-in beyond OptiX's own: a point query
// over the custom primitives of a GAS, answered by Embree's point query over
// the structure's boxes. A raygen program may call it where it would trace a
// short ray from the point only to visit every box that holds the point.
#pragma once

#include "platform/optix.h"
#include "platform/vector_types.h"

namespace mivo {

/// Called for a custom primitive (its index as an intersection program sees
/// it) whose box may lie within `*radius` of the query point. It may shrink
/// `*radius`, and then returns true: boxes beyond the new radius are skipped.
using PointQueryVisit = bool (*)(void *user, unsigned int primitive, float *radius);

/// From a raygen program only: visits the primitives of the custom-primitive
/// GAS `handle` whose boxes may lie within `radius` of `point`, each at most
/// once, in an order fixed by the structure. Visits nothing and returns false
/// where a trace from `point` would miss everything: a coordinate NaN or
/// beyond kTraceableCoordinate in magnitude, or a radius below 0 or NaN.
/// Misuse (another program kind, a handle that names no live custom GAS)
/// throws like the other intrinsics.
bool optix_cpu_point_query(OptixTraversableHandle handle, float3 point, float radius,
                           PointQueryVisit visit, void *user);

} // namespace mivo
