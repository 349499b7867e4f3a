// Scene::build_dfr_coherent_tx_states: first-order coherent UTD states of the
// candidate edges that a transmitter sees (one native segment-visibility
// launch) and lies in front of. Everything else is lazy Dr.Jit arithmetic on
// the kept edges, compacted once.
#include "diffraction/accumulation.h"
#include "diffraction/dfr_launch.h"

#include "scene/scene_optix.h"
#include "scene/segment_visibility.h"

#include <drjit/math.h>

#include <limits>

namespace mivo {

namespace {

using dfr::first_lanes;
using dfr::min_width;
using Complex2f = dr::Complex<Float>;

// This prefix opens every error message raised by this file's checks and throws.
constexpr const char *kPrefix = "Scene::build_dfr_coherent_tx_states(): ";

/// v / (|v| + 1e-12) where |v| > 1e-8, else the same of `fallback`.
Array3f normalize_with_fallback(const Array3f &v, const Array3f &fallback) {
    const Float l = dr::norm(v);
    // For example, v = (3, 0, 4) has l = 5, giving about (0.6, 0, 0.8). A zero v takes the
    // normalized fallback instead. The 1e-12 keeps the division finite, so a zero fallback yields
    // a zero vector rather than NaN.
    return dr::select(l > 1e-8f, v / (l + 1e-12f), fallback / (dr::norm(fallback) + 1e-12f));
}

/// The unit part of v perpendicular to the unit `axis`, else of (0, 0, 1), or
/// (0, 1, 0) when the axis lies close to z.
Array3f orthogonal_unit_vector(const Array3f &axis, const Array3f &v) {
    // Removes the axis component of v. For example, axis (0, 0, 1) and v (1, 0, 1) give w = (1, 0,
    // 0).
    const Array3f w = v - dr::dot(v, axis) * axis;
    // The reference is z unless the axis has |z| >= 0.9, in which case y is used. This keeps the
    // projected reference far from zero when v is parallel to the axis.
    const Array3f reference =
        dr::select(dr::abs(axis.z()) < 0.9f, Array3f(0.f, 0.f, 1.f), Array3f(0.f, 1.f, 0.f));
    return normalize_with_fallback(w, reference - dr::dot(reference, axis) * axis);
}

/// mask AND source[mask ? index : 0].
Bool masked_bool_gather(const Bool &source, const Int &index, const Bool &mask) {
    // Inactive lanes read index 0 rather than an out-of-range id. The masked gather and the AND
    // both make those lanes false.
    return mask && dr::gather<Bool>(source, UInt(dr::select(mask, index, 0)), mask);
}

/// mask ? source[index] : fallback.
Float gather_or_default(const Float &source, const Int &index, const Bool &mask, float fallback) {
    // As in masked_bool_gather, lanes that fail the mask gather from index 0 and then take the
    // fallback.
    return dr::select(mask, dr::gather<Float>(source, UInt(dr::select(mask, index, 0)), mask),
                      fallback);
}

/// The checks that both flavours run first.
void check_front(const Scene &scene, const DfrChecks &checks, const DfrCoherentOptions &o) {
    checks.scene_current(scene);
    checks.wavelength(o.wavelength);
    checks.require(o.k > 0.f, "k must be positive.");
}

/// Ids per edge of a non-empty ignore list (0 without one).
int32_t ignore_ids_per_edge(const DfrChecks &checks, const DfrCoherentEdgeData<Float> &edges) {
    // An empty list means no ids per edge. Otherwise the width must be exact: for example, 10
    // edges with ignore_k 2 need exactly 20 ids. The 64-bit product avoids overflow.
    const size_t width = dr::width(edges.ignore_prim_ids);
    if (width == 0)
        return 0;
    checks.require(edges.ignore_k >= 1,
                   "ignore_k must be positive when ignore_prim_ids is provided.");
    checks.require((uint64_t) width == (uint64_t) edges.count * (uint64_t) edges.ignore_k,
                   "ignore_prim_ids width must equal edge count * ignore_k.");
    return edges.ignore_k;
}

/// The transmitter per edge: every component of width 1 (repeated) or n.
Array3f transmitter_lanes(const DfrChecks &checks, const Array3f &tx, int32_t n) {
    Array3f x;
    for (size_t k = 0; k < 3; ++k) {
        const size_t width = dr::width(tx[k]);
        checks.require(width == 1 || width == (size_t) n,
                       "tx_position width must be 1 or match edge count.");
        // Each component is checked and broadcast on its own, so x may have width 1 while y has
        // width n. A width-1 component is repeated by gathering index 0 n times.
        x[k] = width == 1 && n > 1 ? dr::gather<Float>(tx[k], dr::zeros<UInt>((size_t) n)) : tx[k];
    }
    return x;
}

/// The first n lanes of every edge array the builder reads.
DfrCoherentEdgeData<Float> leading_edges(const DfrCoherentEdgeData<Float> &e, int32_t n) {
    // The coverage check only requires widths of at least count, so longer arrays are trimmed here
    // to exactly count lanes. Fields not listed, such as ignore_prim_ids, are kept as given.
    DfrCoherentEdgeData<Float> r = e;
    r.edge_index = first_lanes(e.edge_index, n);
    for (size_t k = 0; k < 3; ++k) {
        r.edge_pos[k] = first_lanes(e.edge_pos[k], n);
        r.edge_dir[k] = first_lanes(e.edge_dir[k], n);
        r.n0[k] = first_lanes(e.n0[k], n);
        r.n_face_n[k] = first_lanes(e.n_face_n[k], n);
    }
    r.wedge_n = first_lanes(e.wedge_n, n);
    r.edge_line_min = first_lanes(e.edge_line_min, n);
    r.edge_line_max = first_lanes(e.edge_line_max, n);
    r.adjacent_face0 = first_lanes(e.adjacent_face0, n);
    r.adjacent_face1 = first_lanes(e.adjacent_face1, n);
    return r;
}

/// Whether the transmitter lies off the edge line and in front of one of
/// the faces, on an edge of positive line length.
Bool transmitter_in_front(const DfrCoherentEdgeData<Float> &e, const Array3f &t, const Array3f &x) {
    // s is the transmitter's position along the unit edge direction t, and p is its perpendicular
    // offset from the edge line.
    const Array3f d = x - e.edge_pos;
    const Float s = dr::dot(d, t);
    const Array3f p = d - s * t;
    // Consider an edge along z through the origin with n0 = (1, 0, 0) and n_face_n = (0, 1, 0). A
    // transmitter at (2, -1, 0) gives p·n0 = 2 and is kept. A transmitter at (-1, -1, 5) gives -1
    // for both products and is dropped.
    return dr::norm(p) > 1e-8f &&
           (dr::dot(p, e.n0) >= -1e-8f || dr::dot(p, e.n_face_n) >= -1e-8f) &&
           e.edge_line_max - e.edge_line_min > 1e-8f;
}

/// The material of the faces `face`: usable when the id names a valid
/// triangle of the table, else eta_r 1, mu_r 1, sigma 0, gain 1, no Fresnel.
struct FaceMaterialColumns {
    Float eta_r, mu_r, sigma, gain, use_fresnel;

