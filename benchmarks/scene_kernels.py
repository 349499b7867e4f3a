"""Cold and warm builds and syncs of scenes of many small meshes.

A scene of --meshes small dynamic meshes (fans of 2 to 9 triangles) is built,
every mesh is moved and the scene synced, then a batch of rays is traced. Cold:
in a fresh process whose Dr.Jit kernel cache (memory and disk) is empty, so
that every kernel the build and sync need is compiled. Warm: the same scene
built again in that process. Two scenes are measured: meshes of many sizes
(every offset in the scene tables differs) and meshes of one size. Printed
per scene: the cold and warm times, the kernels compiled and launched, and
whether the cold and warm scenes answer the rays alike; then the build of
one mesh of about a million triangles (warm, median of --repeats) and, last,
the `key: ratio` lines (cold time / warm time of build plus sync). Run
against a build directory on PYTHONPATH:

    PYTHONPATH=build/dev python3 benchmarks/scene_kernels.py [--meshes 400]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--meshes", type=int, default=400)
parser.add_argument("--repeats", type=int, default=5)
parser.add_argument("--grid", type=int, default=708, help="large mesh: 2 (grid - 1)^2 triangles")
parser.add_argument("--child", choices=["many_sizes", "one_size", "large"],
                    help=argparse.SUPPRESS)  # one measurement, in a fresh process
args = parser.parse_args()


def child(kind):
    """Measures in this process and prints one JSON line."""
    import drjit as dr
    import drjit.llvm as jit
    import drjit.llvm.ad as ad
    import numpy as np

    import mivo

    if kind == "large":
        n = args.grid
        x, y = np.meshgrid(np.arange(n, dtype=np.float32), np.arange(n, dtype=np.float32))
        v = np.stack([x.ravel(), y.ravel(), np.sin(0.1 * x.ravel()) * np.cos(0.1 * y.ravel())])
        a = (np.arange(n - 1)[None] + n * np.arange(n - 1)[:, None]).ravel()
        f = np.concatenate([np.stack([a, a + 1, a + n]), np.stack([a + 1, a + n + 1, a + n])], 1)
        vertices, faces = jit.Array3f(v.astype(np.float32)), jit.Array3i(f.astype(np.int32))
        dr.eval(vertices, faces)
        times = []
        for _ in range(args.repeats + 1):
            start = time.perf_counter()
            scene = mivo.Scene("drjit")
            scene.add_mesh(mivo.Mesh(vertices, faces), dynamic=True)
            scene.build()
            times.append(time.perf_counter() - start)
            del scene
        print(json.dumps({"triangles": int(f.shape[1]), "build": statistics.median(times[1:])}))
        return

    rng = np.random.default_rng(7)
    sizes = [2 + (i * 7) % 8 if kind == "many_sizes" else 4 for i in range(args.meshes)]
    meshes = []
    for i, k in enumerate(sizes):
        v = rng.uniform(0, 1, (k + 2, 3)).astype(np.float32) + [2 * i, 0, 0]
        f = np.stack([np.zeros(k), np.arange(1, k + 1), np.arange(2, k + 2)], 1)
        meshes.append((jit.Array3f(v.T), jit.Array3i(f.T.astype(np.int32))))
    move = np.eye(4, dtype=np.float32)
    move[1, 3] = 0.25
    move = ad.Matrix4f(move)
    o = jit.Array3f(rng.uniform(0, 2 * args.meshes, (4096, 3)).astype(np.float32).T)
    o.z = jit.Float(np.full(4096, 3, np.float32))
    d = jit.Array3f(np.tile([0, 0, -1], (4096, 1)).astype(np.float32).T)
    dr.eval(meshes, move, o)
    dr.set_flag(dr.JitFlag.KernelHistory, True)

    def measure():
        dr.kernel_history()
        start = time.perf_counter()
        scene = mivo.Scene("drjit")
        for v, f in meshes:
            scene.add_mesh(mivo.Mesh(v, f), dynamic=True)
        scene.build()
        built = time.perf_counter()
        for i in range(len(meshes)):
            scene.set_mesh_transform(i, move)
        scene.sync()
        synced = time.perf_counter()
        history = dr.kernel_history()
        jit_kernels = [k for k in history if k["type"] == dr.KernelType.JIT]
        t = scene.intersect(mivo.Ray(o, d)).t
        return {"build": built - start, "sync": synced - built,
                "compiled": sum(not k["cache_hit"] for k in jit_kernels),
                "launched": len(history), "t": np.array(t).tolist()}

    cold = measure()
    warm = measure()
    same = cold.pop("t") == warm.pop("t")
    print(json.dumps({"cold": cold, "warm": warm, "same": same}))


def run_child(kind):
    """The child's measurement, in a process whose Dr.Jit disk cache is empty."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        out = subprocess.run([sys.executable, __file__, "--child", kind, "--meshes",
                              str(args.meshes), "--repeats", str(args.repeats), "--grid",
                              str(args.grid)], env=env, check=True, capture_output=True,
                             text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ratios = []
    for kind in ["many_sizes", "one_size"]:
        r = run_child(kind)
        print(f"{args.meshes} meshes, {kind.replace('_', ' ')}:")
        for phase in ["cold", "warm"]:
            m = r[phase]
            print(f"  {phase}: build {m['build']:.3f} s, sync {m['sync']:.3f} s, "
                  f"{m['compiled']} kernels compiled, {m['launched']} launches")
        print(f"  cold and warm answers agree: {r['same']}")
        total = {p: r[p]["build"] + r[p]["sync"] for p in ["cold", "warm"]}
        ratios.append((kind, total["cold"] / total["warm"]))
    large = run_child("large")
    print(f"one mesh of {large['triangles']} triangles: build {large['build']:.3f} s "
          f"(median of {args.repeats}, warm)")
    for kind, ratio in ratios:
        print(f"cold_over_warm_{kind}: {ratio:.2f}")


if __name__ == "__main__":
    if args.child:
        child(args.child)
    else:
        main()
