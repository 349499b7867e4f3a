"""Scenes: construction, build and global tables, ray intersection and shadow tests."""
import os

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import (CUBE, TETRAHEDRON, TRIANGLE, SceneCase, assert_ulps,
                           central_difference, face_normals, halved_soup_case, i3, make_ray,
                           matrix, np3, run_python, transform_points, transformed_case, v3)

CASES = {
    "soup": lambda rng: halved_soup_case(rng, 60),
    "soup_split": lambda rng: halved_soup_case(rng, 60, split=True),
    "cube": lambda rng: SceneCase([(*CUBE, None, False)]),
    "transformed": lambda rng: transformed_case(False),
    "transformed_split": lambda rng: transformed_case(True),
}


def random_rays(rng, n, finite_tmax=True):
    o = rng.uniform(-4, 4, (n, 3))
    target = rng.uniform(-1.5, 1.5, (n, 3))
    d = (target - o) * rng.uniform(0.5, 2.0, (n, 1))  # not unit length
    tmax = np.full(n, np.inf)
    if finite_tmax:
        tmax[::3] = rng.uniform(0.1, 1.0, len(tmax[::3]))
    return o, d, tmax


@pytest.mark.parametrize("case", list(CASES))
def test_intersect_matches_brute_force(case, module):
    rng = np.random.default_rng(7)
    c = CASES[case](rng)
    o, d, tmax = random_rays(rng, 1500)
    t_ref, best, u_ref, v_ref, grazing = c.brute_force(o, d, tmax)
    hit = c.scene.intersect(make_ray(o, d, tmax, module))

    keep = ~grazing
    t = np.array(hit.t)
    found = np.isfinite(t_ref)
    assert found[keep].sum() > 100 and (~found[keep]).sum() > 100
    np.testing.assert_array_equal(np.isfinite(t)[keep], found[keep])
    sel = keep & found
    np.testing.assert_allclose(t[sel], t_ref[sel], rtol=1e-4, atol=1e-5)
    faces = np.array(hit.global_prim_id)
    np.testing.assert_array_equal(faces[sel], best[sel])
    np.testing.assert_array_equal(np.array(hit.shape_id)[sel], c.shape_id[best[sel]])
    np.testing.assert_array_equal(np.array(hit.prim_id)[sel], c.local_id[best[sel]])
    np.testing.assert_array_equal(np.array(hit.local_prim_id), np.array(hit.prim_id))
    np.testing.assert_array_equal(np.array(hit.is_valid()), np.isfinite(t))
    bary = np3(hit.barycentric)
    np.testing.assert_allclose(bary[sel, 1], u_ref[sel], atol=2e-4)
    np.testing.assert_allclose(bary[sel, 2], v_ref[sel], atol=2e-4)
    np.testing.assert_allclose(np3(hit.p)[sel], o[sel] + t[sel, None] * d[sel], atol=1e-4)
    miss = keep & ~found
    assert np.all(np.array(hit.prim_id)[miss] == -1)
    assert np.all(np.array(hit.global_prim_id)[miss] == -1)
    assert np.all(np3(hit.p)[miss] == 0) and np.all(np3(hit.barycentric)[miss] == 0)


@pytest.mark.parametrize("case", ["soup", "soup_split", "transformed_split"])
def test_shadow_test_matches_brute_force(case, module):
    rng = np.random.default_rng(11)
    c = CASES[case](rng)
    o, d, tmax = random_rays(rng, 1500)
    t_ref, _, _, _, grazing = c.brute_force(o, d, tmax)
    active = rng.uniform(size=len(o)) < 0.8
    blocked = np.array(c.scene.shadow_test(make_ray(o, d, tmax, module),
                                           module.Bool(active)))
    expected = np.isfinite(t_ref) & active
    np.testing.assert_array_equal(blocked[~grazing], expected[~grazing])


def uv_scene():
    """A textured quad and a flat-shaded tetrahedron behind it."""
    quad = (np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0]], np.float32),
            np.array([[0, 1, 2], [0, 2, 3]], np.int32))
    scene = mivo.Scene()
    uv = jit.Array2f([0, 1, 1, 0], [0, 0, 1, 1])
    scene.add_mesh(mivo.Mesh(v3(quad[0]), i3(quad[1]), uv))
    tetra = mivo.Mesh(v3(TETRAHEDRON[0] + np.float32([0.2, 0.2, -3])), i3(TETRAHEDRON[1]))
    tetra.use_face_normals = True
    scene.add_mesh(tetra)
    scene.build()
    return scene


