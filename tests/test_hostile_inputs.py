"""Hostile input: empty, degenerate, non-finite and huge inputs, wrong types and widths,
lifetimes and threads. Every case runs in its own child process, so that a crash fails
that case alone; the children run side by side."""
import textwrap

import pytest

from geometry_util import start_python

PRELUDE = """
import gc, resource, threading
import numpy as np, drjit as dr, drjit.llvm as jit, drjit.llvm.ad as ad, mivo
from geometry_util import CUBE, TRIANGLE, assert_ulps, i3, v3

def cube(dynamic=False):
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])), dynamic=dynamic)
    s.build()
    return s

def refused(kind, call, match=""):
    try:
        call()
    except kind as e:
        assert match in str(e), str(e)
        return
    code = getattr(call, "__code__", None)
    raise AssertionError("accepted: " + (f"line {code.co_firstlineno}" if code else repr(call)))

def ray(o, d, module=jit):
    return (mivo.Ray if module is jit else mivo.RayAD)(v3(o, module), v3(d, module))

MODULES = (jit, ad)
"""

CASES = {
    "empty meshes and scenes": """
        refused(RuntimeError, mivo.Scene().build, "missing meshes")
        for mesh, text in ((mivo.Mesh(), "no vertices"),
                           (mivo.Mesh(v3(TRIANGLE[0]), jit.Array3i()), "no faces")):
            s = mivo.Scene()
            s.add_mesh(mesh)
            refused(RuntimeError, s.build, text)
            assert not s.is_ready()
    """,
    "empty batches": """
        s = cube()
        for m in MODULES:
            e = m.Array3f()
            R = mivo.Ray if m is jit else mivo.RayAD
            assert len(s.intersect(R(e, e)).t) == 0 and len(s.shadow_test(R(e, e))) == 0
            assert s.visible(e, e).ray_count == 0 and s.visible_pair(e, e, e).ray_count == 0
            assert s.visible_edge(e, e, e, m.Float(), m.Float()).state_count == 0
            assert s.visible_chain(e, jit.Int()).chain_count == 0
        assert [len(x) for x in s.triangle_edge_indices(jit.Int())] == [0, 0, 0]
        assert [len(x) for x in s.edge_adjacent_faces(jit.Int())] == [0, 0]
    """,
    "degenerate geometry": """
        # Collinear corners, a repeated corner, one vertex used by no face.
        v = [[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 0, 0], [5, 5, 5]]
        s = mivo.Scene()
        s.add_mesh(mivo.Mesh(v3(v), i3([[0, 1, 2], [0, 3, 1], [1, 1, 1]])))
        s.build()
        rng = np.random.default_rng(1)
        o, d = rng.normal(size=(500, 3)), rng.normal(size=(500, 3))
        for m in MODULES:
            assert not np.any(np.array(s.intersect(ray(o, d, m)).is_valid()))
            # Zero directions, zero-length segments.
            assert not np.any(np.array(s.intersect(ray(o, 0 * d, m)).is_valid()))
            assert np.all(np.array(s.visible(v3(o, m), v3(o, m)).visible))
        g = s.global_geometry()
        assert np.all(np.isfinite(np.array(g.face_normal)))
    """,
    "non-finite queries": """
        s = cube(dynamic=True)
        bad = [np.nan, np.inf, -np.inf]
        o = [[0.5, 0.5, 3]] + [[b, 0.5, 3] for b in bad] + [[0.5, 0.5, 3]] * 3
        d = [[0, 0, -1]] * 4 + [[0, b, -1] for b in bad]
        for m in MODULES:
            r = ray(o, d, m)
            assert np.array(s.intersect(r).is_valid()).tolist() == [True] + [False] * 6
            assert np.array(s.shadow_test(r)).tolist() == [True] + [False] * 6
            for tmax in bad:
                r.tmax = m.Float([tmax] * 7)
                assert np.array(s.intersect(r).is_valid()).sum() <= 1
            ends = v3(np.array(o) + 5 * np.nan_to_num(np.array(d)), m)
            for ids in (jit.Int(), jit.Int([-1] * 7)):
                assert np.array(s.visible(v3(o, m), ends, ids).visible).tolist() == [False] * 7
    """,
    "non-finite geometry": """
        for v in (np.nan, np.inf):
            s = mivo.Scene()
            s.add_mesh(mivo.Mesh(v3([[0, 0, 0], [1, 0, v], [0, 1, 0]]), i3(TRIANGLE[1])))
            refused(RuntimeError, s.build, "must be finite")
            s = mivo.Scene()
            mesh = mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1]))
            m = np.eye(4, dtype=np.float32)
            m[1, 3] = v
            mesh.to_world = ad.Matrix4f(m)
            s.add_mesh(mesh)
            refused(RuntimeError, s.build, "must be finite")
        s = cube(dynamic=True)
        refused(RuntimeError, lambda: (s.update_mesh_vertices(0, v3(CUBE[0] * np.nan, ad)),
                                       s.sync()), "must be finite")
        assert s.has_pending_updates()
    """,
    "huge inputs": """
        s = cube()
        o = [[0.5, 0.5, 1e30], [1e19, 0.5, 3], [0.5, 0.5, 3], [0.5, 0.5, 3]]
        d = [[0, 0, -1], [0, 0, -1], [0, 0, -1e30], [0, 0, -1]]
        for m in MODULES:
            r = ray(o, d, m)
            r.tmax = m.Float([1e30, 1e30, 1e30, 1e30])
            assert np.array(s.intersect(r).is_valid()).tolist() == [False, False, False, True]
        # Geometry near the edge of the traced range is traced; beyond it, refused.
        far = mivo.Scene()
        far.add_mesh(mivo.Mesh(v3(TRIANGLE[0] * np.float32(1e12) + np.float32([9e17, 0, 0])),
                               i3(TRIANGLE[1])))
        far.build()
        hit = far.intersect(ray([[9e17 + 2e11, 2e11, 1e12]], [[0, 0, -1e12]]))
        assert abs(np.array(hit.t)[0] - 1) < 1e-3
        s = mivo.Scene()
        s.add_mesh(mivo.Mesh(v3(TRIANGLE[0] * np.float32(1e19)), i3(TRIANGLE[1])))
        refused(RuntimeError, s.build, "at most 1e18")
        # Many ids per segment: the segment through the cube stays blocked.
        ids = jit.Int(np.full(200000, -1, np.int32))
        seen = cube().visible(v3([[0.5, 0.5, 5]]), v3([[0.5, 0.5, -5]]), ids).visible
        assert np.array(seen).tolist() == [False]
    """,
    "wrong types": """
        s = cube(dynamic=True)
        calls = [
            lambda: mivo.Mesh("vertices", i3(TRIANGLE[1])),
            lambda: mivo.Mesh(v3(TRIANGLE[0]), "faces"),
            lambda: s.add_mesh(None),
            lambda: mivo.Scene(1),
            lambda: s.intersect(np.zeros(3)),
            lambda: s.intersect(ray([[0, 0, 1]], [[0, 0, -1]]), "no"),
            lambda: s.shadow_test(ray([[0, 0, 1]], [[0, 0, -1]]), flags=1),
            lambda: s.visible(v3([[0, 0, 1]]), "end"),
            lambda: s.visible(v3([[0, 0, 1]]), v3([[0, 0, 1]]), active="yes"),
            lambda: s.visible_edge(v3([[0, 0, 1]]), v3([[0, 0, 1]]), v3([[0, 0, 1]]), "t", 1.0),
            lambda: s.visible_chain(v3([[0, 0, 1]]), None),
            lambda: s.update_mesh_vertices(0, "positions"),
            lambda: s.set_mesh_transform(0, "matrix"),
            lambda: s.set_edge_mask("mask"),
            lambda: setattr(mivo.Mesh(), "to_world", "matrix"),
        ]
        for call in calls:
            refused(TypeError, call)
    """,
    "wrong widths": """
        s = cube(dynamic=True)
        o3, d2 = v3([[0.5, 0.5, 3]] * 3), v3([[0, 0, -1]] * 2)
        refused(RuntimeError, lambda: s.intersect(mivo.Ray(o3, d2)), "same width")
        refused(RuntimeError, lambda: s.shadow_test(mivo.Ray(o3, o3), jit.Bool(True, False)),
                "same width")
        refused(RuntimeError, lambda: s.visible(o3, o3, active=jit.Bool(True, False)), "active")
        refused(RuntimeError, lambda: s.visible(o3, o3, jit.Int(1, 2)), "multiple of ray count")
        refused(RuntimeError, lambda: s.visible_chain(o3, jit.Int(1, 1)), "multiple of chain")
        refused(RuntimeError, lambda: s.update_mesh_vertices(0, v3(TRIANGLE[0], ad)),
                "vertex count")
        refused(RuntimeError, lambda: s.set_edge_mask(jit.Bool(True)), "edge count")
        refused(RuntimeError, lambda: s.update_mesh_vertices(5, v3(CUBE[0], ad)), "out of range")
        for faces in ([[0, 1, 7]], [[0, 1, -1]], [[0, 1, 2 ** 31 - 1]]):
            bad = mivo.Scene()
            bad.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(faces)))
            refused(RuntimeError, bad.build)
        ragged = jit.Array3f(jit.Float(0, 1, 0), jit.Float(0, 0), jit.Float(0, 0, 0))
        refused(RuntimeError, lambda: mivo.Mesh(ragged, i3(TRIANGLE[1])).build())
        assert np.array(s.edge_adjacent_faces(jit.Int(-5, 10 ** 6))[0]).tolist() == [-1, -1]
        assert not s.has_pending_updates()
    """,
    "lifetimes": """
        # A query inside a symbolic loop, evaluated after its scene and mesh are gone;
        # results of a scene rebuilt more often than structures are kept around.
        s = cube()
        o, down = v3([[0.5, 0.5, 3], [0.25, 0.75, 5]]), v3([[0, 0, -1]])
        i = jit.UInt32(0, 0)
        t = jit.Float(0, 0)
        def body(i, t):
            return i + 1, t + s.intersect(mivo.Ray(o, down)).t
        i, t = dr.while_loop((i, t), lambda i, t: i < 3, body)
        results = []
        for k in range(40):
            s.build()
            results.append(s.shadow_test(mivo.Ray(o, down)))
        del s, body
        gc.collect()
        assert_ulps(np.array(t), [6, 12])
        assert all(np.array(r).tolist() == [True, True] for r in results)
        mesh = mivo.Mesh(v3(CUBE[0]), i3(CUBE[1]))
        s = mivo.Scene()
        s.add_mesh(mesh)
        del mesh
        gc.collect()
        s.build()
        assert_ulps(np.array(s.intersect(mivo.Ray(o, down)).t), [2, 4])
    """,
    "a lone mesh's tables first read inside recordings": """
        # A mesh alone in its scene lends it tables that the first call to read them
        # derives: here one inside a symbolic loop, conditional or call, whose masks
        # and variables must not reach what the scene keeps.
        o = [[0.3, 0.6, 5.0], [0.7, 0.2, 5.0], [4.0, 4.0, 5.0]]
        def reader(family, s):
            def read(o):
                R = mivo.Ray if family is jit else mivo.RayAD
                r = s.intersect(R(o, family.Array3f(0 * o.x, 0 * o.y, 0 * o.z - 1)))
                return family.Array3f(r.t, r.n.z, r.geo_n.z)
            return read
        zero = lambda o: 0 * o
        recordings = {
            "loop": lambda read, o: dr.while_loop((type(o.x)(0) < 1, zero(o)), lambda go, x: go,
                                                  lambda go, x: (go & False, read(o)))[1],
            "conditional": lambda read, o: dr.if_stmt((o,), o.x < 1, read, zero),
            "call": lambda read, o: dr.switch(jit.UInt32(0, 0, 1), [read, zero], o),
        }
        for family in MODULES:
            points = v3(o, family)
            outside = np.array(reader(family, cube())(points)).T
            assert_ulps(outside[:2, 0], [4, 4])
            assert_ulps(outside[:2, 2], [1, 1])
            for name, record in recordings.items():
                s = cube()
                inside = np.array(record(reader(family, s), points)).T
                assert np.array_equal(inside[:2], outside[:2]), (name, inside, outside)
                after = np.array(reader(family, s)(points)).T
                assert np.array_equal(after, outside), (name, after, outside)
    """,
    "memory over many cycles": """
        def cycle(k):
            s = mivo.Scene()
            s.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])), dynamic=True)
            s.add_mesh(mivo.Mesh(v3(TRIANGLE[0] + 3), i3(TRIANGLE[1])))
            s.build()
            s.update_mesh_vertices(0, v3(CUBE[0] + 0.01 * k, ad))
            s.sync()
            r = ray([[0.5, 0.5, 3]] * 64, [[0, 0, -1]] * 64, ad)
            t = s.intersect(r).t
            v = s.visible(v3([[0.5, 0.5, 3]] * 64), v3([[0.5, 0.5, -3]] * 64), jit.Int([-1] * 64))
            dr.eval(t, v.visible)
        for k in range(100):
            cycle(k)
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for k in range(500):
            cycle(k)
        gc.collect()
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert grown < 20000, grown  # kilobytes
    """,
    "threads": """
        # Scenes built, moved and queried on several threads at once.
        errors = []
        def work(seed):
            try:
                s = cube(dynamic=True)
                rng = np.random.default_rng(seed)
                for k in range(20):
                    shift = rng.uniform(-0.4, 0.4)
                    m = np.eye(4, dtype=np.float32)
                    m[0, 3] = shift
                    s.set_mesh_transform(0, ad.Matrix4f(m))
                    s.sync()
                    x = rng.uniform(-1, 2, 64)
                    o = np.c_[x, np.full(64, 0.5), np.full(64, 3.0)]
                    hit = np.array(s.intersect(ray(o, [[0, 0, -1]] * 64)).is_valid())
                    inside = (x >= shift + 1e-4) & (x <= shift + 1 - 1e-4)
                    outside = (x <= shift - 1e-4) | (x >= shift + 1 + 1e-4)
                    assert np.all(hit[inside]) and not np.any(hit[outside])
            except Exception as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert not errors, errors
    """,
}


