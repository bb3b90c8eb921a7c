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


def below_geometry(obs, src, ground_z):
    d = obs[:, None, :] - src[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1])
    hh = (ground_z - obs[:, None, 2]) + (ground_z - src[None, :, 2])
    r1 = np.sqrt(hh * hh + rho * rho)
    theta = np.arctan2(hh, rho)
    return d, rho, hh, r1, theta


def below_regions(thc, r1c, lo_hi, band_hi, th_split, r_break, r_near):
    """band + 4 zone; NaN angles land in band 3 and NaN radii in zone 2."""
    band = np.select([thc < lo_hi, thc < band_hi, thc <= th_split], [0, 1, 2], 3)
    zone = np.select([r1c <= r_break, r1c <= r_near], [0, 1], 2)
    return band + 4 * zone


def below_table(obs, t_obs, src, t_src, ground_z, k_p, k_m, th_min, lo_hi, band_hi, r1_max,
                r_break, th_split, r_near, planes):
    """(M, S) table with planes(region, R1c, thc) -> (4, M, S), as the dyad
    g t_obs . [IrhoH rr - IphiH pp + IrhoV (rz - zr) + IzV zz] . t_src."""
    d, rho, hh, r1, theta = below_geometry(obs, src, ground_z)
    thc = np.where(theta < th_min, th_min, np.minimum(HALF_PI, theta))
    r1c = np.minimum(r1_max, r1)
    reg = below_regions(thc, r1c, lo_hi, band_hi, th_split, r_break, r_near)
    IrhoV, IzV, IrhoH, IphiH = planes(reg, r1c, thc)
    g = np.exp(-1j * (k_p * rho + k_m * hh)) / r1
    # the source tangent's own horizontal direction where the pair is aligned
    th_s = np.hypot(t_src[:, 0], t_src[:, 1])
    flat = th_s > 1e-12
    with np.errstate(invalid="ignore", divide="ignore"):
        ux = np.where(flat, t_src[:, 0] / th_s, 1.0)
        uy = np.where(flat, t_src[:, 1] / th_s, 0.0)
        safe = rho > 1e-12 * r1_max
        dhx = np.where(safe, d[..., 0] / rho, ux[None, :])
        dhy = np.where(safe, d[..., 1] / rho, uy[None, :])
    zero = np.zeros_like(dhx)
    r_hat = np.stack([dhx, dhy, zero], -1)
    p_hat = np.stack([-dhy, dhx, zero], -1)
    z_hat = np.stack([zero, zero, np.ones_like(dhx)], -1)
    to = np.broadcast_to(t_obs[:, None, :], d.shape)
    ts = np.broadcast_to(t_src[None, :, :], d.shape)

    def dot(a, b):
        return np.einsum("...k,...k->...", a, b)

    o_r, o_p, o_z = dot(to, r_hat), dot(to, p_hat), dot(to, z_hat)
    s_r, s_p, s_z = dot(ts, r_hat), dot(ts, p_hat), dot(ts, z_hat)
    # the angular surface is tabulated against sin of the angle from the source
    # tangent to rho_hat, the negative of t_src . phi_hat per unit horizontal part
    return g * (IrhoH * o_r * s_r - IphiH * o_p * s_p + IrhoV * (o_r * s_z - o_z * s_r)
                + IzV * o_z * s_z)
