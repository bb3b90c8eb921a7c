"""Benchmark driver.

Times compiled entries against numpy references at several OpenMP team sizes
(set through libgomp's omp_set_num_threads, which governs every later parallel
region of the process) and runs the bare loops of bench/limits beside them.
Run benchmarks through the platform script, e.g.

    scripts/devenv python3 bench/bench_offedge_moments.py
"""

import ctypes
import os
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build"
THREADS = (1, 2, 4, 8, 16)

_gomp = ctypes.CDLL("libgomp.so.1")
_gomp.omp_get_max_threads.restype = ctypes.c_int


def set_threads(n):
    _gomp.omp_set_num_threads(int(n))


def max_threads():
    return _gomp.omp_get_max_threads()


def best_time(fn, min_time=0.2, repeat=5):
    """Best wall time of fn() over `repeat` rounds, each at least `min_time` long."""
    fn()  # warm-up: page faults, first-touch, lazy binding
    best = float("inf")
    for _ in range(repeat):
        n, t0 = 0, time.perf_counter()
        while True:
            fn()
            n += 1
            elapsed = time.perf_counter() - t0
            if elapsed >= min_time:
                break
        best = min(best, elapsed / n)
    return best


def thread_scan(fn, threads=THREADS, **kw):
    """{threads: best time} for one callable."""
    out = {}
    for n in threads:
        set_threads(n)
        out[n] = best_time(fn, **kw)
    set_threads(max(threads))
    return out


def limits():
    """ctypes handle to the bare-loop library, built on first use."""
    lib = BUILD / "libaccel_bench_limits.so"
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "accel_bench_limits"],
                   check=True, stdout=subprocess.DEVNULL)
    handle = ctypes.CDLL(str(lib))
    for name in ("accel_bare_quadrature", "accel_bare_scalar", "accel_bare_stream"):
        f = getattr(handle, name)
        f.restype = ctypes.c_double
        f.argtypes = [ctypes.c_int64, ctypes.c_int64]
    return handle


def report(title, numpy_time, scan, bare_scan=None, work=None, work_unit="items"):
    """Print one benchmark block: numpy, kernel per thread count, bare loop.

    numpy_time: seconds of the numpy reference (one thread of numpy).
    scan / bare_scan: {threads: seconds} of the kernel / the bare loop over the
    same work. "of bare" is the share of the bare loop's rate the kernel reaches
    (bare ms / kernel ms at that thread count); "scal/bare" compares the two
    thread scalings.
    work: amount of work per call, for a per-core rate.
    """
    t1 = scan[min(scan)]
    print(f"\n== {title}")
    if numpy_time is not None:
        print(f"numpy reference       : {numpy_time * 1e3:10.2f} ms")
    print(f"{'threads':>8} {'kernel ms':>11} {'vs numpy':>9} {'scaling':>8} {'eff':>6}"
          + (f" {'bare x':>7} {'of bare':>8} {'scal/bare':>9}" if bare_scan else "")
          + (f" {work_unit + '/s/core':>16}" if work else ""))
    b1 = bare_scan[min(bare_scan)] if bare_scan else None
    for n, t in scan.items():
        line = f"{n:>8} {t * 1e3:>11.3f}"
        line += f" {numpy_time / t:>8.1f}x" if numpy_time is not None else f" {'':>9}"
        line += f" {t1 / t:>7.2f}x {t1 / t / n:>6.2f}"
        if bare_scan and n in bare_scan:
            bare_speedup = b1 / bare_scan[n]
            line += (f" {bare_speedup:>6.2f}x {bare_scan[n] / t:>7.0%}"
                     f" {(t1 / t) / bare_speedup:>8.0%}")
        if work:
            line += f" {work / t / n:>16.3e}"
        print(line)
    return {"numpy": numpy_time, "scan": scan, "bare": bare_scan}


def environment_note():
    print(f"OMP max threads: {max_threads()}, cpus: {os.cpu_count()}")
