// The scene's edges as custom primitives of one OptiX GAS per search radius,
// with the pipeline of the edge-query programs.
#include "edge/scene_edge_optix.h"

#include "edge/edge_bvh.h"
#include "edge/edge_optix_state.h"
#include "edge/scene_edge_arrays.h"
#include "launch/device_buffer.h"
#include "launch/lifetime.h"
#include "launch/optix_api.h"
#include "programs/program_modules.h"

#include <mivo/audit.h>
#include <mivo/require.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace mivo {

namespace {

using Gas = EdgeOptixState::Gas;

constexpr size_t kLogSize = 2048;
constexpr unsigned int kSbtStride = OPTIX_SBT_RECORD_HEADER_SIZE;
constexpr unsigned int kContinuationStackSize = 4096;
constexpr unsigned int kGasBuildFlags =
    OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;

/// Labels of the hit-group header packing, indexed by EdgeQuery.
constexpr const char *kHitgroupPackLabels[kEdgeQueryCount] = {
    "optixSbtRecordPackHeader(edge point hitgroup)",
    "optixSbtRecordPackHeader(edge ray hitgroup)",
    "optixSbtRecordPackHeader(edge topk hitgroup)",
};

/// Throws for a failed acceleration-structure call, naming the call and where it was made.
constexpr const char *kSource = "src/edge/scene_edge_optix";

/// Frees the structure and the buffers of `g`, leaving it all zero.
void release_gas(Gas &g) {
    g.output.release();
    g.temp.release();
    g = Gas{};
}

/// Keeps the first `count` structures (new ones are zero) and frees the rest.
void resize_gases(std::vector<Gas> &gases, size_t count) {
    for (size_t k = count; k < gases.size(); ++k)
        release_gas(gases[k]);
    gases.resize(count);
}

/// Destroys the OptiX objects in reverse order of creation and frees every buffer.
void release_state(EdgeOptixState &s) {
    if (s.pipeline && optixPipelineDestroy)
        optixPipelineDestroy(s.pipeline);
    auto destroy_group = [](OptixProgramGroup group) {
        if (group && optixProgramGroupDestroy)
            optixProgramGroupDestroy(group);
    };
    std::for_each(s.hitgroup.rbegin(), s.hitgroup.rend(), destroy_group);
    destroy_group(s.miss);
    std::for_each(s.raygen.rbegin(), s.raygen.rend(), destroy_group);
    if (s.module && optixModuleDestroy)
        optixModuleDestroy(s.module);
    for (Gas &g : s.gases)
        release_gas(g);
    release_gas(s.point_gas);
    free_device(s.params_buffer);
    free_device(s.hitgroup_records);
    free_device(s.miss_record);
    std::for_each(s.raygen_record.rbegin(), s.raygen_record.rend(), free_device);
}

/// The three hit-group records, in query order, in one device block.
void *make_hitgroup_records(const std::array<OptixProgramGroup, kEdgeQueryCount> &groups) {
    std::vector<unsigned char> block(kEdgeQueryCount * kSbtStride, 0);
    for (size_t q = 0; q < kEdgeQueryCount; ++q)
        check_optix(optixSbtRecordPackHeader(groups[q], block.data() + q * kSbtStride),
                    kHitgroupPackLabels[q]);
    void *records = jit_malloc(kBackend, block.size());
    audit_jit_memcpy();
    jit_memcpy(kBackend, records, block.data(), block.size());
    return records;
}

/// Whether every start and edge-vector component holds one entry per edge
/// (the device reads them by edge index).
void require_edge_arrays(const SecondaryEdgeInfoData<FloatAD> &info, const char *method) {
    const size_t n = (size_t) std::max(info.size(), 0);
    bool match = true;
    for (size_t a = 0; a < 3; ++a)
        match &= dr::width(info.start[a]) == n && dr::width(info.edge[a]) == n;
    require(match, std::string(method) + ": edge start and vector must hold one entry per edge.");
}

struct EdgeExtent {
    float diagonal; ///< of the box around every end point
    float longest;  ///< edge length
};

EdgeExtent edge_extent(const Array3f &start, const Array3f &vector, size_t n) {
    std::array<std::vector<float>, 3> s, v;
    for (size_t a = 0; a < 3; ++a) {
        s[a] = copy_array_to_host<float>(start[a]);
        v[a] = copy_array_to_host<float>(vector[a]);
    }
    float lo[3], hi[3], longest = 0.f;
    std::fill(lo, lo + 3, std::numeric_limits<float>::infinity());
    std::fill(hi, hi + 3, -std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < n; ++i) {
        float length2 = 0.f;
        for (size_t a = 0; a < 3; ++a) {
            const float p = s[a][i], q = p + v[a][i];
            lo[a] = std::min({ lo[a], p, q });
            hi[a] = std::max({ hi[a], p, q });
            length2 += v[a][i] * v[a][i];
        }
        longest = std::max(longest, std::sqrt(length2));
    }
    float diagonal2 = 0.f;
    for (size_t a = 0; a < 3; ++a) {
        const float d = hi[a] - lo[a];
        diagonal2 += d > 0.f ? d * d : 0.f;
    }
    return { std::sqrt(diagonal2), longest };
}

/// Up to three ascending radii: a few times the longest edge (so most points
/// find an edge in the first stage), many times it, and the diagonal, which
/// reaches every edge; radii within 1% of a smaller one are dropped.
std::vector<float> radii_for_extent(EdgeExtent extent) {
    float diagonal = extent.diagonal, floor = diagonal * 1e-4f;
    if (diagonal < 1e-3f) {
        diagonal = 1e-3f;
        floor = 1e-7f;
    }
    const float base = std::max(floor, extent.longest);
    std::vector<float> candidates;
    for (float c : { std::min(diagonal, std::max(1e-5f, 4.f * base)),
                     std::min(diagonal, std::max(1e-5f, 34.f * base)), diagonal })
        if (std::isfinite(c) && c > 0.f)
            candidates.push_back(c);
    if (candidates.empty())
        return { diagonal };
    std::sort(candidates.begin(), candidates.end());
    std::vector<float> radii;
    for (float c : candidates)
        if (radii.empty() || c > 1.01f * radii.back() + 1e-6f)
            radii.push_back(c);
    if (radii.back() >= 0.999f * diagonal)
        radii.back() = diagonal;
    else
        radii.push_back(diagonal);
    return radii;
}

/// Whether every new radius lies within 1% of the old one at its position.
bool radii_close(const std::vector<float> &old_radii, const std::vector<float> &new_radii) {
    if (old_radii.size() != new_radii.size())
        return false;
    for (size_t k = 0; k < old_radii.size(); ++k)
        if (!(new_radii[k] >= 0.99f * old_radii[k] && new_radii[k] <= 1.01f * old_radii[k]))
            return false;
    return true;
}

/// The edges' boxes for one round of builds, in one buffer that every
/// structure of the round fills in turn: a structure keeps no boxes of its own.
class EdgeBoxes {
public:
    /// Evaluates the edge arrays, which the box kernel reads natively.
    EdgeBoxes(const Array3f &start, const Array3f &vector, int32_t count)
        : m_start(start), m_vector(vector), m_count(count) {
        dr::eval(m_start, m_vector);
        jit_sync_thread();
        m_boxes = jit_malloc(kBackend, (size_t) count * sizeof(OptixAabb));
    }
    ~EdgeBoxes() { free_device(m_boxes); }
    EdgeBoxes(const EdgeBoxes &) = delete;
    EdgeBoxes &operator=(const EdgeBoxes &) = delete;

