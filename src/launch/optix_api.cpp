/*
 * Fills and uses the process-wide OptiX entry-point table. Each pointer is defined null with C
 * linkage, and init_optix_api looks every one up by name after making sure the device context
 * exists and the program modules are registered. The check functions turn a failed result into
 * std::runtime_error, adding any detail available, and the group helpers build one program group
 * per call through a shared creator. make_sbt_record packs a group header into Dr.Jit memory, and
 * query_optix_runtime_info reports what the loaded runtime provides without throwing when parts
 * are absent.
 */
#include "launch/optix_api.h"

#include <mivo/audit.h>
#include <mivo/backend.h>

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace mivo {

extern "C" {
// Each expansion defines one table pointer, typed like its optix_cpu counterpart, which stays null
// until init_optix_api assigns it.
#define MIVO_OPTIX_DEFINE_ENTRY(fn) decltype(&optix_cpu::fn) fn = nullptr;
MIVO_OPTIX_ENTRY_POINTS(MIVO_OPTIX_DEFINE_ENTRY)
#undef MIVO_OPTIX_DEFINE_ENTRY
}

namespace {

// Reported as-is in OptixRuntimeInfo; the ABI value is also the one the function-table query asks
// about.
constexpr int kOptixHeaderVersion = 80100;
constexpr int kOptixAbiVersion = 93;
constexpr size_t kLogSize = 2048;

// Assigns whatever optix_cpu_lookup returns for `name`, cast to the entry's own pointer type.
template <typename Fn>
void look_up(Fn &entry, const char *name) {
    entry = reinterpret_cast<Fn>(optix_cpu_lookup(name));
}

OptixProgramGroup create_group(OptixDeviceContext context, const OptixProgramGroupDesc &desc,
                               const char *label) {
    OptixProgramGroupOptions options{};
    // The log buffer is handed to OptiX but never read afterwards; failures reach the caller only
    // through check_optix.
    char log[kLogSize];
    size_t log_size = sizeof(log);
    OptixProgramGroup group = nullptr;
    check_optix(optixProgramGroupCreate(context, &desc, 1, &options, log, &log_size, &group),
                label);
    return group;
}

/// A raygen or miss group: one entry of one module.
OptixProgramGroup create_single_group(OptixDeviceContext context, OptixProgramGroupKind kind,
                                      OptixModule module, const char *entry, const char *label) {
    OptixProgramGroupDesc desc{};
    desc.kind = kind;
    (kind == OPTIX_PROGRAM_GROUP_KIND_RAYGEN ? desc.raygen : desc.miss) = { module, entry };
    return create_group(context, desc, label);
}

} // namespace

void check_optix(int result, const char *label) {
    if (result == OPTIX_SUCCESS)
        return;
    std::string message = std::string("OptiX error in ") + label;
    // The detail is appended only when it is present and non-empty.
    if (const char *detail = optix_last_error_detail(); detail && *detail)
        message += std::string(": ") + detail;
    throw std::runtime_error(message);
}

void check_optix_at(int result, const char *call, const char *source, int line) {
    if (result == OPTIX_SUCCESS)
        return;
    std::string message = std::string("OptiX error in ") + call + " (" +
                          optixGetErrorName((OptixResult) result) + ") at " + source + ":" +
                          std::to_string(line);
    if (const char *detail = optix_last_error_detail(); detail && *detail)
        message += std::string(": ") + detail;
    throw std::runtime_error(message);
}

OptixProgramGroup make_raygen_group(OptixDeviceContext context, OptixModule module,
                                    const char *entry) {
    return create_single_group(context, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module, entry,
                               "optixProgramGroupCreate(raygen)");
}

OptixProgramGroup make_miss_group(OptixDeviceContext context, OptixModule module,
                                  const char *entry) {
    return create_single_group(context, OPTIX_PROGRAM_GROUP_KIND_MISS, module, entry,
                               "optixProgramGroupCreate(miss)");
}

OptixProgramGroup make_hitgroup(OptixDeviceContext context, OptixModule module,
                                const char *closesthit, const char *anyhit,
                                const char *intersection) {
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    // A program's module is set only when its entry name is given, so a null name leaves both of
    // its fields null.
    desc.hitgroup = { closesthit ? module : nullptr,   closesthit,
                      anyhit ? module : nullptr,       anyhit,
                      intersection ? module : nullptr, intersection };
    return create_group(context, desc, "optixProgramGroupCreate(hitgroup)");
}

void *make_sbt_record(OptixProgramGroup group) {
    unsigned char header[OPTIX_SBT_RECORD_HEADER_SIZE] = {};
    check_optix(optixSbtRecordPackHeader(group, header), "optixSbtRecordPackHeader");
    // Sized to exactly the header; the copy from the host buffer is synchronous and is counted in
    // the audit.
    void *record = jit_malloc(kBackend, sizeof(header));
    audit_jit_memcpy();
    jit_memcpy(kBackend, record, header, sizeof(header));
    return record;
}

OptixRuntimeInfo query_optix_runtime_info() {
    optix_cpu_context();
    init_optix_api();
    OptixRuntimeInfo info;
    info.header_version = kOptixHeaderVersion;
    info.abi_version = kOptixAbiVersion;
    info.has_module_create = optixModuleCreate != nullptr;
    info.has_device_property = optixDeviceContextGetProperty != nullptr;

    Dl_info where{};
    // Prefers the path of the file that actually supplied optixModuleCreate; without one, the
    // query loads the runtime library by its usual name.
    bool named = optixModuleCreate && dladdr(reinterpret_cast<void *>(optixModuleCreate), &where) &&
                 where.dli_fname;
    void *library = dlopen(named ? where.dli_fname : "libnvoptix.so.1", RTLD_LAZY);
    if (named)
        info.library_path = where.dli_fname;
    if (library) {
        using QueryFunctionTable =
            int (*)(int, unsigned int, void *, const void **, void *, size_t);
        auto query =
            reinterpret_cast<QueryFunctionTable>(dlsym(library, "optixQueryFunctionTable"));
        info.function_table_found = query != nullptr;
        if (query) {
            // Called with null outputs only to learn whether this ABI is accepted. Any result
            // other than the unsupported-ABI error, other failures included, counts as supported.
            info.query_result = query(kOptixAbiVersion, 0, nullptr, nullptr, nullptr, 0);
            info.abi_supported = info.query_result != OPTIX_ERROR_UNSUPPORTED_ABI_VERSION;
        }
    }
    unsigned int rtcore = 0;
    // rtcore_version stays -1 when the property entry is missing or the query fails.
    if (optixDeviceContextGetProperty &&
        optixDeviceContextGetProperty(optix_cpu_context(), OPTIX_DEVICE_PROPERTY_RTCORE_VERSION,
                                      &rtcore, sizeof(rtcore)) == OPTIX_SUCCESS)
        info.rtcore_version = (int) rtcore;
    // Balances the dlopen above.
    if (library)
        dlclose(library);
    return info;
}

} // namespace mivo

// Looks every entry up again on each call: first the context is created, then the modules are
// registered, then the lookups run.
void init_optix_api() {
    using namespace mivo;
    optix_cpu_context();
    register_device_program_modules();
#define MIVO_OPTIX_LOOK_UP(fn) look_up(fn, #fn);
    MIVO_OPTIX_ENTRY_POINTS(MIVO_OPTIX_LOOK_UP)
#undef MIVO_OPTIX_LOOK_UP
}
