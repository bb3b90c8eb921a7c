"""B-spline impedance assembly: dense, weighted, complex-permittivity and swept Z."""

import numpy as np
import pytest

from reference.assembly import impedance

EPS = np.finfo(float).eps
# Kernel and reference add up to (D+1)^4 = 81 products per term in different
# orders; 256 eps of the absolute-value sum bounds both roundings.
TOL = 256 * EPS

OMEGA, EPS0, MU0 = 2 * np.pi * 3e8, 8.854e-12, 4e-7 * np.pi


def random_basis(rng, n_seg, D, n_basis, repeat=True):
    """B-spline-like tables: pieces on consecutive segments, random coefficients.

    With repeat, every third basis has two pieces on one segment.
    """
    start = rng.integers(0, n_seg - D, n_basis)
    supp = start[:, None] + np.arange(D + 1)[None, :]
    if repeat:
        supp[::3, 1] = supp[::3, 0]
    supp = rng.permuted(supp, axis=1)  # pieces need not be ordered
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    return supp.astype(np.int64), polys


def random_J(rng, D, n_i, n_j, lead=()):
    shape = tuple(lead) + (D + 1, D + 1, n_i, n_j)
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def unit_tangents(rng, n):
    t = rng.normal(size=(n, 3))
    return t / np.linalg.norm(t, axis=1)[:, None]


def assert_close(Z, ref, scale, tol=TOL):
    err = np.abs(Z - ref)
    assert np.all(err <= tol * scale + 1e-300), float(np.max(err / (scale + 1e-300)))


@pytest.fixture(params=[1, 2], ids=["D1", "D2"])
def problem(request, rng):
    D = request.param
    n_i, n_j = 13, 11  # rectangular J: indices stay below both extents
    supp, polys = random_basis(rng, min(n_i, n_j), D, 17)
    J = random_J(rng, D, n_i, n_j)
    td = rng.uniform(-1, 1, size=(n_i, n_j))
    wA = rng.normal(size=(n_i, n_j)) + 1j * rng.normal(size=(n_i, n_j))
    wPhi = rng.normal(size=(n_i, n_j)) + 1j * rng.normal(size=(n_i, n_j))
    return dict(D=D, J=J, supp=supp, polys=polys, td=td, wA=wA, wPhi=wPhi)


EPS_C = EPS0 * (4.0 - 0.7j)


@pytest.mark.parametrize("entry, weighted, eps", [
    ("assemble_Z_bspline", False, EPS0),
    ("assemble_Z_bspline_cplx_eps", False, EPS_C),
    ("assemble_Z_bspline_weighted", True, EPS0),
    ("assemble_Z_bspline_weighted_cplx_eps", True, EPS_C),
])
def test_dense_matches_reference(acc, problem, entry, weighted, eps):
    p = problem
    tables = (p["wA"], p["wPhi"]) if weighted else (p["td"],)
    Z = getattr(acc, entry)(p["J"], p["supp"], p["polys"], *tables, OMEGA, eps, MU0, p["D"])
    assert Z.dtype == np.complex128 and Z.shape == (17, 17) and Z.flags.c_contiguous
    wA, wPhi = (p["wA"], p["wPhi"]) if weighted else (p["td"], np.ones_like(p["td"]))
    ref, scale = impedance(p["J"], p["supp"], p["polys"], wA, wPhi, OMEGA, eps, MU0)
    assert_close(Z, ref, scale)


def test_swept_matches_reference(acc, rng):
    D, n_k, n_i, n_j = 2, 3, 9, 12
    supp, polys = random_basis(rng, 9, D, 10)
    J = random_J(rng, D, n_i, n_j, lead=(n_k,))
    tr, tc = unit_tangents(rng, n_i + 2), unit_tangents(rng, n_j)  # longer tables pass
    omegas = np.array([1e9, 2e9, 3.5e9])
    Z = acc.assemble_Z_bspline_swept(J, supp, polys, tr, tc, omegas, EPS0, MU0, D)
    assert Z.shape == (n_k, 10, 10)
    td = tr[:n_i] @ tc.T
    for k in range(n_k):
        ref, scale = impedance(J[k], supp, polys, td, np.ones_like(td), omegas[k], EPS0, MU0)
        assert_close(Z[k], ref, scale)


