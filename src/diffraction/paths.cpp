// The checks of diffraction path export and its native flavour: the inputs
// are evaluated together, the outputs are fresh buffers cleared to their
// defaults, and one launch (split scene) or two staged passes (one
// structure) fill them.
#include "diffraction/paths.h"
#include "diffraction/dfr_launch.h"

#include <mivo/audit.h>

#include "launch/optix_pipeline.h"
#include "launch/result_size.h"
#include "programs/diffraction_paths_params.h"
#include "scene/scene_optix.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mivo {

namespace {

// The 32-bit signed maximum, held as int64_t so that sizes and their products can be compared
// against it without wrapping.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

/// The state arrays the path programs read: the shared ones and the face normals.
constexpr unsigned kPathStateFields = kSharedStateFields | state_group::normals;

/// n_tx * n_rx * P, or -1 beyond the 32-bit range (each factor is at least 1).
int64_t path_capacity(size_t tx, size_t rx, int32_t per_pair) {
    // Each factor is bounded before any multiply, so the 64-bit product of two sizes cannot wrap.
    // For example, tx = 3,000,000,000 returns -1 here.
    if (tx > (size_t) kIntMax || rx > (size_t) kIntMax)
        return -1;
    // Both factors are now at most 2^31 - 1, so pairs is below 2^62 and fits int64_t.
    const int64_t pairs = (int64_t) tx * (int64_t) rx;
    // pairs is bounded first, so pairs * per_pair is only formed when it stays below 2^62. For
    // example, 1000 transmitters, 1000 receivers and P = 3000 give 1,000,000 pairs and
    // 3,000,000,000 slots, which exceeds 2,147,483,647, so the result is -1.
    return pairs > kIntMax || pairs * per_pair > kIntMax ? -1 : pairs * per_pair;
}

} // namespace

template <typename Float_>
std::optional<DfrPathsShape>
check_dfr_paths(const Scene &scene, const dr::Array<Float_, 3> &tx_positions,
                const dr::Array<Float_, 3> &rx_positions, const DfrStatesData<Float_> &s,
                const DfrMaterialData<Float_> &material, const DfrPathOptions &options,
                const dr::mask_t<Float_> &active) {
    // The option checks come first and are made even when the early return below finds nothing to
    // export. Their failures carry the export's prefix.
    const DfrChecks checks(kDfrPathsPrefix);
    checks.scene_current(scene);
    checks.wavelength(options.wavelength);
    checks.require(options.max_order == 1, "only max_order == 1 is supported.");
    checks.require(options.max_paths >= 1, "max_paths must be positive.");
    checks.require((options.strategy_mask & MIVO_DFR_DIRECT) != 0,
                   "first-order path export requires direct diffraction.");
    checks.require(options.receiver_model == MIVO_DFR_MATCHED_ISO,
                   "only matched isotropic receivers are supported.");

    // tx counts all transmitter positions. Receivers are capped by max_rx only when it is positive
    // and below the position count. With 10 positions, max_rx 4 gives 4, while max_rx 0 or 20
    // gives 10.
    const size_t tx = dr::width(tx_positions.x()), positions = dr::width(rx_positions.x());
    const size_t rx = options.max_rx > 0 && (size_t) options.max_rx < positions
                          ? (size_t) options.max_rx
                          : positions;
    const size_t index_width = dr::width(s.edge_index);
    // The resolved count is derived from s.count and the width of edge_index. Zero means there are
    // no states.
    const int64_t resolved = DfrChecks::resolve_state_count(s.count, index_width);
    // An empty export yields no shape. The state, material and mask checks below are therefore
    // skipped for it.
    if (tx == 0 || rx == 0 || resolved == 0)
        return std::nullopt;

    DfrPathsShape shape;
    // The resolved count is narrowed to int32 and checked against the index width. n is the C that
    // the lane mapping and the active width refer to.
    shape.state_count = checks.state_count(resolved, index_width, "invalid state count.");
    const int32_t n = shape.state_count;
    // The arrays read by the path programs (the shared fields and the face normals) must together
    // cover all n states.
    checks.covers(dfr::state_fields_width<dfr::kCoveringStateFields<kPathStateFields>>(s), n,
                  "state fields must cover state count.");
    // The programs read every component of the receivers they use.
    checks.require(rx <= (size_t) kIntMax && dfr::width_of(rx_positions) >= rx,
                   "invalid receiver count.");
    checks.material(material);
    // The mask is detached, because only its values reach the programs. It must have width 1 or n,
    // and it is combined lane by lane with the lanes whose state records are finite.
    shape.active =
        checks.active(dr::detach<false>(active), n, "active width must be 1 or match state count.") &&
        dfr::finite_record_lanes(s, n);
    // With 8 states and max_paths 20, P is 8. With 50 states and max_paths 20, P is 20, so only
    // the first 20 states of each pair are exported.
    shape.paths_per_pair = std::min(options.max_paths, n);
    // For example, 2 transmitters, 5 receivers and P = 8 give 80 slots, and therefore 80 launch
    // lanes.
    const int64_t capacity = path_capacity(tx, rx, shape.paths_per_pair);
    checks.require(capacity >= 0, "requested path capacity exceeds int range.");
    // Per slot: a flag, six ids, the delay, three complex field components
    // and three points.
    constexpr uint64_t kSlotBytes = 1 + 6 * 4 + 4 + 3 * 8 + 3 * 12;
    // The slot storage, capacity entries of kSlotBytes each, is checked. The three factors are
    // passed by name alongside it for the message.
    require_fits(checks.prefix(),
                 named_product({ { "transmitters", tx },
                                 { "receivers", rx },
                                 { "min(max_paths, states)", shape.paths_per_pair } }),
                 ByteSize::entries({ (uint64_t) capacity }, kSlotBytes));
    // These casts fit in int32 because capacity passed the range check and every factor is at
    // least 1, so no factor exceeds capacity.
    shape.tx_count = (int32_t) tx;
    shape.rx_count = (int32_t) rx;
    shape.capacity = (int32_t) capacity;
    return shape;
}

