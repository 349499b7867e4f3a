"""First-order and chain diffraction accumulation (detached), against the numpy
re-implementation in dfr_reference.py and brute-force geometry."""
import gc
import re

import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import dfr_reference as ref
import mivo
from geometry_util import matrix, scene_of, set_fields

# Two triangles sharing the edge (-1, 0, 1)-(1, 0, 1): a roof ridge along x.
WEDGE = (np.array([[-1, 0, 1], [1, 0, 1], [0, -1, 0], [0, 1, 0]], np.float32),
         np.array([[0, 1, 2], [0, 3, 1]], np.int32))


def quad(x0, x1, y0, y1, z):
    """A horizontal rectangle as two triangles."""
    v = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], np.float32)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def wall(x0, x1, z0, z1, y):
    """A vertical rectangle in the plane y = const."""
    v = np.array([[x0, y, z0], [x1, y, z0], [x1, y, z1], [x0, y, z1]], np.float32)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def make_states(edge_pos, edge_dir, t_min, t_max, src, src_power=2.0, alpha=4.0, prims=(0, 1),
                wi=(0.0, 0.3, -1.0), edge_index=None, count=None, module=jit):
    """States from per-state rows; scalars are repeated."""
    edge_pos = np.atleast_2d(np.asarray(edge_pos, np.float32))
    n = len(edge_pos)
    rows = lambda x: np.broadcast_to(np.asarray(x, np.float32), (n, 3)).T
    col = lambda x, t=np.float32: np.broadcast_to(np.asarray(x, t), (n,)).copy()
    s = mivo.DfrStates() if module is jit else mivo.DfrStatesAD()
    s.count = n if count is None else count
    s.edge_index = module.Int(col(np.arange(n) if edge_index is None else edge_index, np.int32))
    s.edge_pos = module.Array3f(rows(edge_pos))
    s.edge_dir = module.Array3f(rows(edge_dir))
    s.edge_t_min = module.Float(col(t_min))
    s.edge_t_max = module.Float(col(t_max))
    s.n0 = s.n1 = s.d0 = module.Array3f(rows((0, 0, 1)))
    prims = np.broadcast_to(np.asarray(prims, np.int32), (n, 2))
    s.prim0, s.prim1 = module.Int(prims[:, 0].copy()), module.Int(prims[:, 1].copy())
    s.exterior_angle = module.Float(col(alpha))
    s.src = module.Array3f(rows(src))
    s.src_power = module.Float(col(src_power))
    s.wi = module.Array3f(rows(wi))
    s.prefix_depth = module.Int(col(0, np.int32))
    return s


def make_grid(res=(8, 6), z=2.5, extent=2.0, cell_area=0.25):
    g = mivo.DfrGrid()
    g.axis, g.position = 2, z
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -extent, extent, -extent, extent
    g.resolution0, g.resolution1 = res
    g.cell_area = cell_area
    return g


def make_material(gain, valid=None, module=jit):
    gain = np.asarray(gain, np.float32)
    m = mivo.DfrMaterial() if module is jit else mivo.DfrMaterialAD()
    m.eta_r, m.sigma, m.mu_r = (module.Float(np.full(len(gain), v, np.float32)) for v in (2, 0, 1))
    m.gain = module.Float(gain)
    m.valid = module.Bool(np.ones(len(gain), bool) if valid is None else np.asarray(valid))
    return m


def make_options(direct=0, keller=0, suffix=0, seed=7, mask=None, **fields):
    o = mivo.DfrOptions()
    o.direct_samples, o.keller_samples, o.suffix_samples, o.seed = direct, keller, suffix, seed
    o.strategy_mask = mask if mask is not None else (
        (direct > 0) * mivo.MIVO_DFR_DIRECT | (keller > 0) * mivo.MIVO_DFR_KELLER
        | (suffix > 0) * mivo.MIVO_DFR_SUFFIX_REFL)
    o.collect_debug_counts = True
    return set_fields(o, **fields)


def as_np(x):
    return np.array(x, np.float64)


def counter(x):
    return int(np.array(x)[0])


def reference_scene(case, gain=None):
    return ref.SceneTriangles(case.triangles.astype(np.float32), gain=gain)


