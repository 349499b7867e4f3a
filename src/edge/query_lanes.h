// Widths of nearest-edge query batches: every array holds one entry per
// query or a single one, which stands for all of them.
#pragma once

#include <mivo/backend.h>
#include <mivo/require.h>

#include <initializer_list>
#include <string>

namespace mivo {

/// The common width of arrays that each hold n entries or one (an empty
/// array with single-entry ones gives 0); throws `message` otherwise.
inline size_t broadcast_width(std::initializer_list<size_t> widths, const std::string &message) {
    size_t n = 1;
    for (size_t w : widths) {
        if (w == n || w == 1)
            continue;
        require(n == 1, message);
        n = w;
    }
    return n;
}

/// `x` with exactly `n` entries: itself, or its single entry repeated.
template <typename T>
T broadcast_to(const T &x, size_t n) {
    if constexpr (dr::depth_v < T >> 1) {
        T r;
        for (size_t k = 0; k < T::Size; ++k)
            r[k] = broadcast_to(x[k], n);
        return r;
    } else {
        if (dr::width(x) == n)
            return x;
        T r = x;
        dr::resize(r, n);
        return r;
    }
}

} // namespace mivo
