"""Gaussian surfels in numpy (double precision): random clouds, the analytic ray-surfel hit,
the real spherical-harmonic basis and a front-to-back compositor, written out from their
definitions to check the library's surfel queries."""
import drjit.llvm as jit
import numpy as np

import mivo
from geometry_util import set_fields

ALPHA_MIN = np.float32(1 / 255)
TMIN = 0.001


class Cloud:
    """Surfels in numpy: centre, tangent axes (S, 3), opacity and one value (S)."""

    def __init__(self, c, u, v, opacity, value=None):
        self.c, self.u, self.v = (np.asarray(x, np.float32).astype(np.float64) for x in (c, u, v))
        self.opacity = np.asarray(opacity, np.float32).astype(np.float64)
        self.value = (np.ones(len(self.c)) if value is None
                      else np.asarray(value, np.float32).astype(np.float64))

    def __len__(self):
        return len(self.c)

    def arrays(self, module=jit):
        return tuple(module.Array3f(x.T.astype(np.float32)) for x in (self.c, self.u, self.v))

    def cloud(self, module=jit):
        return mivo.SurfelCloud(*self.arrays(module), module.Float(self.opacity.astype(np.float32)),
                                module.Float(self.value.astype(np.float32)))


def random_cloud(rng, count, depth=(0.5, 3.0), scale=(0.15, 0.45), opacity=(0.3, 0.9)):
    """Surfels over [-1, 1]^2 at depths in `depth`, tilted at most ~40 degrees from facing -z,
    with random non-orthogonal axes."""
    c = np.c_[rng.uniform(-1, 1, (count, 2)), rng.uniform(*depth, count)]
    u = np.c_[rng.uniform(0.7, 1, count), rng.uniform(-0.3, 0.3, (count, 2))]
    v = np.c_[rng.uniform(-0.3, 0.3, count), rng.uniform(0.7, 1, count), rng.uniform(-0.3, 0.3, count)]
    u *= rng.uniform(*scale, count)[:, None] / np.linalg.norm(u, axis=1)[:, None]
    v *= rng.uniform(*scale, count)[:, None] / np.linalg.norm(v, axis=1)[:, None]
    return Cloud(c, u, v, rng.uniform(*opacity, count), rng.uniform(0.2, 2.0, count))


def random_rays(rng, count, spread=0.9):
    """Rays from the plane z = -1 towards +z with small random tilts (directions unnormalised)."""
    o = np.c_[rng.uniform(-spread, spread, (count, 2)), -np.ones(count)]
    d = np.c_[rng.uniform(-0.15, 0.15, (count, 2)), np.ones(count)] * rng.uniform(0.5, 2, count)[:, None]
    return o.astype(np.float32).astype(np.float64), d.astype(np.float32).astype(np.float64)


class Hits:
    """The analytic hits of N rays with S surfels, arrays (N, S)."""

    def __init__(self, o, d, tmax, cloud, alpha_min=ALPHA_MIN, alpha_cap=0.99, face_forward=True):
        o, d = np.asarray(o, np.float64), np.asarray(d, np.float64)
        tmax = np.broadcast_to(np.asarray(tmax, np.float64), (len(o),))
        n = np.cross(cloud.u, cloud.v)
        q = np.sum(n * n, axis=1)
        unit = n / np.sqrt(q)[:, None]
        den = d @ unit.T
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.einsum("nsk,sk->ns", cloud.c[None] - o[:, None], unit) / den
            r = o[:, None] + t[..., None] * d[:, None] - cloud.c[None]
            a, b, e = (np.sum(x * y, axis=1) for x, y in
                       ((cloud.u, cloud.u), (cloud.u, cloud.v), (cloud.v, cloud.v)))
            det = a * e - b * b
            ru, rv = np.einsum("nsk,sk->ns", r, cloud.u), np.einsum("nsk,sk->ns", r, cloud.v)
            self.lu, self.lv = (e * ru - b * rv) / det, (a * rv - b * ru) / det
        self.weight = np.exp(-0.5 * (self.lu ** 2 + self.lv ** 2))
        self.a0 = cloud.opacity[None] * self.weight
        self.valid = ((q > 1e-16)[None] & (np.abs(den) > 1e-8) & np.isfinite(t) & (t > TMIN)
                      & (t < tmax[:, None]) & (np.abs(det) > 1e-16)[None]
                      & (self.a0 + max(1.0, alpha_min) * 1e-6 >= alpha_min))
        self.t = t
        self.alpha = np.where(self.valid, np.minimum(alpha_cap, self.a0), 0.0)
        flip = face_forward & (den > 0)
        self.n = np.where(flip[..., None], -unit[None], unit[None])
        with np.errstate(invalid="ignore"):
            self.p = o[:, None] + t[..., None] * d[:, None]
        self.value = np.broadcast_to(cloud.value[None], t.shape)
        # Rays on which float32 may decide a test differently.
        near = ((np.abs(self.a0 - alpha_min) < 2e-5) | (np.abs(t - TMIN) < 1e-4)
                | (np.abs(t - tmax[:, None]) < 1e-4) | (self.valid & (self.a0 > alpha_cap - 1e-4)))
        self.ambiguous = np.any(near & np.isfinite(t), axis=1)

    def order(self, i):
        """Surfel ids hit by ray i in compositing order (distance, then id)."""
        ids = np.flatnonzero(self.valid[i])
        return ids[np.lexsort((ids, self.t[i, ids]))]

    def first(self):
        """Nearest valid hit per ray (-1 where none)."""
        return np.array([(ids[0] if len(ids) else -1) for ids in map(self.order, range(len(self.t)))])