def check_counts(result, expected):
    assert counter(result.direct_count) == expected.accepted(ref.DIRECT)
    assert counter(result.keller_count) == expected.accepted(ref.KELLER)
    assert counter(result.suffix_count) == expected.accepted(ref.SUFFIX)
    assert counter(result.vis_rejects) == expected.count("vis")
    assert counter(result.edge_vis_rejects) == expected.count("edge_vis")
    assert counter(result.utd_rejects) == expected.count("utd")


# Two edge states of the wedge's ridge, lit from above; no leg is blocked.
def wedge_states(**kw):
    return make_states([(-1, 0, 1), (-1, 0, 1)], [(2, 0, 0), (1, 0, 0)], [0.0, 0.5], [2.0, 1.5],
                       [(0.3, -0.5, 3.0), (-0.4, 0.6, 2.5)], src_power=[2.0, 1.5],
                       alpha=[4.0, 0.3], **kw)


def test_direct_samples_reproduce_the_reference_bit_for_bit():
    case = scene_of(WEDGE)
    grid, material = make_grid(), make_material([0.7, 0.9])
    states = wedge_states()
    # Two states and 48 cells: every cell gets exactly two samples, whose sum
    # does not depend on the order of the atomic adds.
    options = make_options(direct=96, collect_edge_use=True)
    result = case.scene.accum_dfr_direct(states, grid, material, options)
    expected = ref.order1(states, grid, reference_scene(case, [0.7, 0.9]), options)
    assert not expected.ambiguous.any() and expected.count("") == 96
    ok = expected.reason == ""
    power, field = np.zeros(48, np.float32), np.zeros(48, np.float32)
    np.add.at(power, expected.cell[ok], expected.power[ok])
    np.add.at(field, expected.cell[ok], np.sqrt(expected.power[ok]))
    assert result.grid_cell_count == 48
    assert np.array_equal(np.array(result.power), power) and power.min() > 0
    assert np.array_equal(np.array(result.field_x.real), field)
    for zero in (result.field_x.imag, result.field_y.real, result.field_y.imag, result.field_z.real,
                 result.field_z.imag):
        assert not np.array(zero).any()
    check_counts(result, expected)
    assert counter(result.edge_uses) == 96
    # The Sobol sequence is accepted and ignored: the programs always hash.
    options.sample_sequence = mivo.MIVO_DFR_SOBOL
    sobol = case.scene.accum_dfr_direct(states, grid, material, options)
    assert np.array_equal(np.array(sobol.power), power)


def test_the_estimate_converges_with_the_sample_count():
    case = scene_of(WEDGE)
    grid, material = make_grid(), make_material([1.0, 1.0])
    states = make_states((-1, 0, 1), (1, 0, 0), 0.0, 2.0, (0.3, -0.5, 3.0))
    # The streams hash seed XOR index: seeds that differ only in bits below the
    # sample count would draw the same samples in another order.
    seeds = [0x10000 * (3 + 7 * s) for s in range(10)]
    totals = {k: [as_np(case.scene.accum_dfr_direct(
        states, grid, material, make_options(direct=48 * k, seed=seed)).power).sum()
        for seed in seeds] for k in (4, 64)}
    ratio = np.std(totals[4]) / np.std(totals[64])
    assert 2.0 < ratio < 8.0  # sqrt(16) = 4 for a 1/sqrt(N) spread
    # The mean approaches the mean over cells and edge points (midpoint rule) of
    # a sample's power times its kind's count.
    u = (np.arange(4096, dtype=np.float32) + 0.5) / 4096
    q = np.c_[-1 + 2 * u, np.zeros_like(u), np.ones_like(u)].astype(np.float64)
    centers = ref.Grid(grid).center(np.arange(48)).astype(np.float64)
    ls2 = np.sum((q - [0.3, -0.5, 3.0]) ** 2, axis=1)
    lt2 = np.sum((centers[:, None] - q[None]) ** 2, axis=2)
    weight = min(max(4.0, np.pi / 4) / (2 * np.pi), 2)
    expected = np.mean(0.25 * 2.0 * 2.0 * weight / (ls2[None] * lt2))
    assert abs(np.mean(totals[64]) - expected) < 4 * np.std(totals[64]) + 1e-3 * expected


