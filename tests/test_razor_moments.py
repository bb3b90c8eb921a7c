"""razor_seg_moments / razor_seg_moments_cplx: M0 = int g dtau, M1 = int tau g dtau
against scipy quadrature of the kernel along the segment, a numpy twin of the
method, closed forms and symmetries; argument checks in order; cancellation."""

import numpy as np
import pytest

from reference.razor import graded_rule, quad_moment, twin_moments

EMPTY_I = np.zeros(0, np.int64)
EMPTY_F = np.zeros(0)

# one source segment: start, unit tangent, length, radius
P0 = np.array([0.1, -0.2, 0.05])
T = np.array([1.0, 2.0, 2.0]) / 3.0
H = 0.3
A = 1e-3
N1 = np.cross(T, [0.0, 0.0, 1.0])
N1 /= np.linalg.norm(N1)


def at(u, rho):
    """The point at axial coordinate u and distance rho from the segment's axis."""
    return P0 + u * T + rho * N1


OBSERVERS = {
    "far": at(1.7, 2.4),
    "mid": at(0.15, 0.1),
    "beside_end": at(0.31, 0.02),
    "surface": at(0.1, A),            # rho = a: on the wire surface
    "axis_inside": at(0.12, 0.0),
    "axis_start": at(0.0, 0.0),
    "axis_beyond": at(0.45, 0.0),
    "axis_behind": at(-0.2, 0.0),
}
FAR = ("far", "mid")


def call(acc, obs, k, xg, wg, need_m1=True, seg=None, group_i=EMPTY_I, group_j=EMPTY_I,
         a_ek=EMPTY_F, cancel_flag=0):
    p0, t, h, a = seg if seg is not None else (P0[None], T[None], np.array([H]), np.array([A]))
    fn = acc.razor_seg_moments_cplx if isinstance(k, complex) else acc.razor_seg_moments
    return fn(np.atleast_2d(obs), p0, t, h, a, xg, wg, k, need_m1, group_i, group_j, a_ek,
              cancel_flag=cancel_flag)


def leggauss(n):
    return np.polynomial.legendre.leggauss(n)


def rel(got, ref):
    return abs(got - ref) / abs(ref)


KS = [2 * np.pi, 2 * np.pi - 0.8j, 25.0 - 3.0j]
EK_RADIUS = 2.5e-3


@pytest.mark.parametrize("k", KS, ids=["real", "lossy", "lossy_short_wave"])
@pytest.mark.parametrize("ek", [False, True], ids=["reduced", "ek"])
@pytest.mark.parametrize("name", list(OBSERVERS))
def test_moments_match_quadrature(acc, name, ek, k):
    """Far observers with a plain 24-point rule, near and on-axis ones with a
    rule graded towards the foot point: both within 1e-10 of adaptive quadrature."""
    o = OBSERVERS[name]
    u_r = float(np.dot(o - P0, T))
    xg, wg = leggauss(24) if name in FAR else graded_rule(H, u_r)
    kw = {}
    if ek:
        kw = dict(group_i=np.array([3]), group_j=np.array([3]), a_ek=np.array([EK_RADIUS]))
    M0, M1 = call(acc, o, k, xg, wg, **kw)
    a_ek = EK_RADIUS if ek else None
    for M, power in ((M0, 0), (M1, 1)):
        ref = quad_moment(o, P0, T, H, A, k, power, a_ek)
        assert rel(M[0, 0], ref) < 1e-10, (name, power, M[0, 0], ref)


@pytest.mark.parametrize("k", [2 * np.pi, 2 * np.pi - 0.8j], ids=["real", "lossy"])
@pytest.mark.parametrize("ek", [False, True], ids=["reduced", "ek"])
def test_moments_match_numpy_twin(acc, rng, ek, k):
    """Every observer of the table at once, 8-point rule: the kernel is the
    closed-form static part plus the caller's rule on the remainder."""
    obs = np.array(list(OBSERVERS.values()))
    xg, wg = leggauss(8)
    kw = {}
    if ek:
        gi = np.array([2, -1, 2, 2, 0, 2, 2, 2])
        kw = dict(group_i=gi, group_j=np.array([2]), a_ek=np.array([EK_RADIUS]))
    M0, M1 = call(acc, obs, k, xg, wg, **kw)
    R0, R1 = twin_moments(obs, P0[None], T[None], np.array([H]), np.array([A]), xg, wg, k,
                          kw.get("group_i"), kw.get("group_j"), kw.get("a_ek"))
    np.testing.assert_allclose(M0, R0, rtol=1e-12)
    np.testing.assert_allclose(M1, R1, rtol=1e-12)


