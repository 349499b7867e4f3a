// The class binder of every Python class of the module: nanobind's class_,
// whose functions (methods, constructors, static methods and property
// accessors) each first hand the calling thread the arrays of other threads.
#pragma once

#include "launch/lifetime.h"

#include <nanobind/nanobind.h>

#include <utility>

namespace mivo::python {

namespace nb = nanobind;

/// Run before the body of every bound function: its arguments (arrays, or
/// records of arrays) may have been made in another Python thread.
struct AdoptCallersArrays {
    AdoptCallersArrays() { adopt_arrays_of_other_threads(); }
};

/// nb::class_ whose every function runs under AdoptCallersArrays. Each
/// binder returns this class, so that chained definitions keep it.
template <typename T, typename... Options>
class BoundClass : public nb::class_<T, Options...> {
    using Base = nb::class_<T, Options...>;
    using Guard = nb::call_guard<AdoptCallersArrays>;

public:
    using Base::Base;

    template <typename... Args> BoundClass &def(Args &&...args) {
        Base::def(std::forward<Args>(args)..., Guard());
        return *this;
    }
    template <typename... Args> BoundClass &def_static(Args &&...args) {
        Base::def_static(std::forward<Args>(args)..., Guard());
        return *this;
    }
    template <typename... Args> BoundClass &def_prop_ro(Args &&...args) {
        Base::def_prop_ro(std::forward<Args>(args)..., Guard());
        return *this;
    }
    template <typename... Args> BoundClass &def_prop_rw(Args &&...args) {
        Base::def_prop_rw(std::forward<Args>(args)..., Guard());
        return *this;
    }
};

} // namespace mivo::python
