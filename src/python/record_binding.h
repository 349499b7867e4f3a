// How record classes are bound: one property per member of the record's
// field list (DRJIT_STRUCT or MIVO_FIELDS), in member order, read-only for
// query results and read-write for options and inputs. Nested records and
// vectors of records are read as views into their owner.
#pragma once

#include "python/bound_class.h"
#include "python/conversions.h"
#include "python/docs.h"
#include "python/flavours.h"

#include <mivo/backend.h>
#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace mivo::python {

namespace nb = nanobind;

enum class Access { ReadOnly, ReadWrite };

/// The name of `T` in the headers, without namespaces and template
/// arguments ("RaysData" for both flavours of the ray record): the key of its
/// header comments.
template <typename T> std::string native_name() {
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    std::string name = status == 0 ? demangled : typeid(T).name();
    std::free(demangled);
    name = name.substr(0, name.find('<'));
    size_t scope = name.rfind("::");
    return scope == std::string::npos ? name : name.substr(scope + 2);
}

/// The header comment of `T` (or of its member `member`); empty when it has
/// none, which the docstring test reports.
template <typename T> const char *native_doc(const char *member = nullptr) {
    std::string key = native_name<T>();
    if (member)
        key += std::string("::") + member;
    const char *doc = docs::lookup(key);
    return doc ? doc : "";
}

/// A method of a record, documented by its header comment.
template <typename Record, typename... Bases, typename Fn, typename... Extra>
void def_method(BoundClass<Record, Bases...> &cls, const char *name, Fn &&fn,
                const Extra &...extra) {
    cls.def(name, std::forward<Fn>(fn), extra..., native_doc<Record>(name));
}

namespace detail {

template <typename Record, size_t I> using field_t =
    std::decay_t<decltype(drjit::get<I>(std::declval<Record &>().fields_()))>;

/// Vectors of records are read as lists of views and nested records as a
/// view, each keeping the owner alive; every other member is read by value.
template <typename T> inline constexpr bool is_record_vector_v = false;
template <typename T>
inline constexpr bool is_record_vector_v<std::vector<T>> = std::is_class_v<T>;

/// The setter of the Dr.Jit array member `I` of a record of the class
/// `class_name`: the value converts as `convert_argument` converts it, so
/// that a detached record refuses an array that tracks gradients and names
/// its differentiable twin (the class name with the suffix AD).
template <typename Record, size_t I>
auto array_setter(const std::string &class_name, const char *label) {
    using Field = field_t<Record, I>;
    const std::string twin = is_detached_float_v<Field> ? "mivo." + class_name + "AD" : "";
    return [arg = Argument{ class_name + "." + label, nullptr, twin }](
               Record &self, Unconverted<Field> value) {
        Field converted = convert_argument<Field>(value.value, arg);
        auto fields = self.fields_();
        drjit::get<I>(fields) = std::move(converted);
    };
}

template <typename Record, typename Class, size_t... Is>
void bind_fields(Class &cls, Access access, std::index_sequence<Is...>) {
    Record probe;
    auto labels = probe.labels_();
    const std::string class_name = nb::cast<std::string>(cls.attr("__name__"));
    (
        [&] {
            using Field = field_t<Record, Is>;
            const char *label = drjit::get<Is>(labels).c_str();
            const char *doc = native_doc<Record>(label);
            // The field tuple must be an lvalue: `get` on a temporary tuple
            // of references yields an rvalue, which would move the member out.
            auto getter = [](const Record &self) -> Field {
                auto fields = self.fields_();
                return drjit::get<Is>(fields);
            };
            if constexpr (is_record_vector_v<Field> || drjit::is_drjit_struct_v<Field>) {
                cls.def_prop_ro(
                    label,
                    [](const Record &self) -> const Field & {
                        auto fields = self.fields_();
                        return drjit::get<Is>(fields);
                    },
                    nb::rv_policy::reference_internal, doc);
            } else if (access == Access::ReadOnly) {
                cls.def_prop_ro(label, getter, doc);
            } else if constexpr (drjit::is_jit_v<Field>) {
                cls.def_prop_rw(label, getter, array_setter<Record, Is>(class_name, label), doc);
            } else {
                cls.def_prop_rw(
                    label, getter,
                    [](Record &self, const Field &value) {
                        auto fields = self.fields_();
                        drjit::get<Is>(fields) = value;
                    },
                    doc);
            }
        }(),
        ...);
}

} // namespace detail

/// Binds `Record` under `name`, derived from the bound classes `Bases`: the
/// class, an optional no-argument constructor, then its own fields as
/// properties in member order (a base's fields stay the base's). Methods are
/// added by the caller on the returned class object, before the fields
/// (callers pass `methods`, which runs between constructor and fields).
template <typename Record, typename... Bases, typename Methods>
BoundClass<Record, Bases...> bind_record(nb::module_ &m, const char *name, Access access,
                                         bool default_constructor, Methods &&methods) {
    BoundClass<Record, Bases...> cls(m, name, native_doc<Record>());
    if (default_constructor)
        cls.def(nb::init<>(), "A record with the default value of every field.");
    methods(cls);
    using Fields = decltype(std::declval<Record &>().fields_());
    detail::bind_fields<Record>(cls, access, std::make_index_sequence<Fields::Size>());
    return cls;
}

template <typename Record>
BoundClass<Record> bind_record(nb::module_ &m, const char *name, Access access,
                               bool default_constructor) {
    return bind_record<Record>(m, name, access, default_constructor, [](auto &) {});
}

/// Both flavours of `Record`, each bound as bind_record binds it and named
/// by flavour_name.
template <template <typename> typename Record, typename Methods>
void bind_record_flavours(nb::module_ &m, const char *name, Access access, bool default_constructor,
                          Methods &&methods) {
    for_both_flavours([&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        bind_record<Record<FloatT<D>>>(m, flavour_name(name, D).c_str(), access,
                                       default_constructor, methods);
    });
}

template <template <typename> typename Record>
void bind_record_flavours(nb::module_ &m, const char *name, Access access,
                          bool default_constructor) {
    bind_record_flavours<Record>(m, name, access, default_constructor, [](auto &) {});
}

/// Both flavours of a read-only result record whose lanes answer `is_valid()`.
template <template <typename> typename Record>
void bind_result_flavours(nb::module_ &m, const char *name) {
    bind_record_flavours<Record>(m, name, Access::ReadOnly, false, [](auto &cls) {
        def_method(cls, "is_valid", &std::decay_t<decltype(cls)>::Type::is_valid);
    });
}

} // namespace mivo::python
