"""Fields of exact reflection paths (trace_refl_epc_field): the ray and the
transmitter forms of the native field, the differentiable field, against the
reflected term of the two-ray model with Fresnel coefficients in numpy, their
agreement, gradients by central differences, optional outputs, argument
handling and errors."""
import gc

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from epc_util import (build_scene, field_of, ground, image_path, reflected_field, wall_x)
from geometry_util import central_difference, np3, v3

GROUND = ((0, 0, 0), (0, 0, 1))
TXS = np.array([[0.0, 0.0, 1.5], [-1.0, -2.0, 0.8]])  # both reflect on triangle 0
RXS = np.array([[2.5, 0.3, 1.0], [3.0, -1.0, 2.0]])
# (eta_r, sigma, mu_r, gain)
MATERIALS = {
    "lossless": (4.0, 0.0, 1.0, 1.0),
    "lossy": (5.0, 0.05, 1.0, 1.0),
    "magnetic, attenuated": (3.0, 0.01, 1.5, 0.7),
}


def field_options(module, n, planes, materials, polarization=(1, 0, 0), expected=None,
                  wavelength=0.5, **flags):
    """Options of the given flavour for n lanes through the same planes."""
    o = mivo.ReflEpcFieldOptions() if module is jit else mivo.ReflEpcFieldOptionsAD()
    o.slot_plane_point = v3([p for p, _ in planes] * n, module)
    o.slot_plane_normal = v3([q for _, q in planes] * n, module)
    for k, name in enumerate(("slot_eta_r", "slot_sigma", "slot_mu_r", "slot_gain")):
        setattr(o, name, module.Float([m[k] for m in materials] * n))
    o.tx_polarization = v3([polarization], module)
    o.wavelength = wavelength
    if expected is not None:
        o.expected_prim_ids = jit.Int(list(expected) * n)
    for name, value in flags.items():
        setattr(o, name, value)
    return o


def reference(txs, rxs, planes, materials, polarization, wavelength):
    fields, lengths = [], []
    for tx, rx in zip(txs, rxs):
        points, _ = image_path(tx, rx, planes)
        f, length = reflected_field(tx, points, [q for _, q in planes], rx, materials,
                                    np.asarray(polarization, np.float64), wavelength)
        fields.append(f)
        lengths.append(length)
    return np.array(fields), np.array(lengths)


@pytest.mark.parametrize("polarization", [(1, 0, 0), (0, 1, 0), (0.3, -0.4, 1.0)])
@pytest.mark.parametrize("material", MATERIALS)
def test_fields_match_the_two_ray_reflected_term(material, polarization):
    scene = build_scene([ground()])
    materials = [MATERIALS[material]]
    expected_field, lengths = reference(TXS, RXS, [GROUND], materials, polarization, 0.5)
    scale = np.abs(expected_field).max()

    # Ray form: the rays choose the ground, whose own normal is the plane
    # (the options' slot normals are not used for it).
    points = np.array([image_path(t, r, [GROUND])[0][0] for t, r in zip(TXS, RXS)])
    o = field_options(jit, 2, [((0, 0, 0), (1, 0, 0))], materials, polarization)
    ray = mivo.Ray(v3(TXS), v3(points - TXS))
    ray_form = scene.trace_refl_epc_field(ray, v3(RXS), 1, o)
    o = field_options(jit, 2, [GROUND], materials, polarization, expected=[0])
    tx_form = scene.trace_refl_epc_field(v3(TXS), v3(RXS), 1, o)
    oa = field_options(ad, 2, [GROUND], materials, polarization, expected=[0])
    diff = scene.trace_refl_epc_field(v3(TXS, ad), v3(RXS, ad), 1, oa)
    for r in (ray_form, tx_form, diff):
        np.testing.assert_array_equal(np.array(r.valid), [True, True])
        np.testing.assert_allclose(np.array(r.path_length), lengths, rtol=1e-6)
        np.testing.assert_allclose(field_of(r), expected_field, rtol=0, atol=2e-4 * scale)


