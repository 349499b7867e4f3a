// Host side shared by the reflection EPC search and the direct EPC paths:
// checks, the ignore-mode words, output buffers and the launch record.
#include "reflection/epc_launch.h"

#include "launch/optix_pipeline.h"
#include "launch/result_size.h"
#include "programs/reflection_epc_params.h"
#include "reflection/launch_head.h"
#include "scene/scene_optix.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace mivo {

// The word is lowercased, so "Surface-Group" becomes "surface-group" and gives 1; a null or empty
// word gives 0, as do "primitive", "prim" and "exact", and any other word throws runtime_error.
int parse_visibility_ignore_mode(const char *mode) {
    std::string word = mode ? mode : "";
    for (char &c : word)
        c = (char) std::tolower((unsigned char) c);
    if (word.empty() || word == "primitive" || word == "prim" || word == "exact")
        return 0;
    if (word == "surface_group" || word == "surface-group" || word == "group")
        return 1;
    throw std::runtime_error("Invalid ReflEpcOptions.visibility_ignore_mode. Expected one of: "
                             "'primitive', 'surface_group'.");
}

// The scene state is checked first, then 1 <= max_bounces <= kMaxEpcBounces, each refusal naming
// `method`.
void check_epc_scalars(const Scene &scene, const char *method, int max_bounces) {
    scene.require_current(method);
    require(max_bounces >= 1, epc_message(method, "max_bounces must be positive."));
    require(max_bounces <= kMaxEpcBounces,
            epc_message(method, "max_bounces exceeds the native EPC limit."));
}

// Field queries add positivity of omega and wavelength to the shared checks; the > comparisons
// also refuse NaN.
void check_epc_field_scalars(const Scene &scene, int max_bounces, float omega, float wavelength) {
    const char *method = "Scene::trace_refl_epc_field";
    check_epc_scalars(scene, method, max_bounces);
    require(omega > 0.f, epc_message(method, "omega must be positive."));
    require(wavelength > 0.f, epc_message(method, "wavelength must be positive."));
}

// Both checks use 64-bit products; for example 1,000,000 lanes and 4 bounces give 4,000,000 slots,
// within int32, and 4,000,000 x 40 + 1,000,000 x 81 = 241,000,000 bytes for the size check.
void check_epc_slot_range(const char *method, size_t n, int max_bounces) {
    require((uint64_t) n * (uint64_t) max_bounces <= (uint64_t) std::numeric_limits<int32_t>::max(),
            epc_message(method, "n_rays * max_bounces exceeds the 32-bit slot range."));
    // Per slot: a reflection point, a plane normal and four triangle or
    // group ids; per lane: flags, counts, lengths, six field components, the
    // blocking leg and the three endpoints.
    constexpr uint64_t kSlotBytes = 2 * 12 + 4 * 4, kLaneBytes = 1 + 4 + 4 + 6 * 4 + 3 * 4 + 3 * 12;
    require_fits(epc_message(method, ""),
                 named_product({ { "ray count", n }, { "max_bounces", max_bounces } }),
                 ByteSize::entries({ n, (uint64_t) max_bounces }, kSlotBytes) +
                     ByteSize::entries({ n }, kLaneBytes));
}

// The three ray fields must each pass fit_lanes for n lanes, and the returned rays are the ones
// fitted, not the argument.
RaysData<Float> fit_epc_rays(const RaysData<Float> &ray, size_t n, const char *method) {
    RaysData<Float> r = ray;
    require(fit_lanes(r.o, n) && fit_lanes(r.d, n) && fit_lanes(r.tmax, n),
            epc_message(method, "ray fields must have width 1 or match ray count."));
    return r;
}

