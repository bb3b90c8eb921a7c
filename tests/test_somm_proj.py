"""Sommerfeld remainder grids projected on point pairs: remainder_field_proj_batch."""

import numpy as np
import pytest

import _accelerators
from conftest import CancelWord, aborts_mid_call
from reference.somm_proj import Grid, ray_coordinates, remainder_proj

R1_MAX, R_BREAK, R_NEAR, TH_SPLIT = 9.0, 2.0, 5.0, 0.6
HALF_PI = np.pi / 2
GROUND_Z = 0.3
K = 2.1


def zone_edges(n_tables, r_break=R_BREAK, r_near=R_NEAR, r1_max=R1_MAX):
    if n_tables == 4:
        return [(0.0, r_break), (r_break, r1_max)]
    return [(0.0, r_break), (r_break, r_near), (r_near, r1_max)]


def poly_coeffs(rng, n_regions):
    """A bicubic polynomial in (R1 / R1_MAX, theta) per region and plane."""
    c = rng.normal(size=(n_regions, 4, 4, 4)) + 1j * rng.normal(size=(n_regions, 4, 4, 4))
    return c / (1.0 + np.arange(4))[None, None, :, None]


def poly_eval(c, reg, r, th):
    x = np.asarray(r) / R1_MAX
    y = np.asarray(th)
    out = np.zeros((4,) + np.shape(reg), complex)
    for a in range(4):
        for b in range(4):
            out += c[reg, :, a, b].transpose((-1,) + tuple(range(np.ndim(reg)))) * x**a * y**b
    return out


