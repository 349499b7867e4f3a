"""The Python face shared by every class: flags that combine, keyword
arguments, the (3, N) layout of points, and a docstring on every public name."""
import enum
import functools
import operator

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import TRIANGLE, assert_ulps, i3, np3, v3

LAYOUT = "Expected a (3, N) array of points or vectors (rows x, y and z)."
BITS = [mivo.RayFlags.Geometric, mivo.RayFlags.ShadingN, mivo.RayFlags.UV]


@pytest.fixture(scope="module")
def textured_triangle():
    """The unit right triangle in z = 0 with texture coordinates equal to x, y."""
    scene = mivo.Scene()
    uv = jit.Array2f(TRIANGLE[0][:, 0], TRIANGLE[0][:, 1])
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1]), uv))
    scene.build()
    return scene


def type_error(call, scene):
    """The text of the TypeError that `call(scene)` raises."""
    with pytest.raises(TypeError) as e:
        call(scene)
    return str(e.value)


def hit_of(scene, flags):
    ray = mivo.Ray(o=v3([[0.25, 0.5, 1]]), d=v3([[0, 0, -1]]))
    return scene.intersect(ray, flags=flags)


@pytest.mark.parametrize("bits", range(8))
def test_flag_combinations_and_ints_select_the_outputs(textured_triangle, bits):
    combined = functools.reduce(operator.or_, [b for b in BITS if bits & b], mivo.RayFlags.Empty)
    assert type(combined) is mivo.RayFlags and int(combined) == bits
    for flags in (combined, bits):
        hit = hit_of(textured_triangle, flags)
        # An output left out is exactly zero (scale 0).
        assert_ulps(np3(hit.geo_n), [[0, 0, 1]] if bits & 1 else [[0, 0, 0]])
        assert_ulps(np3(hit.n), [[0, 0, 1]] if bits & 2 else [[0, 0, 0]])
        np.testing.assert_allclose(np.array(hit.uv).T, [[0.25, 0.5]] if bits & 4 else [[0, 0]],
                                   atol=1e-6)
        assert_ulps(np.array(hit.t), [1.0])


@pytest.mark.parametrize("flags", [8, 15, -1, 2**40, 1.0, "UV", mivo.RayFlags(8),
                                   mivo.RayFlags.UV | mivo.RayFlags(8)])
def test_flags_outside_the_three_bits_are_refused(textured_triangle, flags):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        hit_of(textured_triangle, flags)


def test_empty_is_the_none_member():
    flags = mivo.RayFlags
    assert flags.Empty is flags["None"] is flags(0)
    assert [m.name for m in flags] == ["None", "Geometric", "ShadingN", "UV", "All"]
    assert repr(flags.Geometric | flags.UV) == "RayFlags.Geometric|UV"
    assert str(flags.Empty) == "RayFlags.None"


@pytest.mark.parametrize("cls, module", [(mivo.Ray, jit), (mivo.RayAD, ad)])
@pytest.mark.parametrize("tmax, hit", [(1.4, False), (1.6, True), (None, True)])
def test_tmax_in_the_constructor_is_in_units_of_the_direction(textured_triangle, cls, module,
                                                              tmax, hit):
    # The plane is 3 away along a direction of length 2: the hit is at t = 1.5.
    o, d = module.Array3f(0.25, 0.25, 3), module.Array3f(0, 0, -2)
    rays = [cls(o, d, tmax), cls(o=o, d=d, tmax=tmax)] if tmax else [cls(o, d), cls(d=d, o=o)]
    for ray in rays:
        result = textured_triangle.intersect(ray=ray, active=True, flags=mivo.RayFlags.Empty)
        assert_ulps(np.array(result.t), [1.5] if hit else [np.inf])
        assert np.array(ray.tmax).tolist() == [np.float32(tmax) if tmax else np.inf]


