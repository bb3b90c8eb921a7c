"""The stable difference functions of _stable_inline.hpp at their dangerous
arguments, against mpmath at 50 digits. A small C++ driver includes the header
and evaluates the calls in the scalar and in the four-lane form; its results
come back as hexadecimal floats, the scalar value(s) first."""

import math
import shutil
import subprocess
from pathlib import Path

import mpmath as mp
import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(autouse=True)
def fifty_digits():
    # mpmath's precision is process-wide; other modules set their own
    with mp.workdps(50):
        yield


@pytest.fixture(scope="module")
def stable(tmp_path_factory):
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("needs g++")
    exe = tmp_path_factory.mktemp("stable") / "stable_diffs"
    # the module's own flags: no fast-math, no contraction
    subprocess.run([cxx, "-std=c++20", "-O3", "-mavx2", "-mfma", "-ffp-contract=off",
                    "-fno-math-errno", "-fopenmp", f"-I{ROOT / 'src' / 'common'}",
                    str(ROOT / "tests" / "cpp" / "stable_diffs.cpp"), "-o", str(exe),
                    "-lmvec", "-lm"], check=True)

    def run(calls):
        text = "".join(f"{name} {' '.join(float(a).hex() for a in args)}\n"
                       for name, *args in calls)
        out = subprocess.run([str(exe)], input=text, capture_output=True, text=True,
                             check=True, timeout=60)
        return [tuple(float.fromhex(v) for v in line.split())
                for line in out.stdout.splitlines()]

    return run


def close(got, ref, rtol):
    """|got - ref| <= rtol |ref|, ref an mpmath number (exact 0 must be exact)."""
    ref = mp.mpf(ref)
    if ref == 0:
        return got == 0.0
    return abs(mp.mpf(got) - ref) <= rtol * abs(ref)


COS_CASES = [0.0, 1e-9, -1e-9, 1e-200, 3e-5, 0.3, -2.0, 3.0, 100.0]


def test_cos_minus_one(stable):
    got = stable([("cos_minus_one", y) for y in COS_CASES])
    for y, (v, v4) in zip(COS_CASES, got):
        ref = mp.cos(mp.mpf(y)) - 1
        assert close(v, ref, 4e-16), (y, v, ref)
        assert close(v4, ref, 1e-15), (y, v4, ref)
    assert got[0] == (0.0, 0.0)
    # the obvious form rounds to 0 at 1e-9; the stable one keeps every digit
    assert math.cos(1e-9) - 1.0 == 0.0
    assert got[1][0] == pytest.approx(-5e-19, rel=1e-15)
    assert got[1][1] == pytest.approx(-5e-19, rel=1e-15)


# (k_re, k_im, R): real and lossy k, kR from 1e-9 to a few units
EXPM1_CASES = [
    (1.0, 0.0, 1e-7),
    (2 * math.pi, 0.0, 0.3),
    (2 * math.pi, 0.0, 3.7),
    (2 * math.pi, -0.3, 1e-7),
    (0.0, -1e-3, 1e-6),
    (5.0, -2.0, 1.5),
    (2.0, -1e-9, 1e-8),
    (1e-3, -1e-3, 1e-6),
    (40.0, -39.0, 0.8),
]


@pytest.mark.parametrize("k_re, k_im, R", EXPM1_CASES)
def test_expm1_neg_jkR(stable, k_re, k_im, R):
    [(re, im, vre, vim)] = stable([("expm1_neg_jkR", k_re, k_im, R)])
    ref = mp.expm1(-1j * mp.mpc(k_re, k_im) * mp.mpf(R))
    assert close(re, ref.real, 4e-15), (re, ref.real)
    assert close(im, ref.imag, 4e-15), (im, ref.imag)
    assert close(vre, ref.real, 1e-14), (vre, ref.real)
    assert close(vim, ref.imag, 1e-14), (vim, ref.imag)


def test_expm1_neg_jkR_limits(stable):
    r0, r1 = stable([("expm1_neg_jkR", 3.0, -2.0, 0.0), ("expm1_neg_jkR", 0.7, 0.0, 2e-3)])
    assert r0 == (0.0, 0.0, 0.0, 0.0)  # R = 0
    # k_im = 0: re is the half-angle cos y - 1, im is -sin y, in both forms
    re, im, vre, vim = r1
    assert im == -math.sin(0.7 * 2e-3)
    [(c, c4)] = stable([("cos_minus_one", 0.7 * 2e-3)])
    assert re == c
    assert vre == c4
    assert vim == pytest.approx(im, rel=1e-15)


