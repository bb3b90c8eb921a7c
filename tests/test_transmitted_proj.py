"""Transmitted grid projection: transmitted_field_proj_batch against the pair geometry."""

import textwrap
from pathlib import Path

import numpy as np
import pytest

from reference.interface_proj import HALF_PI, transmitted_geometry, transmitted_table, tricubic
from reference.threads import outputs_by_thread_count

GROUND_Z = -0.4
K_P, K_M = 2.2, 5.1 - 0.7j
R_MAX = 8.0
LNR0, DLNR, N_R = -1.0, 0.25, 14
TH0, DTH, N_TH = -0.05, 0.15, 12
LNZ0, DLNZ = -3.0, 0.4


class TGrid:
    def __init__(self, vals, lnr0=LNR0, dlnr=DLNR, th0=TH0, dth=DTH, lnz0=LNZ0, dlnz=DLNZ,
                 r_max=R_MAX):
        self.vals = vals
        self.axes = dict(lnr0=lnr0, dlnr=dlnr, th0=th0, dth=dth, lnz0=lnz0, dlnz=dlnz,
                         r_max=r_max)

    def kwargs(self):
        return dict(**self.axes, grid_vals=self.vals)


def poly_coeffs(rng, depth_axis):
    c = rng.normal(size=(5, 4, 4, 4)) + 1j * rng.normal(size=(5, 4, 4, 4))
    c /= (1.0 + np.add.outer(np.add.outer(np.arange(4), np.arange(4)), np.arange(4)))**2
    if not depth_axis:
        c[..., 1:] = 0.0
    return c


def poly_grid(c, n_zp, n_r=N_R, n_th=N_TH):
    x = LNR0 + DLNR * np.arange(n_r)
    y = TH0 + DTH * np.arange(n_th)
    w = LNZ0 + DLNZ * np.arange(n_zp)
    v = tricubic(c, x[None, :, None], y[None, None, :], w[:, None, None])  # (5, n_zp, n_r, n_th)
    return TGrid(np.ascontiguousarray(v.transpose(1, 0, 2, 3)))


def points(rng, n, side, spread=2.0):
    if side == "above":
        z = GROUND_Z + rng.uniform(0.05, 2.0, n)
    else:
        z = GROUND_Z - rng.uniform(0.05, 0.8, n)
    p = np.column_stack([rng.uniform(-spread, spread, n), rng.uniform(-spread, spread, n), z])
    t = rng.normal(size=(n, 3))
    return p, t / np.linalg.norm(t, axis=1)[:, None]


def call(acc, above, t_above, below, t_below, grid, transposed=False, ground_z=GROUND_Z,
         k_p=K_P, k_m=K_M):
    return acc.transmitted_field_proj_batch(above=above, t_above=t_above, below=below,
                                            t_below=t_below, ground_z=ground_z, k_p=k_p,
                                            k_m=k_m, transposed=transposed, **grid.kwargs())


def reference(above, t_above, below, t_below, c, transposed, ground_z=GROUND_Z):
    return transmitted_table(above, t_above, below, t_below, ground_z, K_P, K_M, transposed,
                             R_MAX, lambda x, y, w: tricubic(c, x, y, w))


def assert_table(got, ref):
    # cubic stencils reproduce a cubic to rounding; extrapolated pairs carry
    # weights of a few hundred, hence the margin over eps
    scale = np.abs(ref).max()
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-12 * scale)


@pytest.mark.parametrize("transposed", [False, True])
@pytest.mark.parametrize("n_zp", [1, 4, 8])
def test_tricubic_tables_are_reproduced(acc, rng, transposed, n_zp):
    c = poly_coeffs(rng, depth_axis=n_zp > 1)
    grid = poly_grid(c, n_zp)
    above, ta = points(rng, 37, "above")
    below, tb = points(rng, 29, "below")
    out = call(acc, above, ta, below, tb, grid, transposed)
    assert out[0].shape == (37, 29) and out[0].dtype == np.complex128
    assert_table(out[0], reference(above, ta, below, tb, c, transposed))


