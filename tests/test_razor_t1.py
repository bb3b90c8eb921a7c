"""razor_assemble_t1 / razor_assemble_t1_weighted against dense numpy twins
(gather, falling-wing correction, tangent contraction or A-term window, path
sum); Fresnel limits; argument checks in order."""

import numpy as np
import pytest

from reference.razor import t1_twin, t1_weighted_twin, twin_moments


def cplx(rng, shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def unit(rng, n):
    t = rng.normal(size=(n, 3))
    return t / np.linalg.norm(t, axis=1)[:, None]


def plain_case(rng, n_rows=5, n_path=4, n_seg=11, n_basis=9):
    n_obs = n_rows * n_path
    return dict(M0=cplx(rng, (n_obs, n_seg)), M1=cplx(rng, (n_obs, n_seg)),
                s_a=rng.integers(0, n_seg, n_basis), s_b=rng.integers(0, n_seg, n_basis),
                h_a=rng.uniform(0.05, 0.2, n_basis), h_b=rng.uniform(0.05, 0.2, n_basis),
                fall_a=rng.integers(0, 2, n_basis).astype(bool),
                fall_b=rng.integers(0, 2, n_basis).astype(bool),
                t_out=unit(rng, n_obs), td_a=unit(rng, n_basis).T.copy(),
                td_b=unit(rng, n_basis).T.copy(), wts=rng.uniform(0.1, 1.0, n_obs),
                n_path=n_path)


def weighted_case(rng, n_rows=5, n_path=4, n_seg=11, n_basis=9, kind=0, ground_z=-0.3):
    kw = plain_case(rng, n_rows, n_path, n_seg, n_basis)
    n_obs = n_rows * n_path
    for name in ("t_out", "td_a", "td_b"):
        del kw[name]
    wts, n_path = kw.pop("wts"), kw.pop("n_path")
    kw.update(sig_a=rng.choice([-1.0, 1.0, 0.5], n_basis), sig_b=rng.choice([-1.0, 1.0], n_basis),
              obs_c=rng.uniform(-1, 1, (n_obs, 3)), obs_t=unit(rng, n_obs),
              src_c=rng.uniform(-1, 1, (n_seg, 3)), src_t=unit(rng, n_seg), wts=wts,
              n_path=n_path, window_kind=kind, eps_t=6.0 - 2.5j, ground_z=ground_z,
              coefficient=0.7 - 0.2j)
    return kw


@pytest.mark.parametrize("n_path, n_rows", [(1, 7), (2, 6), (4, 5), (7, 3), (16, 2), (97, 1)])
def test_t1_against_twin(acc, rng, n_path, n_rows):
    kw = plain_case(rng, n_rows=n_rows, n_path=n_path)
    T1 = acc.razor_assemble_t1(**kw)
    assert T1.dtype == np.complex128 and T1.shape == (n_rows, 9)
    np.testing.assert_allclose(T1, t1_twin(**kw), rtol=1e-13, atol=1e-13)


def test_t1_from_real_moments(acc, rng):
    """A dipole-like chain: moments from the fill, then T1."""
    n_seg = 6
    p0 = np.zeros((n_seg, 3))
    p0[:, 2] = np.arange(n_seg) * 0.1
    t = np.tile([0.0, 0.0, 1.0], (n_seg, 1))
    h, a = np.full(n_seg, 0.1), np.full(n_seg, 1e-3)
    x, w = np.polynomial.legendre.leggauss(2)
    obs = (p0[:, None, :] + ((x + 1) * 0.05)[None, :, None] * t[:, None, :]).reshape(-1, 3)
    obs[:, 0] += 1e-3
    xg, wg = np.polynomial.legendre.leggauss(8)
    E = np.zeros(0, np.int64)
    M0, M1 = acc.razor_seg_moments(obs, p0, t, h, a, xg, wg, 2 * np.pi, True, E, E,
                                   np.zeros(0))
    nb = n_seg - 1
    kw = dict(M0=M0, M1=M1, s_a=np.arange(nb), s_b=np.arange(1, n_seg), h_a=h[:nb],
              h_b=h[1:], fall_a=np.zeros(nb, bool), fall_b=np.ones(nb, bool),
              t_out=np.repeat(t, 2, axis=0), td_a=t[:nb].T.copy(), td_b=t[1:].T.copy(),
              wts=np.tile(w * 0.05, n_seg), n_path=2)
    np.testing.assert_allclose(acc.razor_assemble_t1(**kw), t1_twin(**kw), rtol=1e-13)
    R0, R1 = twin_moments(obs, p0, t, h, a, xg, wg, 2 * np.pi)
    np.testing.assert_allclose(acc.razor_assemble_t1(**kw),
                               t1_twin(**dict(kw, M0=R0, M1=R1)), rtol=1e-10)


def test_falling_and_rising_wings(acc):
    """One basis, one observer: wing a falls (M0 - M1/h_a), wing b rises (M1/h_b)."""
    M0 = np.array([[2.0 + 1j, 5.0 - 2j]])
    M1 = np.array([[0.5 + 0.5j, 1.0 + 3j]])
    kw = dict(M0=M0, M1=M1, s_a=[0], s_b=[1], h_a=[0.5], h_b=[0.25], fall_a=[True],
              fall_b=[False], t_out=[[1.0, 0.0, 0.0]], td_a=[[1.0], [0.0], [0.0]],
              td_b=[[0.5], [0.0], [0.0]], wts=[2.0], n_path=1)
    T1 = acc.razor_assemble_t1(**kw)
    ma = M0[0, 0] - M1[0, 0] / 0.5
    mb = M1[0, 1] / 0.25
    assert T1[0, 0] == 2.0 * (ma + 0.5 * mb)


@pytest.mark.parametrize("kind", [0, 1])
def test_weighted_against_twin(acc, rng, kind):
    kw = weighted_case(rng, kind=kind)
    T1 = acc.razor_assemble_t1_weighted(**kw)
    assert T1.shape == (5, 9)
    np.testing.assert_allclose(T1, t1_weighted_twin(**kw), rtol=1e-12, atol=1e-12)


def test_kind1_ignores_centres_and_ground(acc, rng):
    kw = weighted_case(rng, kind=1)
    ref = acc.razor_assemble_t1_weighted(**kw)
    other = dict(kw, obs_c=kw["obs_c"] + 3.0, src_c=-kw["src_c"], eps_t=1.0, ground_z=9.0)
    np.testing.assert_array_equal(acc.razor_assemble_t1_weighted(**other), ref)
    # coefficient 1 and unit signs: the window is the mirrored tangent dot
    one = dict(kw, coefficient=1.0, sig_a=np.ones(9), sig_b=np.ones(9))
    mirrored = dict(M0=kw["M0"], M1=kw["M1"], s_a=kw["s_a"], s_b=kw["s_b"], h_a=kw["h_a"],
                    h_b=kw["h_b"], fall_a=kw["fall_a"], fall_b=kw["fall_b"], t_out=kw["obs_t"],
                    td_a=(kw["src_t"] * [1, 1, -1])[kw["s_a"]].T.copy(),
                    td_b=(kw["src_t"] * [1, 1, -1])[kw["s_b"]].T.copy(), wts=kw["wts"],
                    n_path=kw["n_path"])
    np.testing.assert_allclose(acc.razor_assemble_t1_weighted(**one),
                               acc.razor_assemble_t1(**mirrored), rtol=1e-14, atol=1e-14)


def test_kind0_ignores_coefficient(acc, rng):
    kw = weighted_case(rng, kind=0)
    np.testing.assert_array_equal(acc.razor_assemble_t1_weighted(**dict(kw, coefficient=5j)),
                                  acc.razor_assemble_t1_weighted(**kw))


def chain_wings(rng, n_basis, n_seg, breaks):
    """Wings of chained basis functions (wing b of one is wing a of the next)
    that jump to a random segment at `breaks` places and sometimes run
    backwards, so blocks hold runs, gathered columns and odd column counts."""
    s_a = np.empty(n_basis, np.int64)
    s_b = np.empty(n_basis, np.int64)
    cut = set(rng.choice(np.arange(1, n_basis), breaks, replace=False).tolist())
    seg, step = 0, 1
    for j in range(n_basis):
        if j in cut:
            seg, step = int(rng.integers(0, n_seg)), int(rng.choice([1, -1, 3]))
        s_a[j] = seg % n_seg
        seg += step
        s_b[j] = seg % n_seg
    return s_a, s_b


@pytest.mark.parametrize("n_basis, breaks", [(4, 0), (129, 0), (300, 7), (517, 40)])
@pytest.mark.parametrize("falls", ["b", "mixed"])
def test_chains_over_blocks(acc, rng, n_basis, breaks, falls):
    """Several blocks of basis functions, neighbouring and scattered wing
    columns, both entries against their twins."""
    n_seg, n_path, n_rows = 600, 3, 4
    kw = plain_case(rng, n_rows=n_rows, n_path=n_path, n_seg=n_seg, n_basis=n_basis)
    kw["s_a"], kw["s_b"] = chain_wings(rng, n_basis, n_seg, breaks)
    if falls == "b":
        kw["fall_a"], kw["fall_b"] = np.zeros(n_basis, bool), np.ones(n_basis, bool)
    T1 = acc.razor_assemble_t1(**kw)
    np.testing.assert_allclose(T1, t1_twin(**kw), rtol=1e-13, atol=1e-13 * abs(T1).max())
    wk = weighted_case(rng, n_rows=n_rows, n_path=n_path, n_seg=n_seg, n_basis=n_basis)
    for name in ("M0", "M1", "s_a", "s_b", "fall_a", "fall_b"):
        wk[name] = kw[name]
    for kind in (0, 1):
        W = acc.razor_assemble_t1_weighted(**dict(wk, window_kind=kind))
        ref = t1_weighted_twin(**dict(wk, window_kind=kind))
        np.testing.assert_allclose(W, ref, rtol=1e-12, atol=1e-12 * abs(ref).max())


def test_permittivity_beyond_lane_range(acc, rng):
    """Permittivities whose squares would overflow the four-lane root go pair by
    pair in complex arithmetic: same windows as the twin, and continuous with
    the lane form just inside the range."""
    kw = weighted_case(rng)
    for eps in (1e120 - 1e119j, 5.0 - 1e-120j):
        np.testing.assert_allclose(acc.razor_assemble_t1_weighted(**dict(kw, eps_t=eps)),
                                   t1_weighted_twin(**dict(kw, eps_t=eps)), rtol=1e-12,
                                   atol=1e-12)
    inside = acc.razor_assemble_t1_weighted(**dict(kw, eps_t=1e100 - 1e99j))
    beyond = acc.razor_assemble_t1_weighted(**dict(kw, eps_t=1.0000001e100 - 1e99j))
    np.testing.assert_allclose(beyond, inside, rtol=1e-12, atol=1e-12 * abs(inside).max())


def above_ground(kw, ground_z):
    """Observers and sources above the ground plane, so d_z > 0 for every pair."""
    kw["obs_c"][:, 2] = ground_z + 0.2 + np.abs(kw["obs_c"][:, 2])
    kw["src_c"][:, 2] = ground_z + 0.1 + np.abs(kw["src_c"][:, 2])
    return kw


def test_fresnel_limits(acc, rng):
    gz = -0.3
    kw = above_ground(weighted_case(rng, kind=0, ground_z=gz), gz)
    image = acc.razor_assemble_t1_weighted(**dict(kw, window_kind=1, coefficient=1.0))
    # eps_t = 1: no interface, no reflection (to rounding of cos_th against the root)
    none = acc.razor_assemble_t1_weighted(**dict(kw, eps_t=1.0))
    assert abs(none).max() < 1e-14 * abs(image).max()
    # a very large permittivity: the perfect-ground image, rho_v -> 1, rho_h -> -1
    pec = acc.razor_assemble_t1_weighted(**dict(kw, eps_t=1e14))
    np.testing.assert_allclose(pec, image, rtol=1e-6, atol=1e-6 * abs(image).max())


def test_fresnel_degenerate_directions(acc):
    """Observer straight above the image (p_hat = x axis) and at the image point
    itself (cos_th = 0), against the twin."""
    src_c = np.array([[0.2, -0.1, 0.4]])
    gz = 0.1
    img = np.array([0.2, -0.1, 2 * gz - 0.4])
    obs_c = np.array([img + [0, 0, 0.7], img])
    kw = dict(M0=np.array([[1.0 + 0.5j], [0.3 - 1j]]), M1=np.array([[0.2 + 0.1j], [0.5 + 0.5j]]),
              s_a=np.array([0]), s_b=np.array([0]), h_a=np.array([0.1]), h_b=np.array([0.2]),
              fall_a=np.array([True]), fall_b=np.array([False]), sig_a=np.array([1.0]),
              sig_b=np.array([-1.0]), obs_c=obs_c,
              obs_t=np.array([[0.6, 0.0, 0.8], [0.0, 0.6, 0.8]]), src_c=src_c,
              src_t=np.array([[0.0, 0.8, 0.6]]), wts=np.array([1.0, 1.0]), n_path=1,
              window_kind=0, eps_t=4.0 - 1j, ground_z=gz, coefficient=0.0)
    T1 = acc.razor_assemble_t1_weighted(**kw)
    assert np.all(np.isfinite(T1))
    np.testing.assert_allclose(T1, t1_weighted_twin(**kw), rtol=1e-13)


def test_empty_shapes(acc, rng):
    kw = plain_case(rng)
    got = acc.razor_assemble_t1(**dict(kw, M0=kw["M0"][:0], M1=kw["M1"][:0], t_out=kw["t_out"][:0],
                                       wts=kw["wts"][:0]))
    assert got.shape == (0, 9)
    nb0 = dict(kw, s_a=kw["s_a"][:0], s_b=kw["s_b"][:0], h_a=kw["h_a"][:0], h_b=kw["h_b"][:0],
               fall_a=kw["fall_a"][:0], fall_b=kw["fall_b"][:0], td_a=kw["td_a"][:, :0],
               td_b=kw["td_b"][:, :0])
    assert acc.razor_assemble_t1(**nb0).shape == (5, 0)
    # M1 of shape (0, 0), as the fill returns it without M1: any basis fails
    with pytest.raises(RuntimeError, match="wing segment index out of range"):
        acc.razor_assemble_t1(**dict(kw, M0=np.zeros((0, 0), complex), M1=np.zeros((0, 0), complex),
                                     t_out=kw["t_out"][:0], wts=kw["wts"][:0]))


def plain_bad(**changes):
    kw = plain_case(np.random.default_rng(2))
    kw.update(changes)
    return kw


def wbad(**changes):
    kw = weighted_case(np.random.default_rng(2))
    kw.update(changes)
    return kw


P = "razor_assemble_t1: "
DIMS = r"^array has incorrect number of dimensions: "
PLAIN_ERRORS = [
    (plain_bad(M0=np.zeros(3, complex), M1=np.zeros(3, complex)), ValueError, DIMS + "1; expected 2$"),
    (plain_bad(M1=np.zeros(3, complex), s_a=np.zeros((2, 2), np.int64)), ValueError, DIMS + "1; expected 2$"),
    (plain_bad(fall_b=np.zeros((9, 1), bool), t_out=np.zeros(3)), ValueError, DIMS + "2; expected 1$"),
    (plain_bad(td_b=np.zeros(27), wts=np.zeros((20, 1))), ValueError, DIMS + "1; expected 2$"),
    (plain_bad(wts=np.zeros((20, 1))), ValueError, DIMS + "2; expected 1$"),
    (plain_bad(n_path=0, t_out=np.zeros((3, 3))), RuntimeError,
     "^" + P + r"n_obs must be a whole number of testing-path points \(n_obs % n_path != 0\)$"),
    (plain_bad(n_path=3), RuntimeError, "^" + P + "n_obs must be a whole number"),
    (plain_bad(M0=np.zeros((20, 10), complex), t_out=np.zeros((3, 3))), RuntimeError,
     "^" + P + "M0 and M1 must have the same shape"),
    (plain_bad(M0=np.zeros((19, 11), complex)), RuntimeError, "^" + P + "M0 and M1 must have the same shape"),
    (plain_bad(t_out=np.zeros((19, 3)), td_a=np.zeros((2, 9))), RuntimeError,
     "^" + P + "t_out and wts must have one row per observer$"),
    (plain_bad(wts=np.zeros(21)), RuntimeError, "^" + P + "t_out and wts must have one row per observer$"),
    (plain_bad(t_out=np.zeros((20, 2)), s_b=np.zeros(8, np.int64)), RuntimeError,
     "^" + P + "tangents must be 3-vectors$"),
    (plain_bad(td_b=np.zeros((4, 9))), RuntimeError, "^" + P + "tangents must be 3-vectors$"),
    (plain_bad(td_a=np.zeros((3, 8)), s_a=np.full(9, 99)), RuntimeError,
     "^" + P + "per-basis arrays disagree on n_basis$"),
    (plain_bad(s_b=np.zeros(10, np.int64)), RuntimeError, "^" + P + "per-basis arrays disagree on n_basis$"),
    (plain_bad(h_a=np.ones(8)), RuntimeError, "^" + P + "per-basis arrays disagree on n_basis$"),
    (plain_bad(h_b=np.ones(2), s_a=np.full(9, -1)), RuntimeError, "^" + P + "per-basis arrays disagree on n_basis$"),
    (plain_bad(fall_a=np.ones(3, bool)), RuntimeError, "^" + P + "per-basis arrays disagree on n_basis$"),
    (plain_bad(fall_b=np.ones(10, bool)), RuntimeError, "^" + P + "per-basis arrays disagree on n_basis$"),
    (plain_bad(s_a=np.full(9, 11)), RuntimeError, "^" + P + "wing segment index out of range$"),
    (plain_bad(s_b=np.full(9, -1)), RuntimeError, "^" + P + "wing segment index out of range$"),
]


@pytest.mark.parametrize("kw, exc, message", PLAIN_ERRORS)
def test_plain_errors_in_check_order(acc, kw, exc, message):
    with pytest.raises(exc, match=message):
        acc.razor_assemble_t1(**kw)


W = "razor_assemble_t1_weighted: "
WEIGHTED_ERRORS = [
    (wbad(M1=np.zeros(3, complex), window_kind=5), ValueError, DIMS + "1; expected 2$"),
    (wbad(sig_b=np.zeros((9, 1)), window_kind=5), ValueError, DIMS + "2; expected 1$"),
    (wbad(src_t=np.zeros(3), window_kind=5), ValueError, DIMS + "1; expected 2$"),
    (wbad(window_kind=2, n_path=0), RuntimeError,
     "^" + W + r"window_kind must be 0 \(Fresnel\) or 1 \(constant times the mirrored tangent dot\)$"),
    (wbad(window_kind=-1), RuntimeError, "^" + W + "window_kind must be 0"),
    (wbad(n_path=0, obs_c=np.zeros((2, 3))), RuntimeError, "^" + W + "n_obs must be a whole number of"),
    (wbad(n_path=3), RuntimeError, "^" + W + "n_obs must be a whole number of testing-path points"),
    (wbad(M0=np.zeros((20, 12), complex), obs_c=np.zeros((2, 3))), RuntimeError,
     "^" + W + "M0 and M1 must have the same shape"),
    (wbad(obs_t=np.zeros((21, 3)), src_c=np.zeros((11, 2))), RuntimeError,
     "^" + W + "obs_c, obs_t and wts must have one row per observer$"),
    (wbad(wts=np.zeros(3)), RuntimeError, "^" + W + "obs_c, obs_t and wts must have one row per observer$"),
    (wbad(src_t=np.zeros((11, 2)), src_c=np.zeros((5, 3))), RuntimeError,
     "^" + W + "centres and tangents must be 3-vectors$"),
    (wbad(src_c=np.zeros((10, 3)), sig_a=np.zeros(2)), RuntimeError,
     "^" + W + "src_c and src_t must have one row per source segment$"),
    (wbad(sig_a=np.zeros(2), s_a=np.full(9, 40)), RuntimeError,
     "^" + W + "per-basis arrays disagree on n_basis$"),
    (wbad(h_b=np.ones(10)), RuntimeError, "^" + W + "per-basis arrays disagree on n_basis$"),
    (wbad(fall_a=np.ones(1, bool)), RuntimeError, "^" + W + "per-basis arrays disagree on n_basis$"),
    (wbad(s_b=np.array([0, 1, 2, 3, 4, 5, 6, 7, 11])), RuntimeError,
     "^" + W + "wing segment index out of range$"),
]


@pytest.mark.parametrize("kw, exc, message", WEIGHTED_ERRORS)
def test_weighted_errors_in_check_order(acc, kw, exc, message):
    with pytest.raises(exc, match=message):
        acc.razor_assemble_t1_weighted(**kw)


def test_negative_n_path_is_a_type_error(acc):
    with pytest.raises(TypeError):
        acc.razor_assemble_t1(**plain_bad(n_path=-4))
    with pytest.raises(TypeError):
        acc.razor_assemble_t1_weighted(**wbad(window_kind=0.5))


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
from test_razor_t1 import chain_wings, plain_case, weighted_case
h = hashlib.sha256()
rng = np.random.default_rng(4)
h.update(acc.razor_assemble_t1(**plain_case(rng, n_rows=37, n_path=6, n_seg=40, n_basis=33)).tobytes())
for kind in (0, 1):
    kw = weighted_case(rng, n_rows=29, n_path=4, n_seg=30, n_basis=31, kind=kind)
    h.update(acc.razor_assemble_t1_weighted(**kw).tobytes())
# several blocks of chained basis functions per testing function
s_a, s_b = chain_wings(rng, 300, 400, 9)
kw = plain_case(rng, n_rows=23, n_path=3, n_seg=400, n_basis=300)
h.update(acc.razor_assemble_t1(**dict(kw, s_a=s_a, s_b=s_b)).tobytes())
kw = weighted_case(rng, n_rows=23, n_path=3, n_seg=400, n_basis=300)
h.update(acc.razor_assemble_t1_weighted(**dict(kw, s_a=s_a, s_b=s_b)).tobytes())
print(h.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    from pathlib import Path

    from reference.threads import outputs_by_thread_count

    script = THREAD_SCRIPT.format(tests=str(Path(__file__).parent))
    digests = outputs_by_thread_count(script, (1, 7, 16))
    assert len(digests[0]) == 64
    assert digests[0] == digests[1] == digests[2]


def test_registration_order_and_docstrings(acc):
    """Each capability attribute is set right before the function it announces."""
    names = [n for n in vars(acc) if n.startswith("razor_")]
    assert names == ["razor_fill_742", "razor_seg_moments", "razor_cplx_796",
                     "razor_seg_moments_cplx", "razor_assemble_780", "razor_assemble_t1",
                     "razor_weighted_744", "razor_assemble_t1_weighted"]
    for flag in names[::2]:
        assert getattr(acc, flag) is True
    firsts = {
        "razor_seg_moments": "Fused, tiled segment-moment fill for the razor-blade formulation "
                             "(brevant#742).",
        "razor_seg_moments_cplx": "The in-medium (complex k) twin of razor_seg_moments "
                                  "(brevant#796).",
        "razor_assemble_t1": "Fused T1 assembly for the razor-blade formulation (brevant#780).",
        "razor_assemble_t1_weighted": "The WEIGHTED twin of razor_assemble_t1 (brevant#744).",
    }
    for name, first in firsts.items():
        doc = getattr(acc, name).__doc__
        assert first in doc, name
    # names and defaults of the arguments, from the signature line pybind11 writes
    import re

    def params(fn):
        line = fn.__doc__.splitlines()[0]
        return re.findall(r"(?:\(|, )(\w+): ", line), line.count(" = ")

    names, n_defaults = params(acc.razor_seg_moments)
    assert names == ["obs", "seg_p0", "seg_t", "seg_h", "a", "xg", "wg", "k", "need_m1",
                     "group_i", "group_j", "a_ek", "cancel_flag"]
    assert n_defaults == 1 and " = 0) -> " in acc.razor_seg_moments.__doc__.splitlines()[0]
    names, n_defaults = params(acc.razor_assemble_t1_weighted)
    assert names[-5:] == ["n_path", "window_kind", "eps_t", "ground_z", "coefficient"]
    assert len(names) == 20 and n_defaults == 0
