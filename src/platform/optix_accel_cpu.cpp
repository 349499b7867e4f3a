// OptiX stand-in: builds of acceleration structures on Embree 3 (triangle and
// custom-primitive GASes, IASes), their updates and compaction. The handles
// that name them and the records in the callers' buffers are in
// optix_handles_cpu.cpp.
#include "platform/optix_cpu.h"

#include <drjit-core/jit.h>
#include <nanothread/nanothread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mivo {

namespace optix_cpu {

namespace {

// --- Embree device and its memory accounting ---------------------------------

RTCDevice embree_device();

std::atomic<int64_t> embree_bytes{ 0 };

bool count_embree_memory(void *, ssize_t bytes, bool) {
    embree_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

// --- Embree objects -------------------------------------------------------------

/// Structures that prefer fast traces get Embree's high quality, which our
/// robust scenes build as fast as the medium one; this is a geometry's
/// quality, which matters to the two-level builder (see scene_quality).
RTCBuildQuality build_quality(unsigned int flags) {
    if (flags & OPTIX_BUILD_FLAG_PREFER_FAST_BUILD)
        return RTC_BUILD_QUALITY_LOW;
    return (flags & OPTIX_BUILD_FLAG_PREFER_FAST_TRACE) ? RTC_BUILD_QUALITY_HIGH
                                                        : RTC_BUILD_QUALITY_MEDIUM;
}

/// Embree treats a geometry of at most this many primitives as small.
constexpr size_t kEmbreeSmallGeometry = 4;

/// Whether `accel` is a GAS of one geometry with more than
/// kEmbreeSmallGeometry primitives.
bool single_large_geometry(const Accel &accel) {
    size_t attached = 0, large = 0;
    for (const GasInput &in : accel.inputs)
        if (in.geometry) {
            ++attached;
            large += primitive_count(in) > kEmbreeSmallGeometry;
        }
    return attached == 1 && large == 1;
}

/// Embree's scene build quality for `accel`. Low quality selects Embree's
/// two-level builder, which refits a changed geometry instead of rebuilding
/// it. Its top level asserts a positive extent wherever two of its references
/// have bounds at one float point (after Embree flushes denormals), and it
/// makes one reference per instance, per primitive of a small user geometry,
/// per block of a small triangle geometry and per large geometry. So it gets
/// only a GAS of one large geometry, which is always its single reference;
/// every other structure gets the binned SAH builder, which takes such bounds
/// (an IAS's top level is rebuilt at every commit by either builder).
RTCBuildQuality scene_quality(const Accel &accel) {
    constexpr unsigned int fast_build =
        OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_BUILD;
    if ((accel.build_flags & fast_build) && single_large_geometry(accel))
        return RTC_BUILD_QUALITY_LOW;
    return (accel.build_flags & OPTIX_BUILD_FLAG_PREFER_FAST_TRACE) ? RTC_BUILD_QUALITY_HIGH
                                                                    : RTC_BUILD_QUALITY_MEDIUM;
}

RTCScene new_scene(unsigned int flags) {
    RTCScene scene = rtcNewScene(embree_device());
    // Robust traversal is watertight: no ray passes between the triangles of
    // a closed mesh through a shared edge or vertex.
    int scene_flags = RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION | RTC_SCENE_FLAG_ROBUST;
    if (flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE)
        scene_flags |= RTC_SCENE_FLAG_DYNAMIC;
    rtcSetSceneFlags(scene, (RTCSceneFlags) scene_flags);
    return scene;
}

void attach_input(Accel &accel, GasInput &in, unsigned int id) {
    if (primitive_count(in) == 0)
        return; // nothing to trace; the id stays free so later ids keep their index
    RTCDevice device = embree_device();
    if (accel.kind == Accel::Kind::TriangleGas) {
        in.geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        rtcSetSharedGeometryBuffer(in.geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                   in.vertices.data(), 0, 12, (in.vertices.size() - 1) / 3);
        rtcSetSharedGeometryBuffer(in.geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                   in.indices.data(), 0, 12, in.indices.size() / 3);
    } else {
        in.geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(in.geometry, in.custom_count);
        rtcSetGeometryUserData(in.geometry, &in);
        rtcSetGeometryBoundsFunction(in.geometry, custom_bounds, nullptr);
        rtcSetGeometryIntersectFunction(in.geometry, custom_intersect);
        rtcSetGeometryOccludedFunction(in.geometry, custom_occluded);
    }
    rtcSetGeometryMask(in.geometry, ~0u);
    rtcSetGeometryBuildQuality(in.geometry, (accel.build_flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE)
                                                ? RTC_BUILD_QUALITY_REFIT
                                                : build_quality(accel.build_flags));
    rtcCommitGeometry(in.geometry);
    rtcAttachGeometryByID(accel.scene, in.geometry, id);
}

/// Inverts a row-major 3x4 affine map into `out`; false when it has no
/// inverse that Embree, which inverts it in single precision, can use.
bool invert_affine(const float m[12], float out[12]) {
    // Rows of the 3x3 part and the translation column of a row-major 3x4 matrix.
    double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9],
           i = m[10];
    double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    double det = a * A + b * B + c * C;
    double s = det != 0.0 ? 1.0 / det : 0.0;
    double inv[9] = { A * s, -(b * i - c * h) * s, (b * f - c * e) * s,
                      B * s, (a * i - c * g) * s,  -(a * f - c * d) * s,
                      C * s, -(a * h - b * g) * s, (a * e - b * d) * s };
    bool usable = std::fabs(det) >= 1e-30; // Embree's determinant stays a normal float
    for (int r = 0; r < 3; ++r) {
        double t = -(inv[3 * r] * m[3] + inv[3 * r + 1] * m[7] + inv[3 * r + 2] * m[11]);
        out[4 * r + 0] = (float) inv[3 * r];
        out[4 * r + 1] = (float) inv[3 * r + 1];
        out[4 * r + 2] = (float) inv[3 * r + 2];
        out[4 * r + 3] = (float) t;
    }
    for (int k = 0; k < 12; ++k)
        usable &= std::isfinite(m[k]) && std::fabs(out[k]) <= kTraceableCoordinate;
    return usable;
}

constexpr float kIdentity[12] = { 1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f };

/// Bounds of the world-to-object maps of the instances that are traced, and
/// whether the only one has the identity transform.
void update_inverse_bounds(Accel &ias) {
    ias.inverse_scale = 0.f;
    ias.inverse_offset = 0.f;
    ias.single_identity_instance =
        ias.instances.size() == 1 && ias.instances[0].gas &&
        std::equal(std::begin(ias.instances[0].to_world), std::end(ias.instances[0].to_world),
                   std::begin(kIdentity));
    for (const InstanceEntry &e : ias.instances) {
        if (!e.geometry)
            continue;
        for (int r = 0; r < 3; ++r) {
            const float *row = e.to_object + 4 * r;
            ias.inverse_scale = std::max(ias.inverse_scale,
                                         std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]));
            ias.inverse_offset = std::max(ias.inverse_offset, std::fabs(row[3]));
        }
    }
}

