"""Window accumulators: in-place Z updates from chunked moment tensors."""

import sys
from pathlib import Path

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from reference.assembly import bases_in, impedance, window_tensor
from test_bspline_assembly import EPS0, MU0, OMEGA, TOL, assert_close, random_basis, random_J, \
    unit_tangents

ROW_CUTS = [0, 3, 9, 14]
COL_CUTS = [0, 5, 6, 11, 14]  # uneven, with a one-segment column window
EPS_C = EPS0 * (3.0 - 0.4j)

PLAIN = ["assemble_Z_bspline_windowed", "assemble_Z_bspline_windowed_cplx_eps"]
WEIGHTED = ["assemble_Z_bspline_weighted_windowed",
            "assemble_Z_bspline_weighted_windowed_cplx_eps"]
ALL = PLAIN + WEIGHTED


def is_cplx(entry):
    return entry.endswith("_cplx_eps")


def is_weighted(entry):
    return "weighted" in entry


@pytest.fixture(params=[1, 2], ids=["D1", "D2"])
def plane(request, rng):
    D = request.param
    n = 14
    supp, polys = random_basis(rng, n, D, 15)
    J = random_J(rng, D, n, n)
    t = unit_tangents(rng, n)
    td = (t[:, None, 1] * t[None, :, 1] + t[:, None, 0] * t[None, :, 0]) \
        + t[:, None, 2] * t[None, :, 2]
    wA = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    wPhi = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return dict(D=D, n=n, J=J, supp=supp, polys=polys, t=t, td=td, wA=wA, wPhi=wPhi)


def window_call(acc, entry, p, i0, i1, j0, j1, Z, m_idx=None, n_idx=None, scale=1.0,
                cancel_flag=0, eps=None):
    """Call one accumulator on window [i0, i1) x [j0, j1) of the plane."""
    if m_idx is None:
        m_idx = bases_in(p["supp"], i0, i1)
    if n_idx is None:
        n_idx = bases_in(p["supp"], j0, j1)[::-1]  # selector order is free
    if eps is None:
        eps = EPS_C if is_cplx(entry) else EPS0
    args = [p["J"][:, :, i0:i1, j0:j1].copy(), p["supp"], p["polys"]]
    if is_weighted(entry):
        args += [p["wA"][i0:i1, j0:j1].copy(), p["wPhi"][i0:i1, j0:j1].copy()]
    else:
        args += [p["t"]]
    args += [m_idx, n_idx, i0, i1, j0, j1, OMEGA, eps, MU0]
    if is_weighted(entry):
        args += [scale]
    return getattr(acc, entry)(*args, Z, cancel_flag=cancel_flag)


def dense_twin(acc, entry, p, eps=None):
    if eps is None:
        eps = EPS_C if is_cplx(entry) else EPS0
    name = "assemble_Z_bspline" + ("_weighted" if is_weighted(entry) else "") + \
        ("_cplx_eps" if is_cplx(entry) else "")
    tables = (p["wA"], p["wPhi"]) if is_weighted(entry) else (p["td"],)
    return getattr(acc, name)(p["J"], p["supp"], p["polys"], *tables, OMEGA, eps, MU0, p["D"])


def reference(entry, p, J=None):
    eps = EPS_C if is_cplx(entry) else EPS0
    wA, wPhi = (p["wA"], p["wPhi"]) if is_weighted(entry) else (p["td"], np.ones_like(p["td"]))
    return impedance(p["J"] if J is None else J, p["supp"], p["polys"], wA, wPhi, OMEGA, eps,
                     MU0)


def windows():
    for a, b in zip(ROW_CUTS[:-1], ROW_CUTS[1:]):
        for c, d in zip(COL_CUTS[:-1], COL_CUTS[1:]):
            yield a, b, c, d


@pytest.mark.parametrize("entry", ALL)
def test_one_window_matches_reference(acc, plane, entry):
    p = plane
    i0, i1, j0, j1 = 3, 9, 5, 11  # rectangular window
    m_idx, n_idx = bases_in(p["supp"], i0, i1), bases_in(p["supp"], j0, j1)
    assert len(m_idx) != len(n_idx)
    Z = np.zeros((15, 15), complex)
    assert window_call(acc, entry, p, i0, i1, j0, j1, Z, m_idx, n_idx) is None
    full = window_tensor(p["J"][:, :, i0:i1, j0:j1], i0, j0, (14, 14))
    ref, scale = reference(entry, p, full)
    sel = np.zeros((15, 15), bool)
    sel[np.ix_(m_idx, n_idx)] = True
    assert_close(Z[sel], ref[sel], scale[sel])
    assert np.all(Z[~sel] == 0)  # unselected cells untouched


