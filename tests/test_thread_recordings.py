"""Calls made while another Python thread records a symbolic loop or if: the calling
thread's own expressions must stay out of the other thread's recording, whatever the call,
so that combining them with the recording's result afterwards gives the right values; and
a chain of calls repeated while another thread keeps recording compiles nothing after its
warm-up. Each case runs in its own child process (a signal is the failure); run as a
script, this file is that child."""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import threading
import traceback

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import package_parent

N = 1000
SQUARE = (np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]], np.float32),
          np.array([[0, 1, 2], [0, 2, 3]], np.int32))


def square_scene(scale=1.0):
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(jit.Array3f(scale * SQUARE[0].T), jit.Array3i(SQUARE[1].T)))
    scene.build()
    return scene


# --- Calls while another thread records ----------------------------------------------------

def calls(x, scene):
    """The calls made while the other thread records, by name: each takes arrays of the
    calling thread (lazy, evaluated and literal ones) or none."""
    ray = mivo.Ray(jit.Array3f(x * 0.001, 0.0, 2.0), jit.Array3f(0, 0, -1))
    ray_ad = mivo.RayAD(ad.Array3f(ad.Float(x) * 0.001, 0.0, 2.0), ad.Array3f(0, 0, -1))
    return {
        "constructor": lambda: mivo.Scene(),
        "intersect": lambda: scene.intersect(ray).t,
        "differentiable intersect": lambda: scene.intersect(ray_ad).t,
        "record": lambda: mivo.Ray(jit.Array3f(x, x + 1.0, x * 2.0), jit.Array3f(0, 0, 1)),
        "property": lambda: ray.o,
    }


RECORDINGS = ("loop", "if")
HAND_OFFS = ("drjit", "mivo")
CASES = [(c, r, h) for c in ("constructor", "intersect", "differentiable intersect", "record",
                             "property") for r in RECORDINGS for h in HAND_OFFS]


def recorded(kind, x, inside, go_on):
    """A symbolic loop or if on `x`, recorded in the calling thread, which waits inside
    its body until `go_on` is set: the loop gives 6 x, the if 3 x where x > 3, else -1."""
    def body(i, acc):
        y = acc + x * 3.0
        inside.set()
        go_on.wait(30)
        return i + 1, y
    if kind == "loop":
        return dr.while_loop((jit.UInt32(0), jit.Float(0.0)), lambda i, a: i < 2, body,
                             mode="symbolic")[1]
    return dr.if_stmt((jit.Float(0.0),), x > 3.0, lambda a: body(0, a)[1], lambda a: a - 1.0,
                      mode="symbolic")


def call_while_recording(call, kind, hand_off):
    """The case's call in this thread while another thread records; then this thread's own
    expression, and, once the recording ended, its result combined with that expression."""
    x = dr.arange(jit.Float, N) * 0.5
    dr.eval(x)
    scene = square_scene()
    inside, go_on, out = threading.Event(), threading.Event(), {}
    worker = threading.Thread(target=lambda: out.update(r=recorded(kind, x, inside, go_on)))
    worker.start()
    assert inside.wait(30), "the recording did not start"
    try:
        result = calls(x, scene)[call]()
        own = x * 5.0 + 2.0
    finally:
        go_on.set()
        worker.join()
    if hand_off == "drjit":
        dr.detail.new_scope(dr.JitBackend.LLVM)
        total = out["r"] + own
    else:  # the recording's result handed over through a call
        total = mivo.Ray(jit.Array3f(out["r"], 0.0, 0.0), jit.Array3f(0, 0, 1)).o.x + own
    dr.eval(total, result)
    v = np.float64(x)
    expected = (6 * v if kind == "loop" else np.where(v > 3, 3 * v, -1.0)) + 5 * v + 2
    np.testing.assert_allclose(np.array(total), expected, rtol=1e-6)


# --- A chain repeated while another thread records -----------------------------------------

def chain(scene, origin_xy, height):
    """Rays down onto the floor of a box, reflected up to its lid, then the nearest edge of
    the lid's hit points; a loss of both, and its derivative in the rays' height."""
    h = ad.Float(height)
    dr.enable_grad(h)
    o = ad.Array3f(origin_xy[0], origin_xy[1], h)
    d = ad.Array3f(0.1, 0.05, -1.0)
    hit = scene.intersect(mivo.RayAD(o, d))
    p = o + d * hit.t
    r = d - 2 * dr.dot(d, hit.n) * hit.n
    up = scene.intersect(mivo.RayAD(p, r))
    q = p + r * up.t
    edge = scene.nearest_edge(q)
    finite = lambda a: dr.select(dr.isfinite(a), a, 0.0)
    dr.backward(dr.sum(finite(edge.distance)) + dr.sum(finite(up.t)))
    g = dr.grad(h)
    dr.eval(g)
    return g[0]