def test_degree_one_uses_only_the_unit_derivative_term(acc, rng):
    # D = 1: polys u^0 only gives no charge term; u^1 only gives charge 1*1*J[0,0].
    n = 5
    supp = np.array([[0, 1], [2, 3], [4, 4]], np.int64)
    J = random_J(rng, 1, n, n)
    td = np.ones((n, n))
    zeros = np.zeros((3, 2, 2))
    only_const = zeros.copy(); only_const[:, :, 0] = 1.0
    only_lin = zeros.copy(); only_lin[:, :, 1] = 1.0
    Zc = acc.assemble_Z_bspline(J, supp, only_const, td, 1.0, 1.0, 0.0, 1)
    assert np.all(Zc == 0)  # mu = 0 removes the A term
    Zl = acc.assemble_Z_bspline(J, supp, only_lin, td, 1.0, 1.0, 0.0, 1)
    want = np.array([[sum(J[0, 0, s, t] for s in supp[m] for t in supp[n]) for n in range(3)]
                     for m in range(3)]) * -1j
    np.testing.assert_allclose(Zl, want, rtol=8 * EPS)


# ---------------------------------------------------------------- identities

def _dense(acc, p, **kw):
    args = dict(J=p["J"], support_seg=p["supp"], polys=p["polys"], td_all=p["td"],
                omega=OMEGA, eps=EPS0, mu=MU0, max_d=p["D"])
    args.update(kw)
    return acc.assemble_Z_bspline(**args)


def identity_unit_weights(acc, p):
    Z = _dense(acc, p)
    W = acc.assemble_Z_bspline_weighted(p["J"], p["supp"], p["polys"], p["td"].astype(complex),
                                        np.ones_like(p["wA"]), OMEGA, EPS0, MU0, p["D"])
    np.testing.assert_array_equal(W, Z)  # a real weight times the sums is exact


def identity_real_cplx_eps(acc, p):
    Z = _dense(acc, p)
    C = acc.assemble_Z_bspline_cplx_eps(p["J"], p["supp"], p["polys"], p["td"], OMEGA,
                                        complex(EPS0, 0.0), MU0, p["D"])
    # c from complex division may differ from -j/(omega eps) in the last bit
    np.testing.assert_allclose(C, Z, rtol=0, atol=4 * EPS * np.max(np.abs(Z)))
    W = acc.assemble_Z_bspline_weighted(p["J"], p["supp"], p["polys"], p["wA"], p["wPhi"],
                                        OMEGA, EPS0, MU0, p["D"])
    WC = acc.assemble_Z_bspline_weighted_cplx_eps(p["J"], p["supp"], p["polys"], p["wA"],
                                                  p["wPhi"], OMEGA, complex(EPS0, 0.0), MU0,
                                                  p["D"])
    np.testing.assert_allclose(WC, W, rtol=0, atol=4 * EPS * np.max(np.abs(W)))


def identity_linear_in_J(acc, p):
    rng = np.random.default_rng(7)
    J2 = random_J(rng, p["D"], *p["J"].shape[2:])
    alpha = 0.3 - 1.7j
    lhs = _dense(acc, p, J=p["J"] + alpha * J2)
    rhs = _dense(acc, p) + alpha * _dense(acc, p, J=J2)
    _, s1 = impedance(p["J"], p["supp"], p["polys"], p["td"], np.ones_like(p["td"]), OMEGA,
                      EPS0, MU0)
    _, s2 = impedance(J2, p["supp"], p["polys"], p["td"], np.ones_like(p["td"]), OMEGA, EPS0,
                      MU0)
    assert_close(lhs, rhs, s1 + abs(alpha) * s2, 4 * TOL)