@pytest.mark.parametrize("flags", list(mivo.RayFlags))
def test_intersect_fills_requested_outputs(flags):
    scene = uv_scene()
    # Lane 0 hits the quad, lane 1 goes through a hole to the tetrahedron, lane 2 misses.
    o = [[0.5, 1.5, 1], [-0.5, 0.3, -1], [5, 5, 1]]
    d = [[0, 0, -1], [0.9, 0.1, -1.5], [0, 0, -1]]
    hit = scene.intersect(mivo.Ray(v3(o), v3(d)), flags=flags)
    assert list(np.array(hit.shape_id)) == [0, 1, -1]
    n, geo_n, uv = np3(hit.n), np3(hit.geo_n), np3(hit.uv)
    zero3, zero2 = np.zeros((3, 3)), np.zeros((3, 2))
    if flags & mivo.RayFlags.Geometric:
        np.testing.assert_allclose(geo_n[0], [0, 0, 1], atol=1e-6)
        assert abs(np.linalg.norm(geo_n[1]) - 1) < 1e-5 and np.all(geo_n[2] == 0)
    else:
        np.testing.assert_array_equal(geo_n, zero3)
    if flags & mivo.RayFlags.ShadingN:
        np.testing.assert_allclose(n[0], [0, 0, 1], atol=1e-6)
        # Flat shading: the face normal of the tetrahedron's hit face.
        p = np3(hit.p)[1]
        tri = TETRAHEDRON[0][TETRAHEDRON[1]] + np.float32([0.2, 0.2, -3])
        fn = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
        fn /= np.linalg.norm(fn, axis=1)[:, None]
        face = np.array(hit.prim_id)[1]
        np.testing.assert_allclose(n[1], fn[face], atol=1e-5)
        assert np.all(n[2] == 0)
    else:
        np.testing.assert_array_equal(n, zero3)
    if flags & mivo.RayFlags.UV:
        np.testing.assert_allclose(uv[0], [0.25, 0.75], atol=1e-5)
        np.testing.assert_array_equal(uv[1:], 0)  # no texture on the tetrahedron; a miss
    else:
        np.testing.assert_array_equal(uv, zero2)
    # These do not depend on the flags.
    np.testing.assert_allclose(np.array(hit.t)[0], 1.0, rtol=1e-6)


def test_shading_normal_of_each_mesh_follows_its_own_flag(module):
    # Scenes where no, some or every mesh shades with face normals, none textured.
    rng = np.random.default_rng(3)
    o, d, tmax = random_rays(rng, 2000)

    def hits(flat):
        scene = mivo.Scene()
        for k, fixture in enumerate((CUBE, TETRAHEDRON)):
            mesh = mivo.Mesh(v3(fixture[0] - np.float32(0.5 * k)), i3(fixture[1]))
            mesh.use_face_normals = flat[k]
            scene.add_mesh(mesh)
        scene.build()
        hit = scene.intersect(make_ray(o, d, tmax, module))
        return (np.array(hit.shape_id), np3(dr.detach(hit.n)), np3(dr.detach(hit.geo_n)),
                np3(dr.detach(hit.uv)))

    shape, interpolated, _, uv = hits((False, False))
    assert np.count_nonzero(shape == 0) > 100 and np.count_nonzero(shape == 1) > 100
    assert not np.any(uv)
    for flat in ((True, False), (False, True), (True, True)):
        shape, n, geo_n, uv = hits(flat)
        assert not np.any(uv)
        for k in (0, 1):
            lanes = shape == k
            np.testing.assert_array_equal(n[lanes], (geo_n if flat[k] else interpolated)[lanes])


def test_cancelling_shading_normal_falls_back_to_face_normal(module):
    # Triangle 0 has corner normals +z, -z, -z (its corners 1 and 2 also belong to
    # large faces facing -z), so the interpolated normal vanishes on u + v = 1/2.
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [50, 0, 0], [1, 50, 0], [0, 50, 0]]
    faces = [[0, 1, 2], [1, 4, 3], [2, 5, 4]]
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(vertices), i3(faces)))
    scene.build()
    hit = scene.intersect(make_ray([[0.25, 0.25, 1]], [[0, 0, -1]], module=module))
    assert np.array(hit.prim_id)[0] == 0
    assert_ulps(np3(hit.n)[0], [0, 0, 1])
    assert_ulps(np3(hit.geo_n)[0], [0, 0, 1])


@pytest.mark.parametrize("tmax", [np.nan, -np.inf])
def test_undefined_tmax_is_an_inactive_lane(tmax, module):
    scene = SceneCase([(*CUBE, None, False)]).scene
    o, d = [[0.5, 0.5, 3]] * 2, [[0, 0, -1]] * 2
    ray = make_ray(o, d, [tmax, np.inf], module)
    hit = scene.intersect(ray)
    assert list(np.array(hit.prim_id) >= 0) == [False, True]
    assert np.array(hit.t)[0] == np.inf and np.all(np3(hit.n)[0] == 0)
    assert list(np.array(scene.shadow_test(ray))) == [False, True]


