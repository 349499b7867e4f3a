// OptiX stand-in, host side: the types, result codes and entry points of the
// OptiX 8.1 host API that mivo calls, implemented on the CPU with Embree 3.
// The declarations are this project's own; their names, values and
// signatures follow the OptiX API so that host code reads as OptiX code.
//
// What maps to what:
//  - a module is a registered table of device programs (ordinary C++
//    functions), found by the identity text given in place of PTX;
//  - a program group holds the programs named by its description; a missing
//    entry fails with OPTIX_ERROR_INVALID_VALUE;
//  - an SBT record header (32 bytes) identifies its program group's programs;
//    the record data follows the header;
//  - an acceleration structure is an Embree scene owned by the stand-in; the
//    caller's output buffer holds a small record naming it, and its
//    traversable handle is an id that the stand-in resolves;
//  - a launch runs the raygen program once per launch index on Dr.Jit's
//    thread pool after the calling thread's queued Dr.Jit work has finished,
//    and returns when every index has run.
//
// Failures return a result code; the CPU build additionally keeps a sentence
// describing the last failure of the calling thread
// (`optix_last_error_detail`), because OptiX's logs are not read by callers.
#pragma once

#include "platform/cuda_runtime.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mivo {

using CUdeviceptr = unsigned long long;
using CUstream = cudaStream_t;
using OptixTraversableHandle = unsigned long long;
using OptixVisibilityMask = unsigned int;

enum OptixResult : int {
    OPTIX_SUCCESS = 0,
    OPTIX_ERROR_INVALID_VALUE = 7001,
    OPTIX_ERROR_HOST_OUT_OF_MEMORY = 7002,
    OPTIX_ERROR_INVALID_OPERATION = 7003,
    OPTIX_ERROR_LAUNCH_FAILURE = 7050,
    OPTIX_ERROR_INVALID_DEVICE_CONTEXT = 7051,
    OPTIX_ERROR_INVALID_PAYLOAD_ACCESS = 7056,
    OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS = 7057,
    OPTIX_ERROR_INVALID_FUNCTION_USE = 7058,
    OPTIX_ERROR_PIPELINE_LINK_ERROR = 7061,
    OPTIX_ERROR_NOT_SUPPORTED = 7800,
    OPTIX_ERROR_UNSUPPORTED_ABI_VERSION = 7801,
    OPTIX_ERROR_INTERNAL_ERROR = 7990,
};

// Opaque objects of the host API.
struct OptixDeviceContext_t;
struct OptixModule_t;
struct OptixProgramGroup_t;
struct OptixPipeline_t;
using OptixDeviceContext = OptixDeviceContext_t *;
using OptixModule = OptixModule_t *;
using OptixProgramGroup = OptixProgramGroup_t *;
using OptixPipeline = OptixPipeline_t *;

inline constexpr size_t OPTIX_SBT_RECORD_HEADER_SIZE = 32;
inline constexpr size_t OPTIX_SBT_RECORD_ALIGNMENT = 16;

enum OptixDeviceProperty : int {
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH = 0x2001,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH = 0x2002,
    OPTIX_DEVICE_PROPERTY_RTCORE_VERSION = 0x2005,
    OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK = 0x2007,
};

// --- Modules, program groups, pipelines -------------------------------------

enum OptixCompileOptimizationLevel : int {
    OPTIX_COMPILE_OPTIMIZATION_DEFAULT = 0,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_0 = 0x2340,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_3 = 0x2343,
};

enum OptixCompileDebugLevel : int {
    OPTIX_COMPILE_DEBUG_LEVEL_DEFAULT = 0,
    OPTIX_COMPILE_DEBUG_LEVEL_NONE = 0x2350,
};

struct OptixModuleCompileBoundValueEntry;
struct OptixPayloadType;

