// Dr.Jit arrays handed to native code: fresh outputs that only their holder
// writes, one evaluation for many arrays, the addresses of evaluated arrays,
// and the broadcast of single entries to one per lane.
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

/// Evaluates the scheduled arrays in one go, if any was not yet evaluated.
template <typename... Ts>
void evaluate(const Ts &...xs) {
    if (dr::schedule(xs...))
        dr::eval();
}

/// Address of an array for native code: the data of an evaluated array,
/// null for an empty one (an optional table or output).
template <typename T>
auto address(T &x) {
    using Value =
        std::conditional_t<std::is_same_v<dr::scalar_t<T>, bool>, uint8_t, dr::scalar_t<T>>;
    return dr::width(x) ? reinterpret_cast<Value *>(x.data()) : nullptr;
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
