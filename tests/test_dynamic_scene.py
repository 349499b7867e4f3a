"""Dynamic scenes: pending updates and sync, edge masks, and the scene's edge tables."""
import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import (CUBE, TETRAHEDRON, TRIANGLE, assert_ulps, face_normals, i3, matrix, np3,
                           ray_triangle, transform_points, v3)


class DynamicCase:
    """A scene of meshes whose world triangles are tracked in numpy."""

    def __init__(self, meshes):
        # meshes: (vertices, faces, to_world, dynamic)
        self.meshes = [[np.asarray(v, np.float64), f, np.eye(4) if m is None else m, dyn]
                       for v, f, m, dyn in meshes]
        self.scene = mivo.Scene()
        for v, f, m, dyn in self.meshes:
            mesh = mivo.Mesh(v3(v), i3(f))
            mesh.to_world = ad.Matrix4f(m.astype(np.float32))
            self.scene.add_mesh(mesh, dynamic=dyn)
        self.scene.build()
        self.left = [np.eye(4) for _ in meshes]

    def move(self, mesh_id, m):
        """Replaces the left factor of the world matrix (the middle one stays)."""
        self.scene.set_mesh_transform(mesh_id, ad.Matrix4f(m.astype(np.float32)))
        self.left[mesh_id] = m

    def deform(self, mesh_id, vertices):
        self.scene.update_mesh_vertices(mesh_id, v3(vertices, ad))
        self.meshes[mesh_id][0] = np.asarray(vertices, np.float64)

    def world_vertices(self, mesh_id):
        v, _, m, _ = self.meshes[mesh_id]
        return transform_points(self.left[mesh_id] @ m, v)

    def triangles(self):
        return np.concatenate([self.world_vertices(i)[f] for i, (_, f, _, _) in
                               enumerate(self.meshes)])

    def check_rays(self, rng, n=1500):
        o = rng.uniform(-4, 4, (n, 3))
        d = rng.uniform(-1.5, 1.5, (n, 3)) - o
        tri = self.triangles()
        t, u, v = ray_triangle(o, d, tri[:, 0], tri[:, 1], tri[:, 2])
        t = np.where(t >= 0.001, t, np.inf)
        with np.errstate(invalid="ignore"):
            margin = np.minimum(np.minimum(u, v), 1 - u - v)
        keep = ~np.any((np.abs(margin) < 1e-4) & np.isfinite(t), axis=1)
        ray = mivo.Ray(v3(o), v3(d))
        hit = self.scene.intersect(ray)
        t_ref = t.min(axis=1)
        assert np.isfinite(t_ref[keep]).sum() > 50
        np.testing.assert_array_equal(np.isfinite(np.array(hit.t))[keep], np.isfinite(t_ref)[keep])
        sel = keep & np.isfinite(t_ref)
        np.testing.assert_allclose(np.array(hit.t)[sel], t_ref[sel], rtol=1e-4, atol=1e-5)
        np.testing.assert_array_equal(np.array(hit.global_prim_id)[sel], t.argmin(axis=1)[sel])
        np.testing.assert_array_equal(np.array(self.scene.shadow_test(ray))[keep],
                                      np.isfinite(t_ref)[keep])


def moved_case(split):
    return DynamicCase([(*CUBE, matrix(0.3, 1.2, (-1.5, 0, 0)), False),
                        (*TETRAHEDRON, matrix(0, 1.5, (1, 0.5, 0)), True),
                        (*CUBE, matrix(0, 0.7, (0, -1.5, 0.5)), split)])


@pytest.mark.parametrize("split", [False, True], ids=["one_part", "split"])
def test_moved_and_deformed_meshes_are_traced_after_sync(split):
    rng = np.random.default_rng(5)
    c = moved_case(split)
    c.check_rays(rng)
    c.move(1, matrix(0.8, 1.1, (0.5, 1.0, -0.3)))
    deformed = CUBE[0] * np.float32([1.2, 0.8, 1.5]) + np.float32([0.1, 0, 0])
    if split:
        c.deform(2, deformed)
    c.scene.sync()
    c.check_rays(rng)
    # A second round on the same meshes: refits keep working.
    c.deform(1, TETRAHEDRON[0] * np.float32(1.3))
    c.scene.sync()
    c.check_rays(rng)
    # Edge tables follow the new geometry.
    info = c.scene.edge_info()
    topology = c.scene.edge_topology()
    g = c.scene.global_geometry()
    vertices = np3(g.vertices)
    np.testing.assert_allclose(vertices, np.concatenate([c.world_vertices(i) for i in range(3)]),
                               atol=1e-5)
    np.testing.assert_allclose(np3(info.start), vertices[np.array(topology.v0_global)], atol=1e-5)
    np.testing.assert_allclose(np3(info.end), vertices[np.array(topology.v1_global)], atol=1e-5)


