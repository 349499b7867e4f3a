"""Coherent diffraction: the uniform-theory-of-diffraction accumulation against an
independent Kouyoumjian-Pathak evaluation with scipy's Fresnel integrals
(utd_reference.py), the plain-state estimate against numpy, the transmitter-state
builder against closed forms, and the higher-order candidate search."""
import gc
import re

import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
import utd_reference as ref
from geometry_util import CUBE, SceneCase, matrix
from test_diffraction_accumulation import make_material, make_states, replace, run_sequence, setter

K = 20.0
Z = np.array([0.0, 0.0, 1.0])
ORIGIN = np.zeros(3)
X0 = np.array([1.0, 0.0, 0.0])   # face 0 runs along +x from the edge (the z axis)
N0 = np.array([0.0, 1.0, 0.0])   # and faces +y


def plate(x0, x1, z0, z1, y=0.0, flip=False):
    """A rectangle in the plane y = const, its normal -y (+y when flipped)."""
    v = np.array([[x0, y, z0], [x1, y, z0], [x1, y, z1], [x0, y, z1]], np.float32)
    f = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    return v, (f[:, ::-1].copy() if flip else f)


def box(lo, hi):
    """An axis-aligned box with outward normals."""
    lo, hi = np.asarray(lo, np.float32), np.asarray(hi, np.float32)
    return lo + (hi - lo) * CUBE[0], CUBE[1]


def scene_of(*meshes, dynamic=()):
    return SceneCase([(v, f, None, k in dynamic) for k, (v, f) in enumerate(meshes)])


# The half-plane x > 0 of y = 0 and the right-angle wedge x > 0, y < 0, both
# with their edge on the z axis from z = -10 to 10.
HALF_PLANE = plate(0, 30, -10, 10)
WEDGE = box((0, -30, -10), (30, 0, 10))
FACE_N = {2.0: -N0, 1.5: -X0}


def col(x, dtype=np.float32):
    return np.atleast_1d(np.asarray(x, dtype))


def f1(x, module=jit):
    return module.Float(col(x))


def v1(x, module=jit):
    x = np.asarray(x, np.float32).reshape(-1, 3)
    return module.Array3f(x.T.copy())


def c1(x, module=jit):
    x = np.atleast_1d(np.asarray(x, np.complex64))
    return module.Complex2f(module.Float(x.real.copy()), module.Float(x.imag.copy()))


def cplx(z):
    return np.array(z.real, np.float64) + 1j * np.array(z.imag, np.float64)


def utd_state(n, source, m=-1.0, jones=(0.0, 1.0), line=(-10.0, 10.0), ssp=0.0,
              derivative=(0.0, 0.0), module=jit):
    """One UTD state on the z axis lit from `source`: incident field jones_u x
    + jones_v z at the edge point, stored face operators m I."""
    s = mivo.DfrCoherentUtdStates() if module is jit else mivo.DfrCoherentUtdStatesAD()
    s.count = 1
    s.edge_pos, s.edge_dir = v1(ORIGIN, module), v1(Z, module)
    s.n0, s.n_face_n = v1(N0, module), v1(FACE_N[n], module)
    s.wedge_n = f1(n, module)
    s.edge_line_min, s.edge_line_max = f1(line[0], module), f1(line[1], module)
    s.source_pos = v1(source, module)
    s.incident_basis_u, s.incident_basis_v = v1(X0, module), v1(Z, module)
    s.incident_jones_u, s.incident_jones_v = c1(jones[0], module), c1(jones[1], module)
    s.incident_derivative_jones_u = c1(derivative[0], module)
    s.incident_derivative_jones_v = c1(derivative[1], module)
    for face in ("face0", "face1"):
        setattr(s, face + "_operator_m00", c1(m, module))
        setattr(s, face + "_operator_m11", c1(m, module))
    s.select_stationary_point = f1(ssp, module)
    return s


