// CPU implementation of the CUB stand-in on Thrust's TBB system.
#include "platform/cub.h"

#include <thrust/execution_policy.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/scan.h>
#include <thrust/sort.h>
#include <thrust/for_each.h>
#include <thrust/system/tbb/execution_policy.h>

#include <vector>

namespace mivo::cub {

namespace {

/// Bytes reported by the size query; the CPU algorithms need no scratch, but
/// callers allocate what the query reports, so report a small non-zero size.
constexpr size_t kTempBytes = 16;

// A null temp_storage means a size query: kTempBytes is reported, and the caller returns
// cudaSuccess before checking any other argument. Non-null storage runs the algorithm.
bool size_query(void *temp_storage, size_t &temp_bytes) {
    if (temp_storage)
        return false;
    temp_bytes = kTempBytes;
    return true;
}

} // namespace

// The keys and values are copied to the output arrays and sorted there, so the inputs are left
// unchanged. stable_sort_by_key keeps equal keys in their input order.
template <typename Key, typename Value>
cudaError_t DeviceRadixSort::SortPairs(void *temp_storage, size_t &temp_bytes, const Key *keys_in,
                                       Key *keys_out, const Value *values_in, Value *values_out,
                                       int count, int begin_bit, int end_bit, cudaStream_t) {
    if (size_query(temp_storage, temp_bytes))
        return cudaSuccess;
    constexpr int bits = (int) sizeof(Key) * 8;
    // The accepted bit range is 0 <= begin_bit <= end_bit <= the key's width. begin_bit == end_bit
    // is allowed and gives width 0.
    if (count < 0 || begin_bit < 0 || end_bit > bits || begin_bit > end_bit ||
        (count > 0 && (!keys_in || !keys_out || !values_in || !values_out)))
        return cudaErrorInvalidValue;
    if (count == 0)
        return cudaSuccess;
    std::copy(keys_in, keys_in + count, keys_out);
    std::copy(values_in, values_in + count, values_out);
    const int width = end_bit - begin_bit;
    // Whole keys take their own branch because the mask below would need Key(1) << 32 for a
    // uint32_t key, a shift by the full width, which is undefined.
    if (width == bits) {
        // Whole keys: Thrust sorts the leaves of its merge sort by radix.
        thrust::stable_sort_by_key(thrust::tbb::par, keys_out, keys_out + count, values_out,
                                   thrust::less<Key>());
        return cudaSuccess;
    }
    // Example: a uint32_t key with begin 4 and end 12 gives mask 0xFF. Key 0x123 compares as 0x12
    // and key 0x0F0 as 0x0F, so 0x0F0 sorts first. With width 0 the mask is 0, every key compares
    // equal, and the input order stays.
    const Key mask = (Key(1) << width) - 1;
    thrust::stable_sort_by_key(
        thrust::tbb::par, keys_out, keys_out + count, values_out,
        [=](Key a, Key b) { return ((a >> begin_bit) & mask) < ((b >> begin_bit) & mask); });
    return cudaSuccess;
}

template <typename T>
cudaError_t DeviceScan::InclusiveSum(void *temp_storage, size_t &temp_bytes, const T *in, T *out,
                                     int count, cudaStream_t) {
    if (size_query(temp_storage, temp_bytes))
        return cudaSuccess;
    if (count < 0 || (count > 0 && (!in || !out)))
        return cudaErrorInvalidValue;
    // {3, 1, 4} gives {3, 4, 8}; a count of 0 writes nothing.
    if (count > 0)
        thrust::inclusive_scan(thrust::tbb::par, in, in + count, out);
    return cudaSuccess;
}

// The template bodies live only in this file, so these Key and Value pairs are the only ones that
// link.
template cudaError_t DeviceRadixSort::SortPairs<uint32_t, int32_t>(void *, size_t &,
                                                                   const uint32_t *, uint32_t *,
                                                                   const int32_t *, int32_t *, int,
                                                                   int, int, cudaStream_t);
template cudaError_t DeviceRadixSort::SortPairs<uint32_t, uint32_t>(void *, size_t &,
                                                                    const uint32_t *, uint32_t *,
                                                                    const uint32_t *, uint32_t *,
                                                                    int, int, int, cudaStream_t);
template cudaError_t DeviceRadixSort::SortPairs<uint64_t, int32_t>(void *, size_t &,
                                                                   const uint64_t *, uint64_t *,
                                                                   const int32_t *, int32_t *, int,
                                                                   int, int, cudaStream_t);
template cudaError_t DeviceRadixSort::SortPairs<uint64_t, uint32_t>(void *, size_t &,
                                                                    const uint64_t *, uint64_t *,
                                                                    const uint32_t *, uint32_t *,
                                                                    int, int, int, cudaStream_t);
// InclusiveSum links only for int32_t and uint32_t.
template cudaError_t DeviceScan::InclusiveSum<int32_t>(void *, size_t &, const int32_t *, int32_t *,
                                                       int, cudaStream_t);
template cudaError_t DeviceScan::InclusiveSum<uint32_t>(void *, size_t &, const uint32_t *,
                                                        uint32_t *, int, cudaStream_t);

namespace detail {

// With a count of 0 there are no chunks, and out receives init unchanged.
cudaError_t reduce_erased(void *temp_storage, size_t &temp_bytes, const void *in, void *out,
                          int count, size_t element_size, const void *init, const void *op,
                          CombineFunction combine, ReduceRangeFunction reduce_range, cudaStream_t) {
    if (size_query(temp_storage, temp_bytes))
        return cudaSuccess;
    if (count < 0 || !out || (count > 0 && !in))
        return cudaErrorInvalidValue;

    // Fixed chunks reduced in parallel, then combined in chunk order: the
    // grouping depends only on the count, so results repeat bit for bit.
    constexpr int kChunk = 4096;
    // Example: a count of 10000 gives 3 chunks: [0, 4096), [4096, 8192) and [8192, 10000). Each
    // chunk writes only its own slot of partial, so the parallel lambdas share no writes.
    const int chunks = (count + kChunk - 1) / kChunk;
    // Raw bytes hold the partial results because the element type is erased here; the typed
    // callbacks memcpy their results in.
    std::vector<unsigned char> partial((size_t) chunks * element_size);
    thrust::for_each(thrust::tbb::par, thrust::counting_iterator<int>(0),
                     thrust::counting_iterator<int>(chunks), [&](int c) {
                         const int begin = c * kChunk, end = std::min(count, begin + kChunk);
                         reduce_range(op, in, begin, end,
                                      partial.data() + (size_t) c * element_size);
                     });
    // acc starts as a byte copy of init, so the result is op(op(op(init, p0), p1), p2) in chunk
    // order.
    std::vector<unsigned char> acc((const unsigned char *) init,
                                   (const unsigned char *) init + element_size),
        tmp(element_size);
    for (int c = 0; c < chunks; ++c) {
        // combine writes into tmp and the buffers are then swapped, so the output of combine never
        // overlaps its input a.
        combine(op, acc.data(), partial.data() + (size_t) c * element_size, tmp.data());
        acc.swap(tmp);
    }
    std::memcpy(out, acc.data(), element_size);
    return cudaSuccess;
}

} // namespace detail

} // namespace mivo::cub
