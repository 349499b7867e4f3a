// Choice between the detached and the differentiable flavour of a call whose
// arguments are taken as plain Python objects. Each flavour is an overload of
// its own, with the flavour's types in its signature; it looks only at the
// Python types of the tested arguments and declines when they are not of its
// flavour, so that the next overload of the name is tried. A point that is
// neither flavour's Array3f is refused by the last point overload with a
// TypeError that names the expected layout.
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
[[noreturn]] void raise_not_a_flavour_point(nb::handle point, const char *method, const char *name);

/// Declines (next overload) unless `point`, the argument `name` of
/// Scene.<method>(), is an Array3f of flavour `Detached`: each flavour has its
/// own overload, the detached one first. The differentiable overload raises
/// the TypeError of `raise_not_a_flavour_point` instead when the point is no
/// Array3f of either family, which no overload of the query takes.
template <bool Detached>
void require_point_flavour(nb::handle point, const char *method, const char *name) {
    const ArrayFamily family = array_family(point, "Array3f");
    if (family == (Detached ? ArrayFamily::Detached : ArrayFamily::Differentiable))
        return;
    if (Detached || family != ArrayFamily::Other)
        throw nb::next_overload();
    raise_not_a_flavour_point(point, method, name);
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

} // namespace mivo::python
