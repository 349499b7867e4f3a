// Device programs of coherent diffraction accumulation: one thread per
// (state, receiver cell) computes the field diffracted at the state's edge
// towards the cell centre and adds it to the cell. UTD states get the full
// polarimetric uniform-theory-of-diffraction field (all three components);
// plain diffraction states with a material table an amplitude-and-phase
// estimate in the x component.
#include "programs/diffraction_coherent.h"

#include "diffraction/utd_coefficients.h"
#include "diffraction/utd_geometry.h"
#include "programs/diffraction_accumulation_device.h"

namespace mivo {

namespace {

using namespace dfr;

/// Source and receiver must lie at least this far from the diffraction point.
constexpr float kMinDistance = 0.05f;
/// The inside-solid probes start this far from the receiver.
constexpr float kProbeOffset = 1e-3f;
const Vector3f kProbe1{ 0.81234133f, 0.5231124f, 0.25843197f };
const Vector3f kProbe2{ -0.37139067f, 0.6011446f, 0.7075747f };

// --- Complex 3-vectors ---------------------------------------------------------------------

struct Field3 {
    Cf x = Cf(0.f, 0.f), y = Cf(0.f, 0.f), z = Cf(0.f, 0.f);

    // A hidden friend, so that it does not hide the vector operators.
    friend Field3 operator+(const Field3 &a, const Field3 &b) {
        return { a.x + b.x, a.y + b.y, a.z + b.z };
    }
};
/// a v for complex a and real v.
Field3 along(Cf a, Vector3f v) {
    return { a * v.x(), a * v.y(), a * v.z() };
}
/// (E . v) with complex E and real v.
Cf project(const Field3 &e, Vector3f v) {
    return e.x * v.x() + e.y * v.y() + e.z * v.z();
}
float squared_norm(const Field3 &e) {
    return dr::squared_norm(e.x) + dr::squared_norm(e.y) + dr::squared_norm(e.z);
}

Cf load_complex(const float *const (&p)[2], uint32_t i) {
    return Cf(p[0][i], p[1][i]);
}

/// Adds a field into the three complex components of a cell.
void add_field(float *const (&field)[3][2], uint32_t cell, const Field3 &e) {
    const Cf parts[3] = { e.x, e.y, e.z };
    for (int c = 0; c < 3; ++c) {
        atomicAdd(field[c][0] + cell, dr::real(parts[c]));
        atomicAdd(field[c][1] + cell, dr::imag(parts[c]));
    }
}

// --- Scalar path ---------------------------------------------------------------------------

/// The amplitude-and-phase estimate of a plain diffraction state: the square
/// root of the first-order power at the diffraction point, with the phase of
/// the path length.
template <bool TwoHandles>
void scalar_contribution(const DfrParams &p, uint32_t st, uint32_t cell, Vector3f r) {
    const Vector3f pos = load(p.edge_pos, st), e = unit(load(p.edge_dir, st));
    const float t_min = p.edge_t_min[st], t_max = p.edge_t_max[st];
    const Vector3f src = load(p.src, st);
    float t_sel = 0.5f * (t_min + t_max), t_clamp = t_sel;
    if (p.select_diffraction_point) {
        const float segment = t_max - t_min;
        const StationaryPoint sp =
            stationary_point(pos + t_min * e, e, segment, src, r, UnfoldForm::acos);
        if (!sp.usable)
            return reject(p, p.utd_reject_count + cell);
        t_sel = t_min + sp.t;
        t_clamp = t_min + std::clamp(sp.t, 0.f, segment);
    }
    const Vector3f q = pos + t_sel * e, q_clamped = pos + t_clamp * e;
    if (p.prefilter_visibility && !(segment_visible(p, TwoHandles, src, q_clamped, -1) &&
                                    segment_visible(p, TwoHandles, q_clamped, r, -1)))
        return reject(p, p.visibility_reject_count + cell);

    const MaterialView mat = materials(p);
    const float gain = edge_gain(mat, dfr_edge_material(mat, p.prim0[st], p.prim1[st]));
    const float to_edge = length(q - src), to_cell = length(r - q);
    const float power = dfr_sample_power(p.grid.cell_area, t_max - t_min, gain, p.src_power[st],
                                         p.exterior_angle[st], 1, to_edge, to_cell);
    if (!power_accepted(power))
        return reject(p, p.utd_reject_count + cell);
    const float path = std::fmax(to_edge, 1e-6f) + std::fmax(to_cell, 1e-6f);
    const Cf f = std::sqrt(power) * expj(-p.k * path);
    const bool multi = p.prefix_depth && p.prefix_depth[st] >= 1;
    float *const(&x)[2] = multi ? p.multi_field[0] : p.direct_field[0];
    atomicAdd(x[0] + cell, dr::real(f));
    atomicAdd(x[1] + cell, dr::imag(f));
    add_one((multi ? p.multi_count : p.direct_count) + cell);
}

// --- UTD path: where the receiver may be lit ----------------------------------------------

/// Unit face normal of a global triangle; zero when unknown.
Vector3f face_normal(const DfrParams &p, int32_t t) {
    if (t < 0 || t >= (int32_t) p.triangle_count || !p.triangle_normal[0])
        return { 0.f, 0.f, 0.f };
    return unit(load(p.triangle_normal, (uint32_t) t));
}

/// Whether a probe from the receiver first leaves through a back face.
bool probe_leaves_through_back(const DfrParams &p, bool two_handles, Vector3f r, Vector3f d) {
    const TraceHit h = nearest_hit(p, two_handles, r + kProbeOffset * d, d, kNoHitDistance);
    if (!h.found)
        return false;
    return dot(d, face_normal(p, dfr_global_triangle(triangles(p), h.instance, h.prim))) > 0.f;
}

/// The receiver lies inside a closed solid when both probes leave through back faces.
bool receiver_in_solid(const DfrParams &p, bool two_handles, Vector3f r) {
    return probe_leaves_through_back(p, two_handles, r, kProbe1) &&
           probe_leaves_through_back(p, two_handles, r, kProbe2);
}

/// Whether the receiver can get a diffracted field from point q: q on the
/// segment, source and receiver far enough and in front of a face; a
/// receiver behind both faces only within a band next to a face, and then
/// only when it is not inside a solid.
bool receiver_lit(const DfrParams &p, bool two_handles, const WedgeFrame &wedge, float n, bool ssp,
                  Vector3f q, Vector3f s, Vector3f r, bool inside) {
    if (!inside || length(r - q) + 1e-10f <= kMinDistance ||
        length(q - s) + 1e-10f <= kMinDistance || !wedge.outside(q, s))
        return false;
    if (wedge.outside(q, r))
        return true;
    const float phi = wedge.angle(q, r);
    const float interior = std::fmax(2.f * kPi - n * kPi, 0.002f);
    const float half = 0.5f * interior;
    const float band =
        ssp ? half
            : std::fmin(
                  std::fmax(interior * (std::fmin(interior / kPi, 1.f) * 0.12f + 0.17f), 0.008f),
                  half);
    const float d = phi >= 2.f * kPi - half ? 2.f * kPi - phi : phi - n * kPi;
    if (!(d >= 0.f && d < band))
        return false;
    return !receiver_in_solid(p, two_handles, r);
}

// --- UTD path: the field ---------------------------------------------------------------------

/// What the field evaluation reads of one state at its diffraction point Q.
struct UtdGeometry {
    Vector3f q, s, r, e;
    float n, k;
    bool moved;        ///< Q is the stationary point (else the state's edge point)
    bool inside_moved; ///< the stationary point lies inside the segment
    float segment;     ///< length of the edge segment
    float line_min, line_max;
};

/// Fresnel-zone scale of the edge-length integrals.
float zone_scale(float k, float rho_src, float rho_rx, float r1, float r2) {
    const float x = k * (rho_src * rho_src / (r1 * r1 * r1 + 1e-10f) +
                         rho_rx * rho_rx / (r2 * r2 * r2 + 1e-10f));
    return std::sqrt(std::fmax(x, 1e-10f) / kPi);
}

/// The finite-edge correction W of the diffracted field.
Cf edge_length_factor(const UtdGeometry &g, Vector3f e_hat, float rho_src, float rho_rx) {
    const float z_s = dot(g.s - g.q, e_hat), z_r = dot(g.r - g.q, e_hat);
    if (g.moved) {
        if (g.inside_moved)
            return Cf(1.f, 0.f);
        const float delta = std::fmax(std::fmax(g.line_min, -g.line_max), 0.f);
        const float w = std::fmax(
            std::fmin(0.25f * g.segment, std::fmax(kPi / std::fmax(g.k, 1e-6f), 1e-10f)), 1e-10f);
        const float taper = std::exp(-(delta / w) * (delta / w));
        const float a =
            zone_scale(g.k, rho_src, rho_rx, std::sqrt(z_s * z_s + rho_src * rho_src + 1e-10f),
                       std::sqrt(z_r * z_r + rho_rx * rho_rx + 1e-10f));
        const Cf seg = zone_integral(g.line_min * a, g.line_max * a);
        const Cf ref = g.line_min < 0.f ? zone_integral(-g.segment * a, 0.f)
                                        : zone_integral(0.f, g.segment * a);
        const float ref2 = dr::squared_norm(ref);
        if (!(ref2 > 1e-10f))
            return taper * seg;
        return taper * seg * dr::conj(ref) / (ref2 + 1e-10f);
    }
    const float z = (rho_src * z_r + z_s * rho_rx) / (rho_src + rho_rx + 1e-10f);
    const float a = zone_scale(g.k, rho_src, rho_rx,
                               std::sqrt((z - z_s) * (z - z_s) + rho_src * rho_src + 1e-10f),
                               std::sqrt((z_r - z) * (z_r - z) + rho_rx * rho_rx + 1e-10f));
    return zone_integral((g.line_min - z) * a, (g.line_max - z) * a);
}

/// diag I + c0 M0 + cn Mn.
Operator2 combine(Cf diag, Cf c0, const Operator2 &m0, Cf cn, const Operator2 &mn) {
    return { diag + c0 * m0.m00 + cn * mn.m00, c0 * m0.m01 + cn * mn.m01, c0 * m0.m10 + cn * mn.m10,
             diag + c0 * m0.m11 + cn * mn.m11 };
}

struct Jones {
    Cf u, v;
};
Jones apply(const Operator2 &m, const Jones &x) {
    return { m.m00 * x.u + m.m01 * x.v, m.m10 * x.u + m.m11 * x.v };
}

Operator2 stored_operator(const float *const (&m)[4][2], uint32_t st) {
    return { load_complex(m[0], st), load_complex(m[1], st), load_complex(m[2], st),
             load_complex(m[3], st) };
}

FaceMaterial face_material(const float *eta_r, const float *mu_r, const float *sigma,
                           const float *gain, const float *use_fresnel, uint32_t st) {
    return { eta_r[st], mu_r[st], sigma[st], gain[st], use_fresnel[st] > 0.5f };
}

/// The incident field at Q in the incident basis, and its normal derivative.
struct Incidence {
    Jones field, derivative;
};

Incidence incidence(const DfrParams &p, uint32_t st, const UtdGeometry &g, bool ssp,
                    const RayBases &b, float s_src) {
    Field3 e, de;
    if (ssp) {
        // A point source of the transmitter's polarisation.
        const Vector3f pol{ p.tx_pol[0], p.tx_pol[1], p.tx_pol[2] };
        const Vector3f dir = unit_or(perp(pol, b.k), reference_axis(b.k));
        e = along(expj(-g.k * s_src) / (2.f * std::fmax(g.k, 1e-6f) * s_src), dir);
    } else {
        const Vector3f bu = load(p.incident_basis_u, st), bv = load(p.incident_basis_v, st);
        e = along(load_complex(p.incident_jones_u, st), bu) +
            along(load_complex(p.incident_jones_v, st), bv);
        de = along(load_complex(p.incident_derivative_jones_u, st), bu) +
             along(load_complex(p.incident_derivative_jones_v, st), bv);
    }
    return { { project(e, b.u_i), project(e, b.v_i) }, { project(de, b.u_i), project(de, b.v_i) } };
}

/// The diffracted field at the receiver; zero when the state gives none.
Field3 utd_field(const DfrParams &p, uint32_t st, const WedgeFrame &wedge, UtdGeometry g, bool ssp,
                 Vector3f o, Vector3f e_hat) {
    if (ssp) {
        const StationaryPoint sp =
            stationary_point(o, e_hat, g.segment, g.s, g.r, UnfoldForm::atan2);
        if (!sp.usable)
            return {};
        g.q = o + sp.t * e_hat;
        g.line_min = -sp.t;
        g.line_max = g.segment - sp.t;
        g.inside_moved = sp.inside(g.segment);
        g.moved = true;
    }
    const float s_src = length(g.q - g.s) + 1e-10f, s_rx = length(g.r - g.q) + 1e-10f;
    const float rho_src = length(perp(g.q - g.s, g.e)) + 1e-10f;
    const float rho_rx = length(perp(g.r - g.q, g.e)) + 1e-10f;
    if (!wedge.outside(g.q, g.s) || s_src <= kMinDistance || s_rx <= kMinDistance)
        return {};
    const float sin_beta = std::sqrt(std::fmax(
        std::clamp(rho_src / s_src, 1e-6f, 1.f) * std::clamp(rho_rx / s_rx, 1e-6f, 1.f), 1e-6f));
    WedgeAngles angles{ wedge.angle(g.q, g.r), wedge.angle(g.q, g.s) };
    angles.wrap = g.moved && !wedge.outside(g.q, g.r);
    const RayBases b = ray_bases(g.s, g.q, g.r, g.e);
    const Cf w = edge_length_factor(g, unit_or(g.e, kAxisZ), rho_src, rho_rx);
    const Incidence in = incidence(p, st, g, ssp, b, s_src);

    const SlopeAngles slope_at = slope_angles(angles, g.n);
    const bool slope =
        dr::squared_norm(in.derivative.u) + dr::squared_norm(in.derivative.v) > 1e-24f &&
        slope_at.regular;

    Operator2 m0, mn;
    if (!(p.omega <= 0.f)) {
        // Each face at Luebbers' angle: face 0 seen from the source, face n
        // from the receiver.
        m0 = face_operator(face_material(p.face0_eta_r, p.face0_mu_r, p.face0_sigma, p.face0_gain,
                                         p.face0_use_fresnel, st),
                           std::clamp(std::fabs(std::sin(angles.phi_p)), 1e-6f, 1.f), p.omega);
        mn = face_operator(face_material(p.face1_eta_r, p.face1_mu_r, p.face1_sigma, p.face1_gain,
                                         p.face1_use_fresnel, st),
                           std::clamp(std::fabs(std::sin(g.n * kPi - angles.phi)), 1e-6f, 1.f),
                           p.omega);
    } else {
        m0 = stored_operator(p.face0_operator, st);
        mn = stored_operator(p.face1_operator, st);
    }

    const float sin_beta0 = std::fmax(sin_beta, 1e-6f);
    const float kl = g.k * sin_beta0 * sin_beta0 * s_src * s_rx / (s_src + s_rx + 1e-10f);
    const WedgeCoefficients d = diffraction_coefficients(angles, g.n, g.k, kl, sin_beta0);
    Jones e = apply(combine(-d.d0, d.df0, m0, d.dfn, mn), in.field);
    if (slope) {
        const WedgeCoefficients sd = slope_coefficients(slope_at.angles, g.n, g.k, kl, sin_beta0);
        const Cf inv_jk(0.f, -1.f / g.k);
        const Jones es = apply(combine(sd.d0, sd.df0, m0, sd.dfn, mn), in.derivative);
        e.u += inv_jk * es.u;
        e.v += inv_jk * es.v;
    }
    const float spread = std::sqrt(s_src / (s_rx * (s_src + s_rx) + 1e-10f));
    const Cf scale = w * spread * expj(-g.k * s_rx);
    return along(scale * e.u, b.u_d) + along(scale * e.v, b.v_d);
}

template <bool TwoHandles>
void utd_contribution(const DfrParams &p, uint32_t st, uint32_t cell, Vector3f r) {
    UtdGeometry g;
    const Vector3f edge_pos = load(p.utd_edge_pos, st);
    g.e = load(p.utd_edge_dir, st);
    g.s = load(p.utd_source_pos, st);
    g.r = r;
    g.n = p.utd_wedge_n[st];
    g.k = p.k;
    g.line_min = p.utd_edge_line_min[st];
    g.line_max = p.utd_edge_line_max[st];
    g.segment = g.line_max - g.line_min;
    g.moved = false;
    g.inside_moved = true;
    const bool ssp = p.select_stationary_point[st] > 0.5f;
    const int32_t adjacent0 = p.utd_adjacent_face0 ? p.utd_adjacent_face0[st] : -1;
    const int32_t adjacent1 = p.utd_adjacent_face1 ? p.utd_adjacent_face1[st] : -1;
    const WedgeFrame wedge(g.e, load(p.utd_n0, st), load(p.utd_n_face_n, st));

    // The stationary point of the segment, or the state's edge point.
    const Vector3f e_hat = unit(g.e);
    const Vector3f o = edge_pos + g.line_min * e_hat;
    Vector3f q = edge_pos, q_clamped = edge_pos;
    bool inside = true;
    if (ssp) {
        const StationaryPoint sp = stationary_point(o, e_hat, g.segment, g.s, r, UnfoldForm::acos);
        inside = sp.inside(g.segment);
        if (sp.usable) {
            q = o + sp.t * e_hat;
            q_clamped = o + std::clamp(sp.t, 0.f, g.segment) * e_hat;
        }
    }
    if (p.prefilter_visibility &&
        !segment_visible(p, TwoHandles, q_clamped, r, adjacent0, adjacent1))
        return reject(p, p.visibility_reject_count + cell);
    if (!receiver_lit(p, TwoHandles, wedge, g.n, ssp, q, g.s, r, inside))
        return reject(p, p.utd_reject_count + cell);

    g.q = edge_pos;
    const Field3 field = utd_field(p, st, wedge, g, ssp, o, e_hat);
    const float power = squared_norm(field);
    if (!(power > 0.f) || !is_finite(power))
        return reject(p, p.utd_reject_count + cell);
    const bool multi = p.utd_owner_code && p.utd_owner_code[st] == 1;
    add_field(multi ? p.multi_field : p.direct_field, cell, field);
    add_one((multi ? p.multi_count : p.direct_count) + cell);
}

// --- Ray generation --------------------------------------------------------------------------

template <bool TwoHandles>
void coherent_accumulation() {
    const DfrParams &p = params();
    const uint32_t i = optixGetLaunchIndex().x;
    if (i >= p.launch_width || p.state_count < 1 || !grid_usable(p))
        return;
    const uint32_t state = i % (uint32_t) p.state_count, cell = i / (uint32_t) p.state_count;
    if (cell >= grid_cells(p.grid) || !state_active(p, state))
        return;
    const Vector3f r = dfr_cell_center(p.grid, cell);
    if (p.utd_state_tag >= kDfrUtdStateTag && p.utd_edge_pos[0])
        utd_contribution<TwoHandles>(p, state, cell, r);
    else
        scalar_contribution<TwoHandles>(p, state, cell, r);
}

} // namespace

void coherent_accumulation_raygen() {
    coherent_accumulation<true>();
}

void coherent_accumulation_primary_raygen() {
    coherent_accumulation<false>();
}

} // namespace mivo
