"""Coherent diffraction fields: the uniform-theory-of-diffraction accumulation against
an independent Kouyoumjian-Pathak evaluation with scipy's Fresnel integrals
(utd_reference.py), where it gives no field, and the plain-state estimate against
numpy."""
import drjit.llvm as jit
import numpy as np
import pytest

import mivo

import utd_reference as ref
from coherent_util import (HALF_PLANE, HALF_PLANE_EDGE, K, N0, ORIGIN, WEDGE, WEDGE_EDGE, X0, Z,
                           cell_at, cell_centres, coherent_edges, conductor, counts, cplx, f1,
                           line_grid, options, plate, polar, relative_error, single_field,
                           utd_state, v1)
from geometry_util import scene_of
from test_diffraction_accumulation import make_material, make_states


# --- The UTD field against Kouyoumjian-Pathak ---------------------------------------------

SCENES = {2.0: scene_of(HALF_PLANE), 1.5: scene_of(WEDGE)}

# (n, phi', receiver angles): away from the boundaries and 1 and 0.1 degree off the
# reflection boundary (pi - phi' from face 0, (2n - 1) pi - phi' from face n) and the
# shadow boundary (pi + phi' or phi' - pi).
ANGLE_CASES = [
    (2.0, 60.0, [10, 90, 119, 119.9, 120.1, 121, 170, 239, 239.9, 240.1, 241, 300, 350]),
    (1.5, 60.0, [10, 90, 119, 119.9, 120.1, 121, 200, 239, 239.9, 240.1, 241, 265]),
    (1.5, 200.0, [5, 19, 19.9, 20.1, 21, 90, 159, 159.9, 160.1, 161, 250]),
]


@pytest.mark.parametrize("n, phi_p, angles", ANGLE_CASES)
@pytest.mark.parametrize("m", [1.0, -1.0])
def test_wedge_coefficients_match_kouyoumjian_pathak(n, phi_p, angles, m):
    """Stored operators m I give the coefficient with reflection coefficient -m
    (soft for m = 1, hard for m = -1) for the component along the edge."""
    scene = SCENES[n].scene
    source = polar(2.0, phi_p)
    for phi in angles:
        field, rx = single_field(scene, utd_state(n, source, m), polar(3.0, phi),
                                 prefilter_visibility=False)
        w = ref.finite_edge_factor(source, ORIGIN, rx, Z, -10, 10, K)
        expected = ref.edge_field(source, ORIGIN, rx, Z, X0, N0, n, K, 1.0, -m, -m) * w
        assert relative_error(field[2], expected) < 5e-4, (phi, field[2], expected)
        assert np.abs(field[:2]).max() < 1e-6 * np.abs(expected)


@pytest.mark.parametrize("n", [2.0, 1.5])
@pytest.mark.parametrize("material, r_soft, r_hard", [
    (dict(eta_r=1.0, sigma=1e8, use_fresnel=1.0, gain=1.0), -1.0, 1.0),  # a conductor
    (dict(eta_r=4.0, sigma=0.0, use_fresnel=0.0, gain=0.5), -0.5, -0.5),  # no Fresnel: -gain
])
def test_face_operators_from_materials(n, material, r_soft, r_hard):
    """With omega > 0 the operators come from the faces' materials: a conductor gives
    the soft coefficient for E along the edge and the hard one for H along the edge,
    whatever the incident polarisation."""
    scene = SCENES[n].scene
    source = polar(2.0, 50.0)
    state = utd_state(n, source, m=7.0, jones=(0.6 - 0.2j, 0.3 + 0.5j))  # m is ignored
    for face in ("face0", "face1"):
        for name, value in material.items():
            setattr(state, f"{face}_{name}", f1(value))
    k_in = -source / np.linalg.norm(source)
    e_in = (0.6 - 0.2j) * X0 + (0.3 + 0.5j) * Z
    for phi in (30.0, 100.0, 150.0, 235.0):
        field, rx = single_field(scene, state, polar(3.0, phi), prefilter_visibility=False,
                                 omega=1e9)
        s_out = rx / np.linalg.norm(rx)
        w = ref.finite_edge_factor(source, ORIGIN, rx, Z, -10, 10, K)
        soft = ref.edge_field(source, ORIGIN, rx, Z, X0, N0, n, K, e_in[2], r_soft, r_soft) * w
        h_in = np.cross(k_in, e_in)[2]
        hard = ref.edge_field(source, ORIGIN, rx, Z, X0, N0, n, K, h_in, r_hard, r_hard) * w
        assert relative_error(field[2], soft) < 1e-4
        assert relative_error(np.cross(s_out, field)[2], hard) < 1e-4
        assert abs(np.dot(s_out, field)) < 1e-5 * np.abs(field).max()


