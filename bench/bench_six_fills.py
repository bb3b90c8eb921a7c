"""Six-integral batch fills over a lossy lower medium.

    scripts/devenv python3 bench/bench_six_fills.py [--quick]

below_six_integrals_batch and transmitted_six_integrals_batch on 2,048 nodes
(64 rho x 32 decay lengths), 16-point rule, rtol 1e-8, depth 8, with the
self-convergence run off and on, across 1 to 16 threads. Beside them:

- numpy: the same six integrands vectorised over nodes and points, on the
  same contour (the half-sine head over [0, a], then the real tail to
  a + 40/decay) with a fixed composite 16-point rule, its panel count doubled
  until its worst node is as accurate as the fill's worst node against a
  tight (rtol 1e-12) fill; one thread.
- the bare loop (bench/limits/contour_loops.cpp): exactly as many integrand
  evaluations per node as the fill makes, summed straight, without the
  engine's bisection tests, panel walk or extrapolation.
"""

import ctypes
import os
import sys
import time
from pathlib import Path

import numpy as np
import scipy.special as sp

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

import _accelerators as acc  # noqa: E402

K_P, K_M = 1.0, 2.0 - 0.5j
GX, GW = np.polynomial.legendre.leggauss(16)
GXC, GWC = np.polynomial.legendre.leggauss(8)
DETOUR, DEPTH, RTOL, MAX_PANELS = 0.5, 8, 1e-8, 400


def nodes(quick):
    n_rho, n_h = (16, 8) if quick else (64, 32)
    rho, dec = np.meshgrid(np.linspace(0.0, 4.0, n_rho), np.geomspace(0.1, 2.0, n_h),
                           indexing="ij")
    rho, dec = rho.ravel().copy(), dec.ravel().copy()
    # transmitted: observer a third of the decay length above, source two thirds below
    return rho, dec, dec / 3.0, -2.0 * dec / 3.0


def fill(kind, rho, dec, z, zp, selfconv=False, rtol=RTOL, depth=DEPTH):
    if kind == "below":
        return acc.below_six_integrals_batch(K_P, K_M, rho, dec, rtol, depth, DETOUR, GX, GW,
                                             selfconv, 1e-6, 6, DETOUR, GXC, GWC, MAX_PANELS)
    return acc.transmitted_six_integrals_batch(K_P, K_M, rho, z, zp, False, rtol, depth, DETOUR,
                                               GX, GW, selfconv, 1e-6, 6, DETOUR, GXC, GWC,
                                               MAX_PANELS)


