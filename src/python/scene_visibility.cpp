// The visibility rows of the Python class Scene. Their points, masks and
// edge parameters are plain objects: the first point argument chooses the
// flavour (and must be an Array3f of either family), the others are
// converted to it.
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>
#include <nanobind/stl/vector.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

nb::object visible(const Scene &scene, nb::handle start, nb::handle end, nb::handle ignore,
                   nb::handle active) {
    const char *m = "visible";
    return dispatch_by_array_module(start, m, "start", [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        Array3fT<D> s = convert<Array3fT<D>>(start, m, "start");
        Array3fT<D> e = convert<Array3fT<D>>(end, m, "end");
        Int ids = convert<Int>(ignore, m, "ignore_prim_ids");
        BoolT<D> a = convert<BoolT<D>>(active, m, "active");
        return to_python(scene.visible<D>(s, e, ids, a));
    });
}

nb::object visible_pair(const Scene &scene, nb::handle start, nb::handle end_a, nb::handle end_b,
                        nb::handle ignore, nb::handle active) {
    const char *m = "visible_pair";
    return dispatch_by_array_module(start, m, "start", [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        Array3fT<D> s = convert<Array3fT<D>>(start, m, "start");
        Array3fT<D> a = convert<Array3fT<D>>(end_a, m, "end_a");
        Array3fT<D> b = convert<Array3fT<D>>(end_b, m, "end_b");
        Int ids = convert<Int>(ignore, m, "ignore_prim_ids");
        BoolT<D> mask = convert<BoolT<D>>(active, m, "active");
        return to_python(scene.visible_pair<D>(s, a, b, ids, mask));
    });
}

nb::object visible_edge(const Scene &scene, nb::handle src, nb::handle edge_pos,
                        nb::handle edge_dir, nb::handle edge_t_min, nb::handle edge_t_max,
                        const std::vector<float> &sample_fractions, nb::handle active) {
    const char *m = "visible_edge";
    return dispatch_by_array_module(src, m, "src", [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        Array3fT<D> source = convert<Array3fT<D>>(src, m, "src");
        Array3fT<D> position = convert<Array3fT<D>>(edge_pos, m, "edge_pos");
        Array3fT<D> direction = convert<Array3fT<D>>(edge_dir, m, "edge_dir");
        FloatT<D> t_min = convert<FloatT<D>>(edge_t_min, m, "edge_t_min");
        FloatT<D> t_max = convert<FloatT<D>>(edge_t_max, m, "edge_t_max");
        BoolT<D> mask = convert<BoolT<D>>(active, m, "active");
        return to_python(scene.visible_edge<D>(source, position, direction, t_min, t_max,
                                               sample_fractions, mask));
    });
}

nb::object visible_chain(const Scene &scene, nb::handle points, nb::handle chain_length,
                         nb::handle ignore, nb::handle active) {
    const char *m = "visible_chain";
    return dispatch_by_array_module(points, m, "points", [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        Array3fT<D> p = convert<Array3fT<D>>(points, m, "points");
        Int length = convert<Int>(chain_length, m, "chain_length");
        Int ids = convert<Int>(ignore, m, "ignore_prim_per_segment");
        BoolT<D> mask = convert<BoolT<D>>(active, m, "active");
        return to_python(scene.visible_chain<D>(p, length, ids, mask));
    });
}

} // namespace

void bind_scene_visibility(nb::class_<Scene> &cls) {
    // One shared object per default, created at registration.
    auto no_ids = [] {
        return nb::cast(Int());
    };
    const std::vector<float> fractions{ 0.f, 0.25f, 0.5f, 0.75f, 1.f };
    // None reaches the conversions too, which refuse it by name.
    cls.def("visible", &visible, "start"_a, "end"_a.none(), "ignore_prim_ids"_a.none() = no_ids(),
            "active"_a.none() = true, MIVO_DOC("Scene::visible"));
    cls.def("visible_pair", &visible_pair, "start"_a, "end_a"_a.none(), "end_b"_a.none(),
            "ignore_prim_ids"_a.none() = no_ids(), "active"_a.none() = true,
            MIVO_DOC("Scene::visible_pair"));
    cls.def("visible_edge", &visible_edge, "src"_a, "edge_pos"_a.none(), "edge_dir"_a.none(),
            "edge_t_min"_a.none(), "edge_t_max"_a.none(), "sample_fractions"_a = fractions,
            "active"_a.none() = true, MIVO_DOC("Scene::visible_edge"));
    cls.def("visible_chain", &visible_chain, "points"_a, "chain_length"_a.none(),
            "ignore_prim_per_segment"_a.none() = no_ids(), "active"_a.none() = true,
            MIVO_DOC("Scene::visible_chain"));
}

} // namespace mivo::python