def test_keller_samples_land_where_the_cone_meets_the_grid():
    case = scene_of(WEDGE)
    grid, material = make_grid(res=(10, 10), extent=3.0), make_material([1.0, 1.0])
    states = make_states((-1, 0, 1), (1, 0, 0), 0.0, 2.0, (0.3, -0.5, 3.0), wi=(0.4, 0.3, -1.0))
    options = make_options(keller=3000, seed=11)
    result = case.scene.accum_dfr_direct(states, grid, material, options)
    expected = ref.order1(states, grid, reference_scene(case), options)
    assert not expected.ambiguous.any()
    check_counts(result, expected)
    assert expected.accepted(ref.KELLER) > 500
    assert np.allclose(as_np(result.power), expected.grid_power(), rtol=1e-5, atol=0)
    # Independently: the cone of directions at the edge's angle to wi, from every
    # edge point, reaches exactly the lit cells (and others too sparse to be hit).
    e, w = np.array([1.0, 0, 0]), np.array([0.4, 0.3, -1.0]) / np.linalg.norm([0.4, 0.3, -1.0])
    t, phi = np.meshgrid(np.linspace(0, 2, 201), np.linspace(0, 2 * np.pi, 2001))
    a = np.cross(np.cross(e, w), e)
    a /= np.linalg.norm(a)
    b = np.cross(e, a)
    d = (e.dot(w) * e + np.sqrt(1 - e.dot(w) ** 2) * (np.cos(phi)[..., None] * a
                                                         + np.sin(phi)[..., None] * b))
    start = np.stack([-1 + t, 0 * t, 1 + 0 * t], -1)
    tau = (2.5 - start[..., 2]) / d[..., 2]
    hit = (start + tau[..., None] * d)[tau > 1e-4]
    inside = np.all(np.abs(hit[:, :2]) < 3.0, axis=1)
    cells = (np.floor((hit[inside, 1] + 3) / 0.6) * 10 + np.floor((hit[inside, 0] + 3) / 0.6))
    lit = np.flatnonzero(as_np(result.power) > 0)
    assert set(lit) <= set(cells.astype(int))


def test_suffix_samples_reflect_on_the_faces_of_the_edge():
    # A free edge above a small floor (two triangles, the edge's faces by id).
    case = scene_of(quad(-0.5, 0.5, -0.3, 0.3, 0.0))
    grid, material = make_grid(), make_material([0.8, 0.6])
    states = make_states((-1, 0, 1), (1, 0, 0), 0.0, 2.0, (0.0, -1.0, 3.0))
    options = make_options(suffix=4800, seed=5, wavelength=0.3)
    result = case.scene.accum_dfr_direct(states, grid, material, options)
    expected = ref.order1(states, grid, reference_scene(case, [0.8, 0.6]), options)
    assert not expected.ambiguous.any()
    check_counts(result, expected)
    assert np.allclose(as_np(result.power), expected.grid_power(), rtol=1e-5, atol=0)
    # Independently: a lit cell's centre is the mirror image, in the floor, of
    # some edge point seen through the floor rectangle.
    centers = ref.Grid(grid).center(np.arange(48)).astype(np.float64)
    x = np.linspace(-1, 1, 2001)
    for c in np.flatnonzero(as_np(result.power) > 0):
        f = 1.0 / (1.0 + centers[c, 2])  # where the line from (x, 0, -1) meets z = 0
        px, py = x + f * (centers[c, 0] - x), f * centers[c, 1]
        assert np.any((np.abs(px) <= 0.5) & (abs(py) <= 0.3))
    assert set(np.flatnonzero(as_np(result.power) > 0)) != set(range(48))


