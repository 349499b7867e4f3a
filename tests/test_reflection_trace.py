"""Reflection traces, Dr.Jit bounce sequence and native chains, against closed forms and a
brute-force reflection tracer."""
import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import (CUBE, SceneCase, assert_ulps, make_ray, matrix, np3, random_soup,
                           ray_triangle, v3)
from reflection_util import chain_arrays, parallel_planes_case, quad, trace

FORMS = pytest.mark.parametrize("symbolic", [True, False], ids=["bounces", "native"])
INF = np.inf


# --- Closed forms ----------------------------------------------------------------------------

@FORMS
def test_mirror_plane(module, symbolic):
    c = SceneCase([(*quad(0.0), None, False)])
    o = np.array([[0.5, -1.0, 2.0], [3.0, 2.0, 0.5], [1.0, 1.0, 4.0]])
    d = np.array([[0.3, 0.2, -1.0], [-1.0, 0.5, -0.25], [0.0, 0.0, -2.0]])
    r = c.scene.trace_reflections(make_ray(o, d, module=module), 1, symbolic=symbolic)
    a = chain_arrays(r, 1)
    t = o[:, 2] / -d[:, 2]
    hit = o + t[:, None] * d
    np.testing.assert_array_equal(a["bounce_count"], [1, 1, 1])
    np.testing.assert_allclose(a["t"][:, 0], t, rtol=1e-5)
    np.testing.assert_allclose(a["hit"][:, 0], hit, atol=1e-5)
    np.testing.assert_allclose(a["image"][:, 0], o * [1, 1, -1], atol=1e-5)
    np.testing.assert_allclose(a["normal"][:, 0], [[0, 0, 1]] * 3, atol=1e-6)
    # The path length is the distance of the image source from the reflection point.
    np.testing.assert_allclose(np.linalg.norm(a["image"][:, 0] - a["hit"][:, 0], axis=1),
                               t * np.linalg.norm(d, axis=1), rtol=1e-5)
    np.testing.assert_array_equal(a["plane_point"], a["hit"])
    np.testing.assert_array_equal(a["plane_normal"], a["normal"])
    assert set(a["global"][:, 0]) <= {0, 1}
    if not symbolic:
        reflected = d * [1, 1, -1]
        np.testing.assert_allclose(np3(r.trailing_dir), reflected, atol=1e-6)
        np.testing.assert_allclose(np3(r.trailing_origin), hit + 1e-5 * reflected, atol=1e-5)
        assert np.all(np.isinf(np.array(r.trailing_t)))
        np.testing.assert_array_equal(np.array(r.trailing_prim), [-1] * 3)


