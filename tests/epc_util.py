"""Scenes and closed forms shared by the reflection EPC tests: walls made of two
triangles, the image method in numpy, and Fresnel reflection in numpy."""
import numpy as np

import mivo
from geometry_util import i3, v3

QUAD_FACES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def quad(corner, u, v):
    """The parallelogram corner, corner + u, corner + u + v, corner + v."""
    c, u, v = (np.asarray(x, np.float64) for x in (corner, u, v))
    return np.array([c, c + u, c + u + v, c + v], np.float32)


def build_scene(meshes, dynamic=()):
    """A scene of (vertices, faces) meshes; meshes whose index is in `dynamic`
    are dynamic (a scene with both kinds is split)."""
    scene = mivo.Scene()
    for k, (vertices, faces) in enumerate(meshes):
        scene.add_mesh(mivo.Mesh(v3(vertices), i3(faces)), dynamic=k in dynamic)
    scene.build()
    return scene


def wall_x(x, extent=5.0):
    """The square x = const, |y|, |z| <= extent."""
    return quad((x, -extent, -extent), (0, 2 * extent, 0), (0, 0, 2 * extent)), QUAD_FACES


def wall_y(y, extent=5.0):
    """The square y = const, 0 <= x <= extent, |z| <= extent."""
    return quad((0, y, -extent), (extent, 0, 0), (0, 0, 2 * extent)), QUAD_FACES


def ground(extent=20.0):
    return quad((-extent, -extent, 0), (2 * extent, 0, 0), (0, 2 * extent, 0)), QUAD_FACES


def mirror(p, plane_point, normal):
    n = np.asarray(normal, np.float64) / np.linalg.norm(normal)
    return p - 2 * np.dot(p - plane_point, n) * n


def image_path(tx, rx, planes):
    """Closed-form specular path from tx to rx through the planes (point,
    normal) in order: the reflection points and the path length."""
    images = [np.asarray(tx, np.float64)]
    for point, normal in planes:
        images.append(mirror(images[-1], np.asarray(point, np.float64), normal))
    aim, points = np.asarray(rx, np.float64), []
    for k in range(len(planes), 0, -1):
        point, normal = (np.asarray(x, np.float64) for x in planes[k - 1])
        d = aim - images[k]
        aim = images[k] + np.dot(point - images[k], normal) / np.dot(d, normal) * d
        points.insert(0, aim)
    return np.array(points), np.linalg.norm(np.asarray(rx, np.float64) - images[-1])


def unit(v):
    return v / np.linalg.norm(v)


def reflected_field(tx, points, normals, rx, materials, polarization, wavelength,
                    omega=2 * np.pi * 299792458.0):
    """The field at rx of the path tx -> points -> rx in complex128: the
    transverse polarisation, at each reflection the Fresnel coefficients of
    (eta_r, sigma, mu_r, gain) for the s and p components, then the
    spherical spreading and phase of the whole path."""
    corners = [np.asarray(tx, np.float64), *points, np.asarray(rx, np.float64)]
    length = sum(np.linalg.norm(b - a) for a, b in zip(corners, corners[1:]))
    k0 = unit(corners[1] - corners[0])
    e = unit(polarization - np.dot(polarization, k0) * k0).astype(complex)
    for b, (normal, (eta, sigma, mu, gain)) in enumerate(zip(normals, materials)):
        k_in = unit(corners[b + 1] - corners[b])
        n = unit(np.asarray(normal, np.float64))
        n = -n if np.dot(k_in, n) > 0 else n
        cos = -np.dot(k_in, n)
        eps = eta - 1j * sigma / (omega * 8.854187817e-12)
        root = np.sqrt(mu * eps - (1 - cos**2) + 0j)
        r_s = gain * (mu * cos - root) / (mu * cos + root)
        r_p = gain * (eps * cos - root) / (eps * cos + root)
        k_out = k_in + 2 * cos * n
        s = unit(np.cross(n, k_in))
        p_in, p_out = np.cross(s, k_in), np.cross(s, k_out)
        e = r_s * np.dot(e, s) * s + r_p * np.dot(e, p_in) * p_out
    k = 2 * np.pi / wavelength
    return wavelength / (4 * np.pi * length) * np.exp(-1j * k * length) * e, length


def field_of(result):
    """The fields of a field result as (n, 3) complex numpy."""
    parts = [np.array(getattr(result, f"field_{c}_{p}"), np.float64)
             for c in "xyz" for p in ("re", "im")]
    return np.stack([parts[0] + 1j * parts[1], parts[2] + 1j * parts[3],
                     parts[4] + 1j * parts[5]], axis=1)
