// The nearest-edge rows of the Python class Scene: the point forms take
// plain objects and choose the flavour from the point's array type (a ray
// passes on to the ray forms, anything else that is no Array3f is refused);
// the ray forms are typed, detached before differentiable.
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

nb::object nearest_edge_to_points(const Scene &scene, nb::handle point, nb::handle active) {
    // Rays are for the ray forms registered after this one.
    if (nb::isinstance<RaysT<true>>(point) || nb::isinstance<RaysT<false>>(point))
        throw nb::next_overload();
    return dispatch_by_array_module(point, "nearest_edge", "point", [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        Array3fT<D> p = convert<Array3fT<D>>(point, "nearest_edge", "point");
        BoolT<D> mask = convert<BoolT<D>>(active, "nearest_edge", "active");
        return to_python(scene.nearest_edge<D>(p, mask));
    });
}

nb::object nearest_edges(const Scene &scene, nb::handle point, int k, nb::handle active) {
    return dispatch_by_array_module(point, "nearest_edges", "point", [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        Array3fT<D> p = convert<Array3fT<D>>(point, "nearest_edges", "point");
        BoolT<D> mask = convert<BoolT<D>>(active, "nearest_edges", "active");
        return to_python(scene.nearest_edges<D>(p, k, mask));
    });
}

template <bool Detached>
void bind_nearest_edge_to_rays(nb::class_<Scene> &cls) {
    cls.def(
        "nearest_edge",
        [](const Scene &s, const RaysT<Detached> &ray, const BoolT<Detached> &active) {
            return s.nearest_edge<Detached>(ray, active);
        },
        nb::arg("ray").noconvert(), "active"_a = true, MIVO_DOC("Scene::nearest_edge"));
}

} // namespace

void bind_scene_nearest_edge(nb::class_<Scene> &cls) {
    cls.def("nearest_edge", &nearest_edge_to_points, "point"_a, "active"_a = true,
            MIVO_DOC("Scene::nearest_edge"));
    for_both_flavours(
        [&](auto detached) { bind_nearest_edge_to_rays<decltype(detached)::value>(cls); });
    cls.def("nearest_edges", &nearest_edges, "point"_a, "k"_a, "active"_a = true,
            MIVO_DOC("Scene::nearest_edges"));
}

} // namespace mivo::python
