"""The README's first steps run as printed and show what their comments say."""
import os
import re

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