def test_unlimited_tmax_is_traced_to_1e8():
    far = TRIANGLE[0] + np.float32([0, 0, -2e8])
    near = TRIANGLE[0] + np.float32([0, 0, -5e7])
    for offset, expected in ((far, False), (near, True)):
        scene = mivo.Scene()
        scene.add_mesh(mivo.Mesh(v3(offset), i3(TRIANGLE[1])))
        scene.build()
        ray = mivo.Ray(v3([[0.2, 0.2, 0]]), v3([[0, 0, -1]]))
        assert bool(np.array(scene.intersect(ray).is_valid())[0]) == expected
        assert bool(np.array(scene.shadow_test(ray))[0]) == expected


def test_hit_at_tmax_or_closer_than_tmin_is_a_miss():
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    scene.build()
    o = [[0.2, 0.2, 1], [0.2, 0.2, 0.0005], [0.2, 0.2, 1]]
    # The hit lies exactly at tmax when tmax is the distance this CPU computes for it (1 to a
    # few ulps, by the rounding of its reciprocal).
    at = np.array(scene.intersect(make_ray(o[:1], [[0, 0, -1]])).t)
    assert_ulps(at, [1.0])
    ray = make_ray(o, [[0, 0, -1]] * 3, [at[0], 1.0, 1.0001])
    assert list(np.array(scene.intersect(ray).is_valid())) == [False, False, True]
    # The shadow test counts a blocker at exactly tmax, but none closer than tmin.
    assert list(np.array(scene.shadow_test(ray))) == [True, False, True]


def test_intersect_inside_symbolic_loop():
    c = SceneCase([(*CUBE, None, False), (*CUBE, matrix(translation=(0, 0, -3)), True)])
    o0 = np.array([[0.3, 0.6, 5.0], [0.7, 0.2, 5.0], [4.0, 4.0, 5.0]])
    d = v3([[0, 0, -1]] * 3)

    # Reference: the same steps unrolled in Python.
    o, total_ref, count_ref = o0.copy(), np.zeros(3), np.zeros(3, int)
    for _ in range(4):
        hit = c.scene.intersect(mivo.Ray(v3(o), d))
        t = np.array(hit.t)
        ok = np.isfinite(t)
        total_ref += np.where(ok, t, 0)
        count_ref += ok
        step = np.where(ok, t, 0)[:, None] + 1e-3
        o = np.where(ok[:, None], o + step * np.array([0, 0, -1]), o)

    def cond(i, o, total, count):
        return i < 4

    def body(i, o, total, count):
        hit = c.scene.intersect(mivo.Ray(o, d))
        ok = hit.is_valid()
        total = dr.select(ok, total + hit.t, total)
        count = dr.select(ok, count + 1, count)
        o = dr.select(ok, o + (hit.t + 1e-3) * d, o)
        return i + 1, o, total, count

    with dr.scoped_set_flag(dr.JitFlag.SymbolicLoops, True):
        _, _, total, count = dr.while_loop(
            (jit.UInt32(0), v3(o0), jit.Float(0, 0, 0), jit.Int(0, 0, 0)), cond, body)
    np.testing.assert_allclose(np.array(total), total_ref, rtol=1e-5)
    np.testing.assert_array_equal(np.array(count), count_ref)


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_structures_built_and_refitted_on_any_pool_size(threads):
    # Acceleration structures are built by the threads of Dr.Jit's pool: any
    # size (none but the caller's) builds the same answers.
    def answers():
        rng = np.random.default_rng(2)
        c = halved_soup_case(rng, 60, True)
        c.scene.update_mesh_vertices(1, v3(rng.uniform(-2, 2, (90, 3)), ad))
        c.scene.sync()
        o, d, tmax = random_rays(rng, 500)
        hit = c.scene.intersect(make_ray(o, d, tmax))
        edge = c.scene.nearest_edge(v3(rng.uniform(-2, 2, (200, 3))))
        return [np.array(x) for x in (hit.t, hit.prim_id, edge.edge_id, edge.distance)]

    expected = answers()
    before = dr.thread_count()
    try:
        dr.set_thread_count(threads)
        for a, b in zip(answers(), expected):
            assert np.array_equal(a, b)
    finally:
        dr.set_thread_count(before)


