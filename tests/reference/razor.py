"""Independent references for the razor-blade kernels.

quad_moment: scipy quadrature of the full kernel along the segment, split at
the observer's axial foot point. twin_moments: a vectorised numpy evaluation of
the same method as the kernel (static part from the antiderivatives of 1/R,
1/R^3 and 1/R^5, remainder by the caller's rule with exp(-jkR) formed
directly). t1_twin / window_twin: the T1 contraction built from dense numpy
gathers.
"""

import warnings

import numpy as np
from scipy.integrate import IntegrationWarning, quad

INV4PI = 1.0 / (4.0 * np.pi)


def ek_fac(R, k, a_ek):
    """Coaxial factor of the extended kernel at distance R (complex k allowed)."""
    x = k * R
    T1 = a_ek**4 / (4.0 * R**4)
    T2 = a_ek**2 / (2.0 * R**2)
    return 1.0 + T1 * (3.0 - x * x + 3j * x) - T2 * (1.0 + 1j * x)


def kernel(R, k, a_ek=None):
    g = np.exp(-1j * k * R) / (4.0 * np.pi * R)
    return g if a_ek is None else g * ek_fac(R, k, a_ek)


def quad_moment(o, p0, t, h, a, k, power, a_ek=None):
    """int_0^h tau^power g(R(tau)) dtau by adaptive quadrature."""
    o, p0, t = (np.asarray(v, float) for v in (o, p0, t))

    def g(tau):
        R = np.sqrt(np.sum((o - (p0 + tau * t)) ** 2) + a * a)
        return tau**power * kernel(R, k, a_ek)

    u_r = float(np.dot(o - p0, t))
    pts = [u_r] if 0.0 < u_r < h else None
    kw = dict(epsabs=0.0, epsrel=1e-13, limit=400, points=pts)
    with warnings.catch_warnings():
        # it reaches round-off before 1e-13 on some parts and says so
        warnings.simplefilter("ignore", IntegrationWarning)
        re = quad(lambda x: g(x).real, 0.0, h, **kw)[0]
        im = quad(lambda x: g(x).imag, 0.0, h, **kw)[0]
    return re + 1j * im


def graded_rule(h, u_r, n=12, levels=14):
    """Composite Gauss rule on [-1, 1] (for [0, h]) with panels graded
    geometrically towards the observer's foot point u_r, so that the rule
    resolves the remainder's near-kink at the foot."""
    breaks = {0.0, h}
    if 0.0 < u_r < h:
        breaks.add(u_r)
    foot = min(max(u_r, 0.0), h)
    for lv in range(levels):
        d = h * 0.5**lv
        for b in (foot - d, foot + d):
            if 0.0 < b < h:
                breaks.add(b)
    b = np.array(sorted(breaks))
    x, w = np.polynomial.legendre.leggauss(n)
    nodes, weights = [], []
    for lo, hi in zip(b[:-1], b[1:]):
        nodes.append(lo + (x + 1) * 0.5 * (hi - lo))
        weights.append(w * 0.5 * (hi - lo))
    tau, wt = np.concatenate(nodes), np.concatenate(weights)
    # back to [-1, 1] over [0, h]
    return 2.0 * tau / h - 1.0, 2.0 * wt / h


