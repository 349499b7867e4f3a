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

/// Rays with origin `o`, direction `d` and largest distance `tmax`.
/// Default: one ray from the origin along +z without a distance limit.
template <typename Float_> struct RaysData {
    using Float = Float_;
    using Array3f = dr::Array<Float, 3>;

    Array3f o = Array3f(0.f, 0.f, 0.f);
    Array3f d = Array3f(0.f, 0.f, 1.f);
    Float tmax = Float(dr::Infinity<float>);

    /// Unlimited rays; `tmax` is a literal as wide as the directions.
    RaysData(const Array3f &o, const Array3f &d)
        : o(o), d(d), tmax(dr::full<Float>(dr::Infinity<float>, dr::width(d.x()))) {}

    RaysData(const Array3f &o, const Array3f &d, const Float &tmax) : o(o), d(d), tmax(tmax) {}

    /// The same rays pointing the other way.
    RaysData reversed() const { return RaysData(o, -d, tmax); }

    DRJIT_STRUCT(RaysData, o, d, tmax)
};

} // namespace mivo
