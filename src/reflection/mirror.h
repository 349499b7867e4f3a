// Mirror reflection in a plane, the step of every specular path: the normal
// turned against the incoming direction, the reflected direction and the
// image of a point. One body serves device code (float3) and Dr.Jit arrays
// of either flavour; dot products are x*x' followed by two fused
// multiply-adds in both.
#pragma once

#include <mivo/backend.h>

#include "platform/vector_types.h"

#include <cmath>

namespace mivo::mirror {

inline float3 operator+(float3 a, float3 b) {
    return { a.x + b.x, a.y + b.y, a.z + b.z };
}
inline float3 operator-(float3 a, float3 b) {
    return { a.x - b.x, a.y - b.y, a.z - b.z };
}
inline float3 operator-(float3 a) {
    return { -a.x, -a.y, -a.z };
}
inline float3 operator*(float s, float3 a) {
    return { s * a.x, s * a.y, s * a.z };
}

inline float dot(float3 a, float3 b) {
    return std::fma(a.z, b.z, std::fma(a.y, b.y, a.x * b.x));
}

template <typename T>
T dot(const dr::Array<T, 3> &a, const dr::Array<T, 3> &b) {
    return dr::fmadd(a.z(), b.z(), dr::fmadd(a.y(), b.y(), a.x() * b.x()));
}

/// `n`, negated where it points along `d` (d . n > 0; a perpendicular
/// normal is kept).
inline float3 against(float3 n, float3 d) {
    return dot(d, n) > 0.f ? -n : n;
}

/// The same on arrays; the decision is taken on detached values and carries
/// no derivative.
template <typename T>
dr::Array<T, 3> against(const dr::Array<T, 3> &n, const dr::Array<T, 3> &d) {
    const dr::mask_t<T> along(dr::detach<false>(dot(d, n)) > 0.f);
    return dr::select(along, -n, n);
}

/// Direction `d` reflected at a plane of unit normal `m` (not renormalised).
template <typename V>
V reflect_direction(const V &d, const V &m) {
    return d - 2.f * dot(d, m) * m;
}

/// Mirror image of point `s` in the plane through `p` with unit normal `m`.
template <typename V>
V image_point(const V &s, const V &p, const V &m) {
    return s - 2.f * dot(s - p, m) * m;
}

} // namespace mivo::mirror