def test_convergence_in_rule_order_on_axis(acc):
    """On the axis the remainder has a near-kink at the foot point: plain
    Gauss rules converge towards the quadrature value as the order grows."""
    o = OBSERVERS["axis_inside"]
    ref = quad_moment(o, P0, T, H, A, 2 * np.pi, 0)
    errs = [rel(call(acc, o, 2 * np.pi, *leggauss(n))[0][0, 0], ref) for n in (8, 32, 128)]
    assert errs[0] > 10 * errs[1] > 100 * errs[2]
    assert errs[2] < 1e-6


@pytest.mark.parametrize("ek", [False, True], ids=["reduced", "ek"])
@pytest.mark.parametrize("how", ["k0", "empty_rule"])
def test_static_parts_are_exact(acc, how, ek):
    """k = 0 or an empty rule: the moments are the closed-form static parts."""
    import mpmath as mp

    obs = np.array(list(OBSERVERS.values()))
    xg, wg = (EMPTY_F, EMPTY_F) if how == "empty_rule" else leggauss(8)
    k = 0.0 if how == "k0" else 7.0
    kw = dict(group_i=np.zeros(len(obs), np.int64), group_j=np.array([0]),
              a_ek=np.array([EK_RADIUS])) if ek else {}
    M0, M1 = call(acc, obs, k, xg, wg, **kw)
    assert np.all(M0.imag == 0) and np.all(M1.imag == 0)
    with mp.workdps(40):
        check_static_parts(obs, M0, M1, ek)


def check_static_parts(obs, M0, M1, ek):
    import mpmath as mp

    ae = mp.mpf(EK_RADIUS) if ek else mp.mpf(0)
    for i, o in enumerate(obs):
        d = [mp.mpf(float(v)) for v in o - P0]
        tt = [mp.mpf(float(v)) for v in T]
        u_r = sum(x * y for x, y in zip(d, tt))
        rho2 = sum((x - u_r * y) ** 2 for x, y in zip(d, tt)) + mp.mpf(A) ** 2

        def g0(tau):
            R = mp.sqrt((tau - u_r) ** 2 + rho2)
            return (1 - ae**2 / (2 * R**2) + 3 * ae**4 / (4 * R**4)) / R

        brk = [0, u_r, H] if 0 < u_r < H else [0, H]
        s0 = mp.quad(g0, brk) / (4 * mp.pi)
        s1 = mp.quad(lambda x: x * g0(x), brk) / (4 * mp.pi)
        assert rel(M0[i, 0].real, s0) < 1e-13, (i, M0[i, 0], s0)
        assert rel(M1[i, 0].real, s1) < 1e-13, (i, M1[i, 0], s1)


def test_reversed_segment(acc, rng):
    """p0 -> p0 + h t, t -> -t: M0' = M0 and M1' = h M0 - M1."""
    obs = np.array(list(OBSERVERS.values()))
    xg, wg = leggauss(10)
    seg = (P0[None], T[None], np.array([H]), np.array([A]))
    rev = ((P0 + H * T)[None], -T[None], np.array([H]), np.array([A]))
    for k in (2 * np.pi, 2 * np.pi - 0.8j):
        M0, M1 = call(acc, obs, k, xg, wg, seg=seg)
        N0, N1 = call(acc, obs, k, xg, wg, seg=rev)
        np.testing.assert_allclose(N0, M0, rtol=1e-12)
        np.testing.assert_allclose(N1, H * M0 - M1, rtol=1e-11)


def test_rigid_motion(acc, rng):
    """A rotation and translation of observers and segments leaves the moments."""
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    shift = np.array([3.0, -1.0, 0.5])
    obs = np.array(list(OBSERVERS.values()))
    xg, wg = leggauss(8)
    M0, M1 = call(acc, obs, 2 * np.pi, xg, wg)
    seg = ((P0 @ q.T + shift)[None], (T @ q.T)[None], np.array([H]), np.array([A]))
    N0, N1 = call(acc, obs @ q.T + shift, 2 * np.pi, xg, wg, seg=seg)
    np.testing.assert_allclose(N0, M0, rtol=1e-11)
    np.testing.assert_allclose(N1, M1, rtol=1e-11)