/// Reads instance `i` of the input into `entry` and its Embree geometry.
OptixResult set_instance(Accel &ias, const OptixBuildInputInstanceArray &a, unsigned int i) {
    const size_t stride = a.instanceStride ? a.instanceStride : sizeof(OptixInstance);
    OptixInstance src;
    std::memcpy(&src, reinterpret_cast<const unsigned char *>(a.instances) + i * stride,
                sizeof(src));
    std::shared_ptr<Accel> gas;
    if (src.traversableHandle) {
        gas = owned_accel(src.traversableHandle);
        if (!gas || !gas->is_gas())
            return fail(OPTIX_ERROR_INVALID_VALUE, "instance " + std::to_string(i) +
                                                        " does not name a live GAS.");
    }
    InstanceEntry &entry = ias.instances[i];
    entry.id = src.instanceId;
    entry.sbt_offset = src.sbtOffset;
    entry.mask = src.visibilityMask & 0xFF;
    std::memcpy(entry.to_world, src.transform, sizeof(entry.to_world));
    if (!invert_affine(entry.to_world, entry.to_object))
        gas = nullptr; // a flattening map: OptiX finds nothing there either
    if (entry.geometry && gas != entry.gas) {
        rtcDetachGeometry(ias.scene, i);
        rtcReleaseGeometry(entry.geometry);
        entry.geometry = nullptr;
    }
    entry.gas = std::move(gas);
    if (!entry.gas)
        return OPTIX_SUCCESS;
    bool attach = !entry.geometry;
    if (attach) {
        entry.geometry = rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(entry.geometry, entry.gas->scene);
    }
    rtcSetGeometryTransform(entry.geometry, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, entry.to_world);
    rtcSetGeometryMask(entry.geometry, entry.mask);
    rtcCommitGeometry(entry.geometry);
    if (attach)
        rtcAttachGeometryByID(ias.scene, entry.geometry, i);
    return OPTIX_SUCCESS;
}

