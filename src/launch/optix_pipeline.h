// Launch pipelines of the library's own device programs: a configuration
// (module, entry names, payload count, parameter size), a pipeline built from
// it and launched one raygen entry at a time, and the process-wide cache that
// shares one pipeline per (context, raised hit-group record count,
// configuration).
#pragma once

#include "platform/optix.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace mivo {

/// What a launch pipeline is built from (made by the `*_pipeline_config` factories).
struct OptixPipelineConfig {
    const char *ptx = nullptr; ///< the module's identity text (in place of PTX text)
    size_t ptx_size = 0;       ///< its length without the terminating NUL
    std::vector<const char *> raygen_entries;
    const char *miss_entry = nullptr;
    const char *closesthit_entry = nullptr;
    const char *anyhit_entry = nullptr; ///< null when the module has none
    int payload_count = 0;
    size_t params_size = 0; ///< size of the module's launch-parameter record
};

/// A built pipeline with its SBT records and parameter buffer. Created empty,
/// built once, launched any number of times; owns every OptiX object and
/// buffer it holds.
class OptixLaunchPipeline {
public:
    OptixLaunchPipeline() = default;
    ~OptixLaunchPipeline();
    OptixLaunchPipeline(const OptixLaunchPipeline &) = delete;
    OptixLaunchPipeline &operator=(const OptixLaunchPipeline &) = delete;

    /// Builds everything for `hitgroup_record_count` identical hit-group records.
    void build(OptixDeviceContext context, int hitgroup_record_count,
               const OptixPipelineConfig &config);

    /// Copies `params_size_in` bytes of `params` (at least the configuration's
    /// parameter size) to the parameter buffer and launches `width` threads of
    /// raygen entry `raygen_index`. Returns when the launch has finished.
    void launch_impl(int raygen_index, const void *params, size_t params_size_in,
                     unsigned int width) const;

    bool ready = false;
    int hitgroup_record_count = 0;
    size_t params_size = 0;
    size_t params_capacity = 0;
    OptixModule module = nullptr;
    OptixPipeline pipeline = nullptr;
    std::vector<OptixProgramGroup> raygen_groups;
    OptixProgramGroup miss_group = nullptr;
    OptixProgramGroup hitgroup = nullptr;
    std::vector<void *> raygen_records;
    void *miss_record = nullptr;
    void *hitgroup_records = nullptr;
    void *params_buffer = nullptr;
};

/// The cached pipeline for the context, `hitgroup_record_count` raised to
/// 64 x 2^k, and the configuration; built on first use under the cache lock.
std::shared_ptr<OptixLaunchPipeline>
shared_optix_launch_pipeline(OptixDeviceContext context, int hitgroup_record_count,
                             const OptixPipelineConfig &config);

/// Stores the cached pipeline for the arguments in `slot` (callers call it
/// only while the slot is empty).
void ensure_launch_pipeline(std::shared_ptr<OptixLaunchPipeline> &slot,
                            OptixDeviceContext context, int hitgroup_record_count,
                            const OptixPipelineConfig &config);

/// The record count a pipeline of the cache is built with: 64 x 2^k >= n.
int raised_hitgroup_record_count(int n);

} // namespace mivo
