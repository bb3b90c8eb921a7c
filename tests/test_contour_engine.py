"""Complex J0 and J1/x, the adaptive contour engine and its two test entries."""

import re
import shutil
import subprocess
from pathlib import Path

import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc

ROOT = Path(__file__).resolve().parents[1]


def rule(n):
    return np.polynomial.legendre.leggauss(n)


# ---------------------------------------------------------------------------
# Engine templates in plain C++
# ---------------------------------------------------------------------------


def test_engine_templates_cpp(tmp_path):
    """Rule exactness, evaluation bounds, detour derivative (Cauchy), head edge
    counts, a closed form across a branch point, Wynn, the tail's panel walk,
    the health record and the Gauss-rule checks (tests/cpp/contour_engine_checks.cpp)."""
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("needs g++")
    exe = tmp_path / "contour_engine_checks"
    includes = [f"-I{ROOT / 'src' / unit}" for unit in ("common", "bv568")]
    subprocess.run([cxx, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", *includes,
                    str(ROOT / "tests" / "cpp" / "contour_engine_checks.cpp"), "-o", str(exe)],
                   check=True)
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith(" 0 failed")


# ---------------------------------------------------------------------------
# bessel_j0_j1x_complex
# ---------------------------------------------------------------------------


def mp_j0_j1x(x):
    with mp.workdps(30):
        z = mp.mpc(x.real, x.imag)
        return complex(mp.besselj(0, z)), complex(mp.besselj(1, z) / z)


def band_points(rng, r_lo, r_hi, im_max, n=24):
    """n points with |x| in [r_lo, r_hi) and |Im x| <= im_max, both signs of Re and Im."""
    r = rng.uniform(r_lo, r_hi, n)
    im = rng.uniform(-1.0, 1.0, n) * min(im_max, 0.9 * r_lo) if im_max else np.zeros(n)
    re = np.sqrt(np.maximum(r * r - im * im, 0.0)) * rng.choice([-1.0, 1.0], n)
    return re + 1j * im


# Error measured against the envelope e^{|Im x|}/sqrt(max(|x|, 1)) of J0 (and
# that over max(|x|, 1) for J1/x), so zeros of J0 on the real axis do not
# inflate it. Up to |Im x| = 5 every branch stays at a few 1e-15 of the
# envelope; at |Im x| = 10 the series and the recurrence lose e^{|Im x|}
# to cancellation, giving about 1e-13.
BESSEL_BANDS = [
    # (|x| from, to, |Im x| up to, tolerance against the envelope)
    (1e-6, 8.0, 0.0, 5e-14),      # ascending series, real axis
    (1e-6, 8.0, 1.0, 5e-14),
    (1e-6, 8.0, 5.0, 5e-14),
    (8.0, 25.0, 0.0, 2e-14),      # Miller's recurrence
    (8.0, 25.0, 1.0, 2e-14),
    (8.0, 25.0, 5.0, 2e-14),
    (8.0, 25.0, 10.0, 1e-12),
    (25.0, 400.0, 0.0, 1e-14),    # Hankel asymptotics
    (25.0, 400.0, 1.0, 1e-14),
    (25.0, 400.0, 5.0, 1e-14),
    (25.0, 400.0, 10.0, 1e-12),
]


@pytest.mark.parametrize("r_lo, r_hi, im_max, tol", BESSEL_BANDS)
def test_bessel_against_mpmath_by_band(r_lo, r_hi, im_max, tol):
    rng = np.random.default_rng(int(r_lo * 1000 + im_max * 7))
    x = band_points(rng, r_lo, r_hi, im_max)
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    env0 = np.exp(np.abs(x.imag)) / np.sqrt(np.maximum(np.abs(x), 1.0))
    env1 = env0 / np.maximum(np.abs(x), 1.0)
    for i, xi in enumerate(x):
        r0, r1 = mp_j0_j1x(xi)
        assert abs(j0[i] - r0) <= tol * env0[i], (xi, j0[i], r0)
        assert abs(j1x[i] - r1) <= tol * env1[i], (xi, j1x[i], r1)