def room_lanes(rng, n):
    """Transmitters and receivers between the walls x = 0 and x = 4."""
    return (np.c_[rng.uniform(0.5, 3.5, n), rng.uniform(-2, 2, n), rng.uniform(-2, 2, n)],
            np.c_[rng.uniform(0.5, 3.5, n), rng.uniform(-2, 2, n), rng.uniform(-2, 2, n)])


@pytest.mark.parametrize("planes, expected", [
    ([((0, 0, 0), (1, 0, 0)), ((4, 0, 0), (-1, 0, 0))], (0, 2)),
    ([((4, 0, 0), (1, 0, 0)), ((0, 0, 0), (1, 0, 0)), ((4, 0, 0), (1, 0, 0))], (2, 0, 2)),
])
def test_native_and_differentiable_fields_agree(planes, expected):
    scene = build_scene([wall_x(0), wall_x(4)])
    tx, rx = room_lanes(np.random.default_rng(3), 24)
    # Each lane's expected triangles are those that hold its reflection points.
    mb = len(planes)
    ids = []
    for t, r in zip(tx, rx):
        points, _ = image_path(t, r, planes)
        ids += [e + int(p[1] < p[2]) for e, p in zip(expected, points)]
    materials = [MATERIALS["lossy"], MATERIALS["magnetic, attenuated"], MATERIALS["lossless"]][:mb]
    flags = dict(return_geom=True, return_endpoints=True)
    o = field_options(jit, len(tx), planes, materials, (0.2, 1, 0.3), **flags)
    o.expected_prim_ids = jit.Int(ids)
    native = scene.trace_refl_epc_field(v3(tx), v3(rx), mb, o)
    oa = field_options(ad, len(tx), planes, materials, (0.2, 1, 0.3), **flags)
    oa.expected_prim_ids = jit.Int(ids)
    diff = scene.trace_refl_epc_field(v3(tx, ad), v3(rx, ad), mb, oa)

    assert np.all(np.array(native.valid))
    np.testing.assert_array_equal(np.array(diff.valid), np.array(native.valid))
    np.testing.assert_array_equal(np.array(diff.bounce_count), np.array(native.bounce_count))
    np.testing.assert_allclose(np.array(diff.path_length), np.array(native.path_length), rtol=1e-5)
    np.testing.assert_allclose(field_of(diff), field_of(native), atol=1e-6)
    for name in ("tx_pos", "first_hit", "last_hit", "hit_points", "normals"):
        np.testing.assert_allclose(np3(getattr(diff, name)), np3(getattr(native, name)),
                                   atol=1e-4, err_msg=name)
    np.testing.assert_array_equal(np.array(diff.resolved_prim_ids),
                                  np.array(native.resolved_prim_ids))
    np.testing.assert_array_equal(np.array(diff.surface_group_ids), -np.ones(mb * len(tx)))
    np.testing.assert_array_equal(np.array(native.surface_group_ids), -np.ones(mb * len(tx)))
    # The ray form finds the same paths from rays aimed at the first points.
    first = np3(native.first_hit)
    ray_form = scene.trace_refl_epc_field(mivo.Ray(v3(tx), v3(first - tx)), v3(rx), mb, o)
    np.testing.assert_allclose(field_of(ray_form), field_of(native), atol=1e-6)


