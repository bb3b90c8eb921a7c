"""Razor-blade kernels against vectorised numpy evaluations of the same quantities.

    scripts/devenv python3 bench/bench_razor.py [--quick]

Moments: 4096 observers x 2048 segments, rule order 8, M1 on, real and complex
k (reduced kernel, and the extended kernel on every pair for real k). The
numpy reference evaluates the same method (closed-form static part, rule on
the remainder) in observer chunks on one thread; it is timed on the first
`rows` observers and scaled linearly. Beside it runs the bare loop of the
fill's core operations (square roots, divisions, 4-lane sines / exp / expm1 /
log1p, the extended kernel's ratios and factor when it is on, accumulations)
at the same pair and node counts.

T1: 16384 observers, 8 path points (2048 testing functions), 2048 bases over
2048 segments, chained (wing b of one basis is wing a of the next). numpy: the
wing gathers, falling-wing correction, tangent contraction and path sum in
observer chunks. The bare loop reads M0 and M1 once, front to back (the least
traffic: both tables are needed in full), applies to every value the three
weighted sums of the tangent components and writes a result of T1's size
(into memory already mapped: the entry also pays for its fresh array). The weighted (Fresnel) entry
runs on a quarter of the observers; its bare loop forms the Fresnel window of
every observer point and segment (lane form, four at a time) and applies it
to M0 and M1 read front to back.

Run with OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE unset if the machine sets them:
`env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE`.
"""

import ctypes
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import harness  # noqa: E402
import _accelerators as acc  # noqa: E402
from reference.razor import t1_twin, t1_weighted_twin, twin_moments  # noqa: E402

QUICK = "--quick" in sys.argv
N_OBS, N_SEG, N_QP = (1024, 512, 8) if QUICK else (4096, 2048, 8)
T1_OBS, T1_PATH, T1_BASIS = (4096, 8, 512) if QUICK else (16384, 8, 2048)


def load():
    return os.getloadavg()


def wire_geometry(rng, n_seg, n_obs):
    """A random polyline of n_seg segments (lambda/20 at k = 2 pi) and observers
    on it (the razor fill's testing points), slightly off the axis."""
    steps = rng.normal(size=(n_seg, 3))
    steps /= np.linalg.norm(steps, axis=1)[:, None]
    h = rng.uniform(0.03, 0.07, n_seg)
    p0 = np.concatenate([[np.zeros(3)], np.cumsum(steps * h[:, None], axis=0)[:-1]])
    p0 = p0 / max(1.0, np.abs(p0).max()) * 2.0
    seg = rng.integers(0, n_seg, n_obs)
    obs = p0[seg] + rng.uniform(0, 1, n_obs)[:, None] * h[seg, None] * steps[seg]
    obs += rng.normal(scale=1e-3, size=obs.shape)
    return obs, p0, steps, h, np.full(n_seg, 1e-3)


def numpy_moments(obs, p0, t, h, a, xg, wg, k, chunk=64, **ek):
    out0 = np.empty((len(obs), len(p0)), complex)
    out1 = np.empty_like(out0)
    for i in range(0, len(obs), chunk):
        s = slice(i, i + chunk)
        gi = ek["group_i"][s] if ek else None
        out0[s], out1[s] = twin_moments(obs[s], p0, t, h, a, xg, wg, k, gi, ek.get("group_j"),
                                        ek.get("a_ek"))
    return out0, out1


def limits():
    lib = harness.limits()
    lib.accel_bare_razor_moments.restype = ctypes.c_double
    lib.accel_bare_razor_moments.argtypes = [ctypes.c_int64] * 5
    lib.accel_bare_t1.restype = ctypes.c_double
    lib.accel_bare_t1.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_int64] * 3
    lib.accel_bare_t1_weighted.restype = ctypes.c_double
    lib.accel_bare_t1_weighted.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_int64] * 2
    return lib


