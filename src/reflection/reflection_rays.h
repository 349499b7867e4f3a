// What the reflection traces share at their entry: the width rules of a ray
// batch, the broadcast of its single-entry fields and the mask of rays that
// can be traced.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>

#include "launch/result_size.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo {

/// A refusal of the reflection traces: "Scene::trace_reflections(): " and `text`.
inline std::string trace_refusal(const char *text) {
    return std::string("Scene::trace_reflections(): ") + text;
}

/// Ray count of a reflection batch: the width of the origins' x component.
/// Every other component, tmax and `active` hold that many entries or one
/// (which stands for every ray); the count fits 32-bit ray ids and, with
/// `slots`, count x max_bounces fits 32-bit slot ids. Throws otherwise.
template <typename Float, typename Mask>
size_t reflection_ray_count(const RaysData<Float> &rays, const Mask &active, int32_t max_bounces,
                            bool slots);

/// Bytes of the chains of `n` rays and `max_bounces` bounces in export
/// `mode`: the slot arrays (one entry per ray and bounce) and the per-ray
/// arrays, `copies` times (de-duplication and the differentiable
/// re-evaluation hold a second set). With `lazy`, each bounce also counts
/// what trace_bounces keeps of it in Dr.Jit's graph until it is evaluated.
ByteSize reflection_chain_bytes(size_t n, int32_t max_bounces, int32_t mode, uint64_t copies,
                                bool lazy);

/// Refuses, with `prefix`, chains of `n` rays and `max_bounces` bounces
/// whose `size` this machine cannot hold.
void require_chains_fit(std::string_view prefix, size_t n, int32_t max_bounces, ByteSize size);

/// The rays with every single-entry field repeated `n` times.
RaysData<Float> broadcast_rays(const RaysData<Float> &rays, size_t n);

/// Rays that can be traced: active, every component of `o` and `d` finite,
/// |d|^2 > 0, and tmax not finite or > 0. Tests detached values; one lane
/// per ray.
template <bool Detached>
Bool finite_ray_mask(const RaysT<Detached> &rays, const BoolT<Detached> &active);

/// The rays' tmax with a non-finite value (+inf, -inf or NaN) read as
/// unbounded, as the native trace reads it: +inf, which Scene::intersect
/// traces to its own limit. A finite tmax is kept with its derivative.
template <typename Float>
Float unbounded_unless_finite(const Float &tmax) {
    const dr::mask_t<Float> finite(dr::isfinite(dr::detach<false>(tmax)));
    return dr::select(finite, tmax, Float(dr::Infinity<float>));
}

} // namespace mivo
