"""In-place field Galerkin accumulation against an explicit-loop reference."""

import textwrap
from pathlib import Path

import numpy as np
import pytest

from reference.threads import outputs_by_thread_count
from test_misaligned_inputs import misaligned


def reference_accumulation(proj, W_obs, W_src, supp, polys, pos_o, pos_s, i0, Q):
    """Q plus the chunk's contribution, wing pair by wing pair."""
    P, nc, q = W_obs.shape
    ns = W_src.shape[1]
    nb, A = supp.shape
    blocks = proj.reshape(nc, q, ns, q)
    # M[p, p', ic, js] = sum over iq, r of W_obs[p, ic, iq] proj[.., ..] W_src[p', js, r]
    M = np.einsum("aci,cijr,bjr->abcj", W_obs, blocks, W_src)
    out = np.array(Q, dtype=complex)
    for m in range(nb):
        for a in range(A):
            ic = pos_o[supp[m, a]] - i0
            if not 0 <= ic < nc:
                continue
            for n in range(nb):
                for b in range(A):
                    js = pos_s[supp[n, b]]
                    if js < 0:
                        continue
                    out[m, n] += polys[m, a] @ M[:, :, ic, js] @ polys[n, b]
    return out


def make_problem(rng, P=3, q=5, n_seg=17, nb=None, A=3, i0=4, nc=6, n_not_src=4,
                 repeat=True):
    """Open-wire supports (basis m on segments m .. m+A-1) in a shuffled
    numbering, a few segments that are not sources, and one basis whose pieces
    share a segment, so a bucket lists the same basis twice."""
    nb = n_seg - A + 1 if nb is None else nb
    seg_id = rng.permutation(n_seg)
    supp = seg_id[(np.arange(nb)[:, None] + np.arange(A)[None, :]) % n_seg].astype(np.int64)
    if repeat:
        supp[nb // 2, 1] = supp[nb // 2, 0]
    pos_o = rng.permutation(n_seg).astype(np.int64)
    not_src = rng.choice(n_seg, n_not_src, replace=False)
    ns = n_seg - n_not_src
    pos_s = np.full(n_seg, -1, np.int64)
    src = np.setdiff1d(np.arange(n_seg), not_src)
    pos_s[src] = rng.permutation(ns)
    pos_s[not_src] = -rng.integers(1, 5, n_not_src)  # any negative value
    polys = rng.normal(size=(nb, A, P))
    W_obs = rng.normal(size=(P, nc, q))
    W_src = rng.normal(size=(P, ns, q))
    proj = rng.normal(size=(nc * q, ns * q)) + 1j * rng.normal(size=(nc * q, ns * q))
    Q = rng.normal(size=(nb, nb)) + 1j * rng.normal(size=(nb, nb))
    return dict(proj=proj, W_obs=W_obs, W_src=W_src, supp_seg=supp, polys=polys, pos_o=pos_o,
                pos_s=pos_s, i0=i0, Q=Q)


def accumulate(acc, p, fused):
    Q = p["Q"].copy()
    args = {k: v for k, v in p.items() if k != "Q"}
    assert acc.assemble_field_galerkin(**args, Q=Q, fused=fused) is None
    return Q


def reference_of(p):
    return reference_accumulation(p["proj"], p["W_obs"], p["W_src"], p["supp_seg"], p["polys"],
                                  p["pos_o"], p["pos_s"], p["i0"], p["Q"])


def assert_close(got, ref, scale):
    # sums of a few hundred terms of unit size: rounding far below 1e-13 of the scale
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-13 * scale)


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
@pytest.mark.parametrize("P", [2, 3])
@pytest.mark.parametrize("q", [1, 5, 64])
def test_against_reference(acc, rng, fused, P, q):
    n_seg = 9 if q == 64 else 17
    p = make_problem(rng, P=P, q=q, n_seg=n_seg, i0=2, nc=5 if q == 64 else 6, n_not_src=3)
    ref = reference_of(p)
    assert np.any(ref != p["Q"])
    assert_close(accumulate(acc, p, fused), ref, np.abs(ref - p["Q"]).max())


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
def test_routes_agree_on_a_large_chunk(acc, rng, fused):
    p = make_problem(rng, P=3, q=8, n_seg=140, i0=30, nc=70, n_not_src=9)
    ref = reference_of(p)
    assert_close(accumulate(acc, p, fused), ref, np.abs(ref - p["Q"]).max())