struct OptixModuleCompileOptions {
    int maxRegisterCount;
    OptixCompileOptimizationLevel optLevel;
    OptixCompileDebugLevel debugLevel;
    const OptixModuleCompileBoundValueEntry *boundValues;
    unsigned int numBoundValues;
    unsigned int numPayloadTypes;
    const OptixPayloadType *payloadTypes;
};

enum OptixTraversableGraphFlags : unsigned int {
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY = 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS = 1,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING = 2,
};

enum OptixExceptionFlags : unsigned int {
    OPTIX_EXCEPTION_FLAG_NONE = 0,
    OPTIX_EXCEPTION_FLAG_STACK_OVERFLOW = 1,
    OPTIX_EXCEPTION_FLAG_TRACE_DEPTH = 2,
    OPTIX_EXCEPTION_FLAG_USER = 4,
    OPTIX_EXCEPTION_FLAG_DEBUG = 8,
};

enum OptixPrimitiveTypeFlags : unsigned int {
    OPTIX_PRIMITIVE_TYPE_FLAGS_CUSTOM = 1u,
    OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE = 1u << 31,
};

struct OptixPipelineCompileOptions {
    int usesMotionBlur;
    unsigned int traversableGraphFlags;
    int numPayloadValues;   ///< 0 to 32
    int numAttributeValues; ///< 0 to 8 (triangle hits use 2)
    unsigned int exceptionFlags;
    const char *pipelineLaunchParamsVariableName;
    unsigned int usesPrimitiveTypeFlags;
    int allowOpacityMicromaps;
};

struct OptixPipelineLinkOptions {
    unsigned int maxTraceDepth; ///< 1 to 31
};

enum OptixProgramGroupKind : int {
    OPTIX_PROGRAM_GROUP_KIND_RAYGEN = 0x2421,
    OPTIX_PROGRAM_GROUP_KIND_MISS = 0x2422,
    OPTIX_PROGRAM_GROUP_KIND_EXCEPTION = 0x2423,
    OPTIX_PROGRAM_GROUP_KIND_HITGROUP = 0x2424,
    OPTIX_PROGRAM_GROUP_KIND_CALLABLES = 0x2425,
};

struct OptixProgramGroupSingleModule {
    OptixModule module;
    const char *entryFunctionName;
};

struct OptixProgramGroupHitgroup {
    OptixModule moduleCH;
    const char *entryFunctionNameCH;
    OptixModule moduleAH;
    const char *entryFunctionNameAH;
    OptixModule moduleIS;
    const char *entryFunctionNameIS;
};

struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind;
    unsigned int flags;
    union {
        OptixProgramGroupSingleModule raygen;
        OptixProgramGroupSingleModule miss;
        OptixProgramGroupSingleModule exception;
        OptixProgramGroupHitgroup hitgroup;
    };
};

struct OptixProgramGroupOptions {
    const OptixPayloadType *payloadType;
};

struct OptixShaderBindingTable {
    CUdeviceptr raygenRecord;
    CUdeviceptr exceptionRecord;
    CUdeviceptr missRecordBase;
    unsigned int missRecordStrideInBytes;
    unsigned int missRecordCount;
    CUdeviceptr hitgroupRecordBase;
    unsigned int hitgroupRecordStrideInBytes;
    unsigned int hitgroupRecordCount;
    CUdeviceptr callablesRecordBase;
    unsigned int callablesRecordStrideInBytes;
    unsigned int callablesRecordCount;
};

// --- Acceleration structures -------------------------------------------------

enum OptixBuildInputType : int {
    OPTIX_BUILD_INPUT_TYPE_TRIANGLES = 0x2141,
    OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES = 0x2142,
    OPTIX_BUILD_INPUT_TYPE_INSTANCES = 0x2143,
};

enum OptixVertexFormat : int {
    OPTIX_VERTEX_FORMAT_NONE = 0,
    OPTIX_VERTEX_FORMAT_FLOAT3 = 0x2121,
};

enum OptixIndicesFormat : int {
    OPTIX_INDICES_FORMAT_NONE = 0,
    OPTIX_INDICES_FORMAT_UNSIGNED_INT3 = 0x2103,
};

