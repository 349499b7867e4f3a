"""Shared test helpers: array conversions, brute-force geometry in numpy, subprocesses."""
import os
import subprocess
import sys
import textwrap

import drjit.llvm.ad as ad
import drjit.llvm as jit
import numpy as np

import mivo


def v3(points, module=jit):
    return module.Array3f(np.asarray(points, np.float32).T)


def i3(faces, module=jit):
    return module.Array3i(np.asarray(faces, np.int32).T)


def make_ray(o, d, tmax=None, module=jit):
    """A Ray (or RayAD for module=ad) from (N, 3) origins and directions."""
    ray = (mivo.Ray if module is jit else mivo.RayAD)(v3(o, module), v3(d, module))
    if tmax is not None:
        ray.tmax = module.Float(np.asarray(tmax, np.float32))
    return ray


def np3(array):
    """An Array3f/Array3i as an (N, 3) float64 numpy array."""
    return np.array(array, dtype=np.float64).T


FLOAT32_EPS = float(np.finfo(np.float32).eps)


def assert_ulps(actual, expected, ulps=4, scale=None):
    """Asserts that `actual`, float32 values that went through the CPU's rounding, lie within
    `ulps` float32 units in the last place of `expected`, at the scale of the largest finite
    |expected| or at `scale` (the size of the values they were computed from, for results
    near zero); infinities and NaNs must match. Their last bits vary with the CPU: Embree's
    reciprocal on AVX2 is an estimate refined once (1.9999999 for 2), where AVX-512's is
    exact at powers of two."""
    expected = np.asarray(expected, np.float64)
    if scale is None:
        finite = np.abs(expected[np.isfinite(expected)])
        scale = finite.max() if finite.size else 0.0
    np.testing.assert_allclose(np.asarray(actual, np.float64), expected, rtol=0,
                               atol=ulps * FLOAT32_EPS * scale)


def shares_variables(a, b):
    """Whether the components of `a` and `b` are the same Dr.Jit variables."""
    return all(x.index == y.index for x, y in zip(a, b))


CUBE = (
    np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32),
    np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
              [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.int32),
)


def random_soup(rng, count, scale=1.0, center=(0, 0, 0)):
    """`count` independent random triangles around `center`."""
    corners = rng.uniform(-scale, scale, (count, 3, 3)) + np.asarray(center)
    # Keep triangles reasonably sized so that grazing hits stay rare.
    corners[:, 1:] = corners[:, :1] + 0.4 * scale * (corners[:, 1:] - corners[:, :1])
    vertices = corners.reshape(-1, 3).astype(np.float32)
    faces = np.arange(3 * count, dtype=np.int32).reshape(-1, 3)
    return vertices, faces


def ray_triangle(o, d, p0, p1, p2):
    """Möller-Trumbore for rays (N, 3) against triangles (M, 3): t (N, M), u, v;
    t is +inf where there is no intersection in front of the origin."""
    e1, e2 = p1 - p0, p2 - p0
    pvec = np.cross(d[:, None, :], e2[None])
    det = np.einsum("mk,nmk->nm", e1, pvec)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = 1.0 / det
        s = o[:, None, :] - p0[None]
        u = np.einsum("nmk,nmk->nm", s, pvec) * inv
        q = np.cross(s, e1[None])
        v = np.einsum("nk,nmk->nm", d, q) * inv
        t = np.einsum("mk,nmk->nm", e2, q) * inv
    ok = (np.abs(det) > 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 0)
    return np.where(ok, t, np.inf), u, v


def set_fields(record, **fields):
    """`record` (an options record) with the given fields set."""
    for name, value in fields.items():
        setattr(record, name, value)
    return record


def central_difference(f, x, index, eps=1e-3):
    """(f(x + eps e) - f(x - eps e)) / (2 eps) for the unit vector e at `index` of `x`."""
    lo, hi = x.copy(), x.copy()
    lo[index] -= eps
    hi[index] += eps
    return (f(hi) - f(lo)) / (2 * eps)


def central_difference_in(f, values, name, index, eps=1e-3):
    """central_difference of f(values) in entry `index` of values[name], the other
    entries of the dict `values` held."""
    return central_difference(lambda x: f({**values, name: x}), values[name], index, eps)


def face_normals(triangles):
    """Unit normals of triangles given as (n, 3 corners, 3)."""
    n = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    return n / np.linalg.norm(n, axis=1, keepdims=True)


def transform_points(matrix, points):
    h = np.c_[points, np.ones(len(points))] @ np.asarray(matrix, np.float64).T
    return h[:, :3] / h[:, 3:]


def icosphere(level):
    """A closed unit sphere: an icosahedron whose faces are split `level` times."""
    t = (1 + 5 ** 0.5) / 2
    vertices = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
                [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    vertices = [np.array(v) / np.linalg.norm(v) for v in vertices]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
             [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
             [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    for _ in range(level):
        middle = {}

        def split(a, b):
            if (min(a, b), max(a, b)) not in middle:
                m = vertices[a] + vertices[b]
                vertices.append(m / np.linalg.norm(m))
                middle[min(a, b), max(a, b)] = len(vertices) - 1
            return middle[min(a, b), max(a, b)]

        finer = []
        for a, b, c in faces:
            ab, bc, ca = split(a, b), split(b, c), split(c, a)
            finer += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = finer
    return np.array(vertices, np.float32), np.array(faces, np.int32)


TETRAHEDRON = (
    np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32),
    np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.int32),
)
TRIANGLE = (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32),
            np.array([[0, 1, 2]], np.int32))


