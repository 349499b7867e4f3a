// OptiX stand-in: launches and traversal. A launch runs the raygen program per
// launch index on Dr.Jit's thread pool; optixTrace traverses with Embree and
// applies OptiX's rules on top: SBT record selection, ray flags, any-hit
// through Embree's context filter (triangles) or from optixReportIntersection
// (custom primitives), then closest-hit or miss. Program state lives in a
// thread-local stack of trace frames, so closest-hit and miss programs can
// trace again up to the pipeline's depth.
#include "platform/optix_cpu.h"
#include "platform/optix_device.h"

#include <drjit-core/jit.h>
#include <nanothread/nanothread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace mivo {

namespace optix_cpu {

/// An SBT record resolved at launch start.
struct ResolvedRecord {
    // Raygen and miss records use slot 0; hit-group records use the closest-hit, any-hit and
    // intersection slots. Null means no program.
    std::array<DeviceFunction, 3> function{};
    CUdeviceptr data = 0;
};

// Built on the stack of optixLaunch and read by all worker threads through tls.launch.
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
    // prim is the global primitive index, the local one plus the input's offset. instance indexes
    // the root's instances and is 0 for a GAS root. gas_index is the build input, used for SBT
    // selection.
    unsigned int prim = 0, instance = 0, gas_index = 0;
    /// Triangle hits: the build input and local triangle, from which the hit
    /// kind (facing) is computed when asked for.
    const GasInput *triangles = nullptr;
    // Index inside the build input, used to fetch the triangle's vertices for its facing.
    unsigned int local_prim = 0;
    unsigned int kind = 0; ///< hit kind of a custom primitive
    // Also stored as raw bits in attributes 0 and 1.
    float2 bary{ 0.f, 0.f };
    unsigned int attributes[kOptixMaxAttributeValues] = {};
    /// Custom hits carry the object-space ray Embree gave their program;
    /// triangle hits derive it from the instance when asked for.
    bool has_object_ray = false;
    float3 object_origin{}, object_direction{};
};

// One frame per active optixTrace; frames[depth - 1] is the innermost one.
struct Frame {
    // Null when the trace was given handle 0, which then misses without traversal.
    const Accel *root = nullptr;
    // Set only while traverse runs and reset on its exit.
    TraceContext *context = nullptr;
    float3 origin{}, direction{};
    float tmin = 0.f, tmax = 0.f, time = 0.f;
    unsigned int flags = 0, mask = 0, sbt_offset = 0, sbt_stride = 0, miss_index = 0;
    unsigned int payload[kOptixMaxPayloadValues] = {}; ///< the first `payload_count` are live
    unsigned int payload_count = 0;
    // `hit` is what the running program sees; `committed` is the best accepted hit so far.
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
    // Ray count of Embree's call. Only single-ray calls reach intersection programs.
    unsigned int embree_n = 0;
    // Kept so report_intersection can fill in Embree's hit record.
    unsigned int embree_prim = 0, embree_geom = 0, embree_inst = 0;
};

