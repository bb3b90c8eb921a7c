"""near_interface_six_batch: equal-media closed forms, lossy media against
mpmath quadrature on the real axis (committed fixture), path independence,
the one-ray/two-ray switch, the error table in its order, and the refusals of
inputs that would give a meaningless row or a tail on the wrong sheet."""

import json
from pathlib import Path

import numpy as np
import pytest

import _sixfold_kernels as sk
from reference.threads import outputs_by_thread_count

GX, GW = np.polynomial.legendre.leggauss(16)
FIXTURE = json.loads((Path(__file__).parent / "fixtures" / "near_interface.json").read_text())


def batch(k_p, k_m, rho, z, zp, rtol=1e-11, lam_mult=2.0, depth=14, detour=0.5, gx=GX, gw=GW):
    return sk.near_interface_six_batch(k_p, k_m, np.atleast_1d(np.asarray(rho, float)),
                                       np.atleast_1d(np.asarray(z, float)),
                                       np.atleast_1d(np.asarray(zp, float)), rtol, lam_mult, depth,
                                       detour, gx, gw)


def green(k, rho, s):
    """e^{-jkR}/R and its second s-derivative, R = sqrt(rho^2 + s^2)."""
    R = np.hypot(rho, s)
    e = np.exp(-1j * k * R)
    g = e / R
    g1 = e * (-1j * k / R - 1 / R**2)  # dG/dR
    g2 = e * (-k * k / R + 2j * k / R**2 + 2 / R**3)  # d2G/dR2
    return g, g2 * (s / R) ** 2 + g1 * rho**2 / R**3


EQUAL_POINTS = [(0.0, 0.2, -0.1), (0.3, 0.1, -0.3), (1.0, 0.0, -0.05), (2.5, 0.5, 0.0),
                (0.7, 0.0, 0.0), (4.0, 1.5, -2.0)]


@pytest.mark.parametrize("rho, z, zp", EQUAL_POINTS)
def test_equal_media_closed_forms(rho, z, zp):
    # k_m = k_p: TE = lam E/g, TM = TE/k^2, g_p - g_m = 0, row 4 = -g lam E/k^2
    k = 2.0
    r = batch(k, complex(k), rho, z, zp)[0]
    g, g_ss = green(k, rho, z - zp)
    np.testing.assert_allclose(r[0], g, rtol=1e-9)
    np.testing.assert_allclose(r[1], g / k**2, rtol=1e-9)
    np.testing.assert_allclose(r[4], -g_ss / k**2, rtol=1e-8)
    assert r[2] == 0 and r[3] == 0 and r[5] == 0


@pytest.mark.parametrize("case", FIXTURE["cases"], ids=lambda c: f"rho{c['rho']}")
def test_lossy_media_against_real_axis_quadrature(case):
    k_m = complex(*FIXTURE["k_m"])
    want = np.array(case["re"]) + 1j * np.array(case["im"])
    got = batch(FIXTURE["k_p"], k_m, case["rho"], case["z"], case["zp"], lam_mult=1.5)[0]
    np.testing.assert_allclose(got, want, rtol=2e-9, atol=1e-10 * np.abs(want).max())


def lossy_points():
    return dict(rho=[0.0, 0.4, 1.3, 3.0], z=[0.2, 0.05, 0.0, 0.4], zp=[-0.1, -0.2, -0.3, 0.0])


@pytest.mark.parametrize("change", [{"lam_mult": 1.05}, {"lam_mult": 4.0}, {"detour": 0.1},
                                    {"detour": 2.0}, {"depth": 20}])
def test_path_independence(change):
    k_m = 3.0 - 0.8j
    base = batch(1.5, k_m, **lossy_points(), rtol=1e-11)
    other = batch(1.5, k_m, **lossy_points(), rtol=1e-11, **change)
    np.testing.assert_allclose(other, base, rtol=1e-8, atol=1e-9 * np.abs(base).max())


def test_two_rays_tend_to_the_one_ray_tail():
    k_m = 3.0 - 0.8j
    one = batch(1.5, k_m, 0.0, 0.3, -0.2)
    two = batch(1.5, k_m, 1e-9, 0.3, -0.2)
    np.testing.assert_allclose(two, one, rtol=1e-7)


