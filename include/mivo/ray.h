// Ray records and the flags that select the optional outputs of an intersection.
#pragma once

#include <mivo/backend.h>

namespace mivo {

/// Optional outputs of Scene::intersect, as bits that combine with `|`
/// (`RayFlags.UV | RayFlags.Geometric`). Methods that take flags also accept
/// a plain int made of these bits.
enum class RayFlags : uint32_t {
    /// No optional output: only `t`, `p`, `barycentric` and the ids. Python
    /// also spells it `RayFlags.Empty`, since `None` is a keyword there.
    None = 0,
    Geometric = 1, ///< fill `geo_n`, the unit geometric normal of the hit triangle
    ShadingN = 2,  ///< fill `n`, the unit shading normal (interpolated vertex normals)
    UV = 4,        ///< fill `uv`, the interpolated texture coordinates
    All = 7,       ///< fill `geo_n`, `n` and `uv` (the default)
};

inline bool has_flag(RayFlags flags, RayFlags bit) {
    return ((uint32_t) flags & (uint32_t) bit) != 0;
}

/// A batch of N rays: origins `o`, directions `d` and the largest distance
/// `tmax` of each, all (3, N) or N-lane Dr.Jit arrays (`Ray` holds detached
/// arrays, `RayAD` differentiable ones). Directions need not be unit length:
/// distances along a ray, `tmax` and every hit's `t`, are in units of |d|.
/// Default: one ray from the origin along +z without a distance limit.
/// A field of one lane serves every ray in Scene.intersect, shadow_test and
/// nearest_edge (the rays are as many as the widest field); trace_reflections,
/// trace_refl_epc and trace_refl_epc_field count the rays by `o` and share a
/// `d` or `tmax` of one lane; accumulate_reflections needs `o`, `d` and
/// `tmax` of one width ("ray fields must have matching widths.").
/// A `Ray` refuses a differentiable array that tracks gradients (a
/// TypeError), which it would detach: make a `RayAD` from it. The fields of
/// every detached record follow the same rule and name the record's
/// differentiable twin (the same name with the suffix AD); a detached
/// overload of a call leaves such an array to its differentiable overload.
template <typename Float_> struct RaysData {
    using Float = Float_;
    using Array3f = dr::Array<Float, 3>;

    Array3f o = Array3f(0.f, 0.f, 0.f); ///< origins, a (3, N) array
    Array3f d = Array3f(0.f, 0.f, 1.f); ///< directions, a (3, N) array (any length)
    /// largest distance along each ray, in units of |d| (+inf: no limit)
    Float tmax = Float(dr::Infinity<float>);

    /// Rays from origins `o` along directions `d` ((3, N) arrays). Without
    /// `tmax` the rays are unlimited: `tmax` is +inf, as wide as `d`; a given
    /// `tmax` (an array, or a float for every ray) is in units of |d|.
    RaysData(const Array3f &o, const Array3f &d)
        : o(o), d(d), tmax(dr::full<Float>(dr::Infinity<float>, dr::width(d.x()))) {}

    RaysData(const Array3f &o, const Array3f &d, const Float &tmax) : o(o), d(d), tmax(tmax) {}

    /// The same rays pointing the other way.
    RaysData reversed() const { return RaysData(o, -d, tmax); }

    DRJIT_STRUCT(RaysData, o, d, tmax)
};

} // namespace mivo
