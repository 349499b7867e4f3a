"""Reflected fields on a receiver grid: Fresnel closed forms for single reflections,
agreement of the native and differentiable flavours, power conservation on a perfect
conductor, gradients against central differences, Russian roulette, units of non-unit
directions, reflection events, records, dispatch, refusals and lifetimes."""
import gc
import re

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import central_difference, i3, make_ray, np3, random_soup, run_python, v3

MODULES = [pytest.param(jit, id="native"), pytest.param(ad, id="ad")]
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
    o = mivo.AccumOptions()
    for name, value in kwargs.items():
        setattr(o, name, value)
    return o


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
    plane (axis 2), or None."""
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


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("name", MATERIALS)
@pytest.mark.parametrize("polarization", ["te", "tm"])
def test_single_reflection_matches_the_fresnel_closed_form(module, name, polarization):
    eta, sigma, mu, gain = MATERIALS[name]
    scene = build([GROUND])
    tx, d = np.array([0.0, 0.0, 1.0]), unit([1.3, 0.4, -1.0])
    n = np.array([0.0, 0.0, 1.0])
    s = unit(np.cross(n, d))
    pol = s if polarization == "te" else np.cross(s, d)
    g, opts = grid(), options(wavelength=0.3, solid_angle_per_ray=1e-3, cell_area=0.25)
    result = scene.accumulate_reflections(
        make_ray([tx], [d], module=module), v3([tx], module), g,
        material(module, eta, sigma, gain, mu, count=2), 1, opts, True, v3([pol], module))

    e, d_out = reflect(pol, d, n, lambda cos: fresnel(eta, sigma, mu, gain, cos, 0.3))
    hit = tx + d / -d[2]
    cell, expected = deposit(e, hit, d_out, tx * [1, 1, -1], g, opts, CROSSING_FLOOR[module])
    got = fields(result)
    assert count(result) == 1 and np.count_nonzero(power(result)) == 1
    np.testing.assert_allclose(got[cell], expected, rtol=2e-5, atol=1e-9)
    assert np.isclose(power(result)[cell], np.sum(np.abs(expected) ** 2), rtol=5e-5)


@pytest.mark.parametrize("module", MODULES)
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


@pytest.mark.parametrize("module", MODULES)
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