# --- Gradients -----------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["soup_split", "transformed"])
def test_differentiable_record_has_the_detached_values(case):
    # Also on grazing hits, where re-evaluating the hit would round differently;
    # gradients are enabled on the rays so that every float member has a graph.
    rng = np.random.default_rng(11)
    c = CASES[case](rng)
    o, d, tmax = random_rays(rng, 3000)
    graze = rng.integers(0, len(c.triangles), 500)
    w = rng.uniform(0, 1, (500, 1))
    corners = c.triangles[graze]
    o[:500] = corners[:, 0] + w * (corners[:, 1] - corners[:, 0]) + rng.normal(size=(500, 3))
    d[:500] = corners[:, 0] + w * (corners[:, 1] - corners[:, 0]) - o[:500]
    detached = c.scene.intersect(make_ray(o, d, tmax))
    o_ad, d_ad = v3(o, ad), v3(d, ad)
    dr.enable_grad(o_ad, d_ad)
    ray = mivo.RayAD(o_ad, d_ad)
    ray.tmax = ad.Float(tmax.astype(np.float32))
    differentiable = c.scene.intersect(ray)
    for name in ("t", "p", "n", "geo_n", "uv", "barycentric", "shape_id", "prim_id",
                 "global_prim_id"):
        a = np.array(dr.detach(getattr(differentiable, name)))
        assert np.array_equal(a, np.array(getattr(detached, name))), name
    assert dr.grad_enabled(differentiable.t) and dr.grad_enabled(differentiable.p)


@pytest.mark.parametrize("output", ["t", "p"])
def test_gradients_with_respect_to_ray_origin_and_direction(output):
    c = SceneCase([(*TETRAHEDRON, matrix(0.4, 1.3, (0.1, 0, 0)), False)])
    o_np, d_np = np.array([[0.35, 0.3, 3.0]]), np.array([[0.05, -0.02, -1.0]])

    def objective(hit):
        return hit.t if output == "t" else hit.p.x + 2 * hit.p.y - hit.p.z

    o, d = v3(o_np, ad), v3(d_np, ad)
    dr.enable_grad(o, d)
    dr.backward(objective(c.scene.intersect(mivo.RayAD(o, d))))
    def detached(o_np, d_np):
        return np.array(objective(c.scene.intersect(mivo.Ray(v3(o_np), v3(d_np)))))[0]

    for k in range(3):
        fd_o = central_difference(lambda x: detached(x, d_np), o_np, (0, k))
        fd_d = central_difference(lambda x: detached(o_np, x), d_np, (0, k))
        assert np.isclose(np.array(dr.grad(o))[k][0], fd_o, rtol=2e-2, atol=2e-3), ("o", k)
        assert np.isclose(np.array(dr.grad(d))[k][0], fd_d, rtol=2e-2, atol=2e-3), ("d", k)


def test_gradients_with_respect_to_vertices_and_transform():
    vertices = TETRAHEDRON[0].astype(np.float64)
    to_world = matrix(0.2, 1.1, (0.1, -0.2, 0.3))
    o_np, d_np = np.array([[0.3, 0.25, 3.0]]), np.array([[0.0, 0.0, -1.0]])

    def scene_for(v, m):
        scene = mivo.Scene()
        mesh = mivo.Mesh(v3(v, ad), i3(TETRAHEDRON[1]))
        mesh.to_world = m
        scene.add_mesh(mesh)
        scene.build()
        return scene

    v_ad = v3(vertices, ad)
    m_ad = ad.Matrix4f(to_world.astype(np.float32))
    dr.enable_grad(v_ad, m_ad)
    scene = mivo.Scene()
    mesh = mivo.Mesh(v_ad, i3(TETRAHEDRON[1]))
    mesh.to_world = m_ad
    scene.add_mesh(mesh)
    scene.build()
    hit = scene.intersect(mivo.RayAD(v3(o_np, ad), v3(d_np, ad)))
    dr.backward(hit.t + hit.p.y)

    def objective(v, m):
        r = scene_for(v, ad.Matrix4f(m.astype(np.float32))).intersect(
            mivo.Ray(v3(o_np), v3(d_np)))
        return np.array(r.t)[0] + np3(r.p)[0, 1]

    grad_v = np3(dr.grad(v_ad))
    for index in np.ndindex(4, 3):
        fd = central_difference(lambda v: objective(v, to_world), vertices, index)
        assert np.isclose(grad_v[index], fd, rtol=2e-2, atol=2e-3), index
    grad_m = np.array(dr.grad(m_ad))
    for index in np.ndindex(3, 4):  # the last row is not part of an affine transform
        fd = central_difference(lambda m: objective(vertices, m), to_world, index)
        assert np.isclose(grad_m[index], fd, rtol=2e-2, atol=2e-3), index


# --- Scene object, build and global tables --------------------------------------------------

