"""Meshes, edges and surfels whose bounds meet at one float point: collapsed to a point,
closer than a float step, denormal, tiny under a transform. Building and syncing such
scenes must work, and every answer must match float64 brute force, with the collapsed
geometry missed. Every case runs in its own child process, so a crash fails that case."""
import pytest

from test_hostile_inputs import check_finished, start_case

PRELUDE = """
from geometry_util import ray_triangle, transform_points

P = [0.1, 0.2, 0.3]
FAR = 1e17
QUAD = np.array([[0, 1, 2], [0, 2, 3]])

def at(point, count=4):
    # `count` vertices at one point: with QUAD a mesh collapsed to that point.
    return np.tile(np.float32(point), (count, 1))

def square(corner, width):
    return np.float32(corner) + np.float32(width) * np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0],
                                                                [0, 1, 0]])

def scaled(s, shift):
    # The matrix diag(s, s, s) plus `shift`, as float32 like the library's.
    a = np.diag([s, s, s, 1.0]).astype(np.float32)
    a[:3, 3] = shift
    return a

class World:
    # A scene and, in float64, the world-space meshes that it should hold.
    def __init__(self, *backend):
        self.scene, self.meshes = mivo.Scene(*backend), []

    def add(self, vertices, faces, dynamic=True):
        self.scene.add_mesh(mivo.Mesh(v3(vertices), i3(faces)), dynamic=dynamic)
        self.meshes.append([np.float32(vertices), np.asarray(faces), np.eye(4)])
        return self

    def add_cube(self, corner, size=1.0, dynamic=False):
        return self.add(np.float32(CUBE[0]) * np.float32(size) + np.float32(corner), CUBE[1],
                        dynamic)

    def deform(self, k, vertices):
        self.scene.update_mesh_vertices(k, v3(vertices, ad))
        self.meshes[k][0] = np.float32(vertices)

    def transform(self, k, m):
        self.scene.set_mesh_transform(k, ad.Matrix4f(m))
        self.meshes[k][2] = m

    def world(self):
        # World vertices rounded to float32 as the library stores them, and faces.
        return [(np.float32(transform_points(np.float64(m), np.float64(v))).astype(np.float64), f)
                for v, f, m in self.meshes]

    def triangles(self):
        return np.concatenate([v[f] for v, f in self.world()])

    def edges(self):
        pairs = []
        for v, f in self.world():
            e = np.sort(np.r_[f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]], axis=1)
            e = np.unique(e, axis=0)
            pairs.append(np.stack([v[e[:, 0]], v[e[:, 1]]], axis=1))
        return np.concatenate(pairs)

def segment_distance(x, ends):
    # Distances (N, E) from points x (N, 3) to segments ends (E, 2, 3), zero-length ones too.
    a, v = ends[:, 0], ends[:, 1] - ends[:, 0]
    w = x[:, None] - a[None]
    vv = np.sum(v * v, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(vv > 0, np.clip(np.sum(w * v[None], axis=2) / vv, 0, 1), 0)
    return np.linalg.norm(w - t[..., None] * v[None], axis=2)

def check(w, targets=(), scale=1.0, seed=0):
    # Rays at the world's triangles, at `targets` and at random; nearest edges of points
    # around them: each against float64 brute force. `scale` is the size of the world.
    rng = np.random.default_rng(seed)
    tris = w.triangles()
    area = np.linalg.norm(np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]), axis=1)
    solid = tris[area > 1e-6 * scale * scale]
    b = rng.uniform(0.1, 0.45, (len(solid), 2))
    aims = [solid[:, 0] + b[:, :1] * (solid[:, 1] - solid[:, 0])
            + b[:, 1:] * (solid[:, 2] - solid[:, 0])] if len(solid) else []
    aims = np.concatenate(aims + [np.float64(targets).reshape(-1, 3),
                                  rng.normal(size=(64, 3)) * scale + tris.mean(axis=(0, 1))])
    o = np.float32(aims + rng.normal(size=aims.shape) * 3 * scale).astype(np.float64)
    d = np.float32(aims - o).astype(np.float64)
    t, u, v = ray_triangle(o, d, tris[:, 0], tris[:, 1], tris[:, 2])
    with np.errstate(invalid="ignore"):
        margin = np.minimum(np.minimum(u, v), 1 - u - v)
    clear = ~np.any(np.isfinite(t) & (np.abs(margin) < 1e-4), axis=1)
    nearest = t.min(axis=1)
    for m in MODULES:
        hit = w.scene.intersect(ray(o, d, m))
        valid, got = np.array(hit.is_valid())[clear], np.array(hit.t, np.float64)[clear]
        assert valid.tolist() == np.isfinite(nearest[clear]).tolist(), (valid, nearest[clear])
        assert np.allclose(got[valid], nearest[clear][valid], rtol=1e-4), (got, nearest)
        assert np.array(w.scene.shadow_test(ray(o, d, m)))[clear].tolist() == valid.tolist()
    assert np.isfinite(nearest[clear]).any() == (len(solid) > 0)

    x = np.float32(np.r_[aims, aims + rng.normal(size=aims.shape) * scale]).astype(np.float64)
    dist = np.sort(segment_distance(x, w.edges()), axis=1)
    # Within a few float32 steps of the coordinates (8.6e9 at 1e17).
    tol = dict(rtol=1e-5, atol=max(1e-6 * scale, 4 * float(np.spacing(np.float32(np.abs(x).max())))))
    got = np.array(w.scene.nearest_edge(v3(x)).distance, np.float64)
    assert np.allclose(got, dist[:, 0], **tol), (got, dist[:, 0])
    k = min(3, dist.shape[1])
    got = np.array(w.scene.nearest_edges(v3(x), k).distances, np.float64).reshape(-1, k)
    assert np.allclose(got, dist[:, :k], **tol), (got, dist[:, :k])
"""

