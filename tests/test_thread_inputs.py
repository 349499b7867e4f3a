"""Arrays made in another Python thread as inputs of every call: for each family of calls,
in both flavours, with lazy, evaluated and literal inputs made in a worker and used in the
main thread and the reverse, the answers (and gradients) equal those of the same call with
inputs made in the calling thread. Each family runs in its own child process, so that a
crash fails that family alone; run as a script, this file is that child."""
import concurrent.futures
import enum
import os
import subprocess
import sys
import traceback

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
import coherent_util as coh
import epc_util as epc
import surfel_reference as sref
import test_diffraction_accumulation as acc
import test_diffraction_paths as paths
import test_reflection_accumulation as racc
from geometry_util import CUBE, i3, package_parent, ray_triangle, v3
from reflection_util import parallel_planes_case
from test_reflection_epc_field import MATERIALS, field_options
from test_threads import in_thread

# --- Inputs of each kind ----------------------------------------------------------------------

KINDS = ("lazy", "evaluated", "literal")


def unchanged(x):
    """x computed anew: an unevaluated variable (Dr.Jit folds x * 1 and x + 0 away)."""
    if dr.type_v(x) == dr.VarType.Bool:
        return ~~x
    if dr.type_v(x) == dr.VarType.Float32:
        return x * 0.5 * 2.0
    return x + 1 - 1


def uniform_value(x):
    """The value of every lane of a flat array, or None if its lanes differ."""
    values = np.array(x)
    return values[0].item() if len(values) and np.all(values == values[0]) else None


def shaped(x, kind):
    """The input x (made from numpy) of the given kind: each of its arrays computed anew
    ("lazy"), computed anew and evaluated ("evaluated"), or, where its lanes are all
    equal, made a literal of its width ("literal"). Records change field by field."""
    if isinstance(x, (list, tuple)):
        return type(x)(shaped(v, kind) for v in x)
    if type(x).__module__ == "mivo":
        for name in dir(x):
            value = getattr(x, name) if not name.startswith("_") else None
            if dr.is_array_v(value):
                try:
                    setattr(x, name, shaped(value, kind))
                except AttributeError:  # read-only
                    pass
        return x
    if not dr.is_array_v(x) or dr.width(x) == 0:
        return x
    if dr.depth_v(x) > 1:
        return type(x)(*(shaped(c, kind) for c in x))
    if kind == "literal":
        value = uniform_value(x)
        return x if value is None or dr.grad_enabled(x) else dr.full(type(x), value, len(x))
    y = unchanged(x)
    if kind == "evaluated":
        dr.eval(y)
    return y


def literal_count(x):
    return sum(a.state == dr.VarState.Literal for a in leaves(x) if dr.is_array_v(a))


# --- Answers ----------------------------------------------------------------------------------

def leaves(x, depth=0):
    """The flat arrays and plain values that make up a result, in a fixed order."""
    if dr.is_array_v(x):
        if dr.depth_v(x) > 1:
            return [a for c in x for a in leaves(c, depth)]
        return [x]
    if isinstance(x, (list, tuple)):
        return [a for v in x for a in leaves(v, depth)]
    if isinstance(x, enum.Enum) or not type(x).__module__ == "mivo" or depth > 2:
        return [x]
    out = []
    for name in (n for n in dir(x) if not n.startswith("_")):
        try:
            value = getattr(x, name)
        except (RuntimeError, TypeError, ValueError) as e:
            value = f"{name}: {type(e).__name__}: {e}"
        if not callable(value):
            out += leaves(value, depth + 1)
    return out


def answer(family, objects, values, grads, module):
    """("answer", the call's result as numpy arrays, in the AD flavour the gradients of the
    sum of its finite outputs with respect to `grads`), or ("refused", type, message)."""
    try:
        result = leaves(family.call(objects, values, module))
        got = [np.array(a) if dr.is_array_v(a) else np.array(repr(a)) for a in result]
        tracked = [a for a in result if isinstance(a, ad.Float) and dr.grad_enabled(a)]
        if grads:
            assert tracked, "no output tracks gradients"
            dr.backward(sum(dr.sum(dr.select(dr.isfinite(a), a, 0)) for a in tracked))
        return "answer", got, [np.array(dr.grad(leaf)) for leaf in grads]
    except (RuntimeError, TypeError, ValueError) as e:
        return "refused", type(e).__name__, str(e)