def nearest_hits(o, d, triangles):
    """Brute-force t of the nearest hit (inf for none) and whether a ray
    passes too close to a triangle's border to be compared."""
    t, u, v = ray_triangle(o, d, triangles[:, 0], triangles[:, 1], triangles[:, 2])
    t = np.where(t >= 0.001, t, np.inf)
    with np.errstate(invalid="ignore"):
        margin = np.minimum(np.minimum(u, v), 1 - u - v)
    grazing = np.any((np.abs(margin) < 1e-4) & np.isfinite(t), axis=1)
    return t.min(axis=1), grazing


@pytest.mark.parametrize("meshes", [1, 2], ids=["one_mesh", "two_meshes"])
@pytest.mark.parametrize("change", ["deform", "move"])
def test_sync_leaves_tables_read_before_it_unchanged(meshes, change):
    # A mesh alone in its scene fills every table and shares its arrays with
    # them; several meshes write into tables of their own. Either way, tables,
    # mesh data and results taken before a sync keep the old geometry.
    rng = np.random.default_rng(11)
    c = DynamicCase([(*CUBE, matrix(0.3, 1.2, (-0.5, 0, 0)), True),
                     (*TETRAHEDRON, matrix(0, 1.5, (1, 0.5, 0)), False)][:meshes])
    o = rng.uniform(-4, 4, (2000, 3))
    d = rng.uniform(-1.5, 1.5, (2000, 3)) - o
    old_triangles = c.triangles()
    old_vertices = np.concatenate([c.world_vertices(i) for i in range(meshes)])
    old_geometry, old_edges = c.scene.global_geometry(), c.scene.edge_info()
    old_hit = c.scene.intersect(mivo.Ray(v3(o), v3(d)))
    if change == "deform":
        c.deform(0, CUBE[0] * np.float32([1.2, 0.8, 1.5]) + np.float32([0.1, 0, 0]))
    else:
        c.move(0, matrix(0.8, 1.1, (0.5, 1.0, -0.3)))
    c.scene.sync()

    np.testing.assert_allclose(np3(old_geometry.vertices), old_vertices, atol=1e-5)
    np.testing.assert_allclose(np3(old_geometry.face_normal), face_normals(old_triangles),
                               atol=1e-5)
    topology = c.scene.edge_topology()
    np.testing.assert_allclose(np3(old_edges.start), old_vertices[np.array(topology.v0_global)],
                               atol=1e-5)
    t_old, grazing = nearest_hits(o, d, old_triangles)
    assert np.isfinite(t_old[~grazing]).sum() > 100
    np.testing.assert_allclose(np.array(old_hit.t)[~grazing], t_old[~grazing], rtol=1e-4,
                               atol=1e-5)

    new = c.scene.global_geometry()
    new_vertices = np.concatenate([c.world_vertices(i) for i in range(meshes)])
    np.testing.assert_allclose(np3(new.vertices), new_vertices, atol=1e-5)
    np.testing.assert_allclose(np3(new.face_normal), face_normals(c.triangles()), atol=1e-5)
    np.testing.assert_allclose(np3(c.scene.edge_info().start),
                               new_vertices[np.array(topology.v0_global)], atol=1e-5)
    # The record's point and normal are read from the tables the sync wrote.
    hit = c.scene.intersect(mivo.Ray(v3(o), v3(d)))
    t_new, grazing = nearest_hits(o, d, c.triangles())
    sel = ~grazing & np.isfinite(t_new)
    assert sel.sum() > 100
    np.testing.assert_allclose(np3(hit.p)[sel], (o + t_new[:, None] * d)[sel], atol=1e-4)
    np.testing.assert_allclose(np3(hit.geo_n)[sel],
                               face_normals(c.triangles())[np.array(hit.global_prim_id)[sel]],
                               atol=1e-5)


