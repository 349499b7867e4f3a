"""The package's type stubs: mypy accepts them and the code written against them (the
examples, the README's first steps and a call of each query per flavour, whose result
types it must infer), and stubtest finds them in line with the module."""
import glob
import os
import subprocess
import sys

import mivo
from test_readme import first_steps_code

TESTS = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = sorted(glob.glob(os.path.join(TESTS, "..", "examples", "*.py")))
STUB = os.path.join(os.path.dirname(os.path.abspath(mivo.__file__)), "__init__.pyi")
ALLOWLIST = os.path.join(TESTS, "stubtest_allowlist.txt")

# One call of every query per flavour (and per form where the form decides the result),
# with the result type the stubs must give it. mypy only reads this code.
QUERY_RESULTS = """\
from typing import assert_type

import drjit.llvm as jit
import drjit.llvm.ad as ad

import mivo

scene = mivo.Scene()
p, q = jit.Array3f(), ad.Array3f()
f, g = jit.Float(), ad.Float()
ray, ray_ad = mivo.Ray(), mivo.RayAD()
options = mivo.ReflectionTraceOptions()
grid = mivo.DfrGrid()
states, states_ad = mivo.DfrStates(), mivo.DfrStatesAD()
material, material_ad = mivo.DfrMaterial(), mivo.DfrMaterialAD()
utd, utd_ad = mivo.DfrCoherentUtdStates(), mivo.DfrCoherentUtdStatesAD()
edges, edges_ad = mivo.DfrCoherentEdge(), mivo.DfrCoherentEdgeAD()

assert_type(scene.intersect(ray, True), mivo.Intersection)
assert_type(scene.shadow_test(ray_ad, False), ad.Bool)
assert_type(scene.visible(p, p), mivo.SegmentVisibility)
assert_type(scene.visible(q, q, jit.Int(), active=ad.Bool(True)), mivo.SegmentVisibilityAD)
assert_type(scene.visible_pair(p, p, p), mivo.SegmentPairVisibility)
assert_type(scene.visible_pair(q, q, q), mivo.SegmentPairVisibilityAD)
assert_type(scene.visible_edge(p, p, p, f, f), mivo.AxialEdgeVisibility)
assert_type(scene.visible_edge(q, q, q, g, g, [0.5]), mivo.AxialEdgeVisibilityAD)
assert_type(scene.visible_chain(p, jit.Int()), mivo.SegmentChainVisibility)
assert_type(scene.visible_chain(q, jit.Int()), mivo.SegmentChainVisibilityAD)
assert_type(scene.nearest_edge(p), mivo.NearestPointEdge)
assert_type(scene.nearest_edge(q, True), mivo.NearestPointEdgeAD)
assert_type(scene.nearest_edge(ray), mivo.NearestRayEdge)
assert_type(scene.nearest_edge(ray_ad), mivo.NearestRayEdgeAD)
assert_type(scene.nearest_edges(p, 4), mivo.NearestEdgesTopK)
assert_type(scene.nearest_edges(q, 4), mivo.NearestEdgesTopKAD)

assert_type(scene.trace_reflections(ray, 2), mivo.ReflectionTrace)
assert_type(scene.trace_reflections(ray, 2, symbolic=False), mivo.ReflectionChain)
assert_type(scene.trace_reflections(ray_ad, 2, ad.Bool(True), True), mivo.ReflectionTraceAD)
assert_type(scene.trace_reflections(ray_ad, 2, ad.Bool(True), False), mivo.ReflectionChainAD)
assert_type(scene.trace_reflections(ray, 2, options), mivo.ReflectionTrace)
assert_type(scene.trace_reflections(ray_ad, 2, options, symbolic=False), mivo.ReflectionChainAD)
assert_type(scene.trace_reflections(ray, 2, deduplicate=True, symbolic=False),
            mivo.ReflectionChain)
assert_type(scene.trace_reflections(ray_ad, 2, image_source_tolerance=1e-4),
            mivo.ReflectionTraceAD)
assert_type(scene.trace_reflections(ray, 2, True, jit.Int(), 1e-4, True, False),
            mivo.ReflectionChain)
# A `symbolic` known only when the call runs gives either result.
flag = options.deduplicate
assert_type(scene.trace_reflections(ray, 2, symbolic=flag),
            mivo.ReflectionTrace | mivo.ReflectionChain)
assert_type(scene.trace_reflections(ray_ad, 2, options, ad.Bool(True), flag),
            mivo.ReflectionTraceAD | mivo.ReflectionChainAD)

assert_type(scene.trace_refl_epc(ray, p, 1, jit.Bool(True)), mivo.ReflEpc)
assert_type(scene.trace_refl_epc_field(ray, p, 1, mivo.ReflEpcFieldOptions()), mivo.ReflEpcField)
assert_type(scene.trace_refl_epc_field(p, p, 1, mivo.ReflEpcFieldOptions()), mivo.ReflEpcField)
assert_type(scene.trace_refl_epc_field(ray_ad, q, 1, mivo.ReflEpcFieldOptions()),
            mivo.ReflEpcFieldAD)
assert_type(scene.trace_refl_epc_field(q, q, 1, mivo.ReflEpcFieldOptionsAD()),
            mivo.ReflEpcFieldAD)
assert_type(scene.accumulate_reflections(ray, p, mivo.AccumGrid(), mivo.Material(), 1),
            mivo.AccumResult)
assert_type(scene.accumulate_reflections(ray_ad, q, mivo.AccumGrid(), mivo.MaterialAD(), 1),
            mivo.AccumResultAD)

assert_type(scene.accum_dfr_direct(states, grid, material), mivo.DfrAccum)
assert_type(scene.accum_dfr_direct(states_ad, grid, material_ad), mivo.DfrAccumAD)
assert_type(scene.accum_dfr(states, states, grid, material), mivo.DfrAccum)
assert_type(scene.accum_dfr(states_ad, states_ad, grid, material_ad), mivo.DfrAccumAD)
assert_type(scene.accum_dfr_coherent_direct(states, grid, material), mivo.DfrCoherentAccum)
assert_type(scene.accum_dfr_coherent_direct(utd_ad, grid, None), mivo.DfrCoherentAccumAD)
assert_type(scene.build_dfr_coherent_tx_states(edges, p, material), mivo.DfrCoherentUtdStates)
assert_type(scene.build_dfr_coherent_tx_states(edges_ad, q, material_ad),
            mivo.DfrCoherentUtdStatesAD)
assert_type(scene.build_dfr_coherent_higher_candidates(utd, edges, jit.Int()),
            mivo.DfrCoherentCandidatePairs)
assert_type(scene.build_dfr_coherent_higher_candidates(utd_ad, edges_ad, ad.Int()),
            mivo.DfrCoherentCandidatePairsAD)
assert_type(scene.trace_dfr_paths(q, q, states_ad, material_ad), mivo.DfrPathsAD)
assert_type(scene.triangle_edge_indices(jit.Int()), tuple[jit.Int, jit.Int, jit.Int])

# Each kind of vertex positions and texture coordinates that Mesh takes, and of
# positions that a dynamic mesh takes.
mivo.Mesh(p, jit.Array3i())
mivo.Mesh(q, jit.Array3i(), jit.Array2f())
mivo.Mesh(p, jit.Array3i(), ad.Array2f())
scene.update_mesh_vertices(0, p)
scene.update_mesh_vertices(0, q)

# Rays with a Python float tmax.
assert_type(mivo.Ray(p, p, 10.0), mivo.Ray)
assert_type(mivo.RayAD(q, q, 10.0), mivo.RayAD)
"""


