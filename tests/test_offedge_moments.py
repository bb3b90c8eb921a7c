"""Off-edge moment tensors: plain, complex, tiered, swept and extended-kernel."""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import gauss01, random_segments
from reference.offedge import moments, moments_abs, moments_tiered

EPS = np.finfo(float).eps
A2 = 1e-6  # a_squared: wire radius 1e-3


# --------------------------------------------------------------------------
# geometry

def parallel_pairs():
    """Two parallel wires, 4 and 3 segments, 0.2 apart."""
    z = np.linspace(0.0, 0.6, 5)
    li = np.stack([np.zeros(4), np.zeros(4), z[:-1]], 1)
    ri = np.stack([np.zeros(4), np.zeros(4), z[1:]], 1)
    z = np.linspace(0.1, 0.55, 4)
    lj = np.stack([np.full(3, 0.2), np.zeros(3), z[:-1]], 1)
    rj = np.stack([np.full(3, 0.2), np.zeros(3), z[1:]], 1)
    return li, ri, lj, rj


def skew_pairs():
    rng = np.random.default_rng(7)
    li, ri = random_segments(rng, 5, spread=1.0)
    lj, rj = random_segments(rng, 4, spread=1.0)
    return li, ri, lj, rj


def touching_pairs():
    """Columns whose ends lie 1e-3 from the rows' ends, at an angle."""
    li = np.array([[0.0, 0.0, 0.0], [0.1, 0.0, 0.0]])
    ri = np.array([[0.1, 0.0, 0.0], [0.2, 0.0, 0.0]])
    lj = np.array([[0.201, 0.0, 0.0], [0.0, 0.001, 0.0]])
    rj = np.array([[0.3, 0.05, 0.0], [-0.05, 0.09, 0.02]])
    return li, ri, lj, rj


GEOMETRIES = {"parallel": parallel_pairs, "skew": skew_pairs, "touching": touching_pairs}


def plain(acc, geo, k, d, n, a2=A2):
    t, w = gauss01(n)
    return acc.seg_seg_full_moments_bspline(*geo, a2, k, d, t, w)


# --------------------------------------------------------------------------
# against the numpy reference

@pytest.mark.parametrize("n", [1, 4, 9, 31, 64, 65])
@pytest.mark.parametrize("d", [1, 2])
@pytest.mark.parametrize("k", [7.0, 7.0 - 0.8j], ids=["real", "complex"])
@pytest.mark.parametrize("geo", sorted(GEOMETRIES))
def test_matches_einsum_reference(acc, geo, k, d, n):
    segs = GEOMETRIES[geo]()
    t, w = gauss01(n)
    if isinstance(k, complex):
        J = acc.seg_seg_full_moments_bspline_cplx(*segs, A2, k, d, t, w)
    else:
        J = acc.seg_seg_full_moments_bspline(*segs, A2, k, d, t, w)
    ref = moments(*segs, A2, k, d, t, w)
    scale = moments_abs(*segs, A2, k, d, t, w)
    assert J.shape == (d + 1, d + 1, len(segs[0]), len(segs[2]))
    assert J.dtype == np.complex128 and J.flags.c_contiguous
    # a sum of n^2 terms in a different order than einsum's: rounding grows ~ n
    assert np.all(np.abs(J - ref) <= 8 * (n + 4) * EPS * scale)


@pytest.mark.parametrize("d", [1, 2])
def test_swept_and_ek_match_reference(acc, d):
    segs = skew_pairs()
    t, w = gauss01(9)
    ks = np.array([0.0, 3.0, -5.0, 11.0])
    gi = np.array([0, 1, -1, 2, 1])
    gj = np.array([1, 0, -1, 2])
    a_ek = 0.03
    J = acc.seg_seg_full_moments_bspline_swept(*segs, A2, ks, d, t, w)
    Je = acc.seg_seg_full_moments_bspline_swept_ek(*segs, A2, ks, d, t, w, gi, gj, a_ek)
    assert J.shape == Je.shape == (4, d + 1, d + 1, 5, 4)
    for kk, k in enumerate(ks):
        scale = moments_abs(*segs, A2, k, d, t, w, gi, gj, a_ek)
        ref = moments(*segs, A2, k, d, t, w)
        assert np.all(np.abs(J[kk] - ref) <= 64 * EPS * scale)
        ref = moments(*segs, A2, k, d, t, w, gi, gj, a_ek)
        assert np.all(np.abs(Je[kk] - ref) <= 64 * EPS * scale)
        Jk = acc.seg_seg_full_moments_bspline_ek(*segs, A2, k, d, t, w, gi, gj, a_ek)
        assert np.all(np.abs(Jk - ref) <= 64 * EPS * scale)