def identity_reciprocity(acc, p):
    n = min(p["J"].shape[2:])
    J = p["J"][:, :, :n, :n]
    J = 0.5 * (J + J.transpose(1, 0, 3, 2))  # J[p, q, s, t] = J[q, p, t, s]
    td = p["td"][:n, :n]
    td = 0.5 * (td + td.T)
    Z = _dense(acc, p, J=J, td_all=td)
    _, scale = impedance(J, p["supp"], p["polys"], td, np.ones_like(td), OMEGA, EPS0, MU0)
    assert_close(Z, Z.T, scale)


def identity_swept_slices(acc, p):
    rng = np.random.default_rng(11)
    n_i, n_j = p["J"].shape[2:]
    tr, tc = unit_tangents(rng, n_i), unit_tangents(rng, n_j)
    Jk = np.stack([p["J"], 2.0 * p["J"][::-1, ::-1]])
    omegas = np.array([OMEGA, 0.5 * OMEGA])
    S = acc.assemble_Z_bspline_swept(Jk, p["supp"], p["polys"], tr, tc, omegas, EPS0, MU0,
                                     p["D"])
    td = (tr[:, None, 1] * tc[None, :, 1] + tr[:, None, 0] * tc[None, :, 0]) \
        + tr[:, None, 2] * tc[None, :, 2]
    for k in range(2):
        Zk = acc.assemble_Z_bspline(Jk[k], p["supp"], p["polys"], td, omegas[k], EPS0, MU0,
                                    p["D"])
        np.testing.assert_array_equal(S[k], Zk)  # same sums, same dot order


@pytest.mark.parametrize("identity", [identity_unit_weights, identity_real_cplx_eps,
                                      identity_linear_in_J, identity_reciprocity,
                                      identity_swept_slices])
def test_identity(acc, problem, identity):
    identity(acc, problem)


def test_zero_coefficient_basis_gives_zero_row_and_column(acc, problem):
    p = problem
    polys = p["polys"].copy()
    polys[4] = 0.0
    Z = _dense(acc, p, polys=polys)
    assert np.all(Z[4] == 0) and np.all(Z[:, 4] == 0)


@pytest.mark.parametrize("D", [1, 2])
def test_empty_basis(acc, D):
    J = np.zeros((D + 1, D + 1, 3, 3), complex)
    supp = np.zeros((0, D + 1), np.int64)
    polys = np.zeros((0, D + 1, D + 1))
    Z = acc.assemble_Z_bspline(J, supp, polys, np.zeros((3, 3)), 1.0, 1.0, 1.0, D)
    assert Z.shape == (0, 0) and Z.dtype == np.complex128
    S = acc.assemble_Z_bspline_swept(J[None], supp, polys, np.zeros((3, 3)), np.zeros((3, 3)),
                                     [1.0], 1.0, 1.0, D)
    assert S.shape == (1, 0, 0)


def test_swept_without_frequencies(acc, problem):
    p = problem
    D = p["D"]
    J = np.zeros((0,) + p["J"].shape, complex)
    t = np.zeros((p["J"].shape[2], 3))
    S = acc.assemble_Z_bspline_swept(J, p["supp"], p["polys"], t, t[: p["J"].shape[3]],
                                     np.zeros(0), EPS0, MU0, D)
    assert S.shape == (0, 17, 17)


def test_lists_are_accepted(acc):
    J = np.ones((2, 2, 2, 2), complex)
    Z = acc.assemble_Z_bspline(J.tolist(), [[0, 1]], [[[1.0, 0.0], [0.0, 1.0]]],
                               [[1.0, 0.0], [0.0, 1.0]], 1.0, 1.0, 1.0, 1)
    assert Z.shape == (1, 1)


