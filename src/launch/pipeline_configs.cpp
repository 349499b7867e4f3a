/*
 * Builds launch pipeline configurations from the module rows. Expanding the slot list with a
 * defining macro gives each slot a factory that pairs its module's row with its one raygen entry,
 * and two more factories cover configurations no slot holds. make_config copies the row's identity
 * text where the configuration takes PTX, its shared entries and payload count, and its record
 * size as the parameter size.
 */
#include "launch/pipeline_configs.h"

#include "launch/program_module_rows.h"

namespace mivo {

namespace {

OptixPipelineConfig make_config(const ProgramModuleRow &m, std::vector<const char *> raygens) {
    OptixPipelineConfig config;
    config.ptx = m.name;
    config.ptx_size = m.name_size;
    config.raygen_entries = std::move(raygens);
    config.miss_entry = m.miss;
    config.closesthit_entry = m.closesthit;
    config.anyhit_entry = m.anyhit;
    config.payload_count = m.payload_count;
    config.params_size = m.record_size;
    return config;
}

} // namespace

#define MIVO_DEFINE_SLOT_CONFIG(slot, module, raygen)                                              \
    OptixPipelineConfig slot##_pipeline_config() {                                                 \
        return make_config(module, { raygen });                                                    \
    }
MIVO_PIPELINE_SLOTS(MIVO_DEFINE_SLOT_CONFIG)
#undef MIVO_DEFINE_SLOT_CONFIG

OptixPipelineConfig diffraction_accumulation_pipeline_config() {
    // The order of these entries sets the `raygen_index` that `launch_impl` takes: 0 is order 1, 1
    // is chain, 2 is coherent.
    return make_config(kDiffractionAccumulationRow,
                       { "__raygen__diffraction_order1_accumulation",
                         "__raygen__diffraction_chain_accumulation",
                         "__raygen__diffraction_order1_coherent_accumulation" });
}
OptixPipelineConfig diffraction_paths_primary_pipeline_config() {
    return make_config(kDiffractionPathsRow, { "__raygen__diffraction_paths_order1_primary" });
}

} // namespace mivo
