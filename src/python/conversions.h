// The conversions of Python arguments that differ from the binding library's
// defaults. Every binding source includes this header (through bindings.h,
// dispatch.h or record_binding.h) before it converts any of these types, so
// that one rule holds in all of them.
//
// Points and vectors cross into the library as (3, N) arrays, faces as (3, N)
// arrays of vertex indices. Dr.Jit's own conversion would also turn a 1-D
// array of N values into N points with x = y = z, and refuses an (N, 3) array
// without saying why; both are refused with the expected layout instead.
//
// A detached argument never takes a differentiable array with gradients
// enabled, which would lose them without a word: a typed argument declines it,
// so that the differentiable overload of the same name takes the call where
// there is one, and an argument that the binding converts itself
// (`convert_argument`) raises a TypeError that names the differentiable type
// to use.
//
// RayFlags is a flag enumeration: besides its members it takes any
// combination of them (`RayFlags.UV | RayFlags.Geometric`) and, where
// conversion is allowed, a plain int made of its bits.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>

namespace mivo::python {

namespace nb = nanobind;

/// The layout that every point or vector argument takes, for error messages.
inline constexpr const char *kArray3fLayout =
    "Expected a (3, N) array of points or vectors (rows x, y and z).";
/// The layout that every face argument takes, for error messages.
inline constexpr const char *kFaceLayout =
    "Expected a (3, N) array of vertex indices (one column per face).";

template <typename T>
inline constexpr bool is_array3f_v = std::is_same_v<T, Array3f> || std::is_same_v<T, Array3fAD>;

template <typename T>
inline constexpr bool is_array3i_v = std::is_same_v<T, Array3i> || std::is_same_v<T, Array3iAD>;

/// Detached arrays of floating-point values: the arguments that would drop
/// the gradients of a differentiable array.
template <typename T>
inline constexpr bool is_detached_float_v =
    drjit::is_jit_v<T> && !drjit::is_diff_v<T> &&
    std::is_floating_point_v<drjit::scalar_t<T>>;

/// The layout text of a T argument, or null for types without one.
template <typename T> constexpr const char *layout_of() {
    if constexpr (is_array3f_v<T>)
        return kArray3fLayout;
    else if constexpr (is_array3i_v<T>)
        return kFaceLayout;
    else
        return nullptr;
}

/// An argument as its errors name it.
struct Argument {
    std::string where;          ///< the call or the property: "Ray()", "Ray.o", "Scene.visible()"
    const char *name = nullptr; ///< the argument; null for the value of the property `where`
    /// What takes differentiable arrays instead, e.g. "mivo.RayAD".
    std::string differentiable;
};

/// Whether `value` is a differentiable Dr.Jit array that tracks gradients.
bool has_enabled_gradients(nb::handle value) noexcept;

/// What plainly keeps `value` from being a (3, N) array, or "": "is a 1-D
/// drjit.llvm.Float" (which Dr.Jit would broadcast), "has shape (4, 3): pass
/// v.T" for an argument named `name` (null: "pass its transpose (.T)"), or
/// "has shape (2, 5)". With `transposed_only`, only the second.
std::string layout_problem(nb::handle value, const char *name,
                           bool transposed_only = false) noexcept;

/// The error of a T argument of a bound function whose value has the layout
/// problem `problem`, when the argument cannot name itself: "A
/// drjit.llvm.Array3f argument has shape (4, 3): pass its transpose (.T).
/// <layout>".
std::string unnamed_layout_error(nb::handle target, const std::string &problem) noexcept;

/// Raises a TypeError "<where>: argument 'v' has shape (4, 3): pass v.T.
/// <layout>" when `value` is plainly not a (3, N) array (only when it is an
/// (N, 3) one, with `transposed_only`).
void require_layout(nb::handle value, const Argument &arg, const char *layout,
                    bool transposed_only = false);

/// Raises a TypeError that names `arg.differentiable` when `value` tracks
/// gradients, which a detached argument would drop.
void refuse_gradients(nb::handle value, const Argument &arg);

/// Raises a TypeError "<where>: argument 'f' holds non-integral values:
/// <rule>." when `value` (anything Dr.Jit converts to an array of doubles)
/// holds a value that is not a finite whole number.
void require_integral(nb::handle value, const Argument &arg, const char *rule);

/// Raises the TypeError "<where>: cannot convert argument 'x' (<type>) to
/// <target>.", followed by `layout` when given.
[[noreturn]] void raise_unconvertible(nb::handle value, const Argument &arg, nb::handle target,
                                      const char *layout);

/// `value` as a T, converted by Dr.Jit's rules (a T itself is taken as it
/// is). Refuses what a T argument refuses, with errors that name `arg`: an
/// array that tracks gradients where T is detached, and a value that does
/// not convert, which for a T with a layout names the layout and an (N, 3)
/// array as such ("has shape (4, 3): pass v.T").
template <typename T> T convert_argument(nb::handle value, const Argument &arg) {
    T out;
    if (nb::try_cast<T>(value, out, false))
        return out;
    if constexpr (is_detached_float_v<T>)
        refuse_gradients(value, arg);
    if (nb::try_cast<T>(value, out, true))
        return out;
    if constexpr (layout_of<T>() != nullptr)
        require_layout(value, arg, layout_of<T>(), true);
    raise_unconvertible(value, arg, nb::type<T>(), layout_of<T>());
}

/// An argument that the binding converts itself (with `convert_argument`), so
/// that its errors can name the call and the argument. Signatures show it as
/// a T; without conversion (the binding library's first pass over overloads)
/// it takes only a T or None.
template <typename T> struct Unconverted {
    nb::handle value;
};

} // namespace mivo::python

