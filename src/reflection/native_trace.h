// The native reflection trace shared by both flavours of
// Scene::trace_reflections: the chain record before the trace, the device
// buffers, the launch of the reflection-trace programs, the optional
// de-duplication and the helpers that cut and complete their arrays.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>
#include <mivo/reflection.h>

#include <cstdint>

namespace mivo {

class Scene;
class OptixLaunchPipeline;

/// `n` chains of `mb` slots before anything is traced: the members that the
/// export mode fills hold their empty values (counts 0, representatives -1,
/// t +inf, zero vectors, ids -1; the trailing members with `trailing`), each
/// its own array; the others keep their single-entry defaults.
template <typename Float>
ReflectionChainData<Float> empty_reflection_chain(size_t n, int32_t mb, int32_t mode,
                                                  bool trailing);

/// Fills `r` (an empty chain of one slot per ray) with the one bounce of
/// trace_bounces and, with `trailing`, the ray that leaves it, traced by
/// intersect(). Inside symbolic recordings it stands in for the native trace.
template <bool Detached>
void single_bounce_chain(const Scene &scene, const RaysT<Detached> &rays,
                         const ReflectionTraceOptions &options, const BoolT<Detached> &active,
                         bool trailing, ReflectionChainData<FloatT<Detached>> &r);

/// One call's device outputs. Members an export mode does not need stay
/// empty; slot arrays hold ray_count * max_bounces entries.
struct ReflectionTraceBuffers {
    int32_t max_bounces = 0;
    int32_t ray_count = 0;
    Int bounce_count, discovery_count, representative_ray_index; ///< per ray
    Int shape_ids, local_prim_ids, global_prim_ids;              ///< per slot
    Float t, bary_u, bary_v;                                     ///< per slot
    Array3f hit, normal, image;                                  ///< per slot
    Float trailing_t;                                            ///< per ray
    Int trailing_prim;
    Array3f trailing_dir, trailing_origin;
};

/// Fresh, uninitialised arrays for `n` rays of `mb` slots: the bounce counts
/// always; counts and representatives in FULL mode; shape ids with
/// `with_shape` in modes 0 and 1; local ids and t in modes 0 and 1; global
/// ids in MINIMAL mode; barycentrics, hits, normals and image sources in
/// FULL mode; the trailing ray with `trailing`.
ReflectionTraceBuffers alloc_reflection_trace_buffers(int32_t n, int32_t mb, int32_t mode,
                                                      bool trailing, bool with_shape);

/// Fills every present member but the bounce counts with its empty value
/// (discovery 0, representative and ids -1, distances +inf, vectors 0).
void clear_reflection_trace_buffers(ReflectionTraceBuffers &buffers);

/// Global triangle ids offsets[shape] + local where 0 <= shape < mesh count
/// (the offset table holds mesh count + 1 entries) and local >= 0; else -1.
Int resolve_global_prim_ids(const Int &local, const Int &shape, const Int &offsets);

/// The first `m` entries (empty for m = 0).
Int prefix_gather(const Int &x, uint32_t m);
Float prefix_gather(const Float &x, uint32_t m);

/// The reflection-trace pipeline of the scene, after the native branch's
/// checks of its structures; filled on first use.
const OptixLaunchPipeline &reflection_trace_pipeline(const Scene &scene);

/// One launch over `rays` (one entry per ray in every field) under `mask`,
/// then, with `options.deduplicate`, the de-duplication (ray_count becomes
/// the cluster count; the cut buffers hold no barycentrics). In FULL mode
/// the result also holds the discovery counts, the representatives and the
/// global triangle ids.
ReflectionTraceBuffers
trace_reflections_native(const Scene &scene, const OptixLaunchPipeline &pipeline,
                         const RaysData<Float> &rays, const Bool &mask, int32_t max_bounces,
                         const ReflectionTraceOptions &options, int32_t mode, bool trailing);

} // namespace mivo