@pytest.mark.parametrize("x", [8.0, -8.0, 25.0, 8j, 6 + 5.291502622129181j, 25j, 15 + 20j,
                               1.0000001e-6, 0.9999999e-6, 7.999999, 24.99999])
def test_bessel_at_branch_switches(x):
    j0, j1x = acc.bessel_j0_j1x_complex(np.array([x], complex))
    r0, r1 = mp_j0_j1x(complex(x))
    env = np.exp(abs(complex(x).imag))
    assert abs(j0[0] - r0) <= 2e-14 * env
    assert abs(j1x[0] - r1) <= 2e-14 * env


def test_bessel_exact_small_arguments():
    x = np.array([0.0, 1e-7, -1e-7, 1e-7j, 0.5e-6 + 0.5e-6j])
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    assert j0[0] == 1.0 and j1x[0] == 0.5
    assert j0[1] == 1.0 - 0.25 * (1e-7 * 1e-7) and j0[1].real == 1 - 2.5e-15
    assert j1x[1] == 0.5 - 0.0625 * (1e-7 * 1e-7) and j1x[1].real == 0.5 - 6.25e-16
    assert j0[2] == j0[1] and j1x[2] == j1x[1]
    assert j0[3] == 1.0 + 2.5e-15          # (jy)^2 = -y^2
    xx = x[4] * x[4]
    assert j0[4] == 1.0 - 0.25 * xx and j1x[4] == 0.5 - 0.0625 * xx


def test_bessel_real_axis_is_even_with_positive_zero_imaginary_part():
    x = np.concatenate([np.linspace(1e-6, 60, 301), [7.9999, 8.0, 24.999, 25.0, 1e3, 1e6]])
    jp = acc.bessel_j0_j1x_complex(x)
    jm = acc.bessel_j0_j1x_complex(-x)
    for a, b in zip(jp, jm):
        assert a.tobytes() == b.tobytes()
        assert not np.signbit(a.imag).any()
        assert (a.imag == 0.0).all()


def test_bessel_complex_reflection():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.1, 60, 200) * np.exp(1j * rng.uniform(-1.2, 1.2, 200))
    jp = acc.bessel_j0_j1x_complex(x)
    jm = acc.bessel_j0_j1x_complex(-x)
    for a, b in zip(jp, jm):
        assert a.tobytes() == b.tobytes()


def test_bessel_non_finite():
    x = np.array([np.nan, complex(np.nan, 1.0), complex(1.0, np.nan), complex(5.0, np.nan),
                  np.inf, complex(0.0, np.inf)])
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    assert not np.isfinite(j0).any()
    assert not np.isfinite(j1x).any()
    assert np.isnan(j0[:4]).all()


def test_bessel_shapes_and_conversion():
    j0, j1x = acc.bessel_j0_j1x_complex(np.zeros(0, complex))
    assert j0.shape == (0,) and j1x.shape == (0,)
    assert j0.dtype == np.complex128 and j1x.dtype == np.complex128
    ref = acc.bessel_j0_j1x_complex(np.array([1.0, 2.0, 3.0], complex))
    for arg in ([1, 2, 3], np.array([1, 2, 3], np.int32), np.array([1.0, 2.0, 3.0], np.float32)):
        got = acc.bessel_j0_j1x_complex(x=arg)
        assert got[0].tobytes() == ref[0].tobytes() and got[1].tobytes() == ref[1].tobytes()


def test_bessel_hostile_layouts():
    rng = np.random.default_rng(11)
    x = rng.uniform(-30, 30, 64) + 1j * rng.uniform(-2, 2, 64)
    ref = acc.bessel_j0_j1x_complex(x)
    buf = np.zeros(64 * 16 + 1, np.uint8)
    mis = buf[1:].view(np.complex128)
    mis[:] = x
    swapped = x.astype(x.dtype.newbyteorder())
    strided = np.repeat(x, 2)[::2]
    for arg in (mis, swapped, strided):
        got = acc.bessel_j0_j1x_complex(arg)
        assert got[0].tobytes() == ref[0].tobytes() and got[1].tobytes() == ref[1].tobytes()


