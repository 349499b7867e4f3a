"""First calls of every surfel query from an empty kernel cache, on the host's target and on an AVX2 one.

Each case (query, flavour, max_candidate_hits, target) runs in a child process
whose home folder, where Dr.Jit keeps its kernel cache on disk, is new and
empty, so that the first call compiles every kernel it launches. The first
call reads every field of the result; the differentiable flavour (all surfel
arrays and the rays tracking gradients) then runs its backward pass from the
sum of every float field and reads every gradient. intersect, shadow_test and
visible take the multi-pass search (single_launch False); composite_alpha and
render take the default single launch, whose differentiable flavour composites
the candidates again on the host. render runs an RGB appearance and an SH
appearance of degree 3. The AVX2 target is an AVX2 CPU without fast gathers
(znver1, vector width 8, Embree's AVX2 kernels), forced on this host.

Printed: the first calls in seconds per case (with backward and every field;
">N" where a case outlived --timeout), the largest kernel they compiled
(operations), the median of --repeats further calls served by the in-memory
kernel cache, whether those calls answered as the first (fields bit for bit;
gradients within 1e-5 of their largest magnitude, as the order of Dr.Jit's
atomic sums varies; "!" marks a case where they did not), and last the
`key: ratio` lines: per query, flavour and target, the first call at the
largest count / at the smallest. Run against
a build directory on PYTHONPATH (with --rays and --surfels large, the cached
column measures the run time at that size):

    PYTHONPATH=build/dev python3 benchmarks/surfel_first_call.py \
        [--queries intersect visible] [--flavours detached ad] [--counts 8 64] \
        [--targets host avx2] [--rays 1000] [--surfels 300] [--timeout 600]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUERIES = ["intersect", "shadow_test", "visible", "composite_alpha", "render_rgb", "render_sh3"]
FLAVOURS = ["detached", "ad"]
TARGETS = ["host", "avx2"]

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--queries", nargs="+", choices=QUERIES, default=QUERIES)
parser.add_argument("--flavours", nargs="+", choices=FLAVOURS, default=FLAVOURS)
parser.add_argument("--counts", type=int, nargs="+", default=[8, 16, 24, 64],
                    help="max_candidate_hits")
parser.add_argument("--targets", nargs="+", choices=TARGETS, default=TARGETS)
parser.add_argument("--rays", type=int, default=1000)
parser.add_argument("--surfels", type=int, default=300)
parser.add_argument("--repeats", type=int, default=3, help="cached calls after the first")
parser.add_argument("--threads", type=int, default=2)
parser.add_argument("--timeout", type=float, default=600, help="seconds per case")
parser.add_argument("--child", help=argparse.SUPPRESS)  # one case, as JSON
args = parser.parse_args()



def avx2_configuration():
    """The folder of the project's AVX2 test configuration (tests/avx2/, built with the C++
    tests into <build>/avx2/): beside the mivo package imported, or in the set-up's build."""
    import importlib.util
    found = importlib.util.find_spec("mivo")
    package = os.path.dirname(os.path.dirname(found.origin)) if found and found.origin else ROOT
    for folder in (os.path.join(package, "avx2"), os.path.join(ROOT, "build", "python", "avx2")):
        if os.path.isfile(os.path.join(folder, "sitecustomize.py")):
            return folder
    sys.exit("no AVX2 configuration: build the C++ tests (bash scripts/setup.sh --cpp-tests)")


def child_environment(case, home):
    """The environment of a case's child: an empty kernel cache, and for the AVX2 target the
    AVX2 configuration first on PYTHONPATH (its sitecustomize runs at the child's start)."""
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
             if p and not os.path.isfile(os.path.join(p, "sitecustomize.py"))]
    if case["target"] == "avx2":
        paths.insert(0, avx2_configuration())
    return {**os.environ, "HOME": home, "PYTHONPATH": os.pathsep.join(paths)}


