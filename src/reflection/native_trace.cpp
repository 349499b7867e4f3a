// The native reflection trace: buffers, one launch of the reflection-trace
// programs, and the optional de-duplication of the traced chains.
#include "reflection/native_trace.h"

#include <mivo/require.h>
#include <mivo/scene.h>

#include "launch/optix_pipeline.h"
#include "programs/reflection_trace_params.h"
#include "reflection/launch_head.h"
#include "launch/native_arrays.h"
#include "reflection/reflection_dedup.h"
#include "reflection/reflection_rays.h"
#include "scene/scene_optix.h"

#include <cstring>
#include <limits>
#include <string>

namespace mivo {

namespace {

/// Every Dr.Jit array of a buffer set, in one list for evaluation.
template <typename Fn>
void for_each_array(ReflectionTraceBuffers &b, Fn &&fn) {
    // Visits every array, including fields a mode leaves empty; callers skip width-0 entries
    // themselves, as alloc_reflection_trace_buffers does. Vectors are visited per component, so
    // each component is a separate scalar array.
    for (Int *x : { &b.bounce_count, &b.discovery_count, &b.representative_ray_index, &b.shape_ids,
                    &b.local_prim_ids, &b.global_prim_ids, &b.trailing_prim })
        fn(*x);
    for (Float *x : { &b.t, &b.bary_u, &b.bary_v, &b.trailing_t })
        fn(*x);
    for (Array3f *v : { &b.hit, &b.normal, &b.image, &b.trailing_dir, &b.trailing_origin })
        for (size_t k = 0; k < 3; ++k)
            fn((*v)[k]);
}

/// The first set's trailing ray of every cluster's representative.
void gather_trailing(ReflectionTraceBuffers &to, const ReflectionTraceBuffers &from) {
    // The cluster rows' representative ray indices, converted to UInt, pick rows of the first
    // buffer set.
    const UInt rows(to.representative_ray_index);
    to.trailing_t = dr::gather<Float>(from.trailing_t, rows);
    to.trailing_prim = dr::gather<Int>(from.trailing_prim, rows);
    to.trailing_dir = dr::gather<Array3f>(from.trailing_dir, rows);
    to.trailing_origin = dr::gather<Array3f>(from.trailing_origin, rows);
}

/// The FULL-mode chains of `traced` collapsed into clusters: a second
/// buffer set, cut to the cluster count.
ReflectionTraceBuffers deduplicate(const ReflectionTraceBuffers &traced, const Scene &scene,
                                   const ReflectionTraceOptions &options, bool trailing) {
    // c gets a full n rows because the cluster count is only known after the native call; clearing
    // it first gives any row the call leaves unwritten the same defaults as a fresh trace.
    const int32_t n = traced.ray_count, mb = traced.max_bounces;
    ReflectionTraceBuffers c =
        alloc_reflection_trace_buffers(n, mb, kReflectionExportFull, true, true);
    clear_reflection_trace_buffers(c);
    Int offsets = scene.mesh_face_offsets();
    Int table = options.canonical_prim_table;
    const bool has_table = dr::width(table) != 0;
    // The table width is handed to native code as an int, so a longer table is refused here.
    require(dr::width(table) <= (size_t) std::numeric_limits<int32_t>::max(),
            trace_refusal("canonical_prim_table is too long."));
    // The bitwise `|` makes both schedule calls run; with `||`, a scheduled offsets array would
    // skip scheduling the table, and its address would then be taken unevaluated.
    if (dr::schedule(offsets) | (has_table && dr::schedule(table)))
        dr::eval();
    // The returned value is taken as the number of leading rows of c that hold clusters. c's
    // outputs are written through data() directly because alloc_reflection_trace_buffers already
    // evaluated them.
    const int32_t clusters = reflection_dedup_gpu(
        n, mb, address(traced.bounce_count), address(traced.shape_ids),
        address(traced.local_prim_ids), address(traced.t), address(traced.bary_u),
        address(traced.bary_v), address(traced.hit.x()), address(traced.hit.y()),
        address(traced.hit.z()), address(traced.normal.x()), address(traced.normal.y()),
        address(traced.normal.z()), address(traced.image.x()), address(traced.image.y()),
        address(traced.image.z()), address(offsets), scene.num_meshes(),
        has_table ? address(table) : nullptr, (int) dr::width(table),
        options.image_source_tolerance, c.bounce_count.data(), c.shape_ids.data(),
        c.local_prim_ids.data(), c.t.data(), c.bary_u.data(), c.bary_v.data(), c.hit.x().data(),
        c.hit.y().data(), c.hit.z().data(), c.normal.x().data(), c.normal.y().data(),
        c.normal.z().data(), c.image.x().data(), c.image.y().data(), c.image.z().data(),
        c.discovery_count.data(), c.representative_ray_index.data());

    // Keeping the first clusters*mb slots relies on each row's mb slots lying together, row after
    // row. For example, 5 clusters with mb = 3 keep slots 0..14.
    const uint32_t rows = (uint32_t) clusters, slots = rows * (uint32_t) mb;
    ReflectionTraceBuffers r;
    r.max_bounces = mb;
    r.ray_count = clusters;
    r.bounce_count = prefix_gather(c.bounce_count, rows);
    r.discovery_count = prefix_gather(c.discovery_count, rows);
    r.representative_ray_index = prefix_gather(c.representative_ray_index, rows);
    r.shape_ids = prefix_gather(c.shape_ids, slots);
    r.local_prim_ids = prefix_gather(c.local_prim_ids, slots);
    r.t = prefix_gather(c.t, slots);
    for (size_t k = 0; k < 3; ++k) {
        r.hit[k] = prefix_gather(c.hit[k], slots);
        r.normal[k] = prefix_gather(c.normal[k], slots);
        r.image[k] = prefix_gather(c.image[k], slots);
    }
    // c never receives trailing addresses, so the trailing rays come from the traced set through
    // the representative indices.
    if (trailing)
        gather_trailing(r, traced);
    return r;
}

} // namespace

// Builds a chain holding the same defaults that clear_reflection_trace_buffers writes: zero
// bounces, -1 ids, infinite t and zero vectors. The FULL fields are present only in FULL mode. For
// example, n = 4 and mb = 3 give 12 slots.
template <typename F>
ReflectionChainData<F> empty_reflection_chain(size_t n, int32_t mb, int32_t mode, bool trailing) {
    using I = dr::int32_array_t<F>;
    using V3 = dr::Array<F, 3>;
    ReflectionChainData<F> r;
    const size_t slots = n * (size_t) mb;
    r.max_bounces = mb;
    r.ray_count = (int32_t) n;
    r.bounce_count = dr::zeros<I>(n);
    if (mode == kReflectionExportFull) {
        r.discovery_count = dr::zeros<I>(n);
        r.representative_ray_index = dr::full<I>(-1, n);
        r.shape_ids = dr::full<I>(-1, slots);
        for (V3 *v :
             { &r.hit_points, &r.geo_normals, &r.image_sources, &r.plane_points, &r.plane_normals })
            *v = dr::zeros<V3>(slots);
    }
    // t and the prim id lists exist for every mode numbered at or below kReflectionExportMinimal,
    // which matches the listed fields of alloc_reflection_trace_buffers.
    if (mode <= kReflectionExportMinimal) {
        r.t = dr::full<F>(dr::Infinity<float>, slots);
        for (I *ids : { &r.prim_ids, &r.local_prim_ids, &r.global_prim_ids })
            *ids = dr::full<I>(-1, slots);
    }
    if (trailing) {
        r.trailing_t = dr::full<F>(dr::Infinity<float>, n);
        r.trailing_prim = dr::full<I>(-1, n);
        r.trailing_dir = dr::zeros<V3>(n);
        r.trailing_origin = dr::zeros<V3>(n);
    }
    return r;
}

// Instantiates the template once for each flavour's float type.
#define MIVO_EMPTY_REFLECTION_CHAIN(D)                                                             \
    template ReflectionChainData<FloatT<D>> empty_reflection_chain(size_t, int32_t, int32_t, bool);
MIVO_INSTANTIATE_FLAVOURS(MIVO_EMPTY_REFLECTION_CHAIN)

ReflectionTraceBuffers alloc_reflection_trace_buffers(int32_t n, int32_t mb, int32_t mode,
                                                      bool trailing, bool with_shape) {
    // The product is formed in 64 bits so the check itself cannot overflow. For example, n =
    // 300,000,000 with mb = 8 gives 2.4e9 slots, which exceeds 2,147,483,647 and is refused.
    require(n >= 0 && mb >= 1 && (int64_t) n * mb <= (int64_t) std::numeric_limits<int32_t>::max(),
            "alloc_reflection_trace_buffers(): ray count * max_bounces exceeds the 32-bit slot "
            "range.");
    const size_t rays = (size_t) n, slots = rays * (size_t) mb;
    ReflectionTraceBuffers b;
    b.max_bounces = mb;
    b.ray_count = n;
    // dr::empty leaves the contents undefined; clear_reflection_trace_buffers writes the defaults
    // afterwards.
    b.bounce_count = dr::empty<Int>(rays);
    const bool full = mode == kReflectionExportFull, listed = mode <= kReflectionExportMinimal;
    if (full) {
        b.discovery_count = dr::empty<Int>(rays);
        b.representative_ray_index = dr::empty<Int>(rays);
        b.bary_u = dr::empty<Float>(slots);
        b.bary_v = dr::empty<Float>(slots);
        b.hit = dr::empty<Array3f>(slots);
        b.normal = dr::empty<Array3f>(slots);
        b.image = dr::empty<Array3f>(slots);
    }
    if (listed) {
        // Shape ids are allocated only on request; the trace asks for them in FULL mode, where
        // deduplication and global id resolution read them.
        if (with_shape)
            b.shape_ids = dr::empty<Int>(slots);
        b.local_prim_ids = dr::empty<Int>(slots);
        b.t = dr::empty<Float>(slots);
    }
    // In FULL mode the global ids are not produced by the launch; trace_reflections_native
    // resolves them on the host afterwards.
    if (mode == kReflectionExportMinimal)
        b.global_prim_ids = dr::empty<Int>(slots);
    if (trailing) {
        b.trailing_t = dr::empty<Float>(rays);
        b.trailing_prim = dr::empty<Int>(rays);
        b.trailing_dir = dr::empty<Array3f>(rays);
        b.trailing_origin = dr::empty<Array3f>(rays);
    }
    // Fresh variables that only this call's native code writes.
    bool pending = false;
    // Only non-empty arrays are scheduled, so absent fields stay empty and address() later gives
    // null for them; all the rest are evaluated in a single dr::eval.
    for_each_array(b, [&](auto &x) { pending |= dr::width(x) && dr::schedule(x); });
    if (pending)
        dr::eval();
    return b;
}

void clear_reflection_trace_buffers(ReflectionTraceBuffers &b) {
    fill(b.discovery_count, 0);
    fill(b.representative_ray_index, -1);
    fill(b.shape_ids, -1);
    fill(b.local_prim_ids, -1);
    fill(b.global_prim_ids, -1);
    fill(b.t, dr::Infinity<float>);
    fill(b.bary_u, 0.f);
    fill(b.bary_v, 0.f);
    fill(b.hit, 0.f);
    fill(b.normal, 0.f);
    fill(b.image, 0.f);
    fill(b.trailing_t, dr::Infinity<float>);
    fill(b.trailing_prim, -1);
    fill(b.trailing_dir, 0.f);
    fill(b.trailing_origin, 0.f);
}

// The global id is offsets[shape] + local. For example, offsets [0, 10, 25] has meshes = 2; shape
// 1 with local 3 gives 13, while shape 2 is invalid and gives -1.
Int resolve_global_prim_ids(const Int &local, const Int &shape, const Int &offsets) {
    if (dr::width(local) == 0)
        return Int();
    const int32_t meshes = (int32_t) dr::width(offsets) - 1;
    const Bool valid = local >= 0 && shape >= 0 && shape < meshes;
    // The gather is masked by valid, so negative or out-of-range shape ids are never read from
    // offsets.
    return dr::select(valid, dr::gather<Int>(offsets, UInt(shape), valid) + local, -1);
}

// For m = 0 this returns an empty array instead of gathering over arange(0).
Int prefix_gather(const Int &x, uint32_t m) {
    return m ? dr::gather<Int>(x, dr::arange<UInt>(m)) : Int();
}

Float prefix_gather(const Float &x, uint32_t m) {
    return m ? dr::gather<Float>(x, dr::arange<UInt>(m)) : Float();
}

// Refuses the launch unless the primary structure is ready and at least one hitgroup record
// exists, and only then hands out the pipeline.
const OptixLaunchPipeline &reflection_trace_pipeline(const Scene &scene) {
    const SelectedOptixScenes selection = scene.select_optix_scenes();
    require(selection.primary && selection.primary->is_ready(),
            trace_refusal("OptiX scene is not ready."));
    require(selection.hitgroup_record_count >= 1, trace_refusal("invalid hitgroup record count."));
    return scene.launch_pipeline(PipelineSlot::reflection_trace);
}

ReflectionTraceBuffers
trace_reflections_native(const Scene &scene, const OptixLaunchPipeline &pipeline,
                         const RaysData<Float> &rays, const Bool &mask, int32_t max_bounces,
                         const ReflectionTraceOptions &options, int32_t mode, bool trailing) {
    // The lane count comes from the ray origins; the other ray fields and the mask are brought to
    // that width before any address is taken.
    const size_t n = dr::width(rays.o.x());
    RaysData<Float> r = broadcast_rays(rays, n);
    Bool active = mask;
    if (dr::width(active) != n)
        dr::resize(active, n);
    const ReflectionHeadInputs head(scene);
    // The bitwise `|` lets head.schedule() run even when the rays were already scheduled, so one
    // evaluation covers rays, mask and head arrays.
    if (dr::schedule(r.o, r.d, r.tmax, active) | head.schedule())
        dr::eval();

    ReflectionTraceBuffers b = alloc_reflection_trace_buffers(
        (int32_t) n, max_bounces, mode, trailing, mode == kReflectionExportFull);
    clear_reflection_trace_buffers(b);

    ReflectionTraceLaunchParams p;
    // Zeroing the record first leaves every field that is not assigned below at zero.
    std::memset(&p, 0, sizeof(p));
    head.write(p.head);
    p.ray_o_x = address(r.o.x());
    p.ray_o_y = address(r.o.y());
    p.ray_o_z = address(r.o.z());
    p.ray_d_x = address(r.d.x());
    p.ray_d_y = address(r.d.y());
    p.ray_d_z = address(r.d.z());
    p.ray_tmax = address(r.tmax);
    p.active = mask_address(active);
    p.ray_count = (uint32_t) n;
    p.max_bounces = max_bounces;
    p.export_mode = mode;
    p.trailing = trailing ? 1 : 0;
    p.bounce_count = address(b.bounce_count);
    p.shape_ids = address(b.shape_ids);
    p.local_prim_ids = address(b.local_prim_ids);
    p.global_prim_ids = address(b.global_prim_ids);
    p.t = address(b.t);
    p.bary_u = address(b.bary_u);
    p.bary_v = address(b.bary_v);
    addresses(b.hit, p.hit_x, p.hit_y, p.hit_z);
    addresses(b.normal, p.normal_x, p.normal_y, p.normal_z);
    addresses(b.image, p.image_x, p.image_y, p.image_z);
    p.trailing_t = address(b.trailing_t);
    p.trailing_prim = address(b.trailing_prim);
    addresses(b.trailing_dir, p.trailing_dir_x, p.trailing_dir_y, p.trailing_dir_z);
    addresses(b.trailing_origin, p.trailing_origin_x, p.trailing_origin_y, p.trailing_origin_z);
    // Launches raygen entry 0 with one launch index per ray.
    pipeline.launch_impl(0, &p, sizeof(p), (unsigned int) n);

    if (mode != kReflectionExportFull)
        return b;
    // Without deduplication each ray is its own cluster: it counts one discovery when it has at
    // least one bounce, and its representative is its own index.
    if (options.deduplicate) {
        b = deduplicate(b, scene, options, trailing);
    } else {
        b.discovery_count = dr::select(b.bounce_count > 0, Int(1), Int(0));
        b.representative_ray_index = dr::arange<Int>(n);
    }
    // Resolved after deduplication so the global ids line up with the final rows, whether those
    // are rays or clusters.
    b.global_prim_ids =
        resolve_global_prim_ids(b.local_prim_ids, b.shape_ids, scene.mesh_face_offsets());
    return b;
}

} // namespace mivo