def cell_at(point):
    """A grid of one cell centred at `point` (in the plane z = point.z)."""
    g = mivo.DfrGrid()
    g.axis, g.position = 2, float(point[2])
    g.coord0_min, g.coord0_max = point[0] - 0.5, point[0] + 0.5
    g.coord1_min, g.coord1_max = point[1] - 0.5, point[1] + 0.5
    g.resolution0 = g.resolution1 = 1
    return g


def line_grid(x0, x1, y, cells):
    g = mivo.DfrGrid()
    g.axis, g.position = 2, 0.0
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = x0, x1, y - 0.05, y + 0.05
    g.resolution0, g.resolution1 = cells, 1
    return g


def cell_centres(g):
    i = np.arange(g.resolution0 * g.resolution1)
    c0 = g.coord0_min + (i % g.resolution0 + 0.5) / g.resolution0 * (g.coord0_max - g.coord0_min)
    c1 = g.coord1_min + (i // g.resolution0 + 0.5) / g.resolution1 * (g.coord1_max - g.coord1_min)
    return np.stack([c0, c1, np.full_like(c0, g.position)], 1).astype(np.float32).astype(float)


def options(k=K, **fields):
    o = mivo.DfrCoherentOptions()
    o.k, o.collect_debug_counts = k, True
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def polar(radius, degrees, z=0.0):
    a = np.radians(degrees)
    return np.array([radius * np.cos(a), radius * np.sin(a), z])


def counts(result):
    return [np.array(getattr(result, name)) for name in
            ("direct_count", "multi_count", "visibility_reject_count", "utd_reject_count")]


def single_field(scene, state, receiver, **fields):
    """The field vector at one receiver cell."""
    rx = np.asarray(receiver, np.float32).astype(float)
    r = scene.accum_dfr_coherent_direct(state, cell_at(rx), None, options(**fields))
    return np.array([cplx(c)[0] for c in (r.direct_field_x, r.direct_field_y, r.direct_field_z)]), rx


def relative_error(got, expected):
    return np.abs(got - expected) / np.abs(expected)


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

def coherent_edges(rows, module=jit, ignore=None, ignore_k=0):
    """Candidate edges from rows (pos, dir, n0, n_face_n, wedge_n, line_min, line_max,
    face0, face1); edge_index counts up from 0."""
    e = mivo.DfrCoherentEdge() if module is jit else mivo.DfrCoherentEdgeAD()
    e.count = len(rows)
    columns = list(zip(*rows))
    e.edge_index = module.Int(np.arange(len(rows), dtype=np.int32))
    e.edge_pos, e.edge_dir, e.n0, e.n_face_n = (v1(np.array(c), module) for c in columns[:4])
    e.wedge_n, e.edge_line_min, e.edge_line_max = (module.Float(col(c)) for c in columns[4:7])
    e.adjacent_face0, e.adjacent_face1 = (module.Int(col(c, np.int32)) for c in columns[7:9])
    if ignore is not None:
        e.ignore_prim_ids = module.Int(np.ravel(np.asarray(ignore, np.int32)))
        e.ignore_k = ignore_k
    return e


def conductor(count, valid=None):
    m = mivo.DfrMaterial()
    m.eta_r, m.sigma = jit.Float(np.ones(count, np.float32)), jit.Float(np.full(count, 1e8, np.float32))
    m.mu_r, m.gain = jit.Float(np.ones(count, np.float32)), jit.Float(np.ones(count, np.float32))
    m.valid = jit.Bool(np.ones(count, bool) if valid is None else np.asarray(valid))
    return m


# The half-plane's edge: face 1 of the plate holds it (both sides).
HALF_PLANE_EDGE = (ORIGIN, Z, N0, -N0, 2.0, -10.0, 10.0, 1, 1)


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


# The right-angle wedge's edge: faces 4 (y = 0 top) and 8 (x = 0) of the box.
WEDGE_EDGE = (ORIGIN, Z, N0, -X0, 1.5, -10.0, 10.0, 5, 8)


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


def test_states_only_for_edges_the_transmitter_sees():
    """Kept: a visible edge, one whose zero direction becomes z, and (with its ignore
    list) one behind a blocker. Dropped: the blocked edge without the list, a
    transmitter behind both faces, a zero line length, an inactive edge."""
    blocker = plate(-6, -2, -1, 1, y=1.0)
    case = scene_of(HALF_PLANE, blocker)
    tx = np.array([-4.0, 3.0, 0.0])
    hidden = np.array([-4.0, -1.0, 0.0])
    rows = [HALF_PLANE_EDGE,                                            # 0 kept
            (hidden, Z, N0, -N0, 2.0, -1.0, 1.0, 2, 3),                  # 1 blocked
            ((0, 0, 5), Z, -N0, -N0, 1.5, -1.0, 1.0, 0, 0),              # 2 behind both faces
            ((0, 0, 3), Z, N0, -N0, 2.0, 1.0, 1.0, 0, 0),                # 3 no line length
            ((0, 0, 2), Z, N0, -N0, 2.0, -1.0, 1.0, 0, 0),               # 4 inactive
            ((0, 0, -4), (0, 0, 0), N0, -N0, 2.0, -1.0, 1.0, -1, 99)]    # 5 kept
    material = conductor(4, valid=[True, True, False, True])
    material.eta_r = jit.Float([2.0, 3.0, 4.0, 5.0])
    o = options(tx_pol_x=0.2, tx_pol_y=0.1, tx_pol_z=1.0)
    active = jit.Bool([True, True, True, True, False, True])
    states = case.scene.build_dfr_coherent_tx_states(coherent_edges(rows), v1(tx), material, o,
                                                     active)
    assert states.count == 2 and list(np.array(states.edge_index)) == [0, 5]
    # Ignoring the blocker's two triangles makes edge 1 visible.
    ignore = np.full((6, 2), -1, np.int32)
    ignore[1] = (2, 3)
    listed = case.scene.build_dfr_coherent_tx_states(coherent_edges(rows, ignore=ignore, ignore_k=2),
                                                     v1(tx), material, o, active)
    assert list(np.array(listed.edge_index)) == [0, 1, 5]

    # Closed forms of the kept states.
    p = np.array([ORIGIN, (0, 0, -4)])
    d = p - tx
    r = np.linalg.norm(d, axis=1)
    k_in = d / r[:, None]
    amplitude = np.exp(-1j * K * r) / (2 * K * r)
    assert np.allclose(cplx(states.incident_field), amplitude, rtol=1e-4, atol=0)
    assert np.allclose(np.array(states.incident_basis_k).T, k_in, atol=1e-6)
    assert np.allclose(np.array(states.edge_dir).T, [Z, Z]) and np.allclose(states.path_length_prefix, r)
    pol = np.array([0.2, 0.1, 1.0])
    e = pol - (k_in @ pol)[:, None] * k_in
    e /= np.linalg.norm(e, axis=1)[:, None]
    u, v = np.array(states.incident_basis_u).T, np.array(states.incident_basis_v).T
    across = Z - (k_in @ Z)[:, None] * k_in  # the edge direction across the incidence
    assert np.allclose(u, across / np.linalg.norm(across, axis=1)[:, None], atol=1e-6)
    assert np.allclose(v, np.cross(k_in, u), atol=1e-6)
    for name, axis in (("incident_jones_u", u), ("incident_jones_v", v)):
        expected = amplitude * np.einsum("ij,ij->i", e, axis)
        assert np.allclose(cplx(getattr(states, name)), expected, rtol=1e-4, atol=1e-7)
    vector = np.stack([cplx(getattr(states, f"incident_vector_{c}")) for c in "xyz"], 1)
    assert np.allclose(vector, amplitude[:, None] * e, rtol=1e-4, atol=1e-7)
    # Face materials: triangle 1 (valid); -1, 99 out of range give the defaults.
    assert list(np.array(states.face0_eta_r)) == [3.0, 1.0]
    assert list(np.array(states.face1_use_fresnel)) == [1.0, 0.0]
    assert list(np.array(states.face1_sigma)) == [1e8, 0.0]
    # Edge 1 lies between triangle 2 (not valid: the defaults) and triangle 3.
    assert list(np.array(listed.face0_eta_r)) == [3.0, 1.0, 1.0]
    assert list(np.array(listed.face0_use_fresnel)) == [1.0, 0.0, 0.0]
    assert list(np.array(listed.face1_eta_r)) == [3.0, 5.0, 1.0]
    ones = lambda name: cplx(getattr(states, name))
    assert (ones("face0_operator_m00") == -1).all() and (ones("face1_operator_m01") == 0).all()
    assert (np.array(states.select_stationary_point) == 1).all() and (np.array(states.order) == 1).all()
    assert np.allclose(np.array(states.source_pos).T, [tx, tx])
    assert len(states.approximation_mode_code) == 2 and not np.array(states.owner_code).any()


def test_builder_without_kept_edges_and_transmitters_per_edge():
    case = scene_of(HALF_PLANE)
    edges = coherent_edges([HALF_PLANE_EDGE, HALF_PLANE_EDGE])
    two = v1([polar(2.0, 60.0), polar(2.0, 120.0)])
    states = case.scene.build_dfr_coherent_tx_states(edges, two, conductor(2), options())
    assert np.allclose(np.array(states.source_pos).T, [polar(2.0, 60.0), polar(2.0, 120.0)])
    none = case.scene.build_dfr_coherent_tx_states(edges, v1(polar(2.0, 60.0)), conductor(2),
                                                   options(), jit.Bool(False))
    assert none.count == 0
    empty = mivo.DfrCoherentEdge()  # count 0: nothing else is checked
    assert case.scene.build_dfr_coherent_tx_states(empty, jit.Array3f(), mivo.DfrMaterial(),
                                                   options()).count == 0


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


# --- Higher-order candidates ---------------------------------------------------------------------

# Edge A on the z axis (the plate x > 0 of y = 0), lit from TX along K; edge B along z
# where the forward probes offset by R V (V = K x z) with R = 2 cross it.
TX = np.array([3.0, 3.0, 0.0])
K_IN = -TX / np.linalg.norm(TX)
B_POS = 4.0 * K_IN + 2.0 * np.cross(K_IN, Z)
PLATE_A = plate(0, 4, -3, 3)
PLATE_B = (np.array([B_POS + (0, 0, -3), B_POS + (-5, 0, -3), B_POS + (-5, 0, 3), B_POS + (0, 0, 3)],
                    np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32))


def two_edge_case(*extra):
    """The scene, edge A's state, the two candidate edges and the map of scene edges."""
    case = scene_of(PLATE_A, PLATE_B, *extra)
    info = case.scene.edge_info()
    start, end = np.array(info.start).T, np.array(info.end).T
    ends = lambda a, b: [i for i in range(len(start))
                         if np.allclose(sorted([tuple(start[i]), tuple(end[i])]),
                                        sorted([tuple(a), tuple(b)]), atol=1e-5)][0]
    ids = [ends((0, 0, -3), (0, 0, 3)), ends(B_POS + (0, 0, -3), B_POS + (0, 0, 3))]
    faces = np.array(case.scene.edge_topology().face0_global)[ids]
    edges = coherent_edges([(ORIGIN, Z, N0, -N0, 2.0, -3.0, 3.0, faces[0], faces[0]),
                            (B_POS, Z, N0, -N0, 2.0, -3.0, 3.0, faces[1], faces[1])])
    mapping = np.full(len(start), -1, np.int32)
    mapping[ids] = (0, 1)
    states = case.scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(8), options(),
                                                     jit.Bool([True, False]))
    assert list(np.array(states.edge_index)) == [0]
    return case.scene, states, edges, mapping