# Cases by subsystem: each runs in its own child process with PRELUDE and its group's
# prelude; answers are checked against float64 brute force or the same call with the
# spoiled lanes switched off.
SUBSYSTEM_PRELUDES = {
    "scene": "",
    "nearest edges": """
from geometry_util import make_ray

def brute_nearest(s, p):
    # Distances from points (N, 3) to every scene edge in float64.
    info = s.edge_info()
    a, b = np.array(info.start, np.float64).T, np.array(info.end, np.float64).T
    v = b - a
    t = np.clip(np.einsum("nek,ek->ne", p[:, None] - a, v) / np.einsum("ek,ek->e", v, v), 0, 1)
    return np.linalg.norm(p[:, None] - (a + t[..., None] * v), axis=2).min(axis=1)
""",
    "reflection": """
from geometry_util import make_ray
from test_reflection_accumulation import GROUND, build, material, grid, options
from test_reflection_epc_field import field_options, GROUND as PLANE, MATERIALS
from epc_util import build_scene, ground
""",
    "diffraction": """
from geometry_util import scene_of
import test_diffraction_accumulation as acc
import test_diffraction_paths as paths
import coherent_util as coh

def float_fields(record):
    kinds = (jit.Float, ad.Float, jit.Array3f, ad.Array3f, jit.Complex2f, ad.Complex2f)
    return [n for n in dir(record) if not n.startswith("_") and isinstance(getattr(record, n), kinds)]

def spoiled(record, name, value):
    # `record` with `value` in lane 0 of field `name` (its first component).
    x = getattr(record, name)
    if isinstance(x, (jit.Float, ad.Float)):
        a = np.array(x, np.float32)
        a[0] = value
        setattr(record, name, type(x)(a))
    else:
        parts = [np.array(c, np.float32) for c in x]
        parts[0][0] = value
        setattr(record, name, type(x)(*[type(x[0])(c) for c in parts]))
    return record

def flat(result, names):
    return np.concatenate([np.ravel(np.array(getattr(result, n), np.complex128)) for n in names])

def check_spoiled_lane_is_off(call, make, names, module, lanes):
    # Lane 0 with a NaN or infinite field gives what lane 0 switched off gives.
    want = flat(call(make(), module.Bool([False] + [True] * (lanes - 1))), names)
    assert not np.allclose(flat(call(make(), module.Bool(True)), names), want, rtol=1e-5, atol=0)
    for field in float_fields(make()):
        for value in (np.nan, np.inf):
            got = flat(call(spoiled(make(), field, value), module.Bool(True)), names)
            assert np.allclose(got, want, rtol=1e-5, atol=0), (field, value, got, want)
""",
}

