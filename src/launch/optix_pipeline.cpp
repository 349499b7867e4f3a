/*
 * Builds, caches and launches OptiX pipelines made from one PTX module with one or more raygen
 * entries, one miss group and one hit group. shared_optix_launch_pipeline rounds the record count
 * up and looks the configuration up in a process-wide map under a mutex, building only on a miss,
 * so equal configurations share one object. build compiles, links and packs SBT records into
 * Dr.Jit memory, then keeps only the pipeline, the records and a params buffer. launch_impl copies
 * the caller's params, assembles the binding table and launches, optionally timed.
 */
#include "launch/optix_pipeline.h"

#include "launch/optix_api.h"
#include "platform/cuda_runtime.h"

#include <mivo/audit.h>
#include <mivo/backend.h>
#include <mivo/require.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace mivo {

namespace {

constexpr size_t kLogSize = 2048;
// The params buffer is at least this many bytes, whatever the pipeline's own params size.
constexpr size_t kMinParamsCapacity = 1024;
// Each record holds only its header, so both the miss and the hitgroup tables use the header size
// as their stride.
constexpr unsigned int kSbtStride = OPTIX_SBT_RECORD_HEADER_SIZE;

using OptixPipelineCacheKey = std::tuple<OptixDeviceContext, const char *, size_t, std::string,
                                         std::string, std::string, std::string, int, int, size_t>;

std::string name_or_empty(const char *name) { return name ? name : ""; }

// Raygen names are joined with newlines in order, so the same entries in another order give
// another key, and a null name keys like an empty one. The PTX is keyed by address and size, not
// by its text, so identical code at two addresses builds two pipelines.
OptixPipelineCacheKey cache_key(OptixDeviceContext context, int record_count,
                                const OptixPipelineConfig &config) {
    std::string raygens;
    for (size_t i = 0; i < config.raygen_entries.size(); ++i)
        raygens += (i ? "\n" : "") + name_or_empty(config.raygen_entries[i]);
    return { context,
             config.ptx,
             config.ptx_size,
             raygens,
             name_or_empty(config.miss_entry),
             name_or_empty(config.closesthit_entry),
             name_or_empty(config.anyhit_entry),
             record_count,
             config.payload_count,
             config.params_size };
}

struct PipelineCache {
    std::mutex mutex;
    std::map<OptixPipelineCacheKey, std::shared_ptr<OptixLaunchPipeline>> pipelines;
};

PipelineCache &pipeline_cache() {
    static auto *cache = new PipelineCache(); // never freed: cached pipelines live on
    return *cache;
}

void check_cuda(cudaError_t error, const char *label) {
    if (error != cudaSuccess)
        throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(error));
}

/// Launch timing: events around the launch, the host waits for the stop
/// event and adds the elapsed time to the audit.
class LaunchTimer {
public:
    // Records the start event on the default stream at construction, so the timer has to be
    // created right before the launch it measures.
    LaunchTimer() {
        check_cuda(cudaEventCreateWithFlags(&m_start, cudaEventDefault),
                   "cudaEventCreateWithFlags(start)");
        check_cuda(cudaEventCreateWithFlags(&m_stop, cudaEventDefault),
                   "cudaEventCreateWithFlags(stop)");
        audit_cuda_event_record();
        check_cuda(cudaEventRecord(m_start, nullptr), "cudaEventRecord(start)");
    }
    ~LaunchTimer() {
        cudaEventDestroy(m_start);
        cudaEventDestroy(m_stop);
    }
    void stop() {
        audit_cuda_event_record();
        check_cuda(cudaEventRecord(m_stop, nullptr), "cudaEventRecord(stop)");
        // The host blocks here until the stop event completes, so a timed launch is synchronous,
        // and its time covers everything queued between the two events.
        check_cuda(cudaEventSynchronize(m_stop), "cudaEventSynchronize(stop)");
        float ms = 0.f;
        check_cuda(cudaEventElapsedTime(&ms, m_start, m_stop), "cudaEventElapsedTime(optixLaunch)");
        audit_optix_launch_duration_ms((double) ms);
    }

private:
    cudaEvent_t m_start = nullptr, m_stop = nullptr;
};

} // namespace

// Rounds up to a power of two of at least 64: 100 gives 128, and any n up to 64, zero and
// negatives included, gives 64. The bound of 1 << 30 keeps the doubling from overflowing int.
int raised_hitgroup_record_count(int n) {
    require(n <= (1 << 30), "shared_optix_launch_pipeline(): hitgroup_record_count is too large.");
    int c = 64;
    while (c < n)
        c *= 2;
    return c;
}

