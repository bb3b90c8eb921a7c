"""Galerkin far fill of the three-term basis: fields, CSR reduction, EK delta, fold."""

import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.integrate import IntegrationWarning
from scipy.optimize import brentq

from conftest import CancelWord
from reference.sinusoidal import composite_gauss, fields

ETA = 376.730313668
ENTRIES = ("sinusoidal_galerkin_far_fill", "sinusoidal_galerkin_far_fill_ek")
EM_DASH_MSG = "out must be (const, sin, cos) \u2014 three (nnz, N) complex arrays"
STARTS_MSG = "starts must begin at 0 and be non-decreasing (CSR row index)"


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def random_fill(rng, M=5, nq=3, N=6, n_gl=8, a=2e-3, spread=2.0, k=3.0, bands=None):
    x, w = np.polynomial.legendre.leggauss(n_gl) if n_gl else (np.zeros(0), np.zeros(0))
    if bands is None:
        bands = rng.integers(1, 4, M)
    starts = np.concatenate([[0], np.cumsum(bands)]).astype(np.int64)
    nnz = int(starts[-1])
    return dict(
        obs_centers=rng.uniform(-spread, spread, (M * nq, 3)),
        obs_tangents=unit(rng.normal(size=(M * nq, 3))),
        obs_radius=np.full(M * nq, a),
        src_centers=rng.uniform(-spread, spread, (N, 3)),
        src_tangents=unit(rng.normal(size=(N, 3))),
        src_hh=rng.uniform(0.05, 0.25, N), k=k, eta=ETA, gl_t=x, gl_w=w,
        w_entry=rng.normal(size=(nnz, nq)) + 1j * rng.normal(size=(nnz, nq)),
        starts=starts)


def ek_args(fill, rng=None, src_a=0.01, g_obs=None, g_src=None, rule=(4, 8)):
    M, N = len(fill["starts"]) - 1, len(fill["src_hh"])
    gx, gw = composite_gauss(*rule)
    return dict(src_a=np.full(N, src_a),
                group_obs=np.zeros(M, np.int64) if g_obs is None else np.asarray(g_obs, np.int64),
                group_src=np.zeros(N, np.int64) if g_src is None else np.asarray(g_src, np.int64),
                ek_gx=gx, ek_gw=gw)


def csr_matrix(fill):
    """The (nnz, M*nq) test-weight matrix of the bands."""
    starts, W = fill["starts"], fill["w_entry"]
    nq = W.shape[1]
    rows, cols, vals = [], [], []
    for m in range(len(starts) - 1):
        for e in range(starts[m], starts[m + 1]):
            rows += [e] * nq
            cols += list(m * nq + np.arange(nq))
            vals += list(W[e])
    return sp.csr_matrix((vals, (rows, cols)), shape=(W.shape[0], (len(starts) - 1) * nq))


def tensor_columns(acc, fill, ek=None, n_gl=None):
    """Field tensor at the test points (constant radius), cos column turned into cos - 1."""
    args = dict(obs_centers=fill["obs_centers"], obs_tangents=fill["obs_tangents"],
                src_centers=fill["src_centers"], src_tangents=fill["src_tangents"],
                seg_h=2 * fill["src_hh"], a=fill["obs_radius"][0], k=fill["k"], eta=ETA,
                gl_t=fill["gl_t"], gl_w=fill["gl_w"])
    if ek is None:
        T = acc.sinusoidal_field_tensor(**args)
    else:
        N = len(fill["src_hh"])
        T = acc.sinusoidal_field_tensor_ek(**args, src_a=ek, ind1=np.zeros(N, np.int8),
                                           ind2=np.zeros(N, np.int8))
    return [T[0], T[1], T[2] - T[0]]


def assert_close(got, ref, rtol):
    scale = np.abs(ref).max()
    assert scale > 0
    np.testing.assert_array_less(np.abs(got - ref), rtol * scale)


