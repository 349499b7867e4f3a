#include "launch/pipeline_configs.h"

#include "programs/program_modules.h"

namespace mivo {

namespace {

/// One module's programs and sizes, as its base configuration uses them.
struct ModuleConfig {
    const char *identity;
    size_t identity_size;
    const char *miss;
    const char *closesthit;
    const char *anyhit;
    int payload_count;
    size_t params_size;
};

template <size_t N> constexpr size_t text_size(const char (&)[N]) { return N - 1; }

#define MIVO_MODULE(identity, stem, anyhit, payloads, params)                               \
    ModuleConfig {                                                                           \
        identity, text_size(identity), "__miss__" stem, "__closesthit__" stem, anyhit,       \
            payloads, params                                                                 \
    }

constexpr ModuleConfig kReflectionTrace =
    MIVO_MODULE(kReflectionTraceModule, "reflection", nullptr, 6, 408);
constexpr ModuleConfig kReflectionEpc = MIVO_MODULE(
    kReflectionEpcModule, "reflection_epc", "__anyhit__reflection_epc", 6, 488);
constexpr ModuleConfig kReflectionAccumulation = MIVO_MODULE(
    kReflectionAccumulationModule, "reflection_accumulation", nullptr, 6, 616);
constexpr ModuleConfig kDiffractionAccumulation = MIVO_MODULE(
    kDiffractionAccumulationModule, "diffraction_accumulation", nullptr, 4, 1712);
constexpr ModuleConfig kDiffractionPaths =
    MIVO_MODULE(kDiffractionPathsModule, "diffraction_paths", nullptr, 4, 552);
constexpr ModuleConfig kSegmentVisibility = MIVO_MODULE(
    kSegmentVisibilityModule, "segment_visibility", "__anyhit__segment_visibility", 3, 304);

#undef MIVO_MODULE

OptixPipelineConfig make_config(const ModuleConfig &m, std::vector<const char *> raygens) {
    OptixPipelineConfig config;
    config.ptx = m.identity;
    config.ptx_size = m.identity_size;
    config.raygen_entries = std::move(raygens);
    config.miss_entry = m.miss;
    config.closesthit_entry = m.closesthit;
    config.anyhit_entry = m.anyhit;
    config.payload_count = m.payload_count;
    config.params_size = m.params_size;
    return config;
}

/// A derived configuration: the module's base with `raygen` as its only entry.
OptixPipelineConfig derived(OptixPipelineConfig (*base)(), const char *raygen) {
    OptixPipelineConfig config = base();
    config.raygen_entries = { raygen };
    return config;
}

} // namespace

OptixPipelineConfig reflection_trace_pipeline_config() {
    return make_config(kReflectionTrace, { "__raygen__reflection_trace" });
}
OptixPipelineConfig reflection_epc_pipeline_config() {
    return make_config(kReflectionEpc, { "__raygen__reflection_epc" });
}
OptixPipelineConfig reflection_accumulation_pipeline_config() {
    return make_config(kReflectionAccumulation, { "__raygen__reflection_accumulation" });
}
OptixPipelineConfig diffraction_accumulation_pipeline_config() {
    return make_config(kDiffractionAccumulation,
                       { "__raygen__diffraction_order1_accumulation",
                         "__raygen__diffraction_chain_accumulation",
                         "__raygen__diffraction_order1_coherent_accumulation" });
}
OptixPipelineConfig diffraction_paths_pipeline_config() {
    return make_config(kDiffractionPaths, { "__raygen__diffraction_paths_order1" });
}
OptixPipelineConfig segment_visibility_pipeline_config() {
    return make_config(kSegmentVisibility, { "__raygen__segment_visibility" });
}

// Derived configurations: (factory, base, raygen entry).
#define MIVO_DERIVED_CONFIGS(X)                                                              \
    X(reflection_epc_direct, reflection_epc, "__raygen__reflection_epc_direct")              \
    X(reflection_epc_direct_primary, reflection_epc, "__raygen__reflection_epc_direct_primary") \
    X(diffraction_order1_accumulation, diffraction_accumulation,                             \
      "__raygen__diffraction_order1_accumulation")                                           \
    X(diffraction_order1_accumulation_primary, diffraction_accumulation,                     \
      "__raygen__diffraction_order1_accumulation_primary")                                   \
    X(diffraction_order1_accumulation_no_suffix, diffraction_accumulation,                   \
      "__raygen__diffraction_order1_accumulation_no_suffix")                                 \
    X(diffraction_order1_accumulation_no_suffix_primary, diffraction_accumulation,           \
      "__raygen__diffraction_order1_accumulation_no_suffix_primary")                         \
    X(diffraction_order1_accumulation_suffix, diffraction_accumulation,                      \
      "__raygen__diffraction_order1_accumulation_suffix")                                    \
    X(diffraction_order1_accumulation_suffix_primary, diffraction_accumulation,              \
      "__raygen__diffraction_order1_accumulation_suffix_primary")                            \
    X(diffraction_order1_source_visibility_primary, diffraction_accumulation,                \
      "__raygen__diffraction_order1_source_visibility_primary")                              \
    X(diffraction_order1_no_suffix_target_primary, diffraction_accumulation,                 \
      "__raygen__diffraction_order1_no_suffix_target_accumulation_primary")                  \
    X(diffraction_order1_suffix_first_visibility_primary, diffraction_accumulation,          \
      "__raygen__diffraction_order1_suffix_first_visibility_primary")                        \
    X(diffraction_order1_suffix_target_primary, diffraction_accumulation,                    \
      "__raygen__diffraction_order1_suffix_target_accumulation_primary")                     \
    X(diffraction_chain_accumulation, diffraction_accumulation,                              \
      "__raygen__diffraction_chain_accumulation")                                            \
    X(diffraction_chain_accumulation_primary, diffraction_accumulation,                      \
      "__raygen__diffraction_chain_accumulation_primary")                                    \
    X(diffraction_coherent_accumulation, diffraction_accumulation,                           \
      "__raygen__diffraction_order1_coherent_accumulation")                                  \
    X(diffraction_coherent_accumulation_primary, diffraction_accumulation,                   \
      "__raygen__diffraction_order1_coherent_accumulation_primary")                          \
    X(diffraction_paths_primary, diffraction_paths, "__raygen__diffraction_paths_order1_primary") \
    X(diffraction_paths_source_visibility_primary, diffraction_paths,                        \
      "__raygen__diffraction_paths_order1_source_visibility_primary")                        \
    X(diffraction_paths_target_export_primary, diffraction_paths,                            \
      "__raygen__diffraction_paths_order1_target_export_primary")                            \
    X(segment_pair_visibility, segment_visibility, "__raygen__segment_pair_visibility")      \
    X(axial_edge_visibility, segment_visibility, "__raygen__axial_edge_visibility")          \
    X(segment_chain_visibility, segment_visibility, "__raygen__segment_chain_visibility")

#define MIVO_DEFINE_DERIVED(name, base, raygen)                                              \
    OptixPipelineConfig name##_pipeline_config() {                                           \
        return derived(base##_pipeline_config, raygen);                                      \
    }
MIVO_DERIVED_CONFIGS(MIVO_DEFINE_DERIVED)
#undef MIVO_DEFINE_DERIVED
#undef MIVO_DERIVED_CONFIGS

} // namespace mivo