def test_zero_frequency_propagates_infinities(acc, problem):
    p = problem
    Z = _dense(acc, p, omega=0.0)
    assert not np.all(np.isfinite(Z))


# ---------------------------------------------------------------- errors

def dense_args(D=2, n=4, nb=3, weighted=False):
    args = dict(J=np.zeros((D + 1, D + 1, n, n), complex),
                support_seg=np.zeros((nb, D + 1), np.int64),
                polys=np.zeros((nb, D + 1, D + 1)))
    if weighted:
        args.update(wA_all=np.zeros((n, n), complex), wPhi_all=np.zeros((n, n), complex))
    else:
        args.update(td_all=np.zeros((n, n)))
    args.update(omega=1.0, eps=1.0, mu=1.0, max_d=D)
    return args


def rank_msg(actual, expected):
    return f"array has incorrect number of dimensions: {actual}; expected {expected}"


DENSE_ERRORS = [
    # (mutation, exception, message); the first failing check wins
    ({"max_d": 3, "J": np.zeros(3)}, RuntimeError, "{entry}: max_d must be 1 or 2"),
    ({"max_d": 0}, RuntimeError, "{entry}: max_d must be 1 or 2"),
    ({"J": np.zeros((3, 3, 4)), "support_seg": np.zeros(3, np.int64)}, ValueError,
     rank_msg(3, 4)),
    ({"support_seg": np.zeros((3, 3, 1), np.int64)}, ValueError, rank_msg(3, 2)),
    ({"polys": np.zeros((3, 3))}, ValueError, rank_msg(2, 3)),
    ({"TABLE": np.zeros(4)}, ValueError, rank_msg(1, 2)),
    ({"support_seg": np.zeros((3, 2), np.int64), "polys": np.zeros((2, 3, 3))}, RuntimeError,
     "support_seg.shape(1) must equal D+1"),
    ({"polys": np.zeros((4, 3, 3)), "J": np.zeros((2, 3, 4, 4), complex)}, RuntimeError,
     "polys.shape must be (n_basis, D+1, D+1)"),
    ({"J": np.zeros((3, 2, 4, 4), complex)}, RuntimeError, "J.shape(0:2) must be (D+1, D+1)"),
    # added: support entries inside J's segment axes, pair tables of J's extents
    ({"support_seg": np.array([[0, 1, 2], [1, 2, 4], [0, 0, 0]], np.int64)}, IndexError,
     "{entry}: support_seg entries must be segment indices in [0, N) of J's segment axes"),
    ({"support_seg": np.array([[0, 1, -1], [1, 2, 3], [0, 0, 0]], np.int64)}, IndexError,
     "{entry}: support_seg entries must be segment indices in [0, N) of J's segment axes"),
    ({"J": np.zeros((3, 3, 5, 3), complex), "support_seg": np.full((3, 3), 3, np.int64)},
     IndexError,
     "{entry}: support_seg entries must be segment indices in [0, N) of J's segment axes"),
    ({"TABLE": np.zeros((4, 3))}, RuntimeError,
     "{entry}: {table}.shape must equal J's segment extents (N_i, N_j)"),
]


@pytest.mark.parametrize("entry, weighted, eps", [
    ("assemble_Z_bspline", False, 1.0),
    ("assemble_Z_bspline_cplx_eps", False, 1.0 + 0.5j),
    ("assemble_Z_bspline_weighted", True, 1.0),
    ("assemble_Z_bspline_weighted_cplx_eps", True, 1.0 + 0.5j),
])
@pytest.mark.parametrize("mutation, exc, msg", DENSE_ERRORS)
def test_dense_errors(acc, entry, weighted, eps, mutation, exc, msg):
    args = dense_args(weighted=weighted)
    args["eps"] = eps
    table = "wA_all" if weighted else "td_all"
    for k, v in mutation.items():
        if k == "TABLE":
            if weighted:
                args["wA_all"] = v.astype(complex)
                args["wPhi_all"] = v.astype(complex)
            else:
                args["td_all"] = v
        else:
            args[k] = v
    with pytest.raises(exc) as info:
        getattr(acc, entry)(**args)
    assert str(info.value) == msg.format(entry=entry, table=table)


