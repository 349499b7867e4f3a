"""Nearest edges to points and rays and the k nearest edges, against brute force in numpy."""
import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import (CUBE, TETRAHEDRON, TRIANGLE, SceneCase, central_difference,
                           halved_soup_case, i3, matrix, np3, run_python, v3)

BACKENDS = ["optix", "drjit", "hybrid"]


def soup_case(backend):
    return halved_soup_case(np.random.default_rng(11), 40, split=True, edge_backend=backend)


def cube_case(backend):
    return SceneCase([(*CUBE, matrix(0.4, 1.5, (-1, 0.5, 0.3)), False),
                      (*TETRAHEDRON, matrix(-0.7, 2.0, (1.5, -1, 0.2)), True)], backend)


CASES = {"soup": soup_case, "cube": cube_case}


class Edges:
    """The scene's edges in numpy, from its edge table and mask."""

    def __init__(self, scene):
        info = scene.edge_info()
        self.start, self.end = np3(info.start), np3(info.end)
        self.shape = np.array(info.shape_id)
        self.local = np.array(info.local_edge_id)
        self.boundary = np.array(info.is_boundary, bool)
        self.active = np.array(scene.edge_mask(), bool)

    def masked(self, dist):
        """(N, E) distances with the masked-out edges at +inf."""
        return np.where(self.active[None], dist, np.inf)


def mask_every_third_edge(scene):
    n = len(np.array(scene.edge_mask()))
    scene.set_edge_mask(jit.Bool(np.arange(n) % 3 != 0))
    scene.sync()


def point_segment(x, s, e):
    """Distances and segment parameters of points x (N, 3) or (N, E, 3) to segments (E, 3)."""
    x = x if x.ndim == 3 else x[:, None]
    v = (e - s)[None]
    w = x - s[None]
    t = np.clip(np.sum(w * v, axis=2) / np.sum(v * v, axis=2), 0, 1)
    return np.linalg.norm(w - t[..., None] * v, axis=2), t


def path_segment(o, D, upper, s, e):
    """(N, E) distances between the paths o + [0, upper] D and the segments: the
    distance to a segment is convex along a line, so a ternary search finds it."""
    lo = np.zeros((len(o), len(s)))
    hi = np.broadcast_to(upper[:, None], lo.shape).copy()

    def f(h):
        return point_segment(o[:, None] + h[..., None] * D[:, None], s, e)[0]

    for _ in range(80):
        a, b = lo + (hi - lo) / 3, hi - (hi - lo) / 3
        left = f(a) < f(b)
        lo, hi = np.where(left, lo, a), np.where(left, b, hi)
    return np.minimum(f(lo), np.minimum(f(0 * lo), f(hi + 0 * lo)))


def ray_reference(o, d, tmax, edges):
    """(N, E) distances of finite rays (segments o + [0, tmax] d) and of the
    others (half-lines) to the edges."""
    finite = np.isfinite(tmax)
    d = np.nan_to_num(d, posinf=0.0, neginf=0.0)  # invalid lanes are not checked
    length = np.linalg.norm(d, axis=1)
    unit = d / np.where(length > 0, length, 1)[:, None]
    # A half-line's closest approach to an edge lies before the farthest end point.
    ends = np.concatenate([edges.start, edges.end])
    reach = np.max(np.einsum("nk,mk->nm", unit, ends) - np.sum(unit * o, axis=1)[:, None], axis=1)
    D = np.where(finite[:, None], d * np.where(finite, tmax, 0)[:, None], unit)
    upper = np.where(finite, 1.0, np.maximum(reach, 0) + 1)
    with np.errstate(invalid="ignore"):
        return path_segment(np.nan_to_num(o), np.nan_to_num(D), upper, edges.start, edges.end)


