/*
 * Runs the test programs and builds on the CPU OptiX context, with host addresses cast to
 * CUdeviceptr wherever OptiX takes a device pointer. The device programs are ordinary functions:
 * init_backend registers them under kTestModule, and TestPipeline links them by name with an
 * explicit SBT. Outputs::params points TestParams at host vectors, and TestPipeline::launch passes
 * it to optixLaunch. raygen_test then traces each ray; closest-hit or miss fill the payload
 * registers, and raygen copies them into the outputs. The builders and the brute-force
 * nearest_triangle give the acceleration structures and reference answers that tests compare
 * against.
 */
#include "optix_fixtures.h"

#include "platform/optix_device.h"

#include <drjit-core/jit.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace mivo::test {

namespace {

// --- The test module's programs ------------------------------------------------

const TestParams &params() { return optix_launch_params<TestParams>(); }

// Only x is read, so raygen_test and the any-hit programs index rays and outputs as a
// one-dimensional launch.
unsigned int lane() { return optixGetLaunchIndex().x; }

void raygen_test() {
    const TestParams &p = params();
    const unsigned int i = lane();
    const float *r = p.rays + 6 * (size_t) i;
    // Payload 0 starts at 2 and stays 2 when neither closest-hit nor miss writes it.
    unsigned int hit = 2, t = 0, prim = 0, instance = 0, u = 0, v = 0, record = 0, kind = 0;
    float3 origin{ r[0], r[1], r[2] }, direction{ r[3], r[4], r[5] };
    // The ninth register exists only to make an 8-payload pipeline reject the trace.
    if (p.behaviour == Behaviour::TooManyPayloads) {
        unsigned int extra = 0;
        // Argument order: handle, origin, direction, tmin, tmax, ray time 0, visibility mask,
        // flags, SBT offset, SBT stride, miss index 0, then the payload registers.
        optixTrace(p.handle, origin, direction, p.tmin, p.tmax, 0.f, p.visibility_mask,
                   p.ray_flags, p.sbt_offset, p.sbt_stride, 0, hit, t, prim, instance, u, v,
                   record, kind, extra);
    } else {
        optixTrace(p.handle, origin, direction, p.tmin, p.tmax, 0.f, p.visibility_mask,
                   p.ray_flags, p.sbt_offset, p.sbt_stride, 0, hit, t, prim, instance, u, v,
                   record, kind);
    }
    p.state[i] = hit;
    // Primitive and distance count only when closest-hit ran: a miss gives -1 and INFINITY, while
    // the other outputs keep their raw payload values.
    p.prim[i] = hit == 1 ? (int) prim : -1;
    // Payload registers are 32-bit unsigned, so floats travel as their bit patterns and are
    // restored here.
    p.t[i] = hit == 1 ? std::bit_cast<float>(t) : INFINITY;
    p.instance[i] = instance;
    p.u[i] = std::bit_cast<float>(u);
    p.v[i] = std::bit_cast<float>(v);
    p.record[i] = (int) record;
    p.hit_kind[i] = kind;
}

/// Writes its launch index and the launch width into `state` at its linear index.
void raygen_index() {
    uint3 i = optixGetLaunchIndex(), n = optixGetLaunchDimensions();
    // Packs x into bits 0-7, y into 8-15, z into 16-23 and the width into 24-31, so each must stay
    // below 256. Example: index (2, 1, 0) in dimensions (4, 3, 1) writes slot 2 + 4 * (1 + 3 * 0)
    // = 6 with 2 | 1 << 8 | 4 << 24.
    params().state[i.x + n.x * (i.y + n.y * i.z)] = i.x | i.y << 8 | i.z << 16 | n.x << 24;
}

void closesthit_test() {
    const TestParams &p = params();
    const unsigned int i = lane();
    // A pipeline's traces carry registers 0-7, so reading register 8 is meant to raise the error
    // the test expects; the value is discarded.
    if (p.behaviour == Behaviour::ReadPayloadBeyond)
        (void) optixGetPayload_8();
    if (p.behaviour == Behaviour::TraceAgain) {
        // The nested trace runs at time 1 and records its primitive only.
        if (optixGetRayTime() == 1.f) {
            optixSetPayload_0(optixGetPrimitiveIndex());
            return;
        }
        // Starts at ~0u, which becomes -1 in nested_prim when the nested ray misses, because
        // miss_test leaves the payload alone at time 1.
        unsigned int nested = ~0u;
        optixTrace(p.handle, optixGetWorldRayOrigin(), optixGetWorldRayDirection(), p.tmin,
                   p.tmax, 1.f, p.visibility_mask, p.ray_flags, p.sbt_offset, p.sbt_stride, 0,
                   nested);
        p.nested_prim[i] = (int) nested;
    }
    // Payload layout read back by raygen_test: 0 hit flag, 1 distance bits, 2 primitive, 3
    // instance id, 4 and 5 barycentrics, 6 record data, 7 hit kind.
    float2 b = optixGetTriangleBarycentrics();
    optixSetPayload_0(1);
    optixSetPayload_1(std::bit_cast<unsigned int>(optixGetRayTmax()));
    optixSetPayload_2(optixGetPrimitiveIndex());
    optixSetPayload_3(optixGetInstanceId());
    optixSetPayload_4(std::bit_cast<unsigned int>(b.x));
    optixSetPayload_5(std::bit_cast<unsigned int>(b.y));
    int data;
    // Reads the int that TestPipeline copied 32 bytes into the hit-group record; memcpy makes no
    // assumption about the pointer's alignment or type.
    std::memcpy(&data, reinterpret_cast<const void *>(optixGetSbtDataPointer()), sizeof(data));
    optixSetPayload_6((unsigned int) data);
    optixSetPayload_7(optixGetHitKind());
    // Goes straight to the output rather than a payload; for spheres it holds the 10 x primitive +
    // 1 that intersection_sphere reports.
    p.attribute[i] = optixGetAttribute_0();
}

void miss_test() {
    // Writes 0 for every miss except a nested TraceAgain miss, which keeps ~0u so the outer
    // closest-hit sees -1.
    if (params().behaviour != Behaviour::TraceAgain || optixGetRayTime() != 1.f)
        optixSetPayload_0(0);
}

void anyhit_ignore_listed() {
    const TestParams &p = params();
    // Outputs starts the counts at 0, so after the launch each lane holds how many candidate hits
    // reached any-hit.
    p.anyhit_calls[lane()] += 1;
    const int prim = (int) optixGetPrimitiveIndex();
    // Linear scan of the list. Ignoring lets traversal go on past this primitive, while returning
    // normally accepts the candidate.
    for (int k = 0; k < p.ignore_count; ++k)
        if (p.ignore_prims[k] == prim) {
            optixIgnoreIntersection();
            return;
        }
}

void anyhit_terminate() {
    params().anyhit_calls[lane()] += 1;
    // Counts the call and then ends traversal at this candidate.
    optixTerminateRay();
}

/// Sphere (cx, cy, cz, r) of the primitive; reports the nearer root in the
/// interval, with attribute 0 = 10 x primitive + 1 and hit kind 1 (entry) or 2 (exit).
void intersection_sphere() {
    const TestParams &p = params();
    const unsigned int prim = optixGetPrimitiveIndex();
    const float *s = p.spheres + 4 * (size_t) prim;
    float3 o = optixGetObjectRayOrigin(), d = optixGetObjectRayDirection();
    // Works in object space, so instance transforms apply to the sphere as they do to triangles.
    float ox = o.x - s[0], oy = o.y - s[1], oz = o.z - s[2];
    // Quadratic a t^2 + 2 b t + c = 0 with b halved, which gives the discriminant b^2 - a c and
    // roots (-b +- sqrt) / a. Example: origin (0, 0, -3), direction (0, 0, 1), unit sphere at the
    // origin: a = 1, b = -3, c = 8, disc = 1, roots 2 and 4.
    float a = d.x * d.x + d.y * d.y + d.z * d.z, b = ox * d.x + oy * d.y + oz * d.z,
          c = ox * ox + oy * oy + oz * oz - s[3] * s[3];
    float disc = b * b - a * c;
    if (disc < 0.f)
        return;
    float root = std::sqrt(disc);
    // The entry root goes first with kind 1. If OptiX rejects it (outside the ray interval or
    // ignored by any-hit), the exit root is offered with kind 2, as when the origin lies inside
    // the sphere.
    if (!optixReportIntersection((-b - root) / a, 1, 10 * prim + 1))
        optixReportIntersection((-b + root) / a, 2, 10 * prim + 1);
}

// Names must match the entry points that TestPipeline and HitPrograms request; each name maps to
// the function run for it.
const DeviceProgram kPrograms[] = {
    { "__raygen__test", raygen_test },
    { "__raygen__index", raygen_index },
    { "__closesthit__test", closesthit_test },
    { "__miss__test", miss_test },
    { kIgnoreListed, anyhit_ignore_listed },
    { kTerminate, anyhit_terminate },
    { kSphere, intersection_sphere },
};

// Keyed by kTestModule, the text that TestPipeline passes to optixModuleCreate as module source.
const DeviceProgramModule kModule{ kTestModule, kPrograms };

// --- Builders ------------------------------------------------------------------

void update(Accel &accel, const OptixBuildInput *inputs, unsigned int count, unsigned int flags) {
    // An update refits the existing buffer in place, with no temporary buffer. It needs an Accel
    // built with ALLOW_UPDATE and inputs of the same shape.
    OptixAccelBuildOptions options{};
    options.buildFlags = flags;
    options.operation = OPTIX_BUILD_OPERATION_UPDATE;
    check_optix(optixAccelBuild(optix_cpu_context(), nullptr, &options, inputs, count, 0, 0,
                                accel.address(), accel.buffer.size(), &accel.handle, nullptr, 0),
                "optixAccelBuild(update)");
}

Accel build(const OptixBuildInput *inputs, unsigned int count, unsigned int flags) {
    OptixAccelBuildOptions options{};
    options.buildFlags = flags;
    options.operation = OPTIX_BUILD_OPERATION_BUILD;
    OptixAccelBufferSizes sizes{};
    // The size query tells how large the host output buffer must be before the build writes into
    // it.
    check_optix(optixAccelComputeMemoryUsage(optix_cpu_context(), &options, inputs, count, &sizes),
                "optixAccelComputeMemoryUsage");
    Accel accel;
    accel.buffer.resize(sizes.outputSizeInBytes);
    uint64_t compacted = 0;
    // The compacted size is emitted into a host variable, read back into the Accel, and the build
    // uses no temporary buffer.
    OptixAccelEmitDesc emit{ (CUdeviceptr) &compacted, OPTIX_PROPERTY_TYPE_COMPACTED_SIZE };
    check_optix(optixAccelBuild(optix_cpu_context(), nullptr, &options, inputs, count, 0, 0,
                                accel.address(), accel.buffer.size(), &accel.handle, &emit, 1),
                "optixAccelBuild");
    accel.compacted_size = compacted;
    // Moving the vector keeps its heap storage, so the handle still refers to the returned buffer.
    return accel;
}

// Double-precision helpers for the reference tracer; this sub takes raw vertex rows.
std::array<double, 3> sub(const double *a, const double *b) {
    return { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
}
std::array<double, 3> cross(const std::array<double, 3> &a, const std::array<double, 3> &b) {
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
double dot(const std::array<double, 3> &a, const std::array<double, 3> &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/// Aligned host memory for SBT records.
std::vector<unsigned char> record_block(size_t size) {
    // Sixteen spare bytes guarantee that, after rounding up to a 16-byte boundary, `size` bytes
    // still fit. Example: data at 0x1003 is used from 0x1010.
    return std::vector<unsigned char>(size + 16, 0);
}
CUdeviceptr aligned(std::vector<unsigned char> &block) {
    auto p = (uintptr_t) block.data();
    // SBT records must start on 16-byte boundaries.
    return (CUdeviceptr) ((p + 15) & ~(uintptr_t) 15);
}

} // namespace

void init_backend() {
    static std::once_flag once;
    // Log level, backend start and module registration happen once per process; init_optix_api
    // runs on every call.
    std::call_once(once, [] {
        jit_set_log_level_stderr(LogLevel::Warn);
        jit_init(1u << (uint32_t) kBackend);
        register_device_program_module(kModule);
    });
    init_optix_api();
}

std::string error_of(const std::function<void()> &fn) {
    try {
        // Only std::exception is caught: other throws propagate, and a normal return gives "no
        // error".
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "no error";
}

void expect_floats_eq(const std::vector<float> &values, const std::vector<float> &expected) {
    // ASSERT_EQ returns from this function on a size mismatch, so the loop never indexes past
    // either vector.
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_FLOAT_EQ(values[i], expected[i]) << "entry " << i;
}

Accel::~Accel() {
    // A default-constructed Accel has an empty buffer and releases nothing.
    if (!buffer.empty())
        optix_accel_release(address());
}

Soup random_soup(std::mt19937 &rng, int triangles, float extent) {
    // Each triangle gets a centre in [-extent, extent]^3 and three vertices offset up to 0.3
    // extent per axis. The draw order is fixed, so a seed reproduces the soup.
    std::uniform_real_distribution<float> center(-extent, extent), offset(-0.3f * extent,
                                                                           0.3f * extent);
    Soup soup;
    for (int t = 0; t < triangles; ++t) {
        float c[3] = { center(rng), center(rng), center(rng) };
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a)
                soup.push_back(c[a] + offset(rng));
    }
    return soup;
}

std::vector<float> random_rays(std::mt19937 &rng, int count, float extent) {
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> inside(-extent, extent);
    std::vector<float> rays;
    for (int i = 0; i < count; ++i) {
        // A normalised Gaussian vector gives a uniform direction. Origins lie at 3 x extent from
        // the centre, outside the box.
        float g[3] = { normal(rng), normal(rng), normal(rng) };
        float len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        float o[3], target[3] = { inside(rng), inside(rng), inside(rng) };
        for (int a = 0; a < 3; ++a)
            o[a] = 3.f * extent * g[a] / len;
        // The direction is target minus origin, left unnormalised, so t = 1 reaches the target
        // inside the box.
        rays.insert(rays.end(), { o[0], o[1], o[2], target[0] - o[0], target[1] - o[1],
                                  target[2] - o[2] });
    }
    return rays;
}

OptixBuildInput triangle_input(const Soup &soup, const CUdeviceptr *vertex_buffer,
                               const unsigned int *flags) {
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    input.triangleArray.vertexBuffers = vertex_buffer;
    // Without an index buffer, each three consecutive vertices form a triangle, so triangles =
    // soup.size() / 9.
    input.triangleArray.numVertices = (unsigned int) (soup.size() / 3);
    input.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    input.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_NONE;
    // The vertex-buffer and flags pointers are stored, not copied, and must stay valid until the
    // build reads them.
    input.triangleArray.flags = flags;
    input.triangleArray.numSbtRecords = 1;
    return input;
}

Accel build_triangles(const std::vector<const Soup *> &soups, unsigned int flags,
                      unsigned int geometry_flags) {
    std::vector<CUdeviceptr> buffers;
    // Every address is in `buffers` before any input takes &buffers[i]; pushing during the second
    // loop could reallocate and leave earlier inputs pointing at freed memory.
    for (const Soup *soup : soups)
        buffers.push_back((CUdeviceptr) soup->data());
    std::vector<OptixBuildInput> inputs;
    for (size_t i = 0; i < soups.size(); ++i)
        inputs.push_back(triangle_input(*soups[i], &buffers[i], &geometry_flags));
    return build(inputs.data(), (unsigned int) inputs.size(), flags);
}

namespace {

OptixBuildInput indexed_input(const std::vector<float> &vertices,
                              const std::vector<uint32_t> &indices, const CUdeviceptr *buffer,
                              const unsigned int *geometry_flags) {
    // Starts from the unindexed input (numVertices = vertices.size() / 3), then adds uint3 index
    // triplets.
    OptixBuildInput input = triangle_input(vertices, buffer, geometry_flags);
    input.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    input.triangleArray.indexBuffer = (CUdeviceptr) indices.data();
    input.triangleArray.numIndexTriplets = (unsigned int) (indices.size() / 3);
    return input;
}

} // namespace

Accel build_indexed_triangles(const std::vector<float> &vertices,
                              const std::vector<uint32_t> &indices, unsigned int flags) {
    const CUdeviceptr buffer = (CUdeviceptr) vertices.data();
    // These locals outlive the build call, which reads them through the input.
    const unsigned int geometry_flags = 0;
    OptixBuildInput input = indexed_input(vertices, indices, &buffer, &geometry_flags);
    return build(&input, 1, flags);
}

void refit_indexed_triangles(Accel &accel, const std::vector<float> &vertices,
                             const std::vector<uint32_t> &indices, unsigned int flags) {
    const CUdeviceptr buffer = (CUdeviceptr) vertices.data();
    const unsigned int geometry_flags = 0;
    OptixBuildInput input = indexed_input(vertices, indices, &buffer, &geometry_flags);
    update(accel, &input, 1, flags);
}

void refit_triangles(Accel &accel, const Soup &soup, unsigned int flags) {
    CUdeviceptr buffer = (CUdeviceptr) soup.data();
    const unsigned int geometry_flags = 0;
    OptixBuildInput input = triangle_input(soup, &buffer, &geometry_flags);
    update(accel, &input, 1, flags);
}

namespace {

/// A custom-primitive input over the boxes of spheres (cx, cy, cz, r).
struct SphereInput {
    std::vector<OptixAabb> boxes;
    CUdeviceptr buffer;
    unsigned int geometry_flags = 0;
    OptixBuildInput input{};

    explicit SphereInput(const std::vector<float> &spheres) {
        // Four floats per sphere; a trailing group shorter than four is dropped.
        for (size_t i = 0; i + 3 < spheres.size(); i += 4) {
            float r = spheres[i + 3];
            // Box from centre minus radius to centre plus radius on each axis.
            boxes.push_back({ spheres[i] - r, spheres[i + 1] - r, spheres[i + 2] - r,
                              spheres[i] + r, spheres[i + 1] + r, spheres[i + 2] + r });
        }
        // The input stores pointers to `buffer`, `boxes` and `geometry_flags`, so the object must
        // not move while it is in use.
        buffer = (CUdeviceptr) boxes.data();
        input.type = OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES;
        input.customPrimitiveArray.aabbBuffers = &buffer;
        input.customPrimitiveArray.numPrimitives = (unsigned int) boxes.size();
        input.customPrimitiveArray.flags = &geometry_flags;
        input.customPrimitiveArray.numSbtRecords = 1;
    }
    SphereInput(const SphereInput &) = delete; // the input points into it
};

} // namespace

Accel build_spheres(const std::vector<float> &spheres, unsigned int flags) {
    SphereInput s(spheres);
    return build(&s.input, 1, flags);
}

void refit_spheres(Accel &accel, const std::vector<float> &spheres, unsigned int flags) {
    SphereInput s(spheres);
    update(accel, &s.input, 1, flags);
}

namespace {

/// OptiX instance records of `instances`.
std::vector<OptixInstance> instance_records(const std::vector<Instance> &instances) {
    std::vector<OptixInstance> records(instances.size());
    for (size_t i = 0; i < instances.size(); ++i) {
        OptixInstance &r = records[i];
        // Zeroing each record leaves its flags at 0.
        r = OptixInstance{};
        // Copies the row-major 3x4 matrix, 12 floats.
        std::memcpy(r.transform, instances[i].transform.data(), sizeof(r.transform));
        r.instanceId = instances[i].id;
        r.sbtOffset = instances[i].sbt_offset;
        r.visibilityMask = instances[i].mask;
        r.traversableHandle = instances[i].gas;
    }
    return records;
}

OptixBuildInput instance_input(const std::vector<OptixInstance> &records) {
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    input.instanceArray.instances = (CUdeviceptr) records.data();
    input.instanceArray.numInstances = (unsigned int) records.size();
    return input;
}

} // namespace

Accel build_instances(const std::vector<Instance> &instances, unsigned int flags) {
    std::vector<OptixInstance> records = instance_records(instances);
    OptixBuildInput input = instance_input(records);
    return build(&input, 1, flags);
}

void update_instances(Accel &accel, const std::vector<Instance> &instances, unsigned int flags) {
    std::vector<OptixInstance> records = instance_records(instances);
    OptixBuildInput input = instance_input(records);
    update(accel, &input, 1, flags);
}

Accel build_identity_instance(OptixTraversableHandle gas, unsigned int id) {
    // Angle 0 gives the identity rotation; the axis only has to be nonzero for make_transform's
    // normalisation.
    return build_instances({ { make_transform(0.f, { 0, 0, 1 }, 1.f, { 0, 0, 0 }), id, 0, 0xFF,
                               gas } });
}

SoupScene::SoupScene(unsigned int seed, int triangles, int ray_count, unsigned int flags)
    : rng(seed), soup(random_soup(rng, triangles)), gas(build_triangles({ &soup }, flags)),
      rays(random_rays(rng, ray_count)) {}

std::vector<int> every_nth(int count, int step) {
    std::vector<int> out;
    // `step` must be positive; a count of 0 or less gives an empty list.
    for (int i = 0; i < count; i += step)
        out.push_back(i);
    return out;
}

std::array<float, 12> make_transform(float angle, std::array<float, 3> axis, float scale,
                                     std::array<float, 3> translation) {
    float n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    float x = axis[0] / n, y = axis[1] / n, z = axis[2] / n;
    float c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    // Rotation about the normalised axis. Example: angle pi/2 about z gives rows (0, -1, 0), (1,
    // 0, 0), (0, 0, 1), which maps (1, 0, 0) to (0, 1, 0).
    float r[9] = { c + x * x * k,     x * y * k - z * s, x * z * k + y * s,
                   y * x * k + z * s, c + y * y * k,     y * z * k - x * s,
                   z * x * k - y * s, z * y * k + x * s, c + z * z * k };
    std::array<float, 12> m{};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col)
            m[4 * row + col] = scale * r[3 * row + col];
        m[4 * row + 3] = translation[row];
    }
    return m;
}

Soup transformed(const Soup &soup, const std::array<float, 12> &m) {
    Soup out(soup.size());
    // Applies the matrix to each vertex as a point, including the translation column.
    for (size_t i = 0; i < soup.size(); i += 3)
        for (int row = 0; row < 3; ++row)
            out[i + row] = m[4 * row] * soup[i] + m[4 * row + 1] * soup[i + 1] +
                           m[4 * row + 2] * soup[i + 2] + m[4 * row + 3];
    return out;
}

ReferenceHit nearest_triangle(const Soup &world, const float *ray, double tmin, double tmax,
                              const std::vector<int> &ignore) {
    ReferenceHit best;
    double o[3] = { ray[0], ray[1], ray[2] };
    std::array<double, 3> d{ ray[3], ray[4], ray[5] };
    for (size_t tri = 0; tri < world.size() / 9; ++tri) {
        // Ignored triangles are found by linear search; indices refer to the world soup.
        if (std::find(ignore.begin(), ignore.end(), (int) tri) != ignore.end())
            continue;
        double v[3][3];
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a)
                v[k][a] = world[9 * tri + 3 * k + a];
        auto e1 = sub(v[1], v[0]), e2 = sub(v[2], v[0]);
        auto p = cross(d, e2);
        double det = dot(e1, p);
        // A near-zero determinant means the ray runs parallel to the triangle's plane, so the
        // triangle is skipped.
        if (std::abs(det) < 1e-14)
            continue;
        auto s = sub(o, v[0]);
        double u = dot(s, p) / det;
        auto q = cross(s, e1);
        double w = dot(d, q) / det, t = dot(e2, q) / det;
        // u and w are barycentrics. Hits on the edges or at tmin or tmax count, because the bounds
        // are inclusive.
        if (u < 0 || w < 0 || u + w > 1 || t < tmin || t > tmax)
            continue;
        // Strict comparison keeps the lower index when two distances tie.
        if (best.triangle < 0 || t < best.t)
            best = { (int) tri, t, u, w };
    }
    return best;
}

