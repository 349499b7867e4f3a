"""Reflected fields on a receiver grid: Fresnel closed forms for single reflections,
agreement of the native and differentiable flavours, power conservation on a perfect
conductor, gradients against central differences, Russian roulette, units of non-unit
directions, reflection events, records, dispatch, refusals and lifetimes."""
import functools
import gc
import re

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import (assert_ulps, central_difference, i3, make_ray, np3, random_soup,
                           run_python, set_fields, v3)

GROUND = (np.array([[-20, -20, 0], [20, -20, 0], [20, 20, 0], [-20, 20, 0]], np.float32),
          np.array([[0, 1, 2], [0, 2, 3]], np.int32))
C0, EPS0 = 299792458.0, 8.854188e-12
# Crossing floors of the two flavours: the denominator d_a +- floor.
CROSSING_FLOOR = {jit: 1e-6, ad: 1e-5}


# --- Helpers -----------------------------------------------------------------------------


def build(meshes, module=jit):
    scene = mivo.Scene()
    for vertices, faces in meshes:
        scene.add_mesh(mivo.Mesh(v3(vertices, module), i3(faces)))
    scene.build()
    return scene


def material(module, eta, sigma=0.0, gain=1.0, mu=1.0, valid=True, count=None):
    """A material record; scalars are repeated `count` times, arrays kept."""
    m = (mivo.Material if module is jit else mivo.MaterialAD)()
    values = dict(eta_r=eta, sigma=sigma, gain=gain, mu_r=mu)
    for name, value in values.items():
        setattr(m, name, module.Float(np.broadcast_to(np.asarray(value, np.float32), (count,))
                                      if count else value))
    m.valid = module.Bool(np.broadcast_to(np.asarray(valid), (count,)) if count else valid)
    return m


def grid(axis=2, position=2.0, lo0=-5.0, hi0=5.0, lo1=-5.0, hi1=5.0, res0=10, res1=10):
    g = mivo.AccumGrid()
    g.axis, g.position = axis, position
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = lo0, hi0, lo1, hi1
    g.resolution0, g.resolution1 = res0, res1
    return g


def options(**kwargs):
    return set_fields(mivo.AccumOptions(), **kwargs)


def fields(result):
    """The three field components as a (cells, 3) complex array."""
    return np.stack([np.array(dr.real(c), np.float64) + 1j * np.array(dr.imag(c), np.float64)
                     for c in (result.reflection_field_x, result.reflection_field_y,
                               result.reflection_field_z)], axis=1)


def power(result):
    return np.array(result.reflection_power, np.float64)


def count(result):
    return int(np.array(result.reflection_count)[0])


def unit(v):
    v = np.asarray(v, np.float64)
    return v / np.linalg.norm(v)


def fresnel(eta, sigma, mu, gain, cos, wavelength):
    eps = eta - 1j * sigma / (2 * np.pi * C0 / wavelength * EPS0)
    root = np.sqrt(mu * eps - (1 - cos**2) + 0j)
    return (gain * (mu * cos - root) / (mu * cos + root),
            gain * (eps * cos - root) / (eps * cos + root))


def reflect(e, d, n, coefficients):
    """The field e arriving along unit d reflected at unit normal n, and the reflected
    direction; `coefficients(cos)` gives (r_s, r_p)."""
    n = -n if np.dot(d, n) > 0 else n
    cos = -np.dot(d, n)
    d_out = d + 2 * cos * n
    s = unit(np.cross(n, d))
    r_s, r_p = coefficients(cos)
    return r_s * np.dot(e, s) * s + r_p * np.dot(e, np.cross(s, d)) * np.cross(s, d_out), d_out


def deposit(e, origin, d, source, g, opts, floor):
    """Cell and field of the segment from `origin` along unit `d` where it crosses the grid
    plane, in the frame whose z axis is the grid normal, or None."""
    t = (g.position - origin[2]) / (d[2] + np.copysign(floor, d[2]))
    q = origin + t * d
    if not (t > 1e-3 and g.coord0_min <= q[0] < g.coord0_max
            and g.coord1_min <= q[1] < g.coord1_max):
        return None
    cell = (int((q[1] - g.coord1_min) / (g.coord1_max - g.coord1_min) * g.resolution1)
            * g.resolution0
            + int((q[0] - g.coord0_min) / (g.coord0_max - g.coord0_min) * g.resolution0))
    r = np.linalg.norm(np.array([q[0], q[1], g.position]) - source)
    lam = opts.wavelength
    amp = lam / (4 * np.pi) * np.sqrt(opts.solid_angle_per_ray / (opts.cell_area * abs(d[2])))
    return cell, amp * np.exp(-2j * np.pi / lam * r) * e


# --- Closed forms ------------------------------------------------------------------------

