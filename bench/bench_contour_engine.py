"""Complex Bessel entry and the contour engine's test entries.

    scripts/devenv python3 bench/bench_contour_engine.py

Bessel: bessel_j0_j1x_complex on 10^6 complex points (|x| up to 60,
|Im x| <= 1, the range the engine's detoured head and tail produce) against
scipy.special.jv(0, x) and jv(1, x)/x, with the accuracy of both against
mpmath at 300 of the points. Serial by design: one thread.

Engine: contour_engine_sommerfeld_identity per integral against a numpy
fixed composite Gauss rule on the same path (the half-sine head over [0, a]
and the real tail), with the panel count doubled until numpy is as accurate
as the engine against the closed form e^{-jkR}/R; time and error side by side.
"""

import math
import os
import sys
import time
from pathlib import Path

import mpmath as mp
import numpy as np
import scipy.special as sp

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

import _accelerators as acc  # noqa: E402


def bessel_block():
    rng = np.random.default_rng(1)
    n = 1_000_000
    r = rng.uniform(0.0, 60.0, n)
    x = r + 1j * rng.uniform(-1.0, 1.0, n)
    t_acc = harness.best_time(lambda: acc.bessel_j0_j1x_complex(x), min_time=0.5, repeat=3)

    def scipy_pair():
        return sp.jv(0, x), sp.jv(1, x) / x

    t_sp = harness.best_time(scipy_pair, min_time=0.5, repeat=3)
    # accuracy against mpmath at a sample, relative to the envelope e^{|Im x|}/sqrt(|x|)
    idx = rng.choice(n, 300, replace=False)
    ja, j1a = acc.bessel_j0_j1x_complex(x[idx])
    js, j1s = sp.jv(0, x[idx]), sp.jv(1, x[idx]) / x[idx]
    err_a = err_s = 0.0
    with mp.workdps(30):
        for i, xi in enumerate(x[idx]):
            z = mp.mpc(xi.real, xi.imag)
            r0 = complex(mp.besselj(0, z))
            r1 = complex(mp.besselj(1, z) / z)
            env = math.exp(abs(xi.imag)) / math.sqrt(max(abs(xi), 1.0))
            err_a = max(err_a, abs(ja[i] - r0) / env, abs(j1a[i] - r1) / env)
            err_s = max(err_s, abs(js[i] - r0) / env, abs(j1s[i] - r1) / env)
    print("\n== bessel_j0_j1x_complex, 10^6 points, |x| < 60, |Im x| <= 1 (serial)")
    print(f"{'':24}{'ms':>10}{'ns/point':>10}{'max err/envelope':>18}")
    print(f"{'bessel_j0_j1x_complex':24}{t_acc * 1e3:10.1f}{t_acc / n * 1e9:10.1f}{err_a:18.2e}")
    print(f"{'scipy jv(0), jv(1)/x':24}{t_sp * 1e3:10.1f}{t_sp / n * 1e9:10.1f}{err_s:18.2e}")
    print(f"speed-up vs scipy: {t_sp / t_acc:.1f}x")


def numpy_identity(rho, h, k, a, H, panels, gx, gw, tail_len):
    """Fixed composite rule: `panels` equal panels on the head arc and 4x as
    many on the tail [a, a + tail_len]."""
    def composite(lo, hi, m):
        edges = np.linspace(lo, hi, m + 1)
        mid, half = 0.5 * (edges[1:] + edges[:-1]), 0.5 * (edges[1:] - edges[:-1])
        return (mid[:, None] + half[:, None] * gx[None, :]).ravel(), (half[:, None] * gw).ravel()

    def f(lam):
        g = np.sqrt(lam * lam - k * k)
        return sp.jv(0, lam * rho) * np.exp(-g * h) * lam / g

    t, w = composite(0.0, a, panels)
    lam = t + 1j * H * np.sin(np.pi * t / a)
    dl = 1 + 1j * (np.pi / a) * H * np.cos(np.pi * t / a)
    head = np.sum(w * f(lam) * dl)
    t, w = composite(a, a + tail_len, 4 * panels)
    return head + np.sum(w * f(t + 0j))


def engine_block():
    gx, gw = np.polynomial.legendre.leggauss(16)
    print("\n== contour_engine_sommerfeld_identity per integral vs numpy fixed composite rule"
          " on the same path (16-point panels), equal accuracy against e^{-jkR}/R")
    print(f"{'case':34}{'engine us':>10}{'err':>10}{'numpy panels':>13}{'numpy us':>10}"
          f"{'err':>10}{'speed-up':>9}")
    cases = [(1.0, 0.5, 1.0, 1.0 + 0j, False), (0.3, 2.0, 1.0, 2 - 0.5j, True),
             (3.0, 0.2, 1.0, 2 - 0.5j, True), (1.0, 1.0, 2.0, 2 - 0.01j, True)]
    for rtol in (1e-6, 1e-10):
        for rho, h, k_p, k_m, use in cases:
            k = k_m if use else k_p
            R = math.hypot(rho, h)
            exact = np.exp(-1j * k * R) / R
            args = (rho, h, k_p, k_m, use, rtol, 10, 0.5, gx, gw, 400)
            t_e = harness.best_time(lambda: acc.contour_engine_sommerfeld_identity(*args),
                                    min_time=0.1, repeat=3)
            v = acc.contour_engine_sommerfeld_identity(*args)[0]
            err_e = abs(v - exact) / abs(exact)
            a = 1.1 * max(abs(k_p), abs(k_m))
            H = max(min(0.5 / max(rho, 1e-12), 0.35 * a), 1e-6 * a)
            tail_len = 40.0 / h
            panels, err_n = 1, np.inf
            while err_n > err_e and panels < 4096:
                panels *= 2
                vn = numpy_identity(rho, h, k, a, H, panels, gx, gw, tail_len)
                err_n = abs(vn - exact) / abs(exact)
            t_n = harness.best_time(
                lambda: numpy_identity(rho, h, k, a, H, panels, gx, gw, tail_len),
                min_time=0.1, repeat=3)
            label = f"rtol {rtol:.0e} rho {rho} h {h} k {k:.2f}"
            print(f"{label:34}{t_e * 1e6:10.1f}{err_e:10.1e}{panels:13d}{t_n * 1e6:10.1f}"
                  f"{err_n:10.1e}{t_n / t_e:8.1f}x")


def main():
    harness.environment_note()
    print(f"load average: {os.getloadavg()}")
    harness.set_threads(1)
    bessel_block()
    engine_block()


if __name__ == "__main__":
    main()