def probe(scene, states, edges, mapping, active=True, **fields):
    o = options(higher_probe_radius_min=2.0, higher_probe_radius_max=2.0, **fields)
    return scene.build_dfr_coherent_higher_candidates(states, edges, jit.Int(mapping), o,
                                                      jit.Bool(active))


def no_pairs(pairs, filtered=0):
    return (pairs.count == 0 and pairs.visibility_filtered == filtered
            and list(np.array(pairs.prev_index)) == [-1] == list(np.array(pairs.edge_index)))


def test_candidates_of_a_two_edge_scene_name_the_second_edge():
    """Of the 18 probes, the forward row offset by +R V crosses B (three repeated pairs);
    the others find A, the state's own edge, or edges that are no candidates."""
    scene, states, edges, mapping = two_edge_case()
    pairs = probe(scene, states, edges, mapping)
    assert pairs.count == 3 and pairs.visibility_filtered == 0
    assert list(np.array(pairs.prev_index)) == [0, 0, 0]
    assert list(np.array(pairs.edge_index)) == [1, 1, 1]
    # The radius follows the source distance 4.24 times the scale within [min, max].
    o = options(higher_probe_radius_scale=2.0 / np.linalg.norm(TX), higher_probe_radius_min=0.0,
                higher_probe_radius_max=10.0)
    assert scene.build_dfr_coherent_higher_candidates(states, edges, jit.Int(mapping), o).count == 3
    # Map entries at or beyond the candidate count, or negative, name no candidate; an
    # inactive state probes nothing.
    for entry in (2, 7, -1):
        other = mapping.copy()
        other[mapping == 1] = entry
        assert no_pairs(probe(scene, states, edges, other))
    assert no_pairs(probe(scene, states, edges, mapping, active=False))
    # No states or no edges: the empty result before any other check.
    assert no_pairs(scene.build_dfr_coherent_higher_candidates(
        mivo.DfrCoherentUtdStates(), edges, jit.Int(), options()))


