"""Numpy references for the same-edge moment entries."""

import numpy as np

from reference.kernel import ek_factor


def remainder_kernel(R, k, a_ek=None):
    """Smooth remainder of the kernel at every distance of R, one plane per k.

    Plain: (exp(-jkR) - 1)/(4 pi R). EK: (exp(-jkR) fac - fac_static)/(4 pi R).
    """
    k = np.asarray(k, float)[:, None, None]
    R = np.asarray(R, float)[None]
    E = np.exp(-1j * k * R)
    if a_ek is None:
        return (E - 1.0) / (4.0 * np.pi * R)
    fac = ek_factor(R, k, a_ek)
    fac_static = ek_factor(R, 0.0, a_ek).real
    return (E * fac - fac_static) / (4.0 * np.pi * R)


def contract(K, wu_pow):
    """out[k, p, P, i, j] = sum_qr wu_pow[p, i, q] K[k, i q, j r] wu_pow[P, j, r]."""
    n_d, N, n_qp = wu_pow.shape
    K4 = K.reshape(K.shape[0], N, n_qp, N, n_qp)
    return np.einsum("piq,kiqjr,Pjr->kpPij", wu_pow, K4, wu_pow, optimize=True)


def reg_moments_swept(R, wu_pow, k_array, a_ek=None):
    return contract(remainder_kernel(R, k_array, a_ek), wu_pow)


def edge_rule_tables(n_seg, h, a, t, w):
    """Distance table and weight-folded powers of one straight edge.

    R[i q, j r] = sqrt((s_iq - s_jr)^2 + a^2) on arclength s; wu_pow[p, i, q] =
    h w_q (h t_q)^p for p = 0..2, the arclength from each segment's left end.
    """
    s = (np.arange(n_seg)[:, None] + t[None, :]) * h
    s = s.reshape(-1)
    R = np.sqrt((s[:, None] - s[None, :]) ** 2 + a * a)
    u = h * t
    wu = np.stack([np.tile(h * w * u**p, (n_seg, 1)) for p in range(3)])
    return R, wu