@FORMS
@pytest.mark.parametrize("mb", [1, 2, 3])
def test_parallel_planes(module, symbolic, mb):
    h = 2.0
    c = parallel_planes_case(h)
    o = np.array([[0.2, 0.1, 0.5], [-1.0, 0.4, 1.5], [0.0, -2.0, 1.0]])
    d = np.array([[0.4, 0.3, -1.0], [0.1, -0.2, -0.5], [-0.7, 0.2, -2.0]])
    r = c.scene.trace_reflections(make_ray(o, d, module=module), mb, symbolic=symbolic)
    a = chain_arrays(r, mb)
    np.testing.assert_array_equal(a["bounce_count"], [mb] * 3)
    speed = -d[:, 2]
    for b in range(mb):
        along = (o[:, 2] + b * h) / speed  # unfolded ray parameter of hit b
        hit = o + along[:, None] * d
        hit[:, 2] = 0.0 if b % 2 == 0 else h
        # Later segments start 1e-5 along the reflected direction.
        t = o[:, 2] / speed if b == 0 else h / speed - 1e-5
        image_z = [-o[:, 2], 2 * h + o[:, 2], -(2 * h + o[:, 2])][b]
        np.testing.assert_allclose(a["t"][:, b], t, rtol=2e-5)
        np.testing.assert_allclose(a["hit"][:, b], hit, atol=2e-5)
        np.testing.assert_allclose(a["image"][:, b], np.c_[o[:, :2], image_z], atol=2e-5)
        assert_ulps(a["normal"][:, b], [[0, 0, 1 if b % 2 == 0 else -1]] * 3)
        np.testing.assert_array_equal(a["shape"][:, b], [b % 2] * 3)
        np.testing.assert_array_equal(a["global"][:, b] // 2, [b % 2] * 3)
        # Path length to hit b: the distance of image source b from it.
        np.testing.assert_allclose(np.linalg.norm(a["image"][:, b] - a["hit"][:, b], axis=1),
                                   along * np.linalg.norm(d, axis=1), rtol=2e-5)
    if not symbolic:
        np.testing.assert_allclose(np.array(r.trailing_t), h / speed - 1e-5, rtol=2e-5)
        np.testing.assert_array_equal(np.array(r.trailing_prim) // 2, [mb % 2] * 3)


@FORMS
def test_equal_hits_of_a_split_scene_keep_the_static_triangle(symbolic):
    # The same plane as a static and as a dynamic mesh: the scene is traced in two parts.
    c = SceneCase([(*quad(0.0), None, True), (*quad(0.0), None, False)])
    ray = make_ray([[0.3, 0.1, 1.0], [-0.4, 0.2, 2.0]], [[0.1, 0.2, -1.0]] * 2)
    a = trace(c.scene, ray, 1, symbolic)
    np.testing.assert_array_equal(a["shape"][:, 0], [1, 1])


# --- The two forms against a brute-force tracer on random scenes -------------------------------

def enclosed_soup(seed):
    """A random soup (dynamic, so the native trace walks a split scene) inside a box."""
    vertices, faces = random_soup(np.random.default_rng(seed), 50, scale=2.0)
    return SceneCase([(*CUBE, matrix(scale=8.0, translation=(-4, -4, -4)), False),
                      (vertices, faces, None, True)])


def brute_force_reflections(triangles, o, d, mb):
    """Hits of every bounce (global id, point) per ray and the rays whose answer a float32
    tracer may get either way (an edge, a tie, a hit near either tracer's tmin)."""
    n = len(o)
    prims = np.full((n, mb), -1)
    points = np.zeros((n, mb, 3))
    unsure = np.zeros(n, bool)
    alive = np.ones(n, bool)
    p0 = triangles[:, 0]
    normals = np.cross(triangles[:, 1] - p0, triangles[:, 2] - p0)
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    for b in range(mb):
        t, u, v = ray_triangle(o, d, p0, triangles[:, 1], triangles[:, 2])
        with np.errstate(invalid="ignore"):
            margin = np.minimum(np.minimum(u, v), 1 - u - v)
        near = np.isfinite(t) & (t < 0.01)
        t = np.where(t >= 0.01, t, np.inf)
        best = np.argmin(t, axis=1)
        rows = np.arange(n)
        tb = t[rows, best]
        hit = alive & np.isfinite(tb)
        ordered = np.sort(t, axis=1)
        with np.errstate(invalid="ignore"):
            close = ordered[:, 1] - ordered[:, 0] < 1e-3 * np.maximum(ordered[:, 0], 1)
        unsure |= alive & (np.any(near, axis=1) | (hit & close) |
                           np.any((np.abs(margin) < 1e-3) & (np.isfinite(t) | near), axis=1))
        m = normals[best]
        m = np.where((np.einsum("nk,nk->n", d, m) > 0)[:, None], -m, m)
        p = o + tb[:, None] * d
        prims[hit, b] = best[hit]
        points[hit, b] = p[hit]
        reflected = d - 2 * np.einsum("nk,nk->n", d, m)[:, None] * m
        o = np.where(hit[:, None], p + 1e-5 * reflected, o)
        d = np.where(hit[:, None], reflected, d)
        alive = hit
    return prims, points, unsure


def test_forms_agree_with_brute_force_on_random_scenes(module):
    c = enclosed_soup(7)
    rng = np.random.default_rng(11)
    n, mb = 300, 3
    o = rng.uniform(-3, 3, (n, 3)).astype(np.float32).astype(np.float64)
    d = rng.normal(size=(n, 3)).astype(np.float32).astype(np.float64)
    ray = make_ray(o, d, module=module)
    prims, points, unsure = brute_force_reflections(c.triangles, o, d, mb)
    sure = ~unsure
    assert sure.sum() > 200 and (prims[sure] >= 0).sum() > 400
    results = [trace(c.scene, ray, mb, symbolic) for symbolic in (True, False)]
    for a in results:
        np.testing.assert_array_equal(a["global"][sure], prims[sure])
        np.testing.assert_array_equal(a["bounce_count"][sure], (prims[sure] >= 0).sum(axis=1))
        np.testing.assert_allclose(a["hit"][sure], points[sure], atol=2e-3)
    bounces, native = results
    # Hit ids agree exactly between the forms, points within float tolerance.
    for key in ("global", "shape", "local", "bounce_count"):
        np.testing.assert_array_equal(bounces[key][sure], native[key][sure])
    for key in ("hit", "normal", "image"):
        np.testing.assert_allclose(bounces[key][sure], native[key][sure], atol=2e-3)


# --- Rays that escape, graze or are not traced; empty batches ----------------------------------

@FORMS
def test_escaping_grazing_and_untraceable_rays(module, symbolic):
    c = SceneCase([(*quad(0.0), None, False)])
    nan = np.nan
    o = np.array([[0, 0, 1]] * 9, np.float64)
    o[6] = [nan, 0, 1]
    d = np.array([[0, 0, 1],            # escapes
                  [1, 0, -0.05],        # grazing, hits 20 units away
                  [0, 0, -1], [0, 0, -1], [0, 0, -1],  # tmax +inf, NaN, -inf
                  [0, 0, -1],           # tmax 0.5: the plane lies beyond it
                  [0, 0, -1],           # NaN origin
                  [0, 0, 0],            # zero direction
                  [0, 0, -1]])          # tmax -1: not traced
    tmax = np.array([INF, INF, INF, nan, -INF, 0.5, INF, INF, -1.0])
    r = c.scene.trace_reflections(make_ray(o, d, tmax, module=module), 2, symbolic=symbolic)
    a = chain_arrays(r, 2)
    # The native trace takes an undefined tmax as unlimited; intersect() finds no hit
    # below it.
    undefined = 0 if symbolic else 1
    np.testing.assert_array_equal(a["bounce_count"],
                                  [0, 1, 1, undefined, undefined, 0, 0, 0, 0])
    np.testing.assert_allclose(a["hit"][1, 0], [20, 0, 0], atol=1e-4)
    np.testing.assert_allclose(a["normal"][1, 0], [0, 0, 1], atol=1e-6)
    np.testing.assert_allclose(a["image"][1, 0], [0, 0, -1], atol=1e-4)
    missed = a["bounce_count"] == 0
    assert np.all(np.isinf(a["t"][missed])) and np.all(a["hit"][missed] == 0)
    assert np.all(a["prim"][missed] == -1) and np.all(a["normal"][missed] == 0)
    assert np.all(a["prim"][:, 1] == -1)  # nothing above the plane to bounce into
    expected_representative = np.where(missed, -1, np.arange(9)) if symbolic else np.arange(9)
    np.testing.assert_array_equal(np.array(r.representative_ray_index), expected_representative)
    np.testing.assert_array_equal(np.array(r.discovery_count), (~missed).astype(int))


@FORMS
def test_empty_batch(module, symbolic):
    c = SceneCase([(*quad(0.0), None, False)])
    r = c.scene.trace_reflections(make_ray(np.zeros((0, 3)), np.zeros((0, 3)), module=module), 3,
                                  symbolic=symbolic)
    assert (r.ray_count, r.max_bounces) == (0, 3)
    assert dr.width(r.bounce_count) == 0 and dr.width(r.representative_ray_index) == 0
    if symbolic:
        assert r.bounces == []
        name = type(r).__name__
        with pytest.raises(IndexError, match=rf"^{name}\.bounce\(\): index out of range\.$"):
            r.bounce(0)
    else:
        assert dr.width(r.t) == 0 and dr.width(r.hit_points) == 0


def test_no_traceable_ray_launches_nothing(module):
    c = SceneCase([(*quad(0.0), None, False)])
    mivo.native_launch_audit_clear()
    ray = make_ray([[0, 0, 1]] * 2, [[0, 0, -1]] * 2, module=module)
    r = c.scene.trace_reflections(ray, 2, active=False, deduplicate=True, symbolic=False)
    assert mivo.native_launch_audit()["trace_reflections"]["optix_launch"] == 0
    assert r.ray_count == 2
    np.testing.assert_array_equal(np.array(r.representative_ray_index), [-1, -1])
    np.testing.assert_array_equal(np.array(r.discovery_count), [0, 0])
    assert dr.width(r.t) == 4 and np.all(np.isinf(np.array(r.t)))
    assert dr.width(r.trailing_t) == 2


# --- Export modes and trailing rays of the native trace -----------------------------------------

@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("trailing", [True, False])
def test_export_modes(mode, trailing):
    c = parallel_planes_case(2.0)
    o, d = [[0.2, 0.1, 0.5], [0, 0, 1]], [[0.4, 0.3, -1.0], [0, 0, 0]]
    options = mivo.ReflectionTraceOptions()
    options.export_mode, options.return_trailing = mode, trailing
    r = c.scene.trace_reflections(mivo.Ray(v3(o), v3(d)), 2, options, symbolic=False)
    full = c.scene.trace_reflections(mivo.Ray(v3(o), v3(d)), 2, symbolic=False)
    np.testing.assert_array_equal(np.array(r.bounce_count), [2, 0])
    filled = {0: {"t", "prim_ids", "local_prim_ids", "global_prim_ids", "shape_ids",
                  "hit_points", "geo_normals", "image_sources", "plane_points", "plane_normals",
                  "discovery_count", "representative_ray_index"},
              1: {"t", "prim_ids", "local_prim_ids", "global_prim_ids"}, 2: set()}[mode]
    for name in ("t", "prim_ids", "local_prim_ids", "global_prim_ids", "shape_ids", "hit_points",
                 "geo_normals", "image_sources", "plane_points", "plane_normals",
                 "discovery_count", "representative_ray_index"):
        value, reference = getattr(r, name), getattr(full, name)
        if name in filled:
            assert np.array_equal(np.array(value), np.array(reference)), name
        else:  # the record's single-entry default
            default = {"t": INF, "discovery_count": 0}.get(
                name, -1 if name.endswith(("ids", "index")) else 0)
            assert dr.width(value) == 1 and np.all(np.array(value) == default), name
    has_trailing = trailing and mode != 2
    assert dr.width(r.trailing_t) == (2 if has_trailing else 1)
    if has_trailing:
        np.testing.assert_array_equal(np.array(r.trailing_prim), np.array(full.trailing_prim))


@pytest.mark.parametrize("symbolic", [True, False])
def test_differentiable_flavour_ignores_export_mode(symbolic):
    c = parallel_planes_case(2.0)
    options = mivo.ReflectionTraceOptions()
    options.export_mode, options.return_trailing = 2, False
    ray = mivo.RayAD(v3([[0.2, 0.1, 0.5]], ad), v3([[0.4, 0.3, -1.0]], ad))
    if symbolic:
        # The bounce sequence does not test the export mode.
        options.export_mode = 7
        r = c.scene.trace_reflections(ray, 2, options)
        assert len(r.bounces) == 2
        return
    r = c.scene.trace_reflections(ray, 2, options, symbolic=False)
    # Every field of the full mode; without a trailing ray its fields are empty.
    assert np.array(r.global_prim_ids).tolist() == [0, 2]
    assert dr.width(r.hit_points) == 2 and dr.width(r.shape_ids) == 2
    assert dr.width(r.trailing_t) == 0 and dr.width(r.trailing_origin) == 0
    options.return_trailing = True
    r = c.scene.trace_reflections(ray, 2, options, symbolic=False)
    np.testing.assert_allclose(np.array(r.trailing_t), 2.0 - 1e-5, rtol=1e-5)


# --- De-duplication ------------------------------------------------------------------------------

def test_deduplication_keeps_one_chain_per_path(module):
    c = SceneCase([(*quad(0.0, size=4.0), None, False)])
    # Rays 0-3 leave one origin for triangle 0, rays 4-5 for triangle 1 (same image source),
    # ray 6 from another origin, ray 7 escapes, ray 8 repeats ray 6's path.
    origin, other = [0, 0, 1], [0.5, 0, 1]
    o = [origin] * 6 + [other, origin, other]
    d = [[1, -1.5, -1], [2, -3, -1], [0.5, -1, -1], [1.5, -3, -1],
         [-1, 1.5, -1], [-2, 3, -1], [0.5, -2, -1], [0, 0, 1], [1, -3, -1]]
    ray = make_ray(o, d, module=module)
    undeduplicated = c.scene.trace_reflections(ray, 2, symbolic=False)
    assert np.array(undeduplicated.global_prim_ids).reshape(9, 2)[:, 0].tolist() == \
        [0, 0, 0, 0, 1, 1, 0, -1, 0]
    r = c.scene.trace_reflections(ray, 2, deduplicate=True, symbolic=False)
    # Clusters come in the order of their keys: compare them by representative.
    assert r.ray_count == 3
    order = np.argsort(np.array(r.representative_ray_index))
    np.testing.assert_array_equal(np.array(r.representative_ray_index)[order], [0, 4, 6])
    np.testing.assert_array_equal(np.array(r.discovery_count)[order], [4, 2, 2])
    np.testing.assert_array_equal(np.array(r.bounce_count), [1, 1, 1])
    a = {key: value[order] for key, value in chain_arrays(r, 2).items()}
    np.testing.assert_array_equal(a["global"][:, 0], [0, 1, 0])
    assert_ulps(a["image"][:, 0], [[0, 0, -1], [0, 0, -1], [0.5, 0, -1]])
    reference = chain_arrays(undeduplicated, 2)
    np.testing.assert_allclose(a["hit"], reference["hit"][[0, 4, 6]], atol=1e-6)
    np.testing.assert_allclose(np3(r.trailing_dir)[order],
                               np3(undeduplicated.trailing_dir)[[0, 4, 6]], atol=1e-6)
    # A canonical table that names both triangles alike merges the two sequences.
    table = jit.Int([5, 5])
    merged = c.scene.trace_reflections(ray, 2, deduplicate=True, canonical_prim_table=table,
                                       symbolic=False)
    order = np.argsort(np.array(merged.representative_ray_index))
    np.testing.assert_array_equal(np.array(merged.representative_ray_index)[order], [0, 6])
    np.testing.assert_array_equal(np.array(merged.discovery_count)[order], [6, 2])


def test_deduplication_cells_at_large_coordinates():
    c = SceneCase([(*quad(0.0, size=1e5), None, False), (*quad(2.0, 1e5, False), None, False)])
    # Image sources 0.004 apart near 3e4, where 32-bit cells of 1e-5 overflow: rays 0 and 2
    # share a path and an image source, ray 1 ends 0.004 away, ray 3 starts upwards.
    big = 3e4
    o = [[big, big, 1.0], [big + 0.004, big, 1.0], [big, big, 1.0], [big, big, 1.0]]
    d = [[0.01, 0, -1], [0.01, 0, -1], [0.02, 0, -1], [0.01, 0, 1]]
    ray = make_ray(o, d)
    options = mivo.ReflectionTraceOptions()
    options.deduplicate = True
    for tolerance, sizes in ((1e-5, [1, 1, 2]), (0.0, [1, 1, 2]), (0.1, [1, 3])):
        options.image_source_tolerance = tolerance
        r = c.scene.trace_reflections(ray, 2, options, symbolic=False)
        assert r.ray_count == len(sizes), tolerance
        np.testing.assert_array_equal(np.sort(np.array(r.discovery_count)), sizes)
        assert 0 in np.array(r.representative_ray_index)


def test_deduplication_counts_its_device_work():
    c = SceneCase([(*quad(0.0), None, False)])
    mivo.native_launch_audit_clear()
    ray = make_ray([[0, 0, 1]] * 4, [[0.1, 0.1, -1]] * 4)
    r = c.scene.trace_reflections(ray, 1, deduplicate=True, symbolic=False)
    assert r.ray_count == 1 and np.array(r.discovery_count).tolist() == [4]
    audit = mivo.native_launch_audit()["trace_reflections"]
    assert (audit["optix_launch"], audit["cub_sort"], audit["cub_scan"]) == (1, 4, 3)
    assert (audit["cuda_kernel_launches"], audit["cuda_memset_async"],
            audit["cuda_memcpy_async"], audit["cuda_stream_synchronize"]) == (7, 3, 1, 1)
    labels = {k["label"]: k["launches"] for k in audit["kernels"]}
    assert labels["reflection_dedup_mark_boundaries_kernel"] == 2


# --- Symbolic recordings ---------------------------------------------------------------------

def test_traces_inside_symbolic_loops(module):
    c = parallel_planes_case(2.0)
    o0 = v3([[0.2, 0.1, 0.5], [-1.0, 0.4, 1.5]], module)
    d = v3([[0.4, 0.3, -1.0], [0.1, -0.2, -0.5]], module)
    ray_class = mivo.Ray if module is jit else mivo.RayAD
    reference = [c.scene.trace_reflections(ray_class(o0, d), 1, symbolic=s) for s in (True, False)]

    def cond(i, total_t, total_h, prim):
        return i < 2

    def body(i, total_t, total_h, prim):
        ray = ray_class(o0, d)
        chain = c.scene.trace_reflections(ray, 1, symbolic=False)
        trace = c.scene.trace_reflections(ray, 1)
        return (i + 1, total_t + chain.t + chain.trailing_t, total_h + trace.bounces[0].t,
                chain.global_prim_ids)

    with dr.scoped_set_flag(dr.JitFlag.SymbolicLoops, True):
        _, total_t, total_h, prim = dr.while_loop(
            (module.UInt32(0), module.Float(0, 0), module.Float(0, 0), module.Int(0, 0)), cond,
            body)
    bounces, native = reference
    np.testing.assert_allclose(np.array(total_t),
                               2 * (np.array(native.t) + np.array(native.trailing_t)), rtol=1e-5)
    np.testing.assert_allclose(np.array(total_h), 2 * np.array(bounces.bounces[0].t), rtol=1e-5)
    np.testing.assert_array_equal(np.array(prim), np.array(native.global_prim_ids))

    def refused(**kwargs):
        def body(i):
            c.scene.trace_reflections(ray_class(o0, d), symbolic=False, **kwargs)
            return (i + 1,)
        with dr.scoped_set_flag(dr.JitFlag.SymbolicLoops, True):
            with pytest.raises(RuntimeError) as e:
                dr.while_loop((module.UInt32(0),), lambda i: i < 1, body)
        return str(e.value.__cause__)

    assert "Scene::trace_reflections(): symbolic recording currently supports max_bounces=1 " \
        "only." in refused(max_bounces=2)
    assert "Scene::trace_reflections(): symbolic recording does not support deduplicate=true " \
        "yet." in refused(max_bounces=2, deduplicate=True)
