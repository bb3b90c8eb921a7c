"""Below/below and transmitted six integrands and their batch fills."""

import ctypes
import json
from pathlib import Path

import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc
from cpp_probe import build, ptr
from reference.six_lossy import six_below, six_transmitted

K_P = 1.0
K_M = 2.0 - 0.5j
FIXTURE = Path(__file__).parent / "fixtures" / "six_fills.json"


@pytest.fixture(scope="module")
def bv568_probe(tmp_path_factory):
    return build("bv568_probe", tmp_path_factory.mktemp("bv568_probe"))


def below_pointwise(probe, lam, rho, h, k_p, k_m):
    lam = np.ascontiguousarray(np.atleast_1d(lam), np.complex128)
    c = np.array([rho, h, complex(k_p).real, complex(k_p).imag, complex(k_m).real,
                  complex(k_m).imag])
    out = np.zeros((lam.size, 6), np.complex128)
    probe.probe_six_below(ptr(c), ptr(lam), ctypes.c_int64(lam.size), ptr(out))
    return out


def mp_rows(f, lams):
    with mp.workdps(30):
        return np.array([[complex(v) for v in f(mp.mpc(l.real, l.imag))] for l in lams])


LAMS = [0.0, 1e-8, K_P, 0.5 + 0.2j, 1.3 + 0.4j, 2.0 - 0.0j, 2.1 + 0.05j, 3.0, 7.5 + 1e-3j]


# ---------------------------------------------------------------------------
# Integrands pointwise
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("swap", [False, True])
@pytest.mark.parametrize("rho", [0.0, 0.7])
def test_transmitted_integrand_against_mpmath(rho, swap):
    z, zp = (0.3, -0.4) if not swap else (-0.4, 0.3)
    lam = np.array(LAMS, complex)
    got = acc.transmitted_integrand_six(lam, rho, z, zp, K_P, K_M, swap)
    km = mp.mpc(K_M.real, K_M.imag)
    ref = mp_rows(lambda l: six_transmitted(l, rho, z, zp, K_P, km, swap), lam)
    scale = np.maximum(np.abs(ref).max(axis=1, keepdims=True), 1e-300)
    assert (np.abs(got - ref) <= 1e-14 * scale + 1e-300).all(), np.abs(got - ref) / scale


@pytest.mark.parametrize("rho", [0.0, 0.7])
@pytest.mark.parametrize("k_m", [K_M, 1.5 - 0.01j, 3.0 + 0j])
def test_below_integrand_against_mpmath(bv568_probe, rho, k_m):
    lam = np.array([l for l in LAMS if l != k_m], complex)
    got = below_pointwise(bv568_probe, lam, rho, 0.8, K_P, k_m)
    km = mp.mpc(k_m.real, k_m.imag)
    ref = mp_rows(lambda l: six_below(l, rho, 0.8, K_P, km), lam)
    scale = np.maximum(np.abs(ref).max(axis=1, keepdims=True), 1e-300)
    # the two reference differences 2/d - R cancel near lam = 0
    assert (np.abs(got - ref) <= 1e-13 * scale + 1e-300).all(), np.abs(got - ref) / scale


def test_lambda_zero_gives_zeros(bv568_probe):
    for swap in (False, True):
        row = acc.transmitted_integrand_six(np.array([0j]), 0.7, 0.3, -0.4, K_P, K_M, swap)
        assert (row == 0).all()
    assert (below_pointwise(bv568_probe, 0j, 0.7, 0.8, K_P, K_M) == 0).all()
    # with k_p = 0 the TM denominator vanishes at lam = 0
    row = acc.transmitted_integrand_six(np.array([0j]), 0.7, 0.3, -0.4, 0.0, K_M)
    assert np.isnan(row[0, :5]).all()