def test_keyword_calls_across_the_scene(textured_triangle):
    ray = mivo.Ray(o=v3([[0.25, 0.25, 1]]), d=v3([[0, 0, -1]]))
    assert np.array(textured_triangle.shadow_test(ray=ray, active=True)).tolist() == [True]
    seen = textured_triangle.visible(start=v3([[0.2, 0.2, 1]]), end=v3([[0.2, 0.2, -1]]))
    assert np.array(seen.visible).tolist() == [False]
    near = textured_triangle.nearest_edge(point=v3([[0.5, -1, 0]]), active=True)
    assert_ulps(np.array(near.distance), [1.0])


FLAT = jit.Float(0.0, 1.0, 0.0)


def flat_calls(scene):
    """Every kind of place a (3, N) array is expected, given a 1-D Float."""
    return {
        "Mesh": lambda: mivo.Mesh(FLAT, i3(TRIANGLE[1])),
        "MeshAD": lambda: mivo.Mesh(ad.Float(FLAT), i3(TRIANGLE[1])),
        "Ray": lambda: mivo.Ray(FLAT, v3([[0, 0, 1]])),
        "RayAD": lambda: mivo.RayAD(v3([[0, 0, 1]], ad), ad.Float(FLAT)),
        "Ray.o": lambda: setattr(mivo.Ray(), "o", FLAT),
        "SurfelGeometry": lambda: mivo.SurfelGeometry(FLAT, FLAT, FLAT),
        "visible": lambda: scene.visible(v3([[0, 0, 1]]), FLAT),
        "update_mesh_vertices": lambda: scene.update_mesh_vertices(0, FLAT),
    }


@pytest.mark.parametrize("where", ["Mesh", "MeshAD", "Ray", "RayAD", "Ray.o", "SurfelGeometry",
                                   "visible", "update_mesh_vertices"])
def test_a_flat_array_is_not_broadcast_into_points(textured_triangle, where):
    before = np.array(textured_triangle.global_geometry().vertices)
    with pytest.raises(TypeError):
        flat_calls(textured_triangle)[where]()
    np.testing.assert_array_equal(np.array(textured_triangle.global_geometry().vertices), before)


@pytest.mark.parametrize("call, message", [
    (lambda s: mivo.Mesh(jit.Float(TRIANGLE[0].ravel()), i3(TRIANGLE[1])),
     f"Mesh(): argument 'v' is a 1-D drjit.llvm.Float. {LAYOUT}"),
    (lambda s: mivo.Mesh(np.zeros((4, 3), np.float32), i3(TRIANGLE[1])),
     f"Mesh(): argument 'v' has shape (4, 3): pass v.T. {LAYOUT}"),
    (lambda s: s.visible(v3([[0, 0, 1]]), FLAT),
     f"Scene.visible(): cannot convert argument 'end' (drjit.llvm.Float) to "
     f"drjit.llvm.Array3f. {LAYOUT}"),
    (lambda s: s.accumulate_reflections(mivo.Ray(), np.zeros((2, 3)), mivo.AccumGrid(),
                                        mivo.Material(), 1),
     f"Scene.accumulate_reflections(): argument 'tx_position' has shape (2, 3): pass "
     f"tx_position.T. {LAYOUT}"),
])
def test_layout_errors_name_the_expected_layout(textured_triangle, call, message):
    assert type_error(call, textured_triangle) == message


def test_points_in_the_expected_layout_are_taken():
    mesh = mivo.Mesh(TRIANGLE[0].T.copy(), i3(TRIANGLE[1]))
    np.testing.assert_array_equal(np3(mesh.vertex_positions), TRIANGLE[0])


def public_names():
    """(qualified name, object) of every public class, method, property,
    enumeration member and function of the module."""
    for name, value in vars(mivo).items():
        if name.startswith("_") or not callable(value):
            continue
        yield name, value
        if not isinstance(value, type):
            continue
        if issubclass(value, enum.Enum):
            yield from ((f"{name}.{m}", member) for m, member in value.__members__.items())
            continue
        for attr, member in vars(value).items():
            if attr == "__init__" and hasattr(member, "__nb_signature__") or \
                    not attr.startswith("_"):
                yield f"{name}.{attr}", member


