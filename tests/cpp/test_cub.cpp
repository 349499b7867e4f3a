// CUB stand-in: stable pair sorts, inclusive scans, reductions with a custom operator.
#include "platform/cub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

using namespace mivo;

namespace {

// Keys are drawn below key_range, and the top bit is set at random. Values are the original
// indices, so a stable sort must keep equal keys in ascending index order. The first call, with
// null temp, only reports the scratch size; the second call sorts. The seed depends on n and
// begin_bit, so each call is reproducible.
template <typename Key> void check_stable_sort(int n, Key key_range, int begin_bit, int end_bit) {
    std::mt19937_64 rng(n + begin_bit);
    std::vector<Key> keys((size_t) n);
    std::vector<int32_t> values((size_t) n);
    for (int i = 0; i < n; ++i) {
        keys[(size_t) i] = (Key) (rng() % key_range) | ((Key) (rng() & 1) << (sizeof(Key) * 8 - 1));
        values[(size_t) i] = i;
    }
    std::vector<Key> keys_out((size_t) n);
    std::vector<int32_t> values_out((size_t) n);
    size_t bytes = 0;
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(nullptr, bytes, keys.data(), keys_out.data(), values.data(),
                                              values_out.data(), n, begin_bit, end_bit),
              cudaSuccess);
    ASSERT_GT(bytes, 0u);
    std::vector<char> temp(bytes);
    ASSERT_EQ(cub::DeviceRadixSort::SortPairs(temp.data(), bytes, keys.data(), keys_out.data(), values.data(),
                                              values_out.data(), n, begin_bit, end_bit),
              cudaSuccess);

    const int width = end_bit - begin_bit;
    // A window covering the whole key takes all bits, because shifting by the full type width is
    // undefined. For example, width 8 gives 0xFF.
    const Key mask = width >= (int) sizeof(Key) * 8 ? ~Key(0) : (Key(1) << width) - 1;
    // Only the bits inside [begin_bit, end_bit) order the reference, so keys that differ only
    // outside the window, such as in the top bit with the window [4,12), must keep their input
    // order.
    auto bits = [&](Key k) { return (k >> begin_bit) & mask; };
    std::vector<std::pair<Key, int32_t>> expected;
    for (int i = 0; i < n; ++i)
        expected.emplace_back(keys[(size_t) i], values[(size_t) i]);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const auto &a, const auto &b) { return bits(a.first) < bits(b.first); });
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(keys_out[(size_t) i], expected[(size_t) i].first) << i;
        ASSERT_EQ(values_out[(size_t) i], expected[(size_t) i].second) << i;
    }
}

TEST(Cub, StableSort32BitKeys) {
    // With 100000 keys below 1000, each key repeats about 100 times, which exercises stability
    // heavily.
    check_stable_sort<uint32_t>(100000, 1000, 0, 32); // many equal keys
    check_stable_sort<uint32_t>(777, 1u << 30, 0, 32);
    check_stable_sort<uint32_t>(5000, 1u << 20, 4, 12); // a bit window
}

TEST(Cub, StableSort64BitKeys) {
    check_stable_sort<uint64_t>(100000, 5000, 0, 64);
    check_stable_sort<uint64_t>(3000, 1ull << 50, 0, 64);
}

// Calls SortPairs without bit arguments, so the default bit range is used.
cudaError_t sort_nothing(void *temp, size_t &bytes, const uint32_t *keys_in, uint32_t *keys_out,
                         const int32_t *values_in, int32_t *values_out, int n) {
    return cub::DeviceRadixSort::SortPairs(temp, bytes, keys_in, keys_out, values_in, values_out, n);
}

// Zero items with null buffers must succeed in both the sizing call and the sorting call, whatever
// byte count the first call reports.
TEST(Cub, SortOfNothingSucceeds) {
    size_t bytes = 0;
    ASSERT_EQ(sort_nothing(nullptr, bytes, nullptr, nullptr, nullptr,
                                                                 nullptr, 0),
              cudaSuccess);
    std::vector<char> temp(bytes);
    EXPECT_EQ(sort_nothing(temp.data(), bytes, nullptr, nullptr,
                                                                 nullptr, nullptr, 0),
              cudaSuccess);
}

// The inputs (i·37)%11 − 3 range from −3 to 7, so prefix sums rise and fall. The sizes 1, 17 and
// 100003 are not powers of two.
TEST(Cub, InclusiveScan) {
    for (int n : { 1, 17, 100003 }) {
        std::vector<int32_t> in((size_t) n), out((size_t) n), expected((size_t) n);
        for (int i = 0; i < n; ++i)
            in[(size_t) i] = (i * 37) % 11 - 3;
        std::inclusive_scan(in.begin(), in.end(), expected.begin());
        size_t bytes = 0;
        ASSERT_EQ(cub::DeviceScan::InclusiveSum(nullptr, bytes, in.data(), out.data(), n), cudaSuccess);
        std::vector<char> temp(bytes);
        ASSERT_EQ(cub::DeviceScan::InclusiveSum(temp.data(), bytes, in.data(), out.data(), n), cudaSuccess);
        EXPECT_EQ(out, expected);
    }
}

struct Box {
    float lo[3], hi[3];
};

// Takes the componentwise minimum of the lower corners and the maximum of the upper corners. The
// box with lo = +inf and hi = −inf is its identity.
struct BoxUnion {
    Box operator()(const Box &a, const Box &b) const {
        Box r;
        for (int i = 0; i < 3; ++i) {
            r.lo[i] = std::min(a.lo[i], b.lo[i]);
            r.hi[i] = std::max(a.hi[i], b.hi[i]);
        }
        return r;
    }
};

// With n = 0 the result must be the initial value itself. Exact equality holds because min and max
// give the same result in any order.
TEST(Cub, ReduceBoundingBoxesWithCustomUnion) {
    const float inf = std::numeric_limits<float>::infinity();
    const Box empty{ { inf, inf, inf }, { -inf, -inf, -inf } };
    for (int n : { 0, 1, 4097, 50000 }) {
        std::mt19937 rng(n);
        std::uniform_real_distribution<float> u(-100.f, 100.f);
        std::vector<Box> boxes((size_t) n);
        Box expected = empty;
        for (Box &b : boxes) {
            for (int i = 0; i < 3; ++i) {
                float a = u(rng), c = u(rng);
                b.lo[i] = std::min(a, c);
                b.hi[i] = std::max(a, c);
            }
            expected = BoxUnion()(expected, b);
        }
        Box out{};
        size_t bytes = 0;
        ASSERT_EQ(cub::DeviceReduce::Reduce(nullptr, bytes, boxes.data(), &out, n, BoxUnion(), empty), cudaSuccess);
        std::vector<char> temp(bytes);
        ASSERT_EQ(cub::DeviceReduce::Reduce(temp.data(), bytes, boxes.data(), &out, n, BoxUnion(), empty),
                  cudaSuccess);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out.lo[i], expected.lo[i]);
            EXPECT_EQ(out.hi[i], expected.hi[i]);
        }
    }
}

} // namespace