def composite(hits, colours=None, limit=None, transmittance_min=0.0, background=None,
              active=None):
    """Front to back over each ray's hits (the first `limit` when given), stopping once the
    transmittance falls to `transmittance_min` (0: never). `colours` (S, C) defaults to the
    surfels' values. Returns a dict of per-ray arrays."""
    rays, surfels = hits.t.shape
    colours = hits.value[0][:, None] if colours is None else colours
    channels = np.zeros((rays, colours.shape[-1]))
    out = {k: np.zeros(rays) for k in ("alpha", "depth_sum", "count")}
    out["transmittance"], normal = np.ones(rays), np.zeros((rays, 3))
    for i in range(rays):
        if active is not None and not active[i]:
            continue
        order = hits.order(i)[:limit]
        out["count"][i] = len(order)
        T = 1.0
        for s in order:
            a = hits.alpha[i, s]
            w = T * a
            channels[i] += w * (colours[i, s] if colours.ndim == 3 else colours[s])
            normal[i] += w * hits.n[i, s]
            out["alpha"][i] += w
            out["depth_sum"][i] += w * hits.t[i, s]
            T *= 1 - a
            if T <= transmittance_min:
                break
        out["transmittance"][i] = T
        if background is not None:
            channels[i, :3] += T * np.asarray(background)
    with np.errstate(divide="ignore", invalid="ignore"):
        covered = out["alpha"] > 0
        out["depth"] = np.where(covered, out["depth_sum"] / out["alpha"], np.inf)
        out["normal"] = np.where(covered[:, None], normal / out["alpha"][:, None], 0.0)
    out["channels"], out["intensity"] = channels, channels[:, 0]
    return out


def sh_basis(w):
    """The 16 real spherical harmonics up to degree 3 at unit directions w (N, 3): (N, 16)."""
    x, y, z = w.T
    return np.stack([
        np.full_like(x, 0.2820948), 0.4886025 * y, 0.4886025 * z, 0.4886025 * x,
        1.0925485 * x * y, 1.0925485 * y * z, 0.3153916 * (3 * z * z - 1), 1.0925485 * x * z,
        0.5462742 * (x * x - y * y), 0.5900436 * y * (3 * x * x - y * y), 2.8906114 * x * y * z,
        0.4570458 * y * (5 * z * z - 1), 0.3731763 * z * (5 * z * z - 3),
        0.4570458 * x * (5 * z * z - 1), 1.4453057 * z * (x * x - y * y),
        0.5900436 * x * (x * x - 3 * y * y)], axis=1)


def sh_colours(coeffs, degree, stored_degree, d):
    """Per ray and surfel the RGB colour of SH coefficients (S, (stored + 1)^2, 3) seen along
    the rays d (N, 3): (N, S, 3)."""
    w = -d / np.linalg.norm(d, axis=1)[:, None]
    terms = (degree + 1) ** 2
    return np.einsum("nk,skc->nsc", sh_basis(w)[:, :terms], coeffs[:, :terms])


# --- Query inputs ----------------------------------------------------------------------------

def trace_options(**fields):
    """SurfelTraceOptions with the given fields changed."""
    return set_fields(mivo.SurfelTraceOptions(), **fields)


def rays(o, d, module=jit, tmax=None):
    """A Ray (drjit.llvm) or RayAD (drjit.llvm.ad) from (N, 3) origins and directions."""
    to_array = lambda x: module.Array3f(np.asarray(x, np.float32).T)
    ray = (mivo.Ray if module is jit else mivo.RayAD)(to_array(o), to_array(d))
    if tmax is not None:
        ray.tmax = module.Float(np.broadcast_to(np.asarray(tmax, np.float32), (len(o),)))
    return ray