CASES = {
    "point meshes built together": """
        for count in (2, 3, 8):
            w = World().add_cube([2, 0, 0])
            for _ in range(count):
                w.add(at(P), QUAD)
            w.scene.build()
            check(w, [P])
    """,
    "a static and a dynamic point mesh": """
        for dynamic in ((False, True), (True, False)):
            w = World().add_cube([2, 0, 0])
            for flag in dynamic:
                w.add(at(P), QUAD, dynamic=flag)
            w.scene.build()
            check(w, [P])
    """,
    "meshes collapsing at a sync": """
        # Two cubes shrink to one point, then 2 of 6; then they grow back.
        for count, collapsing in ((2, 2), (6, 2)):
            w = World()
            for k in range(count):
                w.add_cube([2 * k, 0, 0], dynamic=True)
            w.scene.build()
            for k in range(collapsing):
                w.deform(k, at(P, 8))
            w.scene.sync()
            check(w, [P], scale=count)
            for k in range(collapsing):
                w.deform(k, np.float32(CUBE[0]) + np.float32([2 * k, 0, 0]))
            w.scene.sync()
            check(w, scale=count)
    """,
    "a mesh collapsing onto a static point mesh": """
        w = World().add(at(P), QUAD, dynamic=False).add_cube([2, 0, 0], dynamic=True)
        w.scene.build()
        check(w, [P])
        w.deform(1, at(P, 8))
        w.scene.sync()
        check(w, [P])
    """,
    "bounds closer than a float step": """
        # Corners 1e-30 apart near 0.1, denormal points 1e-40 apart, meshes 1e-42 wide
        # (Embree flushes denormals to zero), unit squares at 1e17.
        for a, b, scale in (([0.1, 0.2, 0.3], [0.1 + 1e-30, 0.2, 0.3], 1.0),
                            ([1e-40, 0, 0], [2e-40, 0, 0], 1.0)):
            w = World().add_cube([2, 0, 0]).add(at(a), QUAD).add(at(b), QUAD)
            w.scene.build()
            check(w, [a, b])
        w = World().add_cube([2, 0, 0]).add(square([0, 0, 0], 1e-42), QUAD)
        w.add(square([0, 1e-42, 0], 1e-42), QUAD)
        w.scene.build()
        check(w, [[0, 0, 0]])
        # Beside them a cube as large as Embree's single-precision tests can hit there.
        w = World().add_cube([FAR, FAR, FAR], size=FAR * 1e-6)
        w.add(square([FAR, FAR, FAR], 1), QUAD).add(square([FAR, FAR, FAR + 1e8], 1), QUAD)
        w.scene.build()
        check(w, [[FAR, FAR, FAR]], scale=FAR * 1e-6)
    """,
    "meshes shrunk by their transforms": """
        # Scales 1e-8 and 1e-30 with one shift: traced from their world vertices.
        for s in (1e-8, 1e-30):
            w = World().add_cube([2, 0, 0]).add_cube([0, 0, 0], dynamic=True)
            w.add_cube([0, 2, 0], dynamic=True)
            w.scene.build()
            for k in (1, 2):
                w.transform(k, scaled(s, [1, 1, 1]))
            w.scene.sync()
            check(w, [[1, 1, 1]])
    """,
    "edges of collapsed meshes on every edge backend": """
        # A point mesh and a unit square at 1e17 (one float point there); a lone
        # triangle, whose three edges meet at one point at 0.1 and at 1e17.
        for backend in ("drjit", "optix", "hybrid"):
            w = World(backend).add(at([FAR] * 3), QUAD).add(square([FAR] * 3, 1), QUAD)
            w.scene.build()
            check(w, [[FAR] * 3], scale=FAR / 10)
            for corner, scale in ((P, 1.0), ([FAR] * 3, FAR / 10)):
                w = World(backend).add(np.float32(corner) + TRIANGLE[0], TRIANGLE[1])
                w.scene.build()
                check(w, scale=scale)
                w.deform(0, at(corner, 3))
                w.scene.sync()
                check(w, [corner], scale=scale)
    """,
}