// Lane arrays get `lanes` entries and slot arrays lanes x bounces; check_epc_slot_range bounds
// that product by int32, so with bounces >= 1 the cast of lanes to int32_t keeps its value.
ReflEpcBuffers::ReflEpcBuffers(size_t lanes, int bounces)
    : n((int32_t) lanes), max_bounces(bounces) {
    const size_t slots = lanes * (size_t) bounces;
    valid = native_output<Bool>(lanes);
    bounce_count = native_output<Int>(lanes);
    path_length = native_output<Float>(lanes);
    points = native_output<Array3f>(slots);
    traced_prims = native_output<Int>(slots);
    resolved_prims = native_output<Int>(slots);
    surface_groups = native_output<Int>(slots);
    normals = native_output<Array3f>(slots);
    first_blocked_segment = native_output<Int>(lanes);
    first_blocked_prim = native_output<Int>(lanes);
    first_blocked_group = native_output<Int>(lanes);
}

// Both prim_ids and trace_prim_ids receive the traced triangles; resolved triangles and surface
// groups go to their own fields.
ReflEpcData<Float> epc_result(const ReflEpcBuffers &buffers) {
    ReflEpcData<Float> r;
    r.ray_count = buffers.n;
    r.max_bounces = buffers.max_bounces;
    r.valid = buffers.valid;
    r.bounce_count = buffers.bounce_count;
    r.path_length = buffers.path_length;
    r.reflection_points = buffers.points;
    r.prim_ids = r.trace_prim_ids = buffers.traced_prims;
    r.resolved_prim_ids = buffers.resolved_prims;
    r.surface_group_ids = buffers.surface_groups;
    r.plane_normals = buffers.normals;
    r.first_blocked_segment = buffers.first_blocked_segment;
    r.first_blocked_prim = buffers.first_blocked_prim;
    r.first_blocked_group = buffers.first_blocked_group;
    return r;
}

// Supplying any one of the four group options turns the group tables on, and then all of them must
// be consistent; mode 1 then requires the tables, and final ignore ids are accepted only in mode
// 1, so mode 0 with one final id is refused.
EpcPathOptions check_epc_path_options(const Scene &scene, const ReflEpcOptions &options, int mode,
                                      size_t n, const char *method, const char *lanes) {
    const size_t finals = dr::width(options.final_ignore_group_ids);
    // Width 0 means none, 1 is one id for every lane, and otherwise one id per lane.
    require(finals == 0 || finals == 1 || finals == n,
            epc_message(method, (std::string("final_ignore_group_ids width must be 1 or match ") +
                                 lanes + ".")
                                    .c_str()));
    EpcPathOptions checked;
    checked.ignore_mode = mode;
    const size_t groups = dr::width(options.surface_group_size);
    checked.group_tables = dr::width(options.surface_group_id) || groups ||
                           dr::width(options.surface_group_members) ||
                           options.surface_max_group_size > 0;
    if (checked.group_tables) {
        const size_t triangles = (size_t) scene.face_count();
        require(dr::width(options.surface_group_id) == triangles,
                epc_message(method, "surface_group_id width must match triangle count."));
        require(groups > 0, epc_message(method, "surface_group_size must be non-empty when "
                                                "surface groups are provided."));
        require(options.surface_max_group_size > 0,
                epc_message(method, "surface_max_group_size must be positive when surface "
                                    "groups are provided."));
        // The product is in 64 bits; 10 groups with a largest size of 4 need at least 40 members,
        // and more are accepted.
        require((uint64_t) dr::width(options.surface_group_members) >=
                    (uint64_t) groups * (uint64_t) options.surface_max_group_size,
                epc_message(method, "surface_group_members must contain surface_group_size * "
                                    "surface_max_group_size entries."));
    }
    require(mode != 1 || checked.group_tables,
            epc_message(method, "visibility_ignore_mode='surface_group' requires surface group "
                                "tables."));
    require(finals == 0 || mode == 1,
            epc_message(method, "final_ignore_group_ids require "
                                "visibility_ignore_mode='surface_group'."));
    return checked;
}

// Refuses unless the primary OptiX scene exists and is ready and there is at least one hitgroup
// record, then returns the pipeline in `slot`.
OptixLaunchPipeline &epc_pipeline(const Scene &scene, const char *method, PipelineSlot slot) {
    const SelectedOptixScenes selected = scene.select_optix_scenes();
    require(selected.primary && selected.primary->is_ready(),
            epc_message(method, "OptiX scene is not ready."));
    require(selected.hitgroup_record_count >= 1,
            epc_message(method, "invalid hitgroup record count."));
    return scene.launch_pipeline(slot);
}