def random_case(rng, n_obs, n_seg, n_qp=3, ek=True):
    p0 = rng.uniform(-1, 1, (n_seg, 3))
    t = rng.normal(size=(n_seg, 3))
    t /= np.linalg.norm(t, axis=1)[:, None]
    h = rng.uniform(0.02, 0.2, n_seg)
    a = rng.uniform(5e-4, 2e-3, n_seg)
    obs = rng.uniform(-1.2, 1.2, (n_obs, 3))
    xg, wg = leggauss(n_qp)
    kw = dict(obs=obs, seg_p0=p0, seg_t=t, seg_h=h, a=a, xg=xg, wg=wg)
    if ek:
        kw.update(group_i=rng.integers(-1, 3, n_obs), group_j=rng.integers(-1, 3, n_seg),
                  a_ek=rng.uniform(1e-3, 4e-3, n_seg))
    else:
        kw.update(group_i=EMPTY_I, group_j=EMPTY_I, a_ek=EMPTY_F)
    return kw


@pytest.mark.parametrize("n_seg", [127, 128, 129])
@pytest.mark.parametrize("n_obs", [7, 8, 9, 17])
def test_tile_edges_against_twin(acc, rng, n_obs, n_seg):
    kw = random_case(rng, n_obs, n_seg)
    for k in (5.0, 5.0 - 1.0j):
        fn = acc.razor_seg_moments_cplx if isinstance(k, complex) else acc.razor_seg_moments
        M0, M1 = fn(k=k, need_m1=True, **kw)
        R0, R1 = twin_moments(kw["obs"], kw["seg_p0"], kw["seg_t"], kw["seg_h"], kw["a"],
                              kw["xg"], kw["wg"], k, kw["group_i"], kw["group_j"], kw["a_ek"])
        # far pairs cancel most of the static part against the remainder
        np.testing.assert_allclose(M0, R0, rtol=1e-11, atol=1e-13 * abs(R0).max())
        np.testing.assert_allclose(M1, R1, rtol=1e-11, atol=1e-13 * abs(R1).max())


def test_pair_bits_do_not_depend_on_the_tiling(acc, rng):
    """A pair's moments are the same bits whatever tile and lane it lands in."""
    kw = random_case(rng, 19, 133, n_qp=5)
    M0, M1 = acc.razor_seg_moments(k=4.0, need_m1=True, **kw)
    sub = dict(kw, obs=kw["obs"][5:6], group_i=kw["group_i"][5:6])
    for s in (0, 3, 127, 128, 132):
        one = {n: (v[s:s + 1] if n in ("seg_p0", "seg_t", "seg_h", "a", "group_j", "a_ek")
                   else v) for n, v in sub.items()}
        N0, N1 = acc.razor_seg_moments(k=4.0, need_m1=True, **one)
        assert N0[0, 0] == M0[5, s] and N1[0, 0] == M1[5, s]


def test_complex_with_zero_imaginary_part_is_the_real_fill(acc, rng):
    for ek in (False, True):
        kw = random_case(rng, 11, 37, n_qp=8, ek=ek)
        M0, M1 = acc.razor_seg_moments(k=6.5, need_m1=True, **kw)
        C0, C1 = acc.razor_seg_moments_cplx(k=6.5 + 0j, need_m1=True, **kw)
        np.testing.assert_array_equal(C0, M0)
        np.testing.assert_array_equal(C1, M1)


@pytest.mark.parametrize("k", [6.5, 6.5 - 0.4j])
def test_need_m1_false_keeps_m0(acc, rng, k):
    kw = random_case(rng, 9, 20, n_qp=6)
    fn = acc.razor_seg_moments_cplx if isinstance(k, complex) else acc.razor_seg_moments
    M0, M1 = fn(k=k, need_m1=True, **kw)
    N0, N1 = fn(k=k, need_m1=False, **kw)
    np.testing.assert_array_equal(N0, M0)
    assert N1.shape == (0, 0) and N1.dtype == np.complex128
    assert M0.dtype == np.complex128 and M0.shape == (9, 20)