void OptixLaunchPipeline::build(OptixDeviceContext context, int record_count,
                                const OptixPipelineConfig &config) {
    // These preconditions are checked before any OptiX object exists, so a refusal leaves nothing
    // to clean up.
    require(context != nullptr, "OptixLaunchPipeline::build(): invalid OptiX context.");
    require(record_count >= 1,
            "OptixLaunchPipeline::build(): hitgroup_record_count must be positive.");
    require(!config.raygen_entries.empty(),
            "OptixLaunchPipeline::build(): config requires at least one raygen entry.");
    init_optix_api();

    OptixModuleCompileOptions module_options{};
    module_options.optLevel = OPTIX_COMPILE_OPTIMIZATION_LEVEL_3;
    module_options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;

    OptixPipelineCompileOptions pipeline_options{};
    pipeline_options.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING;
    pipeline_options.numPayloadValues = config.payload_count;
    pipeline_options.numAttributeValues = 2;
    pipeline_options.exceptionFlags = OPTIX_EXCEPTION_FLAG_STACK_OVERFLOW |
                                      OPTIX_EXCEPTION_FLAG_TRACE_DEPTH | OPTIX_EXCEPTION_FLAG_DEBUG;
    pipeline_options.pipelineLaunchParamsVariableName = "params";
    pipeline_options.usesPrimitiveTypeFlags = OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE;

    char log[kLogSize];
    size_t log_size = sizeof(log);
    check_optix(optixModuleCreate(context, &module_options, &pipeline_options, config.ptx,
                                  config.ptx_size, log, &log_size, &module),
                "optixModuleCreate(multipath)");

    // Groups, and later their records, keep the order of raygen_entries, which is the order that
    // launch_impl's raygen_index counts in.
    for (const char *entry : config.raygen_entries)
        raygen_groups.push_back(make_raygen_group(context, module, entry));
    miss_group = make_miss_group(context, module, config.miss_entry);
    hitgroup = make_hitgroup(context, module, config.closesthit_entry, config.anyhit_entry,
                             nullptr);

    std::vector<OptixProgramGroup> groups = raygen_groups;
    groups.push_back(miss_group);
    groups.push_back(hitgroup);
    OptixPipelineLinkOptions link_options{ 1 };
    log_size = sizeof(log);
    check_optix(optixPipelineCreate(context, &pipeline_options, &link_options, groups.data(),
                                    (unsigned int) groups.size(), log, &log_size, &pipeline),
                "optixPipelineCreate(multipath)");
    check_optix(optixPipelineSetStackSize(pipeline, 0, 0, 4096, 2),
                "optixPipelineSetStackSize(multipath)");

    for (OptixProgramGroup group : raygen_groups)
        raygen_records.push_back(make_sbt_record(group));
    miss_record = make_sbt_record(miss_group);

    // Every hitgroup record carries the same header; 128 records with a 32-byte header make a
    // 4096-byte table, zero-filled before packing.
    std::vector<unsigned char> records((size_t) record_count * kSbtStride, 0);
    for (int i = 0; i < record_count; ++i)
        check_optix(optixSbtRecordPackHeader(hitgroup, records.data() + (size_t) i * kSbtStride),
                    "optixSbtRecordPackHeader(hitgroup)");
    hitgroup_records = jit_malloc(kBackend, records.size());
    audit_jit_memcpy();
    jit_memcpy(kBackend, hitgroup_records, records.data(), records.size());

    // Nothing later in this file uses the groups or the module once the pipeline is linked and the
    // records are packed, so they are destroyed here. The nulls keep the destructor from
    // destroying them again.
    for (OptixProgramGroup &group : raygen_groups) {
        check_optix(optixProgramGroupDestroy(group), "optixProgramGroupDestroy(raygen)");
        group = nullptr;
    }
    check_optix(optixProgramGroupDestroy(hitgroup), "optixProgramGroupDestroy(hitgroup)");
    hitgroup = nullptr;
    check_optix(optixProgramGroupDestroy(miss_group), "optixProgramGroupDestroy(miss)");
    miss_group = nullptr;
    check_optix(optixModuleDestroy(module), "optixModuleDestroy(multipath)");
    module = nullptr;

    params_size = config.params_size;
    // A params size of 200 gives a 1024-byte buffer, and one of 4000 gives 4000 bytes.
    params_capacity = std::max(params_size, kMinParamsCapacity);
    params_buffer = jit_malloc(kBackend, params_capacity);
    // Set only after every step above has succeeded, so a pipeline whose build threw is never
    // launchable.
    ready = true;
    hitgroup_record_count = record_count;
}