MATERIALS = {"lossless": (4.0, 0.0, 1.0, 1.0), "lossy": (5.0, 0.05, 1.0, 0.9),
             "magnetic": (3.0, 0.02, 2.0, 1.0)}


def to_axis(points, axis):
    """Points (..., 3) of a frame whose third axis is the grid normal, in the world frame
    of a grid on `axis`: the first two coordinates become the in-plane ones."""
    points = np.asarray(points)
    world = np.empty_like(points)
    world[..., axis] = points[..., 2]
    world[..., [k for k in range(3) if k != axis]] = points[..., :2]
    return world


@pytest.mark.parametrize("name,axis", [("lossless", 2), ("lossy", 0), ("magnetic", 1)])
@pytest.mark.parametrize("polarization", ["te", "tm"])
def test_single_reflection_matches_the_fresnel_closed_form(module, name, axis, polarization):
    # A ray over a ground plane on a grid parallel to it; worked out in a frame whose z
    # axis is the grid normal, and mapped to a grid on `axis`.
    eta, sigma, mu, gain = MATERIALS[name]
    scene = build([(to_axis(GROUND[0], axis).astype(np.float32), GROUND[1])])
    tx, d = np.array([0.0, 0.0, 1.0]), unit([1.3, 0.4, -1.0])
    n = np.array([0.0, 0.0, 1.0])
    s = unit(np.cross(n, d))
    pol = s if polarization == "te" else np.cross(s, d)
    g, opts = grid(axis), options(wavelength=0.3, solid_angle_per_ray=1e-3, cell_area=0.25)
    result = scene.accumulate_reflections(
        make_ray([to_axis(tx, axis)], [to_axis(d, axis)], module=module),
        v3([to_axis(tx, axis)], module), g, material(module, eta, sigma, gain, mu, count=2), 1,
        opts, True, v3([to_axis(pol, axis)], module))

    e, d_out = reflect(pol, d, n, lambda cos: fresnel(eta, sigma, mu, gain, cos, 0.3))
    hit = tx + d / -d[2]
    cell, expected = deposit(e, hit, d_out, tx * [1, 1, -1], g, opts, CROSSING_FLOOR[module])
    got = fields(result)
    assert count(result) == 1 and np.count_nonzero(power(result)) == 1
    np.testing.assert_allclose(got[cell], to_axis(expected, axis), rtol=2e-5, atol=1e-9)
    assert np.isclose(power(result)[cell], np.sum(np.abs(expected) ** 2), rtol=5e-5)


def test_only_segments_after_a_reflection_that_cross_the_grid_deposit(module):
    scene = build([GROUND])
    g = grid(position=0.5, lo0=-2, hi0=2, lo1=-2, hi1=2, res0=4, res1=4)
    # From above the grid down through it: only the reflected segment deposits. The
    # second ray's reflection leaves the grid's bounds, the third misses the ground.
    o = [[0.1, 0.1, 1.0], [0.1, 0.1, 1.0], [0.1, 0.1, 1.0]]
    d = [unit([0.2, 0.1, -1]), unit([3, 0.0, -1]), unit([1, 0, 0.2])]
    result = scene.accumulate_reflections(make_ray(o, d, module=module), v3(o[:1], module), g,
                                          material(module, 4.0, count=2), 2)
    assert count(result) == 1
    assert np.count_nonzero(power(result)) == 1 and result.grid_cell_count == 16
    single = scene.accumulate_reflections(make_ray(o[1:], d[1:], module=module),
                                          v3(o[:1], module), g, material(module, 4.0, count=2), 2)
    assert count(single) == 0 and not np.any(power(single)) and not np.any(fields(single))


def test_a_perfect_conductor_conserves_the_power_of_every_ray(module):
    # Every deposit carries (lambda / 4 pi)^2 Omega / (A cos) |E'|^2 with |E'| = |E| = 1
    # at a perfect conductor, whatever the polarisation and the angle.
    scene = build([GROUND])
    rng = np.random.default_rng(3)
    d = np.c_[rng.uniform(-0.5, 0.5, (400, 2)), -np.ones(400)]
    d /= np.linalg.norm(d, axis=1)[:, None]
    tx = np.array([0.0, 0.0, 1.0])
    g = grid(position=0.5, lo0=-3, hi0=3, lo1=-3, hi1=3, res0=6, res1=6)
    opts = options(wavelength=0.1, solid_angle_per_ray=2e-3, cell_area=0.5)
    cosines = np.abs(d[:, 2])
    expected = np.sum((0.1 / (4 * np.pi)) ** 2 * 2e-3 / (0.5 * cosines))
    for sigma, ratio in [(1e10, 1.0), (0.0, None)]:
        result = scene.accumulate_reflections(
            make_ray(np.tile(tx, (400, 1)), d, module=module), v3([tx], module), g,
            material(module, 1.0 if sigma else 4.0, sigma, count=2), 1, opts, True,
            v3([[0.3, 0.8, 0.1]], module))
        assert count(result) == 400
        if ratio:
            assert np.isclose(power(result).sum(), expected, rtol=1e-4)
        else:
            assert power(result).sum() < 0.9 * expected