def test_lanes_without_paths_and_degenerate_slots():
    scene = build_scene([ground()])
    tx = np.array([[0, 0, 1.0]] * 6)
    rx = np.array([[1, 0, 1.0], [1, 0, 1.0], [1, 0, 1.0], [1, 0, -2.0], [1, 0, -1.0], [1, 0, 1.0]])
    normals = [(0, 0, 1), (0, 0, 0), (0, 0, -1), (0, 0, 1), (0, 0, 1), (0, 0, 1)]
    gains = [0.0, 1.0, 1.0, 1.0, 1.0, 1.0]
    expected = [0, 0, 0, 0, 0, -1]

    def options(module):
        o = field_options(module, 6, [GROUND], [MATERIALS["lossless"]], expected=[0], **{
            "return_endpoints": True})
        o.slot_plane_normal = v3(normals, module)
        o.slot_gain = module.Float(gains)
        o.expected_prim_ids = jit.Int(expected)
        return o

    native = scene.trace_refl_epc_field(v3(tx), v3(rx), 1, options(jit))
    diff = scene.trace_refl_epc_field(v3(tx, ad), v3(rx, ad), 1, options(ad))
    # Gain 0: a valid path without field. A zero normal fails the native lane
    # and is (0, 0, 1) in the differentiable one; a flipped normal changes
    # nothing; a receiver behind the plane or on its level has no path; an
    # expected id of -1 disables the lane.
    np.testing.assert_array_equal(np.array(native.valid), [True, False, True, False, False, False])
    np.testing.assert_array_equal(np.array(native.bounce_count), [1, 0, 1, 1, 1, 0])
    np.testing.assert_array_equal(np.array(diff.valid), [True, True, True, False, False, False])
    np.testing.assert_array_equal(np.array(diff.bounce_count), [1, 1, 1, 0, 0, 0])
    for r in (native, diff):
        assert np.all(field_of(r)[0] == 0)
        assert r.path_length[0] == pytest.approx(2 * np.sqrt(1.25), rel=1e-6)
        np.testing.assert_allclose(np3(r.first_hit)[0], (0.5, 0, 0), atol=1e-6)
        assert np.all(np.isinf(np.array(r.path_length)[3:]))
        assert np.all(field_of(r)[3:] == 0)
        np.testing.assert_allclose(np3(r.tx_pos), tx)
    np.testing.assert_allclose(field_of(diff)[1], field_of(native)[2], atol=1e-7)
    np.testing.assert_array_equal(np3(native.first_hit)[1], (0, 0, 0))


def test_polarization_magnitude_and_fallback():
    scene = build_scene([ground()])
    tx, rx = TXS[:1], RXS[:1]
    leg = image_path(tx[0], rx[0], [GROUND])[0][0] - tx[0]
    m = [MATERIALS["lossy"]]
    for module in (jit, ad):
        def run(polarization):
            o = field_options(module, 1, [GROUND], m, polarization, expected=[0])
            return field_of(scene.trace_refl_epc_field(v3(tx, module), v3(rx, module), 1, o))
        np.testing.assert_allclose(run((2, 0, 0)), run((1, 0, 0)), rtol=1e-6)
        parallel = run(tuple(leg))
        assert np.all(np.isfinite(parallel)) and np.abs(parallel).max() > 0
    # The fallbacks: the transverse part of (0, 0, 1) natively, of (1, 0, 0)
    # in the differentiable field.
    o = field_options(jit, 1, [GROUND], m, tuple(leg), expected=[0])
    native = field_of(scene.trace_refl_epc_field(v3(tx), v3(rx), 1, o))
    expected, _ = reference(tx, rx, [GROUND], m, np.array([0.0, 0.0, 1.0]), 0.5)
    np.testing.assert_allclose(native, expected, atol=2e-4 * np.abs(expected).max())
    oa = field_options(ad, 1, [GROUND], m, tuple(leg), expected=[0])
    diff = field_of(scene.trace_refl_epc_field(v3(tx, ad), v3(rx, ad), 1, oa))
    expected, _ = reference(tx, rx, [GROUND], m, np.array([1.0, 0.0, 0.0]), 0.5)
    np.testing.assert_allclose(diff, expected, atol=2e-4 * np.abs(expected).max())


def test_large_phases_keep_single_precision():
    scene = build_scene([ground()])
    wavelength = 1e-5
    o = field_options(jit, 1, [GROUND], [MATERIALS["lossless"]], (0, 1, 0), expected=[0],
                      wavelength=wavelength)
    r = scene.trace_refl_epc_field(v3(TXS[:1]), v3(RXS[:1]), 1, o)
    length = np.float32(r.path_length[0])
    k = np.float32(2 * np.float32(np.pi)) / np.float32(wavelength)
    phase = np.float64(np.float32(k * length))
    assert phase > 1e6
    # TE polarisation on a lossless ground: a real negative coefficient.
    e = field_of(r)[0, 1]
    np.testing.assert_allclose(e / abs(e), -np.exp(-1j * phase), atol=2e-6)


