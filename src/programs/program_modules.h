// The device-program modules of the library. Each module is a table of
// programs (platform/optix.h, DeviceProgramModule) known by the identity text
// of its row (launch/program_module_rows.h);
// pipeline configurations carry that text where OptiX takes PTX, so a
// configuration names its module and the pipeline cache keys keep their
// meaning. A module's programs land with the subsystem that launches them.
#pragma once

#include "launch/program_module_rows.h"
#include "platform/optix.h"

#include <span>
#include <string_view>

namespace mivo {

/// Programs of the segment-visibility module (programs/segment_visibility.cpp).
std::span<const DeviceProgram> segment_visibility_programs();
/// Programs of the reflection EPC module (programs/reflection_epc.cpp).
std::span<const DeviceProgram> reflection_epc_programs();
/// Programs of the edge-query module (programs/edge_queries.cpp).
std::span<const DeviceProgram> edge_query_programs();
/// Programs of the reflection-trace module (programs/reflection_trace.cpp).
std::span<const DeviceProgram> reflection_trace_programs();
/// Programs of the reflection-accumulation module (programs/reflection_accumulation.cpp).
std::span<const DeviceProgram> reflection_accumulation_programs();
/// Programs of the diffraction-accumulation module (programs/diffraction_accumulation.cpp).
std::span<const DeviceProgram> diffraction_accumulation_programs();
/// Programs of the diffraction-paths module (programs/diffraction_paths.cpp).
std::span<const DeviceProgram> diffraction_paths_programs();
/// Programs of the surfel trace module (programs/surfel_trace.cpp).
std::span<const DeviceProgram> surfel_trace_programs();

/// Every module of the library, in the order above.
std::span<const DeviceProgramModule> device_program_modules();

} // namespace mivo