# --- Agreement of the flavours -----------------------------------------------------------


def random_room(seed):
    rng = np.random.default_rng(seed)
    # Above the grid plane z = 1 and the transmitter: the flavours differ in
    # crossings within 1e-3 of a reflection, which this leaves out.
    soup = random_soup(rng, 40, scale=2.0, center=(0, 0, 3.5))
    meshes = [GROUND, soup]
    triangles = 2 + 40
    mat = dict(eta=rng.uniform(1.5, 6, triangles), sigma=rng.uniform(0, 0.05, triangles),
               gain=rng.uniform(0.5, 1, triangles), mu=rng.uniform(1, 1.5, triangles))
    d = rng.normal(size=(3000, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    return meshes, mat, d


@pytest.mark.parametrize("seed", [1, 2])
def test_flavours_agree_on_random_scenes(seed):
    meshes, mat, d = random_room(seed)
    tx = np.array([0.3, -0.2, 1.2])
    g = grid(position=1.0, lo0=-6, hi0=6, lo1=-6, hi1=6, res0=8, res1=8)
    opts = options(wavelength=0.7, solid_angle_per_ray=4 * np.pi / 3000, cell_area=2.25)
    results = {}
    for module in (jit, ad):
        scene = build(meshes)
        results[module] = scene.accumulate_reflections(
            make_ray(np.tile(tx, (len(d), 1)), d, module=module), v3([tx], module), g,
            material(module, mat["eta"], mat["sigma"], mat["gain"], mat["mu"],
                     count=len(mat["eta"])), 3, opts, True, v3([[0.2, 0.9, 0.3]], module))
    native, diff = results[jit], results[ad]
    assert count(native) > 1000
    assert abs(count(native) - count(diff)) <= 0.002 * count(native)
    p_native, p_diff = power(native), power(diff)
    assert np.abs(p_native - p_diff).sum() <= 1e-2 * p_native.sum()
    f_native, f_diff = fields(native), fields(diff)
    assert np.abs(f_native - f_diff).sum() <= 2e-2 * np.abs(f_native).sum()


# --- Gradients ---------------------------------------------------------------------------

WALL_X = 3.0
WALL = (np.array([[WALL_X, -2, -1], [WALL_X, 2, -1], [WALL_X, 2, 2], [WALL_X, -2, 2]],
                 np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32))
GRADIENT_DIRECTIONS = np.array([[1, 0.2, -0.5], [1, 0.25, -0.45], [1, 0.1, -0.55]])
GRADIENT_GRID = grid(axis=0, position=2.5, lo0=-1.1, hi0=1.9, lo1=-0.6, hi1=1.4, res0=6, res1=8)
# lambda / (4 pi) sqrt(Omega / A) = 1: fields of order one.
GRADIENT_OPTIONS = options(wavelength=1.0, solid_angle_per_ray=1.0,
                           cell_area=(1 / (4 * np.pi)) ** 2)


def gradient_loss(result, weights):
    p = result.reflection_power
    return (dr.sum(weights[0] * p) + dr.sum(weights[1] * dr.real(result.reflection_field_x))
            + dr.sum(weights[2] * dr.imag(result.reflection_field_y))
            + dr.sum(weights[3] * dr.real(result.reflection_field_z)))


def gradient_case(mb, tx, wall, eta, sigma, weights):
    """The loss of the differentiable flavour and its scene; every argument may be an
    AD value."""
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(GROUND[0], ad), i3(GROUND[1])))
    scene.add_mesh(mivo.Mesh(wall, i3(WALL[1])))
    scene.build()
    index = dr.arange(ad.UInt32, 4)
    m = material(ad, 1.0, count=4)
    m.eta_r = dr.select(index >= 2, eta, 2.0)
    m.sigma = dr.select(index < 2, sigma, 0.0)
    n = len(GRADIENT_DIRECTIONS)
    rays = mivo.RayAD(dr.gather(ad.Array3f, tx, dr.zeros(ad.UInt32, n)),
                      v3(GRADIENT_DIRECTIONS, ad))
    result = scene.accumulate_reflections(rays, tx, GRADIENT_GRID, m, mb, GRADIENT_OPTIONS, True,
                                          ad.Array3f(0.3, 0.9, 0.2))
    assert count(result) == n * mb
    return gradient_loss(result, weights), scene