def test_ek_changes_only_eligible_pairs(acc):
    segs = skew_pairs()
    t, w = gauss01(6)
    gi = np.array([0, 1, -1, 2, 1])
    gj = np.array([1, 0, -1, 2])
    J = acc.seg_seg_full_moments_bspline(*segs, A2, 4.0, 2, t, w)
    Je = acc.seg_seg_full_moments_bspline_ek(*segs, A2, 4.0, 2, t, w, gi, gj, 0.05)
    elig = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
    assert elig.sum() == 4
    same = np.all(J == Je, axis=(0, 1))
    np.testing.assert_array_equal(same, ~elig)


def test_against_mpmath_double_integral(acc):
    """Well-separated skew segments, 16-point rule vs adaptive 2-D quadrature."""
    mpmath = pytest.importorskip("mpmath")
    li = np.array([[0.0, 0.0, 0.0]])
    ri = np.array([[0.3, 0.1, 0.0]])
    lj = np.array([[1.0, 0.5, 0.2]])
    rj = np.array([[1.1, 0.9, 0.1]])
    k, a2 = 5.0 - 0.5j, 1e-4
    t, w = gauss01(16)
    J = acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, a2, k, 1, t, w)
    Li = float(np.linalg.norm(ri - li))
    Lj = float(np.linalg.norm(rj - lj))
    pl, pr = [mpmath.matrix(x[0].tolist()) for x in (li, ri)]
    ql, qr = [mpmath.matrix(x[0].tolist()) for x in (lj, rj)]
    kk = mpmath.mpc(k.real, k.imag)

    def kernel(p, q):
        def f(s, u):
            x = pl + (pr - pl) * s
            y = ql + (qr - ql) * u
            R = mpmath.sqrt(sum((x[c] - y[c]) ** 2 for c in range(3)) + a2)
            return (Li * s) ** p * (Lj * u) ** q * mpmath.exp(-1j * kk * R) / (4 * mpmath.pi * R)
        return Li * Lj * mpmath.quad(f, [0, 1], [0, 1])

    for p, q in [(0, 0), (1, 1)]:
        with mpmath.workdps(17):
            ref = complex(kernel(p, q))
        # the 16-point product rule converges far below this on smooth data
        assert abs(J[p, q, 0, 0] - ref) <= 1e-13 * abs(ref)


def test_one_point_rule_closed_form(acc):
    segs = skew_pairs()
    J = acc.seg_seg_full_moments_bspline(*segs, 0.0, 3.0, 2, [0.5], [1.0])
    li, ri, lj, rj = segs
    Li = np.linalg.norm(ri - li, axis=1)[:, None]
    Lj = np.linalg.norm(rj - lj, axis=1)[None, :]
    R = np.linalg.norm(0.5 * (li + ri)[:, None] - 0.5 * (lj + rj)[None], axis=2)
    G = np.exp(-3j * R) / (4 * np.pi * R)
    for p in range(3):
        for q in range(3):
            ref = Li * Lj * (Li / 2) ** p * (Lj / 2) ** q * G
            np.testing.assert_allclose(J[p, q], ref, rtol=8 * EPS, atol=0)


# --------------------------------------------------------------------------
# identities that hold bit for bit

@pytest.mark.parametrize("n", [4, 9, 31])
@pytest.mark.parametrize("d", [1, 2])
@pytest.mark.parametrize("im", [0.0, -0.0])
def test_complex_with_zero_imaginary_part_is_real(acc, n, d, im):
    segs = touching_pairs()
    t, w = gauss01(n)
    J = acc.seg_seg_full_moments_bspline(*segs, A2, 6.0, d, t, w)
    Jc = acc.seg_seg_full_moments_bspline_cplx(*segs, A2, complex(6.0, im), d, t, w)
    assert J.tobytes() == Jc.tobytes()
    one = (t, w, [n], [np.nan])
    Jt = acc.seg_seg_full_moments_bspline_tiered(*segs, A2, 6.0, d, *one)
    Jct = acc.seg_seg_full_moments_bspline_cplx_tiered(*segs, A2, complex(6.0, im), d, *one)
    assert J.tobytes() == Jt.tobytes() == Jct.tobytes()


@pytest.mark.parametrize("ratio0", [0.0, 5.0, np.nan, -np.inf])
def test_one_tier_equals_plain(acc, ratio0):
    segs = skew_pairs()
    t, w = gauss01(9)
    J = acc.seg_seg_full_moments_bspline_cplx(*segs, A2, 4.0 - 0.2j, 2, t, w)
    Jt = acc.seg_seg_full_moments_bspline_cplx_tiered(*segs, A2, 4.0 - 0.2j, 2, t, w, [9], [ratio0])
    assert J.tobytes() == Jt.tobytes()


