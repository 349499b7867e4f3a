// Scene::trace_bounces: specular bounces of a ray batch as lazy Dr.Jit
// arithmetic around the scene's own intersection, one record per bounce. It
// launches and evaluates nothing, so it also runs inside symbolic recordings.
#include <mivo/audit.h>
#include <mivo/require.h>
#include <mivo/scene.h>

#include "reflection/mirror.h"
#include "reflection/reflection_rays.h"

#include <string>

namespace mivo {

namespace {

/// The reflected ray starts this far along its direction from the hit.
constexpr float kOriginOffset = 1e-5f;

/// The shared entry checks of both flavours and both overloads.
void check_bounce_entry(const Scene &scene, int32_t max_bounces,
                        const ReflectionTraceOptions &options) {
    scene.require_current("Scene::trace_reflections");
    // A max_bounces of zero or less is refused before anything is sized, because the chain size
    // below is computed per bounce.
    require(max_bounces >= 1, trace_refusal("max_bounces must be positive."));
    require(!options.deduplicate,
            trace_refusal("deduplicate=true is not implemented with symbolic=true yet."));
}

} // namespace

template <bool Detached>
Scene::ReflectionTrace<Detached>
Scene::trace_bounces(const RaysT<Detached> &rays, int32_t max_bounces,
                     const ReflectionTraceOptions &options, BoolT<Detached> active) const {
    using F = FloatT<Detached>;
    using I = dr::int32_array_t<F>;
    using B = BoolT<Detached>;
    using V3 = dr::Array<F, 3>;

    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    check_bounce_entry(*this, max_bounces, options);
    const size_t n = reflection_ray_count(rays, active, max_bounces, false);
    // The memory check sizes full-export chains with a single buffer copy for n rays by
    // max_bounces bounces, so an oversized batch is refused before any array is allocated.
    require_chains_fit(trace_refusal(""), n, max_bounces,
                       reflection_chain_bytes(n, max_bounces, kReflectionExportFull, 1, n > 0));

    ReflectionTrace<Detached> r;
    r.max_bounces = max_bounces;
    r.ray_count = (int32_t) n;
    r.deduplicate_requested = options.deduplicate;
    // These placeholder values give the record its final shape, so the empty batch returned at the
    // next check is consistent with a non-empty one.
    r.bounce_count = dr::zeros<I>(n);
    r.discovery_count = dr::zeros<I>(n);
    r.representative_ray_index = dr::full<I>(-1, n);
    r.dedup_keep_mask = dr::zeros<B>(n);
    // With no rays, every array has zero width and `bounces` stays empty, which
    // single_bounce_chain relies on.
    if (n == 0)
        return r;
    r.bounces.reserve((size_t) max_bounces);

    const F inf = dr::full<F>(dr::Infinity<float>, n);
    const I none = dr::full<I>(-1, n);
    const V3 zero = dr::zeros<V3>(n);
    // Lanes that are inactive or whose ray is not finite start dead, so they are never
    // intersected.
    Bool alive = finite_ray_mask<Detached>(rays, active);
    RaysT<Detached> ray = rays;
    V3 source = rays.o;
    I bounce_count = dr::zeros<I>(n);
    for (int32_t b = 0; b < max_bounces; ++b) {
        // Only live lanes are traced. A lane that missed on an earlier bounce is passed with a
        // false mask.
        const Intersection<Detached> h = intersect<Detached>(ray, B(alive), RayFlags::Geometric);
        // A hit needs a live lane and a non-negative primitive id. The id is detached, so the mask
        // carries no gradient.
        const Bool hit = alive && dr::detach<false>(h.prim_id) >= 0;
        const B hit_f(hit);
        // The hit normal is oriented against the incoming direction. This oriented normal is both
        // the mirror plane and the normal stored below.
        const V3 m = mirror::against(h.geo_n, ray.d);
        // The current source is mirrored through the plane at the hit, so the images compose. For
        // example, an origin at (0,0,2) reflected in the plane z=0 gives (0,0,-2), and the next
        // bounce mirrors that image again.
        const V3 image = mirror::image_point(source, h.p, m);

        ReflectionBounceData<F> bounce;
        // Misses get t = infinity, zero vectors and -1 ids, so every bounce entry has width n no
        // matter how many lanes are still alive.
        bounce.t = dr::select(hit_f, h.t, inf);
        bounce.hit_points = dr::select(hit_f, h.p, zero);
        bounce.geo_normals = dr::select(hit_f, m, zero);
        bounce.image_sources = dr::select(hit_f, image, zero);
        // Plane points and normals repeat the hit point and the oriented normal, because a
        // specular bounce reflects on the tangent plane at the hit.
        bounce.plane_points = bounce.hit_points;
        bounce.plane_normals = bounce.geo_normals;
        bounce.shape_ids = dr::select(hit_f, h.shape_id, none);
        bounce.prim_ids = dr::select(hit_f, h.prim_id, none);
        bounce.local_prim_ids = dr::select(hit_f, h.local_prim_id, none);
        bounce.global_prim_ids = dr::select(hit_f, h.global_prim_id, none);
        r.bounces.push_back(std::move(bounce));
        // A lane stops at its first miss, so its count is also the index of its first empty bounce
        // entry.
        bounce_count = dr::select(hit_f, bounce_count + 1, bounce_count);

        // Later bounces are never limited by the tmax the ray started with.
        const V3 d = mirror::reflect_direction(ray.d, m);
        // The new origin moves 1e-5 along the reflected direction so that the next intersection
        // does not find the same surface at t close to 0.
        ray.o = dr::select(hit_f, h.p + kOriginOffset * d, ray.o);
        ray.d = dr::select(hit_f, d, ray.d);
        ray.tmax = dr::select(hit_f, inf, ray.tmax);
        // The source advances to the new image only on lanes that hit, so each later bounce
        // mirrors the image of the previous one.
        source = dr::select(hit_f, image, source);
        // A lane that misses stays dead for all remaining bounces, even though its ray is left
        // unchanged.
        alive = hit;
    }
    // No merging happens here: each lane with a bounce is its own single discovery and its own
    // representative. For example, lane 3 with two bounces gets discovery_count 1 and
    // representative 3, while a lane without bounces gets 0 and -1.
    const B keep = bounce_count > 0;
    r.bounce_count = bounce_count;
    r.dedup_keep_mask = keep;
    r.discovery_count = dr::select(keep, I(1), I(0));
    r.representative_ray_index = dr::select(keep, dr::arange<I>(n), none);
    return r;
}

template <bool Detached>
Scene::ReflectionTrace<Detached> Scene::trace_bounces(const RaysT<Detached> &rays,
                                                      int32_t max_bounces,
                                                      BoolT<Detached> active) const {
    // This overload forwards with default-constructed options, so it passes through the same entry
    // checks.
    return trace_bounces<Detached>(rays, max_bounces, ReflectionTraceOptions(), active);
}

#define MIVO_INSTANTIATE_BOUNCES(D)                                                                \
    template Scene::ReflectionTrace<D> Scene::trace_bounces<D>(                                    \
        const RaysT<D> &, int32_t, const ReflectionTraceOptions &, BoolT<D>) const;                \
    template Scene::ReflectionTrace<D> Scene::trace_bounces<D>(const RaysT<D> &, int32_t,          \
                                                               BoolT<D>) const;
// Both overloads are instantiated for each flavour that MIVO_INSTANTIATE_FLAVOURS expands, so the
// template definitions can stay in this source file.
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_BOUNCES)

} // namespace mivo
