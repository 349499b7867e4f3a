// Re-evaluation of natively traced reflection chains with derivatives: each
// recorded reflection is intersected again with the plane of its triangle,
// using the differentiable rays and triangle data, bounce by bounce.
#include "reflection/chain_reevaluation.h"

#include <mivo/scene.h>

#include "reflection/mirror.h"
#include "reflection/reflection_rays.h"

#include <utility>

namespace mivo {

namespace {

/// The reflected ray starts this far along its direction from the hit.
constexpr float kOriginOffset = 1e-5f;

using UIntAD = Diff::UInt;

/// Rows `rows` of a ray field; a single-entry field stands for every ray.
FloatAD gather_rows(const FloatAD &x, const UIntAD &rows) {
    return dr::width(x) == 1 ? x : dr::gather<FloatAD>(x, rows);
}

Array3fAD gather_rows(const Array3fAD &v, const UIntAD &rows) {
    return { gather_rows(v.x(), rows), gather_rows(v.y(), rows), gather_rows(v.z(), rows) };
}

/// The differentiable state of every chain between two bounces.
struct ChainRay {
    RaysData<FloatAD> ray;
    Array3fAD source; ///< image of the ray's origin after the bounces so far
    Bool alive;
};

/// The chain slots that the bounces write, as differentiable arrays.
struct ChainSlots {
    FloatAD t;
    Array3fAD hit_points, geo_normals, image_sources;
};

/// Re-evaluates bounce `b` of every chain and advances the state; returns
/// false when no chain has a slot at this bounce.
bool reevaluate_bounce(const TriangleInfoData<FloatAD> &triangles, const Int &offsets,
                       const ReflectionTraceBuffers &native, int32_t b, ChainRay &c,
                       ChainSlots &slots) {
    const uint32_t mb = (uint32_t) native.max_bounces;
    const UInt index = dr::arange<UInt>((size_t) native.ray_count) * mb + (uint32_t) b;
    const Int shape = dr::gather<Int>(native.shape_ids, index, c.alive);
    const Int local = dr::gather<Int>(native.local_prim_ids, index, c.alive);
    const Bool valid = c.alive && shape >= 0 && local >= 0;
    if (!dr::any(valid))
        return false;
    const UIntAD g(dr::gather<Int>(offsets, UInt(shape), valid) + local);
    const BoolAD valid_ad(valid);
    const Array3fAD p0 = dr::gather<Array3fAD>(triangles.p0, g, valid_ad),
                    e1 = dr::gather<Array3fAD>(triangles.e1, g, valid_ad),
                    e2 = dr::gather<Array3fAD>(triangles.e2, g, valid_ad),
                    f = dr::gather<Array3fAD>(triangles.face_normal, g, valid_ad);

    // Distance to the plane of the recorded triangle (barycentrics not tested).
    const Array3fAD &o = c.ray.o, &d = c.ray.d;
    const FloatAD inf = dr::full<FloatAD>(dr::Infinity<float>, dr::width(valid));
    const Array3fAD pvec = dr::cross(d, e2);
    const FloatAD det = mirror::dot(e1, pvec);
    const BoolAD ok(dr::detach<false>(det) != 0.f);
    const FloatAD inv = 1.f / dr::select(ok, det, 1.f);
    const Array3fAD qvec = dr::cross(o - p0, e1);
    const FloatAD t = dr::select(ok, mirror::dot(e2, qvec) * inv, inf);
    const Float t_value = dr::detach<false>(t);
    const Bool reached =
        valid && dr::abs(t_value) < dr::Infinity<float> && t_value < dr::detach<false>(c.ray.tmax);
    const BoolAD reached_ad(reached);
    const FloatAD t_k = dr::select(reached_ad, t, inf);

    Array3fAD n = dr::select(valid_ad, f, Array3fAD(0.f, 0.f, 1.f));
    n = n * dr::rsqrt(mirror::dot(n, n));
    const Array3fAD m = mirror::against(n, d);
    const Array3fAD p = o + d * dr::select(reached_ad, t_k, 0.f);
    const Array3fAD image = mirror::image_point(c.source, p, m);

    const UIntAD slot(index);
    dr::scatter(slots.t, t_k, slot, reached_ad);
    dr::scatter(slots.hit_points, p, slot, reached_ad);
    dr::scatter(slots.geo_normals, m, slot, reached_ad);
    dr::scatter(slots.image_sources, image, slot, reached_ad);

    const Array3fAD reflected = mirror::reflect_direction(d, m);
    c.ray.o = dr::select(reached_ad, p + kOriginOffset * reflected, o);
    c.ray.d = dr::select(reached_ad, reflected, d);
    c.ray.tmax = dr::select(reached_ad, inf, c.ray.tmax);
    c.source = dr::select(reached_ad, image, c.source);
    c.alive = reached;
    return true;
}

} // namespace

ReflectionChainData<FloatAD> reevaluate_chains(const Scene &scene, const RaysData<FloatAD> &rays,
                                               const Bool &mask,
                                               const ReflectionTraceBuffers &native,
                                               bool trailing) {
    ReflectionChainData<FloatAD> r = empty_reflection_chain<FloatAD>(
        (size_t) native.ray_count, native.max_bounces, kReflectionExportFull, true);
    r.bounce_count = IntAD(native.bounce_count);
    r.discovery_count = IntAD(native.discovery_count);
    r.representative_ray_index = IntAD(native.representative_ray_index);
    r.shape_ids = IntAD(native.shape_ids);
    r.prim_ids = r.local_prim_ids = IntAD(native.local_prim_ids);
    r.global_prim_ids = IntAD(native.global_prim_ids);
    // Without a trailing ray the trace produced none: these are empty.
    r.trailing_t = FloatAD(native.trailing_t);
    r.trailing_prim = IntAD(native.trailing_prim);
    r.trailing_dir = Array3fAD(native.trailing_dir);
    r.trailing_origin = Array3fAD(native.trailing_origin);
    if (native.ray_count == 0)
        return r;

    const UIntAD rep(native.representative_ray_index);
    ChainRay c{ RaysData<FloatAD>(gather_rows(rays.o, rep), gather_rows(rays.d, rep),
                                  unbounded_unless_finite(gather_rows(rays.tmax, rep))),
                {},
                dr::gather<Bool>(mask, UInt(native.representative_ray_index)) };
    c.source = c.ray.o;
    ChainSlots slots{ std::move(r.t), std::move(r.hit_points), std::move(r.geo_normals),
                      std::move(r.image_sources) };
    // The tables are held here, so later scene updates do not reach the result.
    const TriangleInfoData<FloatAD> triangles =
        scene.global_triangle_info(TableColumns::flat_triangles);
    const Int offsets = scene.mesh_face_offsets();
    for (int32_t b = 0; b < native.max_bounces; ++b)
        if (!reevaluate_bounce(triangles, offsets, native, b, c, slots))
            break;
    r.t = slots.t;
    r.hit_points = r.plane_points = slots.hit_points;
    r.geo_normals = r.plane_normals = slots.geo_normals;
    r.image_sources = slots.image_sources;

    if (trailing) {
        const Bool has = native.bounce_count > 0;
        const IntersectionData<FloatAD> h =
            scene.intersect<false>(c.ray, BoolAD(has), RayFlags::Geometric);
        const BoolAD hit(has && dr::detach<false>(h.prim_id) >= 0), has_ad(has);
        const size_t rows = (size_t) native.ray_count;
        r.trailing_t = dr::select(hit, h.t, dr::full<FloatAD>(dr::Infinity<float>, rows));
        r.trailing_prim = dr::select(hit, h.global_prim_id, dr::full<IntAD>(-1, rows));
        r.trailing_dir = dr::select(has_ad, c.ray.d, dr::zeros<Array3fAD>(rows));
        r.trailing_origin = dr::select(has_ad, c.ray.o, dr::zeros<Array3fAD>(rows));
    }
    return r;
}

} // namespace mivo