def test_ek_labels_select_the_kernel(acc, rng):
    """Label -1 on the observer side or unequal labels give the reduced kernel's
    bits; equal labels >= 0 give the extended kernel."""
    kw = random_case(rng, 6, 9, n_qp=6)
    plain = dict(kw, group_i=EMPTY_I, group_j=EMPTY_I, a_ek=np.zeros((2, 2)))
    R0, R1 = acc.razor_seg_moments(k=3.0, need_m1=True, **plain)
    gi = np.array([-1, 0, 1, 2, -1, 1])
    gj = np.array([-1, 0, 1, 0, 1, -1, 2, 2, 0])
    E0, E1 = acc.razor_seg_moments(k=3.0, need_m1=True, **dict(kw, group_i=gi, group_j=gj))
    elig = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
    assert elig.any() and (~elig).any()
    np.testing.assert_array_equal(E0[~elig], R0[~elig])
    np.testing.assert_array_equal(E1[~elig], R1[~elig])
    assert np.all(E0[elig] != R0[elig])


def test_zero_length_segment_gives_zero(acc):
    M0, M1 = call(acc, OBSERVERS["mid"], 5.0, *leggauss(4),
                  seg=(P0[None], T[None], np.array([0.0]), np.array([A])))
    assert M0[0, 0] == 0 and M1[0, 0] == 0


def test_empty_tables(acc, rng, cancel_word):
    kw = random_case(rng, 0, 5, ek=False)
    cancel_word.raise_()
    M0, M1 = acc.razor_seg_moments(k=1.0, need_m1=True, cancel_flag=cancel_word.address, **kw)
    assert M0.shape == (0, 5) and M1.shape == (0, 5)  # no tiles: nothing polls the word
    kw = random_case(rng, 4, 0, ek=False)
    cancel_word.clear()
    M0, M1 = acc.razor_seg_moments(k=1.0, need_m1=False, **kw)
    assert M0.shape == (4, 0) and M1.shape == (0, 0)


@pytest.mark.parametrize("cplx", [False, True])
def test_cancel_word(acc, rng, cancel_word, cplx):
    fn = acc.razor_seg_moments_cplx if cplx else acc.razor_seg_moments
    k = 2.0 - 0.1j if cplx else 2.0
    kw = random_case(rng, 40, 30)
    M0, _ = fn(k=k, need_m1=True, cancel_flag=cancel_word.address, **kw)
    assert np.all(np.isfinite(M0))
    cancel_word.raise_(-7)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        fn(k=k, need_m1=True, cancel_flag=cancel_word.address, **kw)
    # n_seg = 0 still has observer tiles, and they poll
    with pytest.raises(acc.AcceleratorAborted):
        fn(k=k, need_m1=True, cancel_flag=cancel_word.address, **random_case(rng, 3, 0))


IM_K_MESSAGE = ("razor_seg_moments_cplx: Im k > 0 is the growing exponential branch; e^{+jwt} "
                "requires Im k <= 0 so e^{-jkR} decays. Take the other branch of "
                "k_m = k0*sqrt(eps_tilde); this kernel will not conjugate for you.")


def test_growing_branch_refused_first(acc):
    bad = np.zeros((2, 2, 2))
    with pytest.raises(ValueError) as info:
        acc.razor_seg_moments_cplx(np.zeros(()), bad, bad, bad, bad, bad, np.zeros(()),
                                   1.0 + 1e-300j, True, bad, bad, bad)
    assert str(info.value) == IM_K_MESSAGE
    # a NaN imaginary part passes the test
    M0, _ = acc.razor_seg_moments_cplx(np.zeros((1, 3)), P0[None], T[None], [H], [A],
                                       *leggauss(2), complex(1.0, float("nan")), True,
                                       EMPTY_I, EMPTY_I, EMPTY_F)
    assert np.isnan(M0[0, 0])


def good_args(n_obs=4, n_seg=3, n_qp=5):
    rng = np.random.default_rng(3)
    return random_case(rng, n_obs, n_seg, n_qp)


def bad(**changes):
    kw = good_args()
    kw.update(changes)
    return kw


