// Acceleration structures of a mesh scene on the OptiX entry points: one
// triangle GAS per mesh, one IAS over them, refit and in-place update.
#include "scene/scene_optix.h"

#include <mivo/audit.h>
#include <mivo/mesh.h>
#include <mivo/require.h>

#include "launch/device_buffer.h"
#include "launch/optix_api.h"
#include "launch/settings.h"
#include "programs/split_trace.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

namespace mivo {

namespace {

// Source label passed with __LINE__ to every check_optix_at call in this file.
constexpr const char *kSource = "src/scene/scene_optix";

// kFastTrace adds PREFER_FAST_TRACE to a dynamic build; kFastBuild leaves only ALLOW_UPDATE.
enum Preference { kFastTrace = 0, kFastBuild = 1 };

/// A build preference of dynamic structures; "auto" (or unset) selects `fallback`.
EnvChoice preference_setting(const char *name, Preference fallback) {
    // Several spellings map to each preference, and relaxed and none both select fast build.
    return EnvChoice(name,
                     { { "auto", fallback },
                       { "fast_trace", kFastTrace },
                       { "trace", kFastTrace },
                       { "fast_build", kFastBuild },
                       { "build", kFastBuild },
                       { "relaxed", kFastBuild },
                       { "none", kFastBuild } },
                     fallback, "auto, fast_trace, fast_build, relaxed");
}

int dynamic_gas_preference() {
    // Constructed once, on the first call, and shared by every later call.
    static EnvChoice setting = preference_setting("MIVO_OPTIX_DYNAMIC_GAS_PREFERENCE", kFastTrace);
    return setting.get();
}

int dynamic_ias_preference() {
    // Dynamic IAS default to fast build, while dynamic GAS default to fast trace.
    static EnvChoice setting = preference_setting("MIVO_OPTIX_DYNAMIC_IAS_PREFERENCE", kFastBuild);
    return setting.get();
}

// Static GAS allow compaction, which build_gas then performs. Dynamic ones allow the updates that
// refit_gas needs and are never compacted.
unsigned gas_build_flags(bool dynamic) {
    if (!dynamic)
        return OPTIX_BUILD_FLAG_ALLOW_COMPACTION | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    return dynamic_gas_preference() == kFastTrace
               ? OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE
               : OPTIX_BUILD_FLAG_ALLOW_UPDATE;
}

// The IAS is never compacted; a dynamic scene's IAS allows the updates that sync makes.
unsigned ias_build_flags(bool dynamic) {
    if (!dynamic)
        return OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    return dynamic_ias_preference() == kFastTrace
               ? OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE
               : OPTIX_BUILD_FLAG_ALLOW_UPDATE;
}

/// Largest row-sum norm of the inverse of an instance's linear part: a mesh
/// that its transform shrinks more (or flattens) is traced from its world
/// vertices, since rays in its object space would leave the traceable range.
constexpr double kMaxInverseScale = 1 << 20;

/// Whether the mesh with the row-major world matrix `m` is traced from its
/// world vertices under an identity instance: when the matrix is projective
/// (its last row is not 0, 0, 0, 1), as the world positions divide by w, or
/// when its linear part has no well-conditioned inverse.
bool traced_in_world_space(const std::array<float, 16> &m) {
    // A row-major matrix keeps its projective row at indices 12 to 15.
    if (m[12] != 0.f || m[13] != 0.f || m[14] != 0.f || m[15] != 1.f)
        return true;
    // a to i are the 3x3 linear part, read row by row from indices 0-2, 4-6 and 8-10.
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9],
                 i = m[10];
    // These are the rows of the adjugate, so the inverse is cofactor / det and each inverse
    // row-sum is row / |det|.
    const double cofactor[9] = { e * i - f * h, c * h - b * i, b * f - c * e,
                                 f * g - d * i, a * i - c * g, c * d - a * f,
                                 d * h - e * g, b * g - a * h, a * e - b * d };
    // Expansion along the first row of the matrix, using the first column of the adjugate.
    const double det = a * cofactor[0] + b * cofactor[3] + c * cofactor[6];
    for (int r = 0; r < 3; ++r) {
        const double row = std::fabs(cofactor[3 * r]) + std::fabs(cofactor[3 * r + 1]) +
                           std::fabs(cofactor[3 * r + 2]);
        // Tests row / |det| <= 2^20. A uniform scale s gives row = s² and det = s³, so s = 0.5
        // passes, while s = 1e-7 (inverse scale 1e7) selects world space.
        if (!(row <= kMaxInverseScale * std::fabs(det))) // also NaN, inf and det = 0
            return true;
    }
    return false;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

// Per-mesh GAS state: build_gas fills it, and sync refits or rebuilds it in place.
struct OptixSceneGas {
    bool dynamic = false;
    /// Holds the mesh's world-space vertices; its instance transform is the identity.
    bool world_space = false;
    // Copied from the mesh description; build also writes it into the face offset table.
    int32_t face_offset = 0;
    int32_t mesh_id = -1;
    DeviceBuffer vertices;
    // triangle_input gives the build input the address of this array, so it must stay in place
    // while a build or refit runs.
    CUdeviceptr vertex_buffers[1] = { 0 };
    DeviceBuffer temp;
    AccelBuffer output;
    OptixTraversableHandle handle = 0;
    // Kept between calls: refit_gas reuses the build flags chosen at build time, and an update
    // runs with the same flags.
    OptixAccelBuildOptions options{};
    // Sizes from the last build; refits take their temp size from here.
    OptixAccelBufferSizes sizes{};
};

struct OptixSceneState {
    OptixDeviceContext context = nullptr;
    bool dynamic = false;
    /// Number of hit-group records that the scene's SBT offsets index.
    int32_t sbt_record_count = 0;
    std::vector<OptixSceneGas> gases;
    std::vector<OptixInstance> instances;
    DeviceBuffer instance_buffer;
    DeviceBuffer ias_temp;
    AccelBuffer ias_output;
    OptixTraversableHandle ias_handle = 0;
    OptixAccelBuildOptions ias_options{};
    OptixAccelBufferSizes ias_sizes{};

