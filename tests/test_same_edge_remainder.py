"""Swept same-edge smooth-remainder moments, plain and extended kernel."""


import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc
from conftest import gauss01, straight_wire
from reference.kernel import ek_factor
from reference.same_edge import contract, edge_rule_tables, reg_moments_swept

N_QP_MESSAGE = (
    "n_qp > 8 not supported on the same-edge reg kernel (L1-sized stack scratch, not yet "
    "tiled); the caller should have taken the numpy path"
)
R_MESSAGE = "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)"
N_D_MESSAGE = "n_d too large (max_d must be <= 7)"


def swept(R, wu, k, a_ek=None):
    if a_ek is None:
        return acc.seg_seg_reg_moments_bspline_swept(R, wu, k)
    return acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, k, a_ek)


def term_scale(R, wu, k, a_ek):
    """Sums of the magnitudes of the terms whose difference forms each moment.

    The remainder subtracts 1 (or fac_static) from exp(-jkR) (times fac); the
    reference rounds that difference, so errors are measured against this.
    """
    k = np.asarray(k, float)[:, None, None]
    if a_ek is None:
        M = np.broadcast_to(2.0 / (4.0 * np.pi * R), (k.shape[0],) + R.shape)
    else:
        fac = ek_factor(R[None], k, a_ek)
        M = (np.abs(fac) + np.abs(ek_factor(R, 0.0, a_ek).real)) / (4.0 * np.pi * R)
    return contract(M, np.abs(wu)).real


def assert_close_to_reference(got, R, wu, k, a_ek, ulps=64):
    want = reg_moments_swept(R, wu, k, a_ek)
    assert got.shape == want.shape and got.dtype == np.complex128
    err = np.maximum(np.abs(got.real - want.real), np.abs(got.imag - want.imag))
    assert (err / term_scale(R, wu, k, a_ek)).max() < ulps * np.finfo(float).eps


def random_tables(rng, N, n_qp, n_d):
    R = rng.uniform(0.05, 3.0, size=(N * n_qp, N * n_qp))
    wu = rng.uniform(-1.0, 1.0, size=(n_d, N, n_qp))
    return R, wu


@pytest.mark.parametrize("a_ek", [None, 0.04, 0.5], ids=["plain", "ek-thin", "ek-thick"])
@pytest.mark.parametrize(
    "N, n_qp, n_d, n_k",
    # work items are strips of pairs whose length depends on n_k * n_d^2:
    # partial last strips, short strips and one pair per item all occur
    [(1, 1, 1, 1), (3, 2, 3, 5), (4, 8, 2, 4), (2, 7, 8, 9), (5, 3, 1, 3), (7, 2, 2, 1),
     (5, 3, 3, 100), (4, 2, 3, 300)],
)
def test_against_numpy_einsum(rng, N, n_qp, n_d, n_k, a_ek):
    R, wu = random_tables(rng, N, n_qp, n_d)
    k = rng.uniform(0.0, 6.0, size=n_k)
    got = swept(R, wu, k, a_ek)
    assert got.shape == (n_k, n_d, n_d, N, N)
    assert_close_to_reference(got, R, wu, k, a_ek)


@pytest.mark.parametrize("a_ek", [None, 0.3], ids=["plain", "ek"])
def test_zero_wavenumber_gives_exact_zeros(rng, a_ek):
    R, wu = random_tables(rng, 3, 4, 3)
    got = swept(R, wu, [0.0, 2.0, 0.0, -0.0, 1.0], a_ek)
    for kk in (0, 2, 3):
        assert np.all(got[kk] == 0)
    assert np.all(got[1] != 0)


@pytest.mark.parametrize("a_ek", [None, 0.3], ids=["plain", "ek"])
@pytest.mark.parametrize("n_qp", [3, 8])
def test_each_wavenumber_independent_of_the_others(rng, a_ek, n_qp):
    # Full blocks of four wavenumbers and the last partial block are laid out
    # differently; both must give the same bits for the same wavenumber.
    R, wu = random_tables(rng, 3, n_qp, 2)
    k = rng.uniform(0.1, 9.0, size=7)
    together = swept(R, wu, k, a_ek)
    for kk in range(len(k)):
        np.testing.assert_array_equal(swept(R, wu, k[kk : kk + 1], a_ek)[0], together[kk])
    np.testing.assert_array_equal(swept(R, wu, k[4:6], a_ek), together[4:6])


def test_ek_with_zero_radius_is_plain(rng):
    R, wu = random_tables(rng, 3, 5, 3)
    k = [0.5, 1.5, 7.0]
    # 1/(4 pi R) is rounded once as (1/(4 pi))/R and once as 1/((4 pi) R).
    diff = np.abs(swept(R, wu, k, 0.0) - swept(R, wu, k))
    assert (diff / term_scale(R, wu, k, None)).max() < 4 * np.finfo(float).eps