def check_nearest(r, dist, valid, edges):
    """A nearest-edge result against reference distances (N, E) and the lanes
    that must find an edge; equal distances may pick either edge."""
    gid, d = np.array(r.global_edge_id), np.array(r.distance)
    np.testing.assert_array_equal(np.array(r.is_valid()), valid)
    np.testing.assert_array_equal(gid >= 0, valid)
    rows = np.nonzero(valid)[0]
    best = dist.min(axis=1)[valid]
    np.testing.assert_allclose(d[valid], best, rtol=2e-4, atol=2e-4)
    assert np.all(dist[rows, gid[valid]] <= best * (1 + 2e-4) + 2e-4)
    np.testing.assert_array_equal(np.array(r.shape_id)[valid], edges.shape[gid[valid]])
    np.testing.assert_array_equal(np.array(r.edge_id)[valid], edges.local[gid[valid]])
    np.testing.assert_array_equal(np.array(r.is_boundary)[valid], edges.boundary[gid[valid]])
    t, q = np.array(r.edge_t), np3(r.edge_point)
    s, e = edges.start[gid[valid]], edges.end[gid[valid]]
    assert np.all((t >= 0) & (t <= 1))
    np.testing.assert_allclose(q[valid], s + t[valid, None] * (e - s), atol=2e-5)
    empty = ~valid
    assert np.all(np.isinf(d[empty])) and np.all(gid[empty] == -1)
    assert np.all(np.array(r.shape_id)[empty] == -1) and np.all(np.array(r.edge_id)[empty] == -1)
    assert not np.array(r.is_boundary)[empty].any()
    assert np.all(t[empty] == 0) and np.all(q[empty] == 0)


def query_points(rng, n=120):
    """Points around the scene, some far away, one on an edge, three not finite."""
    p = rng.uniform(-3.5, 3.5, (n, 3))
    far = rng.normal(size=(8, 3))
    p[:8] = 60 * far / np.linalg.norm(far, axis=1)[:, None]
    p[10:13] = [[np.nan, 0, 0], [0, np.inf, 0], [0, 0, -np.inf]]
    return p.astype(np.float32).astype(np.float64)


def lanes(n):
    active = np.arange(n) % 11 != 5
    return active


# --- Points -----------------------------------------------------------------------------------

@pytest.mark.parametrize("masked", [False, True], ids=["all_edges", "masked"])
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_nearest_edge_to_points(backend, case, masked, module):
    c = CASES[case](backend)
    if masked:
        mask_every_third_edge(c.scene)
    edges = Edges(c.scene)
    p = query_points(np.random.default_rng(1))
    p[13] = 0.25 * edges.start[7] + 0.75 * edges.end[7]  # on an edge
    active = lanes(len(p))
    r = c.scene.nearest_edge(v3(p, module), module.Bool(active))
    assert type(r) is (mivo.NearestPointEdge if module is jit else mivo.NearestPointEdgeAD)
    with np.errstate(invalid="ignore"):
        dist = edges.masked(point_segment(p, edges.start, edges.end)[0])
    valid = active & np.isfinite(p).all(axis=1)
    check_nearest(r, dist, valid, edges)
    np.testing.assert_allclose(np3(r.point)[valid], p[valid])
    assert np.all(np3(r.point)[~valid] == 0)
    np.testing.assert_allclose(np.array(r.distance)[valid],
                               np.linalg.norm(np3(r.point) - np3(r.edge_point), axis=1)[valid],
                               atol=1e-5)
    assert np.array(r.distance)[13] < 1e-5  # edge 7 is never masked


@pytest.mark.parametrize("k,masked", [(1, False), (4, True), (16, False)])
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_k_nearest_edges_are_sorted_and_complete(backend, case, k, masked):
    c = CASES[case](backend)
    if masked:
        mask_every_third_edge(c.scene)
    edges = Edges(c.scene)
    p = query_points(np.random.default_rng(2), 60)
    active = lanes(len(p))
    for module in (jit, ad):
        r = c.scene.nearest_edges(v3(p, module), k, module.Bool(active))
        assert type(r) is (mivo.NearestEdgesTopK if module is jit else mivo.NearestEdgesTopKAD)
        check_k_nearest(r, p, active, k, edges)
    if k == 1:
        single = c.scene.nearest_edge(v3(p), jit.Bool(active))
        np.testing.assert_allclose(np.array(r.distances), np.array(single.distance), rtol=1e-6)