@pytest.mark.parametrize("mb", [1, 2])
def test_gradients_match_central_differences(mb):
    rng = np.random.default_rng(7)
    weights = [ad.Float(rng.normal(size=48).astype(np.float32)) for _ in range(4)]
    TX, ETA, SIGMA = np.array([0.0, 0.0, 1.0]), 3.0, 0.01
    tx, wall = ad.Array3f(*map(float, TX)), v3(WALL[0], ad)
    eta, sigma = ad.Float(ETA), ad.Float(SIGMA)
    dr.enable_grad(tx, wall, eta, sigma)
    loss, scene = gradient_case(mb, tx, wall, eta, sigma, weights)
    dr.backward(loss)

    def f(tx_np=TX, wall_np=WALL[0], eta_np=ETA, sigma_np=SIGMA):
        loss, _ = gradient_case(mb, ad.Array3f(*map(float, tx_np)), v3(wall_np, ad),
                                ad.Float(eta_np), ad.Float(sigma_np), weights)
        return float(loss[0])

    checks = [(np.array(dr.grad(tx)).ravel(), TX, lambda x: f(tx_np=x)),
              (np.array(dr.grad(eta)), np.array([ETA]), lambda x: f(eta_np=x[0])),
              (np.array(dr.grad(sigma)), np.array([SIGMA]), lambda x: f(sigma_np=x[0])),
              (np3(dr.grad(wall)), WALL[0].astype(np.float64), lambda x: f(wall_np=x))]
    for grad, value, function in checks:
        for index in np.ndindex(*value.shape):
            eps = 1e-4 if value is checks[2][1] else 1e-3
            fd = central_difference(function, value, index, eps=eps)
            assert np.isclose(grad[index], fd, rtol=2e-2, atol=2e-3 * (1 + abs(fd))), \
                (index, grad[index], fd)
    assert np.any(np3(dr.grad(wall)) != 0) == (mb == 2)


# --- Russian roulette, the power stop, materials and events --------------------------------

CEILING = (np.array([[-20, -20, 3], [20, -20, 3], [20, 20, 3], [-20, 20, 3]], np.float32),
           np.array([[0, 2, 1], [0, 3, 2]], np.int32))


def corridor_rays(count, seed=5):
    """Rays from (0, 0, 1) bouncing between the ground and the ceiling at z = 3."""
    rng = np.random.default_rng(seed)
    d = np.c_[rng.uniform(-0.4, 0.4, (count, 2)), rng.choice([-1.0, 1.0], count)]
    return np.tile([0.0, 0.0, 1.0], (count, 1)), d / np.linalg.norm(d, axis=1)[:, None]


@functools.cache
def corridor_scene():
    """One scene for all corridor cases: the lazy results of the differentiable flavour
    trace their last segments through it when they are evaluated."""
    return build([GROUND, CEILING])


def corridor(module, count, mb, opts, gain=1.0, **material_args):
    o, d = corridor_rays(count)
    g = grid(position=2.0, lo0=-8, hi0=8, lo1=-8, hi1=8, res0=4, res1=4)
    return corridor_scene().accumulate_reflections(
        make_ray(o, d, module=module), v3(o[:1], module), g,
        material(module, 4.0, 0.0, gain, count=4, **material_args), mb, opts)


def test_roulette_is_an_unbiased_estimate_with_the_same_survival_rule(module):
    # Weak fields (|E|^2 of 0.1 to 0.4 after a reflection) survive with probability
    # q = |E|^2 and come back scaled by 1 / sqrt(q): the mean power is kept, the rays
    # are fewer.
    base = options(wavelength=0.5, solid_angle_per_ray=1e-3)
    plain = corridor(module, 20000, 3, base)
    roulette = corridor(module, 20000, 3, options(wavelength=0.5, solid_angle_per_ray=1e-3,
                                                 rr_depth=1, rr_prob=0.5, seed=11))
    assert np.isclose(power(roulette).sum(), power(plain).sum(), rtol=0.1)
    assert count(roulette) < 0.6 * count(plain)
    for o in [options(rr_depth=0, rr_prob=0.5), options(rr_depth=1, rr_prob=1.0)]:
        o.wavelength, o.solid_angle_per_ray = 0.5, 1e-3
        same = corridor(module, 20000, 3, o)
        assert count(same) == count(plain) and np.allclose(power(same), power(plain))


def test_both_flavours_let_the_same_rays_survive():
    # Both draw at the first reflection with q = |E|^2 after it. The native flavour then
    # deposits the segment leaving it for the survivors; the differentiable one deposits
    # that segment for every ray and the one after the second reflection for the
    # survivors.
    opts = options(wavelength=0.5, solid_angle_per_ray=1e-3, rr_depth=1, rr_prob=0.5, seed=3)
    native = corridor(jit, 2000, 1, opts)
    diff = corridor(ad, 2000, 2, opts)
    assert 0 < count(native) < 1500
    assert count(diff) - 2000 == count(native)