@pytest.mark.parametrize("bad", [np.zeros((2, 2), complex), np.complex128(1.0), np.zeros((0, 3))])
def test_bessel_rank_refusal(bad):
    with pytest.raises(RuntimeError, match=r"^x must be 1-D$"):
        acc.bessel_j0_j1x_complex(bad)


# ---------------------------------------------------------------------------
# contour_engine_sommerfeld_identity
# ---------------------------------------------------------------------------

GX, GW = rule(10)


def identity(rho, h, k_p, k_m, use_k_m, rtol=1e-10, depth=10, detour=0.5, gx=GX, gw=GW,
             max_panels=200):
    return acc.contour_engine_sommerfeld_identity(rho, h, k_p, k_m, use_k_m, rtol, depth, detour,
                                                  gx, gw, max_panels)


@pytest.mark.parametrize("rho, h", [(1.0, 0.5), (0.3, 2.0), (5.0, 0.1), (0.0, 1.0), (2.0, 0.0)])
@pytest.mark.parametrize("k_p, k_m, use_k_m", [
    (1.0, 1.0 + 0j, False),        # lossless
    (1.0, 3.0 + 0j, False),        # head and marks from the pair, integrand on k_p
    (1.0, 2.0 - 0.5j, True),       # lossy
    (2.0, 2.0 - 0.01j, True),      # slightly lossy: branch point next to the axis
])
def test_identity_against_closed_form(rho, h, k_p, k_m, use_k_m):
    value, head, tail, conv, accel = identity(rho, h, k_p, k_m, use_k_m)
    k = k_m if use_k_m else k_p
    R = np.hypot(rho, h)
    exact = np.exp(-1j * k * R) / R
    assert abs(value - exact) <= 10 * 1e-10 * abs(exact)
    assert conv != accel or not (conv or accel)
    assert not (conv and accel)


@pytest.mark.parametrize("use_k_m", [False, True])
def test_identity_head_from_the_pair(use_k_m):
    # a = 1.1 |2 - 0.5j|: marks 1 (all five weights) and 2 (1.0, 0.85, 0.6) beside 8 fixed edges
    _, head, *_ = identity(1.0, 0.5, 1.0, 2 - 0.5j, use_k_m)
    assert head == 15
    _, head, *_ = identity(1.0, 0.5, 1.0, 1.0 + 0j, use_k_m)
    assert head == 10


def test_identity_zero_wavenumbers_is_all_tail():
    value, head, tail, conv, accel = identity(0.5, 1.0, 0.0, 0j, False)
    assert head == 0 and tail > 0 and conv and not accel
    assert abs(value - 1 / np.hypot(0.5, 1.0)) < 1e-10


@pytest.mark.parametrize("max_panels, tail, conv, accel, tol", [
    (0, 0, False, False, None),
    (3, 3, False, False, None),
    (8, 8, False, True, 1e-5),
    (50, 50, False, True, 1e-12),
])
def test_identity_health_across_budgets(max_panels, tail, conv, accel, tol):
    # rho = 1, h = 0: a slowly decaying oscillating tail that never goes quiet
    value, head, t, c, a = identity(1.0, 0.0, 1.0, 1.0 + 0j, False, rtol=1e-8, depth=8,
                                    max_panels=max_panels)
    assert (head, t, c, a) == (10, tail, conv, accel)
    if tol is not None:
        assert abs(value - np.exp(-1j)) < tol


def test_identity_budget_zero_is_the_head_alone():
    head_only = identity(1.0, 0.5, 1.0, 1.0 + 0j, False, max_panels=0)[0]
    full = identity(1.0, 0.5, 1.0, 1.0 + 0j, False)[0]
    assert head_only != full
    # the head is the integral over [0, 1.1] along the detour: compare with a
    # real-axis split at the branch point (mpmath, endpoint singularity at k)
    with mp.workdps(20):
        f = lambda lam: mp.besselj(0, lam) * mp.exp(-mp.sqrt(lam**2 - 1) * 0.5) * lam / mp.sqrt(lam**2 - 1)
        ref = complex(mp.quad(f, [0, 1, 1.1]))
    assert abs(head_only - ref) < 1e-9


def test_identity_negative_depth_is_depth_zero():
    assert identity(1.0, 0.5, 1.0, 2 - 0.5j, True, depth=-3) == identity(1.0, 0.5, 1.0, 2 - 0.5j,
                                                                         True, depth=0)


