// OptiX stand-in: traversal. optixTrace traverses with Embree and applies
// OptiX's rules on top: SBT record selection, ray flags, any-hit
// through Embree's context filter (triangles) or from optixReportIntersection
// (custom primitives), then closest-hit or miss. Program state lives in a
// thread-local stack of trace frames, so closest-hit and miss programs can
// trace again up to the pipeline's depth.
#include "platform/optix_trace_cpu.h"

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

constinit thread_local ThreadState tls;

// Completes the "not callable ..." sentence of misuse messages; ProgramKind::None and any kind not
// listed fall to "outside of device programs.", which is also what current_frame reports for a
// raygen program that has no trace running.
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

// Scans the allowed kinds and returns on the first match; otherwise misuse throws, e.g. optixTrace
// called from an any-hit program yields "optixTrace(): not callable from any-hit programs."
void require_program(const char *intrinsic, std::initializer_list<ProgramKind> kinds) {
    for (ProgramKind k : kinds)
        if (tls.program == k)
            return;
    misuse(intrinsic, "not callable " + calling_place(tls.program));
}

namespace {

// Facing is judged in object space, where the triangle's vertices live, so only triangle hits
// (non-null `triangles`) may be passed here.
bool front_facing(const Frame &f, const HitInfo &hit) {
    return hits_front_face(*hit.triangles, hit.local_prim, object_direction(f, hit));
}

} // namespace

// A null `triangles` marks a custom hit: set_triangle_hit is what sets it, while custom hits keep
// it null and carry the kind given to optixReportIntersection.
unsigned int hit_kind(const Frame &f, const HitInfo &hit) {
    if (!hit.triangles)
        return hit.kind;
    return front_facing(f, hit) ? OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE
                                : OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;
}