@pytest.mark.parametrize("entry", ["assemble_Z_bspline_weighted",
                                   "assemble_Z_bspline_weighted_cplx_eps"])
def test_weight_tables_must_agree(acc, entry):
    args = dense_args(weighted=True)
    args["wPhi_all"] = np.zeros((4, 5), complex)
    args["J"] = np.zeros((3, 3, 4, 4), complex)
    args["support_seg"] = np.full((3, 3), 9, np.int64)  # later checks would fail too
    with pytest.raises(RuntimeError, match=r"^wA_all / wPhi_all shape mismatch$"):
        getattr(acc, entry)(**args)


@pytest.mark.parametrize("bad", [{"max_d": 1.5}, {"cancel_flag": -1}, {"cancel_flag": 1.5},
                                 {"J": "nope"}])
def test_dense_conversion_errors(acc, bad):
    args = dense_args()
    args.update(bad)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        acc.assemble_Z_bspline(**args)


def swept_args(D=2, n_k=2, n=4, nb=3):
    return dict(J=np.zeros((n_k, D + 1, D + 1, n, n), complex),
                support_seg=np.zeros((nb, D + 1), np.int64), polys=np.zeros((nb, D + 1, D + 1)),
                tangents_row=np.zeros((n, 3)), tangents_col=np.zeros((n, 3)),
                omega_array=np.ones(n_k), eps=1.0, mu=1.0, max_d=D)


SWEPT_ERRORS = [
    ({"max_d": 3, "J": np.zeros((3, 3, 4, 4), complex)}, RuntimeError,
     "assemble_Z_bspline_swept: max_d must be 1 or 2"),
    ({"J": np.zeros((3, 3, 4, 4), complex)}, ValueError, rank_msg(4, 5)),
    ({"support_seg": np.zeros(3, np.int64)}, ValueError, rank_msg(1, 2)),
    ({"polys": np.zeros((3, 3))}, ValueError, rank_msg(2, 3)),
    ({"tangents_row": np.zeros(4)}, ValueError, rank_msg(1, 2)),
    ({"tangents_col": np.zeros((4, 3, 1))}, ValueError, rank_msg(3, 2)),
    ({"omega_array": np.ones((2, 1))}, ValueError, rank_msg(2, 1)),
    ({"support_seg": np.zeros((3, 2), np.int64)}, RuntimeError,
     "support_seg.shape(1) must equal D+1"),
    ({"J": np.zeros((2, 3, 2, 4, 4), complex)}, RuntimeError, "J.shape(1:3) must be (D+1, D+1)"),
    ({"omega_array": np.ones(3)}, RuntimeError, "omega_array length must match J.shape(0)"),
    ({"omega_array": np.ones(0)}, RuntimeError, "omega_array length must match J.shape(0)"),
    ({"tangents_row": np.zeros((4, 2))}, RuntimeError,
     "tangents_row / tangents_col shape must be (n_segs, 3)"),
    ({"tangents_col": np.zeros((3, 3))}, RuntimeError,
     "tangents_row / tangents_col must cover J's segment range"),
    # added: polys shape (the region reads it as (n_basis, D+1, D+1)) and support range
    ({"polys": np.zeros((4, 3, 3))}, RuntimeError,
     "assemble_Z_bspline_swept: polys.shape must be (n_basis, D+1, D+1)"),
    ({"support_seg": np.full((3, 3), 4, np.int64)}, IndexError,
     "assemble_Z_bspline_swept: support_seg entries must be segment indices in [0, N) of "
     "J's segment axes"),
]