@pytest.mark.parametrize("entry", ALL)
def test_partition_reproduces_dense(acc, plane, entry):
    p = plane
    Z = np.zeros((15, 15), complex)
    for w in windows():
        window_call(acc, entry, p, *w, Z)
    _, scale = reference(entry, p)
    assert_close(Z, dense_twin(acc, entry, p), scale, 2 * TOL)


@pytest.mark.parametrize("entry", WEIGHTED)
def test_scale_minus_one_subtracts_the_block(acc, plane, entry):
    p = plane
    Z = np.zeros((15, 15), complex)
    for w in windows():
        window_call(acc, entry, p, *w, Z)
    for w in windows():
        window_call(acc, entry, p, *w, Z, scale=-1.0)
    _, scale = reference(entry, p)
    assert_close(Z, 0.0, scale, 2 * TOL)


@pytest.mark.parametrize("entry", WEIGHTED)
def test_unit_weights_equal_the_plain_window(acc, plane, entry):
    p = dict(plane)
    p["wA"] = p["td"].astype(complex)
    p["wPhi"] = np.ones_like(p["wA"])
    plain = entry.replace("_weighted", "")
    Zw = np.zeros((15, 15), complex)
    Zp = np.zeros((15, 15), complex)
    window_call(acc, entry, p, 0, 14, 0, 14, Zw)
    window_call(acc, plain, p, 0, 14, 0, 14, Zp)
    np.testing.assert_array_equal(Zw, Zp)


@pytest.mark.parametrize("entry", PLAIN[:1] + WEIGHTED[:1])
def test_cplx_eps_with_real_permittivity(acc, plane, entry):
    p = plane
    Zr = np.zeros((15, 15), complex)
    Zc = np.zeros((15, 15), complex)
    window_call(acc, entry, p, 0, 14, 0, 14, Zr)
    window_call(acc, entry.replace("windowed", "windowed_cplx_eps"), p, 0, 14, 0, 14, Zc,
                eps=complex(EPS0, 0.0))
    # c from complex division may differ from -j/(omega eps) in the last bit
    np.testing.assert_allclose(Zc, Zr, rtol=0, atol=4 * np.finfo(float).eps * np.abs(Zr).max())


def z_layouts():
    def contiguous():
        return np.zeros((15, 15), complex)

    def transposed():
        return np.zeros((15, 15), complex).T

    def strided():
        return np.zeros((40, 50), complex)[3::2, 5::3][:15, :15]

    def reversed_():
        return np.zeros((15, 15), complex)[::-1, ::-1]

    def unaligned():
        raw = np.zeros(15 * 15 * 16 + 8, np.uint8)[8:]
        return raw.view(complex).reshape(15, 15)

    def odd_byte():
        raw = np.zeros(15 * 15 * 16 + 1, np.uint8)[1:]
        z = raw.view(complex).reshape(15, 15)
        assert not z.flags.aligned
        return z

    def fortran():
        return np.asfortranarray(np.zeros((15, 15), complex))

    def one_reversed_axis():
        return np.zeros((30, 15), complex)[::-2, :]

    def interleaved():
        # rows 16 cells apart, columns 17: the cells mesh without sharing a byte
        buf = np.zeros(16 * 14 + 17 * 14 + 1, complex)
        return as_strided(buf, (15, 15), (16 * 16, 16 * 17))

    def odd_strides():
        # strides that are no multiple of the element size
        raw = bytearray(15 * 15 * 17 + 8)
        return np.ndarray((15, 15), complex, buffer=raw, offset=3, strides=(15 * 17, 17))

    return [contiguous, transposed, strided, reversed_, unaligned, odd_byte, fortran,
            one_reversed_axis, interleaved, odd_strides]


