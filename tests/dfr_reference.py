"""A numpy re-implementation of diffraction accumulation: the sampling hash and its
streams, the per-sample construction and power in float32 (in the order of
operations of the device programs), and every traced leg by brute force against the
scene's triangles. Used by the diffraction tests as the independent reference."""
import numpy as np

F = np.float32
TWO_PI = F(6.28318530717958647692)
INV_FOUR_PI = F(0.0795774683)
DIRECT, KELLER, SUFFIX = 0, 1, 2


# --- Hash streams ----------------------------------------------------------------------

def u32(x):
    return np.asarray(x, np.uint64).astype(np.uint32) if np.ndim(x) else np.uint32(int(x) & 0xFFFFFFFF)


def dfr_hash(x):
    """lowbias32 on uint32 words."""
    x = np.asarray(x, np.uint32)
    x = x ^ (x >> np.uint32(16))
    x = x * np.uint32(0x7FEB352D)
    x = x ^ (x >> np.uint32(15))
    x = x * np.uint32(0x846CA68B)
    return x ^ (x >> np.uint32(16))


def dfr_unit(x):
    return (dfr_hash(x) & np.uint32(0xFFFFFF)).astype(F) * F(2.0 ** -24)


def streams(seed, i):
    """The first-order streams of sample indices i: edge parameter, Keller azimuth,
    reflector choice."""
    s = u32(seed)
    i = np.asarray(i, np.uint32)
    return (dfr_unit(s ^ i), TWO_PI * dfr_unit(s ^ i ^ np.uint32(0x9E3779B9)),
            dfr_hash(s ^ i ^ np.uint32(0x81AF1549)))


@np.errstate(over="ignore")
def chain_streams(seed, i, order, nr):
    s = u32(seed)
    i = np.asarray(i, np.uint32)
    o = np.uint32(order)
    j1 = dfr_hash(i ^ (s * np.uint32(0x9E3779B9)) ^ np.uint32(0x51ED270B)) % np.uint32(nr)
    j2 = dfr_hash(i ^ (s * np.uint32(0x85EBCA6B)) ^ np.uint32(0xC2B2AE35)) % np.uint32(nr)
    ub = dfr_unit(s ^ i ^ np.uint32(0x3C6EF372))
    uc = dfr_unit(s ^ i ^ np.uint32(0x78DDE6E4))
    phi = TWO_PI * dfr_unit((o * np.uint32(0x9E3779B9) + np.uint32(0x5384540F)) ^ i ^ s)
    h = dfr_hash((o * np.uint32(0x9E3779B9) + np.uint32(0x36FBEF9F)) ^ i ^ s)
    return j1.astype(np.int64), j2.astype(np.int64), ub, uc, phi, h


# --- float32 vector algebra, as the programs compute it ----------------------------------

def dot(a, b):
    return a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1] + a[..., 2] * b[..., 2]


def cross(a, b):
    return np.stack([a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
                     a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
                     a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]], -1)


def length(a):
    return np.sqrt(dot(a, a))


def unit(v):
    return (F(1) / np.sqrt(np.maximum(dot(v, v), F(1e-12))))[..., None] * v


def edge_point(pos, direction, t_min, t_max, u):
    return pos + (t_min + u * (t_max - t_min))[..., None] * unit(direction)


def wedge_weight(alpha):
    return np.minimum(np.maximum(alpha, F(0.78539816339744831)) / TWO_PI, F(2))


# --- Receiver grid -------------------------------------------------------------------------