@pytest.mark.parametrize("mutation, exc, msg", SWEPT_ERRORS)
def test_swept_errors(acc, mutation, exc, msg):
    args = swept_args()
    args.update(mutation)
    with pytest.raises(exc) as info:
        acc.assemble_Z_bspline_swept(**args)
    assert str(info.value) == msg


def test_swept_takes_no_cancel_word(acc):
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_swept(**swept_args(), cancel_flag=0)


def test_docstrings(acc):
    assert acc.assemble_Z_bspline.__doc__.split("\n\n", 1)[1].startswith(
        "Assemble the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, "
        "per-basis polynomial coefficients, support-segment map, and tangent-dot table.")
    assert "Batched (swept-k) assemble" in acc.assemble_Z_bspline_swept.__doc__
    for name in ("assemble_Z_bspline_weighted", "assemble_Z_bspline_cplx_eps",
                 "assemble_Z_bspline_weighted_cplx_eps"):
        assert getattr(acc, name).__doc__.strip()


def documented_order(J, supp, polys, td, omega, eps, mu):
    """Z cell by cell in the documented order of additions, in Python floats.

    Pieces a outer and b inner, powers p outer and q inner, pair sums from zero
    added to zA and zPhi in (a, b) order; no fused multiply-adds.
    """
    D = supp.shape[1] - 1
    nb = supp.shape[0]
    omu, inv = omega * mu, 1.0 / (omega * eps)
    Z = np.empty((nb, nb), complex)
    for m in range(nb):
        for n in range(nb):
            a_re = a_im = f_re = f_im = 0.0
            for a in range(D + 1):
                for b in range(D + 1):
                    sm, sn = supp[m, a], supp[n, b]
                    s_re = s_im = t_re = t_im = 0.0
                    for p in range(D + 1):
                        for q in range(D + 1):
                            prod = float(polys[m, a, p]) * float(polys[n, b, q])
                            j = J[p, q, sm, sn]
                            s_re += prod * j.real
                            s_im += prod * j.imag
                            if p >= 1 and q >= 1:
                                w = float(p * q) * prod
                                k = J[p - 1, q - 1, sm, sn]
                                t_re += w * k.real
                                t_im += w * k.imag
                    w = float(td[sm, sn])
                    a_re += w * s_re
                    a_im += w * s_im
                    f_re += t_re
                    f_im += t_im
            Z[m, n] = complex(inv * f_im - omu * a_im, omu * a_re - inv * f_re)
    return Z


def test_summation_order_is_the_documented_one(acc, problem):
    # bit for bit: the vectorised piece sums keep each sum's own order
    p = problem
    supp, polys = p["supp"][:6], p["polys"][:6]
    Z = acc.assemble_Z_bspline(p["J"], supp, polys, p["td"], OMEGA, EPS0, MU0, p["D"])
    np.testing.assert_array_equal(Z, documented_order(p["J"], supp, polys, p["td"], OMEGA,
                                                      EPS0, MU0))


@pytest.fixture
def one_thread():
    import ctypes
    gomp = ctypes.CDLL("libgomp.so.1")
    gomp.omp_get_max_threads.restype = ctypes.c_int
    before = gomp.omp_get_max_threads()
    gomp.omp_set_num_threads(1)
    yield
    gomp.omp_set_num_threads(before)


def test_one_thread_equals_many(acc, problem, request):
    # every cell is summed by one work item alone, whatever the team size
    p = problem
    many = _dense(acc, p)
    wmany = acc.assemble_Z_bspline_weighted(p["J"], p["supp"], p["polys"], p["wA"], p["wPhi"],
                                            OMEGA, EPS0, MU0, p["D"])
    request.getfixturevalue("one_thread")
    np.testing.assert_array_equal(_dense(acc, p), many)
    np.testing.assert_array_equal(
        acc.assemble_Z_bspline_weighted(p["J"], p["supp"], p["polys"], p["wA"], p["wPhi"],
                                        OMEGA, EPS0, MU0, p["D"]), wmany)
