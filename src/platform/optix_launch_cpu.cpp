// OptiX stand-in: launches. A launch checks and resolves the SBT records, then
// runs the raygen program per launch index on Dr.Jit's thread pool.
#include "platform/optix_trace_cpu.h"

#include <drjit-core/jit.h>
#include <nanothread/nanothread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace mivo {

namespace optix_cpu {

namespace {

/// Runs the raygen program for one launch index on the calling thread.
void run_raygen(const LaunchState &launch, uint3 index) {
    // Sets the index before the program runs, so optixGetLaunchIndex reports it. A raygen record
    // with no program runs nothing.
    ThreadState &s = tls;
    s.index = index;
    if (DeviceFunction raygen = launch.raygen.function[0])
        run_program(s, ProgramKind::Raygen, raygen, &launch.raygen);
}

/// Resolves one SBT record, checking that it was packed from a program group
/// of `kind` whose programs the pipeline links.
OptixResult resolve_record(const Pipeline &pipeline, CUdeviceptr address,
                           OptixProgramGroupKind kind, ResolvedRecord &out) {
    // Checks the address before reading from it. A CUdeviceptr here is a host address, which
    // memcpy reads directly.
    if (!address || address % OPTIX_SBT_RECORD_ALIGNMENT)
        return fail(OPTIX_ERROR_INVALID_VALUE, "an SBT record is null or misaligned.");
    SbtHeader header;
    std::memcpy(&header, reinterpret_cast<const void *>(address), sizeof(header));
    // The tag rejects memory that was never packed with a header; the kind rejects, for example, a
    // miss header in the hit-group table.
    if (header.tag != kSbtHeaderTag || header.kind != (uint32_t) kind)
        return fail(OPTIX_ERROR_INVALID_VALUE,
                    "an SBT record does not hold a header of its program group kind.");
    // A binary search over the pipeline's programs, which optixPipelineCreate sorted with this
    // same address comparison.
    for (DeviceFunction fn : header.function)
        if (fn && !std::binary_search(pipeline.programs.begin(), pipeline.programs.end(), fn,
                                      [](DeviceFunction a, DeviceFunction b) {
                                          return reinterpret_cast<uintptr_t>(a) <
                                                 reinterpret_cast<uintptr_t>(b);
                                      }))
            return fail(OPTIX_ERROR_INVALID_VALUE,
                        "an SBT record names a program that the pipeline does not link.");
    out.function = header.function;
    // The record's data follows its header; optixGetSbtDataPointer returns this address.
    out.data = address + OPTIX_SBT_RECORD_HEADER_SIZE;
    return OPTIX_SUCCESS;
}

OptixResult resolve_records(const Pipeline &pipeline, CUdeviceptr base, unsigned int stride,
                            unsigned int count, OptixProgramGroupKind kind,
                            std::vector<ResolvedRecord> &out) {
    // Record i sits at base + i * stride; with stride 64, record 2 is at base + 128. The stride is
    // checked only when there are records.
    if (count && (stride < OPTIX_SBT_RECORD_HEADER_SIZE || stride % OPTIX_SBT_RECORD_ALIGNMENT))
        return fail(OPTIX_ERROR_INVALID_VALUE, "an SBT stride is below 32 or not a multiple of 16.");
    out.resize(count);
    for (unsigned int i = 0; i < count; ++i)
        if (OptixResult r = resolve_record(pipeline, base + (CUdeviceptr) i * stride, kind, out[i]))
            return r;
    return OPTIX_SUCCESS;
}

} // namespace

// Validates the handles, waits for this thread's queued Dr.Jit work, copies the parameters,
// resolves every SBT record, and only then runs programs.
OptixResult optixLaunch(OptixPipeline pipeline, CUstream, CUdeviceptr pipelineParams,
                        size_t pipelineParamsSize, const OptixShaderBindingTable *sbt,
                        unsigned int width, unsigned int height, unsigned int depth) {
    clear_error();
    const Pipeline *live = live_pipeline(pipeline);
    if (!live)
        return fail(OPTIX_ERROR_INVALID_VALUE, "unknown pipeline.");
    if (!sbt || (pipelineParamsSize && !pipelineParams))
        return fail(OPTIX_ERROR_INVALID_VALUE, "optixLaunch(): null argument.");
    const Pipeline &p = *live;

    // The launch follows the calling thread's queued Dr.Jit work (for example
    // the copy of its parameters) like a launch on Dr.Jit's stream.
    jit_sync_thread();

    LaunchState launch{};
    launch.pipeline = &p;
    // Programs read this copy, not the caller's buffer. It lives in this frame through the
    // parallel loop below.
    std::vector<unsigned char> params(pipelineParamsSize);
    if (pipelineParamsSize)
        std::memcpy(params.data(), reinterpret_cast<const void *>(pipelineParams),
                    pipelineParamsSize);
    launch.params = params.data();
    launch.params_size = params.size();
    launch.dimensions = { width, height, depth };
    if (OptixResult r = resolve_record(p, sbt->raygenRecord, OPTIX_PROGRAM_GROUP_KIND_RAYGEN,
                                       launch.raygen))
        return r;
    if (OptixResult r = resolve_records(p, sbt->missRecordBase, sbt->missRecordStrideInBytes,
                                        sbt->missRecordCount, OPTIX_PROGRAM_GROUP_KIND_MISS,
                                        launch.miss))
        return r;
    if (OptixResult r = resolve_records(p, sbt->hitgroupRecordBase,
                                        sbt->hitgroupRecordStrideInBytes,
                                        sbt->hitgroupRecordCount,
                                        OPTIX_PROGRAM_GROUP_KIND_HITGROUP, launch.hitgroup))
        return r;
    // Lets traversal skip installing Embree's filter when no hit group has an any-hit program.
    launch.any_hit_programs =
        std::any_of(launch.hitgroup.begin(), launch.hitgroup.end(),
                    [](const ResolvedRecord &r) { return r.function[kAnyHit] != nullptr; });

    // Computed in 64 bits so the product cannot wrap. An empty launch succeeds, but only after the
    // SBT checks, so a bad SBT still fails.
    const uint64_t total = (uint64_t) width * height * depth;
    if (total == 0)
        return OPTIX_SUCCESS;

    // Held shared while every program runs, so structures resolved from handles stay put against
    // any holder of the exclusive lock.
    std::shared_lock<std::shared_mutex> lock(accel_lock());
    std::mutex failure_mutex;
    std::string failure;
    std::atomic<bool> failed{ false };
    // Example: 1920x1080 gives 2,073,600 indices; /64 is 32,400, and a pool of 8 threads caps it
    // at 128 tasks of 16,200 indices each. Fewer than 128 indices give one task.
    const uint64_t tasks = std::max<uint64_t>(1, std::min<uint64_t>(total / 64, 16ull * pool_size(nullptr)));
    drjit::parallel_for(
        drjit::blocked_range<uint64_t>(0, total, (uint32_t) ((total + tasks - 1) / tasks)),
        [&](drjit::blocked_range<uint64_t> range) {
            // Restores the earlier value, so a thread that was already inside a launch gets its
            // state back.
            const LaunchState *saved = tls.launch;
            tls.launch = &launch;
            try {
                // Example with width 1920 and height 1080: i = 1925 gives (5, 1, 0). The `failed`
                // check lets other blocks stop early once any index has failed.
                for (uint64_t i = *range.begin(); i != *range.end() && !failed; ++i)
                    run_raygen(launch, { (unsigned int) (i % width),
                                         (unsigned int) ((i / width) % height),
                                         (unsigned int) (i / ((uint64_t) width * height)) });
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> guard(failure_mutex);
                // Only the first failure's message is kept; the mutex guards the string.
                if (!failed.exchange(true))
                    failure = e.what();
            }
            tls.launch = saved;
        });
    if (failed)
        return fail(OPTIX_ERROR_LAUNCH_FAILURE, failure);
    return OPTIX_SUCCESS;
}

} // namespace optix_cpu

} // namespace mivo