SUBSYSTEM_CASES = {
    "scene": {
        "vertex updates of unequal component widths": """
            s = cube(dynamic=True)
            x = np.array(CUBE[0], np.float32)
            for y in (x[:-1, 1], np.r_[x[:, 1], 0]):
                ragged = ad.Array3f(ad.Float(x[:, 0]), ad.Float(y), ad.Float(x[:, 2]))
                refused(RuntimeError, lambda: s.update_mesh_vertices(0, ragged),
                        "Scene::update_mesh_vertices(): positions components must have equal "
                        "widths.")
            # The scene is unchanged: nothing pending, the cube still where it was.
            assert not s.has_pending_updates()
            s.sync()
            assert_ulps(np.array(s.intersect(ray([[0.5, 0.5, 3]], [[0, 0, -1]])).t), [2])
        """,
    },
    "nearest edges": {
        "far points and rays": """
            for backend in ("optix", "drjit", "hybrid"):
                s = mivo.Scene(backend)
                s.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])))
                s.build()
                for far in ([2e19, 0, 0], [0.5, 0.5, -1e30], [1.1e18, 0, 0]):
                    text = "Scene::nearest_edge(point): point coordinates must be at most 1e18"
                    refused(RuntimeError, lambda: s.nearest_edge(v3([[0, 0, 0], far])), text)
                    text = "Scene::nearest_edges(point): point coordinates must be at most 1e18"
                    refused(RuntimeError, lambda: s.nearest_edges(v3([far]), 2), text)
                    text = "Scene::nearest_edge(ray): ray origin coordinates must be at most 1e18"
                    refused(RuntimeError, lambda: s.nearest_edge(ray([far], [[0, 1, 0]])), text)
                # Far lanes that are inactive or not finite are not searched, not refused.
                p = np.array([[9e17, 0, 0], [-3e17, 5e17, 2e17], [0.5, 0.5, 2], [3e19, 0, 0]])
                r = s.nearest_edge(v3(p), jit.Bool([True, True, True, False]))
                got = np.array(r.distance, np.float64)
                assert np.allclose(got[:3], brute_nearest(s, p[:3]), rtol=1e-6), got
                assert np.array(r.global_edge_id).tolist()[3] == -1
                # Through the diagonals of the faces y = 1 and y = 0 (the "optix" backend searches
                # rays to 1e8), within what float32 resolves along a ray 5e7 long.
                r = s.nearest_edge(ray([[0.5, 5e7, 0.5], [np.nan, 3e19, 0]], [[0, -1, 0]] * 2))
                assert_ulps(np.array(r.distance), [0, np.inf], scale=5e7)
                # Segments far longer than the geometry: once towards it, once away.
                r = s.nearest_edge(make_ray([[0.5, 5, 0.5]] * 2, [[0, -1, 0], [0, 1, 0]],
                                            [1e30, 1e30]))
                away = brute_nearest(s, np.array([[0.5, 5, 0.5]]))[0]
                assert away == 4
                assert_ulps(np.array(r.distance), [0, away])
        """,
    },
    "reflection": {
        "undefined tmax is unbounded in both flavours": """
            s = build([GROUND])
            for m in MODULES:
                # (0, 0, 1) along (0.3, 0, -1) meets the ground at x = 0.3, t = 1.
                chains = [s.trace_reflections(make_ray([[0, 0, 1]], [[0.3, 0, -1]], [t], m), 2,
                                              symbolic=False) for t in (np.inf, np.nan, -np.inf)]
                for c in chains:
                    assert np.array(c.bounce_count).tolist() == [1]
                    assert np.allclose(np.array(c.t)[:1], 1) and np.isinf(np.array(c.t)[1])
                    assert np.allclose(np.array(c.hit_points).T[0], [0.3, 0, 0], atol=1e-6)
                for mb in (1, 2):
                    power = [np.array(s.accumulate_reflections(
                        make_ray([[0, 0, 1]], [[0.3, 0, -1]], [t], m), v3([[0, 0, 1]], m),
                        grid(position=0.5), material(m, 4.0, count=2), mb).reflection_power)
                        for t in (np.inf, np.nan, -np.inf)]
                    assert power[0].sum() > 0
                    assert all(np.allclose(p, power[0], rtol=1e-6, atol=0) for p in power)
        """,
        "accumulation materials": """
            s = build([GROUND])
            prefix = "Scene::accumulate_reflections(): "
            for m in MODULES:
                r = make_ray([[0, 0, 1]], [[0.3, 0, -1]], module=m)
                call = lambda mat: s.accumulate_reflections(r, v3([[0, 0, 1]], m), grid(), mat, 1)
                refused(RuntimeError, lambda: call(material(m, 4.0, count=1)),
                        prefix + "material payload must provide one entry per global primitive.")
                other, name = (material(ad, 4.0, count=2), "a Material for a Ray") if m is jit \
                    else (material(jit, 4.0, count=2), "a MaterialAD for a RayAD")
                refused(RuntimeError, lambda: call(other), prefix + "material must be " + name)
                target = "mivo.Material" if m is jit else "mivo.MaterialAD"
                refused(TypeError, lambda: call(mivo.DfrMaterial()),
                        "Scene.accumulate_reflections(): cannot convert argument 'material' "
                        f"(mivo.DfrMaterial) to {target}.")
        """,
        "EPC masks of the wrong width": """
            s = build_scene([ground()])
            tx, rx = [[0, 0, 1.5]] * 3, v3([[2.5, 0.3, 1.0]] * 3)
            r = mivo.Ray(v3(tx), v3([[1, 0, -1]] * 3))
            o = field_options(jit, 3, [PLANE], [MATERIALS["lossless"]], expected=[0])
            oa = field_options(ad, 3, [PLANE], [MATERIALS["lossless"]], expected=[0])
            rays = "active must have width 1 or match ray count."
            txs = "active must have width 1 or match transmitter count."
            for mask in (jit.Bool(True, False), jit.Bool([True] * 4)):
                refused(RuntimeError, lambda: s.trace_refl_epc(r, rx, 1, active=mask),
                        "Scene::trace_refl_epc(): " + rays)
                refused(RuntimeError, lambda: s.trace_refl_epc(r, rx, 1, mask),
                        "Scene::trace_refl_epc(): " + rays)
                refused(RuntimeError, lambda: s.trace_refl_epc_field(r, rx, 1, o, mask),
                        "Scene::trace_refl_epc_field(): " + rays)
                refused(RuntimeError, lambda: s.trace_refl_epc_field(v3(tx), rx, 1, o, mask),
                        "Scene::trace_refl_epc_field(): " + txs)
                refused(RuntimeError, lambda: s.trace_refl_epc_field(
                    v3(tx, ad), v3([[2.5, 0.3, 1.0]] * 3, ad), 1, oa, ad.Bool(mask)),
                    "Scene::trace_refl_epc_field(): " + txs)
        """,
    },
    "diffraction": {
        "non-finite first-order states": """
            case = scene_of(acc.WEDGE)
            for m in MODULES:
                mat = acc.make_material([0.7, 0.9], module=m)
                o = acc.make_options(direct=96, keller=32, suffix=32)
                check_spoiled_lane_is_off(
                    lambda st, a: case.scene.accum_dfr_direct(st, acc.make_grid(), mat, o, a),
                    lambda: acc.wedge_states(module=m), ["power"], m, 2)
            check_spoiled_lane_is_off(
                lambda st, a: case.scene.accum_dfr_coherent_direct(
                    st, acc.make_grid(), acc.make_material([0.7, 0.9]), coh.options(), a),
                lambda: acc.wedge_states(), ["direct_field_x", "multi_field_x"], jit, 2)
        """,
        "non-finite chain states and paths": """
            chain, _, recursive = acc.chain_case()
            o = acc.make_options(direct=200, keller=200, suffix=200, seed=4, max_order=2,
                                 wavelength=0.5)
            check_spoiled_lane_is_off(
                lambda st, a: chain.scene.accum_dfr(st, recursive, acc.make_grid(z=6.0, extent=4.0),
                                                    acc.make_material([0.9, 0.7, 1.0, 1.0]), o, a),
                lambda: acc.chain_case()[1], ["power"], jit, 2)
            wedge = paths.wedge_case()
            for m in MODULES:
                tx, rx, states, mat = paths.keller_inputs(m)
                check_spoiled_lane_is_off(
                    lambda st, a: wedge.scene.trace_dfr_paths(paths.points([tx], m),
                                                              paths.points(rx, m), st, mat,
                                                              paths.path_options(4), a),
                    lambda: paths.keller_inputs(m)[2], ["valid", "field_x"], m, states.count)
        """,
        "non-finite coherent states": """
            half = scene_of(coh.HALF_PLANE).scene
            cell = coh.cell_at(coh.polar(3.0, 200.0))
            check_spoiled_lane_is_off(
                lambda st, a: half.accum_dfr_coherent_direct(st, cell, None, coh.options(), a),
                lambda: coh.utd_state(2.0, coh.polar(2.0, 60.0)), ["direct_field_z"], jit, 1)
            scene, _, edges, mapping = coh.two_edge_case()
            o = coh.options(higher_probe_radius_min=2.0, higher_probe_radius_max=2.0)
            assert coh.probe(scene, coh.two_edge_case()[1], edges, mapping).count > 0
            check_spoiled_lane_is_off(
                lambda st, a: scene.build_dfr_coherent_higher_candidates(st, edges,
                                                                         jit.Int(mapping), o, a),
                lambda: coh.two_edge_case()[1], ["count"], jit, 1)
            # A state beyond the range of the nearest-edge probes finds no candidate.
            far = coh.two_edge_case()[1]
            far.edge_pos = jit.Array3f(1e30, 0, 0)
            assert coh.probe(scene, far, edges, mapping).count == 0
        """,
    },
}

