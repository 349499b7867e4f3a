"""Diffraction path export, both flavours, against closed forms on a single wedge,
a float64 numpy re-implementation with brute-force segment tests, and central
finite differences."""
import gc

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import dfr_reference as ref
import mivo
from geometry_util import SceneCase, matrix, set_fields
from test_diffraction_accumulation import make_states, run_sequence, setter, replace, wall

C0 = float(np.float32(299792458.0))  # the float nearest the speed of light
WAVELENGTH = 0.3
K = 2 * np.pi / WAVELENGTH

# A 90-degree wedge: two faces meeting at the edge x = y = 0, -2 <= z <= 2, the
# solid part in x > 0, y > 0 (exterior angle 3 pi / 2). Triangles 1 and 3 hold the edge.
FACE_A = (np.array([[0, 0, -2], [3, 0, -2], [3, 0, 2], [0, 0, 2]], np.float32),
          np.array([[0, 1, 2], [0, 2, 3]], np.int32))
FACE_B = (np.array([[0, 0, -2], [0, 3, -2], [0, 3, 2], [0, 0, 2]], np.float32),
          np.array([[0, 1, 2], [0, 2, 3]], np.int32))
WEDGE_PRIMS = (1, 3)
EXTERIOR = 1.5 * np.pi
# A wall in the plane x = -1.6 that shadows receivers behind it (triangles 4 and 5).
WALL = wall(-0.8, 1.2, -3.0, 3.0, 0.0)
WALL = (WALL[0][:, [1, 0, 2]] + np.float32([-1.6, 0, 0]), WALL[1])

TX = (2.0, 250.0, 0.4)  # radius, azimuth in degrees, height
# Receivers around the edge; those at 160 and 180 degrees lie behind the wall.
RX = [(2.0, 100.0, -0.5), (2.5, 135.0, 1.0), (3.0, 160.0, 0.2), (2.5, 180.0, -1.0),
      (1.2, 200.0, 0.8), (2.0, 290.0, 1.5), (2.8, 330.0, -0.8), (1.5, 350.0, 0.0)]
SHADOWED = {2, 3}


def cylindrical(rho, azimuth, z):
    a = np.radians(azimuth)
    return np.array([rho * np.cos(a), rho * np.sin(a), z], np.float32)


def wedge_case(dynamic_wall=False):
    meshes = [(*FACE_A, None, False), (*FACE_B, None, False), (*WALL, None, dynamic_wall)]
    return SceneCase(meshes)


def points(rows, module=jit):
    return module.Array3f(np.asarray(rows, np.float32).T)


def material(gain, valid=None, module=jit):
    m = mivo.DfrMaterial() if module is jit else mivo.DfrMaterialAD()
    gain = np.asarray(gain, np.float32)
    m.eta_r, m.sigma, m.mu_r = (module.Float(np.full(len(gain), v, np.float32)) for v in (3, 0, 1))
    m.gain = module.Float(gain)
    m.valid = module.Bool(np.ones(len(gain), bool) if valid is None else np.asarray(valid))
    return m


def path_options(max_paths, max_rx=0, **fields):
    o = mivo.DfrPathOptions()
    o.wavelength, o.k, o.max_paths, o.max_rx = WAVELENGTH, K, max_paths, max_rx
    return set_fields(o, **fields)


def keller_height(tx, rx):
    """Where a path from tx to rx over the z axis meets it by Keller's law: equal
    angles to the edge on both sides, found by unfolding the two legs into a plane."""
    rho_t, rho_r = np.hypot(tx[0], tx[1]), np.hypot(rx[0], rx[1])
    return tx[2] + (rx[2] - tx[2]) * rho_t / (rho_t + rho_r)


