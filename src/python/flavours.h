// The one way the bindings register both flavours of a record or a method:
// the detached flavour first, then the differentiable one, so that overload
// resolution tries the detached form first.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>

#include <string>
#include <type_traits>

namespace mivo::python {

/// Runs `bind(flavour)` for the detached flavour, then for the
/// differentiable one; `decltype(flavour)::value` is the flavour's
/// `Detached` flag.
template <typename Fn>
void for_both_flavours(Fn &&bind) {
    bind(std::true_type{});
    bind(std::false_type{});
}

/// "<name>" for the detached flavour, "<name>AD" for the differentiable one.
inline std::string flavour_name(const char *name, bool detached) {
    return detached ? std::string(name) : std::string(name) + "AD";
}

} // namespace mivo::python