SURFEL_PRELUDE = """
import surfel_reference as ref

def surfel_scene(opacity, depth=(2, 3, 5), family=jit, **options):
    # Surfels facing the z axis at `depth`, centred on it, sigma 0.5 along x and y.
    cloud = ref.Cloud([[0, 0, z] for z in depth], [[0.5, 0, 0]] * len(depth),
                      [[0, 0.5, 0]] * len(depth), opacity, [0.5, 1.5, 2.0][:len(depth)])
    # No early stop of the native compositing: every path composites every hit.
    options = {"transmittance_min": 0.0, **options}
    s = mivo.SurfelScene(cloud.cloud(family), ref.trace_options(**options))
    s.build()
    return s, cloud

def close(got, expected):
    got = np.array(got)
    assert got.shape == np.shape(expected) and np.allclose(got, expected, atol=1e-5), (
        got, expected)

BACKGROUND = [0.25, 0.5, 0.75]

def check_compositing(s, cloud, o, d, tmax, family):
    # Every compositing path against a float64 front-to-back compositor of the analytic hits.
    hits = ref.Hits(o, d, tmax, cloud)
    expected = ref.composite(hits)
    r = ref.rays(o, d, family, tmax)
    for result in (s.composite_alpha(r), s.composite_alpha_reference(r)):
        for field in ("intensity", "alpha", "transmittance", "depth"):
            close(getattr(result, field), expected[field])
    # The one-channel appearance renders its channel as red, green and blue.
    lit = ref.composite(hits, np.repeat(cloud.value[:, None], 3, axis=1), background=BACKGROUND)
    render = s.render(r, mivo.SurfelRenderOptions.rgb(background_rgb=BACKGROUND))
    close(np.array(render.channels).reshape(-1, 3), lit["channels"])
    close(render.transmittance, lit["transmittance"])
    first = hits.first()
    hit = s.intersect(r)
    assert np.array(hit.surfel_id).tolist() == first.tolist()
    close(hit.alpha, [hits.alpha[i, k] if k >= 0 else 0 for i, k in enumerate(first)])
    assert np.array(s.shadow_test(r)).tolist() == (first >= 0).tolist()
    return hits

SURFEL_QUERIES = ("intersect", "shadow_test", "composite_alpha", "composite_alpha_reference",
                  "render")
"""