def test_rho_zero_identities(bv568_probe):
    lam = np.array([0.3, 1.7 + 0.2j, 4.0], complex)
    for swap in (False, True):
        t = acc.transmitted_integrand_six(lam, 0.0, 0.3, -0.4, K_P, K_M, swap)
        assert (t[:, 0] == 0).all() and (t[:, 4] == 0).all()
        np.testing.assert_allclose(t[:, 2], t[:, 3], rtol=1e-15)
    b = below_pointwise(bv568_probe, lam, 0.0, 0.8, K_P, K_M)
    assert (b[:, 2] == 0).all()
    np.testing.assert_allclose(b[:, 0], b[:, 3], rtol=1e-15)


def test_transmitted_at_lambda_k_p():
    plain = acc.transmitted_integrand_six(np.array([K_P + 0j]), 0.7, 0.3, -0.4, K_P, K_M)
    swapped = acc.transmitted_integrand_six(np.array([K_P + 0j]), 0.7, -0.4, 0.3, K_P, K_M, True)
    assert np.isfinite(plain).all() and np.isfinite(swapped).all()
    assert plain[0, 0] == 0 and swapped[0, 4] == 0


def test_transmitted_reciprocity_and_signs():
    lam = np.array([0.2, 1.1 + 0.3j, 2.5, 6.0 + 0.01j], complex)
    plain = acc.transmitted_integrand_six(lam, 0.9, 0.3, -0.4, K_P, K_M, False)
    swapped = acc.transmitted_integrand_six(lam, 0.9, -0.4, 0.3, K_P, K_M, True)
    np.testing.assert_allclose(swapped[:, [1, 2, 3, 5]], plain[:, [1, 2, 3, 5]], rtol=1e-14)
    np.testing.assert_allclose(swapped[:, 0], plain[:, 4], rtol=1e-14)
    np.testing.assert_allclose(swapped[:, 4], plain[:, 0], rtol=1e-14)
    # plain: the sign of zp does nothing, the sign of z does
    assert (acc.transmitted_integrand_six(lam, 0.9, 0.3, 0.4, K_P, K_M) == plain).all()
    assert not np.allclose(acc.transmitted_integrand_six(lam, 0.9, -0.3, -0.4, K_P, K_M), plain)
    # swapped: neither sign does
    for z, zp in [(0.4, 0.3), (-0.4, -0.3), (0.4, -0.3)]:
        assert (acc.transmitted_integrand_six(lam, 0.9, z, zp, K_P, K_M, True) == swapped).all()
    # columns 0 and 4 are distinct: column 4 = column 0 * (-g_m/g_p)
    gp = np.sqrt(1j * (lam + K_P)) * np.sqrt(-1j * (lam - K_P))
    gm = np.sqrt(1j * (lam + K_M)) * np.sqrt(-1j * (lam - K_M))
    np.testing.assert_allclose(plain[:, 4], plain[:, 0] * (-gm / gp), rtol=1e-13)


def test_equal_media_below_integrand_vanishes(bv568_probe):
    lam = np.array([0.3, 0.9 + 0.2j, 1.5, 4.0], complex)
    got = below_pointwise(bv568_probe, lam, 0.7, 0.5, 1.0, 1.0)
    # each column is lam-powers times a difference that cancels to rounding
    assert np.abs(got).max() < 1e-14 * np.abs(lam).max() ** 3


def test_below_is_same_side_six_with_media_exchanged(bv568_probe, somm_probe):
    """The Sommerfeld unit's same-side six integrand (Bessel form) with the
    own medium k_m and the other medium k_p agrees in columns 0, 1, 3, 4, 5
    and is the negative in column 2 (its k2 is real, so k_m is lossless)."""
    k_m = 2.3
    lam = np.array([0.4, 1.6 + 0.3j, 2.0, 3.1, 5.0 + 0.2j], complex)
    ours = below_pointwise(bv568_probe, lam, 0.6, 0.9, K_P, k_m)
    for i, l in enumerate(lam):
        c = np.array([0.6, 0.9, K_P, 0.0, k_m, 1.0])
        lm = np.array([l])
        out = np.zeros(6, complex)
        somm_probe.probe_integrand_six(ptr(c), ptr(lm), ptr(out))
        theirs = out * np.array([1, 1, -1, 1, 1, 1])
        np.testing.assert_allclose(ours[i], theirs, rtol=1e-13, atol=1e-15 * np.abs(out).max())


