// Segment tests shared by the visibility queries: the backend setting, the
// finite-segment mask, the segments traced through Dr.Jit, and the native
// launches of the segment-visibility programs.
#include "scene/segment_visibility.h"

#include <mivo/require.h>

#include "launch/native_arrays.h"
#include "launch/optix_pipeline.h"
#include "launch/ray_trace.h"
#include "launch/settings.h"
#include "programs/segment_visibility_params.h"
#include "programs/split_trace.h"
#include "scene/scene_optix.h"

#include <cstring>
#include <limits>
#include <string>

namespace mivo {

namespace {

/// Segments with a squared length at most this are not traced (visible).
constexpr float kShortSegmentSquared = 4e-10f;
/// The ray starts this far along the segment and ignores hits closer than
/// this to its origin; it ends as far before the segment's end.
constexpr float kEndOffset = 1e-5f;
constexpr unsigned kSegmentRayFlags = 13; // disable any-hit and closest-hit, terminate on first hit

/// The detached value of an array of either flavour.
template <typename T>
auto detached(const T &x) {
    return dr::detach<false>(x);
}

// A point passes only when all three coordinates pass is_finite, so a NaN or an infinity in any
// axis fails the whole lane.
Bool finite_points(const Array3f &p) {
    return is_finite(p.x()) && is_finite(p.y()) && is_finite(p.z());
}

/// The rays of Dr.Jit-traced segment tests and what decides their answer.
struct SegmentRays {
    TracedRays rays;
    Bool finite;  ///< finite_segment_mask
    Bool is_long; ///< long enough to be traced
};

// Builds one ray per segment lane so that hits right at either endpoint are not reported. Example:
// start (0,0,0) and end (3,4,0) give l2 = 25, length 5 and u = (0.6, 0.8, 0). The origin is then
// (6e-6, 8e-6, 0), and because tmin is 1e-5 and tmax is 5 - 2e-5, hits count from 2e-5 to 5 - 1e-5
// along the segment.
SegmentRays segment_rays(const Array3f &start, const Array3f &end, const Bool &active) {
    SegmentRays s;
    s.finite = active && finite_points(start) && finite_points(end);
    const Array3f d = end - start;
    const Float l2 = dr::fmadd(d.z(), d.z(), dr::fmadd(d.y(), d.y(), d.x() * d.x()));
    s.is_long = l2 > kShortSegmentSquared;
    // Short lanes divide by 1 instead of a length near zero, so u stays finite. Their rays are
    // switched off through is_long anyway.
    const Float length = dr::sqrt(dr::select(s.is_long, l2, 1.f));
    const Array3f u = d * (1.f / length);
    s.rays.o = start + kEndOffset * u;
    s.rays.d = u;
    s.rays.tmin = Float(kEndOffset);
    // Clamps to 0 wherever the remaining length is negative or NaN. For long lanes the length
    // exceeds 2e-5, because is_long requires l2 > 4e-10.
    s.rays.tmax = non_negative(length - 2.f * kEndOffset);
    s.rays.mask = UInt(kVisibleAll);
    s.rays.flags = UInt(kSegmentRayFlags);
    // Only finite, long lanes are traced. Non-finite lanes are made invisible by the callers'
    // s.finite term. Short finite lanes fall into the untraced case.
    s.rays.active = s.finite && s.is_long;
    return s;
}

// --- Native launches ---------------------------------------------------------------

std::string error(const char *function, const std::string &text) {
    // Prefixes every refusal with the caller's name, for example "launch_segment_visibility():
    // ...".
    return std::string(function) + "(): " + text;
}

/// Makes `x` exactly `n` entries wide, repeating a single entry; any other
/// width is refused, since the programs read one entry per lane.
template <typename T>
void fit_lanes(T &x, size_t n, const char *function, const char *name) {
    // Width equal to n is accepted as is. Width 1 is repeated by the resize. Any other width is
    // refused, and that includes 0 when n is not 0.
    const size_t width = dr::width(x);
    if (width == n)
        return;
    require(width == 1, error(function, std::string(name) + " must have one entry per lane."));
    dr::resize(x, n);
}

// Each coordinate is fitted on its own, so x with n entries and y, z with one entry each is
// accepted.
void fit_lanes(Array3f &p, size_t n, const char *function, const char *name) {
    for (size_t k = 0; k < 3; ++k)
        fit_lanes(p[k], n, function, name);
}

/// The inputs that every program reads: their checks, their first
/// evaluation (points, face offsets, ignore list when used, mask) and the
/// fields they fill in the zeroed launch record.
class SegmentInputs {
public:
    /// `point_count` points, `count` lanes and `lists` ignore lists of `k` ids.
    SegmentInputs(const char *function, const OptixScene &scene,
                  const OptixLaunchPipeline &pipeline, const Int &face_offsets, int32_t num_meshes,
                  const Array3f &points, size_t point_count, size_t count,
                  const Int &ignore_prim_ids, size_t lists, int32_t k, const Bool &active)
        : m_scene(scene), m_face_offsets(face_offsets), m_num_meshes(num_meshes), m_points(points),
          m_ignore(ignore_prim_ids), m_k(k), m_active(active), m_count(count) {
        // Each mesh needs its own offset entry, and the record passes num_meshes together with the
        // face_offsets address.
        require(num_meshes >= 0 && dr::width(face_offsets) >= (size_t) num_meshes,
                error(function, "face_offsets must hold an entry per mesh."));
        require(pipeline.hitgroup_record_count >= num_meshes,
                error(function, "the pipeline must hold a hit-group record per mesh."));
        // The lane count is later narrowed into the 32-bit p.count field, so it must fit.
        require(count <= std::numeric_limits<uint32_t>::max(),
                error(function, "too many lanes for one launch."));
        // Points are fitted to point_count rather than count, because chains have more points than
        // lanes.
        fit_lanes(m_points, point_count, function, "every point coordinate");
        fit_lanes(m_active, count, function, "active");
        if (m_k >= 1) {
            // The product is taken in 64 bits so that lists * k cannot wrap before the bound
            // check. For example, n lanes with k = 4 need at least 4n ids.
            const uint64_t ids = (uint64_t) lists * (uint64_t) m_k;
            // The programs index the lists with 32-bit arithmetic.
            require(ids <= std::numeric_limits<uint32_t>::max() && dr::width(m_ignore) >= ids,
                    error(function, "ignore_prim_ids must hold k ids per segment."));
        } else {
            // Dropping the list means evaluate skips it, and write_common passes nullptr for it.
            m_ignore = Int(); // not read
        }
        // Everything is evaluated once here, so the addresses taken in write_common refer to
        // computed memory. The members keep these arrays alive while the inputs object is in scope
        // across the launch.
        evaluate(m_points, m_face_offsets, m_ignore, m_active);
    }

