// Launch pipeline configurations of the library's device-program modules:
// one factory `<slot>_pipeline_config` per pipeline slot (the list in
// mivo/pipeline_slots.h: the slot's module with its one raygen entry), and the
// two configurations no slot holds.
#pragma once

#include "launch/optix_pipeline.h"

#include <mivo/pipeline_slots.h>

namespace mivo {

#define MIVO_DECLARE_SLOT_CONFIG(slot, module, raygen) OptixPipelineConfig slot##_pipeline_config();
MIVO_PIPELINE_SLOTS(MIVO_DECLARE_SLOT_CONFIG)
#undef MIVO_DECLARE_SLOT_CONFIG

// Diffraction accumulation with its three plain entries (order 1, chain, coherent).
OptixPipelineConfig diffraction_accumulation_pipeline_config();
// Diffraction paths, unsplit order 1.
OptixPipelineConfig diffraction_paths_primary_pipeline_config();

} // namespace mivo
