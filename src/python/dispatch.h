// Choice between the detached and the differentiable flavour of a call whose
// arguments are typed as plain Python objects. The choice looks only at the
// Python types of the tested arguments. When no flavour fits, a record test
// declines so that the next overload of the name is tried, and a point test
// raises a TypeError that says which classes choose a flavour.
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

/// "Scene.<method>()", as errors name a method of the scene.
std::string scene_call(const char *method);

/// What a detached query's argument that tracks gradients should be instead.
const std::string &differentiable_flavour();

/// Raises the TypeError of a point argument `name` of Scene.<method>() that
/// is neither family's Array3f, so that it chooses no flavour.
[[noreturn]] void raise_not_a_flavour_point(nb::handle point, const char *method,
                                            const char *name);

/// Calls `fn(std::true_type{})` when `point` (the argument `name` of
/// Scene.<method>()) is a detached Array3f and `fn(std::false_type{})` when
/// it is a differentiable one (the tag is the flavour's "detached" flag);
/// raises a TypeError with the expected layout otherwise.
template <typename Fn>
decltype(auto) dispatch_by_array_module(nb::handle point, const char *method, const char *name,
                                        Fn &&fn) {
    switch (array_family(point, "Array3f")) {
        case ArrayFamily::Detached: return fn(std::true_type{});
        case ArrayFamily::Differentiable: return fn(std::false_type{});
        default: raise_not_a_flavour_point(point, method, name);
    }
}

/// Variant for two arguments that are each tested against their own class:
/// returns whether each is differentiable, and declines when neither is.
std::pair<bool, bool> dispatch_by_array_module(nb::handle first, const char *first_class,
                                               nb::handle second, const char *second_class);

/// Whether the text of `x`'s type names a class of the differentiable
/// module (any array, mask or matrix of that family).
bool type_string_is_ad(nb::handle x);

/// Calls `fn(std::true_type{})` when `record` is an instance of the bound
/// class of `DetachedRecord` and `fn(std::false_type{})` when it is one of
/// `DiffRecord`; declines otherwise.
template <typename DetachedRecord, typename DiffRecord, typename Fn>
decltype(auto) dispatch_by_record_class(nb::handle record, Fn &&fn) {
    if (nb::isinstance<DetachedRecord>(record))
        return fn(std::true_type{});
    if (nb::isinstance<DiffRecord>(record))
        return fn(std::false_type{});
    throw nb::next_overload();
}

/// Argument `name` of the scene method `method`, once the flavour is chosen,
/// as that flavour's type: a Dr.Jit array by Dr.Jit's own conversion, a record
/// as a copy that shares its arrays. A value the type refuses raises the
/// TypeError of `convert_argument`, which names the method and the argument:
/// in the detached flavour an array that tracks gradients is refused.
template <typename T>
T convert(nb::handle value, const char *method, const char *name) {
    T out;
    if (nb::try_cast<T>(value, out, false))
        return out;
    return convert_argument<T>(value, { scene_call(method), name, differentiable_flavour() });
}

/// A record argument, once the flavour is chosen: a copy of the record of
/// an instance of its bound class, sharing the instance's arrays. Another
/// object raises the cast error and ends the call.
template <typename Record>
Record dispatch_record_cast(nb::handle value) {
    return nb::cast<Record>(value, true);
}

/// Hands a result record to Python by move.
template <typename Record>
nb::object to_python(Record &&record) {
    return nb::cast(std::forward<Record>(record), nb::rv_policy::move);
}

} // namespace mivo::python