def test_candidate_visibility_filter():
    """Between the edge points; the faces of both edges are skipped, a wall blocks."""
    scene, states, edges, mapping = two_edge_case()
    assert probe(scene, states, edges, mapping, higher_filter_visibility=True).count == 3
    wall = plate(-3, 2, -4, 4, y=0.0)
    wall = (wall[0][:, [1, 0, 2]] + np.float32([-2, 0, 0]), wall[1])  # the plane x = -2
    scene, states, edges, mapping = two_edge_case(wall)
    assert probe(scene, states, edges, mapping).count == 3
    assert no_pairs(probe(scene, states, edges, mapping, higher_filter_visibility=True), 1)


# --- Validation, flavours and lifetimes -------------------------------------------------------

def utd_args():
    return dict(states=utd_state(2.0, polar(2.0, 60.0)), grid=line_grid(-4, 4, -2, 4),
                options=options(), active=jit.Bool(True))


GRID_STEPS = [
    (setter("grid", axis=3), "grid.axis must be 0, 1, or 2."),
    (setter("grid", resolution0=0), "grid resolution must be positive."),
    (setter("grid", coord1_max=-5.0), "grid bounds must be ordered."),
]
OPTION_STEPS = [
    (setter("options", max_order=2), "only max_order == 1 is supported."),
    (setter("options", receiver_model=1), "only matched isotropic receivers are supported."),
    (setter("states", count=0), "invalid state count."),
]
UTD_STEPS = GRID_STEPS + [
    (setter("options", wavelength=0.0), "wavelength must be positive."),
    (setter("options", k=0.0), "k must be positive."),
] + OPTION_STEPS + [
    (setter("states", count=2), "full UTD state fields must cover state count."),
    (setter("grid", resolution0=2 ** 16, resolution1=2 ** 16), "invalid launch count."),
    (replace("active", jit.Bool([True, False, True])),
     "active width must be 1 or match state count."),
]


