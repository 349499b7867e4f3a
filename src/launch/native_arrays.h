// Dr.Jit arrays handed to native code: fresh outputs that only their holder
// writes and their defaults, one evaluation for many arrays, the addresses
// of evaluated arrays, and the broadcast of single entries to one per lane.
#pragma once

#include <mivo/backend.h>

#include <cstdint>
#include <type_traits>

namespace mivo {

/// An uninitialised array that native code fills, owned by its holder alone.
template <typename T>
T native_output(size_t n) {
    T x = dr::empty<T>(n);
    dr::eval(x);
    return x;
}

/// Sets every entry of an evaluated array to `value` on Dr.Jit's queue; an
/// empty array (an output the call does not fill) stays as it is.
template <typename T>
void fill(T &x, typename T::Value value) {
    if (dr::width(x) != 0)
        jit_memset_async(kBackend, x.data(), (uint32_t) dr::width(x), sizeof(value), &value);
}

/// fill() for the three components of a vector.
inline void fill(Array3f &v, float value) {
    for (size_t k = 0; k < 3; ++k)
        fill(v[k], value);
}

/// Evaluates the scheduled arrays in one go, if any was not yet evaluated.
template <typename... Ts>
void evaluate(const Ts &...xs) {
    if (dr::schedule(xs...))
        dr::eval();
}

/// Address of an array for native code: the data of an evaluated array,
/// null for an empty one (an optional table or output); read-only for a
/// const array.
template <typename T>
auto address(T &x) {
    using Scalar = dr::scalar_t<std::remove_const_t<T>>;
    using Value = std::conditional_t<std::is_same_v<Scalar, bool>, uint8_t, Scalar>;
    using Pointer = std::conditional_t<std::is_const_v<T>, const Value *, Value *>;
    return dr::width(x) ? reinterpret_cast<Pointer>(x.data()) : nullptr;
}

/// address() of the three components of a vector.
template <typename Pointer>
void addresses(Array3f &v, Pointer &x, Pointer &y, Pointer &z) {
    x = address(v.x());
    y = address(v.y());
    z = address(v.z());
}

/// A mask as the bytes that native code reads.
inline const uint8_t *mask_address(const Bool &x) {
    return reinterpret_cast<const uint8_t *>(x.data());
}

/// A mask as the bytes that native code writes.
inline uint8_t *output_address(Bool &x) {
    return reinterpret_cast<uint8_t *>(x.data());
}

/// Makes `x` `n` lanes wide by repeating a single entry (differentiably in
/// the differentiable flavour); false when its width is neither 1 nor n.
template <typename T>
bool fit_lanes(T &x, size_t n) {
    const size_t width = dr::width(x);
    if (width == n)
        return true;
    if (width != 1)
        return false;
    x = dr::gather<T>(x, dr::zeros<dr::uint32_array_t<T>>(n));
    return true;
}

/// fit_lanes for the three components of a vector.
template <typename T>
bool fit_lanes(dr::Array<T, 3> &v, size_t n) {
    return fit_lanes(v.x(), n) && fit_lanes(v.y(), n) && fit_lanes(v.z(), n);
}

} // namespace mivo