def check_k_nearest(r, p, active, k, edges):
    n = len(p)
    assert (r.query_count, r.k) == (n, k)
    with np.errstate(invalid="ignore"):
        dist = edges.masked(point_segment(p, edges.start, edges.end)[0])
    lanes_valid = active & np.isfinite(p).all(axis=1)
    expected = np.where(lanes_valid, min(k, edges.active.sum()), 0)
    valid = np.array(r.is_valid).reshape(n, k)
    gid = np.array(r.global_edge_ids).reshape(n, k)
    d = np.array(r.distances).reshape(n, k)
    # The found edges come first, then the empty slots.
    np.testing.assert_array_equal(valid, np.arange(k)[None] < expected[:, None])
    np.testing.assert_array_equal(gid >= 0, valid)
    ranked = np.pad(np.sort(dist, axis=1), ((0, 0), (0, k)), constant_values=np.inf)[:, :k]
    np.testing.assert_allclose(d[valid], ranked[valid], rtol=2e-4, atol=2e-4)
    # Ascending, up to rounding between the search's and the result's arithmetic.
    assert np.all(np.diff(np.where(valid, d, 0), axis=1)[valid[:, 1:]] >= -1e-5)
    # Each slot holds its own edge, at the distance reported.
    rows = np.nonzero(valid)[0]
    np.testing.assert_allclose(dist[rows, gid[valid]], d[valid], rtol=2e-4, atol=2e-4)
    assert all(len(set(g[v])) == v.sum() for g, v in zip(gid, valid))
    np.testing.assert_array_equal(np.array(r.shape_ids).reshape(n, k)[valid], edges.shape[gid[valid]])
    np.testing.assert_array_equal(np.array(r.edge_ids).reshape(n, k)[valid], edges.local[gid[valid]])
    np.testing.assert_array_equal(np.array(r.is_boundary).reshape(n, k)[valid],
                                  edges.boundary[gid[valid]])
    points, q = np3(r.points).reshape(n, k, 3), np3(r.edge_points).reshape(n, k, 3)
    t = np.array(r.edge_t).reshape(n, k)
    np.testing.assert_allclose(points[valid], np.repeat(p[:, None], k, axis=1)[valid])
    s, e = edges.start[gid[valid]], edges.end[gid[valid]]
    np.testing.assert_allclose(q[valid], s + t[valid][:, None] * (e - s), atol=2e-5)
    assert np.all(np.isinf(d[~valid])) and np.all(gid[~valid] == -1)
    assert np.all(points[~valid] == 0) and np.all(q[~valid] == 0) and np.all(t[~valid] == 0)


def grid_case(backend):
    """A flat 4 x 4 grid of unit cells with integer corners, each cell split along
    its rising diagonal: six edges meet at every interior vertex."""
    i, j = np.meshgrid(np.arange(5), np.arange(5), indexing="ij")
    vertices = np.stack([i.ravel(), j.ravel(), 0 * i.ravel()], -1).astype(np.float32)
    corner = (5 * i + j)[:4, :4].ravel()
    faces = np.concatenate([np.stack([corner, corner + 5, corner + 6], -1),
                            np.stack([corner, corner + 6, corner + 1], -1)])
    return SceneCase([(vertices, faces, None, False)], backend)


@pytest.mark.parametrize("backend", BACKENDS)
def test_equal_distances(backend):
    # Points above interior vertices lie at exactly the same distance from the
    # six edges that meet there (integer corners: every step of the distance is exact
    # in float32): near the grid (first stage) and beyond its diagonal (unbounded
    # stage). Any of them may be the nearest; the k nearest hold as many of them as
    # fit, then the next ones.
    c = grid_case(backend)
    edges = Edges(c.scene)
    corners = np.array([[1, 1], [2, 2], [3, 1], [2, 3]], np.float64)
    heights = np.array([0.5, 30.0])
    p = np.concatenate([np.c_[corners, np.full(len(corners), h)] for h in heights])
    height = np.repeat(heights, len(corners))
    active = np.ones(len(p), bool)
    ends = np.stack([edges.start[:, :2], edges.end[:, :2]], 1)
    meets = (ends[None] == p[:, None, None, :2]).all(axis=3).any(axis=2)  # (N, E)
    assert (meets.sum(axis=1) == 6).all()

    dist = point_segment(p, edges.start, edges.end)[0]
    r = c.scene.nearest_edge(v3(p), jit.Bool(active))
    check_nearest(r, dist, active, edges)
    np.testing.assert_array_equal(np.array(r.distance), height)
    assert meets[np.arange(len(p)), np.array(r.global_edge_id)].all()
    for k in (4, 8):
        top = c.scene.nearest_edges(v3(p), k, jit.Bool(active))
        check_k_nearest(top, p, active, k, edges)
        gid = np.array(top.global_edge_ids).reshape(len(p), k)
        d = np.array(top.distances).reshape(len(p), k)
        tied = min(k, 6)
        np.testing.assert_array_equal(d[:, :tied], np.repeat(height[:, None], tied, axis=1))
        assert meets[np.arange(len(p))[:, None], gid[:, :tied]].all()
        assert not meets[np.arange(len(p))[:, None], gid[:, 6:]].any()