def matrix(rotation_z=0.0, scale=1.0, translation=(0, 0, 0)):
    c, s = np.cos(rotation_z), np.sin(rotation_z)
    m = np.eye(4)
    m[:3, :3] = scale * np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    m[:3, 3] = translation
    return m


class SceneCase:
    """A scene and its world-space triangles in numpy."""

    def __init__(self, meshes, edge_backend="optix"):
        self.scene = mivo.Scene(edge_backend)
        triangles, shape, local = [], [], []
        for mesh_id, (vertices, faces, to_world, dynamic) in enumerate(meshes):
            mesh = mivo.Mesh(v3(vertices), i3(faces))
            if to_world is not None:
                mesh.to_world = ad.Matrix4f(to_world.astype(np.float32))
                vertices = transform_points(to_world, vertices)
            self.scene.add_mesh(mesh, dynamic=dynamic)
            triangles.append(np.asarray(vertices, np.float64)[faces])
            shape += [mesh_id] * len(faces)
            local += list(range(len(faces)))
        self.scene.build()
        self.triangles = np.concatenate(triangles)
        self.shape_id = np.array(shape)
        self.local_id = np.array(local)

    def brute_force(self, o, d, tmax):
        """Nearest hit per ray in [0.001, tmax); rays that graze an edge are flagged."""
        p0, p1, p2 = (self.triangles[:, k] for k in range(3))
        t, u, v = ray_triangle(o, d, p0, p1, p2)
        t = np.where((t >= 0.001) & (t < np.minimum(tmax, 1e8)[:, None]), t, np.inf)
        with np.errstate(invalid="ignore"):
            margin = np.minimum(np.minimum(u, v), 1 - u - v)
        grazing = np.any((np.abs(margin) < 1e-4) & np.isfinite(t), axis=1)
        best = np.argmin(t, axis=1)
        rows = np.arange(len(o))
        return t[rows, best], best, u[rows, best], v[rows, best], grazing


def scene_of(*meshes, dynamic=()):
    """A SceneCase of (vertices, faces) meshes in place; meshes whose index is in
    `dynamic` are dynamic."""
    return SceneCase([(v, f, None, k in dynamic) for k, (v, f) in enumerate(meshes)])


def halved_soup_case(rng, count, split=False, edge_backend="optix"):
    """`count` random triangles (scale 2) as two meshes of about half each; the
    second is dynamic with `split`."""
    vertices, faces = random_soup(rng, count, scale=2.0)
    half = len(faces) // 2 * 3
    return SceneCase([(vertices[:half], faces[: half // 3], None, False),
                      (vertices[half:], faces[half // 3:] - half, None, split)], edge_backend)


def transformed_case(split):
    """Two cubes and a tetrahedron under rotations, scales and translations; the
    tetrahedron is dynamic with `split`."""
    return SceneCase([(*CUBE, matrix(0.3, 1.5, (-1, 0.5, 0)), False),
                      (*TETRAHEDRON, matrix(-0.7, 2.0, (1.5, -1, 0.2)), split),
                      (*CUBE, matrix(1.1, 0.5, (0.2, -1.5, 1)), False)])


def segment_crossings(start, end, triangles, band=1e-3):
    """Which triangles (M, 3, 3) the segments start -> end (N, 3) cross, as (N, M),
    where a crossing counts between 2e-5 after the start and 1e-5 before the end;
    and the segments whose answer a float32 tracer may get either way: those that
    pass within 1e-4 (barycentric) of a triangle's edge, or cross a triangle within
    `band` of a segment end or of the two cut-offs."""
    d = end - start
    p0, e1, e2 = triangles[:, 0], triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        pvec = np.cross(d[:, None, :], e2[None])
        det = np.einsum("mk,nmk->nm", e1, pvec)
        inv = 1.0 / det
        s = start[:, None, :] - p0[None]
        u = np.einsum("nmk,nmk->nm", s, pvec) * inv
        q = np.cross(s, e1[None])
        v = np.einsum("nk,nmk->nm", d, q) * inv
        along = np.einsum("mk,nmk->nm", e2, q) * inv * np.linalg.norm(d, axis=1)[:, None]
        margin = np.minimum(np.minimum(u, v), 1 - u - v)
        length = np.linalg.norm(d, axis=1)[:, None]
        plane = np.abs(det) > 1e-12
        crosses = plane & (margin >= 0) & (along > 2e-5) & (along < length - 1e-5)
        near_segment = plane & (along > -band) & (along < length + band)
        grazing = near_segment & (np.abs(margin) < 1e-4)
        at_end = near_segment & (margin > -1e-4) & (
            (np.abs(along) < band) | (np.abs(along - length) < band))
    return crosses, np.any(grazing | at_end, axis=1)


def package_parent():
    """The directory that holds the mivo package this process loaded."""
    return os.path.dirname(os.path.dirname(os.path.abspath(mivo.__file__)))


def start_python(code, **env):
    """Starts `code` in a fresh interpreter from the tests folder, with extra environment
    and the package this process loaded first on the path (a relative PYTHONPATH would
    not find it from there); its output is captured as text."""
    path = os.pathsep.join([package_parent(), os.environ.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=path, **env),
                            cwd=os.path.dirname(__file__))


def run_python(code, **env):
    """Runs `code` as start_python does and waits for it."""
    process = start_python(code, **env)
    stdout, stderr = process.communicate()
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
