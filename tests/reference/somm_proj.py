"""numpy twins of the Sommerfeld remainder-grid projection and the fused B-spline block.

Written from the geometry of the image ray, vectorised over all pairs: the
pair's (R1, theta) picks a region, a 4x4 Lagrange stencil (weights from the
product formula) interpolates the four planes, exp(-jkR1)/R1 goes back on and
the field of the source tangent is dotted with the observer tangent.
"""

import numpy as np

HALF_PI = np.pi / 2


class Grid:
    """A remainder grid as the entries take it (keyword arguments of the call)."""

    def __init__(self, r1_max, r_break, th_split, r_near, r0, dr, th0, dth, vals):
        self.r1_max, self.r_break, self.th_split, self.r_near = r1_max, r_break, th_split, r_near
        self.r0, self.dr, self.th0, self.dth = (np.asarray(a, float) for a in (r0, dr, th0, dth))
        self.vals = list(vals)

    def kwargs(self):
        return dict(r1_max=self.r1_max, r_break=self.r_break, th_split=self.th_split,
                    r_near=self.r_near, reg_r0=self.r0, reg_dr=self.dr, reg_th0=self.th0,
                    reg_dth=self.dth, reg_vals=self.vals)


def lagrange_weights(u):
    """Cubic Lagrange weights on nodes 0..3 at u (any shape) -> (..., 4)."""
    u = np.asarray(u, float)[..., None]
    nodes = np.arange(4.0)
    w = np.ones(u.shape[:-1] + (4,))
    for i in range(4):
        for j in range(4):
            if i != j:
                w[..., i] *= (u[..., 0] - nodes[j]) / (nodes[i] - nodes[j])
    return w


def ray_coordinates(obs, src, ground_z, grid):
    """R1, theta, the lookup radius and the region index of every (obs, src) pair."""
    d = obs[:, None, :] - src[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1])
    hh = (obs[:, None, 2] - ground_z) + (src[None, :, 2] - ground_z)
    r1 = np.sqrt(hh * hh + rho * rho)
    theta = np.clip(np.arctan2(hh, rho), 0.0, HALF_PI)
    r1c = np.minimum(r1, grid.r1_max)
    r_near = grid.r1_max if len(grid.vals) == 4 else grid.r_near
    zone = np.where(r1c <= grid.r_break, 0, np.where(r1c <= r_near, 1, 2))
    reg = (theta > grid.th_split).astype(int) + 2 * zone
    return d, rho, r1, theta, r1c, reg


def interpolate(grid, reg, r1c, theta):
    """The four planes interpolated at (r1c, theta) in region reg -> (4, ...)."""
    out = np.zeros((4,) + reg.shape, complex)
    for g in np.unique(reg):
        sel = reg == g
        V = np.asarray(grid.vals[g])
        n_r, n_th = V.shape[1:]
        fr = (r1c[sel] - grid.r0[g]) / grid.dr[g]
        ft = (theta[sel] - grid.th0[g]) / grid.dth[g]
        i0 = np.clip(np.floor(fr) - 1, 0, n_r - 4).astype(int)
        j0 = np.clip(np.floor(ft) - 1, 0, n_th - 4).astype(int)
        wr = lagrange_weights(fr - i0)
        wt = lagrange_weights(ft - j0)
        ii = i0[:, None] + np.arange(4)
        jj = j0[:, None] + np.arange(4)
        stencil = V[:, ii[:, :, None], jj[:, None, :]]  # (4, n, 4, 4)
        out[:, sel] = np.einsum("snab,na,nb->sn", stencil, wr, wt)
    return out


def decompose(t):
    """Horizontal unit direction, horizontal length and vertical part of tangents."""
    th = np.hypot(t[:, 0], t[:, 1])
    safe = th > 1e-12
    u = np.where(safe[:, None], t[:, :2] / np.where(safe, th, 1.0)[:, None], [1.0, 0.0])
    return u, th, t[:, 2]


def project(surf, g, d, rho, t_obs, t_src, tiny):
    """t_obs . F . t_src from the interpolated planes and the phase factor."""
    IrhoV, IzV, IrhoH, IphiH = surf * g
    u, th, tz = decompose(t_src)
    u = np.broadcast_to(u[None, :, :], d.shape[:2] + (2,))
    aligned = rho <= tiny
    rho_hat = np.where(aligned[..., None], u, d[..., :2] / np.where(aligned, 1.0, rho)[..., None])
    phi_hat = np.stack([-rho_hat[..., 1], rho_hat[..., 0]], axis=-1)
    s_rho = np.sum(u * rho_hat, axis=-1) * th[None, :]
    # the source's azimuthal part is taken with the sine of the angle from its
    # horizontal direction to rho_hat, i.e. minus its component along phi_hat
    s_phi = -np.sum(u * phi_hat, axis=-1) * th[None, :]
    s_z = np.broadcast_to(tz[None, :], s_rho.shape)
    e_rho = IrhoH * s_rho + IrhoV * s_z
    e_phi = IphiH * s_phi
    e_z = IzV * s_z - IrhoV * s_rho
    t_h = t_obs[:, None, :2]
    return (np.sum(t_h * rho_hat, axis=-1) * e_rho + np.sum(t_h * phi_hat, axis=-1) * e_phi
            + t_obs[:, None, 2] * e_z)


def remainder_proj(obs, t_obs, src, t_src, ground_z, k, grid, surfaces=None):
    """(M, S) projected remainder. `surfaces(reg, r1c, theta) -> (4, ...)` replaces
    the table interpolation when given (exact polynomial surfaces)."""
    obs, t_obs, src, t_src = (np.asarray(a, float).reshape(-1, 3) for a in (obs, t_obs, src, t_src))
    d, rho, r1, theta, r1c, reg = ray_coordinates(obs, src, ground_z, grid)
    surf = interpolate(grid, reg, r1c, theta) if surfaces is None else surfaces(reg, r1c, theta)
    g = np.exp(-1j * k * r1) / r1
    return project(surf, g, d, rho, t_obs, t_src, grid.r1_max * 1e-12)


def bspline_remainder_Q(obs_nodes, obs_tang, W_obs, src_nodes, src_tang, W_src, loc_I, pI,
                        loc_J, pJ, ground_z, k, grid):
    """Composition: projection on the flattened nodes, moments by einsum with the
    weights, then the Galerkin gather with the basis tables."""
    nsI, q, _ = obs_nodes.shape
    nsJ = src_nodes.shape[0]
    F = remainder_proj(obs_nodes.reshape(-1, 3), np.repeat(obs_tang, q, axis=0),
                       src_nodes.reshape(-1, 3), np.repeat(src_tang, q, axis=0), ground_z, k,
                       grid).reshape(nsI, q, nsJ, q)
    Jf = np.einsum("pia,PJb,iaJb->pPiJ", W_obs, W_src, F)
    nI, d1 = loc_I.shape
    Q = np.zeros((nI, loc_J.shape[0]), complex)
    inside = (loc_I >= 0) & (loc_I < nsI)
    if nsI == 0:
        return Q
    for a in range(d1):
        for b in range(d1):
            blk = Jf[:, :, np.clip(loc_I[:, a], 0, nsI - 1)][:, :, :, loc_J[:, b]]
            term = np.einsum("mp,nP,pPmn->mn", pI[:, a], pJ[:, b], blk)
            Q += np.where(inside[:, a, None], term, 0.0)
    return Q