namespace {

// Matches the maxTraceDepth bound of optixPipelineCreate, so a checked depth always fits in
// `frames`.
constexpr unsigned int kMaxDepth = 31;

// One per thread. `program` and `record` describe the running program; `depth` counts the active
// traces.
struct ThreadState {
    const LaunchState *launch = nullptr;
    uint3 index{};
    ProgramKind program = ProgramKind::None;
    const ResolvedRecord *record = nullptr;
    unsigned int depth = 0;
    Frame frames[kMaxDepth];
};

// Constant-initialised, so accesses need no initialisation check.
constinit thread_local ThreadState tls;

/// Where the calling code runs, as a misuse message names it.
std::string calling_place(ProgramKind kind) {
    switch (kind) {
        case ProgramKind::Raygen: return "from raygen programs.";
        case ProgramKind::Miss: return "from miss programs.";
        case ProgramKind::ClosestHit: return "from closest-hit programs.";
        case ProgramKind::AnyHit: return "from any-hit programs.";
        case ProgramKind::Intersection: return "from intersection programs.";
        default: return "outside of device programs.";
    }
}

/// Fails unless the calling program is of one of the given kinds.
void require_program(const char *intrinsic, std::initializer_list<ProgramKind> kinds) {
    // misuse throws, so the function returns only when the calling kind is allowed.
    for (ProgramKind k : kinds)
        if (tls.program == k)
            return;
    misuse(intrinsic, "not callable " + calling_place(tls.program));
}

/// The trace whose programs are running (not the raygen program's own state).
Frame &current_frame(const char *intrinsic) {
    // Depth 0 means no trace is active; only a raygen program can run then.
    if (tls.depth == 0)
        misuse(intrinsic, "not callable " + calling_place(tls.program));
    return tls.frames[tls.depth - 1];
}

const Pipeline &current_pipeline() { return *tls.launch->pipeline; }

/// Runs `function` as a program of kind `kind` with `record` as its SBT
/// record, on the calling thread's state `s` (passed down the trace path,
/// which would otherwise look the thread-local state up at every step).
void run_program(ThreadState &s, ProgramKind kind, DeviceFunction function,
                 const ResolvedRecord *record) {
    // The destructor restores the caller's kind and record even when the program throws. For
    // example, after an any-hit run from optixReportIntersection, the intersection program is
    // Intersection again and may report once more.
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

// m is a row-major 3x4 matrix. Vectors ignore its last column; points add it. Example: identity
// with translation (1,2,3) keeps the vector (1,0,0) and moves the point (1,0,0) to (2,2,3).
float3 transform_vector(const float m[12], float3 v) {
    return { m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
             m[8] * v.x + m[9] * v.y + m[10] * v.z };
}

float3 transform_point(const float m[12], float3 p) {
    float3 v = transform_vector(m, p);
    return { v.x + m[3], v.y + m[7], v.z + m[11] };
}

/// SBT index of a hit: instance offset + GAS index x stride + ray offset.
unsigned int sbt_index(const Frame &f, const HitInfo &hit) {
    // Example: instance offset 4, GAS index 1, stride 2 and ray offset 1 give record 7.
    unsigned int instance_offset = f.root->is_gas() ? 0 : f.root->instances[hit.instance].sbt_offset;
    return instance_offset + hit.gas_index * f.sbt_stride + f.sbt_offset;
}

const ResolvedRecord &hitgroup_record(const LaunchState &launch, const Frame &f,
                                      const HitInfo &hit) {
    unsigned int index = sbt_index(f, hit);
    const std::vector<ResolvedRecord> &records = launch.hitgroup;
    // Thrown inside an Embree callback, this is caught by guarded and rethrown by traverse.
    if (index >= records.size())
        misuse("optixTrace", "hit-group SBT index " + std::to_string(index) +
                                 " is out of range for " + std::to_string(records.size()) +
                                 " records.");
    return records[index];
}

// The ray's disable flag always wins. A geometry's disable flag is overridden by the ray's enforce
// flag.
bool anyhit_enabled(const Frame &f, const GasInput &input) {
    if (f.flags & OPTIX_RAY_FLAG_DISABLE_ANYHIT)
        return false;
    return !(input.geometry_flags & OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT) ||
           (f.flags & OPTIX_RAY_FLAG_ENFORCE_ANYHIT);
}

/// Runs the any-hit program of `candidate`, if any. Returns whether the
/// candidate is accepted; an optixTerminateRay ends the trace's acceptance.
bool run_anyhit(Frame &f, const GasInput &input, const HitInfo &candidate) {
    // Saves and restores f.hit, so the candidate an intersection program is working on survives
    // its any-hit run. `ignore` and `terminate` are cleared first, so only this run's calls count.
    if (!anyhit_enabled(f, input))
        return true;
    ThreadState &s = tls;
    const ResolvedRecord &record = hitgroup_record(*s.launch, f, candidate);
    DeviceFunction anyhit = record.function[kAnyHit];
    if (!anyhit)
        return true;
    HitInfo saved = f.hit;
    f.hit = candidate;
    f.ignore = f.terminate = false;
    run_program(s, ProgramKind::AnyHit, anyhit, &record);
    f.hit = saved;
    if (f.ignore)
        return false;
    // A terminating any-hit still accepts its candidate, but the context now rejects every later
    // one.
    if (f.terminate)
        f.context->terminated = true;
    return true;
}

// Replaces any earlier committed hit. With the first-hit flag, later filter and intersection
// callbacks reject everything.
void accept(Frame &f, const HitInfo &hit) {
    f.committed = hit;
    f.has_committed = true;
    if (f.flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT)
        f.context->terminated = true;
}

// Example: with the back-face flag set, a candidate with front == false is rejected.
bool cull_flags_reject(unsigned int flags, bool front) {
    return ((flags & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) && !front) ||
           ((flags & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) && front);
}

/// Writes a triangle hit into `hit` in place: built elsewhere and copied,
/// its narrow stores would stall the wide loads of the copy.
void set_triangle_hit(HitInfo &hit, const GasInput &input, float t, unsigned int prim,
                      unsigned int instance, unsigned int geom, float u, float v) {
    // Resetting first keeps the custom-hit fields (kind, object ray) from leaking into a triangle
    // hit.
    hit = HitInfo{};
    hit.t = t;
    hit.prim = prim + input.primitive_index_offset;
    hit.instance = instance;
    hit.gas_index = geom;
    hit.triangles = &input;
    hit.local_prim = prim;
    hit.bary = { u, v };
    // Makes optixGetAttribute(0) and (1) return u and v.
    hit.attributes[0] = std::bit_cast<unsigned int>(u);
    hit.attributes[1] = std::bit_cast<unsigned int>(v);
}

// For a GAS root the world ray is the object ray; for an instance the ray is mapped through its
// to_object matrix.
float3 object_origin(const Frame &f, const HitInfo &hit) {
    if (hit.has_object_ray)
        return hit.object_origin;
    return f.root->is_gas() ? f.origin
                            : transform_point(f.root->instances[hit.instance].to_object, f.origin);
}

float3 object_direction(const Frame &f, const HitInfo &hit) {
    if (hit.has_object_ray)
        return hit.object_direction;
    return f.root->is_gas()
               ? f.direction
               : transform_vector(f.root->instances[hit.instance].to_object, f.direction);
}

// Uses the object-space direction, because the vertices are in object space.
bool front_facing(const Frame &f, const HitInfo &hit) {
    return hits_front_face(*hit.triangles, hit.local_prim, object_direction(f, hit));
}

unsigned int hit_kind(const Frame &f, const HitInfo &hit) {
    if (!hit.triangles)
        return hit.kind;
    return front_facing(f, hit) ? OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE
                                : OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;
}

/// Runs `fn` inside an Embree callback: an exception of a program stops the
/// traversal and is kept in the context, since it must not unwind through Embree.
template <typename Fn> void guarded(TraceContext &ctx, Fn &&fn) {
    try {
        fn();
    } catch (...) {
        ctx.error = std::current_exception();
        ctx.terminated = true;
    }
}

/// The instance index of an Embree hit: 0 where Embree traced no instance
/// level (a GAS, or the only instance of an IAS traced at its GAS).
unsigned int hit_instance(unsigned int embree_instance) {
    return embree_instance == RTC_INVALID_GEOMETRY_ID ? 0 : embree_instance;
}

/// Context filter of native traces (one ray): culling, any-hit, first-hit.
void filter_candidate(const RTCFilterFunctionNArguments *args) {
    // Embree hands back &ctx.embree from traverse, and it is read as the whole TraceContext.
    auto *ctx = reinterpret_cast<TraceContext *>(args->context);
    Frame &f = *ctx->frame;
    // After termination every further candidate is invalidated, so Embree keeps what was
    // committed.
    if (ctx->terminated) {
        args->valid[0] = 0;
        return;
    }
    // Native traces send one ray, so lane 0 is the only one.
    unsigned int instance = hit_instance(RTCHitN_instID(args->hit, args->N, 0, 0)),
                 geom = RTCHitN_geomID(args->hit, args->N, 0),
                 prim = RTCHitN_primID(args->hit, args->N, 0);
    const Accel *gas;
    const GasInput *input = hit_input(*f.root, instance, geom, &gas);
    HitInfo candidate;
    set_triangle_hit(candidate, *input, RTCRayN_tfar(args->ray, args->N, 0), prim, instance, geom,
                     RTCHitN_u(args->hit, args->N, 0), RTCHitN_v(args->hit, args->N, 0));
    // Facing is computed only when a cull flag asks for it, because it reads the vertices.
    const bool culling = f.flags & (OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES |
                                    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES);
    // Culling runs before any-hit, so culled triangles never reach an any-hit program.
    if ((culling && cull_flags_reject(f.flags, front_facing(f, candidate))) ||
        !run_anyhit(f, *input, candidate)) {
        args->valid[0] = 0;
        return;
    }
    // The candidate stays valid for Embree, which keeps it as its hit.
    accept(f, candidate);
}

void native_filter(const RTCFilterFunctionNArguments *args) {
    auto *ctx = reinterpret_cast<TraceContext *>(args->context);
    guarded(*ctx, [&] { filter_candidate(args); });
    // A thrown program also invalidates the candidate it was filtering.
    if (ctx->error)
        args->valid[0] = 0;
}

/// Runs the intersection program of a custom primitive's SBT record.
void intersect_candidate(TraceContext &ctx, const GasInput &input, unsigned int prim,
                         unsigned int geom, RTCRayN *ray, RTCHitN *hit, unsigned int n) {
    Frame &f = *ctx.frame;
    // The instance is read from Embree's instance stack, and the ray Embree passes is already in
    // that instance's object space.
    const unsigned int instance = ctx.embree.instID[0];
    HitInfo candidate;
    candidate.prim = prim + input.primitive_index_offset;
    candidate.instance = instance;
    candidate.gas_index = geom;
    candidate.has_object_ray = true;
    candidate.object_origin = { RTCRayN_org_x(ray, n, 0), RTCRayN_org_y(ray, n, 0),
                                RTCRayN_org_z(ray, n, 0) };
    candidate.object_direction = { RTCRayN_dir_x(ray, n, 0), RTCRayN_dir_y(ray, n, 0),
                                   RTCRayN_dir_z(ray, n, 0) };
    ThreadState &s = tls;
    const ResolvedRecord &record = hitgroup_record(*s.launch, f, candidate);
    DeviceFunction intersection = record.function[kIntersection];
    // A record with no intersection program makes its primitives impossible to hit.
    if (!intersection)
        return;
    f.embree_ray = ray;
    f.embree_hit = hit;
    f.embree_n = n;
    f.embree_prim = prim;
    f.embree_geom = geom;
    f.embree_inst = instance;
    // Starts at Embree's current far end and shrinks as optixReportIntersection accepts hits.
    f.current_tmax = RTCRayN_tfar(ray, n, 0);
    // report_intersection builds each candidate from this copy.
    f.hit = candidate;
    run_program(s, ProgramKind::Intersection, intersection, &record);
}

/// The custom-primitive callback's common part; `hit` is null for occlusion.
void run_intersection(const void *user, unsigned int prim, unsigned int geom,
                      RTCIntersectContext *embree_context, RTCRayN *ray, RTCHitN *hit,
                      unsigned int n, const int *valid) {
    auto *ctx = reinterpret_cast<TraceContext *>(embree_context);
    // Ray packets and invalid lanes are skipped too.
    if (!ctx->frame || n != 1 || !valid[0] || ctx->terminated)
        return; // the traced operation has no programs, so it sees no custom hits
    guarded(*ctx, [&] {
        intersect_candidate(*ctx, *static_cast<const GasInput *>(user), prim, geom, ray, hit, n);
    });
}

/// Closest-hit or miss after traversal.
void finish_trace(ThreadState &s, Frame &f, const HitInfo *hit) {
    const LaunchState &launch = *s.launch;
    if (hit) {
        // A hit from traverse is either f.hit itself or f.committed, which is copied because
        // closest-hit programs read f.hit.
        if (hit != &f.hit)
            f.hit = *hit;
        // With closest-hit disabled the trace ends here, and the payload returns as the hit
        // programs left it.
        if (f.flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT)
            return;
        const ResolvedRecord &record = hitgroup_record(launch, f, f.hit);
        if (DeviceFunction closest = record.function[kClosestHit])
            run_program(s, ProgramKind::ClosestHit, closest, &record);
        return;
    }
    if (f.miss_index >= launch.miss.size())
        misuse("optixTrace", "miss SBT index " + std::to_string(f.miss_index) +
                                 " is out of range for " + std::to_string(launch.miss.size()) +
                                 " records.");
    const ResolvedRecord &record = launch.miss[f.miss_index];
    // A miss record with no program leaves the payload unchanged.
    if (DeviceFunction miss = record.function[0])
        run_program(s, ProgramKind::Miss, miss, &record);
}

void check_graph(const Accel &root) {
    const Pipeline &p = current_pipeline();
    unsigned int graph = p.options.traversableGraphFlags;
    // Only an exact single-GAS or single-level-instancing value restricts the root; any other
    // value accepts both kinds.
    if ((graph == OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS && !root.is_gas()) ||
        (graph == OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING && root.is_gas()))
        misuse("optixTrace", "the traversable does not match the pipeline's traversable "
                             "graph flags.");
    // The depth comes from optixPipelineSetStackSize.
    if (!root.is_gas() && p.max_graph_depth < 2)
        misuse("optixTrace", "an IAS needs a maximum traversable graph depth of 2.");
}

/// Traverses `f`'s ray through `root` with Embree; returns its hit (the
/// committed one, or `f.hit` where it is written in place), null for a miss.
const HitInfo *traverse(const LaunchState &launch, Frame &f, const Accel &root) {
    // The context lives on this stack; f.context points at it only until Detach runs.
    TraceContext ctx;
    rtcInitIntersectContext(&ctx.embree);
    ctx.root = &root;
    ctx.frame = &f;
    f.context = &ctx;

    const bool first_hit = f.flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT;
    const bool anyhit =
        !(f.flags & OPTIX_RAY_FLAG_DISABLE_ANYHIT) && launch.any_hit_programs;
    const bool cull = f.flags & (OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES |
                                 OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES);
    const bool wants_hit = !(f.flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT);
    // A filter is needed for any-hit, for culling, and for first-hit rays whose hit data a
    // closest-hit program will read; otherwise Embree runs without one.
    if (anyhit || cull || (first_hit && wants_hit))
        ctx.embree.filter = native_filter;

    RTCRayHit rh;
    rh.ray.org_x = f.origin.x;
    rh.ray.org_y = f.origin.y;
    rh.ray.org_z = f.origin.z;
    rh.ray.tnear = f.tmin;
    rh.ray.dir_x = f.direction.x;
    rh.ray.dir_y = f.direction.y;
    rh.ray.dir_z = f.direction.z;
    rh.ray.time = f.time;
    rh.ray.tfar = f.tmax;
    // OptiX tests the visibility mask against instances only. The only
    // instance of an IAS, if it has the identity transform and triangles, is
    // traced at its GAS: one level less to traverse.
    const Accel *traced = &root;
    // A GAS root has no instances, so every mask bit is set; an IAS uses the ray's 8 mask bits.
    rh.ray.mask = root.is_gas() ? ~0u : (f.mask & 0xFF);
    if (root.single_identity_instance &&
        root.instances[0].gas->kind == Accel::Kind::TriangleGas) {
        // The instance level is skipped, so its mask test is done here; a failed test misses
        // without traversal.
        if (!(rh.ray.mask & root.instances[0].mask))
            return nullptr;
        traced = root.instances[0].gas.get();
        rh.ray.mask = ~0u;
    }
    rh.ray.id = 0;
    rh.ray.flags = 0;
    // The invalid-geometry sentinels let a miss be detected after rtcIntersect1 and let
    // hit_instance map an untraversed instance level to 0.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;

    // Clears f.context on every exit, rethrows included.
    struct Detach {
        Frame &f;
        ~Detach() { f.context = nullptr; }
    } detach{ f };
    if (!embree_accepts_ray(root, rh.ray.org_x, rh.ray.org_y, rh.ray.org_z, rh.ray.dir_x,
                            rh.ray.dir_y, rh.ray.dir_z, rh.ray.tnear, rh.ray.tfar))
        return nullptr; // a ray Embree cannot trace misses
    if (first_hit) {
        // Embree marks an occluded ray by setting tfar to minus infinity.
        rtcOccluded1(traced->scene, &ctx.embree, &rh.ray);
        if (ctx.error)
            std::rethrow_exception(ctx.error);
        // Without a filter the hit's data stay empty: nothing reads them.
        return rh.ray.tfar == -std::numeric_limits<float>::infinity() ? &f.committed : nullptr;
    }
    rtcIntersect1(traced->scene, &ctx.embree, &rh);
    if (ctx.error)
        std::rethrow_exception(ctx.error);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
        return nullptr;
    const unsigned int instance = hit_instance(rh.hit.instID[0]);
    // For custom primitives, optixReportIntersection already committed the hit with its attributes
    // and kind.
    if (root.kind == Accel::Kind::CustomGas ||
        (!root.is_gas() && root.instances[instance].gas->kind == Accel::Kind::CustomGas))
        return &f.committed; // committed by optixReportIntersection
    const Accel *gas;
    // Uses root, not traced: on the single-instance path the instance ID stays invalid, maps to 0,
    // and root.instances[0] is the GAS that was traced.
    const GasInput *input = hit_input(root, instance, rh.hit.geomID, &gas);
    set_triangle_hit(f.hit, *input, rh.ray.tfar, rh.hit.primID, instance, rh.hit.geomID,
                     rh.hit.u, rh.hit.v);
    return &f.hit;
}

/// Runs the raygen program for one launch index on the calling thread.
void run_raygen(const LaunchState &launch, uint3 index) {
    // Sets the launch index, then runs raygen if the record has one.
    ThreadState &s = tls;
    s.index = index;
    if (DeviceFunction raygen = launch.raygen.function[0])
        run_program(s, ProgramKind::Raygen, raygen, &launch.raygen);
}

/// Resolves one SBT record, checking that it was packed from a program group
/// of `kind` whose programs the pipeline links.
OptixResult resolve_record(const Pipeline &pipeline, CUdeviceptr address,
                           OptixProgramGroupKind kind, ResolvedRecord &out) {
    // Reads the packed header at the record address and refuses a wrong tag, a wrong kind or a
    // program the pipeline does not link.
    if (!address || address % OPTIX_SBT_RECORD_ALIGNMENT)
        return fail(OPTIX_ERROR_INVALID_VALUE, "an SBT record is null or misaligned.");
    SbtHeader header;
    std::memcpy(&header, reinterpret_cast<const void *>(address), sizeof(header));
    if (header.tag != kSbtHeaderTag || header.kind != (uint32_t) kind)
        return fail(OPTIX_ERROR_INVALID_VALUE,
                    "an SBT record does not hold a header of its program group kind.");
    for (DeviceFunction fn : header.function)
        if (fn && !std::binary_search(pipeline.programs.begin(), pipeline.programs.end(), fn,
                                      [](DeviceFunction a, DeviceFunction b) {
                                          return reinterpret_cast<uintptr_t>(a) <
                                                 reinterpret_cast<uintptr_t>(b);
                                      }))
            return fail(OPTIX_ERROR_INVALID_VALUE,
                        "an SBT record names a program that the pipeline does not link.");
    out.function = header.function;
    out.data = address + OPTIX_SBT_RECORD_HEADER_SIZE;
    return OPTIX_SUCCESS;
}

// Each record is resolved at base + i * stride; the first failure ends the call.
OptixResult resolve_records(const Pipeline &pipeline, CUdeviceptr base, unsigned int stride,
                            unsigned int count, OptixProgramGroupKind kind,
                            std::vector<ResolvedRecord> &out) {
    if (count && (stride < OPTIX_SBT_RECORD_HEADER_SIZE || stride % OPTIX_SBT_RECORD_ALIGNMENT))
        return fail(OPTIX_ERROR_INVALID_VALUE, "an SBT stride is below 32 or not a multiple of 16.");
    out.resize(count);
    for (unsigned int i = 0; i < count; ++i)
        if (OptixResult r = resolve_record(pipeline, base + (CUdeviceptr) i * stride, kind, out[i]))
            return r;
    return OPTIX_SUCCESS;
}

} // namespace

// The normal is (p1 - p0) x (p2 - p0). Example: (0,0,0), (1,0,0), (0,1,0) give (0,0,1), and
// direction (0,0,-1) gives -1, a front face.
bool hits_front_face(const GasInput &input, unsigned int prim, float3 object_direction) {
    const uint32_t *idx = &input.indices[3 * (size_t) prim];
    const float *p0 = &input.vertices[3 * (size_t) idx[0]], *p1 = &input.vertices[3 * (size_t) idx[1]],
                *p2 = &input.vertices[3 * (size_t) idx[2]];
    float e1[3] = { p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2] };
    float e2[3] = { p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2] };
    float n[3] = { e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                   e1[0] * e2[1] - e1[1] * e2[0] };
    // Counter-clockwise as seen from the ray: the ray runs against the normal.
    return n[0] * object_direction.x + n[1] * object_direction.y + n[2] * object_direction.z < 0.f;
}

