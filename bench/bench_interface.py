"""Lossy-interface kernels: pair extents, both grid projections and the field
Galerkin accumulation, against numpy and beside bare loops of their operations.

    scripts/devenv python3 bench/bench_interface.py [--quick]

- pair_extents_below at n = 20,000 points (2e8 pairs) against a numpy scan in
  row blocks;
- remainder_field_proj_batch_below at 4,000 x 4,000 pairs, 12 regions of
  64 x 32 nodes;
- transmitted_field_proj_batch at 4,000 x 4,000 pairs, a 64 x 32 lattice with
  1 and 16 depth rungs;
- assemble_field_galerkin at 2,000 bases (quadratic, 2,002 segments), q = 8,
  P = 3, one chunk of 128 observer segments against all sources, fused and
  literal, against numpy (einsum for Jc plus np.add.at per piece pair).

The numpy twins run on one thread on a slice of rows and are scaled to the
full size (their cost is linear in the rows). The bare loops live in
bench/limits/interface_loops.cpp. Name one or more of extents, below,
transmitted, galerkin to run only those. On a machine busier than its core
count, run with OMP_WAIT_POLICY=passive: spinning idle threads starve the
working ones and the thread scaling then says nothing about the kernels.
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
from reference.interface_proj import below_table, transmitted_table  # noqa: E402
from reference.somm_proj import lagrange_weights  # noqa: E402

QUICK = "--quick" in sys.argv
THREADS = (1, 16) if QUICK else harness.THREADS
KW = dict(min_time=0.2, repeat=2 if QUICK else 3)


def bare_library():
    lib = harness.limits()
    sig = {"accel_bare_pair_extents": [ctypes.c_int64],
           "accel_bare_below_pairs": [ctypes.c_int64] * 2,
           "accel_bare_transmitted_pairs": [ctypes.c_int64] * 3,
           "accel_bare_field_galerkin": [ctypes.c_void_p] + [ctypes.c_int64] * 6}
    for name, args in sig.items():
        f = getattr(lib, name)
        f.restype = ctypes.c_double
        f.argtypes = args
    return lib


def scaled_time(fn, done, total):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * total / done


def stencil(f, n):
    start = np.clip(np.floor(f) - 1, 0, n - 4)
    return start.astype(np.intp), lagrange_weights(f - start)


# ---------------------------------------------------------------- extents

def bench_extents(lib, rng):
    n = 20000
    x, y, d = rng.uniform(-5, 5, n), rng.uniform(-5, 5, n), rng.uniform(0, 2, n)

    def twin(rows):
        r1, q = 0.0, np.inf
        for i0 in range(0, rows, 100):
            i = np.arange(i0, min(i0 + 100, rows))
            rho2 = (x[i, None] - x[None, :]) ** 2 + (y[i, None] - y[None, :]) ** 2
            hh2 = (d[i, None] + d[None, :]) ** 2
            keep = np.arange(n)[None, :] >= i[:, None]
            with np.errstate(divide="ignore", invalid="ignore"):
                r1 = max(r1, np.nanmax(np.where(keep, rho2 + hh2, np.nan)))
                q = min(q, np.nanmin(np.where(keep, hh2 / rho2, np.nan)))
        return np.sqrt(r1), np.arctan(np.sqrt(q))

    rows = 200 if QUICK else 1000
    pairs_done = sum(n - i for i in range(rows))
    t_np = scaled_time(lambda: twin(rows), pairs_done, n * (n + 1) // 2)
    got = acc.pair_extents_below(x, y, d)
    ref = twin(n) if not QUICK else None
    scan = harness.thread_scan(lambda: acc.pair_extents_below(x, y, d), threads=THREADS, **KW)
    bare = harness.thread_scan(lambda: lib.accel_bare_pair_extents(n), threads=THREADS, **KW)
    harness.report(f"pair_extents_below: n = {n}", t_np, scan, bare, work=n * (n + 1) // 2,
                   work_unit="pairs")
    print(f"result {got}" + (f", numpy {ref}" if ref else "") +
          f"; kernel/bare rate at 1 thread {bare[1] / scan[1]:.0%}")


# ---------------------------------------------------------------- below projection

TH_MIN, LO_HI, BAND_HI, TH_SPLIT = 0.02, 0.3, 0.7, 1.1
R1_MAX, R_BREAK, R_NEAR = 14.0, 1.0, 4.0


def below_grid(rng):
    bands = [(TH_MIN, LO_HI), (LO_HI, BAND_HI), (BAND_HI, TH_SPLIT), (TH_SPLIT, np.pi / 2)]
    zones = [(0.0, R_BREAK), (R_BREAK, R_NEAR), (R_NEAR, R1_MAX)]
    r0, dr, th0, dth, vals = [], [], [], [], []
    for g in range(12):
        (tlo, thi), (lo, hi) = bands[g % 4], zones[g // 4]
        r0.append(lo), dr.append((hi - lo) / 61), th0.append(tlo), dth.append((thi - tlo) / 29)
        vals.append(rng.normal(size=(4, 64, 32)) + 1j * rng.normal(size=(4, 64, 32)))
    return dict(th_min=TH_MIN, th_band_lo_hi=LO_HI, th_band_hi=BAND_HI, r1_max=R1_MAX,
                r_break=R_BREAK, th_split=TH_SPLIT, r_near=R_NEAR, reg_r0=np.array(r0),
                reg_dr=np.array(dr), reg_th0=np.array(th0), reg_dth=np.array(dth),
                reg_vals=vals)


def below_planes(grid):
    def planes(reg, r1c, thc):
        out = np.empty((4,) + reg.shape, complex)
        for g in np.unique(reg):
            sel = reg == g
            V = grid["reg_vals"][g]
            i0, wr = stencil((r1c[sel] - grid["reg_r0"][g]) / grid["reg_dr"][g], V.shape[1])
            j0, wt = stencil((thc[sel] - grid["reg_th0"][g]) / grid["reg_dth"][g], V.shape[2])
            acc_ = np.zeros((4, sel.sum()), complex)
            for a in range(4):
                for b in range(4):
                    acc_ += V[:, i0 + a, j0 + b] * (wr[:, a] * wt[:, b])
            out[:, sel] = acc_
        return out
    return planes


def below_points(rng, n):
    p = np.column_stack([rng.uniform(-5, 5, n), rng.uniform(-5, 5, n), -rng.uniform(0.05, 3, n)])
    t = rng.normal(size=(n, 3))
    return p, t / np.linalg.norm(t, axis=1)[:, None]


def bench_below(lib, rng):
    M = S = 4000
    grid = below_grid(rng)
    obs, to = below_points(rng, M)
    src, ts = below_points(rng, S)
    kp, km = 2.0, 3.1 - 0.4j

    def kernel():
        return acc.remainder_field_proj_batch_below(obs, to, src, ts, 0.0, kp, km, **grid)

    def twin(rows):
        e = grid
        return np.concatenate([below_table(obs[r:r + 20], to[r:r + 20], src, ts, 0.0, kp, km,
                                           e["th_min"], e["th_band_lo_hi"], e["th_band_hi"],
                                           e["r1_max"], e["r_break"], e["th_split"],
                                           e["r_near"], below_planes(grid))
                               for r in range(0, rows, 20)])

    rows = 40 if QUICK else 200
    harness.set_threads(1)
    t_np = scaled_time(lambda: twin(rows), rows, M)
    harness.set_threads(max(THREADS))
    full = kernel()[0]
    ref = twin(rows)
    err = np.max(np.abs(full[:rows] - ref)) / np.max(np.abs(ref))
    scan = harness.thread_scan(kernel, threads=THREADS, **KW)
    bare = harness.thread_scan(lambda: lib.accel_bare_below_pairs(M, S), threads=THREADS, **KW)
    harness.report(f"remainder_field_proj_batch_below: {M} x {S}, 12 regions of 64 x 32", t_np,
                   scan, bare, work=M * S, work_unit="pairs")
    print(f"max rel diff vs numpy twin {err:.1e}; kernel/bare rate at 1 thread "
          f"{bare[1] / scan[1]:.0%}; 16 threads vs numpy 1 thread "
          f"{t_np / scan[max(THREADS)]:.0f}x")


# ---------------------------------------------------------------- transmitted projection

def trans_surfaces(vals, lnr0, dlnr, th0, dth, lnz0, dlnz):
    n_zp, _, n_r, n_th = vals.shape

    def surfaces(lnr, thc, lnz):
        i0, wr = stencil((lnr - lnr0) / dlnr, n_r)
        j0, wt = stencil((thc - th0) / dth, n_th)
        out = np.zeros((5,) + lnr.shape, complex)
        if n_zp == 1:
            k0, wz, ks = np.zeros_like(i0), np.ones(lnr.shape + (1,)), 1
        else:
            k0, wz = stencil((lnz - lnz0) / dlnz, n_zp)
            ks = 4
        for c in range(ks):
            for a in range(4):
                for b in range(4):
                    w = wz[..., c] * wr[..., a] * wt[..., b]
                    out += np.moveaxis(vals[k0 + c, :, i0 + a, j0 + b], -1, 0) * w
        return out
    return surfaces


def bench_transmitted(lib, rng):
    A = B = 4000
    above = np.column_stack([rng.uniform(-5, 5, A), rng.uniform(-5, 5, A), rng.uniform(0.05, 3, A)])
    below = np.column_stack([rng.uniform(-5, 5, B), rng.uniform(-5, 5, B), -rng.uniform(0.05, 2, B)])
    ta = rng.normal(size=(A, 3))
    tb = rng.normal(size=(B, 3))
    kp, km = 2.0, 3.1 - 0.4j
    for n_zp in (1, 16):
        vals = rng.normal(size=(n_zp, 5, 64, 32)) + 1j * rng.normal(size=(n_zp, 5, 64, 32))
        axes = dict(lnr0=np.log(0.05), dlnr=np.log(8.0 / 0.05) / 61, th0=0.0,
                    dth=np.pi / 2 / 29, lnz0=np.log(0.05), dlnz=np.log(2.0 / 0.05) / 13,
                    r_max=8.0)

        def kernel(transposed=False):
            return acc.transmitted_field_proj_batch(above, ta, below, tb, 0.0, kp, km,
                                                    transposed, **axes, grid_vals=vals)

        surf = trans_surfaces(vals, axes["lnr0"], axes["dlnr"], axes["th0"], axes["dth"],
                              axes["lnz0"], axes["dlnz"])

        def twin(rows):
            return np.concatenate([transmitted_table(above[r:r + 20], ta[r:r + 20], below, tb,
                                                     0.0, kp, km, False, 8.0, surf)
                                   for r in range(0, rows, 20)])

        rows = 20 if QUICK else (100 if n_zp > 1 else 200)
        harness.set_threads(1)
        t_np = scaled_time(lambda: twin(rows), rows, A)
        harness.set_threads(max(THREADS))
        full = kernel()[0]
        ref = twin(rows)
        err = np.max(np.abs(full[:rows] - ref)) / np.max(np.abs(ref))
        scan = harness.thread_scan(kernel, threads=THREADS, **KW)
        bare = harness.thread_scan(lambda: lib.accel_bare_transmitted_pairs(A, B, int(n_zp > 1)),
                                   threads=THREADS, **KW)
        harness.report(f"transmitted_field_proj_batch: {A} x {B}, 64 x 32 lattice, "
                       f"{n_zp} depth rung(s)", t_np, scan, bare, work=A * B, work_unit="pairs")
        print(f"max rel diff vs numpy twin {err:.1e}; kernel/bare rate at 1 thread "
              f"{bare[1] / scan[1]:.0%}; 16 threads vs numpy 1 thread "
              f"{t_np / scan[max(THREADS)]:.0f}x")


# ---------------------------------------------------------------- field Galerkin

def numpy_field_galerkin(proj, W_obs, W_src, supp, polys, pos_o, pos_s, i0, Q):
    P, nc, q = W_obs.shape
    ns = W_src.shape[1]
    Jc = np.einsum("pci,cijr,bjr->pbcj", W_obs, proj.reshape(nc, q, ns, q), W_src,
                   optimize=True)
    A = supp.shape[1]
    for a in range(A):
        ic = pos_o[supp[:, a]] - i0
        rows = np.flatnonzero((ic >= 0) & (ic < nc))
        for b in range(A):
            js = pos_s[supp[:, b]]
            cols = np.flatnonzero(js >= 0)
            g = Jc[:, :, ic[rows]][:, :, :, js[cols]]
            c = np.einsum("mp,nq,pqmn->mn", polys[rows, a], polys[cols, b], g, optimize=True)
            np.add.at(Q, (rows[:, None], cols[None, :]), c)


def bench_field_galerkin(lib, rng):
    n_seg, A, P, q, nc = 2002, 3, 3, 8, 128
    nb = n_seg - A + 1
    supp = (np.arange(nb)[:, None] + np.arange(A)[None, :]).astype(np.int64)
    polys = rng.normal(size=(nb, A, P))
    pos = np.arange(n_seg, dtype=np.int64)
    i0 = 900
    W_obs = rng.normal(size=(P, nc, q))
    W_src = rng.normal(size=(P, n_seg, q))
    proj = rng.normal(size=(nc * q, n_seg * q)) + 1j * rng.normal(size=(nc * q, n_seg * q))
    Q0 = np.zeros((nb, nb), complex)
    args = (proj, W_obs, W_src, supp, polys, pos, pos, i0)
    print(f"\nfield Galerkin: {nb} bases, q = {q}, P = {P}, chunk of {nc} segments, proj "
          f"{proj.nbytes / 1e6:.0f} MB")
    harness.set_threads(1)
    Qn = Q0.copy()
    t0 = time.perf_counter()
    numpy_field_galerkin(*args, Qn)
    t_np = time.perf_counter() - t0
    harness.set_threads(max(THREADS))
    results = {}
    for fused in (True, False):
        Q = Q0.copy()
        acc.assemble_field_galerkin(*args, Q, fused=fused)
        results[fused] = Q
    err = max(np.max(np.abs(results[f] - Qn)) for f in results) / np.max(np.abs(Qn))
    Qs = Q0.copy()
    bare = harness.thread_scan(lambda: lib.accel_bare_field_galerkin(
        proj.ctypes.data, nc, q, n_seg * q, nb, A, 3), threads=THREADS, **KW)
    for fused, label in ((True, "fused"), (False, "literal")):
        scan = harness.thread_scan(lambda: acc.assemble_field_galerkin(*args, Qs, fused=fused),
                                   threads=THREADS, **KW)
        harness.report(f"assemble_field_galerkin ({label})", t_np, scan, bare,
                       work=nb * A * A * nc, work_unit="wing-rows")
        results[label] = scan
    print(f"max rel diff vs numpy {err:.1e}; fused/bare rate at 1 thread "
          f"{bare[1] / results['fused'][1]:.0%}, at {max(THREADS)} threads "
          f"{bare[max(THREADS)] / results['fused'][max(THREADS)]:.0%}")
    print(f"{'threads':>8} {'fused ms':>10} {'literal ms':>11} {'literal/fused':>14}")
    for n in THREADS:
        f, lit = results["fused"][n], results["literal"][n]
        print(f"{n:>8} {f * 1e3:>10.2f} {lit * 1e3:>11.2f} {lit / f:>13.2f}x")
    # the fused route reads proj once: set its rate beside a plain streaming read
    stream = harness.thread_scan(lambda: lib.accel_bare_stream(proj.size * 2, 1),
                                 threads=(1, max(THREADS)), **KW)
    for n in (1, max(THREADS)):
        print(f"proj read by the fused route at {n:>2} threads: "
              f"{proj.nbytes / results['fused'][n] / 1e9:6.1f} GB/s; streaming read of as many "
              f"bytes (accel_bare_stream) {proj.nbytes / stream[n] / 1e9:6.1f} GB/s")


def main():
    harness.environment_note()
    print(f"load average at start: {os.getloadavg()}")
    rng = np.random.default_rng(914)
    lib = bare_library()
    which = [a for a in sys.argv[1:] if not a.startswith("--")]
    for name, fn in (("extents", bench_extents), ("below", bench_below),
                     ("transmitted", bench_transmitted), ("galerkin", bench_field_galerkin)):
        if not which or name in which:
            fn(lib, rng)
    print(f"\nload average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
