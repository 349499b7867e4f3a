// Scene::trace_reflections in both flavours: the entry checks, the one-bounce
// chain built from trace_bounces inside symbolic recordings, and the native
// trace, whose chains the differentiable flavour re-evaluates.
#include <mivo/audit.h>
#include <mivo/require.h>
#include <mivo/scene.h>

#include "reflection/chain_reevaluation.h"
#include "reflection/mirror.h"
#include "reflection/native_trace.h"
#include "reflection/reflection_rays.h"

#include <string>

namespace mivo {

namespace {

/// The reflected ray starts this far along its direction from the hit.
constexpr float kOriginOffset = 1e-5f;

/// The entry checks of both flavours, in their order; returns the ray count.
template <typename Rays, typename Mask>
size_t check_trace_entry(const Scene &scene, const Rays &rays, const Mask &active,
                         int32_t max_bounces, const ReflectionTraceOptions &options) {
    scene.require_current("Scene::trace_reflections");
    require(max_bounces >= 1, trace_refusal("max_bounces must be positive."));
    // The unsigned cast makes any negative mode fail the same comparison as a mode above
    // kReflectionExportCountOnly.
    require((uint32_t) options.export_mode <= (uint32_t) kReflectionExportCountOnly,
            trace_refusal("invalid reflection export mode."));
    // De-duplication results are exported only in full mode, so any other mode combined with
    // deduplicate is refused.
    require(!options.deduplicate || options.export_mode == kReflectionExportFull,
            trace_refusal("deduplicate requires full export mode."));
    return reflection_ray_count(rays, active, max_bounces, true);
}

/// The detached chain from the native trace's buffers, by export mode.
void assemble_chain(ReflectionChainData<Float> &r, const ReflectionTraceBuffers &b, int32_t mode,
                    bool trailing) {
    r.ray_count = b.ray_count;
    // The counts are copied in every mode, and the rest depends on the mode.
    r.bounce_count = b.bounce_count;
    // Only full mode exports discovery data and geometry. The plane points and normals share the
    // hit and normal buffers.
    if (mode == kReflectionExportFull) {
        r.discovery_count = b.discovery_count;
        r.representative_ray_index = b.representative_ray_index;
        r.hit_points = r.plane_points = b.hit;
        r.geo_normals = r.plane_normals = b.normal;
        r.image_sources = b.image;
        r.shape_ids = b.shape_ids;
    }
    // Lower-numbered modes export more: every mode at or below kReflectionExportMinimal gets the
    // distances and the id arrays.
    if (mode <= kReflectionExportMinimal) {
        r.t = b.t;
        // Both prim_ids and local_prim_ids take the native local ids, whereas trace_bounces fills
        // them from separate intersection fields.
        r.prim_ids = r.local_prim_ids = b.local_prim_ids;
        r.global_prim_ids = b.global_prim_ids;
    }
    if (trailing) {
        r.trailing_t = b.trailing_t;
        r.trailing_prim = b.trailing_prim;
        r.trailing_dir = b.trailing_dir;
        r.trailing_origin = b.trailing_origin;
    }
}

} // namespace

// This is the symbolic path: trace_bounces runs one bounce, its record is copied into the chain,
// and the leaving ray is optionally traced once more. None of these steps launches a native trace.
template <bool Detached>
void single_bounce_chain(const Scene &scene, const RaysT<Detached> &rays,
                         const ReflectionTraceOptions &options, const BoolT<Detached> &active,
                         bool trailing, Scene::ReflectionChain<Detached> &r) {
    using F = FloatT<Detached>;
    using I = dr::int32_array_t<F>;
    using B = BoolT<Detached>;
    using V3 = dr::Array<F, 3>;

    Scene::ReflectionTrace<Detached> trace =
        scene.trace_bounces<Detached>(rays, 1, options, active);
    r.bounce_count = trace.bounce_count;
    r.discovery_count = trace.discovery_count;
    r.representative_ray_index = trace.representative_ray_index;
    // With zero rays, trace_bounces returns no bounce entry, so the chain keeps its empty arrays.
    if (trace.bounces.empty())
        return;
    const ReflectionBounceData<F> &bounce = trace.bounces.front();
    r.t = bounce.t;
    r.hit_points = bounce.hit_points;
    r.geo_normals = bounce.geo_normals;
    r.image_sources = bounce.image_sources;
    r.plane_points = bounce.plane_points;
    r.plane_normals = bounce.plane_normals;
    r.shape_ids = bounce.shape_ids;
    r.prim_ids = bounce.prim_ids;
    r.local_prim_ids = bounce.local_prim_ids;
    r.global_prim_ids = bounce.global_prim_ids;
    if (!trailing)
        return;

    const size_t n = (size_t) r.ray_count;
    // Only lanes that got their one bounce trace a leaving ray. The mask is detached, so it
    // carries no gradient.
    const Bool has = dr::detach<false>(trace.bounce_count) > 0;
    const B has_f(has);
    // Misses have zero normals, but those lanes are masked off in the intersection and replaced by
    // the selects below.
    const V3 d = mirror::reflect_direction(rays.d, bounce.geo_normals);
    const V3 o = bounce.hit_points + kOriginOffset * d;
    const RaysT<Detached> leaving(o, d);
    const Scene::Intersection<Detached> h =
        scene.intersect<Detached>(leaving, has_f, RayFlags::Geometric);
    // A trailing hit needs both a bounce and a non-negative primitive id on the leaving ray.
    const B hit(has && dr::detach<false>(h.prim_id) >= 0);
    r.trailing_t = dr::select(hit, h.t, dr::full<F>(dr::Infinity<float>, n));
    r.trailing_prim = dr::select(hit, h.global_prim_id, dr::full<I>(-1, n));
    // Lanes without a bounce get zero direction and origin, infinite trailing_t and -1 for
    // trailing_prim.
    r.trailing_dir = dr::select(has_f, d, dr::zeros<V3>(n));
    r.trailing_origin = dr::select(has_f, o, dr::zeros<V3>(n));
}

#define MIVO_SINGLE_BOUNCE_CHAIN(D)                                                                \
    template void single_bounce_chain<D>(const Scene &, const RaysT<D> &,                          \
                                         const ReflectionTraceOptions &, const BoolT<D> &, bool,   \
                                         Scene::ReflectionChain<D> &);
MIVO_INSTANTIATE_FLAVOURS(MIVO_SINGLE_BOUNCE_CHAIN)

template <bool Detached>
Scene::ReflectionChain<Detached>
Scene::trace_reflections(const RaysT<Detached> &rays, int32_t max_bounces,
                         const ReflectionTraceOptions &options, BoolT<Detached> active) const {
    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    const size_t n = check_trace_entry(*this, rays, active, max_bounces, options);
    // The differentiable flavour always traces in FULL mode, and its
    // trailing ray follows return_trailing alone.
    const int32_t mode = Detached ? options.export_mode : kReflectionExportFull;
    // In the detached flavour, count-only mode drops the trailing ray even when it is requested.
    const bool trailing =
        options.return_trailing && (!Detached || mode != kReflectionExportCountOnly);
    // De-duplication fills a second buffer set, and so does the
    // differentiable re-evaluation of the native chains.
    const uint64_t copies = Detached && !options.deduplicate ? 1 : 2;
    require_chains_fit(trace_refusal(""), n, max_bounces,
                       reflection_chain_bytes(n, max_bounces, mode, copies, false));
    // The empty chain is built before the branches, so every early return below has correctly
    // shaped arrays.
    ReflectionChain<Detached> r =
        empty_reflection_chain<FloatT<Detached>>(n, max_bounces, mode, trailing);
    if (n == 0)
        return r;
    // Inside a symbolic recording nothing may be launched or evaluated, so only the one-bounce
    // lazy path is allowed.
    if (jit_flag(JitFlag::SymbolicScope)) {
        require(!options.deduplicate,
                trace_refusal("symbolic recording does not support deduplicate=true yet."));
        require(max_bounces == 1,
                trace_refusal("symbolic recording currently supports max_bounces=1 only."));
        single_bounce_chain<Detached>(*this, rays, options, active, trailing, r);
        return r;
    }
    const OptixLaunchPipeline &pipeline = reflection_trace_pipeline(*this);
    const Bool mask = finite_ray_mask<Detached>(rays, active);
    // When no ray is both finite and active, the empty chain is returned without a native launch.
    if (!dr::any(mask))
        return r;
    // The native trace sees only detached copies. The differentiable flavour gets its gradients
    // back from reevaluate_chains, which takes the original rays and the mask.
    const RaysData<Float> detached(dr::detach<false>(rays.o), dr::detach<false>(rays.d),
                                   dr::detach<false>(rays.tmax));
    const ReflectionTraceBuffers native = trace_reflections_native(
        *this, pipeline, detached, mask, max_bounces, options, mode, trailing);
    // if constexpr compiles assemble_chain, which fills a detached chain, only for the detached
    // flavour.
    if constexpr (Detached)
        assemble_chain(r, native, mode, trailing);
    else
        r = reevaluate_chains(*this, rays, mask, native, trailing);
    return r;
}

template <bool Detached>
Scene::ReflectionChain<Detached> Scene::trace_reflections(const RaysT<Detached> &rays,
                                                          int32_t max_bounces,
                                                          BoolT<Detached> active) const {
    // This overload forwards with default-constructed options, so it passes through the same entry
    // checks and sizing.
    return trace_reflections<Detached>(rays, max_bounces, ReflectionTraceOptions(), active);
}

#define MIVO_INSTANTIATE_TRACE(D)                                                                  \
    template Scene::ReflectionChain<D> Scene::trace_reflections<D>(                                \
        const RaysT<D> &, int32_t, const ReflectionTraceOptions &, BoolT<D>) const;                \
    template Scene::ReflectionChain<D> Scene::trace_reflections<D>(const RaysT<D> &, int32_t,      \
                                                                   BoolT<D>) const;
// Both trace_reflections overloads are instantiated for each flavour that
// MIVO_INSTANTIATE_FLAVOURS expands.
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_TRACE)

} // namespace mivo
