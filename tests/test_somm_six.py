"""somm_six_integrals_batch: the six Sommerfeld integrals at (rho, h) nodes.

References: mpmath quadrature on the real lambda axis (fixtures/somm_six.json,
made by fixtures/make_somm_six.py), the two contour forms against each other,
closed-form limits (eps_t = 1, small eps_t - 1, a perfect conductor), the
symmetries of the definition, and the integrand table against mpmath at
complex lambda through the C probe.
"""

import ctypes
import hashlib
import json
import math
import sys
import threading
import time
from pathlib import Path

import mpmath as mp
import numpy as np
import pytest

from cpp_probe import ptr
from reference import somm_six as somm_ref
from reference.threads import outputs_by_thread_count

HERE = Path(__file__).parent
FIXTURE = json.loads((HERE / "fixtures" / "somm_six.json").read_text())
K2 = FIXTURE["k2"]
GROUNDS = [4 - 0.1j, 10 - 2j, 80 - 300j]


def six(acc, eps_t, rho, h, **kw):
    return acc.somm_six_integrals_batch(eps_t, K2, np.atleast_1d(np.asarray(rho, float)),
                                        np.atleast_1d(np.asarray(h, float)), **kw)


def fixture_rows():
    by_eps = {}
    for row in FIXTURE["rows"]:
        ref = [complex(float(r), float(i)) for r, i in zip(row["re"], row["im"])]
        by_eps.setdefault(row["eps_t"], []).append((row["rho"], row["h"], ref))
    return by_eps


# Tails end after two consecutive panels below rtol of the row's largest
# value. On a Hankel ray each panel takes off about half of what is left, so
# each of the two rays can leave about one more panel's worth: errors stay
# within a few rtol of that value (3.3 rtol is the worst seen).
TAIL_FACTOR = 4.0


@pytest.mark.parametrize("rtol", [1e-6, 1e-9, 1e-10])
@pytest.mark.parametrize("form", [0, 1, 2])
def test_against_mpmath_on_the_real_axis(acc, form, rtol):
    for eps, rows in fixture_rows().items():
        if form == 2:
            rows = [r for r in rows if r[0] > 0]  # H^(2) is singular at rho = 0
        rho, h, ref = (np.array(v) for v in zip(*rows))
        got = six(acc, complex(eps), rho, h, rtol=rtol, form=form)
        assert got.shape == (len(rows), 6) and got.dtype == np.complex128
        scale = np.max(np.abs(ref), axis=1)
        err = np.max(np.abs(got - ref), axis=1) / scale
        assert np.all(err <= TAIL_FACTOR * rtol), (eps, rho[np.argmax(err)], h[np.argmax(err)],
                                                   np.max(err) / rtol)


def nodes_near_rho_eq_h(r1):
    out = []
    for ratio in (1.2, 1.9, 3.0):
        th = math.atan(ratio)
        out.append((r1 * math.sin(th), r1 * math.cos(th)))
    return np.array(out).T


# Not much below rho = h: for rho << h the Hankel form's singular parts of
# H^(2) (1/x^2 in H1/(2x)) cancel between its two rays, and at R1 = 1e-3
# with rho = h/2 only 1e-7 of the result survives; form 0 takes the Bessel
# form there. At R1 = 1e-3 wavelength and |k1| R1 << 1 each Hankel ray is
# about ten times the row and is stopped against its own total: the Hankel
# rows there hold about 10 rtol (the Bessel rows still TAIL_FACTOR).
@pytest.mark.parametrize("r1, hankel_factor", [(1e-3, 12.0), (0.01, TAIL_FACTOR),
                                               (0.3, TAIL_FACTOR), (2.5, TAIL_FACTOR)])
@pytest.mark.parametrize("eps_t", GROUNDS + [4.0])
def test_bessel_form_equals_hankel_form(acc, eps_t, r1, hankel_factor):
    """Different contours, different special functions, one integral."""
    rho, h = nodes_near_rho_eq_h(r1)
    rtol = 1e-10
    b = six(acc, eps_t, rho, h, rtol=rtol, form=1)
    hk = six(acc, eps_t, rho, h, rtol=rtol, form=2)
    scale = np.max(np.abs(b), axis=1)
    bound = (TAIL_FACTOR + hankel_factor) * rtol * scale
    assert np.all(np.max(np.abs(b - hk), axis=1) <= bound)


