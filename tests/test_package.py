"""The mivo package: its first import wherever drjit lives, its version and its type stubs."""
import ast
import enum
import glob
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import tomllib

import pytest

import mivo

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PACKAGE = os.path.dirname(os.path.abspath(mivo.__file__))


def test_version_is_the_project_version():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        assert mivo.__version__ == tomllib.load(f)["project"]["version"]


@pytest.fixture(scope="module")
def venv_with_mivo(tmp_path_factory):
    """A fresh venv over the system site-packages (so drjit comes from there) with a copy
    of the loaded mivo package in its own site-packages; its Python's path."""
    root = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(root)], check=True)
    python = str(root / "bin" / "python")
    purelib = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()"
                              "['purelib'])"], check=True, capture_output=True,
                             text=True).stdout.strip()
    shutil.copytree(PACKAGE, os.path.join(purelib, "mivo"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    return python, purelib


def run_in(python, code):
    """Runs `code` as the first statements of a fresh interpreter, outside the source tree,
    with no PYTHONPATH, so that the interpreter finds only its own environment."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, cwd=os.path.dirname(python))


def test_first_import_in_a_venv_with_drjit_elsewhere(venv_with_mivo):
    python, purelib = venv_with_mivo
    result = run_in(python, """
        import mivo, sys
        print(mivo.__file__)
        print("drjit" in sys.modules, mivo.__version__, mivo.device_count())
    """)
    assert result.returncode == 0, result.stderr
    where, facts = result.stdout.splitlines()
    assert where == os.path.join(purelib, "mivo", "__init__.py")
    assert facts == f"True {mivo.__version__} 1"
    # The copy really is apart from drjit: its extension alone cannot load.
    assert not os.path.exists(os.path.join(purelib, "drjit"))
    (extension,) = glob.glob(os.path.join(purelib, "mivo", "mivo.*" +
                                          sysconfig.get_config_var("SHLIB_SUFFIX")))
    result = run_in(python, f"""
        import importlib.util
        spec = importlib.util.spec_from_file_location("mivo", {extension!r})
        importlib.util.module_from_spec(spec)
    """)
    assert "libdrjit" in result.stderr and "cannot open shared object file" in result.stderr


def stub_names(body):
    """The public names that a stub's module or class body declares."""
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
    return {name for name in names if not name.startswith("_")}


def public_names(obj):
    return {name for name in vars(obj) if not name.startswith("_")}


@pytest.fixture(scope="module")
def stub():
    with open(os.path.join(PACKAGE, "__init__.pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


def test_stubs_ship_with_the_marker_and_declare_every_public_name(stub):
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))
    assert stub_names(stub.body) == public_names(mivo)
    assert any(isinstance(node, ast.AnnAssign) and node.target.id == "__version__"
               for node in stub.body)
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    for name, node in classes.items():
        cls = getattr(mivo, name)
        expected = {n for n in public_names(cls) if n != "None"}  # a keyword: not declarable
        if issubclass(cls, enum.Enum):
            expected = set(cls.__members__) - {"None"}  # aliases too
        assert stub_names(node.body) == expected, name
