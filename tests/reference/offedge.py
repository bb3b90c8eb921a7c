"""numpy references of the off-edge moment tensors: einsum over rule points."""

import numpy as np

from reference.kernel import ek_factor, green, rule_points


def pair_distances(seg_l_i, seg_r_i, seg_l_j, seg_r_j, t, a_squared):
    """R (N_i, n, N_j, n), row weights (N_i, n), column weights, arclengths."""
    pi, Li, ui = rule_points(seg_l_i, seg_r_i, t)
    pj, Lj, uj = rule_points(seg_l_j, seg_r_j, t)
    d = pi[:, :, None, None, :] - pj[None, None, :, :, :]
    R = np.sqrt(np.einsum("iajbc,iajbc->iajb", d, d) + a_squared)
    return R, Li, ui, Lj, uj


def moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, max_d, t, w,
            group_i=None, group_j=None, a_ek=0.0, absolute=False):
    """J (max_d+1, max_d+1, N_i, N_j) for one (possibly complex) wavenumber.

    absolute=True sums the moduli of the terms instead (a rounding scale).
    """
    t = np.asarray(t, float)
    w = np.asarray(w, float)
    R, Li, ui, Lj, uj = pair_distances(seg_l_i, seg_r_i, seg_l_j, seg_r_j, t, a_squared)
    K = green(R, k)
    if group_i is not None:
        gi = np.asarray(group_i)[:, None]
        gj = np.asarray(group_j)[None, :]
        elig = (gi == gj) & (gi >= 0)
        fac = ek_factor(R, k, a_ek)
        K = np.where(elig[:, None, :, None], K * fac, K)
    if absolute:
        K = np.abs(K)
    P = np.arange(max_d + 1)
    wi = (Li[:, None] * w[None, :])[None] * ui[None] ** P[:, None, None]  # (NM, N_i, n)
    wj = (Lj[:, None] * w[None, :])[None] * uj[None] ** P[:, None, None]
    if absolute:
        wi, wj = np.abs(wi), np.abs(wj)
    return np.einsum("pia,iajb,qjb->pqij", wi, K, wj, optimize=True)


def moments_abs(*args, **kw):
    """Sum of the moduli of the terms of moments(*args): the scale of its rounding."""
    return moments(*args, absolute=True, **kw).real


def moments_tiered(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, max_d,
                   tiers, ratio):
    """Ladder reference: tiers is a list of (t, w); each pair uses its tier."""
    seg_l_i, seg_r_i = np.asarray(seg_l_i, float), np.asarray(seg_r_i, float)
    seg_l_j, seg_r_j = np.asarray(seg_l_j, float), np.asarray(seg_r_j, float)
    ci = 0.5 * (seg_l_i + seg_r_i)
    cj = 0.5 * (seg_l_j + seg_r_j)
    Li = np.linalg.norm(seg_r_i - seg_l_i, axis=1)
    Lj = np.linalg.norm(seg_r_j - seg_l_j, axis=1)
    rho = np.linalg.norm(ci[:, None] - cj[None], axis=2) / np.maximum(Li[:, None], Lj[None])
    tier = np.zeros(rho.shape, int)
    for kt in range(1, len(tiers)):
        tier[rho >= ratio[kt]] = kt
    out = np.zeros((max_d + 1, max_d + 1, len(Li), len(Lj)), complex)
    for kt, (t, w) in enumerate(tiers):
        full = moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, max_d, t, w)
        out[:, :, tier == kt] = full[:, :, tier == kt]
    return out, tier
