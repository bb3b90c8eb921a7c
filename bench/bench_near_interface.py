"""Near-interface six integrals of _sixfold_kernels.

    scripts/devenv python3 bench/bench_near_interface.py [--quick]

Three blocks, with k_p = 2 pi, k_m = k_p sqrt(10 - 2j), 16-point rule:

- H0: the module's own order-0 Hankel pair (through the C++ probe of the
  tests) on 10^6 points of the ray sector against scipy's hankel1/hankel2 of
  the same points, with the accuracy of both against mpmath on a sample.
- near_interface_six_batch on 2,000 points, rtol 1e-8, 1 to 16 threads,
  against numpy evaluating the same six integrals point by point on the fixed
  rule of the column path (as accurate as the batch; one thread).
- near_interface_six_columns on 200 columns x 500 members for p = 2, 3, 4 plus
  one oversized column of 20,000 members, against numpy's twin of the same
  rule (E = exp(outer(zp, g_m) - outer(z, g_p)), E @ F.T per column, weights
  from scipy's jv and hankel1; one thread), with the bare loop of 4-lane
  exp/cos/sin and six complex multiply-adds per node and member
  (bench/limits/near_interface_loops.cpp) beside it.
"""

import ctypes
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's reference runs on one thread

import mpmath as mp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.special as sp  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(ROOT / "tests"))
import harness  # noqa: E402
from cpp_probe import build, ptr  # noqa: E402

import _sixfold_kernels as sk  # noqa: E402

K_P = 2.0 * np.pi
K_M = K_P * np.sqrt(10.0 - 2.0j)
GX, GW = np.polynomial.legendre.leggauss(16)
DETOUR, LAM_MULT = 0.5, 1.5