// The instance indexes the root's instance list; the geometry indexes the GAS's build inputs.
const GasInput *hit_input(const Accel &root, unsigned int instance, unsigned int geometry,
                          const Accel **gas) {
    *gas = root.is_gas() ? &root : root.instances[instance].gas.get();
    return &(*gas)->inputs[geometry];
}

void custom_bounds(const RTCBoundsFunctionArguments *args) {
    const auto &input = *static_cast<const GasInput *>(args->geometryUserPtr);
    OptixAabb b;
    // memcpy reads the box whatever the alignment of its address.
    std::memcpy(&b, input.boxes + (size_t) args->primID * input.box_stride, sizeof(b));
    *args->bounds_o = RTCBounds{ b.minX, b.minY, b.minZ, 0.f, b.maxX, b.maxY, b.maxZ, 0.f };
}

void custom_intersect(const RTCIntersectFunctionNArguments *args) {
    run_intersection(args->geometryUserPtr, args->primID, args->geomID, args->context,
                     RTCRayHitN_RayN(args->rayhit, args->N), RTCRayHitN_HitN(args->rayhit, args->N),
                     args->N, args->valid);
}

// A null hit marks the call as an occlusion query for report_intersection.
void custom_occluded(const RTCOccludedFunctionNArguments *args) {
    run_intersection(args->geometryUserPtr, args->primID, args->geomID, args->context, args->ray,
                     nullptr, args->N, args->valid);
}

