// Scene::trace_dfr_paths: the checks of both flavours under the
// diffraction audit stage, then the native launch (detached inputs) or the
// Dr.Jit arithmetic (differentiable inputs).
#include "diffraction/paths.h"

#include <mivo/audit.h>

namespace mivo {

// Detached picks the flavour at compile time: both flavours run the same check, and only the final
// call differs.
template <bool Detached>
DfrPathsData<FloatT<Detached>>
Scene::trace_dfr_paths(const Array3fT<Detached> &tx_positions,
                       const Array3fT<Detached> &rx_positions,
                       const DfrStatesData<FloatT<Detached>> &states,
                       const DfrMaterialData<FloatT<Detached>> &material,
                       const DfrPathOptions &options, BoolT<Detached> active) const {
    // The stage object lives for the whole call, so both the check and the launch or evaluation
    // run under accum_dfr, and it is released on every return.
    ScopedNativeLaunchStage stage(NativeLaunchStage::accum_dfr);
    const std::optional<DfrPathsShape> shape =
        check_dfr_paths(*this, tx_positions, rx_positions, states, material, options, active);
    // When the check gives no shape, the result is an empty record and nothing is launched or
    // evaluated.
    if (!shape)
        return empty_dfr_paths<FloatT<Detached>>();
    // Only the flavour's branch is compiled; the differentiable evaluation is not given
    // tx_positions.
    if constexpr (Detached)
        return launch_dfr_paths(*this, *shape, tx_positions, rx_positions, states, material,
                                options);
    else
        return eval_dfr_paths(*this, *shape, rx_positions, states, material, options);
}

// Explicit instantiation for one flavour D; its signature must match the template exactly.
#define MIVO_INSTANTIATE_DFR_PATHS(D)                                                              \
    template DfrPathsData<FloatT<D>> Scene::trace_dfr_paths<D>(                                    \
        const Array3fT<D> &, const Array3fT<D> &, const DfrStatesData<FloatT<D>> &,                \
        const DfrMaterialData<FloatT<D>> &, const DfrPathOptions &, BoolT<D>) const;
// Expands once per flavour listed by MIVO_INSTANTIATE_FLAVOURS.
MIVO_INSTANTIATE_FLAVOURS(MIVO_INSTANTIATE_DFR_PATHS)

} // namespace mivo
