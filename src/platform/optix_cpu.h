// Internals shared by the CPU implementation files of the OptiX stand-in
// (host objects, acceleration structures, traversal). Not for use above
// src/platform/: it includes Embree.
#pragma once

#include <cmath>

#include "platform/optix.h"
#include "platform/vector_types.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <array>
#include <exception>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace mivo::optix_cpu {

// --- Failures -----------------------------------------------------------------

/// Records `detail` as the calling thread's last error and returns `result`.
OptixResult fail(OptixResult result, std::string detail);
/// Clears the calling thread's last error (every entry point starts with it).
void clear_error();
/// The failure of a device intrinsic used wrongly: throws std::runtime_error
/// "<intrinsic>(): <sentence>", which stops the launch.
[[noreturn]] void misuse(const char *intrinsic, const std::string &sentence);
/// Calls misuse() unless a raygen program of a launch is running.
void require_raygen(const char *intrinsic);

// --- Programs and host objects -------------------------------------------------

enum class ProgramKind : uint32_t { None, Raygen, Miss, ClosestHit, AnyHit, Intersection };

/// The programs of one program group. Raygen and miss groups use `function[0]`;
/// hit groups hold closest-hit, any-hit and intersection, in that order.
struct GroupPrograms {
    OptixProgramGroupKind kind;
    std::array<DeviceFunction, 3> function{};
};

inline constexpr int kClosestHit = 0, kAnyHit = 1, kIntersection = 2;

/// Layout of a packed SBT record header: a tag, the group kind and its programs.
struct SbtHeader {
    uint32_t tag;
    uint32_t kind;
    std::array<DeviceFunction, 3> function;
};
static_assert(sizeof(SbtHeader) == OPTIX_SBT_RECORD_HEADER_SIZE);
inline constexpr uint32_t kSbtHeaderTag = 0x5842534fu; // "OSBX"

struct Pipeline {
    OptixPipelineCompileOptions options;
    unsigned int max_trace_depth;
    unsigned int max_graph_depth = 2;
    /// Every program linked into the pipeline; SBT records may name only these.
    std::vector<DeviceFunction> programs;
};

/// The pipeline behind a live handle, or null for a stale or foreign one.
const Pipeline *live_pipeline(OptixPipeline handle);

// --- Acceleration structures ---------------------------------------------------

/// One build input of a GAS: its own copy of the geometry and its Embree geometry.
struct GasInput {
    std::vector<float> vertices;   ///< 3 floats per vertex, plus one float of padding
    std::vector<uint32_t> indices; ///< 3 per triangle
    /// Custom primitives: their count, and the caller's boxes while a build or
    /// update reads them (Embree asks for bounds only then; null after).
    uint32_t custom_count = 0;
    const unsigned char *boxes = nullptr;
    size_t box_stride = 0;
    unsigned int geometry_flags = 0;
    unsigned int primitive_index_offset = 0;
    RTCGeometry geometry = nullptr;
};

struct Accel;

struct InstanceEntry {
    unsigned int id = 0, sbt_offset = 0, mask = 0;
    float to_world[12] = {};
    float to_object[12] = {};
    /// Null for an instance without a traversable, and for one whose
    /// transform has no usable inverse (it is never hit).
    std::shared_ptr<Accel> gas;
    RTCGeometry geometry = nullptr;
};

struct Accel {
    enum class Kind { TriangleGas, CustomGas, Ias } kind;
    unsigned int build_flags = 0;
    RTCScene scene = nullptr;
    std::vector<GasInput> inputs;          ///< GAS
    std::vector<InstanceEntry> instances;  ///< IAS, indexed by instance index
    OptixTraversableHandle handle = 0;
    CUdeviceptr output_buffer = 0;
    /// Snapshots that pin the structure as it is: an update then builds a
    /// new structure under the same handle instead of changing this one.
    std::atomic<int> pins{ 0 };
    /// GAS: the version that such an update replaced, kept to be refitted
    /// at the next one when nothing holds it any more.
    std::shared_ptr<Accel> retired;
    size_t size_in_bytes = 0; ///< record + geometry copies + Embree's memory
    /// Bounds of the instances' world-to-object maps (IAS): the largest
    /// row-sum norm of their linear parts and the largest translation.
    float inverse_scale = 1.f, inverse_offset = 0.f;
    /// IAS: whether it has one instance, with a GAS and the identity
    /// transform; traces may then skip the instance level.
    bool single_identity_instance = false;

    ~Accel();
    bool is_gas() const { return kind != Kind::Ias; }
};

/// The structure a handle names, or null for 0, a released or a foreign handle.
/// Lock-free; callers hold `accel_lock()` shared while they use the result.
Accel *resolve_traversable(OptixTraversableHandle handle);

/// A strong reference to the structure a handle names (null for none): it
/// stays alive after its owner releases the handle. Callers hold
/// `accel_lock()` (shared is enough).
std::shared_ptr<Accel> retain_traversable(OptixTraversableHandle handle);

/// Held exclusively while structures are built, refitted, compacted or
/// released, and shared while rays are traced, so that the two never overlap.
std::shared_mutex &accel_lock();

