// The precondition check shared by every subsystem.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace mivo {

/// Throws std::runtime_error carrying exactly `message` when `condition` is false.
inline void require(bool condition, std::string_view message) {
    if (!condition)
        throw std::runtime_error(std::string(message));
}

} // namespace mivo
