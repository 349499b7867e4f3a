// The "scene" section: the Python class Scene. Members are registered in
// the order below, which is also the order in which overloads of one name
// are tried (detached before differentiable in every typed pair).
#include "python/bindings.h"

#include <mivo/scene.h>

#include <drjit/python.h>
#include <nanobind/stl/string.h>

namespace mivo::python {

namespace {

template <bool Detached> using BoolT = typename Flavor<Detached>::Bool;
template <bool Detached> using RaysT = RaysData<typename Flavor<Detached>::Float>;

template <bool Detached> void bind_intersect(nb::class_<Scene> &cls) {
    cls.def(
        "intersect",
        [](const Scene &s, const RaysT<Detached> &ray, const BoolT<Detached> &active,
           RayFlags flags) { return s.intersect<Detached>(ray, active, flags); },
        nb::arg("ray").noconvert(), nb::arg("active") = true, nb::arg("flags") = RayFlags::All);
}

template <bool Detached> void bind_shadow_test(nb::class_<Scene> &cls) {
    cls.def(
        "shadow_test",
        [](const Scene &s, const RaysT<Detached> &ray, const BoolT<Detached> &active) {
            return s.shadow_test<Detached>(ray, active);
        },
        nb::arg("ray").noconvert(), nb::arg("active") = true);
}

} // namespace

void bind_scene(nb::module_ &m) {
    nb::class_<Scene> cls(m, "Scene");
    cls.def(nb::init<const std::string &>(), nb::arg("edge_bvh_backend") = "optix")
        .def("add_mesh", &Scene::add_mesh, nb::arg("mesh"), nb::arg("dynamic") = false)
        .def("build", &Scene::build)
        .def("is_ready", &Scene::is_ready)
        .def_prop_ro("edge_bvh_backend", &Scene::edge_bvh_backend)
        .def("edge_bvh_stats", &Scene::edge_bvh_stats)
        .def("mesh_face_offsets", &Scene::mesh_face_offsets)
        .def("mesh_edge_offsets", &Scene::mesh_edge_offsets)
        .def("mesh_vertex_offsets", &Scene::mesh_vertex_offsets)
        .def("global_geometry", &Scene::global_geometry, nb::rv_policy::copy);
    bind_intersect<true>(cls);
    bind_intersect<false>(cls);
    bind_shadow_test<true>(cls);
    bind_shadow_test<false>(cls);
    cls.def_prop_ro("num_meshes", &Scene::num_meshes)
        .def_prop_ro("version", &Scene::version)
        .def_prop_ro("edge_version", &Scene::edge_version)
        .def("__repr__", &Scene::to_string);
}

} // namespace mivo::python