    // Waits for this thread's queued JIT work before releasing device buffers that the work may
    // still read.
    ~OptixSceneState() {
        jit_sync_thread();
        for (OptixSceneGas &g : gases) {
            g.output.release();
            g.temp.release();
            g.vertices.release();
        }
        ias_output.release();
        ias_temp.release();
        instance_buffer.release();
    }
};

namespace {

OptixBuildInput triangle_input(OptixSceneGas &g, const Mesh &mesh) {
    // Static because the returned input keeps a pointer to it; it holds one flag for the one SBT
    // record.
    static const unsigned int geometry_flags[1] = { OPTIX_GEOMETRY_FLAG_NONE };
    // The vertex address goes into the GAS's own array rather than a local, because the input
    // points to that array.
    g.vertex_buffers[0] = device_address(g.vertices.data);
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    OptixBuildInputTriangleArray &t = input.triangleArray;
    t.vertexBuffers = g.vertex_buffers;
    t.numVertices = (unsigned) mesh.num_vertices();
    t.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    // 12 bytes hold three 32-bit floats per vertex, and likewise three 32-bit indices per face.
    t.vertexStrideInBytes = 12;
    t.indexBuffer = device_address(mesh.optix_face_buffer().data());
    t.numIndexTriplets = (unsigned) mesh.num_faces();
    t.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    t.indexStrideInBytes = 12;
    t.flags = geometry_flags;
    t.numSbtRecords = 1;
    return input;
}

/// Copies the mesh's evaluated vertices, in object or in world space, into
/// the GAS's own buffer.
void upload_vertices(OptixSceneGas &g, const Mesh &mesh) {
    const size_t bytes = (size_t) mesh.num_vertices() * 12;
    g.vertices.reserve(bytes);
    // The buffer follows g.world_space, so that flag must be set before each upload; build and
    // sync both set it first.
    Float buffer = g.world_space ? mesh.world_vertex_buffer() : mesh.optix_vertex_buffer();
    // Evaluated first, so data() refers to device memory that holds the values.
    dr::eval(buffer);
    audit_jit_memcpy();
    jit_memcpy(kBackend, g.vertices.data, buffer.data(), bytes);
}

void build_gas(OptixDeviceContext context, OptixSceneGas &g, const Mesh &mesh) {
    upload_vertices(g, mesh);
    // The face buffer is evaluated before triangle_input takes its device address.
    Int faces = mesh.optix_face_buffer();
    dr::eval(faces);
    OptixBuildInput input = triangle_input(g, mesh);
    g.options.buildFlags = gas_build_flags(g.dynamic);
    g.options.operation = OPTIX_BUILD_OPERATION_BUILD;
    check_optix_at(optixAccelComputeMemoryUsage(context, &g.options, &input, 1, &g.sizes),
                   "optixAccelComputeMemoryUsage", kSource, __LINE__);
    // Temp memory covers both a build and an update, so refits need not grow it.
    g.temp.reserve(std::max(g.sizes.tempSizeInBytes, g.sizes.tempUpdateSizeInBytes));
    g.output.allocate(g.sizes.outputSizeInBytes);
    CUstream stream = nullptr;
    // Dynamic GAS lack ALLOW_COMPACTION, so they skip the compacted-size query and keep their
    // full-size output.
    if (g.dynamic) {
        audit_optix_accel_build();
        check_optix_at(optixAccelBuild(context, stream, &g.options, &input, 1,
                                       device_address(g.temp.data), g.sizes.tempSizeInBytes,
                                       device_address(g.output.data), g.output.size, &g.handle,
                                       nullptr, 0),
                       "optixAccelBuild", kSource, __LINE__);
        return;
    }

    // 8-byte device slot into which the build emits the compacted size.
    void *compacted_size = jit_malloc(kBackend, 8);
    OptixAccelEmitDesc emit{ device_address(compacted_size), OPTIX_PROPERTY_TYPE_COMPACTED_SIZE };
    audit_optix_accel_build();
    OptixResult built = optixAccelBuild(
        context, stream, &g.options, &input, 1, device_address(g.temp.data),
        g.sizes.tempSizeInBytes, device_address(g.output.data), g.output.size, &g.handle, &emit, 1);
    // The size is read only after a successful build. The slot is freed before the check can fail,
    // so a failed build does not keep it.
    uint64_t compact_bytes = 0;
    if (built == OPTIX_SUCCESS) {
        audit_jit_memcpy();
        jit_memcpy(kBackend, &compact_bytes, compacted_size, 8);
    }
    jit_free(compacted_size);
    check_optix_at(built, "optixAccelBuild", kSource, __LINE__);
    // Compaction is skipped when no size came back or when it would not shrink the output.
    if (compact_bytes == 0 || compact_bytes >= g.output.size)
        return;

    AccelBuffer compact;
    compact.allocate(compact_bytes);
    audit_optix_accel_compact();
    OptixResult moved = optixAccelCompact(context, stream, g.handle, device_address(compact.data),
                                          compact.size, &g.handle);
    // On failure the new buffer is freed before the check reports the error, and g keeps its
    // uncompacted output.
    if (moved != OPTIX_SUCCESS)
        compact.release();
    check_optix_at(moved, "optixAccelCompact", kSource, __LINE__);
    // On success the handle refers to the compacted copy, so the original output can be released.
    g.output.release();
    g.output = compact;
}

/// Refits a dynamic GAS to the mesh's current vertices.
void refit_gas(OptixDeviceContext context, OptixSceneGas &g, const Mesh &mesh) {
    upload_vertices(g, mesh);
    Int faces = mesh.optix_face_buffer();
    dr::eval(faces);
    OptixBuildInput input = triangle_input(g, mesh);
    // Only the update temp size is needed, and build_gas already reserved at least this much.
    g.temp.reserve(g.sizes.tempUpdateSizeInBytes);
    g.options.operation = OPTIX_BUILD_OPERATION_UPDATE;
    audit_optix_accel_build();
    OptixResult result =
        optixAccelBuild(context, nullptr, &g.options, &input, 1, device_address(g.temp.data),
                        g.sizes.tempUpdateSizeInBytes, device_address(g.output.data), g.output.size,
                        &g.handle, nullptr, 0);
    // Restored before the check, so a failed update does not leave UPDATE stored in the options.
    g.options.operation = OPTIX_BUILD_OPERATION_BUILD;
    check_optix_at(result, "optixAccelBuild", kSource, __LINE__);
}

/// The instance record of a mesh: rows 0..2 of its world matrix `m`
/// (row-major), or of the identity when the GAS holds world-space vertices.
OptixInstance make_instance(const OptixSceneMeshDesc &d, const OptixSceneGas &g,
                            const std::array<float, 16> &m) {
    OptixInstance instance;
    // Zeroes the flags and every field not set below.
    std::memset(&instance, 0, sizeof(instance));
    // The 12 floats are rows 0 to 2. k % 5 == 0 picks indices 0, 5 and 10, the diagonal, which
    // gives the identity.
    for (size_t k = 0; k < 12; ++k)
        instance.transform[k] = g.world_space ? (k % 5 == 0 ? 1.f : 0.f) : m[k];
    // instanceId and sbtOffset both equal mesh_id, so a hit reports the mesh id and uses that
    // mesh's SBT record.
    instance.instanceId = (unsigned) d.mesh_id;
    instance.sbtOffset = (unsigned) d.mesh_id;
    instance.visibilityMask = kVisibleAll;
    instance.traversableHandle = g.handle;
    return instance;
}

// Copies records first to first+count-1 into the same slots of the device buffer; sync passes runs
// of changed records.
void upload_instances(OptixSceneState &s, size_t first, size_t count) {
    audit_jit_memcpy();
    jit_memcpy(kBackend, (char *) s.instance_buffer.data + first * sizeof(OptixInstance),
               s.instances.data() + first, count * sizeof(OptixInstance));
}

void build_ias(OptixSceneState &s, bool update) {
    require(!s.instances.empty(), "OptixScene: missing instances for IAS build.");
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    input.instanceArray.instances = device_address(s.instance_buffer.data);
    input.instanceArray.numInstances = (unsigned) s.instances.size();
    input.instanceArray.instanceStride = sizeof(OptixInstance);
    s.ias_options.buildFlags = ias_build_flags(s.dynamic);
    // An update reuses the sizes, output and temp buffer of the last full build and needs only the
    // update temp size.
    size_t temp_bytes = s.ias_sizes.tempUpdateSizeInBytes;
    if (update) {
        s.ias_options.operation = OPTIX_BUILD_OPERATION_UPDATE;
    } else {
        s.ias_options.operation = OPTIX_BUILD_OPERATION_BUILD;
        // A full build sizes and allocates output and temp afresh for the current instance count.
        check_optix_at(
            optixAccelComputeMemoryUsage(s.context, &s.ias_options, &input, 1, &s.ias_sizes),
            "optixAccelComputeMemoryUsage", kSource, __LINE__);
        s.ias_output.allocate(s.ias_sizes.outputSizeInBytes);
        s.ias_temp.reserve(
            std::max(s.ias_sizes.tempSizeInBytes, s.ias_sizes.tempUpdateSizeInBytes));
        temp_bytes = s.ias_sizes.tempSizeInBytes;
    }
    audit_optix_accel_build();
    OptixResult result = optixAccelBuild(
        s.context, nullptr, &s.ias_options, &input, 1, device_address(s.ias_temp.data), temp_bytes,
        device_address(s.ias_output.data), s.ias_output.size, &s.ias_handle, nullptr, 0);
    // Reset to BUILD before the check, as in refit_gas.
    s.ias_options.operation = OPTIX_BUILD_OPERATION_BUILD;
    check_optix_at(result, "optixAccelBuild", kSource, __LINE__);
}

} // namespace

// Fails with a message that names the mesh id when the mesh's vertices are not within
// kTraceableCoordinate.
void require_traceable_vertices(const Mesh &mesh, const char *method) {
    require(mesh.vertices_within(kTraceableCoordinate),
            std::string(method) + "(): the vertex coordinates of mesh " +
                std::to_string(mesh.mesh_id()) +
                " must be finite and at most 1e18 in magnitude, in object and in world space.");
}

OptixScene::OptixScene() = default;
OptixScene::~OptixScene() = default;

OptixDeviceContext OptixScene::context() const {
    require(m_state != nullptr, "OptixScene::context(): scene is not built.");
    return m_state->context;
}

OptixTraversableHandle OptixScene::ias_handle() const {
    require(m_state != nullptr, "OptixScene::ias_handle(): scene is not built.");
    return m_state->ias_handle;
}

void OptixScene::build(const std::vector<OptixSceneMeshDesc> &meshes,
                       const OptixScene *trace_source) {
    require(!meshes.empty(), "OptixScene::build(): missing meshes.");
    require(!trace_source || trace_source->m_state,
            "OptixScene::build(): trace_source must be built first.");
    // A structure built with trace_source uses that scene's SBT record count, so its mesh ids
    // index the same records even when it holds only some of the meshes.
    const int32_t records =
        trace_source ? trace_source->m_state->sbt_record_count : (int32_t) meshes.size();
    // The old state is dropped first, so a build that fails leaves the scene unbuilt rather than
    // holding the previous structures.
    m_state.reset();
    init_optix_api();

    // The new state becomes the scene's only once it is complete.
    auto state = std::make_unique<OptixSceneState>();
    state->context = optix_cpu_context();
    state->sbt_record_count = records;
    for (const OptixSceneMeshDesc &d : meshes) {
        require(d.mesh_id >= 0 && d.mesh_id < records,
                "OptixScene::build(): mesh_id is out of range for SBT records.");
        // The IAS is dynamic when any mesh is.
        state->dynamic |= d.dynamic;
    }
    // Sized before the loop, so no GAS moves while its vertex_buffers array is in use.
    state->gases.resize(meshes.size());
    state->instances.resize(meshes.size());
    for (size_t i = 0; i < meshes.size(); ++i) {
        OptixSceneGas &g = state->gases[i];
        g.dynamic = meshes[i].dynamic;
        g.face_offset = meshes[i].face_offset;
        g.mesh_id = meshes[i].mesh_id;
        const std::array<float, 16> m = meshes[i].mesh->world_matrix_values();
        // Chooses object or world vertices before the upload; make_instance then uses the identity
        // for world-space meshes.
        g.world_space = traced_in_world_space(m);
        build_gas(state->context, g, *meshes[i].mesh);
        state->instances[i] = make_instance(meshes[i], g, m);
    }
    state->instance_buffer.reserve(meshes.size() * sizeof(OptixInstance));
    upload_instances(*state, 0, meshes.size());
    build_ias(*state, false);
    // Indexed by mesh id across all records, and ids with no mesh keep 0. For example, 4 records
    // and meshes 0 and 2 with offsets 0 and 100 give [0, 0, 100, 0].
    std::vector<int32_t> face_offsets((size_t) records, 0);
    for (const OptixSceneMeshDesc &d : meshes)
        face_offsets[(size_t) d.mesh_id] = d.face_offset;
    m_face_offsets = dr::load<Int>(face_offsets.data(), face_offsets.size());
    m_state = std::move(state);
}

void OptixScene::sync(const std::vector<OptixSceneMeshDesc> &meshes,
                      const std::vector<OptixSceneMeshUpdate> &updates) {
    require(m_state != nullptr, "OptixScene::sync(): scene is not built.");
    // Timings and counters describe this call alone and stay zero when there are no updates.
    gas_update_ms = ias_update_ms = sync_ms = 0.0;
    gas_updates = instance_updates = 0;
    if (updates.empty())
        return;
    const auto start = std::chrono::steady_clock::now();
    OptixSceneState &s = *m_state;
    // Marks meshes whose instance record must be rewritten, after a changed transform or a new GAS
    // handle.
    std::vector<bool> dirty(meshes.size(), false);
    // World matrices are read on the host (a wait) only where they are used.
    std::vector<std::array<float, 16>> matrices(meshes.size());
    std::vector<bool> matrix_read(meshes.size(), false);
    // Reads each matrix at most once per sync, and only for the meshes that need it.
    auto matrix = [&](size_t i) -> const std::array<float, 16> & {
        if (!matrix_read[i])
            matrices[i] = meshes[i].mesh->world_matrix_values();
        matrix_read[i] = true;
        return matrices[i];
    };
    bool refitted = false;
    for (const OptixSceneMeshUpdate &u : updates) {
        require(u.mesh_id >= 0 && u.mesh_id < (int32_t) s.gases.size(),
                "OptixScene::sync(): mesh_id is out of range.");
        const size_t i = (size_t) u.mesh_id;
        OptixSceneGas &g = s.gases[i];
        // Counts are kept per update entry, so a mesh listed twice counts twice.
        if (u.vertices_changed)
            gas_updates += 1;
        if (u.transform_changed)
            instance_updates += 1;
        if (!u.vertices_changed && !u.transform_changed)
            continue;
        // Static GAS never take new vertices. They are rebuilt only when a transform changes while
        // the mesh is traced in world space.
        require(!u.vertices_changed || g.dynamic,
                "OptixScene::sync(): attempted to update a non-dynamic mesh.");
        dirty[i] = dirty[i] || u.transform_changed;
        // A GAS of world-space vertices follows the transform too; the
        // vertices alone change nothing about where it is traced.
        const bool world_space =
            u.transform_changed ? traced_in_world_space(matrix(i)) : g.world_space;
        // A transform change of a mesh in object space both before and after needs no GAS work,
        // since the instance matrix moves it. A mesh entering world space gets world vertices, and
        // one leaving it gets its object vertices back.
        if (!u.vertices_changed && !world_space && !g.world_space)
            continue;
        g.world_space = world_space;
        refitted = true;
        const auto refit_start = std::chrono::steady_clock::now();
        const OptixTraversableHandle before = g.handle;
        // Dynamic GAS are refitted in place. Static ones lack ALLOW_UPDATE, so they are rebuilt
        // with compaction and may get a new handle.
        if (g.dynamic)
            refit_gas(s.context, g, *meshes[i].mesh);
        else
            build_gas(s.context, g, *meshes[i].mesh);
        // A new handle must reach the instance record, which holds it.
        dirty[i] = dirty[i] || g.handle != before;
        gas_update_ms += elapsed_ms(refit_start);
    }

    // The positions come out ascending because dirty is scanned in order, and the run grouping
    // below relies on that.
    std::vector<size_t> positions;
    for (size_t i = 0; i < dirty.size(); ++i)
        if (dirty[i])
            positions.push_back(i);
    if (!positions.empty()) {
        require(s.instances.size() == meshes.size(),
                "OptixScene::sync(): instance cache size does not match the scene mesh count.");
        for (size_t p : positions) {
            require(p < meshes.size(), "OptixScene::sync(): dirty instance index is out of range.");
            s.instances[p] = make_instance(meshes[p], s.gases[p], matrix(p));
        }
        // When every record changed, one copy moves the whole array.
        if (positions.size() == meshes.size()) {
            upload_instances(s, 0, meshes.size());
        } else {
            // One copy per run of consecutive dirty instances.
            for (size_t run = 0; run < positions.size();) {
                size_t end = run + 1;
                while (end < positions.size() && positions[end] == positions[end - 1] + 1)
                    ++end;
                upload_instances(s, positions[run], end - run);
                run = end;
            }
        }
    }
    // A refit changes bounds under the same handle, so the IAS is updated even when no instance
    // record changed.
    if (!positions.empty() || refitted) {
        const auto ias_start = std::chrono::steady_clock::now();
        build_ias(s, true);
        ias_update_ms = elapsed_ms(ias_start);
    }
    sync_ms = elapsed_ms(start);
}

} // namespace mivo
