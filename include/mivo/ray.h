// Ray records and the flags that select the optional outputs of an intersection.
#pragma once

#include <mivo/backend.h>

namespace mivo {

/// Optional outputs of Scene::intersect. Only the three bits are tested.
enum class RayFlags : uint32_t {
    None = 0,
    Geometric = 1, ///< fill `geo_n`
    ShadingN = 2,  ///< fill `n`
    UV = 4,        ///< fill `uv`
    All = 7,
};

inline bool has_flag(RayFlags flags, RayFlags bit) {
    return ((uint32_t) flags & (uint32_t) bit) != 0;
}

} // namespace mivo