/// Builds `scene` on Dr.Jit's thread pool: the caller and every worker join
/// the commit (Embree's own threads are left out, see embree_device()).
/// Returns the first error a joining thread saw.
RTCError join_commit(RTCScene scene) {
    std::atomic<int> first_error{ RTC_ERROR_NONE };
    const uint32_t threads = pool_size(nullptr) + 1;
    drjit::parallel_for(
        drjit::blocked_range<uint32_t>(0, threads, 1), [&](drjit::blocked_range<uint32_t>) {
            rtcJoinCommitScene(scene);
            // Embree keeps an error code per thread.
            int expected = RTC_ERROR_NONE;
            first_error.compare_exchange_strong(expected, (int) rtcGetDeviceError(embree_device()));
        });
    return (RTCError) first_error.load();
}

OptixResult commit(Accel &accel) {
    int64_t before = embree_bytes.load();
    RTCError error = join_commit(accel.scene);
    if (error == RTC_ERROR_NONE) // also what setting the geometries up reported
        error = rtcGetDeviceError(embree_device());
    int64_t grown = embree_bytes.load() - before;
    for (GasInput &in : accel.inputs)
        in.boxes = nullptr; // the caller's, valid during the build only
    if (error != RTC_ERROR_NONE)
        return fail(OPTIX_ERROR_INTERNAL_ERROR,
                    "Embree build failed with error " + std::to_string((int) error) + ".");
    size_t copies = accel.instances.size() * sizeof(InstanceEntry);
    for (const GasInput &in : accel.inputs)
        copies += in.vertices.size() * 4 + in.indices.size() * 4;
    accel.size_in_bytes = sizeof(AccelRecord) + copies + (size_t) std::max<int64_t>(grown, 0);
    return OPTIX_SUCCESS;
}

/// Reads the inputs of a new structure into `accel` and chooses its builder;
/// updates keep the shape, and so the builder.
OptixResult fill(Accel &accel, const OptixBuildInput *inputs, unsigned int count) {
    if (accel.kind == Accel::Kind::Ias) {
        const OptixBuildInputInstanceArray &a = inputs[0].instanceArray;
        accel.instances.resize(a.numInstances);
        for (unsigned int i = 0; i < a.numInstances; ++i)
            if (OptixResult r = set_instance(accel, a, i))
                return r;
        update_inverse_bounds(accel);
    } else {
        accel.inputs.resize(count); // never resized again: user geometries point into it
        for (unsigned int i = 0; i < count; ++i) {
            if (accel.kind == Accel::Kind::TriangleGas) {
                if (OptixResult r = copy_triangles(inputs[i].triangleArray, accel.inputs[i]))
                    return r;
            } else {
                take_aabbs(inputs[i].customPrimitiveArray, accel.inputs[i]);
            }
            attach_input(accel, accel.inputs[i], i);
        }
    }
    rtcSetSceneBuildQuality(accel.scene, scene_quality(accel));
    return OPTIX_SUCCESS;
}

/// Whether `fresh`, built from an update's inputs, keeps the shape of `accel`.
OptixResult check_same_shape(const Accel &accel, const Accel &fresh) {
    if (accel.kind == Accel::Kind::Ias)
        return fresh.instances.size() == accel.instances.size()
                   ? OPTIX_SUCCESS
                   : fail(OPTIX_ERROR_INVALID_VALUE, "an update must keep the instance count.");
    if (fresh.inputs.size() != accel.inputs.size())
        return fail(OPTIX_ERROR_INVALID_VALUE, "an update must keep the build inputs.");
    for (size_t i = 0; i < accel.inputs.size(); ++i) {
        const GasInput &a = accel.inputs[i], &b = fresh.inputs[i];
        if (a.vertices.size() != b.vertices.size() || a.indices.size() != b.indices.size() ||
            a.custom_count != b.custom_count)
            return fail(OPTIX_ERROR_INVALID_VALUE,
                        "an update must keep the vertex, triangle and primitive counts.");
    }
    return OPTIX_SUCCESS;
}

