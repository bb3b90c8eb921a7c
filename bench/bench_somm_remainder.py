"""Sommerfeld remainder grids: the projection batch and the fused B-spline block.

Projection: M = S = 4000 observer and source points over a ground (a random
cloud, and points in order along 20 wires), a grid of
12 regions of 64 x 32 nodes (six read, as the projection reads regions 0-5),
against the numpy twin of the tests (stencils gathered per region in blocks of
rows) on one thread.

Fused block: 1000 x 1000 segments of two wire bundles, q = 6 nodes per
segment, degree 2 (d1 = 3), with the default slab budget and a one-row budget,
against the numpy composition (projection on the flattened nodes, einsum with
the weight tables, gather with the basis tables).

The numpy twins are timed on a slice of the rows and scaled to the full size
(their cost is linear in the number of rows). Beside each kernel runs the bare
loop of bench/limits/somm_loops.cpp on the same number of point pairs.

    scripts/devenv python3 bench/bench_somm_remainder.py [--quick]

On a machine busier than its core count, libgomp's default spin-waiting
between regions starves the working threads, and a small slab budget (a pair
of parallel regions per observer segment) then runs far slower with more
threads; set OMP_WAIT_POLICY=passive there.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy reference on one thread

import ctypes  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import _accelerators as acc  # noqa: E402
import harness  # noqa: E402
from reference.somm_proj import Grid, bspline_remainder_Q, remainder_proj  # noqa: E402

QUICK = "--quick" in sys.argv
THREADS = (1, 16) if QUICK else harness.THREADS
GROUND_Z = 0.0
K = 2.0 * np.pi
R1_MAX, R_BREAK, R_NEAR, TH_SPLIT = 12.0, 1.0, 4.0, 0.5


def grid_12x64x32(rng):
    zones = [(0.0, R_BREAK), (R_BREAK, R_NEAR), (R_NEAR, R1_MAX)]
    bands = [(0.0, TH_SPLIT), (TH_SPLIT, np.pi / 2)]
    r0, dr, th0, dth, vals = [], [], [], [], []
    for g in range(12):
        (lo, hi), (tlo, thi) = zones[(g // 2) % 3], bands[g % 2]
        r0.append(lo), dr.append((hi - lo) / 61), th0.append(tlo), dth.append((thi - tlo) / 29)
        vals.append(rng.normal(size=(4, 64, 32)) + 1j * rng.normal(size=(4, 64, 32)))
    return Grid(R1_MAX, R_BREAK, TH_SPLIT, R_NEAR, r0, dr, th0, dth, vals)


def points(rng, n):
    p = np.column_stack([rng.uniform(-5, 5, n), rng.uniform(-5, 5, n), rng.uniform(0.05, 3, n)])
    t = rng.normal(size=(n, 3))
    return p, t / np.linalg.norm(t, axis=1)[:, None]


def bare_library():
    lib = harness.limits()
    lib.accel_bare_somm_pairs.restype = ctypes.c_double
    lib.accel_bare_somm_pairs.argtypes = [ctypes.c_int64, ctypes.c_int64]
    lib.accel_bare_somm_moments.restype = ctypes.c_double
    lib.accel_bare_somm_moments.argtypes = [ctypes.c_int64] * 4
    return lib


def numpy_time(fn, rows_done, rows_total):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * rows_total / rows_done


def wire_points(rng, n):
    """n points along 20 randomly placed straight wires, in wire order."""
    per = n // 20
    out, tan = [], []
    for _ in range(20):
        a = np.array([rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(0.05, 3)])
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        s = np.linspace(0.0, 2.0, per)[:, None]
        p = a + s * d
        p[:, 2] = np.abs(p[:, 2]) + 0.05
        out.append(p)
        tan.append(np.tile(d, (per, 1)))
    return np.concatenate(out), np.concatenate(tan)


def bench_projection(lib, rng, layout):
    M = S = 4000
    grid = grid_12x64x32(rng)
    make = points if layout == "random cloud" else wire_points
    obs, t_obs = make(rng, M)
    src, t_src = make(rng, S)

    def kernel():
        return acc.remainder_field_proj_batch(obs, t_obs, src, t_src, GROUND_Z, K,
                                              **grid.kwargs())

    harness.set_threads(1)
    rows, block = (100, 50) if QUICK else (400, 50)

    def twin():
        return np.concatenate([remainder_proj(obs[r:r + block], t_obs[r:r + block], src, t_src,
                                              GROUND_Z, K, grid) for r in range(0, rows, block)])

    t_np = numpy_time(twin, rows, M)
    full = kernel()
    err = np.max(np.abs(full[:rows] - twin())) / np.max(np.abs(full[:rows]))
    scan = harness.thread_scan(kernel, threads=THREADS, min_time=0.2, repeat=3)
    bare = harness.thread_scan(lambda: lib.accel_bare_somm_pairs(M, S), threads=THREADS,
                               min_time=0.2, repeat=3)
    harness.report(f"remainder_field_proj_batch: M = S = {M} ({layout}), 12 regions of 64 x 32",
                   t_np,
                   scan, bare, work=M * S, work_unit="pairs")
    print(f"max rel diff vs numpy twin: {err:.2e}; bare loop 1 thread "
          f"{bare[1] * 1e3:.1f} ms, kernel/bare rate at 1 thread {bare[1] / scan[1]:.0%}")


def wire_bundle(rng, n_seg, q, centre):
    """n_seg segments of a few parallel wires with their rule nodes."""
    n_wires = 10
    per = n_seg // n_wires
    h = 0.02
    segl = np.concatenate([np.column_stack([np.full(per, 0.3 * w) + centre[0],
                                            np.full(per, centre[1]),
                                            centre[2] + h * np.arange(per)])
                           for w in range(n_wires)])
    tang = np.tile([0.0, 0.0, 1.0], (n_seg, 1))
    x, wq = np.polynomial.legendre.leggauss(q)
    t, wq = 0.5 * (x + 1), 0.5 * wq
    nodes = segl[:, None, :] + t[None, :, None] * h * tang[:, None, :]
    return segl, tang, nodes, t, wq, h, per, n_wires


def bspline_side(rng, n_seg, q, d1, centre):
    segl, tang, nodes, t, wq, h, per, n_wires = wire_bundle(rng, n_seg, q, centre)
    W = np.array([np.tile(h * wq * (h * t) ** p, (n_seg, 1)) for p in range(d1)])
    loc = np.concatenate([w * per + np.arange(per - d1 + 1)[:, None] + np.arange(d1)[None, :]
                          for w in range(n_wires)]).astype(np.int64)
    polys = rng.normal(size=(loc.shape[0], d1, d1))
    return dict(nodes=nodes, tang=tang, W=W, loc=loc, polys=polys)


def bench_block(lib, rng):
    n_seg, q, d1 = 1000, 6, 3
    grid = grid_12x64x32(rng)
    I = bspline_side(rng, n_seg, q, d1, (0.0, 0.0, 0.3))
    J = bspline_side(rng, n_seg, q, d1, (0.15, 0.4, 0.2))

    def kernel(budget):
        return lambda: acc.sommerfeld_remainder_bspline_Q(
            I["nodes"], I["tang"], I["W"], J["nodes"], J["tang"], J["W"], I["loc"], I["polys"],
            J["loc"], J["polys"], GROUND_Z, K, **grid.kwargs(), max_jf_bytes=budget)

    harness.set_threads(1)
    seg_rows = 10 if QUICK else 40
    # the composition on the first seg_rows observer segments (and the bases
    # that live on them)
    keep = np.all(I["loc"] < seg_rows, axis=1)

    def twin():
        return bspline_remainder_Q(I["nodes"][:seg_rows], I["tang"][:seg_rows],
                                   I["W"][:, :seg_rows], J["nodes"], J["tang"], J["W"],
                                   I["loc"][keep], I["polys"][keep], J["loc"], J["polys"],
                                   GROUND_Z, K, grid)

    t_np = numpy_time(twin, seg_rows, n_seg)
    harness.set_threads(max(THREADS))
    Q = kernel(0)()
    err = np.max(np.abs(Q[keep] - twin())) / np.max(np.abs(Q[keep]))
    bare = harness.thread_scan(lambda: lib.accel_bare_somm_moments(n_seg, n_seg, q, d1),
                               threads=THREADS, min_time=0.3, repeat=2)
    row_bytes = d1 * d1 * n_seg * 16
    for label, budget in (("default budget", 0), ("one-row budget", row_bytes)):
        scan = harness.thread_scan(kernel(budget), threads=THREADS, min_time=0.3, repeat=2)
        harness.report(f"sommerfeld_remainder_bspline_Q: {n_seg} x {n_seg} segments, q = {q},"
                       f" degree {d1 - 1}, {label}", t_np, scan, bare,
                       work=(n_seg * q) ** 2, work_unit="pairs")
        print(f"kernel/bare rate at 1 thread {bare[1] / scan[1]:.0%}")
    print(f"max rel diff vs numpy composition: {err:.2e}")


def main():
    harness.environment_note()
    print(f"load average: {os.getloadavg()}")
    rng = np.random.default_rng(3)
    lib = bare_library()
    bench_projection(lib, rng, "random cloud")
    bench_projection(lib, rng, "points along wires")
    bench_block(lib, rng)
    print(f"\nload average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