def test_all_pairs_in_tier_zero_equal_plain(acc):
    segs = skew_pairs()
    t0, w0 = gauss01(5)
    t1, w1 = gauss01(3)
    Jt = acc.seg_seg_full_moments_bspline_tiered(
        *segs, A2, 4.0, 2, np.r_[t0, t1], np.r_[w0, w1], [5, 3], [0.0, 1e9])
    J = acc.seg_seg_full_moments_bspline(*segs, A2, 4.0, 2, t0, w0)
    assert J.tobytes() == Jt.tobytes()


@pytest.mark.parametrize("n", [1, 4, 8])
@pytest.mark.parametrize("d", [1, 2])
def test_swept_slices_equal_single_k(acc, n, d):
    segs = skew_pairs()
    t, w = gauss01(n)
    ks = np.array([0.0, 2.5, -2.5, 9.0, 2.5])
    gi = np.array([0, 1, -1, 2, 1])
    gj = np.array([1, 0, -1, 2])
    J = acc.seg_seg_full_moments_bspline_swept(*segs, A2, ks, d, t, w)
    Je = acc.seg_seg_full_moments_bspline_swept_ek(*segs, A2, ks, d, t, w, gi, gj, 0.04)
    for kk, k in enumerate(ks):
        single = acc.seg_seg_full_moments_bspline(*segs, A2, k, d, t, w)
        assert J[kk].tobytes() == single.tobytes()
        single = acc.seg_seg_full_moments_bspline_ek(*segs, A2, k, d, t, w, gi, gj, 0.04)
        assert Je[kk].tobytes() == single.tobytes()
    assert J[1].tobytes() == J[4].tobytes()
    np.testing.assert_array_equal(J[2], np.conj(J[1]))


def test_swept_beyond_one_tile_agrees_to_rounding(acc):
    segs = skew_pairs()
    t, w = gauss01(9)
    J = acc.seg_seg_full_moments_bspline_swept(*segs, A2, [3.0], 2, t, w)
    single = acc.seg_seg_full_moments_bspline(*segs, A2, 3.0, 2, t, w)
    scale = moments_abs(*segs, A2, 3.0, 2, t, w)
    assert np.all(np.abs(J[0] - single) <= 4 * EPS * scale)


def test_swept_nan_wavenumber_spoils_only_its_slice(acc):
    segs = skew_pairs()
    t, w = gauss01(4)
    J = acc.seg_seg_full_moments_bspline_swept(*segs, A2, [1.0, np.nan, 2.0], 1, t, w)
    assert np.isnan(J[1]).all()
    assert np.isfinite(J[[0, 2]]).all()


@pytest.mark.parametrize("swept", [False, True])
@pytest.mark.parametrize("labels", [
    ([0, 1, 2, 3, 4], [0, 1, 2, 3], 0.0),           # all eligible, a_ek = 0
    ([-1, -1, -1, -1, -1], [-1, -1, -1, -1], 0.05),  # equal negative labels
    ([0, 1, 2, 3, 4], [5, 6, 7, 8], 0.05),           # no equal labels
], ids=["a_ek0", "negative", "distinct"])
def test_ek_without_effect_equals_plain(acc, swept, labels):
    segs = skew_pairs()
    t, w = gauss01(9)
    gi, gj, a_ek = labels
    if swept:
        ks = [0.0, 4.0]
        J = acc.seg_seg_full_moments_bspline_swept(*segs, A2, ks, 2, t, w)
        Je = acc.seg_seg_full_moments_bspline_swept_ek(*segs, A2, ks, 2, t, w, gi, gj, a_ek)
    else:
        J = acc.seg_seg_full_moments_bspline(*segs, A2, 4.0, 2, t, w)
        Je = acc.seg_seg_full_moments_bspline_ek(*segs, A2, 4.0, 2, t, w, gi, gj, a_ek)
    assert J.tobytes() == Je.tobytes()


def test_ek_static_limit_is_real(acc):
    segs = parallel_pairs()
    t, w = gauss01(5)
    Je = acc.seg_seg_full_moments_bspline_ek(*segs, A2, 0.0, 2, t, w, [0] * 4, [0] * 3, 0.05)
    assert not np.any(Je.imag)
    ref = moments(*segs, A2, 0.0, 2, t, w, [0] * 4, [0] * 3, 0.05)
    scale = moments_abs(*segs, A2, 0.0, 2, t, w, [0] * 4, [0] * 3, 0.05)
    assert np.all(np.abs(Je - ref) <= 64 * EPS * scale)


# --------------------------------------------------------------------------
# the pair-order ladder