enum OptixGeometryFlags : unsigned int {
    OPTIX_GEOMETRY_FLAG_NONE = 0,
    OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT = 1,
};

enum OptixBuildFlags : unsigned int {
    OPTIX_BUILD_FLAG_NONE = 0,
    OPTIX_BUILD_FLAG_ALLOW_UPDATE = 1,
    OPTIX_BUILD_FLAG_ALLOW_COMPACTION = 2,
    OPTIX_BUILD_FLAG_PREFER_FAST_TRACE = 4,
    OPTIX_BUILD_FLAG_PREFER_FAST_BUILD = 8,
};

enum OptixBuildOperation : int {
    OPTIX_BUILD_OPERATION_BUILD = 0x2161,
    OPTIX_BUILD_OPERATION_UPDATE = 0x2162,
};

enum OptixAccelPropertyType : int {
    OPTIX_PROPERTY_TYPE_COMPACTED_SIZE = 0x2181,
};

struct OptixBuildInputTriangleArray {
    const CUdeviceptr *vertexBuffers; ///< one buffer (no motion)
    unsigned int numVertices;
    OptixVertexFormat vertexFormat;
    unsigned int vertexStrideInBytes; ///< 0: tightly packed
    CUdeviceptr indexBuffer;          ///< unused with OPTIX_INDICES_FORMAT_NONE
    unsigned int numIndexTriplets;
    OptixIndicesFormat indexFormat;
    unsigned int indexStrideInBytes; ///< 0: tightly packed
    CUdeviceptr preTransform;        ///< must be 0
    const unsigned int *flags;       ///< one OptixGeometryFlags word per SBT record
    unsigned int numSbtRecords;      ///< must be 1
    CUdeviceptr sbtIndexOffsetBuffer;
    unsigned int sbtIndexOffsetSizeInBytes;
    unsigned int sbtIndexOffsetStrideInBytes;
    unsigned int primitiveIndexOffset;
};

struct OptixAabb {
    float minX, minY, minZ, maxX, maxY, maxZ;
};

struct OptixBuildInputCustomPrimitiveArray {
    const CUdeviceptr *aabbBuffers; ///< one buffer (no motion)
    unsigned int numPrimitives;
    unsigned int strideInBytes; ///< 0: sizeof(OptixAabb)
    const unsigned int *flags;
    unsigned int numSbtRecords; ///< must be 1
    CUdeviceptr sbtIndexOffsetBuffer;
    unsigned int sbtIndexOffsetSizeInBytes;
    unsigned int sbtIndexOffsetStrideInBytes;
    unsigned int primitiveIndexOffset;
};

struct OptixBuildInputInstanceArray {
    CUdeviceptr instances;
    unsigned int numInstances;
    unsigned int instanceStride; ///< 0: sizeof(OptixInstance)
};

struct OptixBuildInput {
    OptixBuildInputType type;
    union {
        OptixBuildInputTriangleArray triangleArray;
        OptixBuildInputCustomPrimitiveArray customPrimitiveArray;
        OptixBuildInputInstanceArray instanceArray;
    };
};

/// One instance of an IAS (80 bytes). `flags` are not interpreted by the stand-in.
struct OptixInstance {
    float transform[12]; ///< rows 0..2 of the object-to-world matrix, row-major
    unsigned int instanceId;
    unsigned int sbtOffset;
    unsigned int visibilityMask;
    unsigned int flags;
    OptixTraversableHandle traversableHandle;
    unsigned int pad[2];
};
static_assert(sizeof(OptixInstance) == 80);

struct OptixMotionOptions {
    unsigned short numKeys;
    unsigned short flags;
    float timeBegin;
    float timeEnd;
};

struct OptixAccelBuildOptions {
    unsigned int buildFlags;
    OptixBuildOperation operation;
    OptixMotionOptions motionOptions;
};

struct OptixAccelBufferSizes {
    size_t outputSizeInBytes;
    size_t tempSizeInBytes;
    size_t tempUpdateSizeInBytes;
};