    int32_t count() const { return m_count; }
    /// The boxes grown by `radius`, until the next call.
    CUdeviceptr grown(float radius) {
        compute_edge_optix_aabbs_gpu(m_count, m_start.x().data(), m_start.y().data(),
                                     m_start.z().data(), m_vector.x().data(), m_vector.y().data(),
                                     m_vector.z().data(), radius, (float *) m_boxes);
        return device_address(m_boxes);
    }

private:
    Array3f m_start, m_vector;
    int32_t m_count;
    void *m_boxes = nullptr;
};

/// Builds `g` over the edges' boxes grown by `g.radius`, or updates it in
/// place when asked to and it exists.
void build_gas(OptixDeviceContext context, Gas &g, EdgeBoxes &edges, bool update) {
    const int32_t count = edges.count();
    const CUdeviceptr aabb_buffers[1] = { edges.grown(g.radius) };
    const unsigned int geometry_flags[1] = { OPTIX_GEOMETRY_FLAG_NONE };
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES;
    OptixBuildInputCustomPrimitiveArray &boxes = input.customPrimitiveArray;
    boxes.aabbBuffers = aabb_buffers;
    boxes.numPrimitives = (unsigned int) count;
    boxes.strideInBytes = sizeof(OptixAabb);
    boxes.flags = geometry_flags;
    boxes.numSbtRecords = 1; // primitive index = global edge index

    OptixAccelBuildOptions options{};
    options.buildFlags = kGasBuildFlags;
    uint64_t temp_bytes;
    if (update && g.output.data) {
        options.operation = OPTIX_BUILD_OPERATION_UPDATE;
        temp_bytes = g.sizes.tempUpdateSizeInBytes;
        g.temp.reserve(temp_bytes);
    } else {
        options.operation = OPTIX_BUILD_OPERATION_BUILD;
        check_optix_at(optixAccelComputeMemoryUsage(context, &options, &input, 1, &g.sizes),
                       "optixAccelComputeMemoryUsage", kSource, __LINE__);
        // Sized for later updates too, so that they allocate nothing.
        g.temp.reserve(std::max(g.sizes.tempSizeInBytes, g.sizes.tempUpdateSizeInBytes));
        g.output.allocate(g.sizes.outputSizeInBytes);
        temp_bytes = g.sizes.tempSizeInBytes;
    }
    // The stand-in's stream is the default one; the build follows the
    // calling thread's queued Dr.Jit work.
    audit_optix_accel_build();
    check_optix_at(optixAccelBuild(context, nullptr, &options, &input, 1,
                                   device_address(g.temp.data), temp_bytes,
                                   device_address(g.output.data), g.output.size, &g.handle,
                                   nullptr, 0),
                   "optixAccelBuild", kSource, __LINE__);
}

} // namespace

