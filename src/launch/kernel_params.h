// Per-call scalars as kernel parameters. Dr.Jit compiles one kernel per
// distinct IR, and a scalar written into an expression becomes a literal of
// that IR: an offset, count or id that differs per mesh would compile kernels
// per mesh. Held in memory instead, the value is read by the same kernel.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// `value` as a one-entry array in memory, which kernels read as a parameter.
template <typename T>
T kernel_param(typename T::Value value) {
    return dr::opaque<T>(value);
}

/// The indices first, ..., first + count - 1; `first` is a kernel parameter.
template <typename UIntArray>
UIntArray consecutive_indices(uint32_t first, uint32_t count) {
    return dr::arange<UIntArray>(count) + kernel_param<UIntArray>(first);
}

} // namespace mivo
