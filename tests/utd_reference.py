"""Independent double-precision uniform theory of diffraction: the Kouyoumjian-Pathak
wedge coefficient with scipy's Fresnel integrals, the spherical-wave field of one
edge and its polarimetric form in the edge-fixed bases, the faces' Fresnel
coefficients, and the finite-edge (zone-integral) correction."""
import numpy as np
from scipy.special import fresnel


def fresnel_phase(x):
    """C2(x), S2(x) = integrals from 0 to x of cos t, sin t over sqrt(2 pi t), odd in x."""
    s, c = fresnel(np.sqrt(2.0 * np.abs(x) / np.pi))
    sign = np.where(np.asarray(x) >= 0, 1.0, -1.0)
    return sign * c, sign * s


def transition(x):
    """F(X) = 2 j sqrt(X) exp(j X) * integral from sqrt(X) to inf of exp(-j t^2) dt."""
    x = np.asarray(x, np.float64)
    s, c = fresnel(np.sqrt(2.0 * x / np.pi))
    tail = np.sqrt(np.pi / 2) * ((0.5 - c) - 1j * (0.5 - s))
    return 2j * np.sqrt(x) * np.exp(1j * x) * tail


def a_factor(beta, n, sign):
    """a+(beta) (sign +1) or a-(beta) (sign -1): 2 cos^2((2 n pi N - beta) / 2) with N
    the integer that best satisfies 2 n pi N - beta = sign * pi."""
    big_n = np.round((beta + sign * np.pi) / (2 * n * np.pi))
    return 2 * np.cos((2 * n * np.pi * big_n - beta) / 2) ** 2


def kp_coefficient(phi, phi_p, n, k, distance, sin_beta0=1.0, r0=-1.0, rn=-1.0):
    """D = -exp(-j pi/4) / (2 n sqrt(2 pi k) sin b0) [cot((pi + b-)/2n) F(kL a+(b-))
    + cot((pi - b-)/2n) F(kL a-(b-)) + R0 cot((pi - b+)/2n) F(kL a-(b+))
    + Rn cot((pi + b+)/2n) F(kL a+(b+))], b- = phi - phi', b+ = phi + phi'."""
    kl = k * distance
    cot = lambda y: np.cos(y) / np.sin(y)
    bm, bp = phi - phi_p, phi + phi_p
    terms = (cot((np.pi + bm) / (2 * n)) * transition(kl * a_factor(bm, n, 1))
             + cot((np.pi - bm) / (2 * n)) * transition(kl * a_factor(bm, n, -1))
             + r0 * cot((np.pi - bp) / (2 * n)) * transition(kl * a_factor(bp, n, -1))
             + rn * cot((np.pi + bp) / (2 * n)) * transition(kl * a_factor(bp, n, 1)))
    return -np.exp(-0.25j * np.pi) / (2 * n * np.sqrt(2 * np.pi * k) * sin_beta0) * terms


def zone_integral(x1, x2):
    """(dC + dS) + j (dC - dS), dC and dS half the increments of C2 and S2."""
    c1, s1 = fresnel_phase(x1)
    c2, s2 = fresnel_phase(x2)
    dc, ds = (c2 - c1) / 2, (s2 - s1) / 2
    return (dc + ds) + 1j * (dc - ds)


def finite_edge_factor(source, point, receiver, edge_dir, line_min, line_max, k):
    """The finite-edge correction of an edge point that is not the stationary point:
    the zone integral over the edge line around the unfolding point z*."""
    e = edge_dir / np.linalg.norm(edge_dir)
    z_s, z_r = np.dot(source - point, e), np.dot(receiver - point, e)
    rho_s = np.linalg.norm((point - source) - np.dot(point - source, e) * e)
    rho_r = np.linalg.norm((receiver - point) - np.dot(receiver - point, e) * e)
    z = (rho_s * z_r + z_s * rho_r) / (rho_s + rho_r)
    r1 = np.hypot(z - z_s, rho_s)
    r2 = np.hypot(z_r - z, rho_r)
    a = np.sqrt(k * (rho_s ** 2 / r1 ** 3 + rho_r ** 2 / r2 ** 3) / np.pi)
    return zone_integral((line_min - z) * a, (line_max - z) * a)


