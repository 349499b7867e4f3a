"""Visibility of segments, segment pairs, axial edges and chains, against brute force."""
import os
import tempfile

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import (CUBE, TRIANGLE, SceneCase, halved_soup_case, i3, icosphere, matrix,
                           run_python, segment_crossings, transformed_case, v3)



def soup_case(split=False):
    return halved_soup_case(np.random.default_rng(3), 80, split)


def split_transformed_case():
    # The tetrahedron is dynamic: the scene is traced in two parts by intersect,
    # visibility always traces the structure that holds every mesh.
    return transformed_case(split=True)


CASES = {"soup": soup_case, "soup_split": lambda: soup_case(True),
         "transformed_split": split_transformed_case}


def f32(x):
    return np.asarray(x, np.float32).astype(np.float64)


def random_points(rng, n, scale=3.0):
    return f32(rng.uniform(-scale, scale, (n, 3)))


def with_short_and_nonfinite(rng, start, end):
    """Every 23rd segment shorter than 2e-5; a few NaN and infinite coordinates."""
    end[::23] = f32(start[::23] + rng.normal(scale=2e-6, size=start[::23].shape))
    start[5::41, 1] = np.nan
    end[7::41, 2] = np.inf
    start[9::41, 0] = -np.inf
    return start, end


def finite(*points):
    return np.all([np.isfinite(p).all(axis=1) for p in points], axis=0)


def ignore_lists(rng, crossings, kind, k=2):
    """(N, k) ids per segment, or None: "unused" lists of -1; "crossing" lists that
    name one triangle each segment crosses (of the first matrix given) and a random id."""
    n, m = crossings[0].shape
    if kind == "none":
        return None
    ids = np.full((n, k), -1, np.int32)
    if kind == "crossing":
        ids[:, 1:] = rng.integers(-1, m, (n, k - 1))
        for j, crosses in enumerate(crossings[:k]):
            ids[:, j] = np.where(crosses.any(axis=1), crosses.argmax(axis=1), ids[:, j])
    return ids


def blockers(crosses, ids):
    """The crossing triangles that the ignore lists do not name."""
    if ids is None:
        return crosses
    crosses = crosses.copy()
    for column in ids.T:
        named = column >= 0
        crosses[np.nonzero(named)[0], column[named]] = False
    return crosses


def ids_argument(ids):
    return jit.Int() if ids is None else jit.Int(ids.ravel())


def assert_lanes(got, expected, keep):
    got = np.asarray(got)
    assert keep.sum() > 0.8 * len(keep)
    assert expected[keep].any() and not expected[keep].all()
    np.testing.assert_array_equal(got[keep], expected[keep])


# --- Brute force ------------------------------------------------------------------------

@pytest.mark.parametrize("lists", ["none", "unused", "crossing"])
@pytest.mark.parametrize("case", list(CASES))
def test_visible_matches_brute_force(case, lists, module):
    c = CASES[case]()
    rng = np.random.default_rng(5)
    n = 1200
    start, end = with_short_and_nonfinite(rng, random_points(rng, n), random_points(rng, n))
    active = rng.uniform(size=n) < 0.85
    crosses, doubtful = segment_crossings(start, end, c.triangles)
    ids = ignore_lists(rng, [crosses], lists)
    r = c.scene.visible(v3(start, module), v3(end, module), ids_argument(ids),
                        module.Bool(active))
    assert type(r) is (mivo.SegmentVisibility if module is jit else mivo.SegmentVisibilityAD)
    assert r.ray_count == n
    expected = active & finite(start, end) & ~blockers(crosses, ids).any(axis=1)
    assert expected[::23][finite(start, end)[::23] & active[::23]].all()  # short segments
    assert_lanes(r.visible, expected, ~doubtful)


@pytest.mark.parametrize("lists", ["none", "crossing"])
@pytest.mark.parametrize("case", ["soup_split", "transformed_split"])
def test_visible_pair_matches_brute_force(case, lists, module):
    c = CASES[case]()
    rng = np.random.default_rng(6)
    n = 800
    start, end_a = with_short_and_nonfinite(rng, random_points(rng, n), random_points(rng, n))
    end_b = random_points(rng, n)
    end_b[11::37, 0] = np.nan  # hides both segments of the lane
    active = rng.uniform(size=n) < 0.85
    crosses_a, doubtful_a = segment_crossings(start, end_a, c.triangles)
    crosses_b, doubtful_b = segment_crossings(start, end_b, c.triangles)
    ids = ignore_lists(rng, [crosses_a, crosses_b], lists)
    r = c.scene.visible_pair(v3(start, module), v3(end_a, module), v3(end_b, module),
                             ids_argument(ids), module.Bool(active))
    assert type(r).__name__ == "SegmentPairVisibility" + ("AD" if module is ad else "")
    assert r.ray_count == n
    lane = active & finite(start, end_a, end_b)
    keep = ~(doubtful_a | doubtful_b)
    assert_lanes(r.visible_a, lane & ~blockers(crosses_a, ids).any(axis=1), keep)
    assert_lanes(r.visible_b, lane & ~blockers(crosses_b, ids).any(axis=1), keep)
    assert not np.asarray(r.visible_a)[11::37].any()