def made(family, objects, module, kind):
    """The family's inputs of `kind` made in this thread, and the arrays whose gradients
    are taken (AD flavour)."""
    values = family.inputs(objects, module)
    grads = []
    if module is ad:
        for path in family.grads:
            owner, _, field = path.partition(".")
            leaf = getattr(values[owner], field) if field else values[owner]
            dr.enable_grad(leaf)
            grads.append(leaf)
            if field:
                setattr(values[owner], field, leaf)
            else:
                values[owner] = leaf
    values = {k: shaped(v, kind) for k, v in values.items()}
    if kind == "literal":
        assert literal_count(list(values.values())) > 0, "no literal input"
    return values, grads


def direct(fn):
    return fn()


DIRECTIONS = {"worker -> main": (in_thread, direct), "main -> worker": (direct, in_thread)}


def answers(family, module, kind, direction):
    """The answer with inputs made in the other thread, and with inputs made in the calling
    thread; objects (scenes) are made in the main thread."""
    make_in, call_in = DIRECTIONS[direction]
    objects = family.setup(module)
    inputs = make_in(lambda: made(family, objects, module, kind))
    crossed = call_in(lambda: answer(family, objects, *inputs, module))
    objects = family.setup(module)
    same = call_in(lambda: answer(family, objects, *made(family, objects, module, kind), module))
    return crossed, same


def assert_same(crossed, same, exact):
    """The same refusal, or equal answers and gradients: answers exactly equal unless not
    `exact`, gradients up to the order in which Dr.Jit sums their shares, which it does not
    fix (nor that of the sums of an accumulation, whose answers are not `exact`)."""
    if "refused" in (crossed[0], same[0]):
        outline = lambda x: x if x[0] == "refused" else "an answer"
        assert crossed == same, f"{outline(crossed)} instead of {outline(same)}"
        return
    assert len(crossed[1]) == len(same[1])
    for a, b in zip(crossed[1], same[1]):
        if exact or a.dtype.kind not in "fc":
            np.testing.assert_array_equal(a, b)
        else:
            np.testing.assert_allclose(a, b, rtol=1e-5, atol=0)
    for a, b in zip(crossed[2], same[2]):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-7)


# --- The families -----------------------------------------------------------------------------

class Family:
    """setup(module) -> objects made in the main thread; inputs(objects, module) -> dict of
    arrays and records made from numpy; call(objects, inputs, module) -> result; `grads`:
    the inputs ("name" or "name.field") whose gradients the AD flavour takes; `check`:
    check(result, module) against brute force; `exact`: whether the answers do not depend
    on the order of sums over lanes. Where a call has one flavour, the other is still
    called and must be refused alike."""

    def __init__(self, setup, inputs, call, grads=(), check=None, exact=True):
        self.setup, self.inputs, self.call = setup, inputs, call
        self.grads, self.check, self.exact = grads, check, exact


RNG = np.random.default_rng(3)
N = 8
ABOVE = np.c_[RNG.uniform(-0.3, 1.3, (N, 2)), np.full(N, 3.0)]  # rays down onto the cube
DOWN = [[0.1, -0.05, -1.0]]  # one direction shared by every ray
POINTS = RNG.uniform(-0.5, 1.5, (N, 3))
BELOW = np.c_[RNG.uniform(0.1, 0.9, (N, 2)), np.full(N, -2.0)]
CHAINS = np.stack([ABOVE, POINTS, BELOW], 1).reshape(-1, 3)  # three points per chain
MASK = np.arange(N) % 4 != 3
ALL = np.ones(N, bool)
QUAD = (np.array([[0, 0, 2], [1, 0, 2], [1, 1, 2], [0, 1, 2]], np.float32),
        np.array([[0, 1, 2], [0, 2, 3]], np.int32))
SHIFT = np.eye(4, dtype=np.float32)
SHIFT[:3, 3] = (0.25, -0.5, 0.5)


def ray_class(module):
    return mivo.Ray if module is jit else mivo.RayAD


def cube_scene(module=None):
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])))
    s.build()
    return s


def hit_distances(o, d, vertices=CUBE[0], faces=CUBE[1]):
    """Distances along rays (N, 3) with one direction to the first hit of the mesh, in
    float64 (inf for none)."""
    tri = np.float64(vertices)[faces]
    return ray_triangle(o, np.broadcast_to(d, o.shape), tri[:, 0], tri[:, 1], tri[:, 2])[0].min(1)