def test_boersma_fresnel_integrals_match_scipy():
    """An edge from its reference point to line_max: the finite-edge factor is the
    zone integral over [0, line_max a], Boersma's C and S on both sides of the series
    switch at 4, against scipy's Fresnel integrals."""
    scene = SCENES[2.0].scene
    source, rx = polar(2.0, 60.0), polar(3.0, 200.0)
    a = np.sqrt(K * (1 / 2.0 + 1 / 3.0) / np.pi)
    for x in (0.05, 0.5, 1.0, 2.0, 3.5, 3.99, 4.01, 4.5, 6.0, 9.0, 15.0, 40.0):
        state = utd_state(2.0, source, line=(0.0, x / a))
        field, rx32 = single_field(scene, state, rx, prefilter_visibility=False)
        c, s = ref.fresnel_phase(x)
        w = ((c + s) + 1j * (c - s)) / 2
        expected = ref.edge_field(source, ORIGIN, rx32, Z, X0, N0, 2.0, K, 1.0, 1.0, 1.0) * w
        assert relative_error(field[2], expected) < 2e-5, x


def test_slope_diffraction_adds_the_derivatives_of_the_terms():
    """A normal derivative of the incident field adds (1 / jk) C (T1' + T2' + m (T3' + T4'))
    times that derivative, each T' the derivative of its term in its own angle."""
    n, m, source = 1.5, -1.0, polar(2.0, 70.0)
    scene = SCENES[n].scene
    phi_p = np.radians(70.0)
    for phi_deg in (40.0, 180.0, 230.0):
        plain, rx = single_field(scene, utd_state(n, source, m), polar(3.0, phi_deg),
                                 prefilter_visibility=False)
        sloped, _ = single_field(scene, utd_state(n, source, m, derivative=(0.0, 0.8)),
                                 polar(3.0, phi_deg), prefilter_visibility=False)
        phi = ref.face_angle(ORIGIN, X0, N0, Z, rx)
        s_p, s = np.linalg.norm(source), np.linalg.norm(rx)
        kl = K * s * s_p / (s + s_p)
        term = lambda beta, sign: (np.cos((np.pi + sign * beta) / (2 * n))
                                   / np.sin((np.pi + sign * beta) / (2 * n))
                                   * ref.transition(kl * ref.a_factor(beta, n, sign)))
        d = lambda beta, sign, h=1e-6: (term(beta + h, sign) - term(beta - h, sign)) / (2 * h)
        bm, bp = phi - phi_p, phi + phi_p
        c = -np.exp(-0.25j * np.pi) / (2 * n * np.sqrt(2 * np.pi * K))
        slope = c * (d(bm, 1) + d(bm, -1) + m * (d(bp, 1) + d(bp, -1))) / (1j * K)
        w = ref.finite_edge_factor(source, ORIGIN, rx, Z, -10, 10, K)
        # The derivative 0.8 z has the incident v component -0.8.
        expected = -0.8 * slope * w * np.sqrt(s_p / (s * (s + s_p))) * np.exp(-1j * K * s)
        assert relative_error(sloped[2] - plain[2], expected) < 2e-3, phi_deg


# --- Transmitter states and the field they give ------------------------------------------------

@pytest.mark.parametrize("omega, r", [(0.0, 1.0), (1e9, -1.0)])
def test_field_behind_a_half_plane_over_a_line_of_cells(omega, r):
    """States from the builder (stationary point on, incidence from the transmitter's
    polarisation along the edge) over cells across the shadow boundary: the stored
    operators -1 act as a hard face, a conductor as a soft one."""
    case = scene_of(HALF_PLANE)
    tx = polar(2.0, 60.0)
    o = options(tx_pol_x=0.0, tx_pol_z=1.0, omega=omega)
    states = case.scene.build_dfr_coherent_tx_states(coherent_edges([HALF_PLANE_EDGE]), v1(tx),
                                                     conductor(2), o)
    assert states.count == 1
    grid = line_grid(-4.0, 4.0, -2.0, 24)
    result = case.scene.accum_dfr_coherent_direct(states, grid, None, o)
    direct, multi, visibility, utd = counts(result)
    assert (direct == 1).all() and not multi.any() and not visibility.any() and not utd.any()
    field = cplx(result.direct_field_z)
    s_p = np.linalg.norm(tx)
    incident = np.exp(-1j * K * s_p) / (2 * K * s_p)
    for c, rx in enumerate(cell_centres(grid)):
        expected = ref.edge_field(tx, ORIGIN, rx, Z, X0, N0, 2.0, K, incident, r, r)
        assert relative_error(field[c], expected) < 1e-4, c
    assert np.abs(cplx(result.direct_field_x)).max() < 1e-6 * np.abs(field).max()


