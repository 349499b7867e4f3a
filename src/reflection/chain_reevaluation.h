// Differentiable reflection chains: the chains a detached native trace found,
// re-evaluated in Dr.Jit's automatic differentiation against the scene's
// differentiable triangle data.
#pragma once

#include <mivo/backend.h>
#include <mivo/reflection.h>

#include "reflection/native_trace.h"

namespace mivo {

class Scene;

/// The chains of `native` (a FULL-mode trace with shape ids, possibly
/// de-duplicated) with their counts and ids, and distances, points,
/// normals and image sources re-evaluated from the differentiable rays
/// (row k follows ray representative_ray_index[k]); with `trailing`, the
/// ray after each chain's last re-evaluated reflection is traced again
/// differentiably. `mask` holds the rays the native trace traced.
ReflectionChainData<FloatAD> reevaluate_chains(const Scene &scene, const RaysData<FloatAD> &rays,
                                               const Bool &mask,
                                               const ReflectionTraceBuffers &native, bool trailing);

} // namespace mivo
