// The diffraction rows of the Python class Scene. States and materials are
// plain objects: each query has an overload per flavour, taken by the class
// of the states (or edges) record, which converts the other arguments to it.
// Path export instead has a typed overload for each flavour.
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"
#include "python/flavours.h"

#include <mivo/scene.h>

#include <drjit/python.h>

#include <variant>

namespace mivo::python {

namespace {

using namespace nb::literals;

// Flavour aliases: FloatT<Detached> picks the float type, so StatesT<true> and StatesT<false> are
// the detached and differentiable states records. MaterialT follows the same choice.
template <bool Detached>
using StatesT = DfrStatesData<FloatT<Detached>>;
template <bool Detached>
using MaterialT = DfrMaterialData<FloatT<Detached>>;

// UTD states and coherent edge records, aliased the same way; the coherent queries below take
// them.
template <bool Detached>
using UtdStatesT = DfrCoherentUtdStatesData<FloatT<Detached>>;
template <bool Detached>
using CoherentEdgeT = DfrCoherentEdgeData<FloatT<Detached>>;

// Only the states are checked against this flavour. The material and active arguments are
// converted to it rather than checked.
template <bool D>
DfrAccumData<FloatT<D>> accum_dfr_direct(const Scene &scene, Typed<StatesT<D>> states,
                                         const DfrGrid &grid, Typed<MaterialT<D>> material,
                                         const DfrOptions &options, Typed<ActiveMask<D>> active) {
    // The states' class decides whether this overload takes the call, and it is checked before
    // anything is converted.
    require_record<StatesT<D>>(states);
    constexpr const char *method = "accum_dfr_direct";
    StatesT<D> s = convert<StatesT<D>>(states, method, "states");
    MaterialT<D> m = convert<MaterialT<D>>(material, method, "material");
    BoolT<D> a = convert<BoolT<D>>(active, method, "active");
    return scene.accum_dfr_direct<D>(s, grid, m, options, a);
}

/// UTD states take the UTD form (the material is not read), plain states the
/// form with a material table.
template <bool D>
DfrCoherentAccumData<FloatT<D>>
accum_dfr_coherent_direct(const Scene &scene, Typed<std::variant<StatesT<D>, UtdStatesT<D>>> states,
                          const DfrGrid &grid, Typed<MaterialT<D>> material,
                          const DfrCoherentOptions &options, Typed<ActiveMask<D>> active) {
    // The UTD test comes first because UTD states would fail the plain-states check. In that
    // branch the material is never converted, which is why the binding allows it to be None.
    constexpr const char *method = "accum_dfr_coherent_direct";
    if (nb::isinstance<UtdStatesT<D>>(states)) {
        UtdStatesT<D> s = convert<UtdStatesT<D>>(states, method, "states");
        BoolT<D> a = convert<BoolT<D>>(active, method, "active");
        return scene.accum_dfr_coherent_direct<D>(s, grid, options, a);
    }
    // Plain states: the material table is converted and passed on together with the states.
    require_record<StatesT<D>>(states);
    StatesT<D> s = convert<StatesT<D>>(states, method, "states");
    MaterialT<D> m = convert<MaterialT<D>>(material, method, "material");
    BoolT<D> a = convert<BoolT<D>>(active, method, "active");
    return scene.accum_dfr_coherent_direct<D>(s, grid, m, options, a);
}

// Here the edges record picks the flavour, and tx_position, material and active are converted to
// it. The result is a UTD states record of the same flavour, the type taken by
// accum_dfr_coherent_direct's UTD branch and by build_dfr_coherent_higher_candidates.
template <bool D>
DfrCoherentUtdStatesData<FloatT<D>>
build_dfr_coherent_tx_states(const Scene &scene, Typed<CoherentEdgeT<D>> edges,
                             Typed<Array3fT<D>> tx_position, Typed<MaterialT<D>> material,
                             const DfrCoherentOptions &options, Typed<ActiveMask<D>> active) {
    require_record<CoherentEdgeT<D>>(edges);
    constexpr const char *method = "build_dfr_coherent_tx_states";
    CoherentEdgeT<D> e = convert<CoherentEdgeT<D>>(edges, method, "edges");
    Array3fT<D> tx = convert<Array3fT<D>>(tx_position, method, "tx_position");
    MaterialT<D> m = convert<MaterialT<D>>(material, method, "material");
    BoolT<D> a = convert<BoolT<D>>(active, method, "active");
    return scene.build_dfr_coherent_tx_states<D>(e, tx, m, options, a);
}

/// The states and the edges must belong to one flavour; a mixed pair declines.
template <bool D>
DfrCoherentCandidatePairsData<FloatT<D>> build_dfr_coherent_higher_candidates(
    const Scene &scene, Typed<UtdStatesT<D>> prev_states, Typed<CoherentEdgeT<D>> edges,
    Typed<IntT<D>> map, const DfrCoherentOptions &options, Typed<ActiveMask<D>> active) {
    // Both records are checked before anything is converted. map is labelled
    // global_to_local_edge_index, which is the Python keyword rather than the C++ parameter name.
    require_record<UtdStatesT<D>>(prev_states);
    require_record<CoherentEdgeT<D>>(edges);
    constexpr const char *method = "build_dfr_coherent_higher_candidates";
    UtdStatesT<D> s = convert<UtdStatesT<D>>(prev_states, method, "prev_states");
    CoherentEdgeT<D> e = convert<CoherentEdgeT<D>>(edges, method, "edges");
    IntT<D> m = convert<IntT<D>>(map, method, "global_to_local_edge_index");
    BoolT<D> a = convert<BoolT<D>>(active, method, "active");
    return scene.build_dfr_coherent_higher_candidates<D>(s, e, m, options, a);
}

// Only initial_states is checked. recursive_states is converted to the flavour of initial_states
// instead of deciding the flavour itself.
template <bool D>
DfrAccumData<FloatT<D>> accum_dfr(const Scene &scene, Typed<StatesT<D>> initial_states,
                                  Typed<StatesT<D>> recursive_states, const DfrGrid &grid,
                                  Typed<MaterialT<D>> material, const DfrOptions &options,
                                  Typed<ActiveMask<D>> active) {
    require_record<StatesT<D>>(initial_states);
    constexpr const char *method = "accum_dfr";
    StatesT<D> initial = convert<StatesT<D>>(initial_states, method, "initial_states");
    StatesT<D> recursive = convert<StatesT<D>>(recursive_states, method, "recursive_states");
    MaterialT<D> m = convert<MaterialT<D>>(material, method, "material");
    BoolT<D> a = convert<BoolT<D>>(active, method, "active");
    return scene.accum_dfr<D>(initial, recursive, grid, m, options, a);
}

/// Path export: one typed overload per flavour, the detached one first.
template <bool Detached>
void bind_trace_dfr_paths(BoundClass<Scene> &cls) {
    // The arguments here are typed, so nanobind's own type matching picks the flavour. options
    // defaults to a default-constructed DfrPathOptions and active to true.
    cls.def(
        "trace_dfr_paths",
        [](const Scene &scene, const Array3fT<Detached> &tx_positions,
           const Array3fT<Detached> &rx_positions, const StatesT<Detached> &states,
           const MaterialT<Detached> &material, const DfrPathOptions &options,
           const ActiveMask<Detached> &active) {
            return scene.trace_dfr_paths<Detached>(tx_positions, rx_positions, states, material,
                                                   options, active);
        },
        "tx_positions"_a, "rx_positions"_a, "states"_a, "material"_a,
        "options"_a = DfrPathOptions(), "active"_a = true, MIVO_DOC("Scene::trace_dfr_paths"));
}

} // namespace

// Each query is registered as a pair, one overload per flavour, before moving on to the next name.
// The object-typed wrappers above decide inside whether they take a call.
void bind_scene_diffraction(BoundClass<Scene> &cls) {
    for_both_flavours([&](auto detached) {
        cls.def("accum_dfr_direct", &accum_dfr_direct<decltype(detached)::value>, "states"_a,
                "grid"_a, "material"_a, "options"_a = DfrOptions(), "active"_a = true,
                MIVO_DOC("Scene::accum_dfr_direct"));
    });
    // The UTD form never reads the material, which may then be None.
    for_both_flavours([&](auto detached) {
        // .none() lets material be None; only the UTD branch leaves it unread.
        cls.def("accum_dfr_coherent_direct", &accum_dfr_coherent_direct<decltype(detached)::value>,
                "states"_a, "grid"_a, "material"_a.none(), "options"_a = DfrCoherentOptions(),
                "active"_a = true, MIVO_DOC("Scene::accum_dfr_coherent_direct"));
    });
    for_both_flavours([&](auto detached) {
        // Tx states pair; the edges record decides the flavour.
        cls.def("build_dfr_coherent_tx_states",
                &build_dfr_coherent_tx_states<decltype(detached)::value>, "edges"_a,
                "tx_position"_a, "material"_a, "options"_a = DfrCoherentOptions(),
                "active"_a = true, MIVO_DOC("Scene::build_dfr_coherent_tx_states"));
    });
    for_both_flavours([&](auto detached) {
        // The third argument's keyword is global_to_local_edge_index, matching the label used when
        // it is converted.
        cls.def("build_dfr_coherent_higher_candidates",
                &build_dfr_coherent_higher_candidates<decltype(detached)::value>, "prev_states"_a,
                "edges"_a, "global_to_local_edge_index"_a, "options"_a = DfrCoherentOptions(),
                "active"_a = true, MIVO_DOC("Scene::build_dfr_coherent_higher_candidates"));
    });
    for_both_flavours([&](auto detached) {
        // accum_dfr pair: initial and recursive states plus the shared grid, material and options.
        cls.def("accum_dfr", &accum_dfr<decltype(detached)::value>, "initial_states"_a,
                "recursive_states"_a, "grid"_a, "material"_a, "options"_a = DfrOptions(),
                "active"_a = true, MIVO_DOC("Scene::accum_dfr"));
    });
    // The typed trace_dfr_paths overloads are registered last.
    for_both_flavours([&](auto detached) { bind_trace_dfr_paths<decltype(detached)::value>(cls); });
}

} // namespace mivo::python