def edges(faces):
    """The mesh's edges as sorted vertex pairs."""
    sides = lambda f: ((f[0], f[1]), (f[1], f[2]), (f[2], f[0]))
    return sorted({tuple(sorted(p)) for f in faces for p in sides(f)})


def nearest_distances(points, vertices=CUBE[0], faces=CUBE[1]):
    """Distances of points (N, 3) to the nearest edge of the mesh, in float64."""
    s, e = (np.float64(vertices)[[p[k] for p in edges(faces)]] for k in (0, 1))
    v = (e - s)[None]
    w = points[:, None] - s[None]
    t = np.clip(np.sum(w * v, axis=2) / np.sum(v * v, axis=2), 0, 1)
    return np.linalg.norm(w - t[..., None] * v, axis=2).min(axis=1)


def rays(origins, direction, module, tmax=10.0):
    ray = ray_class(module)(v3(origins, module), v3(direction, module))
    ray.tmax = module.Float(np.full(len(origins), tmax, np.float32))
    return ray


def masked_rays(origins=ABOVE, direction=DOWN):
    """The inputs of a ray query: rays of one direction and a mask."""
    return lambda objects, m: {"ray": rays(origins, direction, m), "active": m.Bool(MASK)}


def check_cube_hits(intersection, module):
    expected = np.where(MASK, hit_distances(ABOVE, np.float64(DOWN)), np.inf)
    assert np.isfinite(expected).sum() >= 3
    np.testing.assert_allclose(np.minimum(np.array(intersection.t), 1e3),
                               np.minimum(expected, 1e3), rtol=1e-5)


def check_nearest(nearest, module):
    expected = nearest_distances(POINTS)
    np.testing.assert_allclose(np.array(nearest.distance), expected, rtol=1e-5, atol=1e-6)


def mesh_call(objects, a, m):
    """A mesh and its setters from the inputs, then a scene of it and rays onto it."""
    mesh = mivo.Mesh(a["vertices"], a["faces"])
    mesh.to_world = a["to_world"]
    mesh.vertex_positions = a["positions"]
    s = mivo.Scene()
    s.add_mesh(mesh)
    s.build()
    return [mesh.vertex_positions, mesh.vertex_positions_world, mesh.to_world,
            s.intersect(rays(ABOVE, DOWN, m))]


def check_mesh(result, module):
    world = np.float64(CUBE[0]) * 1.5 + SHIFT[:3, 3]
    np.testing.assert_allclose(np.array(result[-1].t),
                               hit_distances(ABOVE, np.float64(DOWN), world),
                               rtol=1e-5)


def ray_call(s, a, m):
    ray = ray_class(m)(a["o"], a["d"], a["tmax"])
    return [ray, ray.reversed(), s.intersect(ray)]


def records_call(objects, a, m):
    """Material, diffraction material and EPC field options made from the inputs."""
    material = (mivo.Material if m is jit else mivo.MaterialAD)()
    dfr = (mivo.DfrMaterial if m is jit else mivo.DfrMaterialAD)()
    for record in (material, dfr):
        record.eta_r, record.mu_r = a["eta"], a["eta"]
        record.sigma, record.gain = a["gain"], a["gain"]
        record.valid = a["valid"]
    options = (mivo.ReflEpcFieldOptions if m is jit else mivo.ReflEpcFieldOptionsAD)()
    options.slot_plane_point, options.slot_plane_normal = a["point"], a["normal"]
    options.slot_eta_r, options.slot_gain = a["eta"], a["gain"]
    options.tx_polarization = a["normal"]
    return [material, dfr, options]


SCENE_EDGES = len(edges(CUBE[1])) + len(edges(QUAD[1]))


def updatable_scene(m):
    s = mivo.Scene()
    s.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])))
    s.add_mesh(mivo.Mesh(v3(QUAD[0]), i3(QUAD[1])), dynamic=True)
    s.build()
    return s


def updates_call(s, a, m):
    s.update_mesh_vertices(1, a["positions"])
    s.set_mesh_transform(1, a["matrix"])
    s.set_edge_mask(a["mask"])
    s.sync()
    return [s.intersect(rays(ABOVE, DOWN, m)), s.nearest_edge(v3(POINTS, m)), s.edge_mask()]


def planes(m):
    return parallel_planes_case(2.0).scene


def bouncing_rays(objects, m):
    return {"ray": rays(np.c_[ABOVE[:, :2], np.ones(N)], [[0.3, 0.1, -1.0]], m),
            "active": m.Bool(MASK)}