@pytest.mark.parametrize("backend", BACKENDS)
def test_k_larger_than_the_active_edge_count(backend):
    c = SceneCase([(*TRIANGLE, matrix(0.3, 2.0, (0.5, 0, 0)), False)], backend)
    c.scene.set_edge_mask(jit.Bool([True, False, True]))
    c.scene.sync()
    p = query_points(np.random.default_rng(3), 30)
    check_k_nearest(c.scene.nearest_edges(v3(p), 16), p, np.ones(len(p), bool), 16,
                    Edges(c.scene))


# --- Rays --------------------------------------------------------------------------------------

def query_rays(rng, n=120):
    o = rng.uniform(-4, 4, (n, 3))
    d = (rng.uniform(-1.5, 1.5, (n, 3)) - o) * rng.uniform(0.5, 2.0, (n, 1))
    tmax = np.full(n, np.inf)
    tmax[::3] = rng.uniform(0.1, 1.2, len(tmax[::3]))
    tmax[1::9] = np.nan                    # unbounded
    d[2::7] *= 1e-4                        # short directions, finite and unbounded
    o[4::15] = 80 * o[4::15]               # far away, pointing anywhere
    d[5::15] = -d[5::15]                   # pointing away from the scene
    return (o.astype(np.float32).astype(np.float64), d.astype(np.float32).astype(np.float64),
            tmax.astype(np.float32).astype(np.float64))


@pytest.mark.parametrize("masked", [False, True], ids=["all_edges", "masked"])
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_nearest_edge_to_rays(backend, case, masked, module):
    c = CASES[case](backend)
    if masked:
        mask_every_third_edge(c.scene)
    edges = Edges(c.scene)
    o, d, tmax = query_rays(np.random.default_rng(4))
    invalid_tmax = [0.0, -0.0, -1.0]
    tmax[6:9] = invalid_tmax
    d[9] = 0
    o[10, 1] = np.nan
    d[11, 2] = np.inf
    active = lanes(len(o))
    ray = (mivo.Ray if module is jit else mivo.RayAD)(v3(o, module), v3(d, module))
    ray.tmax = module.Float(tmax)
    r = c.scene.nearest_edge(ray, module.Bool(active))
    assert type(r) is (mivo.NearestRayEdge if module is jit else mivo.NearestRayEdgeAD)
    valid = active & np.isfinite(o).all(axis=1) & np.isfinite(d).all(axis=1) & \
        (np.linalg.norm(d, axis=1) > 0) & ~(tmax <= 0)
    dist = edges.masked(ray_reference(o, d, tmax, edges))
    check_nearest(r, dist, valid, edges)
    ray_t, point = np.array(r.ray_t), np3(r.point)
    np.testing.assert_allclose(point[valid], o[valid] + ray_t[valid, None] * d[valid],
                               rtol=1e-4, atol=1e-4)
    finite = valid & np.isfinite(tmax)
    assert np.all(ray_t[valid] >= 0) and np.all(ray_t[finite] <= tmax[finite] * (1 + 1e-6))
    np.testing.assert_allclose(np.array(r.distance)[valid],
                               np.linalg.norm(point - np3(r.edge_point), axis=1)[valid],
                               rtol=1e-4, atol=1e-4)
    assert np.all(ray_t[~valid] == 0) and np.all(point[~valid] == 0)


