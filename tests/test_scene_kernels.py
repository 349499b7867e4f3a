"""The kernels of mesh construction, scene builds, syncs and queries do not
depend on the sizes, offsets or number of the meshes: a scene that differs from
an earlier one only in those launches no kernel the earlier one did not, and
its tables and answers match brute force in numpy."""
import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import matrix, np3, ray_triangle, transform_points

# Fan sizes of two scenes: every mesh of the second has another size than the
# mesh at its place in the first, so that every offset differs.
SIZES_A = [2, 4, 3, 5, 2, 3]
SIZES_B = [7, 2, 5, 3, 9, 2, 4, 6, 3]
MOVE = matrix(0.05, 1.1, (0.2, -0.1, 0.15))


def fan(k, place, rng):
    """k triangles around vertex 0 (k + 2 vertices, 2 k + 1 edges), side by
    side in a bumpy disc of radius 1 about x = 3 place."""
    angle = np.sort(rng.uniform(0, 5.5, k + 1))
    radius = rng.uniform(0.6, 1.0, k + 1)
    rim = np.c_[radius * np.cos(angle), radius * np.sin(angle), rng.uniform(0, 0.2, k + 1)]
    vertices = np.r_[[[0, 0, 0.1]], rim] + [3 * place, 0, 0]
    faces = np.stack([np.zeros(k), np.arange(1, k + 1), np.arange(2, k + 2)], 1)
    return vertices.astype(np.float32).astype(np.float64), faces.astype(np.int32)


def fan_edges(k):
    """The vertex pairs of the edges of a fan of k triangles, smaller first."""
    return [(0, j) for j in range(1, k + 2)] + [(j, j + 1) for j in range(1, k + 1)]


def owned(module, rows):
    """(N, 2 or 3) rows as a Dr.Jit array in memory of Dr.Jit's own: borrowed
    numpy memory may be unaligned, which would show in the kernels."""
    rows = np.asarray(rows)
    if rows.dtype == np.int32:
        return module.Array3i(*[module.Int(c.tolist()) for c in rows.T])
    cls = module.Array2f if rows.shape[1] == 2 else module.Array3f
    return cls(*[module.Float(c.tolist()) for c in rows.T])


@pytest.fixture
def kernel_history():
    """Takes the JIT kernels launched since the last take, by hash."""
    dr.eval()
    dr.sync_thread()
    before = dr.flag(dr.JitFlag.KernelHistory)
    dr.set_flag(dr.JitFlag.KernelHistory, True)
    dr.kernel_history()
    yield lambda: {k["hash"]: k for k in dr.kernel_history() if k["type"] == dr.KernelType.JIT}
    dr.set_flag(dr.JitFlag.KernelHistory, before)
    dr.kernel_history()