namespace {

/// SBT index of a hit: instance offset + GAS index x stride + ray offset.
unsigned int sbt_index(const Frame &f, const HitInfo &hit) {
    // Example: instance SBT offset 4, build input (gas_index) 2, ray stride 3, ray offset 1 gives
    // 4 + 2*3 + 1 = 11; a GAS root has no instance term.
    unsigned int instance_offset = f.root->is_gas() ? 0 : f.root->instances[hit.instance].sbt_offset;
    return instance_offset + hit.gas_index * f.sbt_stride + f.sbt_offset;
}

const ResolvedRecord &hitgroup_record(const LaunchState &launch, const Frame &f,
                                      const HitInfo &hit) {
    unsigned int index = sbt_index(f, hit);
    const std::vector<ResolvedRecord> &records = launch.hitgroup;
    // An index past the table throws; inside an Embree callback the exception is kept by guarded
    // and rethrown once traversal returns.
    if (index >= records.size())
        misuse("optixTrace", "hit-group SBT index " + std::to_string(index) +
                                 " is out of range for " + std::to_string(records.size()) +
                                 " records.");
    return records[index];
}

bool anyhit_enabled(const Frame &f, const GasInput &input) {
    // The ray's DISABLE_ANYHIT wins over everything, ENFORCE_ANYHIT included; ENFORCE_ANYHIT only
    // overrides the geometry's own DISABLE_ANYHIT flag.
    if (f.flags & OPTIX_RAY_FLAG_DISABLE_ANYHIT)
        return false;
    return !(input.geometry_flags & OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT) ||
           (f.flags & OPTIX_RAY_FLAG_ENFORCE_ANYHIT);
}

/// Runs the any-hit program of `candidate`, if any. Returns whether the
/// candidate is accepted; an optixTerminateRay ends the trace's acceptance.
bool run_anyhit(Frame &f, const GasInput &input, const HitInfo &candidate) {
    if (!anyhit_enabled(f, input))
        return true;
    ThreadState &s = tls;
    const ResolvedRecord &record = hitgroup_record(*s.launch, f, candidate);
    DeviceFunction anyhit = record.function[kAnyHit];
    // A record without an any-hit program accepts every candidate.
    if (!anyhit)
        return true;
    // In an intersection program f.hit holds the template that report_intersection copies; it is
    // swapped for the candidate while any-hit runs and then restored, so later reports start from
    // the same template.
    HitInfo saved = f.hit;
    f.hit = candidate;
    // Cleared so an earlier any-hit program's ignore or terminate does not carry over to this
    // candidate.
    f.ignore = f.terminate = false;
    run_program(s, ProgramKind::AnyHit, anyhit, &record);
    f.hit = saved;
    // When both were requested, the ignore takes precedence: the candidate is rejected and no
    // termination is recorded.
    if (f.ignore)
        return false;
    // A terminated context makes filter_candidate, run_intersection and report_intersection turn
    // away every later candidate of this trace.
    if (f.terminate)
        f.context->terminated = true;
    return true;
}

void accept(Frame &f, const HitInfo &hit) {
    // Each accepted hit replaces the committed one.
    f.committed = hit;
    f.has_committed = true;
    if (f.flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT)
        f.context->terminated = true;
}

bool cull_flags_reject(unsigned int flags, bool front) {
    // With both cull flags set, every triangle is rejected.
    return ((flags & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) && !front) ||
           ((flags & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) && front);
}

/// Writes a triangle hit into `hit` in place: built elsewhere and copied,
/// its narrow stores would stall the wide loads of the copy.
void set_triangle_hit(HitInfo &hit, const GasInput &input, float t, unsigned int prim,
                      unsigned int instance, unsigned int geom, float u, float v) {
    // Reset first so fields of an earlier hit (has_object_ray, kind, attributes past the first
    // two) do not survive.
    hit = HitInfo{};
    hit.t = t;
    // Programs see the index shifted by the input's primitive_index_offset, while local_prim keeps
    // Embree's index into this input's index buffer: offset 100 and Embree prim 5 give prim 105,
    // local_prim 5.
    hit.prim = prim + input.primitive_index_offset;
    hit.instance = instance;
    hit.gas_index = geom;
    hit.triangles = &input;
    hit.local_prim = prim;
    hit.bary = { u, v };
    // The barycentrics' bit patterns fill the first two attribute registers.
    hit.attributes[0] = std::bit_cast<unsigned int>(u);
    hit.attributes[1] = std::bit_cast<unsigned int>(v);
}

/// Runs `fn` inside an Embree callback: an exception of a program stops the
/// traversal and is kept in the context, since it must not unwind through Embree.
template <typename Fn> void guarded(TraceContext &ctx, Fn &&fn) {
    try {
        fn();
    } catch (...) {
        // Setting terminated makes later callbacks of the same traversal return at once; traverse
        // rethrows the exception after Embree returns.
        ctx.error = std::current_exception();
        ctx.terminated = true;
    }
}

/// The instance index of an Embree hit: 0 where Embree traced no instance
/// level (a GAS, or the only instance of an IAS traced at its GAS).
unsigned int hit_instance(unsigned int embree_instance) {
    // Mapping the invalid id to 0 lets hit_input and SBT lookup of a directly traced single
    // instance use instance 0 of the root.
    return embree_instance == RTC_INVALID_GEOMETRY_ID ? 0 : embree_instance;
}

/// Context filter of native traces (one ray): culling, any-hit, first-hit.
void filter_candidate(const RTCFilterFunctionNArguments *args) {
    auto *ctx = reinterpret_cast<TraceContext *>(args->context);
    Frame &f = *ctx->frame;
    // After termination every further candidate is invalidated, so Embree keeps the hit it already
    // has.
    if (ctx->terminated) {
        args->valid[0] = 0;
        return;
    }
    // Only lane 0 is read: native traces use rtcIntersect1 / rtcOccluded1, so N is 1.
    unsigned int instance = hit_instance(RTCHitN_instID(args->hit, args->N, 0, 0)),
                 geom = RTCHitN_geomID(args->hit, args->N, 0),
                 prim = RTCHitN_primID(args->hit, args->N, 0);
    const Accel *gas;
    const GasInput *input = hit_input(*f.root, instance, geom, &gas);
    HitInfo candidate;
    set_triangle_hit(candidate, *input, RTCRayN_tfar(args->ray, args->N, 0), prim, instance, geom,
                     RTCHitN_u(args->hit, args->N, 0), RTCHitN_v(args->hit, args->N, 0));
    const bool culling = f.flags & (OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES |
                                    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES);
    // Culling is tested before any-hit, and the || short-circuits, so a culled triangle never runs
    // its any-hit program; the facing is only computed when a cull flag is set.
    if ((culling && cull_flags_reject(f.flags, front_facing(f, candidate))) ||
        !run_anyhit(f, *input, candidate)) {
        args->valid[0] = 0;
        return;
    }
    // Leaving valid[0] set lets Embree keep this candidate as well.
    accept(f, candidate);
}

void native_filter(const RTCFilterFunctionNArguments *args) {
    auto *ctx = reinterpret_cast<TraceContext *>(args->context);
    guarded(*ctx, [&] { filter_candidate(args); });
    // If a program threw here or earlier in this traversal, the candidate is dropped as well.
    if (ctx->error)
        args->valid[0] = 0;
}

/// Runs the intersection program of a custom primitive's SBT record.
void intersect_candidate(TraceContext &ctx, const GasInput &input, unsigned int prim,
                         unsigned int geom, RTCRayN *ray, RTCHitN *hit, unsigned int n) {
    Frame &f = *ctx.frame;
    // Embree's current instance id in the context; for a GAS root it is not a real instance, but
    // sbt_index and hit_input ignore the instance for a GAS.
    const unsigned int instance = ctx.embree.instID[0];
    HitInfo candidate;
    candidate.prim = prim + input.primitive_index_offset;
    candidate.instance = instance;
    candidate.gas_index = geom;
    // The ray Embree passes here is already in the primitive's object space, so object_origin /
    // object_direction return it without a transform.
    candidate.has_object_ray = true;
    candidate.object_origin = { RTCRayN_org_x(ray, n, 0), RTCRayN_org_y(ray, n, 0),
                                RTCRayN_org_z(ray, n, 0) };
    candidate.object_direction = { RTCRayN_dir_x(ray, n, 0), RTCRayN_dir_y(ray, n, 0),
                                   RTCRayN_dir_z(ray, n, 0) };
    ThreadState &s = tls;
    const ResolvedRecord &record = hitgroup_record(*s.launch, f, candidate);
    DeviceFunction intersection = record.function[kIntersection];
    // Without an intersection program, the primitive can report no hit.
    if (!intersection)
        return;
    // Kept so report_intersection can write an accepted hit back into Embree's ray and hit.
    f.embree_ray = ray;
    f.embree_hit = hit;
    f.embree_n = n;
    f.embree_prim = prim;
    f.embree_geom = geom;
    f.embree_inst = instance;
    // Starts at Embree's current far end, the nearest hit so far, so reports beyond it are
    // rejected.
    f.current_tmax = RTCRayN_tfar(ray, n, 0);
    f.hit = candidate;
    run_program(s, ProgramKind::Intersection, intersection, &record);
}

/// The custom-primitive callback's common part; `hit` is null for occlusion.
void run_intersection(const void *user, unsigned int prim, unsigned int geom,
                      RTCIntersectContext *embree_context, RTCRayN *ray, RTCHitN *hit,
                      unsigned int n, const int *valid) {
    auto *ctx = reinterpret_cast<TraceContext *>(embree_context);
    // An inactive lane or an already terminated trace reports nothing.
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
        // traverse may return f.hit itself (a triangle hit written in place) or f.committed;
        // copying only the latter puts the hit where closest-hit programs read it.
        if (hit != &f.hit)
            f.hit = *hit;
        // The hit still counts, so no miss program runs either.
        if (f.flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT)
            return;
        const ResolvedRecord &record = hitgroup_record(launch, f, f.hit);
        if (DeviceFunction closest = record.function[kClosestHit])
            run_program(s, ProgramKind::ClosestHit, closest, &record);
        return;
    }
    // Checked on every miss, including a trace of handle 0, even when the record would have no
    // program.
    if (f.miss_index >= launch.miss.size())
        misuse("optixTrace", "miss SBT index " + std::to_string(f.miss_index) +
                                 " is out of range for " + std::to_string(launch.miss.size()) +
                                 " records.");
    const ResolvedRecord &record = launch.miss[f.miss_index];
    if (DeviceFunction miss = record.function[0])
        run_program(s, ProgramKind::Miss, miss, &record);
}

