"""B-spline impedance assembly: dense, swept and windowed Z against numpy.

    scripts/devenv python3 bench/bench_assembly.py [--quick]

Dense D = 2 over N = 1200 segments (J about 200 MB), swept n_k = 8 at N = 400,
each against a numpy gather-and-contract reference; the windowed accumulator
over a 4x4 partition against the dense entry. The combine reads J once per
basis row and is memory-bound on many threads, so every block also prints the
bytes of J per second beside the machine's streaming bandwidth
(accel_bare_stream) and a bare loop of the combine's own loads and arithmetic
(accel_bare_combine, bench/limits/assembly_loops.cpp).
"""

import ctypes
import os
import sys
import time

import numpy as np

from harness import THREADS, best_time, environment_note, limits, report, set_threads, \
    thread_scan

import _accelerators as acc

QUICK = "--quick" in sys.argv
D = 2
NM = D + 1
N_DENSE = 400 if QUICK else 1200
N_SWEPT = 200 if QUICK else 400
N_K = 8
OMEGA, EPS0, MU0 = 2 * np.pi * 3e8, 8.854e-12, 4e-7 * np.pi


def basis(n_seg, rng):
    """Open-wire quadratic B-spline tables: basis m on segments m, m+1, m+2."""
    nb = n_seg - D
    supp = (np.arange(nb)[:, None] + np.arange(NM)[None, :]).astype(np.int64)
    return supp, rng.normal(size=(nb, NM, NM))


def numpy_galerkin(J, supp, polys, weight_of):
    """zA, zPhi by gathering J per piece pair and contracting with einsum."""
    nb = supp.shape[0]
    zA = np.zeros((nb, nb), complex)
    zPhi = np.zeros((nb, nb), complex)
    pw = np.arange(NM, dtype=float)
    for a in range(NM):
        sa = supp[:, a]
        pa = polys[:, a, :]
        for b in range(NM):
            sb = supp[:, b]
            pb = polys[:, b, :]
            g = J[:, :, sa[:, None], sb[None, :]]  # (NM, NM, nb, nb) gather
            iA = np.einsum("mp,nq,pqmn->mn", pa, pb, g, optimize=True)
            iPhi = np.einsum("mp,nq,pqmn->mn", pa[:, 1:] * pw[1:], pb[:, 1:] * pw[1:],
                             g[:-1, :-1], optimize=True)
            zA += weight_of(sa, sb) * iA
            zPhi += iPhi
    return zA, zPhi


def numpy_dense(J, supp, polys, td, omega):
    zA, zPhi = numpy_galerkin(J, supp, polys, lambda sa, sb: td[sa[:, None], sb[None, :]])
    return 1j * omega * MU0 * zA + zPhi / (1j * omega * EPS0)


def numpy_swept(Jk, supp, polys, tr, tc, omegas):
    td = tr @ tc.T
    return np.stack([numpy_dense(Jk[k], supp, polys, td, omegas[k]) for k in range(len(omegas))])