# each row breaks one check and, where it matters, a later one as well; the
# message is the earlier check's
ERRORS = [
    (bad(obs=np.zeros(())), IndexError, r"^invalid axis"),
    (bad(seg_h=np.float64(0.1)), IndexError, r"^invalid axis"),
    (bad(xg=np.float64(0.1)), IndexError, r"^invalid axis"),
    (bad(obs=np.zeros(12), seg_p0=np.zeros((3, 2))), RuntimeError,
     r"^obs must have shape \(n_obs, 3\)$"),
    (bad(obs=np.zeros((4, 2))), RuntimeError, r"^obs must have shape \(n_obs, 3\)$"),
    (bad(seg_p0=np.zeros((2, 3)), seg_t=np.zeros(3)), RuntimeError,
     r"^seg_p0 must have shape \(n_seg, 3\)$"),
    (bad(seg_p0=np.zeros((3, 3, 1))), RuntimeError, r"^seg_p0 must have shape \(n_seg, 3\)$"),
    (bad(seg_t=np.zeros((3, 4)), a=np.zeros(2)), RuntimeError,
     r"^seg_t must have shape \(n_seg, 3\)$"),
    (bad(a=np.zeros(2), wg=np.zeros(1)), RuntimeError, r"^a must have shape \(n_seg,\)$"),
    (bad(wg=np.zeros(4), group_i=np.zeros(2, np.int64)), RuntimeError,
     r"^xg and wg must have the same length$"),
    (bad(group_i=np.zeros(3, np.int64), a_ek=np.zeros(1)), RuntimeError,
     r"^group_i / group_j must have shapes \(n_obs,\) / \(n_seg,\)$"),
    (bad(group_j=np.zeros(4, np.int64)), RuntimeError,
     r"^group_i / group_j must have shapes \(n_obs,\) / \(n_seg,\)$"),
    (bad(group_i=np.zeros((4, 2), np.int64)), RuntimeError,
     r"^group_i / group_j must have shapes \(n_obs,\) / \(n_seg,\)$"),
    (bad(group_j=np.zeros(()), a_ek=np.zeros(1)), IndexError, r"^invalid axis"),
    (bad(a_ek=np.zeros(2), seg_h=np.zeros((3, 1))), RuntimeError,
     r"^a_ek must have shape \(n_seg,\) under the EK$"),
    (bad(a_ek=np.zeros((3, 0))), RuntimeError, r"^a_ek must have shape \(n_seg,\) under the EK$"),
    (bad(seg_h=np.zeros((3, 1)), a=np.zeros((3, 2))), ValueError,
     r"^array has incorrect number of dimensions: 2; expected 1$"),
    (bad(a=np.zeros((3, 2)), wg=np.zeros((5, 2))), ValueError,
     r"^array has incorrect number of dimensions: 2; expected 1$"),
    (bad(xg=np.zeros((5, 1))), ValueError, r"^array has incorrect number of dimensions"),
    (bad(wg=np.zeros((5, 1))), ValueError, r"^array has incorrect number of dimensions"),
]


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("kw, exc, message", ERRORS)
def test_errors_in_check_order(acc, kw, exc, message, cplx):
    fn = acc.razor_seg_moments_cplx if cplx else acc.razor_seg_moments
    with pytest.raises(exc, match=message):
        fn(k=(1.0 - 0.5j) if cplx else 1.0, need_m1=True, **kw)


def test_reduced_kernel_ignores_a_ek(acc):
    """With an empty label table a_ek is not examined: any shape passes."""
    kw = good_args()
    ref = acc.razor_seg_moments(k=2.0, need_m1=True, **dict(kw, group_j=EMPTY_I))
    got = acc.razor_seg_moments(k=2.0, need_m1=True,
                                **dict(kw, group_j=EMPTY_I, a_ek=np.zeros((7, 2))))
    np.testing.assert_array_equal(got[0], ref[0])


def test_negative_cancel_flag_is_a_type_error(acc):
    with pytest.raises(TypeError):
        acc.razor_seg_moments(k=1.0, need_m1=True, cancel_flag=-1, **good_args())


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
from test_razor_moments import random_case
h = hashlib.sha256()
kw = random_case(np.random.default_rng(11), 61, 150, n_qp=7)
for k in (4.0, 4.0 - 0.6j):
    fn = acc.razor_seg_moments_cplx if isinstance(k, complex) else acc.razor_seg_moments
    for M in fn(k=k, need_m1=True, **kw):
        h.update(M.tobytes())
print(h.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    from pathlib import Path

    from reference.threads import outputs_by_thread_count

    script = THREAD_SCRIPT.format(tests=str(Path(__file__).parent))
    digests = outputs_by_thread_count(script, (1, 5, 16))
    assert len(digests[0]) == 64
    assert digests[0] == digests[1] == digests[2]


def test_scratch_allocation_failure_is_raised_after_the_region(tmp_path):
    """A failed per-thread scratch allocation inside the parallel region is
    captured and rethrown after it (MemoryError in Python), not a crash."""
    from cpp_probe import run_program

    run = run_program("razor_alloc_failure", tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "bad_alloc after the region"
