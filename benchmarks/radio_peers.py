"""Radio maps of mivo and Sionna RT side by side, in one process.

mivo's `Scene.accumulate_reflections` and Sionna RT's `RadioMapSolver` compute the
reflected radio map of the same room of triangles: the same transmitter, ray count and
directions (Sionna's Fibonacci lattice mapped onto the sphere), frequency, receiver grid
(cell size and placement), reflection depth and thread count. Sionna runs its CPU
variant `llvm_ad_mono_polarized` with line of sight, diffuse reflection and refraction
off; its materials are slabs 10 m thick with a conductivity of at least 0.1 S/m, which
reflect like mivo's half-space Fresnel coefficients. After a warm-up both are timed in
alternation (every result evaluated). Prints the times, `radio_map_vs_sionna` (Sionna
time / mivo time, best runs) and the median per-cell difference in dB over the cells
where both maps have energy.

Sionna RT is a benchmark-only peer; run this with the interpreter of a venv that has it
beside the set-up (see the README):

    PYTHONPATH=build/dev venv-sionna/bin/python benchmarks/radio_peers.py --threads 4
"""
import argparse
import os
import tempfile
import time

import drjit as dr
import mitsuba as mi

mi.set_variant("llvm_ad_mono_polarized")

import drjit.llvm as jit  # noqa: E402
import numpy as np  # noqa: E402
import sionna.rt as rt  # noqa: E402
from sionna.rt.utils import fibonacci_lattice  # noqa: E402

import mivo  # noqa: E402

WIDTH, DEPTH, HEIGHT = 10.0, 8.0, 3.0
TX = (2.0, 2.5, 2.2)
GRID_Z = 1.2
CELL = 0.1
C0 = 299792458.0
# name: (relative permittivity, conductivity S/m); slabs of SLAB_THICKNESS metres.
MATERIALS = {"concrete": (5.3, 0.12), "glass": (6.3, 0.1), "wood": (2.0, 0.1)}
SLAB_THICKNESS = 10.0
SURFACES = [  # name, corner, two edge vectors (the normal is their cross product), material
    ("floor", (0, 0, 0), (WIDTH, 0, 0), (0, DEPTH, 0), "concrete"),
    ("ceiling", (0, 0, HEIGHT), (0, DEPTH, 0), (WIDTH, 0, 0), "concrete"),
    ("west", (0, 0, 0), (0, 0, HEIGHT), (0, DEPTH, 0), "concrete"),
    ("east", (WIDTH, 0, 0), (0, DEPTH, 0), (0, 0, HEIGHT), "glass"),
    ("south", (0, 0, 0), (WIDTH, 0, 0), (0, 0, HEIGHT), "concrete"),
    ("north", (0, DEPTH, 0), (0, 0, HEIGHT), (WIDTH, 0, 0), "concrete"),
    ("partition", (6.0, 0, 0), (0, 5.0, 0), (0, 0, HEIGHT), "wood"),
]


def tessellated_quad(corner, u, v, n):
    """The quad corner + [0, 1] u + [0, 1] v as an n x n grid of cells, two
    triangles each: vertices (float32) and faces."""
    s = np.linspace(0.0, 1.0, n + 1)
    a, b = np.meshgrid(s, s, indexing="ij")
    vertices = (np.asarray(corner, np.float64) + a.reshape(-1, 1) * np.asarray(u, np.float64)
                + b.reshape(-1, 1) * np.asarray(v, np.float64)).astype(np.float32)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    p = (i * (n + 1) + j).ravel()
    faces = np.concatenate([np.stack([p, p + n + 1, p + n + 2], 1),
                            np.stack([p, p + n + 2, p + 1], 1)]).astype(np.int32)
    return vertices, faces


def room(n):
    """Per surface: name, vertices, faces, material name."""
    return [(name, *tessellated_quad(c, u, v, n), m) for name, c, u, v, m in SURFACES]


def write_sionna_scene(surfaces, folder):
    """The room as a Mitsuba scene file with one OBJ per surface; returns its path."""
    shapes, bsdfs = [], []
    for name, (eta, sigma) in MATERIALS.items():
        bsdfs.append(f'<bsdf type="radio-material" id="slab-{name}">'
                     f'<float name="relative_permittivity" value="{eta}"/>'
                     f'<float name="conductivity" value="{sigma}"/>'
                     f'<float name="thickness" value="{SLAB_THICKNESS}"/></bsdf>')
    for name, vertices, faces, material in surfaces:
        path = os.path.join(folder, f"{name}.obj")
        with open(path, "w") as f:
            f.writelines(f"v {x!r} {y!r} {z!r}\n" for x, y, z in vertices.tolist())
            f.writelines(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in faces.tolist())
        shapes.append(f'<shape type="obj" id="{name}"><string name="filename" value="{path}"/>'
                      f'<ref id="slab-{material}" name="bsdf"/></shape>')
    xml = os.path.join(folder, "room.xml")
    with open(xml, "w") as f:
        f.write('<scene version="2.1.0">' + "".join(bsdfs + shapes) + "</scene>")
    return xml


def mivo_scene(surfaces):
    scene = mivo.Scene()
    for _, vertices, faces, _ in surfaces:
        scene.add_mesh(mivo.Mesh(jit.Array3f(vertices.T), jit.Array3i(faces.T)))
    scene.build()
    return scene