def edge_lanes(rng, n):
    src = random_points(rng, n)
    pos = random_points(rng, n, 2.0)
    direction = f32(rng.normal(size=(n, 3)))
    t_min = f32(rng.uniform(-0.5, 0.5, n))
    t_max = f32(t_min + rng.uniform(-0.3, 1.5, n))  # some intervals are empty
    src[3::29, 2] = np.nan
    t_max[4::29] = np.inf
    return src, pos, direction, t_min, t_max


def expected_edge(c, src, pos, direction, t_min, t_max, fractions, active):
    span = np.maximum(t_max.astype(np.float32) - t_min.astype(np.float32), np.float32(0))
    any_visible = np.zeros(len(src), bool)
    doubtful = np.zeros(len(src), bool)
    with np.errstate(invalid="ignore"):
        for f in fractions:
            t = np.float32(f) * span + t_min.astype(np.float32)
            target = f32(pos + t[:, None].astype(np.float64) * direction)
            crosses, doubt = segment_crossings(src, target, c.triangles)
            any_visible |= finite(src, target) & ~crosses.any(axis=1)
            doubtful |= doubt
    lane = active & finite(src, pos, direction) & np.isfinite(t_min) & np.isfinite(t_max)
    return lane & any_visible, doubtful


@pytest.mark.parametrize("fractions", [None, [-0.5, 0.3, 2.0]])
def test_visible_edge_matches_brute_force(fractions, module):
    c = soup_case(split=True)
    rng = np.random.default_rng(7)
    n = 600
    src, pos, direction, t_min, t_max = edge_lanes(rng, n)
    active = rng.uniform(size=n) < 0.9
    args = [v3(src, module), v3(pos, module), v3(direction, module),
            module.Float(t_min.astype(np.float32)), module.Float(t_max.astype(np.float32))]
    if fractions is None:
        r = c.scene.visible_edge(*args, active=module.Bool(active))
        fractions = [0.0, 0.25, 0.5, 0.75, 1.0]
    else:
        r = c.scene.visible_edge(*args, tuple(fractions), module.Bool(active))
    assert type(r).__name__ == "AxialEdgeVisibility" + ("AD" if module is ad else "")
    assert r.state_count == n
    expected, doubtful = expected_edge(c, src, pos, direction, t_min, t_max, fractions, active)
    assert_lanes(r.any_visible, expected, ~doubtful)


def chain_lanes(rng, n, points_per_chain=4):
    points = random_points(rng, n * points_per_chain)
    points[6::53, 1] = np.nan  # a non-finite point blocks its segments
    length = rng.choice([-1, 0, 1, 2, 3, 5], n).astype(np.int32)
    return points, length


def expected_chain(c, points, length, active, ids_per_segment=None):
    """all_visible, first blocked segment, the blocking triangles of that segment
    (one row per chain), and the chains whose answer is doubtful."""
    n = len(length)
    per_chain = len(points) // n
    chains = points.reshape(n, per_chain, 3)
    alive = active & (length >= 0)
    first = np.full(n, -1)
    blocking = np.zeros((n, len(c.triangles)), bool)
    doubtful = np.zeros(n, bool)
    for s in range(per_chain - 1):
        a, b = chains[:, s], chains[:, s + 1]
        crosses, doubt = segment_crossings(a, b, c.triangles)
        ids = None if ids_per_segment is None else ids_per_segment[:, s]
        crosses = blockers(crosses, ids)
        tested = alive & (length > s)
        blocked = tested & (crosses.any(axis=1) | ~finite(a, b))
        doubtful |= tested & doubt
        first[blocked] = s
        blocking[blocked] = crosses[blocked]
        alive &= ~blocked
    return alive, first, blocking, doubtful


