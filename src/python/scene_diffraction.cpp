// The diffraction rows of the Python class Scene. States and materials are
// plain objects: the class of the states record chooses the flavour, the
// other arguments are converted to it.
// Path export instead has a typed overload for each flavour.
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

template <bool Detached>
using StatesT = DfrStatesData<FloatT<Detached>>;
template <bool Detached>
using MaterialT = DfrMaterialData<FloatT<Detached>>;

template <bool Detached>
using UtdStatesT = DfrCoherentUtdStatesData<FloatT<Detached>>;
template <bool Detached>
using CoherentEdgeT = DfrCoherentEdgeData<FloatT<Detached>>;

template <typename Fn>
nb::object dispatch_states(nb::handle states, Fn &&fn) {
    return dispatch_by_record_class<StatesT<true>, StatesT<false>>(states, std::forward<Fn>(fn));
}

nb::object accum_dfr_direct(const Scene &scene, nb::handle states, const DfrGrid &grid,
                            nb::handle material, const DfrOptions &options, nb::handle active) {
    return dispatch_states(states, [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        constexpr const char *method = "accum_dfr_direct";
        StatesT<D> s = convert<StatesT<D>>(states, method, "states");
        MaterialT<D> m = convert<MaterialT<D>>(material, method, "material");
        BoolT<D> a = convert<BoolT<D>>(active, method, "active");
        return to_python(scene.accum_dfr_direct<D>(s, grid, m, options, a));
    });
}

/// UTD states take the UTD form (the material is not read), plain states the
/// form with a material table.
nb::object accum_dfr_coherent_direct(const Scene &scene, nb::handle states, const DfrGrid &grid,
                                     nb::handle material, const DfrCoherentOptions &options,
                                     nb::handle active) {
    if (nb::isinstance<UtdStatesT<true>>(states) || nb::isinstance<UtdStatesT<false>>(states))
        return dispatch_by_record_class<UtdStatesT<true>, UtdStatesT<false>>(
            states, [&](auto detached) {
                constexpr bool D = decltype(detached)::value;
                UtdStatesT<D> s =
                    convert<UtdStatesT<D>>(states, "accum_dfr_coherent_direct", "states");
                BoolT<D> a = convert<BoolT<D>>(active, "accum_dfr_coherent_direct", "active");
                return to_python(scene.accum_dfr_coherent_direct<D>(s, grid, options, a));
            });
    return dispatch_states(states, [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        StatesT<D> s = convert<StatesT<D>>(states, "accum_dfr_coherent_direct", "states");
        MaterialT<D> m = convert<MaterialT<D>>(material, "accum_dfr_coherent_direct", "material");
        BoolT<D> a = convert<BoolT<D>>(active, "accum_dfr_coherent_direct", "active");
        return to_python(scene.accum_dfr_coherent_direct<D>(s, grid, m, options, a));
    });
}

nb::object build_dfr_coherent_tx_states(const Scene &scene, nb::handle edges,
                                        nb::handle tx_position, nb::handle material,
                                        const DfrCoherentOptions &options, nb::handle active) {
    return dispatch_by_record_class<CoherentEdgeT<true>, CoherentEdgeT<false>>(
        edges, [&](auto detached) {
            constexpr bool D = decltype(detached)::value;
            CoherentEdgeT<D> e =
                convert<CoherentEdgeT<D>>(edges, "build_dfr_coherent_tx_states", "edges");
            Array3fT<D> tx =
                convert<Array3fT<D>>(tx_position, "build_dfr_coherent_tx_states", "tx_position");
            MaterialT<D> m =
                convert<MaterialT<D>>(material, "build_dfr_coherent_tx_states", "material");
            BoolT<D> a = convert<BoolT<D>>(active, "build_dfr_coherent_tx_states", "active");
            return to_python(scene.build_dfr_coherent_tx_states<D>(e, tx, m, options, a));
        });
}