def test_short_crossing_segments_meet():
    # Edges of length 0.01: a finite ray crossing one at right angles. It ends 0.0014 short
    # of the hypotenuse, so that the crossed edge is the only one at distance 0.
    c = SceneCase([(0.01 * TRIANGLE[0], TRIANGLE[1], None, False)])
    ray = mivo.Ray(v3([[0.005, -0.005, 0.0]]), v3([[0.0, 1.0, 0.0]]))
    ray.tmax = jit.Float(0.008)
    r = c.scene.nearest_edge(ray)
    assert r.distance[0] < 1e-6
    np.testing.assert_allclose(np3(r.point), [[0.005, 0, 0]], atol=1e-7)
    assert abs(r.ray_t[0] - 0.005) < 1e-6 and abs(r.edge_t[0] - 0.5) < 1e-4


def test_short_direction_describes_the_whole_half_line():
    c = SceneCase([(*CUBE, None, False)])
    o = np.array([[5.0, 0.3, 0.4]])
    unit = c.scene.nearest_edge(mivo.Ray(v3(o), v3([[-1.0, 0, 0]])))
    short = c.scene.nearest_edge(mivo.Ray(v3(o), v3([[-1e-4, 0, 0]])))
    assert short.distance[0] == pytest.approx(unit.distance[0], abs=1e-6)
    assert short.global_edge_id[0] == unit.global_edge_id[0]
    assert short.ray_t[0] == pytest.approx(1e4 * unit.ray_t[0], rel=1e-5)


def test_backends_agree():
    rng = np.random.default_rng(12)
    p = query_points(rng, 80)
    o, d, tmax = query_rays(rng, 60)
    answers = {}
    for backend in BACKENDS:
        c = soup_case(backend)
        mask_every_third_edge(c.scene)
        ray = mivo.Ray(v3(o), v3(d))
        ray.tmax = jit.Float(tmax)
        answers[backend] = [np.array(c.scene.nearest_edge(v3(p)).distance),
                            np.array(c.scene.nearest_edges(v3(p), 5).distances),
                            np.array(c.scene.nearest_edge(ray).distance)]
    for backend in BACKENDS[1:]:
        for got, expected in zip(answers[backend], answers[BACKENDS[0]]):
            np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)


# --- Gradients ---------------------------------------------------------------------------------

def gradient_scene(vertices, to_world):
    scene = mivo.Scene()
    mesh = mivo.Mesh(vertices, i3(TETRAHEDRON[1]))
    mesh.to_world = ad.Matrix4f(to_world.astype(np.float32))
    scene.add_mesh(mesh)
    scene.build()
    return scene


VERTICES = TETRAHEDRON[0].astype(np.float64)
TO_WORLD = matrix(0.3, 1.2, (0.1, -0.2, 0.3))
POINTS = np.array([[0.9, 0.5, 0.7], [-0.4, 0.2, 0.3], [0.6, -0.5, 0.2]])
RAY_O = np.array([[1.2, 0.9, 1.1], [-0.6, 0.3, -0.2], [0.2, -1.0, 0.4]])
RAY_D = np.array([[-0.4, 0.1, -0.9], [0.3, 0.9, 0.2], [0.1, 0.7, -0.1]])
RAY_TMAX = np.array([3.0, np.inf, 0.8])


def point_objective(r):
    return r.distance + 2 * r.edge_point.x - r.edge_point.y + 0.5 * r.edge_t


def ray_objective(r):
    return r.distance + r.point.x - 2 * r.edge_point.z + 0.3 * r.ray_t + 0.5 * r.edge_t


def topk_objective(r):
    return dr.sum(r.distances) + dr.sum(r.edge_points.y)


def ray_from(o, d, tmax):
    ray = (mivo.RayAD if isinstance(o, ad.Array3f) else mivo.Ray)(o, d)
    ray.tmax = tmax
    return ray


QUERIES = {
    "point": (lambda s, a: s.nearest_edge(a[0]), point_objective, [POINTS]),
    "k_nearest": (lambda s, a: s.nearest_edges(a[0], 3), topk_objective, [POINTS]),
    "ray": (lambda s, a: s.nearest_edge(ray_from(*a)), ray_objective, [RAY_O, RAY_D, RAY_TMAX]),
}


