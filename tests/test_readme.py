"""The README's first steps run as printed and show what their comments say; its facts
agree with the build."""
import os
import re

import drjit as dr
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import TRIANGLE, i3, run_python, v3

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def first_steps_code():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## First steps"):]
    section = section[:section.index("\n## ", 1)]
    return "\n".join(re.findall(r"```python\n(.*?)```", section, re.S))


def test_first_steps_print_what_their_comments_say():
    code = first_steps_code()
    # Each print is followed by a comment with its output (and perhaps a
    # parenthesised remark after two spaces).
    expected = [m.split("  (")[0].strip()
                for m in re.findall(r"^print\(.*\)(?:  # (.*)|\n# (.*))$", code, re.M)
                for m in [m[0] or m[1]]]
    assert len(expected) == 3
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected
    # The radio map's cell beside the transmitter against the closed form.
    mapped, closed_form = (float(x) for x in expected[-1].split())
    assert abs(mapped / closed_form - 1) < 0.05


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
