// Three-component float vectors in device programs: loads and stores of
// per-component arrays, conversion to and from the trace interface's float3,
// normalisation, the fused and the rounded dot products, the cross product
// and the finiteness test.
#pragma once

#include <mivo/backend.h>

#include "platform/vector_types.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace mivo::device {

using Vector3f = dr::Array<float, 3>;

inline Vector3f load(const float *x, const float *y, const float *z, size_t i) {
    return { x[i], y[i], z[i] };
}

/// Element `i` of an array given as its x, y and z component pointers.
inline Vector3f load(const float *const (&p)[3], size_t i) {
    return load(p[0], p[1], p[2], i);
}

inline void store(float *x, float *y, float *z, size_t i, const Vector3f &v) {
    x[i] = v.x();
    y[i] = v.y();
    z[i] = v.z();
}

inline float3 to_float3(const Vector3f &v) {
    return { v.x(), v.y(), v.z() };
}

inline Vector3f to_vector(float3 v) {
    return { v.x, v.y, v.z };
}

/// v / sqrt(max(|v|^2, 1e-12)).
inline Vector3f normalize(const Vector3f &v) {
    return v * dr::rsqrt(std::max(dr::squared_norm(v), 1e-12f));
}

/// a . b as x*x' followed by two fused multiply-adds. Dr.Jit's own dot and
/// fmadd fuse only where the build enables FMA instructions; this one rounds
/// the same on every build, as the reflection programs' results require.
/// A function object, so that it can be passed to the mirror operations.
struct FusedDot {
    float operator()(const Vector3f &a, const Vector3f &b) const {
        return std::fma(a.z(), b.z(), std::fma(a.y(), b.y(), a.x() * b.x()));
    }
};
inline constexpr FusedDot fused_dot{};

/// a . b as (x*x' + y*y') + z*z', each product and sum rounded on its own:
/// the dot the diffraction programs' results are defined with.
inline float dot(const Vector3f &a, const Vector3f &b) {
    return a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}

/// a x b, each component a difference of two rounded products.
inline Vector3f cross(const Vector3f &a, const Vector3f &b) {
    return { a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(),
             a.x() * b.y() - a.y() * b.x() };
}

inline float length(const Vector3f &v) {
    return std::sqrt(dot(v, v));
}

/// v / sqrt(max(|v|^2, 1e-12)) with the rounded dot: a zero vector stays zero.
inline Vector3f unit(const Vector3f &v) {
    return (1.f / std::sqrt(std::fmax(dot(v, v), 1e-12f))) * v;
}

inline bool is_finite(const Vector3f &v) {
    return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

} // namespace mivo::device