def test_transmitted_integrand_arguments():
    empty = acc.transmitted_integrand_six(np.zeros(0), 0.7, 0.3, -0.4, K_P, K_M)
    assert empty.shape == (0, 6) and empty.dtype == np.complex128
    real = acc.transmitted_integrand_six(np.array([0.5, 2.0]), 0.7, 0.3, -0.4, K_P, K_M)
    cplx = acc.transmitted_integrand_six(np.array([0.5, 2.0], complex), 0.7, 0.3, -0.4, K_P, K_M)
    assert (real == cplx).all()
    kw = acc.transmitted_integrand_six(lam=[0.5, 2.0], rho=0.7, z=0.3, zp=-0.4, k_p=K_P, k_m=K_M,
                                       swap=False)
    assert (kw == cplx).all()
    for bad in (np.zeros((2, 2), complex), np.complex128(1.0)):
        with pytest.raises(RuntimeError) as info:
            acc.transmitted_integrand_six(bad, 0.7, 0.3, -0.4, K_P, K_M)
        assert str(info.value) == "lam must be 1-D"
    with pytest.raises(TypeError):
        acc.transmitted_integrand_six(np.zeros(2), 0.7, 0.3, -0.4, 1 + 1j, K_M)


# ---------------------------------------------------------------------------
# Batch fills
# ---------------------------------------------------------------------------

GX, GW = np.polynomial.legendre.leggauss(16)
GXC, GWC = np.polynomial.legendre.leggauss(8)


def below(rho, h, k_p=K_P, k_m=K_M, rtol=1e-10, depth=10, detour=0.5, selfconv=False,
          max_panels=300, gx=GX, gw=GW, gxc=GXC, gwc=GWC, rtol_coarse=1e-7, depth_coarse=6):
    return acc.below_six_integrals_batch(k_p, k_m, np.asarray(rho, float), np.asarray(h, float),
                                         rtol, depth, detour, gx, gw, selfconv, rtol_coarse,
                                         depth_coarse, detour, gxc, gwc, max_panels)


def transmitted(rho, z, zp, swap=False, k_p=K_P, k_m=K_M, rtol=1e-10, depth=10, detour=0.5,
                selfconv=False, max_panels=300, gx=GX, gw=GW, gxc=GXC, gwc=GWC,
                rtol_coarse=1e-7, depth_coarse=6):
    return acc.transmitted_six_integrals_batch(k_p, k_m, np.asarray(rho, float),
                                               np.asarray(z, float), np.asarray(zp, float), swap,
                                               rtol, depth, detour, gx, gw, selfconv, rtol_coarse,
                                               depth_coarse, detour, gxc, gwc, max_panels)


def sommerfeld_derivatives(k, rho, H):
    """G = e^{-jkR}/R, R = sqrt(rho^2 + H^2), and its derivatives by mpmath.diff."""
    with mp.workdps(30):
        G = lambda r, h: mp.exp(-1j * k * mp.sqrt(r * r + h * h)) / mp.sqrt(r * r + h * h)
        d = lambda nr, nh: complex(mp.diff(G, (rho, H), (nr, nh)))
        return d(0, 0), d(1, 0), d(0, 2), d(1, 1)


@pytest.mark.parametrize("rho, z, zp, swap", [(0.6, 0.3, -0.4, False), (1.4, 0.2, -0.9, False),
                                              (0.6, -0.4, 0.3, True)])