// Explicit instantiations for the detached and the differentiable flavours, which paths.h declares
// as a template.
template std::optional<DfrPathsShape> check_dfr_paths<Float>(const Scene &, const Array3f &,
                                                             const Array3f &,
                                                             const DfrStatesData<Float> &,
                                                             const DfrMaterialData<Float> &,
                                                             const DfrPathOptions &, const Bool &);
template std::optional<DfrPathsShape>
check_dfr_paths<FloatAD>(const Scene &, const Array3fAD &, const Array3fAD &,
                         const DfrStatesData<FloatAD> &, const DfrMaterialData<FloatAD> &,
                         const DfrPathOptions &, const BoolAD &);

// count is a single zero entry, so readers of count[0] see 0 paths. Every per-slot array is
// default-constructed and holds no entries.
template <typename Float_>
DfrPathsData<Float_> empty_dfr_paths() {
    using Int_ = dr::int32_array_t<Float_>;
    using Bool_ = dr::mask_t<Float_>;
    using Array3_ = dr::Array<Float_, 3>;
    using Complex_ = dr::Complex<Float_>;
    DfrPathsData<Float_> r;
    r.capacity = 0;
    r.count = dr::zeros<Int_>(1);
    r.valid = Bool_();
    r.tx_id = r.rx_id = r.order = r.edge0 = r.edge1 = r.edge2 = Int_();
    r.delay = Float_();
    r.field_x = r.field_y = r.field_z = Complex_(Float_(), Float_());
    r.p0 = r.p1 = r.p2 = Array3_(Float_(), Float_(), Float_());
    return r;
}

// Instantiates empty_dfr_paths once for each flavour that the macro enumerates.
#define MIVO_EMPTY_DFR_PATHS(D) template DfrPathsData<FloatT<D>> empty_dfr_paths<FloatT<D>>();
MIVO_INSTANTIATE_FLAVOURS(MIVO_EMPTY_DFR_PATHS)

// --- Native export ---------------------------------------------------------------------

namespace {

/// Fresh output buffers of `capacity` slots holding the defaults of an
/// unwritten slot, and the slot counter at 0.
DfrPathsData<Float> path_buffers(int32_t capacity) {
    // capacity has already passed the int range check, so the cast to size_t keeps its value.
    const size_t n = (size_t) capacity;
    auto zeros = [n] {
        return filled_buffer<Float>(n, 0.f);
    };
    // A -1 id marks a slot with no transmitter, receiver or edge.
    auto ids = [n] {
        return filled_buffer<Int>(n, int32_t(-1));
    };
    DfrPathsData<Float> r;
    r.capacity = capacity;
    // The slot counter starts at 0. Slots are packed below it, so only the first count entries
    // hold paths.
    r.count = filled_buffer<Int>(1, int32_t(0));
    r.valid = filled_buffer<Bool>(n, uint8_t(0));
    r.tx_id = ids();
    r.rx_id = ids();
    r.order = filled_buffer<Int>(n, int32_t(0));
    r.edge0 = ids();
    r.edge1 = ids();
    r.edge2 = ids();
    r.delay = zeros();
    // Both the real and the imaginary parts of each field component get their own zero buffer.
    for (dr::Complex<Float> *field : { &r.field_x, &r.field_y, &r.field_z })
        *field = dr::Complex<Float>(zeros(), zeros());
    for (Array3f *point : { &r.p0, &r.p1, &r.p2 })
        *point = Array3f(zeros(), zeros(), zeros());
    return r;
}

/// The inputs of the programs, evaluated together (the caller's arrays are
/// shared, not changed).
struct PathInputs {
    Array3f tx, rx;
    DfrStatesData<Float> states;
    DfrMaterialData<Float> material;
    Bool active;