@pytest.mark.parametrize("lists", ["none", "unused", "crossing"])
def test_visible_chain_matches_brute_force(lists, module):
    c = split_transformed_case()
    rng = np.random.default_rng(8)
    n, per_chain = 500, 4
    segments = per_chain - 1
    points, length = chain_lanes(rng, n, per_chain)
    active = rng.uniform(size=n) < 0.9
    chains = points.reshape(n, per_chain, 3)
    ids = None
    if lists != "none":
        per_segment = [segment_crossings(chains[:, s], chains[:, s + 1], c.triangles)[0]
                       for s in range(segments)]
        ids = np.stack([ignore_lists(rng, [x], lists, k=1)[:, 0] for x in per_segment], axis=1)
    r = c.scene.visible_chain(v3(points, module), jit.Int(length),
                              ids_argument(ids if ids is None else ids[:, :, None]),
                              module.Bool(active))
    assert type(r).__name__ == "SegmentChainVisibility" + ("AD" if module is ad else "")
    assert (r.chain_count, r.max_segments) == (n, segments)
    all_visible, first, blocking, doubtful = expected_chain(
        c, points, length, active, ids if ids is None else ids[:, :, None])
    keep = ~doubtful
    assert_lanes(r.all_visible, all_visible, keep)
    np.testing.assert_array_equal(np.asarray(r.first_blocked_segment)[keep], first[keep])
    prim = np.asarray(r.first_blocked_prim)
    blocked = keep & (first >= 0)
    named = blocked & blocking.any(axis=1)
    assert named.sum() > 50
    assert blocking[named, prim[named]].all()  # one of the segment's blockers
    np.testing.assert_array_equal(prim[keep & ~named], -1)  # unblocked, or not traced


# --- Backends -----------------------------------------------------------------------------

BACKEND_SCRIPT = """
    import sys
    import numpy as np
    import mivo
    import test_visibility as tv
    np.savez({path!r}, **tv.queries_without_lists())
"""


def backend_inputs(n=700):
    """A scene and the inputs of the four queries, the same in every process."""
    rng = np.random.default_rng(9)
    start, end = with_short_and_nonfinite(rng, random_points(rng, n), random_points(rng, n))
    return soup_case(split=True), start, end, edge_lanes(rng, n), *chain_lanes(rng, n)


def queries_without_lists():
    """The four queries on one scene without ignore lists, under this process's
    backend setting, with the native launches they made."""
    c, start, end, edge, points, length = backend_inputs()
    before = mivo.native_launch_audit()["unknown"]["optix_launch"]
    edge_args = [v3(x) for x in edge[:3]] + [jit.Float(x.astype(np.float32)) for x in edge[3:]]
    out = dict(
        visible=c.scene.visible(v3(start), v3(end)).visible,
        visible_b=c.scene.visible_pair(v3(start), v3(end), v3(start[::-1])).visible_b,
        edge=c.scene.visible_edge(*edge_args).any_visible,
        edge_nan_fractions=c.scene.visible_edge(*edge_args, [0.5, np.nan, np.inf]).any_visible,
        edge_half=c.scene.visible_edge(*edge_args, [0.5]).any_visible)
    chain = c.scene.visible_chain(v3(points), jit.Int(length))
    out.update(all_visible=chain.all_visible, first_blocked=chain.first_blocked_segment,
               first_prim=chain.first_blocked_prim)
    out = {k: np.asarray(v) for k, v in out.items()}
    out["launches"] = mivo.native_launch_audit()["unknown"]["optix_launch"] - before
    return out


def test_traced_and_native_backends_agree():
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for backend in ("jit", "native"):
            path = os.path.join(folder, backend + ".npz")
            done = run_python(BACKEND_SCRIPT.format(path=path),
                              MIVO_TRACE_VISIBILITY_BACKEND=backend)
            assert done.returncode == 0, done.stderr
            results[backend] = dict(np.load(path))
    jit_r, native_r = results["jit"], results["native"]
    assert (jit_r["launches"], native_r["launches"]) == (0, 6)

    c, start, end, edge, points, length = backend_inputs()
    ones = np.ones(len(start), bool)
    crosses, doubtful = segment_crossings(start, end, c.triangles)
    crosses_b, doubtful_b = segment_crossings(start, start[::-1], c.triangles)
    edge_expected, edge_doubtful = expected_edge(c, *edge, [0.0, 0.25, 0.5, 0.75, 1.0], ones)
    all_visible, first, blocking, chain_doubtful = expected_chain(c, points, length, ones)
    checks = [("visible", finite(start, end) & ~crosses.any(axis=1), doubtful | doubtful_b),
              ("visible_b", finite(start, end, start[::-1]) & ~crosses_b.any(axis=1),
               doubtful | doubtful_b),
              ("edge", edge_expected, edge_doubtful),
              ("all_visible", all_visible, chain_doubtful),
              ("first_blocked", first, chain_doubtful)]
    for r in (jit_r, native_r):
        for name, expected, doubt in checks:
            np.testing.assert_array_equal(r[name][~doubt], expected[~doubt], err_msg=name)
        # Non-finite fractions only add samples that are never visible.
        np.testing.assert_array_equal(r["edge_nan_fractions"], r["edge_half"])
        prim, named = r["first_prim"], ~chain_doubtful & blocking.any(axis=1)
        assert blocking[named, prim[named]].all()
    for name, _, doubt in checks:
        np.testing.assert_array_equal(jit_r[name][~doubt], native_r[name][~doubt], err_msg=name)