/// The states and the edges must belong to one flavour; a mixed pair declines.
nb::object build_dfr_coherent_higher_candidates(const Scene &scene, nb::handle prev_states,
                                                nb::handle edges, nb::handle map,
                                                const DfrCoherentOptions &options,
                                                nb::handle active) {
    return dispatch_by_record_class<UtdStatesT<true>, UtdStatesT<false>>(
        prev_states, [&](auto detached) {
            constexpr bool D = decltype(detached)::value;
            if (!nb::isinstance<CoherentEdgeT<D>>(edges))
                throw nb::next_overload();
            UtdStatesT<D> s = convert<UtdStatesT<D>>(
                prev_states, "build_dfr_coherent_higher_candidates", "prev_states");
            CoherentEdgeT<D> e =
                convert<CoherentEdgeT<D>>(edges, "build_dfr_coherent_higher_candidates", "edges");
            IntT<D> m = convert<IntT<D>>(map, "build_dfr_coherent_higher_candidates",
                                         "global_to_local_edge_index");
            BoolT<D> a =
                convert<BoolT<D>>(active, "build_dfr_coherent_higher_candidates", "active");
            return to_python(scene.build_dfr_coherent_higher_candidates<D>(s, e, m, options, a));
        });
}

nb::object accum_dfr(const Scene &scene, nb::handle initial_states, nb::handle recursive_states,
                     const DfrGrid &grid, nb::handle material, const DfrOptions &options,
                     nb::handle active) {
    return dispatch_states(initial_states, [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        constexpr const char *method = "accum_dfr";
        StatesT<D> initial = convert<StatesT<D>>(initial_states, method, "initial_states");
        StatesT<D> recursive = convert<StatesT<D>>(recursive_states, method, "recursive_states");
        MaterialT<D> m = convert<MaterialT<D>>(material, method, "material");
        BoolT<D> a = convert<BoolT<D>>(active, method, "active");
        return to_python(scene.accum_dfr<D>(initial, recursive, grid, m, options, a));
    });
}

/// Path export: one typed overload per flavour, the detached one first.
template <bool Detached>
void bind_trace_dfr_paths(nb::class_<Scene> &cls) {
    cls.def(
        "trace_dfr_paths",
        [](const Scene &scene, const Array3fT<Detached> &tx_positions,
           const Array3fT<Detached> &rx_positions, const StatesT<Detached> &states,
           const MaterialT<Detached> &material, const DfrPathOptions &options,
           const BoolT<Detached> &active) {
            return scene.trace_dfr_paths<Detached>(tx_positions, rx_positions, states, material,
                                                   options, active);
        },
        "tx_positions"_a, "rx_positions"_a, "states"_a, "material"_a,
        "options"_a = DfrPathOptions(), "active"_a = true, MIVO_DOC("Scene::trace_dfr_paths"));
}

} // namespace

void bind_scene_diffraction(nb::class_<Scene> &cls) {
    cls.def("accum_dfr_direct", &accum_dfr_direct, "states"_a, "grid"_a, "material"_a,
            "options"_a = DfrOptions(), "active"_a = true, MIVO_DOC("Scene::accum_dfr_direct"));
    // The UTD form never reads the material, which may then be None.
    cls.def("accum_dfr_coherent_direct", &accum_dfr_coherent_direct, "states"_a, "grid"_a,
            "material"_a.none(), "options"_a = DfrCoherentOptions(), "active"_a = true,
            MIVO_DOC("Scene::accum_dfr_coherent_direct"));
    cls.def("build_dfr_coherent_tx_states", &build_dfr_coherent_tx_states, "edges"_a,
            "tx_position"_a, "material"_a, "options"_a = DfrCoherentOptions(), "active"_a = true,
            MIVO_DOC("Scene::build_dfr_coherent_tx_states"));
    cls.def("build_dfr_coherent_higher_candidates", &build_dfr_coherent_higher_candidates,
            "prev_states"_a, "edges"_a, "global_to_local_edge_index"_a,
            "options"_a = DfrCoherentOptions(), "active"_a = true,
            MIVO_DOC("Scene::build_dfr_coherent_higher_candidates"));
    cls.def("accum_dfr", &accum_dfr, "initial_states"_a, "recursive_states"_a, "grid"_a,
            "material"_a, "options"_a = DfrOptions(), "active"_a = true,
            MIVO_DOC("Scene::accum_dfr"));
    for_both_flavours([&](auto detached) { bind_trace_dfr_paths<decltype(detached)::value>(cls); });
}

} // namespace mivo::python