def test_transmitted_equal_media_closed_forms(rho, z, zp, swap):
    """k_m = k_p = k: TM = lam E/(k^2 gamma), TE = lam E/gamma with
    E = e^{-gamma H}, H = |z| + |zp|, so every column is a derivative of the
    Sommerfeld identity G = int J0 e^{-gamma H} lam/gamma = e^{-jkR}/R:
    col 5 = G, col 1 = (G_HH + k^2 G)/k^2, col 3 = G_rho/(k^2 rho),
    col 2 = -(G_rho/rho + G_HH + k^2 G)/k^2, col 0 = -col 4 = G_rhoH/k^2
    (swap exchanges columns 0 and 4)."""
    k = 1.3
    vals, tail, head, conv, accel, sc = transmitted([rho], [z], [zp], swap, k_p=k, k_m=k + 0j)
    assert conv.all()
    G, Gr, Ghh, Grh = sommerfeld_derivatives(k, rho, abs(z) + abs(zp))
    k2 = k * k
    c0 = Grh / k2
    ref = np.array([c0, (Ghh + k2 * G) / k2, -(Gr / rho + Ghh + k2 * G) / k2, Gr / (k2 * rho),
                    -c0, G])
    if swap:
        ref[[0, 4]] = ref[[4, 0]]
    # measured about 1e-11 of the largest column at rtol 1e-10
    np.testing.assert_allclose(vals[0], ref, rtol=0, atol=1e-10 * np.abs(ref).max())


@pytest.mark.parametrize("rho, h", [(0.6, 0.5), (2.0, 0.2), (0.0, 1.0)])
def test_below_equal_media_vanishes(rho, h):
    k = 1.3
    vals, *_ = below([rho], [h], k_p=k, k_m=k + 0j)
    # the integrands cancel to rounding: measured about 1e-18 against 1/R
    assert np.abs(vals).max() < 1e-15 / np.hypot(rho, h)


def fixture():
    return json.loads(FIXTURE.read_text())


# measured: a few 1e-11 at rtol 1e-10 and about 1e-13 at rtol 1e-12
LOSSY_TOL = [(1e-10, 2e-10), (1e-12, 1e-12)]


@pytest.mark.parametrize("rtol, tol", LOSSY_TOL)
@pytest.mark.parametrize("i", range(3))
def test_below_lossy_against_two_path_reference(i, rtol, tol):
    case = fixture()["below"][i]
    ref = np.array([complex(*v) for v in case["values"]])
    vals, tail, head, conv, accel, sc = below([case["rho"]], [case["h"]], rtol=rtol, depth=14)
    assert conv[0] and not accel[0]
    np.testing.assert_allclose(vals[0], ref, rtol=0, atol=tol * np.abs(ref).max())


@pytest.mark.parametrize("rtol, tol", LOSSY_TOL)
@pytest.mark.parametrize("i", range(3))
def test_transmitted_lossy_against_two_path_reference(i, rtol, tol):
    case = fixture()["transmitted"][i]
    ref = np.array([complex(*v) for v in case["values"]])
    vals, tail, head, conv, accel, sc = transmitted([case["rho"]], [case["z"]], [case["zp"]],
                                                    case["swap"], rtol=rtol, depth=14)
    assert conv[0] and not accel[0]
    np.testing.assert_allclose(vals[0], ref, rtol=0, atol=tol * np.abs(ref).max())


NODES_RHO = np.array([0.0, 0.3, 0.8, 1.5, 2.5, 4.0, 0.05])
NODES_H = np.array([0.5, 0.2, 1.0, 0.4, 0.8, 0.3, 2.0])
NODES_Z = np.array([0.1, 0.3, 0.0, 0.5, 0.2, 0.4, 1.0])
NODES_ZP = -np.array([0.4, 0.1, 0.6, 0.3, 0.5, 0.2, 0.7])


def run_fill(kind, **kw):
    if kind == "below":
        return below(NODES_RHO, NODES_H, **kw)
    return transmitted(NODES_RHO, NODES_Z, NODES_ZP, **kw)


@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_result_layout(kind):
    vals, tail, head, conv, accel, sc = run_fill(kind)
    n = NODES_RHO.size
    assert vals.shape == (n, 6) and vals.dtype == np.complex128 and vals.flags.c_contiguous
    assert tail.dtype == np.int32 and head.dtype == np.int32
    assert conv.dtype == np.bool_ and accel.dtype == np.bool_ and sc.dtype == np.float64
    assert all(a.shape == (n,) for a in (tail, head, conv, accel, sc))
    assert (head == 15).all() and (tail > 0).all() and conv.all() and not accel.any()
    assert (sc == -1.0).all()