def absolute_path_env():
    """This process's environment with PYTHONPATH made absolute, so that a tool started
    in another directory imports the same mivo as the tests do."""
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p)
                                            for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return env


def run_tool(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=absolute_path_env(),
                          capture_output=True, text=True)


def test_mypy_accepts_the_stub_and_the_code_written_against_it(tmp_path):
    # mypy checks a copy of the stub: given the installed one, it would take the whole
    # site-packages directory for the caller's own code.
    stub = tmp_path / "stub" / "mivo" / "__init__.pyi"
    stub.parent.mkdir(parents=True)
    stub.write_text(open(STUB).read())
    files = {"stub": str(stub), "README first steps": str(tmp_path / "readme.py"),
             "query results": str(tmp_path / "query_results.py")}
    files.update({f"examples/{os.path.basename(p)}": p for p in EXAMPLES})
    (tmp_path / "readme.py").write_text(first_steps_code())
    (tmp_path / "query_results.py").write_text(QUERY_RESULTS)
    result = run_tool(["mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
                       *files.values()], tmp_path)
    # Exit status 1 is "errors found"; anything else means mypy itself failed.
    assert result.returncode in (0, 1), result.stdout + result.stderr
    # mypy names a file relative to its working directory where it can.
    names = {os.path.realpath(path): name for name, path in files.items()}
    report = {}
    for line in result.stdout.splitlines():
        path = os.path.realpath(os.path.join(tmp_path, line.split(":")[0]))
        report.setdefault(names.get(path, "elsewhere"), []).append(line)
    assert report == {}


def test_stubtest_finds_the_stubs_in_line_with_the_module(tmp_path):
    result = run_tool(["mypy.stubtest", "--concise", "--allowlist", ALLOWLIST, "mivo"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
