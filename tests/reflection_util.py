"""Shared helpers of the reflection tests: mirror planes and the results of both trace
forms as numpy arrays."""
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np

import mivo
from geometry_util import SceneCase, np3


def quad(z, size=50.0, up=True):
    """A square of two triangles at height z, its face normal along +z (or -z)."""
    v = np.array([[-size, -size, z], [size, -size, z], [size, size, z], [-size, size, z]],
                 np.float32)
    f = np.array([[0, 1, 2], [0, 2, 3]] if up else [[0, 2, 1], [0, 3, 2]], np.int32)
    return v, f


def slots(x, n, mb):
    """A slot array (n * mb entries, or n * mb x 3) as (n, mb[, 3])."""
    a = np3(x) if isinstance(x, (jit.Array3f, ad.Array3f)) else np.array(x)
    return a.reshape(n, mb, *a.shape[1:])


def chain_arrays(result, mb):
    """The per-slot results of either record kind as numpy arrays shaped (n, mb, ...)."""
    n = result.ray_count
    out = {"bounce_count": np.array(result.bounce_count)}
    fields = {"t": "t", "hit": "hit_points", "normal": "geo_normals", "image": "image_sources",
              "plane_point": "plane_points", "plane_normal": "plane_normals",
              "shape": "shape_ids", "prim": "prim_ids", "local": "local_prim_ids",
              "global": "global_prim_ids"}
    for key, name in fields.items():
        if isinstance(result, (mivo.ReflectionTrace, mivo.ReflectionTraceAD)):
            columns = [getattr(b, name) for b in result.bounces]
            arrays = [np3(c) if "points" in name or "normals" in name or "sources" in name
                      else np.array(c) for c in columns]
            out[key] = np.stack(arrays, axis=1) if arrays else np.zeros((0, mb))
        else:
            out[key] = slots(getattr(result, name), n, mb)
    return out


def trace(scene, ray, mb, symbolic, **kwargs):
    return chain_arrays(scene.trace_reflections(ray, mb, symbolic=symbolic, **kwargs), mb)


def parallel_planes_case(h):
    return SceneCase([(*quad(0.0), None, False), (*quad(h, up=False), None, True)])