WORD_SCRIPT = """
    import mivo, numpy as np
    import drjit.llvm as jit
    from geometry_util import TRIANGLE, i3, v3
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    s.build()
    before = mivo.native_launch_audit()["unknown"]["optix_launch"]
    s.visible(v3([[0.2, 0.2, 1]]), v3([[0.2, 0.2, -1]]))
    print(mivo.native_launch_audit()["unknown"]["optix_launch"] - before)
"""


@pytest.mark.parametrize("word,launches", [
    ("", 0), ("auto", 0), ("AUTO", 0), ("jit", 0), ("DrJit", 0), ("hitobject", 0),
    ("hit_object", 0), ("native", 1), ("NATIVE", 1), ("OptixLaunch", 1), ("optix_launch", 1)])
def test_backend_words(word, launches):
    done = run_python(WORD_SCRIPT, MIVO_TRACE_VISIBILITY_BACKEND=word)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == launches


INVALID_SETTING_SCRIPT = """
    import os, mivo
    import drjit.llvm as jit
    from geometry_util import TRIANGLE, i3, v3
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    s.build()
    p = v3([[0.2, 0.2, 1]])
    empty = jit.Array3f()
    print(s.visible(empty, empty).ray_count)  # no lanes: the setting is not read
    for call in (lambda: s.visible(p, p), lambda: s.visible_pair(p, p, p),
                 lambda: s.visible_edge(p, p, p, jit.Float(0), jit.Float(1)),
                 lambda: s.visible_chain(v3([[0, 0, 1], [0, 0, 2]]), jit.Int(1))):
        try:
            call()
        except RuntimeError as e:
            print(e)
    os.environ["MIVO_TRACE_VISIBILITY_BACKEND"] = "native"  # read again after a failure
    print(s.visible(p, v3([[0.2, 0.2, -1]])).visible)
"""


@pytest.mark.parametrize("word", ["optix", "gpu", "native "])
def test_invalid_backend_setting(word):
    done = run_python(INVALID_SETTING_SCRIPT, MIVO_TRACE_VISIBILITY_BACKEND=word)
    assert done.returncode == 0, done.stderr
    message = "Invalid MIVO_TRACE_VISIBILITY_BACKEND. Expected one of: auto, jit, native."
    assert done.stdout.splitlines() == ["0"] + [message] * 4 + ["[False]"]


JIT_SETTING_SCRIPT = """
    import mivo
    import drjit.llvm as jit
    from geometry_util import TRIANGLE, i3, v3
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    s.build()
    p, ids = v3([[0.2, 0.2, 1]]), jit.Int(-1)
    for call in (lambda: s.visible(p, p, ids), lambda: s.visible_pair(p, p, p, ids),
                 lambda: s.visible_chain(v3([[0, 0, 1], [0, 0, 2]]), jit.Int(1), ids)):
        try:
            call()
        except RuntimeError as e:
            print(e)
    print(s.visible_edge(p, v3([[0.2, 0.2, -1]]), p, jit.Float(0), jit.Float(0)).any_visible)
"""


def test_jit_setting_refuses_ignore_lists():
    done = run_python(JIT_SETTING_SCRIPT, MIVO_TRACE_VISIBILITY_BACKEND="jit")
    assert done.returncode == 0, done.stderr
    message = "MIVO_TRACE_VISIBILITY_BACKEND=jit does not support ignore lists yet."
    assert done.stdout.splitlines() == [message] * 3 + ["[False]"]


# --- Small cases and errors ---------------------------------------------------------------

def triangle_scene(dynamic=False, built=True):
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])))
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0] + np.float32([0, 0, 3])), i3(TRIANGLE[1])), dynamic)
    if built:
        scene.build()
    return scene


def launches():
    return mivo.native_launch_audit()["unknown"]["optix_launch"]


def test_one_native_launch_per_native_call():
    scene = triangle_scene()
    start, end = v3([[0.2, 0.2, 5], [3, 3, 5]]), v3([[0.2, 0.2, 2], [3, 3, -1]])
    minus_one = jit.Int(-1, -1)
    calls = [(lambda: scene.visible(start, end).visible, 0, [False, True]),
             (lambda: scene.visible(start, end, minus_one).visible, 1, [False, True]),
             # The triangle above the cube is global triangle 12.
             (lambda: scene.visible(start, end, jit.Int(12, -1)).visible, 1, [True, True]),
             (lambda: scene.visible_pair(start, end, start, minus_one).visible_a, 1,
              [False, True]),
             (lambda: scene.visible_chain(v3([[0.2, 0.2, 5], [0.2, 0.2, 4], [0.2, 0.2, 2]]),
                                          jit.Int(2), jit.Int(-1, -1)).first_blocked_prim, 1,
              [12]),
             (lambda: scene.visible(jit.Array3f(), jit.Array3f(), jit.Int(5)).visible, 0, [])]
    for call, count, expected in calls:
        before = launches()
        assert list(call()) == expected
        assert launches() - before == count


