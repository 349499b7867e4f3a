/*
 * Resolves environment variables to integer choices. EnvChoice holds a variable's accepted words
 * and default; get reads the variable through getenv, hands the text to match, and caches the
 * first accepted value in an atomic so later calls skip the environment. A rejected value throws
 * and leaves the cache at -1, so the next call reads the variable again. The two free functions
 * read on/off switches from raw getenv results.
 */
#include "launch/settings.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mivo {

EnvChoice::EnvChoice(const char *name, std::initializer_list<EnvWord> words, int default_value,
                     const char *expected, bool dash_to_underscore)
    : m_name(name), m_words(words), m_default(default_value), m_expected(expected),
      m_dash_to_underscore(dash_to_underscore) {}

// Lower-cases each byte, so "Native" matches "native". Entries are searched in order and the first
// match wins.
int EnvChoice::match(const char *text) const {
    if (!text || !*text)
        return m_default;
    std::string word(text);
    for (char &c : word) {
        // The cast to unsigned char keeps negative char values out of std::tolower, where they are
        // undefined.
        c = (char) std::tolower((unsigned char) c);
        if (m_dash_to_underscore && c == '-')
            c = '_';
    }
    for (const EnvWord &accepted : m_words)
        if (word == accepted.word)
            return accepted.value;
    return -1;
}

int EnvChoice::get() {
    // Acquire pairs with the release store below. Threads that race on the first call may each
    // read the variable and store a value.
    int cached = m_cached.load(std::memory_order_acquire);
    if (cached >= 0)
        return cached;
    int value = match(std::getenv(m_name));
    if (value < 0)
        throw std::runtime_error(std::string("Invalid ") + m_name + ". Expected one of: " +
                                 m_expected + ".");
    m_cached.store(value, std::memory_order_release);
    return value;
}

bool env_switch_nonzero_prefix(const char *value) {
    // On for "1" or "yes"; off when unset, empty, or starting with '0' ("01").
    return value && value[0] != '\0' && value[0] != '0';
}

bool env_switch_not_zero(const char *value) {
    // Off only for exactly "0"; unset, "" and "00" are on.
    return !(value && std::string_view(value) == "0");
}

} // namespace mivo
