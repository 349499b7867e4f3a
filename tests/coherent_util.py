"""Scenes, records and references shared by the coherent diffraction tests: a
half-plane and a right-angle wedge with their edge on the z axis, UTD states and
candidate edges built from rows, one-cell and line grids, and the two-edge scene of
the higher-order candidate search."""
import drjit.llvm as jit
import numpy as np

import mivo
from geometry_util import CUBE, scene_of, set_fields

K = 20.0
Z = np.array([0.0, 0.0, 1.0])
ORIGIN = np.zeros(3)
X0 = np.array([1.0, 0.0, 0.0])   # face 0 runs along +x from the edge (the z axis)
N0 = np.array([0.0, 1.0, 0.0])   # and faces +y


def plate(x0, x1, z0, z1, y=0.0):
    """A rectangle in the plane y = const, its normal -y."""
    v = np.array([[x0, y, z0], [x1, y, z0], [x1, y, z1], [x0, y, z1]], np.float32)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def box(lo, hi):
    """An axis-aligned box with outward normals."""
    lo, hi = np.asarray(lo, np.float32), np.asarray(hi, np.float32)
    return lo + (hi - lo) * CUBE[0], CUBE[1]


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
    return set_fields(o, **fields)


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


# The edges as rows of coherent_edges: the half-plane's edge lies on triangle 1 of the
# plate (both faces), the wedge's between the box's top (triangle 6) and its side x = 0
# (triangle 1).
HALF_PLANE_EDGE = (ORIGIN, Z, N0, -N0, 2.0, -10.0, 10.0, 1, 1)
WEDGE_EDGE = (ORIGIN, Z, N0, -X0, 1.5, -10.0, 10.0, 6, 1)


# Edge A on the z axis (the plate x > 0 of y = 0), lit from TX along K; edge B along z
# where the forward probes offset by R V (V = K x z) with R = 2 cross it.
TX = np.array([3.0, 3.0, 0.0])
K_IN = -TX / np.linalg.norm(TX)
B_POS = 4.0 * K_IN + 2.0 * np.cross(K_IN, Z)
PLATE_A = plate(0, 4, -3, 3)
PLATE_B = (np.array([B_POS + (0, 0, -3), B_POS + (-5, 0, -3), B_POS + (-5, 0, 3), B_POS + (0, 0, 3)],
                    np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32))


def two_edge_case(*extra, dynamic=()):
    """The scene, edge A's state, the two candidate edges and the map of scene edges."""
    case = scene_of(PLATE_A, PLATE_B, *extra, dynamic=dynamic)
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