def plain_args():
    states = make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1.0, 2.0, 0.5), prims=(1, 1))
    return dict(states=states, grid=line_grid(-4, 4, -2, 4), material=make_material([1.0, 1.0]),
                options=options(), active=jit.Bool(True))


PLAIN_STEPS = GRID_STEPS + [
    (setter("grid", cell_area=0.0), "grid.cell_area must be positive."),
    (setter("options", wavelength=float("nan")), "wavelength must be positive."),
] + OPTION_STEPS + [
    (setter("states", count=2), "state fields must cover state count."),
    (setter("material", eta_r=jit.Float()), "material payload must not be empty."),
    (setter("material", mu_r=jit.Float([1.0])), "material payload fields must have matching widths."),
    (setter("grid", resolution0=2 ** 16, resolution1=2 ** 16), "invalid launch count."),
    (replace("active", jit.Bool([True, False])), "active width must be 1 or match state count."),
]


def builder_args():
    edges = coherent_edges([HALF_PLANE_EDGE, HALF_PLANE_EDGE])
    return dict(edges=edges, tx=v1(polar(2.0, 60.0)), material=conductor(2), options=options(),
                active=jit.Bool(True))


BUILDER_STEPS = [
    (setter("options", wavelength=-1.0), "wavelength must be positive."),
    (setter("options", k=float("nan")), "k must be positive."),
    (setter("edges", count=-1), "invalid edge count."),
    (setter("edges", count=3), "edge fields must cover edge count."),
    (setter("material", eta_r=jit.Float()), "material payload must not be empty."),
    (setter("material", valid=jit.Bool([True])), "material payload fields must have matching widths."),
    (setter("edges", ignore_prim_ids=jit.Int([1, 2]), ignore_k=0),
     "ignore_k must be positive when ignore_prim_ids is provided."),
    (setter("edges", ignore_prim_ids=jit.Int([1, 2, 3]), ignore_k=1),
     "ignore_prim_ids width must equal edge count * ignore_k."),
    (replace("tx", jit.Array3f([1.0, 1.0, 1.0], [1.0], [0.0])),
     "tx_position width must be 1 or match edge count."),
    (replace("active", jit.Bool([True, False, True])), "active width must be 1 or match edge count."),
]


