// The nearest-edge rows of the Python class Scene: the point forms take
// plain objects, one overload per flavour taken by the point's array type (a
// ray passes on to the ray forms, any other point of neither flavour is
// refused); the ray forms are typed. Detached before differentiable in each
// pair.
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

template <bool D>
NearestPointEdgeData<FloatT<D>> nearest_edge_to_points(const Scene &scene, Typed<Array3fT<D>> point,
                                                       Typed<ActiveMask<D>> active) {
    // Rays are for the ray forms registered after these.
    if (nb::isinstance<RaysT<true>>(point) || nb::isinstance<RaysT<false>>(point))
        throw nb::next_overload();
    require_point_flavour<D>(point, "nearest_edge", "point");
    Array3fT<D> p = convert<Array3fT<D>>(point, "nearest_edge", "point");
    BoolT<D> mask = convert<BoolT<D>>(active, "nearest_edge", "active");
    return scene.nearest_edge<D>(p, mask);
}

template <bool D>
NearestEdgesTopKData<FloatT<D>> nearest_edges(const Scene &scene, Typed<Array3fT<D>> point, int k,
                                              Typed<ActiveMask<D>> active) {
    require_point_flavour<D>(point, "nearest_edges", "point");
    Array3fT<D> p = convert<Array3fT<D>>(point, "nearest_edges", "point");
    BoolT<D> mask = convert<BoolT<D>>(active, "nearest_edges", "active");
    return scene.nearest_edges<D>(p, k, mask);
}

template <bool Detached>
void bind_nearest_edge_to_rays(BoundClass<Scene> &cls) {
    cls.def(
        "nearest_edge",
        [](const Scene &s, const RaysT<Detached> &ray, const ActiveMask<Detached> &active) {
            return s.nearest_edge<Detached>(ray, active);
        },
        nb::arg("ray").noconvert(), "active"_a = true, MIVO_DOC("Scene::nearest_edge"));
}

} // namespace

void bind_scene_nearest_edge(BoundClass<Scene> &cls) {
    for_both_flavours([&](auto detached) {
        cls.def("nearest_edge", &nearest_edge_to_points<decltype(detached)::value>, "point"_a,
                "active"_a = true, MIVO_DOC("Scene::nearest_edge"));
    });
    for_both_flavours(
        [&](auto detached) { bind_nearest_edge_to_rays<decltype(detached)::value>(cls); });
    for_both_flavours([&](auto detached) {
        cls.def("nearest_edges", &nearest_edges<decltype(detached)::value>, "point"_a, "k"_a,
                "active"_a = true, MIVO_DOC("Scene::nearest_edges"));
    });
}

} // namespace mivo::python
