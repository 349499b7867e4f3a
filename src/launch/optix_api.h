// The lowest layer of every OptiX use: the process-wide OptiX entry-point
// table, the check of OptiX results, program-group and SBT-record helpers, and
// a diagnostic query of the OptiX runtime. The table is filled from the CPU
// stand-in (platform/optix.h) by `init_optix_api`.
#pragma once

#include "platform/optix.h"

#include <string>

namespace mivo {

// The OptiX entry-point table: process-wide pointers with unmangled names,
// each named and typed like the OptiX function it holds; null until the first
// `init_optix_api`. Every OptiX call of the library goes through them.
#define MIVO_OPTIX_DECLARE_ENTRY(fn) extern "C" decltype(&optix_cpu::fn) fn;
MIVO_OPTIX_ENTRY_POINTS(MIVO_OPTIX_DECLARE_ENTRY)
#undef MIVO_OPTIX_DECLARE_ENTRY

/// Throws std::runtime_error "OptiX error in <label>" for a non-zero result.
/// The CPU build appends ": " and the stand-in's description of the failure
/// (which OptiX would only put into a log that is not read), when it has one.
void check_optix(int result, const char *label);

/// The check of acceleration-structure calls, which reports where it failed:
/// throws "OptiX error in <call> (<result name>) at <source>:<line>" plus the
/// stand-in's description of the failure, for a non-zero result.
void check_optix_at(int result, const char *call, const char *source, int line);

/// A host pointer as the device address the OptiX entry points take.
inline CUdeviceptr device_address(const void *p) { return (CUdeviceptr) (uintptr_t) p; }

/// One raygen program group for `entry` of `module`.
OptixProgramGroup make_raygen_group(OptixDeviceContext context, OptixModule module,
                                    const char *entry);
/// One miss program group for `entry` of `module`.
OptixProgramGroup make_miss_group(OptixDeviceContext context, OptixModule module,
                                  const char *entry);
/// One hit group; each name may be null, which leaves that program out.
OptixProgramGroup make_hitgroup(OptixDeviceContext context, OptixModule module,
                                const char *closesthit, const char *anyhit,
                                const char *intersection);
/// Device address of a new 32-byte SBT record holding `group`'s header; the
/// caller frees it with jit_free.
void *make_sbt_record(OptixProgramGroup group);

struct OptixRuntimeInfo {
    int header_version = 0;
    int abi_version = 0;
    bool has_module_create = false;
    bool has_device_property = false;
    bool function_table_found = false;
    bool abi_supported = false;
    int query_result = 0;
    int rtcore_version = -1;
    std::string library_path;
};

/// Diagnostic: what the OptiX runtime provides (never throws for a missing
/// library or symbol).
OptixRuntimeInfo query_optix_runtime_info();

/// Makes every device-program module of the library known to the OptiX
/// stand-in (once per process). The program layer owns the modules and
/// defines this (programs/program_modules.cpp); `init_optix_api` calls it.
void register_device_program_modules();

} // namespace mivo

/// Makes sure the OptiX device context exists (`optix_cpu_context`) and fills
/// the entry-point table by name (`optix_cpu_lookup`), in table order, on
/// every call (no flag of its own). Also makes the library's device-program
/// modules known to the stand-in. Called by every creator of OptiX objects.
void init_optix_api();
