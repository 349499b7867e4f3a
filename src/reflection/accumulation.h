// Host side of the reflection accumulation: the checks both flavours share,
// the result before anything is accumulated, and the native launch with its
// device buffers.
#pragma once

#include <mivo/reflection.h>
#include <mivo/scene.h>

#include <array>
#include <cstdint>
#include <string>

namespace mivo {

class OptixLaunchPipeline;
class ReflectionHeadInputs;

/// "Scene::accumulate_reflections(): " and `sentence`.
std::string accumulation_refusal(const char *sentence);

/// The checks both flavours make first, in their order (scene state,
/// max_bounces, grid, options), then the grid's cell count within the
/// 32-bit range; returns that count.
int32_t check_accumulation_scalars(const Scene &scene, const AccumGrid &grid, int32_t max_bounces,
                                   const AccumOptions &options);

/// Requires every component of `v` to hold one entry or `n`, refusing with
/// `sentence` otherwise.
template <typename Float>
void check_transmitter_width(const dr::Array<Float, 3> &v, size_t n, const char *sentence);

/// The material's entry count: the width of `reference`, one of its members.
/// Refuses an empty payload, members of other widths and fewer entries than
/// the scene's `triangles`.
template <typename Float>
size_t check_material_payload(const MaterialData<Float> &material, const Float &reference,
                              size_t triangles);

/// The result of `n` rays before anything is accumulated: `cells` zero
/// cells, zero counters and `capacity` events at their defaults (at least
/// one entry).
template <typename Float>
AccumResultData<Float> empty_accum_result(size_t n, int32_t max_bounces, int32_t cells,
                                          int32_t capacity);

/// One call's device outputs: per cell the power and the six field parts
/// (x, y, z, each real then imaginary), the deposit and event counters, and
/// the event arrays of max(capacity, 1) entries.
struct AccumulationBuffers {
    int32_t event_capacity = 0;
    Float power;
    std::array<Float, 6> field;
    Int deposit_count, event_count;
    Int event_ray_index, event_prim, event_bounce_depth;
    Array3f event_hit, event_normal, event_direction, event_source, event_initial_direction;
    Float event_src_power;
};

/// Fresh, uninitialised buffers that only this call's launch writes.
AccumulationBuffers alloc_accumulation_buffers(int32_t cells, int32_t capacity);

/// Cells and counters 0; event ray indices, triangle ids and depths -1,
/// the other event arrays 0.
void clear_accumulation_buffers(AccumulationBuffers &buffers);

/// What a launch reads, every array evaluated and one entry per ray (the
/// material one per triangle).
struct AccumulationInputs {
    RaysData<Float> rays;
    Array3f tx_position, tx_polarization;
    Bool mask;
    MaterialData<Float> material;
};

/// One launch of the accumulation programs over the rays into `buffers`.
void launch_reflection_accumulation(const OptixLaunchPipeline &pipeline,
                                    const ReflectionHeadInputs &head, AccumulationInputs &inputs,
                                    int32_t max_bounces, const AccumGrid &grid,
                                    const AccumOptions &options, AccumulationBuffers &buffers);

/// The buffers as the result's cells, deposit count and events.
void take_accumulation_buffers(AccumulationBuffers &buffers, AccumResultData<Float> &result);

} // namespace mivo
