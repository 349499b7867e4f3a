"""mivo beside Mitsuba 3 on the same mesh and rays, in one process.

Both libraries run on Dr.Jit's LLVM backend with the same thread count: the
process is pinned to that many cores and Dr.Jit's pool gets as many threads
(both build their Embree scenes on that pool). Every call is evaluated and
timed after warm-up, the two libraries in alternation; the median and the
range of several repetitions are printed, then whether the answers agree and,
last, the `key: ratio` lines (our throughput / theirs; build: their time /
ours). Builds start from host arrays and use the scene's default edge backend.
The builds are timed on the sphere of the ray rows and on one of about a
million triangles. Peak memory is measured for that larger build and a first
query of 4096 rays (which evaluates whatever a build leaves lazy) with each
library in its own child process: the peak resident set above the one taken
after the imports and the data, and what stays resident with the scene once
Dr.Jit's malloc cache is flushed (ratio: Mitsuba's peak / ours).

Mitsuba 3 is a benchmark-only baseline (pip install mitsuba==3.9.1, which
keeps drjit 1.5.0). Its scenes are not watertight by default; mivo's are, so
the Mitsuba rows are measured both ways ("embree_use_robust_intersections")
and the ratios use the robust ones. Run against the installed mivo, or a
build directory on PYTHONPATH (PYTHONPATH=build/dev):

    python3 benchmarks/peers.py [--threads 4] [--repeats 7]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--threads", type=int, default=4)
parser.add_argument("--repeats", type=int, default=7)
parser.add_argument("--rays", type=int, default=1 << 20)
parser.add_argument("--rings", type=int, default=256, help="sphere of 2 x rings^2 triangles")
parser.add_argument("--large-rings", type=int, default=724,
                    help="sphere of the large build and the memory rows (724: ~1M triangles)")
parser.add_argument("--memory-repeats", type=int, default=3)
parser.add_argument("--child", choices=sorted(["mivo", "mivo_no_edges", "mitsuba",
                                               "mitsuba_nonrobust"]),
                    help=argparse.SUPPRESS)  # one build's memory, in a child process
args = parser.parse_args()

# Before any library starts its threads: they size their pools from the affinity.
cores = sorted(os.sched_getaffinity(0))
if len(cores) < args.threads:
    sys.exit(f"only {len(cores)} cores available for {args.threads} threads")
os.sched_setaffinity(0, cores[: args.threads])

import drjit as dr  # noqa: E402
import numpy as np  # noqa: E402
import drjit.llvm as jit  # noqa: E402
import drjit.llvm.ad as ad  # noqa: E402

# A memory child imports only the library it measures.
if args.child is None or args.child.startswith("mitsuba"):
    try:
        import mitsuba as mi
    except ImportError:
        sys.exit("Mitsuba 3 is not installed: pip install mitsuba==3.9.1")
    mi.set_variant("llvm_ad_rgb")
if args.child is None or args.child.startswith("mivo"):
    import mivo

dr.set_thread_count(args.threads)


# --- Data ---------------------------------------------------------------------

def displaced_sphere(rings):
    """A closed sphere of 2 x rings^2 triangles with a bumpy radius."""
    segments, bands = rings, rings + 1  # longitudes; latitude lines incl. poles
    theta = np.pi * np.arange(1, bands - 1) / (bands - 1)
    phi = 2 * np.pi * np.arange(segments) / segments
    th, ph = np.meshgrid(theta, phi, indexing="ij")
    radius = 1 + 0.05 * np.sin(9 * th) * np.cos(7 * ph)
    ring = np.stack([radius * np.sin(th) * np.cos(ph), radius * np.sin(th) * np.sin(ph),
                     radius * np.cos(th)], -1).reshape(-1, 3)
    vertices = np.vstack([[0, 0, 1], ring, [0, 0, -1]]).astype(np.float32)
    south = len(vertices) - 1

    def at(band, s):  # vertex of ring `band` (0-based, without poles), longitude s
        return 1 + band * segments + s % segments

    faces = []
    s = np.arange(segments)
    faces.append(np.stack([np.zeros(segments), at(0, s), at(0, s + 1)], -1))
    for b in range(bands - 3):
        faces.append(np.stack([at(b, s), at(b + 1, s), at(b + 1, s + 1)], -1))
        faces.append(np.stack([at(b, s), at(b + 1, s + 1), at(b, s + 1)], -1))
    faces.append(np.stack([np.full(segments, south), at(bands - 3, s + 1), at(bands - 3, s)], -1))
    return vertices, np.concatenate(faces).astype(np.int32)


def random_rays(count, seed=1):
    """Rays from a shell around the sphere towards random points near it."""
    rng = np.random.default_rng(seed)
    o = rng.normal(size=(count, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    target = rng.uniform(-1.2, 1.2, (count, 3))
    return o.astype(np.float32), (target - o).astype(np.float32)


def shared_edge_rays(vertices, faces, count, seed=2):
    """Rays from points inside the closed sphere aimed exactly at points of
    its edges (each shared by two faces): every one must hit the sphere, and
    one that misses has passed between two triangles."""
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    edges = np.unique(np.sort(edges, axis=1), axis=0)
    rng = np.random.default_rng(seed)
    pick = edges[rng.integers(0, len(edges), count)]
    w = rng.uniform(0.0, 1.0, (count, 1)).astype(np.float32)
    w[: count // 8] = 0  # some at vertices
    target = (1 - w) * vertices[pick[:, 0]] + w * vertices[pick[:, 1]]
    o = rng.uniform(-0.3, 0.3, (count, 3)).astype(np.float32)
    return o, (target - o).astype(np.float32)


def v3(points, module):
    return module.Array3f(np.ascontiguousarray(points.T))


# --- Timing -------------------------------------------------------------------

def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def evaluated(*values):
    dr.eval(*values)
    dr.sync_thread()


rows = []


def compare(key, label, ours, theirs, work, kind="throughput"):
    """Times `ours` and `theirs` in alternation and records their ratio."""
    for _ in range(2):  # warm-up: kernel compilation, caches
        ours()
        theirs()
    ours_t, theirs_t = [], []
    for _ in range(args.repeats):  # in alternation, so both see the same load
        ours_t.append(timed(ours))
        theirs_t.append(timed(theirs))
    mo, mt = statistics.median(ours_t), statistics.median(theirs_t)
    unit = "Mrays/s" if kind == "throughput" else "ms"

    def show(name, t):
        if kind == "throughput":
            print(f"  {name:8} {work / statistics.median(t) * 1e-6:9.2f} {unit} "
                  f"(best {work / min(t) * 1e-6:.2f}, worst {work / max(t) * 1e-6:.2f})")
        else:
            print(f"  {name:8} {statistics.median(t) * 1e3:9.1f} {unit} "
                  f"(best {min(t) * 1e3:.1f}, worst {max(t) * 1e3:.1f})")

    print(label)
    show("mivo", ours_t)
    show("mitsuba", theirs_t)
    ratio = mt / mo
    rows.append((key, ratio, min(theirs_t) / max(ours_t), max(theirs_t) / min(ours_t)))


# --- Scenes -------------------------------------------------------------------


def mivo_scene(edges=True, mesh_data=None):
    v, f = mesh_data or (vertices, faces)
    mesh = mivo.Mesh(v3(v, jit), jit.Array3i(np.ascontiguousarray(f.T)))
    mesh.edges_enabled = edges
    scene = mivo.Scene()
    scene.add_mesh(mesh)
    scene.build()
    return scene


def mitsuba_scene(robust, mesh_data=None):
    v, f = mesh_data or (vertices, faces)
    mesh = mi.Mesh("sphere", vertex_count=len(v), face_count=len(f),
                   has_vertex_normals=True, has_vertex_texcoords=False)
    params = mi.traverse(mesh)
    params["vertex_positions"] = mi.Float(v.ravel())
    params["faces"] = mi.UInt32(f.astype(np.uint32).ravel())
    params.update()
    return mi.load_dict({"type": "scene", "sphere": mesh,
                         "embree_use_robust_intersections": robust})


# --- Memory: one build in a child process ---------------------------------------

def resident_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def first_query(scene, o, d):
    """One full intersection query, evaluated: it materialises whatever the
    build left for the first query to compute."""
    if args.child.startswith("mivo"):
        r = scene.intersect(mivo.Ray(o, d))
        evaluated(r.t, r.p, r.n, r.geo_n, r.uv, r.barycentric, r.shape_id, r.prim_id)
    else:
        si = scene.ray_intersect(mi.Ray3f(mi.Point3f(o), mi.Vector3f(d)))
        evaluated(si.t, si.p, si.sh_frame.n, si.n, si.uv, si.prim_index, si.shape)


def measure_child(kind):
    """Prints the peak and the lasting resident memory of one build and a
    first query above the resident set after imports and data."""
    data = displaced_sphere(args.large_rings)
    o, d = (v3(x, jit) for x in random_rays(1 << 12))
    dr.eval(o, d)
    dr.flush_malloc_cache()
    baseline = resident_mib("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # restart the peak (VmHWM) from here
    builders = {"mivo": lambda: mivo_scene(True, data),
                "mivo_no_edges": lambda: mivo_scene(False, data),
                "mitsuba": lambda: mitsuba_scene(True, data),
                "mitsuba_nonrobust": lambda: mitsuba_scene(False, data)}
    scene = builders[kind]()
    first_query(scene, o, d)
    peak = resident_mib("VmHWM") - baseline
    dr.flush_malloc_cache()
    print(f"{peak:.1f} {resident_mib('VmRSS') - baseline:.1f}")


if args.child:
    measure_child(args.child)
    sys.exit(0)


def build_memory(kind):
    """Peak and lasting memory (MiB) of `kind`'s build, one of each per child process."""
    runs = []
    for _ in range(args.memory_repeats):
        out = subprocess.run([sys.executable, __file__, "--child", kind, "--threads",
                              str(args.threads), "--large-rings", str(args.large_rings)],
                             check=True, capture_output=True, text=True).stdout
        runs.append(tuple(float(x) for x in out.split()[-2:]))
    return [run[0] for run in runs], [run[1] for run in runs]