// The exception becomes OPTIX_ERROR_LAUNCH_FAILURE in optixLaunch. Inside Embree callbacks it is
// first kept by guarded and rethrown by traverse.
void misuse(const char *intrinsic, const std::string &sentence) {
    throw std::runtime_error(std::string(intrinsic) + "(): " + sentence);
}

void require_raygen(const char *intrinsic) {
    require_program(intrinsic, { ProgramKind::Raygen });
}

} // namespace optix_cpu

using namespace optix_cpu;

namespace optix_device {

void trace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin,
           float tmax, float time, OptixVisibilityMask mask, unsigned int flags,
           unsigned int sbt_offset, unsigned int sbt_stride, unsigned int miss_index,
           unsigned int *const *payloads, unsigned int count) {
    require_program("optixTrace",
                    { ProgramKind::Raygen, ProgramKind::ClosestHit, ProgramKind::Miss });
    ThreadState &s = tls;
    const Pipeline &pipeline = *s.launch->pipeline;
    // Raygen traces at depth 1. Example: with a maximum of 2, a miss program of a trace started by
    // a closest-hit program would be at depth 3 and throws; a maximum of 0 forbids every trace.
    if (s.depth + 1 > pipeline.max_trace_depth)
        misuse("optixTrace", "trace depth " + std::to_string(s.depth + 1) +
                                 " exceeds the pipeline's maximum trace depth " +
                                 std::to_string(pipeline.max_trace_depth) + ".");
    if (count > (unsigned int) pipeline.options.numPayloadValues)
        misuse("optixTrace", std::to_string(count) + " payload values exceed the pipeline's " +
                                 std::to_string(pipeline.options.numPayloadValues) + ".");
    const Accel *root = nullptr;
    // Handle 0 leaves root null, and the trace goes straight to the miss program.
    if (handle && !(root = resolve_traversable(handle)))
        misuse("optixTrace", "the traversable handle names no live acceleration structure.");
    if (root)
        check_graph(*root);

    // Uses the next free slot, so the frames of outer traces stay intact below it.
    Frame &f = s.frames[s.depth];
    f.root = root;
    f.context = nullptr;
    f.origin = origin;
    f.direction = direction;
    f.tmin = tmin;
    f.tmax = tmax;
    f.time = time;
    f.mask = mask;
    f.flags = flags;
    f.sbt_offset = sbt_offset;
    f.sbt_stride = sbt_stride;
    f.miss_index = miss_index;
    f.payload_count = count;
    for (unsigned int i = 0; i < count; ++i)
        f.payload[i] = *payloads[i];
    // Cleared so a committed hit from an earlier trace in this slot is not reused.
    f.has_committed = false;
    f.embree_ray = nullptr;

    // Raised before traversal so programs see this frame as current; Pop lowers it on exceptions
    // too.
    ++s.depth;
    struct Pop {
        ThreadState &s;
        ~Pop() { --s.depth; }
    } pop{ s };
    finish_trace(s, f, root ? traverse(*s.launch, f, *root) : nullptr);
    // Payload values are written back only when the trace returns normally.
    for (unsigned int i = 0; i < count; ++i)
        *payloads[i] = f.payload[i];
}