SceneEdgeOptix::SceneEdgeOptix() : m_state(std::make_unique<EdgeOptixState>()) {}

SceneEdgeOptix::~SceneEdgeOptix() {
    // Queued launches and builds may still use the buffers.
    jit_sync_thread();
    release_state(*m_state);
    m_state.reset();
}

void SceneEdgeOptix::build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask) {
    require(dr::width(mask) == (size_t) std::max(info.size(), 0),
            "SceneEdgeOptix::build(): mask size must match the edge count.");
    require_edge_arrays(info, "SceneEdgeOptix::build()");
    ensure_pipeline();
    refresh_geometry(info);
    m_edge_mask = mask;
    m_active_edge_count.reset();
    m_search_radii = compute_search_radii(info);
    build_gases(false);
    settle(m_edge_start, m_edge_vector, m_edge_mask);
    m_built = true;
}

void SceneEdgeOptix::refit(const SecondaryEdgeInfoData<FloatAD> &info,
                           const std::vector<EdgeDirtyRange> &dirty) {
    require(m_built, "SceneEdgeOptix::refit(): GAS is not built.");
    if (m_edge_count == 0 || dirty.empty())
        return;
    // The mask keeps one entry per built edge; the device reads it by edge index.
    require(info.size() == m_edge_count,
            "SceneEdgeOptix::refit(): edge count must match the built edge count.");
    require_edge_arrays(info, "SceneEdgeOptix::refit()");
    // Every box is recomputed, whatever the ranges say.
    std::vector<float> radii = compute_search_radii(info);
    const bool in_place = radii_close(m_search_radii, radii);
    m_search_radii = std::move(radii);
    refresh_geometry(info);
    build_gases(in_place);
    settle(m_edge_start, m_edge_vector);
}