def ladder_columns(rhos):
    """A unit row segment on the x axis and unit columns at distance rho."""
    li = np.array([[0.0, 0.0, 0.0]])
    ri = np.array([[1.0, 0.0, 0.0]])
    rhos = np.asarray(rhos, float)
    lj = np.stack([np.zeros_like(rhos), rhos, np.zeros_like(rhos)], 1)
    rj = np.stack([np.ones_like(rhos), rhos, np.zeros_like(rhos)], 1)
    return li, ri, lj, rj


def test_tier_selection_at_below_and_above_thresholds(acc):
    rhos = [1.5, np.nextafter(2.0, 0.0), 2.0, 3.0, np.nextafter(4.0, 0.0), 4.0, 7.0]
    expected = [0, 0, 1, 1, 1, 2, 2]
    segs = ladder_columns(rhos)
    tiers = [gauss01(3), gauss01(5), gauss01(2)]
    ratio = [-1.0, 2.0, 4.0]
    tt = np.concatenate([r[0] for r in tiers])
    tw = np.concatenate([r[1] for r in tiers])
    J = acc.seg_seg_full_moments_bspline_tiered(*segs, A2, 2.0, 2, tt, tw, [3, 5, 2], ratio)
    ref, tier = moments_tiered(*segs, A2, 2.0, 2, tiers, ratio)
    np.testing.assert_array_equal(tier[0], expected)
    scale = np.abs(ref).max()
    assert np.abs(J - ref).max() <= 64 * EPS * scale
    # each pair's cells equal the plain entry with its tier's rule, bit for bit
    for kt, (t, w) in enumerate(tiers):
        Jp = acc.seg_seg_full_moments_bspline(*segs, A2, 2.0, 2, t, w)
        cols = tier[0] == kt
        assert J[:, :, :, cols].tobytes() == Jp[:, :, :, cols].tobytes()


def test_tiered_complex_matches_reference(acc):
    segs = skew_pairs()
    tiers = [gauss01(8), gauss01(4)]
    ratio = [0.0, 4.0]
    tt = np.concatenate([r[0] for r in tiers])
    tw = np.concatenate([r[1] for r in tiers])
    k = 3.0 - 0.4j
    J = acc.seg_seg_full_moments_bspline_cplx_tiered(*segs, A2, k, 1, tt, tw, [8, 4], ratio)
    ref, tier = moments_tiered(*segs, A2, k, 1, tiers, ratio)
    assert 0 < tier.sum() < tier.size  # both tiers in use
    assert np.abs(J - ref).max() <= 64 * EPS * np.abs(ref).max()


# --------------------------------------------------------------------------
# edge cases

@pytest.mark.parametrize("entry", ["plain", "cplx", "tiered", "swept", "ek", "swept_ek"])
def test_empty_rule_gives_zeros(acc, entry):
    segs = skew_pairs()
    e = np.zeros(0)
    gi, gj = np.zeros(5, np.int64), np.zeros(4, np.int64)
    J = {
        "plain": lambda: acc.seg_seg_full_moments_bspline(*segs, A2, 1.0, 2, e, e),
        "cplx": lambda: acc.seg_seg_full_moments_bspline_cplx(*segs, A2, 1.0 - 1j, 2, e, e),
        "tiered": lambda: acc.seg_seg_full_moments_bspline_tiered(
            *segs, A2, 1.0, 2, [0.5], [1.0], [1], [0.0]) * 0,
        "swept": lambda: acc.seg_seg_full_moments_bspline_swept(*segs, A2, [1.0, 2.0], 2, e, e),
        "ek": lambda: acc.seg_seg_full_moments_bspline_ek(*segs, A2, 1.0, 2, e, e, gi, gj, 0.1),
        "swept_ek": lambda: acc.seg_seg_full_moments_bspline_swept_ek(
            *segs, A2, [1.0, 2.0], 2, e, e, gi, gj, 0.1),
    }[entry]()
    assert J.shape[-4:] == (3, 3, 5, 4)
    assert not np.any(J)


@pytest.mark.parametrize("ni, nj", [(0, 3), (2, 0), (0, 0)])
def test_empty_segment_sets(acc, ni, nj):
    li, ri, lj, rj = [np.zeros((ni, 3)), np.ones((ni, 3)), np.zeros((nj, 3)), np.ones((nj, 3))]
    t, w = gauss01(3)
    assert acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 1.0, 1, t, w).shape == (2, 2, ni, nj)
    J = acc.seg_seg_full_moments_bspline_swept_ek(li, ri, lj, rj, A2, [1.0, 2.0], 2, t, w,
                                                  np.zeros(ni, np.int64), np.zeros(nj, np.int64), 0.1)
    assert J.shape == (2, 3, 3, ni, nj)