    /// Zero-fills the record and writes the common fields, the points as segment starts.
    void write_start(SegmentVisibilityLaunchParams &p) {
        // write_common zeroes the record, so callers must set their own fields only after this
        // call. Any field written earlier would be wiped.
        write_common(p);
        addresses(m_points, p.start_x, p.start_y, p.start_z);
    }

    /// The same with the points as chain points.
    void write_chain_points(SegmentVisibilityLaunchParams &p) {
        write_common(p);
        addresses(m_points, p.points_x, p.points_y, p.points_z);
    }

private:
    // Fields that a given launch does not use, such as the end_b coordinates of a single-segment
    // launch, are left as zero bytes.
    void write_common(SegmentVisibilityLaunchParams &p) {
        std::memset(&p, 0, sizeof(p));
        p.ias_handle = m_scene.ias_handle();
        // With no meshes, face_offsets may be empty, so no address is taken from it.
        p.face_offsets = m_num_meshes > 0 ? address(m_face_offsets) : nullptr;
        p.num_meshes = m_num_meshes;
        p.ignore_prim_ids = m_k >= 1 ? address(m_ignore) : nullptr;
        p.ignore_k = m_k;
        p.active = mask_address(m_active);
        p.count = (uint32_t) m_count;
    }

    // Held by reference, so the scene must outlive this object.
    const OptixScene &m_scene;
    Int m_face_offsets;
    int32_t m_num_meshes;
    Array3f m_points;
    Int m_ignore;
    int32_t m_k;
    Bool m_active;
    // Lanes of the launch: segments, or chains for the chain launch.
    size_t m_count;
};

/// Launches ray-generation entry 0 of `pipeline` over the record's lanes.
void launch(const OptixLaunchPipeline &pipeline, const SegmentVisibilityLaunchParams &p) {
    // The launch width is p.count, which gives one lane per segment or per chain.
    pipeline.launch_impl(0, &p, sizeof(p), p.count);
}

} // namespace

Bool is_finite(const Float &x) {
    return dr::isfinite(x);
}

// Dr.Jit's maximum becomes an instruction that LLVM 16 cannot select on every target.
Float non_negative(const Float &x) {
    return dr::select(x > 0.f, x, 0.f);
}

int trace_visibility_backend() {
    // The static is built on the first call; C++ makes that initialisation thread-safe. Several
    // spellings map to the same backend value.
    static EnvChoice setting("MIVO_TRACE_VISIBILITY_BACKEND",
                             { { "auto", kVisibilityAuto },
                               { "jit", kVisibilityJit },
                               { "drjit", kVisibilityJit },
                               { "hitobject", kVisibilityJit },
                               { "hit_object", kVisibilityJit },
                               { "native", kVisibilityNative },
                               { "optixlaunch", kVisibilityNative },
                               { "optix_launch", kVisibilityNative } },
                             kVisibilityAuto, "auto, jit, native");
    return setting.get();
}

template <bool Detached>
Bool finite_segment_mask(const Array3fT<Detached> &start, const Array3fT<Detached> &end,
                         const BoolT<Detached> &active) {
    // Detaching first gives a plain Bool for either flavour, matching the non-templated return
    // type.
    return detached(active) && finite_points(detached(start)) && finite_points(detached(end));
}

#define MIVO_FINITE_SEGMENT_MASK(D)                                                                \
    template Bool finite_segment_mask<D>(const Array3fT<D> &, const Array3fT<D> &,                 \
                                         const BoolT<D> &);
// Explicit instantiation for each flavour the macro expands to, so the template's definition can
// stay in this file.
MIVO_INSTANTIATE_FLAVOURS(MIVO_FINITE_SEGMENT_MASK)

template <bool Detached>
OptixSegmentHit OptixScene::segment_hit(const Array3fT<Detached> &start,
                                        const Array3fT<Detached> &end,
                                        const BoolT<Detached> &active) const {
    // The points are detached: the hit query works on values only.
    const SegmentRays s = segment_rays(detached(start), detached(end), detached(active));
    const TracedHits h = trace_rays(ias_handle(), s.rays);
    // instance_id selects the mesh's entry in m_face_offsets. The gather is masked by h.valid, so
    // lanes without a hit do not index with their instance id.
    const Int face_offset = dr::gather<Int>(m_face_offsets, h.instance_id, h.valid);
    OptixSegmentHit r;
    r.hit = h.valid;
    r.visible = s.finite && !h.valid;
    // The global id is the primitive index within its mesh plus the mesh's first face. For
    // example, prim 7 in an instance whose offset is 100 gives 107. Lanes without a hit get -1.
    r.global_prim_id = dr::select(h.valid, Int(h.prim_index) + face_offset, -1);
    return r;
}

#define MIVO_SEGMENT_HIT(D)                                                                        \
    template OptixSegmentHit OptixScene::segment_hit<D>(const Array3fT<D> &, const Array3fT<D> &,  \
                                                        const BoolT<D> &) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_SEGMENT_HIT)