# ------------------------------------------------------------------ numpy twin
def gamma_cut(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def six_np(kind, lam, rho, hz, zp):
    """(6, nodes, points) integrand values; rho, hz, zp are (nodes, 1)."""
    gp, gm = gamma_cut(lam, K_P), gamma_cut(lam, K_M)
    x = lam * rho
    b0 = sp.jv(0, x)
    with np.errstate(invalid="ignore", divide="ignore"):
        b1x = np.where(x == 0, 0.5, sp.jv(1, x) / np.where(x == 0, 1, x))
    l2 = lam * lam
    if kind == "below":
        S = K_P**2 + K_M**2
        t_e = 2 / (gp + gm) - 2 * K_M**2 / (S * gm)
        t_m = 2 / (K_M**2 * gp + K_P**2 * gm) - 2 / (S * gm)
        e = np.exp(-gm * hz)
        c = e * t_m
        return np.stack([l2 * lam * c * (b1x - b0), lam * c * gm * gm * b0,
                         -l2 * c * gm * (x * b1x), -l2 * lam * c * b1x, lam * c * b0,
                         lam * e * t_e * b0])
    E = np.exp(-hz * gp - np.abs(zp) * gm)
    num = 2 * E * lam
    tm = num / (K_P**2 * gm + K_M**2 * gp)
    te = num / (gp + gm)
    dr = -(lam * (x * b1x))
    return np.stack([tm * dr * -gp, l2 * b0 * tm, l2 * (b1x - b0) * tm, -l2 * b1x * tm,
                     tm * dr * gm, b0 * te])


def composite(m):
    """Nodes and weights of m equal 16-point panels on [0, 1]."""
    edges = np.linspace(0.0, 1.0, m + 1)
    mid, half = 0.5 * (edges[1:] + edges[:-1]), 0.5 * (edges[1:] - edges[:-1])
    return (mid[:, None] + half[:, None] * GX).ravel(), (half[:, None] * GW).ravel()


def numpy_fill(kind, rho, dec, z, zp, panels, chunk=32):
    a = 1.1 * max(abs(K_P), abs(K_M))
    sh, wh = composite(panels)
    st, wt = composite(4 * panels)
    hz = dec if kind == "below" else z
    out = np.empty((rho.size, 6), complex)
    for lo in range(0, rho.size, chunk):
        sl = slice(lo, lo + chunk)
        r, hh, zz, dd = rho[sl, None], hz[sl, None], zp[sl, None], dec[sl, None]
        H = np.maximum(np.minimum(DETOUR / np.maximum(r, 1e-12), 0.35 * a), 1e-6 * a)
        t = a * sh
        lam = t + 1j * H * np.sin(np.pi * t / a)
        dl = 1 + 1j * (np.pi / a) * H * np.cos(np.pi * t / a)
        head = (six_np(kind, lam, r, hh, zz) * (a * wh * dl)).sum(axis=-1)
        L = 40.0 / dd
        lam = a + L * st
        tail = (six_np(kind, lam + 0j, r, hh, zz) * (L * wt)).sum(axis=-1)
        out[sl] = (head + tail).T
    return out


def worst_error(vals, ref):
    scale = np.abs(ref).max(axis=1)
    return (np.abs(vals - ref).max(axis=1) / scale).max()


def main():
    quick = "--quick" in sys.argv
    harness.environment_note()
    print(f"load average at start: {os.getloadavg()}")
    rho, dec, z, zp = nodes(quick)
    n = rho.size
    lib = harness.limits()
    lib.accel_count_six_evals.restype = None
    lib.accel_bare_six.restype = ctypes.c_double
    dp = ctypes.POINTER(ctypes.c_double)
    ip = ctypes.POINTER(ctypes.c_int64)
    i32, i64, f64 = ctypes.c_int, ctypes.c_int64, ctypes.c_double
    lib.accel_count_six_evals.argtypes = [i32, dp, dp, dp, i64, f64, f64, f64, f64, i32, f64, dp,
                                          dp, i32, i32, ip, ip]
    lib.accel_bare_six.argtypes = [i32, dp, dp, dp, i64, f64, f64, f64, ip, ip]
    threads = (1, 4, 16) if quick else (1, 2, 4, 8, 16)
    for kind in ("below", "transmitted"):
        print(f"\n######## {kind}: {n} nodes, rtol {RTOL}, depth {DEPTH}, 16-point rule")
        harness.set_threads(16)
        ref = fill(kind, rho, dec, z, zp, rtol=1e-12, depth=14)[0]
        vals, tail, head, conv, accel, _ = fill(kind, rho, dec, z, zp)
        err_fill = worst_error(vals, ref)
        print(f"fill: worst node error {err_fill:.1e}, converged {conv.sum()}/{n}, "
              f"accelerated {accel.sum()}, mean panels head {head.mean():.1f} "
              f"tail {tail.mean():.1f}")
        # numpy at equal accuracy, one thread
        harness.set_threads(1)
        panels, err_np = 4, np.inf
        while err_np > err_fill and panels <= 1024:
            panels *= 2
            t0 = time.perf_counter()
            v_np = numpy_fill(kind, rho, dec, z, zp, panels)
            t_np = time.perf_counter() - t0
            err_np = worst_error(v_np, ref)
            print(f"  numpy {panels:5d} head / {4 * panels:5d} tail panels: "
                  f"{t_np:8.2f} s, worst node error {err_np:.1e}")
        # evaluations per node and the bare loop
        zpa = np.ascontiguousarray(zp)
        hz = dec if kind == "below" else np.ascontiguousarray(z)
        def count(rtol, depth, gx, gw):
            nc, nr = np.zeros(n, np.int64), np.zeros(n, np.int64)
            lib.accel_count_six_evals(0 if kind == "below" else 1, rho.ctypes.data_as(dp),
                                      hz.ctypes.data_as(dp), zpa.ctypes.data_as(dp), n, K_P,
                                      K_M.real, K_M.imag, rtol, depth, DETOUR,
                                      gx.ctypes.data_as(dp), gw.ctypes.data_as(dp), gx.size,
                                      MAX_PANELS, nc.ctypes.data_as(ip), nr.ctypes.data_as(ip))
            return nc, nr

        harness.set_threads(16)
        nc, nr = count(RTOL, DEPTH, GX, GW)
        ncc, nrc = count(1e-6, 6, GXC, GWC)
        evals = int(nc.sum() + nr.sum())
        evals_coarse = int(ncc.sum() + nrc.sum())
        print(f"integrand evaluations: {evals} ({nc.sum() / evals:.0%} on the head arc), "
              f"{evals / n:.0f} per node; the coarse run adds {evals_coarse / n:.0f} per node")

        def bare_loop(nc, nr):
            def run():
                lib.accel_bare_six(0 if kind == "below" else 1, rho.ctypes.data_as(dp),
                                   hz.ctypes.data_as(dp), zpa.ctypes.data_as(dp), n, K_P,
                                   K_M.real, K_M.imag, nc.ctypes.data_as(ip),
                                   nr.ctypes.data_as(ip))
            return run

        bare_fine = harness.thread_scan(bare_loop(nc, nr), threads, min_time=0.1, repeat=2)
        bare_both = harness.thread_scan(bare_loop(nc + ncc, nr + nrc), threads, min_time=0.1,
                                        repeat=2)
        for selfconv in (False, True):
            scan = harness.thread_scan(lambda: fill(kind, rho, dec, z, zp, selfconv), threads,
                                       min_time=0.1, repeat=2)
            print(f"\n== {kind}_six_integrals_batch, selfconv {selfconv} "
                  f"(numpy {t_np:.2f} s at {panels} panels, 1 thread)")
            print(f"{'threads':>8}{'ms':>10}{'vs numpy':>10}{'scaling':>9}{'bare ms':>10}"
                  f"{'of bare':>9}{'evals/s/core':>14}")
            t1 = scan[threads[0]]
            per_call = evals + (evals_coarse if selfconv else 0)
            bare_scan = bare_both if selfconv else bare_fine
            for th in threads:
                t = scan[th]
                frac = bare_scan[th] / t
                print(f"{th:>8}{t * 1e3:10.1f}{t_np / t:9.1f}x{t1 / t:8.2f}x"
                      f"{bare_scan[th] * 1e3:10.1f}{frac:9.0%}{per_call / t / th:14.3e}")
    print(f"\nload average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