@pytest.mark.parametrize("a_ek", [None, 0.001], ids=["plain", "ek"])
def test_small_argument_against_mpmath(a_ek):
    # kR near 1e-7: cos(kR) - 1 formed naively keeps about two digits there.
    mp.mp.dps = 40
    N, n_qp, n_d = 2, 3, 2
    t, w = gauss01(n_qp)
    R, wu = edge_rule_tables(N, 0.02, 0.001, t, w)
    k = np.array([1e-5, 3e-6])
    got = swept(R, wu, k, a_ek)
    K = np.empty((len(k),) + R.shape, complex)
    for kk, kv in enumerate(k):
        for idx, Rv in np.ndenumerate(R):
            x = mp.mpf(kv) * mp.mpf(Rv)
            val = mp.expm1(-1j * x)
            if a_ek is not None:
                T1 = mp.mpf(a_ek) ** 4 / (4 * mp.mpf(Rv) ** 4)
                T2 = mp.mpf(a_ek) ** 2 / (2 * mp.mpf(Rv) ** 2)
                fac = 1 + T1 * (3 - x**2 + 3j * x) - T2 * (1 + 1j * x)
                val = mp.exp(-1j * x) * fac - (1 - T2 + 3 * T1)
            K[(kk,) + idx] = complex(val / (4 * mp.pi * mp.mpf(Rv)))
    assert np.abs(k[:, None, None] * R[None]).max() < 2e-6
    want = np.einsum("piq,kiqjr,Pjr->kpPij", wu, K.reshape(2, N, n_qp, N, n_qp), wu)
    # Positive weights and one-signed kernel parts: no cancellation in the sums.
    np.testing.assert_allclose(got.real, want.real, rtol=1e-14, atol=0)
    np.testing.assert_allclose(got.imag, want.imag, rtol=1e-14, atol=0)


@pytest.mark.parametrize("a_ek", [None, 0.1], ids=["plain", "ek"])
def test_largest_rule_and_degree_accepted(rng, a_ek):
    assert acc.BSPLINE_SAME_EDGE_MAX_N_QP == 8
    R, wu = random_tables(rng, 2, 8, 8)
    k = [0.7, 3.0]
    assert_close_to_reference(swept(R, wu, k, a_ek), R, wu, k, a_ek)


def _shapes(N, n_qp, n_d, extra_col=0):
    return np.ones((N * n_qp, N * n_qp + extra_col)), np.ones((n_d, N, n_qp))


