// OptiX stand-in: the device intrinsics that programs call (payload and
// attribute registers, the launch parameters, the ray and the hit they run
// for), each checking that the calling program may use it.
#include "platform/optix_trace_cpu.h"

#include <string>

namespace mivo {

using namespace optix_cpu;

namespace optix_device {

// Payload registers are bounded by the frame's payload_count, the number of values that optixTrace
// passed. Reading index 3 of a trace that passed 2 registers therefore fails through misuse
// instead of reading beyond them.
unsigned int get_payload(unsigned int index) {
    Frame &f = current_frame("optixGetPayload");
    if (index >= f.payload_count)
        misuse("optixGetPayload", "payload index " + std::to_string(index) +
                                      " is beyond the " + std::to_string(f.payload_count) +
                                      " payload values of the trace.");
    return f.payload[index];
}

// Has the same bound as get_payload. The write lands in the frame's payload array, and the trace
// copies those values back to the caller's registers when it returns.
void set_payload(unsigned int index, unsigned int value) {
    Frame &f = current_frame("optixSetPayload");
    if (index >= f.payload_count)
        misuse("optixSetPayload", "payload index " + std::to_string(index) +
                                      " is beyond the " + std::to_string(f.payload_count) +
                                      " payload values of the trace.");
    f.payload[index] = value;
}

// The program kind is checked before the index, so a raygen or miss caller fails on kind. The
// bound is the pipeline's numAttributeValues, not the number of values the intersection reported.
unsigned int get_attribute(unsigned int index) {
    require_program("optixGetAttribute", { ProgramKind::AnyHit, ProgramKind::ClosestHit });
    unsigned int count = (unsigned int) current_pipeline().options.numAttributeValues;
    if (index >= count)
        misuse("optixGetAttribute", "attribute index " + std::to_string(index) +
                                        " is beyond the pipeline's " + std::to_string(count) +
                                        " attribute values.");
    return current_frame("optixGetAttribute").hit.attributes[index];
}

// Has two failure cases: a call outside any launch, and a launch record smaller than the type
// read. A launch that passed 16 bytes and a program reading a 24-byte struct fails here.
const void *launch_params(size_t size) {
    if (!tls.launch)
        misuse("optix_launch_params", "called outside of a launch.");
    if (tls.launch->params_size < size)
        misuse("optix_launch_params", "the launch passed " +
                                          std::to_string(tls.launch->params_size) +
                                          " parameter bytes, fewer than the " +
                                          std::to_string(size) + " the program reads.");
    return tls.launch->params;
}

} // namespace optix_device

namespace {

// Shared gate for the intrinsics that need a hit: only closest-hit, any-hit and intersection
// programs pass, so raygen and miss fail through misuse.
const HitInfo &hit_of(const char *intrinsic) {
    require_program(intrinsic,
                    { ProgramKind::ClosestHit, ProgramKind::AnyHit, ProgramKind::Intersection });
    return current_frame(intrinsic).hit;
}

// Adds Miss to the kinds hit_of allows, because a miss program has a ray but no hit.
const Frame &ray_of(const char *intrinsic) {
    require_program(intrinsic, { ProgramKind::ClosestHit, ProgramKind::AnyHit,
                                 ProgramKind::Intersection, ProgramKind::Miss });
    return current_frame(intrinsic);
}

} // namespace

// The index is kept per thread in tls, so it is valid only while that thread runs a launch.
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

// tls.record names the SBT record of the running program, and data points past its header.
CUdeviceptr optixGetSbtDataPointer() {
    if (!tls.record)
        misuse("optixGetSbtDataPointer", "called outside of a program.");
    return tls.record->data;
}

float3 optixGetWorldRayOrigin() { return ray_of("optixGetWorldRayOrigin").origin; }
float3 optixGetWorldRayDirection() { return ray_of("optixGetWorldRayDirection").direction; }
// Needs a hit because the object space is chosen by the hit's instance, whose transform maps the
// world ray.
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

// The result depends on the program kind. Miss sees the ray's own tmax, since nothing was hit.
// Intersection sees current_tmax, the nearest hit accepted so far. Closest-hit and any-hit see
// hit.t, the distance of their hit.
float optixGetRayTmax() {
    const Frame &f = ray_of("optixGetRayTmax");
    switch (tls.program) {
        case ProgramKind::Miss: return f.tmax;
        case ProgramKind::Intersection: return f.current_tmax;
        default: return f.hit.t;
    }
}

unsigned int optixGetPrimitiveIndex() { return hit_of("optixGetPrimitiveIndex").prim; }
unsigned int optixGetSbtGASIndex() { return hit_of("optixGetSbtGASIndex").gas_index; }

// A GAS root has no instance level, so the answer is 0 without consulting the hit.
unsigned int optixGetInstanceIndex() {
    const Frame &f = current_frame("optixGetInstanceIndex");
    return f.root->is_gas() ? 0 : hit_of("optixGetInstanceIndex").instance;
}

// The id comes from the root IAS's instance table, indexed by the hit's instance index.
unsigned int optixGetInstanceId() {
    const HitInfo &hit = hit_of("optixGetInstanceId");
    const Frame &f = current_frame("optixGetInstanceId");
    return f.root->is_gas() ? 0 : f.root->instances[hit.instance].id;
}

// Intersection programs are excluded here, unlike hit_of.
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

// This only sets a flag in the frame; the traversal reads it after the any-hit program returns.
void optixIgnoreIntersection() {
    require_program("optixIgnoreIntersection", { ProgramKind::AnyHit });
    current_frame("optixIgnoreIntersection").ignore = true;
}

// Like optixIgnoreIntersection, it only sets a flag, which traversal reads once the program
// returns.
void optixTerminateRay() {
    require_program("optixTerminateRay", { ProgramKind::AnyHit });
    current_frame("optixTerminateRay").terminate = true;
}

} // namespace mivo