def test_identity_keywords_and_no_defaults():
    kw = dict(rho=1.0, h=0.5, k_p=1.0, k_m=2 - 0.5j, use_k_m=True, rtol=1e-8, depth=6,
              detour=0.5, gx=GX, gw=GW, max_panels=100)
    assert acc.contour_engine_sommerfeld_identity(**kw) == acc.contour_engine_sommerfeld_identity(
        *kw.values())
    for name in kw:
        partial = {k: v for k, v in kw.items() if k != name}
        with pytest.raises(TypeError):
            acc.contour_engine_sommerfeld_identity(**partial)
    with pytest.raises(TypeError):
        acc.contour_engine_sommerfeld_identity(**{**kw, "depth": 2**31})
    with pytest.raises(TypeError):
        acc.contour_engine_sommerfeld_identity(**{**kw, "max_panels": -2**31 - 1})


# ---------------------------------------------------------------------------
# Gauss-rule refusals, shared by both entries
# ---------------------------------------------------------------------------

RULE_ERRORS = [
    (np.zeros((2, 2)), np.zeros(3), "gx / gw must be 1-D"),
    (np.zeros(3), np.float64(1.0), "gx / gw must be 1-D"),
    (np.zeros(3), np.zeros(4), "gx and gw must have the same length"),
    (np.zeros(0), np.zeros(2), "gx and gw must have the same length"),
    (np.zeros(0), np.zeros(0), "empty Gauss rule"),
]


@pytest.mark.parametrize("gx, gw, msg", RULE_ERRORS)
@pytest.mark.parametrize("entry", ["identity", "synth6"])
def test_rule_refusals(entry, gx, gw, msg):
    with pytest.raises(RuntimeError) as info:
        if entry == "identity":
            identity(1.0, 0.5, 1.0, 1.0 + 0j, False, gx=gx, gw=gw)
        else:
            acc.contour_engine_synth6(1.0, 0.5, 1.0, 2 - 0.5j, 1e-8, 6, 0.5, gx, gw, 50)
    assert str(info.value) == msg


def test_rule_conversion_and_layouts():
    x, w = rule(8)
    ref = identity(1.0, 0.5, 1.0, 2 - 0.5j, True, gx=x, gw=w)
    x32, w32 = x.astype(np.float32), w.astype(np.float32)
    got32 = identity(1.0, 0.5, 1.0, 2 - 0.5j, True, gx=x32, gw=w32)
    assert got32 == identity(1.0, 0.5, 1.0, 2 - 0.5j, True, gx=x32.astype(float),
                             gw=w32.astype(float))
    buf = np.zeros(8 * 8 + 1, np.uint8)
    mis = buf[1:].view(np.float64)
    mis[:] = x
    for gx, gw in [(mis, w), (x.astype(">f8"), w.astype(">f8")), (np.repeat(x, 2)[::2], w)]:
        assert identity(1.0, 0.5, 1.0, 2 - 0.5j, True, gx=gx, gw=gw) == ref
    assert identity(1.0, 0.5, 0.0, 0j, False, gx=[0.0], gw=[2])[1] == 0


# ---------------------------------------------------------------------------
# contour_engine_synth6
# ---------------------------------------------------------------------------


def mp_synth6(lam, rho, h, k_p, k_m):
    gm = mp.sqrt(lam * lam - k_m * k_m)
    e = mp.exp(-gm * h)
    x = lam * rho
    b0 = mp.besselj(0, x)
    b1x = mp.besselj(1, x) / x if x != 0 else mp.mpf(0.5)
    w = e / (lam + gm + k_p)
    l2 = lam * lam
    return [lam * w * b0, l2 * w * (b1x - b0), -lam * gm * x * w * b1x, -l2 * w * b1x, w * b0,
            lam * gm * w * (b0 + 2 * b1x)]


