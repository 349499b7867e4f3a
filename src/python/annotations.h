// Argument types that exist for the signatures the binding library writes
// (and the type stubs generated from them): an object argument annotated with
// the type its call converts it to, the `active` mask that also takes a Python
// bool, and a bool that takes one value only, for overloads whose result type
// depends on it.
#pragma once

#include <mivo/backend.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/variant.h>

#include <variant>

namespace mivo::python {

namespace nb = nanobind;

/// An argument taken as it is (any object), whose signature names `T`: the
/// call converts it to `T` itself, with error messages that name the argument.
/// `T` may be a std::variant, named as the union of its types.
template <typename T>
using Typed = nb::typed<nb::handle, T>;

/// The `active` mask of a query: the flavour's Bool, or anything that Bool
/// converts from where conversion is allowed (the default True becomes a mask
/// of width 1). Signatures name it "Bool | bool".
template <bool Detached>
struct ActiveMask {
    BoolT<Detached> mask;
    operator const BoolT<Detached> &() const { return mask; }
};

/// A bool argument that takes only `Value`: one overload per value, so that
/// signatures can say which result each value gives (Literal[True] or
/// Literal[False]).
template <bool Value>
struct BoolLiteral {};

} // namespace mivo::python

namespace nanobind::detail {

template <bool Detached>
struct type_caster<mivo::python::ActiveMask<Detached>> {
    using Mask = mivo::BoolT<Detached>;
    NB_TYPE_CASTER(mivo::python::ActiveMask<Detached>,
                   union_name(make_caster<Mask>::Name, const_name("bool")))

    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) noexcept {
        make_caster<Mask> caster;
        if (!caster.from_python(src, flags, cleanup) || !caster.template can_cast<Mask>())
            return false;
        value.mask = caster.operator cast_t<Mask>();
        return true;
    }
};

template <bool Taken>
struct type_caster<mivo::python::BoolLiteral<Taken>> {
    NB_TYPE_CASTER(mivo::python::BoolLiteral<Taken>,
                   const_name<Taken>("typing.Literal[True]", "typing.Literal[False]"))

    bool from_python(handle src, uint8_t, cleanup_list *) noexcept {
        return src.ptr() == (Taken ? Py_True : Py_False);
    }
};

} // namespace nanobind::detail
