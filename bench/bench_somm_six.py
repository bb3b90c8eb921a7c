"""Six Sommerfeld integrals: somm_six_integrals_batch against a numpy twin.

    scripts/devenv python3 bench/bench_somm_six.py [--quick]

Nodes: R1 = sqrt(rho^2 + h^2) log-spaced from 1e-3 to 10 wavelengths (k2 =
2 pi) over all angles (rho = R1 sin th, h = R1 cos th, th in [0, pi/2)),
10^3 and 10^4 of them, over three grounds, at rtol 1e-9 and 1e-6.

Twin: the same two contours in numpy/scipy (scipy.special.jv and hankel2),
vectorised over nodes and quadrature points, on fixed composite 24-point
Gauss-Legendre rules instead of adaptive bisection and stopped tails: a few
panels on each straight piece, geometrically graded panels where a piece
starts or ends beside a branch point or the origin (the rays are up to 3e4
long, the points they pass within about 1), and tails cut where exp(-decay)
falls below the tolerance. Its panel counts are tuned per tolerance so that
its worst error on the 10^3 bench nodes (against the kernel at rtol 1e-13,
itself within 1e-11 of the mpmath nodes of tests/fixtures/somm_six.json) is
no worse than the kernel's; both errors, and both against the mpmath nodes,
are printed beside the times (error = largest deviation in a row over the
row's largest value). The twin
runs on one thread (numpy); the kernel is timed from 1 to 16 OpenMP threads.

The kernel keeps the interpreter lock through its parallel region, which
changes nothing here (one Python thread); the bare loop of
bench/limits/somm_six_loops.cpp replays the kernel's own integrand
evaluations without its bookkeeping, so "of bare" is the share of the
machine's integrand rate that the kernel turns into results.
"""

import ctypes
import json
import math
import os
import sys
import time
from pathlib import Path

import numpy as np
import scipy.special as sp

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

import _accelerators as acc  # noqa: E402

K2 = 2.0 * math.pi
GROUNDS = (4 - 0.1j, 10 - 2j, 80 - 300j)
FIXTURE = Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "somm_six.json"


def nodes(n, seed=1):
    rng = np.random.default_rng(seed)
    r1 = np.exp(np.linspace(np.log(1e-3), np.log(10.0), n))
    th = rng.permutation(np.linspace(0.0, 0.5 * np.pi, n, endpoint=False))
    return r1 * np.sin(th), r1 * np.cos(th)


# --------------------------------------------------------------------- twin
GX, GW = np.polynomial.legendre.leggauss(24)


def breakpoints(n, grade0=0, grade1=0):
    """[0, 1] in n equal panels, the first and last cut geometrically grade
    times towards their outer end."""
    b = list(np.linspace(0.0, 1.0, n + 1))
    first, last = b[1], b[-2]
    inner = b[1:-1]
    head = [first * 0.5**k for k in range(grade0, 0, -1)]
    tail = [1.0 - (1.0 - last) * 0.5**k for k in range(1, grade1 + 1)]
    return np.array([0.0] + head + inner + tail + [1.0])


def rule(bp):
    """Composite 24-point rule on [0, 1] with breakpoints bp: (t, w)."""
    a, b = bp[:-1, None], bp[1:, None]
    t = (0.5 * (a + b) + 0.5 * (b - a) * GX[None, :]).ravel()
    w = (0.5 * (b - a) * GW[None, :]).ravel()
    return t, w


