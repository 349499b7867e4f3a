"""Mesh: unique edges, transforms, derived world data, gradients, errors and the Python class."""
import re

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import CUBE, TETRAHEDRON, i3, np3, shares_variables, transform_points, v3

# --- Fixtures: small meshes as (vertices (N, 3), faces (F, 3)) numpy arrays ----------------

OPEN_QUAD = (
    np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32),
    np.array([[0, 1, 2], [0, 2, 3]], np.int32),
)
# Three faces on the edge (0, 1), plus a face with a repeated vertex.
FAN = (
    np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1]], np.float32),
    np.array([[0, 1, 2], [1, 0, 3], [0, 1, 4], [2, 2, 4]], np.int32),
)
MESHES = {"tetrahedron": TETRAHEDRON, "cube": CUBE, "open_quad": OPEN_QUAD, "fan": FAN}


def make_mesh(fixture, **kwargs):
    vertices, faces = fixture
    return mivo.Mesh(v3(vertices), i3(faces), **kwargs)


def brute_force_edges(faces):
    """Every vertex pair on a face side, in ascending order, with one row per
    pair of faces holding it (face order, then corner order)."""
    rows = []
    for a, b in sorted({tuple(sorted((f[i], f[(i + 1) % 3]))) for f in faces for i in range(3)}):
        holders = [(fi, f[(i + 2) % 3]) for fi, f in enumerate(faces) for i in range(3)
                   if sorted((f[i], f[(i + 1) % 3])) == [a, b]]
        if len(holders) == 1:
            rows.append((a, b, holders[0][0], -1, holders[0][1]))
        for i in range(len(holders)):
            for j in range(i + 1, len(holders)):
                rows.append((a, b, holders[i][0], holders[j][0], holders[i][1]))
    return np.array(rows, np.int64).reshape(-1, 5)


def random_affine(rng, scale=1.0):
    m = np.eye(4)
    m[:3, :3] = rng.normal(size=(3, 3)) * scale + np.eye(3)
    m[:3, 3] = rng.normal(size=3)
    return m


def face_normals(positions, faces):
    n = np.cross(positions[faces[:, 1]] - positions[faces[:, 0]],
                 positions[faces[:, 2]] - positions[faces[:, 0]])
    length = np.linalg.norm(n, axis=1, keepdims=True)
    return np.where(length > 1e-5, n / np.where(length > 1e-5, length, 1), [0, 0, 1])


# --- Unique edges -----------------------------------------------------------------------------

def random_faces(seed, count, vertices, low=0):
    """Faces over few vertices: edges held by many faces, repeated corners."""
    rng = np.random.default_rng(seed)
    return np.array(OPEN_QUAD[0]), rng.integers(low, low + vertices, (count, 3)).astype(np.int32)


# Edge tables only: unbuildable faces are still given their unique edges, also
# with indices far apart (outside any vertex range).
EDGE_CASES = {
    **MESHES,
    "crowded": random_faces(3, 300, 12),
    "sparse": random_faces(4, 500, 400),
    "wide_indices": (OPEN_QUAD[0], np.array([[-7, 2**31 - 1, 5], [5, 2**31 - 1, -7],
                                             [0, -2**31, 5], [5, 0, 3]], np.int32)),
}


@pytest.mark.parametrize("name", EDGE_CASES)
def test_unique_edges_match_brute_force(name):
    vertices, faces = EDGE_CASES[name]
    mesh = make_mesh(EDGE_CASES[name])
    table = np.array([np.array(a) for a in mesh.edge_indices()]).T
    assert np.array_equal(table, brute_force_edges(faces.tolist()))
    for v0, v1, f0, f1, opposite in table:
        for face in (f0, f1):
            if face >= 0:
                assert {v0, v1} <= set(faces[face])
        assert sorted((v0, v1, opposite)) == sorted(faces[f0])


