"""Sinusoidal Galerkin far fill (plain and _ek) against numpy.

1000 test segments of 4 Gauss points against 2000 source segments, source
rule order 8, about 3 CSR rows per band (bands of 2 to 4 rows); the _ek entry
with every pair in one group and a 32-point delta rule (4 panels of 8). The
numpy reference forms the closed forms of the (M*nq, N) field table a chunk of
test segments at a time (the same closed forms as the field tensor, the EK
delta by the same rule in the sinh variable) and reduces it by the CSR
product, on one thread; its time is measured on 60 test segments and scaled.
The bare loop (bench/limits/sinusoidal_loops.cpp) does the distances, the
4-lane cos/sin sweep (ends, psi, nodes), the node sum, the per-pair closed
forms of the three terms (asinh, sinh, log1p, two sines and their divisions,
four sources at a time) and the band update at the same sizes; for the _ek
entry it also runs the 32-node delta against every source. The older bare
loop without the closed forms is printed on its own line for comparison; the
share is bare ms / kernel ms at the same thread count.

    scripts/devenv python3 bench/bench_sinusoidal_far_fill.py [--quick]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy reference on one thread

import ctypes  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _accelerators as acc  # noqa: E402
import harness  # noqa: E402
from bench_sinusoidal_tensor import plain_fields  # noqa: E402

QUICK = "--quick" in sys.argv
M = 250 if QUICK else 1000
NQ = 4
N = 500 if QUICK else 2000
N_GL = 8
K = 2.0 * np.pi / 1.3
ETA = 376.730313668
CHUNK = 20
NUMPY_SEGS = 20 if QUICK else 60


def make_fill(rng):
    t = rng.normal(size=(M * NQ, 3))
    u = rng.normal(size=(N, 3))
    x, w = np.polynomial.legendre.leggauss(N_GL)
    bands = rng.integers(2, 5, M)
    starts = np.concatenate([[0], np.cumsum(bands)]).astype(np.int64)
    nnz = int(starts[-1])
    return dict(obs_centers=rng.uniform(-10, 10, (M * NQ, 3)),
                obs_tangents=t / np.linalg.norm(t, axis=1)[:, None],
                obs_radius=np.full(M * NQ, 1e-3),
                src_centers=rng.uniform(-10, 10, (N, 3)),
                src_tangents=u / np.linalg.norm(u, axis=1)[:, None],
                src_hh=rng.uniform(0.03, 0.15, N), k=K, eta=ETA, gl_t=x, gl_w=w,
                w_entry=rng.normal(size=(nnz, NQ)) + 1j * rng.normal(size=(nnz, NQ)),
                starts=starts)


def ek_args(fill):
    g, w = np.polynomial.legendre.leggauss(8)
    edges = np.linspace(-1, 1, 5)
    gx = ((edges[:-1] + edges[1:])[:, None] / 2 + 0.25 * g[None, :]).ravel()
    gw = np.tile(0.25 * w, 4)
    return dict(src_a=np.full(N, 2e-3), group_obs=np.zeros(M, np.int64),
                group_src=np.zeros(N, np.int64), ek_gx=gx, ek_gw=gw)


def numpy_delta(case, ek, rows, z, rho):
    """The EK delta of the six fields by the caller's rule in t (all pairs eligible)."""
    k, K_ = case["k"], case["eta"] / (case["k"] * 4 * np.pi)
    H = 0.5 * case["seg_h"][None, :]
    t_lo, t_hi = np.arcsinh((z - H) / rho), np.arcsinh((z + H) / rho)
    tm, th = 0.5 * (t_lo + t_hi), 0.5 * (t_hi - t_lo)
    t = tm[..., None] + th[..., None] * ek["ek_gx"]
    R = rho[..., None] * np.cosh(t)
    zeta = rho[..., None] * np.sinh(t)
    xi = z[..., None] - zeta
    wq = th[..., None] * ek["ek_gw"] * R
    x = k * R
    base = np.exp(-1j * x) / R
    gd1 = (1 + 1j * x) * base / R**2
    gd2 = 0.25 * ((3 - x * x) + 3j * x) * base / R**4
    gd3 = -0.125 * ((15 - 6 * x * x) + 1j * (15 * x - x**3)) * base / R**6
    gd4 = (1 / 16) * ((x**4 - 45 * x * x + 105) + 1j * (105 * x - 10 * x**3)) * base / R**8
    r2 = rho[..., None] ** 2
    lz = k * k * (-gd1 / 2 + r2 * gd2) + 2 * (gd2 + r2 * gd3) + 4 * zeta**2 * (gd3 + r2 * gd4)
    lr = rho[..., None] * zeta * (8 * gd3 + 4 * r2 * gd4)
    gain = (ek["src_a"] ** 2)[None, :] * K_
    out = []
    for wX in (wq, wq * np.sin(k * xi), -2 * wq * np.sin(0.5 * k * xi) ** 2):
        out.append((-1j * gain * np.sum(wX * lz, -1), -1j * gain * np.sum(wX * lr, -1)))
    return out