# Far nodes, the ones form 0 sends to the Hankel form: above the real axis
# H0(2)(lambda rho) grows as exp(Im lambda rho), so a contour lifted by a
# fixed fraction of k2 lost every digit once k2 R1 reached a few hundred
# (the row came back wrong by a factor 200 at k2 R1 = 330).
@pytest.mark.parametrize("rho, h", [(0.744, 0.369), (3.0, 0.2), (10.0, 1.0)])
@pytest.mark.parametrize("k2", [40.0, 150.0, 400.0, 800.0])
def test_hankel_form_holds_far_out(acc, rho, h, k2):
    rtol = 1e-9
    args = (10 - 2j, k2, np.array([rho]), np.array([h]))
    b = acc.somm_six_integrals_batch(*args, rtol=rtol, form=1)[0]
    hk = acc.somm_six_integrals_batch(*args, rtol=rtol, form=2)[0]
    assert np.max(np.abs(b - hk)) <= 2 * TAIL_FACTOR * rtol * np.max(np.abs(b))


@pytest.mark.parametrize("form", [0, 1, 2])
def test_eps_one_gives_exact_zeros(acc, form):
    rho, h = np.array([0.3, 1.0, 2.0, 0.0]), np.array([0.5, 0.1, 0.0, 0.2])
    if form == 2:
        rho[3] = 0.5
    got = six(acc, 1.0 + 0.0j, rho, h, form=form)
    assert np.all(got == 0)


@pytest.mark.parametrize("direction", [1.0, 1 - 1j, -1j, -1.0])
def test_rows_are_linear_in_small_eps_minus_one(acc, direction):
    rho, h = np.array([0.0, 0.3, 1.5]), np.array([0.4, 0.5, 0.25])
    d = 1e-4 * direction
    r1 = six(acc, 1 + d, rho, h, rtol=1e-10)
    r2 = six(acc, 1 + 2 * d, rho, h, rtol=1e-10)
    scale = np.max(np.abs(r2))
    assert scale > 0
    # second order in d, relative 1e-4; the differences D_TE, D_TM cancel
    # to about eps/|d| ~ 1e-12 of their terms
    assert np.max(np.abs(r2 - 2 * r1)) <= 5 * abs(d) * scale


def test_perfect_conductor_limit(acc):
    """|k1| -> infinity: D_TE ~ 2/g1 ~ eps^(-1/2), D_TM ~ -2 k2^2 g1 / (k1^4 g2^2)
    ~ eps^(-3/2): the remainder vanishes, and four times eps_t scales the TM
    columns 0-4 by 1/8 and the TE column 5 by 1/2 (to O(eps^(-1/2)))."""
    # h > 0: at h = 0 the leading term of column 1 integrates to zero
    rho, h = np.array([0.3, 1.5, 0.05, 2.0]), np.array([0.5, 0.25, 0.3, 0.1])
    big = 1e10 * (1 - 0.5j)
    r1 = six(acc, big, rho, h, rtol=1e-10)
    r4 = six(acc, 4 * big, rho, h, rtol=1e-10)
    assert np.max(np.abs(r1)) < 1e-4 * np.max(np.abs(six(acc, 4 - 0.1j, rho, h)))
    np.testing.assert_allclose(r4[:, :5], r1[:, :5] / 8, rtol=1e-4)
    np.testing.assert_allclose(r4[:, 5], r1[:, 5] / 2, rtol=1e-4)


@pytest.mark.parametrize("form", [0, 1, 2])
@pytest.mark.parametrize("eps_t", [4 - 0.1j, 80 - 300j, 0.5 - 3j])
def test_conjugate_permittivity_gives_the_same_row(acc, eps_t, form):
    rho, h = np.array([0.3, 1.5, 0.05]), np.array([0.5, 0.25, 0.3])
    np.testing.assert_array_equal(six(acc, eps_t, rho, h, form=form),
                                  six(acc, np.conj(eps_t), rho, h, form=form))


