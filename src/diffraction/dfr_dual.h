// Forward-mode dual numbers for the derivative kernels of diffraction
// accumulation: a value with N partial derivatives, the arithmetic and the
// scalar functions that the shared per-sample bodies of dfr_sampling.h and
// dfr_reflection.h call, and vectors of them. The value of every result is
// computed exactly as the float instantiation computes it, so a replay takes
// the branches the device programs took.
#pragma once

#include "diffraction/dfr_sampling.h"

namespace mivo::dfr {

template <int N>
struct Dual {
    float v = 0.f;
    float d[N] = {};

    Dual() = default;
    /// A constant.
    Dual(float value) : v(value) {}

    /// Input k of a replay: its partial derivative is 1 along k.
    static Dual input(float value, int k) {
        Dual x(value);
        x.d[k] = 1.f;
        return x;
    }
    /// A value with one tangent (N = 1).
    static Dual with_tangent(float value, float tangent) {
        Dual x(value);
        x.d[0] = tangent;
        return x;
    }
};

/// `a` times x plus `b` times y, component by component.
template <int N>
Dual<N> combine(float value, float a, const Dual<N> &x, float b, const Dual<N> &y) {
    Dual<N> r(value);
    for (int k = 0; k < N; ++k)
        r.d[k] = a * x.d[k] + b * y.d[k];
    return r;
}
/// `a` times x.
template <int N>
Dual<N> scaled(float value, float a, const Dual<N> &x) {
    Dual<N> r(value);
    for (int k = 0; k < N; ++k)
        r.d[k] = a * x.d[k];
    return r;
}

template <int N>
Dual<N> operator+(const Dual<N> &a, const Dual<N> &b) {
    return combine(a.v + b.v, 1.f, a, 1.f, b);
}
template <int N>
Dual<N> operator+(const Dual<N> &a, float b) {
    return scaled(a.v + b, 1.f, a);
}
template <int N>
Dual<N> operator+(float a, const Dual<N> &b) {
    return scaled(a + b.v, 1.f, b);
}
template <int N>
Dual<N> operator-(const Dual<N> &a, const Dual<N> &b) {
    return combine(a.v - b.v, 1.f, a, -1.f, b);
}
template <int N>
Dual<N> operator-(const Dual<N> &a, float b) {
    return scaled(a.v - b, 1.f, a);
}
template <int N>
Dual<N> operator-(float a, const Dual<N> &b) {
    return scaled(a - b.v, -1.f, b);
}
template <int N>
Dual<N> operator*(const Dual<N> &a, const Dual<N> &b) {
    return combine(a.v * b.v, b.v, a, a.v, b);
}
template <int N>
Dual<N> operator*(const Dual<N> &a, float b) {
    return scaled(a.v * b, b, a);
}
template <int N>
Dual<N> operator*(float a, const Dual<N> &b) {
    return scaled(a * b.v, a, b);
}
template <int N>
Dual<N> operator/(const Dual<N> &a, const Dual<N> &b) {
    const float q = a.v / b.v;
    return combine(q, 1.f / b.v, a, -q / b.v, b);
}
template <int N>
Dual<N> operator/(const Dual<N> &a, float b) {
    return scaled(a.v / b, 1.f / b, a);
}
template <int N>
Dual<N> operator/(float a, const Dual<N> &b) {
    const float q = a / b.v;
    return scaled(q, -q / b.v, b);
}

// Comparisons look at values only: the replay branches as the programs did.
template <int N>
bool operator<(const Dual<N> &a, float b) {
    return a.v < b;
}
template <int N>
bool operator>(const Dual<N> &a, float b) {
    return a.v > b;
}
template <int N>
bool operator<=(const Dual<N> &a, float b) {
    return a.v <= b;
}
template <int N>
bool operator>=(const Dual<N> &a, float b) {
    return a.v >= b;
}

/// The square root; its derivative is left out where the root is at most
/// 1e-6, where every length of the shared bodies is floored or refused.
template <int N>
Dual<N> sqrt(const Dual<N> &x) {
    const float r = std::sqrt(x.v);
    return scaled(r, r > 1e-6f ? 0.5f / r : 0.f, x);
}
template <int N>
Dual<N> fabs(const Dual<N> &x) {
    return scaled(std::fabs(x.v), x.v < 0.f ? -1.f : 1.f, x);
}
/// max(x, floor): the derivative of x where x exceeds the floor.
template <int N>
Dual<N> fmax(const Dual<N> &x, float floor) {
    return scaled(std::fmax(x.v, floor), x.v > floor ? 1.f : 0.f, x);
}
/// min(x, ceiling): the derivative of x where x is below the ceiling.
template <int N>
Dual<N> fmin(const Dual<N> &x, float ceiling) {
    return scaled(std::fmin(x.v, ceiling), x.v < ceiling ? 1.f : 0.f, x);
}
template <int N>
Dual<N> clamp(const Dual<N> &x, float lo, float hi) {
    const float c = std::clamp(x.v, lo, hi);
    return scaled(c, c == x.v ? 1.f : 0.f, x);
}
template <int N>
bool is_finite(const Dual<N> &x) {
    return std::isfinite(x.v);
}
template <int N>
float value_of(const Dual<N> &x) {
    return x.v;
}
/// The derivatives of x with the value `value`.
template <int N>
Dual<N> with_value(Dual<N> x, float value) {
    x.v = value;
    return x;
}
/// a / b with the derivative's denominator b^2 floored at 1e-6, so that a
/// ray grazing a plane gives a bounded derivative.
template <int N>
Dual<N> ray_parameter(const Dual<N> &a, const Dual<N> &b) {
    const float inv = 1.f / std::fmax(b.v * b.v, 1e-6f);
    return combine(a.v / b.v, b.v * inv, a, -a.v * inv, b);
}

/// A vector of dual numbers, spelled as Vector3f is.
template <typename S>
struct Vec3 {
    S c[3];

