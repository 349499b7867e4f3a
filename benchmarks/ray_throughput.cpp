// Ray throughput of the OptiX stand-in beside raw Embree on the same mesh and
// rays, measured in the same run:
//  (a) a native closest-hit launch against an rtcIntersect1 loop on the thread pool;
//  (b) the Dr.Jit-traced operation against rtcIntersectN packets of the
//      backend's vector width on the thread pool.
// Prints rays per second and, last, the two ratios to raw Embree.
#include "bench_common.h"
#include "launch/optix_api.h"
#include "launch/ray_trace.h"
#include "platform/optix_device.h"

#include <drjit-core/jit.h>
#include <embree3/rtcore.h>
#include <nanothread/nanothread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace mivo;
using namespace bench;

namespace {

// Launch parameters read by raygen: six floats per ray (origin, then direction) and one output t
// and prim per launch index.
struct Params {
    OptixTraversableHandle handle;
    const float *rays;
    float *t;
    int *prim;
};

// Traces one ray per launch index with tmin 0, tmax 1e30, mask 0xFF and any-hit disabled. Payload
// 0 carries t as raw bits and payload 1 the primitive. The miss program writes only payload 0, so
// prim stays ~0u and is stored as -1.
void raygen() {
    const Params &p = optix_launch_params<Params>();
    const unsigned int i = optixGetLaunchIndex().x;
    const float *r = p.rays + 6 * (size_t) i;
    unsigned int t = 0, prim = ~0u;
    optixTrace(p.handle, { r[0], r[1], r[2] }, { r[3], r[4], r[5] }, 0.f, 1e30f, 0.f, 0xFF,
               OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0, 1, 0, t, prim);
    // Payloads are unsigned ints, so the distance travels as its bit pattern.
    p.t[i] = std::bit_cast<float>(t);
    p.prim[i] = (int) prim;
}

void closesthit() {
    // At the closest hit the ray's tmax equals the hit distance.
    optixSetPayload_0(std::bit_cast<unsigned int>(optixGetRayTmax()));
    optixSetPayload_1(optixGetPrimitiveIndex());
}

// A miss reports infinity; main maps Embree's untouched 1e30 to infinity to compare with it.
void miss() { optixSetPayload_0(std::bit_cast<unsigned int>(INFINITY)); }

// These entry names must match the names the Pipeline constructor passes to the program-group
// helpers.
const DeviceProgram kPrograms[] = {
    { "__raygen__bench", raygen },
    { "__closesthit__bench", closesthit },
    { "__miss__bench", miss },
};
// The module name also serves as the module source for optixModuleCreate, passed without its
// terminating null (sizeof - 1).
constexpr char kModuleName[] = "ray_throughput_benchmark";
const DeviceProgramModule kModule{ kModuleName, kPrograms };

// Builds a single triangle GAS from host vectors cast to CUdeviceptr, with one SBT record and no
// temporary buffer. output is sized from the memory query and holds the structure, so it must
// outlive the returned handle.
OptixTraversableHandle build_gas(const std::vector<float> &vertices,
                                 const std::vector<uint32_t> &indices,
                                 std::vector<unsigned char> &output) {
    // input stores the address of this local, which is fine because the build finishes before the
    // function returns.
    CUdeviceptr vb = (CUdeviceptr) vertices.data();
    unsigned int flags = 0;
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    input.triangleArray.vertexBuffers = &vb;
    input.triangleArray.numVertices = (unsigned int) (vertices.size() / 3);
    input.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    input.triangleArray.indexBuffer = (CUdeviceptr) indices.data();
    input.triangleArray.numIndexTriplets = (unsigned int) (indices.size() / 3);
    input.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    input.triangleArray.flags = &flags;
    input.triangleArray.numSbtRecords = 1;
    OptixAccelBuildOptions options{};
    options.buildFlags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    options.operation = OPTIX_BUILD_OPERATION_BUILD;
    OptixAccelBufferSizes sizes{};
    check_optix(optixAccelComputeMemoryUsage(optix_cpu_context(), &options, &input, 1, &sizes),
                "optixAccelComputeMemoryUsage");
    output.resize(sizes.outputSizeInBytes);
    OptixTraversableHandle handle = 0;
    check_optix(optixAccelBuild(optix_cpu_context(), nullptr, &options, &input, 1, 0, 0,
                                (CUdeviceptr) output.data(), output.size(), &handle, nullptr, 0),
                "optixAccelBuild");
    return handle;
}

/// The native pipeline and its SBT (one raygen, miss and hit-group record).
struct Pipeline {
    // The groups are ordered raygen, miss, hit-group, matching records[0..2]. Each record is 32
    // bytes holding only its packed header, hence the 32-byte strides.
    OptixModule module = nullptr;
    OptixPipeline pipeline = nullptr;
    OptixProgramGroup groups[3] = {};
    alignas(16) unsigned char records[3][32] = {};
    OptixShaderBindingTable sbt{};

