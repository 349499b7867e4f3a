// Result record of Scene::intersect.
#pragma once

#include <mivo/backend.h>

namespace mivo {

/// Result of Scene.intersect: each ray's nearest hit. Lanes without a valid
/// hit hold t = +inf, zero vectors and ids of -1. `n`, `geo_n` and `uv` are
/// filled only when their RayFlags bit was requested (zero otherwise).
template <typename Float_> struct IntersectionData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    Float t;             ///< distance to the hit, in units of |d| (p = o + t d)
    Array3f p;           ///< hit point, (3, N)
    Array3f n;           ///< unit shading normal (RayFlags.ShadingN)
    Array3f geo_n;       ///< unit geometric normal of the triangle (RayFlags.Geometric)
    Array2f uv;          ///< interpolated texture coordinates, (2, N) (RayFlags.UV)
    Array3f barycentric; ///< (1 - u - v, u, v) of the hit in its triangle
    Int shape_id;        ///< mesh id of the hit (-1: none)
    Int prim_id;         ///< triangle id of the hit within its mesh (-1: none)
    Int local_prim_id;   ///< triangle id within its mesh (as `prim_id`)
    Int global_prim_id;  ///< triangle id within the scene

    /// Per ray, whether it hit a triangle (`prim_id` >= 0); empty for an
    /// empty batch.
    Bool is_valid() const { return dr::width(prim_id) == 0 ? Bool() : prim_id >= Int(0); }

    DRJIT_STRUCT(IntersectionData, t, p, n, geo_n, uv, barycentric, shape_id, prim_id,
                 local_prim_id, global_prim_id)
};

} // namespace mivo