def make_grid(rng, n_tables, poly=None, short=False, r_break=R_BREAK, r_near=R_NEAR,
              th_split=TH_SPLIT, r_near_arg=None, zones=None):
    """Lattices covering each (band, zone) cell with a margin; tables past the six
    that the projection reads are NaN. short: the outermost lattices end below
    r1_max, so lookups there extrapolate."""
    zones = zones or zone_edges(n_tables, r_break, r_near)
    bands = [(0.0, th_split), (th_split, HALF_PI)]
    r0, dr, th0, dth, vals = [], [], [], [], []
    for reg in range(n_tables):
        if reg >= 2 * len(zones):
            r0.append(0.0), dr.append(1.0), th0.append(0.0), dth.append(0.1)
            vals.append(np.full((4, 5, 6), np.nan + 0j))
            continue
        (lo, hi), (tlo, thi) = zones[reg // 2], bands[reg % 2]
        if short and reg // 2 == len(zones) - 1:
            hi = lo + 0.6 * (hi - lo)
        n_r, n_th = rng.integers(4, 11), rng.integers(4, 9)
        step_r = (hi - lo) / (n_r - 2)
        step_t = (thi - tlo) / (n_th - 2)
        r0.append(lo - 0.5 * step_r), dr.append(step_r)
        th0.append(tlo - 0.5 * step_t), dth.append(step_t)
        R = r0[-1] + step_r * np.arange(n_r)
        T = th0[-1] + step_t * np.arange(n_th)
        if poly is None:
            v = rng.normal(size=(4, n_r, n_th)) + 1j * rng.normal(size=(4, n_r, n_th))
        else:
            v = poly_eval(poly, np.full((n_r, n_th), reg), R[:, None], T[None, :])
        vals.append(np.ascontiguousarray(v))
    return Grid(R1_MAX, r_break, th_split, r_near if r_near_arg is None else r_near_arg,
                r0, dr, th0, dth, vals)


def random_points(rng, n, spread=4.0, z_max=2.5):
    p = np.column_stack([rng.uniform(-spread, spread, n), rng.uniform(-spread, spread, n),
                         GROUND_Z + rng.uniform(0.02, z_max, n)])
    t = rng.normal(size=(n, 3))
    return p, t / np.linalg.norm(t, axis=1)[:, None]


def call(obs, t_obs, src, t_src, grid, ground_z=GROUND_Z, k=K, **kw):
    return _accelerators.remainder_field_proj_batch(obs=obs, t_obs=t_obs, src=src, t_src=t_src,
                                                    ground_z=ground_z, k=k, **grid.kwargs(), **kw)


def assert_close(got, want, rtol):
    assert got.shape == want.shape and got.dtype == np.complex128
    scale = np.max(np.abs(want)) if want.size else 1.0
    np.testing.assert_array_less(np.abs(got - want), rtol * scale + 1e-300)


@pytest.mark.parametrize("n_tables", [4, 6, 9, 12])
@pytest.mark.parametrize("short", [False, True])
def test_bicubic_surfaces_are_exact(rng, n_tables, short):
    # every region holds its own bicubic polynomial, so interpolation and the
    # edge extrapolation are exact: a wrong region, stencil start or phase
    # factor would show far above rounding
    poly = poly_coeffs(rng, n_tables)
    grid = make_grid(rng, n_tables, poly=poly, short=short)
    obs, t_obs = random_points(rng, 40)
    src, t_src = random_points(rng, 30)
    got = call(obs, t_obs, src, t_src, grid)
    want = remainder_proj(obs, t_obs, src, t_src, GROUND_Z, K, grid,
                          surfaces=lambda reg, r, th: poly_eval(poly, reg, r, th))
    _, _, r1, _, _, reg = ray_coordinates(obs, src, GROUND_Z, grid)
    assert np.any(r1 > R1_MAX)  # lookups clamped to r1_max are covered
    assert set(np.unique(reg)) == set(range(4 if n_tables == 4 else 6))
    assert np.all(np.isfinite(got))
    assert_close(got, want, 1e-12)


def boundary_grid(rng, n_tables, poly):
    """A grid whose th_split, r_break and r_near are exactly the theta or R1 of
    given pairs, and those pairs."""
    obs = np.array([[0.0, 0.0, GROUND_Z + 1.0], [0.5, 0.2, GROUND_Z + 0.7],
                    [1.1, -0.4, GROUND_Z + 0.2]])
    src = np.array([[1.3, 0.4, GROUND_Z + 0.5], [2.2, 1.9, GROUND_Z + 0.9],
                    [-3.1, 3.4, GROUND_Z + 1.6]])
    probe = Grid(R1_MAX, R_BREAK, TH_SPLIT, R_NEAR, [], [], [], [], [None] * 6)
    _, _, r1, theta, _, _ = ray_coordinates(obs, src, GROUND_Z, probe)
    th_split, r_break, r_near = theta[0, 0], r1[1, 1], r1[2, 2]
    assert 0.1 < th_split < 1.4 and r_break < r_near < R1_MAX
    grid = make_grid(rng, n_tables, poly=poly, r_break=r_break, r_near=r_near, th_split=th_split)
    t = np.array([[0.6, 0.0, 0.8]] * 3)
    return grid, obs, t, src, t


@pytest.mark.parametrize("n_tables", [4, 6])
def test_band_and_zone_boundaries(rng, n_tables):
    # theta exactly th_split is band 0; R1 exactly r_break is zone 0; exactly
    # r_near is zone 1
    poly = poly_coeffs(rng, n_tables)
    grid, obs, t_obs, src, t_src = boundary_grid(rng, n_tables, poly)
    _, _, _, _, _, reg = ray_coordinates(obs, src, GROUND_Z, grid)
    assert reg[0, 0] % 2 == 0 and reg[1, 1] // 2 == 0
    if n_tables == 6:
        assert reg[2, 2] // 2 == 1
    got = call(obs, t_obs, src, t_src, grid)
    want = remainder_proj(obs, t_obs, src, t_src, GROUND_Z, K, grid,
                          surfaces=lambda reg, r, th: poly_eval(poly, reg, r, th))
    assert_close(got, want, 1e-12)


@pytest.mark.parametrize("n_tables", [4, 6, 12])
def test_random_tables_against_numpy(rng, n_tables):
    grid = make_grid(rng, n_tables, short=True)
    obs, t_obs = random_points(rng, 37)
    src, t_src = random_points(rng, 23)
    # vertical, horizontal and nearly vertical source tangents; one pair exactly
    # aligned vertically
    t_src[0] = [0.0, 0.0, 1.0]
    t_src[1] = [0.6, -0.8, 0.0]
    t_src[2] = [1e-13, 0.0, 1.0]
    obs[0, :2] = src[1, :2]
    got = call(obs, t_obs, src, t_src, grid)
    assert_close(got, remainder_proj(obs, t_obs, src, t_src, GROUND_Z, K, grid), 1e-12)


def test_four_tables_ignore_r_near(rng):
    grid = make_grid(rng, 4)
    obs, t_obs = random_points(rng, 9)
    src, t_src = random_points(rng, 8)
    base = call(obs, t_obs, src, t_src, grid)
    for r_near in (0.5, -3.0, np.nan, np.inf):
        grid.r_near = r_near
        np.testing.assert_array_equal(call(obs, t_obs, src, t_src, grid), base)


def test_six_tables_with_unreached_zones(rng):
    # r_near >= r1_max: zone 2 is never read; r_break >= r_near: zone 1 never
    obs, t_obs = random_points(rng, 12)
    src, t_src = random_points(rng, 11)
    cases = (((R_BREAK, 20.0), [(0.0, R_BREAK), (R_BREAK, R1_MAX), (5.0, 9.0)], (4, 5)),
             ((6.0, 5.0), [(0.0, 6.0), (6.0, 8.0), (6.0, R1_MAX)], (2, 3)))
    for (r_break, r_near), zones, dead in cases:
        grid = make_grid(rng, 6, zones=zones, r_break=r_break, r_near_arg=r_near)
        for g in dead:
            grid.vals[g] = np.full_like(grid.vals[g], np.nan)
        got = call(obs, t_obs, src, t_src, grid)
        assert np.all(np.isfinite(got))
        assert_close(got, remainder_proj(obs, t_obs, src, t_src, GROUND_Z, K, grid), 1e-12)


def test_lattice_node_returns_table_value(rng):
    # a query exactly on an interior node, straight above a vertical source:
    # only IzV enters, and it is the tabulated value times exp(-jkR1)/R1
    grid = make_grid(rng, 6)
    V = grid.vals[1]  # band 1, zone 0
    n_th = V.shape[2]
    grid.th0[1] = HALF_PI - (n_th - 2) * grid.dth[1]  # node n_th - 2 exactly at pi/2
    grid.r0[1] = 0.25
    grid.dr[1] = 0.25
    R1 = grid.r0[1] + 2 * grid.dr[1]  # node 2, exact in binary
    src = np.array([[0.4, -0.2, GROUND_Z + 0.25 * R1]])
    obs = np.array([[0.4, -0.2, GROUND_Z + 0.75 * R1]])
    up = np.array([[0.0, 0.0, 1.0]])
    got = call(obs, up, src, up, grid)[0, 0]
    want = V[1, 2, n_th - 2] * np.exp(-1j * K * R1) / R1
    assert abs(got - want) <= 1e-14 * abs(want)


def test_invariants(rng):
    grid = make_grid(rng, 6, short=True)
    obs, t_obs = random_points(rng, 21)
    src, t_src = random_points(rng, 19)
    base = call(obs, t_obs, src, t_src, grid)
    # reciprocity: swapping observers and sources transposes the result
    assert_close(call(src, t_src, obs, t_obs, grid), base.T, 1e-13)
    # rotation of every point and tangent about the z axis changes nothing
    c, s = np.cos(0.7), np.sin(0.7)
    rot = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    assert_close(call(obs @ rot.T, t_obs @ rot.T, src @ rot.T, t_src @ rot.T, grid), base, 1e-12)
    # a common vertical shift of the ground and all points changes nothing
    up = np.array([0.0, 0.0, 1.75])
    assert_close(call(obs + up, t_obs, src + up, t_src, grid, ground_z=GROUND_Z + 1.75), base,
                 1e-12)


def test_empty_and_degenerate_sizes(rng):
    grid = make_grid(rng, 4)
    obs, t_obs = random_points(rng, 3)
    none = np.zeros((0, 3))
    assert call(none, none, obs, t_obs, grid).shape == (0, 3)
    assert call(obs, t_obs, none, none, grid).shape == (3, 0)
    # the grid is still validated with nothing to evaluate
    bad = make_grid(rng, 4)
    bad.vals = bad.vals[:3]
    with pytest.raises(RuntimeError, match="^expected 4, 6, 9 or 12 region value tables$"):
        call(none, none, none, none, bad)


def test_non_finite_points_give_nan_not_a_wild_read(rng):
    # a NaN or infinite point selects no unset region and no index outside the
    # table: its cells are NaN, the others unchanged
    grid = make_grid(rng, 4)
    obs, t_obs = random_points(rng, 5)
    src, t_src = random_points(rng, 4)
    base = call(obs, t_obs, src, t_src, grid)
    obs[1] = [np.nan, 0.0, 1.0]
    obs[2] = [0.0, 0.0, np.inf]
    src[3] = [1e300, -1e300, 1.0]
    got = call(obs, t_obs, src, t_src, grid)
    assert np.all(np.isnan(got[1])) and np.all(np.isnan(got[2, :3]))
    np.testing.assert_array_equal(got[[0, 3, 4], :3], base[[0, 3, 4], :3])
    for r in (got[:, 3], call(obs, t_obs, src, t_src, grid, ground_z=np.nan),
              call(obs, t_obs, src, t_src, grid, k=np.inf)):
        assert not np.any(np.isfinite(r[[0, 3, 4]]))


def test_input_conversions(rng):
    # lists, float32, Fortran order, non-contiguous, byte-swapped and
    # misaligned arrays are converted
    grid = make_grid(rng, 6)
    obs, t_obs = random_points(rng, 7)
    src, t_src = random_points(rng, 5)
    base = call(obs, t_obs, src, t_src, grid)
    np.testing.assert_array_equal(call(obs.tolist(), t_obs, src, t_src.tolist(), grid), base)
    np.testing.assert_array_equal(
        call(np.asfortranarray(obs), t_obs.astype(">f8"), src, t_src, grid), base)
    wide = np.zeros((5, 6))
    wide[:, ::2] = src
    np.testing.assert_array_equal(call(obs, t_obs, wide[:, ::2], t_src, grid), base)
    raw = np.zeros(obs.size * 8 + 1, np.uint8)
    mis = raw[1:].view(np.float64).reshape(obs.shape)
    mis[...] = obs
    assert not mis.flags.aligned
    np.testing.assert_array_equal(call(mis, t_obs, src, t_src, grid), base)
    swapped = Grid(grid.r1_max, grid.r_break, grid.th_split, grid.r_near, grid.r0, grid.dr,
                   grid.th0, grid.dth, [v.astype(">c16") for v in grid.vals])
    np.testing.assert_array_equal(call(obs, t_obs, src, t_src, swapped), base)
    tables = []
    for v in grid.vals:
        raw = np.zeros(v.size * 16 + 8, np.uint8)
        mv = raw[8:].view(np.complex128).reshape(v.shape)
        mv[...] = v
        tables.append(mv)
    assert not tables[0].flags.aligned or tables[0].ctypes.data % 16
    mixed = Grid(grid.r1_max, grid.r_break, grid.th_split, grid.r_near, grid.r0.tolist(),
                 grid.dr.astype(">f8"), grid.th0, grid.dth, tables)
    np.testing.assert_array_equal(call(obs, t_obs, src, t_src, mixed), base)


# --- refusals -------------------------------------------------------------------

def dims(got, want):
    return f"array has incorrect number of dimensions: {got}; expected {want}"


def replace_table(g, shape):
    def edit(grid):
        grid.vals[g] = np.zeros(shape, complex)
    return edit


def set_attr(name, value, g=None):
    def edit(grid):
        if g is None:
            setattr(grid, name, value)
        else:
            getattr(grid, name)[g] = value
    return edit


SHORT_AXES = "reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region value table"
LIMITS = "r1_max, r_break, th_split and r_near must be finite"

# (id, edit of the arguments, exception type, message)
REFUSALS = [
    ("obs 1-D", dict(obs=np.zeros(3)), ValueError, dims(1, 2)),
    ("t_obs 3-D", dict(t_obs=np.zeros((4, 3, 1))), ValueError, dims(3, 2)),
    ("src 1-D", dict(src=np.zeros(3)), ValueError, dims(1, 2)),
    ("t_src 1-D", dict(t_src=np.zeros(3)), ValueError, dims(1, 2)),
    ("obs (*, 2)", dict(obs=np.zeros((4, 2))), RuntimeError,
     "obs/src/tangent arrays must have shape (*, 3)"),
    ("t_src (*, 4) and short", dict(t_src=np.zeros((1, 4))), RuntimeError,
     "obs/src/tangent arrays must have shape (*, 3)"),
    ("t_obs short", dict(t_obs=np.zeros((3, 3))), RuntimeError,
     "points and tangents must have matching length"),
    ("t_src long", dict(t_src=np.zeros((6, 3))), RuntimeError,
     "points and tangents must have matching length"),
    ("reg_dth 2-D", dict(reg_dth=np.zeros((6, 1)), reg_r0=np.zeros((6, 1))), ValueError,
     dims(2, 1)),
    ("reg_r0 0-D", dict(reg_r0=np.float64(1.0)), ValueError, dims(0, 1)),
]
GRID_REFUSALS = [
    ("0 tables", set_attr("vals", []), RuntimeError, "expected 4, 6, 9 or 12 region value tables"),
    ("5 tables", lambda g: g.vals.pop(), RuntimeError,
     "expected 4, 6, 9 or 12 region value tables"),
    ("13 tables", lambda g: g.vals.extend(g.vals + g.vals[:1]), RuntimeError,
     "expected 4, 6, 9 or 12 region value tables"),
    ("table 2-D", replace_table(3, (4, 5)), ValueError, dims(2, 3)),
    ("table first extent 3", replace_table(2, (3, 5, 5)), RuntimeError,
     "region values must have shape (4, n_r, n_th)"),
    # the documented refusals keep their precedence over the hardened ones
    ("bad shape before short axes", lambda g: (replace_table(5, (3, 5, 5))(g),
                                               setattr(g, "dr", g.dr[:2])), RuntimeError,
     "region values must have shape (4, n_r, n_th)"),
    ("reg_dr short", lambda g: setattr(g, "dr", g.dr[:5]), RuntimeError, SHORT_AXES),
    ("reg_th0 empty", lambda g: setattr(g, "th0", g.th0[:0]), RuntimeError, SHORT_AXES),
    ("n_r 3", replace_table(4, (4, 3, 6)), RuntimeError,
     "region 4 has fewer than 4 nodes on an axis: the 4x4 stencil needs n_r >= 4 and n_th >= 4"),
    ("n_th 0", replace_table(0, (4, 6, 0)), RuntimeError,
     "region 0 has fewer than 4 nodes on an axis: the 4x4 stencil needs n_r >= 4 and n_th >= 4"),
    ("r1_max nan", set_attr("r1_max", np.nan), RuntimeError, LIMITS),
    ("r_break inf", set_attr("r_break", np.inf), RuntimeError, LIMITS),
    ("th_split -inf", set_attr("th_split", -np.inf), RuntimeError, LIMITS),
    ("r_near nan", set_attr("r_near", np.nan), RuntimeError, LIMITS),
    ("r0 nan", set_attr("r0", np.nan, 3), RuntimeError,
     "region 3: reg_r0 and reg_th0 must be finite"),
    ("th0 inf", set_attr("th0", np.inf, 0), RuntimeError,
     "region 0: reg_r0 and reg_th0 must be finite"),
    ("dr zero", set_attr("dr", 0.0, 1), RuntimeError,
     "region 1: reg_dr and reg_dth must be finite and positive"),
    ("dth negative", set_attr("dth", -0.1, 5), RuntimeError,
     "region 5: reg_dr and reg_dth must be finite and positive"),
    ("dth nan", set_attr("dth", np.nan, 2), RuntimeError,
     "region 2: reg_dr and reg_dth must be finite and positive"),
    ("dr inf", set_attr("dr", np.inf, 4), RuntimeError,
     "region 4: reg_dr and reg_dth must be finite and positive"),
]


def refusal_call(rng, edit_args=None, edit_grid=None, flag=0):
    grid = make_grid(rng, 6)
    grid.r0, grid.dr, grid.th0, grid.dth = (a.copy() for a in (grid.r0, grid.dr, grid.th0,
                                                                grid.dth))
    obs, t_obs = random_points(rng, 4)
    src, t_src = random_points(rng, 5)
    if edit_grid is not None:
        edit_grid(grid)
    args = dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GROUND_Z, k=K,
                **grid.kwargs())
    args.update(edit_args or {})
    return _accelerators.remainder_field_proj_batch(**args, cancel_flag=flag)


