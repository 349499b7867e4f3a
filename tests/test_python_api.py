"""The Python face shared by every class: flags that combine, keyword
arguments, the (3, N) layout of points, and a docstring on every public name."""
import enum
import functools
import operator

import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import TRIANGLE, i3, np3, v3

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


def hit_of(scene, flags):
    ray = mivo.Ray(o=v3([[0.25, 0.5, 1]]), d=v3([[0, 0, -1]]))
    return scene.intersect(ray, flags=flags)


@pytest.mark.parametrize("bits", range(8))
def test_flag_combinations_and_ints_select_the_outputs(textured_triangle, bits):
    combined = functools.reduce(operator.or_, [b for b in BITS if bits & b], mivo.RayFlags.Empty)
    assert type(combined) is mivo.RayFlags and int(combined) == bits
    for flags in (combined, bits):
        hit = hit_of(textured_triangle, flags)
        assert np3(hit.geo_n).tolist() == ([[0, 0, 1]] if bits & 1 else [[0, 0, 0]])
        assert np3(hit.n).tolist() == ([[0, 0, 1]] if bits & 2 else [[0, 0, 0]])
        np.testing.assert_allclose(np.array(hit.uv).T, [[0.25, 0.5]] if bits & 4 else [[0, 0]],
                                   atol=1e-6)
        np.testing.assert_allclose(np.array(hit.t), [1.0])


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
        assert np.array(result.t).tolist() == ([1.5] if hit else [np.inf])
        assert np.array(ray.tmax).tolist() == [np.float32(tmax) if tmax else np.inf]


def test_keyword_calls_across_the_scene(textured_triangle):
    ray = mivo.Ray(o=v3([[0.25, 0.25, 1]]), d=v3([[0, 0, -1]]))
    assert np.array(textured_triangle.shadow_test(ray=ray, active=True)).tolist() == [True]
    seen = textured_triangle.visible(start=v3([[0.2, 0.2, 1]]), end=v3([[0.2, 0.2, -1]]))
    assert np.array(seen.visible).tolist() == [False]
    near = textured_triangle.nearest_edge(point=v3([[0.5, -1, 0]]), active=True)
    np.testing.assert_allclose(np.array(near.distance), [1.0])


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
     f"Mesh(): argument 'v' has shape (4, 3). {LAYOUT}"),
    (lambda s: s.visible(v3([[0, 0, 1]]), FLAT),
     f"Scene.visible(): cannot convert argument 'end' (drjit.llvm.Float) to "
     f"drjit.llvm.Array3f. {LAYOUT}"),
    (lambda s: s.accumulate_reflections(mivo.Ray(), np.zeros((2, 3)), mivo.AccumGrid(),
                                        mivo.Material(), 1),
     f"Scene.accumulate_reflections(): cannot convert argument 'tx_position' (ndarray) to "
     f"drjit.llvm.Array3f. {LAYOUT}"),
])
def test_layout_errors_name_the_expected_layout(textured_triangle, call, message):
    with pytest.raises(TypeError) as e:
        call(textured_triangle)
    assert str(e.value) == message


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
