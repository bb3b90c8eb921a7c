"""Sinusoidal field tensors (plain, _refl, _ek, _ek_refl) against numpy.

M = N = 2000 observer points and source segments spread over a 20-unit box,
rule order 8. The numpy reference evaluates the same closed forms, vectorised
over a chunk of 40 observer rows at a time on one thread (its time is measured
on 400 rows and scaled to M). Beside each entry, the bare loop of its core
operations (distances, one 4-lane cos/sin sweep over the row's phase table and
the node sum; for _refl also every pair's Fresnel coefficients, for _ek the
extended end forms of both ends; bench/limits/sinusoidal_loops.cpp) runs at
the same sizes and thread counts: "of bare" is the kernel's rate as a fraction
of that loop's.

    scripts/devenv python3 bench/bench_sinusoidal_tensor.py [--quick]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy reference on one thread

import ctypes  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _accelerators as acc  # noqa: E402
import harness  # noqa: E402

QUICK = "--quick" in sys.argv
M = N = 600 if QUICK else 2000
Q = 8
K = 2.0 * np.pi / 1.3
ETA = 376.730313668
A = 1e-3
EPS_T = complex(12.0, -3.0)
CHUNK = 40
NUMPY_ROWS = 120 if QUICK else 400


def make_case(rng):
    t = rng.normal(size=(M, 3))
    u = rng.normal(size=(N, 3))
    x, w = np.polynomial.legendre.leggauss(Q)
    case = dict(obs_centers=rng.uniform(-10, 10, (M, 3)),
                obs_tangents=t / np.linalg.norm(t, axis=1)[:, None],
                src_centers=rng.uniform(-10, 10, (N, 3)) - [0.0, 0.0, 25.0],
                src_tangents=u / np.linalg.norm(u, axis=1)[:, None],
                seg_h=rng.uniform(0.05, 0.3, N), a=A, k=K, eta=ETA, gl_t=x, gl_w=w)
    d = case["obs_centers"][:, None, :] - case["src_centers"][None, :, :]
    hxy = np.hypot(d[..., 0], d[..., 1])
    px, py = -d[..., 1] / hxy, d[..., 0] / hxy
    refl = dict(cos_th=d[..., 2] / np.linalg.norm(d, axis=2), px=px, py=py,
                tm_p=case["obs_tangents"][:, None, 0] * px + case["obs_tangents"][:, None, 1] * py,
                tn_p=case["src_tangents"][None, :, 0] * px + case["src_tangents"][None, :, 1] * py,
                eps_t=EPS_T)
    ek = dict(src_a=rng.uniform(0.0, 0.01, N), ind1=rng.integers(0, 3, N).astype(np.int8),
              ind2=rng.integers(0, 3, N).astype(np.int8))
    return case, refl, ek


# --- numpy: the same closed forms, a chunk of rows at a time --------------------

def asinh_diff(u0, u1, rho2, r0, r1):
    p0 = np.where(u0 < 0, rho2 / (np.abs(u0) + r0), u0 + r0)
    p1 = np.where(u1 < 0, rho2 / (np.abs(u1) + r1), u1 + r1)
    return np.log1p((u1 - u0) * (p0 + p1) / (p0 * (r0 + r1)))


def green_integral(z, rh, H, case):
    """exact 1/R part plus the rule on the smooth remainder, at the distance rh."""
    k, t, w = case["k"], case["gl_t"], case["gl_w"]
    rr1, rr2 = np.hypot(z + H, rh), np.hypot(z - H, rh)
    A_ = asinh_diff(-(z + H), H - z, rh * rh, rr1, rr2)
    R = np.sqrt((z[..., None] - H[..., None] * t) ** 2 + (rh * rh)[..., None])
    hs, hc = np.sin(-0.5 * k * R), np.cos(-0.5 * k * R)
    reg = np.sum(w * ((-2 * hs * hs) + 2j * hs * hc) / R, axis=-1)
    return A_ + H * reg


def frame(case, rows):
    oc, ot = case["obs_centers"][rows], case["obs_tangents"][rows]
    sc, st = case["src_centers"], case["src_tangents"]
    d = oc[:, None, :] - sc[None, :, :]
    z = np.einsum("mnc,nc->mn", d, st)
    v = d - z[..., None] * st[None]
    rho = np.sqrt(np.einsum("mnc,mnc->mn", v, v) + case["a"] ** 2)
    return z, v, rho, ot @ st.T, np.einsum("mnc,mc->mn", v, ot) / rho


def plain_fields(case, rows):
    k, K = case["k"], case["eta"] / (case["k"] * 4 * np.pi)
    H = 0.5 * case["seg_h"][None, :]
    z, v, rho, td, rpf = frame(case, rows)
    dz2, dz1 = z - H, z + H
    r2, r1 = np.hypot(dz2, rho), np.hypot(dz1, rho)
    G2, G1 = np.exp(-1j * k * r2) / r2, np.exp(-1j * k * r1) / r1
    f2, f1 = (1 + 1j * k * r2) / r2**2, (1 + 1j * k * r1) / r1**2
    T2, T1 = G2 * f2, G1 * f1
    s, c = np.sin(k * H), np.cos(k * H)
    IG = green_integral(z, rho, H, case)
    ez_c = -1j * K * (k * k * IG + dz2 * T2 - dz1 * T1)
    er_c = -1j * K * rho * (T2 - T1)
    q2, q1 = 1 - dz2**2 * f2, 1 - dz1**2 * f1
    ez_s = 1j * K * (G2 * (k * c - s * dz2 * f2) - G1 * (k * c + s * dz1 * f1))
    er_s = -1j * K / rho * (G2 * (s * q2 + k * dz2 * c) - G1 * (-s * q1 + k * dz1 * c))
    ez_o = 1j * K * (G2 * (-k * s - c * dz2 * f2) - G1 * (k * s - c * dz1 * f1))
    er_o = -1j * K / rho * (G2 * (c * q2 - k * dz2 * s) - G1 * (c * q1 + k * dz1 * s))
    return [(ez_c, er_c), (ez_s, er_s), (ez_o, er_o)], z, v, rho, td, rpf


def end_terms(k, zz, rh, b, rhx, ext, swapped):
    """Extended (ext) or plain end forms, vectorised; returns g1, g1p, g2, g2p, g3, gzp."""
    rad = np.where(ext, rh, rhx)
    r2 = zz * zz + rad * rad
    r = np.sqrt(r2)
    x = k * r
    gz = np.exp(-1j * x) / r
    c1, c2, c3 = 1 + 1j * x, 3 - x * x + 3j * x, (6 + 1j * x) * x * x - 15 * (1 + 1j * x)
    t1, t2 = 0.25 * b * b * rh * rh / r2**2, 0.5 * b * b / r2
    g2l = gz * (1 + t1 * c2)
    g1 = g2l - t2 * c1 * gz
    gzr = gz / r2
    g2p = gzr * (t1 * c3 - c1)
    gzp_t = t2 * c2 * gzr
    g3 = g2p + gzp_t
    xg2 = np.where(swapped, -0.5 * b * c1 * gzr, g2l / rh)
    g2ps = 0.5 * b * gzr * c2 / r2
    xg2p = np.where(swapped, g2ps * zz, g2p * zz / rh)
    xg3 = np.where(swapped, rh * rh * g2ps - b * gzr * c1, (g3 + gzp_t) * rh)
    gp = -(c1 * gz) / r2
    return (np.where(ext, g1, gz), np.where(ext, g3 * zz, gp * zz), np.where(ext, xg2, gz / rhx),
            np.where(ext, xg2p, gp * zz / rhx), np.where(ext, xg3, gp * rhx),
            np.where(ext, -zz * c1 * gzr, 0))


def ek_fields(case, ek, rows):
    k, K = case["k"], case["eta"] / (case["k"] * 4 * np.pi)
    H = 0.5 * case["seg_h"][None, :]
    z, v, rho, td, rpf = frame(case, rows)
    sa = ek["src_a"][None, :]
    swapped = sa > rho
    rh, b = np.where(swapped, sa, rho), np.where(rho < sa, rho, sa)
    z1, z2 = -(z + H), H - z
    e1 = end_terms(k, z1, rh, b, rho, (ek["ind1"] != 2)[None, :], swapped)
    e2 = end_terms(k, z2, rh, b, rho, (ek["ind2"] != 2)[None, :], swapped)
    s, c = np.sin(k * H), np.cos(k * H)
    ez_s = 1j * K * ((e2[0] - e1[0]) * c * k - (e2[1] + e1[1]) * s)
    ez_o = -1j * K * ((e2[0] + e1[0]) * s * k + (e2[1] - e1[1]) * c)
    er_s = -1j * K * ((z2 * e2[3] + z1 * e1[3] + e2[2] + e1[2]) * s - (z2 * e2[2] - z1 * e1[2]) * c * k)
    er_o = -1j * K * ((z2 * e2[3] - z1 * e1[3] + e2[2] - e1[2]) * c + (z2 * e2[2] + z1 * e1[2]) * s * k)
    er_c = 1j * K * (e2[4] - e1[4])
    bk2 = 0.25 * (k * b) ** 2
    IG = green_integral(z, rh, H, case)
    ez_c = -1j * K * ((e2[1] - e1[1]) - bk2 * (e2[5] - e1[5]) + k * k * (1 - bk2) * IG)
    return [(ez_c, er_c), (ez_s, er_s), (ez_o, er_o)], z, v, rho, td, rpf


def numpy_tensor(case, refl, ek, rows, name):
    E, z, v, rho, td, rpf = (ek_fields(case, ek, rows) if "_ek" in name else plain_fields(case, rows))
    if "_refl" not in name:
        return [td * ez + rpf * er for ez, er in E]
    ct = refl["cos_th"][rows]
    root = np.sqrt(EPS_T - (1 - ct * ct))
    rv = (EPS_T * ct - root) / (EPS_T * ct + root)
    rh_ = (ct - root) / (ct + root)
    rho_p = (v[..., 0] * refl["px"][rows] + v[..., 1] * refl["py"][rows]) / rho
    tn_p, tm_p = refl["tn_p"][rows], refl["tm_p"][rows]
    return [rv * (td * ez + rpf * er) - (rv + rh_) * tm_p * (tn_p * ez + rho_p * er) for ez, er in E]


def numpy_time(case, refl, ek, name):
    t0 = time.perf_counter()
    for r0 in range(0, NUMPY_ROWS, CHUNK):
        numpy_tensor(case, refl, ek, slice(r0, r0 + CHUNK), name)
    return (time.perf_counter() - t0) * M / NUMPY_ROWS


def call(name, case, refl, ek):
    kw = dict(case)
    if "_ek" in name:
        kw.update(ek)
    if "_refl" in name:
        kw.update(refl)
    fn = getattr(acc, name)
    return lambda: fn(**kw)


def main():
    harness.environment_note()
    print(f"load average: {os.getloadavg()}")
    rng = np.random.default_rng(7)
    case, refl, ek = make_case(rng)
    lib = harness.limits()
    bare_scans = {}
    for name in ("sinusoidal_field_tensor", "sinusoidal_field_tensor_refl",
                 "sinusoidal_field_tensor_ek", "sinusoidal_field_tensor_ek_refl"):
        bare = getattr(lib, name.replace("sinusoidal_field_tensor", "accel_bare_sinusoidal_rows"))
        bare.restype = ctypes.c_double
        bare.argtypes = [ctypes.c_int64] * 3
        bare_scan = bare_scans[name] = harness.thread_scan(lambda: bare(M, N, Q), repeat=3)
        fn = call(name, case, refl, ek)
        got = fn()
        ref = numpy_tensor(case, refl, ek, slice(0, CHUNK), name)
        err = max(np.max(np.abs(g[:CHUNK] - r)) / np.max(np.abs(r)) for g, r in zip(got, ref))
        tn = numpy_time(case, refl, ek, name)
        scan = harness.thread_scan(fn, repeat=3)
        harness.report(f"{name}  M = N = {M}, Q = {Q}  (max rel. diff vs numpy {err:.1e})", tn,
                       scan, bare_scan, work=M * N, work_unit="pairs")
    for name, b in bare_scans.items():
        print(f"\nbare loop of {name}: {b[1] * 1e3:.1f} ms on 1 thread, {b[16] * 1e3:.1f} ms on 16")
    print(f"load average now {os.getloadavg()}")


if __name__ == "__main__":
    main()
