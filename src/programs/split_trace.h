// What every trace of a program shares: the visibility mask, and the rule of
// a split scene (a static and a dynamic structure, each traced on its own):
// trace the primary structure, then the secondary; the nearer hit wins, the
// primary one on a tie. The rule is written once for device programs (one
// ray) and the host intersect (Dr.Jit arrays of rays).
#pragma once

#include "platform/optix.h"

namespace mivo {

inline constexpr OptixVisibilityMask kVisibleAll = 255;

/// Whether the secondary structure's hit replaces the primary one: it exists
/// and is strictly nearer, or the primary structure has none. Serves bool and
/// float as well as Dr.Jit masks and arrays.
template <typename Mask, typename Value>
[[gnu::always_inline]] inline Mask secondary_wins(const Mask &primary_hit, const Value &primary_t,
                                                  const Mask &secondary_hit,
                                                  const Value &secondary_t) {
    return secondary_hit && (!primary_hit || secondary_t < primary_t);
}

// Both forms are inlined so that the hot trace loops compile as if they were
// written out at each call.

/// Closest form: the nearer of `trace(primary)` and, when `secondary` is
/// not 0, `trace(secondary)`. The hit type has `found` and `t`.
template <typename Trace>
[[gnu::always_inline]] inline auto
nearest_of_split(OptixTraversableHandle primary, OptixTraversableHandle secondary, Trace &&trace) {
    auto hit = trace(primary);
    if (secondary) {
        const auto other = trace(secondary);
        if (secondary_wins(hit.found, hit.t, other.found, other.t))
            hit = other;
    }
    return hit;
}

/// Occlusion form: whether `occluded(handle)` holds on the primary structure
/// or, when it is not 0, the secondary one; a 0 handle occludes nothing. The
/// secondary structure is traced only where the primary one is clear.
template <typename Occluded>
[[gnu::always_inline]] inline bool occluded_in_split(OptixTraversableHandle primary,
                                                     OptixTraversableHandle secondary,
                                                     Occluded &&occluded) {
    return (primary && occluded(primary)) || (secondary && occluded(secondary));
}

} // namespace mivo
