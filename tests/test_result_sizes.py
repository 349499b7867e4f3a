"""Counts whose results this machine cannot hold: each query refuses them before allocating,
with the method, the argument and the size in its message, and the scene answers as before
afterwards. Every case runs in its own child process, whose address space is capped a few
half a gigabyte above what it holds once set up: an allocation that slipped past a refusal fails
there instead of taking the machine's memory. A result the machine holds but the process's
address-space limit leaves no room for is refused too, naming that limit."""
import os
import re
import textwrap

import pytest

from geometry_util import start_python

GB = 1e9
PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
INT_MAX = 2**31 - 1

PRELUDE = """
import resource
import numpy as np, drjit as dr, drjit.llvm as jit, drjit.llvm.ad as ad, mivo
import surfel_reference as ref
from geometry_util import CUBE, assert_ulps, i3, v3

scene = mivo.Scene()
scene.add_mesh(mivo.Mesh(v3(CUBE[0]), i3(CUBE[1])))
scene.build()
down = mivo.Ray(v3([[0.25, 0.5, 3.0]]), v3([[0.0, 0.0, -1.0]]))

def wide_rays(n, module=jit):
    # n rays above the cube's top face, as literals that take no memory.
    o = module.Array3f(dr.full(module.Float, 0.25, n), 0.5, 3.0)
    return (mivo.Ray if module is jit else mivo.RayAD)(o, module.Array3f(0, 0, -1))

def grid(record, res0=4, res1=4):
    # An AccumGrid or DfrGrid over the cube, in the plane z = 2.
    g = record()
    g.axis, g.position = 2, 2.0
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -1.0, 2.0, -1.0, 2.0
    g.resolution0, g.resolution1 = res0, res1
    return g

def accum_grid(*resolution):
    return grid(mivo.AccumGrid, *resolution)

def dfr_grid(*resolution):
    return grid(mivo.DfrGrid, *resolution)

def accum_material(module=jit):
    m = mivo.Material() if module is jit else mivo.MaterialAD()
    m.eta_r, m.sigma = dr.full(module.Float, 4.0, 12), dr.zeros(module.Float, 12)
    m.mu_r, m.gain = dr.full(module.Float, 1.0, 12), dr.full(module.Float, 1.0, 12)
    m.valid = dr.full(module.Bool, True, 12)
    return m

def accum_options(**fields):
    o = mivo.AccumOptions()
    o.solid_angle_per_ray, o.cell_area = 1.0, 1.0
    for name, value in fields.items():
        setattr(o, name, value)
    return o

def accumulate(module=jit, grid=None, **fields):
    return scene.accumulate_reflections(wide_rays(1, module), module.Array3f(0.25, 0.5, 3.0),
                                        grid or accum_grid(), accum_material(module), 1,
                                        accum_options(**fields))

def dfr_states(module=jit):
    # The cube's edge along x at y = 0, z = 1, lit from above.
    s = mivo.DfrStates() if module is jit else mivo.DfrStatesAD()
    s.count, s.edge_index = 1, jit.Int(0)
    s.edge_pos, s.edge_dir = module.Array3f(0, 0, 1), module.Array3f(1, 0, 0)
    s.edge_t_min, s.edge_t_max = module.Float(0.0), module.Float(1.0)
    s.n0, s.n1 = module.Array3f(0, 0, 1), module.Array3f(0, -1, 0)
    s.prim0, s.prim1 = jit.Int(2), jit.Int(4)
    s.exterior_angle, s.src_power = module.Float(4.71), module.Float(1.0)
    s.src, s.wi = module.Array3f(0.5, -1, 3), module.Array3f(0, 0.44, -0.9)
    return s

def dfr_material(module=jit):
    m = mivo.DfrMaterial() if module is jit else mivo.DfrMaterialAD()
    m.eta_r, m.sigma, m.mu_r = module.Float([2.0] * 12), module.Float([0.0] * 12), \\
        module.Float([1.0] * 12)
    m.gain, m.valid = module.Float([1.0] * 12), jit.Bool([True] * 12)
    return m

def dfr_options(**fields):
    o = mivo.DfrOptions()
    o.direct_samples, o.strategy_mask = 8, mivo.MIVO_DFR_DIRECT
    for name, value in fields.items():
        setattr(o, name, value)
    return o

CLOUD = ref.Cloud([[0, 0, 2]], [[0.5, 0, 0]], [[0, 0.5, 0]], [0.8], [1.0])
AXIS = ([[0, 0, 0]], [[0, 0, 1]])

def surfel_scene(**options):
    s = mivo.SurfelScene(CLOUD.cloud(jit), ref.trace_options(**options))
    s.build()
    return s

def composites_like_reference(result):
    expected = ref.composite(ref.Hits(*AXIS, np.inf, CLOUD))["alpha"]
    assert np.allclose(np.array(result.alpha), expected, atol=1e-6)

def still_answers():
    # The cube's top face is 2 below the ray's origin.
    assert_ulps(np.array(scene.intersect(down).t), [2.0])
    assert np.array(scene.trace_reflections(down, 3, symbolic=False).bounce_count).tolist() == [1]

def refusal(call):
    try:
        call()
    except RuntimeError as e:
        return str(e)
    raise AssertionError("accepted")

still_answers()
statm = open("/proc/self/statm").read().split()
held = int(statm[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + (512 << 20), resource.RLIM_INFINITY))
"""