def sorted_edges(faces):
    """The same table as brute_force_edges, from one sort of all face sides."""
    f = np.asarray(faces, np.int64)
    a, b, c = (f[:, [k, (k + 1) % 3, (k + 2) % 3]] for k in range(3))
    corner, nxt, opposite = (np.stack([a[:, i], b[:, i], c[:, i]], 1).ravel() for i in range(3))
    lo, hi, side = np.minimum(corner, nxt), np.maximum(corner, nxt), np.arange(3 * len(f))
    order = np.lexsort((side, hi, lo))
    lo, hi, side = lo[order], hi[order], side[order]
    starts = np.flatnonzero(np.r_[True, (lo[1:] != lo[:-1]) | (hi[1:] != hi[:-1])])
    rows = []
    for start, end in zip(starts, np.r_[starts[1:], len(lo)]):
        holders = side[start:end]
        if len(holders) == 1:
            rows.append((lo[start], hi[start], holders[0] // 3, -1, opposite[holders[0]]))
        for i in range(len(holders)):
            for j in range(i + 1, len(holders)):
                rows.append((lo[start], hi[start], holders[i] // 3, holders[j] // 3,
                             opposite[holders[i]]))
    return np.array(rows, np.int64).reshape(-1, 5)


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_unique_edges_of_a_large_mesh_match_a_sort(threads):
    """Enough sides and vertices to be split over the threads of Dr.Jit's pool,
    whatever its size: a grid with both diagonals' triangles, plus faces
    crowding a few vertices."""
    n = 150
    grid = np.arange(n * n).reshape(n, n)
    quads = np.stack([grid[:-1, :-1], grid[1:, :-1], grid[1:, 1:], grid[:-1, 1:]], -1).reshape(-1, 4)
    rng = np.random.default_rng(5)
    faces = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]], quads[::7, [1, 3, 0]],
                            rng.integers(0, 40, (3000, 3))]).astype(np.int32)
    rng.shuffle(faces)
    assert np.array_equal(sorted_edges(CUBE[1]), brute_force_edges(CUBE[1].tolist()))
    before = dr.thread_count()
    try:
        dr.set_thread_count(threads)
        mesh = mivo.Mesh(v3(rng.normal(size=(n * n, 3)).astype(np.float32)), i3(faces))
        table = np.array([np.array(a) for a in mesh.edge_indices()]).T
    finally:
        dr.set_thread_count(before)
    assert np.array_equal(table, sorted_edges(faces))


def test_a_pair_held_by_too_many_faces_is_refused():
    # 65,537 faces on one vertex pair would give more than 2^31 edges.
    faces = np.tile(np.array([[0, 1, 2]], np.int32), (65537, 1))
    with pytest.raises(RuntimeError, match=re.escape("find_unique_edges(): too many edges.")):
        make_mesh((OPEN_QUAD[0], faces))


def test_edge_table_of_the_worked_examples():
    single = make_mesh((OPEN_QUAD[0], [[0, 1, 2]]))
    assert [list(a) for a in single.edge_indices()] == [
        [0, 0, 1], [1, 2, 2], [0, 0, 0], [-1, -1, -1], [2, 1, 0]]
    pair = make_mesh((OPEN_QUAD[0], [[0, 1, 2], [2, 1, 3]]))
    assert [list(a) for a in pair.edge_indices()][2:] == [
        [0, 0, 0, 1, 1], [-1, -1, 1, -1, -1], [2, 1, 0, 2, 1]]
    assert all(type(a) is jit.Int for a in pair.edge_indices())


def test_closed_meshes_have_no_boundary_and_open_quad_four():
    for fixture, boundary in ((TETRAHEDRON, 0), (CUBE, 0), (OPEN_QUAD, 4)):
        mesh = make_mesh(fixture)
        mesh.build()
        flags = np.array(mesh.secondary_edges().is_boundary)
        assert np.array_equal(flags, np.array(mesh.edge_indices()[3]) < 0)
        assert flags.sum() == boundary