def as_arrays(module, inputs):
    return [v3(x, module) if x.ndim == 2 else module.Float(x.astype(np.float32)) for x in inputs]


@pytest.mark.parametrize("query", list(QUERIES))
def test_gradients_match_central_differences(query):
    run, objective, inputs = QUERIES[query]
    v_ad = v3(VERTICES, ad)
    dr.enable_grad(v_ad)
    arrays = as_arrays(ad, inputs)
    dr.enable_grad(*arrays)
    dr.backward(dr.sum(objective(run(gradient_scene(v_ad, TO_WORLD), arrays))))

    def detached(values, vertices=VERTICES):
        scene = gradient_scene(v3(vertices), TO_WORLD)
        return float(np.sum(np.array(objective(run(scene, as_arrays(jit, values))))))

    for i, x in enumerate(inputs):
        grad = np.array(dr.grad(arrays[i]))
        grad = grad.T if x.ndim == 2 else grad
        for index in np.ndindex(*x.shape):
            if np.isfinite(x[index]):
                fd = central_difference(lambda y: detached(inputs[:i] + [y] + inputs[i + 1:]),
                                        x, index)
                assert np.isclose(grad[index], fd, rtol=2e-2, atol=2e-3), (i, index)
    grad_v = np3(dr.grad(v_ad))
    for index in np.ndindex(4, 3):
        fd = central_difference(lambda v: detached(inputs, v), VERTICES, index)
        assert np.isclose(grad_v[index], fd, rtol=2e-2, atol=2e-3), ("vertex", index)


def test_zero_distance_has_a_zero_gradient():
    c = SceneCase([(*CUBE, None, False)])
    # On an edge, and 0.5 from it; the ray crosses that edge at right angles. Both zero
    # distances are exact in float32, so the zero-distance case is the one tested.
    p = v3([[0.5, 0.0, 0.0], [0.5, -0.3, -0.4]], ad)
    dr.enable_grad(p)
    r = c.scene.nearest_edge(p)
    ray = mivo.RayAD(v3([[0.5, -1.0, 0.0]], ad), v3([[0.0, 1.0, 0.0]], ad))
    dr.enable_grad(ray.o)
    through = c.scene.nearest_edge(ray)
    dr.backward(dr.sum(r.distance) + dr.sum(through.distance))
    grad = np3(dr.grad(p))
    assert r.distance[0] == 0 and through.distance[0] == 0
    np.testing.assert_array_equal(grad[0], 0)
    np.testing.assert_allclose(grad[1], [0, -0.6, -0.8], atol=1e-5)
    np.testing.assert_array_equal(np3(dr.grad(ray.o)), 0)


# --- Scene updates and lazy results -------------------------------------------------------------

@pytest.mark.parametrize("backend", BACKENDS)
def test_answers_follow_moved_meshes_and_masks(backend):
    c = cube_case(backend)
    rng = np.random.default_rng(6)
    p = rng.uniform(-3, 4, (80, 3))
    c.scene.set_mesh_transform(1, ad.Matrix4f(matrix(0.9, 0.8, (2.5, 1.5, -0.5)).astype(np.float32)))
    c.scene.sync()
    edges = Edges(c.scene)
    # The table moved with the mesh (checked against the mesh in the scene tests).
    check_nearest(c.scene.nearest_edge(v3(p)), point_segment(p, edges.start, edges.end)[0],
                  np.ones(len(p), bool), edges)
    mask_every_third_edge(c.scene)
    edges = Edges(c.scene)
    check_k_nearest(c.scene.nearest_edges(v3(p), 3), p, np.ones(len(p), bool), 3, edges)
    c.scene.set_edge_mask(jit.Bool(np.zeros(len(edges.active), bool)))
    c.scene.sync()
    assert not np.array(c.scene.nearest_edge(v3(p)).is_valid()).any()
    assert not np.array(c.scene.nearest_edges(v3(p), 2).is_valid).any()


def answers(results):
    """Distances and global edge ids of nearest-edge results, as numpy arrays."""
    out = []
    for r in results:
        single = hasattr(r, "distance")
        out += [np.array(r.distance if single else r.distances),
                np.array(r.global_edge_id if single else r.global_edge_ids)]
    return out