/// Refits an unpinned `accel` in place from new inputs of the same shape.
OptixResult refit_in_place(Accel &accel, const OptixBuildInput *inputs, unsigned int count) {
    if (accel.kind == Accel::Kind::Ias) {
        const OptixBuildInputInstanceArray &a = inputs[0].instanceArray;
        if (a.numInstances != accel.instances.size())
            return fail(OPTIX_ERROR_INVALID_VALUE, "an update must keep the instance count.");
        for (unsigned int i = 0; i < a.numInstances; ++i)
            if (OptixResult r = set_instance(accel, a, i))
                return r;
        update_inverse_bounds(accel);
        return commit(accel);
    }
    if (count != accel.inputs.size())
        return fail(OPTIX_ERROR_INVALID_VALUE, "an update must keep the build inputs.");
    for (unsigned int i = 0; i < count; ++i) {
        GasInput &in = accel.inputs[i], fresh;
        if (accel.kind == Accel::Kind::TriangleGas) {
            if (OptixResult r = copy_triangles(inputs[i].triangleArray, fresh))
                return r;
            if (fresh.vertices.size() != in.vertices.size() ||
                fresh.indices.size() != in.indices.size())
                return fail(OPTIX_ERROR_INVALID_VALUE,
                            "an update must keep the vertex and triangle counts.");
            // New vertices alone are refitted; a new index buffer makes Embree
            // rebuild, so it is set only when the triangles changed.
            const bool same_triangles = fresh.indices == in.indices;
            in.vertices.swap(fresh.vertices);
            if (!same_triangles)
                in.indices.swap(fresh.indices);
            if (in.geometry) {
                rtcSetSharedGeometryBuffer(in.geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                           RTC_FORMAT_FLOAT3, in.vertices.data(), 0, 12,
                                           (in.vertices.size() - 1) / 3);
                if (!same_triangles)
                    rtcSetSharedGeometryBuffer(in.geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                               RTC_FORMAT_UINT3, in.indices.data(), 0, 12,
                                               in.indices.size() / 3);
            }
        } else {
            take_aabbs(inputs[i].customPrimitiveArray, fresh);
            if (fresh.custom_count != in.custom_count)
                return fail(OPTIX_ERROR_INVALID_VALUE, "an update must keep the primitive count.");
            in.boxes = fresh.boxes;
            in.box_stride = fresh.box_stride;
        }
        if (in.geometry)
            rtcCommitGeometry(in.geometry);
    }
    return commit(accel);
}

/// Whether the former version `gas` of a structure may be changed: no
/// snapshot pins it and nothing else holds it.
bool reusable(const std::shared_ptr<Accel> &gas) {
    if (!gas || gas->pins.load(std::memory_order_acquire) != 0 || gas.use_count() != 1)
        return false;
    // Its last other owner released it after tracing it: see what they did.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

/// The update of a structure that snapshots pin: another structure of the
/// same kind and flags takes over its handle and output buffer, and the
/// snapshots keep tracing the old one as it was. A GAS keeps the version it
/// replaces and, once nothing holds that any more, refits it at the next such
/// update instead of building a new one.
OptixResult update_pinned(const Accel &accel, const OptixBuildInput *inputs, unsigned int count) {
    std::shared_ptr<Accel> current = owned_accel(accel.handle), fresh;
    if (reusable(current->retired)) {
        fresh = std::move(current->retired);
        if (OptixResult r = refit_in_place(*fresh, inputs, count))
            return r;
    } else {
        current->retired.reset();
        fresh = std::make_shared<Accel>();
        fresh->kind = accel.kind;
        fresh->build_flags = accel.build_flags;
        fresh->scene = new_scene(accel.build_flags);
        if (OptixResult r = fill(*fresh, inputs, count))
            return r;
        if (OptixResult r = check_same_shape(accel, *fresh))
            return r;
        if (OptixResult r = commit(*fresh))
            return r;
    }
    // An IAS is rebuilt each time: a kept version would hold on to its GASes.
    if (accel.is_gas())
        fresh->retired = std::move(current);
    fresh->output_buffer = accel.output_buffer;
    replace_accel(accel.handle, std::move(fresh));
    return OPTIX_SUCCESS;
}

/// Refits `accel` from new inputs of the same shape.
OptixResult refit(Accel &accel, const OptixBuildInput *inputs, unsigned int count) {
    if (!(accel.build_flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE))
        return fail(OPTIX_ERROR_INVALID_OPERATION,
                    "the structure was not built with OPTIX_BUILD_FLAG_ALLOW_UPDATE.");
    if (accel.pins.load(std::memory_order_acquire) > 0)
        return update_pinned(accel, inputs, count);
    return refit_in_place(accel, inputs, count);
}

Accel::Kind kind_of(OptixBuildInputType type) {
    switch (type) {
        case OPTIX_BUILD_INPUT_TYPE_TRIANGLES: return Accel::Kind::TriangleGas;
        case OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES: return Accel::Kind::CustomGas;
        default: return Accel::Kind::Ias;
    }
}

OptixResult emit_properties(const Accel &accel, const OptixAccelEmitDesc *emitted,
                            unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        if (emitted[i].type != OPTIX_PROPERTY_TYPE_COMPACTED_SIZE || !emitted[i].result)
            return fail(OPTIX_ERROR_NOT_SUPPORTED, "only the compacted size can be emitted.");
        uint64_t size = accel.size_in_bytes;
        std::memcpy(reinterpret_cast<void *>(emitted[i].result), &size, sizeof(size));
    }
    return OPTIX_SUCCESS;
}

} // namespace