def test_face_change_keeps_the_table_until_build_then_refinds_it():
    mesh = make_mesh(TETRAHEDRON)
    before = [list(a) for a in mesh.edge_indices()]
    mesh.face_indices = i3(OPEN_QUAD[1])
    assert mesh.num_faces == 2
    assert [list(a) for a in mesh.edge_indices()] == before
    mesh.build()
    table = np.array([np.array(a) for a in mesh.edge_indices()]).T
    assert np.array_equal(table, brute_force_edges(OPEN_QUAD[1].tolist()))
    assert mesh.secondary_edges().size() == len(table)


def test_default_mesh_filled_through_setters_gets_edges_at_build():
    mesh = mivo.Mesh()
    mesh.vertex_positions = ad.Array3f(v3(TETRAHEDRON[0]))
    mesh.face_indices = ad.Array3i(i3(TETRAHEDRON[1]))
    assert all(dr.width(a) == 0 for a in mesh.edge_indices())
    mesh.build()
    assert mesh.secondary_edges().size() == 6


# --- Transforms and world data ------------------------------------------------------------------

def test_world_positions_under_the_three_factors_and_appends():
    rng = np.random.default_rng(1)
    vertices = CUBE[0]
    mesh = make_mesh(CUBE)
    left, middle, right, a, b = (random_affine(rng) for _ in range(5))
    middle[3] = [0.1, -0.2, 0.05, 1.3]  # projective: positions divide by w
    mesh.to_world_left = ad.Matrix4f(left)
    mesh.to_world = ad.Matrix4f(middle)
    mesh.to_world_right = ad.Matrix4f(right)
    expected = left @ middle @ right
    assert np.allclose(np3(mesh.vertex_positions_world), transform_points(expected, vertices),
                       atol=1e-4)

    mesh.append_transform(ad.Matrix4f(a))
    mesh.append_transform(ad.Matrix4f(b))
    mesh.append_transform(ad.Matrix4f(a), append_left=False)
    mesh.append_transform(ad.Matrix4f(b), False)
    assert np.allclose(np.array(mesh.to_world_left)[..., 0], b @ a @ left, atol=1e-4)
    assert np.allclose(np.array(mesh.to_world_right)[..., 0], right @ a @ b, atol=1e-4)
    expected = b @ a @ left @ middle @ right @ a @ b
    assert np.allclose(np3(mesh.vertex_positions_world), transform_points(expected, vertices),
                       rtol=1e-3, atol=1e-3)

    mesh.set_transform(ad.Matrix4f(a))
    assert np.allclose(np.array(mesh.to_world_left)[..., 0], a)
    mesh.set_transform(ad.Matrix4f(b), set_left=False)
    assert np.allclose(np.array(mesh.to_world_right)[..., 0], b)
    assert np.allclose(np.array(mesh.to_world)[..., 0], middle)


def test_world_positions_read_before_a_change_keep_their_values():
    mesh = make_mesh(TETRAHEDRON)
    old = mesh.vertex_positions_world
    shift = np.eye(4)
    shift[:3, 3] = [1, 2, 3]
    mesh.to_world = ad.Matrix4f(shift)
    assert np.allclose(np3(old), TETRAHEDRON[0])
    assert np.allclose(np3(mesh.vertex_positions_world), TETRAHEDRON[0] + [1, 2, 3])


@pytest.mark.parametrize("mirror", [False, True])
def test_secondary_edges_match_numpy(mirror):
    rng = np.random.default_rng(2)
    vertices, faces = FAN
    mesh = make_mesh(FAN)
    left, middle, right, after, before = (random_affine(rng, 0.3) for _ in range(5))
    if mirror:
        middle = np.diag([-1.0, 1, 1, 1]) @ middle
    mesh.to_world_left = ad.Matrix4f(left)
    mesh.to_world = ad.Matrix4f(middle)
    mesh.to_world_right = ad.Matrix4f(right)
    mesh.append_transform(ad.Matrix4f(after))
    mesh.append_transform(ad.Matrix4f(before), append_left=False)
    matrix = after @ left @ middle @ right @ before
    mesh.build()
    world = transform_points(matrix, vertices)
    normals = face_normals(world, faces)
    v0, v1, f0, f1, opposite = (np.array(a) for a in mesh.edge_indices())
    edges = mesh.secondary_edges()
    boundary = f1 < 0
    expected = {
        "start": world[v0], "edge": world[v1] - world[v0], "normal0": normals[f0],
        "normal1": np.where(boundary[:, None], 0, normals[np.maximum(f1, 0)]),
        "opposite": world[opposite],
    }
    for field, value in expected.items():
        assert np.allclose(np3(getattr(edges, field)), value, atol=1e-4), field
    assert np.array_equal(np.array(edges.is_boundary), boundary)
    assert type(edges.start) is ad.Array3f and type(edges.is_boundary) is ad.Bool