def child(case):
    """Runs one case in this process and prints one JSON line."""
    import drjit as dr
    import drjit.llvm as jit
    import drjit.llvm.ad as ad
    import numpy as np

    import mivo
    from surfel_clouds import random_rays, random_surfels

    dr.set_thread_count(args.threads)
    query, module = case["query"], (ad if case["flavour"] == "ad" else jit)
    rng = np.random.default_rng(7)
    count = args.surfels
    c, u, v, opacity = random_surfels(rng, count)
    o, d = random_rays(rng, args.rays)
    length = rng.uniform(1.0, 5.0, args.rays)

    def points(x):
        return module.Array3f(x.T.astype(np.float32))

    def floats(x):
        return module.Float(x.astype(np.float32).ravel())

    geometry = [points(x) for x in (c, u, v)] + [floats(opacity)]
    if query == "render_rgb":
        colours = [points(rng.uniform(0, 1, (count, 3)))]
    elif query == "render_sh3":
        colours = [floats(rng.uniform(-0.3, 0.6, (count, 16, 3)))]
    else:
        colours = [floats(rng.uniform(0.2, 2.0, count))]
    origin, direction = points(o), points(d)
    params = geometry + colours + [origin, direction]
    if module is ad:
        dr.enable_grad(*params)

    options = mivo.SurfelTraceOptions()
    options.max_candidate_hits = case["mch"]
    options.single_launch = query not in ("intersect", "shadow_test", "visible")
    if query.startswith("render"):
        scene = mivo.SurfelScene(mivo.SurfelGeometry(*geometry[:3]), options)
        make = mivo.SurfelAppearance.rgb if query == "render_rgb" else \
            lambda opacity, coeffs: mivo.SurfelAppearance.sh(opacity, coeffs, 3)
        scene.update_appearance(make(geometry[3], colours[0]))
        render_options = mivo.SurfelRenderOptions.rgb(sh_degree=3 if query == "render_sh3" else 0)
        if query == "render_sh3":
            render_options.color_model = mivo.SurfelColorModel.SH
    else:
        scene = mivo.SurfelScene(mivo.SurfelCloud(*geometry, colours[0]), options)
    scene.build()
    ray = (mivo.Ray if module is jit else mivo.RayAD)(origin, direction)
    calls = {
        "intersect": lambda: scene.intersect(ray),
        "shadow_test": lambda: scene.shadow_test(ray),
        "visible": lambda: scene.visible(origin, origin + direction * floats(length)),
        "composite_alpha": lambda: scene.composite_alpha(ray),
        "render_rgb": lambda: scene.render(ray, render_options),
        "render_sh3": lambda: scene.render(ray, render_options),
    }

    def leaves(x):
        """The flat Dr.Jit arrays of an array of any depth."""
        return [y for entry in x for y in leaves(entry)] if dr.depth_v(x) > 1 else [x]

    def fields(result):
        """Every array a result holds, by name (a mask result is its own field)."""
        if dr.is_array_v(result):
            return {"result": result}
        return {name: getattr(result, name) for name in dir(result)
                if not name.startswith("_") and dr.is_array_v(getattr(result, name))}

    def run():
        """The call, every field read one by one, then the backward pass and every gradient."""
        result = calls[query]()
        values = {name: [np.array(x) for x in leaves(field)]
                  for name, field in fields(result).items()}
        grads = []
        if module is ad:
            floats_of_result = [x for field in fields(result).values() for x in leaves(field)
                                if dr.type_v(x) == dr.VarType.Float32]
            if floats_of_result:
                loss = sum(dr.sum(dr.select(dr.isfinite(x), x, 0)) for x in floats_of_result)
                dr.backward(loss)
                grads = [np.array(g) for p in params for g in leaves(dr.grad(p))]
                for p in params:
                    dr.clear_grad(p)
        return values, grads

    def gradients_agree(a, b):
        """Whether the gradients a and b differ by at most 1e-5 of a's largest magnitude."""
        scale = np.max(np.abs(a), initial=0.0, where=np.isfinite(a))
        return np.allclose(a, b, rtol=0, atol=1e-5 * scale, equal_nan=True)

    def timed(function):
        start = time.perf_counter()
        result = function()
        return time.perf_counter() - start, result

    dr.kernel_history()
    with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
        first_s, (values, grads) = timed(run)
        compiled = [k for k in dr.kernel_history()
                    if k["type"] == dr.KernelType.JIT and not k["cache_hit"]]
    agree, cached = True, []
    for _ in range(args.repeats):
        seconds, (again, again_grads) = timed(run)
        cached.append(seconds)
        agree = agree and values.keys() == again.keys() and all(
            np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
            for name in values for a, b in zip(values[name], again[name]))
        agree = agree and all(gradients_agree(a, b) for a, b in zip(grads, again_grads))
    print(json.dumps({**case, "first": first_s, "cached": statistics.median(cached),
                      "largest": max((k["operation_count"] for k in compiled), default=0),
                      "agree": agree}))


