#include "launch/settings.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace mivo {

EnvChoice::EnvChoice(const char *name, std::initializer_list<const char *> values,
                     bool dash_to_underscore)
    : m_name(name), m_values(values), m_dash_to_underscore(dash_to_underscore) {}

int EnvChoice::match(const char *value) const {
    if (!value || !*value)
        return 0;
    std::string word(value);
    for (char &c : word) {
        c = (char) std::tolower((unsigned char) c);
        if (m_dash_to_underscore && c == '-')
            c = '_';
    }
    for (size_t i = 0; i < m_values.size(); ++i)
        if (word == m_values[i])
            return (int) i;
    return -1;
}

int EnvChoice::get() {
    int cached = m_cached.load(std::memory_order_acquire);
    if (cached >= 0)
        return cached;
    int index = match(std::getenv(m_name));
    if (index < 0) {
        std::string message = std::string("Invalid ") + m_name + ". Expected one of: ";
        for (size_t i = 0; i < m_values.size(); ++i)
            message += (i ? ", " : "") + std::string(m_values[i]);
        throw std::runtime_error(message + ".");
    }
    m_cached.store(index, std::memory_order_release);
    return index;
}

bool env_switch_nonzero_prefix(const char *value) {
    return value && value[0] != '\0' && value[0] != '0';
}

bool env_switch_not_zero(const char *value) {
    return !(value && std::string_view(value) == "0");
}

} // namespace mivo
