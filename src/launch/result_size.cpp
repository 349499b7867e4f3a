// Byte counts that saturate instead of wrapping, the memory the process may
// use as the limit of a result, and the refusal text.
#include "launch/result_size.h"

#include "launch/process_memory.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <unistd.h>

namespace mivo {

namespace {

// The value every saturating operation returns on overflow, and the value ByteSize::saturated
// tests for.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// For example 2^32 x 2^32 needs 65 bits, so the result is kSaturated rather than the wrapped 0.
uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// kSaturated + 1 stays kSaturated instead of wrapping to 0.
uint64_t saturating_sum(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

// sysconf returns -1 when it cannot report a value, and the check below treats that as unknown.
uint64_t read_physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // Unknown: no limit but the 64-bit range.
    if (pages <= 0 || page <= 0)
        return kSaturated;
    return saturating_product((uint64_t) pages, (uint64_t) page);
}

// A function-local static is initialised once, on the first call, and C++ makes that
// initialisation thread-safe; later calls return the cached value.
uint64_t physical_memory() {
    static const uint64_t bytes = read_physical_memory();
    return bytes;
}

// Cached the same way, so a cgroup limit changed while the process runs is not seen.
uint64_t process_cgroup_limit() {
    static const uint64_t bytes = cgroup_memory_limit("/");
    return bytes;
}

// ByteSize::entries({ n }, 1) is exactly n bytes, so the printed number is the limit itself; the
// physical-memory text prints no number.
std::string refusal_reason(MemoryLimit limit) {
    const std::string bytes = format_byte_size(ByteSize::entries({ limit.bytes }, 1));
    switch (limit.source) {
        case MemoryLimit::Source::PhysicalMemory:
            return "more memory than this machine has";
        case MemoryLimit::Source::AddressSpace:
            return "more than this process may use (address-space limit " + bytes + ")";
        case MemoryLimit::Source::Cgroup:
            return "more than this process may use (cgroup memory limit " + bytes + ")";
    }
    // Reached only when source holds a value that none of the three cases names.
    return {};
}

} // namespace

// Starts at entry_bytes and multiplies by each count in turn; with no counts the result is
// entry_bytes. Example: entries({ 1920, 1080 }, 12) gives 12 x 1920 = 23040, then x 1080 =
// 24883200 bytes.
ByteSize ByteSize::entries(std::initializer_list<uint64_t> counts, uint64_t entry_bytes) {
    ByteSize r;
    r.m_bytes = entry_bytes;
    for (uint64_t count : counts)
        r.m_bytes = saturating_product(r.m_bytes, count);
    return r;
}

ByteSize ByteSize::operator+(ByteSize other) const {
    ByteSize r;
    r.m_bytes = saturating_sum(m_bytes, other.m_bytes);
    return r;
}

ByteSize ByteSize::operator*(uint64_t factor) const {
    ByteSize r;
    r.m_bytes = saturating_product(m_bytes, factor);
    return r;
}

bool ByteSize::saturated() const {
    return m_bytes == kSaturated;
}

// physical_memory() turns into a MemoryLimit with Source::PhysicalMemory through the implicit
// constructor; address_space_left() is read anew on each call.
MemoryLimit result_memory_limit() {
    using Source = MemoryLimit::Source;
    // Ties go to the first: the machine's memory is the plainest reason.
    const MemoryLimit limits[] = { physical_memory(),
                                   { address_space_left(), Source::AddressSpace },
                                   { process_cgroup_limit(), Source::Cgroup } };
    return *std::min_element(std::begin(limits), std::end(limits),
                             [](MemoryLimit a, MemoryLimit b) { return a.bytes < b.bytes; });
}

// Decimal units: 2.5e9 bytes prints "2.5 GB" and 5e8 prints "500.0 MB". A saturated size is always
// about 1.8e19 bytes, so it always takes the GB branch, where the "more than " prefix lives.
std::string format_byte_size(ByteSize size) {
    const double bytes = (double) size.bytes();
    char text[64];
    if (bytes >= 1e9)
        std::snprintf(text, sizeof(text), "%s%.1f GB", size.saturated() ? "more than " : "",
                      bytes / 1e9);
    else
        std::snprintf(text, sizeof(text), "%.1f MB", bytes / 1e6);
    return text;
}

void require_fits(std::string_view prefix, std::string_view what, ByteSize size,
                  MemoryLimit limit) {
    // A size equal to the limit passes.
    if (size.bytes() <= limit.bytes)
        return;
    // What the machine cannot hold is refused as such, whatever else limits the process.
    const MemoryLimit met =
        size.bytes() > physical_memory() ? MemoryLimit(physical_memory()) : limit;
    throw std::runtime_error(std::string(prefix) + std::string(what) + " would take " +
                             format_byte_size(size) + ", " + refusal_reason(met) + ".");
}

void require_int32_count(std::string_view prefix, std::string_view what, uint64_t count) {
    // Accepts counts up to 2147483647; 2147483648 throws.
    if (count <= (uint64_t) std::numeric_limits<int32_t>::max())
        return;
    throw std::runtime_error(std::string(prefix) + std::string(what) + " = " +
                             std::to_string(count) + " exceeds the 32-bit range.");
}

// Builds the names and the values in step with the same " x " separator; an empty list gives " =
// ".
std::string named_product(std::initializer_list<NamedCount> counts) {
    std::string names, values;
    for (const NamedCount &count : counts) {
        const char *separator = names.empty() ? "" : " x ";
        names += separator + std::string(count.name);
        values += separator + std::to_string(count.value);
    }
    return names + " = " + values;
}

std::string count_of(uint64_t n, std::string_view noun) {
    // Every n other than 1 takes the plural, including 0: "0 rays".
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

} // namespace mivo
