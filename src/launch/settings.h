// Reader of the MIVO_* environment settings. Each setting is read once per
// process, at first use; a value outside the accepted set raises
// "Invalid NAME. Expected one of: <expected>." and is read again next time.
#pragma once

#include <atomic>
#include <initializer_list>
#include <vector>

namespace mivo {

/// One accepted word of a setting and the value it selects.
struct EnvWord {
    const char *word;
    int value;
};

/// A setting that takes one word out of a fixed list (several words may
/// select the same value). Words are matched after lower-casing and,
/// optionally, turning "-" into "_"; an unset or empty variable selects the
/// default value.
class EnvChoice {
public:
    /// `expected` is the list printed by the error, e.g. "auto, jit, native".
    EnvChoice(const char *name, std::initializer_list<EnvWord> words, int default_value,
              const char *expected, bool dash_to_underscore = false);

    /// The value selected by the variable, read at the first successful call.
    int get();
    const char *name() const { return m_name; }

    /// Value selected by `text`, or -1 when it is not accepted (exposed for tests).
    int match(const char *text) const;

private:
    const char *m_name;
    std::vector<EnvWord> m_words;
    int m_default;
    const char *m_expected;
    bool m_dash_to_underscore;
    std::atomic<int> m_cached{ -1 };
};

/// Switch that is on when the variable is set, non-empty and does not start with '0'.
bool env_switch_nonzero_prefix(const char *value);
/// Switch that is on unless the variable is exactly "0".
bool env_switch_not_zero(const char *value);

} // namespace mivo