def size(nbytes):
    return f"{nbytes / GB:.1f} GB"


def refused(prefix, what, nbytes):
    """The refusal's text and the bytes it names."""
    return f"{prefix}{what} would take {size(nbytes)}, more memory than this machine has.", nbytes


TRACE = "Scene::trace_reflections(): "
ACCUM = "Scene::accumulate_reflections(): "
# Bytes of a reflection chain: per slot (ray x bounce) in FULL mode, per ray, and per lazy
# bounce of the symbolic trace.
CHAIN_SLOT, CHAIN_RAY, LAZY_BOUNCE = 80, 44, 256 << 10
ACCUM_CELL, ACCUM_EVENT = 28, 76
DFR_CELL = 28
WIDE_GRID = (46341, 46340)  # just below 2^31 cells

# (query, the call in the child, the expected refusal, a check of the same query with a size
# that fits)
CASES = [
    ("trace_reflections symbolic",
     "scene.trace_reflections(down, 1_000_000)",
     refused(TRACE, "max_bounces = 1000000 (1 ray)",
             1_000_000 * (LAZY_BOUNCE + CHAIN_SLOT) + CHAIN_RAY),
     "assert np.array(scene.trace_reflections(down, 2).bounce_count).tolist() == [1]"),
    ("trace_reflections native",
     "scene.trace_reflections(wide_rays(1000), 2_000_000, symbolic=False)",
     refused(TRACE, "max_bounces = 2000000 (1000 rays)",
             1000 * (2_000_000 * CHAIN_SLOT + CHAIN_RAY)),
     "assert_ulps(np.array(scene.trace_reflections(wide_rays(3), 4, symbolic=False).t),"
     " [2.0] + [np.inf] * 3 + [2.0] + [np.inf] * 3 + [2.0] + [np.inf] * 3)"),
    ("trace_reflections native, differentiable",
     "scene.trace_reflections(wide_rays(1000, ad), 2_000_000, symbolic=False)",
     refused(TRACE, "max_bounces = 2000000 (1000 rays)",
             2 * 1000 * (2_000_000 * CHAIN_SLOT + CHAIN_RAY)),
     "assert_ulps(np.array(scene.trace_reflections(wide_rays(2, ad), 2, symbolic=False).t),"
     " [2.0, np.inf] * 2)"),
    ("accumulate_reflections wedge_capacity",
     "accumulate(wedge_capacity=2**31 - 1, collect_wedges=True)",
     refused(ACCUM, f"grid.resolution0 x grid.resolution1 = 4 x 4 and wedge_capacity = {INT_MAX}",
             16 * ACCUM_CELL + INT_MAX * ACCUM_EVENT),
     "assert accumulate(wedge_capacity=5, collect_wedges=True).wedge_events.capacity == 5"),
    ("accumulate_reflections grid, differentiable",
     f"accumulate(ad, accum_grid(*{WIDE_GRID}))",
     refused(ACCUM, "grid.resolution0 x grid.resolution1 = 46341 x 46340 and wedge_capacity = 0",
             46341 * 46340 * ACCUM_CELL + ACCUM_EVENT),
     "assert accumulate(ad, accum_grid(3, 5)).grid_cell_count == 15"),
    ("trace_refl_epc",
     "scene.trace_refl_epc(wide_rays(200_000_000), jit.Array3f(0, 0, 3), 8)",
     refused("Scene::trace_refl_epc(): ", "ray count x max_bounces = 200000000 x 8",
             200_000_000 * (8 * 40 + 81)),
     "assert scene.trace_refl_epc(wide_rays(3), jit.Array3f(0, 0, 3), 8).ray_count == 3"),
    ("nearest_edges",
     "scene.nearest_edges(dr.zeros(jit.Array3f, 2**27 - 1), 16)",
     refused("Scene::nearest_edges(point): ", "k = 16 (134217727 points)", (2**31 - 16) * 46),
     # The top face's edge along x at y = 0 is the nearest, 0.25 away in y and in z.
     "assert np.allclose(scene.nearest_edges(v3([[0.5, -0.25, 1.25]]), 1).distances,"
     " 0.125 ** 0.5)"),
    ("accum_dfr_direct grid",
     f"scene.accum_dfr_direct(dfr_states(), dfr_grid(*{WIDE_GRID}), dfr_material(), dfr_options())",
     refused("Scene::accum_dfr_direct(): ", "grid.resolution0 x grid.resolution1 = 46341 x 46340",
             46341 * 46340 * DFR_CELL),
     "assert scene.accum_dfr_direct(dfr_states(), dfr_grid(), dfr_material(), dfr_options())"
     ".grid_cell_count == 16"),
    ("accum_dfr_direct samples, differentiable",
     "scene.accum_dfr_direct(dfr_states(ad), dfr_grid(), dfr_material(ad),"
     " dfr_options(direct_samples=2**31 - 1))",
     refused("Scene::accum_dfr_direct(): ", f"sample count = {INT_MAX}", INT_MAX * 18),
     "assert scene.accum_dfr_direct(dfr_states(ad), dfr_grid(), dfr_material(ad),"
     " dfr_options()).grid_cell_count == 16"),
    ("accum_dfr_coherent_direct grid",
     "scene.accum_dfr_coherent_direct(dfr_states(), dfr_grid(*WIDE), dfr_material(),"
     " mivo.DfrCoherentOptions())".replace("WIDE", str(WIDE_GRID)),
     refused("Scene::accum_dfr_coherent_direct(): ",
             "grid.resolution0 x grid.resolution1 = 46341 x 46340", 46341 * 46340 * 64),
     "assert scene.accum_dfr_coherent_direct(dfr_states(), dfr_grid(), dfr_material(),"
     " mivo.DfrCoherentOptions()).grid_cell_count == 16"),
    ("trace_dfr_paths",
     "o = mivo.DfrPathOptions(); o.max_paths = 1\n"
     "wide = dr.zeros(jit.Array3f, 40_000)\n"
     "scene.trace_dfr_paths(wide, wide, dfr_states(), dfr_material(), o)",
     refused("Scene::trace_dfr_paths(): ",
             "transmitters x receivers x min(max_paths, states) = 40000 x 40000 x 1",
             40_000 * 40_000 * 89),
     "o = mivo.DfrPathOptions(); o.max_paths = 1\n"
     "assert scene.trace_dfr_paths(v3([[0, 0, 3]]), v3([[0, 0, 3], [1, 0, 3]]), dfr_states(),"
     " dfr_material(), o).capacity == 2"),
    ("SurfelScene.composite_alpha",
     "surfel_scene(max_candidate_hits=2**31 - 2).composite_alpha(ref.rays(*AXIS))",
     refused("SurfelOptixScene::composite_alpha(): ", f"max_candidate_hits = {INT_MAX - 1} (1 ray)",
             (INT_MAX - 1) * 16 + 34 + 4),
     "composites_like_reference(surfel_scene(max_candidate_hits=4).composite_alpha("
     "ref.rays(*AXIS)))"),
    ("SurfelScene.composite_alpha_reference",
     "surfel_scene().composite_alpha_reference(mivo.Ray(jit.Array3f(dr.zeros(jit.Float, 4 * 10**9),"
     " 0, 0), jit.Array3f(0, 0, 1)))",
     refused("SurfelScene::composite_alpha_reference(): ",
             "surfel count x ray count = 1 x 4000000000", 4 * 10**9 * 13),
     "composites_like_reference(surfel_scene().composite_alpha_reference(ref.rays(*AXIS)))"),
    ("Mesh faces",
     "mivo.Mesh(v3(CUBE[0]), dr.zeros(jit.Array3i, 2**31 - 1))",
     refused("Mesh::init(): ", f"vertex count = 8 and face count = {INT_MAX}",
             INT_MAX * 72 + 8 * 36),
     "assert mivo.Mesh(v3(CUBE[0]), dr.zeros(jit.Array3i, 4)).num_faces == 4"),
    ("Mesh vertices",
     "mivo.Mesh(dr.zeros(jit.Array3f, 2**31 - 1), i3(CUBE[1]))",
     refused("Mesh::init(): ", f"vertex count = {INT_MAX} and face count = 12",
             12 * 72 + INT_MAX * 36),
     "assert mivo.Mesh(dr.zeros(jit.Array3f, 8), i3(CUBE[1])).num_vertices == 8"),
    # Every face holds the same three vertex pairs: each pair gives k (k - 1) / 2 edges.
    ("Mesh edges of shared vertex pairs",
     "mivo.Mesh(v3(CUBE[0]), i3(np.tile([[0, 1, 2]], (30_000, 1))))",
     refused("find_unique_edges(): ", "the edges of face_indices (1349955000 edges)",
             3 * 449_985_000 * 40),
     "assert mivo.Mesh(v3(CUBE[0]), i3(np.tile([[0, 1, 2]], (4, 1)))).num_faces == 4"),
]