def test_queries_refuse_until_sync():
    c = moved_case(False)
    c.move(1, matrix(translation=(0, 0, 1)))
    assert c.scene.has_pending_updates()
    assert repr(c.scene) == "Scene[num_meshes=3, ready=1, pending_updates=1]"
    for name, call in [("intersect", lambda s: s.intersect(mivo.Ray())),
                       ("shadow_test", lambda s: s.shadow_test(mivo.RayAD())),
                       ("global_geometry", lambda s: s.global_geometry()),
                       ("edge_info", lambda s: s.edge_info()),
                       ("edge_bvh_stats", lambda s: s.edge_bvh_stats())]:
        with pytest.raises(RuntimeError) as e:
            call(c.scene)
        assert str(e.value) == (f"Scene::{name}(): scene has pending updates. "
                                "Call Scene::sync() first.")
    # These answer while updates are pending.
    c.scene.edge_topology()
    c.scene.edge_mask()
    c.scene.triangle_edge_indices(jit.Int(0))
    c.scene.edge_adjacent_faces(jit.Int(0))
    c.scene.sync()
    assert not c.scene.has_pending_updates()
    c.scene.intersect(mivo.Ray())


def test_mutator_refusals():
    c = moved_case(False)
    m = ad.Matrix4f(matrix(translation=(1, 0, 0)).astype(np.float32))
    calls = {
        "update_mesh_vertices": lambda i: c.scene.update_mesh_vertices(i, v3(CUBE[0], ad)),
        "set_mesh_transform": lambda i: c.scene.set_mesh_transform(i, m),
        "append_mesh_transform": lambda i: c.scene.append_mesh_transform(i, m, False),
    }
    for name, call in calls.items():
        with pytest.raises(RuntimeError, match=rf"^Scene::{name}\(\): target mesh is not dynamic\.$"):
            call(0)
        for bad in (-1, 3):
            with pytest.raises(RuntimeError, match=r"^Scene: mesh_id is out of range\.$"):
                call(bad)
    for count in (3, 5):
        with pytest.raises(RuntimeError) as e:
            c.scene.update_mesh_vertices(1, v3(TETRAHEDRON[0][:1].repeat(count, 0), ad))
        assert str(e.value) == "Scene::update_mesh_vertices(): vertex count must remain unchanged."
    with pytest.raises(RuntimeError) as e:
        c.scene.set_edge_mask(jit.Bool([True] * 5))
    assert str(e.value) == "Scene::set_edge_mask(): mask size must match the scene edge count."
    assert not c.scene.has_pending_updates()

    # Every mutator and sync refuses on a scene that is not built.
    c.scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])), dynamic=True)
    for name, call in [*calls.items(), ("set_edge_mask", lambda i: c.scene.set_edge_mask(jit.Bool())),
                       ("sync", lambda i: c.scene.sync())]:
        with pytest.raises(RuntimeError, match=rf"^Scene::{name}\(\): scene is not built\.$"):
            call(1)


def edge_count(faces):
    return len({tuple(sorted(p)) for f in faces for p in ((f[0], f[1]), (f[1], f[2]), (f[2], f[0]))})


