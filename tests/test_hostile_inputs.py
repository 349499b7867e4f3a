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
            s, _ = surfel_scene([0.5, 0.5, 0.5], family=family)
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


@pytest.fixture(scope="module")
def surfel_children():
    """Every surfel case started at once."""
    return {name: start_python(PRELUDE + SURFEL_PRELUDE + "\n".join(
        line[8:] for line in code.split("\n")) + "\nprint('ok')\n")
        for name, code in SURFEL_CASES.items()}


@pytest.mark.parametrize("case", list(SURFEL_CASES))
def test_hostile_surfel_input(surfel_children, case):
    stdout, stderr = surfel_children[case].communicate(timeout=300)
    assert surfel_children[case].returncode == 0 and stdout.split()[-1:] == ["ok"], stderr[-3000:]