def test_optional_outputs(module):
    scene = build_scene([ground()])
    def run(**flags):
        o = field_options(module, 2, [GROUND], [MATERIALS["lossless"]], expected=[0], **flags)
        return scene.trace_refl_epc_field(v3(TXS, module), v3(RXS, module), 1, o)
    plain = run(return_hit_points=True)
    for name in ("tx_pos", "first_hit", "last_hit", "hit_points", "normals",
                 "resolved_prim_ids", "surface_group_ids"):
        assert dr.width(getattr(plain, name)) == 0, name
    some = run(return_geom=True, return_normals=False, return_resolved_prim_ids=False)
    assert dr.width(some.hit_points) == 2 and dr.width(some.normals) == 0
    assert dr.width(some.resolved_prim_ids) == 0
    np.testing.assert_array_equal(np.array(some.surface_group_ids), [-1, -1])
    assert type(some.surface_group_ids) is module.Int


def test_empty_and_inactive_batches():
    scene = build_scene([ground()])
    for module in (jit, ad):
        o = field_options(module, 1, [GROUND], [MATERIALS["lossless"]], expected=[0],
                          return_geom=True, return_endpoints=True)
        empty = scene.trace_refl_epc_field(module.Array3f(), module.Array3f(), 3, o)
        assert (empty.ray_count, empty.max_bounces, dr.width(empty.valid)) == (0, 3, 0)
        assert dr.width(empty.hit_points) == 0
        nan = v3([(np.nan, 0, 1)], module)
        r = scene.trace_refl_epc_field(nan, v3(RXS[:1], module), 1, o)
        assert not r.valid[0] and r.bounce_count[0] == 0 and np.isinf(r.path_length[0])
        assert np.all(field_of(r) == 0)
        r = scene.trace_refl_epc_field(v3(TXS[:1], module), v3(RXS[:1], module), 1, o,
                                       module.Bool(False))
        assert not r.valid[0]
        np.testing.assert_array_equal(np3(r.tx_pos), TXS[:1])
    empty = scene.trace_refl_epc_field(mivo.Ray(jit.Array3f(), jit.Array3f()), jit.Array3f(), 1,
                                       mivo.ReflEpcFieldOptions())
    assert empty.ray_count == 0


# --- Gradients -----------------------------------------------------------------------------

WEIGHTS = np.array([0.7, -1.1, 0.4, 0.9, -0.3, 1.3])


def objective(r):
    return sum(float(w) * getattr(r, f"field_{c}_{p}")
               for w, (c, p) in zip(WEIGHTS, [(c, p) for c in "xyz" for p in ("re", "im")]))