struct OptixAccelEmitDesc {
    CUdeviceptr result;
    OptixAccelPropertyType type;
};

// --- Entry points ------------------------------------------------------------
// Code reaches these through the OptiX entry-point table of the launch layer,
// which finds them by name with `optix_cpu_lookup`.

/// The entry points of the table, in its lookup order.
#define MIVO_OPTIX_ENTRY_POINTS(X)                                                          \
    X(optixAccelComputeMemoryUsage) X(optixAccelBuild) X(optixAccelCompact)                 \
    X(optixModuleCreate) X(optixDeviceContextGetProperty) X(optixModuleDestroy)             \
    X(optixProgramGroupCreate) X(optixProgramGroupDestroy) X(optixPipelineCreate)           \
    X(optixPipelineDestroy) X(optixPipelineSetStackSize) X(optixSbtRecordPackHeader)        \
    X(optixLaunch)

namespace optix_cpu {

/// Reads one property of the context into `value` (`sizeInBytes` must be 4).
OptixResult optixDeviceContextGetProperty(OptixDeviceContext context,
                                          OptixDeviceProperty property, void *value,
                                          size_t sizeInBytes);
/// Finds the registered program module whose identity text is `input`.
OptixResult optixModuleCreate(OptixDeviceContext context,
                              const OptixModuleCompileOptions *moduleCompileOptions,
                              const OptixPipelineCompileOptions *pipelineCompileOptions,
                              const char *input, size_t inputSize, char *logString,
                              size_t *logStringSize, OptixModule *module);
/// Destroys a module (its program groups stay valid).
OptixResult optixModuleDestroy(OptixModule module);
/// Creates one program group per description, looking its entries up by name.
OptixResult optixProgramGroupCreate(OptixDeviceContext context,
                                    const OptixProgramGroupDesc *programDescriptions,
                                    unsigned int numProgramGroups,
                                    const OptixProgramGroupOptions *options, char *logString,
                                    size_t *logStringSize, OptixProgramGroup *programGroups);
/// Destroys a program group (SBT headers packed from it stay valid).
OptixResult optixProgramGroupDestroy(OptixProgramGroup programGroup);
/// Links program groups into a pipeline with the given payload, attribute and depth limits.
OptixResult optixPipelineCreate(OptixDeviceContext context,
                                const OptixPipelineCompileOptions *pipelineCompileOptions,
                                const OptixPipelineLinkOptions *pipelineLinkOptions,
                                const OptixProgramGroup *programGroups,
                                unsigned int numProgramGroups, char *logString,
                                size_t *logStringSize, OptixPipeline *pipeline);
/// Destroys a pipeline.
OptixResult optixPipelineDestroy(OptixPipeline pipeline);
/// Records the stack sizes (the CPU needs none) and the traversable graph depth.
OptixResult optixPipelineSetStackSize(OptixPipeline pipeline,
                                      unsigned int directCallableStackSizeFromTraversal,
                                      unsigned int directCallableStackSizeFromState,
                                      unsigned int continuationStackSize,
                                      unsigned int maxTraversableGraphDepth);
/// Writes the 32-byte SBT record header of a program group.
OptixResult optixSbtRecordPackHeader(OptixProgramGroup programGroup,
                                     void *sbtRecordHeaderHostPointer);
/// Sizes of the output, temp and temp-update buffers of a build. The output
/// size bounds the structure from above; the size a build emits as
/// OPTIX_PROPERTY_TYPE_COMPACTED_SIZE is its real size (the buffer record,
/// the stand-in's copy of the inputs and the memory Embree allocated, as
/// Embree's memory monitor counts it). The CPU needs no temp memory: both
/// temp sizes are 0 and builds accept a null temp buffer.
OptixResult optixAccelComputeMemoryUsage(OptixDeviceContext context,
                                         const OptixAccelBuildOptions *accelOptions,
                                         const OptixBuildInput *buildInputs,
                                         unsigned int numBuildInputs,
                                         OptixAccelBufferSizes *bufferSizes);
/// Builds a structure into `outputBuffer` (replacing one that lived there),
/// copying the inputs in; or, with OPTIX_BUILD_OPERATION_UPDATE, refits the
/// structure of `outputBuffer` (built with ALLOW_UPDATE) from inputs of the
/// same shape. Waits for queued Dr.Jit work first and never overlaps a trace.
OptixResult optixAccelBuild(OptixDeviceContext context, CUstream stream,
                            const OptixAccelBuildOptions *accelOptions,
                            const OptixBuildInput *buildInputs, unsigned int numBuildInputs,
                            CUdeviceptr tempBuffer, size_t tempBufferSizeInBytes,
                            CUdeviceptr outputBuffer, size_t outputBufferSizeInBytes,
                            OptixTraversableHandle *outputHandle,
                            const OptixAccelEmitDesc *emittedProperties,
                            unsigned int numEmittedProperties);
/// Moves a built structure into a buffer of its compacted size; the old handle becomes invalid.
OptixResult optixAccelCompact(OptixDeviceContext context, CUstream stream,
                              OptixTraversableHandle inputHandle, CUdeviceptr outputBuffer,
                              size_t outputBufferSizeInBytes,
                              OptixTraversableHandle *outputHandle);
/// Runs the raygen record's program over width x height x depth launch indices.
OptixResult optixLaunch(OptixPipeline pipeline, CUstream stream, CUdeviceptr pipelineParams,
                        size_t pipelineParamsSize, const OptixShaderBindingTable *sbt,
                        unsigned int width, unsigned int height, unsigned int depth);

} // namespace optix_cpu