class FanScene:
    """Fans of every kind a scene holds, tracked in numpy: mesh i % 3 == 0 is
    static, 1 has texture coordinates and gets new vertices, 2 shades flat
    and has no edges. The dynamic ones move; the edges of mesh 1 are masked."""

    def __init__(self, sizes, backend, rng):
        self.meshes = [fan(k, i, rng) for i, k in enumerate(sizes)]
        self.new_vertices = {i: fan(k, i, rng)[0] for i, k in enumerate(sizes) if i % 3 == 1}
        self.backend = backend
        counts = [0 if i % 3 == 2 else 2 * k + 1 for i, k in enumerate(sizes)]
        self.edge_offsets = np.concatenate([[0], np.cumsum(counts)]).astype(int)
        self.mask = np.ones(self.edge_offsets[-1], bool)
        self.mask[self.edge_offsets[1]:self.edge_offsets[2]] = False
        # Every input in memory first: only mivo's kernels are compared.
        self.inputs = [(owned(jit, v), owned(jit, f), owned(jit, v[:, :2]))
                       for v, f in self.meshes]
        self.updates = {i: owned(ad, v) for i, v in self.new_vertices.items()}
        self.move = ad.Matrix4f(MOVE.astype(np.float32))
        self.mask_array = jit.Bool(self.mask.tolist())
        dr.eval(self.inputs, self.updates, self.move, self.mask_array)

    def world_vertices(self, i):
        v = self.new_vertices.get(i, self.meshes[i][0])
        return v if i % 3 == 0 else transform_points(MOVE, v)

    def run(self):
        """Meshes, build, edge mask, moves and new vertices, each with a sync."""
        scene = mivo.Scene(self.backend)
        for i, (v, f, uv) in enumerate(self.inputs):
            mesh = mivo.Mesh(v, f, uv) if i % 3 == 1 else mivo.Mesh(v, f)
            mesh.use_face_normals = i % 3 == 2
            mesh.edges_enabled = i % 3 != 2
            scene.add_mesh(mesh, dynamic=i % 3 != 0)
        scene.build()
        scene.set_edge_mask(self.mask_array)
        scene.sync()
        for i in range(len(self.meshes)):
            if i % 3 != 0:
                scene.set_mesh_transform(i, self.move)
        scene.sync()
        for i, v in self.updates.items():
            scene.update_mesh_vertices(i, v)
        scene.sync()
        return scene

    def triangles(self):
        """World corners (F, 3, 3), mesh and index in the mesh of every triangle."""
        corners = [self.world_vertices(i)[f] for i, (_, f) in enumerate(self.meshes)]
        shape = np.concatenate([[i] * len(f) for i, (_, f) in enumerate(self.meshes)])
        local = np.concatenate([np.arange(len(f)) for _, f in self.meshes])
        return np.concatenate(corners), shape, local

    def active_edges(self):
        """World end points (E, 2, 3) and (mesh, v0, v1) of the unmasked edges."""
        segments, keys = [], []
        for i, (_, f) in enumerate(self.meshes):
            if i % 3 == 2 or not self.mask[self.edge_offsets[i]]:
                continue
            w = self.world_vertices(i)
            for a, b in fan_edges(len(f)):
                segments.append((w[a], w[b]))
                keys.append((i, a, b))
        return np.array(segments), keys

    def queries(self, rng, n=300):
        """Rays down onto points of random triangles (and a few anywhere) and
        points near random active edges."""
        tri, _, _ = self.triangles()
        pick = rng.integers(0, len(tri), n)
        b = rng.dirichlet([1, 1, 1], n)
        target = np.einsum("nk,nkd->nd", b, tri[pick])
        target[: n // 5, :2] += rng.uniform(-1, 1, (n // 5, 2))
        o = target + [0, 0, 5]
        d = np.tile([0.0, 0.0, -1.0], (n, 1))
        segments, _ = self.active_edges()
        pick = rng.integers(0, len(segments), n)
        t = rng.uniform(0, 1, (n, 1))
        p = segments[pick, 0] + t * (segments[pick, 1] - segments[pick, 0])
        p += rng.normal(0, 0.2, (n, 3))
        return [x.astype(np.float32).astype(np.float64) for x in (o, d, p)]


def run_queries(scene, o, d, p):
    hit = scene.intersect(mivo.Ray(owned(jit, o), owned(jit, d)))
    near = scene.nearest_edge(owned(jit, p))
    dr.eval(hit.t, hit.shape_id, hit.prim_id, hit.global_prim_id, near.distance,
            near.global_edge_id, near.shape_id)
    return hit, near


def check_tables(case, scene):
    """Global ids, corners and world vertices against the mesh sizes alone."""
    faces = [f for _, f in case.meshes]
    vertex_offsets = np.cumsum([0] + [len(v) for v, _ in case.meshes])
    g = scene.global_geometry()
    np.testing.assert_array_equal(
        np3(g.faces), np.concatenate([f + o for f, o in zip(faces, vertex_offsets)]))
    _, shape, local = case.triangles()
    np.testing.assert_array_equal(np.array(g.shape_id), shape)
    np.testing.assert_array_equal(np.array(g.local_prim_id), local)
    np.testing.assert_array_equal(np.array(g.global_prim_id), np.arange(len(shape)))
    np.testing.assert_allclose(
        np3(g.vertices), np.concatenate([case.world_vertices(i) for i in range(len(faces))]),
        rtol=1e-6, atol=1e-6)
    counts = np.diff(case.edge_offsets)
    info = scene.edge_info()
    np.testing.assert_array_equal(np.array(info.shape_id),
                                  np.repeat(np.arange(len(counts)), counts))
    np.testing.assert_array_equal(np.array(info.local_edge_id),
                                  np.concatenate([np.arange(c) for c in counts]))


def check_intersections(case, hit, o, d):
    tri, shape, local = case.triangles()
    t, u, v = ray_triangle(o, d, tri[:, 0], tri[:, 1], tri[:, 2])
    with np.errstate(invalid="ignore"):
        margin = np.minimum(np.minimum(u, v), 1 - u - v)
    # Rays that pass within rounding of an edge may hit or miss either side.
    keep = ~np.any(np.abs(margin) < 1e-4, axis=1)
    best = np.argmin(t, axis=1)
    found = np.isfinite(t.min(axis=1)) & keep
    assert found.sum() > 150
    ht = np.array(hit.t)
    np.testing.assert_array_equal(np.isfinite(ht)[keep], found[keep])
    np.testing.assert_allclose(ht[found], t.min(axis=1)[found], rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(np.array(hit.shape_id)[found], shape[best[found]])
    np.testing.assert_array_equal(np.array(hit.prim_id)[found], local[best[found]])
    np.testing.assert_array_equal(np.array(hit.global_prim_id)[found], best[found])


def check_nearest_edges(case, scene, near, p):
    segments, keys = case.active_edges()
    s, e = segments[:, 0], segments[:, 1]
    v, w = e - s, p[:, None] - s[None]
    t = np.clip(np.sum(w * v, axis=2) / np.sum(v * v, axis=1), 0, 1)
    dist = np.linalg.norm(w - t[..., None] * v, axis=2)
    np.testing.assert_allclose(np.array(near.distance), dist.min(axis=1), rtol=1e-5, atol=1e-5)
    # The edge found, by its mesh and corners, where no other lies as near.
    order = np.sort(dist, axis=1)
    clear = order[:, 1] - order[:, 0] > 1e-4
    gid = np.array(near.global_edge_id)
    assert case.mask[gid].all()
    topology = scene.edge_topology()
    v0, v1, mesh = np.array(topology.v0), np.array(topology.v1), np.array(near.shape_id)
    found = list(zip(mesh, v0[gid], v1[gid]))
    expected = [keys[b] for b in np.argmin(dist, axis=1)]
    assert clear.sum() > 150
    assert [f for f, c in zip(found, clear) if c] == [x for x, c in zip(expected, clear) if c]


@pytest.mark.parametrize("backend", ["drjit", "optix", "hybrid"])
def test_scenes_of_other_mesh_sizes_launch_no_new_kernels(backend, kernel_history):
    rng = np.random.default_rng(3)
    first, second = FanScene(SIZES_A, backend, rng), FanScene(SIZES_B, backend, rng)
    first_queries, second_queries = first.queries(rng), second.queries(rng)
    dr.eval()
    kernel_history()
    run_queries(first.run(), *first_queries)
    seen = kernel_history()

    scene = second.run()
    hit, near = run_queries(scene, *second_queries)
    new = [k for h, k in kernel_history().items() if h not in seen]
    assert len(new) == 0, (f"{len(new)} kernels that the first scene did not launch, of "
                     f"{sorted(k['operation_count'] for k in new)} operations")

    check_tables(second, scene)
    check_intersections(second, hit, *second_queries[:2])
    check_nearest_edges(second, scene, near, second_queries[2])
