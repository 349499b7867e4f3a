"""The README's code runs as printed and shows what its comments say; its facts agree
with the build."""
import json
import os
import re

import drjit as dr
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import TRIANGLE, i3, run_python, v3
from ray_span_util import check_limit, stated_limit

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def readme_source():
    with open(README, encoding="utf-8") as f:
        return f.read()


def section(title):
    text = readme_source()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def python_fragments(text):
    return "\n".join(re.findall(r"```python\n(.*?)```", text, re.S))


def first_steps_code():
    return python_fragments(section("First steps"))


def test_the_python_fragments_run_in_order_and_print_what_their_comments_say():
    code = python_fragments(readme_source())
    # Each print is followed by a comment with its output (and perhaps a
    # parenthesised remark after two spaces).
    expected = [m.split("  (")[0].strip()
                for m in re.findall(r"^print\(.*\)(?:  # (.*)|\n# (.*))$", code, re.M)
                for m in [m[0] or m[1]]]
    assert len(expected) == 4
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected
    # The radio map's cell beside the transmitter against the closed form.
    mapped, closed_form = (float(x) for x in expected[-1].split())
    assert abs(mapped / closed_form - 1) < 0.05


def inline_calls():
    """The README's inline code that calls into drjit or mivo: `mivo.device_count()`."""
    return re.findall(r"`((?:help\(|drjit\.|mivo\.)[^`]*\))`", readme_source())


def test_the_inline_calls_run_as_printed():
    calls = inline_calls()
    assert "drjit.detail.new_scope(drjit.JitBackend.LLVM)" in calls
    result = run_python("import drjit, mivo\n" + "\n".join(calls))
    assert result.returncode == 0, result.stderr


def threads_paragraph():
    text = " ".join(readme_source().split())
    start = text.index("Meshes, scenes and surfel scenes may be used from several Python threads")
    return text[start:text.index("A build that fails", start)]


def test_the_thread_hand_off_lets_another_thread_compute_with_a_result():
    paragraph = threads_paragraph()
    compute = re.search(r"computing with it there \(`([^`]+)`\)", paragraph).group(1)
    hand_off = re.search(r"hand-off in that thread first \(`([^`]+)`\)", paragraph).group(1)
    # A lazy result of the main thread, computed with in another one after the hand-off.
    code = f"""
        from concurrent.futures import ThreadPoolExecutor
        import drjit, mivo
        from drjit.llvm import Array3f, Array3i
        scene = mivo.Scene()
        scene.add_mesh(mivo.Mesh(Array3f([0, 1, 0], [0, 0, 1], [0, 0, 0]), Array3i(0, 1, 2)))
        scene.build()
        r = scene.intersect(mivo.Ray(Array3f([0.2, 0.3], [0.2, 0.3], [2, 4]),
                                     Array3f(0, 0, -1)))

        def other_thread():
            {hand_off}
            return ({compute}).numpy().tolist()

        print(ThreadPoolExecutor(1).submit(other_thread).result())
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == pytest.approx([3.0, 5.0], rel=1e-6)


def test_gradient_passes_in_one_thread_over_inputs_of_several_as_the_readme_advises():
    assert ("let worker threads make the inputs and one thread run the queries and their "
            "gradient passes") in threads_paragraph()
    # Four worker threads make lazy ray origins; the main thread runs the queries and
    # their gradient passes into one shared height, each ray adding d t / d height = 1.
    code = """
        from concurrent.futures import ThreadPoolExecutor
        import drjit as dr, drjit.llvm as jit, drjit.llvm.ad as ad, mivo
        scene = mivo.Scene()
        scene.add_mesh(mivo.Mesh(jit.Array3f([-9, 9, 0], [-9, -9, 9], [0, 0, 0]),
                                 jit.Array3i(0, 1, 2)))
        scene.build()

        def origins(i):
            return jit.Array3f(dr.linspace(jit.Float, -1, 1, 10 + i), i * 0.1, 0) + 0

        with ThreadPoolExecutor(4) as pool:
            inputs = list(pool.map(origins, range(4)))
        height = ad.Float(2.0)
        dr.enable_grad(height)
        for trial in range(5):
            for o in inputs:
                ray = mivo.RayAD(ad.Array3f(o) + ad.Array3f(0, 0, height), ad.Array3f(0, 0, -1))
                dr.backward(dr.sum(scene.intersect(ray).t))
        print(dr.grad(height)[0])
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) == 5 * sum(10 + i for i in range(4))


@pytest.mark.parametrize("pattern, kind", [
    (r"skip hits closer than {N} \|d\| to the origin", "near"),
    (r"a `tmax` that is not finite \(the default \+inf\) is traced to {N} \|d\|", "far |d|"),
])
def test_the_ray_limits_beside_the_first_intersect_are_the_calls(pattern, kind):
    limit = stated_limit(section("First steps"), pattern)
    for call in ("Scene.intersect", "Scene.shadow_test"):
        check_limit(kind, limit, call)