vertices, faces = displaced_sphere(args.rings)
origins, directions = random_rays(args.rays)
print(f"mesh: {len(faces)} triangles, {len(vertices)} vertices; {args.rays} rays; "
      f"{args.threads} threads, Dr.Jit {dr.__version__}, Mitsuba {mi.__version__}")


ours = mivo_scene()
theirs = {robust: mitsuba_scene(robust) for robust in (True, False)}

ray = mivo.Ray(v3(origins, jit), v3(directions, jit))
mray = mi.Ray3f(mi.Point3f(v3(origins, jit)), mi.Vector3f(v3(directions, jit)))
dr.eval(ray.o, ray.d, mray)

# --- Robustness: rays aimed exactly at shared edges of the closed sphere -----

eo, ed = shared_edge_rays(vertices, faces, 1 << 18)
at_vertex = np.arange(1 << 18) < (1 << 18) // 8
eray = mivo.Ray(v3(eo, jit), v3(ed, jit))
meray = mi.Ray3f(mi.Point3f(v3(eo, jit)), mi.Vector3f(v3(ed, jit)))


def leaks(missed):
    missed = np.array(missed)
    return f"{np.count_nonzero(missed & ~at_vertex):6} at edges, {np.count_nonzero(missed & at_vertex):5} at vertices"