def test_sync_profile_and_versions():
    cube_edges = edge_count(CUBE[1])
    c = DynamicCase([(*CUBE, None, True), (*TETRAHEDRON, None, True)])
    scene = c.scene
    profile = scene.last_sync_profile
    assert (scene.version, scene.edge_version) == (1, 1)

    scene.sync()  # nothing pending
    fields = ["mesh_update_ms", "triangle_scatter_ms", "triangle_eval_ms", "edge_scatter_ms",
              "edge_refit_ms", "optix_sync_ms", "total_ms", "optix_gas_update_ms",
              "optix_ias_update_ms", "updated_meshes", "updated_vertex_meshes",
              "updated_transform_meshes", "updated_edge_meshes", "updated_edges"]
    assert all(getattr(profile, f) == 0 for f in fields)
    assert (scene.version, scene.edge_version) == (1, 1)

    # Two transforms of one mesh: one update and one edge range.
    c.move(0, matrix(translation=(0, 0, 1)))
    c.move(0, matrix(translation=(0, 0, 2)))
    scene.sync()
    assert (profile.updated_meshes, profile.updated_transform_meshes,
            profile.updated_vertex_meshes) == (1, 1, 0)
    assert (profile.updated_edge_meshes, profile.updated_edges) == (1, cube_edges)
    assert profile.triangle_eval_ms == 0 and profile.total_ms > 0
    assert (scene.version, scene.edge_version) == (2, 2)

    c.deform(1, TETRAHEDRON[0] * np.float32(2))
    scene.sync()
    assert (profile.updated_meshes, profile.updated_vertex_meshes,
            profile.updated_transform_meshes) == (1, 1, 0)
    assert (scene.version, scene.edge_version) == (3, 3)

    # A mask change moves only the edge version; an equal mask changes nothing.
    mask = scene.edge_mask()
    scene.set_edge_mask(jit.Bool(mask))
    assert not scene.has_pending_updates()
    flipped = np.array(mask)
    flipped[0] = not flipped[0]
    scene.set_edge_mask(ad.Bool(flipped))  # the differentiable form passes its detached mask
    assert scene.has_pending_updates()
    assert type(scene.edge_mask()) is jit.Bool
    np.testing.assert_array_equal(np.array(scene.edge_mask()), flipped)
    scene.sync()
    assert (scene.version, scene.edge_version) == (3, 4)
    assert profile.updated_meshes == 0

    # The profile is a view: it keeps the scene alive.
    del scene, c
    assert profile.updated_meshes == 0


def test_mesh_without_edges_moves_only_the_geometry_version():
    scene = mivo.Scene()
    mesh = mivo.Mesh(v3(CUBE[0]), i3(CUBE[1]))
    mesh.edges_enabled = False
    scene.add_mesh(mesh, True)
    scene.build()
    scene.set_mesh_transform(0, ad.Matrix4f(matrix(translation=(1, 0, 0)).astype(np.float32)))
    scene.sync()
    p = scene.last_sync_profile
    assert (p.updated_meshes, p.updated_edge_meshes, p.updated_edges) == (1, 0, 0)
    assert (scene.version, scene.edge_version) == (2, 1)


def test_split_scene_sends_dynamic_positions():
    # The second of two dynamic meshes is mesh 2 of the scene and mesh 1 of the
    # dynamic part; after its move the split scene must find it where it is.
    c = DynamicCase([(*CUBE, None, False), (*CUBE, matrix(translation=(3, 0, 0)), True),
                     (*CUBE, matrix(translation=(-3, 0, 0)), True)])
    c.move(2, matrix(translation=(0, 3, 0)))  # composes with its own shift by -3 in x
    c.scene.sync()
    ray = mivo.Ray(v3([[-2.5, 3.5, 5], [-2.5, 0.5, 5]]), v3([[0, 0, -1]] * 2))
    hit = c.scene.intersect(ray)
    assert list(np.array(hit.shape_id)) == [2, -1]


def test_failed_sync_is_retried_without_stale_meshes():
    rng = np.random.default_rng(9)
    c = DynamicCase([(*CUBE, None, True), (*TETRAHEDRON, matrix(translation=(2, 0, 0)), True)])
    c.move(0, matrix(translation=(-2, 0, 0)))
    # Positions whose components do not share one width make mesh 1's update fail.
    x = np.array(TETRAHEDRON[0][:, 0])
    c.scene.update_mesh_vertices(1, ad.Array3f(ad.Float(x), ad.Float(0), ad.Float(0)))
    with pytest.raises(RuntimeError, match="must have equal widths"):
        c.scene.sync()
    assert c.scene.has_pending_updates()
    c.deform(1, TETRAHEDRON[0] * np.float32(1.5))
    c.scene.sync()
    assert not c.scene.has_pending_updates()
    c.check_rays(rng)  # mesh 0 was moved although its first sync did not finish