Bool OptixScene::segment_visible(const Array3f &start, const Array3f &end,
                                 const Bool &active) const {
    const SegmentRays s = segment_rays(start, end, active);
    // Only the occluded/unoccluded answer is needed here, with no hit data.
    return s.finite && !trace_shadow_rays(ias_handle(), s.rays);
}

Bool launch_segment_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                               const Int &face_offsets, int32_t num_meshes, const Array3f &start,
                               const Array3f &end, const Int &ignore_prim_ids, int32_t k,
                               const Bool &active) {
    const char *function = "launch_segment_visibility";
    // The lane count comes from start.x. SegmentInputs fits the other start coordinates to it.
    const size_t n = dr::width(start.x());
    // An empty batch returns before any check or allocation is made, and nothing is launched.
    if (n == 0)
        return Bool();
    Bool visible = native_output<Bool>(n);
    SegmentInputs inputs(function, scene, pipeline, face_offsets, num_meshes, start, n, n,
                         ignore_prim_ids, n, k, active);
    // The end points are copied so that resizing them does not change the caller's arrays.
    Array3f e = end;
    fit_lanes(e, n, function, "end");
    evaluate(e);

    SegmentVisibilityLaunchParams p;
    // Must come before the end addresses are written, since write_start zeroes the whole record.
    inputs.write_start(p);
    addresses(e, p.end_x, p.end_y, p.end_z);
    p.out_visible = output_address(visible);
    launch(pipeline, p);
    return visible;
}

