// Three-component float vectors in device programs: loads and stores of
// per-component arrays, conversion to and from the trace interface's float3,
// normalisation, the fused dot product and the finiteness test.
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

inline bool is_finite(const Vector3f &v) {
    return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

} // namespace mivo::device
