"""Fused B-spline Sommerfeld remainder block: sommerfeld_remainder_bspline_Q."""

import numpy as np
import pytest

import _accelerators
from conftest import CancelWord, aborts_mid_call, gauss01, random_segments
from reference.somm_proj import bspline_remainder_Q
from test_somm_proj import GROUND_Z, make_grid

K = 1.7
MAX_JF_SLAB_BYTES = 67108864


def side(rng, n_seg, q, d1, n_basis, sorted_supports=True, centre=(0.0, 0.0, 1.2)):
    """Segments above the ground with their rule nodes, weight-folded powers
    and a basis table over them."""
    segl, segr = random_segments(rng, n_seg, spread=2.0)
    segl = segl + np.asarray(centre)
    segr = segr + np.asarray(centre)
    L = np.linalg.norm(segr - segl, axis=1)
    t, w = gauss01(q)
    nodes = segl[:, None, :] + t[None, :, None] * (segr - segl)[:, None, :]
    W = np.array([L[:, None] * w[None, :] * (L[:, None] * t[None, :]) ** p for p in range(d1)])
    if n_seg:
        loc = rng.integers(0, n_seg, size=(n_basis, d1))
    else:
        loc = np.zeros((n_basis, d1), np.int64)
    if sorted_supports:
        loc = np.sort(loc, axis=1)
    return dict(nodes=nodes, tang=(segr - segl) / L[:, None], W=W.reshape(d1, n_seg, q),
                loc=loc.astype(np.int64), polys=rng.normal(size=(n_basis, d1, d1)))


def q_args(I, J, grid, **kw):
    args = dict(obs_nodes=I["nodes"], obs_tang=I["tang"], W_obs=I["W"], src_nodes=J["nodes"],
                src_tang=J["tang"], W_src=J["W"], loc_I=I["loc"], pI=I["polys"],
                loc_J=J["loc"], pJ=J["polys"], ground_z=GROUND_Z, k=K, **grid.kwargs())
    args.update(kw)
    return args


def call(I, J, grid, **kw):
    return _accelerators.sommerfeld_remainder_bspline_Q(**q_args(I, J, grid, **kw))


def reference(I, J, grid):
    return bspline_remainder_Q(I["nodes"], I["tang"], I["W"], J["nodes"], J["tang"], J["W"],
                               I["loc"], I["polys"], J["loc"], J["polys"], GROUND_Z, K, grid)


def assert_close(got, want, rtol):
    assert got.shape == want.shape and got.dtype == np.complex128
    scale = np.max(np.abs(want)) if want.size else 1.0
    np.testing.assert_array_less(np.abs(got - want), rtol * scale + 1e-300)


@pytest.mark.parametrize("d1", [1, 2, 3, 4])
def test_against_composition(rng, d1):
    # projection on the flattened nodes, einsum with the weights, gather with
    # the basis tables
    grid = make_grid(rng, 6, short=True)
    I = side(rng, 7, 3, d1, 9, sorted_supports=False)
    J = side(rng, 6, 3, d1, 8, centre=(1.5, -0.5, 0.6))
    assert_close(call(I, J, grid), reference(I, J, grid), 1e-12)


def test_pieces_outside_the_observer_segments_are_ignored(rng):
    grid = make_grid(rng, 4)
    I = side(rng, 6, 2, 3, 7)
    J = side(rng, 5, 2, 3, 6)
    I["loc"][1, 2] = 6
    I["loc"][2] = [-1, -5, 100]  # every piece outside: the row stays zero
    I["loc"][4, 0] = -1
    Q = call(I, J, grid)
    assert np.all(Q[2] == 0)
    assert_close(Q, reference(I, J, grid), 1e-12)


def row_bytes(d1, nsJ):
    return d1 * d1 * nsJ * 16


