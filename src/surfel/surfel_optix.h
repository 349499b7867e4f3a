// The acceleration structure of a surfel scene: one triangle GAS over the
// proxy triangles of all surfels, the nearest-proxy intersection traced
// through Dr.Jit, the surfel trace pipeline and its native launches, and the
// per-ray records of those launches.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>
#include <mivo/surfel_types.h>

#include "platform/optix.h"

#include <cstdint>
#include <memory>
#include <string>

namespace mivo {

/// Nearest proxy-triangle hits, one lane per ray (detached arrays).
struct SurfelOptixIntersection {
    int64_t size = 0; ///< lanes the arrays were allocated for
    Int triangle_id;  ///< proxy triangle hit, -1 for none
    Float bary_u, bary_v;
    Float t; ///< distance to the proxy hit, +inf for none

    /// (Re)allocates uninitialised arrays of `n` lanes unless that is the size already.
    void reserve(int64_t n);
};

/// What a compositing launch writes, one lane per ray and K candidate slots
/// per ray (detached arrays).
struct SurfelOptixComposite {
    int64_t size = 0;     ///< rays the arrays were allocated for
    int32_t capacity = 0; ///< candidate slots per ray (K) of the last launch
    Float intensity;
    Float channels; ///< C per ray
    Array3f normal;
    Float alpha, transmittance, depth;
    Int cand_id; ///< K per ray
    Float cand_t, cand_alpha, cand_value;
    Int candidate_count;
    Bool candidate_buffer_full;

    /// Unless `n` is the size already: n lanes of "nothing composited"
    /// (intensity 0, normal 0, alpha 0, transmittance 1, depth +inf, no
    /// candidates) and no channels or slots.
    void reserve(int64_t n);
};

/// Everything one build of a SurfelOptixScene owns. Buffers come from Dr.Jit's
/// allocator; the destructor waits for the thread's queued work, then frees them.
struct SurfelOptixState {
    OptixDeviceContext context = nullptr; ///< not owned
    /// Built for the proxy intersection (the hit-object form of the ray-trace
    /// operation, which needs no registered programs on this platform).
    bool hit_object = false;
    void *vertex_buffer = nullptr; ///< the state's copy of the proxy vertices
    CUdeviceptr vertex_buffers[1] = { 0 };
    void *temp_buffer = nullptr;
    void *output_buffer = nullptr; ///< the GAS
    uint64_t output_size = 0;
    OptixTraversableHandle handle = 0;
    OptixAccelBuildOptions build_options{};
    OptixAccelBufferSizes buffer_sizes{};
    int32_t vertex_count = 0;
    int32_t triangle_count = 0;

    // The surfel trace pipeline, made by the first native launch on the state.
    OptixModule module = nullptr;
    OptixPipeline pipeline = nullptr;
    OptixProgramGroup trace_raygen_group = nullptr, composite_raygen_group = nullptr;
    OptixProgramGroup miss_group = nullptr;
    OptixProgramGroup composite_hitgroup = nullptr, intersect_hitgroup = nullptr;
    void *trace_raygen_record = nullptr, *composite_raygen_record = nullptr;
    void *miss_record = nullptr;
    void *hitgroup_records = nullptr; ///< the composite record, then the intersect record
    void *params_buffer = nullptr;    ///< the device copy of the launch record