namespace nanobind::detail {

template <typename T>
inline constexpr bool is_checked_array_v =
    mivo::python::is_array3f_v<T> || mivo::python::is_detached_float_v<T>;

/// Dr.Jit's conversion of a point array or a detached float array, less what
/// would go wrong without a word. A detached float array declines a
/// differentiable array that tracks gradients. An Array3f refuses a value
/// plainly not in the (3, N) layout: as an argument of a bound function it
/// raises a TypeError with the layout when the call takes it, in a cast it
/// declines. An instance of the type itself is taken before these (slower)
/// tests.
template <typename T>
struct type_caster<T, enable_if_t<is_checked_array_v<T>>> : type_caster_base<T> {
    using Base = type_caster_base<T>;

    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) noexcept {
        constexpr uint8_t convert = (uint8_t) cast_flags::convert;
        if (Base::from_python(src, flags & ~convert, cleanup))
            return true;
        if (!(flags & convert))
            return false;
        if constexpr (mivo::python::is_detached_float_v<T>)
            if (mivo::python::has_enabled_gradients(src))
                return false;
        if constexpr (mivo::python::is_array3f_v<T>) {
            std::string problem = mivo::python::layout_problem(src, nullptr);
            if (!problem.empty()) {
                if (flags & (uint8_t) cast_flags::manual)
                    return false;
                refusal = mivo::python::unnamed_layout_error(type<T>(), problem);
                return true;
            }
        }
        return Base::from_python(src, flags, cleanup);
    }

    operator T *() { return (raise_refusal(), Base::operator T *()); }
    operator T &() { return (raise_refusal(), Base::operator T &()); }
    operator T &&() { return (raise_refusal(), Base::operator T &&()); }

private:
    void raise_refusal() const {
        if (!refusal.empty())
            throw type_error(refusal.c_str());
    }

    /// The layout error of an argument that was taken only to be refused.
    std::string refusal;
};

template <typename T> struct type_caster<mivo::python::Unconverted<T>> {
    NB_TYPE_CASTER(mivo::python::Unconverted<T>, make_caster<T>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list *) noexcept {
        if (!(flags & (uint8_t) cast_flags::convert) && !src.is_none() && !isinstance<T>(src))
            return false;
        value.value = src;
        return true;
    }
};

/// RayFlags: a member, a combination of members, or (with conversion) an int
/// whose bits are all RayFlags bits.
template <> struct type_caster<mivo::RayFlags> {
    NB_TYPE_CASTER(mivo::RayFlags, const_name<mivo::RayFlags>() + const_name(" | int"))

    bool from_python(handle src, uint8_t flags, cleanup_list *) noexcept {
        int64_t bits;
        if (!enum_from_python(&typeid(mivo::RayFlags), src.ptr(), &bits, flags)) {
            if (!(flags & (uint8_t) cast_flags::convert) || !PyLong_CheckExact(src.ptr()))
                return false;
            bits = PyLong_AsLongLong(src.ptr());
            if (bits == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        }
        // Python's flag enumeration keeps unknown bits (RayFlags(8)); refuse them.
        if (bits < 0 || (bits & ~(int64_t) mivo::RayFlags::All) != 0)
            return false;
        value = (mivo::RayFlags) bits;
        return true;
    }

    static handle from_cpp(mivo::RayFlags src, rv_policy, cleanup_list *) noexcept {
        return enum_from_cpp(&typeid(mivo::RayFlags), (int64_t) src);
    }
};

} // namespace nanobind::detail