@pytest.mark.parametrize("case", REFUSALS + GRID_REFUSALS, ids=lambda c: c[0])
def test_refusals(rng, case):
    _, edit, exc, message = case
    # a raised cancel word shows that the refusal comes before any work
    word = CancelWord(1)
    kw = dict(edit_args=edit) if isinstance(edit, dict) else dict(edit_grid=edit)
    with pytest.raises(exc) as info:
        refusal_call(rng, flag=word.address, **kw)
    assert str(info.value) == message


def test_cancel_protocol(rng):
    word = CancelWord(1)
    with pytest.raises(_accelerators.AcceleratorAborted, match="^accelerator solve aborted$"):
        refusal_call(rng, flag=word.address)
    # no rows, no work: returns even with the word raised
    empty = refusal_call(rng, edit_args=dict(obs=np.zeros((0, 3)), t_obs=np.zeros((0, 3))),
                         flag=word.address)
    assert empty.shape == (0, 5)
    word.clear()
    assert refusal_call(rng, flag=word.address).shape == (4, 5)
    for bad in (-1, 1.5):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            refusal_call(rng, flag=bad)


def test_cancel_from_another_thread(rng):
    grid = make_grid(rng, 6)
    obs, t_obs = random_points(rng, 3000)
    src, t_src = random_points(rng, 1500)
    run = lambda flag: call(obs, t_obs, src, t_src, grid, cancel_flag=flag)  # noqa: E731
    assert aborts_mid_call(run, _accelerators.AcceleratorAborted) >= 1


def test_thread_count_does_not_change_bits():
    from reference.threads import outputs_by_thread_count
    script = """
import hashlib, sys
sys.path.insert(0, 'tests')
import numpy as np
from test_somm_proj import make_grid, random_points, call
rng = np.random.default_rng(5)
grid = make_grid(rng, 6, short=True)
obs, t_obs = random_points(rng, 97)
src, t_src = random_points(rng, 61)
print(hashlib.sha256(call(obs, t_obs, src, t_src, grid).tobytes()).hexdigest())
"""
    outs = outputs_by_thread_count(script, (1, 3, 16))
    assert len(set(outs)) == 1