def test_a_wall_blocks_the_cells_beyond_it():
    grid, material = make_grid(), make_material([1.0, 1.0])
    states = make_states((-1, 0, 1), (1, 0, 0), 0.0, 2.0, (0.3, -0.5, 3.0))
    options = make_options(direct=48 * 20)
    open_power = as_np(scene_of(WEDGE).scene.accum_dfr_direct(states, grid, material, options).power)
    # A ceiling at z = 1.5 over y >= 0.25 hides the cell rows at y = 1 and 5/3
    # from every edge point, and no other row.
    walled = scene_of(WEDGE, quad(-10, 10, 0.25, 10, 1.5))
    result = walled.scene.accum_dfr_direct(states, grid, material, options)
    power = as_np(result.power).reshape(6, 8)
    assert not power[4:].any() and open_power.reshape(6, 8)[4:].all()
    assert np.allclose(power[:4], open_power.reshape(6, 8)[:4], rtol=1e-6, atol=0)
    assert counter(result.vis_rejects) == 2 * 8 * 20
    expected = ref.order1(states, grid, reference_scene(walled), options)
    assert not expected.ambiguous.any()
    check_counts(result, expected)


def chain_case():
    """Initial edges near the origin, recursive edges around them and one (the third)
    behind a wall at y = 1 that no other leg reaches; everything near z = 3, under a
    grid at z = 6, above a floor."""
    case = scene_of(quad(-6, 6, -6, 6, -1.0), wall(-6, 6, 2.0, 3.3, 1.0))
    initial = make_states([(-1, -0.5, 3), (-0.5, 0.5, 3)], [(1, 0, 0), (1, 0.2, 0)], 0.0,
                          [1.5, 1.0], [(0.0, -1.0, 8.0), (0.5, 0.5, 7.0)], alpha=[4.0, 3.5],
                          prims=(0, 1), edge_index=[10, 11])
    recursive = make_states([(2, -1, 3), (-2, -1, 3), (4, 2, 3), (0, -2.5, 3)],
                            [(0, 1, 0), (0, 1, 0.1), (1, 0, 0), (1, 0, 0)], 0.0,
                            [1.0, 1.5, 1.0, 1.2], (0, 0, 0), alpha=[4.5, 3.0, 5.0, 2.0],
                            prims=[(0, 1), (1, 0), (-1, 5), (1, 1)], edge_index=[20, 10, 22, 23])
    return case, initial, recursive


@pytest.mark.parametrize("order", [2, 3])
def test_chains_reproduce_the_reference(order):
    case, initial, recursive = chain_case()
    grid, material = make_grid(z=6.0, extent=4.0), make_material([0.9, 0.7, 1.0, 1.0])
    options = make_options(direct=600, keller=600, suffix=600, seed=4, max_order=order,
                           wavelength=0.5)
    result = case.scene.accum_dfr(initial, recursive, grid, material, options)
    expected = ref.chain(initial, recursive, grid, reference_scene(case, [0.9, 0.7, 1.0, 1.0]),
                         options)
    assert not expected.ambiguous.any()
    check_counts(result, expected)
    for reason in ("utd", "edge_vis", "vis"):
        assert expected.count(reason) > 0, reason
    assert expected.accepted(ref.DIRECT) > 0 and expected.accepted(ref.KELLER) > 0
    assert np.allclose(as_np(result.power), expected.grid_power(), rtol=1e-5, atol=0)
    assert np.allclose(as_np(result.field_x.real) > 0, expected.grid_power() > 0)


