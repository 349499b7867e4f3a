// Copies between the edge hierarchy's detached Dr.Jit arrays and host
// vectors, and the device addresses that its native kernels read and write.
#pragma once

#include <mivo/backend.h>

#include <array>
#include <vector>

namespace mivo {

/// Evaluates `array` and copies it to the host (blocking); empty gives empty.
template <typename T, typename Array>
std::vector<T> copy_array_to_host(const Array &array) {
    std::vector<T> host(dr::width(array));
    if (!host.empty()) {
        Array evaluated = array;
        dr::eval(evaluated);
        dr::store(host.data(), evaluated);
    }
    return host;
}

inline std::vector<int> copy_int_array_to_host(const Int &array) {
    return copy_array_to_host<int>(array);
}

/// The boxes of an Array3f as host triples.
inline std::vector<std::array<float, 3>> copy_boxes_to_host(const Array3f &v) {
    std::vector<std::array<float, 3>> host(dr::width(v.x()));
    for (size_t a = 0; a < 3; ++a) {
        const std::vector<float> c = copy_array_to_host<float>(v[a]);
        for (size_t i = 0; i < host.size(); ++i)
            host[i][a] = c[i];
    }
    return host;
}

inline Int upload_ints(const std::vector<int> &values) {
    return dr::load<Int>(values.data(), values.size());
}

/// Device address of an evaluated `array` for native code to read. Call
/// jit_sync_thread() before the native code runs.
template <typename Array>
const typename Array::Value *read_address(Array &array) {
    return array.data();
}

/// Device address of `array` for native code to write in place: evaluated
/// and, when another handle or pending computation shares it, replaced by a
/// private copy first, so that no earlier result sees the writes.
template <typename Array>
typename Array::Value *write_address(Array &array) {
    array.data();
    if (jit_var_ref(array.index()) > 1)
        array = Array::steal(jit_var_copy_opaque(array.index()));
    return array.data();
}

} // namespace mivo