def test_failed_sync_leaves_the_scene_as_it_was():
    c = DynamicCase([(*CUBE, None, True), (*TETRAHEDRON, matrix(translation=(2, 0, 0)), True)])
    c.move(0, matrix(translation=(-2, 0, 0)))
    c.scene.sync()
    profile = c.scene.last_sync_profile
    state = (c.scene.version, c.scene.edge_version, profile.updated_meshes, profile.total_ms)
    ray = mivo.Ray(v3([[-1.5, 0.5, 5]]), v3([[0, 0, -1]]))
    before = c.scene.intersect(ray).t
    c.move(0, matrix(translation=(-2, 0, 1)))
    x = np.array(TETRAHEDRON[0][:, 0])
    c.scene.update_mesh_vertices(1, ad.Array3f(ad.Float(x), ad.Float(0), ad.Float(0)))
    with pytest.raises(RuntimeError, match="must have equal widths"):
        c.scene.sync()
    profile = c.scene.last_sync_profile
    assert (c.scene.version, c.scene.edge_version, profile.updated_meshes,
            profile.total_ms) == state
    assert c.scene.is_ready() and c.scene.has_pending_updates()
    assert_ulps(np.array(before), [4.0])
    c.deform(1, TETRAHEDRON[0] * np.float32(0.5))
    c.scene.sync()
    assert c.scene.last_sync_profile.updated_meshes == 2
    c.check_rays(np.random.default_rng(8))


def test_failed_build_leaves_the_scene_as_it_was():
    rng = np.random.default_rng(4)
    c = DynamicCase([(*CUBE, None, True), (*TETRAHEDRON, matrix(translation=(2, 0, 0)), True)])
    c.move(0, matrix(translation=(-2, 0, 0)))
    c.scene.sync()
    version = c.scene.version, c.scene.edge_version
    ray = mivo.Ray(v3([[-1.5, 0.5, 5]]), v3([[0, 0, -1]]))
    before = c.scene.intersect(ray).t  # lazy, evaluated after the failed build
    # Mesh 1's pending positions fail in its build, after mesh 0 was rebuilt.
    x = np.array(TETRAHEDRON[0][:, 0])
    c.scene.update_mesh_vertices(1, ad.Array3f(ad.Float(x), ad.Float(0), ad.Float(0)))
    with pytest.raises(RuntimeError, match="must have equal widths"):
        c.scene.build()
    assert c.scene.is_ready() and c.scene.has_pending_updates()
    assert (c.scene.version, c.scene.edge_version) == version
    with pytest.raises(RuntimeError, match=r"^Scene::intersect\(\): scene has pending updates"):
        c.scene.intersect(ray)
    assert_ulps(np.array(before), [4.0])
    c.deform(1, TETRAHEDRON[0] * np.float32(0.5))
    c.scene.sync()
    c.check_rays(rng)


def brute_force_edges(faces):
    """Unique edges of a mesh with their first and second face (-1 when none)."""
    edges = {}
    for f, face in enumerate(faces):
        for k in range(3):
            key = tuple(sorted((face[k], face[(k + 1) % 3])))
            edges.setdefault(key, []).append((f, k))
    return edges