def test_extremes(acc, rng):
    c = poly_coeffs(rng, True)
    above, ta = points(rng, 23, "above")
    below, tb = points(rng, 19, "below")
    above[4, 2] = GROUND_Z - 0.3  # an above point under the interface: negative theta
    below[2, 2] = GROUND_Z + 0.1  # a below point over it: negative depth
    table, r_lo, r_hi, th_lo, th_hi, z_lo, z_hi = call(acc, above, ta, below, tb,
                                                       poly_grid(c, 6))
    _, _, _, depth, R, theta, _ = transmitted_geometry(above, below, GROUND_Z)
    assert (r_lo, r_hi) == (R.min(), R.max())
    assert (th_lo, th_hi) == (theta.min(), theta.max())
    assert (z_lo, z_hi) == (depth.min(), depth.max())
    assert th_lo < 0 and z_lo < 0
    assert all(type(v) is float for v in (r_lo, r_hi, th_lo, th_hi, z_lo, z_hi))
    # the under-the-interface point is looked up at theta = 0, the negative depth at ln(1e-300)
    assert_table(table, reference(above, ta, below, tb, c, False))


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 0)])
def test_empty_sides(acc, rng, shape):
    above, ta = points(rng, shape[0], "above")
    below, tb = points(rng, shape[1], "below")
    out = call(acc, above, ta, below, tb, poly_grid(poly_coeffs(rng, False), 1))
    assert out[0].shape == shape and out[0].dtype == np.complex128
    assert out[1:] == (0.0, 0.0, HALF_PI, 0.0, 0.0, 0.0)


def test_one_rung_ignores_depth(acc, rng):
    c = poly_coeffs(rng, False)
    above, ta = points(rng, 6, "above")
    below, tb = points(rng, 7, "below")
    grid = poly_grid(c, 1)
    base = call(acc, above, ta, below, tb, grid)
    # the depth moves g and the extremes, not the surfaces: compare without g
    deeper = below.copy()
    deeper[:, 2] -= 0.5
    moved = call(acc, above, ta, deeper, tb, grid)
    assert moved[5] == base[5] + 0.5
    assert_table(moved[0], reference(above, ta, deeper, tb, c, False))


def test_transpose_symmetric_case(acc, rng):
    # every tangent the same and TzH = TrhoV: both modes give the same table
    c = poly_coeffs(rng, True)
    c[4] = c[0]
    above, _ = points(rng, 9, "above")
    below, _ = points(rng, 8, "below")
    t = np.array([0.3, -0.5, 0.8])
    ta, tb = np.tile(t, (9, 1)), np.tile(t, (8, 1))
    grid = poly_grid(c, 5)
    a = call(acc, above, ta, below, tb, grid, False)
    b = call(acc, above, ta, below, tb, grid, True)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1:] == b[1:]


def test_point_straight_above(acc, rng):
    c = poly_coeffs(rng, True)
    grid = poly_grid(c, 5)
    above = np.array([[0.2, -0.1, GROUND_Z + 1.0]])
    below = np.array([[0.2, -0.1 + 1e-13, GROUND_Z - 0.3], [0.2, -0.1, GROUND_Z - 0.6]])
    ta = np.array([[0.0, 0.6, 0.8]])
    tb = np.array([[1.0, 0.0, 0.0], [0.6, 0.0, 0.8]])
    out = call(acc, above, ta, below, tb, grid)
    assert out[4] == HALF_PI  # theta of the pair exactly below
    theta = transmitted_geometry(above, below, GROUND_Z)[5]
    assert out[3] == theta.min() < HALF_PI  # the other lies within tiny of straight above
    # radial direction (1, 0): the reference takes the same rule
    assert_table(out[0], reference(above, ta, below, tb, c, False))