EPC_TX = np.array([1.0, 0.3, 0.2])
WALL_POINTS = np.c_[np.zeros(N), RNG.uniform(-1, 1, (N, 2))]


def epc_inputs(objects, m):
    return {"ray": rays(np.tile(EPC_TX, (N, 1)), WALL_POINTS - EPC_TX, m),
            "receiver": v3([[3.0, -0.5, 0.7]], m), "active": m.Bool(MASK)}


FIELD_TX = np.c_[RNG.uniform(-2, 2, (N, 2)), np.full(N, 1.5)]
FIELD_RX = np.c_[RNG.uniform(-2, 2, (N, 2)), np.full(N, 1.0)]


def field_inputs(objects, m):
    options = field_options(m, N, [((0, 0, 0), (0, 0, 1))], [MATERIALS["lossless"]], expected=[0])
    return {"tx": v3(FIELD_TX, m), "rx": v3(FIELD_RX, m), "options": options,
            "active": m.Bool(MASK)}


def accumulation_inputs(objects, m):
    return {"ray": rays(np.c_[ABOVE[:, :2] - 0.5, np.ones(N)], [[0.3, 0.0, -1.0]] * N, m),
            "tx": v3([[0, 0, 1]], m), "material": racc.material(m, 4.0, count=2),
            "active": m.Bool(MASK)}


def dfr_direct_inputs(objects, m):
    return {"states": acc.wedge_states(module=m),
            "material": acc.make_material([0.7, 0.9], module=m),
            "active": m.Bool(True, True)}


def of_flavour(record, m):
    """A record made of drjit.llvm arrays, or its AD twin of the same values."""
    if m is jit:
        return record
    twin = getattr(mivo, type(record).__name__ + "AD")()
    for name in (n for n in dir(record) if not n.startswith("_")):
        value = getattr(record, name)
        if isinstance(value, jit.Float) or dr.is_array_v(value) and dr.depth_v(value) > 1:
            value = getattr(ad, type(value).__name__)(value)
        if not callable(value):
            try:
                setattr(twin, name, value)
            except AttributeError:  # read-only
                pass
    return twin


def chain_inputs(objects, m):
    _, initial, recursive = acc.chain_case()
    return {"initial": of_flavour(initial, m), "recursive": of_flavour(recursive, m),
            "active": m.Bool(True, True),
            "material": acc.make_material([0.9, 0.7, 1.0, 1.0], module=m)}


def coherent_direct_inputs(objects, m):
    return {"state": coh.utd_state(2.0, coh.polar(2.0, 60.0), module=m), "active": jit.Bool(True)}


def coherent_tx_inputs(objects, m):
    return {"edges": coh.coherent_edges([coh.HALF_PLANE_EDGE], module=m),
            "tx": coh.v1(coh.polar(2.0, 60.0), m), "material": of_flavour(coh.conductor(2), m),
            "active": m.Bool(True)}


def coherent_higher_inputs(objects, m):
    _, states, edges, mapping = coh.two_edge_case()
    return {"states": of_flavour(states, m), "edges": of_flavour(edges, m),
            "mapping": jit.Int(mapping), "active": m.Bool(True)}


def path_inputs(objects, m):
    tx, rx, states, material = paths.keller_inputs(m)
    return {"tx": paths.points([tx], m), "rx": paths.points(rx, m), "states": states,
            "material": material, "active": m.Bool([True] * len(rx))}


CLOUD = sref.random_cloud(np.random.default_rng(6), 24)
SURFEL_O = sref.random_rays(np.random.default_rng(7), N)[0]
SURFEL_D = [[0.05, -0.02, 1.0]]


def surfel_scene(m, **fields):
    s = mivo.SurfelScene(CLOUD.cloud(m), sref.trace_options(**fields))
    s.build()
    return s


def surfel_records_inputs(objects, m):
    c, u, v = CLOUD.arrays(m)
    return {"c": c, "u": u, "v": v, "opacity": m.Float(np.float32(CLOUD.opacity)),
            "value": m.Float(np.float32(CLOUD.value)),
            "grey": m.Array3f(np.full((3, 24), 0.5, np.float32))}


