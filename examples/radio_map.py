"""A radio map of reflected power in a small room, and its gradient.

A transmitter at 2.4 GHz sends rays in every direction; they reflect off the floor,
the ceiling, the walls and a partition with the Fresnel coefficients of each surface's
material, and deposit their field on a receiver grid 1.2 m above the floor. The map of
reflected power is saved as a PNG image with a colour bar. Then the differentiable
flavour gives the gradient of the power received in one cell with respect to the
permittivity of the east wall, printed beside its central finite-difference estimate.

Usage: python examples/radio_map.py [output.png]
"""
import sys

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import mivo

WIDTH, DEPTH, HEIGHT = 10.0, 8.0, 3.0
FREQUENCY = 2.4e9
WAVELENGTH = 299792458.0 / FREQUENCY
TX = (2.0, 2.5, 2.2)
RAYS = 400_000
BOUNCES = 3


def quad(corner, u, v):
    c, u, v = (np.asarray(x, np.float32) for x in (corner, u, v))
    return np.array([c, c + u, c + u + v, c + v], np.float32)


# Each surface is one quad (two triangles): global triangles 2k and 2k + 1 belong to
# surface k. Materials: (name, relative permittivity, conductivity in S/m).
CONCRETE, GLASS, WOOD = ("concrete", 5.3, 0.06), ("glass", 6.3, 0.004), ("wood", 2.0, 0.012)
SURFACES = [
    ("floor", quad((0, 0, 0), (WIDTH, 0, 0), (0, DEPTH, 0)), CONCRETE),
    ("ceiling", quad((0, 0, HEIGHT), (0, DEPTH, 0), (WIDTH, 0, 0)), CONCRETE),
    ("west wall", quad((0, 0, 0), (0, 0, HEIGHT), (0, DEPTH, 0)), CONCRETE),
    ("east wall", quad((WIDTH, 0, 0), (0, DEPTH, 0), (0, 0, HEIGHT)), GLASS),
    ("south wall", quad((0, 0, 0), (WIDTH, 0, 0), (0, 0, HEIGHT)), CONCRETE),
    ("north wall", quad((0, DEPTH, 0), (0, 0, HEIGHT), (WIDTH, 0, 0)), CONCRETE),
    ("partition", quad((6.0, 0, 0), (0, 5.0, 0), (0, 0, HEIGHT)), WOOD),
]
EAST_WALL = 3


def build_scene():
    scene = mivo.Scene()
    faces = jit.Array3i(np.array([[0, 1, 2], [0, 2, 3]], np.int32).T)
    for _, vertices, _ in SURFACES:
        scene.add_mesh(mivo.Mesh(jit.Array3f(vertices.T), faces))
    scene.build()
    return scene


def material(module, east_wall_eta=None):
    """The material record of the room; the east wall's permittivity may be a
    differentiable value."""
    eta = np.repeat([m[1] for _, _, m in SURFACES], 2).astype(np.float32)
    sigma = np.repeat([m[2] for _, _, m in SURFACES], 2).astype(np.float32)
    m = mivo.Material() if module is jit else mivo.MaterialAD()
    m.eta_r, m.sigma = module.Float(eta), module.Float(sigma)
    if east_wall_eta is not None:
        index = dr.arange(module.UInt32, len(eta)) // 2
        m.eta_r = dr.select(index == EAST_WALL, east_wall_eta, m.eta_r)
    m.gain = module.Float(np.ones_like(eta))
    m.mu_r = module.Float(np.ones_like(eta))
    m.valid = module.Bool(np.ones(len(eta), bool))
    return m


def fibonacci_directions(n):
    """n directions spread evenly over the sphere."""
    k = np.arange(n) + 0.5
    z = 1 - 2 * k / n
    phi = np.pi * (1 + 5**0.5) * k
    r = np.sqrt(1 - z * z)
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1).astype(np.float32)


def grid():
    g = mivo.AccumGrid()
    g.axis, g.position = 2, 1.2
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = 0.0, WIDTH, 0.0, DEPTH
    g.resolution0, g.resolution1 = 100, 80
    return g


def options():
    o = mivo.AccumOptions()
    o.wavelength = WAVELENGTH
    o.solid_angle_per_ray = 4 * np.pi / RAYS
    o.cell_area = (WIDTH / 100) * (DEPTH / 80)
    return o


def accumulate(scene, module, mat):
    d = fibonacci_directions(RAYS)
    o = np.tile(np.array(TX, np.float32), (RAYS, 1))
    ray = (mivo.Ray if module is jit else mivo.RayAD)(module.Array3f(o.T), module.Array3f(d.T))
    return scene.accumulate_reflections(ray, module.Array3f(*TX), grid(), mat, BOUNCES,
                                        options(), True, module.Array3f(0, 0, 1))


def save_map(power, cell, path):
    p = np.array(power, np.float64).reshape(80, 100)
    db = 10 * np.log10(np.maximum(p, 1e-30))
    floor = np.percentile(db[p > 0], 1)
    fig, ax = plt.subplots(figsize=(8, 6))
    image = ax.imshow(np.maximum(db, floor), origin="lower", extent=(0, WIDTH, 0, DEPTH),
                      cmap="viridis")
    fig.colorbar(image, ax=ax, label="reflected power: path gain (dB)")
    ax.plot([6, 6], [0, 5], color="white", linewidth=3, label="partition (wood)")
    ax.plot(*TX[:2], marker="*", color="red", markersize=14, linestyle="",
            label="transmitter")
    cx, cy = (cell % 100 + 0.5) * WIDTH / 100, (cell // 100 + 0.5) * DEPTH / 80
    ax.plot(cx, cy, marker="s", markerfacecolor="none", color="white", markersize=10,
            linestyle="", label="cell of the gradient")
    ax.set_xlabel("x (m)  [east wall (glass) at x = 10 m]")
    ax.set_ylabel("y (m)")
    ax.set_title(f"Reflected power at 1.2 m, {FREQUENCY / 1e9:.1f} GHz, up to {BOUNCES} "
                 f"reflections")
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "radio_map.png"
    scene = build_scene()
    result = accumulate(scene, jit, material(jit))
    power = np.array(result.reflection_power)
    print(f"{result.ray_count} rays, {int(result.reflection_count[0])} deposits on "
          f"{result.grid_cell_count} cells")

    # A cell in the partition's shadow, 1 m from the east wall.
    cell = int(np.floor(2.0 / (DEPTH / 80))) * 100 + int(np.floor(9.0 / (WIDTH / 100)))
    save_map(power, cell, path)
    print(f"saved {path}")

    eta0 = SURFACES[EAST_WALL][2][1]
    eta = ad.Float(eta0)
    dr.enable_grad(eta)
    received = dr.gather(ad.Float, accumulate(scene, ad, material(ad, eta)).reflection_power,
                         cell)
    dr.backward(received)
    gradient = dr.grad(eta)[0]

    step = 0.05
    above, below = (dr.gather(ad.Float, accumulate(scene, ad, material(ad, ad.Float(e)))
                              .reflection_power, cell)[0] for e in (eta0 + step, eta0 - step))
    print(f"power in cell {cell}: {received[0]:.4e}")
    print(f"d power / d eta_r (east wall): {gradient:.4e} (gradient), "
          f"{(above - below) / (2 * step):.4e} (central difference)")


if __name__ == "__main__":
    main()