class Grid:
    def __init__(self, g):
        self.axis, self.position = g.axis, F(g.position)
        self.lo = (F(g.coord0_min), F(g.coord1_min))
        self.hi = (F(g.coord0_max), F(g.coord1_max))
        self.res = (g.resolution0, g.resolution1)
        self.cell_area = F(g.cell_area)
        self.cells = g.resolution0 * g.resolution1
        self.in_plane = {0: (1, 2), 1: (0, 2)}.get(self.axis, (0, 1))
        self.normal = self.axis if self.axis in (0, 1) else 2

    def center(self, c):
        c = np.asarray(c, np.int64)
        a = ((c % self.res[0]).astype(F) + F(0.5)) / F(max(self.res[0], 1))
        b = ((c // self.res[0]).astype(F) + F(0.5)) / F(max(self.res[1], 1))
        p = np.empty(c.shape + (3,), F)
        p[..., self.in_plane[0]] = self.lo[0] + a * (self.hi[0] - self.lo[0])
        p[..., self.in_plane[1]] = self.lo[1] + b * (self.hi[1] - self.lo[1])
        p[..., self.normal] = self.position
        return p

    def point_cell(self, x):
        """Cell of points x (-1 off the half-open rectangle), and whether a point lies
        within 1e-4 of a cell boundary (where float32 rounding may pick either cell)."""
        cells, near = np.full(len(x), -1, np.int64), np.zeros(len(x), bool)
        idx = []
        inside = np.ones(len(x), bool)
        for k in range(2):
            c = x[:, self.in_plane[k]]
            inside &= (c >= self.lo[k]) & (c < self.hi[k])
            span = np.maximum(self.hi[k] - self.lo[k], F(1e-6))
            f = (c - self.lo[k]) / span * F(self.res[k])
            with np.errstate(invalid="ignore"):
                idx.append(np.clip(np.trunc(f), 0, self.res[k] - 1).astype(np.int64))
                near |= np.abs(f - np.round(f)) < 2e-5
        cells[inside] = (idx[1] * self.res[0] + idx[0])[inside]
        return cells, near

    def plane_hit(self, start, d):
        dn = d[:, self.normal]
        with np.errstate(divide="ignore", invalid="ignore"):
            tau = (self.position - start[:, self.normal]) / dn
        ok = (np.abs(dn) > F(1e-6)) & (tau > F(1e-4)) & np.isfinite(tau)
        hit = start + np.where(ok, tau, F(0))[:, None] * d
        cells, near = self.point_cell(hit)
        cells[~ok] = -1
        return hit, cells, near & ok


def keller_direction(e, w, phi):
    cb = dot(e, w)
    p = w - cb[:, None] * e
    aux = np.where((np.abs(e[:, 2]) < F(0.9))[:, None], F([0, 0, 1]), F([0, 1, 0]))
    a = np.where((dot(p, p) > F(1e-12))[:, None], unit(p), unit(aux - dot(e, aux)[:, None] * e))
    b = unit(cross(e, a))
    cb = np.clip(cb, F(-1), F(1))
    sb = np.sqrt(np.maximum(F(1) - cb * cb, F(0)))
    return unit(cb[:, None] * e + sb[:, None] * (np.cos(phi)[:, None] * a + np.sin(phi)[:, None] * b))


# --- Scene, materials and the traced legs -------------------------------------------------------

class SceneTriangles:
    """World triangles (T, 3, 3) by global id and the material table."""

    def __init__(self, triangles, gain=None, valid=None):
        self.t = np.asarray(triangles, F)
        self.p0 = self.t[:, 0]
        self.e1 = self.t[:, 1] - self.t[:, 0]
        self.e2 = self.t[:, 2] - self.t[:, 0]
        self.n = unit(cross(self.e1, self.e2))
        count = len(self.t)
        self.gain = np.ones(count, F) if gain is None else np.asarray(gain, F)
        self.valid = np.ones(len(self.gain), bool) if valid is None else np.asarray(valid, bool)

    def edge_material(self, prim0, prim1):
        m_count = len(self.gain)
        usable = lambda m: (m >= 0) & (m < m_count) & self.valid[np.clip(m, 0, m_count - 1)]
        m = np.where(usable(prim0), prim0, prim1)
        return np.where(usable(m), m, -1)

    def edge_gain(self, m):
        return np.where(m >= 0, np.maximum(self.gain[np.clip(m, 0, None)], F(0)), F(1))

    def visible(self, a, b, allowed):
        """Brute-force segment tests (float64) with the programs' offsets: visible, and
        whether a triangle passes within the float32 noise of the ray or its ends."""
        a, b = a.astype(np.float64), b.astype(np.float64)
        d = b - a
        l = np.linalg.norm(d, axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            delta = d / l[:, None]
        o = a + 1e-4 * delta
        tmax = np.maximum(l - 2e-4, 0)
        p0, e1, e2 = (x.astype(np.float64) for x in (self.p0, self.e1, self.e2))
        with np.errstate(divide="ignore", invalid="ignore"):
            pv = np.cross(delta[:, None], e2[None])
            det = np.einsum("mk,nmk->nm", e1, pv)
            s = o[:, None] - p0[None]
            beta = np.einsum("nmk,nmk->nm", s, pv) / det
            q = np.cross(s, e1[None])
            gamma = np.einsum("nk,nmk->nm", delta, q) / det
            t = np.einsum("mk,nmk->nm", e2, q) / det
            margin = np.minimum(np.minimum(beta, gamma), 1 - beta - gamma)
        inside = (np.abs(det) > 1e-12) & (margin >= 0)
        t_ok = (t >= 1e-5) & (t <= tmax[:, None])
        hit_t = np.where(inside & t_ok, t, np.inf)
        nearest = np.argmin(hit_t, axis=1)
        any_hit = np.isfinite(hit_t.min(axis=1))
        traced = (l > 1e-5) & (tmax > 1e-5)
        visible = ~traced | ~any_hit | ((allowed >= 0) & (nearest == allowed))
        in_range = (np.abs(det) > 1e-12) & (t > 1e-5 - 2e-5) & (t < tmax[:, None] + 2e-5)
        ambiguous = np.any(in_range & (np.abs(margin) < 1e-4), axis=1) | np.any(
            inside & ((np.abs(t - 1e-5) < 2e-5) | (np.abs(t - tmax[:, None]) < 2e-5)), axis=1)
        return visible, traced & ambiguous

    def suffix_reflection(self, q, r, prim0, prim1, choice, wavelength):
        """Reflection point, reflector, candidate count, G_r * F_r * n_c; ok flag."""
        count, m_count = len(self.t), len(self.gain)
        usable = lambda p: (p >= 0) & (p < count) & (p < m_count) & self.valid[np.clip(p, 0, m_count - 1)]
        n_c = usable(prim0).astype(np.int64) + ((prim1 != prim0) & usable(prim1))
        refl = np.where(usable(prim0) & ((choice & (n_c - 1).astype(np.uint32)) == 0), prim0, prim1)
        ok = (n_c > 0) & (refl >= 0) & (refl < count)
        k = np.clip(refl, 0, count - 1)
        p0, e1, e2, n = self.p0[k], self.e1[k], self.e2[k], self.n[k]
        image = q - (F(2) * dot(q - p0, n))[:, None] * n
        d = r - image
        l = length(d)
        ok &= (l > F(1e-4)) & np.isfinite(l)
        with np.errstate(divide="ignore", invalid="ignore"):
            delta = (F(1) / l)[:, None] * d
            pv = cross(delta, e2)
            det = dot(e1, pv)
            ok &= np.abs(det) > F(1e-7)
            tv = image - p0
            beta = dot(tv, pv) / det
            qv = cross(tv, e1)
            gamma = dot(delta, qv) / det
            tau = dot(e2, qv) / det
        ok &= (beta >= F(-1e-5)) & (beta <= F(1.00001)) & (gamma >= F(-1e-5)) & (beta + gamma <= F(1.00001))
        ok &= (tau > F(1e-4)) & (tau < l - F(1e-4)) & np.isfinite(tau)
        p = image + np.where(ok, tau, F(0))[:, None] * delta
        la, lb = length(p - q), length(r - p)
        ok &= (la > F(1e-6)) & (lb > F(1e-6))
        with np.errstate(divide="ignore", invalid="ignore"):
            incoming = (F(1) / la)[:, None] * (p - q)
            nn = np.where((dot(n, incoming) > 0)[:, None], F(-1) * n, n)
            mirror = incoming - (F(2) * dot(nn, incoming))[:, None] * nn
            ok &= dot(mirror, (F(1) / lb)[:, None] * (r - p)) > F(0.999)
        g = np.maximum(self.gain[np.clip(refl, 0, m_count - 1)], F(0))
        kappa = F(wavelength) * INV_FOUR_PI
        factor = (g * g) * (kappa * kappa / np.maximum(lb * lb, F(1e-6))) * np.maximum(n_c, 1).astype(F)
        # A reflection point near the reflector's border may fall either way.
        near = ok & ((np.abs(beta) < 1e-5) | (np.abs(gamma) < 1e-5) | (np.abs(1 - beta - gamma) < 1e-5))
        return p, refl, factor, ok, near


# --- Accumulation ----------------------------------------------------------------------------------

def states_np(s):
    """A DfrStates record as numpy arrays."""
    v = lambda a: np.array(a, F).T
    f = lambda a: np.array(a, F)
    i = lambda a: np.array(a, np.int64)
    return dict(edge_index=i(s.edge_index), edge_pos=v(s.edge_pos), edge_dir=v(s.edge_dir),
                t_min=f(s.edge_t_min), t_max=f(s.edge_t_max), prim0=i(s.prim0), prim1=i(s.prim1),
                alpha=f(s.exterior_angle), src=v(s.src), src_power=f(s.src_power), wi=v(s.wi))


def counts_of(o):
    d = (o.direct_samples if o.direct_samples >= 1 else o.samples) if o.strategy_mask & 1 else 0
    return d, o.keller_samples if o.strategy_mask & 2 else 0, o.suffix_samples if o.strategy_mask & 4 else 0


class Result:
    """Per sample: accepted cell (-1 rejected), power, kind, reject reason, ambiguity."""

    def __init__(self, n, cells):
        self.cell = np.full(n, -1, np.int64)
        self.power = np.zeros(n, F)
        self.kind = np.zeros(n, np.int64)
        self.reason = np.full(n, "", object)
        self.ambiguous = np.zeros(n, bool)
        self.cells = cells

    def reject(self, mask, reason):
        fresh = mask & (self.reason == "")
        self.reason[fresh] = reason
        self.cell[fresh] = -1

    def grid_power(self):
        out = np.zeros(self.cells, np.float64)
        ok = self.reason == ""
        np.add.at(out, self.cell[ok], self.power[ok].astype(np.float64))
        return out

    def count(self, reason):
        return int(np.sum(self.reason == reason))

    def accepted(self, kind):
        return int(np.sum((self.reason == "") & (self.kind == kind)))


def sample_space(options, grid):
    """The sample indices of a launch, an empty result with their kinds, and the
    count of each sample's kind."""
    d, k, sfx = counts_of(options)
    i = np.arange(d + k + sfx, dtype=np.int64)
    res = Result(len(i), grid.cells)
    res.kind = np.where(i < d, DIRECT, np.where(i < d + k, KELLER, SUFFIX))
    return i, res, np.array([d, k, sfx])[res.kind]


def order1(states, grid, scene, options, active=None):
    """Every sample of a first-order launch (the fused program's semantics)."""
    s = states_np(states)
    g = Grid(grid)
    n = states.count if states.count >= 1 else len(s["edge_index"])
    i, res, kind_count = sample_space(options, g)
    total = len(i)
    st = i % n
    res.cell = (i // n) % g.cells
    u, phi, h = streams(options.seed, i)
    q = edge_point(s["edge_pos"][st], s["edge_dir"][st], s["t_min"][st], s["t_max"][st], u)
    r = g.center(res.cell)
    target = r.copy()
    act = np.ones(n, bool) if active is None else np.asarray(active, bool)
    finite = np.isfinite(s["src"]).all(1) & np.isfinite(s["edge_pos"]).all(1) & np.isfinite(s["src_power"])
    res.reject(~(act & finite)[st], "inactive")

    kel = res.kind == KELLER
    if kel.any():
        kd = keller_direction(unit(s["edge_dir"][st[kel]]), unit(s["wi"][st[kel]]), phi[kel])
        hit, cells, near = g.plane_hit(q[kel], kd)
        res.ambiguous[kel] |= near
        res.cell[kel] = cells
        r[kel] = target[kel] = hit
        res.reject(kel & (res.cell < 0), "utd")
    factor = np.ones(total, F)
    allowed = np.full(total, -1, np.int64)
    suf = res.kind == SUFFIX
    if suf.any():
        p, refl, fac, ok, near = scene.suffix_reflection(q[suf], r[suf], s["prim0"][st[suf]],
                                                         s["prim1"][st[suf]], h[suf], options.wavelength)
        target[suf], allowed[suf], factor[suf] = p, refl, fac
        res.ambiguous[suf] |= near
        res.reject(scatter_mask(total, suf, ~ok), "utd")

    live = res.reason == ""
    vis, amb = legs(scene, [(s["src"][st], q, -np.ones(total, np.int64))], live)
    tvis, tamb = target_legs(scene, q, target, r, allowed, suf, live)
    res.ambiguous |= amb | tamb
    res.reject(live & ~(vis & tvis), "vis")

    m = scene.edge_material(s["prim0"][st], s["prim1"][st])
    ls = np.maximum(length(q - s["src"][st]), F(1e-6))
    lt = np.maximum(length(target - q), F(1e-6))
    power = (g.cell_area * np.maximum(s["t_max"][st] - s["t_min"][st], F(0)) * scene.edge_gain(m)
             * s["src_power"][st] * wedge_weight(s["alpha"][st])
             / (np.maximum(kind_count, 1).astype(F) * ls * ls * lt * lt)) * factor
    res.power = power
    res.reject((res.reason == "") & ~((power > 0) & np.isfinite(power)), "utd")
    return res


def scatter_mask(n, where, values):
    """A mask of n entries holding `values` at the entries selected by `where`."""
    out = np.zeros(n, bool)
    out[np.flatnonzero(where)[values]] = True
    return out


def legs(scene, segments, live):
    vis, amb = np.ones(len(live), bool), np.zeros(len(live), bool)
    for a, b, allowed in segments:
        if live.any():
            v, m = scene.visible(a[live], b[live], allowed[live])
            vis[live] &= v
            amb[live] |= m
    return vis, amb


def target_legs(scene, q, target, r, allowed, suffix, live):
    """The legs after the (last) edge point; the second reflection leg only when the
    first is visible."""
    none = -np.ones(len(live), np.int64)
    vis, amb = legs(scene, [(q, r, none)], live & ~suffix)
    v1, a1 = legs(scene, [(q, target, allowed)], live & suffix)
    v2, a2 = legs(scene, [(target, r, allowed)], live & suffix & v1)
    return np.where(suffix, v1 & v2, vis), amb | a1 | a2


def chain(initial, recursive, grid, scene, options):
    """Every sample of a chain launch of order 2 or 3."""
    s, rs = states_np(initial), states_np(recursive)
    g = Grid(grid)
    order = options.max_order
    third = order == 3
    n = initial.count if initial.count >= 1 else len(s["edge_index"])
    nr = recursive.count if recursive.count >= 1 else len(rs["edge_index"])
    i, res, kind_count = sample_space(options, g)
    total = len(i)
    s0 = i % n
    j1, j2, ub, uc, phi, h = chain_streams(options.seed, i, order, nr)
    if not third:
        j2 = j1
    ok_rec = np.isfinite(rs["edge_pos"]).all(1) & np.isfinite(rs["edge_dir"]).all(1)
    finite = np.isfinite(s["src"]).all(1) & np.isfinite(s["edge_pos"]).all(1) & np.isfinite(s["src_power"])
    res.reject(~finite[s0] | ~ok_rec[j1] | ~ok_rec[j2], "inactive")
    e0, e1, e2 = s["edge_index"][s0], rs["edge_index"][j1], rs["edge_index"][j2]
    res.reject((e0 == e1) | (third & ((e1 == e2) | (e0 == e2))), "utd")
    res.cell = np.where(res.reason == "", (i // n) % g.cells, -1)
    r = g.center((i // n) % g.cells)
    u, _, _ = streams(options.seed, i)
    q0 = edge_point(s["edge_pos"][s0], s["edge_dir"][s0], s["t_min"][s0], s["t_max"][s0], u)
    q1 = edge_point(rs["edge_pos"][j1], rs["edge_dir"][j1], rs["t_min"][j1], rs["t_max"][j1], ub)
    q2 = edge_point(rs["edge_pos"][j2], rs["edge_dir"][j2], rs["t_min"][j2], rs["t_max"][j2], uc)
    jl = j2 if third else j1
    last = q2 if third else q1
    previous = q1 if third else q0
    target = r.copy()

    kel = (res.kind == KELLER) & (res.reason == "")
    if kel.any():
        kd = keller_direction(unit(rs["edge_dir"][jl[kel]]), unit(last[kel] - previous[kel]), phi[kel])
        hit, cells, near = g.plane_hit(last[kel], kd)
        res.ambiguous[kel] |= near
        res.cell[kel] = cells
        r[kel] = target[kel] = hit
        res.reject(kel & (res.cell < 0), "utd")
    factor = np.ones(total, F)
    allowed = np.full(total, -1, np.int64)
    suf = (res.kind == SUFFIX) & (res.reason == "")
    if suf.any():
        p, refl, fac, ok, near = scene.suffix_reflection(last[suf], r[suf], rs["prim0"][jl[suf]],
                                                         rs["prim1"][jl[suf]], h[suf], options.wavelength)
        target[suf], allowed[suf], factor[suf] = p, refl, fac
        res.ambiguous[suf] |= near
        res.reject(scatter_mask(total, suf, ~ok), "utd")

    live = res.reason == ""
    none = -np.ones(total, np.int64)
    src_vis, a0 = legs(scene, [(s["src"][s0], q0, none)], live)
    edge_segments = [(q0, q1, none)] + ([(q1, q2, none)] if third else [])
    edge_vis, a1 = legs(scene, edge_segments, live)
    tvis, a2 = target_legs(scene, last, target, r, allowed, res.kind == SUFFIX, live)
    res.ambiguous |= a0 | a1 | a2
    res.reject(live & ~(src_vis & tvis), "vis")
    res.reject(live & ~edge_vis, "edge_vis")

    def term(length_, gain, alpha, a, b):
        a = np.maximum(a, F(1e-6))
        b = np.maximum(b, F(1e-6))
        return np.maximum(length_, F(0)) * gain * wedge_weight(alpha) / (a * a * b * b)

    m0 = scene.edge_material(s["prim0"][s0], s["prim1"][s0])
    gain = lambda j: scene.edge_gain(scene.edge_material(rs["prim0"][j], rs["prim1"][j]))
    a0_ = np.maximum(length(q0 - s["src"][s0]), F(1e-6))
    b0_ = np.maximum(length(q1 - q0), F(1e-6))
    terms = (s["src_power"][s0] * scene.edge_gain(m0) * np.maximum(s["t_max"][s0] - s["t_min"][s0], F(0))
             * wedge_weight(s["alpha"][s0]) / (a0_ * a0_ * b0_ * b0_))
    terms = terms * term(rs["t_max"][j1] - rs["t_min"][j1], gain(j1), rs["alpha"][j1],
                         length(q1 - q0), length((q2 if third else target) - q1))
    if third:
        terms = terms * term(rs["t_max"][j2] - rs["t_min"][j2], gain(j2), rs["alpha"][j2],
                             length(q2 - q1), length(target - q2))
    kappa = F(options.wavelength) * INV_FOUR_PI
    spread = kappa * kappa * kappa * kappa if third else kappa * kappa
    power = g.cell_area * terms * spread / np.maximum(kind_count, 1).astype(F) * factor
    res.power = power
    res.reject((res.reason == "") & ~((power > 0) & np.isfinite(power)), "utd")
    return res