@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_selfconv_leaves_the_fine_run_alone(kind):
    plain = run_fill(kind)
    sc_run = run_fill(kind, selfconv=True)
    for a, b in zip(plain[:5], sc_run[:5]):
        assert a.tobytes() == b.tobytes()
    sc = sc_run[5]
    assert (sc >= 0).all() and (sc < 1e-5).all()
    # a coarser machine shows a larger spread
    rough = run_fill(kind, selfconv=True, rtol_coarse=1e-3, depth_coarse=1,
                     gxc=GXC[:1] * 0, gwc=np.array([2.0]))
    assert (rough[5] > sc).all()


@pytest.mark.parametrize("max_panels, conv, accel", [(0, False, False), (3, False, False),
                                                     (8, False, True), (50, False, True)])
@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_health_across_budgets(kind, max_panels, conv, accel):
    # a long, slowly decaying tail (tiny decay length) never goes quiet
    if kind == "below":
        out = below([1.0], [0.001], max_panels=max_panels, rtol=1e-12)
    else:
        out = transmitted([1.0], [0.0005], [-0.0005], max_panels=max_panels, rtol=1e-12)
    vals, tail, head, c, a, sc = out
    assert (tail[0], head[0], c[0], a[0]) == (max_panels, 15, conv, accel)
    assert np.isfinite(vals).all()


@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_nan_node_is_not_converged(kind):
    rho = np.array([0.5, np.nan, 0.8])
    if kind == "below":
        out = below(rho, [0.5, 0.5, 0.5], selfconv=True)
    else:
        out = transmitted(rho, [0.2] * 3, [-0.3] * 3, selfconv=True)
    vals, tail, head, conv, accel, sc = out
    assert np.isnan(vals[1]).all()
    assert not conv[1] and np.isnan(sc[1])
    assert conv[[0, 2]].all() and (sc[[0, 2]] >= 0).all()


@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_permutation_permutes_rows(kind):
    perm = np.array([3, 6, 0, 5, 1, 4, 2])
    base = run_fill(kind, selfconv=True)
    if kind == "below":
        got = below(NODES_RHO[perm], NODES_H[perm], selfconv=True)
    else:
        got = transmitted(NODES_RHO[perm], NODES_Z[perm], NODES_ZP[perm], selfconv=True)
    for a, b in zip(base, got):
        assert a[perm].tobytes() == b.tobytes()


@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_empty_batch(kind):
    gx0 = np.zeros(0)
    out = below([], []) if kind == "below" else transmitted([], [], [])
    assert out[0].shape == (0, 6) and all(a.shape == (0,) for a in out[1:])
    with pytest.raises(RuntimeError, match="^empty Gauss rule$"):
        below([], [], gxc=gx0, gwc=gx0) if kind == "below" else transmitted([], [], [], gxc=gx0,
                                                                             gwc=gx0)


def test_transmitted_swap_and_decay_length():
    # flipping the signs of z and zp in the swapped form changes nothing at all
    a = transmitted([0.7], [-0.4], [0.3], swap=True, selfconv=True)
    b = transmitted([0.7], [0.4], [-0.3], swap=True, selfconv=True)
    for x, y in zip(a, b):
        assert x.tobytes() == y.tobytes()
    # z = zp = 0: a decay length of zero still integrates (panels of max(10 a, 1))
    vals, tail, head, conv, accel, sc = transmitted([0.7], [0.0], [0.0], max_panels=40)
    assert tail[0] == 40 and accel[0]