@pytest.mark.parametrize("backend", BACKENDS)
def test_results_describe_the_scene_at_the_call(backend):
    c = cube_case(backend)
    p = v3(np.random.default_rng(7).uniform(-3, 3, (40, 3)), ad)
    dr.enable_grad(p)
    ray = mivo.Ray(v3([[3.0, 2.0, 1.0]] * 4), v3([[-1.0, -0.5, -0.2]] * 4))

    def queries():
        return (c.scene.nearest_edge(p), c.scene.nearest_edges(p, 3), c.scene.nearest_edge(ray))

    reference = answers(queries())
    lazy = queries()
    loss = dr.sum(lazy[0].distance) + dr.sum(lazy[1].distances)
    c.scene.set_mesh_transform(1, ad.Matrix4f(matrix(translation=(5, 5, 5)).astype(np.float32)))
    c.scene.sync()
    c.scene.build()
    del c
    dr.backward(loss, flags=dr.ADFlag.ClearVertices)  # keeps the graph
    first = np3(dr.grad(p))
    dr.backward(loss)
    np.testing.assert_allclose(np3(dr.grad(p)), 2 * first, rtol=1e-6)
    for got, expected in zip(answers(lazy), reference):
        np.testing.assert_array_equal(got, expected)


# --- Edge cases, errors and dispatch -----------------------------------------------------------

@pytest.mark.parametrize("backend", BACKENDS)
def test_empty_queries_and_scenes_without_edges(backend):
    c = SceneCase([(*CUBE, None, False)], backend)
    empty = v3(np.zeros((0, 3)))
    assert dr.width(c.scene.nearest_edge(empty).distance) == 0
    topk = c.scene.nearest_edges(empty, 4)
    assert (topk.query_count, topk.k, dr.width(topk.is_valid)) == (0, 4, 0)
    assert dr.width(c.scene.nearest_edge(mivo.Ray(empty, empty)).ray_t) == 0

    scene = mivo.Scene(backend)
    mesh = mivo.Mesh(v3(CUBE[0]), i3(CUBE[1]))
    mesh.edges_enabled = False
    scene.add_mesh(mesh)
    scene.build()
    p = v3([[0.5, 0.5, 2.0], [0, 0, 0]])
    r = scene.nearest_edge(p)
    assert list(np.array(r.edge_id)) == [-1, -1] and np.all(np.isinf(np.array(r.distance)))
    topk = scene.nearest_edges(p, 3)
    assert dr.width(topk.is_valid) == 6 and not np.array(topk.is_valid).any()
    assert list(np.array(scene.nearest_edge(mivo.Ray(p, p)).edge_id)) == [-1, -1]


def test_inactive_lanes_launch_nothing():
    c = SceneCase([(*CUBE, None, False)])
    mivo.native_launch_audit_clear()
    r = c.scene.nearest_edge(v3([[0.5, 0.5, 2.0]] * 3), jit.Bool(False))
    assert not np.array(r.is_valid()).any()
    assert mivo.native_launch_audit()["unknown"]["optix_launch"] == 0