@pytest.mark.parametrize("d1", [2, 3])
def test_budgets_give_identical_bits(rng, d1):
    grid = make_grid(rng, 6)
    nsI, nsJ = 11, 7
    I = side(rng, nsI, 3, d1, 14)
    J = side(rng, nsJ, 3, d1, 9, centre=(0.5, 0.5, 0.3))
    base = call(I, J, grid)
    np.testing.assert_array_equal(call(I, J, grid, max_jf_bytes=MAX_JF_SLAB_BYTES), base)
    rb = row_bytes(d1, nsJ)
    for budget in (1, rb - 1, rb, 3 * rb, 3 * rb + rb // 2, 2**40):
        np.testing.assert_array_equal(call(I, J, grid, max_jf_bytes=budget), base)
    assert_close(base, reference(I, J, grid), 1e-12)


def test_unsorted_supports_change_only_the_order_of_additions(rng):
    grid = make_grid(rng, 6)
    I = side(rng, 9, 2, 3, 12, sorted_supports=False)
    J = side(rng, 6, 2, 3, 8)
    base = call(I, J, grid)
    assert_close(call(I, J, grid, max_jf_bytes=1), base, 1e-14)


def test_symmetric_block(rng):
    # the dense block: the same points and basis on both sides gives Q = Q^T
    grid = make_grid(rng, 6, short=True)
    I = side(rng, 10, 3, 3, 12)
    Q = call(I, I, grid, max_jf_bytes=row_bytes(3, 10) * 4)
    assert_close(Q, Q.T, 1e-12)


def test_degenerate_sizes(rng):
    grid = make_grid(rng, 4)
    I = side(rng, 5, 3, 2, 4)
    J = side(rng, 4, 3, 2, 3)
    # no observer segment: no band, Q all zeros
    I0 = side(rng, 0, 3, 2, 4)
    np.testing.assert_array_equal(call(I0, J, grid), np.zeros((4, 3)))
    # no basis on one side: empty Q
    assert call(side(rng, 5, 3, 2, 0), J, grid).shape == (0, 3)
    assert call(I, side(rng, 4, 3, 2, 0), grid).shape == (4, 0)
    # q = 0: every moment is zero
    np.testing.assert_array_equal(call(side(rng, 5, 0, 2, 4), side(rng, 4, 0, 2, 3), grid),
                                  np.zeros((4, 3)))
    # d1 = 0: no piece anywhere
    np.testing.assert_array_equal(call(side(rng, 5, 3, 0, 4), side(rng, 4, 3, 0, 3), grid),
                                  np.zeros((4, 3)))
    # no source segment (and so no source basis)
    assert call(I, side(rng, 0, 3, 2, 0), grid).shape == (4, 0)


def test_huge_power_count_on_empty_tables(rng):
    # zero-size tables can carry any d1: with no source segment nothing is
    # allocated and Q is empty; with some, the slab cannot exist and the call
    # fails cleanly instead of wrapping its size
    grid = make_grid(rng, 4)
    d1 = 10**9

    def sides(nsJ):
        return (dict(nodes=np.zeros((2, 0, 3)), tang=np.zeros((2, 3)), W=np.zeros((d1, 2, 0)),
                     loc=np.zeros((0, d1), np.int64), polys=np.zeros((0, d1, d1))),
                dict(nodes=np.zeros((nsJ, 0, 3)), tang=np.zeros((nsJ, 3)),
                     W=np.zeros((d1, nsJ, 0)), loc=np.zeros((0, d1), np.int64),
                     polys=np.zeros((0, d1, d1))))

    assert call(*sides(0), grid).shape == (0, 0)
    with pytest.raises(MemoryError):
        call(*sides(3), grid)


def test_thread_count_does_not_change_bits():
    from reference.threads import outputs_by_thread_count
    script = """
import hashlib, sys
sys.path.insert(0, 'tests')
import numpy as np
from test_somm_proj import make_grid
from test_somm_remainder_q import side, call
rng = np.random.default_rng(9)
grid = make_grid(rng, 6)
I = side(rng, 23, 3, 3, 25, sorted_supports=False)
J = side(rng, 19, 3, 3, 21)
print(hashlib.sha256(call(I, J, grid).tobytes() + call(I, J, grid, max_jf_bytes=1).tobytes())
      .hexdigest())
"""
    outs = outputs_by_thread_count(script, (1, 4, 16))
    assert len(set(outs)) == 1


# --- refusals -------------------------------------------------------------------

def dims(got, want):
    return f"array has incorrect number of dimensions: {got}; expected {want}"


NODES = "obs/src nodes must be (n_seg, q, 3), same q"
WEIGHTS = "W_obs/W_src inconsistent with nodes/degree"
LOCS = "loc/polys inconsistent with degree"
TANG = "obs_tang/src_tang must have 3 columns and a row per obs/src segment"
POLYS = "pI/pJ must have a row per basis of loc_I/loc_J"

# nsI = 5, nsJ = 4, q = 3, d1 = 3, nI = 6, nJ = 7
REFUSALS = [
    ("obs_nodes 2-D", dict(obs_nodes=np.zeros((5, 3))), ValueError, dims(2, 3)),
    ("obs_tang 1-D", dict(obs_tang=np.zeros(3)), ValueError, dims(1, 2)),
    ("W_obs 2-D", dict(W_obs=np.zeros((3, 5))), ValueError, dims(2, 3)),
    ("src_nodes 4-D", dict(src_nodes=np.zeros((4, 3, 3, 1))), ValueError, dims(4, 3)),
    ("src_tang 3-D", dict(src_tang=np.zeros((4, 3, 1))), ValueError, dims(3, 2)),
    ("W_src 2-D", dict(W_src=np.zeros((3, 4))), ValueError, dims(2, 3)),
    ("loc_I 1-D", dict(loc_I=np.zeros(6, np.int64)), ValueError, dims(1, 2)),
    ("loc_J 3-D", dict(loc_J=np.zeros((7, 3, 1), np.int64)), ValueError, dims(3, 2)),
    ("pI 2-D", dict(pI=np.zeros((6, 3))), ValueError, dims(2, 3)),
    ("pJ 2-D", dict(pJ=np.zeros((7, 3))), ValueError, dims(2, 3)),
    ("obs nodes (5, 3, 2)", dict(obs_nodes=np.zeros((5, 3, 2))), RuntimeError, NODES),
    ("src nodes q 2", dict(src_nodes=np.zeros((4, 2, 3)), W_src=np.zeros((1, 1, 1))),
     RuntimeError, NODES),
    ("W_obs segments", dict(W_obs=np.zeros((3, 4, 3))), RuntimeError, WEIGHTS),
    ("W_obs q", dict(W_obs=np.zeros((3, 5, 2))), RuntimeError, WEIGHTS),
    ("W_src powers", dict(W_src=np.zeros((2, 4, 3))), RuntimeError, WEIGHTS),
    ("W_src segments", dict(W_src=np.zeros((3, 5, 3))), RuntimeError, WEIGHTS),
    ("loc_I width", dict(loc_I=np.zeros((6, 2), np.int64)), RuntimeError, LOCS),
    ("loc_J width", dict(loc_J=np.zeros((7, 4), np.int64)), RuntimeError, LOCS),
    ("pI (6, 3, 2)", dict(pI=np.zeros((6, 3, 2))), RuntimeError, LOCS),
    ("pJ (7, 2, 3)", dict(pJ=np.zeros((7, 2, 3))), RuntimeError, LOCS),
    ("reg_dth 2-D", dict(reg_dth=np.zeros((6, 1))), ValueError, dims(2, 1)),
    ("reg_r0 2-D", dict(reg_r0=np.zeros((6, 1))), ValueError, dims(2, 1)),
    ("5 tables", "vals5", RuntimeError, "expected 4, 6, 9 or 12 region value tables"),
    ("table 2-D", "vals2d", ValueError, dims(2, 3)),
    ("table (3, n, n)", "vals3", RuntimeError, "region values must have shape (4, n_r, n_th)"),
    ("short reg_dr", "dr_short", RuntimeError,
     "reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region value table"),
    ("n_r 3", "nr3", RuntimeError,
     "region 1 has fewer than 4 nodes on an axis: the 4x4 stencil needs n_r >= 4 and n_th >= 4"),
    ("r1_max nan", dict(r1_max=np.nan), RuntimeError,
     "r1_max, r_break, th_split and r_near must be finite"),
    ("dth zero", "dth0", RuntimeError, "region 2: reg_dr and reg_dth must be finite and positive"),
    # hardened: tangent rows, coefficient rows and the range of loc_J
    ("obs_tang short", dict(obs_tang=np.zeros((4, 3))), RuntimeError, TANG),
    ("obs_tang (5, 2)", dict(obs_tang=np.zeros((5, 2))), RuntimeError, TANG),
    ("src_tang short", dict(src_tang=np.zeros((3, 3))), RuntimeError, TANG),
    ("src_tang (4, 4)", dict(src_tang=np.zeros((4, 4))), RuntimeError, TANG),
    ("pI short", dict(pI=np.zeros((5, 3, 3))), RuntimeError, POLYS),
    ("pJ short", dict(pJ=np.zeros((0, 3, 3))), RuntimeError, POLYS),
    ("loc_J too large", "locJ_big", IndexError,
     "loc_J[6, 2] = 4 is outside the source segments [0, 4)"),
    ("loc_J negative", "locJ_neg", IndexError,
     "loc_J[0, 0] = -1 is outside the source segments [0, 4)"),
]


def grid_edit(grid, J, what):
    if what == "vals5":
        grid.vals.pop()
    elif what == "vals2d":
        grid.vals[2] = np.zeros((4, 5), complex)
    elif what == "vals3":
        grid.vals[0] = np.zeros((3, 5, 5), complex)
    elif what == "dr_short":
        grid.dr = grid.dr[:3]
    elif what == "nr3":
        grid.vals[1] = np.zeros((4, 3, 8), complex)
    elif what == "dth0":
        grid.dth = grid.dth.copy()
        grid.dth[2] = 0.0
    elif what == "locJ_big":
        J["loc"][6, 2] = 4
    elif what == "locJ_neg":
        J["loc"][0, 0] = -1


@pytest.mark.parametrize("case", REFUSALS, ids=lambda c: c[0])
def test_refusals(rng, case):
    _, edit, exc, message = case
    grid = make_grid(rng, 6)
    I = side(rng, 5, 3, 3, 6)
    J = side(rng, 4, 3, 3, 7)
    kw = {}
    if isinstance(edit, dict):
        kw = edit
    else:
        grid_edit(grid, J, edit)
    # a raised cancel word shows that the refusal comes before any work
    word = CancelWord(1)
    with pytest.raises(exc) as info:
        call(I, J, grid, cancel_flag=word.address, **kw)
    assert str(info.value) == message


def test_refusal_order(rng):
    # the nodes are refused before any weight table is looked at; W_src of the
    # wrong power count fails with the weights message even when every basis
    # table agrees with it
    grid = make_grid(rng, 4)
    I = side(rng, 5, 3, 3, 6)
    J = side(rng, 4, 3, 2, 7)
    with pytest.raises(RuntimeError, match="^obs/src nodes"):
        call(I, J, grid, src_nodes=np.zeros((4, 2, 3)), W_obs=np.zeros(1).reshape(1, 1, 1))
    with pytest.raises(RuntimeError, match="^W_obs/W_src inconsistent"):
        call(I, J, grid, loc_I=np.zeros((6, 2), np.int64), pI=np.zeros((6, 2, 2)))
    # the documented checks come before the hardened ones
    J3 = side(rng, 4, 3, 3, 7)
    with pytest.raises(RuntimeError, match="^loc/polys inconsistent"):
        call(I, J3, grid, obs_tang=np.zeros((1, 3)), loc_I=np.zeros((6, 2), np.int64))
    # an observer-side index is never range-checked (outside pieces are ignored)
    I["loc"][0, 0] = 10**12
    call(I, J3, grid)


def test_cancel_protocol(rng):
    grid = make_grid(rng, 4)
    I = side(rng, 5, 3, 2, 6)
    J = side(rng, 4, 3, 2, 7)
    word = CancelWord(1)
    with pytest.raises(_accelerators.AcceleratorAborted, match="^accelerator solve aborted$"):
        call(I, J, grid, cancel_flag=word.address)
    # the band fill runs (and sees the word) even with no basis
    with pytest.raises(_accelerators.AcceleratorAborted):
        call(side(rng, 5, 3, 2, 0), J, grid, cancel_flag=word.address)
    # no observer segment, no band: zeros even with the word raised
    Q = call(side(rng, 0, 3, 2, 6), J, grid, cancel_flag=word.address)
    np.testing.assert_array_equal(Q, np.zeros((6, 7)))
    word.clear()
    np.testing.assert_array_equal(call(I, J, grid, cancel_flag=word.address), call(I, J, grid))
    for bad in (dict(cancel_flag=-1), dict(cancel_flag=0.5), dict(max_jf_bytes=-1),
                dict(max_jf_bytes=1.0)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(I, J, grid, **bad)


@pytest.mark.parametrize("budget", [0, 1])
def test_cancel_from_another_thread(rng, budget):
    grid = make_grid(rng, 6)
    I = side(rng, 400, 4, 3, 400)
    J = side(rng, 400, 4, 3, 400)

    def run(flag):
        call(I, J, grid, cancel_flag=flag, max_jf_bytes=budget)

    assert aborts_mid_call(run, _accelerators.AcceleratorAborted) >= 1