def candidate_args():
    state = utd_state(2.0, polar(2.0, 60.0))
    return dict(states=state, edges=coherent_edges([HALF_PLANE_EDGE]), map=jit.Int([0, -1, -1]),
                options=options(higher_filter_visibility=True), active=jit.Bool(True))


CANDIDATE_STEPS = [
    (setter("options", higher_probe_radius_scale=0.0), "probe radius scale must be positive."),
    (setter("options", higher_probe_radius_min=5.0), "probe radius bounds must be ordered."),
    (setter("edges", count=-1), "invalid state or edge count."),
    (setter("states", count=2), "previous state fields must cover state count."),
    (replace("map", jit.Int()), "global-to-local edge index map must not be empty."),
    (replace("active", jit.Bool([True, False, True])),
     "active width must be 1 or match previous state count."),
    (setter("states", adjacent_face1=jit.Int()),
     "visibility filtering requires edge positions and adjacent faces."),
]


def test_validation_runs_in_order():
    scene = scene_of(HALF_PLANE).scene
    run_sequence(lambda a: scene.accum_dfr_coherent_direct(a["states"], a["grid"], None,
                                                           a["options"], a["active"]),
                 utd_args, UTD_STEPS, "Scene::accum_dfr_coherent_direct(): ")
    run_sequence(lambda a: scene.accum_dfr_coherent_direct(a["states"], a["grid"], a["material"],
                                                           a["options"], a["active"]),
                 plain_args, PLAIN_STEPS, "Scene::accum_dfr_coherent_direct(): ")
    run_sequence(lambda a: scene.build_dfr_coherent_tx_states(a["edges"], a["tx"], a["material"],
                                                              a["options"], a["active"]),
                 builder_args, BUILDER_STEPS, "Scene::build_dfr_coherent_tx_states(): ")
    run_sequence(lambda a: scene.build_dfr_coherent_higher_candidates(
        a["states"], a["edges"], a["map"], a["options"], a["active"]),
                 candidate_args, CANDIDATE_STEPS, "Scene::build_dfr_coherent_higher_candidates(): ")


