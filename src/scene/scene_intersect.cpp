// Ray intersection and shadow tests of a mesh scene, in both flavours.
#include <mivo/require.h>
#include <mivo/scene.h>

#include "launch/ray_trace.h"
#include "programs/split_trace.h"
#include "scene/scene_optix.h"

#include <algorithm>
#include <string>

namespace mivo {

namespace {

// Start of every traced interval. A lane whose tmax lies below it is traced as inactive, so a ray
// with tmax 0.0005 reports no hit.
constexpr float kRayTmin = 0.001f;
/// Distance traced in place of an unlimited tmax.
constexpr float kUnlimitedTmax = 1e8f;
constexpr unsigned kIntersectFlags = 9; // disable any-hit, disable closest-hit
constexpr unsigned kShadowFlags = 13;   // ... and terminate on the first hit

/// Width of a batch of rays: every component of the origin, the direction,
/// tmax and the mask must hold that many lanes or a single one. An empty
/// origin makes an empty batch.
template <typename Rays, typename Mask>
size_t ray_batch_width(const Rays &rays, const Mask &active, const char *method) {
    // Every width must equal n or 1. Origins of 1000 lanes with a scalar tmax and mask give n =
    // 1000, while 1000 origins against 500 directions fail the check below.
    const size_t widths[] = { dr::width(rays.o.x()), dr::width(rays.o.y()), dr::width(rays.o.z()),
                              dr::width(rays.d.x()), dr::width(rays.d.y()), dr::width(rays.d.z()),
                              dr::width(rays.tmax),  dr::width(active) };
    // With an empty x origin, n is 0 whatever the other widths are, so the loop below then accepts
    // only widths 0 and 1.
    const size_t n = widths[0] == 0 ? 0 : *std::max_element(std::begin(widths), std::end(widths));
    for (size_t w : widths)
        require(w == n || w == 1,
                std::string(method) +
                    "(): ray origin, direction, tmax and mask must have the same width (or "
                    "width 1).");
    return n;
}

/// The detached rays of a trace. A tmax below tmin (negative, -inf) leaves an
/// empty interval and NaN none: such lanes are inactive (no hit, no
/// blocker); +inf is traced to 1e8.
template <typename Rays, typename Mask>
TracedRays traced_rays(const Rays &rays, const Mask &active, unsigned flags) {
    // The interval is taken from detached values, so the trace itself carries no gradient.
    Float tmax = dr::detach<false>(rays.tmax);
    // NaN and -inf both compare false here, which is how they become inactive lanes.
    Bool defined = tmax >= kRayTmin;
    return TracedRays{ dr::detach<false>(rays.o),
                       dr::detach<false>(rays.d),
                       Float(kRayTmin),
                       dr::select(dr::isinf(tmax), kUnlimitedTmax, tmax),
                       UInt(kVisibleAll),
                       UInt(flags),
                       dr::detach<false>(active) && defined };
}

template <typename T>
T dot3(const dr::Array<T, 3> &a, const dr::Array<T, 3> &b) {
    // Starts from x*x and adds the y and z products with fused multiply-adds.
    return dr::fmadd(a.z(), b.z(), dr::fmadd(a.y(), b.y(), a.x() * b.x()));
}

template <typename T>
dr::Array<T, 3> cross3(const dr::Array<T, 3> &a, const dr::Array<T, 3> &b) {
    // Each component is one fused multiply-add minus a rounded product, e.g. x = a.y*b.z -
    // a.z*b.y.
    return { dr::fmadd(a.y(), b.z(), -(a.z() * b.y())), dr::fmadd(a.z(), b.x(), -(a.x() * b.z())),
             dr::fmadd(a.x(), b.y(), -(a.y() * b.x())) };
}

} // namespace

// Misses get t = +inf and ids of -1, while u and v pass through unmasked. The caller's mask is
// overwritten with the hit mask, which TraceSelection reads back as its hit lanes.
template <bool Detached>
OptixIntersection OptixScene::intersect(const RaysT<Detached> &rays,
                                        BoolT<Detached> &active) const {
    TracedHits h = trace_rays(ias_handle(), traced_rays(rays, active, kIntersectFlags));
    OptixIntersection r;
    r.t = dr::select(h.valid, h.t, dr::Infinity<float>);
    r.u = h.u;
    r.v = h.v;
    r.prim_index = dr::select(h.valid, Int(h.prim_index), -1);
    r.instance_id = dr::select(h.valid, Int(h.instance_id), -1);
    active = BoolT<Detached>(h.valid);
    return r;
}

// The returned mask is true where the shadow ray found a blocker within its interval.
template <bool Detached>
BoolT<Detached> OptixScene::shadow_test(const RaysT<Detached> &rays, BoolT<Detached> active) const {
    return BoolT<Detached>(
        trace_shadow_rays(ias_handle(), traced_rays(rays, active, kShadowFlags)));
}

// Explicit instantiations of both OptixScene tracing methods for a flavour D, applied by
// MIVO_INSTANTIATE_FLAVOURS.
#define MIVO_OPTIX_INTERSECT(D)                                                                    \
    template OptixIntersection OptixScene::intersect<D>(const RaysT<D> &, BoolT<D> &) const;       \
    template BoolT<D> OptixScene::shadow_test<D>(const RaysT<D> &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_OPTIX_INTERSECT)

bool Scene::traces_split() const {
    // Symbolic recordings trace the main structure alone.
    return m_optix_split_active && !jit_flag(JitFlag::SymbolicScope);
}

/// The nearest hit over the scene's structures and the mask of rays that hit.
template <bool Detached>
struct Scene::TraceSelection {
    // Record of the chosen hit. In the split case, each lane takes every field from the same
    // structure.
    OptixIntersection hit_record;
    // Detached mask of the lanes that hit in either structure.
    Bool hit;

