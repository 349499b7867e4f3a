// Export of first-order diffraction paths: the checks that both flavours
// share, and the two flavours of the export itself (native launches for
// detached inputs, Dr.Jit arithmetic for differentiable ones).
#pragma once

#include "diffraction/accumulation.h"

#include <optional>

namespace mivo {

inline constexpr const char *kDfrPathsPrefix = "Scene::trace_dfr_paths(): ";

/// The sizes of an export as its checks resolved them. Lane i of the export
/// exports state i mod P for receiver (i / P) mod n_rx and transmitter index
/// (i / P) / n_rx.
struct DfrPathsShape {
    int32_t tx_count = 0;       ///< n_tx: the transmitter indices that label paths
    int32_t rx_count = 0;       ///< n_rx: the receivers used, the first of the positions
    int32_t state_count = 0;    ///< C
    int32_t paths_per_pair = 0; ///< P = min(max_paths, C): the first P states
    int32_t capacity = 0;       ///< n_tx * n_rx * P lanes and path slots
    Bool active;                ///< the caller's mask over the C states, less non-finite ones
};

/// The checks of an export, in their order, with the export's messages;
/// std::nullopt when there is nothing to export (no transmitter, no receiver
/// or no states), which comes before the state, material and mask checks.
template <typename Float_>
std::optional<DfrPathsShape>
check_dfr_paths(const Scene &scene, const dr::Array<Float_, 3> &tx_positions,
                const dr::Array<Float_, 3> &rx_positions, const DfrStatesData<Float_> &states,
                const DfrMaterialData<Float_> &material, const DfrPathOptions &options,
                const dr::mask_t<Float_> &active);

/// The result without paths: capacity 0, `count` [0] and empty arrays.
template <typename Float_>
DfrPathsData<Float_> empty_dfr_paths();

/// The export by the device programs: accepted paths packed into the first
/// `count` slots in no defined order. Checks the scene's acceleration
/// structures first.
DfrPathsData<Float> launch_dfr_paths(const Scene &scene, const DfrPathsShape &shape,
                                     const Array3f &tx_positions, const Array3f &rx_positions,
                                     const DfrStatesData<Float> &states,
                                     const DfrMaterialData<Float> &material,
                                     const DfrPathOptions &options);

/// The export in differentiable arithmetic: lane i writes slot i, `count` is
/// the number of valid lanes, and gradients reach the receiver positions,
/// the state geometry, sources and powers, and the material gains.
DfrPathsData<FloatAD> eval_dfr_paths(const Scene &scene, const DfrPathsShape &shape,
                                     const Array3fAD &rx_positions,
                                     const DfrStatesData<FloatAD> &states,
                                     const DfrMaterialData<FloatAD> &material,
                                     const DfrPathOptions &options);

} // namespace mivo