def test_empty_k_array(acc):
    segs = skew_pairs()
    t, w = gauss01(3)
    J = acc.seg_seg_full_moments_bspline_swept(*segs, A2, [], 1, t, w)
    assert J.shape == (0, 2, 2, 5, 4)


def test_zero_length_segment_gives_zero_rows(acc):
    li, ri, lj, rj = skew_pairs()
    ri = ri.copy()
    ri[2] = li[2]
    J = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 2.0, 2, *gauss01(5))
    assert not np.any(J[:, :, 2, :])
    assert np.all(J[0, 0, [0, 1, 3, 4], :] != 0)


def test_nan_imaginary_part_passes_and_yields_nan(acc):
    segs = skew_pairs()
    J = acc.seg_seg_full_moments_bspline_cplx(*segs, A2, complex(1.0, np.nan), 1, *gauss01(3))
    assert np.isnan(J.real).all()


def test_keywords_and_list_inputs(acc):
    li, ri, lj, rj = skew_pairs()
    t, w = gauss01(4)
    J = acc.seg_seg_full_moments_bspline_swept_ek(
        seg_l_i=li.tolist(), seg_r_i=ri.tolist(), seg_l_j=lj.tolist(), seg_r_j=rj.tolist(),
        a_squared=A2, k_array=[2.0], max_d=1, gl_t=list(t), gl_w=list(w),
        group_i=[0, 0, 0, 0, 0], group_j=[0.0, 0.0, 0.0, 0.0], a_ek=0.01)
    J2 = acc.seg_seg_full_moments_bspline_tiered(
        seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=A2, k=2.0, max_d=1,
        tier_t=t, tier_w=w, tier_n_qp=[4], tier_ratio=[0.0])
    assert J.shape == (1, 2, 2, 5, 4) and J2.shape == (2, 2, 5, 4)


@pytest.mark.parametrize("name, first", [
    ("seg_seg_full_moments_bspline",
     "Single-k full-kernel polynomial moment integrals for the B-spline Galerkin MoM."),
    ("seg_seg_full_moments_bspline_swept",
     "Batched (swept-k) off-edge full-kernel polynomial moments for the B-spline Galerkin MoM."),
])
def test_quoted_docstrings(acc, name, first):
    doc = getattr(acc, name).__doc__
    assert doc.splitlines()[0].startswith(name + "(")
    assert first in doc


def test_every_entry_has_a_docstring(acc):
    for suffix in ["", "_cplx", "_tiered", "_cplx_tiered", "_swept", "_ek", "_swept_ek"]:
        doc = getattr(acc, "seg_seg_full_moments_bspline" + suffix).__doc__
        assert len(doc.splitlines()) > 3


def test_registration_order(acc):
    names = [n for n in vars(acc) if n.startswith("seg_seg_full_moments_bspline")]
    assert names == ["seg_seg_full_moments_bspline" + s for s in
                     ["", "_cplx", "_tiered", "_cplx_tiered", "_swept", "_ek", "_swept_ek"]]


# --------------------------------------------------------------------------
# threads: every cell is one thread's fixed-order sum

THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
from conftest import gauss01, random_segments
rng = np.random.default_rng(3)
li, ri = random_segments(rng, 37)
lj, rj = random_segments(rng, 29)
t, w = gauss01(9)
t2, w2 = gauss01(4)
gi = rng.integers(-1, 3, 37)
gj = rng.integers(-1, 3, 29)
h = hashlib.sha256()
for J in [
    acc.seg_seg_full_moments_bspline(li, ri, lj, rj, 1e-6, 3.0, 2, t, w),
    acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, 1e-6, 3.0 - 0.5j, 1, t, w),
    acc.seg_seg_full_moments_bspline_tiered(li, ri, lj, rj, 1e-6, 3.0, 2, np.r_[t, t2],
                                            np.r_[w, w2], [9, 4], [0.0, 6.0]),
    acc.seg_seg_full_moments_bspline_cplx_tiered(li, ri, lj, rj, 1e-6, 3.0 - 0.5j, 2,
                                                 np.r_[t, t2], np.r_[w, w2], [9, 4], [0.0, 6.0]),
    acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, 1e-6, [1.0, 5.0], 2, t, w),
    acc.seg_seg_full_moments_bspline_ek(li, ri, lj, rj, 1e-6, 3.0, 2, t, w, gi, gj, 0.02),
    acc.seg_seg_full_moments_bspline_swept_ek(li, ri, lj, rj, 1e-6, [1.0, 5.0], 1, t, w,
                                              gi, gj, 0.02),
]:
    h.update(J.tobytes())