    // One evaluation covers the positions, only the path state fields, the material and the mask.
    // write() must run after it, as launch_dfr_paths does, so that the addresses refer to
    // evaluated storage.
    void evaluate() {
        std::apply([&](auto &...fields) { mivo::evaluate(tx, rx, fields..., material, active); },
                   tie_state_fields<kPathStateFields>(states));
    }

    void write(DfrPathsParams &p) {
        write3(p.tx_positions, tx);
        write3(p.rx_positions, rx);
        p.active = mask_address(active);
        // The width is passed with the address because the checks allow either a single entry or
        // one entry per state.
        p.active_width = (int32_t) dr::width(active);
        DfrStatesData<Float> &s = states;
        write_state_fields<kPathStateFields>(p, s);
        p.material_gain = address(material.gain);
        p.material_valid = mask_address(material.valid);
        // The material count is taken from eta_r, so face indices 0 to count - 1 select a material
        // entry.
        p.material_count = (int32_t) dr::width(material.eta_r);
    }
};

// max_paths is not copied. The bound it sets reaches the programs as paths_per_pair from the
// shape.
void write_options(DfrPathsParams &p, const DfrPathOptions &o) {
    p.wavelength = o.wavelength;
    p.k = o.k;
    p.seed = o.seed;
    p.max_order = o.max_order;
    p.strategy_mask = o.strategy_mask;
    p.sample_count = o.sample_count;
    p.return_geom = o.return_geom;
    p.receiver_model = o.receiver_model;
}

// Each complex component is passed as its two float arrays, and each point as its three coordinate
// arrays.
void write_outputs(DfrPathsParams &p, DfrPathsData<Float> &r) {
    p.count = address(r.count);
    p.valid = output_address(r.valid);
    p.tx_id = address(r.tx_id);
    p.rx_id = address(r.rx_id);
    p.order = address(r.order);
    p.edge0 = address(r.edge0);
    p.edge1 = address(r.edge1);
    p.edge2 = address(r.edge2);
    p.delay = address(r.delay);
    write2(p.field_x, r.field_x);
    write2(p.field_y, r.field_y);
    write2(p.field_z, r.field_z);
    write3(p.p0, r.p0);
    write3(p.p1, r.p1);
    write3(p.p2, r.p2);
}

void launch(const OptixLaunchPipeline &pipeline, const DfrPathsParams &p) {
    // The launch has one lane per slot. The whole parameter record is passed by size.
    pipeline.launch_impl(0, &p, sizeof(p), p.launch_count);
}

} // namespace

DfrPathsData<Float> launch_dfr_paths(const Scene &scene, const DfrPathsShape &shape,
                                     const Array3f &tx_positions, const Array3f &rx_positions,
                                     const DfrStatesData<Float> &states,
                                     const DfrMaterialData<Float> &material,
                                     const DfrPathOptions &options) {
    // The split flag chooses between the single fused export and the staged passes. The split
    // pipeline is looked up only when it is needed.
    const SelectedOptixScenes scenes = DfrChecks(kDfrPathsPrefix).optix_scenes(scene);
    const OptixLaunchPipeline *split =
        scenes.split ? &scene.launch_pipeline(PipelineSlot::diffraction_paths) : nullptr;

    // shape.active is already detached and has non-finite states removed, so it is used as the
    // mask as is.
    PathInputs in{ tx_positions, rx_positions, states, material,
                   shape.active };
    in.evaluate();
    // Outputs are allocated after the inputs are evaluated, with every slot at its unwritten
    // default.
    DfrPathsData<Float> result = path_buffers(shape.capacity);

    DfrPathsParams p;
    // Zeroing the record leaves every field not written below at 0 or null, such as source_visible
    // when the scene is split.
    std::memset(&p, 0, sizeof(p));
    write_scene_handles(p, scenes);
    // One lane per slot. For example, capacity 80 launches 80 lanes, with lane i mapped to its
    // state, receiver and transmitter as described in DfrPathsShape.
    p.launch_count = (uint32_t) shape.capacity;
    p.capacity = shape.capacity;
    p.tx_count = shape.tx_count;
    p.rx_count = shape.rx_count;
    p.state_count = shape.state_count;
    p.paths_per_pair = shape.paths_per_pair;
    in.write(p);
    write_options(p, options);
    write_outputs(p, result);

    if (split) {
        launch(*split, p);
        return result;
    }
    // One structure: the source legs first, one flag per lane for the second pass.
    Bool source_visible = filled_buffer<Bool>((size_t) shape.capacity, uint8_t(0));
    p.source_visible = output_address(source_visible);
    // The order matters: the source-visibility pass writes the per-lane flags that the export pass
    // reads through the same record.
    launch(scene.launch_pipeline(PipelineSlot::diffraction_paths_source_visibility_primary), p);
    launch(scene.launch_pipeline(PipelineSlot::diffraction_paths_target_export_primary), p);
    // Waits for the staged launches to finish before the result is returned.
    jit_sync_thread();
    return result;
}

} // namespace mivo
