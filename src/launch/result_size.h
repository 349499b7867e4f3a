// The rule that refuses results this process cannot hold: the bytes a result
// would take, counted from caller-given counts in 64 bits without wrapping,
// against the memory the process may use, checked before anything is allocated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mivo {

/// A size in bytes. Products and sums that leave 64 bits saturate at the
/// largest value, which no machine holds: an overflowed size is refused,
/// never wrapped into a small one.
class ByteSize {
public:
    constexpr ByteSize() = default;
    /// The product of `counts` entries of `entry_bytes` each.
    static ByteSize entries(std::initializer_list<uint64_t> counts, uint64_t entry_bytes);

    ByteSize operator+(ByteSize other) const;
    ByteSize operator*(uint64_t factor) const;
    uint64_t bytes() const { return m_bytes; }
    /// Whether a product or sum left 64 bits.
    bool saturated() const;

private:
    uint64_t m_bytes = 0;
};

/// A bound on the bytes a result may take, and what sets it, which a refusal
/// names.
struct MemoryLimit {
    enum class Source { PhysicalMemory, AddressSpace, Cgroup };

    /// A bound of `bytes`, set by the machine's physical memory unless said.
    MemoryLimit(uint64_t bytes, Source source = Source::PhysicalMemory)
        : bytes(bytes), source(source) {}
    bool operator==(const MemoryLimit &) const = default;

    uint64_t bytes;
    Source source;
};

/// The most a result may take now: the smallest of the machine's physical
/// memory, what the address-space limit leaves beyond what the process has
/// mapped, and its cgroup's memory limit. The first and last are read once;
/// the address space on every call, since what is mapped changes.
MemoryLimit result_memory_limit();

/// "<size> GB" (or MB below a gigabyte, or "more than ..." for a saturated
/// size), as refusals print it.
std::string format_byte_size(ByteSize size);

/// Throws std::runtime_error when `size` exceeds `limit`: "<prefix><what>
/// would take <size>, more memory than this machine has." when it exceeds the
/// physical memory or the limit is that, else "..., more than this process may
/// use (address-space limit <limit>)." or "(cgroup memory limit <limit>)".
/// `what` names the arguments and their values, e.g. "max_bounces = 1000000
/// (1 ray)".
void require_fits(std::string_view prefix, std::string_view what, ByteSize size,
                  MemoryLimit limit = result_memory_limit());

/// Throws std::runtime_error "<prefix><what> = <count> exceeds the 32-bit
/// range." when `count` does not fit a signed 32-bit index.
void require_int32_count(std::string_view prefix, std::string_view what, uint64_t count);

/// A caller-given count and the name of its argument.
struct NamedCount {
    template <typename Count>
    NamedCount(std::string_view argument, Count count) : name(argument), value((uint64_t) count) {}
    std::string_view name;
    uint64_t value;
};

/// The names and values of counts that multiply, for `what`:
/// "a x b = 3 x 4" for { { "a", 3 }, { "b", 4 } }.
std::string named_product(std::initializer_list<NamedCount> counts);

/// "<n> ray" or "<n> rays" (any noun with a plain plural), for `what`.
std::string count_of(uint64_t n, std::string_view noun);

} // namespace mivo