# ---------------------------------------------------------------- fields


def point_fill(points, tangent, H, k, n_gl=8, a=1e-3):
    """One z-directed source of half length H; one test segment with a point per row of
    `points`, each weighted alone by its own CSR row."""
    nq = len(points)
    x, w = np.polynomial.legendre.leggauss(n_gl)
    return dict(obs_centers=np.asarray(points, float), obs_tangents=unit(np.tile(tangent, (nq, 1))),
                obs_radius=np.full(nq, a), src_centers=np.zeros((1, 3)),
                src_tangents=np.array([[0.0, 0.0, 1.0]]), src_hh=np.array([H]), k=k, eta=ETA,
                gl_t=x, gl_w=w, w_entry=np.eye(nq, dtype=complex), starts=np.array([0, nq]))


# (H, k, points as (rho, z) in units of H, tolerance of the sine column): several
# segment lengths away at kH = 1.5, and the small-kH far regime kH = 1e-4 at 1000 H,
# where cos kz' - 1 ~ 1e-9. The sine column is the difference of its two end terms,
# which at kH = 1e-4 and 1000 H agree to ~10 digits: it keeps ~7 there.
QUAD_CASES = [
    (0.3, 5.0, [(3.0, 0.5), (0.0, 6.0), (4.0, -5.0)], 2e-12),
    (0.2, 5e-4, [(1000.0, 30.0), (0.0, 1000.0), (700.0, -700.0)], 1e-6),
    (0.25, 0.4, [(2.0, 1.0), (5.0, 0.0)], 2e-12),
]


@pytest.mark.parametrize("H,k,points,sin_tol", QUAD_CASES)
def test_fields_against_quadrature(acc, H, k, points, sin_tol):
    pts = np.array([[r * H, 0.0, z * H] for r, z in points])
    tm = unit([0.6, 0.0, 0.8])
    got = acc.sinusoidal_galerkin_far_fill(**point_fill(pts, tm, H, k))
    for i, (r, z) in enumerate(points):
        rho, zz = np.hypot(r * H, 1e-3), z * H
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", IntegrationWarning)
            E = [fields(t, zz, rho, H, k, ETA) for t in ("const", "sin", "cosm1")]
        for X, (Ez, Er) in enumerate(E):
            rpf = tm[0] * r * H / rho  # radial direction +x, regularised distance
            ref = tm[2] * Ez + rpf * Er
            scale = abs(tm[2] * Ez) + abs(rpf * Er)
            tol = sin_tol if X == 1 else 2e-12
            assert abs(got[X][i, 0] - ref) <= tol * scale, (X, i, got[X][i, 0], ref)