@pytest.mark.parametrize("omega", [0.0, 1e9])
def test_reciprocity(omega):
    """Swapping transmitter and receiver (and their polarisations) leaves q . E(B; A, p)
    unchanged, for an oblique path whose stationary point lies off the edge's reference
    point."""
    scene = scene_of(WEDGE).scene
    a, b = polar(2.5, 40.0, -1.5), polar(3.0, 210.0, 2.0)
    q_point = np.array([0.0, 0.0, (2.5 * 2.0 + 3.0 * -1.5) / 5.5])
    transverse = lambda v, k: (v - np.dot(v, k) * k) / np.linalg.norm(v - np.dot(v, k) * k)
    p = transverse(np.array([0.3, -0.5, 0.8]), (q_point - a) / np.linalg.norm(q_point - a))
    q = transverse(np.array([-0.7, 0.2, 0.4]), (q_point - b) / np.linalg.norm(q_point - b))

    def field(tx, pol, rx):
        o = options(tx_pol_x=pol[0], tx_pol_y=pol[1], tx_pol_z=pol[2], omega=omega)
        states = scene.build_dfr_coherent_tx_states(coherent_edges([WEDGE_EDGE]), v1(tx),
                                                    conductor(12), o)
        r = scene.accum_dfr_coherent_direct(states, cell_at(rx), None, o)
        assert counts(r)[0][0] == 1
        return np.array([cplx(c)[0] for c in (r.direct_field_x, r.direct_field_y,
                                             r.direct_field_z)])

    forward, backward = np.dot(q, field(a, p, b)), np.dot(p, field(b, q, a))
    assert abs(forward) > 1e-4
    assert relative_error(forward, backward) < 1e-4


# --- Off the plane across the edge, and on the boundaries ---------------------------------

EDGES = {2.0: HALF_PLANE_EDGE, 1.5: WEDGE_EDGE}


def transmitter(phi_p):
    """A transmitter 2 from the edge at angle phi' from face 0, at z = 0 (in float32)."""
    return np.asarray(polar(2.0, phi_p), np.float32).astype(float)


def polarisation(kind, tx):
    """Along the edge (soft: the incident field lies on beta0'-hat) or across the plane
    of the edge and the transmitter (hard: on phi'-hat)."""
    return Z if kind == "soft" else np.cross(Z, tx)


def receiver_height(beta0):
    """The plane of receivers in which one 3 from the edge gets the diffracted ray at
    beta0 from the edge."""
    return 0.0 if beta0 == 90.0 else 5.0 / np.tan(np.radians(beta0))


def transmitter_options(pol):
    return dict(tx_pol_x=pol[0], tx_pol_y=pol[1], tx_pol_z=pol[2], omega=1e9)


def transmitter_field(n, tx, pol, grid, material):
    """The direct field (cells x 3) of the transmitter's state on the edge, and the
    direct counts."""
    scene, o = SCENES[n].scene, options(**transmitter_options(pol))
    states = scene.build_dfr_coherent_tx_states(coherent_edges([EDGES[n]]), v1(tx), material, o)
    r = scene.accum_dfr_coherent_direct(states, grid, None, o)
    field = np.stack([cplx(c) for c in (r.direct_field_x, r.direct_field_y, r.direct_field_z)], 1)
    return field, np.array(r.direct_count)


def reference_field(n, tx, pol, rx, soft=(-1.0, -1.0), hard=(1.0, 1.0)):
    q = ref.stationary_point(tx, rx, ORIGIN, Z)
    return ref.dyadic_field(tx, q, rx, Z, X0, N0, n, K, ref.point_source(tx, q, pol, K), soft,
                            hard)


def square_grid(z, half=4.0, cells=20):
    """Cells all around the edge in the plane z."""
    g = mivo.DfrGrid()
    g.axis, g.position = 2, float(z)
    g.coord0_min = g.coord1_min = -half
    g.coord0_max = g.coord1_max = half
    g.resolution0 = g.resolution1 = cells
    return g


