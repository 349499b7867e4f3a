// The two conversions that differ from the binding library's defaults. Every
// binding source includes this header (through bindings.h or dispatch.h)
// before it converts either type, so that one rule holds in all of them.
//
// Points and vectors cross into the library as (3, N) arrays. Dr.Jit's own
// conversion would also turn a 1-D array of N values into N points with
// x = y = z, which is never what a caller of a geometry query means, so both
// flavours' Array3f refuse a 1-D Dr.Jit array.
//
// RayFlags is a flag enumeration: besides its members it takes any
// combination of them (`RayFlags.UV | RayFlags.Geometric`) and, where
// conversion is allowed, a plain int made of its bits.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>

#include <nanobind/nanobind.h>

namespace mivo::python {

namespace nb = nanobind;

/// The layout that every point or vector argument takes, for error messages.
inline constexpr const char *kArray3fLayout =
    "Expected a (3, N) array of points or vectors (rows x, y and z).";

/// Whether `value` is a 1-D Dr.Jit array of dynamic width (a Float, Int or
/// Bool of any backend), which an Array3f refuses instead of broadcasting.
bool is_flat_drjit_array(nb::handle value) noexcept;

/// Raises a TypeError that names the expected layout when `value` is plainly
/// not a (3, N) array: a 1-D Dr.Jit array, or an array of another 2-D shape.
/// `where` names the call, e.g. "Mesh()".
void require_array3f_layout(nb::handle value, const char *where, const char *name);

template <typename T>
inline constexpr bool is_array3f_v = std::is_same_v<T, Array3f> || std::is_same_v<T, Array3fAD>;

} // namespace mivo::python

namespace nanobind::detail {

/// Dr.Jit's conversion of either flavour's Array3f, less the broadcast of a
/// 1-D array. An instance of the type itself is taken before the (slower) test
/// for a 1-D array, which it can never be.
template <typename T>
struct type_caster<T, enable_if_t<mivo::python::is_array3f_v<T>>> : type_caster_base<T> {
    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) noexcept {
        constexpr uint8_t convert = (uint8_t) cast_flags::convert;
        if (!(flags & convert))
            return type_caster_base<T>::from_python(src, flags, cleanup);
        if (type_caster_base<T>::from_python(src, flags & ~convert, cleanup))
            return true;
        return !mivo::python::is_flat_drjit_array(src) &&
               type_caster_base<T>::from_python(src, flags, cleanup);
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
