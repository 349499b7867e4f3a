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
/// distances along a ray, `tmax` and every hit's `t`, are in units of |d|
/// (the EPC calls read `tmax` as a distance). Default: one ray from the
/// origin along +z with `tmax` +inf.
/// How far the calls look along a ray:
/// - Scene.intersect and shadow_test skip hits closer than 0.001 |d| to the
///   origin, so a shadow ray Ray(p, light - p, 1.0) ignores the first 0.1 %
///   of its segment; a tmax that is not finite is traced to 1e8 |d|.
/// - Scene.trace_reflections skips hits closer than 0.001 |d| (`symbolic`
///   True) or 1e-5 |d| (False); a tmax that is not finite is traced to 1e8 |d|.
/// - Scene.trace_refl_epc and trace_refl_epc_field read `tmax` as a distance
///   along the unit direction; a tmax that is not finite is applied as a
///   distance of 1e8.
/// - Scene.accumulate_reflections: a tmax that is not finite is applied as a
///   distance of 1e8 by the detached flavour and traced to 1e8 |d| by the
///   differentiable one.
/// - The SurfelScene queries skip hits closer than 0.001 |d|; a tmax that is
///   not finite is traced to 1e8 |d|, and sets no limit in
///   composite_alpha_reference and wherever composite_alpha runs the
///   reference compositor.
/// A field of one lane serves every ray in Scene.intersect, shadow_test and
/// nearest_edge (the rays are as many as the widest field); trace_reflections,
/// trace_refl_epc and trace_refl_epc_field count the rays by `o` and share a
/// `d` or `tmax` of one lane; accumulate_reflections needs `o`, `d` and
/// `tmax` of one width ("ray fields must have matching widths."). The
/// SurfelScene queries intersect, shadow_test, composite_alpha,
/// composite_alpha_reference and render count the rays by `o` and share a
/// `d`, `tmax` or mask of one lane; a one-lane `o` beside wider fields (a
/// pinhole camera's shared origin) is refused ("every ray array and the
/// mask must hold one entry per ray.").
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
    /// largest distance along each ray, in units of |d| (the EPC calls: a
    /// distance). A tmax that is not finite is not unlimited: most calls
    /// trace it to 1e8 |d|, the EPC calls and the detached
    /// accumulate_reflections to a distance of 1e8 (the class docs list
    /// each call's limits)
    Float tmax = Float(dr::Infinity<float>);

    /// Rays from origins `o` along directions `d` ((3, N) arrays). Without
    /// `tmax` it is +inf, as wide as `d` (the class docs give how far each
    /// call then looks); a given `tmax` (an array, or a float for every ray)
    /// is in units of |d|.
    RaysData(const Array3f &o, const Array3f &d)
        : o(o), d(d), tmax(dr::full<Float>(dr::Infinity<float>, dr::width(d.x()))) {}

    RaysData(const Array3f &o, const Array3f &d, const Float &tmax) : o(o), d(d), tmax(tmax) {}

    /// The same rays pointing the other way.
    RaysData reversed() const { return RaysData(o, -d, tmax); }

    DRJIT_STRUCT(RaysData, o, d, tmax)
};

} // namespace mivo