def test_scene_basics():
    scene = mivo.Scene()
    assert scene.edge_bvh_backend == "optix"
    assert repr(scene) == "Scene[num_meshes=0, ready=0, pending_updates=0]"
    assert (scene.num_meshes, scene.version, scene.edge_version) == (0, 0, 0)
    assert not scene.is_ready()
    mesh = mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1]))
    assert [scene.add_mesh(mesh), scene.add_mesh(mesh, dynamic=True)] == [0, 1]
    with pytest.raises(TypeError):
        scene.add_mesh(mesh, 1)
    assert repr(scene) == "Scene[num_meshes=2, ready=0, pending_updates=0]"
    for expected_version in (1, 2):
        scene.build()
        assert (scene.version, scene.edge_version) == (expected_version, expected_version)
    assert repr(scene) == "Scene[num_meshes=2, ready=1, pending_updates=0]"
    scene.add_mesh(mesh)
    # The offsets of the last build no longer number the meshes: all three are empty.
    assert not scene.is_ready()
    assert [len(scene.mesh_vertex_offsets()), len(scene.mesh_face_offsets()),
            len(scene.mesh_edge_offsets())] == [0, 0, 0]
    with pytest.raises(RuntimeError, match=r"^Scene::intersect\(\): scene is not built\.$"):
        scene.intersect(mivo.Ray())
    with pytest.raises(RuntimeError, match=r"^Scene::shadow_test\(\): scene is not built\.$"):
        scene.shadow_test(mivo.RayAD())
    with pytest.raises(RuntimeError, match=r"^Scene::global_geometry\(\): scene is not built\.$"):
        scene.global_geometry()


def test_add_mesh_to_a_built_scene_does_what_its_docstring_says():
    doc = " ".join(mivo.Scene.add_mesh.__doc__.split())
    assert "Refused" not in doc
    assert doc.endswith("On a built scene the mesh is added too and the scene becomes unbuilt: "
                        "queries refuse until the next build.")
    scene = mivo.Scene()
    mesh = mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1]))
    scene.add_mesh(mesh)
    scene.build()
    assert scene.add_mesh(mesh) == 1 and not scene.is_ready()
    with pytest.raises(RuntimeError, match=r"^Scene::intersect\(\): scene is not built\.$"):
        scene.intersect(mivo.Ray())
    scene.build()
    assert scene.is_ready() and scene.num_meshes == 2


@pytest.mark.parametrize("word,expected", [("", "optix"), ("OPTIX", "optix"),
                                           ("Custom_AABB", "optix")])
def test_edge_backend_words(word, expected):
    assert mivo.Scene(word).edge_bvh_backend == expected


@pytest.mark.parametrize("word", ["dr-jit", "optix ", "gpu"])
def test_invalid_edge_backend(word):
    with pytest.raises(RuntimeError) as e:
        mivo.Scene(word)
    assert str(e.value) == "Invalid edge_bvh_backend. Expected one of: 'drjit', 'optix', 'hybrid'."


def test_scene_constructor_takes_a_string():
    with pytest.raises(TypeError):
        mivo.Scene(1)


def test_build_errors():
    with pytest.raises(RuntimeError, match=r"^Scene::build\(\): missing meshes\.$"):
        mivo.Scene().build()


def test_global_geometry_and_offsets():
    scene = mivo.Scene()
    shift = matrix(translation=(3, 0, 0))
    tetra = mivo.Mesh(v3(TETRAHEDRON[0]), i3(TETRAHEDRON[1]))
    tri = mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1]))
    tri.to_world = ad.Matrix4f(shift.astype(np.float32))
    scene.add_mesh(tetra)
    scene.add_mesh(tri)
    scene.build()
    assert list(scene.mesh_face_offsets()) == [0, 4, 5]
    assert list(scene.mesh_edge_offsets()) == [0, 6, 9]
    assert list(scene.mesh_vertex_offsets()) == [0, 4, 7]
    g = scene.global_geometry()
    assert (g.vertex_count(), g.face_count()) == (7, 5)
    np.testing.assert_allclose(
        np3(g.vertices), np.r_[TETRAHEDRON[0], transform_points(shift, TRIANGLE[0])], atol=1e-6)
    np.testing.assert_array_equal(np3(g.faces), np.r_[TETRAHEDRON[1], TRIANGLE[1] + 4])
    assert list(g.shape_id) == [0, 0, 0, 0, 1]
    assert list(g.local_prim_id) == [0, 1, 2, 3, 0]
    assert list(g.global_prim_id) == [0, 1, 2, 3, 4]
    world = np.r_[TETRAHEDRON[0], transform_points(shift, TRIANGLE[0])][np.r_[
        TETRAHEDRON[1], TRIANGLE[1] + 4]]
    fn = np.cross(world[:, 1] - world[:, 0], world[:, 2] - world[:, 0])
    np.testing.assert_allclose(np3(g.face_normal), fn / np.linalg.norm(fn, axis=1)[:, None],
                               atol=1e-6)
    # A copy: later builds give the scene new arrays but leave this record alone.
    scene.build()
    assert g.face_count() == 5

    tri.edges_enabled = False
    scene2 = mivo.Scene()
    scene2.add_mesh(tetra)
    scene2.add_mesh(tri)
    scene2.build()
    assert list(scene2.mesh_edge_offsets()) == [0, 6, 6]