def bench_moments(lib, threads, summary):
    rng = np.random.default_rng(742)
    obs, p0, t, h, a = wire_geometry(rng, N_SEG, N_OBS)
    xg, wg = np.polynomial.legendre.leggauss(N_QP)
    E = np.zeros(0, np.int64)
    rows = 64 if QUICK else 128
    pairs = N_OBS * N_SEG
    cases = [
        ("real k, reduced", 2 * np.pi, {}),
        ("complex k, reduced", 2 * np.pi - 0.3j, {}),
        ("real k, extended kernel on every pair", 2 * np.pi,
         dict(group_i=np.zeros(N_OBS, np.int64), group_j=np.zeros(N_SEG, np.int64),
              a_ek=np.full(N_SEG, 1.5e-3))),
    ]
    for label, k, ek in cases:
        cplx = isinstance(k, complex)
        fn = acc.razor_seg_moments_cplx if cplx else acc.razor_seg_moments
        gi, gj, ae = ek.get("group_i", E), ek.get("group_j", E), ek.get("a_ek", np.zeros(0))

        def run():
            return fn(obs, p0, t, h, a, xg, wg, k, True, gi, gj, ae)

        harness.set_threads(max(threads))
        M0, M1 = run()
        harness.set_threads(1)
        t0 = time.perf_counter()
        R0, R1 = numpy_moments(obs[:rows], p0, t, h, a, xg, wg, k, **ek)
        t_np = (time.perf_counter() - t0) * (N_OBS / rows)
        err = max(abs(M0[:rows] - R0).max() / abs(R0).max(),
                  abs(M1[:rows] - R1).max() / abs(R1).max())
        bare = harness.thread_scan(lambda: lib.accel_bare_razor_moments(N_OBS, N_SEG, N_QP, int(cplx), int(bool(ek))),
                                   threads=threads, min_time=0.2, repeat=5)
        scan = harness.thread_scan(run, threads=threads, min_time=0.2, repeat=5)
        title = (f"razor moments, {label}: {N_OBS} obs x {N_SEG} seg, order {N_QP}, M1 on; "
                 f"numpy on {rows} obs x {N_OBS // rows}; max |M - numpy| / max |M| = {err:.1e}")
        harness.report(title, t_np, scan, bare, work=pairs, work_unit="pairs")
        print(f"bare loop: {bare[1] * 1e3:.1f} ms at 1 thread, {bare[max(threads)] * 1e3:.1f} ms "
              f"at {max(threads)}; kernel reaches {bare[1] / scan[1]:.0%} of its rate at 1 thread, "
              f"{bare[max(threads)] / scan[max(threads)]:.0%} at {max(threads)}")
        summary.append((f"moments, {label}", t_np / scan[1], t_np / scan[max(threads)],
                        bare[1] / scan[1], bare[max(threads)] / scan[max(threads)]))


def t1_case(rng, n_obs, n_path, n_basis, n_seg):
    M0 = rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg))
    M1 = rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg))
    s_a = np.arange(n_basis) % n_seg
    s_b = (np.arange(n_basis) + 1) % n_seg
    t = rng.normal(size=(n_seg, 3))
    t /= np.linalg.norm(t, axis=1)[:, None]
    return dict(M0=M0, M1=M1, s_a=s_a, s_b=s_b, h_a=rng.uniform(0.03, 0.07, n_basis),
                h_b=rng.uniform(0.03, 0.07, n_basis), fall_a=np.zeros(n_basis, bool),
                fall_b=np.ones(n_basis, bool), t_out=t[rng.integers(0, n_seg, n_obs)],
                td_a=t[s_a].T.copy(), td_b=t[s_b].T.copy(), wts=rng.uniform(0.1, 1, n_obs),
                n_path=n_path)


def numpy_t1(kw, chunk_rows=64):
    n_path = kw["n_path"]
    out = []
    for r0 in range(0, kw["M0"].shape[0], chunk_rows * n_path):
        s = slice(r0, r0 + chunk_rows * n_path)
        out.append(t1_twin(**dict(kw, M0=kw["M0"][s], M1=kw["M1"][s], t_out=kw["t_out"][s],
                                  wts=kw["wts"][s])))
    return np.concatenate(out)


def numpy_t1_weighted(kw, chunk_rows=16):
    n_path = kw["n_path"]
    out = []
    for r0 in range(0, kw["M0"].shape[0], chunk_rows * n_path):
        s = slice(r0, r0 + chunk_rows * n_path)
        out.append(t1_weighted_twin(**dict(kw, M0=kw["M0"][s], M1=kw["M1"][s],
                                           obs_c=kw["obs_c"][s], obs_t=kw["obs_t"][s],
                                           wts=kw["wts"][s])))
    return np.concatenate(out)