@pytest.mark.parametrize("eps_t", GROUNDS)
def test_rho_zero_identities(acc, eps_t):
    """x = 0: J0 = 1 and J1/x = 1/2 exactly, so column 2 vanishes and columns
    0 and 3 hold the same sum (l^3 c (1/2 - 1) and -l^3 c / 2)."""
    h = np.array([0.4, 0.05, 2.0])
    auto = six(acc, eps_t, np.zeros(3), h)
    np.testing.assert_array_equal(auto, six(acc, eps_t, np.zeros(3), h, form=1))
    assert np.all(auto[:, 2] == 0)
    np.testing.assert_array_equal(auto[:, 0], auto[:, 3])
    assert np.all(np.isfinite(auto))
    hank = six(acc, eps_t, np.zeros(1), h[:1], form=2)
    assert not np.all(np.isfinite(hank))


def test_form_choice_at_the_boundary(acc):
    h = np.array([0.25, 0.3])
    rho = 2 * h
    eps_t = 10 - 2j
    np.testing.assert_array_equal(six(acc, eps_t, rho, h), six(acc, eps_t, rho, h, form=2))
    below = np.nextafter(rho, 0)
    np.testing.assert_array_equal(six(acc, eps_t, below, h), six(acc, eps_t, below, h, form=1))


def test_h_zero_takes_the_hankel_form(acc):
    rho, h = np.array([0.3, 1.5, 4.0]), np.zeros(3)
    got = six(acc, 10 - 2j, rho, h)
    assert np.all(np.isfinite(got))
    np.testing.assert_array_equal(got, six(acc, 10 - 2j, rho, h, form=2))
    # continuous in h at h = 0
    near = six(acc, 10 - 2j, rho, np.full(3, 1e-7))
    assert np.max(np.abs(near - got)) < 1e-4 * np.max(np.abs(got))


def test_nan_node_passes_and_gives_a_non_finite_row(acc):
    got = six(acc, 4 - 0.1j, [0.3, math.nan, 0.5], [0.5, 0.2, math.nan])
    assert np.all(np.isfinite(got[0]))
    assert not np.any(np.isfinite(got[1])) and not np.any(np.isfinite(got[2]))


def test_rows_follow_their_nodes(acc):
    """One node per row, in input order, whatever else is in the batch."""
    rho, h = np.array([0.3, 1.5, 0.05, 4.0, 0.0]), np.array([0.5, 0.25, 0.3, 0.6, 0.4])
    batch = six(acc, 10 - 2j, rho, h)
    for i in range(len(rho)):
        np.testing.assert_array_equal(batch[i], six(acc, 10 - 2j, rho[i], h[i])[0])
    np.testing.assert_array_equal(six(acc, 10 - 2j, rho[::-1], h[::-1]), batch[::-1])


def test_results_do_not_depend_on_the_thread_count():
    script = f"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {str(HERE)!r})