    TraceSelection(const Scene &scene, const RaysT<Detached> &rays, const BoolT<Detached> &active) {
        if (!scene.traces_split()) {
            BoolT<Detached> a = active;
            hit_record = scene.m_optix_scene->intersect<Detached>(rays, a);
            hit = dr::detach<false>(a);
            return;
        }
        // Separate mask copies are needed, since each intersect call overwrites its mask with its
        // own hit lanes.
        BoolT<Detached> a_s = active, a_d = active;
        OptixIntersection hs = scene.m_static_optix_scene->intersect<Detached>(rays, a_s);
        OptixIntersection hd = scene.m_dynamic_optix_scene->intersect<Detached>(rays, a_d);
        Bool s = dr::detach<false>(a_s), d = dr::detach<false>(a_d);
        // secondary_wins sees both hit masks and distances and marks the lanes that take the
        // dynamic record. All five fields below follow that one mask, so a record never mixes two
        // hits.
        Bool take_dynamic = secondary_wins(s, hs.t, d, hd.t);
        hit_record.t = dr::select(take_dynamic, hd.t, hs.t);
        hit_record.u = dr::select(take_dynamic, hd.u, hs.u);
        hit_record.v = dr::select(take_dynamic, hd.v, hs.v);
        hit_record.instance_id = dr::select(take_dynamic, hd.instance_id, hs.instance_id);
        hit_record.prim_index = dr::select(take_dynamic, hd.prim_index, hs.prim_index);
        // A lane counts as hit when either structure hit, whichever record was taken.
        hit = s || d;
    }
};

template <bool Detached>
typename Scene::Intersection<Detached>
Scene::intersect(const RaysT<Detached> &rays, BoolT<Detached> active, RayFlags flags) const {
    using F = FloatT<Detached>;
    using I = dr::int32_array_t<F>;
    using B = BoolT<Detached>;
    using UI = dr::uint32_array_t<F>;
    using V2 = dr::Array<F, 2>;
    using V3 = dr::Array<F, 3>;

    require_current("Scene::intersect");
    // An empty batch returns a default Intersection before any table is fetched or any ray traced;
    // mismatched widths fail here.
    const size_t n = ray_batch_width(rays, active, "Scene::intersect");
    if (n == 0)
        return Intersection<Detached>();
    const bool want_geometric = has_flag(flags, RayFlags::Geometric);
    const bool want_shading = has_flag(flags, RayFlags::ShadingN);
    // UV is dropped when no mesh carries texture coordinates, leaving r.uv at zero.
    const bool want_uv = has_flag(flags, RayFlags::UV) && m_any_uv;
    // The differentiable flavour re-evaluates the hits on the triangles.
    TableColumns columns =
        Detached ? TableColumns::none : TableColumns::p0 | TableColumns::e1 | TableColumns::e2;
    // Face normals are gathered for shading too, because flat faces and degenerate interpolations
    // fall back to them.
    if (want_geometric || want_shading)
        columns = columns | TableColumns::face_normal;
    // Corner normals are needed only when some faces interpolate. With FaceShading::all, every
    // shading normal is the face normal.
    if (want_shading && m_face_shading != FaceShading::all)
        columns = columns | TableColumns::corner_normals;
    if (want_uv)
        columns = columns | TableColumns::uv;
    // The detached flavour reads the detached tables, the differentiable one
    // the differentiable tables.
    const auto &info = [&]() -> const TriangleInfoData<F> & {
        if constexpr (Detached)
            return global_triangle_info_detached(columns);
        else
            return global_triangle_info(columns);
    }();
    TraceSelection<Detached> trace(*this, rays, active);
    const OptixIntersection &h = trace.hit_record;
    const Bool &hit = trace.hit;

    // Global triangle index is the mesh-local primitive plus the face offset of the hit instance's
    // mesh. For example, primitive 7 of a mesh whose offset is 500 reads row 507. The gather is
    // masked by hit, as misses carry instance id -1.
    const Int global =
        h.prim_index + dr::gather<Int>(m_mesh_face_offsets, UInt(h.instance_id), hit);
    const UI index(global);
    const B hit_f(hit);

    // Barycentrics and distance: the trace's, in both flavours. The
    // differentiable one attaches to them the derivatives of their
    // re-evaluation on differentiable data, which only a gradient pass
    // computes. A ray in the plane of its triangle (det = 0) has no such
    // derivative and passes none.
    F u = F(h.u), v = F(h.v), t = F(h.t);
    // Möller–Trumbore on the gathered triangle, with s = o - p0: det = e1·(d×e2), u =
    // s·(d×e2)/det, v = d·(s×e1)/det and t = e2·(s×e1)/det. replace_grad keeps the trace's values
    // and takes only the derivatives of these expressions.
    if constexpr (!Detached) {
        const V3 p0 = dr::gather<V3>(info.p0, index, hit_f),
                 e1 = dr::gather<V3>(info.e1, index, hit_f),
                 e2 = dr::gather<V3>(info.e2, index, hit_f);
        const V3 pvec = cross3(rays.d, e2);
        const F det = dot3(e1, pvec);
        // det is tested detached, so the guard depends on its value alone. Zero lanes divide by 1
        // and are then given 0, whose gradient is zero.
        const B ok = B(dr::detach<false>(det) != 0.f);
        const F inv = 1.f / dr::select(ok, det, 1.f);
        const V3 s = rays.o - p0;
        const V3 qv = cross3(s, e1);
        u = dr::replace_grad(u, dr::select(ok, inv * dot3(s, pvec), 0.f));
        v = dr::replace_grad(v, dr::select(ok, inv * dot3(rays.d, qv), 0.f));
        t = dr::replace_grad(t, dr::select(ok, inv * dot3(e2, qv), 0.f));
    }

    const Float t_detached = dr::detach<false>(t);
    // Re-checks t against the caller's tmax, which the trace replaced by 1e8 when it was infinite.
    // abs(t) < inf also drops NaN distances, so a lane that hit can still end up a miss here.
    const Bool valid = hit && dr::abs(t_detached) < dr::Infinity<float> &&
                       t_detached < dr::detach<false>(rays.tmax);
    const B valid_f(valid);
    // Invalid lanes use u = v = 0, so the interpolations below never combine stale values.
    const F us = dr::select(valid_f, u, 0.f), vs = dr::select(valid_f, v, 0.f);

    Intersection<Detached> r;
    // The fill value has width n, so a batch of misses still has full-width results.
    r.t = dr::select(valid_f, t, dr::full<F>(dr::Infinity<float>, n));
    // p = o + t·d. The inner select keeps the t = +inf of misses out of the product, which would
    // otherwise give inf or NaN before the outer select.
    r.p = dr::select(valid_f, dr::fmadd(rays.d, dr::select(valid_f, t, 0.f), rays.o), V3(0.f));
    // These are the weights (1-u-v, u, v) of the three corners: u = 0.2 and v = 0.3 give (0.5,
    // 0.2, 0.3).
    r.barycentric = dr::select(valid_f, V3((1.f - us) - vs, us, vs), V3(0.f));
    r.shape_id = dr::select(valid_f, I(h.instance_id), I(-1));
    r.prim_id = dr::select(valid_f, I(h.prim_index), I(-1));
    // Primitive ids are per mesh, so the local id equals prim_id; global_prim_id holds the table
    // row.
    r.local_prim_id = r.prim_id;
    r.global_prim_id = dr::select(valid_f, I(global), I(-1));
    // Normals and uv start at zero, which misses and unrequested outputs keep.
    r.n = r.geo_n = dr::zeros<V3>(n);
    r.uv = dr::zeros<V2>(n);

    if (want_geometric || want_shading) {
        const V3 fn = dr::gather<V3>(info.face_normal, index, valid_f);
        if (want_geometric)
            r.geo_n = dr::select(valid_f, fn, r.geo_n);
        if (want_shading && m_face_shading == FaceShading::all) {
            r.n = dr::select(valid_f, fn, r.n);
        } else if (want_shading) {
            const auto &flat_table = [&]() -> const B & {
                if constexpr (Detached)
                    return m_global_use_face_normals_detached;
                else
                    return m_global_use_face_normals;
            }();
            const V3 n0 = dr::gather<V3>(info.n0, index, valid_f),
                     n1 = dr::gather<V3>(info.n1, index, valid_f),
                     n2 = dr::gather<V3>(info.n2, index, valid_f);
            // FaceShading::some reads each face's flag; any other mode reaching this branch
            // interpolates every face.
            const B flat = m_face_shading == FaceShading::some
                               ? dr::gather<B>(flat_table, index, valid_f)
                               : B(false);
            // n0 + u(n1-n0) + v(n2-n0), the barycentric blend of the three corner normals.
            const V3 ni = dr::fmadd(n1 - n0, us, dr::fmadd(n2 - n0, vs, n0));
            const F len2 = dot3(ni, ni);
            // An interpolation that cancels has no direction: use the face normal.
            const B degenerate = B(!(dr::detach<false>(len2) > 0.f));
            // Degenerate lanes take rsqrt(1), so no infinity reaches the result, which then
            // selects the face normal instead.
            const V3 shading = ni * dr::rsqrt(dr::select(degenerate, 1.f, len2));
            r.n = dr::select(valid_f, dr::select(flat || degenerate, fn, shading), r.n);
        }
    }
    // Without texture coordinates in the scene, every face has (0, 0) corners.
    if (want_uv) {
        const auto &uv_table = [&]() -> const std::array<V2, 3> & {
            if constexpr (Detached)
                return m_global_triangle_uv_detached;
            else
                return m_global_triangle_uv;
        }();
        const V2 uv0 = dr::gather<V2>(uv_table[0], index, valid_f),
                 uv1 = dr::gather<V2>(uv_table[1], index, valid_f),
                 uv2 = dr::gather<V2>(uv_table[2], index, valid_f);
        // Same barycentric blend as the normals, taken from the three corner coordinates.
        r.uv = dr::select(valid_f, dr::fmadd(uv1 - uv0, us, dr::fmadd(uv2 - uv0, vs, uv0)), r.uv);
    }
    return r;
}

// In split mode the result is the union of blockers of both structures. No nearest-hit choice is
// needed, since any blocker suffices.
template <bool Detached>
BoolT<Detached> Scene::shadow_test(const RaysT<Detached> &rays, BoolT<Detached> active) const {
    require_current("Scene::shadow_test");
    if (ray_batch_width(rays, active, "Scene::shadow_test") == 0)
        return BoolT<Detached>();
    if (!traces_split())
        return m_optix_scene->shadow_test<Detached>(rays, active);
    BoolT<Detached> blocked = m_static_optix_scene->shadow_test<Detached>(rays, active);
    return blocked || m_dynamic_optix_scene->shadow_test<Detached>(rays, active);
}

// Explicit instantiations of Scene::intersect and Scene::shadow_test for a flavour D.
#define MIVO_INTERSECT(D)                                                                          \
    template Scene::Intersection<D> Scene::intersect<D>(const RaysT<D> &, BoolT<D>, RayFlags)      \
        const;                                                                                     \
    template BoolT<D> Scene::shadow_test<D>(const RaysT<D> &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_INTERSECT)

} // namespace mivo
