// The proxy-triangle GAS of a surfel scene on the OptiX entry points, and the
// nearest-proxy intersection traced through Dr.Jit.
#include "surfel/surfel_optix.h"

#include "launch/device_buffer.h"
#include "launch/optix_api.h"
#include "launch/ray_trace.h"
#include "platform/optix_device.h"
#include "programs/split_trace.h"

#include <mivo/require.h>

namespace mivo {

namespace {

// The source label passed to `check_optix_at` with the line of each failing build call.
constexpr const char *kSource = "src/surfel/surfel_optix";
// The lowest start distance `intersect` traces from; a smaller tmin, including 0, is raised to
// 0.001.
constexpr float kProxyTmin = 0.001f;
/// Distance traced in place of a tmax that is not finite.
constexpr float kUnlimitedTmax = 1e8f;
// With any-hit and closest-hit disabled, `intersect` gets only traversal's nearest proxy hit; the
// surfel any-hit programs do not run.
constexpr unsigned kNearestProxyFlags =
    OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;

/// Device memory of `bytes` (none for 0 bytes).
void *allocate_device(uint64_t bytes) {
    return bytes ? jit_malloc(kBackend, bytes) : nullptr;
}

// The vertex-buffer address array lives in the state, and the flags array is static. The build
// input holds pointers to both, so they must stay valid while the input is used. Both strides are
// 12 bytes, that is three floats per vertex and three 32-bit indices per triangle.
OptixBuildInput proxy_triangle_input(SurfelOptixState &s, const Int &indices) {
    static const unsigned int geometry_flags[1] = { OPTIX_GEOMETRY_FLAG_NONE };
    s.vertex_buffers[0] = device_address(s.vertex_buffer);
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    OptixBuildInputTriangleArray &t = input.triangleArray;
    t.vertexBuffers = s.vertex_buffers;
    t.numVertices = (unsigned) s.vertex_count;
    t.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    t.vertexStrideInBytes = 12;
    t.indexBuffer = device_address(indices.data());
    t.numIndexTriplets = (unsigned) s.triangle_count;
    t.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    t.indexStrideInBytes = 12;
    // No flag: the any-hit programs of the surfel launches run on every proxy.
    t.flags = geometry_flags;
    t.numSbtRecords = 1;
    return input;
}

// Skips null groups and an entry point that was never resolved.
void destroy_group(OptixProgramGroup group) {
    if (group && optixProgramGroupDestroy)
        optixProgramGroupDestroy(group);
}

} // namespace

SurfelOptixState::~SurfelOptixState() {
    // Waits for queued work on this thread first, so no pending launch or copy still uses the
    // buffers freed below. The pipeline then goes before its groups, and the groups before their
    // module.
    jit_sync_thread();
    // Entry points that were never resolved are skipped: a state can always be destroyed.
    if (pipeline && optixPipelineDestroy)
        optixPipelineDestroy(pipeline);
    for (OptixProgramGroup group : { intersect_hitgroup, composite_hitgroup, miss_group,
                                     trace_raygen_group, composite_raygen_group })
        destroy_group(group);
    if (module && optixModuleDestroy)
        optixModuleDestroy(module);
    for (void **buffer : { &params_buffer, &hitgroup_records, &trace_raygen_record,
                           &composite_raygen_record, &miss_record })
        free_device(*buffer);
    free_accel_output(output_buffer);
    free_device(vertex_buffer);
    free_device(temp_buffer);
}

void SurfelOptixIntersection::reserve(int64_t n) {
    require(n >= 0, "SurfelOptixIntersection::reserve(): size must be non-negative.");
    // Asking for the current size keeps the arrays as they are. Any other size replaces them with
    // uninitialised arrays.
    if (n == size)
        return;
    size = n;
    triangle_id = dr::empty<Int>((size_t) n);
    bary_u = dr::empty<Float>((size_t) n);
    bary_v = dr::empty<Float>((size_t) n);
    t = dr::empty<Float>((size_t) n);
}

void SurfelOptixComposite::reserve(int64_t n) {
    require(n >= 0, "SurfelOptixComposite::reserve(): size must be non-negative.");
    if (n == size)
        return;
    // The defaults describe a ray that composited nothing: zero intensity, alpha and normal,
    // transmittance 1 and infinite depth. The candidate arrays and channels are emptied and
    // `capacity` is reset to 0.
    const size_t lanes = (size_t) n;
    size = n;
    capacity = 0;
    intensity = dr::zeros<Float>(lanes);
    normal = dr::zeros<Array3f>(lanes);
    alpha = dr::zeros<Float>(lanes);
    transmittance = dr::full<Float>(1.f, lanes);
    depth = dr::full<Float>(dr::Infinity<float>, lanes);
    candidate_count = dr::zeros<Int>(lanes);
    candidate_buffer_full = dr::full<Bool>(false, lanes);
    channels = Float();
    cand_id = Int();
    cand_t = cand_alpha = cand_value = Float();
}

SurfelOptixScene::SurfelOptixScene() = default;
SurfelOptixScene::~SurfelOptixScene() = default;

void SurfelOptixScene::build(const Float &vertices, const Int &indices, int32_t vertex_count,
                             int32_t triangle_count, bool hit_object) {
    require(vertex_count >= 1, "SurfelOptixScene::build(): vertex_count must be positive.");
    require(triangle_count >= 1, "SurfelOptixScene::build(): triangle_count must be positive.");
    // The build reads both buffers by address.
    require(dr::width(vertices) >= 3 * (size_t) vertex_count,
            "SurfelOptixScene::build(): vertices must hold 3 * vertex_count values.");
    require(dr::width(indices) >= 3 * (size_t) triangle_count,
            "SurfelOptixScene::build(): indices must hold 3 * triangle_count values.");
    // The previous scene is dropped first, so a build that throws leaves the scene unbuilt rather
    // than half-replaced.
    m_state.reset();
    init_optix_api();

    // The new state becomes the scene's only once it is complete.
    auto state = std::make_unique<SurfelOptixState>();
    state->context = optix_cpu_context();
    state->hit_object = hit_object;
    state->vertex_count = vertex_count;
    state->triangle_count = triangle_count;

    // Twelve bytes per vertex; only the first 3 * vertex_count floats are copied, and any extra
    // lanes are ignored.
    const uint64_t vertex_bytes = (uint64_t) vertex_count * 12;
    state->vertex_buffer = allocate_device(vertex_bytes);
    // Evaluated so that `data()` points at filled device memory for the copy and for the index
    // buffer the build input reads.
    dr::eval(vertices, indices);
    jit_memcpy(kBackend, state->vertex_buffer, vertices.data(), vertex_bytes);

    OptixBuildInput input = proxy_triangle_input(*state, indices);
    state->build_options.buildFlags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    state->build_options.operation = OPTIX_BUILD_OPERATION_BUILD;
    // The size query has to come first: the temporary and output buffers are allocated from its
    // result and kept in the state until it is destroyed.
    check_optix_at(optixAccelComputeMemoryUsage(state->context, &state->build_options, &input, 1,
                                                &state->buffer_sizes),
                   "optixAccelComputeMemoryUsage", kSource, __LINE__);
    state->temp_buffer = allocate_device(state->buffer_sizes.tempSizeInBytes);
    state->output_size = state->buffer_sizes.outputSizeInBytes;
    state->output_buffer = allocate_device(state->output_size);
    check_optix_at(optixAccelBuild(state->context, nullptr, &state->build_options, &input, 1,
                                   device_address(state->temp_buffer),
                                   state->buffer_sizes.tempSizeInBytes,
                                   device_address(state->output_buffer), state->output_size,
                                   &state->handle, nullptr, 0),
                   "optixAccelBuild", kSource, __LINE__);
    m_state = std::move(state);
}

template <bool Detached>
SurfelOptixIntersection SurfelOptixScene::intersect(const RaysT<Detached> &ray,
                                                    const FloatT<Detached> &tmin,
                                                    BoolT<Detached> &active) const {
    require(m_state != nullptr, "SurfelOptixScene::intersect(): scene is not built.");
    // This path needs a scene built with `hit_object` set.
    require(m_state->hit_object,
            "SurfelOptixScene::intersect(): legacy HitObject pipeline is not built.");
    SurfelOptixIntersection r;
    r.reserve((int64_t) dr::width(ray.o.x()));

    // A NaN or infinite tmax is traced to 1e8; a negative one finds nothing.
    const Float tmax = dr::detach<false>(ray.tmax);
    const TracedHits h = trace_rays(
        m_state->handle,
        TracedRays{ dr::detach<false>(ray.o), dr::detach<false>(ray.d),
                    dr::maximum(dr::detach<false>(tmin), kProxyTmin),
                    dr::select(dr::abs(tmax) < dr::Infinity<float>, tmax, kUnlimitedTmax),
                    UInt(kVisibleAll), UInt(kNearestProxyFlags), dr::detach<false>(active) });
    // `active` is replaced by the hit flags rather than combined with the incoming mask.
    active = BoolT<Detached>(h.valid);
    r.t = dr::select(h.valid, h.t, dr::Infinity<float>);
    r.bary_u = h.u;
    r.bary_v = h.v;
    // Misses get id -1 and an infinite distance; the barycentrics are copied as traced, with no
    // masking.
    r.triangle_id = dr::select(h.valid, Int(h.prim_index), -1);
    return r;
}

template <bool Detached>
SurfelOptixIntersection SurfelOptixScene::intersect(const RaysT<Detached> &ray,
                                                    BoolT<Detached> &active) const {
    // Starts every ray at the proxy minimum distance.
    return intersect<Detached>(ray, FloatT<Detached>(kProxyTmin), active);
}

#define MIVO_SURFEL_INTERSECT(D)                                                                   \
    template SurfelOptixIntersection SurfelOptixScene::intersect<D>(                               \
        const RaysT<D> &, const FloatT<D> &, BoolT<D> &) const;                                    \
    template SurfelOptixIntersection SurfelOptixScene::intersect<D>(const RaysT<D> &, BoolT<D> &)  \
        const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_SURFEL_INTERSECT)

} // namespace mivo
