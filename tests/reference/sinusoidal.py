"""Fields of the three-term sinusoidal basis by quadrature of the thin-wire kernel.

For a source segment on z' in [-H, H] and an observer at axial offset z and
radial distance rho, the fields of a source current f(z') are

    E_z   = -jK * integral f(z') (k^2 + d^2/du^2) Kx(rho, u) dz'
    E_rho = -jK * integral f(z') d^2/(drho du) Kx(rho, u) dz',   u = z - z',

K = eta/(4 pi k), with the derivatives of the kernel taken analytically
through the radial operator D = (1/R) d/dR (d/du F(R) = u DF, d/drho F(R) =
rho DF) and the integral by scipy's adaptive quad, split at z' = z. Kx is the
free-space G = exp(-jkR)/R, the extended kernel G + (b^2/4) lap_perp G about
the larger of two radii, or the delta term (a^2/4) lap_perp G alone.
"""

import numpy as np
from scipy.integrate import quad

EPS_REL = 1e-13


def radial_derivatives(R, k):
    """G = exp(-jkR)/R and D^n G for n = 1..4, D = (1/R) d/dR."""
    x = k * R
    G = np.exp(-1j * x) / R
    d1 = -(1 + 1j * x) * G / R**2
    d2 = (3 + 3j * x - x**2) * G / R**4
    d3 = -(15 + 15j * x - 6 * x**2 - 1j * x**3) * G / R**6
    d4 = (105 + 105j * x - 45 * x**2 - 10j * x**3 + x**4) * G / R**8
    return G, d1, d2, d3, d4


def kernel_terms(u, rho, k, model):
    """(Kx, d2Kx/du2, d2Kx/(drho du)) at axial offset u and radial distance rho.

    model: ("plain",), ("ek", b) with the kernel taken at rho and expanded in a
    fixed b, ("ek_swapped", rh) with the kernel taken at a fixed rh and b = rho,
    or ("delta", a) for (a^2/4) lap_perp G at rho alone.
    """
    kind = model[0]
    if kind == "ek_swapped":
        rh = model[1]
        G, d1, d2, d3, d4 = radial_derivatives(np.sqrt(u * u + rh * rh), k)
        L = 2 * d1 + rh**2 * d2
        L_uu = 2 * (d2 + u * u * d3) + rh**2 * (d3 + u * u * d4)
        K = G + rho**2 / 4 * L
        K_uu = d1 + u * u * d2 + rho**2 / 4 * L_uu
        K_ru = rho / 2 * u * (2 * d2 + rh**2 * d3)
        return K, K_uu, K_ru
    G, d1, d2, d3, d4 = radial_derivatives(np.sqrt(u * u + rho * rho), k)
    L = 2 * d1 + rho**2 * d2
    L_uu = 2 * (d2 + u * u * d3) + rho**2 * (d3 + u * u * d4)
    L_ru = u * rho * (4 * d3 + rho**2 * d4)
    if kind == "plain":
        return G, d1 + u * u * d2, rho * u * d2
    c = model[1] ** 2 / 4
    if kind == "ek":
        return G + c * L, d1 + u * u * d2 + c * L_uu, rho * u * d2 + c * L_ru
    if kind == "delta":
        return c * L, c * L_uu, c * L_ru
    raise ValueError(kind)


def _cquad(fn, H, z):
    pts = [z] if -H < z < H else None
    kw = dict(points=pts, limit=500, epsabs=0.0, epsrel=EPS_REL)
    re = quad(lambda t: fn(t).real, -H, H, **kw)[0]
    im = quad(lambda t: fn(t).imag, -H, H, **kw)[0]
    return re + 1j * im


CURRENTS = {
    "const": lambda k: (lambda zp: 1.0),
    "sin": lambda k: (lambda zp: np.sin(k * zp)),
    "cos": lambda k: (lambda zp: np.cos(k * zp)),
    # cos(kz') - 1 without cancellation
    "cosm1": lambda k: (lambda zp: -2.0 * np.sin(0.5 * k * zp) ** 2),
}


def fields(term, z, rho, H, k, eta, model=("plain",)):
    """(E_z, E_rho) of the source current `term` (a key of CURRENTS)."""
    f = CURRENTS[term](k)
    K = eta / (4 * np.pi * k)

    def ez(zp):
        Kx, K_uu, _ = kernel_terms(z - zp, rho, k, model)
        return f(zp) * (k * k * Kx + K_uu)

    def er(zp):
        return f(zp) * kernel_terms(z - zp, rho, k, model)[2]

    return -1j * K * _cquad(ez, H, z), -1j * K * _cquad(er, H, z)


def green_remainder(z, rho, H, k):
    """integral of (exp(-jkR) - 1)/R over the source, the rule-limited part."""
    def g(zp):
        R = np.hypot(z - zp, rho)
        return -2.0 * np.sin(0.5 * k * R) ** 2 / R - 1j * np.sin(k * R) / R

    return _cquad(g, H, z)


def local_frame(obs_c, obs_t, src_c, src_t, a):
    """Per-pair z, regularised rho, td and rho projection factor, (M, N) each."""
    d = obs_c[:, None, :] - src_c[None, :, :]
    z = np.einsum("mnc,nc->mn", d, src_t)
    v = d - z[..., None] * src_t[None, :, :]
    rho = np.sqrt(np.einsum("mnc,mnc->mn", v, v) + a * a)
    td = obs_t @ src_t.T
    rpf = np.einsum("mnc,mc->mn", v, obs_t) / rho
    return z, rho, td, rpf, v


def fresnel(eps_t, ct):
    """(rho_v, rho_h) at the cosine ct of the specular angle (principal root)."""
    root = np.sqrt(eps_t - (1 - ct**2) + 0j)
    return (eps_t * ct - root) / (eps_t * ct + root), (ct - root) / (ct + root)


def composite_gauss(n_panels, order):
    """Composite Gauss-Legendre rule on [-1, 1]."""
    x, w = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(-1.0, 1.0, n_panels + 1)
    h = 0.5 * np.diff(edges)
    mid = 0.5 * (edges[1:] + edges[:-1])
    return (mid[:, None] + h[:, None] * x[None, :]).ravel(), (h[:, None] * w[None, :]).ravel()