def test_errors():
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TETRAHEDRON[0]), i3(TETRAHEDRON[1])), dynamic=True)
    p, ray = v3([[0, 0, 1]]), mivo.Ray()
    calls = {"nearest_edge(point)": lambda: scene.nearest_edge(p),
             "nearest_edge(ray)": lambda: scene.nearest_edge(ray),
             "nearest_edges(point)": lambda: scene.nearest_edges(p, 0)}
    for name, call in calls.items():
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"Scene::{name}: scene is not built."
    scene.build()
    scene.set_mesh_transform(0, ad.Matrix4f(matrix(translation=(1, 0, 0)).astype(np.float32)))
    for name, call in calls.items():
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == (f"Scene::{name}: scene has pending updates. "
                                "Call Scene::sync() first.")
    scene.sync()
    for k, text in [(0, "k must be positive."), (-2, "k must be positive."),
                    (17, "k must be <= 16.")]:
        with pytest.raises(RuntimeError) as e:
            scene.nearest_edges(p, k)
        assert str(e.value) == f"Scene::nearest_edges(point): {text}"
    assert scene.nearest_edges(p, 16).k == 16
    mismatched = {
        "Scene::nearest_edge(point): point components and mask must have the same width (or "
        "width 1).": lambda: scene.nearest_edge(jit.Array3f([0, 1, 2], [0, 1], 0)),
        "Scene::nearest_edges(point): point components and mask must have the same width (or "
        "width 1).": lambda: scene.nearest_edges(v3(np.zeros((3, 3))), 2, jit.Bool([True] * 2)),
        "Scene::nearest_edge(ray): ray origin, direction, tmax and mask must have the same width "
        "(or width 1).": lambda: scene.nearest_edge(mivo.Ray(v3(np.zeros((3, 3))),
                                                             v3(np.ones((2, 3))))),
    }
    for text, call in mismatched.items():
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    # 2^28 queries of 16 slots: refused before anything is allocated.
    huge = dr.zeros(jit.Array3f, 2**28)
    with pytest.raises(RuntimeError) as e:
        scene.nearest_edges(huge, 16)
    assert str(e.value) == ("Scene::nearest_edges(point): query count times k exceeds the 32-bit "
                            "range.")


def test_broadcast_queries_and_flavour_dispatch():
    c = SceneCase([(*CUBE, None, False)])
    one = c.scene.nearest_edge(v3([[0.5, 0.5, 2.0]]), jit.Bool([True, False, True]))
    assert list(np.array(one.is_valid())) == [True, False, True]
    ray = mivo.Ray(v3([[0.5, 0.5, 2.0]]), v3([[1, 0, 0], [0, 1, 0]]))
    assert dr.width(c.scene.nearest_edge(ray).distance) == 2
    with pytest.raises(TypeError):
        c.scene.nearest_edge([0.5, 0.5, 2.0])
    with pytest.raises(TypeError):
        c.scene.nearest_edges((0.5, 0.5, 2.0), 2)
    assert type(c.scene.nearest_edge(mivo.RayAD())) is mivo.NearestRayEdgeAD
    for name in ["NearestPointEdge", "NearestRayEdgeAD", "NearestEdgesTopK"]:
        with pytest.raises(TypeError, match="no constructor defined"):
            getattr(mivo, name)()
    topk = c.scene.nearest_edges(v3([[0.5, 0.5, 2.0]]), 2)
    with pytest.raises(TypeError):
        topk.is_valid()
    with pytest.raises(AttributeError):
        one.distance = jit.Float(1)


EARLY_EXIT_SCRIPT = """
    import numpy as np, mivo
    from geometry_util import SceneCase, v3
    # Small triangles spread over a large box: several search radii.
    rng = np.random.default_rng(9)
    corners = rng.uniform(-3, 3, (100, 1, 3)) + rng.uniform(-0.05, 0.05, (100, 3, 3))
    c = SceneCase([(corners.reshape(-1, 3), np.arange(300).reshape(-1, 3), None, False)])
    p = v3(rng.uniform(-6, 6, (200, 3)))
    r, k = c.scene.nearest_edge(p), c.scene.nearest_edges(p, 9)
    mivo.native_launch_audit_clear()
    c.scene.nearest_edge(v3(corners[0, :1]))
    print(np.array(r.global_edge_id).tolist(), np.array(k.global_edge_ids).tolist(),
          mivo.native_launch_audit()["unknown"]["optix_launch"])
"""


def test_stage_early_exit_switch_keeps_the_answers():
    runs = {value: run_python(EARLY_EXIT_SCRIPT, MIVO_EDGE_OPTIX_STAGE_EARLY_EXIT=value)
            for value in ["", "0", "00"]}
    assert all(run.returncode == 0 for run in runs.values()), runs["0"].stderr
    outputs = {value: run.stdout.rsplit(" ", 1) for value, run in runs.items()}
    assert outputs[""][0] == outputs["0"][0] == outputs["00"][0]
    # A point on an edge is resolved by the first radius; the later stages
    # launch only without early exit.
    assert int(outputs[""][1]) == int(outputs["00"][1]) == 1
    assert int(outputs["0"][1]) == 3