def once(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def bandwidth_line(label, nbytes, scan):
    for n in (min(scan), max(scan)):
        print(f"{label} {n:>2} threads: {nbytes / scan[n] / 1e9:7.2f} GB/s of J")


def main():
    rng = np.random.default_rng(2026)
    environment_note()
    print(f"load average at start: {os.getloadavg()}")
    lib = limits()
    lib.accel_bare_combine.restype = ctypes.c_double
    lib.accel_bare_combine.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    kw = dict(min_time=0.2, repeat=3 if QUICK else 5)

    # machine limit: streaming read of a buffer the size of the dense J
    n_doubles = 2 * NM * NM * N_DENSE * N_DENSE
    stream = thread_scan(lambda: lib.accel_bare_stream(n_doubles, 1), **kw)
    print("\n== streaming read (accel_bare_stream), buffer of J's size")
    for n, t in stream.items():
        print(f"{n:>8} threads {t * 1e3:9.3f} ms {8 * n_doubles / t / 1e9:8.2f} GB/s")

    # ---------------------------------------------------------------- dense
    supp, polys = basis(N_DENSE, rng)
    nb = supp.shape[0]
    J = rng.normal(size=(NM, NM, N_DENSE, N_DENSE)) + 1j * rng.normal(
        size=(NM, NM, N_DENSE, N_DENSE))
    t = rng.normal(size=(N_DENSE, 3))
    t /= np.linalg.norm(t, axis=1)[:, None]
    td = t @ t.T
    set_threads(1)
    t_np, Z_np = once(lambda: numpy_dense(J, supp, polys, td, OMEGA))
    set_threads(max(THREADS))
    Z = acc.assemble_Z_bspline(J, supp, polys, td, OMEGA, EPS0, MU0, D)
    err = np.max(np.abs(Z - Z_np)) / np.max(np.abs(Z_np))
    print(f"\ndense D={D}, N={N_DENSE}, n_basis={nb}, J {J.nbytes / 1e6:.0f} MB; "
          f"max rel. difference to numpy {err:.1e}")
    scan = thread_scan(lambda: acc.assemble_Z_bspline(J, supp, polys, td, OMEGA, EPS0, MU0, D),
                       **kw)
    bare = thread_scan(lambda: lib.accel_bare_combine(J.ctypes.data, polys.ctypes.data, N_DENSE), **kw)
    report(f"assemble_Z_bspline D={D} N={N_DENSE}", t_np, scan, bare, work=nb * nb,
           work_unit="cells")
    bandwidth_line("  kernel", J.nbytes, scan)
    bandwidth_line("  bare  ", J.nbytes, bare)

    wA = td.astype(complex) * (1 + 0.1j)
    wPhi = np.full_like(wA, 0.9 - 0.2j)
    scan_w = thread_scan(lambda: acc.assemble_Z_bspline_weighted(J, supp, polys, wA, wPhi, OMEGA,
                                                                 EPS0, MU0, D), **kw)
    report(f"assemble_Z_bspline_weighted D={D} N={N_DENSE}", None, scan_w, bare, work=nb * nb,
           work_unit="cells")

    # ---------------------------------------------------------------- windowed 4x4
    cuts = np.linspace(0, N_DENSE, 5).astype(int)
    calls = []
    for i0, i1 in zip(cuts[:-1], cuts[1:]):
        for j0, j1 in zip(cuts[:-1], cuts[1:]):
            m_idx = np.flatnonzero(((supp >= i0) & (supp < i1)).any(1)).astype(np.int64)
            n_idx = np.flatnonzero(((supp >= j0) & (supp < j1)).any(1)).astype(np.int64)
            calls.append((np.ascontiguousarray(J[:, :, i0:i1, j0:j1]), m_idx, n_idx,
                          i0, i1, j0, j1))
    Zw = np.zeros((nb, nb), complex)

    def windowed():
        for Jc, m_idx, n_idx, i0, i1, j0, j1 in calls:
            acc.assemble_Z_bspline_windowed(Jc, supp, polys, t, m_idx, n_idx, i0, i1, j0, j1,
                                            OMEGA, EPS0, MU0, Zw)

    Zw[...] = 0
    windowed()
    err = np.max(np.abs(Zw - Z)) / np.max(np.abs(Z))
    print(f"\nwindowed 4x4 partition: max rel. difference to the dense entry {err:.1e}")
    scan_win = thread_scan(windowed, **kw)
    print(f"{'threads':>8} {'dense ms':>10} {'4x4 ms':>10} {'overhead':>9}")
    for n in scan_win:
        print(f"{n:>8} {scan[n] * 1e3:>10.3f} {scan_win[n] * 1e3:>10.3f} "
              f"{scan_win[n] / scan[n] - 1:>8.0%}")

    del J, calls, Z_np
    # ---------------------------------------------------------------- swept
    supp_s, polys_s = basis(N_SWEPT, rng)
    nbs = supp_s.shape[0]
    Jk = rng.normal(size=(N_K, NM, NM, N_SWEPT, N_SWEPT)) + 1j * rng.normal(
        size=(N_K, NM, NM, N_SWEPT, N_SWEPT))
    ts = rng.normal(size=(N_SWEPT, 3))
    ts /= np.linalg.norm(ts, axis=1)[:, None]
    tm = ts * np.array([1.0, 1.0, -1.0])
    omegas = OMEGA * np.linspace(0.5, 1.5, N_K)
    set_threads(1)
    t_np, S_np = once(lambda: numpy_swept(Jk, supp_s, polys_s, ts, tm, omegas))
    set_threads(max(THREADS))
    S = acc.assemble_Z_bspline_swept(Jk, supp_s, polys_s, ts, tm, omegas, EPS0, MU0, D)
    err = np.max(np.abs(S - S_np)) / np.max(np.abs(S_np))
    print(f"\nswept n_k={N_K}, N={N_SWEPT}, n_basis={nbs}, J {Jk.nbytes / 1e6:.0f} MB; "
          f"max rel. difference to numpy {err:.1e}")
    scan_s = thread_scan(lambda: acc.assemble_Z_bspline_swept(Jk, supp_s, polys_s, ts, tm,
                                                              omegas, EPS0, MU0, D), **kw)
    report(f"assemble_Z_bspline_swept n_k={N_K} N={N_SWEPT}", t_np, scan_s, bare_scan=None,
           work=N_K * nbs * nbs, work_unit="cells")
    bandwidth_line("  kernel", Jk.nbytes, scan_s)
    print(f"\nload average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