def readme_text():
    with open(README, encoding="utf-8") as f:
        return " ".join(f.read().split())


def test_the_speed_of_light_is_299792458_and_single_precision_rounds_it():
    text = readme_text()
    # 299792448 m/s is only ever given as the single-precision value of 299792458 m/s.
    rounded = [m.start() for m in re.finditer(r"299792448", text)]
    assert rounded
    for start in rounded:
        assert "299792458 m/s, rounded to single precision" in text[start - 80:start]
    assert float(np.float32(299792458.0)) == 299792448.0


@pytest.mark.parametrize("statement", [
    "mivo loads no mesh or scene files",
    "there is no line-of-sight component, no diffuse scattering and no refraction",
    "there are no antenna patterns",
    "Receiver grids (`AccumGrid`, `DfrGrid`) are axis-aligned",
    "There are no closest points on triangles",
    "no query lists all hits along a ray",
])
def test_what_the_build_does_not_do_names_what_users_of_other_libraries_look_for(statement):
    text = readme_text()
    section = text[text.index("## What this build does not do"):]
    assert statement in section


def does_not_do_section():
    text = readme_text()
    return text[text.index("## What this build does not do"):]


def square(z_of_x, extent):
    """Two triangles over [-extent, extent]^2 at heights z_of_x(x)."""
    corners = [[x, y, z_of_x(x)] for x in (-extent, extent) for y in (-extent, extent)]
    return np.array(corners, np.float32), np.array([[0, 2, 3], [0, 3, 1]], np.int32)


def test_the_nearest_edge_range_is_as_stated():
    assert ("The nearest-edge queries refuse query points and ray origins beyond it, where "
            "squared distances leave single precision; infinite and NaN query points, ray "
            "origins and directions are inactive lanes instead, with the no-edge values (an "
            "infinite distance and edge id -1).") in does_not_do_section()
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(TRIANGLE[0]), i3(TRIANGLE[1])))
    scene.build()
    with pytest.raises(RuntimeError, match="must be at most 1e18 in magnitude"):
        scene.nearest_edge(v3([[2e18, 0, 0]]))
    inf, nan = np.inf, np.nan
    # The last point and the last ray's origin are ordinary: only the point is found.
    points = scene.nearest_edge(v3([[inf, 0, 0], [0, nan, 0], [0.2, 0.2, 1]]))
    rays = scene.nearest_edge(mivo.Ray(v3([[-inf, 0, 0], [0, 0, nan], [0.2, 0.2, 1]]),
                                       v3([[1, 0, 0], [1, 0, 0], [nan, 0, 0]])))
    assert np.array(points.distance)[:2].tolist() == [inf, inf]
    assert np.array(points.edge_id).tolist()[:2] == [-1, -1] and np.array(points.edge_id)[2] >= 0
    assert np.array(rays.distance).tolist() == [inf] * 3
    assert np.array(rays.edge_id).tolist() == [-1] * 3


def test_ray_query_gradients_hold_the_hit_triangle_fixed_as_stated():
    assert ("Ray-query gradients hold each ray's hit triangle fixed: `intersect` and the "
            "reflection queries differentiate each hit on the triangle the trace found, so "
            "silhouettes and occlusion boundaries that move across rays pass no gradient"
            ) in does_not_do_section()
    # A ray just inside the edge x = 1 of a sloped square z = 1 + x / 2 above a floor,
    # with the square shifted by s along x: its depth is 4 - (0.99 - s) / 2 on the
    # square and 5 on the floor, which it meets once the edge passes it (s < -0.01).
    front, floor = square(lambda x: 1 + 0.5 * x, 1.0), square(lambda x: 0.0, 10.0)
    ray = (v3([[0.99, 0, 5]], ad), v3([[0, 0, -1]], ad))

    def depth(s, grad=False):
        shift = ad.Float(s)
        dr.enable_grad(shift)
        scene = mivo.Scene()
        scene.add_mesh(mivo.Mesh(v3(front[0], ad) + ad.Array3f(shift, 0, 0), i3(front[1])))
        scene.add_mesh(mivo.Mesh(v3(floor[0]), i3(floor[1])))
        scene.build()
        t = scene.intersect(mivo.RayAD(*ray)).t
        if grad:
            dr.backward(t)
            return dr.grad(shift)[0]
        return t[0]

    assert np.isclose(depth(0.0, grad=True), 0.5, rtol=1e-4)
    h = 0.02
    assert abs((depth(h) - depth(-h)) / (2 * h) - 0.5) > 30
