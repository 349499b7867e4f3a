"""Gradients of reflection paths against central differences, and lazily evaluated
reflection results that outlive changes of their scene."""
import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import central_difference, i3, np3, run_python, v3

# Two tilted mirrors facing each other: rays start between them and reflect off the lower
# one, then the upper one.
LOWER = np.array([[-3, -3, -0.2], [3, -3, 0.1], [0, 4, 0.0]], np.float64)
UPPER = np.array([[-3, -3, 2.1], [0, 4, 2.0], [3, -3, 1.8]], np.float64)
O = np.array([[0.1, 0.2, 1.0], [-0.3, 0.1, 1.2]])
D = np.array([[0.2, 0.1, -1.0], [0.1, -0.15, -1.0]])
FORMS = pytest.mark.parametrize("symbolic", [True, False], ids=["bounces", "native"])


def build_scene(lower, upper):
    """A scene of the two mirrors, given as (3, 3) numpy arrays or as ad.Array3f."""
    scene = mivo.Scene()
    for v in (lower, upper):
        scene.add_mesh(mivo.Mesh(v if isinstance(v, ad.Array3f) else v3(v), i3([[0, 1, 2]])))
    scene.build()
    return scene


def slot_columns(r):
    """t, hit points and image sources of both bounces, as lists over the bounces."""
    if isinstance(r, (mivo.ReflectionTrace, mivo.ReflectionTraceAD)):
        return [(b.t, b.hit_points, b.image_sources) for b in r.bounces]
    index = [ad.UInt32([0, 2]), ad.UInt32([1, 3])] if isinstance(r.t, ad.Float) else \
        [jit.UInt32([0, 2]), jit.UInt32([1, 3])]
    module = ad if isinstance(r.t, ad.Float) else jit
    return [(dr.gather(module.Float, r.t, i), dr.gather(module.Array3f, r.hit_points, i),
             dr.gather(module.Array3f, r.image_sources, i)) for i in index]


def objective(r, d):
    """A sum over both bounces of path lengths, reflection points and image sources."""
    total = 0
    length = dr.norm(d)
    for b, (t, p, s) in enumerate(slot_columns(r)):
        total += dr.sum(t * length) + dr.sum(p.x + 2 * p.y - 0.5 * p.z) + dr.sum(
            (b + 1) * s.x - s.y + 0.3 * s.z)
    return total


def as_float(x):
    return float(np.array(x).ravel()[0])


@FORMS
def test_gradients_with_respect_to_rays_and_vertices(symbolic):
    lower, upper = ad.Array3f(LOWER.T.astype(np.float32)), ad.Array3f(UPPER.T.astype(np.float32))
    o, d = v3(O, ad), v3(D, ad)
    dr.enable_grad(lower, upper, o, d)
    scene = build_scene(lower, upper)
    r = scene.trace_reflections(mivo.RayAD(o, d), 2, symbolic=symbolic)
    assert np.array(r.bounce_count).tolist() == [2, 2]
    dr.backward(objective(r, d))

    def f(lower_np=LOWER, upper_np=UPPER, o_np=O, d_np=D):
        scene = build_scene(lower_np, upper_np)
        result = scene.trace_reflections(mivo.Ray(v3(o_np), v3(d_np)), 2, symbolic=symbolic)
        return as_float(objective(result, v3(d_np)))

    checks = [(o, O, lambda x: f(o_np=x)), (d, D, lambda x: f(d_np=x)),
              (lower, LOWER, lambda x: f(lower_np=x)), (upper, UPPER, lambda x: f(upper_np=x))]
    for variable, value, function in checks:
        grad = np3(dr.grad(variable))
        for index in np.ndindex(*value.shape):
            fd = central_difference(function, value, index)
            assert np.isclose(grad[index], fd, rtol=2e-2, atol=5e-3), (index, grad[index], fd)


def test_deduplicated_chains_follow_their_representatives():
    lower, upper = ad.Array3f(LOWER.T.astype(np.float32)), ad.Array3f(UPPER.T.astype(np.float32))
    scene = build_scene(lower, upper)
    # Rays 0 and 2 share their origin and triangles: one chain, represented by ray 0.
    o = v3([O[0], O[1], O[0]], ad)
    d = v3([D[0], D[1], D[0] * 1.01], ad)
    dr.enable_grad(o)
    r = scene.trace_reflections(mivo.RayAD(o, d), 2, deduplicate=True, symbolic=False)
    assert r.ray_count == 2
    order = np.argsort(np.array(r.representative_ray_index))
    np.testing.assert_array_equal(np.array(r.representative_ray_index)[order], [0, 1])
    np.testing.assert_array_equal(np.array(r.discovery_count)[order], [2, 1])
    first = int(np.nonzero(np.array(r.representative_ray_index) == 0)[0][0])
    dr.backward(dr.gather(ad.Float, r.t, ad.UInt32(2 * first)))
    grad = np3(dr.grad(o))
    assert np.any(grad[0] != 0) and np.all(grad[1:] == 0)


# The bounce sequence (and the trailing ray of the differentiable chains) trace through
# Scene.intersect, whose queued results do not yet survive these changes of their scene.
LIFETIME_FORMS = pytest.mark.parametrize("symbolic", [
    pytest.param(True, id="bounces", marks=pytest.mark.xfail(
        reason="Scene.intersect results queued before a scene change", strict=False)),
    pytest.param(False, id="native")])


@pytest.mark.parametrize("case", ["sync", "rebuild", "delete", "backward"])
@LIFETIME_FORMS
def test_lazy_results_outlive_scene_changes(case, symbolic):
    # Run in a child process: a result that read freed memory could crash it.
    code = f"""
        import gc
        import drjit as dr, drjit.llvm.ad as ad, numpy as np
        import mivo
        from geometry_util import i3, np3, v3
        from test_reflection_gradients import LOWER, UPPER, O, D, build_scene, slot_columns

        lower = ad.Array3f(LOWER.T.astype(np.float32))
        scene = mivo.Scene()
        scene.add_mesh(mivo.Mesh(lower, i3([[0, 1, 2]])), dynamic=True)
        scene.add_mesh(mivo.Mesh(v3(UPPER, ad), i3([[0, 1, 2]])))
        scene.build()
        o = v3(O, ad)
        dr.enable_grad(o)
        r = scene.trace_reflections(mivo.RayAD(o, v3(D, ad)), 2, symbolic={symbolic})
        reference = build_scene(LOWER, UPPER).trace_reflections(
            mivo.Ray(v3(O), v3(D)), 2, symbolic={symbolic})
        case = "{case}"
        if case == "sync":
            scene.update_mesh_vertices(0, lower + ad.Array3f(0, 0, 0.5))
            scene.sync()
        elif case == "rebuild":
            scene.add_mesh(mivo.Mesh(v3(LOWER + [0, 0, 0.7], ad), i3([[0, 1, 2]])))
            scene.build()
        elif case == "delete":
            del scene
            gc.collect()
        loss = dr.sum(slot_columns(r)[1][0])
        if case == "backward":
            dr.backward(loss, dr.ADFlag.ClearNone)
            dr.backward(loss, dr.ADFlag.ClearNone)
        else:
            dr.backward(loss)
        for (t, p, s), (t0, p0, s0) in zip(slot_columns(r), slot_columns(reference)):
            assert np.allclose(np.array(t), np.array(t0), rtol=1e-5)
            assert np.allclose(np3(p), np3(p0), atol=1e-5)
            assert np.allclose(np3(s), np3(s0), atol=1e-4)
        assert np.all(np.isfinite(np3(dr.grad(o))))
        print("ok")
    """
    result = run_python(code)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr
