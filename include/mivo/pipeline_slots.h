// The scene's launch-pipeline slots: one row per slot, in slot order, naming
// the slot, the row of the program module it runs
// (src/launch/program_module_rows.h) and its one raygen entry. The slot
// enumeration (scene.h), the slot storage and each slot's configuration
// factory `<slot>_pipeline_config` (src/launch/pipeline_configs.h) all come
// from this list.
#pragma once

// X(slot, module row, raygen entry)
#define MIVO_PIPELINE_SLOTS(X)                                                                     \
    X(reflection_trace, kReflectionTraceRow, "__raygen__reflection_trace")                         \
    X(reflection_accumulation, kReflectionAccumulationRow, "__raygen__reflection_accumulation")    \
    X(diffraction_order1_accumulation, kDiffractionAccumulationRow,                                \
      "__raygen__diffraction_order1_accumulation")                                                 \
    X(diffraction_order1_accumulation_primary, kDiffractionAccumulationRow,                        \
      "__raygen__diffraction_order1_accumulation_primary")                                         \
    X(diffraction_order1_accumulation_no_suffix, kDiffractionAccumulationRow,                      \
      "__raygen__diffraction_order1_accumulation_no_suffix")                                       \
    X(diffraction_order1_accumulation_no_suffix_primary, kDiffractionAccumulationRow,              \
      "__raygen__diffraction_order1_accumulation_no_suffix_primary")                               \
    X(diffraction_order1_accumulation_suffix, kDiffractionAccumulationRow,                         \
      "__raygen__diffraction_order1_accumulation_suffix")                                          \
    X(diffraction_order1_accumulation_suffix_primary, kDiffractionAccumulationRow,                 \
      "__raygen__diffraction_order1_accumulation_suffix_primary")                                  \
    X(diffraction_order1_source_visibility_primary, kDiffractionAccumulationRow,                   \
      "__raygen__diffraction_order1_source_visibility_primary")                                    \
    X(diffraction_order1_no_suffix_target_primary, kDiffractionAccumulationRow,                    \
      "__raygen__diffraction_order1_no_suffix_target_accumulation_primary")                        \
    X(diffraction_order1_suffix_first_visibility_primary, kDiffractionAccumulationRow,             \
      "__raygen__diffraction_order1_suffix_first_visibility_primary")                              \
    X(diffraction_order1_suffix_target_primary, kDiffractionAccumulationRow,                       \
      "__raygen__diffraction_order1_suffix_target_accumulation_primary")                           \
    X(diffraction_chain_accumulation, kDiffractionAccumulationRow,                                 \
      "__raygen__diffraction_chain_accumulation")                                                  \
    X(diffraction_chain_accumulation_primary, kDiffractionAccumulationRow,                         \
      "__raygen__diffraction_chain_accumulation_primary")                                          \
    X(diffraction_coherent_accumulation, kDiffractionAccumulationRow,                              \
      "__raygen__diffraction_order1_coherent_accumulation")                                        \
    X(diffraction_coherent_accumulation_primary, kDiffractionAccumulationRow,                      \
      "__raygen__diffraction_order1_coherent_accumulation_primary")                                \
    X(diffraction_paths_source_visibility_primary, kDiffractionPathsRow,                           \
      "__raygen__diffraction_paths_order1_source_visibility_primary")                              \
    X(diffraction_paths_target_export_primary, kDiffractionPathsRow,                               \
      "__raygen__diffraction_paths_order1_target_export_primary")                                  \
    X(diffraction_paths, kDiffractionPathsRow, "__raygen__diffraction_paths_order1")               \
    X(reflection_epc, kReflectionEpcRow, "__raygen__reflection_epc")                               \
    X(reflection_epc_direct, kReflectionEpcRow, "__raygen__reflection_epc_direct")                 \
    X(reflection_epc_direct_primary, kReflectionEpcRow, "__raygen__reflection_epc_direct_primary") \
    X(segment_visibility, kSegmentVisibilityRow, "__raygen__segment_visibility")                   \
    X(segment_pair_visibility, kSegmentVisibilityRow, "__raygen__segment_pair_visibility")         \
    X(axial_edge_visibility, kSegmentVisibilityRow, "__raygen__axial_edge_visibility")             \
    X(segment_chain_visibility, kSegmentVisibilityRow, "__raygen__segment_chain_visibility")