@pytest.mark.parametrize("module,deposits", [(jit, 0), (ad, 500)])
def test_the_power_stop(module, deposits):
    # Once (lambda / (4 pi L))^2 |E|^2 falls to the threshold the native flavour stops
    # before the segment leaves the reflection, the differentiable one after it.
    result = corridor(module, 500, 2, options(wavelength=0.5, stop_threshold=1.0))
    assert count(result) == deposits


def test_invalid_materials_reflect_nothing(module):
    opts = options(collect_wedges=True, collect_wedge_prefixes=True, wedge_capacity=8)
    result = corridor(module, 2, 2, opts, valid=False)
    assert count(result) == 0 and not np.any(power(result))
    events = result.wedge_events
    # The native flavour ends the ray; the differentiable one records every reflection
    # along the chain, the later ones with no power.
    if module is jit:
        assert np.array(events.count)[0] == 0
    else:
        assert np.array(events.count)[0] == 4
        np.testing.assert_allclose(np.array(events.src_power)[:4], [1, 0, 1, 0], atol=1e-6)


def test_native_events_are_first_reflections_counted_beyond_the_capacity():
    o, d = corridor_rays(5)
    g = grid(position=2.0, lo0=-8, hi0=8, lo1=-8, hi1=8, res0=4, res1=4)
    run = lambda **kw: corridor_scene().accumulate_reflections(
        make_ray(o, d), v3(o[:1]), g, material(jit, 4.0, count=4), 2,
        options(collect_wedges=True, solid_angle_per_ray=0.5, **kw))
    events = run(wedge_capacity=2).wedge_events
    assert events.capacity == 2 and np.array(events.count)[0] == 5
    rays = np.array(events.ray_index)
    assert len(set(rays)) == 2 and set(rays) <= set(range(5))
    np.testing.assert_array_equal(np.array(events.bounce_depth), [0, 0])
    np.testing.assert_allclose(np.array(events.src_power), [0.5, 0.5], rtol=1e-6)
    np.testing.assert_allclose(np3(events.directions), d[rays], atol=1e-6)
    np.testing.assert_allclose(np3(events.initial_directions), d[rays], atol=1e-6)
    np.testing.assert_allclose(np3(events.source_points), o[rays], atol=1e-6)
    planes = np.where(d[rays, 2] < 0, 0.0, 3.0)
    np.testing.assert_allclose(np3(events.hit_points)[:, 2], planes, atol=1e-5)
    assert_ulps(np3(events.normals)[:, 2], np.where(planes == 0, 1, -1))
    # With prefixes every reflection counts; a stride keeps those whose
    # ((seed mod S) + b + max_bounces * ray) mod S is 0, with S times the power.
    assert np.array(run(wedge_capacity=16, collect_wedge_prefixes=True).wedge_events.count)[0] == 10
    sampled = run(wedge_capacity=16, collect_wedge_prefixes=True, wedge_sample_stride=3, seed=4)
    kept = [(i, b) for i in range(5) for b in range(2) if (4 % 3 + b + 2 * i) % 3 == 0]
    events = sampled.wedge_events
    k = np.array(events.count)[0]
    assert k == len(kept)
    got = sorted(zip(np.array(events.ray_index)[:k], np.array(events.bounce_depth)[:k]))
    assert got == kept
    first = np.array(events.bounce_depth)[:k] == 0
    np.testing.assert_allclose(np.array(events.src_power)[:k][first], 1.5, rtol=1e-6)


def test_differentiable_events_fill_one_slot_per_reflection():
    o, d = corridor_rays(3)
    result = corridor(ad, 3, 2, options(collect_wedges=True, wedge_capacity=5))
    events = result.wedge_events
    # Slots i * max_bounces + b below the capacity; count counts the stored events.
    assert events.capacity == 5 and np.array(events.count)[0] == 5
    np.testing.assert_array_equal(np.array(events.ray_index), [0, 0, 1, 1, 2])
    np.testing.assert_array_equal(np.array(events.bounce_depth), [0, 1, 0, 1, 0])
    chain = corridor_scene().trace_reflections(make_ray(o, d), 2, symbolic=False)
    np.testing.assert_allclose(np3(events.hit_points), np3(chain.hit_points)[:5], atol=1e-5)
    np.testing.assert_allclose(np3(events.source_points)[[0, 2, 4]], o[:3], atol=1e-6)
    np.testing.assert_allclose(np3(events.source_points)[[1, 3]],
                               np3(chain.image_sources)[[0, 2]], atol=1e-5)
    strided = corridor(ad, 3, 2, options(collect_wedges=True, wedge_capacity=3,
                                         wedge_sample_stride=2)).wedge_events
    np.testing.assert_array_equal(np.array(strided.bounce_depth) >= 0, [True] * 3)


# --- Units of non-unit directions ----------------------------------------------------------