@pytest.mark.parametrize("axis", ["r", "th", "z"])
def test_stencil_is_local(acc, rng, axis):
    # a table that is a cubic everywhere but for one spiked node: the value at
    # a pair is the cubic's exactly when its 4-node window misses that node
    c = poly_coeffs(rng, True)
    n_zp = 8
    grid = poly_grid(c, n_zp)
    spike = {"r": 6, "th": 5, "z": 4}[axis]
    vals = grid.vals.copy()
    index = {"r": (slice(None), slice(None), spike), "th": (slice(None), slice(None),
                                                            slice(None), spike),
             "z": (spike,)}[axis]
    vals[index] += 50.0
    spiked = TGrid(vals)
    above, ta = points(rng, 40, "above")
    below, tb = points(rng, 40, "below")
    got = call(acc, above, ta, below, tb, spiked)[0]
    ref = reference(above, ta, below, tb, c, False)
    _, _, _, depth, R, theta, _ = transmitted_geometry(above, below, GROUND_Z)
    f = {"r": (np.log(R) - LNR0) / DLNR,
         "th": (np.clip(theta, 0, HALF_PI) - TH0) / DTH,
         "z": (np.log(depth) - LNZ0) / DLNZ}[axis]
    n = {"r": N_R, "th": N_TH, "z": n_zp}[axis]
    start = np.clip(np.floor(f) - 1, 0, n - 4)
    hit = (start <= spike) & (spike <= start + 3)
    assert hit.any() and (~hit).any()
    scale = np.abs(ref).max()
    np.testing.assert_allclose(got[~hit], ref[~hit], rtol=0, atol=2e-12 * scale)
    assert np.all(np.abs(got[hit] - ref[hit]) > 1e-9 * scale)


def test_values_at_the_nodes(acc, rng):
    # random surfaces, pairs placed on lattice nodes: the value is the node's
    n_zp = 5
    vals = rng.normal(size=(n_zp, 5, N_R, N_TH)) + 1j * rng.normal(size=(n_zp, 5, N_R, N_TH))
    grid = TGrid(vals)
    i = rng.integers(0, N_R, 12)
    j = rng.integers(1, N_TH - 1, 12)
    k = rng.integers(0, n_zp, 12)
    R = np.exp(LNR0 + DLNR * i)
    th = TH0 + DTH * j
    depth = np.exp(LNZ0 + DLNZ * k)
    th = np.clip(th, 0.0, HALF_PI)
    # one pair per (above, below) diagonal entry
    above = np.column_stack([R * np.cos(th), np.zeros(12), GROUND_Z + R * np.sin(th)])
    below = np.column_stack([np.zeros(12), np.zeros(12), GROUND_Z - depth])
    ta = np.tile([0.0, 0.0, 1.0], (12, 1))
    tb = np.tile([0.0, 0.0, 1.0], (12, 1))
    table = np.diag(call(acc, above, ta, below, tb, grid)[0])
    # vertical tangents read TzV alone: value = g * TzV at the node
    _, _, _, dep, _, _, rr = transmitted_geometry(above, below, GROUND_Z)
    rr, dep = np.diag(rr), np.diag(dep)
    g = np.exp(-1j * (K_P * rr + K_M * dep)) / rr
    node = vals[k, 1, i, j]
    ok = (th >= TH0 + DTH * j - 1e-12)  # clipped angles sit on the node too
    np.testing.assert_allclose(table[ok], (g * node)[ok], rtol=1e-11)


def test_nonfinite_points_stay_in_the_table(acc, rng):
    c = poly_coeffs(rng, True)
    above, ta = points(rng, 5, "above")
    below, tb = points(rng, 6, "below")
    above[1, 0] = np.nan
    above[2, 2] = np.inf
    below[3, :] = 1e308
    below[4, 2] = -np.inf
    out = call(acc, above, ta, below, tb, poly_grid(c, 5))
    table = out[0]
    assert np.isnan(table[1]).all()
    good = np.ones(table.shape, bool)
    good[[1, 2]] = False
    good[:, [3, 4]] = False
    assert np.isfinite(table[good]).all()
    assert all(np.isfinite(v) or v == np.inf for v in out[1:])


# --- refusals ----------------------------------------------------------------------

def base_args():
    rng = np.random.default_rng(4)
    above, ta = points(rng, 5, "above")
    below, tb = points(rng, 4, "below")
    grid = poly_grid(poly_coeffs(rng, True), 4, n_r=5, n_th=6)
    return dict(above=above, t_above=ta, below=below, t_below=tb, ground_z=GROUND_Z, k_p=K_P,
                k_m=K_M, transposed=False, **grid.kwargs())


RANK = "array has incorrect number of dimensions: {}; expected {}"
SMALL = "the transmitted grid is too small for a cubic"
LATTICE = ("the transmitted grid's origins, steps and r_max must be finite, with positive "
           "steps")