    FaceMaterialColumns(const DfrMaterialData<Float> &m, int32_t count, const Int &face) {
        // A face id outside [0, count) or marked invalid takes the defaults; for example, face -1
        // gets eta_r 1, mu_r 1, sigma 0 and gain 1. use_fresnel is 1 exactly on usable faces.
        const Bool in_range = face >= 0 && face < count;
        const Bool usable = masked_bool_gather(m.valid, face, in_range);
        eta_r = gather_or_default(m.eta_r, face, usable, 1.f);
        mu_r = gather_or_default(m.mu_r, face, usable, 1.f);
        sigma = gather_or_default(m.sigma, face, usable, 0.f);
        gain = gather_or_default(m.gain, face, usable, 1.f);
        use_fresnel = dr::select(usable, Float(1.f), Float(0.f));
    }
};

template <typename T>
T gather_lanes(const T &source, const UInt &lanes) {
    return dr::gather<T>(source, lanes);
}

DfrCoherentUtdStatesData<Float>
build_states(const Scene &scene, const DfrCoherentEdgeData<Float> &edges_in,
             const Array3f &tx_position, const DfrMaterialData<Float> &material,
             const DfrCoherentOptions &options, const Bool &active) {
    const DfrChecks checks(kPrefix);
    check_front(scene, checks, options);
    const int32_t count = edges_in.count;
    // A count of 0 returns default states before the width checks, the scene readiness check and
    // the launch.
    checks.require(count >= 0, "invalid edge count.");
    DfrCoherentUtdStatesData<Float> states;
    if (count == 0)
        return states;
    const DfrCoherentEdgeData<Float> &e = edges_in;
    checks.covers(min_width(e.edge_index, e.edge_pos, e.edge_dir, e.n0, e.n_face_n, e.wedge_n,
                            e.edge_line_min, e.edge_line_max, e.adjacent_face0, e.adjacent_face1),
                  count, "edge fields must cover edge count.");
    // The material count bounds the face ids used by FaceMaterialColumns.
    const int32_t materials = checks.material(material);
    const int32_t ignore_k = ignore_ids_per_edge(checks, edges_in);
    const Array3f tx = transmitter_lanes(checks, tx_position, count);
    const Bool mask = checks.active(active, count, "active width must be 1 or match edge count.");

    // All later arrays, including tx and the visibility launch, are exactly count lanes wide.
    const DfrCoherentEdgeData<Float> edges = leading_edges(edges_in, count);
    // Edge directions are normalized, with +z as the fallback for zero. The states store this unit
    // t rather than the raw direction.
    const Array3f t = normalize_with_fallback(edges.edge_dir, Array3f(0.f, 0.f, 1.f));
    const OptixScene &main = scene.optix_scene();
    // Readiness is checked only after every input check has passed and just before the single
    // launch.
    checks.require(main.is_ready(), "OptiX scene is not ready.");
    // One launch tests the segments from the transmitter to every edge point. The edge's ignore
    // ids are passed with ignore_k as their per-edge width.
    const Bool visible = launch_segment_visibility(
        main, scene.launch_pipeline(PipelineSlot::segment_visibility), scene.mesh_face_offsets(),
        scene.num_meshes(), tx, edges.edge_pos, edges.ignore_prim_ids, ignore_k, mask);

    // Visibility, the geometric test and the active mask are combined before one compaction. kept
    // holds the surviving edge indices.
    const UInt kept = dr::compress(visible && transmitter_in_front(edges, t, tx) && mask);
    const size_t n = dr::width(kept);
    if (n == 0)
        return states;

    // Every per-state array is gathered through the same kept indices, so lane i of each output
    // refers to the same edge.
    auto pick = [&](const auto &x) {
        return gather_lanes(x, kept);
    };
    states.count = (int32_t) n;
    states.edge_index = pick(edges.edge_index);
    const Array3f p = pick(edges.edge_pos), x = pick(tx);
    states.edge_pos = p;
    states.edge_dir = pick(t);
    states.n0 = pick(edges.n0);
    states.n_face_n = pick(edges.n_face_n);
    states.wedge_n = pick(edges.wedge_n);
    states.edge_line_min = pick(edges.edge_line_min);
    states.edge_line_max = pick(edges.edge_line_max);
    states.source_pos = x;
    states.adjacent_face0 = pick(edges.adjacent_face0);
    states.adjacent_face1 = pick(edges.adjacent_face1);

    // Incidence: a spherical wave exp(-j k r) / (2 k r) along k_i.
    const Array3f d = p - x;
    // The 1e-12 keeps the division and reciprocal finite when the transmitter sits on the edge
    // point. For example, with k = 2π and r = 1 the amplitude is exp(-j2π)/(4π), about 0.0796 with
    // zero phase.
    const Float r = dr::norm(d) + 1e-12f;
    const Float k(options.k);
    const Complex2f a = dr::exp(Complex2f(Float(0.f), -k * r)) * (1.f / (2.f * k * r));
    const Array3f k_i = d * dr::rcp(r);
    // The transmitter polarization is projected perpendicular to k_i and normalized. A zero or
    // parallel polarization takes the reference vector instead.
    const Array3f pol = orthogonal_unit_vector(
        k_i, Array3f(Float(options.tx_pol_x), Float(options.tx_pol_y), Float(options.tx_pol_z)));
    // u is the edge direction made perpendicular to k_i. Since u and k_i are orthonormal, v = k_i
    // × u is a unit vector and u × v = k_i, so (u, v, k_i) is right-handed.
    const Array3f u = orthogonal_unit_vector(k_i, states.edge_dir);
    const Array3f v = normalize_with_fallback(dr::cross(k_i, u),
                                              orthogonal_unit_vector(k_i, Array3f(0.f, 1.f, 0.f)));
    states.incident_field = a;
    states.incident_vector_x = a * pol.x();
    states.incident_vector_y = a * pol.y();
    states.incident_vector_z = a * pol.z();
    // The Jones components are the projections of the incident vector onto u and v. Since pol is
    // perpendicular to k_i, these two components carry the whole vector.
    auto jones = [&](const Array3f &axis) {
        return (states.incident_vector_x * axis.x() + states.incident_vector_y * axis.y()) +
               states.incident_vector_z * axis.z();
    };
    states.incident_jones_u = jones(u);
    states.incident_jones_v = jones(v);
    states.incident_basis_u = u;
    states.incident_basis_v = v;
    states.incident_basis_k = k_i;

    // Materials are looked up only for the adjacent faces of the kept edges.
    const FaceMaterialColumns face0(material, materials, states.adjacent_face0);
    const FaceMaterialColumns face1(material, materials, states.adjacent_face1);
    states.face0_eta_r = face0.eta_r;
    states.face0_mu_r = face0.mu_r;
    states.face0_sigma = face0.sigma;
    states.face0_gain = face0.gain;
    states.face0_use_fresnel = face0.use_fresnel;
    states.face1_eta_r = face1.eta_r;
    states.face1_mu_r = face1.mu_r;
    states.face1_sigma = face1.sigma;
    states.face1_gain = face1.gain;
    states.face1_use_fresnel = face1.use_fresnel;

    // Constant columns: a first-order state lit by the transmitter itself,
    // with the default reflection operators -1 of both faces.
    const Complex2f zero(dr::zeros<Float>(n), dr::zeros<Float>(n));
    // Reflection coefficients and operator diagonals are -1 with zero off-diagonals, and the
    // incident derivatives are zero.
    const Complex2f minus_one(dr::full<Float>(-1.f, n), dr::zeros<Float>(n));
    states.incident_normal_derivative = zero;
    states.r_face0 = states.r_face_n = minus_one;
    states.incident_normal_derivative_vector_x = states.incident_normal_derivative_vector_y =
        states.incident_normal_derivative_vector_z = zero;
    states.incident_derivative_jones_u = states.incident_derivative_jones_v = zero;
    states.face0_operator_m00 = states.face0_operator_m11 = minus_one;
    states.face1_operator_m00 = states.face1_operator_m11 = minus_one;
    states.face0_operator_m01 = states.face0_operator_m10 = zero;
    states.face1_operator_m01 = states.face1_operator_m10 = zero;
    // Every first-order state requests stationary-point selection.
    states.select_stationary_point = dr::full<Float>(1.f, n);
    states.owner_code = dr::zeros<Int>(n);
    // The prefix path length is the transmitter-to-edge distance r, including its 1e-12 offset.
    states.path_length_prefix = r;
    states.first_interaction_pos = p;
    states.source_type_code = states.prefix_reflection_depth = dr::zeros<Int>(n);
    states.intermediate_reflection_depth = states.suffix_reflection_depth = dr::zeros<Int>(n);
    states.approximation_mode_code = dr::zeros<Int>(n);
    // Every state built here has order 1 and zero reflection depths.
    states.order = dr::full<Int>(1, n);
    return states;
}

} // namespace

// Only the detached flavour builds states. The other flavour runs the front checks and then
// throws.
template <bool Detached>
DfrCoherentUtdStatesData<FloatT<Detached>> Scene::build_dfr_coherent_tx_states(
    const DfrCoherentEdgeData<FloatT<Detached>> &edges, const Array3fT<Detached> &tx_position,
    const DfrMaterialData<FloatT<Detached>> &material, const DfrCoherentOptions &options,
    BoolT<Detached> active) const {
    if constexpr (Detached) {
        return build_states(*this, edges, tx_position, material, options, active);
    } else {
        const DfrChecks checks(kPrefix);
        check_front(*this, checks, options);
        throw std::runtime_error(checks.prefix() + "AD inputs are not supported yet.");
    }
}

// Explicitly instantiates the builder for flavour D, because its template is defined only in this
// file.
#define MIVO_COHERENT_TX_STATES(D)                                                                 \
    template DfrCoherentUtdStatesData<FloatT<D>> Scene::build_dfr_coherent_tx_states<D>(           \
        const DfrCoherentEdgeData<FloatT<D>> &, const Array3fT<D> &,                               \
        const DfrMaterialData<FloatT<D>> &, const DfrCoherentOptions &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_COHERENT_TX_STATES)

} // namespace mivo