@pytest.mark.parametrize("layout", z_layouts(), ids=lambda f: f.__name__)
@pytest.mark.parametrize("entry", ALL)
def test_any_layout_updated_in_place(acc, plane, entry, layout):
    p = plane
    want = np.zeros((15, 15), complex)
    window_call(acc, entry, p, 3, 9, 0, 14, want)
    Z = layout()
    Z[...] = 1.0 + 2.0j
    window_call(acc, entry, p, 3, 9, 0, 14, Z)
    np.testing.assert_array_equal(Z, want + (1.0 + 2.0j))


@pytest.mark.parametrize("entry", ALL)
def test_empty_window_adds_zero(acc, plane, entry):
    p = plane
    Z = np.full((15, 15), 0.5 - 1j)
    window_call(acc, entry, p, 4, 4, 0, 14, Z, m_idx=np.arange(15), n_idx=np.arange(15))
    assert np.all(Z == 0.5 - 1j)


# ---------------------------------------------------------------- errors

def windowed_args(entry, D=2, nb=3):
    args = dict(J_chunk=np.zeros((D + 1, D + 1, 2, 3), complex),
                support_seg=np.zeros((nb, D + 1), np.int64), polys=np.zeros((nb, D + 1, D + 1)))
    if is_weighted(entry):
        args.update(wA_win=np.zeros((2, 3), complex), wPhi_win=np.zeros((2, 3), complex))
    else:
        args.update(tangents=np.zeros((4, 3)))
    args.update(m_idx=np.array([0, 1]), n_idx=np.array([2]), i0=0, i1=2, j0=1, j1=4, omega=1.0)
    if is_cplx(entry):
        args.update(eps=1.0 + 0.5j, mu=1.0)
    else:
        args.update(eps_=1.0, mu_=1.0)
    if is_weighted(entry):
        args.update(scale=1.0)
    args.update(Z=np.zeros((nb, nb), complex))
    return args


def rank_msg(actual, expected):
    return f"array has incorrect number of dimensions: {actual}; expected {expected}"


def readonly():
    z = np.zeros((3, 3), complex)
    z.flags.writeable = False
    return z


def self_overlapping(strides):
    """A writeable (3, 3) complex view whose strides put two cells on shared
    bytes (in the middle of its buffer, so negative strides stay inside)."""
    buf = np.zeros(64, complex)
    return as_strided(buf[32:], (3, 3), strides)


Z_SELF = "{entry}: Z's strides map two cells onto the same memory"
Z_TYPE = "{entry}: Z must be a numpy.ndarray of dtype complex128 in native byte order " \
    "(it is updated in place)"
