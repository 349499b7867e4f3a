// OptiX stand-in, device side: the intrinsics that device programs call.
// Programs are ordinary functions `void()` registered in a
// DeviceProgramModule (platform/optix.h); the stand-in runs them during a
// launch, and these functions read and write the state of the calling
// thread's current program (launch index, ray, hit, payload registers).
//
// Differences from the GPU, which programs must respect:
//  - optixIgnoreIntersection and optixTerminateRay cannot unwind on the CPU:
//    they mark the intersection and the program must return right after
//    calling them;
//  - misuse fails loudly instead of being undefined: a payload index beyond
//    the values passed to optixTrace (or the pipeline's payload count), an
//    attribute beyond the pipeline's attribute count, a trace deeper than the
//    pipeline's maximum trace depth, an intrinsic called from a program kind
//    that OptiX does not allow it in, or an SBT index outside the table throws
//    std::runtime_error; the launch stops and optixLaunch returns
//    OPTIX_ERROR_LAUNCH_FAILURE with the message as optix_last_error_detail().
#pragma once

#include "platform/optix.h"
#include "platform/vector_types.h"

#include <cstdint>
#include <type_traits>

namespace mivo {

enum OptixRayFlags : unsigned int {
    OPTIX_RAY_FLAG_NONE = 0,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 1,
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT = 2,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 4,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 8,
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES = 0x10,
    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES = 0x20,
};

enum OptixHitKind : unsigned int {
    OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE = 0xFE,
    OPTIX_HIT_KIND_TRIANGLE_BACK_FACE = 0xFF,
};

inline constexpr unsigned int kOptixMaxPayloadValues = 32;
inline constexpr unsigned int kOptixMaxAttributeValues = 8;

namespace optix_device {
/// Traces one ray with `count` payload registers (see optixTrace).
void trace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin,
           float tmax, float time, OptixVisibilityMask mask, unsigned int flags,
           unsigned int sbt_offset, unsigned int sbt_stride, unsigned int miss_index,
           unsigned int *const *payloads, unsigned int count);
unsigned int get_payload(unsigned int index);
void set_payload(unsigned int index, unsigned int value);
unsigned int get_attribute(unsigned int index);
bool report_intersection(float t, unsigned int hit_kind, const unsigned int *attributes,
                         unsigned int count);
/// The launch-parameter record, checked to hold at least `size` bytes.
const void *launch_params(size_t size);
} // namespace optix_device

/// Traces a ray from a raygen, closest-hit or miss program. Payload registers
/// are passed as `unsigned int&` (up to 32, and at most the pipeline's count);
/// programs of the trace read and write them, and their final values are
/// written back when the trace returns.
template <typename... Payload>
void optixTrace(OptixTraversableHandle handle, float3 rayOrigin, float3 rayDirection,
                float tmin, float tmax, float rayTime, OptixVisibilityMask visibilityMask,
                unsigned int rayFlags, unsigned int SBToffset, unsigned int SBTstride,
                unsigned int missSBTIndex, Payload &...payload) {
    static_assert((std::is_same_v<Payload, unsigned int> && ...),
                  "optixTrace(): payload registers are unsigned int");
    static_assert(sizeof...(Payload) <= kOptixMaxPayloadValues);
    unsigned int *registers[sizeof...(Payload) + 1] = { &payload..., nullptr };
    optix_device::trace(handle, rayOrigin, rayDirection, tmin, tmax, rayTime, visibilityMask,
                        rayFlags, SBToffset, SBTstride, missSBTIndex, registers,
                        (unsigned int) sizeof...(Payload));
}

/// Reports a hit of a custom primitive at distance `hitT` from an intersection
/// program, with up to 8 attribute values (at most the pipeline's count).
/// The hit counts when `hitT` lies in [tmin, current tmax] and the any-hit
/// program (if it runs) does not ignore it; returns whether it was accepted.
template <typename... Attribute>
bool optixReportIntersection(float hitT, unsigned int hitKind, Attribute... attribute) {
    static_assert((std::is_same_v<Attribute, unsigned int> && ...),
                  "optixReportIntersection(): attributes are unsigned int");
    static_assert(sizeof...(Attribute) <= kOptixMaxAttributeValues);
    const unsigned int values[sizeof...(Attribute) + 1] = { attribute..., 0u };
    return optix_device::report_intersection(hitT, hitKind, values,
                                             (unsigned int) sizeof...(Attribute));
}

/// The launch-parameter record of the current launch, viewed as `T` (the
/// counterpart of the module's `params` constant). Throws when the launch
/// passed fewer than sizeof(T) bytes.
template <typename T> const T &optix_launch_params() {
    static_assert(std::is_trivially_copyable_v<T>);
    return *static_cast<const T *>(optix_device::launch_params(sizeof(T)));
}