def test_split_and_unsplit_scenes_agree():
    # The wedge, a floor beside it (the faces of the second state's edge) and a
    # ceiling over part of the grid; the floor is the dynamic mesh.
    meshes = (WEDGE, quad(-1.5, 1.5, -2.5, -1.2, -0.5), quad(-10, 10, 0.25, 10, 1.5))
    grid, material = make_grid(), make_material([1.0, 0.8, 0.9, 0.7, 1.0, 1.0])
    states = make_states([(-1, 0, 1), (-1, -1.8, 1.0)], (1, 0, 0), 0.0, 2.0,
                         [(0.3, -0.5, 3.0), (0.0, -2.0, 3.0)], prims=[(0, 1), (2, 3)],
                         wi=(0.4, 0.3, -1.0))
    options = make_options(direct=480, keller=480, suffix=960, seed=9)
    one = scene_of(*meshes).scene
    split = scene_of(*meshes, dynamic=(1,)).scene
    a = one.accum_dfr_direct(states, grid, material, options)
    b = split.accum_dfr_direct(states, grid, material, options)
    for name in ("direct_count", "keller_count", "suffix_count"):
        assert counter(getattr(a, name)) == counter(getattr(b, name)) > 0, name
    assert np.allclose(as_np(a.power), as_np(b.power), rtol=1e-5, atol=0)
    case, initial, recursive = chain_case()
    chain_options = make_options(direct=300, keller=300, max_order=2)
    chain_material = make_material([0.9, 0.7, 1.0, 1.0])
    results = [scene_of(*m, dynamic=d).scene.accum_dfr(initial, recursive, make_grid(z=6.0),
                                                       chain_material, chain_options)
               for m, d in (((quad(-6, 6, -6, 6, -1.0), wall(-6, 6, 2.0, 3.3, 1.0)), ()),
                            ((quad(-6, 6, -6, 6, -1.0), wall(-6, 6, 2.0, 3.3, 1.0)), (1,)))]
    assert np.allclose(as_np(results[0].power), as_np(results[1].power), rtol=1e-5, atol=0)
    assert counter(results[0].direct_count) == counter(results[1].direct_count) > 0


def test_results_outlive_the_scene_and_lazy_inputs():
    case = scene_of(WEDGE)
    grid, material = make_grid(), make_material([0.7, 0.9])
    states = wedge_states()
    options = make_options(direct=96)
    expected = np.array(case.scene.accum_dfr_direct(states, grid, material, options).power)
    # Inputs as unevaluated expressions; the result read after a rebuild and
    # after the scene is gone.
    lazy = wedge_states()
    lazy.edge_pos = lazy.edge_pos * 1.0 + 0.0
    lazy.src_power = lazy.src_power + 0.0
    scene = scene_of(WEDGE).scene
    result = scene.accum_dfr_direct(lazy, grid, material, options)
    scene.add_mesh(mivo.Mesh(jit.Array3f(np.eye(3, dtype=np.float32)), jit.Array3i([0], [1], [2])))
    scene.build()
    del scene
    gc.collect()
    assert np.array_equal(np.array(result.power), expected)


def test_inactive_and_non_finite_states_contribute_nothing():
    case = scene_of(WEDGE)
    grid, material = make_grid(), make_material([1.0, 1.0])
    reference = reference_scene(case)
    states = make_states([(-1, 0, 1)] * 3, (1, 0, 0), 0.0, 2.0, (0.3, -0.5, 3.0))
    options = make_options(direct=48 * 3)
    masked = case.scene.accum_dfr_direct(states, grid, material, options,
                                         jit.Bool([True, False, True]))
    expected = ref.order1(states, grid, reference, options, active=[True, False, True])
    assert counter(masked.direct_count) == expected.accepted(ref.DIRECT) == 96
    assert np.allclose(as_np(masked.power), expected.grid_power(), rtol=1e-5, atol=0)
    states.src = jit.Array3f([0.3, np.nan, 0.3], [-0.5, -0.5, -0.5], [3, 3, 3])
    states.src_power = jit.Float([2.0, 2.0, np.inf])
    non_finite = case.scene.accum_dfr_direct(states, grid, material, options)
    expected = ref.order1(states, grid, reference, options)
    assert counter(non_finite.direct_count) == expected.accepted(ref.DIRECT) == 48
    assert np.allclose(as_np(non_finite.power), expected.grid_power(), rtol=1e-5, atol=0)
    # The staged passes of a scene with one structure count the samples of
    # inactive states as visibility rejects (the fused programs count nothing).
    assert counter(non_finite.vis_rejects) == 96 and counter(non_finite.utd_rejects) == 0


# --- Validation -------------------------------------------------------------------------------

def setter(record, **fields):
    return lambda a: [setattr(a[record], k, v) for k, v in fields.items()]


def replace(name, value):
    return lambda a: a.__setitem__(name, value() if callable(value) else value)