bool clear_cut(const Soup &world, const float *ray, const ReferenceHit &best) {
    // Copied once; each pass overwrites every vertex, so the shrinking pass never sees grown
    // values.
    Soup grown = world;
    // Triangles grown and shrunk about their centroid bound the near misses.
    for (float scale : { 1.0005f, 0.9995f }) {
        for (size_t t = 0; t < world.size(); t += 9)
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a) {
                    float c = (world[t + a] + world[t + 3 + a] + world[t + 6 + a]) / 3.f;
                    grown[t + 3 * k + a] = c + scale * (world[t + 3 * k + a] - c);
                }
        // Traced over the whole positive ray, regardless of the interval the test used.
        ReferenceHit other = nearest_triangle(grown, ray, 0.0, 1e30);
        if (other.triangle != best.triangle)
            return false;
    }
    return true;
}

// --- Pipeline with an explicit SBT ----------------------------------------------

TestPipeline::TestPipeline(std::vector<Record> records, int payloads, int attributes,
                           unsigned int trace_depth, unsigned int graph, const char *raygen)
    : m_records((unsigned int) records.size()) {
    // Registration must come first, so optixModuleCreate can find kTestModule.
    init_backend();
    OptixDeviceContext context = optix_cpu_context();
    OptixModuleCompileOptions module_options{};
    OptixPipelineCompileOptions options{};
    options.traversableGraphFlags = graph;
    options.numPayloadValues = payloads;
    options.numAttributeValues = attributes;
    options.pipelineLaunchParamsVariableName = "params";
    // The module source is the identity text, without its terminating zero.
    check_optix(optixModuleCreate(context, &module_options, &options, kTestModule,
                                  sizeof(kTestModule) - 1, nullptr, nullptr, &m_module),
                "optixModuleCreate(test)");
    // Group order fixes SBT layout: 0 raygen, 1 miss, then hit group 2 + i for record i.
    m_groups.push_back(make_raygen_group(context, m_module, raygen));
    m_groups.push_back(make_miss_group(context, m_module, "__miss__test"));
    for (const Record &r : records)
        m_groups.push_back(make_hitgroup(context, m_module, r.programs.closesthit,
                                         r.programs.anyhit, r.programs.intersection));
    OptixPipelineLinkOptions link{ trace_depth };
    check_optix(optixPipelineCreate(context, &options, &link, m_groups.data(),
                                    (unsigned int) m_groups.size(), nullptr, nullptr, &m_pipeline),
                "optixPipelineCreate(test)");
    // No direct-callable stack, a 4096-byte continuation stack, and a traversable depth of 2 for
    // an instance over a GAS.
    check_optix(optixPipelineSetStackSize(m_pipeline, 0, 0, 4096, 2), "optixPipelineSetStackSize");

    // A 32-byte record header; hit-group records are 48 bytes, with the int data at byte 32.
    m_raygen = record_block(32);
    m_miss = record_block(32);
    m_hitgroups = record_block(48 * records.size());
    check_optix(optixSbtRecordPackHeader(m_groups[0], (void *) aligned(m_raygen)), "pack");
    check_optix(optixSbtRecordPackHeader(m_groups[1], (void *) aligned(m_miss)), "pack");
    for (size_t i = 0; i < records.size(); ++i) {
        auto *record = (unsigned char *) aligned(m_hitgroups) + 48 * i;
        check_optix(optixSbtRecordPackHeader(m_groups[2 + i], record), "pack");
        std::memcpy(record + 32, &records[i].data, sizeof(int));
    }
}