SURFEL_CASE = """
import surfel_reference as ref

def check_surfels(s, cloud):
    # Rays at every surfel centre and at random, against the float64 reference.
    rng = np.random.default_rng(2)
    aims = np.r_[cloud.c, rng.uniform(-1, 1, (64, 3))]
    o = np.float32(aims - [0, 0, 4]).astype(np.float64)
    d = np.tile([0, 0, 1.0], (len(o), 1))
    hits = ref.Hits(o, d, np.inf, cloud)
    first = hits.first()
    assert np.array(s.intersect(ref.rays(o, d)).surfel_id).tolist() == first.tolist()
    expected = ref.composite(hits)
    got = s.composite_alpha(ref.rays(o, d))
    assert np.allclose(np.array(got.alpha), expected["alpha"], atol=1e-5)

# Two surfels of zero size at one point beside a regular one, then all three at that point.
cloud = ref.Cloud([P, P, [0.5, 0.5, 1]], [[0, 0, 0], [0, 0, 0], [0.3, 0, 0]],
                  [[0, 0, 0], [0, 0, 0], [0, 0.3, 0]], [0.9, 0.9, 0.9])
s = mivo.SurfelScene(cloud.cloud(), ref.trace_options(transmittance_min=0.0))
s.build()
check_surfels(s, cloud)
cloud.c, cloud.u, cloud.v = np.float64([P] * 3), np.zeros((3, 3)), np.zeros((3, 3))
s.update_geometry(mivo.SurfelGeometry(*cloud.arrays()))
check_surfels(s, cloud)
assert np.array(s.intersect(ref.rays(cloud.c - [0, 0, 4], [[0, 0, 1]] * 3)).surfel_id).tolist() == [-1] * 3
"""

CASES["surfels collapsing to one point"] = SURFEL_CASE


@pytest.fixture(scope="module")
def children():
    """Every case started at once; the tests collect their outcome."""
    return {name: start_case(PRELUDE, code) for name, code in CASES.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_collapsed_geometry(children, case):
    check_finished(children[case])