def brute_force_vertex_normals(vertices, faces):
    total, weight = np.zeros((len(vertices), 3)), np.zeros(len(vertices))
    for face in faces:
        n = np.cross(vertices[face[1]] - vertices[face[0]], vertices[face[2]] - vertices[face[0]])
        for corner in face:
            total[corner] += n
            weight[corner] += np.linalg.norm(n)
    result = np.tile([0.0, 0, 1], (len(vertices), 1))
    for i in range(len(vertices)):
        if weight[i] > 1e-5:
            mean = total[i] / weight[i]
            if np.dot(mean, mean) > 1e-10:
                result[i] = mean / np.linalg.norm(mean)
    return result


@pytest.mark.parametrize("faces", [
    TETRAHEDRON[1],
    FAN[1],
    [[0, 1, 2], [0, 2, 1]],        # one face twice, opposite orientations: sums cancel
    [[0, 1, 2], [0, 1, 1]],        # a degenerate face, vertex 3 unused
])
def test_vertex_normals_are_unit_or_the_fallback(faces):
    vertices = FAN[0]
    mesh = mivo.Mesh(v3(vertices), i3(faces))
    mesh.build()
    normals = np3(mesh.vertex_normals)
    assert np.all(np.isfinite(normals))
    assert np.allclose(normals, brute_force_vertex_normals(vertices, np.array(faces)), atol=1e-5)


# --- Gradients against finite differences -------------------------------------------------------

OUTPUTS = {
    "world_positions": lambda mesh: [mesh.vertex_positions_world],
    "edges": lambda mesh: [getattr(mesh.secondary_edges(), f)
                           for f in ("start", "edge", "normal0", "normal1", "opposite")],
}


def weighted_sum(outputs, weights):
    """sum(w * x) over all given arrays, in Dr.Jit (AD) or float64 numpy."""
    ad_sum = sum(dr.sum(dr.sum(ad.Array3f(w.T) * x)) for x, w in zip(outputs, weights))
    np_sum = sum(float(np.sum(np3(x) * w)) for x, w in zip(outputs, weights))
    return ad_sum, np_sum


@pytest.mark.parametrize("output", OUTPUTS)
def test_gradients_match_finite_differences(output):
    rng = np.random.default_rng(3)
    vertices, faces = TETRAHEDRON
    vertices = vertices + rng.normal(scale=0.1, size=vertices.shape).astype(np.float32)
    matrix = random_affine(rng, 0.3)
    left = random_affine(rng, 0.3)

    def evaluate(v_np, m_np, grads=False):
        v = ad.Array3f(v_np.T.astype(np.float32))
        m = ad.Matrix4f(m_np.astype(np.float32))
        if grads:
            dr.enable_grad(v, m)
        mesh = mivo.Mesh(v, i3(faces))
        mesh.to_world = m
        mesh.to_world_left = ad.Matrix4f(left)
        mesh.build()
        return v, m, OUTPUTS[output](mesh)

    v, m, outs = evaluate(vertices, matrix, grads=True)
    weights = [rng.normal(size=np3(x).shape) for x in outs]
    loss, _ = weighted_sum(outs, weights)
    dr.backward(loss)
    grad_v, grad_m = np3(dr.grad(v)), np.array(dr.grad(m))[..., 0]

    def finite_difference(perturb, shape, eps=2e-3):
        result = np.zeros(shape)
        for index in np.ndindex(*shape):
            values = [weighted_sum(evaluate(*perturb(index, sign * eps))[2], weights)[1]
                      for sign in (1, -1)]
            result[index] = (values[0] - values[1]) / (2 * eps)
        return result

    def vertex_step(index, step):
        shifted = vertices.astype(np.float64).copy()
        shifted[index] += step
        return shifted, matrix

    def matrix_step(index, step):
        shifted = matrix.copy()
        shifted[index] += step
        return vertices, shifted

    assert np.allclose(grad_v, finite_difference(vertex_step, vertices.shape),
                       rtol=2e-2, atol=2e-2)
    assert np.allclose(grad_m, finite_difference(matrix_step, (4, 4)), rtol=2e-2, atol=2e-2)