def has_prose(value):
    """Whether `value` has a docstring beyond the signatures that the binding
    library writes for every function (each overload of a function counts)."""
    function = value.fget if isinstance(value, property) else getattr(value, "__func__", value)
    signatures = getattr(function, "__nb_signature__", None)
    if signatures is None:
        return bool((value.__doc__ or "").strip())
    return all((doc or "").strip() for _, doc, *_ in signatures)


def test_every_public_name_has_a_docstring():
    missing = [name for name, value in public_names() if not has_prose(value)]
    assert missing == []


def test_no_method_takes_positional_only_arguments():
    positional = []
    for name, value in public_names():
        for signature in getattr(getattr(value, "__func__", value), "__nb_signature__", []):
            if "/" in signature[0] or "arg0" in signature[0]:
                positional.append(f"{name}: {signature[0]}")
    assert positional == []


# --- Differentiable arrays given to detached records and queries ---------------------------

def tracked(value):
    """`value` (a differentiable array) with gradients enabled."""
    dr.enable_grad(value)
    return value


G3 = lambda: tracked(ad.Array3f(0.25, 0.25, 1))  # noqa: E731
DOWN = jit.Array3f(0, 0, -1)
TRACKED = "with gradients enabled, which would be detached here: use"
FLAVOUR = "the differentiable flavour (drjit.llvm.ad arrays and AD records throughout)."


@pytest.mark.parametrize("call, message", [
    (lambda s: mivo.Ray(G3(), DOWN),
     f"Ray(): argument 'o' is a drjit.llvm.ad.Array3f {TRACKED} mivo.RayAD."),
    (lambda s: mivo.Ray(o=DOWN, d=G3()),
     f"Ray(): argument 'd' is a drjit.llvm.ad.Array3f {TRACKED} mivo.RayAD."),
    (lambda s: mivo.Ray(DOWN, DOWN, tracked(ad.Float(2))),
     f"Ray(): argument 'tmax' is a drjit.llvm.ad.Float {TRACKED} mivo.RayAD."),
    (lambda s: setattr(mivo.Ray(), "o", G3()),
     f"Ray.o: the value is a drjit.llvm.ad.Array3f {TRACKED} mivo.RayAD."),
    (lambda s: setattr(mivo.Material(), "eta_r", tracked(ad.Float(2))),
     f"Material.eta_r: the value is a drjit.llvm.ad.Float {TRACKED} mivo.MaterialAD."),
    (lambda s: setattr(mivo.DfrMaterial(), "sigma", tracked(ad.Float(2))),
     f"DfrMaterial.sigma: the value is a drjit.llvm.ad.Float {TRACKED} mivo.DfrMaterialAD."),
    (lambda s: setattr(mivo.ReflEpcFieldOptions(), "slot_plane_point", G3()),
     f"ReflEpcFieldOptions.slot_plane_point: the value is a drjit.llvm.ad.Array3f {TRACKED} "
     "mivo.ReflEpcFieldOptionsAD."),
    (lambda s: s.visible(DOWN, G3()),
     f"Scene.visible(): argument 'end' is a drjit.llvm.ad.Array3f {TRACKED} {FLAVOUR}"),
    (lambda s: s.visible_edge(DOWN, DOWN, DOWN, jit.Float(0), tracked(ad.Float(1))),
     f"Scene.visible_edge(): argument 'edge_t_max' is a drjit.llvm.ad.Float {TRACKED} {FLAVOUR}"),
    (lambda s: s.accumulate_reflections(mivo.Ray(), G3(), mivo.AccumGrid(), mivo.Material(), 1),
     f"Scene.accumulate_reflections(): argument 'tx_position' is a drjit.llvm.ad.Array3f "
     f"{TRACKED} {FLAVOUR}"),
])
def test_detached_records_and_queries_refuse_tracked_arrays(textured_triangle, call, message):
    assert type_error(call, textured_triangle) == message