print(f"rays from inside the closed sphere at points of its edges ({np.count_nonzero(~at_vertex)}) "
      f"and at its vertices ({np.count_nonzero(at_vertex)}) that pass through it:")
print(f"  mivo                      {leaks(~ours.intersect(eray).is_valid())}")
for robust in (True, False):
    missed = ~theirs[robust].ray_intersect_preliminary(meray).is_valid()
    print(f"  mitsuba robust={str(robust):5}     {leaks(missed)}")

# --- Queries ------------------------------------------------------------------

agree = {}
ms = theirs[True]


def same_hits(t_ours, prim_ours, t_theirs, prim_theirs):
    a, b = np.array(t_ours), np.array(t_theirs)
    return bool(np.array_equal(np.array(prim_ours), np.array(prim_theirs)) and
                np.array_equal(np.isinf(a), np.isinf(b)) and
                np.allclose(a[np.isfinite(a)], b[np.isfinite(b)], rtol=1e-6, atol=0))


r = ours.intersect(ray)
si = ms.ray_intersect(mray)
evaluated(r, si.t, si.prim_index)
hit = np.isfinite(np.array(si.t))
agree["intersect"] = same_hits(r.t, np.where(hit, np.array(r.prim_id), 0), si.t,
                               np.where(hit, np.array(si.prim_index), 0))