void launch_reflection_epc(const Scene &scene, const OptixLaunchPipeline &pipeline, EpcLanes &lanes,
                           const ReflEpcOptions &options, const EpcPathOptions &checked,
                           ReflEpcBuffers &buffers) {
    // These local arrays are evaluated before their addresses go into the record; the group tables
    // are read only when the checked options turned them on.
    Int expected = options.expected_prim_ids, final_ids = options.final_ignore_group_ids;
    Int group_id, group_size, group_members;
    evaluate(expected);
    if (checked.group_tables) {
        group_id = options.surface_group_id;
        group_size = options.surface_group_size;
        group_members = options.surface_group_members;
        evaluate(group_id, group_size, group_members);
    }
    evaluate(final_ids);
    scene.ensure_reflection_epc_geometry_ready();
    const ReflectionHeadInputs head(scene);
    // When the head reports scheduled work, dr::eval() runs it before any address is written into
    // the record.
    if (head.schedule())
        dr::eval();

    ReflEpcLaunchParams p;
    std::memset(&p, 0, sizeof(p));
    head.write(p.head);

    p.expected_prim_ids = address(expected);
    p.expected_prim_count = (int32_t) dr::width(expected);
    // When this width is nonzero the group tables are on, so without tables this count is always
    // 0.
    p.surface_group_id_count = (int32_t) dr::width(options.surface_group_id);
    if (checked.group_tables) {
        p.surface_group_id = address(group_id);
        p.surface_group_size = address(group_size);
        p.surface_group_count = (int32_t) dr::width(group_size);
        p.surface_group_members = address(group_members);
        p.surface_max_group_size = options.surface_max_group_size;
    }
    p.ignore_mode = checked.ignore_mode;
    p.final_ignore_group_ids = address(final_ids);
    p.final_ignore_group_count = (int32_t) dr::width(final_ids);

    addresses(lanes.origin, p.origin_x, p.origin_y, p.origin_z);
    // A nonempty direction selects the ray form, with directions and tmax; otherwise the plane
    // form is used, and the pointers of the unused form stay null from the memset.
    if (dr::width(lanes.direction.x())) {
        addresses(lanes.direction, p.direction_x, p.direction_y, p.direction_z);
        p.tmax = address(lanes.tmax);
    } else {
        addresses(lanes.plane_point, p.plane_point_x, p.plane_point_y, p.plane_point_z);
        addresses(lanes.plane_normal, p.plane_normal_x, p.plane_normal_y, p.plane_normal_z);
    }
    addresses(lanes.receiver, p.receiver_x, p.receiver_y, p.receiver_z);
    // The receiver width is 1 or the lane count, letting the programs tell one shared receiver
    // from one per lane.
    p.receiver_width = (int32_t) dr::width(lanes.receiver.x());
    p.active = address(lanes.mask);
    p.count = (uint32_t) buffers.n;
    p.max_bounces = buffers.max_bounces;

    p.out_valid = address(buffers.valid);
    p.out_bounce_count = address(buffers.bounce_count);
    p.out_path_length = address(buffers.path_length);
    addresses(buffers.points, p.out_point_x, p.out_point_y, p.out_point_z);
    p.out_traced_prim = address(buffers.traced_prims);
    p.out_resolved_prim = address(buffers.resolved_prims);
    p.out_surface_group = address(buffers.surface_groups);
    addresses(buffers.normals, p.out_normal_x, p.out_normal_y, p.out_normal_z);
    p.out_first_blocked_segment = address(buffers.first_blocked_segment);
    p.out_first_blocked_prim = address(buffers.first_blocked_prim);
    p.out_first_blocked_group = address(buffers.first_blocked_group);
    // One launch index per lane, buffers.n in all.
    pipeline.launch_impl(0, &p, sizeof(p), p.count);
}

} // namespace mivo