def test_degenerate_face_gives_finite_gradients():
    v = ad.Array3f(v3([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0]]))
    dr.enable_grad(v)
    mesh = mivo.Mesh(v, i3([[0, 1, 2], [0, 1, 3]]))
    mesh.build()
    edges = mesh.secondary_edges()
    dr.backward(dr.sum(dr.sum(mesh.vertex_normals)) + dr.sum(dr.sum(edges.normal0)))
    assert np.all(np.isfinite(np3(dr.grad(v))))


# --- Errors -------------------------------------------------------------------------------------

def assert_fails(call, text):
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value) == text


def quad(**kwargs):
    return make_mesh(OPEN_QUAD, **kwargs)


def uv(n):
    return jit.Array2f(np.linspace(0, 1, n), np.linspace(1, 0, n))


def set_attr(name, value):
    return lambda mesh: setattr(mesh, name, value)


@pytest.mark.parametrize("make, text", [
    (lambda: quad(uv=uv(4), f_uv=i3([[0, 1, 2]])),
     "Mesh::init(): face_uv_indices must match the number of faces."),
    (lambda: quad(uv=uv(3)),
     "Mesh::init(): UV count must match vertex count when face_uv_indices are omitted."),
    (lambda: mivo.Mesh(v3(OPEN_QUAD[0]), jit.Array3i([0, 0], [1, 2], [2])),
     "Mesh::init(): face_indices components must have equal widths."),
])
def test_construction_errors(make, text):
    assert_fails(make, text)


@pytest.mark.parametrize("make, change, text", [
    (mivo.Mesh, None, "Mesh::build(): mesh has no vertices."),
    (lambda: mivo.Mesh(v3(OPEN_QUAD[0]), jit.Array3i()), None, "Mesh::build(): mesh has no faces."),
    (quad, set_attr("vertex_positions", ad.Array3f([0, 1, 1, 0], [0, 0, 1, 1], [0, 0, 0])),
     "Mesh::build(): vertex_positions components must have equal widths."),
    (quad, set_attr("face_indices", ad.Array3i([0, 0], [1, 2], [2])),
     "Mesh::build(): face_indices components must have equal widths."),
    (lambda: make_mesh((OPEN_QUAD[0], [[0, 1, 4]])), None,
     "Mesh::build(): face_indices must lie in [0, num_vertices)."),
    (lambda: make_mesh((OPEN_QUAD[0], [[0, -1, 2]])), None,
     "Mesh::build(): face_indices must lie in [0, num_vertices)."),
    (quad, set_attr("vertex_positions", ad.Array3f(v3(OPEN_QUAD[0][:3]))),
     "Mesh::build(): face_indices must lie in [0, num_vertices)."),
    (quad, set_attr("face_indices", ad.Array3i(i3([[0, 1, 2], [0, 2, 7]]))),
     "Mesh::build(): face_indices must lie in [0, num_vertices)."),
    (lambda: quad(uv=uv(4)), set_attr("vertex_uv", ad.Array2f([0, 1, 1, 0], [0, 1])),
     "Mesh::build(): vertex_uv components must have equal widths."),
    (lambda: quad(uv=uv(4)), set_attr("face_uv_indices", ad.Array3i(i3([[0, 1, 2]]))),
     "Mesh::build(): face_uv_indices must match the number of faces."),
    (lambda: quad(uv=uv(3), f_uv=i3([[0, 1, 2], [0, 2, 3]])), None,
     "Mesh::build(): face_uv_indices must lie in [0, number of UVs)."),
    (lambda: quad(uv=uv(4)), set_attr("vertex_uv", ad.Array2f(uv(2))),
     "Mesh::build(): face_uv_indices must lie in [0, number of UVs)."),
])
def test_build_errors(make, change, text):
    mesh = make()
    if change:
        change(mesh)
    assert_fails(mesh.build, text)


