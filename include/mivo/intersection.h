// Result record of Scene::intersect.
#pragma once

#include <mivo/backend.h>

namespace mivo {

/// One ray's nearest hit. Lanes without a valid hit hold t = +inf, zero
/// vectors and ids of -1. `n`, `geo_n` and `uv` are filled only when their
/// RayFlags bit was requested.
template <typename Float_> struct IntersectionData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    Float t;
    Array3f p;
    Array3f n;
    Array3f geo_n;
    Array2f uv;
    Array3f barycentric;
    Int shape_id;
    Int prim_id;
    Int local_prim_id;
    Int global_prim_id;

    /// Empty for an empty batch (Dr.Jit does not broadcast a literal to width 0).
    Bool is_valid() const { return dr::width(prim_id) == 0 ? Bool() : prim_id >= Int(0); }

    DRJIT_STRUCT(IntersectionData, t, p, n, geo_n, uv, barycentric, shape_id, prim_id,
                 local_prim_id, global_prim_id)
};

} // namespace mivo