def test_empty_batch():
    r = sk.near_interface_six_batch(1.0, 2 - 1j, np.zeros(0), np.zeros(0), np.zeros(0), 1e-8, 2.0,
                                    10, 0.5, GX, GW)
    assert r.shape == (0, 6) and r.dtype == np.complex128


def test_rtol_zero_reports_the_ray_failure():
    with pytest.raises(RuntimeError, match="^rotated tail did not go quiet inside the panel budget$"):
        batch(1.0, 2 - 1j, [0.5, 0.7], [0.1, 0.1], [-0.1, -0.1], rtol=0.0, depth=2)


def test_rows_independent_of_thread_count():
    script = (
        "import sys, hashlib, numpy as np; sys.path[:0] = %r\n"
        "import _sixfold_kernels as sk\n"
        "gx, gw = np.polynomial.legendre.leggauss(12)\n"
        "rng = np.random.default_rng(3)\n"
        "rho = rng.uniform(0, 3, 40); z = rng.uniform(0, 1, 40); zp = -rng.uniform(0.05, 1, 40)\n"
        "r = sk.near_interface_six_batch(1.2, 2.5 - 0.6j, rho, z, zp, 1e-9, 1.5, 12, 0.5, gx, gw)\n"
        "print(hashlib.sha256(r.tobytes()).hexdigest())\n" % (__import__("sys").path,))
    out = outputs_by_thread_count(script, (1, 3, 16))
    assert len(out[0]) == 64 and out[0] == out[1] == out[2]


# --- errors, in the order the entry tests them ----------------------------------

GOOD = dict(k_p=1.0, k_m=2 - 0.5j, rho=np.array([0.5, 1.0]), z=np.array([0.1, 0.2]),
            zp=np.array([-0.1, -0.2]), rtol=1e-8, lam_mult=2.0, depth=10, detour=0.5, gx=GX, gw=GW)


def call(**change):
    kw = dict(GOOD)
    kw.update(change)
    return sk.near_interface_six_batch(**kw)


NAN, INF = float("nan"), float("inf")

