// Device programs of first-order diffraction path export: one thread per
// (transmitter index, receiver, state) lane takes the midpoint of the state's
// edge segment as the diffraction point, tests the legs from the source and
// to the receiver, and writes an accepted path into the slot that the atomic
// counter hands out. The staged passes split a lane at its source leg.
#include "programs/diffraction_paths_params.h"
#include "programs/dfr_segments.h"
#include "programs/program_modules.h"

#include "platform/cuda_runtime.h"

#include <cmath>

namespace mivo {

namespace {

using namespace dfr;

const DfrPathsParams &params() {
    return optix_launch_params<DfrPathsParams>();
}

/// The state, receiver and transmitter index of a lane and its diffraction point.
struct PathLane {
    uint32_t state = 0;
    int32_t rx = 0, tx = 0;
    Vector3f point{};
};

/// Whether lane i exists and its state is active; fills its indices and its
/// diffraction point, the midpoint of the state's edge segment.
bool path_lane(const DfrPathsParams &p, uint32_t i, PathLane &lane) {
    if (i >= p.launch_count || p.capacity < 1 || p.tx_count < 1 || p.rx_count < 1 ||
        p.state_count < 1 || p.paths_per_pair < 1 || p.max_order != 1 ||
        !(p.strategy_mask & MIVO_DFR_DIRECT) || p.receiver_model != MIVO_DFR_MATCHED_ISO)
        return false;
    lane.state = i % (uint32_t) p.paths_per_pair;
    const int32_t pair = (int32_t) (i / (uint32_t) p.paths_per_pair);
    lane.rx = pair % p.rx_count;
    lane.tx = pair / p.rx_count;
    const uint32_t s = lane.state;
    if (lane.tx >= p.tx_count || s >= (uint32_t) p.state_count)
        return false;
    if (p.active && p.active[p.active_width == 1 ? 0 : s] == 0)
        return false;
    lane.point = dfr_edge_point(load(p.edge_pos, s), load(p.edge_dir, s), p.edge_t_min[s],
                                p.edge_t_max[s], 0.5f);
    return true;
}

/// The second handle a program traces: the dynamic part of a split scene.
OptixTraversableHandle split_handle(const DfrPathsParams &p, bool two_handles) {
    return two_handles ? p.secondary_handle : 0;
}

/// Writes the path of a lane whose legs are visible (lengths l1 from the
/// source, l2 to the receiver) when its power is positive and finite and the
/// counter hands out a slot.
void export_path(const DfrPathsParams &p, const PathLane &lane, float l1, float l2) {
    const uint32_t s = lane.state;
    const MaterialView mat{ p.material_gain, p.material_valid, p.material_count };
    const float gain = edge_gain(mat, dfr_edge_material(mat, p.prim0[s], p.prim1[s]));
    const float kappa = p.wavelength * kInvFourPi;
    // One sample whose spreading factor (lambda / 4 pi)^2 takes the cell area's place.
    const float power =
        dfr_sample_power(kappa * kappa, p.edge_t_max[s] - p.edge_t_min[s], gain, p.src_power[s],
                         p.exterior_angle[s], 1, length(lane.point - load(p.src, s)), l2);
    if (!power_accepted(power))
        return;
    const int32_t k = atomicAdd(p.count, 1);
    if (k < 0 || k >= p.capacity)
        return;

    const float distance = l1 + l2;
    const float phase = -(distance * p.k);
    const float amplitude = std::sqrt(std::fmax(power, 0.f));
    p.valid[k] = 1;
    p.tx_id[k] = lane.tx;
    p.rx_id[k] = lane.rx;
    p.order[k] = 1;
    p.edge0[k] = p.edge_index[s];
    p.edge1[k] = -1;
    p.edge2[k] = -1;
    p.delay[k] = distance / kSpeedOfLight;
    p.field_x[0][k] = amplitude * std::cos(phase);
    p.field_x[1][k] = amplitude * std::sin(phase);
    p.field_y[0][k] = p.field_y[1][k] = 0.f;
    p.field_z[0][k] = p.field_z[1][k] = 0.f;
    auto write_point = [k](float *const(&out)[3], Vector3f v) {
        if (out[0] && out[1] && out[2]) {
            out[0][k] = v.x();
            out[1][k] = v.y();
            out[2][k] = v.z();
        }
    };
    write_point(p.p0, lane.point);
    write_point(p.p1, Vector3f{ 0.f, 0.f, 0.f });
    write_point(p.p2, Vector3f{ 0.f, 0.f, 0.f });
}

/// A whole lane: the source and receiver legs against the first handle and,
/// in the split program, the second.
template <bool TwoHandles>
void paths_order1() {
    const DfrPathsParams &p = params();
    PathLane lane;
    if (!path_lane(p, optixGetLaunchIndex().x, lane))
        return;
    const Vector3f src = load(p.src, lane.state), rx = load(p.rx_positions, (size_t) lane.rx);
    if (!is_finite(src) || !is_finite(lane.point) || !is_finite(rx))
        return;
    const OptixTraversableHandle second = split_handle(p, TwoHandles);
    const SegmentRay source = segment_ray(src, lane.point);
    if (!segment_clear(source, p.primary_handle, second))
        return;
    const SegmentRay target = segment_ray(lane.point, rx);
    if (!segment_clear(target, p.primary_handle, second))
        return;
    export_path(p, lane, source.length, target.length);
}

/// Staged pass 1: the source leg of every lane, stored as its flag.
void paths_source_visibility() {
    const DfrPathsParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    if (i >= p.launch_count || !p.source_visible)
        return;
    p.source_visible[i] = 0;
    PathLane lane;
    if (!path_lane(p, i, lane))
        return;
    const Vector3f src = load(p.src, lane.state);
    if (!is_finite(src) || !is_finite(lane.point))
        return;
    p.source_visible[i] = segment_clear(segment_ray(src, lane.point), p.primary_handle, 0) ? 1 : 0;
}

/// Staged pass 2: the receiver leg and the export of lanes with a visible source leg.
void paths_target_export() {
    const DfrPathsParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    if (i >= p.launch_count || (p.source_visible && p.source_visible[i] == 0))
        return;
    PathLane lane;
    if (!path_lane(p, i, lane))
        return;
    const Vector3f src = load(p.src, lane.state), rx = load(p.rx_positions, (size_t) lane.rx);
    if (!is_finite(src) || !is_finite(lane.point) || !is_finite(rx))
        return;
    const SegmentRay target = segment_ray(lane.point, rx);
    if (!segment_clear(target, p.primary_handle, 0))
        return;
    export_path(p, lane, length(lane.point - src), target.length);
}

constexpr DeviceProgram kPrograms[] = {
    { "__raygen__diffraction_paths_order1", paths_order1<true> },
    { "__raygen__diffraction_paths_order1_primary", paths_order1<false> },
    { "__raygen__diffraction_paths_order1_source_visibility_primary", paths_source_visibility },
    { "__raygen__diffraction_paths_order1_target_export_primary", paths_target_export },
    { "__closesthit__diffraction_paths", report_hit_payloads },
    { "__miss__diffraction_paths", report_miss_payload },
};

} // namespace

std::span<const DeviceProgram> diffraction_paths_programs() {
    return kPrograms;
}

} // namespace mivo
