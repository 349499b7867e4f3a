// OptiX stand-in: the callers' build inputs, checked against what the
// stand-in supports, sized, and copied into a structure's own inputs.
#include "platform/optix_cpu.h"

#include <cstring>

namespace mivo::optix_cpu {

namespace {

// Triangle and custom inputs share this rule: exactly one SBT record and no per-primitive SBT
// offset buffer, so every primitive of an input uses the same record.
OptixResult check_sbt_layout(unsigned int num_sbt_records, CUdeviceptr offsets) {
    if (num_sbt_records != 1 || offsets)
        return fail(OPTIX_ERROR_NOT_SUPPORTED,
                    "build inputs take exactly one SBT record and no per-primitive offsets.");
    return OPTIX_SUCCESS;
}

} // namespace

// Checks the build options and inputs before any sizing or building, and returns the first failure
// it finds. The first input's type sets the type that every other input must have. An IAS must
// come from a single input, because fill reads only inputs[0].instanceArray.
OptixResult check_inputs(const OptixAccelBuildOptions *options, const OptixBuildInput *inputs,
                         unsigned int count) {
    if (!options || !inputs || count == 0)
        return fail(OPTIX_ERROR_INVALID_VALUE, "a build needs options and at least one input.");
    // A numKeys of 0 or 1 means a static structure, and both pass.
    if (options->motionOptions.numKeys > 1)
        return fail(OPTIX_ERROR_NOT_SUPPORTED, "motion is not supported.");
    OptixBuildInputType type = inputs[0].type;
    if (type == OPTIX_BUILD_INPUT_TYPE_INSTANCES && count != 1)
        return fail(OPTIX_ERROR_INVALID_VALUE, "an IAS is built from exactly one input.");
    for (unsigned int i = 0; i < count; ++i) {
        const OptixBuildInput &in = inputs[i];
        if (in.type != type)
            return fail(OPTIX_ERROR_INVALID_VALUE, "all build inputs must have one type.");
        if (type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES) {
            const OptixBuildInputTriangleArray &t = in.triangleArray;
            if (t.vertexFormat != OPTIX_VERTEX_FORMAT_FLOAT3 || t.preTransform ||
                (t.indexFormat != OPTIX_INDICES_FORMAT_NONE &&
                 t.indexFormat != OPTIX_INDICES_FORMAT_UNSIGNED_INT3))
                return fail(OPTIX_ERROR_NOT_SUPPORTED,
                            "triangles take float3 vertices, uint3 or no indices and no "
                            "pre-transform.");
            // A vertex buffer is required only when there are vertices to read; copy_triangles
            // reads vertexBuffers[0] only in that case.
            if (t.numVertices && (!t.vertexBuffers || !t.vertexBuffers[0]))
                return fail(OPTIX_ERROR_INVALID_VALUE, "missing vertex buffer.");
            if (t.indexFormat == OPTIX_INDICES_FORMAT_UNSIGNED_INT3 && t.numIndexTriplets &&
                !t.indexBuffer)
                return fail(OPTIX_ERROR_INVALID_VALUE, "missing index buffer.");
            // A stride of 0 means tightly packed 12-byte elements, which copy_triangles uses as
            // its default. A nonzero stride smaller than that would make the elements overlap.
            if ((t.vertexStrideInBytes && t.vertexStrideInBytes < 12) ||
                (t.indexStrideInBytes && t.indexStrideInBytes < 12))
                return fail(OPTIX_ERROR_INVALID_VALUE, "strides below the element size.");
            if (OptixResult r = check_sbt_layout(t.numSbtRecords, t.sbtIndexOffsetBuffer))
                return r;
        } else if (type == OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES) {
            const OptixBuildInputCustomPrimitiveArray &c = in.customPrimitiveArray;
            if (c.numPrimitives && (!c.aabbBuffers || !c.aabbBuffers[0]))
                return fail(OPTIX_ERROR_INVALID_VALUE, "missing AABB buffer.");
            // As with vertices, a stride of 0 falls back to sizeof(OptixAabb) in take_aabbs.
            if (c.strideInBytes && c.strideInBytes < sizeof(OptixAabb))
                return fail(OPTIX_ERROR_INVALID_VALUE, "AABB stride below 24 bytes.");
            if (OptixResult r = check_sbt_layout(c.numSbtRecords, c.sbtIndexOffsetBuffer))
                return r;
        } else if (type == OPTIX_BUILD_INPUT_TYPE_INSTANCES) {
            const OptixBuildInputInstanceArray &a = in.instanceArray;
            if (a.numInstances && !a.instances)
                return fail(OPTIX_ERROR_INVALID_VALUE, "missing instance buffer.");
            // A stride of 0 falls back to sizeof(OptixInstance) when set_instance reads each
            // instance.
            if (a.instanceStride && a.instanceStride < sizeof(OptixInstance))
                return fail(OPTIX_ERROR_INVALID_VALUE, "instance stride below 80 bytes.");
        } else {
            return fail(OPTIX_ERROR_NOT_SUPPORTED, "unsupported build input type.");
        }
    }
    return OPTIX_SUCCESS;
}

// Gives a size estimate that is fixed before the build: a base amount plus a per-element cost for
// each input. Example: 30 unindexed vertices give 10 triangles, which add 16 + 360 + 10 * 268 =
// 3056 bytes on top of sizeof(AccelRecord) + 4096.
size_t estimate_size(const OptixBuildInput *inputs, unsigned int count) {
    size_t bytes = sizeof(AccelRecord) + 4096;
    for (unsigned int i = 0; i < count; ++i) {
        const OptixBuildInput &in = inputs[i];
        if (in.type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES) {
            const OptixBuildInputTriangleArray &t = in.triangleArray;
            // Without indices, each run of three consecutive vertices forms one triangle.
            size_t triangles = t.indexFormat == OPTIX_INDICES_FORMAT_NONE ? t.numVertices / 3
                                                                          : t.numIndexTriplets;
            bytes += 16 + t.numVertices * 12ull + triangles * (12ull + 256);
        }
        else if (in.type == OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES)
            bytes += in.customPrimitiveArray.numPrimitives * 256ull;
        else
            bytes += in.instanceArray.numInstances * (sizeof(InstanceEntry) + 512ull);
    }
    return bytes;
}

OptixResult copy_triangles(const OptixBuildInputTriangleArray &t, GasInput &out) {
    const size_t vstride = t.vertexStrideInBytes ? t.vertexStrideInBytes : 12;
    // One float of padding: Embree may read 16 bytes at the last vertex.
    out.vertices.assign(t.numVertices * 3ull + 1, 0.f);
    // When there are no vertices, vertexBuffers is never read, since check_inputs may have let it
    // be null.
    auto *src = reinterpret_cast<const unsigned char *>(t.numVertices ? t.vertexBuffers[0] : 0);
    // If the vertices are tightly packed, a single copy moves them all; otherwise each vertex is
    // copied on its own from its stride.
    if (vstride == 12 && t.numVertices)
        std::memcpy(out.vertices.data(), src, t.numVertices * 12ull);
    else
        for (size_t v = 0; v < t.numVertices; ++v)
            std::memcpy(&out.vertices[3 * v], src + v * vstride, 12);

    // Unindexed input gets the identity indices 0..n-1. For example, 6 vertices give the triangles
    // (0,1,2) and (3,4,5). This keeps later code on the indexed path only, and lets the update
    // check compare index buffers.
    if (t.indexFormat == OPTIX_INDICES_FORMAT_NONE) {
        if (t.numVertices % 3)
            return fail(OPTIX_ERROR_INVALID_VALUE,
                        "unindexed triangles need a multiple of three vertices.");
        out.indices.resize(t.numVertices);
        for (uint32_t i = 0; i < t.numVertices; ++i)
            out.indices[i] = i;
    } else {
        // This is the same rule as for vertices: a stride of 0 means packed uint3 triplets.
        const size_t istride = t.indexStrideInBytes ? t.indexStrideInBytes : 12;
        out.indices.resize(t.numIndexTriplets * 3ull);
        auto *idx = reinterpret_cast<const unsigned char *>(t.indexBuffer);
        if (istride == 12 && t.numIndexTriplets)
            std::memcpy(out.indices.data(), idx, t.numIndexTriplets * 12ull);
        else
            for (size_t f = 0; f < t.numIndexTriplets; ++f)
                std::memcpy(&out.indices[3 * f], idx + f * istride, 12);
        // The largest index first: one pass that vectorises, and the loop
        // below only to name the first offender.
        if (!out.indices.empty() &&
            *std::max_element(out.indices.begin(), out.indices.end()) >= t.numVertices)
            for (uint32_t index : out.indices)
                if (index >= t.numVertices)
                    return fail(OPTIX_ERROR_INVALID_VALUE,
                                "triangle index " + std::to_string(index) +
                                    " is out of range for " + std::to_string(t.numVertices) +
                                    " vertices.");
    }
    // Only the first flag is read, which matches the single SBT record that check_sbt_layout
    // enforces.
    out.geometry_flags = t.flags ? t.flags[0] : 0;
    out.primitive_index_offset = t.primitiveIndexOffset;
    return OPTIX_SUCCESS;
}

// The boxes are not copied. out.boxes keeps pointing into the caller's buffer, and commit clears
// it after the build, because the bounds callback may read it only while the build runs.
void take_aabbs(const OptixBuildInputCustomPrimitiveArray &c, GasInput &out) {
    out.custom_count = c.numPrimitives;
    out.boxes = reinterpret_cast<const unsigned char *>(c.numPrimitives ? c.aabbBuffers[0] : 0);
    out.box_stride = c.strideInBytes ? c.strideInBytes : sizeof(OptixAabb);
    out.geometry_flags = c.flags ? c.flags[0] : 0;
    out.primitive_index_offset = c.primitiveIndexOffset;
}

// A nonzero custom_count wins; otherwise the count is the number of index triplets. When this
// returns zero, attach_input leaves the input without a geometry.
size_t primitive_count(const GasInput &in) {
    return in.custom_count ? in.custom_count : in.indices.size() / 3;
}

} // namespace mivo::optix_cpu
