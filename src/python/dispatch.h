// Choice between the detached and the differentiable flavour of a call whose
// arguments are taken as plain Python objects. Each flavour is an overload of
// its own, with the flavour's types in its signature; it looks only at the
// Python types of the tested arguments and declines when they are not of its
// flavour, so that the next overload of the name is tried.
#pragma once

#include "python/conversions.h"

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>
#include <utility>

namespace mivo::python {

namespace nb = nanobind;

enum class ArrayFamily { Detached, Differentiable, Other };

/// Family of `x` when its type is the class `class_name` of the detached or
/// the differentiable array module; Other for anything else, subclasses
/// defined in other modules included. Reads the type's __module__ and
/// __name__; a missing attribute or a non-string value raises.
ArrayFamily array_family(nb::handle x, const char *class_name);

/// Declines (next overload) unless `x` is of the class `class_name` of the
/// array module of flavour `Detached`: each flavour has its own overload.
template <bool Detached>
void require_array_flavour(nb::handle x, const char *class_name) {
    if (array_family(x, class_name) !=
        (Detached ? ArrayFamily::Detached : ArrayFamily::Differentiable))
        throw nb::next_overload();
}

/// Variant for two arguments that are each tested against their own class:
/// returns whether each is differentiable, and declines when neither is.
std::pair<bool, bool> dispatch_by_array_module(nb::handle first, const char *first_class,
                                               nb::handle second, const char *second_class);

/// Whether the text of `x`'s type names a class of the differentiable
/// module (any array, mask or matrix of that family).
bool type_string_is_ad(nb::handle x);

/// Declines (next overload) unless `record` is an instance of the bound class
/// of `Record`: each flavour of a record has its own overload.
template <typename Record>
void require_record(nb::handle record) {
    if (!nb::isinstance<Record>(record))
        throw nb::next_overload();
}

/// Argument `name` of the Python method `method`, once the flavour is chosen,
/// as that flavour's type: a Dr.Jit array by Dr.Jit's own conversion, a record
/// as a copy that shares its arrays. A value the type refuses raises a
/// TypeError that names the method and the argument, and for an Array3f the
/// expected layout.
template <typename T>
T convert(nb::handle value, const char *method, const char *name) {
    T out;
    if (!nb::try_cast<T>(value, out, true)) {
        std::string message = "Scene." + std::string(method) + "(): cannot convert argument '" +
                              name + "' (" + nb::type_name(value.type()).c_str() + ") to " +
                              nb::type_name(nb::type<T>()).c_str() + ".";
        if constexpr (is_array3f_v<T>)
            message += std::string(" ") + kArray3fLayout;
        throw nb::type_error(message.c_str());
    }
    return out;
}

/// A record argument, once the flavour is chosen: a copy of the record of
/// an instance of its bound class, sharing the instance's arrays. Another
/// object raises the cast error and ends the call.
template <typename Record>
Record dispatch_record_cast(nb::handle value) {
    return nb::cast<Record>(value, true);
}

} // namespace mivo::python