def run_ours_full():
    r = ours.intersect(ray)
    evaluated(r.t, r.p, r.n, r.geo_n, r.uv, r.barycentric, r.shape_id, r.prim_id,
              r.global_prim_id)


def run_theirs_full(scene=ms):
    si = scene.ray_intersect(mray)
    evaluated(si.t, si.p, si.sh_frame.n, si.n, si.uv, si.prim_index, si.shape)


compare("intersect_vs_mitsuba", "Scene.intersect (full record) vs ray_intersect",
        run_ours_full, run_theirs_full, args.rays)


def run_ours_min():
    r = ours.intersect(ray, flags=getattr(mivo.RayFlags, "None"))
    evaluated(r.t, r.barycentric, r.shape_id, r.prim_id, r.global_prim_id)


def run_theirs_min(scene=ms):
    pi = scene.ray_intersect_preliminary(mray)
    evaluated(pi.t, pi.prim_uv, pi.prim_index, pi.shape_index)


compare("intersect_min_vs_mitsuba", "Scene.intersect (RayFlags.None) vs ray_intersect_preliminary",
        run_ours_min, run_theirs_min, args.rays)

# Differentiable: gradients enabled on the vertex positions in both.
ad_mesh = mivo.Mesh(v3(vertices, jit), jit.Array3i(np.ascontiguousarray(faces.T)))
ad_positions = v3(vertices, ad)
dr.enable_grad(ad_positions)
ad_mesh.vertex_positions = ad_positions
ours_ad = mivo.Scene()
ours_ad.add_mesh(ad_mesh)
ours_ad.build()
ad_ray = mivo.RayAD(v3(origins, ad), v3(directions, ad))
mparams = mi.traverse(ms)
dr.enable_grad(mparams["sphere.vertex_positions"])
mparams.update()
dr.eval(ad_ray.o, ad_ray.d)

r_ad = ours_ad.intersect(ad_ray)
r_det = ours_ad.intersect(mivo.Ray(v3(origins, jit), v3(directions, jit)))
evaluated(r_ad.t, r_det.t)
agree["intersect_ad_t_equals_detached"] = bool(
    np.array_equal(np.array(dr.detach(r_ad.t)), np.array(r_det.t)))


def run_ours_ad():
    r = ours_ad.intersect(ad_ray)
    evaluated(r.t, r.p, r.n, r.geo_n, r.uv, r.barycentric, r.shape_id, r.prim_id,
              r.global_prim_id)


compare("intersect_ad_vs_mitsuba", "Scene.intersect (RayAD, gradients on) vs ray_intersect (AD)",
        run_ours_ad, run_theirs_full, args.rays)
dr.disable_grad(mparams["sphere.vertex_positions"])
mparams.update()

blocked = ours.shadow_test(ray)
mblocked = ms.ray_test(mray)
agree["shadow"] = bool(np.array_equal(np.array(blocked), np.array(mblocked)))
compare("shadow_vs_mitsuba", "Scene.shadow_test vs ray_test",
        lambda: evaluated(ours.shadow_test(ray)), lambda: evaluated(ms.ray_test(mray)), args.rays)

# Segments from the shell to points near the sphere, some blocked, some free;
# those that end within 1e-4 of the surface may be answered either way (both
# libraries stop short of the end, by different margins) and are not compared.
start = v3(origins, jit)
end = v3(origins + directions * np.float32(0.75), jit)
length = np.linalg.norm(directions * np.float32(0.75), axis=1).astype(np.float32)
unit = directions / np.linalg.norm(directions, axis=1)[:, None]
unit_ray = mi.Ray3f(mi.Point3f(start), mi.Vector3f(v3(unit, jit)))
seg = mi.Ray3f(unit_ray, mi.Float(length * np.float32(1 - 1e-5)))
dr.eval(start, end, seg)
vis = ours.visible(start, end)
first = np.array(ms.ray_intersect_preliminary(unit_ray).t)
clear = np.abs(first - length) > 1e-4 * np.maximum(1, length)
agree["visible"] = bool(np.array_equal(np.array(vis.visible)[clear],
                                       ~np.array(ms.ray_test(seg))[clear]))
