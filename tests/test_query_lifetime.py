"""Lazy results and their gradients describe the scene as it was at the call: evaluated
after the scene's deletion, a rebuild, a sync or a second gradient pass; and queries
inside frozen functions are refused."""
import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import TRIANGLE, assert_ulps, i3, run_python, v3

# Results still queued when their scene goes away or changes; the kernels run
# long enough for the scene's teardown to overlap them.
OUTLIVE_SCRIPT = """
import gc
import drjit as dr, numpy as np, mivo
from drjit.llvm import Array3f, Array3i

rng = np.random.default_rng(3)
corners = rng.uniform(-1, 1, (2000, 3, 3)).astype(np.float32)
vertices, faces = corners.reshape(-1, 3), np.arange(6000, dtype=np.int32).reshape(-1, 3)
n = 200000
o = Array3f(rng.uniform(-1.5, 1.5, (3, n)).astype(np.float32))
d = Array3f(rng.normal(size=(3, n)).astype(np.float32))
dr.eval(o, d)

def soup():
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(Array3f(vertices.T), Array3i(faces.T)))
    s.build()
    return s

queries = {{
    "intersect": lambda s: s.intersect(mivo.Ray(o, d)).t,
    "shadow_test": lambda s: s.shadow_test(mivo.Ray(o, d)),
    "visible": lambda s: s.visible(o, o + d).visible,
}}
reference = soup()
for name, query in queries.items():
    expected = query(reference)
    dr.eval(expected)
    s = soup()
    result = query(s)
    if "{change}" == "delete":
        del s
        gc.collect()
    else:  # a rebuild with a mesh that covers every ray's origin
        s.add_mesh(mivo.Mesh(Array3f([-9, 9, 0], [-9, -9, 9], [0, 0, 0]), Array3i([0], [1], [2])))
        s.build()
    dr.eval(result)
    scribble = [np.ones(500000) for _ in range(20)]
    # The same rays against the same triangles on the same CPU: the same bits.
    print(name, bool(dr.all(dr.ravel(result == expected))))
"""


@pytest.mark.parametrize("change", ["delete", "rebuild"])
def test_results_outlive_their_scene(change):
    done = run_python(OUTLIVE_SCRIPT.format(change=change))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["intersect", "True", "shadow_test", "True", "visible", "True"]


# The gradient of a query whose scene is gone before the gradient is evaluated.
GRADIENT_AFTER_DELETE_SCRIPT = """
import gc
import drjit as dr, mivo
from drjit.llvm import Array3f, Array3i
import drjit.llvm.ad as ad

def query(dynamic):
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(Array3f([0, 1, 1, 0], [0, 0, 1, 1], [0, 0, 0, 0]),
                         Array3i([0, 1], [1, 2], [2, 3])), dynamic=dynamic)
    s.build()
    lift = ad.Float(0.0)
    if dynamic:  # a transform that carries a gradient, applied by sync
        dr.enable_grad(lift)
        m = ad.Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
        m[2, 3] = lift
        s.set_mesh_transform(0, m)
        s.sync()
    o = ad.Array3f(0.5, 0.5, 1)
    dr.enable_grad(o)
    t = s.intersect(mivo.RayAD(o, ad.Array3f(0, 0, -1))).t
    dr.backward(t)
    return o, lift

for dynamic in (False, True):
    o, lift = query(dynamic)
    gc.collect()
    print(dr.grad(o).z[0], dr.grad(lift)[0])
"""


def test_gradients_outlive_their_scene():
    done = run_python(GRADIENT_AFTER_DELETE_SCRIPT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert_ulps([float(x) for x in done.stdout.split()], [1.0, 0.0, 1.0, -1.0])


def mesh_over(positions):
    mesh = mivo.Mesh(dr.detach(jit.Array3f(positions)), i3(TRIANGLE[1]))
    mesh.vertex_positions = positions
    return mesh


def quad_scene(dynamic=True):
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]),
                         i3([[0, 1, 2], [0, 2, 3]])), dynamic=dynamic)
    s.build()
    return s


@pytest.mark.parametrize("update", ["vertices", "transform"])
def test_results_queued_before_sync_see_the_old_geometry(update):
    s = quad_scene()
    o, d = jit.Array3f(0.5, 0.5, 1), jit.Array3f(0, 0, -1)
    before = [s.intersect(mivo.Ray(o, d)).t, s.shadow_test(mivo.Ray(o, d)),
              s.visible(o, o + 2 * d).visible, s.visible(o, o + 2 * d, jit.Int(-1)).visible]
    if update == "vertices":
        s.update_mesh_vertices(0, ad.Array3f([0, 1, 1, 0], [0, 0, 1, 1], [0.5] * 4))
    else:
        m = np.eye(4, dtype=np.float32)
        m[0, 3] = 5
        s.set_mesh_transform(0, ad.Matrix4f(m))
    s.sync()
    after = [s.intersect(mivo.Ray(o, d)).t, s.shadow_test(mivo.Ray(o, d)),
             s.visible(o, o + 2 * d).visible]
    assert_ulps(before[0], [1.0])
    assert_ulps(after[0], [0.5] if update == "vertices" else [np.inf])
    assert [x[0] for x in before[1:]] == [True, False, False]
    assert [x[0] for x in after[1:]] == ([True, False] if update == "vertices" else [False, True])