def test_secondary_edges_need_a_build_and_fitting_vertices():
    mesh = quad()
    assert_fails(mesh.secondary_edges, "Mesh::secondary_edge_info(): mesh must be built first.")
    mesh.build()
    mesh.vertex_positions = ad.Array3f(v3(OPEN_QUAD[0][:2]))
    assert_fails(mesh.secondary_edges,
                 "Mesh::secondary_edge_info(): face_indices must lie in [0, num_vertices).")
    mesh.vertex_positions = ad.Array3f([0, 1, 1, 0], [0, 0, 1, 1], [0, 0, 0])
    assert_fails(mesh.secondary_edges,
                 "Mesh::secondary_edge_info(): vertex_positions components must have equal "
                 "widths.")


WIDE = ad.Matrix4f(dr.identity(ad.Matrix4f) * ad.Float([1, 2]))


@pytest.mark.parametrize("matrix", [WIDE, ad.Matrix4f()], ids=["two_lanes", "empty"])
@pytest.mark.parametrize("change, method", [
    (lambda m, x: setattr(m, "to_world", x), "set_to_world"),
    (lambda m, x: setattr(m, "to_world_left", x), "set_to_world_left"),
    (lambda m, x: setattr(m, "to_world_right", x), "set_to_world_right"),
    (lambda m, x: m.set_transform(x), "set_transform"),
    (lambda m, x: m.append_transform(x, False), "append_transform"),
])
def test_transforms_must_hold_one_value_per_entry(change, method, matrix):
    mesh = quad()
    before = np.array(mesh.vertex_positions_world)
    assert_fails(lambda: change(mesh, matrix),
                 f"Mesh::{method}(): every matrix entry must hold exactly one value.")
    assert np.array_equal(np.array(mesh.vertex_positions_world), before)


# --- The Python class ---------------------------------------------------------------------------

def test_default_mesh():
    mesh = mivo.Mesh()
    assert (mesh.num_vertices, mesh.num_faces) == (0, 0)
    for name in ("to_world", "to_world_left", "to_world_right"):
        matrix = getattr(mesh, name)
        assert type(matrix) is ad.Matrix4f and np.array_equal(np.array(matrix)[..., 0], np.eye(4))
    assert mesh.edges_enabled is True and mesh.use_face_normals is False
    assert len(mesh.edge_indices()) == 5 and all(dr.width(a) == 0 for a in mesh.edge_indices())
    assert repr(mesh) == "Mesh[nv=0, nf=0, has_uv=0, edges=1]"


def test_repr_and_verbose_summary(capfd):
    mesh = make_mesh(CUBE, verbose=True)
    out = capfd.readouterr().out
    assert re.fullmatch(r"Loaded 8 vertices, 12 faces, 18 edges in [0-9.e+-]+ seconds\.\n", out)
    assert repr(mesh) == "Mesh[nv=8, nf=12, has_uv=0, edges=1]"
    assert repr(quad(uv=uv(4))) == "Mesh[nv=4, nf=2, has_uv=1, edges=1]"
    make_mesh(CUBE)
    assert capfd.readouterr().out == ""


def test_differentiable_positions_are_kept_and_receive_gradients():
    v = ad.Array3f(v3(TETRAHEDRON[0]))
    dr.enable_grad(v)
    mesh = mivo.Mesh(v, i3(TETRAHEDRON[1]))
    assert shares_variables(mesh.vertex_positions, v)
    mesh.build()
    dr.backward(dr.sum(mesh.vertex_positions_world.y))
    assert np.array_equal(np3(dr.grad(v)), np.tile([0.0, 1, 0], (4, 1)))


def test_detached_positions_are_not_attached():
    mesh = make_mesh(TETRAHEDRON)
    assert type(mesh.vertex_positions) is ad.Array3f
    assert not dr.grad_enabled(mesh.vertex_positions)
    tupled = mivo.Mesh(([0, 1, 0], [0, 0, 1], [0, 0, 0]), i3([[0, 1, 2]]))
    assert tupled.num_vertices == 3


@pytest.mark.parametrize("width", [4, 0])
def test_differentiable_uv_with_detached_positions(width):
    uvs = ad.Array2f(uv(width))
    mesh = mivo.Mesh(v3(OPEN_QUAD[0]), i3(OPEN_QUAD[1]), uv=uvs)
    assert shares_variables(mesh.vertex_uv, uvs)
    assert repr(mesh).endswith(f"has_uv={int(width > 0)}, edges=1]")


@pytest.mark.parametrize("verbose", [1, 0, None])
def test_verbose_takes_only_bools(verbose):
    with pytest.raises(TypeError):
        mivo.Mesh(v3(OPEN_QUAD[0]), i3(OPEN_QUAD[1]), verbose=verbose)
    with pytest.raises(TypeError):
        mivo.Mesh(ad.Array3f(v3(OPEN_QUAD[0])), i3(OPEN_QUAD[1]), verbose=verbose)


def test_unconvertible_arguments_raise_type_error():
    with pytest.raises(TypeError):
        mivo.Mesh("vertices", i3(OPEN_QUAD[1]))
    with pytest.raises(TypeError):
        mivo.Mesh(ad.Array3f(v3(OPEN_QUAD[0])), i3(OPEN_QUAD[1]), uv="uv")


def test_properties_and_flags():
    mesh = quad(uv=uv(4))
    assert type(mesh.face_indices) is ad.Array3i and type(mesh.face_uv_indices) is ad.Array3i
    assert shares_variables(mesh.face_uv_indices, mesh.face_indices)
    mesh.face_indices = i3([[0, 1, 2]])
    assert mesh.num_faces == 1 and type(mesh.face_indices) is ad.Array3i
    mesh.vertex_positions = ([0, 1], [0, 0], [0, 1])
    assert mesh.num_vertices == 2
    mesh.vertex_uv = ad.Array2f()
    assert repr(mesh) == "Mesh[nv=2, nf=1, has_uv=0, edges=1]"
    for name in ("use_face_normals", "edges_enabled"):
        setattr(mesh, name, True)
        assert getattr(mesh, name) is True
        for value in (1, 0, None):
            with pytest.raises(TypeError):
                setattr(mesh, name, value)
    for name in ("num_vertices", "num_faces", "vertex_positions_world", "vertex_normals"):
        with pytest.raises(AttributeError):
            setattr(mesh, name, getattr(mesh, name))
    with pytest.raises(TypeError):
        mesh.to_world = "identity"


def test_disabling_edges_empties_the_record_until_enabled_again():
    mesh = make_mesh(CUBE)
    mesh.build()
    mesh.edges_enabled = False
    edges = mesh.secondary_edges()
    assert edges.size() == 0 and dr.width(edges.start) == 0
    assert len(np.array(mesh.edge_indices()[0])) == 18
    mesh.edges_enabled = True
    assert mesh.secondary_edges().size() == 18


def test_registration_order():
    cls = mivo.Mesh
    names = [name for name in vars(cls) if not name.startswith("_")]
    assert names == [
        "build", "set_transform", "append_transform", "edge_indices", "secondary_edges",
        "num_vertices", "num_faces", "to_world", "to_world_left", "to_world_right",
        "vertex_positions", "vertex_positions_world", "vertex_normals", "vertex_uv",
        "face_indices", "face_uv_indices", "use_face_normals", "edges_enabled"]