    Pipeline() {
        OptixModuleCompileOptions module_options{};
        OptixPipelineCompileOptions options{};
        options.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS;
        // Two payload values carry t and the primitive index from raygen's trace.
        options.numPayloadValues = 2;
        options.numAttributeValues = 2;
        check_optix(optixModuleCreate(optix_cpu_context(), &module_options, &options, kModuleName,
                                      sizeof(kModuleName) - 1, nullptr, nullptr, &module),
                    "optixModuleCreate");
        groups[0] = make_raygen_group(optix_cpu_context(), module, "__raygen__bench");
        groups[1] = make_miss_group(optix_cpu_context(), module, "__miss__bench");
        groups[2] = make_hitgroup(optix_cpu_context(), module, "__closesthit__bench", nullptr,
                                  nullptr);
        // A maximum trace depth of 1 suffices: only raygen traces, and the hit program does not
        // recurse.
        OptixPipelineLinkOptions link{ 1 };
        check_optix(optixPipelineCreate(optix_cpu_context(), &options, &link, groups, 3, nullptr,
                                        nullptr, &pipeline),
                    "optixPipelineCreate");
        for (int g = 0; g < 3; ++g)
            check_optix(optixSbtRecordPackHeader(groups[g], records[g]), "pack");
        sbt.raygenRecord = (CUdeviceptr) records[0];
        sbt.missRecordBase = (CUdeviceptr) records[1];
        sbt.missRecordStrideInBytes = 32;
        sbt.missRecordCount = 1;
        sbt.hitgroupRecordBase = (CUdeviceptr) records[2];
        sbt.hitgroupRecordStrideInBytes = 32;
        sbt.hitgroupRecordCount = 1;
    }
};

// Uses the same range as the launch (tnear 0, tfar 1e30) with all mask bits. The hit ids start
// invalid, so a missed ray keeps tfar at 1e30.
RTCRayHit embree_ray(const float *r) {
    RTCRayHit rh{};
    rh.ray = { r[0], r[1], r[2], 0.f, r[3], r[4], r[5], 0.f, 1e30f, ~0u, 0, 0 };
    rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return rh;
}

} // namespace