void SceneEdgeOptix::set_mask(const Bool &mask) {
    require(m_built, "SceneEdgeOptix::set_mask(): GAS is not built.");
    require(dr::width(mask) == (size_t) m_edge_count,
            "SceneEdgeOptix::set_mask(): mask size must match the edge count.");
    m_edge_mask = mask;
    settle(m_edge_mask);
    m_active_edge_count.reset();
}

SceneEdgeBVHStats SceneEdgeOptix::stats() const {
    require(m_built, "SceneEdgeOptix::stats(): GAS is not built.");
    // Every edge is its own leaf under one node.
    const int32_t n = m_edge_count;
    const bool any = n > 0;
    SceneEdgeBVHStats stats;
    stats.primitive_count = n;
    stats.node_count = any ? 1 : 0;
    stats.leaf_node_count = std::max(n, 0);
    stats.min_leaf_size = stats.max_leaf_size = any ? 1 : 0;
    stats.avg_leaf_size = any ? 1.0 : 0.0;
    stats.leaf_size_histogram = { 0, any ? n : 0 };
    return stats;
}

std::vector<float>
SceneEdgeOptix::compute_search_radii(const SecondaryEdgeInfoData<FloatAD> &info) const {
    const int32_t n = info.size();
    if (n <= 0)
        return {};
    require_edge_arrays(info, "SceneEdgeOptix::compute_search_radii()");
    Array3f start = dr::detach<false>(info.start), vector = dr::detach<false>(info.edge);
    dr::eval(start, vector);
    return radii_for_extent(edge_extent(start, vector, (size_t) n));
}

void SceneEdgeOptix::launch(EdgeQuery query, const EdgeQueryLaunchParams &params) const {
    const EdgeOptixState &s = *m_state;
    require(s.params_buffer != nullptr, "SceneEdgeOptix::launch(): pipeline is not ready.");
    audit_jit_memcpy_async();
    jit_memcpy_async(kBackend, s.params_buffer, &params, sizeof(params));

    OptixShaderBindingTable sbt{};
    sbt.raygenRecord = device_address(s.raygen_record[(size_t) query]);
    sbt.missRecordBase = device_address(s.miss_record);
    sbt.missRecordStrideInBytes = kSbtStride;
    sbt.missRecordCount = 1;
    sbt.hitgroupRecordBase = device_address(s.hitgroup_records);
    sbt.hitgroupRecordStrideInBytes = kSbtStride;
    sbt.hitgroupRecordCount = kEdgeQueryCount;
    // The launch follows the copy above: the stand-in's stream runs the
    // calling thread's queued Dr.Jit work first.
    audit_optix_launch();
    check_optix(optixLaunch(s.pipeline, nullptr, device_address(s.params_buffer), sizeof(params),
                            &sbt, params.query_count, 1, 1),
                "optixLaunch(edge query)");
}