@pytest.mark.parametrize("cls", [mivo.Ray, mivo.RayAD])
def test_untracked_differentiable_arrays_still_fill_detached_records(textured_triangle, cls):
    ray = cls(ad.Array3f(0.25, 0.25, 1), ad.Array3f(0, 0, -1), ad.Float(5))
    ray.d = ad.Array3f(0, 0, -2)
    assert_ulps(np.array(textured_triangle.intersect(ray).t), [0.5])
    seen = textured_triangle.visible(jit.Array3f(0.25, 0.25, 1), ad.Array3f(0.25, 0.25, -1))
    assert type(seen) is mivo.SegmentVisibility and np.array(seen.visible).tolist() == [False]


def test_a_differentiable_ray_carries_the_gradient_of_its_origin(textured_triangle):
    # The hit plane is z = 0 and the ray points straight down: t equals the height h.
    h = tracked(ad.Float(2.0))
    t = textured_triangle.intersect(mivo.RayAD(ad.Array3f(0.2, 0.3, h), ad.Array3f(0, 0, -1))).t
    dr.backward(dr.sum(t) + h)
    assert_ulps(dr.grad(h), [2.0])


SURFEL = [np.array([[0, 0, 0]], np.float32), np.array([[1, 0, 0]], np.float32),
          np.array([[0, 1, 0]], np.float32)]


@pytest.mark.parametrize("make, read", [
    (lambda c, u, v: mivo.SurfelGeometry(c, u, v), lambda g: g.center),
    (lambda c, u, v: mivo.SurfelCloud(c, u, v), lambda g: g.center),
    (lambda c, u, v: mivo.SurfelAppearance.rgb(jit.Float(1), c), lambda a: a.values),
])
def test_surfel_models_carry_a_tracked_array_given_with_detached_ones(make, read):
    c = tracked(ad.Array3f(SURFEL[0].T))
    made = make(c, v3(SURFEL[1]), v3(SURFEL[2]))
    dr.backward(dr.sum(read(made)))
    assert np.array(dr.grad(c)).tolist() == [[1], [1], [1]]


def test_surfel_visibility_of_a_tracked_start_is_the_differentiable_query():
    scene = mivo.SurfelScene(mivo.SurfelCloud(*[v3(p) for p in SURFEL]))
    scene.build()
    seen = scene.visible(tracked(ad.Array3f(0.2, 0.2, 1)), v3([[0.2, 0.2, -1]]))
    assert type(seen) is ad.Bool and np.array(seen).tolist() == [False]


# --- Points and faces in the wrong layout ---------------------------------------------------

FACE_LAYOUT = "Expected a (3, N) array of vertex indices (one column per face)."
V4 = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float32)
F2 = np.array([[0, 1, 2], [2, 1, 3]], np.int32)
CHOOSER = "must be a drjit.llvm.Array3f or a drjit.llvm.ad.Array3f, whose class chooses the " \
          f"detached or the differentiable query. {LAYOUT}"