def run_sequence(call, valid, steps, prefix):
    """Step k breaks its check with every later step's breakage applied first (and
    no earlier one), so its message proves that the earlier checks passed and that
    it runs before the later ones."""
    for k, (_, message) in enumerate(steps):
        a = valid()
        for breaker, _ in reversed(steps[k:]):
            breaker(a)
        with pytest.raises(RuntimeError) as e:
            call(a)
        assert str(e.value) == prefix + message, k
    call(valid())


GRID_STEPS = [
    (setter("grid", axis=-1), "grid.axis must be 0, 1, or 2."),
    (setter("grid", resolution1=0), "grid resolution must be positive."),
    (setter("grid", coord0_max=-2.0), "grid bounds must be ordered."),
    (setter("grid", cell_area=float("nan")), "grid.cell_area must be positive."),
    (setter("options", wavelength=float("nan")), "wavelength must be positive."),
]
COUNT_STEPS = [
    (setter("material", eta_r=jit.Float()), "material payload must not be empty."),
    (setter("material", valid=jit.Bool([True, True, True])),
     "material payload fields must have matching widths."),
    (setter("options", strategy_mask=7, keller_samples=-1), "sample counts must not be negative."),
    (setter("options", direct_samples=2 ** 31 - 1), "sample count exceeds int range."),
]
OVERFLOW = (setter("grid", resolution0=65536, resolution1=65536),
            "grid cell count exceeds int range.")


def direct_args():
    return dict(states=wedge_states(), grid=make_grid(), material=make_material([1.0, 1.0]),
                options=make_options(direct=96, suffix=8), active=jit.Bool(True))


DIRECT_STEPS = GRID_STEPS + [
    (setter("options", max_order=2), "only max_order == 1 is supported."),
    OVERFLOW,
    (setter("states", count=5), "invalid state count."),
    # Every component counts, not only x.
    (setter("states", src=jit.Array3f([0.3, -0.4], [-0.5, 0.6], [3.0])),
     "state fields must cover state count."),
] + COUNT_STEPS + [
    (replace("active", jit.Bool([True, False, True])),
     "active width must be 1 or match state count."),
    (replace("material", lambda: make_material([1.0])),
     "suffix reflection requires per-triangle materials."),
]


def chain_args():
    _, initial, recursive = chain_case()
    return dict(initial=initial, recursive=recursive, grid=make_grid(z=6.0),
                material=make_material([1.0] * 4),
                options=make_options(direct=10, suffix=4, max_order=2), active=jit.Bool(True))


CHAIN_STEPS = GRID_STEPS + [
    (setter("options", max_order=4), "only max_order 2 or 3 is supported."),
    OVERFLOW,
    (setter("initial", count=5), "invalid initial state count."),
    (setter("recursive", count=8), "invalid recursive state count."),
    (setter("initial", edge_dir=jit.Array3f([1.0, 1.0], [0.0], [0.0, 0.0])),
     "initial state fields must cover state count."),
    (setter("recursive", exterior_angle=jit.Float([1.0, 2.0])),
     "recursive state fields must cover state count."),
] + COUNT_STEPS + [
    (replace("active", jit.Bool([True, False, True])),
     "active width must be 1 or match initial state count."),
    (replace("material", lambda: make_material([1.0])),
     "suffix reflection requires per-triangle materials."),
]


def test_first_order_validation_runs_in_order():
    scene = scene_of(WEDGE).scene
    run_sequence(lambda a: scene.accum_dfr_direct(a["states"], a["grid"], a["material"],
                                                  a["options"], a["active"]),
                 direct_args, DIRECT_STEPS, "Scene::accum_dfr_direct(): ")


def test_chain_validation_runs_in_order():
    scene = chain_case()[0].scene
    run_sequence(lambda a: scene.accum_dfr(a["initial"], a["recursive"], a["grid"], a["material"],
                                           a["options"], a["active"]),
                 chain_args, CHAIN_STEPS, "Scene::accum_dfr(): ")


