// Result sizes: byte counts that saturate instead of wrapping, the refusal at
// the limit and its text, and the 32-bit count check.
#include "launch/result_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace mivo;

namespace {

// Every saturated ByteSize reports this value from bytes(), so the tests compare against it
// instead of a wrapped product.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

/// The message require_fits throws, or "" when it accepts.
std::string refusal(ByteSize size, MemoryLimit limit) {
    try {
        // The message is the first argument, then the second, then " would take ...", as the
        // expected texts below show.
        require_fits("Scene::query(): ", "count = 7", size, limit);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    // An empty string means require_fits returned without throwing.
    return "";
}

} // namespace

TEST(ResultSize, ProductsAndSumsSaturateInsteadOfWrapping) {
    EXPECT_EQ(ByteSize::entries({ 3, 5 }, 7).bytes(), 105u);
    EXPECT_EQ(ByteSize::entries({}, 7).bytes(), 7u);
    // A zero factor gives zero bytes even when the other factor and the entry size are both kMax,
    // so a zero product is not flagged as saturated.
    EXPECT_EQ(ByteSize::entries({ 0, kMax }, kMax).bytes(), 0u);
    // 2^40 x 2^40 wraps to 0 in 64 bits.
    const ByteSize wrapped = ByteSize::entries({ uint64_t(1) << 40, uint64_t(1) << 40 }, 1);
    EXPECT_TRUE(wrapped.saturated());
    EXPECT_EQ(wrapped.bytes(), kMax);
    // (kMax - 1) + 2 would wrap to 0 in 64 bits, so the sum sticks at kMax.
    EXPECT_EQ((ByteSize::entries({ kMax - 1 }, 1) + ByteSize::entries({ 2 }, 1)).bytes(), kMax);
    // 2^63 doubled is 2^64, one past the 64-bit range, so the product saturates.
    EXPECT_EQ((ByteSize::entries({ uint64_t(1) << 63 }, 1) * 2).bytes(), kMax);
    // 4 entries of 5 bytes give 20, times 3 gives 60, plus 1 gives 61; with no overflow the
    // arithmetic is exact.
    EXPECT_EQ((ByteSize::entries({ 4 }, 5) * 3 + ByteSize::entries({ 1 }, 1)).bytes(), 61u);
    // Once saturated, a size stays the largest.
    EXPECT_EQ((wrapped * 0 + wrapped).bytes(), kMax);
}

TEST(ResultSize, RefusesOnlyPastTheLimit) {
    // 1000 x 2,000,000 is exactly 2,000,000,000 bytes, equal to the limit, and a size equal to the
    // limit is accepted.
    EXPECT_EQ(refusal(ByteSize::entries({ 1000 }, 2'000'000), 2'000'000'000), "");
    // 2,002,000,000 bytes is one entry over the limit; sizes print in decimal gigabytes with one
    // decimal, hence 2.0 GB.
    EXPECT_EQ(refusal(ByteSize::entries({ 1001 }, 2'000'000), 2'000'000'000),
              "Scene::query(): count = 7 would take 2.0 GB, more memory than this machine has.");
    // Below a gigabyte the size is given in decimal megabytes, so 2,000,001 bytes reads 2.0 MB.
    EXPECT_EQ(refusal(ByteSize::entries({ 2'000'001 }, 1), 2'000'000),
              "Scene::query(): count = 7 would take 2.0 MB, more memory than this machine has.");
    // A saturated size is written as "more than" kMax in decimal gigabytes, since its true value
    // is unknown.
    EXPECT_EQ(refusal(ByteSize::entries({ uint64_t(1) << 40, uint64_t(1) << 40 }, 1), kMax - 1),
              "Scene::query(): count = 7 would take more than 18446744073.7 GB, more memory "
              "than this machine has.");
}

TEST(ResultSize, RefusalNamesTheLimitItMeets) {
    using Source = MemoryLimit::Source;
    const ByteSize eight_gb = ByteSize::entries({ 8 }, 1'000'000'000);
    // A limit with a source names that source and its own size in the text.
    EXPECT_EQ(refusal(eight_gb, { 6'000'000'000, Source::AddressSpace }),
              "Scene::query(): count = 7 would take 8.0 GB, more than this process may use "
              "(address-space limit 6.0 GB).");
    EXPECT_EQ(refusal(eight_gb, { 2'500'000'000, Source::Cgroup }),
              "Scene::query(): count = 7 would take 8.0 GB, more than this process may use "
              "(cgroup memory limit 2.5 GB).");
    // Eight gigabytes against a limit of exactly eight gigabytes is accepted, as at the plain
    // limit above.
    EXPECT_EQ(refusal(eight_gb, { 8'000'000'000, Source::Cgroup }), "");
    // Beyond the machine's memory, that is the reason, whatever limits the process.
    EXPECT_EQ(refusal(ByteSize::entries({ uint64_t(1) << 40, uint64_t(1) << 40 }, 1),
                      { 6'000'000'000, Source::AddressSpace }),
              "Scene::query(): count = 7 would take more than 18446744073.7 GB, more memory "
              "than this machine has.");
}

TEST(ResultSize, LimitIsThePhysicalMemory) {
    // Physical memory is the page count times the page size, both from sysconf.
    const uint64_t memory = (uint64_t) sysconf(_SC_PHYS_PAGES) * (uint64_t) sysconf(_SC_PAGE_SIZE);
    EXPECT_EQ(result_memory_limit(), memory);
    // Without a limit argument, require_fits checks against the physical memory, accepting a size
    // of exactly that many bytes.
    EXPECT_NO_THROW(require_fits("", "", ByteSize::entries({ memory }, 1)));
    EXPECT_THROW(require_fits("", "", ByteSize::entries({ memory + 1 }, 1)), std::runtime_error);
}

TEST(ResultSize, Int32CountsAndNouns) {
    EXPECT_NO_THROW(require_int32_count("Mesh::init(): ", "face count", 2147483647));
    try {
        // One past the largest signed 32-bit value.
        require_int32_count("Mesh::init(): ", "face count", 2147483648u);
        // Reached only if the call did not throw.
        FAIL() << "accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Mesh::init(): face count = 2147483648 exceeds the 32-bit range.");
    }
    // count_of appends "s" to the noun for every count except 1, so zero is plural.
    EXPECT_EQ(count_of(1, "ray"), "1 ray");
    EXPECT_EQ(count_of(0, "ray"), "0 rays");
    EXPECT_EQ(count_of(3, "point"), "3 points");
}

TEST(ResultSize, NamedProducts) {
    // Names and values are joined with " x ", and the values may be of different integer types.
    EXPECT_EQ(named_product({ { "ray count", size_t(3) }, { "max_bounces", int32_t(8) } }),
              "ray count x max_bounces = 3 x 8");
    // A single factor is written as a plain "name = value".
    EXPECT_EQ(named_product({ { "k", 16 } }), "k = 16");
}
