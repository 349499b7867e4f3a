// The diffraction rows of the Python class Scene. States and materials are
// plain objects: the class of the states record chooses the flavour, the
// other arguments are converted to it.
// Path export instead has a typed overload for each flavour.
#include "python/bindings.h"
#include "python/dispatch.h"

#include <mivo/scene.h>

#include <drjit/python.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

template <bool Detached>
using FloatT = typename Flavor<Detached>::Float;
template <bool Detached>
using BoolT = typename Flavor<Detached>::Bool;
template <bool Detached>
using StatesT = DfrStatesData<FloatT<Detached>>;
template <bool Detached>
using MaterialT = DfrMaterialData<FloatT<Detached>>;

template <typename Fn>
nb::object dispatch_states(nb::handle states, Fn &&fn) {
    return dispatch_by_record_class<StatesT<true>, StatesT<false>>(states, std::forward<Fn>(fn));
}

nb::object accum_dfr_direct(const Scene &scene, nb::handle states, const DfrGrid &grid,
                            nb::handle material, const DfrOptions &options, nb::handle active) {
    return dispatch_states(states, [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        StatesT<D> s = convert<StatesT<D>>(states);
        MaterialT<D> m = convert<MaterialT<D>>(material);
        BoolT<D> a = convert<BoolT<D>>(active);
        return to_python(scene.accum_dfr_direct<D>(s, grid, m, options, a));
    });
}

nb::object accum_dfr(const Scene &scene, nb::handle initial_states, nb::handle recursive_states,
                     const DfrGrid &grid, nb::handle material, const DfrOptions &options,
                     nb::handle active) {
    return dispatch_states(initial_states, [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        StatesT<D> initial = convert<StatesT<D>>(initial_states);
        StatesT<D> recursive = convert<StatesT<D>>(recursive_states);
        MaterialT<D> m = convert<MaterialT<D>>(material);
        BoolT<D> a = convert<BoolT<D>>(active);
        return to_python(scene.accum_dfr<D>(initial, recursive, grid, m, options, a));
    });
}

/// Rows 45 and 46: typed overloads, the detached one first.
template <bool Detached>
void bind_trace_dfr_paths(nb::class_<Scene> &cls) {
    using Array3fT = typename Flavor<Detached>::Array3f;
    cls.def(
        "trace_dfr_paths",
        [](const Scene &scene, const Array3fT &tx_positions, const Array3fT &rx_positions,
           const StatesT<Detached> &states, const MaterialT<Detached> &material,
           const DfrPathOptions &options, const BoolT<Detached> &active) {
            return scene.trace_dfr_paths<Detached>(tx_positions, rx_positions, states, material,
                                                   options, active);
        },
        "tx_positions"_a, "rx_positions"_a, "states"_a, "material"_a,
        "options"_a = DfrPathOptions(), "active"_a = true);
}

} // namespace

void bind_scene_diffraction(nb::class_<Scene> &cls) {
    cls.def("accum_dfr_direct", &accum_dfr_direct, "states"_a, "grid"_a, "material"_a,
            "options"_a = DfrOptions(), "active"_a = true);
    cls.def("accum_dfr", &accum_dfr, "initial_states"_a, "recursive_states"_a, "grid"_a,
            "material"_a, "options"_a = DfrOptions(), "active"_a = true);
    bind_trace_dfr_paths<true>(cls);
    bind_trace_dfr_paths<false>(cls);
}

} // namespace mivo::python