@pytest.mark.parametrize("lists", [None, [-1, -1, -1, -1, -1, -1]])
def test_chain_edge_cases(lists, module):
    scene = triangle_scene()
    # Three chains of three points: crossing the triangle at z = 3 in the second
    # segment, not crossing it, and with a NaN second point.
    points = v3([[0.2, 0.2, 5], [0.2, 0.2, 4], [0.2, 0.2, 2],
                 [3, 3, 5], [3, 3, 4], [3, 3, 2],
                 [0.2, 0.2, 5], [np.nan, 0.2, 4], [0.2, 0.2, 2]], module)
    ids = jit.Int() if lists is None else jit.Int(lists)
    cases = [  # chain_length, active: all_visible, first blocked segment and triangle
        ([2, 2, 2], [True] * 3, [False, True, False], [1, -1, 0], [12, -1, -1]),
        ([5, 0, 1], [True] * 3, [False, True, False], [1, -1, 0], [12, -1, -1]),
        ([1, 2, -1], [True] * 3, [True, True, False], [-1, -1, -1], [-1, -1, -1]),
        ([2, 2, 2], [False, True, True], [False, True, False], [-1, -1, 0], [-1, -1, -1]),
    ]
    for length, active, all_visible, first, prim in cases:
        r = scene.visible_chain(points, jit.Int(length), ids, module.Bool(active))
        assert (r.chain_count, r.max_segments) == (3, 2)
        assert list(r.all_visible) == all_visible
        assert list(r.first_blocked_segment) == first
        assert list(r.first_blocked_prim) == prim


@pytest.mark.parametrize("lists", [None, [-1]])
def test_short_segments_and_end_tolerances(lists):
    scene = triangle_scene()
    ids = jit.Int() if lists is None else jit.Int(lists * 6)
    # The triangle lies at z = 3; every segment runs along -z through x = y = 0.2.
    start = [[0.2, 0.2, 3 + 1e-5], [0.2, 0.2, 3.00001], [0.2, 0.2, 3 + 3e-5], [0.2, 0.2, 4],
             [0.2, 0.2, 4], [0.2, 0.2, 4]]
    end = [[0.2, 0.2, 3 - 5e-6], [0.2, 0.2, 2], [0.2, 0.2, 2], [0.2, 0.2, 3 - 5e-6],
           [0.2, 0.2, 3 - 3e-5], [0.2, 0.2, 4]]
    # Shorter than 2e-5 across the triangle; crossing it within 2e-5 of the start;
    # crossing it later; crossing it within 1e-5 of the end; crossing it earlier;
    # a point.
    r = scene.visible(v3(start), v3(end), ids)
    assert list(r.visible) == [True, True, False, True, False, True]


def test_split_scene_answers_for_every_mesh():
    scene = triangle_scene(dynamic=True)
    start, end = v3([[0.2, 0.2, 5], [0.5, 0.5, -1]]), v3([[0.2, 0.2, 2], [0.5, 0.5, 2]])
    assert list(scene.visible(start, end).visible) == [False, False]
    assert list(scene.visible(start, end, jit.Int(-1, -1)).visible) == [False, False]


def test_traced_visibility_inside_a_symbolic_loop():
    scene = triangle_scene()
    end = v3([[0.3, 0.6, -3], [5, 5, -3], [0.3, 0.6, -3]])
    step = jit.Float(0.5, 0.5, 1.0)

    def body(i, z, count):
        start = jit.Array3f(jit.Float(0.3, 5, 0.3), jit.Float(0.6, 5, 0.6), z)
        visible = scene.visible(start, end).visible
        return i + 1, z - step, dr.select(visible, count + 1, count)

    with dr.scoped_set_flag(dr.JitFlag.SymbolicLoops, True):
        _, _, count = dr.while_loop((jit.UInt32(0), jit.Float(3, 3, 3), jit.Int(0, 0, 0)),
                                    lambda i, z, count: i < 6, body)
    # The first start stays above the cube's bottom face; the third reaches z = 0
    # (on that face, which a segment does not see within 2e-5 of its start), -1, -2.
    assert list(count) == [0, 6, 3]


@pytest.mark.parametrize("query", ["visible", "visible_pair", "visible_edge", "visible_chain"])
@pytest.mark.parametrize("state,message", [
    ("unbuilt", "scene is not built."),
    ("pending", "scene has pending updates. Call Scene::sync() first.")])
def test_scene_state_errors(query, state, message):
    scene = triangle_scene(dynamic=True, built=state != "unbuilt")
    if state == "pending":
        scene.set_mesh_transform(1, ad.Matrix4f(matrix(translation=(0, 0, 1)).astype(np.float32)))
    with pytest.raises(RuntimeError) as e:
        query_call(scene, query)()
    assert str(e.value) == f"Scene::{query}(): {message}"