def mp_synth6_path(rho, h, k_p, k_m, detour, tail_end):
    """The six integrals along the engine's own path: the half-sine detour
    over [0, a], then the real axis from a to tail_end."""
    a = 1.1 * max(abs(k_p), abs(k_m))
    H = max(min(detour / max(rho, 1e-12), 0.35 * a), 1e-6 * a)
    k_m = mp.mpc(k_m.real, k_m.imag)
    total = [mp.mpc(0)] * 6
    for c in range(6):
        def head(t):
            lam = mp.mpc(t, H * mp.sin(mp.pi * t / a))
            dl = mp.mpc(1, mp.pi / a * H * mp.cos(mp.pi * t / a))
            return mp_synth6(lam, rho, h, k_p, k_m)[c] * dl

        def tail(t):
            return mp_synth6(mp.mpf(t), rho, h, k_p, k_m)[c]

        marks = sorted({0.0, a, *(v for v in (k_p, abs(k_m.real)) if 0 < v < a)})
        total[c] = mp.quad(head, marks) + mp.quad(tail, np.linspace(a, tail_end, 12).tolist())
    return np.array([complex(v) for v in total])


@pytest.mark.parametrize("rho, h, k_p, k_m", [
    (1.0, 1.0, 1.0, 2.0 - 0.5j),
    (0.4, 2.0, 1.5, 1.5 - 0.2j),
    (0.0, 1.5, 1.0, 2.0 - 0.5j),
])
def test_synth6_against_mpmath_on_the_same_path(rho, h, k_p, k_m):
    gx, gw = rule(12)
    values, head, tail, conv, accel = acc.contour_engine_synth6(rho, h, k_p, k_m, 1e-11, 12, 0.5,
                                                                gx, gw, 200)
    assert conv and not accel
    with mp.workdps(20):
        # e^{-h lam} beyond lam = 40/h is below 1e-17 of the head
        ref = mp_synth6_path(rho, h, k_p, k_m, 0.5, 40.0 / h + 1.1 * abs(k_m))
    scale = np.abs(ref).max()
    assert np.abs(values - ref).max() <= 1e-9 * scale, (values, ref)


def test_synth6_zero_component_under_acceleration():
    # rho = 0 zeroes component 2 on the whole path; a tail cut at its budget
    # must not turn that exact zero into a huge number
    gx, gw = rule(8)
    values, head, tail, conv, accel = acc.contour_engine_synth6(0.0, 0.1, 1.0, 2 - 0.5j, 1e-10, 8,
                                                                0.5, gx, gw, 8)
    assert tail == 8 and accel and not conv
    assert values[2] == 0
    assert np.isfinite(values).all()


@pytest.mark.parametrize("max_panels, conv, accel", [(0, False, False), (3, False, False),
                                                     (8, False, True), (50, False, True)])
def test_synth6_health_across_budgets(max_panels, conv, accel):
    gx, gw = rule(8)
    values, head, tail, c, a = acc.contour_engine_synth6(2.0, 0.0, 1.0, 2 - 0.5j, 1e-10, 8, 0.5,
                                                         gx, gw, max_panels)
    assert (head, tail, c, a) == (15, max_panels, conv, accel)
    assert values.shape == (6,) and values.dtype == np.complex128


def test_synth6_nan_result_is_not_converged():
    gx, gw = rule(8)
    values, head, tail, conv, accel = acc.contour_engine_synth6(np.nan, 1.0, 1.0, 2 - 0.5j, 1e-8,
                                                                4, 0.5, gx, gw, 50)
    assert np.isnan(values).all()
    assert not conv


def test_synth6_fresh_array_each_call():
    gx, gw = rule(8)
    args = (1.0, 1.0, 1.0, 2 - 0.5j, 1e-8, 6, 0.5, gx, gw, 100)
    a = acc.contour_engine_synth6(*args)[0]
    b = acc.contour_engine_synth6(*args)[0]
    assert a is not b and not np.shares_memory(a, b)
    a[:] = 0
    assert (acc.contour_engine_synth6(*args)[0] == b).all()


def test_synth6_keywords_and_no_defaults():
    gx, gw = rule(8)
    kw = dict(rho=1.0, h=1.0, k_p=1.0, k_m=2 - 0.5j, rtol=1e-8, depth=6, detour=0.5, gx=gx, gw=gw,
              max_panels=100)
    v1 = acc.contour_engine_synth6(**kw)
    v2 = acc.contour_engine_synth6(*kw.values())
    assert v1[0].tobytes() == v2[0].tobytes() and v1[1:] == v2[1:]
    for name in kw:
        with pytest.raises(TypeError):
            acc.contour_engine_synth6(**{k: v for k, v in kw.items() if k != name})