@pytest.mark.parametrize("mb", [1, 2])
def test_directions_of_any_length_give_the_same_fields(module, mb):
    # The ray reflects at (1, 0, 0), crosses the grid at distance 2.1 from there and
    # meets the wall 2.8 away: in units of a direction three times as long, the wall
    # lies 0.94 away, nearer than the crossing. tmax is given in the ray's own units.
    wall = (np.array([[3, -5, -5], [3, 5, -5], [3, 5, 5], [3, -5, 5]], np.float32),
            np.array([[0, 1, 2], [0, 2, 3]], np.int32))
    scene = build([GROUND, wall])
    g = grid(position=1.5, lo0=-5, hi0=5, lo1=-5, hi1=5, res0=7, res1=7)
    u = unit([1.0, 0.05, -1.0])
    tx = [[0.0, 0.0, 1.0]]
    results = [scene.accumulate_reflections(
        make_ray(tx, [u * scale], [tmax], module=module), v3(tx, module), g,
        material(module, 4.0, count=4), mb, options(wavelength=0.5)) for scale, tmax in
        [(1.0, 1.5), (3.0, 0.5)]]
    assert count(results[0]) == count(results[1]) == 1
    np.testing.assert_allclose(fields(results[1]), fields(results[0]), rtol=1e-4, atol=1e-9)
    short = scene.accumulate_reflections(make_ray(tx, [u * 3], [0.45], module=module),
                                         v3(tx, module), g, material(module, 4.0, count=4), mb)
    assert count(short) == 0


# --- Records, dispatch, empty batches, refusals --------------------------------------------


def test_record_defaults_and_fields():
    g = mivo.AccumGrid()
    assert (g.axis, g.position, g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max,
            g.resolution0, g.resolution1) == (2, 0, 0, 0, 0, 0, 0, 0)
    o = mivo.AccumOptions()
    assert (o.wavelength, o.k, o.solid_angle_per_ray, o.cell_area, o.seed, o.rr_depth,
            o.rr_prob, o.stop_threshold, o.collect_wedges, o.collect_wedge_prefixes,
            o.wedge_capacity, o.wedge_sample_stride) == (1, 0, 1, 1, 0, 0, 1, 0, False, False,
                                                         0, 1)
    for cls, module in [(mivo.Material, jit), (mivo.MaterialAD, ad)]:
        m = cls()
        assert [type(getattr(m, f)) for f in ("eta_r", "sigma", "gain", "mu_r", "valid")] == \
            [module.Float] * 4 + [module.Bool]
        assert [getattr(m, f)[0] for f in ("eta_r", "sigma", "gain", "mu_r", "valid")] == \
            [1, 0, 1, 1, False]
    with pytest.raises(TypeError):
        o.collect_wedges = 1
    with pytest.raises(TypeError):
        g.axis = 2.5
    for cls in (mivo.WedgeEvents, mivo.WedgeEventsAD, mivo.AccumResult, mivo.AccumResultAD):
        with pytest.raises(TypeError, match=f"{cls.__name__}: no constructor defined!"):
            cls()


def test_dispatch_by_the_ray_record():
    scene = build([GROUND])
    g = grid()
    native = scene.accumulate_reflections(make_ray([[0, 0, 1]], [[1, 0, -1]]), [0, 0, 1], g,
                                          material(jit, 4.0, count=2), 1)
    assert type(native) is mivo.AccumResult and type(native.wedge_events) is mivo.WedgeEvents
    assert type(native.reflection_field_x) is jit.Complex2f
    # The detached default polarisation converts to the differentiable flavour.
    diff = scene.accumulate_reflections(make_ray([[0, 0, 1]], [[1, 0, -1]], module=ad),
                                        ad.Array3f(0, 0, 1), g, material(ad, 4.0, count=2), 1)
    assert type(diff) is mivo.AccumResultAD and type(diff.wedge_events) is mivo.WedgeEventsAD
    assert type(diff.reflection_power) is ad.Float and type(diff.reflection_count) is ad.Int
    with pytest.raises(RuntimeError):
        scene.accumulate_reflections(make_ray([[0, 0, 1]], [[1, 0, -1]], module=ad),
                                     ad.Array3f(0, 0, 1), g, material(jit, 4.0, count=2), 1)
    with pytest.raises(TypeError):
        scene.accumulate_reflections([0, 0, 1], ad.Array3f(0, 0, 1), g,
                                     material(jit, 4.0, count=2), 1)


def test_wedge_events_are_a_view_that_keeps_its_result():
    scene = build([GROUND])
    result = scene.accumulate_reflections(
        make_ray([[0, 0, 1]], [[1, 0, -1]]), v3([[0, 0, 1]]), grid(),
        material(jit, 4.0, count=2), 1, options(collect_wedges=True, wedge_capacity=0))
    events = result.wedge_events
    assert result.wedge_events is events
    del result
    gc.collect()
    # Capacity 0 stores nothing (the attempt is counted), and every event member keeps
    # one default entry.
    assert events.capacity == 0 and np.array(events.count).tolist() == [1]
    assert np.array(events.ray_index).tolist() == [-1] and np.array(events.prim_id).tolist() == [-1]
    assert np3(events.hit_points).tolist() == [[0, 0, 0]]


