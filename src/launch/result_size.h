// The rule that refuses results this machine cannot hold: the bytes a result
// would take, counted from caller-given counts in 64 bits without wrapping,
// against the machine's physical memory, checked before anything is allocated.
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

/// The most a result may take: the machine's physical memory. Fixed for the
/// process, so the same call is refused or run alike every time.
uint64_t result_memory_limit();

/// "<size> GB" (or MB below a gigabyte, or "more than ..." for a saturated
/// size), as refusals print it.
std::string format_byte_size(ByteSize size);

/// Throws std::runtime_error "<prefix><what> would take <size>, more memory
/// than this machine has." when `size` exceeds `limit`. `what` names the
/// arguments and their values, e.g. "max_bounces = 1000000 (1 ray)".
void require_fits(std::string_view prefix, std::string_view what, ByteSize size,
                  uint64_t limit = result_memory_limit());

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