def test_gradient_of_a_query_made_before_sync_reaches_the_old_vertices():
    s = mivo.Scene()
    old = ad.Array3f([0, 1, 0], [0, 0, 1], [0, 0, 0])
    dr.enable_grad(old)
    s.add_mesh(mesh_over(old), dynamic=True)
    s.build()
    t = s.intersect(mivo.RayAD(ad.Array3f(0.2, 0.2, 1), ad.Array3f(0, 0, -1))).t
    new = ad.Array3f([0, 1, 0], [0, 0, 1], [0.5, 0.5, 0.5])
    dr.enable_grad(new)
    s.update_mesh_vertices(0, new)
    s.sync()
    dr.backward(t)
    np.testing.assert_allclose(np.array(dr.grad(old).z), [-0.6, -0.2, -0.2], atol=1e-6)
    np.testing.assert_array_equal(np.array(dr.grad(new).z), 0)


def repeated_gradients(s, ray, leaf, passes=3, between=None,
                       loss=lambda s, ray: dr.sum(s.intersect(ray).t)):
    grads = []
    for i in range(passes):
        dr.clear_grad(leaf)
        dr.backward(loss(s, ray))
        grads.append(np.array(dr.grad(leaf)).ravel())
        if between:
            between(i)
    return grads


def differentiable_triangle():
    """TRIANGLE's vertices with gradients enabled, a scene of them, and a ray that hits it."""
    pos = ad.Array3f(*np.array(TRIANGLE[0], np.float32).T)
    dr.enable_grad(pos)
    s = mivo.Scene()
    s.add_mesh(mesh_over(pos))
    s.build()
    ray = mivo.RayAD(ad.Array3f([0.2], [0.2], [1.0]), ad.Array3f(0, 0, -1))
    return pos, s, ray


def test_every_gradient_pass_reaches_the_vertices():
    # Several ray batches per optimisation step: every pass sees the vertices.
    pos, s, ray = differentiable_triangle()
    grads = repeated_gradients(s, ray, pos)
    expected = np.zeros((3, 3))
    expected[2] = [-0.6, -0.2, -0.2]  # d t / d z of the corners: their barycentric weights
    for g in grads:
        np.testing.assert_allclose(g.reshape(3, 3), expected, atol=1e-6)

    # Also when another mesh is updated in between, and through the global geometry.
    s = mivo.Scene()
    s.add_mesh(mesh_over(pos))
    s.add_mesh(mivo.Mesh(v3(TRIANGLE[0] + 5), i3(TRIANGLE[1])), dynamic=True)
    s.build()
    moved = lambda i: (s.update_mesh_vertices(1, v3(TRIANGLE[0] + 5 + i, ad)), s.sync())
    for g in repeated_gradients(s, ray, pos, between=moved):
        np.testing.assert_allclose(g.reshape(3, 3), expected, atol=1e-6)
    for _ in range(2):
        dr.clear_grad(pos)
        dr.backward(dr.sum(s.global_geometry().vertices.z))
        np.testing.assert_array_equal(np.array(dr.grad(pos).z), 1)


@pytest.mark.parametrize("loss, dz", [
    (lambda s, ray: dr.sum(s.intersect(ray).t), [-0.6, -0.2, -0.2]),
    (lambda s, ray: dr.sum(s.global_geometry().vertices.z), [1.0, 1.0, 1.0]),
], ids=["intersect", "global_geometry"])
def test_a_first_read_with_gradients_suspended_leaves_them_to_later_calls(loss, dz):
    # A mesh alone in its scene: the scene derives its tables in the call that first
    # reads them, and keeps them for later calls, also when that call suspends gradients.
    pos, s, ray = differentiable_triangle()
    with dr.suspend_grad():
        dr.eval(loss(s, ray))
    expected = np.zeros((3, 3))
    expected[2] = dz
    for g in repeated_gradients(s, ray, pos, loss=loss):
        np.testing.assert_allclose(g.reshape(3, 3), expected, atol=1e-6)


