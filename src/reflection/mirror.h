// Mirror images in reflection planes, one body for the device programs
// (static 3-vectors of float) and for Dr.Jit arrays of either flavour.
#pragma once

#include <drjit/array.h>

namespace mivo {

/// Image of `p` in the plane through `plane_point` with unit normal `n`.
template <typename Vector3>
Vector3 mirror_point(const Vector3 &p, const Vector3 &plane_point, const Vector3 &n) {
    return p - 2.f * drjit::dot(p - plane_point, n) * n;
}

/// Direction `d` reflected in a plane with unit normal `n`.
template <typename Vector3>
Vector3 mirror_direction(const Vector3 &d, const Vector3 &n) {
    return d - 2.f * drjit::dot(d, n) * n;
}

} // namespace mivo