def twin_moments(obs, p0, t, h, a, xg, wg, k, group_i=None, group_j=None, a_ek=None):
    """(M0, M1) of every observer and segment by the kernel's method in numpy."""
    obs, p0, t = (np.asarray(v, float) for v in (obs, p0, t))
    d = obs[:, None, :] - p0[None, :, :]                     # (n_obs, n_seg, 3)
    u_r = np.einsum("psc,sc->ps", d, t)
    perp = d - u_r[..., None] * t[None, :, :]
    rho2 = a[None, :] ** 2 + np.einsum("psc,psc->ps", perp, perp)
    u0, u1 = -u_r, h[None, :] - u_r
    r0, r1 = np.sqrt(u0**2 + rho2), np.sqrt(u1**2 + rho2)
    rho = np.sqrt(rho2)
    A = np.arcsinh(u1 / rho) - np.arcsinh(u0 / rho)          # int du/R
    s0, s1 = A, u_r * A + (r1 - r0)                          # int du/R, int tau du/R
    if group_i is not None and len(group_i) and len(group_j):
        elig = (group_i[:, None] == group_j[None, :]) & (group_i[:, None] >= 0)
        ae = np.where(elig, a_ek[None, :], 0.0)
    else:
        ae = np.zeros_like(rho2)
    # static kernel 1/R - c1/R^3 + 3 c3/R^5 with c1 = ae^2/2, c3 = ae^4/4
    c1, c3 = 0.5 * ae**2, 0.25 * ae**4

    def F3(u, r):  # int du/R^3
        return u / (rho2 * r)

    def F5(u, r):  # int du/R^5
        return u / (3 * rho2 * r**3) + 2 * u / (3 * rho2**2 * r)

    s0 = s0 - c1 * (F3(u1, r1) - F3(u0, r0)) + 3 * c3 * (F5(u1, r1) - F5(u0, r0))
    # int u du/R^3 = -1/R, int u du/R^5 = -1/(3 R^3)
    su = (r1 - r0) - c1 * (-1 / r1 + 1 / r0) + 3 * c3 * (-1 / (3 * r1**3) + 1 / (3 * r0**3))
    s1 = u_r * s0 + su
    # remainder by the caller's rule
    half = 0.5 * h
    tau = (np.asarray(xg)[None, :] + 1.0) * half[:, None]    # (n_seg, n_qp)
    wq = np.asarray(wg)[None, :] * half[:, None]
    u = tau[None, :, :] - u_r[..., None]
    R = np.sqrt(u * u + rho2[..., None])
    T1 = c3[..., None] / R**4
    T2 = c1[..., None] / R**2
    x = k * R
    fac = 1.0 + T1 * (3.0 - x * x + 3j * x) - T2 * (1.0 + 1j * x)
    fac0 = 1.0 - T2 + 3.0 * T1
    rem = (fac * np.exp(-1j * x) - fac0) / R
    M0 = (s0 + np.einsum("psq,sq->ps", rem, wq)) * INV4PI
    M1 = (s1 + np.einsum("psq,sq->ps", rem, wq * tau)) * INV4PI
    return M0, M1


def wings(M0, M1, s, h, fall):
    """(n_obs, n_basis) kernel integral of each basis function's ramp on one wing."""
    rise = M1[:, s] / h[None, :]
    return np.where(fall[None, :], M0[:, s] - rise, rise)


def path_sum(G, wts, n_path):
    """Sum rows of G weighted by wts over the n_path points of each testing function."""
    Gw = G * wts[:, None]
    return Gw.reshape(-1, n_path, G.shape[1]).sum(axis=1)


def t1_twin(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, t_out, td_a, td_b, wts, n_path):
    G = (wings(M0, M1, s_a, h_a, fall_a) * (t_out @ td_a)
         + wings(M0, M1, s_b, h_b, fall_b) * (t_out @ td_b))
    return path_sum(G, wts, n_path)


def window_twin(kind, obs_c, obs_t, src_c, src_t, ground_z, eps_t, coefficient):
    """(n_obs, n_seg) A-term windows from the image geometry."""
    img_c = src_c * np.array([1, 1, -1]) + np.array([0, 0, 2 * ground_z])
    img_t = src_t * np.array([1, 1, -1])
    td = obs_t @ img_t.T
    if kind == 1:
        return coefficient * td
    d = obs_c[:, None, :] - img_c[None, :, :]
    dist = np.linalg.norm(d, axis=2)
    cos_th = d[..., 2] / np.maximum(dist, 1e-30)
    hyp = np.hypot(d[..., 0], d[..., 1])
    big = hyp > 1e-30
    safe = np.where(big, hyp, 1.0)
    px = np.where(big, -d[..., 1] / safe, 1.0)
    py = np.where(big, d[..., 0] / safe, 0.0)
    P = (obs_t[:, None, 0] * px + obs_t[:, None, 1] * py) * (src_t[None, :, 0] * px
                                                             + src_t[None, :, 1] * py)
    root = np.sqrt(eps_t - (1 - cos_th**2) + 0j)
    rho_v = (eps_t * cos_th - root) / (eps_t * cos_th + root)
    rho_h = (cos_th - root) / (cos_th + root)
    return rho_v * (td - P) - rho_h * P


def t1_weighted_twin(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, sig_a, sig_b, obs_c, obs_t,
                     src_c, src_t, wts, n_path, window_kind, eps_t, ground_z, coefficient):
    W = window_twin(window_kind, obs_c, obs_t, src_c, src_t, ground_z, eps_t, coefficient)
    G = (wings(M0, M1, s_a, h_a, fall_a) * W[:, s_a] * sig_a[None, :]
         + wings(M0, M1, s_b, h_b, fall_b) * W[:, s_b] * sig_b[None, :])
    return path_sum(G, wts, n_path)