void check_graph(const Accel &root) {
    const Pipeline &p = current_pipeline();
    // Only a value exactly equal to one of the two single-kind flags restricts the root; any other
    // value accepts both GAS and IAS roots.
    unsigned int graph = p.options.traversableGraphFlags;
    if ((graph == OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS && !root.is_gas()) ||
        (graph == OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING && root.is_gas()))
        misuse("optixTrace", "the traversable does not match the pipeline's traversable "
                             "graph flags.");
    // An IAS is two levels: instance and GAS.
    if (!root.is_gas() && p.max_graph_depth < 2)
        misuse("optixTrace", "an IAS needs a maximum traversable graph depth of 2.");
}

/// Traverses `f`'s ray through `root` with Embree; returns its hit (the
/// committed one, or `f.hit` where it is written in place), null for a miss.
const HitInfo *traverse(const LaunchState &launch, Frame &f, const Accel &root) {
    // The context lives on this stack frame for one traversal only; Detach below clears f.context
    // on every return path so the frame never keeps it.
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
    // The filter is installed only when a candidate needs a decision or, for first-hit traces with
    // closest-hit wanted, a record of the committed hit.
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
    // A GAS root passes every Embree mask; for an IAS the low 8 bits of the OptiX mask are tested
    // against instance masks.
    rh.ray.mask = root.is_gas() ? ~0u : (f.mask & 0xFF);
    if (root.single_identity_instance &&
        root.instances[0].gas->kind == Accel::Kind::TriangleGas) {
        // The instance level is skipped, so its mask is tested here by hand: no common bit means a
        // miss.
        if (!(rh.ray.mask & root.instances[0].mask))
            return nullptr;
        traced = root.instances[0].gas.get();
        rh.ray.mask = ~0u;
    }
    rh.ray.id = 0;
    rh.ray.flags = 0;
    // An invalid geomID left after rtcIntersect1 marks a miss.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;

    struct Detach {
        Frame &f;
        ~Detach() { f.context = nullptr; }
    } detach{ f };
    if (!embree_accepts_ray(root, rh.ray.org_x, rh.ray.org_y, rh.ray.org_z, rh.ray.dir_x,
                            rh.ray.dir_y, rh.ray.dir_z, rh.ray.tnear, rh.ray.tfar))
        return nullptr; // a ray Embree cannot trace misses
    if (first_hit) {
        // Occlusion stops at the first accepted hit and sets tfar to -inf, which the return below
        // tests.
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
    // Custom hits were committed by report_intersection as they were accepted, each nearer than
    // the last.
    if (root.kind == Accel::Kind::CustomGas ||
        (!root.is_gas() && root.instances[instance].gas->kind == Accel::Kind::CustomGas))
        return &f.committed; // committed by optixReportIntersection
    const Accel *gas;
    const GasInput *input = hit_input(root, instance, rh.hit.geomID, &gas);
    // Triangle hits are rebuilt from Embree's final answer, since without a filter nothing was
    // committed.
    set_triangle_hit(f.hit, *input, rh.ray.tfar, rh.hit.primID, instance, rh.hit.geomID,
                     rh.hit.u, rh.hit.v);
    return &f.hit;
}

} // namespace

