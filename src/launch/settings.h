// Reader of the MIVO_* environment settings. Each setting is read once per
// process, at first use; a value outside the accepted set raises
// "Invalid NAME. Expected one of: a, b, c." and is read again next time.
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

namespace mivo {

/// A setting that takes one word out of a fixed list. `get()` returns the
/// index of the chosen word; an unset or empty variable selects index 0.
class EnvChoice {
public:
    /// `dash_to_underscore`: also turn "-" into "_" before matching.
    EnvChoice(const char *name, std::initializer_list<const char *> values,
              bool dash_to_underscore = false);

    int get();
    const char *name() const { return m_name; }
    const std::vector<const char *> &values() const { return m_values; }

    /// Index of `value` after normalisation, or -1 (exposed for tests).
    int match(const char *value) const;

private:
    const char *m_name;
    std::vector<const char *> m_values;
    bool m_dash_to_underscore;
    std::atomic<int> m_cached{ -1 };
};

/// Switch that is on when the variable is set, non-empty and does not start with '0'.
bool env_switch_nonzero_prefix(const char *value);
/// Switch that is on unless the variable is exactly "0".
bool env_switch_not_zero(const char *value);

} // namespace mivo