def test_scene_checks_come_first():
    bad = mivo.DfrGrid()  # fails the grid checks
    unbuilt = mivo.Scene()
    unbuilt.add_mesh(mivo.Mesh(jit.Array3f(*WEDGE[0].T), jit.Array3i(*WEDGE[1].T)))
    pending = scene_of(WEDGE, quad(-1, 1, -1, 1, -1), dynamic=(1,)).scene
    pending.set_mesh_transform(1, ad.Matrix4f(matrix(0.1).astype(np.float32)))
    for scene, sentence in ((unbuilt, "scene is not built."),
                            (pending, "scene has pending updates. Call Scene::sync() first.")):
        for method, args in (("accum_dfr_direct", (mivo.DfrStates(), bad, mivo.DfrMaterial())),
                             ("accum_dfr", (mivo.DfrStates(), mivo.DfrStates(), bad,
                                            mivo.DfrMaterial()))):
            with pytest.raises(RuntimeError, match="^" + re.escape(f"Scene::{method}(): {sentence}")):
                getattr(scene, method)(*args)


def is_empty(result, cells=48):
    return (result.grid_cell_count == cells and len(result.power) == cells
            and not as_np(result.power).any() and len(result.direct_count) == 1
            and counter(result.direct_count) == 0)


def test_calls_without_samples_return_the_empty_result():
    scene = scene_of(WEDGE).scene
    grid, material = make_grid(), make_material([1.0, 1.0])
    no_states = mivo.DfrStates()
    no_states.edge_index = jit.Int()
    # No states: returned before the material and mask checks.
    assert is_empty(scene.accum_dfr_direct(no_states, grid, make_material([]),
                                           make_options(direct=5)))
    assert is_empty(scene.accum_dfr(wedge_states(), no_states, grid, make_material([]),
                                    make_options(direct=5, max_order=2)))
    # No samples: returned after the material check, before the mask check.
    for options in (make_options(direct=5, mask=0), make_options(mask=7)):
        assert is_empty(scene.accum_dfr_direct(wedge_states(), grid, material, options,
                                               jit.Bool([True, False, True])))
    with pytest.raises(RuntimeError, match="material payload must not be empty"):
        scene.accum_dfr_direct(wedge_states(), grid, make_material([]), make_options(mask=0))
    # count 0 takes the width of edge_index; direct_samples below 1 falls back to samples.
    options = make_options(direct=-3, mask=1, samples=10)
    result = scene.accum_dfr_direct(wedge_states(count=0), grid, material, options)
    assert counter(result.direct_count) == 10


def test_the_states_choose_the_flavour():
    scene = scene_of(WEDGE).scene
    states, material = wedge_states(module=ad), make_material([1.0, 1.0], module=ad)
    assert isinstance(scene.accum_dfr_direct(states, make_grid(), material,
                                             make_options(direct=8)), mivo.DfrAccumAD)
    # A material of the other flavour fails to convert.
    with pytest.raises(TypeError, match=r"cannot convert argument 'material'"):
        scene.accum_dfr_direct(states, make_grid(), make_material([1.0, 1.0]))
    with pytest.raises(TypeError):
        scene.accum_dfr_direct(None, make_grid(), material)


def dfr_launches(call):
    mivo.native_launch_audit_clear()
    call()
    return mivo.native_launch_audit()["accum_dfr"]["optix_launch"]


@pytest.mark.parametrize("kinds, one_structure, split", [
    (dict(direct=8), 2, 1),             # staged: source visibility, direct/Keller targets
    (dict(suffix=8), 3, 1),             # staged: source visibility, both suffix passes
    (dict(direct=8, keller=8, suffix=8), 4, 1),
    (dict(direct=8, mask=0), 0, 0),     # nothing to sample: no launch
])
def test_launches_per_call(kinds, one_structure, split):
    grid, material = make_grid(), make_material([1.0] * 4)
    states = wedge_states()
    options = make_options(**kinds)
    scenes = (scene_of(WEDGE, quad(-1, 1, -1, 1, -1)).scene,
              scene_of(WEDGE, quad(-1, 1, -1, 1, -1), dynamic=(1,)).scene)
    for scene, expected in zip(scenes, (one_structure, split)):
        assert dfr_launches(lambda: scene.accum_dfr_direct(states, grid, material,
                                                           options)) == expected
        chain = make_options(max_order=2, **kinds)
        assert dfr_launches(lambda: scene.accum_dfr(states, states, grid, material,
                                                    chain)) == min(expected, 1)