@pytest.mark.parametrize("meshes", [
    [(CUBE, True)],
    [(CUBE, False)],
    [(CUBE, True), (TRIANGLE, False)],
    [(TRIANGLE, False), (TETRAHEDRON, True), (CUBE, False)],
], ids=["one_mesh", "one_mesh_no_edges", "edges_of_the_first", "edges_of_the_middle"])
def test_tables_that_one_mesh_fills(meshes):
    # A mesh that has every row of a table lends the table its own arrays;
    # the tables must read as if each mesh had been copied into its rows.
    scene = mivo.Scene()
    world, faces, shape, local, edges_of = [], [], [], [], []
    for i, ((v, f), edges) in enumerate(meshes):
        shift = matrix(0.2 * i, 1 + 0.1 * i, (2.0 * i, 0, 0))
        mesh = mivo.Mesh(v3(v), i3(f))
        mesh.to_world = ad.Matrix4f(shift.astype(np.float32))
        mesh.edges_enabled = edges
        scene.add_mesh(mesh)
        faces.append(np.asarray(f) + sum(len(w) for w in world))
        world.append(transform_points(shift, np.asarray(v, np.float64)))
        shape += [i] * len(f)
        local += list(range(len(f)))
        edges_of += [edges] * len(f)
    scene.build()
    world, faces = np.concatenate(world), np.concatenate(faces)
    g = scene.global_geometry()
    np.testing.assert_allclose(np3(g.vertices), world, atol=1e-5)
    np.testing.assert_array_equal(np3(g.faces), faces)
    assert list(g.shape_id) == shape and list(g.local_prim_id) == local
    assert list(g.global_prim_id) == list(range(len(faces)))
    corners = world[faces]
    np.testing.assert_allclose(np3(g.face_normal), face_normals(corners), atol=1e-5)

    topology, info = scene.edge_topology(), scene.edge_info()
    v0, v1 = np.array(topology.v0_global), np.array(topology.v1_global)
    np.testing.assert_allclose(np3(info.start), world[v0], atol=1e-5)
    np.testing.assert_allclose(np3(info.end), world[v1], atol=1e-5)
    sides = [np.array(a) for a in scene.triangle_edge_indices(jit.Int(np.arange(len(faces))))]
    for face, corner, edges in zip(range(len(faces)), faces, edges_of):
        for k in range(3):
            e = sides[k][face]
            if not edges:
                assert e == -1
            else:
                assert {v0[e], v1[e]} == {corner[k], corner[(k + 1) % 3]}


def test_ray_widths_must_broadcast():
    scene = SceneCase([(*CUBE, None, False)]).scene
    ray = mivo.Ray(v3([[0, 0, 2]] * 3), v3([[0, 0, -1]] * 2))
    for call in (scene.intersect, scene.shadow_test):
        name = call.__name__
        with pytest.raises(RuntimeError) as e:
            call(ray)
        assert str(e.value) == (f"Scene::{name}(): ray origin, direction, tmax and mask must have "
                                "the same width (or width 1).")
    # Width-1 members broadcast.
    one = mivo.Ray(v3([[0.5, 0.5, 2]]), v3([[0, 0, -1], [0, 0.1, -1]]))
    assert list(np.array(scene.intersect(one).is_valid())) == [True, True]


SETTING_SCRIPT = """
    import os, mivo, numpy as np
    from geometry_util import v3, i3
    def scene(dynamic):
        s = mivo.Scene()
        s.add_mesh(mivo.Mesh(v3([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), i3([[0, 1, 2]])), dynamic)
        return s
    s = scene({dynamic})
    try:
        s.build()
        print("built")
    except RuntimeError as e:
        print(e)
    print(s.is_ready())
    os.environ[{name!r}] = "auto"
    s.build()
    print(s.is_ready())
"""