def numpy_fill(fill, ek, n_segs):
    case = dict(obs_centers=fill["obs_centers"], obs_tangents=fill["obs_tangents"],
                src_centers=fill["src_centers"], src_tangents=fill["src_tangents"],
                seg_h=2 * fill["src_hh"], a=1e-3, k=K, eta=ETA, gl_t=fill["gl_t"],
                gl_w=fill["gl_w"])
    starts, W = fill["starts"], fill["w_entry"]
    out = [np.zeros((int(starts[n_segs]), N), complex) for _ in range(3)]
    for m0 in range(0, n_segs, CHUNK):
        m1 = min(m0 + CHUNK, n_segs)
        rows = slice(m0 * NQ, m1 * NQ)
        E, z, v, rho, td, rpf = plain_fields(case, rows)
        phi = [td * ez + rpf * er for ez, er in E]
        phi[2] = phi[2] - phi[0]  # cos(kz') - 1
        if ek is not None:
            D = numpy_delta(case, ek, rows, z, rho)
            phi = [p + td * dz + rpf * dr for p, (dz, dr) in zip(phi, D)]
        e0, e1 = int(starts[m0]), int(starts[m1])
        idx_r, idx_c, val = [], [], []
        for m in range(m0, m1):
            for e in range(starts[m], starts[m + 1]):
                idx_r += [e - e0] * NQ
                idx_c += list((m - m0) * NQ + np.arange(NQ))
                val += list(W[e])
        Wm = sp.csr_matrix((val, (idx_r, idx_c)), shape=(e1 - e0, (m1 - m0) * NQ))
        for X in range(3):
            out[X][e0:e1] = Wm @ phi[X]
    return out


def main():
    harness.environment_note()
    print(f"load average: {os.getloadavg()}")
    rng = np.random.default_rng(11)
    fill = make_fill(rng)
    nnz = fill["w_entry"].shape[0]
    lib = harness.limits()
    bare = lib.accel_bare_sinusoidal_far_fill_ek
    bare.restype = ctypes.c_double
    bare.argtypes = [ctypes.c_int64] * 6
    bare_old = lib.accel_bare_sinusoidal_far_fill_no_closed_forms
    bare_old.restype = ctypes.c_double
    bare_old.argtypes = [ctypes.c_int64] * 6
    bare_scans, old_scans, kernel_scans = {}, {}, {}
    for name, ek in (("sinusoidal_galerkin_far_fill", None),
                     ("sinusoidal_galerkin_far_fill_ek", ek_args(fill))):
        n_delta = 0 if ek is None else len(ek["ek_gx"])
        bare_scan = bare_scans[name] = harness.thread_scan(
            lambda: bare(M, NQ, N, N_GL, 3, n_delta), repeat=3)
        old_scans[name] = harness.thread_scan(
            lambda: bare_old(M, NQ, N, N_GL, 3, n_delta), repeat=3)
        kw = dict(fill, **(ek or {}))
        fn = getattr(acc, name)
        got = fn(**kw)
        t0 = time.perf_counter()
        ref = numpy_fill(fill, ek, NUMPY_SEGS)
        tn = (time.perf_counter() - t0) * M / NUMPY_SEGS
        e1 = ref[0].shape[0]
        err = [np.max(np.abs(g[:e1] - r)) / np.max(np.abs(r)) for g, r in zip(got, ref)]
        scan = kernel_scans[name] = harness.thread_scan(lambda: fn(**kw), repeat=3)
        harness.report(f"{name}  {M} x {NQ} points, N = {N}, n_gl = {N_GL}, nnz = {nnz}"
                       f"  (rel. diff vs numpy const {err[0]:.1e}, sin {err[1]:.1e},"
                       f" cos-1 {err[2]:.1e})", tn, scan, bare_scan, work=M * NQ * N,
                       work_unit="pairs")
    for name, b in bare_scans.items():
        t, o = kernel_scans[name], old_scans[name]
        print(f"\nbare loop of {name}: {b[1] * 1e3:.1f} ms on 1 thread, {b[16] * 1e3:.1f} ms on 16;"
              f" share of the kernel's time {b[1] / t[1]:.0%} on 1, {b[16] / t[16]:.0%} on 16")
        print(f"bare loop without closed forms, {name}: {o[1] * 1e3:.1f} ms on 1 thread,"
              f" {o[16] * 1e3:.1f} ms on 16; share {o[1] / t[1]:.0%} on 1, {o[16] / t[16]:.0%} on 16")
    print(f"load average now {os.getloadavg()}")


if __name__ == "__main__":
    main()