def gamma_cut(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(complex(0.0, -1.0) * (lam - k))


def integrand(lam, rho, h, k1, bessel):
    """(6, N, Q) integrands at lam (N, Q) for per-node rho, h, k1 (N, 1)."""
    g1, g2 = gamma_cut(lam, k1), gamma_cut(lam, K2)
    k1s, k2s = k1 * k1, K2 * K2
    e = np.exp(-g2 * h)
    ksum_g2 = (k1s + k2s) * g2
    d_te = 2 / (g1 + g2) - 2 * k2s / ksum_g2
    d_tm = 2 / (k2s * g1 + k1s * g2) - 2 / ksum_g2
    x = lam * rho
    if bessel:
        with np.errstate(invalid="ignore", divide="ignore"):
            b0 = sp.jv(0, x)
            b1x = np.where(x == 0, 0.5, sp.jv(1, x) / np.where(x == 0, 1, x))
    else:
        b0, b1x = 0.5 * sp.hankel2(0, x), sp.hankel2(1, x) / (2 * x)
    c = e * d_tm
    l2 = lam * lam
    return np.stack([l2 * lam * c * (b1x - b0), lam * g2 * g2 * c * b0, l2 * g2 * c * x * b1x,
                     -l2 * lam * c * b1x, lam * c * b0, lam * e * d_te * b0])


def piece(z0, z1, bp, rho, h, k1, bessel):
    t, w = rule(bp)
    lam = z0[:, None] + t[None, :] * (z1 - z0)[:, None]
    f = integrand(lam, rho[:, None], h[:, None], k1[:, None], bessel)
    return np.einsum("cnq,q,n->nc", f, w, z1 - z0)


class TwinRules:
    """Panel counts of the twin's fixed rules and the tail cut (e-folds)."""

    def __init__(self, seg, mid, grade, ray, efolds):
        self.seg, self.mid, self.grade, self.ray, self.efolds = seg, mid, grade, ray, efolds

    def __repr__(self):
        return (f"{self.seg} panels per corner piece, {self.mid} on the Bessel run, {self.grade} "
                f"graded cuts, {self.ray} per tail, tails to exp(-{self.efolds})")


def twin(eps_t, rho, h, R):
    k1 = K2 * np.sqrt(complex(eps_t))
    k1 = np.conj(k1) if k1.imag > 0 else k1
    n = len(rho)
    out = np.zeros((n, 6), complex)
    scale = np.maximum(rho, h)
    kcap = 1.2 * K2 + 50.0 / scale
    kmax = max(K2, abs(k1))
    k1v = np.full(n, k1)
    bes = rho < 2 * h
    if np.any(bes):
        r, hh, kk = rho[bes], h[bes], k1v[bes]
        p = np.minimum(1.0 / hh, np.where(r > 0, 1.0 / np.where(r > 0, r, 1), 1e300))
        end = 1.3 * np.minimum(kcap[bes], kmax) + 3 * p
        brk = p + 1j * p
        ea = end + 1j * p
        tot = piece(np.zeros_like(brk), brk, breakpoints(R.seg, R.grade), r, hh, kk, True)
        # the run passes p above k2 and k1 (p = 0.1 at R1 = 10): cut it there
        za = np.clip(K2, p, end) + 1j * p
        zb = np.clip(k1.real, za.real, end) + 1j * p
        for z0, z1 in ((brk, za), (za, zb), (zb, ea)):
            tot += piece(z0, z1, breakpoints(R.mid, R.grade, R.grade), r, hh, kk, True)
        # exp(-lambda h) and the growth of J0 along Im lambda = p: cut at efolds
        tot += piece(ea, ea + R.efolds / hh, breakpoints(R.ray), r, hh, kk, True)
        out[bes] = tot
    hk = ~bes
    if np.any(hk):
        r, hh, kk = rho[hk], h[hk], k1v[hk]
        r1 = np.hypot(r, hh)
        dr, dl = (hh - 1j * r) / r1, (-hh - 1j * r) / r1
        a = np.full(len(r), -0.4j * K2)
        b = np.full(len(r), 0.6 * K2 + 0.2j * K2)
        cc = np.full(len(r), 1.02 * K2 + 0.2j * K2)
        # the kernel's end corner: beside k1 unless k1's part has decayed
        kc = kcap[hk]
        dead = hh * k1.real - r * k1.imag >= 50.0
        cap_d = np.where(~dead & (abs(k1) <= 200 * K2), np.maximum(kc, 1.01 * k1.real), kc)
        d = np.where(cap_d >= 1.01 * k1.real,
                     max(1.1 * K2, 1.01 * k1.real) + 0.99j * np.maximum(k1.imag, -cap_d),
                     np.maximum(1.1 * K2, cap_d) + 0j)
        tot = piece(a, b, breakpoints(R.seg), r, hh, kk, False)
        tot += piece(b, cc, breakpoints(R.seg), r, hh, kk, False)
        tot += piece(cc, d, breakpoints(R.mid, 0, R.grade), r, hh, kk, False)
        length = R.efolds / r1
        tot += piece(d, d + length * dr, breakpoints(R.ray, R.grade), r, hh, kk, False)
        tot -= piece(a, a + length * dl, breakpoints(R.ray, R.grade), r, hh, kk, False)
        out[hk] = tot
    return out


def twin_chunked(eps_t, rho, h, R, chunk=200):
    return np.concatenate([twin(eps_t, rho[i:i + chunk], h[i:i + chunk], R)
                           for i in range(0, len(rho), chunk)])


# ------------------------------------------------------------ accuracy check
def mpmath_rows():
    data = json.loads(FIXTURE.read_text())
    rows = {}
    for row in data["rows"]:
        ref = [complex(float(a), float(b)) for a, b in zip(row["re"], row["im"])]
        rows.setdefault(complex(row["eps_t"]), []).append((row["rho"], row["h"], ref))
    return rows


def row_error(got, ref):
    return float(np.max(np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)))


def worst_error(fn, eps_t, refs):
    rho, h, ref = (np.array(v) for v in zip(*refs))
    return row_error(fn(eps_t, rho, h), ref)


