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

#include <type_traits>

namespace mivo::python {

namespace {

using namespace nb::literals;

/// The result of a trace: the Dr.Jit bounce sequence (a ReflectionTrace) for
/// `symbolic` True, the native trace (a ReflectionChain) for False.
template <bool Detached, bool Symbolic>
auto trace(const Scene &scene, const RaysT<Detached> &ray, int32_t max_bounces,
           const ReflectionTraceOptions &options, const BoolT<Detached> &active) {
    if constexpr (Symbolic)
        return scene.trace_bounces<Detached>(ray, max_bounces, options, active);
    else
        return scene.trace_reflections<Detached>(ray, max_bounces, options, active);
}

// Each form has one overload per flavour and value of `symbolic`, so that the
// signatures tell the two results apart; True (the default) comes first, so
// that it is the one taken when `symbolic` is not given.

template <bool Detached, bool Symbolic>
void bind_without_options(BoundClass<Scene> &cls) {
    cls.def(
        "trace_reflections",
        [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces,
           const ActiveMask<Detached> &active, BoolLiteral<Symbolic>) {
            return trace<Detached, Symbolic>(s, ray, max_bounces, ReflectionTraceOptions(), active);
        },
        nb::arg("ray").noconvert(), "max_bounces"_a, "active"_a = true, "symbolic"_a = Symbolic,
        MIVO_DOC("Scene::trace_reflections"));
}

template <bool Detached, bool Symbolic>
void bind_with_options(BoundClass<Scene> &cls) {
    cls.def(
        "trace_reflections",
        [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces,
           const ReflectionTraceOptions &options, const ActiveMask<Detached> &active,
           BoolLiteral<Symbolic>) {
            return trace<Detached, Symbolic>(s, ray, max_bounces, options, active);
        },
        nb::arg("ray").noconvert(), "max_bounces"_a, "options"_a, "active"_a = true,
        "symbolic"_a = Symbolic, MIVO_DOC("Scene::trace_reflections"));
}

template <bool Detached, bool Symbolic>
void bind_with_keywords(BoundClass<Scene> &cls) {
    cls.def(
        "trace_reflections",
        [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces, bool deduplicate,
           const Int &canonical_prim_table, float image_source_tolerance,
           const ActiveMask<Detached> &active, BoolLiteral<Symbolic>) {
            ReflectionTraceOptions options;
            options.deduplicate = deduplicate;
            options.canonical_prim_table = canonical_prim_table;
            options.image_source_tolerance = image_source_tolerance;
            options.export_mode = kReflectionExportFull;
            options.return_trailing = true;
            return trace<Detached, Symbolic>(s, ray, max_bounces, options, active);
        },
        nb::arg("ray").noconvert(), "max_bounces"_a, "deduplicate"_a = false,
        "canonical_prim_table"_a = nb::cast(Int()), "image_source_tolerance"_a = (double) 1e-5f,
        "active"_a = true, "symbolic"_a = Symbolic, MIVO_DOC("Scene::trace_reflections"));
}

/// Registers `form` for the detached flavour, then the differentiable one,
/// each with `symbolic` True, then False.
template <typename Form>
void bind_form(Form &&form) {
    for_both_flavours([&](auto detached) {
        form(detached, std::true_type{});
        form(detached, std::false_type{});
    });
}

} // namespace

void bind_scene_reflection(BoundClass<Scene> &cls) {
    bind_form([&](auto detached, auto symbolic) {
        bind_without_options<decltype(detached)::value, decltype(symbolic)::value>(cls);
    });
    bind_form([&](auto detached, auto symbolic) {
        bind_with_options<decltype(detached)::value, decltype(symbolic)::value>(cls);
    });
    bind_form([&](auto detached, auto symbolic) {
        bind_with_keywords<decltype(detached)::value, decltype(symbolic)::value>(cls);
    });
}

} // namespace mivo::python
