"""Numpy references of the fused off-edge blocks and the enrichment blocks.

The off-edge block is rebuilt the long way: the full moment tensor of the two
segment unions over explicit rule points, then the Galerkin combine by einsum
over gathered moments. Nothing here follows the compiled loop order.
"""

import numpy as np

from reference.kernel import ek_factor, green, rule_points


def offedge_moments(segl_i, segr_i, segl_j, segr_j, a_squared, k, max_d, t, w, ek=None):
    """Moment tensor J (NM, NM, Ni, Nj) of two segment sets.

    ek = (group_i, group_j, a_ek) multiplies G by the coaxial factor on the
    eligible segment pairs (equal, non-negative labels).
    """
    t = np.asarray(t, float)
    w = np.asarray(w, float)
    Pi, Li, ui = rule_points(segl_i, segr_i, t)
    Pj, Lj, uj = rule_points(segl_j, segr_j, t)
    d = Pi[:, None, :, None, :] - Pj[None, :, None, :, :]
    R = np.sqrt(np.sum(d * d, axis=-1) + a_squared)  # (Ni, Nj, q, q)
    G = green(R, k)
    if ek is not None:
        gi, gj, a_ek = ek
        gi = np.asarray(gi)
        gj = np.asarray(gj)
        elig = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
        G = np.where(elig[:, :, None, None], G * ek_factor(R, k, a_ek), G)
    wi = Li[:, None] * w[None, :]
    wj = Lj[:, None] * w[None, :]
    NM = max_d + 1
    J = np.empty((NM, NM, len(Li), len(Lj)), complex)
    for p in range(NM):
        for q in range(NM):
            J[p, q] = np.einsum("ia,jb,ijab->ij", wi * ui**p, wj * uj**q, G)
    return J


def fresnel_weights(mid_i, mid_j, tan_i, tan_j, eps_t, phi_c0, phi_c1):
    """Fresnel image weights (w_A, w_Phi), each (Ni, Nj), between row midpoints
    and mirrored column midpoints."""
    d = np.asarray(mid_i)[:, None, :] - np.asarray(mid_j)[None, :, :]
    hyp = np.hypot(d[..., 0], d[..., 1])
    dist = np.sqrt(d[..., 2] ** 2 + hyp**2)
    cos_th = d[..., 2] / np.maximum(dist, 1e-30)
    horizontal = hyp > 1e-30
    safe = np.where(horizontal, hyp, 1.0)
    px = np.where(horizontal, -d[..., 1] / safe, 1.0)
    py = np.where(horizontal, d[..., 0] / safe, 0.0)
    tan_i = np.asarray(tan_i)
    tan_j = np.asarray(tan_j)
    P = (tan_i[:, None, 0] * px + tan_i[:, None, 1] * py) * (tan_j[None, :, 0] * px + tan_j[None, :, 1] * py)
    root = np.sqrt(complex(eps_t) - (1.0 - cos_th**2))
    rho_v = (eps_t * cos_th - root) / (eps_t * cos_th + root)
    rho_h = (cos_th - root) / (cos_th + root)
    td = tan_i @ tan_j.T
    return rho_v * (td - P) - rho_h * P, phi_c0 + phi_c1 * rho_v


def galerkin_combine(J, supp_I, polys_I, supp_J, polys_J, wA, wPhi, omega, eps, mu):
    """Z (nI, nJ) = j omega mu zA + zPhi/(j omega eps) from the moment tensor and
    per-segment-pair weights wA, wPhi (Ni, Nj)."""
    NM = J.shape[0]
    supp_I = np.asarray(supp_I)
    supp_J = np.asarray(supp_J)
    si = supp_I[:, :, None, None]
    sj = supp_J[None, None, :, :]
    Jg = J[:, :, si, sj]  # (NM, NM, nI, NM, nJ, NM)
    iA = np.einsum("map,nbq,pqmanb->manb", polys_I, polys_J, Jg)
    mult = np.arange(1, NM)
    iPhi = np.einsum("map,nbq,pqmanb->manb", polys_I[:, :, 1:] * mult, polys_J[:, :, 1:] * mult,
                     Jg[:-1, :-1])
    zA = np.sum(np.asarray(wA)[si, sj] * iA, axis=(1, 3))
    zPhi = np.sum(np.asarray(wPhi)[si, sj] * iPhi, axis=(1, 3))
    return 1j * omega * mu * zA + zPhi / (1j * omega * eps)


