"""How far the calls that take rays look along them: a probe per call that tells whether
a surface at a given distance along one ray is found, and the check of a limit a text
states against those probes."""
import re

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np

import mivo
from geometry_util import set_fields

# A number as the docs write it: 0.001, 1e8, 1e-5.
NUMBER = r"(\d+(?:\.\d+)?(?:e[+-]?\d+)?)"


def square(distance):
    """A built scene of a square normal to +z at z = `distance`, wide enough for the
    probes' receivers and reflections."""
    h = max(1.0, 1e-3 * distance)
    v = np.array([[-h, -h, distance], [h, -h, distance], [h, h, distance], [-h, h, distance]])
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(jit.Array3f(v.T.astype(np.float32)),
                             jit.Array3i(np.array([[0, 1, 2], [0, 2, 3]], np.int32).T)))
    scene.build()
    return scene


def up(length, tmax, module=jit):
    """One ray from the origin along +z whose direction is `length` long."""
    ray = (mivo.Ray if module is jit else mivo.RayAD)(module.Array3f(0, 0, 0),
                                                     module.Array3f(0, 0, length))
    if tmax is not None:
        ray.tmax = module.Float(tmax)
    return ray


def epc_field_options(module=jit):
    """One slot: a dielectric plane normal to z."""
    options = mivo.ReflEpcFieldOptions() if module is jit else mivo.ReflEpcFieldOptionsAD()
    return set_fields(options, slot_plane_normal=module.Array3f(0, 0, 1),
                      slot_eta_r=module.Float(5.0), slot_mu_r=module.Float(1.0),
                      slot_sigma=module.Float(0.0), slot_gain=module.Float(1.0))


def accumulated_power(distance, length, tmax, module):
    """Power a ray straight up deposits on a grid at z = -1 after one reflection."""
    n = 2  # the square's triangles
    material = set_fields(mivo.Material() if module is jit else mivo.MaterialAD(),
                          eta_r=dr.full(module.Float, 5.0, n), sigma=dr.zeros(module.Float, n),
                          mu_r=dr.full(module.Float, 1.0, n), gain=dr.full(module.Float, 1.0, n),
                          valid=dr.full(module.Bool, True, n))
    grid = set_fields(mivo.AccumGrid(), axis=2, position=-1.0, coord0_min=-5.0, coord0_max=5.0,
                      coord1_min=-5.0, coord1_max=5.0, resolution0=2, resolution1=2)
    result = square(distance).accumulate_reflections(
        up(length, tmax, module), module.Array3f(0, 0, 0), grid, material, 1, mivo.AccumOptions())
    return float(np.sum(np.array(result.reflection_power)))


def surfels(distance, **options):
    """A built scene of one opaque surfel facing the ray at z = `distance`."""
    r = max(1.0, 1e-3 * distance)
    cloud = mivo.SurfelCloud(jit.Array3f(0, 0, distance), jit.Array3f(r, 0, 0),
                             jit.Array3f(0, r, 0))
    scene = mivo.SurfelScene(cloud, set_fields(mivo.SurfelTraceOptions(), **options))
    scene.build()
    return scene


def surfel_probe(query, **options):
    def sees(distance, length, tmax=None):
        result = getattr(surfels(distance, **options), query)(up(length, tmax))
        if query == "intersect":
            return bool(result.is_valid()[0])
        if query == "shadow_test":
            return bool(result[0])
        return float(result.alpha[0]) > 0
    return sees


def trace_probe(symbolic, module=jit):
    def sees(distance, length, tmax=None):
        chains = square(distance).trace_reflections(up(length, tmax, module), 1,
                                                    symbolic=symbolic)
        return int(chains.bounce_count[0]) == 1
    return sees