Accel::~Accel() {
    if (scene)
        rtcReleaseScene(scene);
    for (GasInput &in : inputs)
        if (in.geometry)
            rtcReleaseGeometry(in.geometry);
    for (InstanceEntry &e : instances)
        if (e.geometry)
            rtcReleaseGeometry(e.geometry);
}

namespace {

/// The process's Embree device. Made by the first build; a failure to make
/// it fails that build, and the next build tries again.
RTCDevice embree_device() {
    static RTCDevice device = [] {
        // Builds run on the threads that join them (join_commit): Embree's
        // tasking system reserves every slot for them and starts no workers
        // of its own, which would compete with Dr.Jit's pool for the cores.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        RTCDevice d = new_embree_device("threads=" + std::to_string(threads) +
                                        ",user_threads=" + std::to_string(threads));
        rtcSetDeviceMemoryMonitorFunction(d, count_embree_memory, nullptr);
        return d;
    }();
    return device;
}

/// Embree's name of `error` and what it means (Embree 3 keeps no error text).
std::string describe_embree_error(RTCError error) {
    switch (error) {
        case RTC_ERROR_NONE: return "RTC_ERROR_NONE";
        case RTC_ERROR_UNKNOWN:
            return "RTC_ERROR_UNKNOWN (an unknown error, such as a configuration it cannot read)";
        case RTC_ERROR_INVALID_ARGUMENT: return "RTC_ERROR_INVALID_ARGUMENT";
        case RTC_ERROR_INVALID_OPERATION: return "RTC_ERROR_INVALID_OPERATION";
        case RTC_ERROR_OUT_OF_MEMORY: return "RTC_ERROR_OUT_OF_MEMORY";
        case RTC_ERROR_UNSUPPORTED_CPU:
            return "RTC_ERROR_UNSUPPORTED_CPU (the CPU lacks the instruction set it needs)";
        case RTC_ERROR_CANCELLED: return "RTC_ERROR_CANCELLED";
    }
    return "error " + std::to_string((int) error);
}

} // namespace

RTCDevice new_embree_device(const std::string &config) {
    RTCDevice device = rtcNewDevice(config.c_str());
    if (!device) // Embree keeps the error of a failed construction under the null device
        throw std::runtime_error("Embree could not create its device (configuration \"" + config +
                                 "\"): " + describe_embree_error(rtcGetDeviceError(nullptr)) + ".");
    return device;
}

} // namespace optix_cpu

using namespace optix_cpu;

