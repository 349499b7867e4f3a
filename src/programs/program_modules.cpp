// The table of device-program modules and its registration with the OptiX
// stand-in.
#include "programs/program_modules.h"

#include "launch/optix_api.h"

#include <mutex>

namespace mivo {

std::span<const DeviceProgramModule> device_program_modules() {
    // A module without programs yet fails at program-group creation, naming
    // the missing entry; each subsystem fills in its module's programs.
    static const DeviceProgramModule modules[] = {
        { kReflectionTraceModule, reflection_trace_programs() },
        { kReflectionEpcModule, reflection_epc_programs() },
        { kReflectionAccumulationModule, reflection_accumulation_programs() },
        { kDiffractionAccumulationModule, diffraction_accumulation_programs() },
        { kDiffractionPathsModule, diffraction_paths_programs() },
        { kSegmentVisibilityModule, segment_visibility_programs() },
        { kEdgeQueryModule, edge_query_programs() },
        { kSurfelTraceModule, surfel_trace_programs() },
    };
    return modules;
}

void register_device_program_modules() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const DeviceProgramModule &module : device_program_modules())
            register_device_program_module(module);
    });
}

} // namespace mivo
