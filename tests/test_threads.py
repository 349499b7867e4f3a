"""Scenes shared between Python threads: each sequence of calls runs once on the main
thread and once with its calls spread over fresh threads and the main thread, and both
give the same answers, checked against brute force in numpy (float64)."""
import functools
import threading

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
import surfel_reference as ref
from coherent_util import probe, two_edge_case
from geometry_util import (CUBE, assert_ulps, central_difference, face_normals, i3, matrix, np3,
                           ray_triangle, transform_points, v3)
from reflection_util import chain_arrays

BACKENDS = ["drjit", "optix", "hybrid"]
QUAD = (np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32),
        np.array([[0, 1, 2], [0, 2, 3]], np.int32))
CUBE_TO_WORLD = matrix(0.3, 1.0, (2.0, 0.5, 0.0))
QUAD_MOVED = QUAD[0] + np.float32([0, 0, 0.5])
QUAD_TO_WORLD = matrix(0.0, 1.0, (-0.5, 0.25, 0.25))


def in_thread(fn):
    """fn() run in a new thread; its exception is raised here."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B036 - handed to the calling thread
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def run_steps(steps, threaded, first_in_worker=True):
    """Runs the steps in order: with `threaded`, every other one in a fresh thread (the
    first one, or the second one), the others in the main thread."""
    state = {}
    value = None
    for i, step in enumerate(steps):
        in_worker = threaded and (i % 2 == 0) == first_in_worker
        value = in_thread(lambda: step(state)) if in_worker else step(state)
    return value


# --- Brute force ------------------------------------------------------------------------------

def unique_edges(vertices, faces):
    pairs = {tuple(sorted((int(f[k]), int(f[(k + 1) % 3])))) for f in faces for k in range(3)}
    pairs = np.array(sorted(pairs))
    return vertices[pairs[:, 0]], vertices[pairs[:, 1]]


@functools.cache
def world_edges():
    """The edges of the cube and of the moved quad, in world space."""
    cube = unique_edges(transform_points(CUBE_TO_WORLD, CUBE[0]), CUBE[1])
    quad = unique_edges(transform_points(QUAD_TO_WORLD, QUAD_MOVED), QUAD[1])
    return np.concatenate([cube[0], quad[0]]), np.concatenate([cube[1], quad[1]])


def point_segment(p, s, e):
    """(N, E) distances of points to segments."""
    v = (e - s)[None]
    w = p[:, None] - s[None]
    t = np.clip(np.sum(w * v, axis=2) / np.sum(v * v, axis=2), 0, 1)
    return np.linalg.norm(w - t[..., None] * v, axis=2)


def segment_segment(o, q, s, e, samples=4001):
    """(N, E) distances of segments o-q to segments s-e, by dense sampling of the first
    (each distance is convex along it; the sampling error is below 1e-3 here)."""
    h = np.linspace(0, 1, samples)
    best = np.full((len(o), len(s)), np.inf)
    for x in h:
        best = np.minimum(best, point_segment(o + x * (q - o), s, e))
    return best


RNG = np.random.default_rng(5)
POINTS = RNG.uniform(-1.5, 3.5, (60, 3))
RAY_O = RNG.uniform(-1.5, 3.5, (40, 3))
RAY_D = RNG.normal(size=(40, 3))


# --- The sequences ------------------------------------------------------------------------------

def build_scene(backend):
    def step(state):
        cube = mivo.Mesh(v3(CUBE[0]), i3(CUBE[1]))
        cube.to_world = ad.Matrix4f(CUBE_TO_WORLD.astype(np.float32))
        state["scene"] = s = mivo.Scene(backend)
        s.add_mesh(cube)
        s.add_mesh(mivo.Mesh(v3(QUAD[0]), i3(QUAD[1])), dynamic=True)
        s.build()
    return step


def move_vertices(state):
    state["scene"].update_mesh_vertices(1, v3(QUAD_MOVED, ad))
    state["scene"].sync()


def move_transform(state):
    state["scene"].set_mesh_transform(1, ad.Matrix4f(QUAD_TO_WORLD.astype(np.float32)))
    state["scene"].sync()


def nearest_points(state):
    r = state["scene"].nearest_edge(v3(POINTS))
    return np.array(r.distance), point_segment(POINTS, *world_edges()).min(axis=1)


def k_nearest(state):
    r = state["scene"].nearest_edges(v3(POINTS), 3)
    got = np.array(r.distances).reshape(len(POINTS), 3)
    return got, np.sort(point_segment(POINTS, *world_edges()), axis=1)[:, :3]


@functools.cache
def ray_edge_distances():
    return segment_segment(RAY_O, RAY_O + RAY_D, *world_edges()).min(axis=1)


def nearest_rays(state):
    ray = mivo.Ray(v3(RAY_O), v3(RAY_D))
    ray.tmax = jit.Float(np.ones(len(RAY_O), np.float32))
    r = state["scene"].nearest_edge(ray)
    return np.array(r.distance), ray_edge_distances()


def set_mask(state):
    s = state["scene"]
    n = len(np.array(s.edge_mask()))
    state["mask"] = np.arange(n) % 3 != 0
    s.set_edge_mask(jit.Bool(state["mask"]))


def sync(state):
    state["scene"].sync()


def nearest_masked(state):
    s = state["scene"]
    info = s.edge_info()
    dist = point_segment(POINTS, np3(info.start), np3(info.end))
    r = s.nearest_edge(v3(POINTS))
    return np.array(r.distance), np.where(state["mask"][None], dist, np.inf).min(axis=1)


def nearest_gradient(state):
    """d sum(distance) / d point, the unit vector from the closest edge point."""
    p = v3(POINTS, ad)
    dr.enable_grad(p)
    r = state["scene"].nearest_edge(p)
    dr.backward(dr.sum(r.distance))
    closest = np3(r.edge_point)
    expected = (POINTS - closest) / np.linalg.norm(POINTS - closest, axis=1)[:, None]
    return np3(dr.grad(p)), expected


def ray_queries(state):
    """Hits, segment visibility and first reflections against the moved scene."""
    s = state["scene"]
    cube = transform_points(CUBE_TO_WORLD, CUBE[0])[CUBE[1]]
    quad = transform_points(QUAD_TO_WORLD, QUAD_MOVED)[QUAD[1]]
    tri = np.concatenate([cube, quad])
    t = ray_triangle(RAY_O, RAY_D, tri[:, 0], tri[:, 1], tri[:, 2])[0].min(axis=1)
    ray = mivo.Ray(v3(RAY_O), v3(RAY_D))
    hit = np.array(s.intersect(ray).t)
    visible = np.array(s.visible(v3(RAY_O), v3(RAY_O + RAY_D)).visible)
    chain = chain_arrays(s.trace_reflections(ray, 1, symbolic=False), 1)
    reflected = np.where(chain["bounce_count"] > 0, chain["t"][:, 0], np.inf)
    got = np.minimum(np.concatenate([hit, reflected, visible]), 1e3)
    want = np.minimum(np.concatenate([t, t, t > 1]), 1e3)
    return got, want


def mesh_in_worker(state):
    state["mesh"] = mivo.Mesh(v3(QUAD_MOVED), i3(QUAD[1]))


def scene_of_that_mesh(state):
    s = mivo.Scene("drjit")
    s.add_mesh(state["mesh"])
    s.build()
    state["scene"] = s


def rebuild(state):
    state["scene"].build()


def quad_points(state):
    r = state["scene"].nearest_edge(v3(POINTS))
    return np.array(r.distance), point_segment(POINTS, *unique_edges(QUAD_MOVED, QUAD[1])).min(1)


def coherent_case(state):
    state["case"] = two_edge_case(dynamic=(1,))


def coherent_sync(state):
    scene = state["case"][0]
    scene.set_mesh_transform(1, ad.Matrix4f(np.eye(4, dtype=np.float32)))
    scene.sync()


def coherent_probe(state):
    pairs = probe(*state["case"])
    got = [pairs.count, *np.array(pairs.prev_index), *np.array(pairs.edge_index)]
    return np.array(got), np.array([3, 0, 0, 0, 1, 1, 1])


SURFELS = ref.random_cloud(np.random.default_rng(6), 30)
SURFEL_SHIFT = np.float32([0.1, -0.05, 0.3])


def surfel_scene(state):
    state["surfels"] = s = mivo.SurfelScene(SURFELS.cloud(), ref.trace_options())
    s.build()


def move_surfels(state):
    c, u, v = SURFELS.arrays(jit)
    state["surfels"].update_geometry(mivo.SurfelGeometry(c + jit.Array3f(*SURFEL_SHIFT.tolist()), u, v))


def first_surfels(state):
    o, d = ref.random_rays(np.random.default_rng(7), 50)
    hit = state["surfels"].intersect(ref.rays(o, d))
    moved = ref.Cloud(SURFELS.c + SURFEL_SHIFT, SURFELS.u, SURFELS.v, SURFELS.opacity)
    expected = ref.Hits(o, d, np.inf, moved)
    first = expected.first()
    keep = ~expected.ambiguous
    return np.array(hit.surfel_id)[keep], first[keep]


# A mesh alone in its scene: the scene derives its tables from the mesh in the call that
# first reads them, and again after the mesh moved.
ONE_MESH_MOVE = matrix(-0.4, 0.8, (0.5, -1.0, 0.3))
CUBE_UV = CUBE[0][:, :2] + CUBE[0][:, 2:]
# Rays at inner points of faces of the cube, from outside in front of them.
RNG_ONE = np.random.default_rng(8)
ONE_FACES = RNG_ONE.integers(0, len(CUBE[1]), 24)
ONE_WEIGHTS = RNG_ONE.dirichlet([4, 4, 4], 24)
ONE_FROM = RNG_ONE.normal(size=(24, 3)) * 0.3


def one_mesh_scene(backend):
    def step(state):
        positions = v3(CUBE[0], ad)
        dr.enable_grad(positions)
        cube = mivo.Mesh(v3(CUBE[0]), i3(CUBE[1]), jit.Array2f(CUBE_UV.T))
        cube.vertex_positions = positions
        cube.to_world = ad.Matrix4f(CUBE_TO_WORLD.astype(np.float32))
        state["scene"] = s = mivo.Scene(backend)
        s.add_mesh(cube, dynamic=True)
        s.build()
        state.update(positions=positions, to_world=CUBE_TO_WORLD, answers=[])
    return step


def move_one_mesh(state):
    state["scene"].set_mesh_transform(0, ad.Matrix4f(ONE_MESH_MOVE.astype(np.float32)))
    state["scene"].sync()
    state["to_world"] = ONE_MESH_MOVE @ CUBE_TO_WORLD


def shading_normals(w, tri_ids, u, v):
    """Interpolated unit world vertex normals (area-weighted means of the faces' normals)."""
    p = CUBE[0].astype(np.float64)[CUBE[1]]
    cross = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    vn = np.zeros((len(CUBE[0]), 3))
    for k in range(3):
        np.add.at(vn, CUBE[1][:, k], cross)
    vn = vn @ np.linalg.inv(w[:3, :3])  # the inverse transpose, applied to rows
    vn /= np.linalg.norm(vn, axis=1, keepdims=True)
    n0, n1, n2 = (vn[CUBE[1][tri_ids, k]] for k in range(3))
    n = n0 + u[:, None] * (n1 - n0) + v[:, None] * (n2 - n0)
    return n / np.linalg.norm(n, axis=1, keepdims=True)


def first_hits(object_vertices, w, o, d):
    """Distance, triangle and barycentrics (u, v) of the first hit of each ray."""
    tri = transform_points(w, object_vertices)[CUBE[1]]
    t, u, v = ray_triangle(o, d, tri[:, 0], tri[:, 1], tri[:, 2])
    best = np.argmin(t, axis=1)
    rows = np.arange(len(o))
    return t[rows, best], best, u[rows, best], v[rows, best]


def one_mesh_reads(state):
    """Hits with both normals and texture coordinates, the distances' gradient to the
    vertices, the scene's geometry, its edges and the nearest of them."""
    s, w = state["scene"], state["to_world"]
    world = transform_points(w, CUBE[0])
    normals = face_normals(world[CUBE[1]])
    target = np.einsum("nk,nkd->nd", ONE_WEIGHTS, world[CUBE[1]][ONE_FACES])
    o = target + 3 * normals[ONE_FACES] + ONE_FROM
    d = target - o
    t, best, u, v = first_hits(CUBE[0], w, o, d)
    clear = np.minimum(np.minimum(u, v), 1 - u - v) > 1e-3
    hit = s.intersect(mivo.Ray(v3(o), v3(d)))
    corner_uv = CUBE_UV[CUBE[1][best]]
    uv = corner_uv[:, 0] + u[:, None] * (corner_uv[:, 1] - corner_uv[:, 0]) + \
        v[:, None] * (corner_uv[:, 2] - corner_uv[:, 0])
    got = [np.array(hit.t), np3(hit.geo_n), np3(hit.n), np.array(hit.uv, np.float64).T]
    want = [t, normals[best], shading_normals(w, best, u, v), uv]
    got, want = [x[clear] for x in got], [x[clear] for x in want]

    dr.clear_grad(state["positions"])
    dr.backward(dr.sum(s.intersect(mivo.RayAD(v3(o, ad), v3(d, ad))).t))
    got.append(np3(dr.grad(state["positions"])))
    total = lambda x: first_hits(x.reshape(-1, 3), w, o, d)[0].sum()
    flat = CUBE[0].astype(np.float64).ravel()
    want.append([central_difference(total, flat, i, 1e-5) for i in range(len(flat))])

    g = s.global_geometry()
    got += [np3(g.vertices), np3(g.face_normal), np.array(g.shape_id), np.array(g.global_prim_id)]
    want += [world, normals, np.zeros(len(normals)), np.arange(len(normals))]
    info, topology = s.edge_info(), s.edge_topology()
    got += [np3(info.start), np3(info.end), np3(info.normal0), np3(info.normal1)]
    want += [world[np.array(topology.v0)], world[np.array(topology.v1)],
             normals[np.array(topology.face0_global)], normals[np.array(topology.face1_global)]]
    got.append(np.array(s.nearest_edge(v3(POINTS)).distance))
    want.append(point_segment(POINTS, *unique_edges(world, CUBE[1])).min(axis=1))
    # The gradient of the next step passes through the tables this query derives.
    dr.eval(s.intersect(mivo.RayAD(v3(o, ad), v3(d, ad))).t)

    state["answers"].append((np.concatenate([np.ravel(x) for x in got]),
                             np.concatenate([np.ravel(x) for x in want])))
    return tuple(np.concatenate(column) for column in zip(*state["answers"]))


MOVE = [move_vertices, move_transform]
SEQUENCES = {
    "nearest_edge": lambda b: [build_scene(b), *MOVE, nearest_points],
    "nearest_edges": lambda b: [build_scene(b), *MOVE, k_nearest],
    "ray_nearest_edge": lambda b: [build_scene(b), *MOVE, nearest_rays],
    "edge_mask": lambda b: [build_scene(b), *MOVE, set_mask, sync, nearest_masked],
    "gradient": lambda b: [build_scene(b), *MOVE, nearest_gradient],
    "ray_queries": lambda b: [build_scene(b), *MOVE, ray_queries],
    "second_sync": lambda b: [build_scene(b), *MOVE, *MOVE, nearest_points],
    "rebuild": lambda b: [build_scene(b), *MOVE, rebuild, nearest_points],
    "one_mesh": lambda b: [one_mesh_scene(b), one_mesh_reads, one_mesh_reads, move_one_mesh,
                           one_mesh_reads],
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", SEQUENCES)
def test_scene_calls_in_any_thread(name, backend):
    steps = SEQUENCES[name](backend)
    single, single_expected = run_steps(steps, threaded=False)
    # The main thread, whose Dr.Jit scope is the oldest, syncs what a worker built.
    spread, spread_expected = run_steps(steps, threaded=True, first_in_worker=False)
    np.testing.assert_allclose(single, single_expected, rtol=1e-4, atol=2e-4)
    # Gradients may differ in their last bits: Dr.Jit's AD sums the contributions of a
    # vertex in an order that depends on the other differentiable variables alive.
    assert_ulps(spread, single)
    np.testing.assert_array_equal(spread_expected, single_expected)


@pytest.mark.parametrize("steps", [
    [mesh_in_worker, scene_of_that_mesh, quad_points],
    [coherent_case, coherent_sync, coherent_probe],
    [surfel_scene, move_surfels, first_surfels],
], ids=["mesh_made_in_a_worker", "coherent_candidates", "surfels"])
def test_other_sequences_in_any_thread(steps):
    single, expected = run_steps(steps, threaded=False)
    np.testing.assert_allclose(single, expected, rtol=1e-4, atol=2e-4)
    np.testing.assert_array_equal(run_steps(steps, threaded=True)[0], single)