@pytest.mark.parametrize("backend", ["optix", "drjit"])
def test_every_gradient_pass_reaches_the_edges(backend):
    # The nearest edge of (0.3, -1, 0.5) is the side from corner 0 to corner 1, met at
    # (0.3, 0, 0): the distance moves with the corners by weights 0.7 and 0.3 along
    # -(p - closest) / |p - closest| = (0, 1, -0.5) / sqrt(1.25).
    pos = ad.Array3f(*np.array(TRIANGLE[0], np.float32).T)
    dr.enable_grad(pos)
    s = mivo.Scene(backend)
    s.add_mesh(mesh_over(pos))
    s.build()
    point = ad.Array3f([0.3], [-1.0], [0.5])
    distance = lambda s, p: dr.sum(s.nearest_edge(p).distance)
    expected = np.outer([0.0, 1.0, -0.5], [0.7, 0.3, 0.0]) / np.sqrt(1.25)
    for g in repeated_gradients(s, point, pos, loss=distance):
        np.testing.assert_allclose(g.reshape(3, 3), expected, atol=1e-5)


def test_symbolic_loops_after_a_gradient_pass():
    pos, s, ray = differentiable_triangle()
    dr.backward(dr.sum(s.intersect(ray).t))

    def loop():
        return dr.while_loop((ad.UInt32(0), ad.Float(0)), lambda i, t: i < 2,
                             lambda i, t: (i + 1, t + s.intersect(ray).t))[1]
    # The consumed graph cannot be rebuilt inside the recording: no silent zero gradient.
    with pytest.raises(RuntimeError) as e:
        loop()
    assert "cannot be rebuilt inside a symbolic loop" in str(e.value.__cause__)
    s.global_geometry()  # rebuilds it before the recording
    dr.clear_grad(pos)
    t = loop()
    assert_ulps(np.array(t), [2.0])
    dr.forward_from(pos)
    np.testing.assert_allclose(np.array(dr.grad(t)), [2.0 * -1.0], atol=1e-6)


def test_every_gradient_pass_reaches_the_transform():
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])), dynamic=True)
    s.build()
    ray = mivo.RayAD(ad.Array3f([0.2], [0.2], [1.0]), ad.Array3f(0, 0, -1))
    lift = ad.Float(0.25)
    dr.enable_grad(lift)
    m = ad.Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
    m[2, 3] = lift
    s.set_mesh_transform(0, m)
    s.sync()
    for g in repeated_gradients(s, ray, lift):
        assert_ulps(g, [-1.0])


FREEZE_SCRIPT = """
import drjit as dr, mivo
from drjit.llvm import Array3f, Array3i, Float, Int
s = mivo.Scene()
s.add_mesh(mivo.Mesh(Array3f([0, 1, 0], [0, 0, 1], [0, 0, 0]), Array3i([0], [1], [2])))
s.build()
ray = lambda o: mivo.Ray(o, Array3f(0, 0, -1))
grid = mivo.AccumGrid()
grid.resolution0 = grid.resolution1 = 4
grid.coord0_min = grid.coord1_min = -1.0
grid.coord0_max = grid.coord1_max = 1.0
material = mivo.Material()
material.eta_r, material.sigma, material.mu_r, material.gain = Float(2), Float(0), Float(1), Float(1)
cloud = mivo.SurfelCloud(Array3f([0], [0], [0]), Array3f([1], [0], [0]), Array3f([0], [1], [0]),
                         Float(0.9), Float(1.0))
surfels = mivo.SurfelScene(cloud, mivo.SurfelTraceOptions())
surfels.build()
queries = {
    "intersect": lambda o: s.intersect(ray(o)).t,
    "shadow_test": lambda o: s.shadow_test(ray(o)),
    "visible": lambda o: s.visible(o, Array3f(0.2, 0.2, -1)).visible,
    "native_visible": lambda o: s.visible(o, Array3f(0.2, 0.2, -1), Int(-1)).visible,
    "nearest_edge": lambda o: s.nearest_edge(o).distance,
    "trace_reflections": lambda o: s.trace_reflections(ray(o), 2, symbolic=False).t,
    "trace_refl_epc": lambda o: s.trace_refl_epc(ray(o), Array3f(0.5, 0.5, 1), 1).valid,
    "accumulate_reflections":
        lambda o: s.accumulate_reflections(ray(o), o, grid, material, 1).reflection_power,
    "surfel_intersect": lambda o: surfels.intersect(ray(o)).t,
    "surfel_composite": lambda o: surfels.composite_alpha(ray(o)).alpha,
}
for name, query in queries.items():
    frozen = dr.freeze(query)
    try:
        dr.eval(frozen(Array3f(0.2, 0.2, 1)))
        print(name, "answered")
    except RuntimeError as e:
        print(name, "frozen" if "frozen function" in str(e.__cause__ or e) else e)
print("alive")
"""


def test_queries_inside_frozen_functions_are_refused():
    done = run_python(FREEZE_SCRIPT)
    assert done.returncode == 0, done.stderr[-2000:]
    names = ["intersect", "shadow_test", "visible", "native_visible", "nearest_edge",
             "trace_reflections", "trace_refl_epc", "accumulate_reflections", "surfel_intersect",
             "surfel_composite"]
    assert done.stdout.split() == [word for name in names for word in (name, "frozen")] + ["alive"]
