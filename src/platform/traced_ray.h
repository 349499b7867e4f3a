// The CPU side of Dr.Jit's LLVM ray-trace operation (`jit_llvm_ray_trace`):
// functions with the shape of Embree's rtcIntersectN / rtcOccludedN that the
// generated kernels call once per packet of the backend's vector width.
//
// Dr.Jit passes the pointer given as the operation's `scene`; here that is
// a snapshot (`traced_scene_snapshot`), which keeps the structure, and for an
// IAS every GAS it instances, alive and unchanged as it was when taken:
// while it exists, an update of a pinned structure puts another one (new, or
// a former version that nothing holds any more) under the same handle instead
// of changing it in place (a null scene traces nothing). On top of Embree the
// functions apply what OptiX adds: the visibility mask only against instances, the ray
// flags (terminate on first hit, face culling; any-hit and closest-hit
// programs do not exist in this form), and the hit's OptiX instance id and
// SBT index from the stand-in's tables. Closest-hit packets come back with
// Embree's ray-hit layout in which `instID` holds the OptiX instance id (0
// when a GAS is traced), `geomID` the hit's SBT index for SBT offset 0 and
// stride 1 (instance SBT offset + build-input index), `primID` the primitive
// index, and `u`, `v` the triangle barycentrics; misses hold -1 ids and zero
// barycentrics. Custom primitives report no hits (they need intersection
// programs, which only native launches run).
#pragma once

#include "platform/optix.h"

#include <cstdint>
#include <memory>

namespace mivo {

/// A snapshot of the structure `handle` names (see above), whose address is
/// the packet functions' scene; null when the handle names no live
/// structure. Dropping it unpins the structure.
std::shared_ptr<const void> traced_scene_snapshot(OptixTraversableHandle handle);

/// The function for packets of `width` lanes (4, 8 or 16), or null for other
/// widths; `shadow` selects the occlusion form.
void *traced_ray_function(uint32_t width, bool shadow);

} // namespace mivo