    S &x() { return c[0]; }
    S &y() { return c[1]; }
    S &z() { return c[2]; }
    const S &x() const { return c[0]; }
    const S &y() const { return c[1]; }
    const S &z() const { return c[2]; }
};

template <typename S>
Vec3<S> operator+(const Vec3<S> &a, const Vec3<S> &b) {
    return { a.x() + b.x(), a.y() + b.y(), a.z() + b.z() };
}
template <typename S>
Vec3<S> operator-(const Vec3<S> &a, const Vec3<S> &b) {
    return { a.x() - b.x(), a.y() - b.y(), a.z() - b.z() };
}
template <typename S>
Vec3<S> operator*(const std::type_identity_t<S> &s, const Vec3<S> &a) {
    return { s * a.x(), s * a.y(), s * a.z() };
}
/// The products and sums in the order of the float dot, each rounded.
template <typename S>
S dot(const Vec3<S> &a, const Vec3<S> &b) {
    return a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}
template <typename S>
Vec3<S> cross(const Vec3<S> &a, const Vec3<S> &b) {
    return { a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(),
             a.x() * b.y() - a.y() * b.x() };
}
template <typename S>
S length(const Vec3<S> &a) {
    return sqrt(dot(a, a));
}
/// v / sqrt(max(|v|^2, 1e-12)), as the float unit.
template <typename S>
Vec3<S> unit(const Vec3<S> &v) {
    return (1.f / sqrt(fmax(dot(v, v), 1e-12f))) * v;
}

template <int N>
Vector3f value_of(const Vec3<Dual<N>> &v) {
    return { v.x().v, v.y().v, v.z().v };
}

/// A constant vector.
template <typename S>
Vec3<S> lift(const Vector3f &v) {
    return { v.x(), v.y(), v.z() };
}

} // namespace mivo::dfr