SegmentVisibilityData<Float>
launch_segment_visibility_data(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                               const Int &face_offsets, int32_t num_meshes, const Array3f &start,
                               const Array3f &end, const Int &ignore_prim_ids, int32_t k,
                               const Bool &active) {
    SegmentVisibilityData<Float> r;
    // ray_count is taken from the lane count, so an empty batch reports 0 alongside an empty
    // visible array.
    r.ray_count = (int32_t) dr::width(start.x());
    r.visible = launch_segment_visibility(scene, pipeline, face_offsets, num_meshes, start, end,
                                          ignore_prim_ids, k, active);
    return r;
}

SegmentPairVisibilityData<Float>
launch_segment_pair_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                               const Int &face_offsets, int32_t num_meshes, const Array3f &start,
                               const Array3f &end_a, const Array3f &end_b,
                               const Int &ignore_prim_ids, int32_t k, const Bool &active) {
    const char *function = "launch_segment_pair_visibility";
    const size_t n = dr::width(start.x());
    SegmentPairVisibilityData<Float> r;
    // Set before the early return, so an empty call still reports 0 lanes, with empty outputs.
    r.ray_count = (int32_t) n;
    if (n == 0)
        return r;
    r.visible_a = native_output<Bool>(n);
    r.visible_b = native_output<Bool>(n);
    // There is one ignore list per lane (lists = n), and both rays of a lane use it.
    SegmentInputs inputs(function, scene, pipeline, face_offsets, num_meshes, start, n, n,
                         ignore_prim_ids, n, k, active);
    Array3f a = end_a, b = end_b;
    fit_lanes(a, n, function, "end_a");
    fit_lanes(b, n, function, "end_b");
    evaluate(a, b);

    SegmentVisibilityLaunchParams p;
    inputs.write_start(p);
    addresses(a, p.end_x, p.end_y, p.end_z);
    addresses(b, p.end_b_x, p.end_b_y, p.end_b_z);
    p.out_visible = output_address(r.visible_a);
    p.out_visible_b = output_address(r.visible_b);
    launch(pipeline, p);
    return r;
}

