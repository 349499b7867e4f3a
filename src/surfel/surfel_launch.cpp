// The surfel trace pipeline of a surfel OptiX state and the native launches of
// its programs: the nearest analytic hit per ray, and compositing and
// rendering of each ray's nearest accepted surfels.
#include "surfel/surfel_optix.h"

#include "launch/optix_api.h"
#include "programs/program_modules.h"
#include "programs/surfel_trace_params.h"
#include "launch/native_arrays.h"
#include "launch/result_size.h"

#include <mivo/audit.h>
#include <mivo/require.h>

#include <limits>
#include <string>

namespace mivo {

namespace {

constexpr size_t kLogSize = 2048;
// The records hold only the OptiX header and no data, so consecutive records sit one header apart;
// the two hit-group headers are packed at offsets 0 and `kSbtStride`.
constexpr unsigned int kSbtStride = OPTIX_SBT_RECORD_HEADER_SIZE;
// Launch widths and slot counts are passed to the programs as 32-bit values (`ray_count` is cast
// to `uint32_t`), so any count above this would wrap; both launches check against it before going
// further.
constexpr uint64_t kMaxLanes = std::numeric_limits<uint32_t>::max();

// Builds the "SurfelOptixScene::name(): " prefix that every error message of these launches starts
// with.
std::string prefix(const char *function) {
    return std::string("SurfelOptixScene::") + function + "(): ";
}

/// An uninitialised array that the launch fills, owned by the launch alone
/// (literals may be shared between arrays).
template <typename T>
T launch_output(size_t n) {
    // No fill pass is run, so a lane holds no defined value until the launch writes it.
    return dr::empty<T>(n);
}

/// `x` with `n` lanes: as it is, or its single lane repeated (the programs
/// read one entry per ray).
template <typename T>
T fit_lanes(const T &x, size_t n) {
    // A width-1 array is resized to `n` lanes, which repeats its lane (tmax of width 1 with n = 4
    // gives four equal distances). Callers have already limited every width to 1 or n through
    // `surfel_ray_lanes`.
    if (dr::width(x) == n)
        return x;
    T y = x;
    dr::resize(y, n);
    return y;
}

// Each component is fitted on its own because the widths may differ, for example `o.x` with n
// lanes and `o.y` with one.
Array3f fit_lanes(const Array3f &v, size_t n) {
    return { fit_lanes(v.x(), n), fit_lanes(v.y(), n), fit_lanes(v.z(), n) };
}

/// The detached rays and mask of a launch, n lanes each.
struct LaunchRays {
    Array3f o, d;
    Float tmax;
    Bool active;
};

// Checks the widths, then detaches origin, direction, tmax and mask, because the native programs
// read raw buffers and record no gradients. Each array is then broadcast to the n lanes taken from
// `ray.o.x`.
template <typename FloatT>
LaunchRays launch_rays(const RaysData<FloatT> &ray, const dr::mask_t<FloatT> &active,
                       const char *function) {
    const size_t n = surfel_ray_lanes(ray, active, prefix(function));
    return { fit_lanes(Array3f(dr::detach<false>(ray.o)), n),
             fit_lanes(Array3f(dr::detach<false>(ray.d)), n),
             fit_lanes(Float(dr::detach<false>(ray.tmax)), n),
             fit_lanes(Bool(dr::detach<false>(active)), n) };
}

/// The programs read every surfel array by surfel id and the map by triangle.
void check_surfels(const SurfelOptixState &state, const SurfelLaunchSurfels &s,
                   const char *function) {
    // The surfel count is the width of `center.x`. Opacity and all nine centre and tangent
    // components must match it. The count must also fit the `int32_t` `surfel_count`, and the map
    // must hold at least one entry per proxy triangle; for 100 triangles it needs 100 or more
    // entries, and any extra entries are accepted.
    const size_t count = dr::width(s.center.x());
    bool per_surfel = dr::width(s.opacity) == count;
    for (const Array3f *v : { &s.center, &s.tangent_u, &s.tangent_v })
        for (size_t k = 0; k < 3; ++k)
            per_surfel = per_surfel && dr::width((*v)[k]) == count;
    require(per_surfel && count <= (size_t) std::numeric_limits<int32_t>::max() &&
                dr::width(s.triangle_to_surfel) >= (size_t) state.triangle_count,
            prefix(function) + "surfel arrays must hold one entry per surfel and triangle.");
}

/// Writes the fields every launch shares into `p`, which holds the defaults.
/// The arrays are evaluated.
void write_common(SurfelTraceLaunchParams &p, const SurfelOptixState &state, LaunchRays &rays,
                  SurfelLaunchSurfels &s, const SurfelTraceOptions &options) {
    // Only device addresses are stored. The callers evaluate every array first and keep it alive
    // as a local until `launch` returns, since the record points into those buffers.
    p.handle = state.handle;
    addresses(rays.o, p.ray_ox, p.ray_oy, p.ray_oz);
    addresses(rays.d, p.ray_dx, p.ray_dy, p.ray_dz);
    p.ray_tmax = address(rays.tmax);
    p.active = output_address(rays.active);
    // The narrowing cast is sound only because callers first required n <= kMaxLanes.
    p.ray_count = (uint32_t) dr::width(rays.o.x());
    p.triangle_to_surfel = s.triangle_to_surfel.data();
    p.triangle_count = state.triangle_count;
    p.surfel_count = (int32_t) dr::width(s.center.x());
    addresses(s.center, p.center_x, p.center_y, p.center_z);
    addresses(s.tangent_u, p.tangent_u_x, p.tangent_u_y, p.tangent_u_z);
    addresses(s.tangent_v, p.tangent_v_x, p.tangent_v_y, p.tangent_v_z);
    p.opacity = address(s.opacity);
    p.alpha_min = options.alpha_min;
    p.alpha_cap = options.alpha_cap;
    p.max_candidate_hits = options.max_candidate_hits;
    p.face_forward = options.face_forward;
}

/// Copies the record to the state's device record and launches one thread
/// per ray of the trace (`trace`) or the composite ray-generation program.
void launch(const SurfelOptixState &state, const SurfelTraceLaunchParams &p, bool trace) {
    // Every launch on a state shares the single `params_buffer`. The asynchronous copy is queued
    // before `optixLaunch`, which reads the record from that device address.
    ScopedNativeLaunchStage stage(NativeLaunchStage::surfel_trace);
    audit_jit_memcpy_async();
    jit_memcpy_async(kBackend, state.params_buffer, &p, sizeof(p));
    OptixShaderBindingTable sbt{};
    // The ray-generation record selects the program: `trace` runs the nearest analytic hit,
    // otherwise the composite runs.
    sbt.raygenRecord =
        device_address(trace ? state.trace_raygen_record : state.composite_raygen_record);
    sbt.missRecordBase = device_address(state.miss_record);
    sbt.missRecordStrideInBytes = kSbtStride;
    sbt.missRecordCount = 1;
    // Two hit-group records at header stride: the composite any-hit at index 0 and the intersect
    // any-hit at index 1, in the order `ensure_surfel_trace_pipeline` packed them.
    sbt.hitgroupRecordBase = device_address(state.hitgroup_records);
    sbt.hitgroupRecordStrideInBytes = kSbtStride;
    sbt.hitgroupRecordCount = 2;
    audit_optix_launch();
    // Default stream, launch grid of ray_count x 1 x 1, so one thread runs per ray.
    check_optix(optixLaunch(state.pipeline, nullptr, device_address(state.params_buffer), sizeof(p),
                            &sbt, p.ray_count, 1, 1),
                "optixLaunch(surfel trace)");
}

/// What a composite launch colours with: the per-surfel value (null: 1) stored
/// with each candidate, the colour table and the render settings.
struct CompositeColours {
    // Null means no per-surfel value array is passed, and each candidate slot stores 1.
    const Float *value;
    SurfelColorTable table;
    SurfelRenderSettings settings;
};

/// The composite and render launches: checks, outputs, record, launch.
template <bool Detached>
SurfelOptixComposite launch_composite(SurfelOptixState *state, const char *function,
                                      const RaysT<Detached> &ray, SurfelLaunchSurfels surfels,
                                      CompositeColours colours, const SurfelTraceOptions &options,
                                      const BoolT<Detached> &active) {
    // Order matters here. Cheap checks and `reserve` come first, and an empty batch returns before
    // any surfel check or pipeline build. Then come size limits, output allocation, one
    // evaluation, the lazy pipeline build, the record and the launch.
    require(state != nullptr, prefix(function) + "scene is not built.");
    require(options.max_candidate_hits >= 1,
            prefix(function) + "max_candidate_hits must be positive.");
    const int32_t channel_count = colours.settings.channel_count;
    require(channel_count >= 0, prefix(function) + "render_channel_count must be non-negative.");
    const size_t n = dr::width(ray.o.x());
    // Each ray gets `max_candidate_hits` candidate slots; 1000 rays with 16 candidates give 16000
    // slots.
    const size_t slots = n * (size_t) options.max_candidate_hits;
    SurfelOptixComposite r;
    // `reserve` gives the defaults of an empty composite. For n == 0 these are returned as they
    // stand.
    r.reserve((int64_t) n);
    if (n == 0)
        return r;
    require(slots <= kMaxLanes && n * (size_t) channel_count <= kMaxLanes,
            prefix(function) + "too many rays for one launch.");
    // Per candidate: id, distance, alpha and value; per ray: the flags, the
    // four composites, the normal, the count and the channels.
    constexpr uint64_t kSlotBytes = 4 * 4, kRayBytes = 2 + 4 * 4 + 12 + 4;
    require_fits(prefix(function),
                 "max_candidate_hits = " + std::to_string(options.max_candidate_hits) + " (" +
                     count_of(n, "ray") + ")",
                 ByteSize::entries({ slots }, kSlotBytes) + ByteSize::entries({ n }, kRayBytes) +
                     ByteSize::entries({ n, (uint64_t) channel_count }, 4));
    check_surfels(*state, surfels, function);

    LaunchRays rays = launch_rays(ray, active, function);
    // With no value array this stays empty, and the record gets a null pointer below.
    Float value = colours.value ? *colours.value : Float();
    // A reference, so the table stored in `colours` is the one that gets scheduled and addressed.
    Float &values = colours.table.values;
    Bool valid = launch_output<Bool>(n);
    r.cand_id = launch_output<Int>(slots);
    r.cand_t = launch_output<Float>(slots);
    r.cand_alpha = launch_output<Float>(slots);
    r.cand_value = launch_output<Float>(slots);
    r.intensity = launch_output<Float>(n);
    r.alpha = launch_output<Float>(n);
    r.transmittance = launch_output<Float>(n);
    r.depth = launch_output<Float>(n);
    // Channels are laid out as n * channel_count floats; with zero channels nothing is allocated
    // and the record pointer is null.
    r.channels = channel_count > 0 ? launch_output<Float>(n * channel_count) : Float();
    const bool normal = colours.settings.normal;
    // Without normals, `r.normal` keeps the zeros from `reserve`, and the record's normal pointers
    // keep their defaults.
    if (normal)
        r.normal =
            Array3f(launch_output<Float>(n), launch_output<Float>(n), launch_output<Float>(n));
    const bool stats = options.collect_candidate_stats;
    // Without stats, the count and buffer-full arrays keep the `reserve` defaults of 0 and false.
    if (stats) {
        r.candidate_count = launch_output<Int>(n);
        r.candidate_buffer_full = launch_output<Bool>(n);
    }
    // One evaluation for the inputs and the outputs the programs write.
    bool pending =
        dr::schedule(rays.o, rays.d, rays.tmax, rays.active, surfels.triangle_to_surfel,
                     surfels.center, surfels.tangent_u, surfels.tangent_v, surfels.opacity, value,
                     values, valid, r.cand_id, r.cand_t, r.cand_alpha, r.cand_value, r.intensity,
                     r.alpha, r.transmittance, r.depth, r.channels);
    if (normal)
        pending |= dr::schedule(r.normal);
    if (stats)
        pending |= dr::schedule(r.candidate_count, r.candidate_buffer_full);
    if (pending)
        dr::eval();
    // The pipeline is built lazily, on the first launch that gets this far.
    ensure_surfel_trace_pipeline(state);

    // Fields not written below keep these defaults, such as the trace-only `out_triangle_id` and
    // `out_t`.
    SurfelTraceLaunchParams p = surfel_trace_default_params();
    write_common(p, *state, rays, surfels, options);
    p.value = colours.value ? address(value) : nullptr;
    p.values = dr::width(values) ? address(values) : nullptr;
    p.value_stride = colours.table.value_stride;
    p.color_model = (int32_t) colours.table.color_model;
    p.sh_degree = colours.table.sh_degree;
    p.render_sh_degree = colours.settings.render_sh_degree;
    p.channel_count = channel_count;
    p.normal = normal;
    for (int c = 0; c < 3; ++c)
        p.background_rgb[c] = colours.settings.background_rgb[c];
    p.collect_candidate_stats = stats;
    p.continue_after_full_buffer = options.continue_after_full_buffer;
    p.transmittance_min = options.transmittance_min;
    p.max_trace_segments = options.max_trace_segments;
    // The programs write a valid flag per ray, but composite results do not return it; the buffer
    // exists only for the programs to fill.
    p.out_valid = output_address(valid);
    p.candidate_capacity = options.max_candidate_hits;
    p.cand_id = address(r.cand_id);
    p.cand_t = address(r.cand_t);
    p.cand_alpha = address(r.cand_alpha);
    p.cand_value = address(r.cand_value);
    p.out_intensity = address(r.intensity);
    p.out_channels = channel_count > 0 ? address(r.channels) : nullptr;
    if (normal) {
        p.out_normal_x = address(r.normal.x());
        p.out_normal_y = address(r.normal.y());
        p.out_normal_z = address(r.normal.z());
    }
    p.out_alpha = address(r.alpha);
    p.out_transmittance = address(r.transmittance);
    p.out_depth = address(r.depth);
    if (stats) {
        p.out_candidate_count = address(r.candidate_count);
        p.out_candidate_buffer_full = output_address(r.candidate_buffer_full);
    }
    // `false` selects the composite ray-generation program.
    launch(*state, p, false);
    // Records the per-ray slot count that the candidate arrays were sized with (slots = n *
    // capacity).
    r.capacity = options.max_candidate_hits;
    return r;
}

} // namespace

template <typename FloatT>
size_t surfel_ray_lanes(const RaysData<FloatT> &ray, const dr::mask_t<FloatT> &active,
                        const std::string &prefix) {
    // The lane count comes from `o.x`. Every other array may hold that many lanes or exactly one:
    // with 512 origin lanes, a one-lane tmax passes and a 256-lane tmax is refused.
    const size_t n = dr::width(ray.o.x());
    const size_t widths[] = { dr::width(ray.o.y()), dr::width(ray.o.z()), dr::width(ray.d.x()),
                              dr::width(ray.d.y()), dr::width(ray.d.z()), dr::width(ray.tmax),
                              dr::width(active) };
    for (size_t w : widths)
        require(w == n || w == 1,
                prefix + "every ray array and the mask must hold one entry per ray.");
    return n;
}

// Explicit instantiations for the detached and the differentiable ray flavours.
template size_t surfel_ray_lanes(const RaysData<Float> &, const Bool &, const std::string &);
template size_t surfel_ray_lanes(const RaysData<FloatAD> &, const BoolAD &, const std::string &);

// Idempotent: a state with a pipeline returns at once. Otherwise the module, five program groups,
// the pipeline, the three single records, the two-entry hit-group block and the launch-record
// buffer are built, in that order.
void ensure_surfel_trace_pipeline(SurfelOptixState *state) {
    require(state != nullptr, "ensure_surfel_trace_pipeline(): state is null.");
    if (state->pipeline)
        return;
    init_optix_api();
    SurfelOptixState &s = *state;
    s.context = optix_cpu_context();

    OptixModuleCompileOptions module_options{};
    module_options.optLevel = OPTIX_COMPILE_OPTIMIZATION_LEVEL_3;
    module_options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    OptixPipelineCompileOptions pipeline_options{};
    pipeline_options.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS;
    // The payload count must match what the programs compiled into `kSurfelTraceModule` expect.
    pipeline_options.numPayloadValues = kSurfelTraceRow.payload_count;
    // Two attributes, the barycentrics that built-in triangle intersection reports.
    pipeline_options.numAttributeValues = 2;
    pipeline_options.exceptionFlags = OPTIX_EXCEPTION_FLAG_NONE;
    // Must equal the name of the launch-parameter variable declared in the module.
    pipeline_options.pipelineLaunchParamsVariableName = "params";
    pipeline_options.usesPrimitiveTypeFlags = OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE;

    // OptiX writes its log into this buffer and stores the used length back into `log_size`.
    char log[kLogSize];
    size_t log_size = sizeof(log);
    // The `- 1` leaves the terminating null of the module character array out of the input size.
    check_optix(optixModuleCreate(s.context, &module_options, &pipeline_options, kSurfelTraceModule,
                                  sizeof(kSurfelTraceModule) - 1, log, &log_size, &s.module),
                "optixModuleCreate(surfel trace)");
    s.trace_raygen_group = make_raygen_group(s.context, s.module, "__raygen__surfel_trace");
    s.composite_raygen_group = make_raygen_group(s.context, s.module, "__raygen__surfel_composite");
    s.miss_group = make_miss_group(s.context, s.module, kSurfelTraceRow.miss);
    // Both hit groups have only an any-hit program; the proxies are built-in triangles, so no
    // intersection or closest-hit program is needed.
    s.composite_hitgroup =
        make_hitgroup(s.context, s.module, nullptr, "__anyhit__surfel_composite", nullptr);
    s.intersect_hitgroup =
        make_hitgroup(s.context, s.module, nullptr, "__anyhit__surfel_intersect", nullptr);

    const OptixProgramGroup groups[] = { s.trace_raygen_group, s.composite_raygen_group,
                                         s.miss_group, s.composite_hitgroup, s.intersect_hitgroup };
    // A maximum trace depth of 1: only ray-generation programs trace.
    const OptixPipelineLinkOptions link_options{ 1 };
    // Reset, because the module call overwrote `log_size` with the length it used.
    log_size = sizeof(log);
    check_optix(optixPipelineCreate(s.context, &pipeline_options, &link_options, groups, 5, log,
                                    &log_size, &s.pipeline),
                "optixPipelineCreate(surfel trace)");
    // No direct-callable stack, a 4096-byte continuation stack, and a traversable graph depth of 1
    // for the single GAS.
    check_optix(optixPipelineSetStackSize(s.pipeline, 0, 0, 4096, 1),
                "optixPipelineSetStackSize(surfel trace)");

    s.trace_raygen_record = make_sbt_record(s.trace_raygen_group);
    s.composite_raygen_record = make_sbt_record(s.composite_raygen_group);
    s.miss_record = make_sbt_record(s.miss_group);
    // The two headers are packed contiguously so `launch` can pass one base address with count 2
    // and the header stride.
    unsigned char hitgroup_block[2 * kSbtStride] = {};
    check_optix(optixSbtRecordPackHeader(s.composite_hitgroup, hitgroup_block),
                "optixSbtRecordPackHeader(surfel composite hitgroup)");
    check_optix(optixSbtRecordPackHeader(s.intersect_hitgroup, hitgroup_block + kSbtStride),
                "optixSbtRecordPackHeader(surfel intersect hitgroup)");
    // The copy is synchronous because `hitgroup_block` is a stack array that ends when this
    // function returns.
    s.hitgroup_records = jit_malloc(kBackend, sizeof(hitgroup_block));
    audit_jit_memcpy();
    jit_memcpy(kBackend, s.hitgroup_records, hitgroup_block, sizeof(hitgroup_block));
    // Sized for one launch record, which every launch overwrites before it runs.
    s.params_buffer = jit_malloc(kBackend, sizeof(SurfelTraceLaunchParams));
}

template <bool Detached>
SurfelOptixIntersection SurfelOptixScene::trace_analytic_candidates(
    const RaysT<Detached> &ray, const SurfelLaunchSurfels &surfels,
    const SurfelTraceOptions &options, BoolT<Detached> &active) const {
    const char *function = "trace_analytic_candidates";
    // For zero rays, the triangle id and distance are emptied and `active` is cleared, kept
    // attached in the differentiable flavour. This happens before any surfel check or pipeline
    // build.
    require(m_state != nullptr, prefix(function) + "scene is not built.");
    require(options.max_candidate_hits >= 1,
            prefix(function) + "max_candidate_hits must be positive.");
    const size_t n = dr::width(ray.o.x());
    SurfelOptixIntersection r;
    r.reserve((int64_t) n);
    // The analytic hit carries no barycentrics, so both are zero for every ray.
    r.bary_u = r.bary_v = dr::zeros<Float>(n);
    if (n == 0) {
        r.triangle_id = Int();
        r.t = Float();
        if constexpr (Detached)
            active = Bool(false);
        else
            active = active && BoolAD(false);
        return r;
    }
    // One output per ray, so only the ray count needs to fit the 32-bit launch width.
    require(n <= kMaxLanes, prefix(function) + "too many rays for one launch.");
    check_surfels(*m_state, surfels, function);

    LaunchRays rays = launch_rays(ray, active, function);
    // A copy, because `write_common` takes the surfels by non-const reference while `surfels` is
    // const.
    SurfelLaunchSurfels s = surfels;
    Bool valid = launch_output<Bool>(n);
    r.triangle_id = launch_output<Int>(n);
    r.t = launch_output<Float>(n);
    if (dr::schedule(rays.o, rays.d, rays.tmax, rays.active, s.triangle_to_surfel, s.center,
                     s.tangent_u, s.tangent_v, s.opacity, valid, r.triangle_id, r.t))
        dr::eval();
    ensure_surfel_trace_pipeline(m_state.get());

    SurfelTraceLaunchParams p = surfel_trace_default_params();
    write_common(p, *m_state, rays, s, options);
    p.out_triangle_id = address(r.triangle_id);
    p.out_t = address(r.t);
    p.out_valid = output_address(valid);
    launch(*m_state, p, true);

    // A ray counts as a hit only when the program marked it valid and wrote a non-negative
    // triangle id. Every other ray gets an infinite distance and id -1.
    const Bool hit = valid && r.triangle_id >= 0;
    r.t = dr::select(hit, r.t, dr::Infinity<float>);
    r.triangle_id = dr::select(hit, r.triangle_id, -1);
    // `active` narrows to rays that were active and hit. The differentiable flavour ANDs with its
    // own mask so it stays an AD mask.
    if constexpr (Detached)
        active = rays.active && hit;
    else
        active = active && BoolAD(rays.active && hit);
    return r;
}

template <bool Detached>
SurfelOptixComposite
SurfelOptixScene::composite_alpha(const RaysT<Detached> &ray, const SurfelLaunchSurfels &surfels,
                                  const Float &value, const SurfelTraceOptions &options,
                                  BoolT<Detached> active) const {
    // The value is the colour table too: one channel per surfel.
    CompositeColours colours{ &value, { value, 1, SurfelColorModel::FeatureChannels, 0 }, {} };
    colours.settings.channel_count = 1;
    return launch_composite<Detached>(m_state.get(), "composite_alpha", ray, surfels, colours,
                                      options, active);
}

template <bool Detached>
SurfelOptixComposite
SurfelOptixScene::render(const RaysT<Detached> &ray, const SurfelLaunchSurfels &surfels,
                         const SurfelColorTable &colours, const SurfelRenderSettings &settings,
                         const SurfelTraceOptions &options, BoolT<Detached> active) const {
    // No caller reads the candidates' values of a render: each slot stores 1.
    return launch_composite<Detached>(m_state.get(), "render", ray, surfels,
                                      { nullptr, colours, settings }, options, active);
}

// Instantiates the three launches for each ray flavour `D`.
#define MIVO_SURFEL_LAUNCHES(D)                                                                    \
    template SurfelOptixIntersection SurfelOptixScene::trace_analytic_candidates<D>(               \
        const RaysT<D> &, const SurfelLaunchSurfels &, const SurfelTraceOptions &, BoolT<D> &)     \
        const;                                                                                     \
    template SurfelOptixComposite SurfelOptixScene::composite_alpha<D>(                            \
        const RaysT<D> &, const SurfelLaunchSurfels &, const Float &, const SurfelTraceOptions &,  \
        BoolT<D>) const;                                                                           \
    template SurfelOptixComposite SurfelOptixScene::render<D>(                                     \
        const RaysT<D> &, const SurfelLaunchSurfels &, const SurfelColorTable &,                   \
        const SurfelRenderSettings &, const SurfelTraceOptions &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_SURFEL_LAUNCHES)

} // namespace mivo