import _accelerators as acc
rng = np.random.default_rng(3)
r1 = np.exp(rng.uniform(np.log(1e-3), np.log(5.0), 40))
th = rng.uniform(0, np.pi / 2, 40)
out = acc.somm_six_integrals_batch(10 - 2j, {K2!r}, r1 * np.sin(th), r1 * np.cos(th), 1e-8)
print(hashlib.sha256(out.tobytes()).hexdigest())
"""
    outs = outputs_by_thread_count(script, (1, 3, 8))
    assert outs[0] == outs[1] == outs[2]


def test_the_interpreter_lock_is_held_for_the_whole_call(acc):
    """Another Python thread makes no progress while a call computes (callers
    rely on it): its time stamps show one gap spanning most of the call, where
    a released lock would let it stamp every switch interval."""
    stamps, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    # a call of a few tenths of a second, so that handing the lock over on a
    # busy machine before and after the call is small beside it
    rho = np.full(2048, 0.5)
    h = np.full(2048, 0.3)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    t = threading.Thread(target=ticker)
    t.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        six(acc, 10 - 2j, rho, h, rtol=1e-12)
        end = time.perf_counter()
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    inside = np.array([start] + [s for s in stamps if start < s < end] + [end])
    assert end - start > 0.1
    assert np.max(np.diff(inside)) > 0.6 * (end - start)


# --- errors, empty batches, cancellation --------------------------------------

GOOD = dict(eps_t=4 - 0.1j, k2=K2, rho=np.array([0.3, 1.0]), h=np.array([0.5, 0.2]))
DIM1 = "array has incorrect number of dimensions: 2; expected 1"
LENGTH = "rho and h must have the same length"
FORM = "form must be 0 (auto), 1 (J) or 2 (H)"
NODE = "need rho, h >= 0 and R1 > 0 at every node"

# (changes, message) in check order: each row also breaks every later check
ERRORS = [
    (dict(rho=np.ones((2, 1)), h=np.ones((3, 1)), form=5), DIM1),
    (dict(h=np.ones((3, 1)), form=5), DIM1),
    (dict(h=np.array([0.5]), form=5), LENGTH),
    (dict(form=3, rho=np.array([-1.0, 0.0])), FORM),
    (dict(form=-1, rho=np.array([-1.0, 0.0])), FORM),
    (dict(rho=np.array([-1.0, 0.3])), NODE),
    (dict(h=np.array([0.5, -1e-300])), NODE),
    (dict(rho=np.array([0.3, 0.0]), h=np.array([0.5, 0.0])), NODE),
    (dict(rho=np.array([0.0, -0.0]), h=np.array([0.0, 0.5])), NODE),
]


@pytest.mark.parametrize("changes, message", ERRORS)
def test_refusals_in_check_order(acc, changes, message):
    with pytest.raises(ValueError) as info:
        acc.somm_six_integrals_batch(**{**GOOD, **changes})
    assert str(info.value) == message


def test_first_bad_node_refuses_before_any_work(acc, cancel_word):
    cancel_word.raise_()
    # a raised cancel word would abort the call; the refusal comes first
    with pytest.raises(ValueError, match="^need rho"):
        acc.somm_six_integrals_batch(**{**GOOD, "rho": np.array([0.3, 1.0, -2.0]),
                                        "h": np.array([0.5, 0.2, 0.1]),
                                        "cancel_flag": cancel_word.address})


@pytest.mark.parametrize("bad", [1.5, -1, "0"])
def test_cancel_flag_must_be_an_unsigned_integer(acc, bad):
    with pytest.raises(TypeError):
        acc.somm_six_integrals_batch(**GOOD, cancel_flag=bad)


def test_empty_batch(acc, cancel_word):
    for flag in (0, cancel_word.address):
        cancel_word.raise_()
        out = acc.somm_six_integrals_batch(4 - 0.1j, K2, np.zeros(0), np.zeros(0), cancel_flag=flag)
        assert out.shape == (0, 6) and out.dtype == np.complex128


def test_raised_cancel_word_aborts(acc, cancel_word):
    cancel_word.raise_()
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        acc.somm_six_integrals_batch(**GOOD, cancel_flag=cancel_word.address)
    cancel_word.clear()
    np.testing.assert_array_equal(
        acc.somm_six_integrals_batch(**GOOD, cancel_flag=cancel_word.address),
        acc.somm_six_integrals_batch(**GOOD))


def test_keywords_and_defaults(acc):
    got = acc.somm_six_integrals_batch(h=GOOD["h"], rho=GOOD["rho"], k2=K2, eps_t=4 - 0.1j)
    np.testing.assert_array_equal(got, acc.somm_six_integrals_batch(4 - 0.1j, K2, GOOD["rho"],
                                                                    GOOD["h"], 1e-9, 0, 0))
    # integer and list inputs are converted
    np.testing.assert_array_equal(
        acc.somm_six_integrals_batch(4 - 0.1j, K2, [0, 1], [1, 2]),
        acc.somm_six_integrals_batch(4 - 0.1j, K2, np.array([0.0, 1.0]), np.array([1.0, 2.0])))


def test_docstring_and_registration_order(acc):
    doc = acc.somm_six_integrals_batch.__doc__
    assert doc.rstrip().endswith(
        "Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across "
        "nodes. form: 0 auto, 1 Bessel, 2 Hankel. Returns (n, 6) complex in _six_integrals "
        "order.")
    names = list(vars(acc))
    unit = [n for n in ("somm_six_integrals_batch", "remainder_field_proj_batch",
                        "sommerfeld_remainder_bspline_Q") if n in names]
    assert unit[0] == "somm_six_integrals_batch"
    assert [names.index(n) for n in unit] == sorted(names.index(n) for n in unit)
    assert names.index(unit[-1]) - names.index(unit[0]) == len(unit) - 1


# --- the integrand table and the segment rules, through the C probe ------------

def mp_integrand(lam, rho, h, k1, k2, bessel):
    mp.mp.dps = 30
    lam, k1, k2 = mp.mpc(lam), mp.mpc(k1), mp.mpc(k2)
    g1, g2 = somm_ref.gamma_cut(lam, k1), somm_ref.gamma_cut(lam, k2)
    return [complex(v) for v in somm_ref.integrand(lam, g1, g2, k1, k2, rho, h, bessel)]


def probe_ctx(rho, h, k1, bessel):
    return np.array([rho, h, k1.real, k1.imag, K2, 1.0 if bessel else 0.0])


K1 = K2 * np.sqrt(10 - 2j)


@pytest.mark.parametrize("bessel", [True, False])
@pytest.mark.parametrize("lam", [0.5 + 0.5j, 3.0 - 2.5j, 9.0 + 1.0j, 40.0 - 0.3j, -7.0 - 4.0j])
def test_integrand_table(somm_probe, lam, bessel):
    rho, h = 0.4, 0.3
    c = probe_ctx(rho, h, K1, bessel)
    z = np.array([lam], complex)
    out = np.empty(6, complex)
    somm_probe.probe_integrand_six(ptr(c), ptr(z), ptr(out))
    ref = np.array(mp_integrand(lam, rho, h, K1, K2, bessel))
    assert np.max(np.abs(out - ref)) <= 1e-12 * np.max(np.abs(ref))


def probe_six(fn, *args):
    out = np.empty(6, complex)
    fn(*args, ptr(out))
    return out


def test_gauss_segment_converges_to_the_segment_integral(somm_probe):
    """A short smooth segment: the 24-point rule is exact to rounding."""
    c = probe_ctx(0.4, 0.3, K1, True)
    z0, z1 = np.array([0.2 + 0.2j]), np.array([2.0 + 0.6j])
    got = probe_six(somm_probe.probe_gauss_segment, ptr(c), ptr(z0), ptr(z1))
    mp.mp.dps = 20
    ref = [complex(mp.quad(lambda t: mp_integrand(z0[0] + t * (z1[0] - z0[0]), 0.4, 0.3, K1, K2,
                                                    True)[j], [0, 1]) * (z1[0] - z0[0]))
           for j in range(6)]
    assert np.max(np.abs(got - ref)) <= 1e-13 * np.max(np.abs(ref))


def test_adaptive_segment_meets_its_tolerance_near_a_branch_point(somm_probe):
    """A segment passing 0.05 from k1's branch point: one rule is far off,
    bisection reaches rtol; at depth 0 it returns the two untested halves."""
    c = probe_ctx(0.4, 0.3, K1, True)
    z0 = np.array([K1 - 3.0 + 0.05j])
    z1 = np.array([K1 + 3.0 + 0.05j])
    mp.mp.dps = 20
    a, b = complex(z0[0]), complex(z1[0])
    ref = np.array([complex(mp.quad(lambda t: mp_integrand(a + t * (b - a), 0.4, 0.3, K1, K2,
                                                           True)[j],
                                    [0, 0.5, 1]) * (b - a)) for j in range(6)])
    scale = np.max(np.abs(ref))
    one = probe_six(somm_probe.probe_gauss_segment, ptr(c), ptr(z0), ptr(z1))
    assert np.max(np.abs(one - ref)) > 1e-6 * scale
    for rtol in (1e-6, 1e-10):
        got = probe_six(somm_probe.probe_adaptive_segment, ptr(c), ptr(z0), ptr(z1),
                        ctypes.c_double(rtol), ctypes.c_int(14))
        assert np.max(np.abs(got - ref)) <= rtol * scale
    mid = np.array([(a + b) / 2])
    halves = (probe_six(somm_probe.probe_gauss_segment, ptr(c), ptr(z0), ptr(mid))
              + probe_six(somm_probe.probe_gauss_segment, ptr(c), ptr(mid), ptr(z1)))
    np.testing.assert_array_equal(
        probe_six(somm_probe.probe_adaptive_segment, ptr(c), ptr(z0), ptr(z1),
                  ctypes.c_double(0.0), ctypes.c_int(0)), halves)