def bench_t1(lib, threads, summary):
    rng = np.random.default_rng(780)
    kw = t1_case(rng, T1_OBS, T1_PATH, T1_BASIS, T1_BASIS)
    harness.set_threads(max(threads))
    T1 = acc.razor_assemble_t1(**kw)
    harness.set_threads(1)
    t0 = time.perf_counter()
    ref = numpy_t1(kw)
    t_np = time.perf_counter() - t0
    err = abs(T1 - ref).max() / abs(ref).max()
    M0, M1 = kw["M0"], kw["M1"]
    out = np.zeros((T1_OBS // T1_PATH, T1_BASIS), complex)  # the result, already in memory
    bare = harness.thread_scan(
        lambda: lib.accel_bare_t1(M0.ctypes.data, M1.ctypes.data, out.ctypes.data, T1_OBS,
                                  T1_BASIS, T1_PATH),
        threads=threads, min_time=0.2, repeat=5)
    scan = harness.thread_scan(lambda: acc.razor_assemble_t1(**kw), threads=threads,
                               min_time=0.2, repeat=5)
    title = (f"razor T1: {T1_OBS} obs, {T1_PATH} path points, {T1_BASIS} bases over "
             f"{T1_BASIS} segments; max |T1 - numpy| / max |T1| = {err:.1e}")
    items = (T1_OBS // T1_PATH) * T1_BASIS
    harness.report(title, t_np, scan, bare, work=items, work_unit="items")
    summary.append(("T1 plain", t_np / scan[1], t_np / scan[max(threads)], bare[1] / scan[1],
                    bare[max(threads)] / scan[max(threads)]))

    # weighted, Fresnel window, on a quarter of the observers
    n_obs = T1_OBS // 4
    n_seg = T1_BASIS
    wk = {n: kw[n] for n in ("s_a", "s_b", "h_a", "h_b", "fall_a", "fall_b")}
    wk.update(M0=M0[:n_obs], M1=M1[:n_obs], sig_a=np.ones(T1_BASIS), sig_b=-np.ones(T1_BASIS),
              obs_c=rng.uniform(-1, 1, (n_obs, 3)) + [0, 0, 1.5], obs_t=kw["t_out"][:n_obs],
              src_c=rng.uniform(-1, 1, (n_seg, 3)) + [0, 0, 1.5],
              src_t=kw["td_a"].T.copy(), wts=kw["wts"][:n_obs], n_path=T1_PATH, window_kind=0,
              eps_t=10.0 - 2.0j, ground_z=0.0, coefficient=0.0)
    harness.set_threads(max(threads))
    TW = acc.razor_assemble_t1_weighted(**wk)
    harness.set_threads(1)
    t0 = time.perf_counter()
    ref = numpy_t1_weighted(wk)
    t_np = time.perf_counter() - t0
    err = abs(TW - ref).max() / abs(ref).max()
    bare = harness.thread_scan(
        lambda: lib.accel_bare_t1_weighted(M0.ctypes.data, M1.ctypes.data, n_obs, n_seg),
        threads=threads, min_time=0.2, repeat=5)
    scan = harness.thread_scan(lambda: acc.razor_assemble_t1_weighted(**wk), threads=threads,
                               min_time=0.2, repeat=5)
    title = (f"razor T1 weighted (Fresnel): {n_obs} obs, {T1_PATH} path points, {T1_BASIS} "
             f"bases; max |T1 - numpy| / max |T1| = {err:.1e}")
    harness.report(title, t_np, scan, bare, work=(n_obs // T1_PATH) * T1_BASIS,
                   work_unit="items")
    summary.append(("T1 weighted", t_np / scan[1], t_np / scan[max(threads)], bare[1] / scan[1],
                    bare[max(threads)] / scan[max(threads)]))


def main():
    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cpus; "
          f"load average at start: {load()}")
    harness.environment_note()
    print(f"numpy {np.__version__}; OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE')}")
    lib = limits()
    threads = (1, 16) if QUICK else harness.THREADS
    summary = []
    bench_moments(lib, threads, summary)
    bench_t1(lib, threads, summary)
    print("\n== summary: speed-up over numpy on one thread; fraction of the bare loop's rate")
    for label, s1, s16, f1, f16 in summary:
        line = f"{label:>45}: 1 thread {s1:7.1f}x, {max(threads)} threads {s16:8.1f}x"
        if f1 is not None:
            line += f"; of bare loop {f1:5.0%} (1 thread), {f16:5.0%} ({max(threads)} threads)"
        print(line)
    print(f"load average at end: {load()}")


if __name__ == "__main__":
    main()