unsigned int get_payload(unsigned int index) {
    Frame &f = current_frame("optixGetPayload");
    if (index >= f.payload_count)
        misuse("optixGetPayload", "payload index " + std::to_string(index) +
                                      " is beyond the " + std::to_string(f.payload_count) +
                                      " payload values of the trace.");
    return f.payload[index];
}

void set_payload(unsigned int index, unsigned int value) {
    Frame &f = current_frame("optixSetPayload");
    if (index >= f.payload_count)
        misuse("optixSetPayload", "payload index " + std::to_string(index) +
                                      " is beyond the " + std::to_string(f.payload_count) +
                                      " payload values of the trace.");
    f.payload[index] = value;
}

unsigned int get_attribute(unsigned int index) {
    require_program("optixGetAttribute", { ProgramKind::AnyHit, ProgramKind::ClosestHit });
    unsigned int count = (unsigned int) current_pipeline().options.numAttributeValues;
    // Bounded by the pipeline's attribute count, not by how many values the intersection program
    // reported.
    if (index >= count)
        misuse("optixGetAttribute", "attribute index " + std::to_string(index) +
                                        " is beyond the pipeline's " + std::to_string(count) +
                                        " attribute values.");
    return current_frame("optixGetAttribute").hit.attributes[index];
}

bool report_intersection(float t, unsigned int hit_kind, const unsigned int *attributes,
                         unsigned int count) {
    require_program("optixReportIntersection", { ProgramKind::Intersection });
    unsigned int allowed = (unsigned int) current_pipeline().options.numAttributeValues;
    if (count > allowed)
        misuse("optixReportIntersection", std::to_string(count) +
                                              " attribute values exceed the pipeline's " +
                                              std::to_string(allowed) + ".");
    if (hit_kind > 127)
        misuse("optixReportIntersection", "hit kinds of custom primitives are 0 to 127.");
    Frame &f = current_frame("optixReportIntersection");
    TraceContext &ctx = *f.context;
    // Accepts t in [tmin, current_tmax] inclusive; NaN fails both comparisons.
    if (ctx.terminated || !(t >= f.tmin && t <= f.current_tmax))
        return false;
    HitInfo candidate = f.hit;
    candidate.t = t;
    candidate.kind = hit_kind;
    std::copy(attributes, attributes + count, candidate.attributes);
    const Accel *gas;
    const GasInput *input = hit_input(*f.root, f.embree_inst, f.embree_geom, &gas);
    // A rejected candidate changes nothing, and the intersection program may report again.
    if (!run_anyhit(f, *input, candidate))
        return false;
    accept(f, candidate);
    // Later reports must be at least as near.
    f.current_tmax = t;
    const unsigned int n = f.embree_n;
    if (!f.embree_hit) {
        // Occlusion queries stop at the first accepted hit.
        RTCRayN_tfar(f.embree_ray, n, 0) = -std::numeric_limits<float>::infinity();
        ctx.terminated = true;
        return true;
    }
    // Writing Embree's hit makes Embree shorten its ray and record the primitive. u, v and the
    // normal get fixed values, because programs read the committed HitInfo instead.
    RTCRayN_tfar(f.embree_ray, n, 0) = t;
    RTCHitN_primID(f.embree_hit, n, 0) = f.embree_prim;
    RTCHitN_geomID(f.embree_hit, n, 0) = f.embree_geom;
    // Set so traverse's hit_instance reads the same instance back.
    RTCHitN_instID(f.embree_hit, n, 0, 0) = f.embree_inst;
    RTCHitN_u(f.embree_hit, n, 0) = 0.f;
    RTCHitN_v(f.embree_hit, n, 0) = 0.f;
    RTCHitN_Ng_x(f.embree_hit, n, 0) = 0.f;
    RTCHitN_Ng_y(f.embree_hit, n, 0) = 0.f;
    RTCHitN_Ng_z(f.embree_hit, n, 0) = 1.f;
    return true;
}