TestPipeline::~TestPipeline() {
    optixPipelineDestroy(m_pipeline);
    for (OptixProgramGroup g : m_groups)
        optixProgramGroupDestroy(g);
    optixModuleDestroy(m_module);
}

OptixResult TestPipeline::launch(const TestParams &params, unsigned int width,
                                 unsigned int height, unsigned int depth) {
    // The SBT is rebuilt on each launch from the stored blocks. The hit record chosen is
    // sbt_offset + sbt_stride x geometry index + the instance's sbtOffset.
    OptixShaderBindingTable sbt{};
    sbt.raygenRecord = aligned(m_raygen);
    sbt.missRecordBase = aligned(m_miss);
    sbt.missRecordStrideInBytes = 32;
    sbt.missRecordCount = 1;
    sbt.hitgroupRecordBase = aligned(m_hitgroups);
    sbt.hitgroupRecordStrideInBytes = 48;
    sbt.hitgroupRecordCount = m_records;
    // `params` is passed by host address and must live until optixLaunch returns.
    return optixLaunch(m_pipeline, nullptr, (CUdeviceptr) &params, sizeof(params), &sbt, width,
                       height, depth);
}

Outputs::Outputs(size_t n)
    : prim(n, -2), record(n, -2), nested_prim(n, -2), anyhit_calls(n, 0), state(n, 9),
      instance(n, 0),
      hit_kind(n, 0), attribute(n, 0), t(n, 0.f), u(n, 0.f), v(n, 0.f) {}

TestParams Outputs::params(OptixTraversableHandle handle, const std::vector<float> &rays) {
    // Value-initialisation leaves flags, SBT offset, ignore list and spheres at zero or null for
    // tests to set. The outputs and `rays` must outlive the launch.
    TestParams p{};
    p.handle = handle;
    p.rays = rays.data();
    p.tmin = 0.f;
    p.tmax = 1e30f;
    p.visibility_mask = 0xFF;
    p.sbt_stride = 1;
    p.behaviour = Behaviour::Record;
    p.state = state.data();
    p.prim = prim.data();
    p.instance = instance.data();
    p.t = t.data();
    p.u = u.data();
    p.v = v.data();
    p.record = record.data();
    p.hit_kind = hit_kind.data();
    p.attribute = attribute.data();
    p.nested_prim = nested_prim.data();
    p.anyhit_calls = anyhit_calls.data();
    return p;
}

} // namespace mivo::test
