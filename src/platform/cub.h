// Stand-in for CUB's device-wide algorithms with CUB's two-phase call shape:
// a first call with null temporary storage reports the bytes it needs, a
// second call with that storage runs the algorithm. Results are deterministic.
#pragma once

#include "platform/cuda_runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace mivo::cub {

struct DeviceRadixSort {
    /// Stable sort of (key, value) pairs by the key bits [begin_bit, end_bit).
    template <typename Key, typename Value>
    static cudaError_t SortPairs(void *temp_storage, size_t &temp_bytes, const Key *keys_in,
                                 Key *keys_out, const Value *values_in, Value *values_out,
                                 int count, int begin_bit = 0, int end_bit = sizeof(Key) * 8,
                                 cudaStream_t stream = nullptr);
};

struct DeviceScan {
    /// out[i] = in[0] + ... + in[i].
    template <typename T>
    static cudaError_t InclusiveSum(void *temp_storage, size_t &temp_bytes, const T *in, T *out,
                                    int count, cudaStream_t stream = nullptr);
};

namespace detail {
using CombineFunction = void (*)(const void *op, const void *a, const void *b, void *out);
/// Reduces in[begin], ..., in[end - 1] (at least one element) into *out.
using ReduceRangeFunction = void (*)(const void *op, const void *in, int begin, int end, void *out);
cudaError_t reduce_erased(void *temp_storage, size_t &temp_bytes, const void *in, void *out,
                          int count, size_t element_size, const void *init, const void *op,
                          CombineFunction combine, ReduceRangeFunction reduce_range,
                          cudaStream_t stream);
} // namespace detail

struct DeviceReduce {
    /// *out = op(...op(op(init, in[0]), in[1])..., in[count - 1]) for an
    /// associative `op`, grouped in a fixed order so results repeat exactly.
    template <typename T, typename Op>
    static cudaError_t Reduce(void *temp_storage, size_t &temp_bytes, const T *in, T *out,
                              int count, Op op, T init, cudaStream_t stream = nullptr) {
        static_assert(std::is_trivially_copyable_v<T>);
        auto combine = [](const void *f, const void *a, const void *b, void *result) {
            T value = (*static_cast<const Op *>(f))(*static_cast<const T *>(a),
                                                    *static_cast<const T *>(b));
            std::memcpy(result, &value, sizeof(T));
        };
        auto reduce_range = [](const void *f, const void *values, int begin, int end,
                               void *result) {
            const Op &fn = *static_cast<const Op *>(f);
            const T *v = static_cast<const T *>(values);
            T acc = v[begin];
            for (int i = begin + 1; i < end; ++i)
                acc = fn(acc, v[i]);
            std::memcpy(result, &acc, sizeof(T));
        };
        return detail::reduce_erased(temp_storage, temp_bytes, in, out, count, sizeof(T), &init,
                                     &op, combine, reduce_range, stream);
    }
};

} // namespace mivo::cub