def face_angle(edge_point, x0, n0, edge_dir, p):
    """Angle of p about the edge, from the face-0 direction x0 towards its normal n0."""
    e = edge_dir / np.linalg.norm(edge_dir)
    v = (p - edge_point) - np.dot(p - edge_point, e) * e
    return np.mod(np.arctan2(np.dot(v, n0), np.dot(v, x0)), 2 * np.pi)


def edge_field(source, point, receiver, edge_dir, x0, n0, n, k, incident, r0, rn):
    """Scalar edge-diffracted field at the receiver for a field `incident` at the
    diffraction point: incident D sqrt(s' / (s (s + s'))) exp(-j k s)."""
    s_p, s = np.linalg.norm(point - source), np.linalg.norm(receiver - point)
    e = edge_dir / np.linalg.norm(edge_dir)
    sin_beta0 = np.linalg.norm(np.cross((point - source) / s_p, e))
    phi = face_angle(point, x0, n0, edge_dir, receiver)
    phi_p = face_angle(point, x0, n0, edge_dir, source)
    d = kp_coefficient(phi, phi_p, n, k, s * s_p * sin_beta0 ** 2 / (s + s_p), sin_beta0, r0, rn)
    return incident * d * np.sqrt(s_p / (s * (s + s_p))) * np.exp(-1j * k * s)


def stationary_point(source, receiver, edge_pos, edge_dir):
    """Where the ray from source to receiver meets an infinite straight edge on its
    Keller cone: the edge point that divides the axial offset as the distances from
    the edge line."""
    e = edge_dir / np.linalg.norm(edge_dir)
    z_s, z_r = np.dot(source - edge_pos, e), np.dot(receiver - edge_pos, e)
    rho_s = np.linalg.norm((source - edge_pos) - z_s * e)
    rho_r = np.linalg.norm((receiver - edge_pos) - z_r * e)
    return edge_pos + (z_s + (z_r - z_s) * rho_s / (rho_s + rho_r)) * e


def edge_fixed_bases(k_in, s_out, edge_dir):
    """phi'-hat, beta0'-hat of the incident direction and phi-hat, beta0-hat of the
    diffracted one."""
    e = edge_dir / np.linalg.norm(edge_dir)
    phi_i = -np.cross(e, k_in)
    phi_i /= np.linalg.norm(phi_i)
    phi_d = np.cross(e, s_out)
    phi_d /= np.linalg.norm(phi_d)
    return phi_i, np.cross(phi_i, k_in), phi_d, np.cross(phi_d, s_out)


def point_source(source, point, pol, k):
    """The field exp(-j k r) / (2 k r) of a source polarised along the part of `pol`
    across the ray, at `point`."""
    r = np.linalg.norm(point - source)
    d = (point - source) / r
    p = pol - np.dot(pol, d) * d
    return p / np.linalg.norm(p) * np.exp(-1j * k * r) / (2 * k * r)


def dyadic_field(source, point, receiver, edge_dir, x0, n0, n, k, e_incident, soft, hard):
    """Field vector diffracted at `point` for the incident field vector there:
    -beta0-hat Ds (E . beta0'-hat) - phi-hat Dh (E . phi'-hat), spread and phased;
    `soft` and `hard` are the (R0, Rn) pairs that weight the face terms of Ds and Dh."""
    k_in = (point - source) / np.linalg.norm(point - source)
    s_out = (receiver - point) / np.linalg.norm(receiver - point)
    phi_i, beta_i, phi_d, beta_d = edge_fixed_bases(k_in, s_out, edge_dir)
    along = lambda e_i, r: edge_field(source, point, receiver, edge_dir, x0, n0, n, k, e_i, *r)
    return (-along(np.dot(e_incident, beta_i), soft) * beta_d
            - along(np.dot(e_incident, phi_i), hard) * phi_d)


def face_reflection(eta_r, sigma, mu_r, omega, cosine):
    """Fresnel coefficients (TE, TM) of a face with complex permittivity
    eta_r - j sigma / (omega eps0) at incidence cosine `cosine`."""
    eps = eta_r - 1j * sigma / (omega * 8.854187817e-12)
    w = np.sqrt(mu_r * eps - (1 - cosine ** 2) + 0j)
    return ((mu_r * cosine - w) / (mu_r * cosine + w), (eps * cosine - w) / (eps * cosine + w))