def test_fused_equals_literal(acc, rng):
    p = make_problem(rng, P=3, q=7, n_seg=60, i0=0, nc=60)
    f, lit = accumulate(acc, p, True), accumulate(acc, p, False)
    assert_close(f, lit, np.abs(lit - p["Q"]).max())


def test_fused_is_the_default(acc, rng):
    p = make_problem(rng)
    Q = p["Q"].copy()
    acc.assemble_field_galerkin(p["proj"], p["W_obs"], p["W_src"], p["supp_seg"], p["polys"],
                                p["pos_o"], p["pos_s"], p["i0"], Q)
    np.testing.assert_array_equal(Q, accumulate(acc, p, True))


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
def test_additive_over_chunks(acc, rng, fused):
    # the whole observer range at once, then in two chunks of their own
    whole = make_problem(rng, P=3, q=4, n_seg=23, i0=0, nc=23)
    cut = 9
    Q = whole["Q"].copy()
    for lo, hi in ((0, cut), (cut, 23)):
        part = dict(whole, i0=lo, W_obs=whole["W_obs"][:, lo:hi],
                    proj=whole["proj"][lo * 4:hi * 4])
        args = {k: v for k, v in part.items() if k != "Q"}
        acc.assemble_field_galerkin(**args, Q=Q, fused=fused)
    ref = accumulate(acc, whole, fused)
    assert_close(Q, ref, np.abs(ref - whole["Q"]).max())
    # and the same chunk twice adds twice
    Q2 = whole["Q"].copy()
    for _ in range(2):
        acc.assemble_field_galerkin(**{k: v for k, v in whole.items() if k != "Q"}, Q=Q2,
                                    fused=fused)
    assert_close(Q2 - whole["Q"], 2 * (ref - whole["Q"]), np.abs(ref - whole["Q"]).max())


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
def test_chunk_without_wings_leaves_Q(acc, rng, fused):
    p = make_problem(rng, i0=1000)
    np.testing.assert_array_equal(accumulate(acc, p, fused), p["Q"])
    # positions far below and far above: the chunk bound does not overflow
    for i0 in (np.iinfo(np.int64).max, np.iinfo(np.int64).min):
        p["i0"] = i0
        np.testing.assert_array_equal(accumulate(acc, p, fused), p["Q"])


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
def test_extreme_positions_do_not_wrap(acc, rng, fused):
    # i0 at the bottom of int64 and positions at the top: io - i0 wraps in
    # signed arithmetic; the chunk must still miss them
    p = make_problem(rng, i0=0, nc=6)
    lo = np.iinfo(np.int64).min
    p["pos_o"] = np.where(p["pos_o"] < 6, p["pos_o"] + lo, np.iinfo(np.int64).max)
    p["i0"] = lo
    ref = reference_accumulation(p["proj"], p["W_obs"], p["W_src"], p["supp_seg"], p["polys"],
                                 p["pos_o"] - lo, p["pos_s"], 0, p["Q"])
    assert np.any(ref != p["Q"])
    assert_close(accumulate(acc, p, fused), ref, np.abs(ref - p["Q"]).max())


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
def test_source_basis_without_sources_gets_nothing(acc, rng, fused):
    p = make_problem(rng)
    dead = 3
    p["pos_s"] = p["pos_s"].copy()
    p["pos_s"][p["supp_seg"][dead]] = -7
    Q = accumulate(acc, p, fused)
    np.testing.assert_array_equal(Q[:, dead], p["Q"][:, dead])
    assert_close(Q, reference_of(p), np.abs(Q - p["Q"]).max())


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
@pytest.mark.parametrize("layout", ["five distinct", "repeat after other"])
def test_batches(acc, rng, fused, layout):
    # one chunk segment shared by the pieces of several bases
    P, q, A, n_seg = 2, 3, 2, 8
    if layout == "five distinct":
        supp = np.array([[0, 1], [2, 0], [0, 3], [4, 0], [0, 5], [6, 7]], np.int64)
    else:  # (m, a0), (m', a0), then (m, a1): batches {m, m'} and {m}
        supp = np.array([[0, 0], [0, 2], [3, 4], [5, 6], [7, 1]], np.int64)
    nb = supp.shape[0]
    p = dict(proj=rng.normal(size=(q, n_seg * q)) + 1j * rng.normal(size=(q, n_seg * q)),
             W_obs=rng.normal(size=(P, 1, q)), W_src=rng.normal(size=(P, n_seg, q)),
             supp_seg=supp, polys=rng.normal(size=(nb, A, P)),
             pos_o=np.arange(n_seg, dtype=np.int64), pos_s=np.arange(n_seg, dtype=np.int64),
             i0=0, Q=np.zeros((nb, nb), complex))
    ref = reference_of(p)
    assert_close(accumulate(acc, p, fused), ref, np.abs(ref).max())


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
def test_nonfinite_values_propagate(acc, rng, fused):
    p = make_problem(rng)
    p["proj"] = p["proj"].copy()
    p["proj"][0, :] = np.nan
    Q = accumulate(acc, p, fused)
    ref = reference_of(p)
    np.testing.assert_array_equal(np.isnan(Q), np.isnan(ref))