def _r(rho2, u):
    return math.sqrt(rho2 + u * u)


# (u0, u1, rho2): nearby ends, ends on either side, both ends behind
SQRT_CASES = [
    (0.3, 0.3 + 1e-12, 1e-8),
    (-1.0, 2.0, 1e-6),
    (-2.0, -1.0 - 1e-11, 1e-20),
    (1e3, 1e3 + 1e-6, 1e-10),
    (-5e-4, 7e-4, 1e-6),
]


def test_sqrt_diff(stable):
    calls = [("sqrt_diff", u0, u1, _r(rho2, u0), _r(rho2, u1)) for u0, u1, rho2 in SQRT_CASES]
    for (u0, u1, rho2), (v, v4) in zip(SQRT_CASES, stable(calls)):
        ref = mp.sqrt(rho2 + mp.mpf(u1) ** 2) - mp.sqrt(rho2 + mp.mpf(u0) ** 2)
        assert close(v, ref, 1e-15), (u0, u1, rho2, v, ref)
        assert v4 == v


def test_sqrt_diff_exact_zeros(stable):
    r = _r(1e-6, 0.25)
    got = stable([("sqrt_diff", 0.25, 0.25, r, r), ("sqrt_diff", -0.25, 0.25, r, r)])
    assert got == [(0.0, 0.0), (0.0, 0.0)]


ASINH_CASES = [
    (-1.0, 1.0, 1e-6),                 # observer inside the segment
    (-2.0, -1.0, 1e-20),               # both ends behind, rho tiny against u
    (-1e3, -1e3 + 1e-3, 1e-10),        # far behind, nearby ends
    (0.5, 0.5 + 1e-12, 1e-4),          # nearby ends ahead
    (0.0, 1.0, 1e-8),                  # u = 0 takes the u + r form
    (-1.0, 0.0, 1e-8),
    (1.0, 2.0, 1e-30),                 # both ends ahead, rho tiny
    (-3e-3, 2e-3, 4e-6),
    (-7.0, 3.0, 49.0),                 # rho comparable to u
]


def test_asinh_diff(stable):
    calls = [("asinh_diff", u0, u1, rho2, _r(rho2, u0), _r(rho2, u1))
             for u0, u1, rho2 in ASINH_CASES]
    for (u0, u1, rho2), (v, v4) in zip(ASINH_CASES, stable(calls)):
        rho = mp.sqrt(mp.mpf(rho2))
        ref = mp.asinh(mp.mpf(u1) / rho) - mp.asinh(mp.mpf(u0) / rho)
        assert close(v, ref, 2e-15), (u0, u1, rho2, v, ref)
        assert close(v4, ref, 4e-15), (u0, u1, rho2, v4, ref)


def test_asinh_diff_behind_where_the_logs_fail(stable):
    """Both ends behind with rho^2 << u^2: log(u + r) is noise or log(0)."""
    u0, u1, rho2 = -2.0, -1.0, 1e-40
    r0, r1 = _r(rho2, u0), _r(rho2, u1)
    assert u1 + r1 == 0.0  # the obvious form would take log(0)
    [(v, v4)] = stable([("asinh_diff", u0, u1, rho2, r0, r1)])
    assert close(v, mp.log(2), 1e-15)  # log((|u0| + r0)/(|u1| + r1)) = log 2
    assert close(v4, mp.log(2), 4e-15)


def test_asinh_diff_special_values(stable):
    r = _r(1e-6, -0.4)
    got = stable([("asinh_diff", -0.4, -0.4, 1e-6, r, r),
                  ("asinh_diff", 0.0, 1.0, 0.0, 0.0, 1.0),
                  ("asinh_diff", -1.0, 1.0, 0.0, 1.0, 1.0)])
    assert got[0] == (0.0, 0.0)  # log1p(0)
    # rho2 = 0 with an end at u <= 0
    assert not any(math.isfinite(v) for v in got[1] + got[2])