uint3 optixGetLaunchIndex();
uint3 optixGetLaunchDimensions();
/// Data of the current program's SBT record (the bytes after its header).
CUdeviceptr optixGetSbtDataPointer();

float3 optixGetWorldRayOrigin();
float3 optixGetWorldRayDirection();
/// The ray in the space of the hit instance (the world ray without instances).
float3 optixGetObjectRayOrigin();
float3 optixGetObjectRayDirection();
float optixGetRayTmin();
/// Current end of the ray interval: the candidate distance in any-hit, the
/// hit distance in closest-hit, the nearest accepted hit so far in intersection.
float optixGetRayTmax();
float optixGetRayTime();
unsigned int optixGetRayFlags();
unsigned int optixGetRayVisibilityMask();

unsigned int optixGetPrimitiveIndex();
/// Instance id of the hit instance (0 when a GAS is traced directly).
unsigned int optixGetInstanceId();
/// Index of the hit instance in its IAS (0 when a GAS is traced directly).
unsigned int optixGetInstanceIndex();
/// Index of the hit's build input within its GAS.
unsigned int optixGetSbtGASIndex();
unsigned int optixGetHitKind();
float2 optixGetTriangleBarycentrics();

/// Rejects the current candidate (any-hit only); return right after calling it.
void optixIgnoreIntersection();
/// Accepts the current candidate and ends traversal (any-hit only); return
/// right after calling it. The closest-hit program then runs for this hit.
void optixTerminateRay();

#define MIVO_OPTIX_REGISTER_ACCESSORS(i)                                                   \
    inline unsigned int optixGetPayload_##i() { return optix_device::get_payload(i); }     \
    inline void optixSetPayload_##i(unsigned int value) {                                  \
        optix_device::set_payload(i, value);                                                \
    }
MIVO_OPTIX_REGISTER_ACCESSORS(0) MIVO_OPTIX_REGISTER_ACCESSORS(1)
MIVO_OPTIX_REGISTER_ACCESSORS(2) MIVO_OPTIX_REGISTER_ACCESSORS(3)
MIVO_OPTIX_REGISTER_ACCESSORS(4) MIVO_OPTIX_REGISTER_ACCESSORS(5)
MIVO_OPTIX_REGISTER_ACCESSORS(6) MIVO_OPTIX_REGISTER_ACCESSORS(7)
MIVO_OPTIX_REGISTER_ACCESSORS(8) MIVO_OPTIX_REGISTER_ACCESSORS(9)
MIVO_OPTIX_REGISTER_ACCESSORS(10) MIVO_OPTIX_REGISTER_ACCESSORS(11)
MIVO_OPTIX_REGISTER_ACCESSORS(12) MIVO_OPTIX_REGISTER_ACCESSORS(13)
MIVO_OPTIX_REGISTER_ACCESSORS(14) MIVO_OPTIX_REGISTER_ACCESSORS(15)
MIVO_OPTIX_REGISTER_ACCESSORS(16) MIVO_OPTIX_REGISTER_ACCESSORS(17)
MIVO_OPTIX_REGISTER_ACCESSORS(18) MIVO_OPTIX_REGISTER_ACCESSORS(19)
MIVO_OPTIX_REGISTER_ACCESSORS(20) MIVO_OPTIX_REGISTER_ACCESSORS(21)
MIVO_OPTIX_REGISTER_ACCESSORS(22) MIVO_OPTIX_REGISTER_ACCESSORS(23)
MIVO_OPTIX_REGISTER_ACCESSORS(24) MIVO_OPTIX_REGISTER_ACCESSORS(25)
MIVO_OPTIX_REGISTER_ACCESSORS(26) MIVO_OPTIX_REGISTER_ACCESSORS(27)
MIVO_OPTIX_REGISTER_ACCESSORS(28) MIVO_OPTIX_REGISTER_ACCESSORS(29)
MIVO_OPTIX_REGISTER_ACCESSORS(30) MIVO_OPTIX_REGISTER_ACCESSORS(31)
#undef MIVO_OPTIX_REGISTER_ACCESSORS

#define MIVO_OPTIX_ATTRIBUTE_ACCESSOR(i)                                                   \
    inline unsigned int optixGetAttribute_##i() { return optix_device::get_attribute(i); }
MIVO_OPTIX_ATTRIBUTE_ACCESSOR(0) MIVO_OPTIX_ATTRIBUTE_ACCESSOR(1)
MIVO_OPTIX_ATTRIBUTE_ACCESSOR(2) MIVO_OPTIX_ATTRIBUTE_ACCESSOR(3)
MIVO_OPTIX_ATTRIBUTE_ACCESSOR(4) MIVO_OPTIX_ATTRIBUTE_ACCESSOR(5)
MIVO_OPTIX_ATTRIBUTE_ACCESSOR(6) MIVO_OPTIX_ATTRIBUTE_ACCESSOR(7)
#undef MIVO_OPTIX_ATTRIBUTE_ACCESSOR

} // namespace mivo