const void *launch_params(size_t size) {
    if (!tls.launch)
        misuse("optix_launch_params", "called outside of a launch.");
    // Ensures reading `size` bytes stays inside the launch's copy of the parameters.
    if (tls.launch->params_size < size)
        misuse("optix_launch_params", "the launch passed " +
                                          std::to_string(tls.launch->params_size) +
                                          " parameter bytes, fewer than the " +
                                          std::to_string(size) + " the program reads.");
    return tls.launch->params;
}

} // namespace optix_device

namespace {

const HitInfo &hit_of(const char *intrinsic) {
    require_program(intrinsic,
                    { ProgramKind::ClosestHit, ProgramKind::AnyHit, ProgramKind::Intersection });
    return current_frame(intrinsic).hit;
}

// Miss programs may read the ray but have no hit, so they are allowed here and not in hit_of.
const Frame &ray_of(const char *intrinsic) {
    require_program(intrinsic, { ProgramKind::ClosestHit, ProgramKind::AnyHit,
                                 ProgramKind::Intersection, ProgramKind::Miss });
    return current_frame(intrinsic);
}

} // namespace

uint3 optixGetLaunchIndex() {
    if (!tls.launch)
        misuse("optixGetLaunchIndex", "called outside of a launch.");
    return tls.index;
}