def child_code(call, fits):
    return PRELUDE + textwrap.dedent(f"""
        print("refusal:", refusal(lambda: exec({call!r})))
        still_answers()
        """) + fits + "\nprint('ok')\n"


@pytest.fixture(scope="module")
def children():
    """Every case started at once; the tests collect their outcome."""
    return {name: start_python(child_code(call, fits)) for name, call, (_, nbytes), fits in CASES
            if nbytes > PHYSICAL_MEMORY}


@pytest.mark.parametrize("name,expected,nbytes", [(c[0], *c[2]) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_refused_before_allocating(children, name, expected, nbytes):
    if nbytes <= PHYSICAL_MEMORY:
        pytest.skip("this machine could hold the result")
    stdout, stderr = children[name].communicate(timeout=300)
    assert children[name].returncode == 0 and stdout.split()[-1:] == ["ok"], \
        (stdout + stderr)[-3000:]
    assert stdout.splitlines()[0] == "refusal: " + expected


def test_address_space_limit_is_met_before_allocating():
    # The child's address space ends 2 GiB above what it maps: 100,000 rays of 1000 bounces
    # take 8.0 GB of records, which the machine holds but the process may not map.
    if PHYSICAL_MEMORY <= 8 * GB:
        pytest.skip("the machine's memory is the smaller limit here")
    code = PRELUDE + textwrap.dedent("""
        from geometry_util import ray_triangle
        held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (held + (2 << 30), resource.RLIM_INFINITY))
        print(refusal(lambda: scene.trace_reflections(wide_rays(100_000), 1000, symbolic=False)))

        # Rays down onto the cube from above, some beside it: t against every face.
        rng = np.random.default_rng(5)
        o = np.column_stack([rng.uniform(-0.5, 1.5, (64, 2)), np.full(64, 3.0)]).astype(np.float32)
        d = np.tile(np.float32([0.1, -0.2, -1.0]), (64, 1))
        expected = ray_triangle(o, d, *CUBE[0][CUBE[1]].transpose(1, 0, 2))[0].min(axis=1)
        t = np.array(scene.intersect(mivo.Ray(v3(o), v3(d))).t)
        assert np.isinf(expected).any() and np.isfinite(expected).any()
        assert np.allclose(t, expected, rtol=1e-5, atol=1e-6), (t, expected)

        # 100 bounces take 0.8 GB: the first hits the top face 2 below, nothing after.
        chain = scene.trace_reflections(wide_rays(100_000), 100, symbolic=False)
        assert (np.array(chain.bounce_count) == 1).all()
        t = np.array(chain.t).reshape(100_000, 100)
        assert_ulps(t[:, 0], 2.0)
        assert np.isinf(t[:, 1:]).all()
        print("ok")
        """)
    child = start_python(code)
    stdout, stderr = child.communicate(timeout=300)
    assert child.returncode == 0 and stdout.split()[-1:] == ["ok"], (stdout + stderr)[-3000:]
    refused_text = re.fullmatch(
        re.escape("Scene::trace_reflections(): max_bounces = 1000 (100000 rays) would take 8.0 GB,"
                  " more than this process may use (address-space limit ") + r"(\d+\.\d) GB\)\.",
        stdout.splitlines()[0])
    assert refused_text, stdout
    # What the limit leaves: 2 GiB less what was mapped after setting it.
    assert 1.0 <= float(refused_text[1]) <= 2.2


def test_mesh_counts_beyond_32_bits_are_refused():
    # 3e9 lanes wrap to a negative 32-bit count; the faces would be copied to the host first.
    code = PRELUDE + textwrap.dedent("""
        huge = 3 * 10**9
        print(refusal(lambda: mivo.Mesh(dr.zeros(jit.Array3f, huge), i3(CUBE[1]))))
        print(refusal(lambda: mivo.Mesh(v3(CUBE[0]), dr.zeros(jit.Array3i, huge))))
        still_answers()
        print('ok')
        """)
    child = start_python(code)
    stdout, stderr = child.communicate(timeout=300)
    assert child.returncode == 0, (stdout + stderr)[-3000:]
    assert stdout.splitlines() == [
        "Mesh::init(): vertex count = 3000000000 exceeds the 32-bit range.",
        "Mesh::init(): face count = 3000000000 exceeds the 32-bit range.",
        "ok",
    ]
