// The trace_reflections rows of the Python class Scene: without options,
// with a ReflectionTraceOptions and with keyword options, each for a Ray and
// then a RayAD. `symbolic` chooses the Dr.Jit bounce sequence (a
// ReflectionTrace) or the native trace (a ReflectionChain).
#include "python/bindings.h"
#include "python/docs.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

template <bool Detached>
nb::object trace(const Scene &scene, const RaysT<Detached> &ray, int32_t max_bounces,
                 const ReflectionTraceOptions &options, const BoolT<Detached> &active,
                 bool symbolic) {
    if (symbolic)
        return nb::cast(scene.trace_bounces<Detached>(ray, max_bounces, options, active),
                        nb::rv_policy::move);
    return nb::cast(scene.trace_reflections<Detached>(ray, max_bounces, options, active),
                    nb::rv_policy::move);
}

template <bool Detached>
void bind_without_options(nb::class_<Scene> &cls) {
    cls.def(
        "trace_reflections",
        [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces,
           const BoolT<Detached> &active, bool symbolic) {
            return trace<Detached>(s, ray, max_bounces, ReflectionTraceOptions(), active, symbolic);
        },
        nb::arg("ray").noconvert(), "max_bounces"_a, "active"_a = true, "symbolic"_a = true,
        MIVO_DOC("Scene::trace_reflections"));
}

template <bool Detached>
void bind_with_options(nb::class_<Scene> &cls) {
    cls.def("trace_reflections", &trace<Detached>, nb::arg("ray").noconvert(), "max_bounces"_a,
            "options"_a, "active"_a = true, "symbolic"_a = true,
            MIVO_DOC("Scene::trace_reflections"));
}

template <bool Detached>
void bind_with_keywords(nb::class_<Scene> &cls) {
    cls.def(
        "trace_reflections",
        [](const Scene &s, const RaysT<Detached> &ray, int32_t max_bounces, bool deduplicate,
           const Int &canonical_prim_table, float image_source_tolerance,
           const BoolT<Detached> &active, bool symbolic) {
            ReflectionTraceOptions options;
            options.deduplicate = deduplicate;
            options.canonical_prim_table = canonical_prim_table;
            options.image_source_tolerance = image_source_tolerance;
            options.export_mode = kReflectionExportFull;
            options.return_trailing = true;
            return trace<Detached>(s, ray, max_bounces, options, active, symbolic);
        },
        nb::arg("ray").noconvert(), "max_bounces"_a, "deduplicate"_a = false,
        "canonical_prim_table"_a = nb::cast(Int()), "image_source_tolerance"_a = (double) 1e-5f,
        "active"_a = true, "symbolic"_a = true, MIVO_DOC("Scene::trace_reflections"));
}

} // namespace

void bind_scene_reflection(nb::class_<Scene> &cls) {
    for_both_flavours([&](auto detached) { bind_without_options<decltype(detached)::value>(cls); });
    for_both_flavours([&](auto detached) { bind_with_options<decltype(detached)::value>(cls); });
    for_both_flavours([&](auto detached) { bind_with_keywords<decltype(detached)::value>(cls); });
}

} // namespace mivo::python
