"""The random surfels and rays of the surfel benchmarks (numpy, float64)."""
import numpy as np


def random_surfels(rng, count):
    """Centres, tangent axes and opacities of `count` surfels above the plane z = 0.5, their
    tangents of lengths 0.15 to 0.45 facing about -z, as (count, 3) and (count,) arrays."""
    c = np.c_[rng.uniform(-1, 1, (count, 2)), rng.uniform(0.5, 3.0, count)]
    u = np.c_[rng.uniform(0.7, 1, count), rng.uniform(-0.3, 0.3, (count, 2))]
    v = np.c_[rng.uniform(-0.3, 0.3, count), rng.uniform(0.7, 1, count),
              rng.uniform(-0.3, 0.3, count)]
    u *= rng.uniform(0.15, 0.45, count)[:, None] / np.linalg.norm(u, axis=1)[:, None]
    v *= rng.uniform(0.15, 0.45, count)[:, None] / np.linalg.norm(v, axis=1)[:, None]
    return c, u, v, rng.uniform(0.3, 0.9, count)


def random_rays(rng, count):
    """Origins on the plane z = -1 and directions within 0.15 of +z, as (count, 3) arrays."""
    o = np.c_[rng.uniform(-0.9, 0.9, (count, 2)), -np.ones(count)]
    d = np.c_[rng.uniform(-0.15, 0.15, (count, 2)), np.ones(count)]
    return o, d
