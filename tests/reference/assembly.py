"""Numpy reference of the B-spline Galerkin combine.

The basis polynomials are scattered into per-degree segment matrices
P[p][m, s] = sum of polys[m, a, p] over the pieces a of basis m that lie on
segment s, and the moments are then contracted with matrix products:

    zA   = sum_{p,q}       P[p] (wA   * J[p, q])     P[q]^T
    zPhi = sum_{p,q >= 1}  p q P[p] (wPhi * J[p-1, q-1]) P[q]^T

so nothing here follows the kernel's per-pair loop order. Each function also
returns the same sums over absolute values, a scale for rounding tolerances.
"""

import numpy as np


def scatter(support_seg, polys, n_seg):
    """(D+1, n_basis, n_seg) per-degree segment matrices of the basis tables."""
    nb, nm = support_seg.shape
    out = np.zeros((nm, nb, n_seg))
    rows = np.repeat(np.arange(nb), nm)
    for p in range(nm):
        np.add.at(out[p], (rows, support_seg.ravel()), polys[:, :, p].ravel())
    return out


def galerkin_sums(J, support_seg, polys, wA, wPhi):
    """(zA, zPhi, |zA|, |zPhi|) of every basis pair; wA, wPhi are (N_i, N_j)."""
    nm = J.shape[0]
    P = scatter(support_seg, polys, J.shape[2])
    Q = scatter(support_seg, polys, J.shape[3])
    nb = support_seg.shape[0]
    zA = np.zeros((nb, nb), complex)
    zPhi = np.zeros((nb, nb), complex)
    aA = np.zeros((nb, nb))
    aPhi = np.zeros((nb, nb))
    for p in range(nm):
        for q in range(nm):
            zA += P[p] @ (wA * J[p, q]) @ Q[q].T
            aA += np.abs(P[p]) @ np.abs(wA * J[p, q]) @ np.abs(Q[q]).T
            if p >= 1 and q >= 1:
                zPhi += (p * P[p]) @ (wPhi * J[p - 1, q - 1]) @ (q * Q[q]).T
                aPhi += np.abs(p * P[p]) @ np.abs(wPhi * J[p - 1, q - 1]) @ np.abs(q * Q[q]).T
    return zA, zPhi, aA, aPhi


def impedance(J, support_seg, polys, wA, wPhi, omega, eps, mu):
    """(Z, |Z| scale) with Z = j omega mu zA + zPhi / (j omega eps); eps may be complex."""
    zA, zPhi, aA, aPhi = galerkin_sums(J, support_seg, polys, wA, wPhi)
    c = 1.0 / (1j * omega * eps)
    return 1j * omega * mu * zA + c * zPhi, omega * mu * aA + abs(c) * aPhi


def window_tensor(J_chunk, i0, j0, shape):
    """The chunk placed into a zero tensor of the full segment shape."""
    full = np.zeros(J_chunk.shape[:2] + tuple(shape), complex)
    full[:, :, i0:i0 + J_chunk.shape[2], j0:j0 + J_chunk.shape[3]] = J_chunk
    return full


def bases_in(support_seg, lo, hi):
    """Bases with at least one piece on a segment in [lo, hi)."""
    return np.flatnonzero(((support_seg >= lo) & (support_seg < hi)).any(axis=1)).astype(np.int64)