def surfel_records_call(objects, a, m):
    """The surfel records from the inputs, a scene of them and its first hits."""
    geometry = mivo.SurfelGeometry(a["c"], a["u"], a["v"])
    cloud = mivo.SurfelCloud(a["c"], a["u"], a["v"], a["opacity"], a["value"])
    features = mivo.SurfelAppearance.features(a["opacity"], a["value"], 1)
    rgb = mivo.SurfelAppearance.rgb(a["opacity"], a["grey"])
    s = mivo.SurfelScene(cloud, sref.trace_options())
    s.build()
    s.update_geometry(geometry)
    s.update_appearance(features)
    return [geometry, cloud, features, rgb, s.intersect(rays(SURFEL_O, SURFEL_D, m))]


BACKGROUND = [0.25, 0.5, 0.75]
SURFEL_RAYS = masked_rays(SURFEL_O, SURFEL_D)
BOTH = (jit, ad)

FAMILIES = {
    "mesh": Family(lambda m: None,
                   lambda o, m: {"vertices": v3(CUBE[0], m), "faces": i3(CUBE[1]),
                                 "positions": v3(CUBE[0] * 1.5, m),
                                 "to_world": ad.Matrix4f(SHIFT)},
                   mesh_call, ("positions",), check_mesh),
    "ray": Family(cube_scene,
                  lambda o, m: {"o": v3(ABOVE, m), "d": v3(DOWN, m),
                                "tmax": m.Float(np.full(N, 10, np.float32))},
                  ray_call, ("o",)),
    "records": Family(lambda m: None,
                      lambda o, m: {"eta": m.Float(4, 5), "gain": m.Float(0.7, 0.9),
                                    "valid": m.Bool(True, False),
                                    "point": v3([[0, 0, 0], [1, 0, 0]], m),
                                    "normal": v3([[0, 0, 1], [0, 0, 1]], m)},
                      records_call, ("gain",)),
    "scene updates": Family(updatable_scene,
                            lambda o, m: {"positions": v3(QUAD[0] + np.float32([0, 0, 0.5]), m),
                                          "matrix": ad.Matrix4f(SHIFT),
                                          "mask": jit.Bool(np.arange(SCENE_EDGES) % 3 != 0)},
                            updates_call, ("positions",)),
    "intersect": Family(cube_scene, masked_rays(),
                        lambda s, a, m: s.intersect(a["ray"], a["active"]),
                        ("ray.o",), lambda r, m: check_cube_hits(r, m)),
    "shadow_test": Family(cube_scene, masked_rays(),
                          lambda s, a, m: s.shadow_test(a["ray"], a["active"])),
    "visible": Family(cube_scene,
                      lambda o, m: {"start": v3(ABOVE, m), "end": v3(BELOW, m),
                                    "ids": jit.Int(np.full(N, -1, np.int32)),
                                    "active": m.Bool(MASK)},
                      lambda s, a, m: s.visible(a["start"], a["end"], a["ids"], a["active"])),
    "visible_pair": Family(cube_scene,
                           lambda o, m: {"start": v3(ABOVE, m), "a": v3(BELOW, m),
                                         "b": v3(POINTS, m), "active": m.Bool(MASK)},
                           lambda s, a, m: s.visible_pair(a["start"], a["a"], a["b"],
                                                          active=a["active"])),
    "visible_edge": Family(cube_scene,
                           lambda o, m: {"src": v3(ABOVE, m), "pos": v3([[-0.5, 0.5, -1.0]] * N, m),
                                         "dir": v3([[1, 0, 0]] * N, m),
                                         "lo": m.Float(np.zeros(N, np.float32)),
                                         "hi": m.Float(np.full(N, 2, np.float32)),
                                         "active": m.Bool(MASK)},
                           lambda s, a, m: s.visible_edge(a["src"], a["pos"], a["dir"], a["lo"],
                                                          a["hi"], active=a["active"])),
    "visible_chain": Family(cube_scene,
                            lambda o, m: {"points": v3(CHAINS, m),
                                          "length": jit.Int(np.full(N, 2, np.int32)),
                                          "active": m.Bool(MASK)},
                            lambda s, a, m: s.visible_chain(a["points"], a["length"],
                                                            active=a["active"])),
    "nearest_edge of points": Family(cube_scene,
                                     lambda o, m: {"points": v3(POINTS, m), "active": m.Bool(ALL)},
                                     lambda s, a, m: s.nearest_edge(a["points"], a["active"]),
                                     ("points",), check_nearest),
    "nearest_edge of rays": Family(cube_scene, masked_rays(),
                                   lambda s, a, m: s.nearest_edge(a["ray"], a["active"]),
                                   ("ray.o",)),
    "nearest_edges": Family(cube_scene,
                            lambda o, m: {"points": v3(POINTS, m), "active": m.Bool(ALL)},
                            lambda s, a, m: s.nearest_edges(a["points"], 3, a["active"]),
                            ("points",)),
    "trace_reflections symbolic": Family(
        planes, bouncing_rays,
        lambda s, a, m: s.trace_reflections(a["ray"], 3, a["active"], symbolic=True), ("ray.o",)),
    "trace_reflections native": Family(
        planes, bouncing_rays,
        lambda s, a, m: s.trace_reflections(a["ray"], 3, a["active"], symbolic=False), ("ray.o",)),
    "trace_refl_epc": Family(
        lambda m: epc.build_scene([epc.wall_x(0), epc.wall_x(4)]), epc_inputs,
        lambda s, a, m: s.trace_refl_epc(a["ray"], a["receiver"], 1, active=a["active"]),
        ("ray.d",)),
    "trace_refl_epc_field": Family(
        lambda m: epc.build_scene([epc.ground()]), field_inputs,
        lambda s, a, m: s.trace_refl_epc_field(a["tx"], a["rx"], 1, a["options"], a["active"]),
        ("tx",)),
    "accumulate_reflections": Family(
        lambda m: racc.build([racc.GROUND]), accumulation_inputs,
        lambda s, a, m: s.accumulate_reflections(a["ray"], a["tx"], racc.grid(), a["material"], 2,
                                                 active=a["active"]), ("ray.o",)),
    "accum_dfr_direct": Family(
        lambda m: acc.scene_of(acc.WEDGE).scene, dfr_direct_inputs,
        lambda s, a, m: s.accum_dfr_direct(a["states"], acc.make_grid(), a["material"],
                                           acc.make_options(direct=96, keller=32, suffix=32),
                                           a["active"]), ("states.src",), exact=False),
    "accum_dfr": Family(
        lambda m: acc.chain_case()[0].scene, chain_inputs,
        lambda s, a, m: s.accum_dfr(a["initial"], a["recursive"], acc.make_grid(z=6.0, extent=4.0),
                                    a["material"], acc.make_options(direct=64, keller=64, suffix=64,
                                                                    seed=4, max_order=2,
                                                                    wavelength=0.5), a["active"]),
        ("initial.src",), exact=False),
    "accum_dfr_coherent_direct": Family(
        lambda m: coh.scene_of(coh.HALF_PLANE).scene, coherent_direct_inputs,
        lambda s, a, m: s.accum_dfr_coherent_direct(a["state"], coh.cell_at(coh.polar(3.0, 200.0)),
                                                    None, coh.options(), a["active"])),
    "build_dfr_coherent_tx_states": Family(
        lambda m: coh.scene_of(coh.HALF_PLANE).scene, coherent_tx_inputs,
        lambda s, a, m: s.build_dfr_coherent_tx_states(a["edges"], a["tx"], a["material"],
                                                       coh.options(), a["active"])),
    "build_dfr_coherent_higher_candidates": Family(
        lambda m: coh.two_edge_case()[0], coherent_higher_inputs,
        lambda s, a, m: s.build_dfr_coherent_higher_candidates(
            a["states"], a["edges"], a["mapping"],
            coh.options(higher_probe_radius_min=2.0, higher_probe_radius_max=2.0), a["active"])),
    "trace_dfr_paths": Family(
        lambda m: paths.wedge_case().scene, path_inputs,
        lambda s, a, m: s.trace_dfr_paths(a["tx"], a["rx"], a["states"], a["material"],
                                          paths.path_options(4), a["active"]), ("rx",)),
    "surfel records": Family(lambda m: None, surfel_records_inputs, surfel_records_call, ("c",)),
    "surfel intersect": Family(surfel_scene, SURFEL_RAYS,
                               lambda s, a, m: s.intersect(a["ray"], a["active"]), ("ray.o",)),
    "surfel intersect multi-pass": Family(lambda m: surfel_scene(m, single_launch=False),
                                          SURFEL_RAYS,
                                          lambda s, a, m: s.intersect(a["ray"], a["active"]),
                                          ("ray.o",)),
    "surfel shadow_test": Family(surfel_scene, SURFEL_RAYS,
                                 lambda s, a, m: s.shadow_test(a["ray"], a["active"])),
    "surfel visible": Family(surfel_scene,
                             lambda o, m: {"start": v3(SURFEL_O, m),
                                           "end": v3(SURFEL_O + np.float64(SURFEL_D) * 5, m),
                                           "active": m.Bool(MASK)},
                             lambda s, a, m: s.visible(a["start"], a["end"], a["active"])),
    "surfel composite_alpha": Family(surfel_scene, SURFEL_RAYS,
                                     lambda s, a, m: s.composite_alpha(a["ray"], a["active"]),
                                     ("ray.o",)),
    "surfel composite_alpha_reference": Family(
        surfel_scene, SURFEL_RAYS,
        lambda s, a, m: s.composite_alpha_reference(a["ray"], a["active"]), ("ray.o",)),
    "surfel render": Family(
        surfel_scene, SURFEL_RAYS,
        lambda s, a, m: s.render(a["ray"], mivo.SurfelRenderOptions.rgb(background_rgb=BACKGROUND),
                                 a["active"]), ("ray.o",)),
}