def lit_cells(n, grid):
    """The cells away from the edge and outside the wedge's solid, with their centres."""
    rx = cell_centres(grid)
    lit = np.hypot(rx[:, 0], rx[:, 1]) > 1.0
    if n == 1.5:
        lit &= ~((rx[:, 0] > 0) & (rx[:, 1] < 0))
    return np.nonzero(lit)[0], rx


def diffracted_bases(tx, rx):
    """phi-hat and beta0-hat of the ray diffracted towards rx."""
    q = ref.stationary_point(tx, rx, ORIGIN, Z)
    unit = lambda v: v / np.linalg.norm(v)
    return ref.edge_fixed_bases(unit(q - tx), unit(rx - q), Z)[2:]


def vector_error(got, expected):
    return np.linalg.norm(got - expected) / np.linalg.norm(expected)


@pytest.mark.parametrize("n", [1.5, 2.0])
@pytest.mark.parametrize("beta0", [90.0, 60.0, 83.0])
@pytest.mark.parametrize("kind", ["soft", "hard"])
def test_conducting_wedges_at_oblique_incidence(n, beta0, kind):
    """Receivers all around the edge, on the Keller cone of a ray at beta0: conducting
    faces give the soft coefficient on beta0-hat and the hard one on phi-hat, and no
    cross-polarised part."""
    tx = transmitter(60.0)
    pol = polarisation(kind, tx)
    grid = square_grid(receiver_height(beta0))
    field, direct = transmitter_field(n, tx, pol, grid, conductor(12))
    cells, rx = lit_cells(n, grid)
    assert (direct[cells] == 1).all()
    decibels, phases, leaks = [], [], []
    for c in cells:
        expected = reference_field(n, tx, pol, rx[c])
        phi, beta = diffracted_bases(tx, rx[c])
        co, cross = (beta, phi) if kind == "soft" else (phi, beta)
        decibels.append(20 * np.log10(np.linalg.norm(field[c]) / np.linalg.norm(expected)))
        phases.append(relative_error(field[c] @ co, expected @ co))
        leaks.append(abs(field[c] @ cross) / abs(field[c] @ co))
    decibels = np.abs(decibels)
    assert np.median(decibels) <= 0.1 and decibels.max() <= 0.5
    assert max(phases) <= 0.01 and max(leaks) <= 0.01


def test_lossy_faces_weight_their_terms_by_fresnel_coefficients():
    """Off the plane across the edge, each face's TE coefficient (face 0 at the grazing
    angle phi', face n at n pi - phi) weights its term of Ds and its TM coefficient its
    term of Dh; the polarisations stay uncoupled."""
    n, omega = 1.5, 1e9
    tx, pol = transmitter(60.0), np.array([0.3, -0.5, 0.8])
    # Face 0 and face n: triangle, eta_r, sigma, gain.
    faces = ((6, 4.0, 0.02, 1.0), (1, 7.0, 0.3, 0.9))
    material = conductor(12)
    for column, name in enumerate(("eta_r", "sigma", "gain"), 1):
        values = np.array(getattr(material, name), np.float32)
        for face in faces:
            values[face[0]] = face[column]
        setattr(material, name, jit.Float(values))
    coefficients = lambda face, cosine: face[3] * np.array(
        ref.face_reflection(face[1], face[2], 1.0, omega, cosine))
    grid = square_grid(receiver_height(60.0), cells=10)
    field, direct = transmitter_field(n, tx, pol, grid, material)
    cells, rx = lit_cells(n, grid)
    assert (direct[cells] == 1).all()
    for c in cells:
        q = ref.stationary_point(tx, rx[c], ORIGIN, Z)
        phi_p = ref.face_angle(q, X0, N0, Z, tx)
        phi = ref.face_angle(q, X0, N0, Z, rx[c])
        r0 = coefficients(faces[0], abs(np.sin(phi_p)))
        rn = coefficients(faces[1], abs(np.sin(n * np.pi - phi)))
        expected = reference_field(n, tx, pol, rx[c], (r0[0], rn[0]), (r0[1], rn[1]))
        assert vector_error(field[c], expected) < 2e-3, c


# (n, phi', boundary): the shadow boundary, and the reflection boundaries of face 0
# (pi - phi') and face n ((2n - 1) pi - phi').
BOUNDARIES = [(1.5, 60.0, "shadow"), (1.5, 60.0, "face 0"), (1.5, 200.0, "shadow"),
              (1.5, 200.0, "face n"), (2.0, 60.0, "shadow"), (2.0, 60.0, "face 0"),
              (2.0, 300.0, "face n")]