def test_empty_and_untraceable_batches(module):
    scene = build([GROUND])
    g = grid(res0=3, res1=2)
    empty = mivo.Ray(jit.Array3f(), jit.Array3f()) if module is jit else \
        mivo.RayAD(ad.Array3f(), ad.Array3f())
    # An empty batch examines no material.
    result = scene.accumulate_reflections(empty, v3([[0, 0, 1]], module), g,
                                          material(module, [], [], [], [], []), 2,
                                          options(wedge_capacity=3))
    assert (result.ray_count, result.max_bounces, result.grid_cell_count) == (0, 2, 6)
    assert power(result).tolist() == [0] * 6 and count(result) == 0
    assert np.array(result.wedge_events.bounce_depth).tolist() == [-1] * 3
    # Inactive rays, a non-finite origin, a zero direction and a finite tmax <= 0.
    o = [[0, 0, 1], [np.inf, 0, 1], [0, 0, 1], [0, 0, 1]]
    d = [[1, 0, -1], [1, 0, -1], [0, 0, 0], [1, 0, -1]]
    rays = make_ray(o, d, [np.inf, np.inf, np.inf, -1.0], module=module)
    for active in [module.Bool([False, True, True, True]), False]:
        result = scene.accumulate_reflections(rays, v3(o[:1], module), g,
                                              material(module, 4.0, count=2), 1, options(),
                                              active)
        assert result.ray_count == 4 and count(result) == 0 and not np.any(power(result))


def test_audit_stage_of_the_native_flavour():
    scene = build([GROUND])
    args = (v3([[0, 0, 1]]), grid(), material(jit, 4.0, count=2), 1)
    mivo.native_launch_audit_clear()
    scene.accumulate_reflections(make_ray([[0, 0, 1]], [[1, 0, -1]]), *args)
    assert mivo.native_launch_audit()["accumulate_reflections"]["optix_launch"] == 1
    mivo.native_launch_audit_clear()
    result = scene.accumulate_reflections(make_ray([[0, 0, 1]], [[1, 0, -1]], module=ad),
                                          ad.Array3f(0, 0, 1), grid(),
                                          material(ad, 4.0, count=2), 2)
    dr.eval(result.reflection_power)
    audit = mivo.native_launch_audit()
    assert audit["accumulate_reflections"]["optix_launch"] == 0
    assert audit["trace_reflections"]["optix_launch"] == 1


PREFIX = "Scene::accumulate_reflections(): "


def refusal_cases():
    def grid_with(**kw):
        g = grid()
        for name, value in kw.items():
            setattr(g, name, value)
        return g

    big = 1 << 16
    both = [
        ("max_bounces must be positive.", dict(mb=0)),
        ("grid.axis must be 0, 1, or 2.", dict(grid=grid_with(axis=-1))),
        ("grid.axis must be 0, 1, or 2.", dict(grid=grid_with(axis=3))),
        ("grid resolution must be positive.", dict(grid=mivo.AccumGrid())),
        ("grid bounds must be ordered.", dict(grid=grid_with(coord1_max=-5))),
        ("grid bounds must be ordered.", dict(grid=grid_with(coord0_min=np.nan))),
        ("wavelength must be positive.", dict(options=options(wavelength=0))),
        ("wavelength must be positive.", dict(options=options(wavelength=np.nan))),
        ("cell_area must be positive.", dict(options=options(cell_area=0))),
        ("solid_angle_per_ray must be non-negative.",
         dict(options=options(solid_angle_per_ray=-1))),
        ("wedge_capacity must be non-negative.", dict(options=options(wedge_capacity=-1))),
        ("wedge_sample_stride must be >= 1.", dict(options=options(wedge_sample_stride=0))),
        ("grid cell count exceeds int range.", dict(grid=grid_with(resolution0=big,
                                                                   resolution1=big))),
        ("material payload must not be empty.", dict(material=([], [], [], [], []))),
        ("material payload fields must have matching widths.",
         dict(material=([4, 4], [0], [1, 1], [1, 1], [True, True]))),
        ("tx_position width must be 1 or match ray count.", dict(tx=[[0, 0, 1]] * 2)),
        ("tx_position width must be 1 or match ray count.", dict(tx=np.zeros((0, 3)))),
        ("tx_polarization width must be 1 or match ray count.", dict(pol=[[1, 0, 0]] * 2)),
    ]
    native = [
        ("ray fields must have matching widths.", dict(tmax=[5.0])),
        ("material payload must provide one entry per global primitive.",
         dict(material=([4], [0], [1], [1], [True]))),
    ]
    diff = [("ray count * max_bounces exceeds the 32-bit slot range.",
             dict(rays=1 << 16, mb=1 << 15))]
    return ([pytest.param(m, s, c, id=f"{m.__name__}-{s[:24]}") for m in (jit, ad)
             for s, c in both]
            + [pytest.param(jit, s, c, id=f"native-{s[:24]}") for s, c in native]
            + [pytest.param(ad, s, c, id=f"ad-{s[:24]}") for s, c in diff])


