// OptiX stand-in: device context, program modules, program groups, pipelines,
// SBT headers, result texts and the entry-point lookup.
#include "platform/optix_cpu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

// Holds nothing: a context handle is valid only if it equals the address of the one static object
// that optix_cpu_context returns.
struct mivo::OptixDeviceContext_t {};

// Points at a registered program module without owning it, so destroying the handle deletes only
// this wrapper and never the module.
struct mivo::OptixModule_t {
    const DeviceProgramModule *programs;
};

// Keeps the group's resolved programs by value, so packing an SBT header needs no module lookup
// and still works after the modules are destroyed.
struct mivo::OptixProgramGroup_t {
    optix_cpu::GroupPrograms programs;
};

// Keeps the checked options and the sorted program list that launches read.
struct mivo::OptixPipeline_t {
    optix_cpu::Pipeline pipeline;
};

namespace mivo {

namespace optix_cpu {

namespace {

// Holds the detail text of the calling thread's last failed call. Every entry point here that
// returns an OptixResult clears it first, so after a success it is empty.
thread_local std::string last_error;

/// Live objects of one kind, so that stale or foreign handles are refused
/// instead of being dereferenced.
template <typename T> class LiveSet {
public:
    // Takes ownership by releasing the object into the set. The raw pointer it returns is the
    // handle given to callers.
    T *add(std::unique_ptr<T> object) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return *m_objects.insert(object.release()).first;
    }
    // The const_cast is needed only because the set's key type is a non-const pointer. Null is
    // never a member.
    bool contains(const T *object) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return object && m_objects.count(const_cast<T *>(object)) != 0;
    }
    // Erases under the lock and deletes outside it. A null, unknown or already destroyed handle
    // returns false, so a second destroy of one handle reports an error instead of deleting twice.
    bool destroy(T *object) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!object || m_objects.erase(object) == 0)
                return false;
        }
        delete object;
        return true;
    }

private:
    // Mutable so that the const contains() can lock it.
    mutable std::mutex m_mutex;
    std::unordered_set<T *> m_objects;
};

// Heap-allocated so that they outlive static destructors of their users.
LiveSet<OptixModule_t> &modules() { static auto *s = new LiveSet<OptixModule_t>(); return *s; }
// Each handle kind has its own set, so a program-group handle passed where a pipeline is expected
// is refused.
LiveSet<OptixProgramGroup_t> &groups() {
    static auto *s = new LiveSet<OptixProgramGroup_t>();
    return *s;
}
LiveSet<OptixPipeline_t> &pipelines() {
    static auto *s = new LiveSet<OptixPipeline_t>();
    return *s;
}

// Maps a module identity to the registered module's address. The transparent std::less<> lets
// find() take a string_view without building a std::string.
struct ModuleRegistry {
    std::mutex mutex;
    std::map<std::string, const DeviceProgramModule *, std::less<>> modules;
};

// Allocated once and never freed, like the live sets.
ModuleRegistry &module_registry() {
    static auto *r = new ModuleRegistry();
    return *r;
}

// Returns null when no module of that identity is registered.
const DeviceProgramModule *find_module(std::string_view identity) {
    ModuleRegistry &r = module_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.modules.find(identity);
    return it == r.modules.end() ? nullptr : it->second;
}

// Only the single static context passes; null and every other pointer fail.
bool valid_context(OptixDeviceContext context) { return context && context == optix_cpu_context(); }

/// Prefix that OptiX requires of an entry of each program kind.
const char *entry_prefix(ProgramKind kind) {
    switch (kind) {
        case ProgramKind::Raygen: return "__raygen__";
        case ProgramKind::Miss: return "__miss__";
        case ProgramKind::ClosestHit: return "__closesthit__";
        case ProgramKind::AnyHit: return "__anyhit__";
        case ProgramKind::Intersection: return "__intersection__";
        default: return "";
    }
}

/// Looks up one entry of a program group description. A null name leaves the
/// program out; a named entry needs a live module that holds it.
OptixResult find_program(OptixModule module, const char *entry, ProgramKind kind,
                         DeviceFunction &out) {
    // Cleared first, so a left-out entry and every failure leave the slot null, and later code
    // reads null as "no program".
    out = nullptr;
    if (!entry)
        return OPTIX_SUCCESS;
    // Checked before the handle is dereferenced, so a destroyed or foreign module is refused.
    if (!modules().contains(module))
        return fail(OPTIX_ERROR_INVALID_VALUE,
                    std::string("entry \"") + entry + "\" names no live module.");
    // substr clamps to the name's length, so a name shorter than the prefix compares unequal. For
    // example, "__miss__sky" with ProgramKind::Miss passes, and the full name, prefix included, is
    // then looked up.
    std::string_view name(entry), prefix(entry_prefix(kind));
    if (name.substr(0, prefix.size()) != prefix)
        return fail(OPTIX_ERROR_INVALID_VALUE, std::string("entry \"") + entry +
                                                   "\" does not start with \"" +
                                                   std::string(prefix) + "\".");
    // Linear search by the full entry name; the first program with that name wins.
    for (const DeviceProgram &p : module->programs->programs)
        if (name == p.entry) {
            out = p.function;
            return OPTIX_SUCCESS;
        }
    return fail(OPTIX_ERROR_INVALID_VALUE,
                std::string("module \"") + std::string(module->programs->identity) +
                    "\" has no entry \"" + entry + "\".");
}

// Raygen and miss groups fill slot 0; hit groups fill the closest-hit, any-hit and intersection
// slots. The first failing lookup stops the description and leaves the later slots null.
OptixResult describe_group(const OptixProgramGroupDesc &desc, GroupPrograms &out) {
    // Value-initialises the function array, so unused slots stay null.
    out = GroupPrograms{ desc.kind, {} };
    switch (desc.kind) {
        case OPTIX_PROGRAM_GROUP_KIND_RAYGEN:
            return find_program(desc.raygen.module, desc.raygen.entryFunctionName,
                                ProgramKind::Raygen, out.function[0]);
        case OPTIX_PROGRAM_GROUP_KIND_MISS:
            return find_program(desc.miss.module, desc.miss.entryFunctionName, ProgramKind::Miss,
                                out.function[0]);
        case OPTIX_PROGRAM_GROUP_KIND_HITGROUP: {
            const OptixProgramGroupHitgroup &h = desc.hitgroup;
            // Each later lookup runs only while the earlier ones succeeded, so the error text
            // names the first bad entry.
            OptixResult r = find_program(h.moduleCH, h.entryFunctionNameCH,
                                         ProgramKind::ClosestHit, out.function[kClosestHit]);
            if (r == OPTIX_SUCCESS)
                r = find_program(h.moduleAH, h.entryFunctionNameAH, ProgramKind::AnyHit,
                                 out.function[kAnyHit]);
            if (r == OPTIX_SUCCESS)
                r = find_program(h.moduleIS, h.entryFunctionNameIS, ProgramKind::Intersection,
                                 out.function[kIntersection]);
            return r;
        }
        // Every other group kind is refused before any program is looked up.
        default:
            return fail(OPTIX_ERROR_NOT_SUPPORTED,
                        "only raygen, miss and hit-group program groups exist on the CPU.");
    }
}

/// Writes `text` into an OptiX log buffer, truncated, and reports its size.
void write_log(char *log, size_t *log_size, std::string_view text) {
    // Without a size pointer nothing is written. Otherwise at most *log_size - 1 bytes are copied
    // and terminated, and *log_size becomes the full length plus one, so a caller can learn the
    // size it needs. Example: text "abc" with *log_size 2 writes "a" and sets *log_size to 4.
    if (!log_size)
        return;
    if (log && *log_size > 0) {
        size_t n = std::min(text.size(), *log_size - 1);
        std::memcpy(log, text.data(), n);
        log[n] = '\0';
    }
    *log_size = text.size() + 1;
}

/// Logs the last error of a failed call into the call's log buffer.
OptixResult logged(OptixResult result, char *log, size_t *log_size) {
    // A success writes an empty log. A failure writes the detail that fail() stored on this
    // thread.
    write_log(log, log_size, result == OPTIX_SUCCESS ? "" : last_error);
    return result;
}

} // namespace

// Returns its result unchanged, so callers can write `return fail(...)` and set the detail and the
// code in one step.
OptixResult fail(OptixResult result, std::string detail) {
    last_error = std::move(detail);
    return result;
}

void clear_error() { last_error.clear(); }

// Returns null for any handle the pipeline set does not hold. The pointer stays valid only until
// that pipeline is destroyed.
const Pipeline *live_pipeline(OptixPipeline handle) {
    return pipelines().contains(handle) ? &handle->pipeline : nullptr;
}

} // namespace optix_cpu

using namespace optix_cpu;

// The registry stores the module's address, not a copy. Registering the same object again does
// nothing, and a different object under an identity already taken throws.
void register_device_program_module(const DeviceProgramModule &module) {
    ModuleRegistry &r = module_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto [it, inserted] = r.modules.try_emplace(std::string(module.identity), &module);
    if (!inserted && it->second != &module)
        throw std::invalid_argument("register_device_program_module(): a module \"" +
                                    std::string(module.identity) + "\" is already registered.");
}

// A function-local static, so every thread gets the same address.
OptixDeviceContext optix_cpu_context() {
    static OptixDeviceContext_t context;
    return &context;
}

// The text belongs to the calling thread and stays valid until that thread's next call that clears
// or sets it.
const char *optix_last_error_detail() { return last_error.c_str(); }

namespace optix_cpu {

// Every property is a 4-byte unsigned value, so the size must match exactly. memcpy writes it
// whatever the alignment of `value`.
OptixResult optixDeviceContextGetProperty(OptixDeviceContext context,
                                          OptixDeviceProperty property, void *value,
                                          size_t sizeInBytes) {
    clear_error();
    if (!valid_context(context))
        return fail(OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "invalid device context.");
    if (!value || sizeInBytes != sizeof(unsigned int))
        return fail(OPTIX_ERROR_INVALID_VALUE, "device properties are 4-byte values.");
    unsigned int result;
    switch (property) {
        // 31 is also the bound that optixPipelineCreate puts on maxTraceDepth; 2 is the bound that
        // optixPipelineSetStackSize puts on the graph depth. The 8 mask bits match the ray mask
        // that is cut to 0xFF at traversal.
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH: result = 31; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH: result = 2; break;
        case OPTIX_DEVICE_PROPERTY_RTCORE_VERSION: result = 0; break; // no RT cores
        case OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK: result = 8; break;
        default: return fail(OPTIX_ERROR_INVALID_VALUE, "unknown device property.");
    }
    std::memcpy(value, &result, sizeof(result));
    return OPTIX_SUCCESS;
}

// `input` is not compiled. It is a module identity of exactly inputSize bytes, with no terminator
// needed, looked up among the registered modules; the module compile options are ignored. Example:
// input "shapes" with size 6 looks up "shapes".
OptixResult optixModuleCreate(OptixDeviceContext context, const OptixModuleCompileOptions *,
                              const OptixPipelineCompileOptions *pipelineCompileOptions,
                              const char *input, size_t inputSize, char *logString,
                              size_t *logStringSize, OptixModule *module) {
    clear_error();
    OptixResult result = OPTIX_SUCCESS;
    if (!valid_context(context))
        result = fail(OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "invalid device context.");
    else if (!module || !pipelineCompileOptions || (!input && inputSize))
        result = fail(OPTIX_ERROR_INVALID_VALUE, "optixModuleCreate(): null argument.");
    else if (const DeviceProgramModule *programs =
                 find_module(std::string_view(input ? input : "", inputSize)))
        *module = modules().add(std::make_unique<OptixModule_t>(OptixModule_t{ programs }));
    else
        result = fail(OPTIX_ERROR_INVALID_VALUE,
                      "no device program module \"" + std::string(input, inputSize) +
                          "\" is registered.");
    // Every path ends here, so the log buffer always reflects the outcome.
    return logged(result, logString, logStringSize);
}

// Program groups already made from the module keep working, because describe_group copied the
// function pointers.
OptixResult optixModuleDestroy(OptixModule module) {
    clear_error();
    return modules().destroy(module) ? OPTIX_SUCCESS
                                     : fail(OPTIX_ERROR_INVALID_VALUE, "unknown module.");
}

OptixResult optixProgramGroupCreate(OptixDeviceContext context,
                                    const OptixProgramGroupDesc *programDescriptions,
                                    unsigned int numProgramGroups,
                                    const OptixProgramGroupOptions *, char *logString,
                                    size_t *logStringSize, OptixProgramGroup *programGroups) {
    clear_error();
    if (!valid_context(context))
        return logged(fail(OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "invalid device context."),
                      logString, logStringSize);
    // With zero groups a null description array is allowed, and nothing is created.
    if (!programGroups || (numProgramGroups && !programDescriptions))
        return logged(fail(OPTIX_ERROR_INVALID_VALUE, "optixProgramGroupCreate(): null argument."),
                      logString, logStringSize);
    // Describe every group first, so that a failure creates none.
    std::vector<GroupPrograms> described(numProgramGroups);
    for (unsigned int i = 0; i < numProgramGroups; ++i)
        if (OptixResult r = describe_group(programDescriptions[i], described[i]); r != OPTIX_SUCCESS)
            return logged(r, logString, logStringSize);
    // Runs only after all descriptions succeeded and does nothing but allocate, so a failed call
    // leaves `programGroups` untouched.
    for (unsigned int i = 0; i < numProgramGroups; ++i)
        programGroups[i] =
            groups().add(std::make_unique<OptixProgramGroup_t>(OptixProgramGroup_t{ described[i] }));
    return logged(OPTIX_SUCCESS, logString, logStringSize);
}

// Pipelines that linked this group keep its programs, because optixPipelineCreate copied the
// function pointers.
OptixResult optixProgramGroupDestroy(OptixProgramGroup programGroup) {
    clear_error();
    return groups().destroy(programGroup)
               ? OPTIX_SUCCESS
               : fail(OPTIX_ERROR_INVALID_VALUE, "unknown program group.");
}

OptixResult optixPipelineCreate(OptixDeviceContext context,
                                const OptixPipelineCompileOptions *pipelineCompileOptions,
                                const OptixPipelineLinkOptions *pipelineLinkOptions,
                                const OptixProgramGroup *programGroups,
                                unsigned int numProgramGroups, char *logString,
                                size_t *logStringSize, OptixPipeline *pipeline) {
    clear_error();
    auto finish = [&](OptixResult r) { return logged(r, logString, logStringSize); };
    if (!valid_context(context))
        return finish(fail(OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "invalid device context."));
    if (!pipelineCompileOptions || !pipelineLinkOptions || !pipeline ||
        (numProgramGroups && !programGroups))
        return finish(fail(OPTIX_ERROR_INVALID_VALUE, "optixPipelineCreate(): null argument."));
    const OptixPipelineCompileOptions &o = *pipelineCompileOptions;
    // Traces later check their payload count against this number, and attribute reads and reports
    // check against numAttributeValues.
    if (o.numPayloadValues < 0 || o.numPayloadValues > 32)
        return finish(fail(OPTIX_ERROR_INVALID_VALUE, "numPayloadValues must be in 0..32."));
    if (o.numAttributeValues < 0 || o.numAttributeValues > 8)
        return finish(fail(OPTIX_ERROR_INVALID_VALUE, "numAttributeValues must be in 0..8."));
    // Capped at 31, the size of each thread's frame stack in the traversal code and the limit that
    // optixDeviceContextGetProperty reports.
    if (pipelineLinkOptions->maxTraceDepth > 31)
        return finish(fail(OPTIX_ERROR_INVALID_VALUE, "maxTraceDepth must be at most 31."));
    if (o.usesMotionBlur)
        return finish(fail(OPTIX_ERROR_NOT_SUPPORTED, "motion blur is not supported."));

    // Built in a unique_ptr, so an early return in the loop below frees it.
    auto p = std::make_unique<OptixPipeline_t>();
    p->pipeline.options = o;
    p->pipeline.options.pipelineLaunchParamsVariableName = nullptr; // not kept: caller's text
    p->pipeline.max_trace_depth = pipelineLinkOptions->maxTraceDepth;
    // Collects every non-null program of every group; duplicates are kept. One unknown group fails
    // the whole call.
    for (unsigned int i = 0; i < numProgramGroups; ++i) {
        if (!groups().contains(programGroups[i]))
            return finish(fail(OPTIX_ERROR_INVALID_VALUE, "unknown program group."));
        for (DeviceFunction f : programGroups[i]->programs.function)
            if (f)
                p->pipeline.programs.push_back(f);
    }
    // Sorted by address with the same comparison that resolve_record uses for its binary search;
    // the two orders must match.
    std::sort(p->pipeline.programs.begin(), p->pipeline.programs.end(),
              [](DeviceFunction a, DeviceFunction b) {
                  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
              });
    *pipeline = pipelines().add(std::move(p));
    return finish(OPTIX_SUCCESS);
}

OptixResult optixPipelineDestroy(OptixPipeline pipeline) {
    clear_error();
    return pipelines().destroy(pipeline) ? OPTIX_SUCCESS
                                         : fail(OPTIX_ERROR_INVALID_VALUE, "unknown pipeline.");
}

// The stack sizes are ignored. Only the graph depth is kept, and an IAS needs 2 at trace time.
OptixResult optixPipelineSetStackSize(OptixPipeline pipeline, unsigned int, unsigned int,
                                      unsigned int, unsigned int maxTraversableGraphDepth) {
    clear_error();
    if (!pipelines().contains(pipeline))
        return fail(OPTIX_ERROR_INVALID_VALUE, "unknown pipeline.");
    if (maxTraversableGraphDepth < 1 || maxTraversableGraphDepth > 2)
        return fail(OPTIX_ERROR_INVALID_VALUE, "maxTraversableGraphDepth must be 1 or 2.");
    pipeline->pipeline.max_graph_depth = maxTraversableGraphDepth;
    return OPTIX_SUCCESS;
}

// Writes a tagged header holding the group's kind and programs. At launch, resolve_record reads
// the header back from the record and checks the tag and the kind.
OptixResult optixSbtRecordPackHeader(OptixProgramGroup programGroup,
                                     void *sbtRecordHeaderHostPointer) {
    clear_error();
    if (!groups().contains(programGroup))
        return fail(OPTIX_ERROR_INVALID_VALUE, "unknown program group.");
    if (!sbtRecordHeaderHostPointer)
        return fail(OPTIX_ERROR_INVALID_VALUE, "optixSbtRecordPackHeader(): null header.");
    SbtHeader header{ kSbtHeaderTag, (uint32_t) programGroup->programs.kind,
                      programGroup->programs.function };
    std::memcpy(sbtRecordHeaderHostPointer, &header, sizeof(header));
    return OPTIX_SUCCESS;
}

} // namespace optix_cpu

// Each case returns the enumerator's own spelling through # stringizing.
const char *optixGetErrorName(OptixResult result) {
    switch (result) {
#define MIVO_OPTIX_RESULT_NAME(code) case code: return #code;
        MIVO_OPTIX_RESULT_NAME(OPTIX_SUCCESS)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_INVALID_VALUE)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_HOST_OUT_OF_MEMORY)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_INVALID_OPERATION)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_LAUNCH_FAILURE)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_INVALID_DEVICE_CONTEXT)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_INVALID_PAYLOAD_ACCESS)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_INVALID_FUNCTION_USE)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_PIPELINE_LINK_ERROR)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_NOT_SUPPORTED)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_UNSUPPORTED_ABI_VERSION)
        MIVO_OPTIX_RESULT_NAME(OPTIX_ERROR_INTERNAL_ERROR)
#undef MIVO_OPTIX_RESULT_NAME
    }
    // Reached for values that no case lists.
    return "Unknown OptixResult code";
}

const char *optixGetErrorString(OptixResult result) {
    switch (result) {
        case OPTIX_SUCCESS: return "Success";
        case OPTIX_ERROR_INVALID_VALUE: return "Invalid value";
        case OPTIX_ERROR_HOST_OUT_OF_MEMORY: return "Host is out of memory";
        case OPTIX_ERROR_INVALID_OPERATION: return "Invalid operation";
        case OPTIX_ERROR_LAUNCH_FAILURE: return "Launch failure";
        case OPTIX_ERROR_INVALID_DEVICE_CONTEXT: return "Invalid device context";
        case OPTIX_ERROR_INVALID_PAYLOAD_ACCESS: return "Invalid payload access";
        case OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS: return "Invalid attribute access";
        case OPTIX_ERROR_INVALID_FUNCTION_USE: return "Invalid function use";
        case OPTIX_ERROR_PIPELINE_LINK_ERROR: return "Pipeline link error";
        case OPTIX_ERROR_NOT_SUPPORTED: return "Not supported";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "Unsupported ABI version";
        case OPTIX_ERROR_INTERNAL_ERROR: return "Internal error";
    }
    return "Unknown OptixResult code";
}

// The table is built from MIVO_OPTIX_ENTRY_POINTS, so each name is the spelling of an optix_cpu
// function. The lookup is an exact strcmp match, and a null or unknown name gives null.
void *optix_cpu_lookup(const char *name) {
    struct Entry {
        const char *name;
        void *address;
    };
    // Static, so the table is built on the first call only.
    static const Entry entries[] = {
#define MIVO_OPTIX_ENTRY(fn) { #fn, reinterpret_cast<void *>(&optix_cpu::fn) },
        MIVO_OPTIX_ENTRY_POINTS(MIVO_OPTIX_ENTRY)
#undef MIVO_OPTIX_ENTRY
    };
    if (!name)
        return nullptr;
    for (const Entry &e : entries)
        if (std::strcmp(e.name, name) == 0)
            return e.address;
    return nullptr;
}

} // namespace mivo