# --- Inside a symbolic recording ----------------------------------------------------------------

def symbolic_loop():
    """A worker started inside a loop body makes the rays' direction: a literal gives the
    right answer, an unevaluated array Dr.Jit's scope error."""
    s = cube_scene()
    for m in BOTH:
        made_in_body = {"literal": lambda: m.Array3f(*DOWN[0]) * 1.0,
                        "lazy": lambda: unchanged(v3(DOWN, m))}
        for kind, direction in made_in_body.items():
            def body(i, t):
                ray = ray_class(m)(v3(ABOVE, m), in_thread(direction))
                return i + 1, t + s.intersect(ray).t
            start = (jit.UInt32(np.zeros(N, np.uint32)), m.Float(np.zeros(N, np.float32)))
            try:
                t = dr.while_loop(start, lambda i, t: i < 3, body)[1]
                dr.eval(t)
            except RuntimeError as e:
                assert kind == "lazy" and "scope ID of predecessors must be lower" in str(e), str(e)
                continue
            assert kind == "literal"
            np.testing.assert_allclose(np.array(t), 3 * hit_distances(ABOVE, np.float64(DOWN)),
                                       rtol=1e-5)
    # The process goes on.
    check_cube_hits(s.intersect(rays(ABOVE, DOWN, jit), jit.Bool(MASK)), jit)