/// Name of a result code.
const char *optixGetErrorName(OptixResult result);
/// Text of a result code.
const char *optixGetErrorString(OptixResult result);

// --- Additions of the CPU build ----------------------------------------------

/// A device program: an ordinary function run by the stand-in, registered
/// under its OptiX entry name ("__raygen__...", "__closesthit__...",
/// "__anyhit__...", "__miss__...", "__intersection__...").
using DeviceFunction = void (*)();

struct DeviceProgram {
    const char *entry;
    DeviceFunction function;
};

/// A table of device programs found by `optixModuleCreate` through its
/// identity text (the text a pipeline configuration gives in place of PTX).
struct DeviceProgramModule {
    std::string_view identity;
    std::span<const DeviceProgram> programs;
};

/// Makes `module` known to `optixModuleCreate`. Registering the same object
/// again does nothing; another object under a registered identity throws
/// std::invalid_argument. The module must outlive the process's OptiX use.
void register_device_program_module(const DeviceProgramModule &module);

/// The process's OptiX device context (created on first use), the CPU
/// build's counterpart of Dr.Jit's OptiX context.
OptixDeviceContext optix_cpu_context();

/// Address of the OptiX entry point `name` (for example "optixLaunch"), or
/// null for a name the stand-in does not provide.
void *optix_cpu_lookup(const char *name);

/// Sentence describing the calling thread's last failed OptiX call, or "".
const char *optix_last_error_detail();

/// Largest coordinate magnitude the stand-in traces. Rays with a coordinate
/// beyond it, in world space or in the space of an instance, are traced as
/// misses. (Embree's own limit is 1.844e18; the margin covers the rounding
/// of instance transforms.)
inline constexpr float kTraceableCoordinate = 1e18f;

/// Releases the acceleration structure whose record lives in `outputBuffer`.
/// OptiX structures are plain device memory that the owner frees; on the CPU
/// they own Embree objects, so owners call this before freeing the output
/// buffer of a build or compaction. Its traversable handle becomes invalid;
/// an IAS that instances the structure keeps it alive. A buffer that holds no
/// live structure (never built, already released, or moved by compaction) is
/// ignored.
void optix_accel_release(CUdeviceptr outputBuffer);

} // namespace mivo
