"""First calls of SurfelScene.composite_alpha_reference, beside cached calls.

The reference compositor tests every surfel against every ray; its first call
also compiles the kernels it launches. Each surfel count runs in a child
process whose home folder, where Dr.Jit keeps its kernel cache on disk, is new
and empty, so that the first call compiles every kernel it launches. Rows, per
surfel count (random surfels, 200 rays): the detached first call and a second
one served by the in-memory kernel cache; the differentiable first call with
its backward pass, and a second one; the distinct kernels compiled by the
first calls and the largest one's operation count. Then whether the answers
agree: the reference against the native composite_alpha that composites every
hit (continued behind full buffers, no transmittance floor) on the same rays,
and the first call against the second. Last the `key: ratio` lines: first call
/ cached call at the largest count, in both flavours, and the first call at the
largest count / the first call at the smallest. Run against the installed
mivo, or a build directory on PYTHONPATH (PYTHONPATH=build/dev):

    python3 benchmarks/surfel_reference.py [--counts 10 40 300] [--rays 200] [--threads 2]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--counts", type=int, nargs="+", default=[10, 40, 300])
parser.add_argument("--rays", type=int, default=200)
parser.add_argument("--threads", type=int, default=2)
parser.add_argument("--child", type=int, help=argparse.SUPPRESS)  # one surfel count
args = parser.parse_args()


def child(count):
    """Times the calls on `count` surfels; prints one JSON line."""
    import drjit as dr
    import drjit.llvm as jit
    import drjit.llvm.ad as ad
    import numpy as np
    import mivo
    from surfel_clouds import random_rays, random_surfels

    dr.set_thread_count(args.threads)
    rng = np.random.default_rng(count)
    c, u, v, opacity = random_surfels(rng, count)
    value = rng.uniform(0.2, 2.0, count)
    o, d = random_rays(rng, args.rays)

    def f32(x):
        return x.astype(np.float32)

    def scene_of(module, **fields):
        arrays = [module.Array3f(f32(x.T)) for x in (c, u, v)] + \
                 [module.Float(f32(x)) for x in (opacity, value)]
        if module is ad:
            dr.enable_grad(*arrays)
        options = mivo.SurfelTraceOptions()
        for k, x in fields.items():
            setattr(options, k, x)
        scene = mivo.SurfelScene(mivo.SurfelCloud(*arrays), options)
        scene.build()
        return scene, arrays

    def rays(module):
        return (mivo.Ray if module is jit else mivo.RayAD)(module.Array3f(f32(o.T)),
                                                            module.Array3f(f32(d.T)))

    def composite(scene, module, params=None):
        r = scene.composite_alpha_reference(rays(module))
        dr.eval(r.intensity, r.alpha, r.transmittance, r.depth)
        if params is not None:
            dr.backward(dr.sum(r.intensity + r.alpha + r.transmittance))
            dr.eval([dr.grad(x) for x in params])
        return np.array(r.alpha)

    def timed(run):
        start = time.perf_counter()
        result = run()
        return time.perf_counter() - start, result

    detached, _ = scene_of(jit)
    differentiable, params = scene_of(ad)
    dr.kernel_history()
    with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
        first_s, first = timed(lambda: composite(detached, jit))
        first_ad_s, _ = timed(lambda: composite(differentiable, ad, params))
        compiled = [k for k in dr.kernel_history()
                    if k["type"] == dr.KernelType.JIT and not k["cache_hit"]]
    cached_s, cached = timed(lambda: composite(detached, jit))
    for x in params:
        dr.clear_grad(x)
    cached_ad_s, _ = timed(lambda: composite(differentiable, ad, params))
    native, _ = scene_of(jit, continue_after_full_buffer=True, max_trace_segments=count + 1,
                         transmittance_min=0.0)
    every_hit = native.composite_alpha(rays(jit))
    print(json.dumps({
        "count": count, "first": first_s, "cached": cached_s, "first_ad": first_ad_s,
        "cached_ad": cached_ad_s, "kernels": len({k["hash"] for k in compiled}),
        "largest": max(k["operation_count"] for k in compiled),
        "native_difference": float(np.max(np.abs(first - np.array(every_hit.alpha)))),
        "repeatable": bool(np.array_equal(first, cached))}))


if args.child is not None:
    child(args.child)
    sys.exit(0)

rows = []
for count in args.counts:
    with tempfile.TemporaryDirectory() as home:
        done = subprocess.run([sys.executable, __file__, "--child", str(count), "--rays",
                               str(args.rays), "--threads", str(args.threads)],
                              env={**os.environ, "HOME": home}, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    rows.append(json.loads(done.stdout.splitlines()[-1]))

print(f"{args.rays} rays, {args.threads} threads; no kernel cache on disk at the first calls")
print(f"{'surfels':>8} {'first':>8} {'cached':>8} {'first AD':>9} {'cached AD':>10} "
      f"{'kernels':>8} {'largest':>8}   (seconds; AD with its backward pass)")
for r in rows:
    print(f"{r['count']:>8} {r['first']:>8.3f} {r['cached']:>8.3f} {r['first_ad']:>9.3f} "
          f"{r['cached_ad']:>10.3f} {r['kernels']:>8} {r['largest']:>8}")
agree = all(r["native_difference"] < 1e-4 and r["repeatable"] for r in rows)
print("largest |alpha| difference to the native composite of every hit: "
      f"{max(r['native_difference'] for r in rows):.2e}; first and cached calls identical: "
      f"{all(r['repeatable'] for r in rows)}; answers agree: {agree}")
small, large = rows[0], rows[-1]
print(f"first_vs_cached: {large['first'] / large['cached']:.3f}")
print(f"first_vs_cached_ad: {large['first_ad'] / large['cached_ad']:.3f}")
print(f"first_{large['count']}_vs_{small['count']}: {large['first'] / small['first']:.3f}")