SHARED_ERRORS = [
    # (mutation, exception, message); the first failing check wins
    ({"Z": np.zeros((3, 3)), "support_seg": np.zeros(3, np.int64)}, TypeError, Z_TYPE),
    ({"Z": [[0j] * 3] * 3}, TypeError, Z_TYPE),
    ({"Z": np.zeros((3, 3), ">c16")}, TypeError, Z_TYPE),
    ({"Z": np.zeros((3, 3), np.complex64)}, TypeError, Z_TYPE),
    ({"support_seg": np.zeros(3, np.int64)}, IndexError, "invalid axis: 1 (ndim = 1)"),
    ({"support_seg": np.zeros((3, 4), np.int64), "J_chunk": np.zeros(2, complex)}, RuntimeError,
     "{entry}: max_d must be 1 or 2"),
    ({"support_seg": np.zeros((3, 1), np.int64)}, RuntimeError, "{entry}: max_d must be 1 or 2"),
    ({"J_chunk": np.zeros((3, 3, 2), complex), "polys": np.zeros(2)}, ValueError,
     rank_msg(3, 4)),
    ({"support_seg": np.zeros((3, 3, 1), np.int64)}, ValueError, rank_msg(3, 2)),
    ({"polys": np.zeros((3, 3))}, ValueError, rank_msg(2, 3)),
    ({"m_idx": np.zeros((1, 1), np.int64), "n_idx": np.zeros((1, 1), np.int64)}, ValueError,
     rank_msg(2, 1)),
    ({"n_idx": np.zeros((1, 1), np.int64)}, ValueError, rank_msg(2, 1)),
    ({"polys": np.zeros((4, 3, 3)), "J_chunk": np.zeros((3, 3, 1, 1), complex)}, RuntimeError,
     "polys.shape must be (n_basis, D+1, D+1)"),
    ({"J_chunk": np.zeros((3, 3, 3, 3), complex)}, RuntimeError,
     "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
    ({"i0": 3, "i1": 2, "J_chunk": np.zeros((3, 3, 0, 3), complex)}, RuntimeError,
     "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
    ({"i0": -2**63, "i1": 2**63 - 1}, RuntimeError,
     "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
    ({"J_chunk": np.zeros((2, 3, 2, 3), complex)}, RuntimeError,
     "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
    ({"Z": np.zeros((3, 4), complex)}, RuntimeError, "Z.shape must be (n_basis, n_basis)"),
    ({"Z": np.zeros((), complex)}, IndexError, "invalid axis: 0 (ndim = 0)"),
    ({"Z": np.zeros(3, complex)}, IndexError, "invalid axis: 1 (ndim = 1)"),
    ({"Z": np.zeros((3, 3, 1), complex)}, ValueError, rank_msg(3, 2)),
    ({"Z": readonly(), "m_idx": np.array([7])}, ValueError, "array is not writeable"),
    # cells that share memory: two work items would race on one place
    ({"Z": self_overlapping((16, 0)), "m_idx": np.array([7])}, ValueError, Z_SELF),
    ({"Z": self_overlapping((0, 16))}, ValueError, Z_SELF),
    ({"Z": as_strided(np.zeros(3, complex), (3, 3), (16, 0), writeable=False)}, ValueError,
     "array is not writeable"),
    ({"Z": self_overlapping((16, 8))}, ValueError, Z_SELF),
    ({"Z": self_overlapping((-8, 48))}, ValueError, Z_SELF),
    ({"Z": self_overlapping((32, 16))}, ValueError, Z_SELF),
    ({"Z": self_overlapping((-32, -16))}, ValueError, Z_SELF),
    ({"Z": self_overlapping((16, 40))}, ValueError, Z_SELF),
    # added: window start and selectors
    ({"i0": -1, "i1": 1}, ValueError, "{entry}: window start i0, j0 must be non-negative"),
    ({"j0": -1, "j1": 2}, ValueError, "{entry}: window start i0, j0 must be non-negative"),
    ({"m_idx": np.array([0, 3])}, IndexError, "{entry}: m_idx entries must lie in [0, n_basis)"),
    ({"m_idx": np.array([-1])}, IndexError, "{entry}: m_idx entries must lie in [0, n_basis)"),
    ({"n_idx": np.array([2**40]), "m_idx": np.array([1, 1])}, ValueError,
     "{entry}: m_idx must not repeat a basis"),
    ({"n_idx": np.array([2**40])}, IndexError, "{entry}: n_idx entries must lie in [0, n_basis)"),
    ({"n_idx": np.array([2, 0, 2])}, ValueError, "{entry}: n_idx must not repeat a basis"),
]
PLAIN_ERRORS = [
    ({"tangents": np.zeros(4), "m_idx": np.zeros((1, 1), np.int64)}, ValueError, rank_msg(1, 2)),
    ({"tangents": np.zeros((4, 2))}, RuntimeError, "tangents.shape must be (n_segs, 3)"),
    ({"tangents": np.zeros((3, 3)), "Z": np.zeros((2, 2), complex)}, RuntimeError,
     "tangents.shape(0) must cover the window's segment range"),
]
WEIGHTED_ERRORS = [
    ({"wA_win": np.zeros(4, complex), "wPhi_win": np.zeros(4, complex)}, ValueError,
     rank_msg(1, 2)),
    ({"wPhi_win": np.zeros((1, 2, 3), complex), "m_idx": np.zeros((1, 1), np.int64)},
     ValueError, rank_msg(3, 2)),
    ({"wA_win": np.zeros((3, 2), complex), "wPhi_win": np.zeros(1, complex)}, ValueError,
     rank_msg(1, 2)),
    ({"wA_win": np.zeros((3, 2), complex), "wPhi_win": np.zeros((3, 2), complex)}, RuntimeError,
     "wA_win.shape must be (i1-i0, j1-j0)"),
    ({"wPhi_win": np.zeros((2, 4), complex), "Z": np.zeros((2, 2), complex)}, RuntimeError,
     "wPhi_win.shape must be (i1-i0, j1-j0)"),
]


ERROR_CASES = [(entry, case) for entry in ALL
               for case in SHARED_ERRORS + (WEIGHTED_ERRORS if is_weighted(entry) else PLAIN_ERRORS)]


@pytest.mark.parametrize("entry, case", ERROR_CASES)
def test_windowed_errors(acc, entry, case):
    mutation, exc, msg = case
    args = windowed_args(entry)
    args.update(mutation)
    Z = args["Z"]
    before = Z.copy() if isinstance(Z, np.ndarray) else None
    with pytest.raises(exc) as info:
        getattr(acc, entry)(**args)
    assert str(info.value) == msg.format(entry=entry)
    if before is not None:
        np.testing.assert_array_equal(Z, before)


def input_names(entry):
    return ["J_chunk", "support_seg", "polys"] + \
        (["wA_win", "wPhi_win"] if is_weighted(entry) else ["tangents"]) + ["m_idx", "n_idx"]


def place(buf, offset, value):
    """value copied into buf's bytes from offset on; the copy is returned as
    a view of buf (row-major, aligned, so the binding reads it in place)."""
    value = np.asarray(value)
    raw = buf.view(np.uint8)[offset:offset + value.nbytes]
    raw[:] = np.ascontiguousarray(value).reshape(-1).view(np.uint8)
    return raw.view(value.dtype).reshape(value.shape)


@pytest.mark.parametrize("entry, name", [(e, n) for e in ALL for n in input_names(e)])
@pytest.mark.parametrize("layout", ["overlap_below", "overlap_above", "inside", "touching"])
def test_z_sharing_memory_with_an_input(acc, entry, name, layout):
    """A Z whose memory bounds meet an input's is refused before anything is
    written; one that merely touches an input is used."""
    args = windowed_args(entry)
    table = args[name]
    buf = np.zeros(400, complex)
    z0 = 16 * 100  # Z's first byte when it is a plain (3, 3) block
    if layout == "inside":
        # rows far apart with the table between them: no cell on it, bounds around it
        row = 16 * (3 + (table.nbytes + 15) // 16 + 1)
        Z = as_strided(buf[100:], (3, 3), (row, 16))
        args[name] = place(buf, z0 + 48, table)
    else:
        Z = buf[100:109].reshape(3, 3)
        start = {"overlap_below": z0 + 8 - table.nbytes, "overlap_above": z0 + 16 * 9 - 8,
                 "touching": z0 - table.nbytes}[layout]
        args[name] = place(buf, start, table)
    args["Z"] = Z
    before = buf.copy()
    fn = getattr(acc, entry)
    if layout == "touching":
        assert fn(**args) is None
        return
    with pytest.raises(ValueError) as info:
        fn(**args)
    assert str(info.value) == f"{entry}: Z shares memory with {name}"
    np.testing.assert_array_equal(buf, before)


def cells_share_a_byte(shape, strides, itemsize=16):
    offsets = [i * strides[0] + j * strides[1] for i in range(shape[0]) for j in range(shape[1])]
    return any(abs(a - b) < itemsize for k, a in enumerate(offsets) for b in offsets[k + 1:])


@pytest.mark.parametrize("nb", [3, 5])
def test_z_self_overlap_refused_exactly(acc, rng, nb):
    """Random strides (odd, zero, negative): refused exactly when two cells
    share a byte."""
    entry = "assemble_Z_bspline_windowed"
    buf = np.zeros(1000, complex)
    seen = set()
    for _ in range(300):
        strides = tuple(int(v) for v in rng.choice(np.arange(-120, 121), 2))
        if rng.random() < 0.5:
            strides = tuple(16 * (v // 16) for v in strides)
        args = windowed_args(entry, nb=nb)
        args["Z"] = as_strided(buf[500:], (nb, nb), strides)
        overlap = cells_share_a_byte((nb, nb), strides)
        seen.add(overlap)
        if overlap:
            with pytest.raises(ValueError, match="Z's strides map two cells"):
                acc.assemble_Z_bspline_windowed(**args)
        else:
            assert acc.assemble_Z_bspline_windowed(**args) is None
    assert seen == {False, True}


@pytest.mark.parametrize("entry", ALL)
def test_z_self_overlap_checked_before_sharing(acc, entry):
    args = windowed_args(entry)
    buf = np.zeros(200, complex)
    args["Z"] = as_strided(buf[100:], (3, 3), (0, 16))
    args["J_chunk"] = buf[100:100 + args["J_chunk"].size].reshape(args["J_chunk"].shape)
    with pytest.raises(ValueError) as info:
        getattr(acc, entry)(**args)
    assert str(info.value) == Z_SELF.format(entry=entry)


@pytest.mark.parametrize("entry", PLAIN)
def test_tangents_covering_the_window_pass(acc, entry):
    args = windowed_args(entry)
    args["tangents"] = np.zeros((4, 3))  # max(i1, j1) rows
    assert getattr(acc, entry)(**args) is None


def test_keyword_names(acc):
    for entry in ALL:
        doc = getattr(acc, entry).__doc__.split("\n")[0]
        if is_cplx(entry):
            assert "eps: " in doc and "mu: " in doc and "eps_" not in doc
        else:
            assert "eps_: " in doc and "mu_: " in doc
    assert acc.assemble_Z_bspline_windowed.__doc__.split("\n\n", 1)[1].startswith(
        "Accumulate one rectangular segment window's contribution into a caller-provided Z from "
        "a chunked moment tensor J_chunk of shape (D+1, D+1, i1-i0, j1-j0).")
    assert "Weighted + scaled windowed accumulator" in \
        acc.assemble_Z_bspline_weighted_windowed.__doc__


@pytest.mark.parametrize("entry", ALL)
def test_whole_plane_window_equals_dense_bit_for_bit(acc, plane, entry):
    # one window over everything: the same sums, the same tangent-dot order
    p = plane
    Z = np.zeros((15, 15), complex)
    window_call(acc, entry, p, 0, 14, 0, 14, Z, m_idx=np.arange(15), n_idx=np.arange(15))
    np.testing.assert_array_equal(Z, dense_twin(acc, entry, p))


@pytest.mark.parametrize("D", [1, 2])
def test_chunked_fill_from_the_moment_entry(acc, D):
    # the chunked fill a solver runs: J per window from the off-edge moment
    # entry, accumulated in place, against the one-shot assembly of the full J
    if not hasattr(acc, "seg_seg_full_moments_bspline"):
        pytest.skip("moment entry not built")
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    import wire_mom as wm
    from conftest import gauss01

    # a bent dipole: two arms of 7 segments, clamped splines (end pieces
    # repeat a segment with zero coefficients)
    wire = wm.bent_dipole(0.25, 1e-3, 7, 120.0)
    n = wire.n_seg
    seg_l, seg_r, t = wire.seg_l, wire.seg_r, wire.tangents
    supp, polys = wm.bspline_tables(wire, D)
    nb = supp.shape[0]
    gt, gw = gauss01(6)
    k, a2 = 2 * np.pi, 1e-6

    def moments(i0, i1, j0, j1):
        return acc.seg_seg_full_moments_bspline(seg_l[i0:i1], seg_r[i0:i1], seg_l[j0:j1],
                                                seg_r[j0:j1], a2, k, D, gt, gw)

    J = moments(0, n, 0, n)
    td = (t[:, None, 1] * t[None, :, 1] + t[:, None, 0] * t[None, :, 0]) \
        + t[:, None, 2] * t[None, :, 2]
    dense = acc.assemble_Z_bspline(J, supp, polys, td, OMEGA, EPS0, MU0, D)
    Z = np.zeros((nb, nb), complex)
    for i0, i1, j0, j1 in windows():
        acc.assemble_Z_bspline_windowed(moments(i0, i1, j0, j1), supp, polys, t,
                                        bases_in(supp, i0, i1), bases_in(supp, j0, j1),
                                        i0, i1, j0, j1, OMEGA, EPS0, MU0, Z)
    _, scale = impedance(J, supp, polys, td, np.ones_like(td), OMEGA, EPS0, MU0)
    assert_close(Z, dense, scale, 2 * TOL)
    # reciprocity of the Galerkin matrix on a real geometry (J[p,q,i,j] = J[q,p,j,i])
    assert_close(dense, dense.T, scale)