int main() {
    start_jit();
    // The program module is registered before the Pipeline later creates its module under
    // kModuleName.
    register_device_program_module(kModule);
    init_optix_api();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_mesh(vertices, indices);
    std::vector<float> rays = make_rays();
    std::printf("mesh: %zu triangles, %u rays, %u pool threads, vector width %u\n",
                indices.size() / 3, kRays, (unsigned int) pool_size(nullptr),
                jit_llvm_vector_width());

    // Raw Embree scene of the same triangles and build quality.
    EmbreeScene embree(vertices, indices);
    RTCScene scene = embree.scene;

    std::vector<unsigned char> gas_buffer;
    // gas_buffer holds the structure until optix_accel_release at the end of main.
    OptixTraversableHandle gas = build_gas(vertices, indices, gas_buffer);

    // (a) Native launch against an rtcIntersect1 loop.
    std::vector<float> t_native(kRays), t_embree(kRays);
    std::vector<int> prim(kRays);
    Pipeline pipeline;
    // The launch writes straight into the host vectors t_native and prim.
    Params params{ gas, rays.data(), t_native.data(), prim.data() };
    double native = best_seconds([&] {
        check_optix(optixLaunch(pipeline.pipeline, nullptr, (CUdeviceptr) &params, sizeof(params),
                                &pipeline.sbt, kRays, 1, 1),
                    "optixLaunch(bench)");
    });
    double embree1 = best_seconds([&] {
        // Chunks of 4096 rays each get one intersect context.
        parallel(kRays, 4096, [&](uint32_t begin, uint32_t end) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            for (uint32_t i = begin; i < end; ++i) {
                RTCRayHit rh = embree_ray(&rays[6 * (size_t) i]);
                rtcIntersect1(scene, &ctx, &rh);
                t_embree[i] = rh.ray.tfar;
            }
        });
    });

    // (b) The traced operation against packets of the vector width.
    std::vector<float> c[6];
    // Splits the interleaved rays into six columns; c[k] holds component k of every ray.
    for (uint32_t i = 0; i < kRays; ++i)
        for (int k = 0; k < 6; ++k)
            c[k].push_back(rays[6 * (size_t) i + k]);
    auto load = [&](int k) { return dr::load<Float>(c[k].data(), kRays); };
    // Uses the same tmin, tmax, mask and flags as the native launch, with every lane active.
    TracedRays jit_rays{ Array3f(load(0), load(1), load(2)), Array3f(load(3), load(4), load(5)),
                         dr::full<Float>(0.f, kRays), dr::full<Float>(1e30f, kRays),
                         dr::full<UInt>(0xFF, kRays), dr::full<UInt>(OPTIX_RAY_FLAG_DISABLE_ANYHIT, kRays),
                         dr::full<Bool>(true, kRays) };
    // Evaluated before timing, so only trace_rays is measured.
    dr::eval(jit_rays.o, jit_rays.d, jit_rays.tmin, jit_rays.tmax, jit_rays.mask, jit_rays.flags,
             jit_rays.active);
    Float t_traced;
    double traced = best_seconds([&] {
        TracedHits hits = trace_rays(gas, jit_rays);
        t_traced = hits.t;
        // Evaluating t and waiting for the thread keeps the timed region covering the whole trace.
        dr::eval(t_traced);
        jit_sync_thread();
    });
    std::vector<float> t_packets(kRays);
    // The packet width follows the JIT's LLVM vector width, so both sides of (b) work in equal
    // lanes.
    double packets =
        best_seconds([&] { embree_packets(jit_llvm_vector_width(), scene, rays, t_packets); });

    // The four agree on every ray.
    std::vector<float> t_host(kRays);
    dr::store(t_host.data(), t_traced);
    size_t mismatches = 0;
    for (uint32_t i = 0; i < kRays; ++i) {
        // Embree leaves a missed ray at 1e30, which is mapped to infinity to compare with the
        // launch results.
        float e = t_embree[i] == 1e30f ? INFINITY : t_embree[i];
        float p = t_packets[i] == 1e30f ? INFINITY : t_packets[i];
        // Exact float equality is required; a ray counts once however many of the four disagree.
        mismatches += !(t_native[i] == e && t_host[i] == e && p == e);
    }
    std::printf("rays that differ between the four: %zu\n", mismatches);

    auto rate = [](double seconds) { return kRays / seconds; };
    std::printf("native launch        : %10.3f Mrays/s\n", rate(native) * 1e-6);
    std::printf("embree rtcIntersect1 : %10.3f Mrays/s\n", rate(embree1) * 1e-6);
    std::printf("traced operation     : %10.3f Mrays/s\n", rate(traced) * 1e-6);
    std::printf("embree packets       : %10.3f Mrays/s\n", rate(packets) * 1e-6);
    // Each ratio is Embree's time over the other's, so a value above 1 means faster than Embree.
    std::printf("native_vs_embree: %.3f\n", embree1 / native);
    std::printf("traced_vs_embree: %.3f\n", packets / traced);

    optix_accel_release((CUdeviceptr) gas_buffer.data());
    // The exit status is nonzero if any ray differs.
    return mismatches == 0 ? 0 : 1;
}