uint3 optixGetLaunchDimensions() {
    if (!tls.launch)
        misuse("optixGetLaunchDimensions", "called outside of a launch.");
    return tls.launch->dimensions;
}

CUdeviceptr optixGetSbtDataPointer() {
    if (!tls.record)
        misuse("optixGetSbtDataPointer", "called outside of a program.");
    return tls.record->data;
}

float3 optixGetWorldRayOrigin() { return ray_of("optixGetWorldRayOrigin").origin; }
float3 optixGetWorldRayDirection() { return ray_of("optixGetWorldRayDirection").direction; }
float3 optixGetObjectRayOrigin() {
    const HitInfo &hit = hit_of("optixGetObjectRayOrigin");
    return object_origin(current_frame("optixGetObjectRayOrigin"), hit);
}
float3 optixGetObjectRayDirection() {
    const HitInfo &hit = hit_of("optixGetObjectRayDirection");
    return object_direction(current_frame("optixGetObjectRayDirection"), hit);
}
float optixGetRayTmin() { return ray_of("optixGetRayTmin").tmin; }
float optixGetRayTime() { return ray_of("optixGetRayTime").time; }
unsigned int optixGetRayFlags() { return ray_of("optixGetRayFlags").flags; }
unsigned int optixGetRayVisibilityMask() { return ray_of("optixGetRayVisibilityMask").mask; }