bool hits_front_face(const GasInput &input, unsigned int prim, float3 object_direction) {
    // The size_t casts keep 3 * index from wrapping in 32 bits for indices above 1431655765.
    const uint32_t *idx = &input.indices[3 * (size_t) prim];
    const float *p0 = &input.vertices[3 * (size_t) idx[0]], *p1 = &input.vertices[3 * (size_t) idx[1]],
                *p2 = &input.vertices[3 * (size_t) idx[2]];
    float e1[3] = { p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2] };
    float e2[3] = { p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2] };
    // Normal e1 x e2 from the vertex order; triangle (0,0,0), (1,0,0), (0,1,0) gives (0,0,1), and
    // direction (0,0,-1) gives a dot of -1, so front-facing.
    float n[3] = { e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                   e1[0] * e2[1] - e1[1] * e2[0] };
    // Counter-clockwise as seen from the ray: the ray runs against the normal.
    return n[0] * object_direction.x + n[1] * object_direction.y + n[2] * object_direction.z < 0.f;
}

const GasInput *hit_input(const Accel &root, unsigned int instance, unsigned int geometry,
                          const Accel **gas) {
    *gas = root.is_gas() ? &root : root.instances[instance].gas.get();
    return &(*gas)->inputs[geometry];
}

void custom_bounds(const RTCBoundsFunctionArguments *args) {
    const auto &input = *static_cast<const GasInput *>(args->geometryUserPtr);
    OptixAabb b;
    // Copied out instead of dereferenced, so the stored box needs no particular alignment; the
    // fourth bound components are zero padding.
    std::memcpy(&b, input.boxes + (size_t) args->primID * input.box_stride, sizeof(b));
    *args->bounds_o = RTCBounds{ b.minX, b.minY, b.minZ, 0.f, b.maxX, b.maxY, b.maxZ, 0.f };
}

