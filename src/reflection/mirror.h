// Mirror reflection in a plane, the step of every specular path: the normal
// turned against the incoming direction, the reflected direction and the
// image of a point. One body serves device vectors and Dr.Jit arrays of
// either flavour. The dot product is x*x' followed by two multiply-adds; a
// caller that needs them fused on every build passes its own `dot`.
#pragma once

#include <mivo/backend.h>

namespace mivo::mirror {

template <typename T>
T dot(const dr::Array<T, 3> &a, const dr::Array<T, 3> &b) {
    return dr::fmadd(a.z(), b.z(), dr::fmadd(a.y(), b.y(), a.x() * b.x()));
}

/// The default dot product of the functions below.
struct ArrayDot {
    template <typename V>
    auto operator()(const V &a, const V &b) const {
        return dot(a, b);
    }
};

/// `n`, negated where it points along `d` (d . n > 0; a perpendicular
/// normal is kept). The decision is taken on detached values and carries no
/// derivative.
template <typename V, typename Dot = ArrayDot>
V against(const V &n, const V &d, Dot dot = {}) {
    const auto d_n = dot(d, n);
    const dr::mask_t<decltype(d_n)> along(dr::detach<false>(d_n) > 0.f);
    return dr::select(along, -n, n);
}

/// Direction `d` reflected at a plane of unit normal `m` (not renormalised).
template <typename V, typename Dot = ArrayDot>
V reflect_direction(const V &d, const V &m, Dot dot = {}) {
    return d - 2.f * dot(d, m) * m;
}

/// Mirror image of point `s` in the plane through `p` with unit normal `m`.
template <typename V, typename Dot = ArrayDot>
V image_point(const V &s, const V &p, const V &m, Dot dot = {}) {
    return s - 2.f * dot(s - p, m) * m;
}

} // namespace mivo::mirror
