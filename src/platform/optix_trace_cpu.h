// State of native launches shared by the stand-in's launch, traversal and
// device-intrinsic files: the resolved SBT records, the launch, and each
// thread's stack of trace frames with the program running in it.
#pragma once

#include "platform/optix_cpu.h"
#include "platform/optix_device.h"

#include <initializer_list>

namespace mivo::optix_cpu {

/// An SBT record resolved at launch start.
struct ResolvedRecord {
    std::array<DeviceFunction, 3> function{};
    CUdeviceptr data = 0;
};

struct LaunchState {
    const Pipeline *pipeline;
    const unsigned char *params;
    size_t params_size;
    uint3 dimensions;
    ResolvedRecord raygen;
    std::vector<ResolvedRecord> miss;
    std::vector<ResolvedRecord> hitgroup;
    bool any_hit_programs; ///< some hit-group record has an any-hit program
};

/// What programs of one trace see of it: the ray, the payload registers, the
/// hit they run for (a candidate in any-hit and intersection, the committed
/// hit in closest-hit) and the committed hit so far.
struct HitInfo {
    float t = 0.f;
    unsigned int prim = 0, instance = 0, gas_index = 0;
    /// Triangle hits: the build input and local triangle, from which the hit
    /// kind (facing) is computed when asked for.
    const GasInput *triangles = nullptr;
    unsigned int local_prim = 0;
    unsigned int kind = 0; ///< hit kind of a custom primitive
    float2 bary{ 0.f, 0.f };
    unsigned int attributes[kOptixMaxAttributeValues] = {};
    /// Custom hits carry the object-space ray Embree gave their program;
    /// triangle hits derive it from the instance when asked for.
    bool has_object_ray = false;
    float3 object_origin{}, object_direction{};
};

struct Frame {
    const Accel *root = nullptr;
    TraceContext *context = nullptr;
    float3 origin{}, direction{};
    float tmin = 0.f, tmax = 0.f, time = 0.f;
    unsigned int flags = 0, mask = 0, sbt_offset = 0, sbt_stride = 0, miss_index = 0;
    unsigned int payload[kOptixMaxPayloadValues] = {}; ///< the first `payload_count` are live
    unsigned int payload_count = 0;
    HitInfo hit;
    HitInfo committed;
    bool has_committed = false;
    /// Nearest accepted distance while an intersection program runs.
    float current_tmax = 0.f;
    /// Set by optixIgnoreIntersection / optixTerminateRay in the running any-hit program.
    bool ignore = false, terminate = false;
    /// Embree's view of the ray while an intersection program runs.
    RTCRayN *embree_ray = nullptr;
    RTCHitN *embree_hit = nullptr; ///< null in an occlusion query
    unsigned int embree_n = 0;
    unsigned int embree_prim = 0, embree_geom = 0, embree_inst = 0;
};

constexpr unsigned int kMaxDepth = 31;

struct ThreadState {
    const LaunchState *launch = nullptr;
    uint3 index{};
    ProgramKind program = ProgramKind::None;
    const ResolvedRecord *record = nullptr;
    unsigned int depth = 0;
    Frame frames[kMaxDepth];
};

/// The calling thread's launch, running program and trace frames.
extern constinit thread_local ThreadState tls;

/// Where the calling code runs, as a misuse message names it.
std::string calling_place(ProgramKind kind);

/// Fails unless the calling program is of one of the given kinds.
void require_program(const char *intrinsic, std::initializer_list<ProgramKind> kinds);

/// The trace whose programs are running (not the raygen program's own state).
inline Frame &current_frame(const char *intrinsic) {
    if (tls.depth == 0)
        misuse(intrinsic, "not callable " + calling_place(tls.program));
    return tls.frames[tls.depth - 1];
}

inline const Pipeline &current_pipeline() { return *tls.launch->pipeline; }

/// Runs `function` as a program of kind `kind` with `record` as its SBT
/// record, on the calling thread's state `s` (passed down the trace path,
/// which would otherwise look the thread-local state up at every step).
inline void run_program(ThreadState &s, ProgramKind kind, DeviceFunction function,
                        const ResolvedRecord *record) {
    struct Restore {
        ThreadState &s;
        ProgramKind kind;
        const ResolvedRecord *record;
        ~Restore() {
            s.program = kind;
            s.record = record;
        }
    } restore{ s, s.program, s.record };
    s.program = kind;
    s.record = record;
    function();
}

inline float3 transform_vector(const float m[12], float3 v) {
    return { m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
             m[8] * v.x + m[9] * v.y + m[10] * v.z };
}

inline float3 transform_point(const float m[12], float3 p) {
    float3 v = transform_vector(m, p);
    return { v.x + m[3], v.y + m[7], v.z + m[11] };
}

/// The ray of `f` in the object space of `hit`'s instance.
inline float3 object_origin(const Frame &f, const HitInfo &hit) {
    if (hit.has_object_ray)
        return hit.object_origin;
    return f.root->is_gas() ? f.origin
                            : transform_point(f.root->instances[hit.instance].to_object, f.origin);
}

inline float3 object_direction(const Frame &f, const HitInfo &hit) {
    if (hit.has_object_ray)
        return hit.object_direction;
    return f.root->is_gas()
               ? f.direction
               : transform_vector(f.root->instances[hit.instance].to_object, f.direction);
}

/// OptiX's hit kind of `hit`: its facing for a triangle, else what its
/// intersection program reported.
unsigned int hit_kind(const Frame &f, const HitInfo &hit);

} // namespace mivo::optix_cpu