namespace optix_cpu {

OptixResult optixAccelComputeMemoryUsage(OptixDeviceContext context,
                                         const OptixAccelBuildOptions *accelOptions,
                                         const OptixBuildInput *buildInputs,
                                         unsigned int numBuildInputs,
                                         OptixAccelBufferSizes *bufferSizes) {
    clear_error();
    if (context != optix_cpu_context())
        return fail(OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "invalid device context.");
    if (!bufferSizes)
        return fail(OPTIX_ERROR_INVALID_VALUE, "null buffer sizes.");
    if (OptixResult r = check_inputs(accelOptions, buildInputs, numBuildInputs))
        return r;
    // The CPU build needs no scratch memory of the caller.
    *bufferSizes = { estimate_size(buildInputs, numBuildInputs), 0, 0 };
    return OPTIX_SUCCESS;
}

OptixResult optixAccelBuild(OptixDeviceContext context, CUstream,
                            const OptixAccelBuildOptions *accelOptions,
                            const OptixBuildInput *buildInputs, unsigned int numBuildInputs,
                            CUdeviceptr, size_t, CUdeviceptr outputBuffer,
                            size_t outputBufferSizeInBytes, OptixTraversableHandle *outputHandle,
                            const OptixAccelEmitDesc *emittedProperties,
                            unsigned int numEmittedProperties) {
    clear_error();
    if (context != optix_cpu_context())
        return fail(OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "invalid device context.");
    if (!outputBuffer || !outputHandle || outputBufferSizeInBytes < sizeof(AccelRecord))
        return fail(OPTIX_ERROR_INVALID_VALUE, "the output buffer or handle is missing or too small.");
    if (numEmittedProperties && !emittedProperties)
        return fail(OPTIX_ERROR_INVALID_VALUE, "null emitted properties.");
    if (OptixResult r = check_inputs(accelOptions, buildInputs, numBuildInputs))
        return r;
    try {
        auto lock = exclusive_access();
        if (accelOptions->operation == OPTIX_BUILD_OPERATION_UPDATE) {
            Accel *accel = accel_in_buffer(outputBuffer);
            if (!accel || accel->kind != kind_of(buildInputs[0].type))
                return fail(OPTIX_ERROR_INVALID_VALUE,
                            "an update needs the output buffer of a build of the same kind.");
            if (OptixResult r = refit(*accel, buildInputs, numBuildInputs))
                return r;
            accel = accel_in_buffer(outputBuffer); // a pinned structure was replaced
            *outputHandle = accel->handle;
            return emit_properties(*accel, emittedProperties, numEmittedProperties);
        }
        if (accelOptions->operation != OPTIX_BUILD_OPERATION_BUILD)
            return fail(OPTIX_ERROR_INVALID_VALUE, "unknown build operation.");

        release_buffer(outputBuffer);
        auto accel = std::make_shared<Accel>();
        accel->kind = kind_of(buildInputs[0].type);
        accel->build_flags = accelOptions->buildFlags;
        accel->scene = new_scene(accel->build_flags);
        if (OptixResult r = fill(*accel, buildInputs, numBuildInputs))
            return r;
        if (OptixResult r = commit(*accel))
            return r;
        if (OptixResult r = emit_properties(*accel, emittedProperties, numEmittedProperties))
            return r;
        accel->output_buffer = outputBuffer;
        *outputHandle = register_accel(accel);
        write_record(outputBuffer, *outputHandle);
        return OPTIX_SUCCESS;
    } catch (const std::bad_alloc &) {
        return fail(OPTIX_ERROR_HOST_OUT_OF_MEMORY, "out of host memory.");
    } catch (const std::exception &e) {
        return fail(OPTIX_ERROR_INTERNAL_ERROR, e.what());
    }
}

OptixResult optixAccelCompact(OptixDeviceContext context, CUstream,
                              OptixTraversableHandle inputHandle, CUdeviceptr outputBuffer,
                              size_t outputBufferSizeInBytes,
                              OptixTraversableHandle *outputHandle) {
    clear_error();
    if (context != optix_cpu_context())
        return fail(OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "invalid device context.");
    if (!outputBuffer || !outputHandle)
        return fail(OPTIX_ERROR_INVALID_VALUE, "null output buffer or handle.");
    auto lock = exclusive_access();
    std::shared_ptr<Accel> accel = owned_accel(inputHandle);
    if (!accel)
        return fail(OPTIX_ERROR_INVALID_VALUE, "the input handle names no live structure.");
    if (outputBufferSizeInBytes < accel->size_in_bytes)
        return fail(OPTIX_ERROR_INVALID_VALUE, "the output buffer is below the compacted size.");
    if (!(accel->build_flags & OPTIX_BUILD_FLAG_ALLOW_COMPACTION))
        return fail(OPTIX_ERROR_INVALID_OPERATION,
                    "the structure was not built with OPTIX_BUILD_FLAG_ALLOW_COMPACTION.");
    // The Embree structure moves: the old buffer and handle stop naming it.
    write_record(accel->output_buffer, 0);
    unregister_accel(inputHandle);
    release_buffer(outputBuffer);
    accel->output_buffer = outputBuffer;
    *outputHandle = register_accel(accel);
    write_record(outputBuffer, *outputHandle);
    return OPTIX_SUCCESS;
}

} // namespace optix_cpu

} // namespace mivo
