// The trace_reflections rows of the Python class Scene: without options,
// with a ReflectionTraceOptions and with keyword options, each for a Ray and
// then a RayAD. `symbolic` chooses the Dr.Jit bounce sequence (a
// ReflectionTrace) or the native trace (a ReflectionChain).
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/docs.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>

#include <tuple>
#include <type_traits>
#include <variant>

namespace mivo::python {

namespace {

using namespace nb::literals;

/// The Dr.Jit bounce sequence (a ReflectionTrace), for `symbolic` True.
template <bool Detached>
auto trace(const Scene &scene, const RaysT<Detached> &ray, int32_t max_bounces,
           const ReflectionTraceOptions &options, const BoolT<Detached> &active,
           BoolLiteral<true>) {
    return scene.trace_bounces<Detached>(ray, max_bounces, options, active);
}

/// The native trace (a ReflectionChain), for `symbolic` False.
template <bool Detached>
auto trace(const Scene &scene, const RaysT<Detached> &ray, int32_t max_bounces,
           const ReflectionTraceOptions &options, const BoolT<Detached> &active,
           BoolLiteral<false>) {
    return scene.trace_reflections<Detached>(ray, max_bounces, options, active);
}

/// Either trace, for a `symbolic` that only the call knows.
template <bool Detached>
auto trace(const Scene &scene, const RaysT<Detached> &ray, int32_t max_bounces,
           const ReflectionTraceOptions &options, const BoolT<Detached> &active, bool symbolic) {
    auto traced = [&](auto value) {
        return trace<Detached>(scene, ray, max_bounces, options, active, value);
    };
    using Result =
        std::variant<decltype(traced(BoolLiteral<true>{})), decltype(traced(BoolLiteral<false>{}))>;
    return symbolic ? Result(traced(BoolLiteral<true>{})) : Result(traced(BoolLiteral<false>{}));
}

template <typename T>
using Tag = std::type_identity<T>;

/// The rows of one form for one flavour, one per way of giving `symbolic`:
/// True or left out (the default: the first row takes such calls), False
/// after every other argument or by keyword, and a plain bool, whose result
/// is either trace. `form(Tag<S>{})` is the form's function taking
/// `symbolic` as an S; `leading` are its arguments without a default,
/// `optional` those with one.
template <typename Form, typename... Leading, typename... Optional>
void bind_rows(BoundClass<Scene> &cls, Form form, std::tuple<Leading...> leading,
               std::tuple<Optional...> optional) {
    const char *doc = MIVO_DOC("Scene::trace_reflections");
    std::apply(
        [&](const auto &...lead) {
            std::apply(
                [&](const auto &...opt) {
                    cls.def("trace_reflections", form(Tag<BoolLiteral<true>>{}), lead..., opt...,
                            "symbolic"_a = true, doc);
                    cls.def("trace_reflections", form(Tag<BoolLiteral<false>>{}), lead...,
                            nb::arg(opt)..., "symbolic"_a, doc);
                    cls.def("trace_reflections", form(Tag<BoolLiteral<false>>{}), lead..., opt...,
                            nb::kw_only(), "symbolic"_a, doc);
                    cls.def("trace_reflections", form(Tag<bool>{}), lead..., opt...,
                            "symbolic"_a = true, doc);
                },
                optional);
        },
        leading);
}

template <bool Detached>
void bind_without_options(BoundClass<Scene> &cls) {
    auto form = [](auto tag) {
        using Symbolic = typename decltype(tag)::type;
        return [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces,
                  const ActiveMask<Detached> &active, Symbolic symbolic) {
            return trace<Detached>(s, ray, max_bounces, ReflectionTraceOptions(), active, symbolic);
        };
    };
    bind_rows(cls, form, std::tuple(nb::arg("ray").noconvert(), "max_bounces"_a),
              std::tuple("active"_a = true));
}

template <bool Detached>
void bind_with_options(BoundClass<Scene> &cls) {
    auto form = [](auto tag) {
        using Symbolic = typename decltype(tag)::type;
        return [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces,
                  const ReflectionTraceOptions &options, const ActiveMask<Detached> &active,
                  Symbolic symbolic) {
            return trace<Detached>(s, ray, max_bounces, options, active, symbolic);
        };
    };
    bind_rows(cls, form, std::tuple(nb::arg("ray").noconvert(), "max_bounces"_a, "options"_a),
              std::tuple("active"_a = true));
}

template <bool Detached>
void bind_with_keywords(BoundClass<Scene> &cls) {
    auto form = [](auto tag) {
        using Symbolic = typename decltype(tag)::type;
        return [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces, bool deduplicate,
                  const Int &canonical_prim_table, float image_source_tolerance,
                  const ActiveMask<Detached> &active, Symbolic symbolic) {
            ReflectionTraceOptions options;
            options.deduplicate = deduplicate;
            options.canonical_prim_table = canonical_prim_table;
            options.image_source_tolerance = image_source_tolerance;
            options.export_mode = kReflectionExportFull;
            options.return_trailing = true;
            return trace<Detached>(s, ray, max_bounces, options, active, symbolic);
        };
    };
    bind_rows(cls, form, std::tuple(nb::arg("ray").noconvert(), "max_bounces"_a),
              std::tuple("deduplicate"_a = false, "canonical_prim_table"_a = nb::cast(Int()),
                         "image_source_tolerance"_a = (double) 1e-5f, "active"_a = true));
}

} // namespace

void bind_scene_reflection(BoundClass<Scene> &cls) {
    for_both_flavours([&](auto detached) { bind_without_options<decltype(detached)::value>(cls); });
    for_both_flavours([&](auto detached) { bind_with_options<decltype(detached)::value>(cls); });
    for_both_flavours([&](auto detached) { bind_with_keywords<decltype(detached)::value>(cls); });
}

} // namespace mivo::python
