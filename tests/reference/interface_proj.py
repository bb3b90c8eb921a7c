"""numpy twins of the lossy-interface grid projections, from the pair geometry.

The surfaces come from a callable of the lattice coordinates, so a test can
hand in the exact polynomial that a grid tabulates: any cubic stencil must
reproduce it, whichever nodes it picks. The field of the source tangent is
built as a 3-vector e_rho rho_hat + e_phi phi_hat + e_z z_hat and dotted with
the observer tangent.
"""

import numpy as np

HALF_PI = np.pi / 2


def tricubic(coeffs, x, y, w):
    """sum over a, b, c of coeffs[..., a, b, c] x^a y^b w^c -> (n_surf, *x.shape)."""
    x, y, w = np.broadcast_arrays(*(np.asarray(v, float) for v in (x, y, w)))
    out = np.zeros((coeffs.shape[0],) + x.shape, complex)
    for a in range(coeffs.shape[1]):
        for b in range(coeffs.shape[2]):
            for c in range(coeffs.shape[3]):
                out += coeffs[:, a, b, c].reshape((-1,) + (1,) * x.ndim) * (x**a * y**b * w**c)
    return out


def project(t_obs, frame, e_rho, e_phi, e_z):
    """t_obs . (e_rho rho_hat + e_phi phi_hat + e_z z_hat), frame = (dhx, dhy)."""
    dhx, dhy = frame
    zero = np.zeros_like(dhx)
    rho_hat = np.stack([dhx, dhy, zero], -1)
    phi_hat = np.stack([-dhy, dhx, zero], -1)
    z_hat = np.stack([zero, zero, np.ones_like(dhx)], -1)
    field = e_rho[..., None] * rho_hat + e_phi[..., None] * phi_hat + e_z[..., None] * z_hat
    return np.einsum("...k,...k->...", t_obs, field)


def transmitted_geometry(above, below, ground_z):
    d = above[:, None, :] - below[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1])
    z = np.broadcast_to(above[:, None, 2] - ground_z, rho.shape)
    depth = np.broadcast_to(ground_z - below[None, :, 2], rho.shape)
    R = np.hypot(rho, z)
    theta = np.arctan2(z, rho)
    rr = np.sqrt(rho**2 + (z + depth) ** 2)
    return d, rho, z, depth, R, theta, rr


def transmitted_table(above, t_above, below, t_below, ground_z, k_p, k_m, transposed, r_max,
                      surfaces):
    """(A, B) table with surfaces(ln R, clamped theta, ln depth) -> (5, A, B)."""
    d, rho, z, depth, R, theta, rr = transmitted_geometry(above, below, ground_z)
    thc = np.clip(theta, 0.0, HALF_PI)
    with np.errstate(divide="ignore"):
        S = surfaces(np.log(np.maximum(R, 1e-300)), thc, np.log(np.maximum(depth, 1e-300)))
    TrhoV, TzV, TrhoH, TphiH, TzH = S
    g = np.exp(-1j * (k_p * rr + k_m * depth)) / rr
    safe = rho > 1e-12 * r_max
    with np.errstate(invalid="ignore", divide="ignore"):
        dhx = np.where(safe, d[..., 0] / rho, 1.0)
        dhy = np.where(safe, d[..., 1] / rho, 0.0)
    ta = np.broadcast_to(t_above[:, None, :], d.shape)
    tb = np.broadcast_to(t_below[None, :, :], d.shape)
    to, ts = (tb, ta) if transposed else (ta, tb)
    cph = ts[..., 0] * dhx + ts[..., 1] * dhy
    sph = ts[..., 0] * dhy - ts[..., 1] * dhx
    pz = ts[..., 2]
    if transposed:
        TrhoV, TzH = TzH, TrhoV
    e_rho = g * (TrhoH * cph + TrhoV * pz)
    e_z = g * (TzV * pz + TzH * cph)
    e_phi = g * TphiH * sph
    return project(to, (dhx, dhy), e_rho, e_phi, e_z)
