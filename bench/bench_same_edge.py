"""Same-edge moments: static closed forms and the swept smooth remainder.

    scripts/devenv python3 bench/bench_same_edge.py [--quick]

Static: seg_seg_static_moments_bspline_uniform (max_d = 2) for N = 100, 1000,
5000 against numpy evaluating the same closed forms and far series vectorised
over the 2N - 1 distances, with the same Toeplitz fill. Serial by design, so
it is timed on one thread only.

Remainder: seg_seg_reg_moments_bspline_swept for N = 256, n_qp = 8, n_d = 3
and 8 wavenumbers against the numpy einsum of the same quantity, with the
thread scan and the bare loop of the kernel's core operations
(bench/limits/same_edge_loops.cpp) beside it.
"""

import ctypes
import math
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

import _accelerators as acc  # noqa: E402

INV_4PI = 1.0 / (4.0 * math.pi)
TERMS = 64


# ---------------------------------------------------------------- numpy static
def centred_moments(p, h, nmax):
    binom = ((1, 0, 0), (1, 1, 0), (1, 2, 1))
    out = np.zeros(nmax + 1)
    for m in range(nmax + 1):
        for j in range(p + 1):
            k = m + j
            if k % 2 == 0:
                out[m] += binom[p][j] * (h / 2) ** (p - j) * h ** (k + 1) / ((k + 1) * 2.0**k)
    return out


def far_coefficients(p, q):
    Mp, Mq = centred_moments(p, 1.0, TERMS), centred_moments(q, 1.0, TERMS)
    coef = np.zeros(TERMS + 1)
    for n in range(TERMS + 1):
        m = np.arange(n + 1)
        c = np.array([math.comb(n, int(v)) for v in m], float)
        coef[n] = np.sum(c * Mp[m] * Mq[n - m] * (-1.0) ** (n - m))
    return coef


def primitives(t, a):
    """K_0..K_6 of 1/sqrt(t^2 + a^2) at an array of corner differences t."""
    r = np.sqrt(t * t + a * a)
    M = [np.arcsinh(t / a), r]
    for i in range(2, 6):
        M.append((t ** (i - 1) * r - (i - 1) * a * a * M[i - 2]) / i)
    K = [1.0 / r]
    for n in range(1, 7):
        K.append(sum(math.comb(n - 1, i) * t ** (n - 1 - i) * (-1) ** i * M[i] for i in range(n))
                 / math.factorial(n - 1))
    return K