@pytest.mark.parametrize("name,dynamic,expected", [
    ("MIVO_OPTIX_SPLIT_MODE", False, "auto, off, on"),
    ("MIVO_OPTIX_DYNAMIC_GAS_PREFERENCE", True, "auto, fast_trace, fast_build, relaxed"),
    ("MIVO_OPTIX_DYNAMIC_IAS_PREFERENCE", True, "auto, fast_trace, fast_build, relaxed"),
])
def test_invalid_settings_are_refused_and_read_again(name, dynamic, expected):
    result = run_python(SETTING_SCRIPT.format(dynamic=dynamic, name=name), **{name: "fast"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == [
        f"Invalid {name}. Expected one of: {expected}.", "False", "True"]


@pytest.mark.parametrize("value", ["TRACE", "Fast_Build", "relaxed", "none", ""])
def test_preference_words(value):
    result = run_python(SETTING_SCRIPT.format(dynamic=True, name="UNUSED"),
                        MIVO_OPTIX_DYNAMIC_GAS_PREFERENCE=value,
                        MIVO_OPTIX_DYNAMIC_IAS_PREFERENCE=value)
    assert result.stdout.split("\n")[:2] == ["built", "True"], result.stderr


def test_edge_bvh_stats_of_the_default_backend():
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TETRAHEDRON[0]), i3(TETRAHEDRON[1])))
    scene.build()
    stats = scene.edge_bvh_stats()
    assert (stats.primitive_count, stats.node_count, stats.leaf_node_count,
            stats.internal_node_count, stats.max_height) == (6, 1, 6, 0, 0)
    assert (stats.min_leaf_size, stats.max_leaf_size, stats.avg_leaf_size) == (1, 1, 1.0)
    assert stats.leaf_size_histogram == [0, 6]
    assert stats.leaf_size_histogram is not stats.leaf_size_histogram
    with pytest.raises(TypeError):
        mivo.SceneEdgeBVHStats()


def test_rays_beyond_the_tracers_range_are_misses(module):
    scene = SceneCase([(*CUBE, None, False)]).scene
    o = [[1e20, 0.5, 0.5], [0.5, 0.5, 3], [np.nan, 0, 0], [0.5, 0.5, 3]]
    d = [[-1, 0, 0], [0, 0, -1], [0, 0, 1], [0, 0, -1e30]]
    ray = make_ray(o, d, module=module)
    assert list(np.array(scene.intersect(ray).is_valid())) == [False, True, False, False]
    assert list(np.array(scene.shadow_test(ray))) == [False, True, False, False]


def test_empty_interval_has_no_blocker(module):
    scene = SceneCase([(*CUBE, None, False)]).scene
    o, d = [[0.5, 0.5, 3]] * 4, [[0, 0, -1]] * 4
    ray = make_ray(o, d, [-5.0, 0.0005, 2.5, -5.0], module)
    active = module.Bool([True, True, True, False])
    assert list(np.array(scene.shadow_test(ray, active))) == [False, False, True, False]
    assert list(np.array(scene.intersect(ray, active).is_valid())) == [False, False, True,
                                                                        False]


# --- Transforms that an instance cannot carry, and vertices beyond the traced range ----------

# Each matrix gives every query of the child the answer of brute force on the mesh's
# world positions; rays whose coordinates leave the traced range in an instance's
# space (a large direction under a 0.5 scale) are answered too.
SINGULAR_SCRIPT = """
    import numpy as np, drjit.llvm as jit, drjit.llvm.ad as ad, mivo
    from geometry_util import CUBE, SceneCase, v3, matrix, transform_points
    rng = np.random.default_rng(5)
    o = rng.uniform(-2, 2, (400, 3))
    d = rng.uniform(-1, 1.5, (400, 3)) - o
    flat = np.diag([1.0, 1.0, 0.0, 1.0]) @ matrix(0.4, 1.0, (0.1, 0.2, 0.3))
    cases = {{"flat": flat, "rotated_flat": matrix(0.7) @ np.diag([1, 0, 1, 1.0]) @ matrix(0.2),
             "zero": np.diag([0, 0, 0, 1.0]), "tiny": np.diag([1e-20] * 3 + [1.0]),
             "projective": {projective}}}

    def agrees(c):
        t_ref, _, _, _, grazing = c.brute_force(o, d, np.full(len(o), np.inf))
        keep = ~grazing
        answers = [np.array(c.scene.intersect(mivo.Ray(v3(o), v3(d))).t),
                   np.array(c.scene.intersect(mivo.RayAD(v3(o, ad), v3(d, ad))).t)]
        ok = all(np.array_equal(np.isfinite(t[keep]), np.isfinite(t_ref[keep])) and
                 np.allclose(t[keep & np.isfinite(t_ref)], t_ref[keep & np.isfinite(t_ref)],
                             rtol=1e-4, atol=1e-5) for t in answers)
        blocked = np.array(c.scene.shadow_test(mivo.Ray(v3(o), v3(d))))
        visible = np.array(c.scene.visible(v3(o), v3(o + d)).visible)
        return ok and np.array_equal(blocked[keep], np.isfinite(t_ref[keep])) and bool(
            np.all(visible[keep][~np.isfinite(t_ref[keep])]))

    for name, m in cases.items():
        print(name, agrees(SceneCase([(*CUBE, m, False)])))

    # A dynamic mesh flattened, restored and made projective by sync.
    c = SceneCase([(*CUBE, None, True)])
    for name, m in (("sync_flat", flat), ("sync_identity", np.eye(4)),
                    ("sync_projective", {projective})):
        c.scene.set_mesh_transform(0, ad.Matrix4f(m.astype(np.float32)), set_left=False)
        c.scene.sync()
        c.triangles = transform_points(m, CUBE[0])[CUBE[1]]
        print(name, agrees(c))

    half = SceneCase([(*CUBE, np.diag([0.5, 0.5, 0.5, 1.0]), False)]).scene
    o2, d2 = [[0.25, 0.25, 1], [0.25, 0.25, 1e15]], [[0, 0, -1e18], [0, 0, -1e15]]
    ray = mivo.Ray(v3(o2), v3(d2))
    print("large_direction", np.array(half.intersect(ray).is_valid()).tolist(),
          np.array(half.shadow_test(ray)).tolist())
"""