SURFEL_CASES = {
    "surfel tmax": """
        # Nothing at or beyond tmax is composited; a non-positive or NaN tmax takes nothing
        # and leaves the whole background, +inf is unbounded.
        tmax = [0, -1, np.nan, -np.inf, 0.0005, 2.5, 4, np.inf]
        o, d = np.zeros((len(tmax), 3)), np.tile([0, 0, 1.0], (len(tmax), 1))
        for family in MODULES:
            for single_launch in (True, False):
                s, cloud = surfel_scene([0.88, 0.5, 0.7], family=family,
                                        single_launch=single_launch)
                hits = check_compositing(s, cloud, o, d, tmax, family)
                assert hits.valid.sum(axis=1).tolist() == [0, 0, 0, 0, 0, 1, 2, 3]
    """,
    "surfel opacities outside [0, 1]": """
        # Opacities are clamped where they are read: 1e30 and 1.5 act as 1, -0.5 as 0, in
        # every path and for the proxy sizes. Rays at 0, 3 and 10 sigma from the axis.
        opacity = [1e30, 1.5, -0.5]
        x = [0.0, 1.5, 5.0]
        o, d = np.c_[x, [0.1] * 3, [0] * 3], np.tile([0, 0, 1.0], (3, 1))
        for family in MODULES:
            for aware in (False, True):
                s, cloud = surfel_scene(opacity, family=family, opacity_aware_proxy_bounds=aware)
                cloud.opacity = np.clip(cloud.opacity, 0, 1)
                hits = check_compositing(s, cloud, o, d, np.inf, family)
                assert hits.valid.sum(axis=1).tolist() == [2, 2, 0]
                close(s.intersect(ref.rays(o, d, family)).opacity, [1, 1, 0])
        # No derivative reaches a clamped opacity; inside [0, 1] it matches central
        # differences of the float64 compositor.
        s, cloud = surfel_scene([1.5, 0.6, 0.3], family=ad)
        opacity = ad.Float(1.5, 0.6, 0.3)
        dr.enable_grad(opacity)
        s.update_appearance(mivo.SurfelAppearance.features(opacity, ad.Float(cloud.value), 1))
        dr.backward(dr.sum(s.composite_alpha(ref.rays(o, d, ad)).intensity))
        def total(k, step):
            cloud.opacity = np.clip([1.5, 0.6, 0.3] + step * np.eye(3)[k], 0, 1)
            return ref.composite(ref.Hits(o, d, np.inf, cloud))["intensity"].sum()
        expected = [(total(k, 1e-4) - total(k, -1e-4)) / 2e-4 for k in (1, 2)]
        assert np.array(opacity.grad)[0] == 0 and min(np.abs(expected)) > 0.01
        assert np.allclose(np.array(opacity.grad)[1:], expected, rtol=1e-3), (opacity.grad, expected)
    """,
    "surfel non-finite segments": """
        # Like the mesh scene: a segment with a non-finite end is not visible.
        bad = [np.inf, -np.inf, np.nan]
        start = [[2, 0, 0]] * 3 + [[b, 0, 0] for b in bad] + [[2, 0, 0], [0, 0, 0]]
        end = [[2, 0, b] for b in bad] + [[2, 0, 9]] * 3 + [[2, 0, 9], [0, 0, 9]]
        mesh = mivo.Scene()
        mesh.add_mesh(mivo.Mesh(v3(TRIANGLE[0] + [50, 50, 50]), i3(TRIANGLE[1])))
        mesh.build()
        for family in MODULES:
            s, cloud = surfel_scene([0.5, 0.5, 0.5], family=family)
            seen = np.array(s.visible(v3(start, family), v3(end, family))).tolist()
            assert seen == [False] * 6 + [True, False]
            assert seen[:6] == np.array(mesh.visible(v3(start, family),
                                                     v3(end, family)).visible).tolist()[:6]
    """,
    "surfel empty batches": """
        for family in MODULES:
            e = family.Array3f()
            R = mivo.Ray if family is jit else mivo.RayAD
            for single_launch in (True, False):
                s, _ = surfel_scene([0.5] * 3, family=family, single_launch=single_launch)
                assert len(s.intersect(R(e, e)).t) == 0 and len(s.shadow_test(R(e, e))) == 0
                for q in ("composite_alpha", "composite_alpha_reference"):
                    c = getattr(s, q)(R(e, e))
                    assert [len(c.intensity), len(c.alpha), len(c.depth)] == [0, 0, 0], q
                r = s.render(R(e, e))
                assert [len(r.channels), len(r.rgb.x), len(r.alpha), r.channel_count] == [0, 0, 0, 3]
                assert len(s.visible(e, e)) == 0
            # An unbuilt scene is refused also for an empty batch.
            cloud = ref.Cloud([[0, 0, 1]], [[1, 0, 0]], [[0, 1, 0]], [1])
            unbuilt = mivo.SurfelScene(cloud.cloud(family))
            for q in ("intersect", "shadow_test"):
                refused(RuntimeError, lambda: getattr(unbuilt, q)(R(e, e)),
                        "SurfelScene::intersect(): scene is not built.")
            refused(RuntimeError, lambda: unbuilt.visible(e, e),
                    "SurfelScene::intersect(): scene is not built.")
    """,
    "surfel widths": """
        # Each query refuses by its own name; a single lane is repeated.
        for family in MODULES:
            s, cloud = surfel_scene([0.5, 0.5, 0.5], family=family)
            R = mivo.Ray if family is jit else mivo.RayAD
            o3, d2 = v3([[0, 0, 0]] * 3, family), v3([[0, 0, 1]] * 2, family)
            mask2 = family.Bool(True, False)
            for q in SURFEL_QUERIES:
                text = f"SurfelScene::{q}(): every ray array and the mask must hold one entry per ray."
                refused(RuntimeError, lambda: getattr(s, q)(R(o3, d2)), text)
                refused(RuntimeError, lambda: getattr(s, q)(R(o3, o3), active=mask2), text)
            text = "SurfelScene::visible(): start, end and the mask must hold one entry per segment."
            refused(RuntimeError, lambda: s.visible(o3, d2), text)
            refused(RuntimeError, lambda: s.visible(o3, o3, mask2), text)
            refused(RuntimeError, lambda: s.visible(v3([[0, 0, 0]], family), o3, mask2), text)
            # One direction for three origins answers as three equal directions.
            o = [[0, 0, 0], [0.5, 0, 0], [9, 0, 0]]
            one = s.composite_alpha_reference(R(v3(o, family), v3([[0, 0, 1]], family)))
            check_compositing(s, cloud, np.array(o), np.tile([0, 0, 1.0], (3, 1)), np.inf, family)
            close(one.alpha, ref.composite(ref.Hits(o, [[0, 0, 1]] * 3, np.inf, cloud))["alpha"])
            ends = v3([[0, 0, 9], [0, 0, 1], [9, 0, 9]], family)
            assert np.array(s.visible(v3([[0, 0, 0]], family), ends)).tolist() == [False, True, True]
    """,
    "surfel colour widths": """
        for family in MODULES:
            ragged = family.Array3f(family.Float(1, 2, 3), family.Float(1, 2), family.Float(1, 2, 3))
            refused(RuntimeError, lambda: mivo.SurfelAppearance.rgb(family.Float(1, 1, 1), ragged),
                    "SurfelAppearance::rgb(): rgb must have the same lane count in x, y and z.")
            refused(RuntimeError, lambda: mivo.SurfelAppearance.rgb(family.Float(), family.Array3f()),
                    "SurfelAppearance(): opacity must contain at least one surfel.")
            grey = family.Array3f(family.Float(1, 2, 3), 0.5, family.Float(4, 5, 6))
            a = mivo.SurfelAppearance.rgb(family.Float(1, 1, 1), grey)
            assert np.array(a.values).tolist() == [1, 0.5, 4, 2, 0.5, 5, 3, 0.5, 6]
    """,
}