def offedge_block(side_I, side_J, a_squared, k, omega, eps, mu, max_d, t, w, ek=None, refl=None):
    """Reference of the fused off-edge block members.

    side = dict(supp, polys, segl, segr, tan); ek = (group_I, group_J, a_ek);
    refl = (eps_t, phi_c0, phi_c1) selects the Fresnel image weights.
    """
    J = offedge_moments(side_I["segl"], side_I["segr"], side_J["segl"], side_J["segr"], a_squared,
                        k, max_d, t, w, ek=ek)
    if refl is None:
        wA = np.asarray(side_I["tan"]) @ np.asarray(side_J["tan"]).T
        wPhi = np.ones_like(wA)
    else:
        mid_I = 0.5 * (np.asarray(side_I["segl"]) + side_I["segr"])
        mid_J = 0.5 * (np.asarray(side_J["segl"]) + side_J["segr"])
        wA, wPhi = fresnel_weights(mid_I, mid_J, side_I["tan"], side_J["tan"], *refl)
    return galerkin_combine(J, side_I["supp"], side_I["polys"], side_J["supp"], side_J["polys"],
                            wA, wPhi, omega, eps, mu)


def _poly_val_der(c, u):
    """Value and u-derivative of sum_p c_p u^p (zero for an empty c)."""
    v = np.zeros_like(u)
    dv = np.zeros_like(u)
    for p, cp in enumerate(c):
        v = v + cp * u**p
        if p >= 1:
            dv = dv + p * cp * u ** (p - 1)
    return v, dv


def enrichment_blocks(spec_seg, spec_origin, seg_l, seg_r, h_per_seg, tangents, supp_seg_poly,
                      polys_poly, a_squared, k, omega, eps, mu, t, w, proj_coeffs):
    """(Z_pe, Z_ep, Z_ee) by explicit double sums over the rule points."""
    seg_l = np.asarray(seg_l, float)
    seg_r = np.asarray(seg_r, float)
    h = np.asarray(h_per_seg, float)
    tangents = np.asarray(tangents, float)
    t = np.asarray(t, float)
    w = np.asarray(w, float)

    def points(s):
        return seg_l[s][None, :] * (1.0 - t)[:, None] + seg_r[s][None, :] * t[:, None]

    # enrichment functions: weighted values and arclength derivatives
    enr = []
    for s, o in zip(spec_seg, spec_origin):
        tn = t if o == 0 else 1.0 - t
        P, dP = _poly_val_der(proj_coeffs, tn)
        L = np.log(np.maximum(tn, 1e-300))
        val = tn * L - P
        der = (1.0 if o == 0 else -1.0) * (L + 1.0 - dP) / h[s]
        enr.append((s, points(s), h[s] * w * val, h[s] * w * der))

    def pair(s1, x1, a1, d1, s2, x2, a2, d2):
        d = x1[:, None, :] - x2[None, :, :]
        G = green(np.sqrt(np.sum(d * d, axis=-1) + a_squared), k)
        A = a1 @ G @ a2
        Pq = d1 @ G @ d2
        td = tangents[s1] @ tangents[s2]
        return 1j * omega * mu * td * A + Pq / (1j * omega * eps)

    n_e = len(enr)
    n_p = supp_seg_poly.shape[0]
    Z_pe = np.zeros((n_p, n_e), complex)
    Z_ep = np.zeros((n_e, n_p), complex)
    Z_ee = np.zeros((n_e, n_e), complex)
    for e in range(n_e):
        for f in range(n_e):
            Z_ee[e, f] = pair(*enr[e], *enr[f])
    for m in range(n_p):
        for wing in range(supp_seg_poly.shape[1]):
            c = polys_poly[m, wing]
            if np.all(c == 0):
                continue
            s = supp_seg_poly[m, wing]
            v, dv = _poly_val_der(c, h[s] * t)
            piece = (s, points(s), h[s] * w * v, h[s] * w * dv)
            for e in range(n_e):
                Z_pe[m, e] += pair(*piece, *enr[e])
                Z_ep[e, m] += pair(*enr[e], *piece)
    return Z_pe, Z_ep, Z_ee