ERRORS = [
    # (change, exception, message)
    ({"rho": np.zeros((2, 1))}, ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ({"z": np.zeros((2, 1)), "zp": np.zeros(3)}, ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ({"zp": np.zeros(3)}, ValueError, "rho, z and zp must have the same length"),
    ({"z": np.zeros(1), "gx": np.zeros(0), "gw": np.zeros(0)}, ValueError,
     "rho, z and zp must have the same length"),
    ({"gx": np.zeros(0), "gw": np.zeros(0)}, ValueError, "bad Gauss rule"),
    ({"gw": GW[:-1]}, ValueError, "bad Gauss rule"),
    ({"gx": np.zeros((16, 1))}, ValueError, "bad Gauss rule"),
    ({"z": np.array([0.1, -1e-300])}, ValueError, "need z >= 0 >= zp"),
    ({"zp": np.array([NAN, -0.1]), "rho": np.array([-1.0, 0.5])}, ValueError, "need z >= 0 >= zp"),
    ({"rho": np.array([0.5, -1e-12])}, ValueError, "need R > 0"),
    ({"rho": np.array([0.0, 0.5]), "z": np.zeros(2), "zp": np.zeros(2)}, ValueError, "need R > 0"),
    # refusals of input that would start the tail rays from nothing or from NaN
    ({"k_p": NAN}, ValueError, "k_p and k_m must be finite"),
    ({"k_p": INF}, ValueError, "k_p and k_m must be finite"),
    ({"k_m": complex(2, INF)}, ValueError, "k_p and k_m must be finite"),
    ({"k_m": complex(NAN, -1)}, ValueError, "k_p and k_m must be finite"),
    ({"lam_mult": NAN}, ValueError, "lam_mult must be finite"),
    ({"lam_mult": INF}, ValueError, "lam_mult must be finite"),
    ({"lam_mult": 0.0}, ValueError, r"need lam_mult \* max\(\|k_m\|, k_p\) > 0"),
    ({"lam_mult": -2.0}, ValueError, r"need lam_mult \* max\(\|k_m\|, k_p\) > 0"),
    ({"k_p": 0.0, "k_m": 0j}, ValueError, r"need lam_mult \* max\(\|k_m\|, k_p\) > 0"),
    ({"rho": np.array([0.5, NAN])}, ValueError, "rho must be finite"),
    ({"rho": np.array([INF, 0.5])}, ValueError, "rho must be finite"),
]


@pytest.mark.parametrize("change, exc, message", ERRORS,
                         ids=[f"{i}-{m[:24]}" for i, (_, _, m) in enumerate(ERRORS)])
def test_errors(change, exc, message):
    with pytest.raises(exc, match="^" + message + "$" if "\\" in message else None) as info:
        call(**change)
    if "\\" not in message:
        assert str(info.value) == message


# --- tail rays stay on the proper sheet -----------------------------------------

def test_refused_left_of_k_p_names_lam_mult_and_the_branch_point():
    # k_p = 2, k_m = 1.5 - 1.5j: kk = |k_m| = 2.12, lam_top = 0.9 kk = 1.91 < k_p
    with pytest.raises(ValueError) as info:
        batch(2.0, 1.5 - 1.5j, 0.5, 0.1, -0.1, lam_mult=0.9)
    msg = str(info.value)
    assert "lam_mult = 0.9" in msg and "branch point k_p = 2" in msg and "cross" in msg


def test_refused_left_of_re_k_m():
    # lam_top = 0.9 |k_m| = 2.706 < Re k_m - |Im k_m| = 2.8
    with pytest.raises(ValueError) as info:
        batch(1.0, 3.0 - 0.2j, 0.5, 0.1, -0.1, lam_mult=0.9)
    msg = str(info.value)
    assert "lam_mult = 0.9" in msg and "branch point k_m = (3-0.2j)" in msg


def test_refused_when_the_far_pair_cut_pulls_the_start_left_of_k_m():
    # deep pair: lam_top = max(60/s, 3.3 k_p) = 3.3 < Re k_m - |Im k_m|
    with pytest.raises(ValueError) as info:
        batch(1.0, 4.5 - 0.1j, 0.5, 0.0, -30.0, lam_mult=2.0)
    msg = str(info.value)
    assert "far-pair cut" in msg and "lam_mult = 2" in msg and "k_m = (4.5-0.1j)" in msg


@pytest.mark.parametrize("k_p, k_m, lam_mult, rtol", [
    (2.0, 1.5 + 0j, 1.0, 1e-7),    # lam_top = k_p exactly
    (1.0, 3.0 + 0j, 1.0, 1e-7),    # lam_top = Re k_m exactly
    # both branch points at the ray's start: the rows' 1/sqrt singularity sits at a
    # panel end, which the bisection resolves only to its depth
    (2.0, 2.0 + 0j, 1.0, 1e-3),
    # the down ray runs through k_m itself: Re k_m - lam_top = |Im k_m|
    (1.0, 3.0 - 0.5j, 2.5 / abs(3.0 - 0.5j), 1e-3),
])
def test_accepted_with_the_start_at_the_limit(k_p, k_m, lam_mult, rtol):
    pts = dict(rho=[0.0, 0.8], z=[0.2, 0.1], zp=[-0.1, -0.3])
    got = batch(k_p, k_m, **pts, rtol=1e-10, lam_mult=lam_mult)
    ref = batch(k_p, k_m, **pts, rtol=1e-10, lam_mult=3.0)
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=rtol * np.abs(ref).max())


@pytest.mark.parametrize("lam_mult", [1.0, 1.05])
def test_mid_section_run_backwards_is_accepted(lam_mult):
    # 1 <= lam_mult < 1.1: lam_top < a_head and the mid section runs back to lam_top
    k_m = 1.5 - 1.5j
    got = batch(2.0, k_m, [0.0, 0.6], [0.1, 0.2], [-0.2, 0.0], rtol=1e-10, lam_mult=lam_mult)
    ref = batch(2.0, k_m, [0.0, 0.6], [0.1, 0.2], [-0.2, 0.0], rtol=1e-10, lam_mult=2.5)
    np.testing.assert_allclose(got, ref, rtol=1e-8, atol=1e-9 * np.abs(ref).max())
