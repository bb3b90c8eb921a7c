"""Thin-wire kernel pieces shared by the references."""

import numpy as np


def rule_points(seg_l, seg_r, t):
    """Rule points (N, n_qp, 3), lengths (N,) and arclengths u (N, n_qp)."""
    seg_l = np.asarray(seg_l, float)
    seg_r = np.asarray(seg_r, float)
    L = np.linalg.norm(seg_r - seg_l, axis=1)
    pts = seg_l[:, None, :] * (1.0 - t)[None, :, None] + seg_r[:, None, :] * t[None, :, None]
    return pts, L, L[:, None] * t[None, :]


def green(R, k):
    """Free-space kernel exp(-jkR)/(4 pi R)."""
    return np.exp(-1j * k * R) / (4.0 * np.pi * R)


def ek_factor(R, k, a_ek):
    """Coaxial factor of the extended thin-wire kernel."""
    x = k * R
    T1 = a_ek**4 / (4.0 * R**4)
    T2 = a_ek**2 / (2.0 * R**2)
    return 1.0 + T1 * (3.0 - x**2 + 3j * x) - T2 * (1.0 + 1j * x)