def widened(record, n=2):
    """The record with every array field repeated to n lanes."""
    for name in dir(record):
        value = getattr(record, name)
        if isinstance(value, (jit.Float, jit.Int)):
            setattr(record, name, type(value)(np.repeat(np.array(value), n)))
        elif isinstance(value, jit.Array3f):
            setattr(record, name, jit.Array3f(np.repeat(np.array(value), n, axis=1)))
        elif isinstance(value, jit.Complex2f):
            setattr(record, name, c1(np.repeat(cplx(value), n)))
    record.count = n
    return record


NARROW_Z = jit.Array3f([0, 0], [0, 0], [1])


@pytest.mark.parametrize("method, field, value, message", [
    ("utd", "incident_basis_v", NARROW_Z, "full UTD state fields must cover state count."),
    ("utd", "incident_jones_u", jit.Complex2f(jit.Float([1, 1]), jit.Float([0])),
     "full UTD state fields must cover state count."),
    ("plain", "src", NARROW_Z, "state fields must cover state count."),
    ("builder", "n_face_n", NARROW_Z, "edge fields must cover edge count."),
    ("candidates", "incident_basis_k", NARROW_Z, "previous state fields must cover state count."),
    ("filter", "edge_pos", NARROW_Z, "visibility filtering requires edge positions and adjacent faces."),
])
def test_every_component_is_width_checked(method, field, value, message):
    """A vector narrower in z only, or a complex value narrower in its imaginary part."""
    scene = scene_of(HALF_PLANE).scene
    grid, o = line_grid(-4, 4, -2, 4), options(higher_filter_visibility=True)
    utd = widened(utd_state(2.0, polar(2.0, 60.0)))
    plain = widened(make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1.0, 2.0, 0.5), prims=(1, 1)))
    edges = coherent_edges([HALF_PLANE_EDGE] * 2)
    target, call = {
        "utd": (utd, lambda: scene.accum_dfr_coherent_direct(utd, grid, None, o)),
        "plain": (plain, lambda: scene.accum_dfr_coherent_direct(plain, grid,
                                                                 make_material([1.0, 1.0]), o)),
        "builder": (edges, lambda: scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(2), o)),
        "candidates": (utd, lambda: scene.build_dfr_coherent_higher_candidates(
            utd, edges, jit.Int([0, 1, -1]), o)),
        "filter": (edges, lambda: scene.build_dfr_coherent_higher_candidates(
            utd, edges, jit.Int([0, 1, -1]), o)),
    }[method]
    call()
    setattr(target, field, value)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        call()


def coherent_calls(module=jit):
    """Every coherent method with valid arguments of one flavour, as (name, call)."""
    utd = utd_state(2.0, polar(2.0, 60.0), module=module)
    plain = make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1.0, 2.0, 0.5), module=module)
    material = make_material([1.0, 1.0], module=module)
    edges = coherent_edges([HALF_PLANE_EDGE], module=module)
    grid = line_grid(-4, 4, -2, 4)
    return [("accum_dfr_coherent_direct", lambda s, o: s.accum_dfr_coherent_direct(utd, grid, None, o)),
            ("accum_dfr_coherent_direct",
             lambda s, o: s.accum_dfr_coherent_direct(plain, grid, material, o)),
            ("build_dfr_coherent_tx_states",
             lambda s, o: s.build_dfr_coherent_tx_states(edges, v1(TX, module), material, o)),
            ("build_dfr_coherent_higher_candidates",
             lambda s, o: s.build_dfr_coherent_higher_candidates(utd, edges, module.Int([0]), o))]