@pytest.mark.parametrize("a_ek", [None, 0.1], ids=["plain", "ek"])
@pytest.mark.parametrize(
    "R, wu, k, exc, message",
    [
        (np.ones(4), np.ones((1, 2, 2)), [1.0], ValueError,
         "array has incorrect number of dimensions: 1; expected 2"),
        (np.ones((4, 4, 1)), np.ones((9, 2, 2, 1)), np.ones((1, 1)), ValueError,
         "array has incorrect number of dimensions: 3; expected 2"),
        (np.ones((4, 4)), np.ones((1, 2, 2, 1)), np.ones((1, 1)), ValueError,
         "array has incorrect number of dimensions: 4; expected 3"),
        (np.ones((4, 4)), np.ones((1, 2, 2)), np.ones((1, 1)), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        # one column too many: the R message even with n_d and n_qp both too large
        (*_shapes(1, 9, 9, extra_col=1), [1.0], RuntimeError, R_MESSAGE),
        (np.ones((9, 8)), np.ones((1, 1, 9)), [1.0], RuntimeError, R_MESSAGE),
        (np.ones((8, 9)), np.ones((1, 1, 8)), [1.0], RuntimeError, R_MESSAGE),
        (*_shapes(1, 9, 9), [1.0], RuntimeError, N_D_MESSAGE),
        (*_shapes(2, 9, 8), [1.0], RuntimeError, N_QP_MESSAGE),
    ],
    ids=["R-rank", "R-rank-first", "wu-rank", "k-rank", "R-cols", "R-rows", "R-cols-only",
         "n_d-before-n_qp", "n_qp"],
)
def test_errors_in_check_order(a_ek, R, wu, k, exc, message):
    with pytest.raises(exc) as info:
        swept(R, wu, k, a_ek)
    assert str(info.value) == message


@pytest.mark.parametrize("a_ek", [None, 0.1], ids=["plain", "ek"])
def test_empty_inputs(a_ek):
    # empty rule: zeros of the full shape
    got = swept(np.zeros((0, 0)), np.ones((3, 4, 0)), [1.0, 2.0], a_ek)
    assert got.shape == (2, 3, 3, 4, 4) and np.all(got == 0)
    # no wavenumbers
    got = swept(np.ones((6, 6)), np.ones((2, 3, 2)), np.zeros(0), a_ek)
    assert got.shape == (0, 2, 2, 3, 3)
    # no segments
    got = swept(np.zeros((0, 0)), np.ones((2, 0, 5)), [1.0], a_ek)
    assert got.shape == (1, 2, 2, 0, 0)
    # no powers
    got = swept(np.ones((6, 6)), np.ones((0, 3, 2)), [1.0], a_ek)
    assert got.shape == (1, 0, 0, 3, 3)


def test_lists_and_keywords(rng):
    R, wu = random_tables(rng, 2, 2, 2)
    wu = wu.astype(np.float32)  # forcecast: float32 and int arrays convert exactly
    a = acc.seg_seg_reg_moments_bspline_swept(R=R.tolist(), wu_pow=wu.tolist(), k_array=[1.0])
    b = acc.seg_seg_reg_moments_bspline_swept_ek(R=np.asfortranarray(R), wu_pow=wu,
                                                 k_array=np.array([1], np.int64), a_ek=0.0)
    assert (np.abs(a - b) / term_scale(R, wu, [1.0], None)).max() < 4 * np.finfo(float).eps
    doc = acc.seg_seg_reg_moments_bspline_swept.__doc__.splitlines()
    assert "Streaming swept reg-moment kernel for the B-spline Galerkin MoM." in doc
    doc = acc.seg_seg_reg_moments_bspline_swept_ek.__doc__.splitlines()
    assert "Extended-thin-wire-kernel twin of seg_seg_reg_moments_bspline_swept." in doc


def test_registration_order():
    names = [n for n in vars(acc) if not n.startswith("__")]
    assert names[3] == "seg_seg_reg_moments_bspline_swept"
    assert names[4] == "seg_seg_reg_moments_bspline_swept_ek"
    mine = [n for n in names if n.startswith("seg_seg_reg") or n.startswith("seg_seg_static")]
    assert mine == ["seg_seg_reg_moments_bspline_swept", "seg_seg_reg_moments_bspline_swept_ek",
                    "seg_seg_static_moments_bspline_uniform",
                    "seg_seg_static_moments_bspline_uniform_ek"]
    if hasattr(acc, "seg_seg_full_moments_bspline_swept_ek"):
        assert names.index("seg_seg_full_moments_bspline_swept_ek") < names.index(
            "seg_seg_static_moments_bspline_uniform")


def _full_by_numpy(N, h, a, k, n_qp):
    t, w = gauss01(n_qp)
    R, wu = edge_rule_tables(N, h, a, t, w)
    G = np.exp(-1j * k * R) / (4.0 * np.pi * R)
    return np.einsum("piq,iqjr,Pjr->pPij", wu, G.reshape(N, n_qp, N, n_qp), wu)


def _full_by_offedge_entry(N, h, a, k, n_qp):
    seg_l, seg_r = straight_wire(N, length=N * h, direction=(0.3, -0.2, 0.9))
    t, w = gauss01(n_qp)
    return acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, a * a, k, 2, t, w)


HAVE_OFFEDGE = hasattr(acc, "seg_seg_full_moments_bspline")


@pytest.mark.parametrize(
    "full_moments",
    [_full_by_numpy,
     pytest.param(_full_by_offedge_entry, marks=pytest.mark.skipif(
         not HAVE_OFFEDGE, reason="needs the off-edge full moments (seg_seg_full_moments_bspline)"))],
    ids=["numpy", "offedge-entry"],
)
@pytest.mark.parametrize("k", [0.9, 4.0])
def test_static_plus_remainder_is_full_moments_off_edge(k, full_moments):
    # Segments two or more apart on one straight edge: a 24-point rule
    # integrates exp(-jkR)/(4 pi R) there to rounding, so the split into the
    # static moments and the remainder (8-point rule) must reproduce it.
    N, h, a, n_qp = 6, 0.25, 0.004, 8
    t, w = gauss01(n_qp)
    R, wu = edge_rule_tables(N, h, a, t, w)
    rem = acc.seg_seg_reg_moments_bspline_swept(R, wu, [k])[0]
    stat = acc.seg_seg_static_moments_bspline_uniform(h, a, N, 2)
    full = full_moments(N, h, a, k, 24)
    i, j = np.triu_indices(N, 2)
    i, j = np.concatenate([i, j]), np.concatenate([j, i])
    np.testing.assert_allclose(stat[:, :, i, j] + rem[:, :, i, j], full[:, :, i, j], rtol=1e-12,
                               atol=0)
