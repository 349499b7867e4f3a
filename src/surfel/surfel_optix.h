// The acceleration structure of a surfel scene: one triangle GAS over the
// proxy triangles of all surfels, the nearest-proxy intersection traced
// through Dr.Jit, and the per-ray records of the surfel launches.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>

#include "platform/optix.h"

#include <cstdint>
#include <memory>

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

    SurfelOptixState() = default;
    ~SurfelOptixState();
    SurfelOptixState(const SurfelOptixState &) = delete;
    SurfelOptixState &operator=(const SurfelOptixState &) = delete;
};

class SurfelOptixScene {
public:
    template <bool Detached>
    using FloatT = typename Flavor<Detached>::Float;
    template <bool Detached>
    using BoolT = typename Flavor<Detached>::Bool;
    template <bool Detached>
    using Rays = RaysData<FloatT<Detached>>;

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
    SurfelOptixIntersection intersect(const Rays<Detached> &ray, const FloatT<Detached> &tmin,
                                      BoolT<Detached> &active) const;
    /// The same with tmin = 0.001.
    template <bool Detached>
    SurfelOptixIntersection intersect(const Rays<Detached> &ray, BoolT<Detached> &active) const;

    /// The current state (null before the first successful build).
    const SurfelOptixState *state() const { return m_state.get(); }

private:
    std::unique_ptr<SurfelOptixState> m_state;
};

} // namespace mivo