def test_gradients_match_central_differences():
    """Gradients to the transmitters, the shared receiver, the permittivity
    and the ground's vertices (through the plane of the reflecting triangle)
    against central differences of the native field. A third lane without a
    path shares the receiver and must not disturb its gradient."""
    vertices, faces = ground(extent=6.0)
    vertices = vertices.astype(np.float64)
    vertices[:, 2] += [0.05, -0.03, 0.02, 0.0]
    tx, rx = np.r_[TXS, [[0.5, 0.5, 1.0]]], RXS[:1]
    expected = [0, 0, -1]
    material = [MATERIALS["lossy"]]

    def triangle_plane(v):
        a, b, c = v[faces[0]]
        return a, np.cross(b - a, c - a)

    def native(v=vertices, tx=tx, rx=rx, eta=material[0][0]):
        scene = build_scene([(v.astype(np.float32), faces)])
        point, normal = triangle_plane(v)
        o = field_options(jit, 3, [(point, normal)], [(eta, *material[0][1:])], (0.3, 1, 0),
                          wavelength=2.0)
        o.expected_prim_ids = jit.Int(expected)
        r = scene.trace_refl_epc_field(v3(tx), v3(rx), 1, o)
        np.testing.assert_array_equal(np.array(r.valid), [True, True, False])
        return np.sum(np.array(objective(r), np.float64))

    v_ad, tx_ad, rx_ad = v3(vertices, ad), v3(tx, ad), v3(rx, ad)
    eta = ad.Float(material[0][0])
    dr.enable_grad(v_ad, tx_ad, rx_ad, eta)
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v_ad, jit.Array3i(faces.T)))
    scene.build()
    world = scene.global_geometry()
    corners = [dr.gather(ad.Array3f, world.vertices, world.faces[k][0]) for k in range(3)]
    o = field_options(ad, 3, [GROUND], [material[0]], (0.3, 1, 0), wavelength=2.0)
    o.expected_prim_ids = jit.Int(expected)
    every_lane = ad.UInt(0, 0, 0)
    o.slot_plane_point = dr.gather(ad.Array3f, corners[0], every_lane)
    o.slot_plane_normal = dr.gather(ad.Array3f, dr.cross(corners[1] - corners[0],
                                                         corners[2] - corners[0]), every_lane)
    o.slot_eta_r = dr.gather(ad.Float, eta, every_lane)
    dr.backward(dr.sum(objective(scene.trace_refl_epc_field(tx_ad, rx_ad, 1, o))))

    def check(grad, fd, what):
        assert np.isclose(grad, fd, rtol=3e-2, atol=1e-5), (what, grad, fd)

    assert np.all(np3(dr.grad(tx_ad))[2] == 0)
    for index in np.ndindex(2, 3):
        check(np3(dr.grad(tx_ad))[index], central_difference(lambda x: native(tx=x), tx, index),
              ("tx", index))
    for k in range(3):
        check(np3(dr.grad(rx_ad))[0, k],
              central_difference(lambda x: native(rx=x), rx, (0, k)), ("rx", k))
    check(dr.grad(eta)[0], central_difference(lambda x: native(eta=x[0]),
                                              np.array([material[0][0]]), 0, eps=1e-2), "eta")
    grad_v = np3(dr.grad(v_ad))
    for index in [(0, 2), (1, 2), (2, 2), (2, 0), (3, 2)]:
        check(grad_v[index], central_difference(lambda x: native(v=x), vertices, index),
              ("vertex", index))


def test_differentiable_results_survive_scene_deletion_and_repeated_backward():
    scene = build_scene([ground()])
    tx = v3(TXS, ad)
    dr.enable_grad(tx)
    o = field_options(ad, 2, [GROUND], [MATERIALS["lossy"]], expected=[0])
    r = scene.trace_refl_epc_field(tx, v3(RXS, ad), 1, o)
    loss = dr.sum(objective(r))
    del scene
    gc.collect()
    # Keep the graph's edges for a second pass.
    dr.backward(loss, flags=dr.ADFlag.ClearVertices)
    once = np3(dr.grad(tx))
    dr.backward(loss, flags=dr.ADFlag.ClearVertices)
    np.testing.assert_allclose(np3(dr.grad(tx)), 2 * once, rtol=1e-6)
    expected, lengths = reference(TXS, RXS, [GROUND], [MATERIALS["lossy"]], (1, 0, 0), 0.5)
    np.testing.assert_allclose(field_of(r), expected, atol=2e-4 * np.abs(expected).max())


def test_converted_options_carry_no_gradients():
    scene = build_scene([ground()])
    o = field_options(jit, 1, [GROUND], [MATERIALS["lossy"]], expected=[0])
    tx = v3(TXS[:1], ad)
    dr.enable_grad(tx)
    r = scene.trace_refl_epc_field(tx, v3(RXS[:1]), 1, o)
    assert isinstance(r, mivo.ReflEpcFieldAD)
    dr.backward(objective(r))
    assert np.abs(np3(dr.grad(tx))).max() > 0
    assert isinstance(o.slot_eta_r, jit.Float)  # the caller's options are unchanged


# --- Python argument handling ----------------------------------------------------------------

