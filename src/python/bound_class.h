// The class binder of every Python class of the module: nanobind's class_,
// whose functions (methods, constructors, static methods and property
// accessors) each take the arrays of other threads through the hand-off of
// python/thread_handoff.h, and which registers its class with that hand-off
// when it binds a record of Dr.Jit arrays.
#pragma once

#include "python/thread_handoff.h"

#include <nanobind/nanobind.h>

#include <utility>

namespace mivo::python {

namespace nb = nanobind;

/// nb::class_ whose every function runs under the HandOverArrays policy.
/// Each binder returns this class, so that chained definitions keep it.
template <typename T, typename... Options>
class BoundClass : public nb::class_<T, Options...> {
    using Base = nb::class_<T, Options...>;
    using Policy = nb::call_policy<HandOverArrays>;

public:
    template <typename... Extra>
    BoundClass(nb::handle scope, const char *name, const Extra &...extra)
        : Base(scope, name, extra...) {
        if constexpr (dr::is_traversable_v<T>)
            register_record_hand_off(*this, record_hand_off<T, Options...>());
    }

    template <typename... Args> BoundClass &def(Args &&...args) {
        Base::def(std::forward<Args>(args)..., Policy());
        return *this;
    }
    template <typename... Args> BoundClass &def_static(Args &&...args) {
        Base::def_static(std::forward<Args>(args)..., Policy());
        return *this;
    }
    template <typename... Args> BoundClass &def_prop_ro(Args &&...args) {
        Base::def_prop_ro(std::forward<Args>(args)..., Policy());
        return *this;
    }
    template <typename... Args> BoundClass &def_prop_rw(Args &&...args) {
        Base::def_prop_rw(std::forward<Args>(args)..., Policy());
        return *this;
    }
};

} // namespace mivo::python