if args.child is not None:
    child(json.loads(args.child))
    sys.exit(0)


def run_case(case):
    """The case's JSON row from a child with an empty kernel cache; "timeout" past the limit."""
    forwarded = ["--rays", str(args.rays), "--surfels", str(args.surfels), "--repeats",
                 str(args.repeats), "--threads", str(args.threads)]
    with tempfile.TemporaryDirectory() as home:
        try:
            done = subprocess.run([sys.executable, __file__, "--child", json.dumps(case)]
                                  + forwarded, env=child_environment(case, home),
                                  capture_output=True, text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            return {**case, "timeout": True}
    if done.returncode != 0:
        sys.exit(f"{case}: {done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


rows = {}
for target in args.targets:
    for query in args.queries:
        for flavour in args.flavours:
            for mch in args.counts:
                row = run_case({"query": query, "flavour": flavour, "mch": mch, "target": target})
                rows[target, query, flavour, mch] = row
                seconds = "timeout" if "timeout" in row else f"{row['first']:.2f} s"
                print(f"  {target} {query} {flavour} mch={mch}: {seconds}", file=sys.stderr,
                      flush=True)


def cell(row, key, form):
    """The row's `key`; ">timeout" for a case that did not finish, "!" after one whose cached
    calls answered otherwise than its first."""
    if "timeout" in row:
        return f">{args.timeout:g}"
    return format(row[key], form) + ("" if row["agree"] else "!")


def table(title, key, form):
    print(title)
    print(f"{'target':<6} {'query':<16} {'flavour':<9}" + "".join(f"{f'mch {m}':>10}"
                                                                  for m in args.counts))
    for target in args.targets:
        for query in args.queries:
            for flavour in args.flavours:
                print(f"{target:<6} {query:<16} {flavour:<9}" + "".join(
                    f"{cell(rows[target, query, flavour, m], key, form):>10}" for m in args.counts))


print(f"{args.rays} rays, {args.surfels} surfels, {args.threads} threads; no kernel cache on disk "
      "at the first call; AD: with its backward pass; every field read")
table("first call (s)", "first", ".2f")
table("largest kernel compiled by the first call (operations)", "largest", "d")
table(f"cached call (s, median of {args.repeats})", "cached", ".4f")
finished = [r for r in rows.values() if "timeout" not in r]
differ = [f"{r['target']} {r['query']} {r['flavour']} mch={r['mch']}" for r in finished
          if not r["agree"]]
print(f"cases: {len(rows)}, past the timeout: {len(rows) - len(finished)}; cached calls answer "
      f"as the first: {not differ}" + (f" (not in: {', '.join(differ)})" if differ else ""))
small, large = min(args.counts), max(args.counts)
for target in args.targets:
    for query in args.queries:
        for flavour in args.flavours:
            a, b = rows[target, query, flavour, large], rows[target, query, flavour, small]
            if small != large and "timeout" not in a and "timeout" not in b:
                print(f"{query}_{flavour}_{target}_first_mch{large}_vs_mch{small}: "
                      f"{a['first'] / b['first']:.3f}")