def test_flavour_dispatch():
    scene = build_scene([ground()])
    o, oa = (field_options(m, 1, [GROUND], [MATERIALS["lossless"]], expected=[0]) for m in (jit, ad))
    ray = mivo.Ray(v3(TXS[:1]), v3([(1, 0, -1)]))
    ray_ad = mivo.RayAD(v3(TXS[:1], ad), v3([(1, 0, -1)], ad))
    rx, rx_ad = v3(RXS[:1]), v3(RXS[:1], ad)
    assert type(scene.trace_refl_epc_field(ray, rx, 1, o)) is mivo.ReflEpcField
    assert type(scene.trace_refl_epc_field(v3(TXS[:1]), rx, 1, o)) is mivo.ReflEpcField
    # Differentiable options with only detached arrays match no overload.
    with pytest.raises(TypeError):
        scene.trace_refl_epc_field(v3(TXS[:1]), rx, 1, oa)
    # A differentiable mask alone chooses the differentiable transmitter form.
    r = scene.trace_refl_epc_field(v3(TXS[:1]), rx, 1, o, ad.Bool(True))
    assert type(r) is mivo.ReflEpcFieldAD and r.valid[0]
    refusal = ("Scene::trace_refl_epc_field(): native EPC field is a non-AD native fast path. "
               "Pass a non-AD Ray and detached receiver positions.")
    for options in (o, oa):
        with pytest.raises(RuntimeError) as e:
            scene.trace_refl_epc_field(ray_ad, rx_ad, 1, options)
        assert str(e.value) == refusal
    empty = scene.trace_refl_epc_field(mivo.RayAD(ad.Array3f(), ad.Array3f()), rx_ad, 1, oa)
    assert type(empty) is mivo.ReflEpcFieldAD and empty.ray_count == 0
    # A detached ray with a differentiable receiver selects the transmitter
    # form and then fails to convert.
    with pytest.raises(TypeError, match=r"cannot convert argument 'source' \(mivo.Ray\)"):
        scene.trace_refl_epc_field(ray, rx_ad, 1, o)


# --- Errors --------------------------------------------------------------------------------

def test_scalar_errors_come_first():
    prefix = "Scene::trace_refl_epc_field(): "
    unbuilt = mivo.Scene()
    unbuilt.add_mesh(mivo.Mesh(v3(ground()[0]), jit.Array3i(ground()[1].T)))
    with pytest.raises(RuntimeError) as e:
        unbuilt.trace_refl_epc_field(v3(TXS), v3(RXS), 1, mivo.ReflEpcFieldOptions())
    assert str(e.value) == prefix + "scene is not built."
    scene = build_scene([ground()], dynamic=(0,))
    for module in (jit, ad):
        o = field_options(module, 1, [GROUND], [MATERIALS["lossless"]], expected=[0])
        tx, rx = module.Array3f(), module.Array3f()
        for mb, omega, wavelength, text in ((0, 1.0, 1.0, "max_bounces must be positive."),
                                            (9, 1.0, 1.0, "max_bounces exceeds the native EPC limit."),
                                            (1, 0.0, 0.0, "omega must be positive."),
                                            (1, np.nan, 1.0, "omega must be positive."),
                                            (1, 1.0, -1.0, "wavelength must be positive.")):
            o.omega, o.wavelength = omega, wavelength
            with pytest.raises(RuntimeError) as e:
                scene.trace_refl_epc_field(tx, rx, mb, o)
            assert str(e.value) == prefix + text
        o.omega, o.wavelength = 1.0, 1.0
        assert scene.trace_refl_epc_field(tx, rx, 8, o).max_bounces == 8
    scene.update_mesh_vertices(0, v3(ground()[0], ad))
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc_field(v3(TXS), v3(RXS), 1, mivo.ReflEpcFieldOptions())
    assert str(e.value) == prefix + "scene has pending updates. Call Scene::sync() first."


@pytest.mark.parametrize("field, value, receivers, message", [
    (None, None, 3, "receiver width must be 1 or match transmitter count."),
    ("expected_prim_ids", jit.Int(0), 1, "expected_prim_ids width must be n_rays * max_bounces."),
    ("slot_plane_point", (0, 0, 0), 1, "slot_plane_point width must be n_rays * max_bounces."),
    ("slot_plane_normal", (0, 0, 1), 1, "slot_plane_normal width must be n_rays * max_bounces."),
    ("slot_eta_r", 4.0, 1, "slot_eta_r width must be n_rays * max_bounces."),
    ("slot_mu_r", 1.0, 1, "slot_mu_r width must be n_rays * max_bounces."),
    ("slot_sigma", 0.0, 1, "slot_sigma width must be n_rays * max_bounces."),
    ("slot_gain", 1.0, 1, "slot_gain width must be n_rays * max_bounces."),
    ("tx_polarization", [(1, 0, 0)] * 3, 1,
     "tx_polarization width must be 1 or match transmitter count."),
    ("tx_position", None, 1, "tx_position components must have matching widths."),
])
def test_transmitter_form_width_errors(module, field, value, receivers, message):
    scene = build_scene([ground()])
    o = field_options(module, 2, [GROUND], [MATERIALS["lossless"]], expected=[0])
    tx = v3(TXS, module)
    if field == "tx_polarization":
        value = v3(value, module)
    if field == "tx_position":
        tx = module.Array3f(tx.x, module.Float(0, 0, 0), tx.z)
    elif field is not None:
        setattr(o, field, value)
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc_field(tx, v3([RXS[0]] * receivers, module), 1, o)
    assert str(e.value) == "Scene::trace_refl_epc_field(): " + message