# Each probe: whether a surface at `distance` along a ray whose direction is `length`
# long (with `tmax`, default +inf) is found by the call.
PROBES = {
    "Scene.intersect": lambda z, length, tmax=None:
        bool(square(z).intersect(up(length, tmax)).is_valid()[0]),
    "Scene.intersect (differentiable)": lambda z, length, tmax=None:
        bool(square(z).intersect(up(length, tmax, ad)).is_valid()[0]),
    "Scene.shadow_test": lambda z, length, tmax=None:
        bool(square(z).shadow_test(up(length, tmax))[0]),
    "Scene.trace_reflections(symbolic=True)": trace_probe(True),
    "Scene.trace_reflections(symbolic=False)": trace_probe(False),
    "Scene.trace_reflections(symbolic=False) (differentiable)": trace_probe(False, ad),
    "Scene.trace_refl_epc": lambda z, length, tmax=None: bool(square(z).trace_refl_epc(
        up(length, tmax), jit.Array3f(1e-4 * z, 0, 0), 1).valid[0]),
    "Scene.trace_refl_epc_field": lambda z, length, tmax=None: bool(
        square(z).trace_refl_epc_field(up(length, tmax), jit.Array3f(1e-4 * z, 0, 0), 1,
                                       epc_field_options()).valid[0]),
    "Scene.accumulate_reflections": lambda z, length, tmax=None:
        accumulated_power(z, length, tmax, jit) > 0,
    "Scene.accumulate_reflections (differentiable)": lambda z, length, tmax=None:
        accumulated_power(z, length, tmax, ad) > 0,
    "SurfelScene.intersect": surfel_probe("intersect"),
    "SurfelScene.shadow_test": surfel_probe("shadow_test"),
    "SurfelScene.composite_alpha": surfel_probe("composite_alpha"),
    "SurfelScene.composite_alpha(single_launch=False)":
        surfel_probe("composite_alpha", single_launch=False),
    "SurfelScene.composite_alpha_reference": surfel_probe("composite_alpha_reference"),
    "SurfelScene.render": surfel_probe("render"),
}


def stated_limit(text, pattern):
    """The number `pattern` ({N} standing for it) finds in `text`, whitespace joined;
    None for a pattern without {N}."""
    flat = " ".join(text.split())
    match = re.search(pattern.replace("{N}", NUMBER), flat)
    assert match, f"no {pattern!r} in: {flat}"
    return float(match.group(1)) if match.groups() else None


def check_limit(kind, limit, call):
    """Whether the call `call` finds surfaces just inside the stated limit and none just
    outside it. kind: "near" (hits closer than limit |d| skipped), "far |d|" (a tmax that
    is not finite traced to limit |d|), "far distance" (... to a distance of limit),
    "unlimited" (a tmax that is not finite sets no limit), "tmax |d|" (a finite tmax read
    in units of |d|) or "tmax distance" (... read as a distance)."""
    sees = PROBES[call]
    if kind == "near":  # |d| = 1000 puts 0.001 |d| at a distance of 1
        cases = [(0.99 * limit * 1e3, 1e3, False), (1.01 * limit * 1e3, 1e3, True)]
    elif kind == "far |d|":  # |d| = 1e-4: a distance limit of 1e8 would pass 1.01e8 |d|
        cases = [(0.99 * limit * 1e-4, 1e-4, True), (1.01 * limit * 1e-4, 1e-4, False)]
    elif kind == "far distance":  # ... and a limit in |d| would miss 0.99e8
        cases = [(0.99 * limit, 1e-4, True), (1.01 * limit, 1e-4, False)]
    elif kind == "unlimited":
        cases = [(1e5, 1e-4, True)]  # 1e9 |d|
    elif kind == "tmax |d|":  # a surface 1000 away, |d| = 2: 500 |d|
        cases = [(1000.0, 2.0, True, 600.0), (1000.0, 2.0, False, 400.0)]
    else:  # ... which a tmax of 600 reaches in units of |d| only
        assert kind == "tmax distance"
        cases = [(1000.0, 2.0, False, 600.0), (1000.0, 2.0, True, 1100.0)]
    for distance, length, expected, *tmax in cases:
        assert sees(distance, length, *tmax) == expected, (call, kind, distance, length, tmax)