def test_converted_inputs_and_target_views(acc, rng):
    p = make_problem(rng)
    ref = accumulate(acc, p, True)
    # inputs of another type or layout are converted; Q may be a C-contiguous slice
    conv = dict(p, W_obs=p["W_obs"].astype(np.float32).astype(">f8") * 0 + p["W_obs"],
                supp_seg=p["supp_seg"].astype(np.int32), pos_o=np.asfortranarray(p["pos_o"]),
                proj=np.asfortranarray(p["proj"]))
    np.testing.assert_array_equal(accumulate(acc, conv, True), ref)
    big = np.zeros((3,) + p["Q"].shape, complex)
    big[1] = p["Q"]
    args = {k: v for k, v in p.items() if k != "Q"}
    acc.assemble_field_galerkin(**args, Q=big[1])
    np.testing.assert_array_equal(big[1], ref)
    assert not big[0].any() and not big[2].any()


# --- refusals -----------------------------------------------------------------

Q_TYPE = ("assemble_field_galerkin: Q must be a C-contiguous, aligned numpy.ndarray of dtype "
          "complex128 in native byte order (it is updated in place)")


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def base_problem():
    return make_problem(np.random.default_rng(3), P=3, q=4, n_seg=12, i0=2, nc=5)


def bad(**changes):
    """A change of the base problem: a value, or a function of the base's value."""
    return changes


def supp_with(value, at=(0, 0)):
    def change(s):
        s = s.copy()
        s[at] = value
        return s
    return change


def pos_s_past_end(p):
    ns = p["W_src"].shape[1]
    s = p["pos_s"].copy()
    s[p["supp_seg"][2, 1]] = ns
    return s