@pytest.mark.parametrize("fields, message", [
    (dict(visibility_ignore_mode="x"),
     "Invalid ReflEpcOptions.visibility_ignore_mode. Expected one of: 'primitive', 'surface_group'."),
    (dict(final_ignore_group_ids=jit.Int(0, 0, 0)),
     "Scene::trace_refl_epc_field(): final_ignore_group_ids width must be 1 or match transmitter count."),
    (dict(surface_group_id=jit.Int(0)),
     "Scene::trace_refl_epc_field(): surface_group_id width must match triangle count."),
    (dict(surface_group_id=jit.Int(0, 0)),
     "Scene::trace_refl_epc_field(): surface_group_size must be non-empty when surface groups are provided."),
    (dict(surface_group_id=jit.Int(0, 0), surface_group_size=jit.Int(2)),
     "Scene::trace_refl_epc_field(): surface_max_group_size must be positive when surface groups "
     "are provided."),
    (dict(surface_max_group_size=1, surface_group_id=jit.Int(0, 0), surface_group_size=jit.Int(2)),
     "Scene::trace_refl_epc_field(): surface_group_members must contain surface_group_size * "
     "surface_max_group_size entries."),
    (dict(visibility_ignore_mode="group"),
     "Scene::trace_refl_epc_field(): visibility_ignore_mode='surface_group' requires surface group tables."),
    (dict(final_ignore_group_ids=jit.Int(0)),
     "Scene::trace_refl_epc_field(): final_ignore_group_ids require visibility_ignore_mode='surface_group'."),
])
def test_transmitter_form_path_option_errors(fields, message):
    scene = build_scene([ground()])
    o = field_options(jit, 2, [GROUND], [MATERIALS["lossless"]], expected=[0])
    for name, value in fields.items():
        setattr(o, name, value)
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc_field(v3(TXS), v3(RXS), 1, o)
    assert str(e.value) == message
    # The differentiable field reads none of these options.
    oa = field_options(ad, 2, [GROUND], [MATERIALS["lossless"]], expected=[0])
    for name, value in fields.items():
        setattr(oa, name, value)
    assert np.all(np.array(scene.trace_refl_epc_field(v3(TXS, ad), v3(RXS, ad), 1, oa).valid))


def test_ray_form_errors():
    scene = build_scene([ground()])
    ray = mivo.Ray(v3(TXS), v3([(1, 0, -1)] * 2))
    o = field_options(jit, 2, [GROUND], [MATERIALS["lossless"]])
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc_field(ray, v3([RXS[0]] * 3), 1, o)
    assert str(e.value) == "Scene::trace_refl_epc_field(): receiver width must be 1 or match ray count."
    o.tx_polarization = v3([(1, 0, 0)] * 3)
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc_field(ray, v3(RXS), 1, o)
    assert str(e.value) == ("Scene::trace_refl_epc_field(): tx_polarization width must be 1 or "
                            "match ray count.")
    o = field_options(jit, 2, [GROUND], [MATERIALS["lossless"]])
    o.expected_prim_ids = jit.Int(0)
    with pytest.raises(RuntimeError) as e:
        scene.trace_refl_epc_field(ray, v3(RXS), 1, o)
    assert str(e.value) == ("Scene::trace_refl_epc(): expected_prim_ids width must be "
                            "n_rays * max_bounces.")