Bool launch_axial_edge_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                                  const Int &face_offsets, int32_t num_meshes,
                                  const Array3f &source, const Array3f &edge_pos,
                                  const Array3f &edge_dir, const Float &edge_t_min,
                                  const Float &edge_t_max, const std::vector<float> &fractions,
                                  const Bool &active) {
    const char *function = "launch_axial_edge_visibility";
    // The bound protects the std::copy below, which writes into the record's fixed
    // sample_fractions array.
    require(!fractions.empty() && fractions.size() <= (size_t) kMaxEdgeSamples,
            error(function, "1 to 16 sample fractions are required."));
    const size_t n = dr::width(source.x());
    if (n == 0)
        return Bool();
    Bool any_visible = native_output<Bool>(n);
    Array3f position = edge_pos, direction = edge_dir;
    Float t_min = edge_t_min, t_max = edge_t_max;
    fit_lanes(position, n, function, "edge_pos");
    fit_lanes(direction, n, function, "edge_dir");
    fit_lanes(t_min, n, function, "edge_t_min");
    fit_lanes(t_max, n, function, "edge_t_max");
    // Evaluated together with the inputs that every program reads.
    const bool pending = dr::schedule(position, direction, t_min, t_max);
    // Edge tests use no ignore lists: an empty Int, 0 lists and k = 0.
    SegmentInputs inputs(function, scene, pipeline, face_offsets, num_meshes, source, n, n, Int(),
                         0, 0, active);
    if (pending)
        dr::eval();

    SegmentVisibilityLaunchParams p;
    inputs.write_start(p);
    // The edge position travels in the record's end fields.
    addresses(position, p.end_x, p.end_y, p.end_z);
    addresses(direction, p.edge_dir_x, p.edge_dir_y, p.edge_dir_z);
    p.edge_t_min = address(t_min);
    p.edge_t_max = address(t_max);
    p.sample_count = (int32_t) fractions.size();
    std::copy(fractions.begin(), fractions.end(), p.sample_fractions);
    p.out_visible = output_address(any_visible);
    launch(pipeline, p);
    return any_visible;
}

SegmentChainVisibilityData<Float>
launch_segment_chain_visibility(const OptixScene &scene, const OptixLaunchPipeline &pipeline,
                                const Int &face_offsets, int32_t num_meshes, const Array3f &points,
                                const Int &chain_length, const Int &ignore_prim_ids, int32_t k,
                                const Bool &active) {
    const char *function = "launch_segment_chain_visibility";
    // There is one lane per chain, so n comes from chain_length rather than from the points.
    const size_t n = dr::width(chain_length);
    SegmentChainVisibilityData<Float> r;
    r.chain_count = (int32_t) n;
    if (n == 0)
        return r;
    const size_t point_count = dr::width(points.x());
    // Example: 12 points in 3 chains give 4 points per chain and 3 segments each. With 13 points
    // the modulus test fails. Requiring per_chain ≥ 2 guarantees at least one segment.
    const size_t per_chain = point_count / n;
    require(point_count % n == 0 && per_chain >= 2 &&
                per_chain <= (size_t) std::numeric_limits<int32_t>::max(),
            error(function, "every chain must hold the same number of points, at least two."));
    const size_t segments = per_chain - 1;
    r.max_segments = (int32_t) segments;
    r.all_visible = native_output<Bool>(n);
    r.first_blocked_segment = native_output<Int>(n);
    r.first_blocked_prim = native_output<Int>(n);
    SegmentInputs inputs(function, scene, pipeline, face_offsets, num_meshes, points, point_count,
                         n, ignore_prim_ids, n * segments, k, active);
    // chain_length is not fitted, because its width defines n.
    Int length = chain_length;
    evaluate(length);

    SegmentVisibilityLaunchParams p;
    // The points go into the chain-point fields rather than the start fields.
    inputs.write_chain_points(p);
    p.chain_length = address(length);
    // Together with max_segments, this lets each lane find its own chain's points and ignore lists
    // in the flat arrays.
    p.points_per_chain = (int32_t) per_chain;
    p.max_segments = (int32_t) segments;
    p.out_visible = output_address(r.all_visible);
    p.out_first_blocked_segment = address(r.first_blocked_segment);
    p.out_blocked_prim = address(r.first_blocked_prim);
    launch(pipeline, p);
    return r;
}

} // namespace mivo