// --- Handles and the records in callers' buffers --------------------------------

/// What a build writes at the start of its output buffer: a tag and the handle.
struct AccelRecord {
    uint64_t tag;
    OptixTraversableHandle handle;
};

/// Gives `accel` a fresh handle and ownership by the table. Under the exclusive lock.
OptixTraversableHandle register_accel(std::shared_ptr<Accel> accel);
/// Makes `handle` name `accel` in place of its structure, which only its
/// other owners keep. Under the exclusive lock.
void replace_accel(OptixTraversableHandle handle, std::shared_ptr<Accel> accel);
/// Invalidates `handle` and drops the table's ownership. Under the exclusive lock.
void unregister_accel(OptixTraversableHandle handle);
/// The table's reference to the structure `handle` names, or null.
std::shared_ptr<Accel> owned_accel(OptixTraversableHandle handle);
/// The live structure whose record is in `buffer`, or null.
Accel *accel_in_buffer(CUdeviceptr buffer);
/// Writes the record naming `handle` (0: none) at the start of `buffer`.
void write_record(CUdeviceptr buffer, OptixTraversableHandle handle);
/// Clears the record in `buffer` and releases the structure it named, if any.
void release_buffer(CUdeviceptr buffer);
/// Waits for queued Dr.Jit work (which may trace, or produce build inputs)
/// and then excludes traces for the lifetime of the result.
std::unique_lock<std::shared_mutex> exclusive_access();

// --- Build inputs ----------------------------------------------------------------

/// Whether the build options and inputs are ones the stand-in supports.
OptixResult check_inputs(const OptixAccelBuildOptions *options, const OptixBuildInput *inputs,
                         unsigned int count);
/// Bytes a build may need; the record plus the stand-in's copies plus a
/// generous bound of Embree's BVH per primitive, so that it is never smaller
/// than the size that the build then reports.
size_t estimate_size(const OptixBuildInput *inputs, unsigned int count);
/// Copies a triangle input's vertices and indices into `out`.
OptixResult copy_triangles(const OptixBuildInputTriangleArray &t, GasInput &out);
/// Takes the caller's boxes for the build or update under way: like OptiX,
/// the structure keeps no copy of them.
void take_aabbs(const OptixBuildInputCustomPrimitiveArray &c, GasInput &out);
/// Triangles or custom primitives of an input.
size_t primitive_count(const GasInput &in);

// --- Embree device ----------------------------------------------------------------

/// A new Embree device of configuration `config` (rtcNewDevice's string).
/// Throws std::runtime_error with Embree's error where Embree cannot make one
/// (a configuration it cannot read, an instruction set the CPU lacks).
RTCDevice new_embree_device(const std::string &config);

// --- Traversal -----------------------------------------------------------------

/// Whether Embree can trace the ray from `root`: every coordinate within
/// kTraceableCoordinate in world space and in the space of each instance,
/// and neither distance NaN (Embree asserts that every ray it traces has
/// neither). Other rays are traced as misses: native traces do not hand them
/// to Embree, and packets make them untraceable (traced_ray_cpu.cpp).
inline bool embree_accepts_ray(const Accel &root, float ox, float oy, float oz, float dx, float dy,
                               float dz, float tnear, float tfar) {
    constexpr float L = kTraceableCoordinate;
    const float aox = std::fabs(ox), aoy = std::fabs(oy), aoz = std::fabs(oz), adx = std::fabs(dx),
                ady = std::fabs(dy), adz = std::fabs(dz);
    const float o = std::max(aox, std::max(aoy, aoz)), d = std::max(adx, std::max(ady, adz));
    // NaN fails every comparison (and max may skip it). Bitwise: no branches.
    return (aox <= L) & (aoy <= L) & (aoz <= L) & (adx <= L) & (ady <= L) & (adz <= L) &
           (o * root.inverse_scale + root.inverse_offset <= L) & (d * root.inverse_scale <= L) &
           (tnear == tnear) & (tfar == tfar);
}

/// A trace's Embree context: Embree's own first, then what callbacks need.
struct TraceContext {
    RTCIntersectContext embree;
    const Accel *root = nullptr;
    struct Frame *frame = nullptr; ///< null for the Dr.Jit-traced operation
    bool terminated = false;
    /// A program's exception, carried across Embree and rethrown after traversal.
    std::exception_ptr error;
};

/// Whether a ray with object-space direction `object_direction` sees the
/// front face of triangle `prim` (counter-clockwise corners, OptiX's rule).
bool hits_front_face(const GasInput &input, unsigned int prim, float3 object_direction);

/// The build input behind an Embree hit: instance `instance` (ignored for a GAS
/// root) and geometry `geometry` of the traced structure; its GAS in `gas`.
const GasInput *hit_input(const Accel &root, unsigned int instance, unsigned int geometry,
                          const Accel **gas);

/// Embree callbacks of custom primitives (the intersection programs run
/// through them during native launches; the traced operation sees no hits).
void custom_bounds(const RTCBoundsFunctionArguments *args);
void custom_intersect(const RTCIntersectFunctionNArguments *args);
void custom_occluded(const RTCOccludedFunctionNArguments *args);

} // namespace mivo::optix_cpu
