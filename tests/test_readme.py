"""The README's first steps run as printed and show what their comments say; its facts
agree with the build."""
import os
import re

import numpy as np
import pytest

from geometry_util import run_python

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