@pytest.mark.parametrize("module,sentence,case", refusal_cases())
def test_refusals(module, sentence, case):
    scene = build([GROUND])
    n = case.get("rays", 3)
    o = np.tile([0.0, 0.0, 1.0], (n, 1))
    rays = make_ray(o, np.tile([1.0, 0.0, -1.0], (n, 1)), case.get("tmax"), module=module)
    eta, sigma, gain, mu, valid = case.get("material", (4.0,) * 1 + (0.0, 1.0, 1.0, True))
    m = material(module, eta, sigma, gain, mu, valid) if "material" in case else \
        material(module, 4.0, count=2)
    with pytest.raises(RuntimeError, match="^" + re.escape(PREFIX + sentence) + "$"):
        scene.accumulate_reflections(rays, v3(case.get("tx", [[0, 0, 1]]), module),
                                     case.get("grid", grid()), m, case.get("mb", 1),
                                     case.get("options", options()), True,
                                     v3(case.get("pol", [[1, 0, 0]]), module))


def test_scene_state_refusals(module):
    args = lambda: (make_ray([[0, 0, 1]], [[1, 0, -1]], module=module), v3([[0, 0, 1]], module),
                    grid(), material(module, 4.0, count=2), 1)
    scene = mivo.Scene()
    scene.add_mesh(mivo.Mesh(v3(GROUND[0]), i3(GROUND[1])), dynamic=True)
    with pytest.raises(RuntimeError, match=re.escape(PREFIX + "scene is not built.")):
        scene.accumulate_reflections(*args())
    scene.build()
    scene.update_mesh_vertices(0, v3(GROUND[0], ad))
    with pytest.raises(RuntimeError, match=re.escape(
            PREFIX + "scene has pending updates. Call Scene::sync() first.")):
        scene.accumulate_reflections(*args())
    # The scene checks come before every other one.
    with pytest.raises(RuntimeError, match="pending updates"):
        scene.accumulate_reflections(*args()[:4], 0)


# --- Lazy results --------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["sync", "rebuild", "delete", "backward"])
def test_lazy_results_outlive_scene_changes(case, module):
    # Run in a child process: a result that read freed memory could crash it.
    code = f"""
        import gc
        import drjit as dr, drjit.llvm as jit, drjit.llvm.ad as ad, numpy as np
        import mivo
        from geometry_util import i3, v3
        from test_reflection_accumulation import (GROUND, CEILING, build, corridor_rays,
                                                  grid, material, options, power)

        import {module.__name__} as module
        o, d = corridor_rays(50)
        def run(scene, tx):
            return scene.accumulate_reflections(
                mivo.Ray(v3(o), v3(d)) if module is jit else mivo.RayAD(v3(o, ad), v3(d, ad)),
                tx, grid(position=2.0, lo0=-8, hi0=8, lo1=-8, hi1=8, res0=4, res1=4),
                material(module, 4.0, count=4), 2, options(wavelength=0.5))
        scene = mivo.Scene()
        scene.add_mesh(mivo.Mesh(v3(GROUND[0], ad), i3(GROUND[1])), dynamic=True)
        scene.add_mesh(mivo.Mesh(v3(CEILING[0]), i3(CEILING[1])))
        scene.build()
        tx = v3(o[:1], module)
        if module is ad:
            dr.enable_grad(tx)
        r = run(scene, tx)
        reference_scene = build([GROUND, CEILING])
        reference = power(run(reference_scene, v3(o[:1])))
        case = "{case}"
        if case == "sync":
            scene.update_mesh_vertices(0, v3(GROUND[0] + [0, 0, 0.5], ad))
            scene.sync()
        elif case == "rebuild":
            scene.add_mesh(mivo.Mesh(v3(GROUND[0] + [0, 0, 1.0]), i3(GROUND[1])))
            scene.build()
        elif case == "delete":
            del scene
            gc.collect()
        loss = dr.sum(dr.real(r.reflection_field_x))
        if module is ad:
            if case == "backward":
                dr.backward(loss, dr.ADFlag.ClearNone)
                dr.backward(loss, dr.ADFlag.ClearNone)
            else:
                dr.backward(loss)
            assert np.all(np.isfinite(np.array(dr.grad(tx))))
        assert np.allclose(power(r), reference, rtol=1e-5)
        print("ok")
    """
    result = run_python(code)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr
