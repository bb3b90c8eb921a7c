"""Off-edge moment tensors J (3, 3, 1024, 1024) against a row-chunked numpy einsum.

    scripts/devenv python3 bench/bench_offedge_moments.py [--quick]

For rule orders 4, 8, 16 (16, 64, 256 sub-pairs per segment pair), degree 2,
real and complex k: the kernel at 1..16 threads, the numpy reference on one
thread, and the bare quadrature loop (sqrt, division, 4-lane sin/cos,
accumulation over the same number of sub-pairs) as the machine's limit. Then a
16-wavenumber sweep against 16 single-k calls, and an objdump check that the
kernel calls the 4-lane AVX2 cos/sin.

The numpy reference is timed on the first `rows` row segments (all columns)
and scaled linearly to 1024 rows (its cost is proportional to the row count);
the script prints the row count it used. numpy's einsum without `optimize`
runs single-threaded. Run with OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE unset if the
machine sets them (they slow numpy): `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE`.
"""

import os
import platform
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402
import _accelerators as acc  # noqa: E402

N = 1024
D = 2
A2 = 1e-6
K_REAL = 2 * np.pi
K_CPLX = 2 * np.pi - 0.3j
QUICK = "--quick" in sys.argv


def gauss01(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def segments(rng, n):
    """n wire segments of length 0.02..0.1 (lambda/50..lambda/10 at k = 2 pi) in a 2-unit box."""
    c = rng.uniform(-1.0, 1.0, size=(n, 3))
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    h = rng.uniform(0.02, 0.1, size=n)
    return c - 0.5 * h[:, None] * d, c + 0.5 * h[:, None] * d


def numpy_moments(li, ri, lj, rj, a2, k, d, t, w, chunk=8):
    """Row-chunked einsum: R, G = exp(-jkR)/(4 pi R), then the weight contractions."""
    Li = np.linalg.norm(ri - li, axis=1)
    Lj = np.linalg.norm(rj - lj, axis=1)
    Pi = li[:, None, :] * (1 - t)[None, :, None] + ri[:, None, :] * t[None, :, None]
    Pj = lj[:, None, :] * (1 - t)[None, :, None] + rj[:, None, :] * t[None, :, None]
    p = np.arange(d + 1)
    Wi = (Li[:, None] * w)[None] * (Li[:, None] * t)[None] ** p[:, None, None]
    Wj = (Lj[:, None] * w)[None] * (Lj[:, None] * t)[None] ** p[:, None, None]
    J = np.empty((d + 1, d + 1, len(Li), len(Lj)), complex)
    for i0 in range(0, len(Li), chunk):
        s = slice(i0, i0 + chunk)
        diff = Pi[s, :, None, None, :] - Pj[None, None]
        R = np.sqrt(np.einsum("iajbc,iajbc->iajb", diff, diff) + a2)
        G = np.exp(-1j * k * R) / (4 * np.pi * R)
        T = np.einsum("pia,iajb->pijb", Wi[:, s], G)
        J[:, :, s] = np.einsum("pijb,qjb->pqij", T, Wj)
    return J


def load():
    return os.getloadavg()


def objdump_check():
    so = Path(acc.__file__)
    try:
        dis = subprocess.run(["objdump", "-d", str(so)], capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"objdump unavailable: {e}")
        return
    calls = re.findall(r"call\s+\S+\s+<(_ZGV\w+)@plt>", dis)
    names = sorted(set(calls))
    print("\n== objdump: vector math calls in", so.name)
    for name in names:
        print(f"  {name}: {calls.count(name)} call sites")
    ok = {"_ZGVdN4v_cos", "_ZGVdN4v_sin"} <= set(names)
    print("  4-lane AVX2 cos/sin called:", "yes" if ok else "NO")


def main():
    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cpus; "
          f"load average at start: {load()}")
    harness.environment_note()
    print(f"numpy {np.__version__}; OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE')}")
    rng = np.random.default_rng(20261217)
    li, ri = segments(rng, N)
    lj, rj = segments(rng, N)
    lim = harness.limits()
    threads = (1, 16) if QUICK else harness.THREADS
    summary = []

    for n in (4, 8, 16):
        t, w = gauss01(n)
        sub = N * N * n * n
        rows = {4: 256, 8: 64, 16: 16}[n] if QUICK else {4: 1024, 8: 256, 16: 64}[n]
        harness.set_threads(1)
        bare = harness.thread_scan(lambda: lim.accel_bare_quadrature(N * N, n * n),
                                   threads=threads, min_time=0.1, repeat=3)
        for label, k in (("real k", K_REAL), ("complex k", K_CPLX)):
            if isinstance(k, complex):
                def run(): return acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, A2, k, D, t, w)
            else:
                def run(): return acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, k, D, t, w)
            harness.set_threads(max(threads))
            J = run()
            t0 = time.perf_counter()
            ref = numpy_moments(li[:rows], ri[:rows], lj, rj, A2, k, D, t, w)
            t_np = (time.perf_counter() - t0) * (N / rows)
            err = np.abs(J[:, :, :rows] - ref).max() / np.abs(ref).max()
            scan = harness.thread_scan(run, threads=threads, min_time=0.1, repeat=3)
            title = (f"order {n} ({n * n} sub-pairs/pair), degree {D}, {label}, "
                     f"N_i = N_j = {N}; numpy on {rows} rows x {N // rows}; "
                     f"max |J - numpy| / max |J| = {err:.1e}")
            harness.report(title, t_np, scan, bare, work=sub, work_unit="sub-pairs")
            print(f"bare loop 1 thread: {bare[1] * 1e3:.1f} ms; kernel at 1 thread runs at "
                  f"{bare[1] / scan[1]:.0%} of the bare loop's rate")
            summary.append((n, label, t_np / scan[1], t_np / scan[max(threads)]))

    # 16-wavenumber sweep against 16 single-k calls
    n = 8
    t, w = gauss01(n)
    ks = np.linspace(0.5, 2.0, 16) * 2 * np.pi
    print(f"\n== sweep: 16 wavenumbers, order {n}, degree {D}, N_i = N_j = {N}")
    for nt in (1, max(threads)):
        harness.set_threads(nt)
        sw = harness.best_time(
            lambda: acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, ks, D, t, w),
            min_time=0.0, repeat=1 if nt == 1 else 3)
        singles = harness.best_time(
            lambda: [acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, k, D, t, w) for k in ks],
            min_time=0.0, repeat=1 if nt == 1 else 3)
        print(f"{nt:>3} threads: swept {sw * 1e3:9.1f} ms, 16 single calls {singles * 1e3:9.1f} ms, "
              f"ratio {singles / sw:.2f}x")

    objdump_check()
    print("\n== summary (speed-up over numpy on one thread)")
    for n, label, s1, s16 in summary:
        print(f"order {n:>2} {label:>9}: 1 thread {s1:6.1f}x (bar 15x), "
              f"{max(threads)} threads {s16:7.1f}x (bar 100x)")
    print(f"load average at end: {load()}")


if __name__ == "__main__":
    main()