def boundary_angle(n, phi_p, boundary):
    if boundary == "shadow":
        return phi_p + np.pi if phi_p < np.pi else phi_p - np.pi
    return np.pi - phi_p if boundary == "face 0" else (2 * n - 1) * np.pi - phi_p


# Receiver angles from the boundary, in rad.
OFFSETS = (0.0, 3e-7, -3e-7, 1e-6, -1e-6, 2e-6, -2e-6, 5e-6, -5e-6, 1e-5, -1e-5, 1e-4, -1e-4)


@pytest.mark.parametrize("n, phi_p, boundary", BOUNDARIES)
@pytest.mark.parametrize("beta0", [90.0, 83.0])
@pytest.mark.parametrize("kind", ["soft", "hard"])
def test_fields_on_and_next_to_the_boundaries(n, phi_p, boundary, beta0, kind):
    """On a boundary and within 1e-6 rad of it the field is one of its two one-sided
    limits; from 2e-6 rad on it follows the reference on its side, without a spike
    or a dip."""
    tx = transmitter(phi_p)
    pol, z = polarisation(kind, tx), receiver_height(beta0)
    at = boundary_angle(n, np.arctan2(tx[1], tx[0]) % (2 * np.pi), boundary)
    ring = lambda a: np.array([3.0 * np.cos(a), 3.0 * np.sin(a), z])
    limits = [reference_field(n, tx, pol, ring(at + side)) for side in (-1e-8, 1e-8)]
    assert vector_error(*limits) > 0.1  # the boundary's jump
    states = SCENES[n].scene.build_dfr_coherent_tx_states(
        coherent_edges([EDGES[n]]), v1(tx), conductor(12), options(**transmitter_options(pol)))
    for offset in OFFSETS:
        field, rx = single_field(SCENES[n].scene, states, ring(at + offset),
                                 **transmitter_options(pol))
        if abs(offset) <= 1e-6:
            assert min(vector_error(field, limit) for limit in limits) <= 0.02, offset
        else:
            assert vector_error(field, reference_field(n, tx, pol, rx)) <= 0.02, offset


# --- Where the UTD path gives no field -------------------------------------------------------------

def outcome(scene, state, receiver, **fields):
    """'direct', 'visibility' or 'utd' for one state and one receiver cell."""
    r = scene.accum_dfr_coherent_direct(state, cell_at(np.asarray(receiver, float)), None,
                                        options(**fields))
    direct, multi, visibility, utd = (int(c[0]) for c in counts(r))
    assert direct + multi + visibility + utd == 1
    return "direct" if direct else "multi" if multi else "visibility" if visibility else "utd"


def test_receivers_without_a_diffracted_field():
    source = polar(2.0, 60.0)
    half, wedge = scene_of(HALF_PLANE).scene, scene_of(WEDGE).scene
    assert outcome(half, utd_state(2.0, source), polar(3.0, 200.0)) == "direct"
    # Too close to the diffraction point, from either end.
    assert outcome(half, utd_state(2.0, source), (0.03, -0.02, 0.0)) == "utd"
    assert outcome(half, utd_state(2.0, (0.03, 0.02, 0.0)), polar(3.0, 200.0)) == "utd"
    # A stationary point beyond the end of the edge segment.
    assert outcome(half, utd_state(2.0, source, line=(2.0, 10.0), ssp=1.0),
                   polar(3.0, 200.0)) == "utd"
    # Inside the wedge's solid angle: rejected far from the faces; next to face 0
    # only when both probes leave a closed solid through back faces.
    beside_face = (3.0, -0.1, 0.0)
    assert outcome(wedge, utd_state(1.5, source, ssp=1.0), (3.0, -3.0, 0.0)) == "utd"
    assert outcome(wedge, utd_state(1.5, source, ssp=1.0), beside_face) == "utd"
    assert outcome(half, utd_state(1.5, source, ssp=1.0), beside_face) == "direct"
    # A field owned by a later order goes to the multi fields.
    state = utd_state(2.0, source)
    state.owner_code = jit.Int([1])
    assert outcome(half, state, polar(3.0, 200.0)) == "multi"