def compiles_of(fn):
    """fn() and the number of kernels it compiled (served neither from memory nor disk)."""
    dr.kernel_history()
    value = fn()
    compiled = [k for k in dr.kernel_history()
                if k["type"] == dr.KernelType.JIT and not k["cache_hit"] and not k["cache_disk"]]
    return value, len(compiled)


def box_scene():
    lid = SQUARE[0] * [5, 5, 1] + np.float32([0, 0, 3])
    vertices = np.concatenate([SQUARE[0] * [5, 5, 1], lid]).astype(np.float32)
    faces = np.concatenate([SQUARE[1], SQUARE[1][:, ::-1] + 4]).astype(np.int32)
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(jit.Array3f(vertices.T), jit.Array3i(faces.T)))
    scene.build()
    return scene


def repeated_chain(other_thread_records):
    """Compiles after the warm-up of a chain repeated 20 times (with another thread
    recording small symbolic loops all along, or not), and the chain's derivatives."""
    scene = box_scene()
    xy = np.random.default_rng(1).uniform(-1, 1, (2, 256)).astype(np.float32)
    origin_xy = (ad.Float(xy[0]), ad.Float(xy[1]))
    started, stop = threading.Event(), threading.Event()

    def record_loops():
        y = dr.arange(jit.Float, 100)
        dr.eval(y)
        while not stop.is_set():
            step = lambda i, a: (i + 1, a * 1.5 + 1.0)
            dr.eval(dr.while_loop((jit.UInt32(0), y), lambda i, a: i < 3, step,
                                  mode="symbolic")[1])
            started.set()

    other = threading.Thread(target=record_loops)
    if other_thread_records:
        other.start()
        assert started.wait(60), "the other thread did not start"
    try:
        dr.set_flag(dr.JitFlag.KernelHistory, True)
        warm = [chain(scene, origin_xy, 1.5) for _ in range(3)]
        runs = [compiles_of(lambda: chain(scene, origin_xy, 1.5)) for _ in range(20)]
    finally:
        stop.set()
        if other_thread_records:
            other.join()
    return sum(n for _, n in runs), warm + [g for g, _ in runs]


def repeated_chain_compiles_nothing():
    alone = repeated_chain(False)
    shared = repeated_chain(True)
    assert alone[0] == 0, f"{alone[0]} kernels compiled after the warm-up on one thread"
    assert shared[0] == 0, f"{shared[0]} kernels compiled after the warm-up"
    # The same derivative on every call, with or without the other thread, up to the order
    # in which its float32 sum over the 256 rays is taken.
    np.testing.assert_allclose(alone[1] + shared[1], alone[1][0], rtol=256 * 2**-23)


# --- The child processes ---------------------------------------------------------------------

def run_child(args, home=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_parent(),
                                                      os.environ.get("PYTHONPATH", "")]))
    if home:
        env["HOME"] = home  # Dr.Jit's kernel cache on disk starts empty
    return subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True,
                          env=env, cwd=os.path.dirname(__file__), timeout=600)


def outcome(child):
    ending = f"killed by signal {-child.returncode}" if child.returncode < 0 else "failed"
    ok = child.returncode == 0 and child.stdout.split()[-1:] == ["ok"]
    return ok, f"{ending}:\n{child.stderr[-3000:]}"


@pytest.fixture(scope="module")
def recording_children(request):
    cases = [item.callspec.params["case"] for item in request.session.items
             if item.module is request.module and hasattr(item, "callspec")]
    pool = concurrent.futures.ThreadPoolExecutor(4)
    yield {case: pool.submit(run_child, ["recording", *case]) for case in cases}
    pool.shutdown()


@pytest.mark.parametrize("case", CASES, ids=["-".join(c) for c in CASES])
def test_call_while_another_thread_records(recording_children, case):
    ok, why = outcome(recording_children[case].result())
    assert ok, f"{case} {why}"


def test_repeated_chain_compiles_nothing_while_another_thread_records():
    with tempfile.TemporaryDirectory() as home:
        ok, why = outcome(run_child(["chain"], home))
    assert ok, why


if __name__ == "__main__":
    try:
        if sys.argv[1] == "recording":
            call_while_recording(*sys.argv[2:5])
        else:
            repeated_chain_compiles_nothing()
    except Exception:
        traceback.print_exc()
        sys.exit(1)
    print("ok")