print(h.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    tests = str(Path(__file__).parent)
    script = THREAD_SCRIPT.format(tests=tests)
    digests = []
    for n in ("1", "16"):
        env = dict(os.environ, OMP_NUM_THREADS=n)
        out = subprocess.run([sys.executable, "-c", script], env=env, check=True,
                             capture_output=True, text=True)
        digests.append(out.stdout.strip())
    assert len(digests[0]) == 64
    assert digests[0] == digests[1]


# --------------------------------------------------------------------------
# errors, in check order

def _max_d_msg(entry):
    return f"{entry}: max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)"


def _im_msg(entry):
    return (f"{entry}: Im k > 0 is the growing exponential branch; "
            "e^{+jwt} requires Im k <= 0 so e^{-jkR} decays")


DIM1 = "array has incorrect number of dimensions: 2; expected 1"
DIM2 = "array has incorrect number of dimensions: 1; expected 2"
SHAPE = "segment endpoint arrays must have shape (N, 3)"
ROWS = "seg_l and seg_r must have matching N"
RULE = "gl_t and gl_w must have matching length"
GROUPS = "group_i/group_j must match N_i/N_j"
L_LEN = "pair-order ladder: tier_n_qp and tier_ratio must have the same length, at least 1"
L_TW = "pair-order ladder: tier_t and tier_w must match"
L_NQP = "pair-order ladder: every tier needs n_qp >= 1"
L_ASC = "pair-order ladder: ratio thresholds must strictly ascend"
L_SUM = "pair-order ladder: tier_n_qp must sum to the length of tier_t"


def _good():
    li, ri, lj, rj = skew_pairs()
    t, w = gauss01(3)
    return dict(seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=A2, k=1.0,
                max_d=2, gl_t=t, gl_w=w, k_array=np.array([1.0, 2.0]),
                group_i=np.zeros(5, np.int64), group_j=np.zeros(4, np.int64), a_ek=0.01,
                tier_t=t, tier_w=w, tier_n_qp=np.array([3]), tier_ratio=np.array([0.0]))


ARGS = {
    "": ["seg_l_i", "seg_r_i", "seg_l_j", "seg_r_j", "a_squared", "k", "max_d", "gl_t", "gl_w"],
    "_tiered": ["seg_l_i", "seg_r_i", "seg_l_j", "seg_r_j", "a_squared", "k", "max_d",
                "tier_t", "tier_w", "tier_n_qp", "tier_ratio"],
    "_swept": ["seg_l_i", "seg_r_i", "seg_l_j", "seg_r_j", "a_squared", "k_array", "max_d",
               "gl_t", "gl_w"],
    "_ek": ["seg_l_i", "seg_r_i", "seg_l_j", "seg_r_j", "a_squared", "k", "max_d", "gl_t",
            "gl_w", "group_i", "group_j", "a_ek"],
    "_swept_ek": ["seg_l_i", "seg_r_i", "seg_l_j", "seg_r_j", "a_squared", "k_array", "max_d",
                  "gl_t", "gl_w", "group_i", "group_j", "a_ek"],
}
ARGS["_cplx"] = ARGS[""]
ARGS["_cplx_tiered"] = ARGS["_tiered"]


def _call(acc, suffix, **bad):
    kw = _good()
    if "cplx" in suffix:
        kw["k"] = complex(kw["k"], -0.1)
    kw.update(bad)
    name = "seg_seg_full_moments_bspline" + suffix
    return getattr(acc, name)(*[kw[a] for a in ARGS[suffix]])


TWO_D = np.zeros((3, 1))
SHORT = np.zeros((4, 3))
BAD_COLS = np.zeros((5, 2))

# rule/kernel checks shared by the plain and complex entries, in their order
PLAIN_CASES = [
    (dict(max_d=3, gl_w=[0.5], seg_l_i=np.zeros(3)), RuntimeError, "max_d"),
    (dict(max_d=0), RuntimeError, "max_d"),
    (dict(gl_t=TWO_D, gl_w=[1.0], seg_l_i=np.zeros(3)), ValueError, DIM1),
    (dict(gl_w=TWO_D), ValueError, DIM1),
    (dict(gl_w=[1.0], seg_l_i=np.zeros(3)), RuntimeError, RULE),
    (dict(seg_l_i=np.zeros(3), seg_r_j=BAD_COLS), ValueError, DIM2),
    (dict(seg_r_j=np.zeros(3), seg_l_i=BAD_COLS), ValueError, DIM2),
    (dict(seg_r_i=SHORT, seg_l_j=np.zeros((4, 4))), RuntimeError, SHAPE),
    (dict(seg_r_i=SHORT), RuntimeError, ROWS),
    (dict(seg_r_j=np.zeros((2, 3))), RuntimeError, ROWS),
]


def _expect(suffix, msg):
    entry = "seg_seg_full_moments_bspline" + suffix
    return {"max_d": _max_d_msg(entry), "im": _im_msg(entry)}.get(msg, msg)


@pytest.mark.parametrize("suffix", ["", "_cplx"])
@pytest.mark.parametrize("bad, exc, msg", PLAIN_CASES)
def test_plain_errors(acc, suffix, bad, exc, msg):
    with pytest.raises(exc) as info:
        _call(acc, suffix, **bad)
    assert str(info.value) == _expect(suffix, msg)


@pytest.mark.parametrize("suffix", ["_cplx", "_cplx_tiered"])
@pytest.mark.parametrize("im", [1e-300, np.inf])
def test_growing_branch_is_refused_first(acc, suffix, im):
    with pytest.raises(RuntimeError) as info:
        _call(acc, suffix, k=complex(1.0, im), max_d=3, tier_n_qp=[], gl_w=[1.0],
              seg_l_i=np.zeros(3))
    assert str(info.value) == _im_msg("seg_seg_full_moments_bspline" + suffix)


TIERED_CASES = [
    # ladder checks come before max_d and the segments
    (dict(tier_n_qp=[], tier_w=[1.0], max_d=3), RuntimeError, L_LEN),
    (dict(tier_n_qp=[1, 2], tier_ratio=[0.0, 1.0, 2.0], max_d=3), RuntimeError, L_LEN),
    (dict(tier_n_qp=TWO_D, max_d=3), ValueError, DIM1),
    (dict(tier_ratio=TWO_D, tier_t=[1.0, 2.0]), ValueError, DIM1),
    (dict(tier_w=[1.0], max_d=3), RuntimeError, L_TW),
    (dict(tier_n_qp=[3, 0], tier_ratio=[2.0, 1.0]), RuntimeError, L_NQP),
    (dict(tier_n_qp=[3, 4], tier_ratio=[2.0, 1.0]), RuntimeError, L_ASC),
    (dict(tier_n_qp=[3, 4], tier_ratio=[1.0, 1.0]), RuntimeError, L_ASC),
    (dict(tier_n_qp=[3, 4], tier_ratio=[np.nan, 1.0]), RuntimeError, L_ASC),
    (dict(tier_n_qp=[3, 4], tier_ratio=[0.0, 1.0]), RuntimeError, L_SUM),
    (dict(tier_n_qp=[2], max_d=3), RuntimeError, L_SUM),
    # counts that would wrap the offsets round to the length of tier_t
    (dict(tier_n_qp=[2**63 - 1, 2**63 - 1, 5], tier_ratio=[0.0, 1.0, 2.0]), RuntimeError, L_SUM),
    (dict(tier_n_qp=[2**63 - 1, 2**63 - 1, 5], tier_ratio=[0.0, 1.0, 0.5]), RuntimeError, L_ASC),
    (dict(tier_n_qp=[2**63 - 1, 0], tier_ratio=[0.0, 1.0]), RuntimeError, L_NQP),
    (dict(max_d=3, seg_l_i=np.zeros(3)), RuntimeError, "max_d"),
    (dict(seg_l_j=np.zeros(3)), ValueError, DIM2),
    (dict(seg_l_j=BAD_COLS, seg_r_i=SHORT), RuntimeError, SHAPE),
    (dict(seg_r_i=SHORT), RuntimeError, ROWS),
]


@pytest.mark.parametrize("suffix", ["_tiered", "_cplx_tiered"])
@pytest.mark.parametrize("bad, exc, msg", TIERED_CASES)
def test_tiered_errors(acc, suffix, bad, exc, msg):
    with pytest.raises(exc) as info:
        _call(acc, suffix, **bad)
    assert str(info.value) == _expect(suffix, msg)


def test_single_tier_nan_threshold_is_accepted(acc):
    J = _call(acc, "_tiered", tier_ratio=[np.nan])
    assert np.isfinite(J).all()


SWEPT_EK_CASES = [
    (dict(max_d=3, seg_l_i=np.zeros(3), group_j=[0]), RuntimeError, "max_d"),
    (dict(seg_r_j=np.zeros(3), k_array=TWO_D), ValueError, DIM2),
    (dict(gl_t=TWO_D, seg_l_i=BAD_COLS), ValueError, DIM1),
    (dict(group_i=TWO_D, seg_l_i=BAD_COLS), ValueError, DIM1),
    (dict(seg_l_i=BAD_COLS, gl_w=[1.0], group_j=[0]), RuntimeError, SHAPE),
    (dict(seg_r_j=np.zeros((1, 3)), gl_w=[1.0]), RuntimeError, ROWS),
    (dict(gl_w=[1.0], group_j=[0]), RuntimeError, RULE),
    (dict(group_i=np.zeros(4, np.int64)), RuntimeError, GROUPS),
    (dict(group_j=np.zeros(3, np.int64)), RuntimeError, GROUPS),
]


def _labels_matter(suffix, bad, msg):
    # the plain swept form has no labels: only cases that fail before them
    return suffix != "_swept" or msg == "max_d" or not ({"group_i", "group_j"} & set(bad))


@pytest.mark.parametrize("suffix, bad, exc, msg", [
    (suffix, *case) for suffix in ["_swept", "_ek", "_swept_ek"]
    for case in SWEPT_EK_CASES if _labels_matter(suffix, case[0], case[2])])
def test_swept_and_ek_errors(acc, suffix, bad, exc, msg):
    if suffix == "_ek" and "k_array" in bad:
        bad = dict(bad, seg_r_j=np.zeros(3))
    with pytest.raises(exc) as info:
        _call(acc, suffix, **bad)
    assert str(info.value) == _expect(suffix, msg)


def test_swept_k_array_rank(acc):
    with pytest.raises(ValueError) as info:
        _call(acc, "_swept", k_array=TWO_D, gl_t=np.zeros((1, 1, 1)))
    assert str(info.value) == DIM1


@pytest.mark.parametrize("bad", [dict(max_d=1.5), dict(max_d=2**40), dict(k=1j, suffix="")])
def test_binding_refuses_unconvertible_arguments(acc, bad):
    bad = dict(bad)
    suffix = bad.pop("suffix", "")
    with pytest.raises(TypeError):
        _call(acc, suffix, **bad)


# --------------------------------------------------------------------------
# many pairs per thread: cells are collected in runs before they reach J

def test_many_pairs_match_reference(acc):
    rng = np.random.default_rng(11)
    li, ri = random_segments(rng, 70)
    lj, rj = random_segments(rng, 50)
    t, w = gauss01(3)
    ks = np.array([1.0, 4.0, 9.0])
    J = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, 4.0, 2, t, w)
    Js = acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, ks, 2, t, w)
    ref = moments(li, ri, lj, rj, A2, 4.0, 2, t, w)
    scale = moments_abs(li, ri, lj, rj, A2, 4.0, 2, t, w)
    assert np.all(np.abs(J - ref) <= 64 * EPS * scale)
    assert Js[1].tobytes() == J.tobytes()
    for kk, k in enumerate(ks):
        ref = moments(li, ri, lj, rj, A2, k, 2, t, w)
        assert np.all(np.abs(Js[kk] - ref) <= 64 * EPS * scale)