# ------------------------------------------------------------ numpy twin of the rule
def gamma_cut(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def sub_seed(edges, rho):
    lat = 2 * np.pi / rho if rho > 0 else np.inf
    out = [edges[0]]
    for e in edges[1:]:
        while True:
            lo = out[-1]
            step = lat if lat < e - lo else e - lo
            if 0 < lo < step:
                step = lo
            if lo + step >= e:
                break
            out.append(lo + step)
        out.append(e)
    return np.array(out)


def fixed_gauss(edges, p, gx, gw):
    e0, e1 = edges[:-1], edges[1:]
    npan = 2**p
    j = np.arange(npan)
    a = (e0[:, None] + j * ((e1 - e0) / npan)[:, None]).ravel()
    b = np.concatenate([a.reshape(-1, npan)[:, 1:], e1[:, None]], axis=1).ravel()
    mid, half = 0.5 * (a + b), 0.5 * (b - a)
    return (mid[:, None] + half[:, None] * gx).ravel(), (half[:, None] * gw).ravel()


def np_rule(rho, s_min, p, k_p=K_P, k_m=K_M, lam_mult=LAM_MULT, detour=DETOUR, gx=GX, gw=GW):
    kk = max(abs(k_m), k_p)
    lam_top, a = kk * lam_mult, kk * 1.1
    if s_min > 0 and lam_top > 60 / s_min:
        a = max(min(60 / s_min, a), 2.2 * k_p)
        lam_top = max(60 / s_min, 1.5 * a)
    H = max(1e-6 * a, min(detour / max(1e-12, rho), 0.35 * a))
    marks = [c * m for m in (k_p, abs(k_m.real)) for c in (1, 0.85, 1.15, 0.6, 1.4) if 0 < c * m < a]
    edges = np.unique(np.array([0, a] + [j * a / 7 for j in range(1, 7)] + marks))
    t, wt = fixed_gauss(sub_seed(edges, rho), p, gx, gw)
    phi = t * np.pi / a
    lam_h = t + 1j * H * np.sin(phi)
    w_h = wt * (1 + 1j * (np.pi / a) * H * np.cos(phi)) * sp.jv(0, lam_h * rho)
    t, wt = fixed_gauss(sub_seed(np.array([a, lam_top]), rho), p, gx, gw)
    lam_m, w_m = t.astype(complex), wt * sp.j0(t * rho)
    scale = np.sqrt(2) / (s_min + rho)
    step, te = min(lam_top, scale / 4), [0.0]
    while 60 * scale > te[-1]:
        te.append(te[-1] + step)
        step *= 2
    t, wt = fixed_gauss(np.array(te), p, gx, gw)
    d = np.exp(0.25j * np.pi)
    up = lam_top + t * d
    if rho != 0:
        down = lam_top + t * np.conj(d)
        lam_t = np.concatenate([up, down])
        w_t = np.concatenate([0.5 * wt * d * sp.hankel1(0, up * rho),
                              0.5 * wt * np.conj(d) * sp.hankel2(0, down * rho)])
    else:
        lam_t, w_t = up, wt * d
    return np.concatenate([lam_h, lam_m, lam_t]), np.concatenate([w_h, w_m, w_t])


def np_column(rho, z, zp, p):
    lam, w = np_rule(rho, float(np.min(z - zp)), p)
    gp, gm = gamma_cut(lam, K_P), gamma_cut(lam, K_M)
    te = 2 * lam / (gp + gm)
    tm = 2 * lam / (K_M**2 * gp + K_P**2 * gm)
    d = (gp - gm) * tm
    F = np.stack([te, tm, d, -d * gp, -gm * gp * tm, d * gm]) * w
    E = np.exp(np.outer(zp, gm) - np.outer(z, gp))
    return E @ F.T


def np_columns(rho, offsets, z, zp, p):
    out = np.empty((len(z), 6), complex)
    for c in range(len(rho)):
        lo, hi = offsets[c], offsets[c + 1]
        if hi > lo:
            out[lo:hi] = np_column(rho[c], z[lo:hi], zp[lo:hi], p)
    return out


# ------------------------------------------------------------------------ blocks
def bench_h0(quick, repeat):
    lib = build("sixfold_probe", ROOT / "build")
    lib.probe_hankel0.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_int64,
                                  ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)]
    n = 100_000 if quick else 1_000_000
    rng = np.random.default_rng(1)
    x = np.exp(rng.uniform(np.log(1e-3), np.log(1e3), n)) * np.exp(1j * rng.uniform(0, np.pi / 4, n))
    h1, h2 = np.empty_like(x), np.empty_like(x)
    harness.set_threads(1)
    t_k = harness.best_time(lambda: lib.probe_hankel0(ptr(x), n, ptr(h1), ptr(h2)), repeat=repeat)
    t_s = harness.best_time(lambda: (sp.hankel1(0, x), sp.hankel2(0, np.conj(x))), repeat=repeat)
    s1 = sp.hankel1(0, x)
    worst_k = worst_s = 0.0
    for i in rng.choice(n, 60, replace=False):
        with mp.workdps(int(30 + 0.9 * x[i].imag)):
            ref = complex(mp.hankel1(0, mp.mpc(x[i].real, x[i].imag)))
        worst_k = max(worst_k, abs(h1[i] - ref) / abs(ref))
        worst_s = max(worst_s, abs(s1[i] - ref) / abs(ref))
    print(f"\n== H0(1) and H0(2) on {n} points, |x| in [1e-3, 1e3], 0 <= arg x <= pi/4 (one thread)")
    print(f"module H0 pair {t_k * 1e3:9.1f} ms   scipy hankel1 + hankel2 {t_s * 1e3:9.1f} ms   "
          f"ratio {t_s / t_k:5.2f}x")
    print(f"worst relative error against mpmath on 60 points: module {worst_k:.1e}, scipy {worst_s:.1e}")