def test_visibility_prefilter():
    """The segment from the diffraction point to the cell: any hit blocks, except one on
    the state's adjacent faces."""
    blocker = plate(-3, 1, -1, 1, y=-1.0)  # triangles 2 and 3, across the segment to the cell
    scene = scene_of(HALF_PLANE, blocker).scene
    state = utd_state(2.0, polar(2.0, 60.0))
    receiver = polar(3.0, 250.0)
    assert outcome(scene, state, receiver) == "visibility"
    assert outcome(scene, state, receiver, prefilter_visibility=False) == "direct"
    state.adjacent_face0, state.adjacent_face1 = jit.Int([2]), jit.Int([3])
    assert outcome(scene, state, receiver) == "direct"
    # Rejections are counted only when asked for.
    r = scene.accum_dfr_coherent_direct(utd_state(2.0, polar(2.0, 60.0)), cell_at(receiver), None,
                                        options(collect_debug_counts=False))
    assert not any(c.any() for c in counts(r))


def test_a_split_scene_traces_both_parts():
    """Static wedge, dynamic blocker: the two-handle program sees the blocker and gives
    the one-structure field elsewhere."""
    blocker = plate(-3, 1, -1, 1, y=-1.0)
    split = scene_of(WEDGE, blocker, dynamic=(1,)).scene
    single = scene_of(WEDGE, blocker).scene
    state = utd_state(1.5, polar(2.0, 60.0))
    assert outcome(split, state, polar(3.0, 250.0)) == "visibility"
    grid = line_grid(-4.0, -0.5, 2.0, 8)
    fields = [cplx(s.accum_dfr_coherent_direct(state, grid, None, options()).direct_field_z)
              for s in (split, single)]
    assert np.abs(fields[0]).min() > 0 and np.allclose(fields[0], fields[1], rtol=1e-6, atol=0)


# --- Plain states with a material table ---------------------------------------------------------

def test_plain_states_give_an_amplitude_and_phase_estimate():
    """sqrt of the first-order power at the diffraction point with the phase of the path,
    in the x components only; states with a prefix go to the multi fields."""
    case = scene_of(HALF_PLANE)
    src = np.array([1.0, 2.0, 0.5])
    states = make_states([(0, 0, -2), (0, 0, -2)], (0, 0, 1), 0.0, 4.0, src, src_power=[2.0, 1.5],
                         alpha=[4.0, 1.0], prims=(1, 1))
    states.prefix_depth = jit.Int([0, 2])
    material = make_material([0.5, 0.8])
    grid = line_grid(-3.0, 3.0, -2.0, 6)
    grid.cell_area = 0.3
    rx = cell_centres(grid)

    def expected(select):
        rho_s, rho_r = np.hypot(src[0], src[1]), np.hypot(rx[:, 0], rx[:, 1])
        z = (rho_s * rx[:, 2] + rho_r * src[2]) / (rho_s + rho_r) if select else np.zeros(len(rx))
        q = np.stack([np.zeros_like(z), np.zeros_like(z), z], 1)
        s1, s2 = np.linalg.norm(q - src, axis=1), np.linalg.norm(rx - q, axis=1)
        out = []
        for power, alpha in ((2.0, 4.0), (1.5, 1.0)):
            weight = min(max(alpha, np.pi / 4) / (2 * np.pi), 2)
            p = 0.3 * 4.0 * 0.8 * power * weight / (s1 ** 2 * s2 ** 2)
            out.append(np.sqrt(p) * np.exp(-1j * K * (s1 + s2)))
        return out

    for select in (True, False):
        r = case.scene.accum_dfr_coherent_direct(states, grid, material,
                                                 options(select_diffraction_point=select))
        direct, multi = expected(select)
        assert np.allclose(cplx(r.direct_field_x), direct, rtol=2e-4, atol=0)
        assert np.allclose(cplx(r.multi_field_x), multi, rtol=2e-4, atol=0)
        assert (np.array(r.direct_count) == 1).all() and (np.array(r.multi_count) == 1).all()
        for name in ("direct_field_y", "direct_field_z", "multi_field_y", "multi_field_z"):
            assert not np.abs(cplx(getattr(r, name))).any()
    # Without a wavenumber the phase is zero; a blocked leg is a visibility reject.
    r = case.scene.accum_dfr_coherent_direct(states, grid, material, options(k=0.0))
    assert np.allclose(cplx(r.direct_field_x).imag, 0) and cplx(r.direct_field_x).real.min() > 0
    blocked = scene_of(HALF_PLANE, plate(-4, 4, -4, 4, y=-1.0)).scene
    r = blocked.accum_dfr_coherent_direct(states, grid, material, options())
    assert (np.array(r.visibility_reject_count) == 2).all() and not np.array(r.direct_count).any()