# Per tolerance and ground, the cheapest rules of a small grid search (panels
# per corner piece, on the long runs, graded cuts, per tail; tail e-folds)
# whose worst error on the 10^3 bench nodes is no worse than the kernel's.
TWIN_RULES = {
    (1e-6, 4 - 0.1j): TwinRules(1, 3, 8, 4, 14.0),
    (1e-6, 10 - 2j): TwinRules(1, 3, 8, 4, 14.0),
    (1e-6, 80 - 300j): TwinRules(1, 6, 8, 4, 18.0),
    (1e-9, 4 - 0.1j): TwinRules(1, 3, 12, 4, 18.0),
    (1e-9, 10 - 2j): TwinRules(1, 3, 12, 4, 18.0),
    (1e-9, 80 - 300j): TwinRules(2, 12, 8, 4, 26.0),
}


def lib():
    handle = harness.limits()
    handle.accel_somm_six_record.restype = ctypes.c_int64
    handle.accel_somm_six_record.argtypes = [ctypes.c_double] * 3 + [
        ctypes.POINTER(ctypes.c_double)] * 2 + [ctypes.c_int64, ctypes.c_double, ctypes.c_int]
    handle.accel_somm_six_bare.restype = ctypes.c_double
    handle.accel_somm_six_bare.argtypes = []
    return handle


def dptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def main():
    quick = "--quick" in sys.argv
    harness.environment_note()
    print(f"load average: {os.getloadavg()}")
    limits = lib()
    refs = mpmath_rows()
    threads = (1, 16) if quick else harness.THREADS
    sizes = (1000,) if quick else (1000, 10000)
    summary = []
    rho1, h1 = nodes(1000)
    tight = {}
    for eps_t in GROUNDS:
        tight[eps_t] = acc.somm_six_integrals_batch(eps_t, K2, rho1, h1, 1e-13)
        fx = worst_error(lambda e, r, hh: acc.somm_six_integrals_batch(e, K2, r, hh, 1e-13),
                         eps_t, refs[eps_t])
        print(f"reference for eps_t {eps_t}: kernel at rtol 1e-13, {fx:.1e} from mpmath")
    for rtol in (1e-9, 1e-6):
        print(f"\n######## rtol {rtol:g}")
        for eps_t in GROUNDS:
            rules = TWIN_RULES[(rtol, eps_t)]
            print(f"\ntwin for eps_t {eps_t}: {rules}")
            ek = worst_error(lambda e, r, hh: acc.somm_six_integrals_batch(e, K2, r, hh, rtol),
                             eps_t, refs[eps_t])
            et = worst_error(lambda e, r, hh: twin(e, r, hh, rules), eps_t, refs[eps_t])
            t0 = time.perf_counter()
            tw = twin_chunked(eps_t, rho1, h1, rules)
            twin_per_node = (time.perf_counter() - t0) / len(rho1)
            bk = row_error(acc.somm_six_integrals_batch(eps_t, K2, rho1, h1, rtol), tight[eps_t])
            bt = row_error(tw, tight[eps_t])
            for n in sizes:
                rho, h = nodes(n)
                call = lambda: acc.somm_six_integrals_batch(eps_t, K2, rho, h, rtol)  # noqa: E731
                scan = harness.thread_scan(call, threads=threads, min_time=0.05, repeat=2)
                bare = None
                evals = None
                if n == 1000:
                    evals = limits.accel_somm_six_record(eps_t.real, eps_t.imag, K2, dptr(rho),
                                                         dptr(h), n, rtol, 0)
                    bare = harness.thread_scan(limits.accel_somm_six_bare, threads=threads,
                                               min_time=0.05, repeat=2)
                title = (f"eps_t {eps_t}, rtol {rtol:g}, {n} nodes: worst error on the bench "
                         f"nodes kernel {bk:.1e}, twin {bt:.1e}; vs mpmath kernel {ek:.1e}, "
                         f"twin {et:.1e}"
                         + (f"; {evals / n:.0f} integrand evaluations per node" if evals else ""))
                harness.report(title, twin_per_node * n, scan, bare, work=n, work_unit="nodes")
                summary.append((rtol, eps_t, n, n / scan[1], n / scan[max(scan)],
                                1 / twin_per_node, twin_per_node * n / scan[max(scan)], bk, bt))
    print("\n== summary: nodes per second (twin on one thread)")
    print(f"{'rtol':>6} {'eps_t':>12} {'nodes':>6} {'1 thread':>10} {'16 threads':>11} "
          f"{'twin':>8} {'16t/twin':>9} {'err kernel':>11} {'err twin':>9}")
    for rtol, eps_t, n, r1, r16, rt, sx, ek, et in summary:
        print(f"{rtol:>6g} {str(eps_t):>12} {n:>6} {r1:>10.0f} {r16:>11.0f} {rt:>8.0f} "
              f"{sx:>8.1f}x {ek:>11.1e} {et:>9.1e}")


if __name__ == "__main__":
    main()
