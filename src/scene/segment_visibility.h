// What the visibility queries share: the backend setting, the finite-segment
// mask and the native launches of the segment-visibility programs. The
// launches are also called by the reflection and diffraction queries.
#pragma once

#include <mivo/backend.h>
#include <mivo/visibility.h>

#include <cstdint>
#include <vector>

namespace mivo {

class OptixScene;
class OptixLaunchPipeline;

/// Values of MIVO_TRACE_VISIBILITY_BACKEND.
enum VisibilityBackend : int { kVisibilityAuto = 0, kVisibilityJit = 1, kVisibilityNative = 2 };

/// The backend setting, read once per process (a rejected value is read
/// again at the next call).
int trace_visibility_backend();

/// Whether |x| < +inf (NaN fails).
Bool is_finite(const Float &x);

/// max(x, 0), with 0 for NaN.
Float non_negative(const Float &x);

/// `active` and every coordinate of `start` and `end` below +inf in absolute
/// value (NaN fails); one lane per segment. Tests the detached points.
template <bool Detached>
Bool finite_segment_mask(const Array3fT<Detached> &start, const Array3fT<Detached> &end,
                         const BoolT<Detached> &active);

// Native launches against `scene` (the main OptixScene) with a pipeline of
// the matching configuration that holds at least `num_meshes` hit-group
// records; `face_offsets` has at least `num_meshes` entries. Every per-lane
// input holds one entry per lane or a single one, which is repeated. `k` ids
// per segment of `ignore_prim_ids` are skipped by the segment's ray (k < 1:
// no lists). The launch has finished when they return; without lanes
// nothing is launched.

/// One segment per lane, from `start` to `end`: visible where active,
/// finite and unblocked.
Bool launch_segment_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                               const Int &face_offsets, int32_t num_meshes, const Array3f &start,
                               const Array3f &end, const Int &ignore_prim_ids, int32_t k,
                               const Bool &active);

/// launch_segment_visibility as a result record.
SegmentVisibilityData<Float>
launch_segment_visibility_data(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                               const Int &face_offsets, int32_t num_meshes, const Array3f &start,
                               const Array3f &end, const Int &ignore_prim_ids, int32_t k,
                               const Bool &active);

/// Two segments per lane, `start` to `end_a` and `start` to `end_b`, with
/// one ignore list per lane for both.
SegmentPairVisibilityData<Float>
launch_segment_pair_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                               const Int &face_offsets, int32_t num_meshes, const Array3f &start,
                               const Array3f &end_a, const Array3f &end_b,
                               const Int &ignore_prim_ids, int32_t k, const Bool &active);

/// Whether any of the 1 to 16 `fractions` of each lane's edge interval is
/// visible from `source`.
Bool launch_axial_edge_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                                  const Int &face_offsets, int32_t num_meshes,
                                  const Array3f &source, const Array3f &edge_pos,
                                  const Array3f &edge_dir, const Float &edge_t_min,
                                  const Float &edge_t_max, const std::vector<float> &fractions,
                                  const Bool &active);

/// Polylines of `points` stored back to back, the same number of points per
/// chain (at least two); `chain_length` segments are tested per chain (at
/// most all of them). Segment s of chain i skips ids (i·M + s)·k to
/// (i·M + s)·k + k - 1, M being the segments per chain.
SegmentChainVisibilityData<Float>
launch_segment_chain_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                                const Int &face_offsets, int32_t num_meshes, const Array3f &points,
                                const Int &chain_length, const Int &ignore_prim_ids, int32_t k,
                                const Bool &active);

} // namespace mivo