def test_scene_checks_come_first_and_the_differentiable_flavour_refuses():
    unbuilt = mivo.Scene()
    unbuilt.add_mesh(mivo.Mesh(v1(HALF_PLANE[0]), jit.Array3i(HALF_PLANE[1].T.copy())))
    pending = scene_of(HALF_PLANE, plate(5, 6, 0, 1, y=3.0), dynamic=(1,)).scene
    pending.set_mesh_transform(1, ad.Matrix4f(matrix(0.1).astype(np.float32)))
    bad = options(wavelength=0.0, higher_probe_radius_scale=0.0)
    ready = scene_of(HALF_PLANE).scene
    for module in (jit, ad):
        for name, call in coherent_calls(module):
            for scene, sentence in ((unbuilt, "scene is not built."),
                                    (pending, "scene has pending updates. Call Scene::sync() first.")):
                with pytest.raises(RuntimeError, match="^" + re.escape(f"Scene::{name}(): {sentence}")):
                    call(scene, bad)
            if module is ad:
                # The differentiable flavour checks its scene and options, then refuses.
                with pytest.raises(RuntimeError, match=r"must be positive\.$"):
                    call(ready, bad)
                with pytest.raises(RuntimeError, match="^" + re.escape(
                        f"Scene::{name}(): AD inputs are not supported yet.")):
                    call(ready, options())


def test_dispatch_by_record_class():
    scene = scene_of(HALF_PLANE).scene
    utd = utd_state(2.0, polar(2.0, 60.0))
    edges_ad = coherent_edges([HALF_PLANE_EDGE], module=ad)
    with pytest.raises(TypeError):  # a mixed pair declines
        scene.build_dfr_coherent_higher_candidates(utd, edges_ad, jit.Int([0]))
    with pytest.raises(TypeError):
        scene.accum_dfr_coherent_direct(None, line_grid(-4, 4, -2, 4), None)
    with pytest.raises(RuntimeError):  # plain states need a material of their flavour
        scene.accum_dfr_coherent_direct(make_states([(0, 0, -2)], (0, 0, 1), 0.0, 4.0, (1, 2, 0)),
                                        line_grid(-4, 4, -2, 4), make_material([1.0], module=ad))


def test_results_outlive_scene_changes():
    """Lazy states, candidates and fields read after a rebuild and after the scene is gone."""
    scene, states, edges, mapping = two_edge_case()
    pairs = probe(scene, states, edges, mapping)
    o = options(tx_pol_z=1.0)
    built = scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(8), o)
    field = scene.accum_dfr_coherent_direct(built, line_grid(-4, 4, -2, 4), None, o)
    expected = (list(np.array(pairs.edge_index)), np.array(built.incident_jones_v),
                cplx(field.direct_field_z))
    scene, states, edges, mapping = two_edge_case()
    pairs = probe(scene, states, edges, mapping)
    built = scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(8), o)
    field = scene.accum_dfr_coherent_direct(built, line_grid(-4, 4, -2, 4), None, o)
    scene.add_mesh(mivo.Mesh(v1(PLATE_A[0] * 0.5), jit.Array3i(PLATE_A[1].T.copy())))
    scene.build()
    del scene
    gc.collect()
    assert list(np.array(pairs.edge_index)) == expected[0]
    assert np.array_equal(np.array(built.incident_jones_v), expected[1])
    assert np.array_equal(cplx(field.direct_field_z), expected[2])


def test_launches_and_audit_stages():
    """One launch per accumulation under accum_dfr; the builders count their visibility
    launches under the caller's stage."""
    scene, states, edges, mapping = two_edge_case()

    def launches(call):
        mivo.native_launch_audit_clear()
        call()
        audit = mivo.native_launch_audit()
        return audit["accum_dfr"]["optix_launch"], audit["unknown"]["optix_launch"]

    grid = line_grid(-4, 4, -2, 4)
    assert launches(lambda: scene.accum_dfr_coherent_direct(states, grid, None, options())) == (1, 0)
    assert launches(lambda: scene.build_dfr_coherent_tx_states(edges, v1(TX), conductor(8),
                                                               options())) == (0, 1)
    plain = launches(lambda: probe(scene, states, edges, mapping))
    filtered = launches(lambda: probe(scene, states, edges, mapping, higher_filter_visibility=True))
    assert plain[0] == filtered[0] == 0 and filtered[1] == plain[1] + 1