def wedge_states(centres, src, module=jit, half=0.5, **kw):
    """One state per centre: the edge segment of length 2 `half` around height
    `centre` on the wedge's edge, lit from `src`."""
    centres = np.asarray(centres, np.float32)
    return make_states(np.tile([0.0, 0.0, -2.0], (len(centres), 1)), (0.0, 0.0, 1.0),
                       centres + 2 - half, centres + 2 + half, src, src_power=1.5,
                       alpha=EXTERIOR, prims=WEDGE_PRIMS, module=module, **kw)


GAINS = [1.0, 0.8, 1.0, 0.6, 1.0, 1.0]


def keller_inputs(module):
    """The transmitter, the receivers, one state per receiver centred on its
    Keller point, and the material."""
    tx = cylindrical(*TX)
    rx = np.array([cylindrical(*r) for r in RX])
    centres = np.array([keller_height(tx, r) for r in rx])
    return tx, rx, wedge_states(centres, tx, module=module), material(GAINS, module=module)


# --- Reference -----------------------------------------------------------------------------

def reference_paths(case, n_tx, rx, states, m, options, active=None, native=True):
    """Every lane of an export in float64: valid, indices, delay, field and point,
    with the distance floors and path lengths of the chosen flavour."""
    s = ref.states_np(states)
    gain, valid = np.array(m.gain, np.float64), np.array(m.valid, bool)
    tris = ref.SceneTriangles(case.triangles.astype(np.float32), gain=gain, valid=valid)
    count = states.count if states.count >= 1 else len(s["edge_index"])
    per_pair = min(options.max_paths, count)
    n_rx = options.max_rx if 0 < options.max_rx < len(rx) else len(rx)
    lane = np.arange(n_tx * n_rx * per_pair)
    st, r, t = lane % per_pair, (lane // per_pair) % n_rx, lane // per_pair // n_rx
    d = s["edge_dir"][st].astype(np.float64)
    # The native programs floor the squared length: a zero direction stays zero.
    squared = np.sum(d * d, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        e = d / np.sqrt(np.maximum(squared, 1e-12) if native else squared)[:, None]
    p = s["edge_pos"][st] + e * (0.5 * (s["t_min"][st] + s["t_max"][st]))[:, None]
    src, x = s["src"][st].astype(np.float64), np.asarray(rx, np.float64)[r]
    with np.errstate(invalid="ignore"):
        live = np.all(np.isfinite(np.c_[src, p, x, s["src_power"][st]]), axis=1)
    if active is not None:
        live &= np.asarray(active)[st]
    none = -np.ones(len(lane), np.int64)
    vis, amb = np.zeros(len(lane), bool), np.zeros(len(lane), bool)
    if live.any():
        v1, a1 = tris.visible(src[live], p[live], none[live])
        v2, a2 = tris.visible(p[live], x[live], none[live])
        vis[live], amb[live] = v1 & v2, a1 | a2
    assert not amb.any(), "a leg passes too close to a triangle to decide"
    l1, l2 = np.linalg.norm(p - src, axis=1), np.linalg.norm(x - p, axis=1)
    floor = 1e-6 if native else 1e-5
    s1, s2 = np.maximum(l1, floor), np.maximum(l2, floor)
    g = tris.edge_gain(tris.edge_material(s["prim0"][st], s["prim1"][st])).astype(np.float64)
    w = np.minimum(np.maximum(s["alpha"][st], np.pi / 4) / (2 * np.pi), 2.0)
    length = np.maximum(s["t_max"][st] - s["t_min"][st], 0.0)
    c = options.wavelength / (4 * np.pi)
    with np.errstate(invalid="ignore", over="ignore"):
        power = c * c * length * g * s["src_power"][st] * w / (s1 ** 2 * s2 ** 2)
        ok = vis & (power > 0) & np.isfinite(power)
    distance = l1 + l2 if native else s1 + s2
    field = np.sqrt(np.where(ok, power, 0.0)) * np.exp(-1j * options.k * distance)
    return dict(valid=ok, tx=t, rx=r, state=st, edge=s["edge_index"][st],
                delay=distance / C0, field=field, p0=p)


def as_paths(result):
    """A DfrPaths or DfrPathsAD result as numpy arrays per slot."""
    f = lambda x: np.array(dr.detach(x), np.float64)
    return dict(count=int(np.array(result.count)[0]), valid=np.array(result.valid, bool),
                tx=np.array(result.tx_id), rx=np.array(result.rx_id), order=np.array(result.order),
                edge=np.array(result.edge0), edge1=np.array(result.edge1),
                edge2=np.array(result.edge2), delay=f(result.delay),
                field=f(result.field_x.real) + 1j * f(result.field_x.imag),
                zero=[f(result.field_y.real), f(result.field_y.imag), f(result.field_z.real),
                      f(result.field_z.imag), f(result.p1.x), f(result.p1.y), f(result.p1.z),
                      f(result.p2.x), f(result.p2.y), f(result.p2.z)],
                p0=np.c_[f(result.p0.x), f(result.p0.y), f(result.p0.z)])


def check_path_fields(got, want, slots, lanes):
    """The written fields of the result `slots` against the reference `lanes`."""
    np.testing.assert_array_equal(got["tx"][slots], want["tx"][lanes])
    np.testing.assert_array_equal(got["rx"][slots], want["rx"][lanes])
    np.testing.assert_array_equal(got["edge"][slots], want["edge"][lanes])
    assert np.all(got["order"][slots] == 1)
    assert np.all(got["edge1"][slots] == -1) and np.all(got["edge2"][slots] == -1)
    np.testing.assert_allclose(got["delay"][slots], want["delay"][lanes], rtol=1e-6)
    scale = np.abs(want["field"][lanes])
    assert np.all(np.abs(got["field"][slots] - want["field"][lanes]) <= 2e-4 * scale + 1e-12)
    np.testing.assert_allclose(got["p0"][slots], want["p0"][lanes], atol=2e-6)


def check_unwritten(got, slots):
    assert not got["valid"][slots].any()
    for name in ("tx", "rx", "edge", "edge1", "edge2"):
        assert np.all(got[name][slots] == -1), name
    assert np.all(got["order"][slots] == 0)
    assert not np.any(got["delay"][slots]) and not np.any(got["field"][slots])
    assert not np.any(got["p0"][slots])


def check_native(result, want):
    """Packed slots: every accepted path once, in any order, then unwritten slots."""
    got = as_paths(result)
    n = int(want["valid"].sum())
    assert result.capacity == len(want["valid"]) and got["count"] == n
    key = lambda d, i: (d["tx"][i], d["rx"][i], d["edge"][i])
    lanes = {key(want, i): i for i in np.flatnonzero(want["valid"])}
    slots = np.arange(n)
    assert sorted(key(got, i) for i in slots) == sorted(lanes)
    check_path_fields(got, want, slots, np.array([lanes[key(got, i)] for i in slots], int))
    assert got["valid"][:n].all()
    check_unwritten(got, np.arange(n, result.capacity))
    assert not np.any(got["zero"])


def check_differentiable(result, want):
    """Slot = lane: valid lanes written, the others unwritten."""
    got = as_paths(result)
    ok = want["valid"]
    assert result.capacity == len(ok) and got["count"] == int(ok.sum())
    np.testing.assert_array_equal(got["valid"], ok)
    check_path_fields(got, want, np.flatnonzero(ok), np.flatnonzero(ok))
    check_unwritten(got, np.flatnonzero(~ok))
    assert not np.any(got["zero"])


def run_both(case, tx, rx, states, m, options, active=True):
    """The native export, and the differentiable one on the same values."""
    native = case.scene.trace_dfr_paths(points(tx), points(rx), states, m, options, active)
    states_ad = mivo.DfrStatesAD()
    for name in ("count", "edge_index", "edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "n0",
                 "n1", "prim0", "prim1", "exterior_angle", "src", "src_power"):
        value = getattr(states, name)
        setattr(states_ad, name, value if name == "count" else type(getattr(states_ad, name))(value))
    m_ad = material(np.array(m.gain), np.array(m.valid), module=ad)
    diff = case.scene.trace_dfr_paths(points(tx, ad), points(rx, ad), states_ad, m_ad, options,
                                      ad.Bool(active))
    return native, diff


# --- Closed forms on the wedge -----------------------------------------------------------------

@pytest.mark.parametrize("dynamic_wall", [False, True])
def test_keller_paths_around_a_wedge(dynamic_wall):
    """One state per receiver, centred where Keller's law puts its diffraction
    point: the path over it has the unfolded length, and receivers behind the
    wall get no path over any state."""
    case = wedge_case(dynamic_wall)
    tx, rx, states, m = keller_inputs(jit)
    centres = [keller_height(tx, r) for r in rx]
    options = path_options(len(RX))
    native, diff = run_both(case, [tx], rx, states, m, options)
    assert type(native) is mivo.DfrPaths and type(diff) is mivo.DfrPathsAD
    want = reference_paths(case, 1, rx, states, m, options)
    check_native(native, want)
    check_differentiable(diff, reference_paths(case, 1, rx, states, m, options, native=False))
    visible_rx = set(want["rx"][want["valid"]])
    assert visible_rx == set(range(len(RX))) - SHADOWED
    # The two flavours agree path by path.
    a, b = as_paths(native), as_paths(diff)
    lanes = {(b["rx"][i], b["edge"][i]): i for i in np.flatnonzero(b["valid"])}
    slots = np.arange(a["count"])
    assert a["count"] == b["count"] and sorted(lanes) == sorted(zip(a["rx"][slots], a["edge"][slots]))
    order = [lanes[(a["rx"][i], a["edge"][i])] for i in slots]
    np.testing.assert_allclose(a["delay"][slots], b["delay"][order], rtol=1e-6)
    np.testing.assert_allclose(a["field"][slots], b["field"][order], rtol=1e-4)
    np.testing.assert_allclose(a["p0"][slots], b["p0"][order], atol=1e-6)

    got = as_paths(diff)
    keller = got["valid"] & (got["edge"] == got["rx"])
    assert set(got["rx"][keller]) == visible_rx
    for lane in np.flatnonzero(keller):
        r = got["rx"][lane]
        p = got["p0"][lane]
        # On the edge, at the height that equalises the angles to the edge.
        np.testing.assert_allclose(p, [0, 0, centres[r]], atol=2e-6)
        incoming, outgoing = p - tx, rx[r] - p
        assert abs(incoming[2] / np.linalg.norm(incoming)
                   - outgoing[2] / np.linalg.norm(outgoing)) < 2e-6
        # Unfolded, the two legs are one straight line.
        rho_t, rho_r = np.hypot(*tx[:2]), np.hypot(*rx[r][:2])
        distance = np.hypot(rho_t + rho_r, rx[r][2] - tx[2])
        np.testing.assert_allclose(got["delay"][lane] * C0, distance, rtol=2e-6)
        power = ((WAVELENGTH / (4 * np.pi)) ** 2 * 1.0 * GAINS[WEDGE_PRIMS[0]] * 1.5
                 * (EXTERIOR / (2 * np.pi)) / (np.sum(incoming ** 2) * np.sum(outgoing ** 2)))
        expected = np.sqrt(power) * np.exp(-1j * K * distance)
        assert abs(got["field"][lane] - expected) < 2e-4 * abs(expected)


# --- Edge cases against the reference, both flavours ----------------------------------------------

def mixed_states(module=jit):
    """States on the wedge's edge that exercise each rule of the export (indices
    in the comments); the material marks triangle 2 invalid and gives triangle 0
    a negative gain."""
    tx = cylindrical(*TX)
    src = np.tile(tx, (10, 1))
    src[5] = (-2.5, 0.0, 0.4)            # 5: source behind the wall
    src[6] = (np.nan, 0.0, 0.4)          # 6: not finite
    centre = np.float32(0.1)
    src[8] = (3e-6, -3e-6, centre)       # 8: source within 1e-5 of the point
    centres = np.full(10, centre)
    centres[1] = -0.6
    states = wedge_states(centres, src, module=module)
    direction = np.tile(np.float32([0, 0, 1]), (10, 1))
    direction[9] = 0                    # 9: no direction: a point at edge_pos natively,
    states.edge_dir = module.Array3f(direction.T)  # none in the differentiable form
    t_min, t_max = np.array(states.edge_t_min), np.array(states.edge_t_max)
    t_max[4] = t_min[4] - 0.2           # 4: empty segment
    states.edge_t_max = module.Float(t_max)
    prims = np.array([WEDGE_PRIMS] * 10)
    prims[1] = (-1, 3)                  # 1: the second face's gain
    prims[2] = (2, 9)                   # 2: neither face usable: gain 1
    prims[3] = (0, 1)                   # 3: a negative gain: no path
    states.prim0, states.prim1 = module.Int(prims[:, 0]), module.Int(prims[:, 1])
    active = np.ones(10, bool)
    active[7] = False                   # 7: inactive
    m = material([-0.5, 0.8, 1.0, 0.6, 1.0, 1.0], [True, True, False, True, True, True], module)
    return states, m, active


@pytest.mark.parametrize("dynamic_wall", [False, True])
@pytest.mark.parametrize("max_paths, max_rx", [(10, 0), (4, 3), (1, 20)])
def test_exports_match_the_reference(dynamic_wall, max_paths, max_rx):
    case = wedge_case(dynamic_wall)
    tx = [cylindrical(*TX), (9.0, 9.0, 9.0)]  # the positions only label paths
    rx = np.array([cylindrical(*r) for r in RX])
    states, m, active = mixed_states()
    options = path_options(max_paths, max_rx)
    native, diff = run_both(case, tx, rx, states, m, options, jit.Bool(active))
    want = reference_paths(case, 2, rx, states, m, options, active)
    check_native(native, want)
    check_differentiable(diff, reference_paths(case, 2, rx, states, m, options, active,
                                               native=False))
    ok = want["valid"]
    # Both transmitter indices carry the same paths.
    half = len(ok) // 2
    np.testing.assert_array_equal(ok[:half], ok[half:])
    # Of the mixed states, only 0, 1, 2, 8 and (native) 9 give paths.
    assert set(want["state"][ok]) == {0, 1, 2, 8, 9} & set(range(max_paths))
    # Lanes without a point or with a non-finite source pass no NaN to the gradients.
    receivers = points(rx, ad)
    dr.enable_grad(receivers)
    states_ad, m_ad, _ = mixed_states(ad)
    result = case.scene.trace_dfr_paths(points(tx, ad), receivers, states_ad, m_ad, options,
                                        ad.Bool(active))
    dr.backward(dr.sum(result.delay) + dr.sum(result.field_x.real))
    gradient = np.array(dr.grad(receivers))
    assert np.all(np.isfinite(gradient)) and np.any(gradient)


# --- Gradients ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("output", ["distance", "field.real", "field.imag"])
def test_gradients_match_central_differences(output):
    """Gradients of the delay and the field of every path with respect to the
    receivers, the transmitter (the states' source) and the material gains."""
    case = wedge_case()
    tx, rx, states, m = keller_inputs(ad)
    options = path_options(len(RX))
    weights = ad.Float(np.random.default_rng(5).uniform(0.5, 1.5, len(RX) ** 2).astype(np.float32))
    inputs = dict(rx=rx.astype(np.float64), src=np.array(states.src, np.float64).T,
                  gain=np.array(m.gain, np.float64))

    def objective(values, grad=False):
        arrays = dict(rx=points(values["rx"], ad), src=points(values["src"], ad),
                      gain=ad.Float(values["gain"].astype(np.float32)))
        if grad:
            dr.enable_grad(*arrays.values())
        states.src, m.gain = arrays["src"], arrays["gain"]
        result = case.scene.trace_dfr_paths(points([tx], ad), arrays["rx"], states, m, options)
        value = {"distance": result.delay * C0, "field.real": result.field_x.real,
                 "field.imag": result.field_x.imag}[output]
        return dr.sum(value * weights), arrays

    total, arrays = objective(inputs, grad=True)
    dr.backward(total)
    grads = {name: np.array(dr.grad(x), np.float64) for name, x in arrays.items()}
    grads["rx"], grads["src"] = grads["rx"].T, grads["src"].T

    eps = 1e-3
    for name, indices in (("rx", [(0, 2), (1, 0), (4, 1), (7, 2)]), ("src", [(0, 0), (5, 2)]),
                          ("gain", [(1,), (3,)])):
        for index in indices:
            shifted = []
            for step in (eps, -eps):
                values = {k: v.copy() for k, v in inputs.items()}
                values[name][index] += step
                shifted.append(float(objective(values)[0][0]))
            fd = (shifted[0] - shifted[1]) / (2 * eps)
            assert abs(grads[name][index] - fd) <= 1e-2 * np.abs(grads[name]).max(), (name, index)
    # Receivers behind the wall have no path and so no gradient.
    assert not grads["rx"][sorted(SHADOWED)].any()


# --- Lazy results -----------------------------------------------------------------------------------

def test_results_describe_the_scene_at_the_call():
    """Results read after a sync that moves the wall away, after a rebuild, after
    the scene is gone, and after a second backward pass still hold the paths of
    the scene as it was at the call."""
    tx, rx, states, m = keller_inputs(jit)
    options = path_options(len(RX))
    expected = reference_paths(wedge_case(), 1, rx, states, m, options, native=False)
    _, rx_ad, states_ad, m_ad = keller_inputs(ad)
    away = ad.Matrix4f(matrix(translation=(0, 0, 50)).astype(np.float32))

    def lazy_call(scene):
        # Inputs as unevaluated expressions.
        receivers = points(rx_ad, ad) * 1.0 + 0.0
        dr.enable_grad(receivers)
        native = scene.trace_dfr_paths(points([tx]), points(rx) * 1.0, states, m, options)
        diff = scene.trace_dfr_paths(points([tx], ad), receivers, states_ad, m_ad, options)
        return native, diff, receivers

    for change in ("sync", "rebuild", "delete"):
        case = wedge_case(dynamic_wall=True)
        native, diff, _ = lazy_call(case.scene)
        if change == "sync":
            case.scene.set_mesh_transform(2, away)
            case.scene.sync()
            moved = as_paths(case.scene.trace_dfr_paths(points([tx]), points(rx), states, m,
                                                        options))
            assert moved["count"] == len(RX) ** 2  # nothing in the way any more
        elif change == "rebuild":
            case.scene.add_mesh(mivo.Mesh(jit.Array3f(*WALL[0].T), jit.Array3i(*WALL[1].T)))
            case.scene.build()
        else:
            del case
            gc.collect()
        check_differentiable(diff, expected)
        check_native(native, reference_paths(wedge_case(), 1, rx, states, m, options))

    # Two backward passes through one result, then its values.
    _, diff, receivers = lazy_call(wedge_case().scene)
    for output in (diff.delay, diff.field_x.real):
        dr.backward(dr.sum(output))
        gradient = np.array(dr.grad(receivers))
        assert np.all(np.isfinite(gradient)) and np.any(gradient)
    check_differentiable(diff, expected)


# --- Checks, empty results and launches ----------------------------------------------------------

PREFIX = "Scene::trace_dfr_paths(): "


def path_args(module):
    tx, rx, _, _ = keller_inputs(module)
    states = wedge_states([0.0, 0.2, 0.4], tx, module=module)
    return dict(tx=points([tx], module), rx=points(rx, module), states=states,
                material=material([1.0] * 6, module=module), options=path_options(3),
                active=module.Bool(True))


def call(scene, a):
    return scene.trace_dfr_paths(a["tx"], a["rx"], a["states"], a["material"], a["options"],
                                 a["active"])


def path_steps(module):
    wide = lambda: module.Array3f(*(module.Float(np.zeros(65536, np.float32)),) * 3)
    return [
        (setter("options", wavelength=float("nan")), "wavelength must be positive."),
        (setter("options", max_order=2), "only max_order == 1 is supported."),
        (setter("options", max_paths=0), "max_paths must be positive."),
        (setter("options", strategy_mask=mivo.MIVO_DFR_KELLER),
         "first-order path export requires direct diffraction."),
        (setter("options", receiver_model=1), "only matched isotropic receivers are supported."),
        (setter("states", count=5), "invalid state count."),
        # Every component counts, not only x.
        (setter("states", src=module.Array3f([0, 0, 0], [0, 0], [0, 0, 0])),
         "state fields must cover state count."),
        (replace("rx", lambda: module.Array3f([0, 1, 2], [0], [0, 1, 2])),
         "invalid receiver count."),
        (setter("material", eta_r=module.Float()), "material payload must not be empty."),
        (setter("material", valid=module.Bool([True, True])),
         "material payload fields must have matching widths."),
        (replace("active", lambda: module.Bool([True, False])),
         "active width must be 1 or match state count."),
        # 65536 x 65536 x 3 slots would not fit the 32-bit counter.
        (lambda a: a.update(tx=wide(), rx=wide()), "requested path capacity exceeds int range."),
    ]


def test_checks_run_in_order(module):
    scene = wedge_case().scene
    run_sequence(lambda a: call(scene, a), lambda: path_args(module), path_steps(module), PREFIX)


def test_scene_checks_come_first(module):
    args = path_args(module)
    args["options"].max_paths = 0
    unbuilt = mivo.Scene()
    unbuilt.add_mesh(mivo.Mesh(jit.Array3f(*FACE_A[0].T), jit.Array3i(*FACE_A[1].T)))
    pending = wedge_case(dynamic_wall=True).scene
    pending.set_mesh_transform(2, ad.Matrix4f(matrix(0.1).astype(np.float32)))
    for scene, sentence in ((unbuilt, "scene is not built."),
                            (pending, "scene has pending updates. Call Scene::sync() first.")):
        with pytest.raises(RuntimeError) as e:
            call(scene, args)
        assert str(e.value) == PREFIX + sentence


def test_nothing_to_export_returns_the_empty_result(module):
    """No transmitter, no receiver or no states: capacity 0, count [0] and empty
    arrays, before the state, material and mask checks."""
    scene = wedge_case().scene
    no_states = mivo.DfrStates() if module is jit else mivo.DfrStatesAD()
    no_states.edge_index = module.Int()
    for name, value in (("tx", module.Array3f()), ("rx", module.Array3f()),
                        ("states", no_states)):
        a = path_args(module)
        a["material"], a["active"] = material([], module=module), module.Bool([True, False])
        a[name] = value
        result = call(scene, a)
        assert result.capacity == 0 and np.array(result.count).tolist() == [0]
        assert len(result.valid) == len(result.delay) == len(result.p0.x) == 0
        assert len(result.field_x.real) == len(result.edge2) == 0


def test_launches_per_call():
    """One launch on a split scene, the two staged passes on one structure, and
    none of its own in the differentiable flavour."""
    def launches(scene, module):
        mivo.native_launch_audit_clear()
        call(scene, path_args(module))
        return mivo.native_launch_audit()["accum_dfr"]["optix_launch"]

    assert launches(wedge_case(dynamic_wall=True).scene, jit) == 1
    assert launches(wedge_case().scene, jit) == 2
    assert launches(wedge_case().scene, ad) == 0