SUBSYSTEM_PRELUDES["surfel"] = SURFEL_PRELUDE
SUBSYSTEM_CASES["surfel"] = SURFEL_CASES


def start_case(prelude, code):
    """A child process that runs `code` after the preludes and prints ok when it is done."""
    return start_python(PRELUDE + prelude + textwrap.dedent(code) + "\nprint('ok')\n")


def check_finished(child):
    stdout, stderr = child.communicate(timeout=300)
    assert child.returncode == 0 and stdout.split()[-1:] == ["ok"], stderr[-3000:]


@pytest.fixture(scope="module")
def children():
    """Every case started at once; the tests collect their outcome."""
    return {name: start_case("", code) for name, code in CASES.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_input(children, case):
    check_finished(children[case])


@pytest.fixture(scope="module")
def subsystem_children():
    """Every subsystem case started at once."""
    return {(group, name): start_case(SUBSYSTEM_PRELUDES[group], code)
            for group, cases in SUBSYSTEM_CASES.items() for name, code in cases.items()}


@pytest.mark.parametrize("case", [(group, name) for group, cases in SUBSYSTEM_CASES.items()
                                  for name in cases], ids=lambda c: f"{c[0]}: {c[1]}")
def test_hostile_input_by_subsystem(subsystem_children, case):
    check_finished(subsystem_children[case])