void custom_intersect(const RTCIntersectFunctionNArguments *args) {
    run_intersection(args->geometryUserPtr, args->primID, args->geomID, args->context,
                     RTCRayHitN_RayN(args->rayhit, args->N), RTCRayHitN_HitN(args->rayhit, args->N),
                     args->N, args->valid);
}

void custom_occluded(const RTCOccludedFunctionNArguments *args) {
    // A null hit tells report_intersection this is an occlusion query.
    run_intersection(args->geometryUserPtr, args->primID, args->geomID, args->context, args->ray,
                     nullptr, args->N, args->valid);
}

void misuse(const char *intrinsic, const std::string &sentence) {
    // Always throws; callers rely on it never returning.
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
    // Example: maximum depth 2; raygen traces at depth 1, its closest-hit traces at depth 2, and a
    // trace from there (depth 3) throws.
    if (s.depth + 1 > pipeline.max_trace_depth)
        misuse("optixTrace", "trace depth " + std::to_string(s.depth + 1) +
                                 " exceeds the pipeline's maximum trace depth " +
                                 std::to_string(pipeline.max_trace_depth) + ".");
    if (count > (unsigned int) pipeline.options.numPayloadValues)
        misuse("optixTrace", std::to_string(count) + " payload values exceed the pipeline's " +
                                 std::to_string(pipeline.options.numPayloadValues) + ".");
    const Accel *root = nullptr;
    // Handle 0 gives no root: nothing is traversed and the miss program runs.
    if (handle && !(root = resolve_traversable(handle)))
        misuse("optixTrace", "the traversable handle names no live acceleration structure.");
    if (root)
        check_graph(*root);

    // Frames persist between traces, so every field the traversal reads is reset here.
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
    f.has_committed = false;
    f.embree_ray = nullptr;

    // Raising the depth makes current_frame find this frame; Pop lowers it again even if a
    // program's exception propagates.
    ++s.depth;
    struct Pop {
        ThreadState &s;
        ~Pop() { --s.depth; }
    } pop{ s };
    finish_trace(s, f, root ? traverse(*s.launch, f, *root) : nullptr);
    // Payloads are written back only on a normal return; after an exception the caller's values
    // are unchanged.
    for (unsigned int i = 0; i < count; ++i)
        *payloads[i] = f.payload[i];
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
    // NaN fails both tests. Example: tmin 0.1 and current_tmax 5 take t = 3 but reject t = 6.
    if (ctx.terminated || !(t >= f.tmin && t <= f.current_tmax))
        return false;
    // Starts from the template intersect_candidate put in f.hit: primitive, instance, SBT index
    // and object-space ray.
    HitInfo candidate = f.hit;
    candidate.t = t;
    candidate.kind = hit_kind;
    std::copy(attributes, attributes + count, candidate.attributes);
    const Accel *gas;
    const GasInput *input = hit_input(*f.root, f.embree_inst, f.embree_geom, &gas);
    // A rejection by any-hit leaves Embree's ray and hit as they were.
    if (!run_anyhit(f, *input, candidate))
        return false;
    accept(f, candidate);
    // Later reports must be nearer: after t = 3, a report at t = 4 is rejected.
    f.current_tmax = t;
    const unsigned int n = f.embree_n;
    if (!f.embree_hit) {
        // Occlusion queries stop at the first accepted hit.
        RTCRayN_tfar(f.embree_ray, n, 0) = -std::numeric_limits<float>::infinity();
        ctx.terminated = true;
        return true;
    }
    // Shortening tfar and writing the ids makes Embree treat this primitive as the nearest hit and
    // return a valid geomID to traverse.
    RTCRayN_tfar(f.embree_ray, n, 0) = t;
    RTCHitN_primID(f.embree_hit, n, 0) = f.embree_prim;
    RTCHitN_geomID(f.embree_hit, n, 0) = f.embree_geom;
    RTCHitN_instID(f.embree_hit, n, 0, 0) = f.embree_inst;
    // Custom hits have no barycentrics; the geometric normal is written as +z.
    RTCHitN_u(f.embree_hit, n, 0) = 0.f;
    RTCHitN_v(f.embree_hit, n, 0) = 0.f;
    RTCHitN_Ng_x(f.embree_hit, n, 0) = 0.f;
    RTCHitN_Ng_y(f.embree_hit, n, 0) = 0.f;
    RTCHitN_Ng_z(f.embree_hit, n, 0) = 1.f;
    return true;
}

} // namespace optix_device

} // namespace mivo