PROJECTIVE = "np.array([[1, 0, 0, 0.2], [0, 1, 0, 0], [0, 0, 1, 0], [0.3, -0.2, 0.1, 1.2]])"


def test_singular_and_projective_transforms_are_traced_at_the_world_positions():
    done = run_python(SINGULAR_SCRIPT.format(projective=PROJECTIVE))
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.strip().split("\n")
    assert lines[:-1] == [f"{name} True" for name in (
        "flat", "rotated_flat", "zero", "tiny", "projective", "sync_flat", "sync_identity",
        "sync_projective")]
    # Hits closer than tmin (0.001 of a direction of length 1e18) are misses; the
    # second ray hits the cube's top at t = 1 - 0.5e-15.
    assert lines[-1] == "large_direction [False, True] [False, True]"


def test_projective_transform_in_every_table():
    m = eval(PROJECTIVE)
    c = SceneCase([(*CUBE, m, False)])
    g = c.scene.global_geometry()
    np.testing.assert_allclose(np3(g.vertices), transform_points(m, CUBE[0]), atol=1e-6)
    world = transform_points(m, CUBE[0])[CUBE[1]]
    hit = c.scene.intersect(make_ray([[0.4, 0.4, 3]], [[0, 0, -1]], module=ad))
    face = np.array(hit.global_prim_id)[0]
    p0, e1, e2 = world[face, 0], world[face, 1] - world[face, 0], world[face, 2] - world[face, 0]
    np.testing.assert_allclose(np3(hit.p)[0], p0 + np3(hit.barycentric)[0, 1] * e1 +
                               np3(hit.barycentric)[0, 2] * e2, atol=1e-5)


@pytest.mark.parametrize("value", [1e30, np.nan, np.inf])
def test_vertices_beyond_the_traced_range_are_refused(value):
    message = ("the vertex coordinates of mesh 1 must be finite and at most 1e18 in magnitude, "
               "in object and in world space.")
    far = TRIANGLE[0].astype(np.float64)
    far[1, 0] = value
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    scene.add_mesh(mivo.Mesh(v3(far), i3(TRIANGLE[1])), dynamic=True)
    with pytest.raises(RuntimeError) as e:
        scene.build()
    assert str(e.value) == "Scene::build(): " + message
    assert not scene.is_ready()

    # In world space through the transform, and through an update.
    scaled = mivo.Mesh(v3(TRIANGLE[0] * 1e5), i3(TRIANGLE[1]))
    scaled.to_world = ad.Matrix4f(np.diag([1e15, 1, 1, 1]).astype(np.float32))
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    scene.add_mesh(scaled)
    with pytest.raises(RuntimeError, match="mesh 1 must be finite"):
        scene.build()
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])), dynamic=True)
    scene.build()
    scene.update_mesh_vertices(1, v3(far, ad))
    with pytest.raises(RuntimeError) as e:
        scene.sync()
    assert str(e.value) == "Scene::sync(): " + message
    assert scene.has_pending_updates()
    scene.update_mesh_vertices(1, v3(TRIANGLE[0], ad))
    scene.sync()
    ray = mivo.Ray(v3([[0.2, 0.2, 1]]), v3([[0, 0, -1]]))
    assert np.array(scene.intersect(ray).t)[0] == pytest.approx(1.0)
    # The largest accepted coordinate.
    edge = TRIANGLE[0] * np.float32(1e18)
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(edge), i3(TRIANGLE[1])))
    scene.build()