def query_call(scene, query, module=jit):
    p = v3([[0.2, 0.2, 5]], module)
    return {
        "visible": lambda: scene.visible(p, p),
        "visible_pair": lambda: scene.visible_pair(p, p, p),
        "visible_edge": lambda: scene.visible_edge(p, p, p, module.Float(0), module.Float(1)),
        "visible_chain": lambda: scene.visible_chain(v3([[0, 0, 5], [0, 0, 4]], module),
                                                     jit.Int(1)),
    }[query]


P2, P3 = v3([[0, 0, 5], [1, 1, 5]]), v3([[0, 0, 5], [1, 1, 5], [2, 2, 5]])
F2 = jit.Float(0, 1)
ARGUMENT_ERRORS = [
    (lambda s: s.visible(P2, P3), "Scene::visible(): start and end must have the same width."),
    (lambda s: s.visible(jit.Array3f(jit.Float(0, 1), jit.Float(0, 1, 2), 5), P2),
     "Scene::visible(): start and end must have the same width."),
    (lambda s: s.visible(P2, P2, jit.Int(-1, -1, -1)),
     "Scene::visible(): ignore_prim_ids width must be a multiple of ray count."),
    (lambda s: s.visible_pair(P2, P2, P3),
     "Scene::visible_pair(): start, end_a, and end_b must have the same width."),
    (lambda s: s.visible_pair(P2, P2, P2, jit.Int(-1)),
     "Scene::visible_pair(): ignore_prim_ids width must be a multiple of ray count."),
    (lambda s: s.visible_edge(P2, P2, P2, F2, jit.Float(1)),
     "Scene::visible_edge(): all inputs must have the same width."),
    (lambda s: s.visible_edge(P2, P3, P2, F2, F2),
     "Scene::visible_edge(): all inputs must have the same width."),
    (lambda s: s.visible_edge(P2, P2, P2, F2, F2, []),
     "Scene::visible_edge(): sample_fractions must not be empty."),
    (lambda s: s.visible_edge(P2, P2, P2, F2, F2, [0.5] * 17),
     "Scene::visible_edge(): at most 16 sample fractions are supported."),
    (lambda s: s.visible_chain(P3, jit.Int(1, 1)),
     "Scene::visible_chain(): points width must be a multiple of chain count."),
    (lambda s: s.visible_chain(P2, jit.Int(1, 1)),
     "Scene::visible_chain(): each chain must contain at least two points."),
    # Two chains of three points: 2 x 2 segments, so width 6 leaves a remainder.
    (lambda s: s.visible_chain(v3(np.zeros((6, 3))), jit.Int(2, 2), jit.Int([-1] * 6)),
     "Scene::visible_chain(): ignore_prim_per_segment width must be a multiple of "
     "chain_count * max_segments."),
]