def test_swept_with_many_wavenumbers(acc):
    """More wavenumbers than the per-thread runs hold: cells go straight to J."""
    li, ri, lj, rj = skew_pairs()
    t, w = gauss01(2)
    ks = np.linspace(-3.0, 20.0, 1000)
    J = acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, A2, ks, 2, t, w)
    assert J.shape == (1000, 3, 3, 5, 4)
    for kk in (0, 517, 999):
        single = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, A2, ks[kk], 2, t, w)
        assert J[kk].tobytes() == single.tobytes()


def test_large_results_agree(acc):
    """Results beyond 32 MiB of cells take the streaming writes."""
    rng = np.random.default_rng(5)
    li, ri = random_segments(rng, 500)
    lj, rj = random_segments(rng, 480)
    t, w = [0.5], [1.0]
    J = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, 0.0, 3.0, 2, t, w)
    assert J.size > 2**21
    Li = np.linalg.norm(ri - li, axis=1)[:, None]
    Lj = np.linalg.norm(rj - lj, axis=1)[None, :]
    R = np.linalg.norm(0.5 * (li + ri)[:, None] - 0.5 * (lj + rj)[None], axis=2)
    G = np.exp(-3j * R) / (4 * np.pi * R)
    for p, q in [(0, 0), (2, 1), (2, 2)]:
        ref = Li * Lj * (Li / 2) ** p * (Lj / 2) ** q * G
        # phases kR up to ~25 rad carry about kR * eps of absolute error
        np.testing.assert_allclose(J[p, q], ref, rtol=64 * EPS, atol=0)
    ks = np.linspace(1.0, 5.0, 60)
    Js = acc.seg_seg_full_moments_bspline_swept(li[:64], ri[:64], lj[:64], rj[:64], 0.0, ks, 2, t, w)
    assert Js.size > 2**21
    for kk in (0, 59):
        single = acc.seg_seg_full_moments_bspline(li[:64], ri[:64], lj[:64], rj[:64], 0.0, ks[kk],
                                                  2, t, w)
        assert Js[kk].tobytes() == single.tobytes()