BELOW_ERRORS = [
    (dict(rho=np.zeros((2, 2)), h=np.zeros(5)), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    (dict(rho=np.zeros(3), h=np.zeros((1, 3))), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    (dict(rho=np.zeros(3), h=np.zeros(2), gx=np.zeros(0)), ValueError,
     "rho and h must have the same length"),
    (dict(rho=np.zeros(2), h=np.zeros(2), gx=np.zeros((2, 2)), gxc=np.zeros(0)), RuntimeError,
     "gx / gw must be 1-D"),
    (dict(rho=np.zeros(2), h=np.zeros(2), gx=np.zeros(3), gw=np.zeros(4)), RuntimeError,
     "gx and gw must have the same length"),
    (dict(rho=np.zeros(2), h=np.zeros(2), gx=np.zeros(0), gw=np.zeros(0)), RuntimeError,
     "empty Gauss rule"),
    (dict(rho=np.zeros(2), h=np.zeros(2), gxc=np.zeros(0), gwc=np.zeros(0)), RuntimeError,
     "empty Gauss rule"),
    (dict(rho=np.zeros(2), h=np.zeros(2), gxc=np.zeros(2), gwc=np.zeros(3)), RuntimeError,
     "gx and gw must have the same length"),
    (dict(rho=np.zeros(2), h=np.zeros(2), gxc=np.zeros(()), gwc=np.zeros(3)), RuntimeError,
     "gx / gw must be 1-D"),
]


@pytest.mark.parametrize("selfconv", [False, True])
@pytest.mark.parametrize("kw, exc, msg", BELOW_ERRORS)
def test_below_refusals(kw, exc, msg, selfconv):
    kw = dict(kw)
    rho, h = kw.pop("rho"), kw.pop("h")
    with pytest.raises(exc) as info:
        below(rho, h, selfconv=selfconv, **kw)
    assert str(info.value) == msg


TRANS_ERRORS = [
    (dict(rho=np.zeros((2, 2)), z=np.zeros(5), zp=np.zeros(1)), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    (dict(rho=np.zeros(3), z=np.zeros(3), zp=np.zeros((3, 1))), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    (dict(rho=np.zeros(3), z=np.zeros(2), zp=np.zeros(3)), ValueError,
     "rho, z and zp must have the same length"),
    (dict(rho=np.zeros(3), z=np.zeros(3), zp=np.zeros(4), gx=np.zeros(0)), ValueError,
     "rho, z and zp must have the same length"),
    (dict(rho=np.zeros(2), z=np.zeros(2), zp=np.zeros(2), gw=np.zeros(3)), RuntimeError,
     "gx and gw must have the same length"),
    (dict(rho=np.zeros(2), z=np.zeros(2), zp=np.zeros(2), gwc=np.zeros(0)), RuntimeError,
     "gx and gw must have the same length"),
]


@pytest.mark.parametrize("selfconv", [False, True])
@pytest.mark.parametrize("kw, exc, msg", TRANS_ERRORS)
def test_transmitted_refusals(kw, exc, msg, selfconv):
    kw = dict(kw)
    rho, z, zp = kw.pop("rho"), kw.pop("z"), kw.pop("zp")
    with pytest.raises(exc) as info:
        transmitted(rho, z, zp, selfconv=selfconv, **kw)
    assert str(info.value) == msg


BELOW_ARGS = ["k_p", "k_m", "rho", "h", "rtol_fine", "depth", "detour", "gx", "gw", "selfconv",
              "rtol_coarse", "depth_coarse", "detour_coarse", "gxc", "gwc", "max_panels"]
TRANS_ARGS = ["k_p", "k_m", "rho", "z", "zp", "swap", "rtol_fine", "depth", "detour", "gx", "gw",
              "selfconv", "rtol_coarse", "depth_coarse", "detour_coarse", "gxc", "gwc",
              "max_panels"]


def test_keywords_and_no_defaults():
    bkw = dict(k_p=K_P, k_m=K_M, rho=NODES_RHO[:3], h=NODES_H[:3], rtol_fine=1e-8, depth=8,
               detour=0.5, gx=GX, gw=GW, selfconv=True, rtol_coarse=1e-6, depth_coarse=6,
               detour_coarse=0.5, gxc=GXC, gwc=GWC, max_panels=100)
    assert list(bkw) == BELOW_ARGS
    a = acc.below_six_integrals_batch(**bkw)
    b = acc.below_six_integrals_batch(*bkw.values())
    assert all(x.tobytes() == y.tobytes() for x, y in zip(a, b))
    tkw = dict(k_p=K_P, k_m=K_M, rho=NODES_RHO[:3], z=NODES_Z[:3], zp=NODES_ZP[:3], swap=False,
               rtol_fine=1e-8, depth=8, detour=0.5, gx=GX, gw=GW, selfconv=True,
               rtol_coarse=1e-6, depth_coarse=6, detour_coarse=0.5, gxc=GXC, gwc=GWC,
               max_panels=100)
    assert list(tkw) == TRANS_ARGS
    a = acc.transmitted_six_integrals_batch(**tkw)
    b = acc.transmitted_six_integrals_batch(*tkw.values())
    assert all(x.tobytes() == y.tobytes() for x, y in zip(a, b))
    for fn, kw in ((acc.below_six_integrals_batch, bkw), (acc.transmitted_six_integrals_batch, tkw)):
        for name in kw:
            with pytest.raises(TypeError):
                fn(**{k: v for k, v in kw.items() if k != name})


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
rng = np.random.default_rng(8)
n = 48
rho, h = rng.uniform(0, 3, n), rng.uniform(0.05, 1.5, n)
z, zp = rng.uniform(0, 1, n), -rng.uniform(0, 1, n)
gx, gw = np.polynomial.legendre.leggauss(12)
gxc, gwc = np.polynomial.legendre.leggauss(6)
out = acc.below_six_integrals_batch(1.0, 2 - 0.5j, rho, h, 1e-9, 8, 0.5, gx, gw, True, 1e-6, 5,
                                    0.5, gxc, gwc, 200)
out += acc.transmitted_six_integrals_batch(1.0, 2 - 0.5j, rho, z, zp, False, 1e-9, 8, 0.5, gx,
                                           gw, True, 1e-6, 5, 0.5, gxc, gwc, 200)
m = hashlib.sha256()
for a in out:
    m.update(a.tobytes())
print(m.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    from reference.threads import outputs_by_thread_count

    script = THREAD_SCRIPT.format(tests=str(Path(__file__).parent))
    outs = outputs_by_thread_count(script, [1, 3, 16])
    assert outs[0] == outs[1] == outs[2]


def test_flags_and_rows_in_order():
    names = list(vars(acc))
    for flag in ("contour_engine_568", "below_fills_568", "transmitted_fills_568"):
        assert getattr(acc, flag) is True
    flags = [names.index(f) for f in ("contour_engine_568", "below_fills_568",
                                      "transmitted_fills_568")]
    assert flags == sorted(flags)
    rows = [names.index(r) for r in ("contour_engine_synth6", "below_six_integrals_batch",
                                     "transmitted_integrand_six",
                                     "transmitted_six_integrals_batch")]
    assert rows == sorted(rows)
    assert max(flags) < min(rows)
    for name, args in (("below_six_integrals_batch", BELOW_ARGS),
                       ("transmitted_six_integrals_batch", TRANS_ARGS)):
        import re
        sig = getattr(acc, name).__doc__.splitlines()[0]
        assert re.findall(r"(\w+): ", sig) == args


@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_non_finite_coarse_run_gives_nan_spread(kind):
    """A coarse run that produced NaN measured nothing: its spread is NaN, not
    the 0.0 that dropping every NaN ratio from the maximum would report. The
    fine values and health are untouched."""
    gwc = GWC.copy()
    gwc[3] = np.nan
    plain = run_fill(kind)
    bad = run_fill(kind, selfconv=True, gwc=gwc)
    for a, b in zip(plain[:5], bad[:5]):
        assert a.tobytes() == b.tobytes()
    assert np.isnan(bad[5]).all()


@pytest.mark.parametrize("kind", ["below", "transmitted"])
def test_negative_depth_acts_as_zero(kind):
    a = run_fill(kind, depth=-3, depth_coarse=-7, selfconv=True)
    b = run_fill(kind, depth=0, depth_coarse=0, selfconv=True)
    for x, y in zip(a, b):
        assert x.tobytes() == y.tobytes()