def test_triangle_edges_and_edge_faces_against_brute_force():
    scene = mivo.Scene()
    meshes = [TETRAHEDRON, TRIANGLE, CUBE]
    for v, f in meshes:
        scene.add_mesh(mivo.Mesh(v3(v), i3(f)))
    scene.build()
    face_offsets = np.array(scene.mesh_face_offsets())
    edge_offsets = np.array(scene.mesh_edge_offsets())
    topology = scene.edge_topology()
    v0g, v1g = np.array(topology.v0_global), np.array(topology.v1_global)
    vertex_offsets = np.array(scene.mesh_vertex_offsets())

    n_faces = face_offsets[-1]
    prim = jit.Int(np.r_[np.arange(n_faces), -1, n_faces].astype(np.int32))
    sides_global = [np.array(a) for a in scene.triangle_edge_indices(prim)]
    sides_local = [np.array(a) for a in scene.triangle_edge_indices(prim, global_=False)]
    for mesh_id, (v, f) in enumerate(meshes):
        for local_face, face in enumerate(f):
            g = face_offsets[mesh_id] + local_face
            for k in range(3):
                e = sides_global[k][g]
                pair = {face[k] + vertex_offsets[mesh_id], face[(k + 1) % 3] + vertex_offsets[mesh_id]}
                assert {v0g[e], v1g[e]} == pair
                assert edge_offsets[mesh_id] <= e < edge_offsets[mesh_id + 1]
                assert sides_local[k][g] == e - edge_offsets[mesh_id]
    for k in range(3):
        assert list(sides_global[k][-2:]) == [-1, -1] and list(sides_local[k][-2:]) == [-1, -1]

    n_edges = edge_offsets[-1]
    edge_id = jit.Int(np.r_[np.arange(n_edges), -1, n_edges].astype(np.int32))
    f_global = [np.array(a) for a in scene.edge_adjacent_faces(edge_id)]
    f_local = [np.array(a) for a in scene.edge_adjacent_faces(edge_id, False)]
    for mesh_id, (v, f) in enumerate(meshes):
        for (a, b), uses in brute_force_edges(f).items():
            pair = {a + vertex_offsets[mesh_id], b + vertex_offsets[mesh_id]}
            e = next(i for i in range(n_edges) if {v0g[i], v1g[i]} == pair)
            expected = sorted(u[0] for u in uses) + [-1] * (2 - len(uses))
            assert sorted([f_local[0][e], f_local[1][e]], key=lambda x: (x < 0, x)) == expected
            assert f_global[0][e] == f_local[0][e] + face_offsets[mesh_id]
            assert f_global[1][e] == (f_local[1][e] + face_offsets[mesh_id]
                                      if f_local[1][e] >= 0 else -1)
    for arrays in (f_global, f_local):
        assert [list(a[-2:]) for a in arrays] == [[-1, -1], [-1, -1]]
    empty = scene.triangle_edge_indices(jit.Int())
    assert isinstance(empty, tuple) and [len(a) for a in empty] == [0, 0, 0]
    assert [len(a) for a in scene.edge_adjacent_faces(jit.Int())] == [0, 0]


def test_edge_info():
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    scene.add_mesh(mivo.Mesh(v3(TETRAHEDRON[0] + 2), i3(TETRAHEDRON[1])))
    scene.build()
    info = scene.edge_info()
    assert info.size() == 9
    np.testing.assert_allclose(np3(info.end) - np3(info.start), np3(info.edge), atol=1e-6)
    np.testing.assert_allclose(np.array(info.length), np.linalg.norm(np3(info.edge), axis=1),
                               rtol=1e-6)
    assert list(info.shape_id) == [0] * 3 + [1] * 6
    assert list(info.local_edge_id) == [0, 1, 2] + list(range(6))
    assert list(info.global_edge_id) == list(range(9))
    assert list(np.array(info.is_boundary)) == [True] * 3 + [False] * 6
    np.testing.assert_array_equal(np3(info.normal1)[:3], 0)
    # For the open triangle, every side has its own edge, with the face on one side only.
    sides = [np.array(a)[0] for a in scene.triangle_edge_indices(jit.Int(0))]
    assert sorted(sides) == [0, 1, 2]
    for e in sides:
        assert [np.array(a)[0] for a in scene.edge_adjacent_faces(jit.Int(int(e)))] == [0, -1]

    no_edges = mivo.Scene()
    mesh = mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1]))
    mesh.edges_enabled = False
    no_edges.add_mesh(mesh)
    no_edges.build()
    assert no_edges.edge_info().size() == 0
    assert [list(a) for a in no_edges.edge_adjacent_faces(jit.Int([0, 1]))] == [[-1, -1]] * 2
    assert [list(a) for a in no_edges.triangle_edge_indices(jit.Int([0]))] == [[-1]] * 3


def test_edge_info_gradients_reach_the_vertices():
    vertices = v3(TRIANGLE[0], ad)
    dr.enable_grad(vertices)
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(vertices, i3(TRIANGLE[1])), dynamic=True)
    scene.build()
    info = scene.edge_info()
    dr.backward(dr.sum(info.length))
    # d/dv of the perimeter: the sum of the unit vectors away from both neighbours.
    v = TRIANGLE[0].astype(np.float64)
    expected = np.zeros_like(v)
    for a, b in ((0, 1), (1, 2), (2, 0)):
        u = (v[a] - v[b]) / np.linalg.norm(v[a] - v[b])
        expected[a] += u
        expected[b] -= u
    np.testing.assert_allclose(np3(dr.grad(vertices)), expected, atol=1e-5)
