// The visibility rows of the Python class Scene. Their points, masks and
// edge parameters are plain objects: each query has an overload per flavour,
// taken when the first point argument is that flavour's Array3f, which
// converts the others to it. A first point of neither flavour is refused.
#include "python/annotations.h"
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

// Only start's flavour is checked; every other argument is then converted to this flavour's type.
// Each conversion gets the query name and the Python argument name, so a refusal names the
// argument. The ignore list is a plain Int in both flavours.
template <bool D>
SegmentVisibilityData<FloatT<D>> visible(const Scene &scene, Typed<Array3fT<D>> start,
                                         Typed<Array3fT<D>> end, Typed<Int> ignore,
                                         Typed<ActiveMask<D>> active) {
    const char *m = "visible";
    // This check runs before any conversion, so a start of the wrong flavour is refused before
    // end, the ignore list or the mask are converted.
    require_point_flavour<D>(start, m, "start");
    Array3fT<D> s = convert<Array3fT<D>>(start, m, "start");
    Array3fT<D> e = convert<Array3fT<D>>(end, m, "end");
    Int ids = convert<Int>(ignore, m, "ignore_prim_ids");
    BoolT<D> a = convert<BoolT<D>>(active, m, "active");
    return scene.visible<D>(s, e, ids, a);
}

// Same steps as visible, with two end points sharing one start. Both ends are converted to the
// flavour that start fixed.
template <bool D>
SegmentPairVisibilityData<FloatT<D>>
visible_pair(const Scene &scene, Typed<Array3fT<D>> start, Typed<Array3fT<D>> end_a,
             Typed<Array3fT<D>> end_b, Typed<Int> ignore, Typed<ActiveMask<D>> active) {
    const char *m = "visible_pair";
    require_point_flavour<D>(start, m, "start");
    Array3fT<D> s = convert<Array3fT<D>>(start, m, "start");
    Array3fT<D> a = convert<Array3fT<D>>(end_a, m, "end_a");
    Array3fT<D> b = convert<Array3fT<D>>(end_b, m, "end_b");
    Int ids = convert<Int>(ignore, m, "ignore_prim_ids");
    BoolT<D> mask = convert<BoolT<D>>(active, m, "active");
    return scene.visible_pair<D>(s, a, b, ids, mask);
}

// sample_fractions is a plain std::vector<float> that is passed on unconverted and is the same in
// both flavours. The edge bounds t_min and t_max are converted to FloatT<D>.
template <bool D>
AxialEdgeVisibilityData<FloatT<D>>
visible_edge(const Scene &scene, Typed<Array3fT<D>> src, Typed<Array3fT<D>> edge_pos,
             Typed<Array3fT<D>> edge_dir, Typed<FloatT<D>> edge_t_min, Typed<FloatT<D>> edge_t_max,
             const std::vector<float> &sample_fractions, Typed<ActiveMask<D>> active) {
    const char *m = "visible_edge";
    require_point_flavour<D>(src, m, "src");
    Array3fT<D> source = convert<Array3fT<D>>(src, m, "src");
    Array3fT<D> position = convert<Array3fT<D>>(edge_pos, m, "edge_pos");
    Array3fT<D> direction = convert<Array3fT<D>>(edge_dir, m, "edge_dir");
    FloatT<D> t_min = convert<FloatT<D>>(edge_t_min, m, "edge_t_min");
    FloatT<D> t_max = convert<FloatT<D>>(edge_t_max, m, "edge_t_max");
    BoolT<D> mask = convert<BoolT<D>>(active, m, "active");
    return scene.visible_edge<D>(source, position, direction, t_min, t_max, sample_fractions, mask);
}

// Here the ignore list is per segment and chain_length is a plain Int, but every point comes in
// one Array3fT<D>.
template <bool D>
SegmentChainVisibilityData<FloatT<D>> visible_chain(const Scene &scene, Typed<Array3fT<D>> points,
                                                    Typed<Int> chain_length, Typed<Int> ignore,
                                                    Typed<ActiveMask<D>> active) {
    const char *m = "visible_chain";
    require_point_flavour<D>(points, m, "points");
    Array3fT<D> p = convert<Array3fT<D>>(points, m, "points");
    Int length = convert<Int>(chain_length, m, "chain_length");
    Int ids = convert<Int>(ignore, m, "ignore_prim_per_segment");
    BoolT<D> mask = convert<BoolT<D>>(active, m, "active");
    return scene.visible_chain<D>(p, length, ids, mask);
}

} // namespace

void bind_scene_visibility(BoundClass<Scene> &cls) {
    // One shared object per default, created at registration.
    auto no_ids = [] {
        // The default is an empty Int. Each call of this lambda makes a separate object, so every
        // overload gets its own default.
        return nb::cast(Int());
    };
    // Five evenly spaced fractions from 0 to 1 in steps of 0.25. Each visible_edge overload
    // converts this vector to its own Python default when it is registered.
    const std::vector<float> fractions{ 0.f, 0.25f, 0.5f, 0.75f, 1.f };
    // None reaches the conversions too, which refuse it by name.
    for_both_flavours([&](auto detached) {
        // decltype(detached)::value picks the template instance at compile time. start has no
        // .none(), so a None start is refused before require_point_flavour is reached. active
        // defaults to the Python bool true, which convert turns into a BoolT<D> mask.
        cls.def("visible", &visible<decltype(detached)::value>, "start"_a, "end"_a.none(),
                "ignore_prim_ids"_a.none() = no_ids(), "active"_a.none() = true,
                MIVO_DOC("Scene::visible"));
    });
    for_both_flavours([&](auto detached) {
        cls.def("visible_pair", &visible_pair<decltype(detached)::value>, "start"_a,
                "end_a"_a.none(), "end_b"_a.none(), "ignore_prim_ids"_a.none() = no_ids(),
                "active"_a.none() = true, MIVO_DOC("Scene::visible_pair"));
    });
    for_both_flavours([&](auto detached) {
        // sample_fractions has no .none(), so it must be given as a sequence of floats or left at
        // the default.
        cls.def("visible_edge", &visible_edge<decltype(detached)::value>, "src"_a,
                "edge_pos"_a.none(), "edge_dir"_a.none(), "edge_t_min"_a.none(),
                "edge_t_max"_a.none(), "sample_fractions"_a = fractions, "active"_a.none() = true,
                MIVO_DOC("Scene::visible_edge"));
    });
    for_both_flavours([&](auto detached) {
        cls.def("visible_chain", &visible_chain<decltype(detached)::value>, "points"_a,
                "chain_length"_a.none(), "ignore_prim_per_segment"_a.none() = no_ids(),
                "active"_a.none() = true, MIVO_DOC("Scene::visible_chain"));
    });
}

} // namespace mivo::python
