// Launch pipeline configurations of the library's device-program modules:
// one factory per raygen program and one base per module. Every derived
// factory takes its module's base and keeps only its own raygen entry.
#pragma once

#include "launch/optix_pipeline.h"

namespace mivo {

// Reflection tracing (base).
OptixPipelineConfig reflection_trace_pipeline_config();
// Reflection EPC.
OptixPipelineConfig reflection_epc_pipeline_config(); // base
OptixPipelineConfig reflection_epc_direct_pipeline_config();
OptixPipelineConfig reflection_epc_direct_primary_pipeline_config();
// Reflection accumulation (base).
OptixPipelineConfig reflection_accumulation_pipeline_config();
// Diffraction accumulation.
OptixPipelineConfig diffraction_accumulation_pipeline_config(); // base, three entries
OptixPipelineConfig diffraction_order1_accumulation_pipeline_config();
OptixPipelineConfig diffraction_order1_accumulation_primary_pipeline_config();
OptixPipelineConfig diffraction_order1_accumulation_no_suffix_pipeline_config();
OptixPipelineConfig diffraction_order1_accumulation_no_suffix_primary_pipeline_config();
OptixPipelineConfig diffraction_order1_accumulation_suffix_pipeline_config();
OptixPipelineConfig diffraction_order1_accumulation_suffix_primary_pipeline_config();
OptixPipelineConfig diffraction_order1_source_visibility_primary_pipeline_config();
OptixPipelineConfig diffraction_order1_no_suffix_target_primary_pipeline_config();
OptixPipelineConfig diffraction_order1_suffix_first_visibility_primary_pipeline_config();
OptixPipelineConfig diffraction_order1_suffix_target_primary_pipeline_config();
OptixPipelineConfig diffraction_chain_accumulation_pipeline_config();
OptixPipelineConfig diffraction_chain_accumulation_primary_pipeline_config();
OptixPipelineConfig diffraction_coherent_accumulation_pipeline_config();
OptixPipelineConfig diffraction_coherent_accumulation_primary_pipeline_config();
// Diffraction paths.
OptixPipelineConfig diffraction_paths_pipeline_config(); // base
OptixPipelineConfig diffraction_paths_primary_pipeline_config();
OptixPipelineConfig diffraction_paths_source_visibility_primary_pipeline_config();
OptixPipelineConfig diffraction_paths_target_export_primary_pipeline_config();
// Segment visibility.
OptixPipelineConfig segment_visibility_pipeline_config(); // base
OptixPipelineConfig segment_pair_visibility_pipeline_config();
OptixPipelineConfig axial_edge_visibility_pipeline_config();
OptixPipelineConfig segment_chain_visibility_pipeline_config();

} // namespace mivo