def mivo_material(surfaces):
    """One entry per global triangle, in the order of the meshes."""
    names = [m for _, _, faces, m in surfaces for _ in range(len(faces))]
    eta = np.array([MATERIALS[m][0] for m in names], np.float32)
    sigma = np.array([MATERIALS[m][1] for m in names], np.float32)
    m = mivo.Material()
    m.eta_r, m.sigma = jit.Float(eta), jit.Float(sigma)
    m.gain, m.mu_r = jit.Float(np.ones_like(eta)), jit.Float(np.ones_like(eta))
    m.valid = jit.Bool(np.ones(len(eta), bool))
    return m


def sionna_directions(rays):
    """The directions Sionna's solver shoots from a transmitter."""
    d = mi.warp.square_to_uniform_sphere(fibonacci_lattice(rays))
    return np.stack([np.array(d.x), np.array(d.y), np.array(d.z)], 1).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rays", type=int, default=1_000_000)
    parser.add_argument("--depth", type=int, default=3)
    parser.add_argument("--frequency", type=float, default=3.5e9)
    parser.add_argument("--tessellation", type=int, default=20,
                        help="cells per side of each surface (two triangles each)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    dr.set_thread_count(args.threads)

    surfaces = room(args.tessellation)
    triangles = sum(len(f) for _, _, f, _ in surfaces)
    nx, ny = int(round(WIDTH / CELL)), int(round(DEPTH / CELL))
    wavelength = C0 / args.frequency
    print(f"room: {triangles} triangles, {args.rays} rays, depth {args.depth}, "
          f"{args.frequency / 1e9:g} GHz, {nx} x {ny} cells of {CELL} m at z = {GRID_Z} m, "
          f"{args.threads} threads")

    # mivo: rays along Sionna's directions from the transmitter.
    scene = mivo_scene(surfaces)
    material = mivo_material(surfaces)
    d = sionna_directions(args.rays)
    o = np.tile(np.array(TX, np.float32), (args.rays, 1))
    ray = mivo.Ray(jit.Array3f(o.T), jit.Array3f(d.T))
    grid = mivo.AccumGrid()
    grid.axis, grid.position = 2, GRID_Z
    grid.coord0_min, grid.coord0_max, grid.coord1_min, grid.coord1_max = 0.0, WIDTH, 0.0, DEPTH
    grid.resolution0, grid.resolution1 = nx, ny
    options = mivo.AccumOptions()
    options.wavelength = wavelength
    options.solid_angle_per_ray = 4 * np.pi / args.rays
    options.cell_area = CELL * CELL
    polarization = jit.Array3f(0, 0, 1)
    tx = jit.Array3f(*TX)

    def run_mivo():
        result = scene.accumulate_reflections(ray, tx, grid, material, args.depth, options,
                                              True, polarization)
        dr.eval(result.reflection_power)
        dr.sync_thread()
        return result.reflection_power

    # Sionna RT: the same triangles and materials, read from a temporary scene file.
    with tempfile.TemporaryDirectory() as folder:
        peer = rt.load_scene(write_sionna_scene(surfaces, folder), merge_shapes=False)
    peer.frequency = args.frequency
    peer.tx_array = rt.PlanarArray(num_rows=1, num_cols=1, pattern="iso", polarization="V")
    peer.rx_array = rt.PlanarArray(num_rows=1, num_cols=1, pattern="iso", polarization="V")
    peer.add(rt.Transmitter("tx", position=mi.Point3f(*TX)))
    solver = rt.RadioMapSolver()

    def run_sionna():
        rm = solver(peer, center=mi.Point3f(WIDTH / 2, DEPTH / 2, GRID_Z),
                    orientation=mi.Point3f(0, 0, 0), size=mi.Point2f(WIDTH, DEPTH),
                    cell_size=mi.Point2f(CELL, CELL), samples_per_tx=args.rays,
                    max_depth=args.depth, los=False, specular_reflection=True,
                    diffuse_reflection=False, refraction=False, diffraction=False)
        dr.eval(rm.path_gain)
        dr.sync_thread()
        return rm.path_gain

    ours, theirs = run_mivo(), run_sionna()  # warm-up (kernel compilation)
    times = {"mivo": [], "sionna": []}
    for _ in range(args.repeats):
        for name, run in (("mivo", run_mivo), ("sionna", run_sionna)):
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)

    ours = np.array(ours, np.float64).reshape(ny, nx)
    theirs = np.array(theirs, np.float64).reshape(ny, nx)
    both = (ours > 0) & (theirs > 0)
    db = 10 * np.log10(ours[both] / theirs[both])
    print(f"cells with energy: mivo {int((ours > 0).sum())}, Sionna {int((theirs > 0).sum())}, "
          f"both {int(both.sum())}")
    print(f"per-cell difference (mivo - Sionna): median {np.median(db):+.4f} dB, median "
          f"|.| {np.median(np.abs(db)):.4f} dB, 95th percentile |.| "
          f"{np.percentile(np.abs(db), 95):.4f} dB")
    for name in times:
        t = np.array(times[name])
        print(f"{name:7s}: best {t.min() * 1e3:8.1f} ms, median {np.median(t) * 1e3:8.1f} ms "
              f"({args.rays / t.min() * 1e-6:.3f} Mrays/s)")
    print(f"radio_map_db_median: {np.median(np.abs(db)):.4f}")
    print(f"radio_map_vs_sionna: {min(times['sionna']) / min(times['mivo']):.3f}")


if __name__ == "__main__":
    main()
