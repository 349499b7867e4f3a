// Scene::trace_refl_epc_field, detached flavour: the complex field of each
// exact reflection path, found by the EPC search from rays (ray form) or
// through the prescribed planes of every slot (transmitter form), then
// evaluated by the field kernel.
#include "reflection/epc_field_inputs.h"
#include "reflection/epc_launch.h"
#include "reflection/reflection_epc_field.h"

#include <mivo/audit.h>

#include "scene/segment_visibility.h"

#include <cstring>

namespace mivo {

namespace {

// This name prefixes every refusal message raised by both forms of the detached field trace.
constexpr const char *kMethod = "Scene::trace_refl_epc_field";

/// The result record with every requested output allocated (uninitialised)
/// and the others empty.
ReflEpcFieldData<Float> allocate_refl_epc_field_data(size_t n, int max_bounces,
                                                     const ReflEpcFieldOptions &options) {
    ReflEpcFieldData<Float> r;
    r.ray_count = (int32_t) n;
    r.max_bounces = max_bounces;
    // All per-lane outputs have width n, including lanes that turn out inactive. The kernel or
    // fill_without_paths writes their values later.
    r.valid = native_output<Bool>(n);
    r.bounce_count = native_output<Int>(n);
    for (Float *x : { &r.path_length, &r.field_x_re, &r.field_x_im, &r.field_y_re, &r.field_y_im,
                      &r.field_z_re, &r.field_z_im })
        *x = native_output<Float>(n);
    // The endpoint outputs get width n only when return_endpoints is set. Otherwise their zero
    // width tells fill_without_paths that they were not requested.
    const size_t ends = options.return_endpoints ? n : 0;
    r.tx_pos = native_output<Array3f>(ends);
    r.first_hit = native_output<Array3f>(ends);
    r.last_hit = native_output<Array3f>(ends);
    const size_t slots = n * (size_t) max_bounces;
    // A per-slot output holds n * max_bounces entries only when return_geom and its own flag are
    // both set. For example, n = 4 and max_bounces = 3 give 12 entries; otherwise the width is 0.
    auto slot_width = [&](bool requested) {
        return options.return_geom && requested ? slots : 0;
    };
    r.hit_points = native_output<Array3f>(slot_width(options.return_hit_points));
    r.normals = native_output<Array3f>(slot_width(options.return_normals));
    r.resolved_prim_ids = native_output<Int>(slot_width(options.return_resolved_prim_ids));
    r.surface_group_ids = native_output<Int>(slot_width(options.return_surface_group_ids));
    return r;
}

/// The result where no lane has a path, without a launch.
void fill_without_paths(ReflEpcFieldData<Float> &r, const Array3f &tx) {
    // The lane count is read back from the record, so the record must come from
    // allocate_refl_epc_field_data.
    const size_t n = (size_t) r.ray_count;
    r.valid = dr::full<Bool>(false, n);
    r.bounce_count = dr::zeros<Int>(n);
    r.path_length = dr::full<Float>(dr::Infinity<float>, n);
    for (Float *x : { &r.field_x_re, &r.field_x_im, &r.field_y_re, &r.field_y_im, &r.field_z_re,
                      &r.field_z_im })
        *x = dr::zeros<Float>(n);
    // A non-zero tx_pos width marks that endpoints were requested. The transmitter positions are
    // then reported, and first and last hits are zero.
    if (dr::width(r.tx_pos.x())) {
        r.tx_pos = tx;
        r.first_hit = r.last_hit = dr::zeros<Array3f>(n);
    }
    // fill keeps each array's current width, so unrequested outputs stay empty. Requested ones get
    // 0 for points and normals and -1 for ids.
    auto fill = [](auto &x, auto value) {
        x = dr::full<std::decay_t<decltype(x)>>(value, dr::width(x));
    };
    fill(r.hit_points, 0.f);
    fill(r.normals, 0.f);
    fill(r.resolved_prim_ids, -1);
    fill(r.surface_group_ids, -1);
}

/// Runs the field kernel over the search's paths into `r`. `normals` are
/// the planes of the reflections.
void evaluate_fields(ReflEpcData<Float> &search, Array3f &tx, EpcFieldInputs<true> &in,
                     Array3f &normals, const ReflEpcFieldOptions &options,
                     ReflEpcFieldData<Float> &r) {
    // Scheduling and evaluating the inputs first gives them device buffers before their addresses
    // are taken below.
    if (dr::schedule(normals, in.eta_r, in.mu_r, in.sigma, in.gain, in.polarization, tx,
                     in.receiver))
        dr::eval();
    ReflEpcFieldParams p;
    // Zeroing the block leaves every pointer that is not set below null, such as the search ids
    // when those outputs are not requested.
    std::memset(&p, 0, sizeof(p));
    p.n = r.ray_count;
    p.max_bounces = r.max_bounces;
    p.search_valid = address(search.valid);
    p.search_bounce_count = address(search.bounce_count);
    p.search_path_length = address(search.path_length);
    addresses(tx, p.tx_x, p.tx_y, p.tx_z);
    addresses(in.receiver, p.receiver_x, p.receiver_y, p.receiver_z);
    // The receiver and polarisation widths are passed with their addresses because these inputs
    // need not have one entry per lane.
    p.receiver_width = (int32_t) dr::width(in.receiver.x());
    addresses(search.reflection_points, p.search_point_x, p.search_point_y, p.search_point_z);
    addresses(search.plane_normals, p.search_normal_x, p.search_normal_y, p.search_normal_z);
    // The search's per-slot ids are read only when the matching output was allocated with slot
    // width.
    if (options.return_geom && options.return_resolved_prim_ids)
        p.search_resolved_prims = address(search.resolved_prim_ids);
    if (options.return_geom && options.return_surface_group_ids)
        p.search_surface_groups = address(search.surface_group_ids);
    // The slot normals are passed separately from the search's normals, so each caller chooses
    // which planes the field reflects on.
    addresses(normals, p.slot_normal_x, p.slot_normal_y, p.slot_normal_z);
    p.slot_eta_r = address(in.eta_r);
    p.slot_mu_r = address(in.mu_r);
    p.slot_sigma = address(in.sigma);
    p.slot_gain = address(in.gain);
    addresses(in.polarization, p.tx_polarization_x, p.tx_polarization_y, p.tx_polarization_z);
    p.tx_polarization_width = (int32_t) dr::width(in.polarization.x());
    p.omega = options.omega;
    p.wavelength = options.wavelength;

    // The kernel writes in place into the arrays that allocate_refl_epc_field_data made, so r
    // holds the results after the launch.
    p.out_valid = address(r.valid);
    p.out_bounce_count = address(r.bounce_count);
    p.out_path_length = address(r.path_length);
    p.out_field_x_re = address(r.field_x_re);
    p.out_field_x_im = address(r.field_x_im);
    p.out_field_y_re = address(r.field_y_re);
    p.out_field_y_im = address(r.field_y_im);
    p.out_field_z_re = address(r.field_z_re);
    p.out_field_z_im = address(r.field_z_im);
    addresses(r.tx_pos, p.out_tx_pos_x, p.out_tx_pos_y, p.out_tx_pos_z);
    addresses(r.first_hit, p.out_first_hit_x, p.out_first_hit_y, p.out_first_hit_z);
    addresses(r.last_hit, p.out_last_hit_x, p.out_last_hit_y, p.out_last_hit_z);
    addresses(r.hit_points, p.out_hit_points_x, p.out_hit_points_y, p.out_hit_points_z);
    addresses(r.normals, p.out_normals_x, p.out_normals_y, p.out_normals_z);
    p.out_resolved_prims = address(r.resolved_prim_ids);
    p.out_surface_groups = address(r.surface_group_ids);
    reflection_epc_field_gpu(p);
}

} // namespace

template <>
ReflEpcFieldData<Float>
Scene::trace_refl_epc_field<true>(const RaysT<true> &ray, const Array3fT<true> &receiver,
                                  int max_bounces, const ReflEpcFieldOptions &options,
                                  BoolT<true> active) const {
    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    const size_t n = dr::width(ray.o.x());
    check_field_call(*this, max_bounces, options, n);
    // The record is allocated before the empty check, so an empty batch returns zero-width arrays
    // of the same shape.
    ReflEpcFieldData<Float> r = allocate_refl_epc_field_data(n, max_bounces, options);
    if (n == 0)
        return r;
    EpcFieldInputs<true> in =
        checked_field_inputs(options, receiver, n, max_bounces, "ray count", false);
    const RaysData<Float> rays = fit_epc_rays(ray, n, kMethod);
    check_epc_active(active, n, kMethod, "ray count");
    // This reference is the search-option part of the field options, which trace_refl_epc takes as
    // its options argument.
    const ReflEpcOptions &path_options = options;
    // The nested search makes its own checks and launch. Lanes without a path come back with valid
    // set to false.
    ReflEpcData<Float> search =
        trace_refl_epc<true>(rays, in.receiver, max_bounces, path_options, active);
    // The traced triangles' own normals are the planes the paths reflect on.
    Array3f tx = rays.o;
    // The transmitters are the ray origins. The local copy exists because evaluate_fields takes
    // non-const references.
    evaluate_fields(search, tx, in, search.plane_normals, options, r);
    return r;
}

template <>
ReflEpcFieldData<Float>
Scene::trace_refl_epc_field<true>(const Array3fT<true> &tx_position, const Array3fT<true> &receiver,
                                  int max_bounces, const ReflEpcFieldOptions &options,
                                  BoolT<true> active) const {
    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    // In this form there is one lane per transmitter position rather than per ray.
    const size_t n = dr::width(tx_position.x());
    check_field_call(*this, max_bounces, options, n);
    ReflEpcFieldData<Float> r = allocate_refl_epc_field_data(n, max_bounces, options);
    if (n == 0)
        return r;
    Array3f tx = tx_position;
    require_lanes(tx, n, false,
                  epc_message(kMethod, "tx_position components must have matching widths."));
    EpcFieldInputs<true> in =
        checked_field_inputs(options, receiver, n, max_bounces, "transmitter count", true);
    const int mode = parse_visibility_ignore_mode(options.visibility_ignore_mode.c_str());
    const EpcPathOptions checked =
        check_epc_path_options(*this, options, mode, n, kMethod, "transmitter count");
    EpcLanes lanes;
    check_epc_active(active, n, kMethod, "transmitter count");
    // A lane is searched only when it is active and its segment from transmitter to receiver is
    // finite.
    lanes.mask = finite_segment_mask<true>(tx, in.receiver, active);
    // When no lane qualifies, the outputs are filled as pathless, and no pipeline is fetched or
    // launched.
    if (!dr::any(lanes.mask)) {
        fill_without_paths(r, tx);
        return r;
    }

    // The pipeline slot depends on whether the OptiX scenes are split. Both choices are the direct
    // slots, which take prescribed planes instead of tracing rays.
    const PipelineSlot slot = select_optix_scenes().split
                                  ? PipelineSlot::reflection_epc_direct
                                  : PipelineSlot::reflection_epc_direct_primary;
    OptixLaunchPipeline &pipeline = epc_pipeline(*this, kMethod, slot);
    lanes.origin = tx;
    // The search reflects on the caller's slot planes as given, with the lane's transmitter as
    // origin.
    lanes.plane_point = in.slot_point;
    lanes.plane_normal = in.slot_normal;
    lanes.receiver = in.receiver;
    // The material and polarisation inputs are included, so one evaluation materialises everything
    // that the launch and the field kernel read.
    if (dr::schedule(lanes.origin, lanes.plane_point, lanes.plane_normal, lanes.receiver,
                     lanes.mask, in.eta_r, in.mu_r, in.sigma, in.gain, in.polarization))
        dr::eval();
    ReflEpcBuffers buffers(n, max_bounces);
    launch_reflection_epc(*this, pipeline, lanes, options, checked, buffers);
    ReflEpcData<Float> search = epc_result(buffers);
    // The field reflects on the prescribed slot normals, not on the normals the search reports.
    evaluate_fields(search, tx, in, in.slot_normal, options, r);
    return r;
}

} // namespace mivo