def test_third_column_is_not_a_difference_of_large_numbers(acc):
    """kH = 1e-4 at 1000 H: the cos(kz') - 1 field is ~1e-8 of the constant one and still
    agrees with the quadrature reference, where (cos column) - (const column) of the
    field tensor keeps only a few digits."""
    H, k = 0.2, 5e-4
    pts = np.array([[1000 * H, 0.0, 30 * H]])
    fill = point_fill(pts, [0.0, 0.0, 1.0], H, k)
    got = acc.sinusoidal_galerkin_far_fill(**fill)[2][0, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", IntegrationWarning)
        ref = fields("cosm1", 30 * H, np.hypot(1000 * H, 1e-3), H, k, ETA)[0]
    naive = tensor_columns(acc, fill)[2][0, 0]
    assert abs(got - ref) <= 1e-12 * abs(ref)
    assert abs(naive - ref) > 1e-9 * abs(ref)  # what the subtraction would have given


def test_matches_the_field_tensor_through_a_csr_product(acc, rng):
    fill = random_fill(rng, M=6, nq=4, N=7, n_gl=16)
    got = acc.sinusoidal_galerkin_far_fill(**fill)
    W = csr_matrix(fill)
    for X, col in enumerate(tensor_columns(acc, fill)):
        assert got[X].shape == (fill["w_entry"].shape[0], 7) and got[X].dtype == np.complex128
        assert_close(got[X], W @ col, 1e-11)


def test_cosine_plus_constant_is_the_cosine_field(acc, rng):
    fill = random_fill(rng, M=3, nq=2, N=4, n_gl=16)
    got = acc.sinusoidal_galerkin_far_fill(**fill)
    Tcos = acc.sinusoidal_field_tensor(
        obs_centers=fill["obs_centers"], obs_tangents=fill["obs_tangents"],
        src_centers=fill["src_centers"], src_tangents=fill["src_tangents"],
        seg_h=2 * fill["src_hh"], a=2e-3, k=fill["k"], eta=ETA, gl_t=fill["gl_t"],
        gl_w=fill["gl_w"])[2]
    assert_close(got[0] + got[2], csr_matrix(fill) @ Tcos, 1e-11)


# ---------------------------------------------------------------- branch switches


def sigma(z, rho, H):
    dz1, dz2 = z + H, z - H
    r1, r2 = np.hypot(dz1, rho), np.hypot(dz2, rho)
    if dz1 * dz2 < 0:
        return (dz1 * r2 - dz2 * r1) / rho**2
    return 2 * H * (dz1 + dz2) / (dz1 * r2 + dz2 * r1)


def psi(z, rho, H, k):
    return 0.5 * k * (np.hypot(z + H, rho) - np.hypot(z - H, rho))


H_B, K_B = 0.3, 2.0
# (label, geometry(p) -> (z, rho, k), threshold p)
SWITCHES = [
    ("kH = 0.1", lambda p: (0.7, 0.4, p / H_B), 0.1),
    ("|sigma| = 1 alongside", lambda p: (0.1, p, K_B), brentq(lambda r: sigma(0.1, r, H_B) - 1, 0.05, 5)),
    ("|sigma| = 1 beyond the end", lambda p: (p, 0.2, K_B), brentq(lambda z: sigma(z, 0.2, H_B) - 1, 0.31, 5)),
    ("level with end 2", lambda p: (p, 0.35, K_B), H_B),
    ("level with end 1", lambda p: (p, 0.35, K_B), -H_B),
    ("kH - psi = 0.1", lambda p: (p, 0.25, K_B),
     brentq(lambda z: K_B * H_B - psi(z, 0.25, H_B, K_B) - 0.1, 0.0, 3.0)),
    ("kH + psi = 0.1", lambda p: (p, 0.25, K_B),
     brentq(lambda z: K_B * H_B + psi(z, 0.25, H_B, K_B) - 0.1, -3.0, 0.0)),
]


@pytest.mark.parametrize("label,geom,p0", SWITCHES, ids=[s[0] for s in SWITCHES])
def test_continuity_across_branch_switches(acc, label, geom, p0):
    """The values extrapolated to the threshold from either side agree to 1e-13."""
    d = 1e-9 * max(abs(p0), 1e-3)
    vals = []
    for p in (p0 - 2 * d, p0 - d, p0 + d, p0 + 2 * d):
        z, rho, k = geom(p)
        fill = point_fill(np.array([[rho, 0.0, z]]), [0.6, 0.0, 0.8], H_B, k)
        vals.append(np.array([c[0, 0] for c in acc.sinusoidal_galerkin_far_fill(**fill)]))
    left = 2 * vals[1] - vals[0]
    right = 2 * vals[2] - vals[3]
    assert np.all(np.abs(right - left) <= 1e-13 * np.abs(left)), (label, left, right)


# ---------------------------------------------------------------- EK delta


def test_ek_delta_against_quadrature(acc):
    H, k, a_src = 0.3, 3.0, 0.02
    pts = [(0.05, 0.1), (0.2, 0.45), (0.5, -0.2)]  # (rho, z)
    tm = unit([0.6, 0.0, 0.8])
    fill = point_fill(np.array([[r, 0.0, z] for r, z in pts]), tm, H, k, n_gl=16)
    plain = acc.sinusoidal_galerkin_far_fill(**fill)
    ek = acc.sinusoidal_galerkin_far_fill_ek(**fill, **ek_args(fill, src_a=a_src, rule=(8, 16)))
    for i, (r, z) in enumerate(pts):
        rho = np.hypot(r, 1e-3)  # the test points' radius regularises
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", IntegrationWarning)
            D = [fields(t, z, rho, H, k, ETA, ("delta", a_src)) for t in ("const", "sin", "cosm1")]
        for X, (dz, dr) in enumerate(D):
            ref = tm[2] * dz + tm[0] * r / rho * dr
            scale = abs(tm[2] * dz) + abs(tm[0] * r / rho * dr)
            assert abs((ek[X][i, 0] - plain[X][i, 0]) - ref) <= 1e-10 * scale, (X, i)


def test_ek_delta_matches_the_extended_tensor(acc, rng):
    """(_ek - plain) of the fill against (field_tensor_ek - field_tensor) on an eligible
    pair outside the conductor, to the accuracy of the delta's rule."""
    fill = random_fill(rng, M=4, nq=3, N=5, n_gl=24, spread=1.0, a=1e-3)
    a_src = 0.01
    N = 5
    plain = acc.sinusoidal_galerkin_far_fill(**fill)
    ek = acc.sinusoidal_galerkin_far_fill_ek(**fill, **ek_args(fill, src_a=a_src, rule=(8, 16)))
    T0, T1 = tensor_columns(acc, fill), tensor_columns(acc, fill, ek=np.full(N, a_src))
    W = csr_matrix(fill)
    for X in range(3):
        assert_close(ek[X] - plain[X], W @ (T1[X] - T0[X]), 1e-9)


@pytest.mark.parametrize("g_obs,g_src,on", [(-1, -1, False), (3, 3, True), (3, 4, False), (0, -1, False)])
def test_ek_eligibility(acc, rng, g_obs, g_src, on):
    fill = random_fill(rng, M=3, nq=2, N=4)
    plain = acc.sinusoidal_galerkin_far_fill(**fill)
    ek = acc.sinusoidal_galerkin_far_fill_ek(
        **fill, **ek_args(fill, src_a=0.05, g_obs=[g_obs] * 3, g_src=[g_src] * 4))
    for X in range(3):
        if on:
            assert np.all(ek[X] != plain[X])
        else:
            np.testing.assert_array_equal(ek[X], plain[X])


def test_ek_mixed_labels_select_pairs(acc, rng):
    fill = random_fill(rng, M=3, nq=2, N=4, bands=[1, 1, 1])
    plain = acc.sinusoidal_galerkin_far_fill(**fill)
    ek = acc.sinusoidal_galerkin_far_fill_ek(**fill, **ek_args(fill, src_a=0.05, g_obs=[0, 1, -1],
                                                               g_src=[1, 0, 0, -1]))
    on = np.array([[0, 1, 1, 0], [1, 0, 0, 0], [0, 0, 0, 0]], bool)
    for X in range(3):
        assert np.all(ek[X][on] != plain[X][on])
        np.testing.assert_array_equal(ek[X][~on], plain[X][~on])


def test_ek_zero_radius_is_the_plain_fill(acc, rng):
    fill = random_fill(rng)
    plain = acc.sinusoidal_galerkin_far_fill(**fill)
    ek = acc.sinusoidal_galerkin_far_fill_ek(**fill, **ek_args(fill, src_a=0.0))
    for X in range(3):
        np.testing.assert_array_equal(ek[X], plain[X])


# ---------------------------------------------------------------- fold destination


def call(acc, name, fill, rng=None, **kw):
    extra = ek_args(fill, src_a=0.03) if name.endswith("_ek") else {}
    return getattr(acc, name)(**fill, **extra, **kw)


def zeros_out(fill):
    shape = (fill["w_entry"].shape[0], len(fill["src_hh"]))
    return [np.zeros(shape, complex) for _ in range(3)]


@pytest.mark.parametrize("name", ENTRIES)
def test_fold_into_zeros_with_unit_scale_is_the_plain_result(acc, rng, name):
    fill = random_fill(rng)
    ref = call(acc, name, fill)
    out = zeros_out(fill)
    got = call(acc, name, fill, out=out, scale=1.0)
    assert all(g is o for g, o in zip(got, out))
    for X in range(3):
        np.testing.assert_array_equal(out[X], ref[X])


@pytest.mark.parametrize("scale", [-1.0, 2 - 3j, 0.0, 0.5j])
@pytest.mark.parametrize("name", ENTRIES)
def test_fold_scales(acc, rng, name, scale):
    fill = random_fill(rng)
    ref = call(acc, name, fill)
    start = [rng.normal(size=r.shape) + 1j * rng.normal(size=r.shape) for r in ref]
    out = [s.copy() for s in start]
    got = call(acc, name, fill, out=tuple(out), scale=scale)
    assert all(g is o for g, o in zip(got, out))
    for X in range(3):
        np.testing.assert_allclose(out[X], start[X] + scale * ref[X], rtol=1e-15, atol=1e-15 * np.abs(ref[X]).max())
        if scale == 0:
            np.testing.assert_array_equal(out[X], start[X])


def test_scale_is_ignored_without_out(acc, rng):
    fill = random_fill(rng)
    a = acc.sinusoidal_galerkin_far_fill(**fill)
    b = acc.sinusoidal_galerkin_far_fill(**fill, scale=2 + 1j)
    for X in range(3):
        np.testing.assert_array_equal(a[X], b[X])


def test_fold_into_one_stacked_array(acc, rng):
    fill = random_fill(rng)
    ref = acc.sinusoidal_galerkin_far_fill(**fill)
    stack = np.ones((3,) + ref[0].shape, complex)
    got = acc.sinusoidal_galerkin_far_fill(**fill, out=stack, scale=-1.0)
    for X in range(3):
        assert np.shares_memory(got[X], stack[X])
        np.testing.assert_array_equal(stack[X], 1.0 - ref[X])


def test_repeated_folds_accumulate_blocks(acc, rng):
    """Free space plus a subtracted image into one accumulator."""
    fill = random_fill(rng)
    image = dict(fill, src_centers=fill["src_centers"] * [1, 1, -1],
                 src_tangents=fill["src_tangents"] * [1, 1, -1])
    out = zeros_out(fill)
    acc.sinusoidal_galerkin_far_fill(**fill, out=out)
    acc.sinusoidal_galerkin_far_fill(**image, out=out, scale=-1.0)
    a, b = acc.sinusoidal_galerkin_far_fill(**fill), acc.sinusoidal_galerkin_far_fill(**image)
    for X in range(3):
        np.testing.assert_array_equal(out[X], a[X] - b[X])


# ---------------------------------------------------------------- edge sizes


@pytest.mark.parametrize("name", ENTRIES)
def test_empty_bands_and_sizes(acc, rng, name):
    fill = random_fill(rng, M=4, bands=[2, 0, 0, 3])
    got = call(acc, name, fill)
    ref = call(acc, name, dict(fill, w_entry=fill["w_entry"]))
    assert got[0].shape == (5, 6)
    for X in range(3):
        np.testing.assert_array_equal(got[X], ref[X])
    # no entries at all, M = 0, N = 0
    z = random_fill(rng, M=3, bands=[0, 0, 0])
    assert [c.shape for c in call(acc, name, z)] == [(0, 6)] * 3
    m0 = random_fill(rng, M=0)
    assert [c.shape for c in call(acc, name, m0)] == [(0, 6)] * 3
    n0 = random_fill(rng, N=0)
    assert [c.shape for c in call(acc, name, n0)] == [(n0["w_entry"].shape[0], 0)] * 3


@pytest.mark.parametrize("name", ENTRIES)
def test_no_test_points_gives_zero_rows(acc, rng, name):
    fill = random_fill(rng, M=3, nq=0)
    for c in call(acc, name, fill):
        assert c.shape == (fill["w_entry"].shape[0], 6) and np.all(c == 0)
    start = [rng.normal(size=(fill["w_entry"].shape[0], 6)) + 0j for _ in range(3)]
    out = [s.copy() for s in start]
    call(acc, name, fill, out=out, scale=3.0)
    for X in range(3):
        np.testing.assert_array_equal(out[X], start[X])


def test_empty_source_rule_keeps_the_static_parts(acc, rng):
    fill = random_fill(rng, n_gl=0)
    got = acc.sinusoidal_galerkin_far_fill(**fill)
    W = csr_matrix(fill)
    T = tensor_columns(acc, fill)
    # the constant term with no rule is the exact 1/R integral in both kernels
    assert_close(got[0], W @ T[0], 1e-12)
    assert_close(got[1], W @ T[1], 1e-12)
    assert np.all(np.isfinite(got[2]))


# ---------------------------------------------------------------- cancellation


@pytest.mark.parametrize("name", ENTRIES)
def test_raised_cancel_word_aborts_and_leaves_out_unchanged(acc, rng, name):
    fill = random_fill(rng)
    w = CancelWord(1)
    start = [rng.normal(size=(fill["w_entry"].shape[0], 6)) + 0j for _ in range(3)]
    out = [s.copy() for s in start]
    with pytest.raises(acc.AcceleratorAborted, match="accelerator solve aborted"):
        call(acc, name, fill, cancel_flag=w.address, out=out)
    for X in range(3):
        np.testing.assert_array_equal(out[X], start[X])
    m0 = random_fill(rng, M=0)
    call(acc, name, m0, cancel_flag=w.address)  # no test segment, no poll
    w.clear()
    ref = call(acc, name, fill)
    for a, b in zip(call(acc, name, fill, cancel_flag=w.address), ref):
        np.testing.assert_array_equal(a, b)


def test_cancel_during_the_call_leaves_whole_bands_in_out(acc, rng):
    """A word raised while the fill runs: every band of out is folded wholly or not at
    all (whichever way the race goes, and also when the call finished first)."""
    import threading
    import time

    fill = random_fill(rng, M=300, nq=4, N=200, bands=rng.integers(1, 4, 300))
    ref = acc.sinusoidal_galerkin_far_fill(**fill)
    start = [np.full(r.shape, 1.0 + 2.0j) for r in ref]
    out = [s.copy() for s in start]
    word = CancelWord()
    timer = threading.Thread(target=lambda: (time.sleep(0.005), word.raise_()))
    timer.start()
    try:
        acc.sinusoidal_galerkin_far_fill(**fill, cancel_flag=word.address, out=out, scale=-1.0)
        aborted = False
    except acc.AcceleratorAborted:
        aborted = True
    timer.join()
    starts = fill["starts"]
    done = 0
    for m in range(len(starts) - 1):
        rows = slice(starts[m], starts[m + 1])
        whole = all(np.array_equal(out[X][rows], start[X][rows] - ref[X][rows]) for X in range(3))
        untouched = all(np.array_equal(out[X][rows], start[X][rows]) for X in range(3))
        assert whole or untouched, m
        done += whole
    if not aborted:
        assert done == len(starts) - 1


# ---------------------------------------------------------------- errors in check order


def plain_error_rows(fill):
    nnz, N = fill["w_entry"].shape[0], len(fill["src_hh"])
    good = zeros_out(fill)
    ro = np.zeros((nnz, N), complex)
    ro.flags.writeable = False
    return [
        ("0-d src_centers", dict(src_centers=np.float64(1.0), out=5), IndexError, "invalid axis: 0 (ndim = 0)"),
        ("0-d w_entry", dict(w_entry=np.complex128(1.0), out=5), IndexError, "invalid axis: 0 (ndim = 0)"),
        ("out not a sequence", dict(out=5, gl_w=np.zeros(2)), TypeError,
         "Object of type 'int' is not an instance of 'sequence'"),
        ("out of length 2", dict(out=good[:2], gl_w=np.zeros(2)), RuntimeError, EM_DASH_MSG),
        ("out[sin] float64", dict(out=[good[0], good[1].real, good[2]], obs_radius=np.zeros((1, 1))),
         RuntimeError, "out[sin] must be a complex128 array"),
        ("out[const] list", dict(out=[good[0].tolist(), good[1], good[2]]), RuntimeError,
         "out[const] must be a complex128 array"),
        ("out[cos] shape", dict(out=[good[0], good[1], np.zeros((nnz, N + 1), complex)]), RuntimeError,
         "out[cos] must have shape (nnz, N)"),
        ("out[sin] Fortran", dict(out=[good[0], np.asfortranarray(np.zeros((nnz, N), complex)), good[2]]),
         RuntimeError, "out[sin] must be C-contiguous and writeable"),
        ("out[sin] read-only", dict(out=[good[0], ro, good[2]]), RuntimeError,
         "out[sin] must be C-contiguous and writeable"),
        ("obs_radius 2-D", dict(obs_radius=np.zeros((3, 1)), gl_w=np.zeros(2)), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        ("starts 2-D", dict(starts=np.zeros((6, 1), np.int64), src_tangents=np.zeros((6, 4))), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        ("tangent width", dict(src_tangents=np.zeros((6, 4)), src_hh=np.zeros(2)), RuntimeError,
         "center/tangent arrays must have shape (N, 3)"),
        ("src_hh short", dict(src_hh=np.zeros(5), gl_w=np.zeros(2)), RuntimeError,
         "src arrays must all have matching N"),
        ("gl mismatch", dict(gl_w=np.zeros(2), obs_radius=np.zeros(1)), RuntimeError,
         "gl_t and gl_w must have matching length"),
        ("starts empty", dict(starts=np.zeros(0, np.int64), obs_radius=np.zeros(1)), RuntimeError,
         "starts must have length n_test_segments + 1"),
        ("obs rows", dict(obs_radius=np.zeros(1), starts=np.array([0, 1], np.int64)), RuntimeError,
         "obs_centers/obs_tangents/obs_radius must have M*nq rows"),
        ("starts tail", dict(starts=fill["starts"] - np.r_[0, 0, 0, 0, 0, 1]), RuntimeError,
         "starts[-1] must equal w_entry's row count"),
        ("starts head", dict(starts=np.maximum(fill["starts"], 1)), RuntimeError, STARTS_MSG),
        ("starts decreasing", dict(starts=np.r_[0, 5, 2, 6, 6, nnz].astype(np.int64)), RuntimeError, STARTS_MSG),
        ("starts past nnz", dict(starts=np.r_[0, 2, nnz + 7, 3, 5, nnz].astype(np.int64)), RuntimeError, STARTS_MSG),
    ]


def ek_error_rows(fill):
    M, N = len(fill["starts"]) - 1, len(fill["src_hh"])
    return [
        ("src_a 2-D", dict(src_a=np.zeros((N, 1)), out=5), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        ("ek_gw 2-D", dict(ek_gw=np.zeros((32, 1)), src_a=np.zeros(1)), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        ("0-d src_centers", dict(src_centers=np.float64(1.0)), IndexError, "invalid axis: 0 (ndim = 0)"),
        ("src_a short", dict(src_a=np.zeros(N - 1), out=5), RuntimeError,
         "src_a must have one radius per source segment"),
        ("0-d starts", dict(starts=np.int64(0)), IndexError, "invalid axis: 0 (ndim = 0)"),
        ("group_obs long", dict(group_obs=np.zeros(M + 1, np.int64), out=5), RuntimeError,
         "group_obs must have one label per test segment (len(starts) - 1)"),
        ("empty starts", dict(starts=np.zeros(0, np.int64)), RuntimeError,
         "group_obs must have one label per test segment (len(starts) - 1)"),
        ("group_src short", dict(group_src=np.zeros(2, np.int64), ek_gw=np.zeros(3)), RuntimeError,
         "group_src must have one label per source segment"),
        ("ek rule mismatch", dict(ek_gw=np.zeros(3), out=5), RuntimeError, "ek_gx and ek_gw must have matching length"),
        ("ek rule empty", dict(ek_gx=np.zeros(0), ek_gw=np.zeros(0)), RuntimeError,
         "ek_gx and ek_gw must have matching length"),
        ("then the fold", dict(out=5), TypeError, "Object of type 'int' is not an instance of 'sequence'"),
    ]


@pytest.mark.parametrize("name", ENTRIES)
def test_errors_in_check_order(acc, rng, name):
    fill = random_fill(rng, M=5, nq=3, N=6, bands=[1, 2, 1, 2, 1])
    rows = plain_error_rows(fill)
    if name.endswith("_ek"):
        # an empty or resized starts meets the EK entry's own group_obs check first
        rows = ek_error_rows(fill) + [r for r in rows[1:] if r[0] not in ("starts empty", "obs rows")]
    for label, change, exc, msg in rows:
        kw = dict(fill)
        if name.endswith("_ek"):
            kw.update(ek_args(fill))
        kw.update(change)
        with pytest.raises(exc) as info:
            getattr(acc, name)(**kw)
        assert str(info.value) == msg, label


@pytest.mark.parametrize("name", ENTRIES)
def test_refusals_leave_out_untouched(acc, rng, name):
    fill = random_fill(rng, M=5, nq=3, N=6, bands=[1, 2, 1, 2, 1])
    nnz = fill["w_entry"].shape[0]
    start = [rng.normal(size=(nnz, 6)) + 1j for _ in range(3)]
    for change in (dict(gl_w=np.zeros(2)), dict(starts=np.r_[0, 5, 2, 6, 6, nnz].astype(np.int64)),
                   dict(starts=np.r_[1, 2, 3, 4, 5, nnz].astype(np.int64)),
                   dict(obs_radius=np.zeros(2))):
        out = [s.copy() for s in start]
        kw = dict(fill, out=out, **change)
        if name.endswith("_ek"):
            kw.update(ek_args(fill))
        with pytest.raises(RuntimeError):
            getattr(acc, name)(**kw)
        for X in range(3):
            np.testing.assert_array_equal(out[X], start[X])


# ---------------------------------------------------------------- threads

THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
from test_sinusoidal_far_fill import random_fill, ek_args
h = hashlib.sha256()
fill = random_fill(np.random.default_rng(4), M=41, nq=3, N=19, n_gl=7)
for X in acc.sinusoidal_galerkin_far_fill(**fill):
    h.update(X.tobytes())
ek = ek_args(fill, src_a=0.02, g_obs=np.arange(41) % 3 - 1, g_src=np.arange(19) % 2)
for X in acc.sinusoidal_galerkin_far_fill_ek(**fill, **ek, out=[np.ones((fill["w_entry"].shape[0], 19), complex) for _ in range(3)], scale=2 - 1j):
    h.update(X.tobytes())
print(h.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    from reference.threads import outputs_by_thread_count

    digests = outputs_by_thread_count(THREAD_SCRIPT.format(tests=str(Path(__file__).parent)), (1, 16))
    assert len(digests[0]) == 64 and digests[0] == digests[1]
