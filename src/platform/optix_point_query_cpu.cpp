// The point-query intrinsic on Embree's rtcPointQuery: the structure's boxes
// bound the primitives; the program's visit measures the true distance and
// shrinks the radius as it finds nearer primitives.
#include "platform/optix_point_query.h"

#include "platform/optix_cpu.h"

#include <cmath>

namespace mivo {

using optix_cpu::Accel;

namespace {

/// What Embree's callback needs: the program's visit and the structure.
struct VisitContext {
    PointQueryVisit visit;
    void *user;
    const Accel *gas;
};

bool visit_primitive(RTCPointQueryFunctionArguments *args) {
    const VisitContext &c = *static_cast<const VisitContext *>(args->userPtr);
    const unsigned int offset = c.gas->inputs[args->geomID].primitive_index_offset;
    return c.visit(c.user, args->primID + offset, &args->query->radius);
}

/// Whether Embree can take the query: NaN fails every comparison.
bool takes_query(float3 p, float radius) {
    constexpr float L = kTraceableCoordinate;
    return std::fabs(p.x) <= L && std::fabs(p.y) <= L && std::fabs(p.z) <= L && radius >= 0.f;
}

} // namespace

bool optix_cpu_point_query(OptixTraversableHandle handle, float3 point, float radius,
                           PointQueryVisit visit, void *user) {
    constexpr const char *intrinsic = "optix_cpu_point_query";
    // The launch holds the structures' lock shared while its programs run.
    optix_cpu::require_raygen(intrinsic);
    const Accel *gas = optix_cpu::resolve_traversable(handle);
    if (!gas || gas->kind != Accel::Kind::CustomGas)
        optix_cpu::misuse(intrinsic, "the traversable handle names no live custom-primitive GAS.");
    if (!takes_query(point, radius))
        return false;
    alignas(16) RTCPointQuery query;
    query.x = point.x;
    query.y = point.y;
    query.z = point.z;
    query.time = 0.f;
    query.radius = radius;
    RTCPointQueryContext context;
    rtcInitPointQueryContext(&context);
    VisitContext c{ visit, user, gas };
    rtcPointQuery(gas->scene, &query, &context, visit_primitive, &c);
    return true;
}

} // namespace mivo