void OptixLaunchPipeline::launch_impl(int raygen_index, const void *params,
                                      size_t params_size_in, unsigned int width) const {
    require(ready, "OptixLaunchPipeline::launch(): pipeline is not ready.");
    require(raygen_index >= 0 && (size_t) raygen_index < raygen_records.size(),
            "OptixLaunchPipeline::launch(): raygen index out of range.");
    // With the check below, copy_size always equals params_size_in: a longer record is copied
    // whole but must still fit params_capacity. With a capacity of 1024, a 1500-byte record is
    // refused.
    size_t copy_size = std::max(params_size_in, params_size);
    require(copy_size <= params_capacity,
            "OptixLaunchPipeline::launch(): params buffer is too small.");
    // A shorter record than the module's would be read past its end.
    require(params_size_in >= params_size,
            "OptixLaunchPipeline::launch(): params record is smaller than the pipeline's "
            "params size.");

    audit_jit_memcpy_async();
    jit_memcpy_async(kBackend, params_buffer, params, copy_size);

    OptixShaderBindingTable sbt{};
    // raygen_index picks which raygen program runs; all of them share the miss and hitgroup
    // tables.
    sbt.raygenRecord = (CUdeviceptr) raygen_records[(size_t) raygen_index];
    sbt.missRecordBase = (CUdeviceptr) miss_record;
    sbt.missRecordStrideInBytes = kSbtStride;
    sbt.missRecordCount = 1;
    sbt.hitgroupRecordBase = (CUdeviceptr) hitgroup_records;
    sbt.hitgroupRecordStrideInBytes = kSbtStride;
    sbt.hitgroupRecordCount = (unsigned int) hitgroup_record_count;

    // The CPU stand-in's stream is the default one: launches follow the
    // calling thread's queued Dr.Jit work (there is no jit_cuda_stream).
    auto launch = [&] {
        audit_optix_launch();
        check_optix(optixLaunch(pipeline, nullptr, (CUdeviceptr) params_buffer, copy_size, &sbt,
                                width, 1, 1),
                    "optixLaunch(multipath)");
    };
    // Without timing, the launch returns without the host waiting for it.
    if (!native_launch_audit_timing_enabled()) {
        launch();
        return;
    }
    LaunchTimer timer;
    launch();
    timer.stop();
}

OptixLaunchPipeline::~OptixLaunchPipeline() {
    // Each destroy is skipped when its object or its entry pointer is null, which covers a build
    // that threw partway.
    if (pipeline && optixPipelineDestroy)
        optixPipelineDestroy(pipeline);
    if (hitgroup && optixProgramGroupDestroy)
        optixProgramGroupDestroy(hitgroup);
    if (miss_group && optixProgramGroupDestroy)
        optixProgramGroupDestroy(miss_group);
    for (OptixProgramGroup group : raygen_groups)
        if (group && optixProgramGroupDestroy)
            optixProgramGroupDestroy(group);
    if (module && optixModuleDestroy)
        optixModuleDestroy(module);
    for (void *buffer : { params_buffer, hitgroup_records, miss_record })
        if (buffer)
            jit_free(buffer);
    for (void *record : raygen_records)
        jit_free(record);
}

std::shared_ptr<OptixLaunchPipeline>
shared_optix_launch_pipeline(OptixDeviceContext context, int hitgroup_record_count,
                             const OptixPipelineConfig &config) {
    const int count = raised_hitgroup_record_count(hitgroup_record_count);
    OptixPipelineCacheKey key = cache_key(context, count, config);
    PipelineCache &cache = pipeline_cache();
    // The lock is held through the build, so concurrent callers with the same configuration wait
    // and receive the one pipeline. A build that throws inserts nothing, so the next call tries
    // again.
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (auto it = cache.pipelines.find(key); it != cache.pipelines.end())
        return it->second;
    auto pipeline = std::make_shared<OptixLaunchPipeline>();
    pipeline->build(context, count, config); // a failure destroys it with what it created
    cache.pipelines.emplace(std::move(key), pipeline);
    return pipeline;
}

void ensure_launch_pipeline(std::shared_ptr<OptixLaunchPipeline> &slot,
                            OptixDeviceContext context, int hitgroup_record_count,
                            const OptixPipelineConfig &config) {
    // Replaces slot on every call, even when it already holds a pipeline; equal arguments return
    // the cached one.
    slot = shared_optix_launch_pipeline(context, hitgroup_record_count, config);
}

} // namespace mivo