def corner_weights(p, q):
    w = np.zeros((7, 4))
    for k in range(q + 1):
        for j in range(p + 1):
            cf = (math.factorial(q) // math.factorial(q - k)) * (-1) ** j * (
                math.factorial(p) // math.factorial(p - j))
            n = j + k + 2
            w[n, 0] -= cf
            w[n, 1] += cf if j == p else 0
            w[n, 2] += cf if k == q else 0
            w[n, 3] -= cf if (j == p and k == q) else 0
    return w


def numpy_static(h, a, N, max_d):
    NM = max_d + 1
    delta = np.arange(2 * N - 1, dtype=float) - (N - 1)
    a_s = a / h
    ratio = 1.0 / np.sqrt(delta**2 + a_s**2)
    far = ratio <= 0.5
    # far series, vectorised over the far distances
    xi0 = -delta[far]
    den = xi0**2 + a_s**2
    g = np.empty((TERMS + 1, xi0.size))
    g[0] = 1.0 / np.sqrt(den)
    g[1] = -xi0 / (den * np.sqrt(den))
    for n in range(1, TERMS):
        g[n + 1] = (-(2 * n + 1) * xi0 * g[n] - n * g[n - 1]) / ((n + 1) * den)
    # closed forms at the near distances
    dn = delta[~far]
    corners = [primitives(t, a_s) for t in (-dn, -dn - 1.0, 1.0 - dn, -dn)]
    table = np.empty((NM, NM, delta.size))
    for p in range(NM):
        for q in range(NM):
            table[p, q, far] = far_coefficients(p, q) @ g
            w = corner_weights(p, q)
            table[p, q, ~far] = sum(w[n, c] * corners[c][n] for n in range(2, 7) for c in range(4))
            table[p, q] *= INV_4PI * h ** (p + q + 1)
    # Toeplitz fill: row i reads the table from N - 1 - i
    windows = np.lib.stride_tricks.sliding_window_view(table, N, axis=2)[:, :, ::-1, :]
    return np.ascontiguousarray(windows)


# ------------------------------------------------------------- numpy remainder
def numpy_remainder(R, wu, k_array):
    n_d, N, n_qp = wu.shape
    out = np.empty((len(k_array), n_d, n_d, N, N), complex)
    inv = 1.0 / (4.0 * np.pi * R)
    for kk, k in enumerate(k_array):
        K = ((np.exp(-1j * k * R) - 1.0) * inv).reshape(N, n_qp, N, n_qp)
        out[kk] = np.einsum("piq,iqjr,Pjr->pPij", wu, K, wu, optimize=True)
    return out


def edge_tables(N, n_qp, h=0.01, a=1e-3):
    x, w = np.polynomial.legendre.leggauss(n_qp)
    t, w = 0.5 * (x + 1), 0.5 * w
    s = ((np.arange(N)[:, None] + t[None]) * h).reshape(-1)
    R = np.sqrt((s[:, None] - s[None]) ** 2 + a * a)
    wu = np.stack([np.tile(h * w * (h * t) ** p, (N, 1)) for p in range(3)])
    return R, wu


def main():
    quick = "--quick" in sys.argv
    print("same-edge moments benchmark")
    harness.environment_note()
    print(f"load average at start: {os.getloadavg()}")
    repeat = 2 if quick else 5

    # static ------------------------------------------------------------------
    harness.set_threads(1)
    print("\n== static moments seg_seg_static_moments_bspline_uniform, max_d = 2, a/h = 0.01 (serial)")
    print(f"{'N':>6} {'kernel ms':>11} {'numpy ms':>10} {'vs numpy':>9} {'max rel diff':>13}")
    for N in (100, 1000, 5000):
        h, a = 0.01, 1e-4
        J = acc.seg_seg_static_moments_bspline_uniform(h, a, N, 2)
        Jn = numpy_static(h, a, N, 2)
        diff = float(np.max(np.abs(J - Jn) / np.abs(Jn)))
        del J, Jn
        t_k = harness.best_time(lambda: acc.seg_seg_static_moments_bspline_uniform(h, a, N, 2),
                                min_time=0.05, repeat=repeat)
        t_n = harness.best_time(lambda: numpy_static(h, a, N, 2), min_time=0.05, repeat=repeat)
        print(f"{N:>6} {t_k * 1e3:>11.3f} {t_n * 1e3:>10.3f} {t_n / t_k:>8.1f}x {diff:>13.2e}")
    # the result's allocation and first touch bound both sides at large N
    N = 5000
    t_fill = harness.best_time(lambda: np.empty((3, 3, N, N)).fill(0.0), min_time=0.05,
                               repeat=repeat)
    print(f"(allocating and writing the (3, 3, 5000, 5000) result alone: {t_fill * 1e3:.1f} ms)")

    # remainder ---------------------------------------------------------------
    N, n_qp, n_d, n_k = 256, 8, 3, 8
    R, wu = edge_tables(N, n_qp)
    k_array = np.linspace(2.0, 60.0, n_k)  # kR from ~1e-3 to ~1.5 on a 2.56-unit edge
    got = acc.seg_seg_reg_moments_bspline_swept(R, wu, k_array)
    want = numpy_remainder(R, wu, k_array)
    rel = float(np.max(np.abs(got - want)) / np.max(np.abs(want)))
    harness.set_threads(1)
    t_numpy = harness.best_time(lambda: numpy_remainder(R, wu, k_array), min_time=0.2,
                                repeat=2 if quick else 3)
    scan = harness.thread_scan(lambda: acc.seg_seg_reg_moments_bspline_swept(R, wu, k_array),
                               repeat=repeat)
    lib = harness.limits()
    bare = lib.accel_bare_same_edge
    bare.restype = ctypes.c_double
    bare.argtypes = [ctypes.c_int64] * 4
    bare_scan = harness.thread_scan(lambda: bare(N * N, n_k, n_qp * n_qp, n_d * n_d),
                                    repeat=repeat)
    print(f"\nremainder check: max |kernel - numpy| / max |numpy| = {rel:.2e}")
    harness.report(
        f"swept remainder N={N}, n_qp={n_qp}, n_d={n_d}, n_k={n_k} (numpy einsum on 1 thread)",
        t_numpy, scan, bare_scan, work=N * N * n_qp * n_qp * n_k, work_unit="kernel values")
    t16, t1 = scan[16], scan[1]
    b16, b1 = bare_scan[16], bare_scan[1]
    print(f"bare loop on 1 thread: {b1 * 1e3:.1f} ms (kernel {t1 * 1e3:.1f} ms, "
          f"{b1 / t1:.0%} of the kernel's time is its core operations)")
    print(f"\nsummary: 1 thread {t_numpy / t1:.1f}x numpy; 16 threads speed-up {t1 / t16:.2f}x, "
          f"bare loop {b1 / b16:.2f}x, ratio {(t1 / t16) / (b1 / b16):.0%}")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
