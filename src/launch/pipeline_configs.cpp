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

constexpr ModuleConfig k_reflection_trace =
    MIVO_MODULE(kReflectionTraceModule, "reflection", nullptr, 6, 408);
constexpr ModuleConfig k_reflection_epc = MIVO_MODULE(
    kReflectionEpcModule, "reflection_epc", "__anyhit__reflection_epc", 6, 488);
constexpr ModuleConfig k_reflection_accumulation = MIVO_MODULE(
    kReflectionAccumulationModule, "reflection_accumulation", nullptr, 6, 616);
constexpr ModuleConfig k_diffraction_accumulation = MIVO_MODULE(
    kDiffractionAccumulationModule, "diffraction_accumulation", nullptr, 4, 1712);
constexpr ModuleConfig k_diffraction_paths =
    MIVO_MODULE(kDiffractionPathsModule, "diffraction_paths", nullptr, 4, 552);
constexpr ModuleConfig k_segment_visibility = MIVO_MODULE(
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

} // namespace

#define MIVO_DEFINE_SLOT_CONFIG(slot, module, raygen)                                            \
    OptixPipelineConfig slot##_pipeline_config() { return make_config(k_##module, { raygen }); }
MIVO_PIPELINE_SLOTS(MIVO_DEFINE_SLOT_CONFIG)
#undef MIVO_DEFINE_SLOT_CONFIG

OptixPipelineConfig diffraction_accumulation_pipeline_config() {
    return make_config(k_diffraction_accumulation,
                       { "__raygen__diffraction_order1_accumulation",
                         "__raygen__diffraction_chain_accumulation",
                         "__raygen__diffraction_order1_coherent_accumulation" });
}
OptixPipelineConfig diffraction_paths_primary_pipeline_config() {
    return make_config(k_diffraction_paths, { "__raygen__diffraction_paths_order1_primary" });
}

} // namespace mivo