# ---------------------------------------------------------------------------
# Registration
# ---------------------------------------------------------------------------

ENGINE_ROWS = {
    "bessel_j0_j1x_complex": ["x"],
    "contour_engine_sommerfeld_identity": ["rho", "h", "k_p", "k_m", "use_k_m", "rtol", "depth",
                                           "detour", "gx", "gw", "max_panels"],
    "contour_engine_synth6": ["rho", "h", "k_p", "k_m", "rtol", "depth", "detour", "gx", "gw",
                              "max_panels"],
}


def test_engine_flag_and_rows_in_order():
    assert acc.contour_engine_568 is True
    names = list(vars(acc))
    pos = [names.index(n) for n in ["contour_engine_568", *ENGINE_ROWS]]
    assert pos == sorted(pos)
    # the razor unit registers after this one
    razor = [i for i, n in enumerate(names) if n.startswith("razor")]
    assert all(p < r for p in pos for r in razor)


@pytest.mark.parametrize("name, args", ENGINE_ROWS.items())
def test_engine_signatures_and_docstrings(name, args):
    doc = getattr(acc, name).__doc__
    sig = doc.splitlines()[0]
    assert sig.startswith(name + "(")
    assert re.findall(r"(\w+): ", sig) == args
    assert len(doc) > 200


# the unit's whole binding table: five flags, then ten rows, in this order
BV568_FLAGS = ["contour_engine_568", "below_fills_568", "transmitted_fills_568",
               "plan_extents_914", "field_galerkin_914"]
BV568_ROWS = {
    "pair_extents_below": ["x", "y", "d_b"],
    "assemble_field_galerkin": ["proj", "W_obs", "W_src", "supp_seg", "polys", "pos_o", "pos_s",
                                "i0", "Q", "fused"],
    **ENGINE_ROWS,
    "below_six_integrals_batch": ["k_p", "k_m", "rho", "h", "rtol_fine", "depth", "detour", "gx",
                                  "gw", "selfconv", "rtol_coarse", "depth_coarse",
                                  "detour_coarse", "gxc", "gwc", "max_panels"],
    "remainder_field_proj_batch_below": ["obs", "t_obs", "src", "t_src", "ground_z", "k_p", "k_m",
                                         "th_min", "th_band_lo_hi", "th_band_hi", "r1_max",
                                         "r_break", "th_split", "r_near", "reg_r0", "reg_dr",
                                         "reg_th0", "reg_dth", "reg_vals"],
    "transmitted_integrand_six": ["lam", "rho", "z", "zp", "k_p", "k_m", "swap"],
    "transmitted_six_integrals_batch": ["k_p", "k_m", "rho", "z", "zp", "swap", "rtol_fine",
                                        "depth", "detour", "gx", "gw", "selfconv", "rtol_coarse",
                                        "depth_coarse", "detour_coarse", "gxc", "gwc",
                                        "max_panels"],
    "transmitted_field_proj_batch": ["above", "t_above", "below", "t_below", "ground_z", "k_p",
                                     "k_m", "transposed", "lnr0", "dlnr", "th0", "dth", "lnz0",
                                     "dlnz", "r_max", "grid_vals"],
}


def test_bv568_binding_table():
    names = list(vars(acc))
    start = names.index(BV568_FLAGS[0])
    assert names[start:start + 15] == BV568_FLAGS + list(BV568_ROWS)
    assert all(getattr(acc, f) is True for f in BV568_FLAGS)
    for name, args in BV568_ROWS.items():
        sig = getattr(acc, name).__doc__.splitlines()[0]
        assert re.findall(r"(\w+): ", sig) == args, name
        defaults = re.findall(r"(\w+): [^,]*? = (\w+)", sig)
        want = {"assemble_field_galerkin": [("fused", "True")],
                "transmitted_integrand_six": [("swap", "False")]}.get(name, [])
        assert defaults == want, name
