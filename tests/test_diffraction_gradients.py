"""Gradients of first-order and chain diffraction accumulation: the forward and reverse
passes against each other and against central differences of the detached accumulation,
the operations' lifetime, tangent widths, refusals and the derivative kernels' audit."""
import re

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import run_python
from test_diffraction_accumulation import (CHAIN_STEPS, DIRECT_STEPS, chain_args, counter,
                                           direct_args, make_grid, make_material, make_options,
                                           make_states, run_sequence)

F32 = np.float32
# A large, slightly tilted floor triangle (material 0: the reflector of suffix samples)
# and a small triangle far away (material 1: the edges' own material). No triangle
# blocks a leg, so no sample changes its visibility under small perturbations.
VERTICES = np.array([[-30, -30, -0.5], [30, -30, 0.3], [0, 40, 0.2],
                     [50, 0, -1], [51, 0, -1], [50, 1, -1]], np.float64)
FACES = np.array([[0, 1, 2], [3, 4, 5]], np.int32)

ORDER1_FIELDS = ("edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "src", "wi", "src_power",
                 "exterior_angle")
INITIAL_FIELDS = ("edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "src", "src_power",
                  "exterior_angle")
RECURSIVE_FIELDS = ("edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "exterior_angle")


def order1_states(module=jit):
    """Two free edges above the floor, lit from above the grid; prims (1, 0): the edge
    material is the far triangle's, the floor is the one usable reflector."""
    return make_states([(-1, -0.3, 1.2), (-0.5, 0.6, 1.0)], [(1, 0.1, 0.05), (0.2, 1, -0.1)],
                       [0.1, 0.0], [2.0, 1.5], [(0.3, -0.5, 5.0), (-0.4, 0.6, 4.5)],
                       src_power=[2e3, 1.5e3], alpha=[4.0, 3.0], prims=(1, 0),
                       wi=[(0.2, 0.3, -1.0), (-0.1, 0.2, -1.0)], module=module)


def recursive_states(module=jit):
    return make_states([(1.0, -1.2, 1.6), (-1.5, 1.0, 1.4), (0.8, 1.3, 1.7)],
                       [(0.1, 1, 0.05), (1, -0.2, 0.1), (-0.3, 1, -0.05)], [0.0, 0.2, 0.1],
                       [1.2, 1.4, 1.0], (0, 0, 0), alpha=[4.5, 3.5, 5.0], prims=(1, 0),
                       edge_index=[10, 11, 12], module=module)


class Problem:
    """One accumulation call as a function of its differentiable inputs, given as numpy
    arrays by name: the states' float fields ("s." order 1 or initial, "r." recursive),
    the material gains and the scene's vertex positions."""

    def __init__(self, order, weights="cells", extent=4.0, **counts):
        self.order = order
        # lambda = 4 pi makes (lambda / 4 pi)^2 = 1: every sample's sqrt(P) stays above
        # the 1e-6 below which field_x passes no derivative.
        self.options = make_options(seed=3, wavelength=4 * np.pi, max_order=order,
                                    collect_debug_counts=False, **counts)
        self.grid = make_grid(res=(6, 5), z=3.0, extent=extent)
        rng = np.random.default_rng(order)
        cells = self.grid.resolution0 * self.grid.resolution1
        # Keller samples change cells under perturbation: they need weights that do not
        # depend on the cell (and a grid wide enough that few land near its border).
        self.weights = (rng.uniform(0.5, 1.5, (2, cells)) if weights == "cells"
                        else np.ones((2, cells)))
        self.params = {"gain": np.array([0.8, 0.6]), "vertices": VERTICES.T.copy()}
        records = [("s.", order1_states(), ORDER1_FIELDS if order == 1 else INITIAL_FIELDS)]
        if order > 1:
            records.append(("r.", recursive_states(), RECURSIVE_FIELDS))
        for prefix, states, fields in records:
            for name in fields:
                self.params[prefix + name] = np.array(getattr(states, name), np.float64)

    def run(self, params, module, tracked=None, dynamic=False):
        """The accumulation with these inputs, and its scene; in the differentiable
        flavour every input tracks derivatives and lands in `tracked`."""
        def value(name, kind):
            x = kind(np.ascontiguousarray(params[name], F32))
            if module is ad:
                dr.enable_grad(x)
                tracked[name] = x
            return x

        vertices = value("vertices", module.Array3f)
        scene = mivo.Scene()
        scene.add_mesh(mivo.Mesh(vertices, jit.Array3i(FACES.T)), dynamic=dynamic)
        scene.build()
        material = make_material([1.0, 1.0], module=module)
        material.gain = value("gain", module.Float)
        records = {"s.": order1_states(module)}
        if self.order > 1:
            records["r."] = recursive_states(module)
        for name in params:
            prefix, _, field = name.partition(".")
            if field:
                kind = module.Array3f if params[name].ndim == 2 else module.Float
                setattr(records[prefix + "."], field, value(name, kind))
        if self.order == 1:
            result = scene.accum_dfr_direct(records["s."], self.grid, material, self.options)
        else:
            result = scene.accum_dfr(records["s."], records["r."], self.grid, material,
                                     self.options)
        return result, scene

    def objective(self, result):
        """The weighted sums of power and of the real part of field_x."""
        return (dr.sum(result.power * self.weights[0].astype(F32))
                + dr.sum(result.field_x.real * self.weights[1].astype(F32)))

    def detached(self, params):
        result, _ = self.run(params, jit)
        value = (np.array(result.power, np.float64) @ self.weights[0]
                 + np.array(result.field_x.real, np.float64) @ self.weights[1])
        counts = [counter(getattr(result, k)) for k in ("direct_count", "keller_count",
                                                       "suffix_count")]
        return value, counts

    def gradients(self):
        tracked = {}
        result, _ = self.run(self.params, ad, tracked)
        dr.backward(self.objective(result))
        return {k: np.array(dr.grad(x), np.float64) for k, x in tracked.items()}

    def tangent(self, tangents, before=None):
        """<J v, w>: the forward pass with tangents v on the inputs; `before` gets the
        scene ahead of the pass."""
        tracked = {}
        result, scene = self.run(self.params, ad, tracked, dynamic=before is not None)
        if before:
            before(scene)
        for name, x in tracked.items():
            dr.set_grad(x, type(x)(np.ascontiguousarray(tangents[name], F32)))
        loss = self.objective(result)
        dr.forward_to(loss)
        # Only power and the real part of field_x depend on the inputs.
        for zero in (result.field_x.imag, result.field_y.real, result.field_y.imag,
                     result.field_z.real, result.field_z.imag):
            assert not np.array(dr.grad(zero)).any()
        return float(dr.grad(loss)[0])


PROBLEMS = {
    "order1": lambda: Problem(1, direct=300, suffix=600),
    "order1_keller": lambda: Problem(1, weights="uniform", extent=8.0, keller=600),
    "chain2": lambda: Problem(2, direct=300, suffix=600),
    "chain3": lambda: Problem(3, direct=300, suffix=300),
    "chain2_keller": lambda: Problem(2, weights="uniform", extent=8.0, keller=600),
}


def test_problems_draw_every_kind():
    for name, make in PROBLEMS.items():
        problem = make()
        _, counts = problem.detached(problem.params)
        kinds = [problem.options.direct_samples, problem.options.keller_samples,
                 problem.options.suffix_samples]
        assert all((c > 20) == (k > 0) for c, k in zip(counts, kinds)), (name, counts)


@pytest.mark.parametrize("name", ["order1", "chain2", "chain3"])
def test_forward_and_reverse_passes_are_transposes(name):
    # Every kind at once, random weights on every cell, random tangents on every input.
    problem = Problem(int(name[-1]) if name != "order1" else 1, direct=200, keller=200,
                      suffix=400)
    grads = problem.gradients()
    rng = np.random.default_rng(5)
    v = {k: rng.normal(size=g.shape) for k, g in grads.items()}
    forward = problem.tangent(v)
    reverse = sum(float(np.sum(v[k] * g)) for k, g in grads.items())
    assert abs(forward) > 1e-6
    # Both passes differentiate the same float32 expressions; only the order of the
    # float additions differs.
    assert forward == pytest.approx(reverse, rel=1e-4)


@pytest.mark.parametrize("name", list(PROBLEMS))
def test_gradients_match_central_differences(name):
    problem = PROBLEMS[name]()
    grads = problem.gradients()
    base_counts = problem.detached(problem.params)[1]
    scale = max(np.abs(g).max() for g in grads.values())
    checked = 0
    for key, grad in grads.items():
        for index in np.ndindex(grad.shape):
            if key == "vertices" and index[-1] >= 3:
                continue  # the far triangle never reflects a sample
            eps = 1e-3
            lo, hi = dict(problem.params), dict(problem.params)
            lo[key], hi[key] = problem.params[key].copy(), problem.params[key].copy()
            lo[key][index] -= eps
            hi[key][index] += eps
            (f_hi, c_hi), (f_lo, c_lo) = problem.detached(hi), problem.detached(lo)
            # Away from grazing geometry and visibility changes: no sample changes its fate.
            assert c_hi == c_lo == base_counts, (key, index)
            fd = (f_hi - f_lo) / (2 * eps)
            # float32 samples summed by atomic adds in any order (about 1e-7 of the
            # objective), divided by 2 eps, and the O(eps^2) truncation: 1 % of the
            # gradient, or 2e-3 of the largest one for components near 0.
            assert grad[index] == pytest.approx(fd, rel=1e-2, abs=2e-3 * scale), (key, index)
            checked += 1
    assert checked > 30
    # Each group reaches its inputs: vertex gradients only through suffix samples.
    assert np.abs(grads["vertices"]).max() > 1e-3 * scale or problem.options.suffix_samples == 0


def moved_floor():
    return ad.Array3f(np.ascontiguousarray((VERTICES + [0.3, 0.1, 0.4]).T, F32))


def test_forward_pass_after_an_update_keeps_the_geometry_of_the_call():
    problem = Problem(1, direct=300, suffix=600)
    rng = np.random.default_rng(2)
    v = {k: rng.normal(size=x.shape) for k, x in problem.params.items()}
    expected = problem.tangent(v)
    # The floor moved but not synchronised: the scene has pending updates, which the
    # pass does not mind.
    moved = problem.tangent(v, before=lambda scene: scene.update_mesh_vertices(0, moved_floor()))
    assert moved == pytest.approx(expected, rel=1e-5)


@pytest.mark.parametrize("action", [
    "del scene; gc.collect()",
    # The floor moved and synchronised before the pass: the pass keeps the call's geometry.
    "scene.update_mesh_vertices(0, moved_floor()); scene.sync(); del scene; gc.collect()",
])
def test_gradients_outlive_the_scene_and_its_updates(action):
    out = run_python(f"""
        import gc
        import drjit as dr, drjit.llvm.ad as ad, numpy as np, mivo
        from test_diffraction_gradients import Problem, moved_floor
        problem = Problem(1, direct=300, suffix=600)
        expected = problem.gradients()
        tracked = {{}}
        result, scene = problem.run(problem.params, ad, tracked, dynamic=True)
        {action}
        dr.backward(problem.objective(result))
        for key, x in tracked.items():
            # Equal up to the order of the kernels' float atomic adds.
            e = expected[key]
            assert np.allclose(np.array(dr.grad(x)), e, rtol=1e-5, atol=1e-5 * abs(e).max()), key
        print("ok")
    """)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


# --- Refusals and degenerate calls -------------------------------------------------------------

STATE_FIELDS = ("count", "edge_index", "edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "n0",
                "n1", "prim0", "prim1", "exterior_angle", "src", "src_power", "wi", "d0",
                "prefix_depth")
MATERIAL_FIELDS = ("eta_r", "sigma", "mu_r", "gain", "valid")


def to_ad(value):
    """A detached record or mask in the differentiable flavour."""
    if isinstance(value, (mivo.DfrStates, mivo.DfrMaterial)):
        states = isinstance(value, mivo.DfrStates)
        out = mivo.DfrStatesAD() if states else mivo.DfrMaterialAD()
        for name in STATE_FIELDS if states else MATERIAL_FIELDS:
            setattr(out, name, to_ad(getattr(value, name)))
        return out
    return getattr(ad, type(value).__name__)(value) if type(value).__module__ == "drjit.llvm" \
        else value


@pytest.mark.parametrize("method, args, steps", [
    ("accum_dfr_direct", direct_args, DIRECT_STEPS),
    ("accum_dfr", chain_args, CHAIN_STEPS),
])
def test_differentiable_flavour_refuses_as_the_detached_one(method, args, steps):
    # The same checks in the same order: the entry point's own (scene, grid, wavelength,
    # order), then the detached accumulation's inside the operation.
    from test_diffraction_accumulation import WEDGE, chain_case, scene_of
    scene = (scene_of(WEDGE) if method == "accum_dfr_direct" else chain_case()[0]).scene
    run_sequence(lambda a: getattr(scene, method)(*[to_ad(x) for x in a.values()]), args, steps,
                 f"Scene::{method}(): ")


def test_calls_without_derivatives_or_samples():
    problem = PROBLEMS["order1"]()
    expected, scene = problem.run(problem.params, jit)
    # Nothing tracks derivatives: Dr.Jit declines the operation, the values stay.
    plain = scene.accum_dfr_direct(order1_states(ad), problem.grid,
                                   make_material([0.8, 0.6], module=ad), problem.options)
    assert not dr.grad_enabled(plain.power)
    assert np.allclose(np.array(plain.power), np.array(expected.power), rtol=1e-6)
    # No samples: zero tangents on the outputs, and the inputs' gradients stay as they are.
    problem.options.strategy_mask = 0
    for mode in ("forward", "backward"):
        tracked = {}
        result, _ = problem.run(problem.params, ad, tracked)
        for x in tracked.values():
            dr.set_grad(x, 1.0)
        loss = problem.objective(result)
        if mode == "forward":
            dr.forward_to(loss)
            assert dr.grad(loss)[0] == 0
            assert not np.array(dr.grad(result.field_y.real)).any()
        else:
            dr.backward(loss)
            assert all(np.all(np.array(dr.grad(x)) == 1) for x in tracked.values())


@pytest.mark.parametrize("order, mode", [(1, "forward"), (1, "backward"), (3, "forward"),
                                         (2, "backward")])
def test_each_pass_is_one_kernel_launch_counted_by_name(order, mode):
    problem = Problem(order, direct=300)
    tracked = {}
    result, _ = problem.run(problem.params, ad, tracked)
    loss = problem.objective(result)
    mivo.native_launch_audit_clear()
    if mode == "forward":
        dr.set_grad(tracked["s.src_power"], 1.0)
        dr.forward_to(loss)
    else:
        dr.backward(loss)
    # Counted under the stage current while Dr.Jit propagates, not the call's.
    group = mivo.native_launch_audit()["unknown"]
    name = "direct" if order == 1 else "chain"
    assert group["kernels"] == [{
        "label": f"dfr_{name}_accum_{'jvp' if mode == 'forward' else 'vjp'}_kernel",
        "launches": 1, "total_threads": 3 * 128, "max_threads": 3 * 128, "total_items": 300,
        "max_items": 300}]