compare("visible_vs_mitsuba", "Scene.visible (segments) vs ray_test with maxt",
        lambda: evaluated(ours.visible(start, end).visible), lambda: evaluated(ms.ray_test(seg)),
        args.rays)

# Build: mesh construction and scene build from host data, in both.
compare("build_vs_mitsuba", "Mesh + Scene.build vs Mesh + load_dict",
        lambda: mivo_scene(True), lambda: mitsuba_scene(True), 1, kind="time")
compare("build_no_edges_vs_mitsuba", "same, with edges_enabled = False",
        lambda: mivo_scene(False), lambda: mitsuba_scene(True), 1, kind="time")

# Against Mitsuba's default scenes, which are not watertight (not like with like).
compare("intersect_vs_mitsuba_nonrobust", "Scene.intersect vs ray_intersect (Mitsuba not robust)",
        run_ours_full, lambda: run_theirs_full(theirs[False]), args.rays)
compare("intersect_min_vs_mitsuba_nonrobust",
        "Scene.intersect (None) vs ray_intersect_preliminary (Mitsuba not robust)",
        run_ours_min, lambda: run_theirs_min(theirs[False]), args.rays)
compare("build_vs_mitsuba_nonrobust", "Mesh + Scene.build vs Mesh + load_dict (not robust)",
        lambda: mivo_scene(True), lambda: mitsuba_scene(False), 1, kind="time")

# The large build, timed in this process, and its memory in child processes.
large = displaced_sphere(args.large_rings)
print(f"large mesh: {len(large[1])} triangles, {len(large[0])} vertices")
compare("build_1m_vs_mitsuba", "large: Mesh + Scene.build vs Mesh + load_dict",
        lambda: mivo_scene(True, large), lambda: mitsuba_scene(True, large), 1, kind="time")
compare("build_1m_no_edges_vs_mitsuba", "large: same, with edges_enabled = False",
        lambda: mivo_scene(False, large), lambda: mitsuba_scene(True, large), 1, kind="time")
compare("build_1m_vs_mitsuba_nonrobust", "large: Mesh + Scene.build vs load_dict (not robust)",
        lambda: mivo_scene(True, large), lambda: mitsuba_scene(False, large), 1, kind="time")
del large

memory = {kind: build_memory(kind)
          for kind in ("mivo", "mivo_no_edges", "mitsuba", "mitsuba_nonrobust")}
print(f"large build and a first query, MiB above the resident set after imports and data "
      f"(median of {args.memory_repeats} child processes; kept = resident with the scene, "
      f"Dr.Jit's malloc cache flushed):")
for kind, (peaks, kept) in memory.items():
    print(f"  {kind:18} peak {statistics.median(peaks):7.1f} (range {min(peaks):.1f} .. "
          f"{max(peaks):.1f}), kept {statistics.median(kept):7.1f}")
for key, ours_kind, theirs_kind in [("memory_vs_mitsuba", "mivo", "mitsuba"),
                                    ("memory_no_edges_vs_mitsuba", "mivo_no_edges", "mitsuba"),
                                    ("memory_vs_mitsuba_nonrobust", "mivo", "mitsuba_nonrobust")]:
    o, t = memory[ours_kind][0], memory[theirs_kind][0]
    rows.append((key, statistics.median(t) / statistics.median(o), min(t) / max(o),
                 max(t) / min(o)))

print("answers agree:", all(agree.values()),
      "(" + ", ".join(f"{k}: {v}" for k, v in agree.items()) + ")")
print("ratios, medians with the range over repetitions in brackets; robust Mitsuba scenes")
print("unless the key ends in _nonrobust:")
keys = ["intersect_vs_mitsuba", "intersect_min_vs_mitsuba", "intersect_ad_vs_mitsuba",
        "shadow_vs_mitsuba", "visible_vs_mitsuba", "build_vs_mitsuba", "build_1m_vs_mitsuba",
        "memory_vs_mitsuba"]
for key, ratio, low, high in sorted(rows, key=lambda row: row[0] in keys):
    print(f"{key}: {ratio:.3f}   [{low:.2f} .. {high:.2f}]")