float optixGetRayTmax() {
    const Frame &f = ray_of("optixGetRayTmax");
    // Miss sees the ray's own tmax; intersection sees the nearest accepted distance; closest-hit
    // and any-hit see their hit's t.
    switch (tls.program) {
        case ProgramKind::Miss: return f.tmax;
        case ProgramKind::Intersection: return f.current_tmax;
        default: return f.hit.t;
    }
}

unsigned int optixGetPrimitiveIndex() { return hit_of("optixGetPrimitiveIndex").prim; }
unsigned int optixGetSbtGASIndex() { return hit_of("optixGetSbtGASIndex").gas_index; }

unsigned int optixGetInstanceIndex() {
    const Frame &f = current_frame("optixGetInstanceIndex");
    // A GAS root has no instances, so the index is 0.
    return f.root->is_gas() ? 0 : hit_of("optixGetInstanceIndex").instance;
}

unsigned int optixGetInstanceId() {
    const HitInfo &hit = hit_of("optixGetInstanceId");
    const Frame &f = current_frame("optixGetInstanceId");
    // Returns the user ID stored with the instance, not its position in the list.
    return f.root->is_gas() ? 0 : f.root->instances[hit.instance].id;
}

unsigned int optixGetHitKind() {
    require_program("optixGetHitKind", { ProgramKind::ClosestHit, ProgramKind::AnyHit });
    const Frame &f = current_frame("optixGetHitKind");
    return hit_kind(f, f.hit);
}

float2 optixGetTriangleBarycentrics() {
    require_program("optixGetTriangleBarycentrics",
                    { ProgramKind::ClosestHit, ProgramKind::AnyHit });
    return current_frame("optixGetTriangleBarycentrics").hit.bary;
}

void optixIgnoreIntersection() {
    require_program("optixIgnoreIntersection", { ProgramKind::AnyHit });
    // run_anyhit reads the flag after the program returns and rejects the candidate.
    current_frame("optixIgnoreIntersection").ignore = true;
}

void optixTerminateRay() {
    require_program("optixTerminateRay", { ProgramKind::AnyHit });
    // Acts after the program returns: the candidate is accepted and the context stops accepting
    // any more.
    current_frame("optixTerminateRay").terminate = true;
}

namespace optix_cpu {

// Resolves the SBT before any program runs; a failure leaves no program run and sets the thread's
// error detail.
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
    launch.any_hit_programs =
        std::any_of(launch.hitgroup.begin(), launch.hitgroup.end(),
                    [](const ResolvedRecord &r) { return r.function[kAnyHit] != nullptr; });

    const uint64_t total = (uint64_t) width * height * depth;
    if (total == 0)
        return OPTIX_SUCCESS;

    // Workers index launch dimensions row by row; each thread swaps in this launch as its
    // tls.launch for its blocks and restores the earlier one after.
    std::shared_lock<std::shared_mutex> lock(accel_lock());
    std::mutex failure_mutex;
    std::string failure;
    std::atomic<bool> failed{ false };
    const uint64_t tasks = std::max<uint64_t>(1, std::min<uint64_t>(total / 64, 16ull * pool_size(nullptr)));
    drjit::parallel_for(
        drjit::blocked_range<uint64_t>(0, total, (uint32_t) ((total + tasks - 1) / tasks)),
        [&](drjit::blocked_range<uint64_t> range) {
            const LaunchState *saved = tls.launch;
            tls.launch = &launch;
            try {
                for (uint64_t i = *range.begin(); i != *range.end() && !failed; ++i)
                    run_raygen(launch, { (unsigned int) (i % width),
                                         (unsigned int) ((i / width) % height),
                                         (unsigned int) (i / ((uint64_t) width * height)) });
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> guard(failure_mutex);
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