REFUSALS = [
    # the target first: nothing but the caller's own complex128 array is accepted
    (bad(Q=lambda Q: Q.real.copy()), TypeError, Q_TYPE),
    (bad(Q=lambda Q: Q.astype(np.complex64)), TypeError, Q_TYPE),
    (bad(Q=lambda Q: Q.astype(">c16")), TypeError, Q_TYPE),
    (bad(Q=lambda Q: np.asfortranarray(Q)), TypeError, Q_TYPE),
    (bad(Q=lambda Q: np.zeros((2 * Q.shape[0], Q.shape[1]), complex)[::2]), TypeError, Q_TYPE),
    (bad(Q=misaligned), TypeError, Q_TYPE),
    (bad(Q=lambda Q: Q.tolist()), TypeError, Q_TYPE),
    (bad(Q=lambda Q: None), TypeError, Q_TYPE),
    # then the documented order
    (bad(W_obs=lambda w: w[0], polys=lambda p: p[0]), ValueError,
     "W_obs and W_src must be 3-D (P, n, q)"),
    (bad(W_src=lambda w: w[None]), ValueError, "W_obs and W_src must be 3-D (P, n, q)"),
    (bad(polys=lambda p: p[0], supp_seg=lambda s: s[0]), ValueError, "polys must be 3-D"),
    (bad(supp_seg=lambda s: s[0], proj=lambda x: x[0]), ValueError, "supp_seg must be 2-D"),
    (bad(proj=lambda x: x[0], Q=lambda Q: Q[0].copy()), ValueError, "proj must be 2-D"),
    (bad(Q=lambda Q: Q[None].copy(), pos_o=lambda x: x[None]), ValueError, "Q must be 2-D"),
    (bad(pos_s=lambda x: x[None], W_src=lambda w: w[:2]), ValueError,
     "pos_o and pos_s must be 1-D"),
    (bad(W_src=lambda w: w[:2], polys=lambda p: p[..., :2]), ValueError,
     "W_src must share W_obs's P and q"),
    (bad(W_src=lambda w: w[..., :3]), ValueError, "W_src must share W_obs's P and q"),
    (bad(polys=lambda p: p[..., :2], supp_seg=lambda s: s[:-1]), ValueError,
     "polys' last axis must be W_obs's P"),
    (bad(supp_seg=lambda s: s[:-1], proj=lambda x: x[1:]), ValueError,
     "supp_seg must be (n_basis, d+1)"),
    (bad(supp_seg=lambda s: s[:, :2]), ValueError, "supp_seg must be (n_basis, d+1)"),
    (bad(proj=lambda x: x[1:], Q=lambda Q: Q[1:].copy()), ValueError,
     "proj must be (n_chunk*q, n_src*q)"),
    (bad(proj=lambda x: x[:, 1:]), ValueError, "proj must be (n_chunk*q, n_src*q)"),
    (bad(Q=lambda Q: Q[:, 1:].copy(), pos_s=lambda x: x[1:]), ValueError,
     "Q must be (n_basis, n_basis)"),
    (bad(pos_s=lambda x: x[1:]), ValueError, "pos_o and pos_s must have one entry per segment"),
    (bad(pos_o=lambda x: x[1:]), ValueError, "pos_o and pos_s must have one entry per segment"),
]


def degenerate(axis):
    """Consistent shapes with one size zero."""
    def change(p):
        p = dict(p)
        if axis == "q":
            p.update(W_obs=p["W_obs"][..., :0], W_src=p["W_src"][..., :0],
                     proj=p["proj"][:0, :0])
        elif axis == "nc":
            p.update(W_obs=p["W_obs"][:, :0], proj=p["proj"][:0])
        elif axis == "ns":
            p.update(W_src=p["W_src"][:, :0], proj=p["proj"][:, :0])
        elif axis == "nb":
            p.update(supp_seg=p["supp_seg"][:0], polys=p["polys"][:0], Q=p["Q"][:0, :0].copy())
        elif axis == "A":
            p.update(supp_seg=p["supp_seg"][:, :0], polys=p["polys"][:, :0])
        elif axis == "P":
            p.update(W_obs=p["W_obs"][:0], W_src=p["W_src"][:0], polys=p["polys"][..., :0])
        return p
    return change


def with_q(q):
    def change(p):
        rng = np.random.default_rng(1)
        P, nc, _ = p["W_obs"].shape
        ns = p["W_src"].shape[1]
        return dict(p, W_obs=rng.normal(size=(P, nc, q)), W_src=rng.normal(size=(P, ns, q)),
                    proj=np.ones((nc * q, ns * q), complex))
    return change


WHOLE = [
    (degenerate("q"), "assemble_field_galerkin got a degenerate shape"),
    (degenerate("nc"), "assemble_field_galerkin got a degenerate shape"),
    (degenerate("ns"), "assemble_field_galerkin got a degenerate shape"),
    (degenerate("nb"), "assemble_field_galerkin got a degenerate shape"),
    (degenerate("A"), "assemble_field_galerkin got a degenerate shape"),
    (degenerate("P"), "assemble_field_galerkin got a degenerate shape"),
    (with_q(65), "assemble_field_galerkin: q above FG_MAX_Q"),
    (lambda p: dict(with_q(65)(p), Q=readonly(p["Q"])),
     "assemble_field_galerkin: q above FG_MAX_Q"),
    (lambda p: dict(p, Q=readonly(p["Q"]), supp_seg=supp_with(-1)(p["supp_seg"])),
     "array is not writeable"),
    (lambda p: dict(p, supp_seg=supp_with(12)(p["supp_seg"])),
     "supp_seg holds a segment id outside pos_o"),
    (lambda p: dict(p, supp_seg=supp_with(-1, at=(4, 2))(p["supp_seg"])),
     "supp_seg holds a segment id outside pos_o"),
    # every support entry is tested before any source position
    (lambda p: dict(p, supp_seg=supp_with(99, at=(7, 2))(p["supp_seg"]),
                    pos_s=pos_s_past_end(p)), "supp_seg holds a segment id outside pos_o"),
    (lambda p: dict(p, pos_s=pos_s_past_end(p)), "pos_s holds a source position outside W_src"),
]


