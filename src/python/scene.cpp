// The "scene" section: the Python class Scene. Members are registered in
// the order below, which is also the order in which overloads of one name
// are tried (detached before differentiable in every typed pair).
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/docs.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>
#include <nanobind/stl/string.h>

namespace mivo::python {

namespace {

// Registers the intersect overload for one flavour. Because ray is noconvert, a Ray reaches only
// the detached overload and a RayAD only the differentiable one, and neither is converted into the
// other. active defaults to true and flags to RayFlags::All, so a call with just a ray intersects
// with every flag set.
template <bool Detached>
void bind_intersect(BoundClass<Scene> &cls) {
    cls.def(
        "intersect",
        [](const Scene &s, const RaysT<Detached> &ray, const ActiveMask<Detached> &active,
           RayFlags flags) { return s.intersect<Detached>(ray, active, flags); },
        nb::arg("ray").noconvert(), nb::arg("active") = true, nb::arg("flags") = RayFlags::All,
        MIVO_DOC("Scene::intersect"));
}

// Same pattern as intersect but with no flags argument: the ray's own class picks the flavour, and
// the result is whatever Scene::shadow_test returns for that flavour.
template <bool Detached>
void bind_shadow_test(BoundClass<Scene> &cls) {
    cls.def(
        "shadow_test",
        [](const Scene &s, const RaysT<Detached> &ray, const ActiveMask<Detached> &active) {
            return s.shadow_test<Detached>(ray, active);
        },
        nb::arg("ray").noconvert(), nb::arg("active") = true, MIVO_DOC("Scene::shadow_test"));
}

/// New positions of a dynamic mesh: differentiable ones, or detached ones,
/// which convert (carrying no gradients), so that signatures name both.
void update_mesh_vertices(Scene &scene, int32_t mesh_id,
                          Typed<std::variant<Array3fAD, Array3f>> positions) {
    // Both kinds of positions become an Array3fAD before they reach the scene. The method and
    // argument names are passed to convert_argument together with the value.
    scene.update_mesh_vertices(
        mesh_id,
        convert_argument<Array3fAD>(positions, { "Scene.update_mesh_vertices()", "positions" }));
}

} // namespace

// nanobind tries the overloads of one name in the order they were registered, so moving a def or a
// helper call changes which overload takes an ambiguous call. For example, set_edge_mask first
// tries Scene::set_edge_mask's own mask type and only then a BoolAD, which is detached before the
// scene sees it.
void bind_scene(nb::module_ &m) {
    BoundClass<Scene> cls(m, "Scene", MIVO_DOC("Scene"));
    // The constructor takes the edge BVH backend name, "optix" when omitted. Further down,
    // last_sync_profile uses reference_internal, so the returned object keeps the Scene alive.
    // edge_topology and global_geometry use copy and give Python an independent copy.
    cls.def(nb::init<const std::string &>(), nb::arg("edge_bvh_backend") = "optix",
            MIVO_DOC("Scene::Scene"))
        .def("add_mesh", &Scene::add_mesh, nb::arg("mesh"), nb::arg("dynamic") = false,
             MIVO_DOC("Scene::add_mesh"))
        .def("build", &Scene::build, MIVO_DOC("Scene::build"))
        .def("update_mesh_vertices", &update_mesh_vertices, nb::arg("mesh_id"),
             nb::arg("positions"), MIVO_DOC("Scene::update_mesh_vertices"))
        .def("set_mesh_transform", &Scene::set_mesh_transform, nb::arg("mesh_id"), nb::arg("mat"),
             nb::arg("set_left") = true, MIVO_DOC("Scene::set_mesh_transform"))
        .def("append_mesh_transform", &Scene::append_mesh_transform, nb::arg("mesh_id"),
             nb::arg("mat"), nb::arg("append_left") = true, MIVO_DOC("Scene::append_mesh_transform"))
        .def("set_edge_mask", &Scene::set_edge_mask, nb::arg("mask"), MIVO_DOC("Scene::set_edge_mask"))
        .def(
            "set_edge_mask",
            // A mask carries no derivative: its detached value is the same variable.
            [](Scene &s, const BoolAD &mask) { s.set_edge_mask(dr::detach<false>(mask)); },
            nb::arg("mask"), MIVO_DOC("Scene::set_edge_mask"))
        .def("sync", &Scene::sync, MIVO_DOC("Scene::sync"))
        .def("is_ready", &Scene::is_ready, MIVO_DOC("Scene::is_ready"))
        .def("has_pending_updates", &Scene::has_pending_updates,
             MIVO_DOC("Scene::has_pending_updates"))
        .def_prop_ro("last_sync_profile", &Scene::last_sync_profile,
                     nb::rv_policy::reference_internal, MIVO_DOC("Scene::last_sync_profile"))
        .def("edge_info", &Scene::edge_info, MIVO_DOC("Scene::edge_info"))
        .def_prop_ro("edge_bvh_backend", &Scene::edge_bvh_backend,
                     MIVO_DOC("Scene::edge_bvh_backend"))
        .def("edge_bvh_stats", &Scene::edge_bvh_stats, MIVO_DOC("Scene::edge_bvh_stats"))
        .def("edge_topology", &Scene::edge_topology, nb::rv_policy::copy,
             MIVO_DOC("Scene::edge_topology"))
        .def("edge_mask", &Scene::edge_mask, MIVO_DOC("Scene::edge_mask"))
        .def("mesh_face_offsets", &Scene::mesh_face_offsets, MIVO_DOC("Scene::mesh_face_offsets"))
        .def("mesh_edge_offsets", &Scene::mesh_edge_offsets, MIVO_DOC("Scene::mesh_edge_offsets"))
        .def("mesh_vertex_offsets", &Scene::mesh_vertex_offsets,
             MIVO_DOC("Scene::mesh_vertex_offsets"))
        .def("global_geometry", &Scene::global_geometry, nb::rv_policy::copy,
             MIVO_DOC("Scene::global_geometry"))
        .def(
            "triangle_edge_indices",
            [](const Scene &s, const Int &prim_id, bool global_) {
                // The three edge indices come back as a C++ structured tuple. They are repacked as
                // a Python tuple typed (Int, Int, Int), so the signature names each element.
                auto [a, b, c] = s.triangle_edge_indices(prim_id, global_);
                return nb::typed<nb::tuple, Int, Int, Int>(nb::make_tuple(a, b, c));
            },
            nb::arg("prim_id"), nb::arg("global_") = true, MIVO_DOC("Scene::triangle_edge_indices"))
        .def(
            "edge_adjacent_faces",
            [](const Scene &s, const Int &edge_id, bool global_) {
                // Same repacking for the two faces adjacent to each edge.
                auto [a, b] = s.edge_adjacent_faces(edge_id, global_);
                return nb::typed<nb::tuple, Int, Int>(nb::make_tuple(a, b));
            },
            nb::arg("edge_id"), nb::arg("global_") = true, MIVO_DOC("Scene::edge_adjacent_faces"));
    // The intersect pair comes after the plain members. The helpers that follow add their own
    // rows, each in the order set inside its file.
    for_both_flavours([&](auto detached) { bind_intersect<decltype(detached)::value>(cls); });
    bind_scene_reflection(cls);
    bind_scene_reflection_epc(cls);
    bind_scene_reflection_accumulation(cls);
    bind_scene_diffraction(cls);
    // The shadow_test pair comes next, followed by the visibility and nearest_edge rows.
    for_both_flavours([&](auto detached) { bind_shadow_test<decltype(detached)::value>(cls); });
    bind_scene_visibility(cls);
    bind_scene_nearest_edge(cls);
    // Read-only counters and version numbers come last; __repr__ forwards to Scene::to_string.
    cls.def_prop_ro("num_meshes", &Scene::num_meshes, MIVO_DOC("Scene::num_meshes"))
        .def_prop_ro("version", &Scene::version, MIVO_DOC("Scene::version"))
        .def_prop_ro("edge_version", &Scene::edge_version, MIVO_DOC("Scene::edge_version"))
        .def("__repr__", &Scene::to_string);
}

} // namespace mivo::python
