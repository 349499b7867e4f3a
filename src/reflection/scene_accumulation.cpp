// Scene::accumulate_reflections, detached flavour: the checks, then one
// launch of the accumulation programs over the rays that can be traced,
// whose device buffers become the result.
#include "reflection/accumulation.h"

#include <mivo/audit.h>
#include <mivo/require.h>

#include "launch/optix_pipeline.h"
#include "reflection/launch_head.h"
#include "launch/native_arrays.h"
#include "reflection/reflection_rays.h"
#include "scene/scene_optix.h"

namespace mivo {

namespace {

/// Every component of the rays holds one entry per ray: the programs read
/// each of them at every ray index.
void check_ray_widths(const RaysData<Float> &rays, size_t n) {
    // The x origin is left out because its width defines n.
    for (const Float *x :
         { &rays.o.y(), &rays.o.z(), &rays.d.x(), &rays.d.y(), &rays.d.z(), &rays.tmax })
        require(dr::width(*x) == n, accumulation_refusal("ray fields must have matching widths."));
}

} // namespace

// Returns the empty result sized for n whenever n is zero or no ray passes the trace mask, so
// callers always get the same shape.
template <>
AccumResultData<Float>
Scene::accumulate_reflections<true>(const RaysT<true> &rays, const Array3f &tx_position,
                                    const AccumGrid &grid, const MaterialData<Float> &material,
                                    int32_t max_bounces, const AccumOptions &options, Bool active,
                                    const Array3f &tx_polarization) const {
    // The scalar checks run before the n == 0 return, so an empty batch is still refused on a bad
    // grid, max_bounces or options.
    const int32_t cells = check_accumulation_scalars(*this, grid, max_bounces, options);
    ScopedNativeLaunchStage stage(NativeLaunchStage::accumulate_reflections);
    const size_t n = dr::width(rays.o.x());
    // The result is built before any early return, so every exit hands back arrays sized from n,
    // max_bounces, cells and wedge_capacity.
    AccumResultData<Float> r =
        empty_accum_result<Float>(n, max_bounces, cells, options.wedge_capacity);
    if (n == 0)
        return r;

    // The width checks come after the empty-batch return and are skipped for n == 0.
    check_ray_widths(rays, n);
    check_transmitter_width(tx_position, n, "tx_position width must be 1 or match ray count.");
    check_transmitter_width(tx_polarization, n,
                            "tx_polarization width must be 1 or match ray count.");
    check_material_payload(material, material.eta_r, (size_t) face_count());
    const SelectedOptixScenes selection = select_optix_scenes();
    require(selection.primary && selection.primary->is_ready(),
            accumulation_refusal("OptiX scene is not ready."));
    require(selection.hitgroup_record_count > 0,
            accumulation_refusal("invalid hitgroup record count."));
    const OptixLaunchPipeline &pipeline = launch_pipeline(PipelineSlot::reflection_accumulation);

    // The programs read one transmitter per ray.
    Array3f tx = tx_position, polarization = tx_polarization;
    fit_lanes(tx, n);
    fit_lanes(polarization, n);
    // A ray is launched only if finite_ray_mask accepts it and its transmitter position and
    // polarisation are both finite.
    AccumulationInputs in{ rays, tx, polarization,
                           finite_ray_mask<true>(rays, active) && dr::all(dr::isfinite(tx)) &&
                               dr::all(dr::isfinite(polarization)),
                           material };
    // Skips scheduling, allocation and the launch when no ray passes.
    if (!dr::any(in.mask))
        return r;
    const ReflectionHeadInputs head(*this);
    // The bitwise | makes both schedule calls run, and dr::eval is called only if either one
    // queued work.
    if (dr::schedule(in.rays, in.tx_position, in.tx_polarization, in.mask, in.material) |
        head.schedule())
        dr::eval();

    AccumulationBuffers buffers = alloc_accumulation_buffers(cells, options.wedge_capacity);
    // The buffers are cleared first, so the launch starts from zeroed values.
    clear_accumulation_buffers(buffers);
    launch_reflection_accumulation(pipeline, head, in, max_bounces, grid, options, buffers);
    // The launch's device buffers become the result's arrays.
    take_accumulation_buffers(buffers, r);
    return r;
}

} // namespace mivo