# --- The child processes ------------------------------------------------------------------------

def run_family(name):
    """Every kind, flavour and direction of one family; prints what failed."""
    family = FAMILIES[name]
    failures = []
    for module in BOTH:
        if family.check:
            objects = family.setup(module)
            inputs = made(family, objects, module, "evaluated")[0]
            family.check(family.call(objects, inputs, module), module)
        for kind in KINDS:
            for direction in DIRECTIONS:
                case = f"{module.__name__}, {kind}, {direction}"
                print("case:", case, file=sys.stderr, flush=True)
                crossed, same = answers(family, module, kind, direction)
                try:
                    assert_same(crossed, same, family.exact)
                except AssertionError as e:
                    failures.append(f"{case}: {e}")
                if same[0] == "refused":
                    print(f"{case}: refused alike: {same[2]}", flush=True)
    assert not failures, "\n".join(failures)


CHILDREN = [*FAMILIES, "symbolic loop"]


def run_child(name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_parent(),
                                                      os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, __file__, name], capture_output=True, text=True,
                          env=env, cwd=os.path.dirname(__file__), timeout=600)


@pytest.fixture(scope="module")
def children(request):
    """The children of the selected tests, a few at a time."""
    names = [item.callspec.params["name"] for item in request.session.items
             if item.module is request.module and hasattr(item, "callspec")]
    pool = concurrent.futures.ThreadPoolExecutor(4)
    yield {name: pool.submit(run_child, name) for name in names}
    pool.shutdown()


@pytest.mark.parametrize("name", CHILDREN)
def test_inputs_made_in_other_threads(children, name):
    child = children[name].result()
    ending = f"killed by signal {-child.returncode}" if child.returncode < 0 else "failed"
    assert child.returncode == 0 and child.stdout.split()[-1:] == ["ok"], (
        f"{name} {ending}:\n{child.stderr[-3000:]}")


if __name__ == "__main__":
    try:
        symbolic_loop() if sys.argv[1] == "symbolic loop" else run_family(sys.argv[1])
    except Exception:
        traceback.print_exc()
        sys.exit(1)
    print("ok")
