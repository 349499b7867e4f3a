// Scene::trace_refl_epc: exact reflection paths with a prescribed number of
// reflections from ray origins to receivers, found by one launch of the EPC
// search program. The rays only choose the reflecting triangles; the paths
// are built through the images of their origins and tested leg by leg.
#include "reflection/epc_launch.h"
#include "reflection/reflection_rays.h"

#include <mivo/audit.h>

namespace mivo {

namespace {

constexpr const char *kMethod = "Scene::trace_refl_epc";

/// The result of a batch without a launch: no lane has a path.
template <typename Float_>
ReflEpcData<Float_> epc_without_paths(size_t n, int max_bounces) {
    using Record = ReflEpcData<Float_>;
    using IntT = typename Record::Int;
    using Array3fT = typename Record::Array3f;
    const size_t slots = n * (size_t) max_bounces;
    Record r;
    r.ray_count = (int32_t) n;
    r.max_bounces = max_bounces;
    r.valid = dr::full<typename Record::Bool>(false, n);
    r.bounce_count = dr::full<IntT>(0, n);
    r.path_length = dr::full<Float_>(dr::Infinity<float>, n);
    r.reflection_points = dr::zeros<Array3fT>(slots);
    r.prim_ids = r.trace_prim_ids = r.resolved_prim_ids = r.surface_group_ids =
        dr::full<IntT>(-1, slots);
    r.plane_normals = dr::zeros<Array3fT>(slots);
    r.first_blocked_segment = r.first_blocked_prim = r.first_blocked_group = dr::full<IntT>(-1, n);
    return r;
}

} // namespace

template <>
ReflEpcData<Float>
Scene::trace_refl_epc<true>(const RaysT<true> &ray, const Array3fT<true> &receiver, int max_bounces,
                            const ReflEpcOptions &options, BoolT<true> active) const {
    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    check_epc_scalars(*this, kMethod, max_bounces);
    const size_t n = dr::width(ray.o.x());
    check_epc_slot_range(kMethod, n, max_bounces);
    ReflEpcData<Float> r = epc_without_paths<Float>(n, max_bounces);
    if (n == 0)
        return r;
    EpcLanes lanes;
    const RaysData<Float> rays = fit_epc_rays(ray, n, kMethod);
    lanes.receiver = receiver;
    require_lanes(lanes.receiver, n, true,
                  epc_message(kMethod, "receiver width must be 1 or match ray count."));
    const int mode = parse_visibility_ignore_mode(options.visibility_ignore_mode.c_str());
    const size_t expected = dr::width(options.expected_prim_ids);
    require(expected == 0 || expected == n * (size_t) max_bounces,
            epc_message(kMethod, "expected_prim_ids width must be n_rays * max_bounces."));
    const EpcPathOptions checked =
        check_epc_path_options(*this, options, mode, n, kMethod, "ray count");
    check_epc_active(active, n, kMethod, "ray count");
    lanes.mask = finite_ray_mask<true>(rays, active);
    if (!dr::any(lanes.mask))
        return r;

    OptixLaunchPipeline &pipeline = epc_pipeline(*this, kMethod, PipelineSlot::reflection_epc);
    lanes.origin = rays.o;
    lanes.direction = rays.d;
    lanes.tmax = rays.tmax;
    if (dr::schedule(lanes.origin, lanes.direction, lanes.tmax, lanes.receiver, lanes.mask))
        dr::eval();
    ReflEpcBuffers buffers(n, max_bounces);
    launch_reflection_epc(*this, pipeline, lanes, options, checked, buffers);
    return epc_result(buffers);
}

/// The search runs on detached values only: a differentiable call answers
/// an empty batch and refuses any other.
template <>
ReflEpcData<FloatAD> Scene::trace_refl_epc<false>(const RaysT<false> &ray, const Array3fT<false> &,
                                                  int max_bounces, const ReflEpcOptions &,
                                                  BoolT<false>) const {
    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    check_epc_scalars(*this, kMethod, max_bounces);
    const size_t n = dr::width(ray.o.x());
    require(n == 0, epc_message(kMethod, "native EPC is a non-AD native fast path. Pass a non-AD "
                                         "Ray and detached receiver positions."));
    return epc_without_paths<FloatAD>(0, max_bounces);
}

} // namespace mivo