REFUSALS = [
    (dict(above=np.zeros(3), t_above=np.zeros(3)), ValueError, RANK.format(1, 2)),
    (dict(t_above=np.zeros((5, 3, 1)), below=np.zeros(3)), ValueError, RANK.format(3, 2)),
    (dict(below=np.zeros(3), t_below=np.zeros((4, 2))), ValueError, RANK.format(1, 2)),
    (dict(t_below=np.zeros(3)), ValueError, RANK.format(1, 2)),
    (dict(t_below=np.zeros((4, 2)), t_above=np.zeros((4, 3))), RuntimeError,
     "point/tangent arrays must have shape (*, 3)"),
    (dict(above=np.zeros((5, 4)), grid_vals=np.zeros((4, 5, 5))), RuntimeError,
     "point/tangent arrays must have shape (*, 3)"),
    (dict(t_above=np.zeros((4, 3)), grid_vals=np.zeros((4, 5, 5))), RuntimeError,
     "points and tangents must have matching length"),
    (dict(t_below=np.zeros((5, 3))), RuntimeError,
     "points and tangents must have matching length"),
    (dict(grid_vals=np.zeros((5, 5, 6)) + 0j), ValueError, RANK.format(3, 4)),
    (dict(grid_vals=np.zeros((4, 4, 5, 6)) + 0j, dlnr=0.0), RuntimeError,
     "the transmitted grid must have five surfaces per rung"),
    (dict(grid_vals=np.zeros((4, 6, 2, 6)) + 0j), RuntimeError,
     "the transmitted grid must have five surfaces per rung"),
    (dict(grid_vals=np.zeros((2, 5, 5, 6)) + 0j, dlnr=0.0), RuntimeError, SMALL),
    (dict(grid_vals=np.zeros((3, 5, 5, 6)) + 0j), RuntimeError, SMALL),
    (dict(grid_vals=np.zeros((0, 5, 5, 6)) + 0j), RuntimeError, SMALL),
    (dict(grid_vals=np.zeros((4, 5, 3, 6)) + 0j), RuntimeError, SMALL),
    (dict(grid_vals=np.zeros((1, 5, 5, 3)) + 0j), RuntimeError, SMALL),
    # past the documented checks: no lattice without finite positive steps
    (dict(dlnr=0.0), RuntimeError, LATTICE),
    (dict(dth=-0.1), RuntimeError, LATTICE),
    (dict(dlnz=np.nan), RuntimeError, LATTICE),
    (dict(dlnr=np.inf), RuntimeError, LATTICE),
    (dict(lnr0=np.nan), RuntimeError, LATTICE),
    (dict(th0=-np.inf), RuntimeError, LATTICE),
    (dict(lnz0=np.inf), RuntimeError, LATTICE),
    (dict(r_max=np.nan), RuntimeError, LATTICE),
]


@pytest.mark.parametrize("changes, exc, msg", REFUSALS)
def test_refusals_in_order(acc, changes, exc, msg):
    kw = base_args()
    kw.update(changes)
    with pytest.raises(exc) as info:
        acc.transmitted_field_proj_batch(**kw)
    assert str(info.value) == msg


def test_one_rung_takes_any_depth_axis(acc, rng):
    kw = base_args()
    kw.update(grid_vals=kw["grid_vals"][:1], lnz0=np.nan, dlnz=0.0)
    table = acc.transmitted_field_proj_batch(**kw)[0]
    assert np.isfinite(table).all()


def test_transposed_is_required(acc):
    kw = base_args()
    del kw["transposed"]
    with pytest.raises(TypeError):
        acc.transmitted_field_proj_batch(**kw)


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    import _accelerators as acc
    from test_transmitted_proj import call, points, poly_coeffs, poly_grid
    rng = np.random.default_rng(8)
    h = hashlib.sha256()
    for n_zp, (na, nb) in ((1, (61, 17)), (6, (3, 40)), (4, (130, 9))):
        grid = poly_grid(poly_coeffs(rng, n_zp > 1), n_zp)
        above, ta = points(rng, na, "above")
        below, tb = points(rng, nb, "below")
        for transposed in (False, True):
            out = call(acc, above, ta, below, tb, grid, transposed)
            h.update(out[0].tobytes())
            h.update(np.array(out[1:]).tobytes())
    print(h.hexdigest())
""")


def test_bit_identical_across_thread_counts():
    out = outputs_by_thread_count(THREAD_SCRIPT.format(tests=str(Path(__file__).parent)),
                                  (1, 7, 16))
    assert len(out[0]) == 64
    assert out[0] == out[1] == out[2]