def bench_batch(quick, repeat):
    n = 200 if quick else 2000
    rng = np.random.default_rng(2)
    rho = rng.uniform(0.0, 3.0, n)
    z, zp = rng.uniform(0.0, 0.5, n), -rng.uniform(0.02, 0.5, n)
    args = (rho, z, zp, 1e-8, LAM_MULT, 12, DETOUR, GX, GW)
    got = sk.near_interface_six_batch(K_P, K_M, *args)
    tight = sk.near_interface_six_batch(K_P, K_M, rho, z, zp, 1e-12, LAM_MULT, 20, DETOUR, GX, GW)
    err_k = np.max(np.abs(got - tight), axis=1) / np.max(np.abs(tight), axis=1)
    # numpy: each point on the fixed rule, p raised until as accurate as the batch
    m = min(n, 100)
    for p in range(1, 7):
        ref = np.concatenate([np_column(rho[i], z[i:i + 1], zp[i:i + 1], p) for i in range(m)])
        err_n = np.max(np.abs(ref - tight[:m]), axis=1) / np.max(np.abs(tight[:m]), axis=1)
        if err_n.max() <= err_k.max():
            break
    harness.set_threads(1)
    t_n = harness.best_time(lambda: [np_column(rho[i], z[i:i + 1], zp[i:i + 1], p)
                                     for i in range(m)], min_time=0.5, repeat=2) * n / m
    scan = harness.thread_scan(lambda: sk.near_interface_six_batch(K_P, K_M, *args), repeat=repeat)
    print(f"\nbatch accuracy against rtol 1e-12: worst {err_k.max():.1e}; numpy on the fixed rule "
          f"at p = {p}: worst {err_n.max():.1e}")
    harness.report(f"near_interface_six_batch, {n} points, rtol 1e-8 (numpy fixed rule p = {p}, "
                   f"timed on {m} points and scaled)", t_n, scan, work=n, work_unit="points")


def bench_columns(quick, repeat, lib):
    n_col, per = (40, 200) if quick else (200, 500)
    big = 4000 if quick else 20000
    rng = np.random.default_rng(3)
    sizes = np.full(n_col + 1, per)
    sizes[-1] = big
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n = int(offsets[-1])
    rho = rng.uniform(0.05, 3.0, n_col + 1)
    z, zp = rng.uniform(0.0, 1.0, n), -rng.uniform(0.0, 1.0, n)
    z[offsets[:-1]] = np.maximum(z[offsets[:-1]], 0.01)  # R > 0 at small rho
    bare = lib.accel_bare_columns
    bare.restype = ctypes.c_double
    bare.argtypes = [ctypes.c_int64, ctypes.c_int64]
    for p in (2, 3, 4):
        K = np.array([np_rule(rho[c], float(np.min(z[offsets[c]:offsets[c + 1]] -
                                                   zp[offsets[c]:offsets[c + 1]])), p)[0].size
                      for c in range(n_col + 1)])
        member_nodes = float(np.sum(K * sizes))

        def run(t, p=p):
            return sk.near_interface_six_columns(K_P, K_M, rho, offsets, z, zp, LAM_MULT, p, DETOUR,
                                                 t, GX, GW)
        got = run(16)
        sub = slice(0, offsets[8])  # numpy on the first eight columns, scaled
        ref = np_columns(rho[:8], offsets[:9], z[sub], zp[sub], p)
        diff = np.max(np.abs(got[sub] - ref)) / np.max(np.abs(ref))
        harness.set_threads(1)
        t_n = harness.best_time(lambda: np_columns(rho[:8], offsets[:9], z[sub], zp[sub], p),
                                min_time=0.5, repeat=2)
        t_n *= member_nodes / float(np.sum(K[:8] * sizes[:8]))
        scan = {}
        for t in harness.THREADS:
            harness.set_threads(t)
            scan[t] = harness.best_time(lambda: run(t), repeat=repeat, min_time=0.3)
        k_mean = int(round(member_nodes / n))
        bare_scan = harness.thread_scan(lambda: bare(n, k_mean), repeat=repeat, min_time=0.3)
        print(f"\ncolumns p = {p}: {n_col} x {per} members + one of {big}, mean K = {k_mean}, "
              f"kernel vs numpy twin {diff:.1e}")
        harness.report(f"near_interface_six_columns p = {p} (numpy twin on 1 thread, scaled from "
                       f"8 columns)", t_n, scan, bare_scan, work=member_nodes,
                       work_unit="member-nodes")
        print(f"{'threads':>8} {'fraction of the bare loop rate':>32}")
        for t in scan:
            print(f"{t:>8} {bare_scan[t] / scan[t]:>31.0%}")
        print(f"16 threads: {t_n / scan[16]:.0f}x numpy's one-thread time")


def main():
    quick = "--quick" in sys.argv
    repeat = 2 if quick else 4
    print("near-interface benchmark")
    harness.environment_note()
    print(f"load average at start: {os.getloadavg()}")
    lib = harness.limits()
    bench_h0(quick, repeat)
    bench_batch(quick, repeat)
    bench_columns(quick, repeat, lib)
    print(f"\nload average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