@pytest.mark.parametrize("call,message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(RuntimeError) as e:
        call(triangle_scene())
    assert str(e.value) == message


def test_fraction_checks_come_before_the_scene_checks():
    scene = triangle_scene(built=False)
    for fractions, message in (([], "sample_fractions must not be empty."),
                               ([0.0] * 17, "at most 16 sample fractions are supported."),
                               ([0.0] * 16, "scene is not built.")):
        with pytest.raises(RuntimeError) as e:
            scene.visible_edge(P2, P2, P2, F2, F2, fractions)
        assert str(e.value) == "Scene::visible_edge(): " + message


def test_accepted_widths_and_empty_queries():
    scene = triangle_scene()
    # Three ids per segment; two chains of three points with two ids per segment.
    assert list(scene.visible(P2, P2, jit.Int([-1] * 6)).visible) == [True, True]
    chain = scene.visible_chain(v3(np.zeros((6, 3))), jit.Int(2, 2), jit.Int([-1] * 8))
    assert list(chain.all_visible) == [True, True]
    assert list(scene.visible_edge(P2, P2, P2, F2, F2, [0.5] * 16).any_visible) == [True, True]
    empty, none = jit.Array3f(), jit.Float()
    assert scene.visible(empty, empty, jit.Int(1, 2, 3)).ray_count == 0
    pair = scene.visible_pair(empty, empty, empty)
    assert (pair.ray_count, len(pair.visible_a), len(pair.visible_b)) == (0, 0, 0)
    edge = scene.visible_edge(empty, empty, empty, none, none)
    assert (edge.state_count, len(edge.any_visible)) == (0, 0)
    chain = scene.visible_chain(P3, jit.Int(), jit.Int(1))  # no chains, whatever the points
    assert (chain.chain_count, chain.max_segments, len(chain.all_visible)) == (0, 0, 0)


def test_single_lane_coordinates_repeat_on_both_paths():
    scene = triangle_scene()
    start = jit.Array3f(jit.Float(0.2, 3.0, 0.5), 0.2, 5)  # y and z hold one entry
    end = jit.Array3f(jit.Float(0.2, 3.0, 0.5), 0.2, 2)
    for ids in (jit.Int(), jit.Int(-1, -1, -1)):
        assert list(scene.visible(start, end, ids).visible) == [False, True, False]
    points = jit.Array3f(jit.Float(0.2, 0.2, 0.2, 3, 3, 3), 0.2, jit.Float(5, 4, 2, 5, 4, 2))
    for ids in (jit.Int(), jit.Int([-1] * 4)):
        r = scene.visible_chain(points, jit.Int(2, 2), ids)
        assert list(r.first_blocked_segment) == [1, -1]


# --- Flavour dispatch ---------------------------------------------------------------------

@pytest.mark.parametrize("query,record", [
    ("visible", "SegmentVisibility"), ("visible_pair", "SegmentPairVisibility"),
    ("visible_edge", "AxialEdgeVisibility"), ("visible_chain", "SegmentChainVisibility")])
def test_flavour_follows_the_point_argument(query, record, module):
    result = query_call(triangle_scene(), query, module)()
    assert type(result).__name__ == record + ("AD" if module is ad else "")
    mask = result.visible if query == "visible" else None
    if mask is not None:
        assert type(mask) is module.Bool


def test_dispatch_converts_the_other_arguments_and_declines_sequences():
    scene = triangle_scene()
    start, end = v3([[0.2, 0.2, 5]], ad), v3([[0.2, 0.2, 2]])
    r = scene.visible(start, end, active=jit.Bool(True))
    assert type(r) is mivo.SegmentVisibilityAD and list(r.visible) == [False]
    for point in ((0.2, 0.2, 5.0), [0.2, 0.2, 5.0]):
        with pytest.raises(TypeError):
            scene.visible(point, end)
        with pytest.raises(TypeError):
            scene.visible_chain(point, jit.Int(1))
    with pytest.raises(TypeError):  # chosen flavour, but end does not convert
        scene.visible(v3([[0.2, 0.2, 5]]), "end")
    with pytest.raises(TypeError):  # a string is no sequence of fractions
        scene.visible_edge(P2, P2, P2, F2, F2, "0.5")


def test_record_classes():
    for name in ("SegmentVisibility", "SegmentPairVisibility", "AxialEdgeVisibility",
                 "SegmentChainVisibility"):
        for cls in (getattr(mivo, name), getattr(mivo, name + "AD")):
            with pytest.raises(TypeError, match="no constructor defined"):
                cls()
    r = triangle_scene().visible_chain(P2, jit.Int(1), active=True)
    assert [p for p in vars(mivo.SegmentChainVisibility) if not p.startswith("_")] == [
        "chain_count", "max_segments", "all_visible", "first_blocked_segment",
        "first_blocked_prim"]
    with pytest.raises(AttributeError):
        r.chain_count = 2


def test_points_beyond_the_tracers_range_are_not_traced():
    # Both paths treat a segment that Embree cannot trace (a coordinate beyond
    # about 1.8e18) like a miss, without reaching the tracer; the other lanes
    # are answered as usual.
    scene = triangle_scene()
    start = v3([[1e20, 0.2, 5], [0.2, 0.2, 5]])
    end = v3([[0.2, 0.2, -5], [0.2, 0.2, -5]])
    traced = list(scene.visible(start, end).visible)
    native = list(scene.visible(start, end, jit.Int(-1, -1)).visible)
    assert traced == native == [True, False]


# --- Watertight traversal ------------------------------------------------------------------

def cube_surface_points():
    """Corners of the unit cube, points along its edges and along its face diagonals
    (the edges that the two triangles of a face share)."""
    points = [[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    for t in np.linspace(0.05, 0.95, 19):
        for a in (0, 1):
            for b in (0, 1):
                points += [[t, a, b], [a, t, b], [a, b, t]]
            points += [[a, t, t], [a, t, 1 - t], [t, a, t], [t, a, 1 - t], [t, t, a],
                       [t, 1 - t, a]]
    return np.array(points, np.float64)


def test_closed_meshes_do_not_leak_through_shared_edges_and_corners():
    scene = SceneCase([(*CUBE, None, False)]).scene
    points = cube_surface_points()
    centre = np.full_like(points, 0.5)
    start, end = v3(centre), v3(centre + 3 * (points - centre))
    for ids in (jit.Int(), jit.Int([-1] * len(points))):
        assert not np.any(np.array(scene.visible(start, end, ids).visible))
    ray = mivo.Ray(start, v3(points - centre))
    assert np.all(np.isfinite(np.array(scene.intersect(ray).t)))
    assert np.all(np.array(scene.shadow_test(ray)))

    # Rays from inside a sphere aimed at points of its shared edges all hit it.
    vertices, faces = icosphere(3)
    sphere = mivo.Scene()
    sphere.add_mesh(mivo.Mesh(v3(vertices), i3(faces)))
    sphere.build()
    rng = np.random.default_rng(2)
    n = 20000
    edge = faces[rng.integers(0, len(faces), n)]
    w = rng.uniform(0, 1, (n, 1))
    origin = rng.uniform(-0.3, 0.3, (n, 3)).astype(np.float32)
    d = (vertices[edge[:, 0]] * w + vertices[edge[:, 1]] * (1 - w) - origin).astype(np.float32)
    ray = mivo.Ray(v3(origin), v3(d))
    assert np.all(np.isfinite(np.array(sphere.intersect(ray).t)))
    assert np.all(np.array(sphere.shadow_test(ray)))
    assert not np.any(np.array(sphere.visible(v3(origin), v3(origin + 3 * d)).visible))


# --- Argument types and widths -------------------------------------------------------------

CONVERSIONS = [
    ("visible", "end", lambda s: s.visible(P2, np.zeros((2, 2))), "ndarray",
     "drjit.llvm.Array3f"),
    ("visible", "active", lambda s: s.visible(P2, P2, active="no"), "str", "drjit.llvm.Bool"),
    ("visible", "ignore_prim_ids", lambda s: s.visible(P2, P2, "ids"), "str", "drjit.llvm.Int"),
    ("visible_pair", "end_b", lambda s: s.visible_pair(P2, P2, [1, 2]), "list",
     "drjit.llvm.Array3f"),
    ("visible_edge", "edge_t_max", lambda s: s.visible_edge(P2, P2, P2, F2, None), "NoneType",
     "drjit.llvm.Float"),
    ("visible_chain", "chain_length", lambda s: s.visible_chain(P2, "one"), "str",
     "drjit.llvm.Int"),
    ("visible", "active", lambda s: s.visible(v3([[0, 0, 5]], ad), v3([[0, 0, 4]], ad),
                                              active="no"), "str", "drjit.llvm.ad.Bool"),
]


@pytest.mark.parametrize("method,name,call,given,wanted", CONVERSIONS)
def test_unconvertible_arguments_are_type_errors(method, name, call, given, wanted):
    with pytest.raises(TypeError) as e:
        call(triangle_scene())
    layout = (" Expected a (3, N) array of points or vectors (rows x, y and z)."
              if wanted.endswith("Array3f") else "")
    assert str(e.value) == (f"Scene.{method}(): cannot convert argument '{name}' ({given}) "
                            f"to {wanted}.{layout}")


@pytest.mark.parametrize("query", ["visible", "visible_pair", "visible_edge", "visible_chain"])
@pytest.mark.parametrize("mask", [jit.Bool(), jit.Bool(True, False, True)])
def test_masks_of_another_width_are_refused_on_both_paths(query, mask):
    scene = triangle_scene()
    lane = {"visible": "segment", "visible_chain": "chain"}.get(query, "lane")
    calls = {
        "visible": lambda ids: scene.visible(P2, P2, ids, active=mask),
        "visible_pair": lambda ids: scene.visible_pair(P2, P2, P2, ids, active=mask),
        "visible_edge": lambda ids: scene.visible_edge(P2, P2, P2, F2, F2, active=mask),
        "visible_chain": lambda ids: scene.visible_chain(v3(np.zeros((4, 3))), jit.Int(1, 1),
                                                         ids, active=mask),
    }
    for ids in (jit.Int(), jit.Int(-1, -1)):
        with pytest.raises(RuntimeError) as e:
            calls[query](ids)
        assert str(e.value) == (f"Scene::{query}(): active must have one entry per {lane} "
                                "(or a single one).")


def test_empty_batches_have_empty_answers(module):
    scene = triangle_scene()
    empty = module.Array3f()
    ray = (mivo.Ray if module is jit else mivo.RayAD)(empty, empty)
    hit = scene.intersect(ray)
    assert [len(x) for x in (hit.t, hit.p.x, hit.prim_id, hit.global_prim_id)] == [0] * 4
    assert len(hit.is_valid()) == 0 and len(scene.shadow_test(ray)) == 0
    assert len(scene.intersect(ray, module.Bool()).t) == 0
    assert scene.visible(empty, empty, active=module.Bool()).ray_count == 0
    # A ray batch with an empty mask is not empty: the mask does not fit it.
    with pytest.raises(RuntimeError, match="must have the same width"):
        scene.intersect((mivo.Ray if module is jit else mivo.RayAD)(
            v3([[0, 0, 1]], module), v3([[0, 0, -1]], module)), module.Bool())