@pytest.mark.parametrize("call, message", [
    (lambda s: mivo.Mesh(V4, F2), f"Mesh(): argument 'v' has shape (4, 3): pass v.T. {LAYOUT}"),
    (lambda s: mivo.Mesh(V4.T, F2), f"Mesh(): argument 'f' has shape (2, 3): pass f.T. "
                                     f"{FACE_LAYOUT}"),
    (lambda s: mivo.Mesh(ad.Array3f(V4.T), F2),
     f"Mesh(): argument 'f' has shape (2, 3): pass f.T. {FACE_LAYOUT}"),
    (lambda s: mivo.Mesh(V4.T, F2.T, f_uv=F2),
     f"Mesh(): argument 'f_uv' has shape (2, 3): pass f_uv.T. {FACE_LAYOUT}"),
    (lambda s: mivo.Ray(np.zeros((2, 3), np.float32), DOWN),
     f"Ray(): argument 'o' has shape (2, 3): pass o.T. {LAYOUT}"),
    (lambda s: setattr(mivo.RayAD(), "d", np.zeros((5, 3), np.float32)),
     f"RayAD.d: the value has shape (5, 3): pass its transpose (.T). {LAYOUT}"),
    (lambda s: mivo.SurfelGeometry(*[np.zeros((2, 3), np.float32)] * 3),
     f"A drjit.llvm.Array3f argument has shape (2, 3): pass its transpose (.T). {LAYOUT}"),
    (lambda s: s.visible(DOWN, np.zeros((2, 3))),
     f"Scene.visible(): argument 'end' has shape (2, 3): pass end.T. {LAYOUT}"),
    (lambda s: s.visible([0.2, 0.2, 1], DOWN), f"Scene.visible(): argument 'start' (list) {CHOOSER}"),
    (lambda s: s.visible(np.zeros((3, 1), np.float32), DOWN),
     f"Scene.visible(): argument 'start' (ndarray) {CHOOSER}"),
    (lambda s: s.visible(jit.Array3f64(0, 0, 1), DOWN),
     f"Scene.visible(): argument 'start' (drjit.llvm.Array3f64) {CHOOSER}"),
    (lambda s: s.visible_pair((0, 0, 1), DOWN, DOWN),
     f"Scene.visible_pair(): argument 'start' (tuple) {CHOOSER}"),
    (lambda s: s.visible_edge(jit.Float(1), DOWN, DOWN, 0.0, 1.0),
     f"Scene.visible_edge(): argument 'src' (drjit.llvm.Float) {CHOOSER}"),
    (lambda s: s.visible_chain(np.zeros((2, 3)), jit.Int(2)),
     f"Scene.visible_chain(): argument 'points' (ndarray) {CHOOSER}"),
    (lambda s: s.nearest_edge([0.5, -1, 0]),
     f"Scene.nearest_edge(): argument 'point' (list) {CHOOSER}"),
    (lambda s: s.nearest_edge(ad.Array3f64(0.5, -1, 0)),
     f"Scene.nearest_edge(): argument 'point' (drjit.llvm.ad.Array3f64) {CHOOSER}"),
    (lambda s: s.nearest_edges(np.zeros((3, 2), np.float32), 2),
     f"Scene.nearest_edges(): argument 'point' (ndarray) {CHOOSER}"),
])
def test_common_layout_mistakes_get_the_layout_message(textured_triangle, call, message):
    assert type_error(call, textured_triangle) == message


NON_INTEGRAL = "holds non-integral values: faces take whole vertex indices."


@pytest.mark.parametrize("faces", [
    np.array([[0], [1], [2.9]]),
    np.array([[0], [1], [2.0000001]], np.float64),
    jit.Array3f(0, 1, 2.5),
    ad.Array3f64(0, 1, -0.5),
])
def test_non_integral_faces_are_refused(faces):
    with pytest.raises(TypeError) as e:
        mivo.Mesh(v3(TRIANGLE[0]), faces)
    assert str(e.value) == f"Mesh(): argument 'f' {NON_INTEGRAL}"
    with pytest.raises(TypeError) as e:
        mivo.Mesh(v3(TRIANGLE[0], ad), i3(TRIANGLE[1]), f_uv=faces)
    assert str(e.value) == f"Mesh(): argument 'f_uv' {NON_INTEGRAL}"
    mesh = mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1]))
    for name in ("face_indices", "face_uv_indices"):
        with pytest.raises(TypeError) as e:
            setattr(mesh, name, faces)
        assert str(e.value) == f"Mesh.{name}: the value {NON_INTEGRAL}"
    assert np.array(mesh.face_indices).T.tolist() == TRIANGLE[1].tolist()


@pytest.mark.parametrize("faces", [np.array([[0.0], [1.0], [2.0]]), jit.Array3f(0, 1, 2),
                                   np.array([[0], [1], [2]], np.int64), i3(TRIANGLE[1], ad)])
def test_whole_faces_of_any_type_are_taken(faces):
    for v in (TRIANGLE[0].T, v3(TRIANGLE[0], ad)):
        mesh = mivo.Mesh(v, faces)
        assert np.array(mesh.face_indices).T.tolist() == [[0, 1, 2]]
    mesh.face_indices = faces
    assert np.array(mesh.face_indices).T.tolist() == [[0, 1, 2]]