    SurfelOptixState() = default;
    ~SurfelOptixState();
    SurfelOptixState(const SurfelOptixState &) = delete;
    SurfelOptixState &operator=(const SurfelOptixState &) = delete;
};

/// Rays in a batch: the width of the origin's x array. Every other ray array
/// and the mask hold that many lanes or a single one, which is repeated;
/// anything else is refused with a message that starts with `prefix`.
template <typename FloatT>
size_t surfel_ray_lanes(const RaysData<FloatT> &ray, const dr::mask_t<FloatT> &active,
                        const std::string &prefix);

/// Builds the surfel trace pipeline of `state` unless it has one.
void ensure_surfel_trace_pipeline(SurfelOptixState *state);

/// The surfel data a native launch reads: detached arrays of the scene.
struct SurfelLaunchSurfels {
    Int triangle_to_surfel; ///< per proxy triangle
    Array3f center, tangent_u, tangent_v;
    Float opacity;
};

/// The colour table of a render launch and how to read it.
struct SurfelColorTable {
    Float values;
    int32_t value_stride = 1; ///< entries per surfel of a per-channel table
    SurfelColorModel color_model = SurfelColorModel::FeatureChannels;
    int32_t sh_degree = 0; ///< degree the table is stored with
};

/// What a render launch writes besides the composite.
struct SurfelRenderSettings {
    int32_t render_sh_degree = 0; ///< SH degree evaluated
    int32_t channel_count = 0;    ///< channels C per ray
    bool normal = false;
    SurfelRenderOptions::ScalarArray3f background_rgb = SurfelRenderOptions::ScalarArray3f(0.f);
};

class SurfelOptixScene {
public:
    SurfelOptixScene();
    ~SurfelOptixScene();
    SurfelOptixScene(const SurfelOptixScene &) = delete;
    SurfelOptixScene &operator=(const SurfelOptixScene &) = delete;

    bool is_ready() const { return m_state != nullptr; }

    /// Replaces the state by a GAS over `triangle_count` triangles (`indices`,
    /// three per triangle) of `vertex_count` vertices (`vertices`, x y z per
    /// vertex); `hit_object` enables `intersect`. The arrays are evaluated
    /// here. Once the old state is released, a failure leaves no state.
    void build(const Float &vertices, const Int &indices, int32_t vertex_count,
               int32_t triangle_count, bool hit_object);

    /// Nearest proxy triangle per ray with distance in [max(tmin, 0.001),
    /// tmax] (1e8 where tmax is not finite), whatever the Gaussian there.
    /// Traces only lanes active on entry; on return `active` holds active
    /// AND hit. The differentiable flavour traces the detached values; the
    /// result is traced lazily and describes the structure of this call.
    template <bool Detached>
    SurfelOptixIntersection intersect(const RaysT<Detached> &ray, const FloatT<Detached> &tmin,
                                      BoolT<Detached> &active) const;
    /// The same with tmin = 0.001.
    template <bool Detached>
    SurfelOptixIntersection intersect(const RaysT<Detached> &ray, BoolT<Detached> &active) const;

    // Native launches of the surfel trace programs. They read `options`'
    // alpha_min, alpha_cap, max_candidate_hits, face_forward and (compositing)
    // collect_candidate_stats, continue_after_full_buffer, transmittance_min
    // and max_trace_segments; the differentiable flavour traces the detached
    // values of its ray and mask. Every ray array and the mask hold one entry
    // per ray (width of ray.o.x) or a single one. The launch has finished
    // when they return; its outputs are fresh arrays.

    /// Per ray, the proxy triangle through which the nearest surfel that
    /// passes the analytic test is reached (t: its analytic distance);
    /// `active` keeps the rays with one.
    template <bool Detached>
    SurfelOptixIntersection
    trace_analytic_candidates(const RaysT<Detached> &ray, const SurfelLaunchSurfels &surfels,
                              const SurfelTraceOptions &options, BoolT<Detached> &active) const;

    /// The nearest accepted surfels of each ray in K = max_candidate_hits
    /// sorted slots, composited front to back with `value` (one per surfel)
    /// as colour; behind a full buffer in further segments when allowed,
    /// compositing every surfel at most once.
    template <bool Detached>
    SurfelOptixComposite composite_alpha(const RaysT<Detached> &ray,
                                         const SurfelLaunchSurfels &surfels, const Float &value,
                                         const SurfelTraceOptions &options,
                                         BoolT<Detached> active) const;

    /// The same with the colours of `colours`, C = settings.channel_count
    /// channels per ray (the background added to the first three when
    /// C >= 3) and optionally the averaged normal.
    template <bool Detached>
    SurfelOptixComposite render(const RaysT<Detached> &ray, const SurfelLaunchSurfels &surfels,
                                const SurfelColorTable &colours,
                                const SurfelRenderSettings &settings,
                                const SurfelTraceOptions &options, BoolT<Detached> active) const;

    /// The current state (null before the first successful build).
    const SurfelOptixState *state() const { return m_state.get(); }

private:
    std::unique_ptr<SurfelOptixState> m_state;
};

} // namespace mivo