void SceneEdgeOptix::ensure_pipeline() {
    EdgeOptixState &s = *m_state;
    if (s.params_buffer)
        return;
    init_optix_api();
    s.context = optix_cpu_context();

    // Each object is created only while missing, so that a call after a
    // failure part-way completes the state without leaking what exists.
    OptixPipelineCompileOptions pipeline_options{};
    pipeline_options.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS;
    pipeline_options.numPayloadValues = kEdgeQueryPayloadCount;
    pipeline_options.numAttributeValues = kEdgeQueryAttributeCount;
    pipeline_options.exceptionFlags = OPTIX_EXCEPTION_FLAG_NONE;
    pipeline_options.pipelineLaunchParamsVariableName = "params";
    pipeline_options.usesPrimitiveTypeFlags = OPTIX_PRIMITIVE_TYPE_FLAGS_CUSTOM;
    char log[kLogSize];
    size_t log_size = sizeof(log);
    if (!s.module) {
        OptixModuleCompileOptions module_options{};
        module_options.optLevel = OPTIX_COMPILE_OPTIMIZATION_LEVEL_3;
        module_options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
        check_optix(optixModuleCreate(s.context, &module_options, &pipeline_options,
                                      kEdgeQueryModule, sizeof(kEdgeQueryModule) - 1, log,
                                      &log_size, &s.module),
                    "optixModuleCreate(edge)");
    }
    for (size_t q = 0; q < kEdgeQueryCount; ++q)
        if (!s.raygen[q])
            s.raygen[q] = make_raygen_group(s.context, s.module, kEdgeQueryEntries[q].raygen);
    if (!s.miss)
        s.miss = make_miss_group(s.context, s.module, kEdgeQueryMissEntry);
    for (size_t q = 0; q < kEdgeQueryCount; ++q) {
        const EdgeQueryEntries &e = kEdgeQueryEntries[q];
        if (!s.hitgroup[q])
            s.hitgroup[q] =
                make_hitgroup(s.context, s.module, e.closesthit, e.anyhit, e.intersection);
    }
    if (!s.pipeline) {
        std::array<OptixProgramGroup, 2 * kEdgeQueryCount + 1> groups;
        std::copy(s.raygen.begin(), s.raygen.end(), groups.begin());
        groups[kEdgeQueryCount] = s.miss;
        std::copy(s.hitgroup.begin(), s.hitgroup.end(), groups.begin() + kEdgeQueryCount + 1);
        const OptixPipelineLinkOptions link_options{ 1 };
        log_size = sizeof(log);
        check_optix(optixPipelineCreate(s.context, &pipeline_options, &link_options, groups.data(),
                                        (unsigned int) groups.size(), log, &log_size, &s.pipeline),
                    "optixPipelineCreate(edge)");
    }
    check_optix(optixPipelineSetStackSize(s.pipeline, 0, 0, kContinuationStackSize, 1),
                "optixPipelineSetStackSize(edge)");

    for (size_t q = 0; q < kEdgeQueryCount; ++q)
        if (!s.raygen_record[q])
            s.raygen_record[q] = make_sbt_record(s.raygen[q]);
    if (!s.miss_record)
        s.miss_record = make_sbt_record(s.miss);
    if (!s.hitgroup_records)
        s.hitgroup_records = make_hitgroup_records(s.hitgroup);
    s.params_buffer = jit_malloc(kBackend, sizeof(EdgeQueryLaunchParams));
}

void SceneEdgeOptix::refresh_geometry(const SecondaryEdgeInfoData<FloatAD> &info) {
    m_edge_count = info.size();
    m_edge_start = dr::detach<false>(info.start);
    m_edge_vector = dr::detach<false>(info.edge);
}

void SceneEdgeOptix::build_gases(bool update) {
    EdgeOptixState &s = *m_state;
    // The point structure follows at its next query: in place after a refit,
    // anew after a build (the edge count may have changed).
    s.point_gas_current = false;
    if (!update)
        release_gas(s.point_gas);
    if (m_edge_count > 0)
        build_radius_gases(update);
    else
        resize_gases(s.gases, 0);
}

OptixTraversableHandle SceneEdgeOptix::point_query_handle() const {
    EdgeOptixState &s = *m_state;
    if (m_edge_count <= 0)
        return 0;
    if (!s.point_gas_current) {
        EdgeBoxes boxes(m_edge_start, m_edge_vector, m_edge_count);
        build_gas(s.context, s.point_gas, boxes, s.point_gas.output.data != nullptr);
        s.point_gas_current = true;
    }
    return s.point_gas.handle;
}

void SceneEdgeOptix::build_radius_gases(bool update) {
    EdgeOptixState &s = *m_state;
    resize_gases(s.gases, m_search_radii.size());
    if (s.gases.empty())
        return;
    EdgeBoxes boxes(m_edge_start, m_edge_vector, m_edge_count);
    for (size_t k = 0; k < s.gases.size(); ++k) {
        s.gases[k].radius = m_search_radii[k];
        build_gas(s.context, s.gases[k], boxes, update);
    }
}

} // namespace mivo
