"""Hostile input: empty, degenerate, non-finite and huge inputs, wrong types and widths,
lifetimes and threads. Every case runs in its own child process, so that a crash fails
that case alone; the children run side by side."""
import pytest

from geometry_util import start_python

PRELUDE = """
import gc, resource, threading
import numpy as np, drjit as dr, drjit.llvm as jit, drjit.llvm.ad as ad, mivo
from geometry_util import CUBE, TRIANGLE, i3, v3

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
        assert np.array(t).tolist() == [6, 12]
        assert all(np.array(r).tolist() == [True, True] for r in results)
        mesh = mivo.Mesh(v3(CUBE[0]), i3(CUBE[1]))
        s = mivo.Scene()
        s.add_mesh(mesh)
        del mesh
        gc.collect()
        s.build()
        assert np.array(s.intersect(mivo.Ray(o, down)).t).tolist() == [2, 4]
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


@pytest.fixture(scope="module")
def children():
    """Every case started at once; the tests collect their outcome."""
    return {name: start_python(PRELUDE + "\n".join(
        line[8:] for line in code.split("\n")) + "\nprint('ok')\n")
        for name, code in CASES.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_input(children, case):
    stdout, stderr = children[case].communicate(timeout=300)
    assert children[case].returncode == 0 and stdout.split()[-1:] == ["ok"], stderr[-3000:]