def call_refused(acc, p, exc, msg, fused):
    Q = p["Q"]
    before = np.array(Q, copy=True) if isinstance(Q, np.ndarray) else None
    args = {k: v for k, v in p.items() if k != "Q"}
    with pytest.raises(exc) as info:
        acc.assemble_field_galerkin(**args, Q=Q, fused=fused)
    assert str(info.value) == msg
    if before is not None:
        np.testing.assert_array_equal(Q, before)  # untouched


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
@pytest.mark.parametrize("changes, exc, msg", REFUSALS)
def test_refusals_in_order(acc, changes, exc, msg, fused):
    p = base_problem()
    for name, change in changes.items():
        p[name] = change(p[name]) if callable(change) else change
    call_refused(acc, p, exc, msg, fused)


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
@pytest.mark.parametrize("change, msg", WHOLE)
def test_refusals_after_the_shapes(acc, change, msg, fused):
    call_refused(acc, change(base_problem()), ValueError, msg, fused)


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "literal"])
@pytest.mark.parametrize("name", ["proj", "W_obs", "W_src", "supp_seg", "polys", "pos_o",
                                  "pos_s"])
def test_q_sharing_memory_with_an_input_is_refused(acc, name, fused):
    # the input is a view into the same buffer as Q, in the input's own type
    p = base_problem()
    value = np.asarray(p[name])
    nq = p["Q"].nbytes
    buf = np.zeros(nq + value.nbytes + 16, np.uint8)
    Q = buf[:nq].view(complex).reshape(p["Q"].shape)
    Q[...] = p["Q"]
    # the input starts inside Q's last cell
    view = buf[nq - 16:nq - 16 + value.nbytes].view(value.dtype).reshape(value.shape)
    view[...] = value
    p = dict(p, Q=Q, **{name: view})
    call_refused(acc, p, ValueError, f"assemble_field_galerkin: Q shares memory with {name}",
                 fused)


def test_q_beside_an_input_is_accepted(acc):
    p = base_problem()
    nq = p["Q"].nbytes
    buf = np.zeros(nq + p["proj"].nbytes, np.uint8)
    Q = buf[:nq].view(complex).reshape(p["Q"].shape)
    Q[...] = p["Q"]
    proj = buf[nq:].view(complex).reshape(p["proj"].shape)
    proj[...] = p["proj"]
    ref = accumulate(acc, p, True)
    args = {k: v for k, v in p.items() if k not in ("Q", "proj")}
    acc.assemble_field_galerkin(**args, proj=proj, Q=Q)
    np.testing.assert_array_equal(Q, ref)


def test_q_of_64_is_accepted(acc):
    p = with_q(64)(base_problem())
    ref = reference_of(p)
    assert_close(accumulate(acc, p, True), ref, np.abs(ref - p["Q"]).max())


def test_float_i0_is_refused_by_the_binding(acc):
    p = base_problem()
    with pytest.raises(TypeError):
        acc.assemble_field_galerkin(**dict(p, i0=2.0))


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    import _accelerators as acc
    from test_field_galerkin import make_problem
    h = hashlib.sha256()
    rng = np.random.default_rng(11)
    for kw in (dict(P=3, q=8, n_seg=90, i0=10, nc=41), dict(P=2, q=5, n_seg=33, i0=0, nc=33),
               dict(P=3, q=1, n_seg=7, i0=0, nc=2)):
        p = make_problem(rng, **kw)
        for fused in (True, False):
            Q = p["Q"].copy()
            acc.assemble_field_galerkin(**{{k: v for k, v in p.items() if k != "Q"}}, Q=Q,
                                        fused=fused)
            h.update(Q.tobytes())
    print(h.hexdigest())
""")


def test_bit_identical_across_thread_counts():
    out = outputs_by_thread_count(THREAD_SCRIPT.format(tests=str(Path(__file__).parent)),
                                  (1, 3, 16))
    assert len(out[0]) == 64
    assert out[0] == out[1] == out[2]
