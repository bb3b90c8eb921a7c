"""Below/below remainder projection: remainder_field_proj_batch_below."""

import textwrap
from pathlib import Path

import numpy as np
import pytest

from reference.interface_proj import HALF_PI, below_geometry, below_regions, below_table
from reference.threads import outputs_by_thread_count

GROUND_Z = 0.25
K_P, K_M = 1.7, 4.3 - 0.9j
TH_MIN, LO_HI, BAND_HI, TH_SPLIT = 0.05, 0.3, 0.7, 1.1
R1_MAX, R_BREAK, R_NEAR = 9.0, 1.5, 4.0


class BelowGrid:
    """Twelve regions; region g = band + 4 zone covers its (theta, R1) cell with a margin."""

    def __init__(self, r0, dr, th0, dth, vals, th_min=TH_MIN, lo_hi=LO_HI, band_hi=BAND_HI,
                 th_split=TH_SPLIT, r1_max=R1_MAX, r_break=R_BREAK, r_near=R_NEAR):
        self.r0, self.dr, self.th0, self.dth = (np.asarray(a, float) for a in (r0, dr, th0, dth))
        self.vals = list(vals)
        self.edges = dict(th_min=th_min, th_band_lo_hi=lo_hi, th_band_hi=band_hi,
                          r1_max=r1_max, r_break=r_break, th_split=th_split, r_near=r_near)

    def kwargs(self):
        return dict(**self.edges, reg_r0=self.r0, reg_dr=self.dr, reg_th0=self.th0,
                    reg_dth=self.dth, reg_vals=self.vals)


def poly_coeffs(rng):
    """A bicubic in (R1 / R1_MAX, theta) per region and plane: (12, 4, 4, 4)."""
    c = rng.normal(size=(12, 4, 4, 4)) + 1j * rng.normal(size=(12, 4, 4, 4))
    return c / (1.0 + np.add.outer(np.arange(4), np.arange(4)))[None, None]


def poly_eval(c, reg, r, th):
    x, y = np.asarray(r) / R1_MAX, np.asarray(th)
    out = np.zeros((4,) + np.shape(reg), complex)
    for a in range(4):
        for b in range(4):
            out += np.moveaxis(c[reg, :, a, b], -1, 0) * x**a * y**b
    return out


def make_grid(rng, c=None, **edges):
    e = dict(th_min=TH_MIN, lo_hi=LO_HI, band_hi=BAND_HI, th_split=TH_SPLIT, r1_max=R1_MAX,
             r_break=R_BREAK, r_near=R_NEAR)
    e.update(edges)
    bands = [(e["th_min"], e["lo_hi"]), (e["lo_hi"], e["band_hi"]),
             (e["band_hi"], e["th_split"]), (e["th_split"], HALF_PI)]
    zones = [(0.0, e["r_break"]), (e["r_break"], e["r_near"]), (e["r_near"], e["r1_max"])]
    r0, dr, th0, dth, vals = [], [], [], [], []
    for g in range(12):
        (tlo, thi), (lo, hi) = bands[g % 4], zones[g // 4]
        thi, hi = max(thi, tlo + 0.2), max(hi, lo + 1.0)  # cells that edges made empty
        n_r, n_th = rng.integers(4, 10), rng.integers(4, 8)
        sr, st = (hi - lo) / (n_r - 2), (thi - tlo) / (n_th - 2)
        r0.append(lo - 0.5 * sr), dr.append(sr), th0.append(tlo - 0.5 * st), dth.append(st)
        R = r0[-1] + sr * np.arange(n_r)
        T = th0[-1] + st * np.arange(n_th)
        if c is None:
            v = rng.normal(size=(4, n_r, n_th)) + 1j * rng.normal(size=(4, n_r, n_th))
        else:
            v = poly_eval(c, np.full((n_r, n_th), g), R[:, None], T[None, :])
        vals.append(np.ascontiguousarray(v))
    return BelowGrid(r0, dr, th0, dth, vals, **e)


def points(rng, n, spread=3.0, depth=(0.02, 2.0)):
    p = np.column_stack([rng.uniform(-spread, spread, n), rng.uniform(-spread, spread, n),
                         GROUND_Z - rng.uniform(*depth, n)])
    t = rng.normal(size=(n, 3))
    return p, t / np.linalg.norm(t, axis=1)[:, None]


def call(acc, obs, t_obs, src, t_src, grid, ground_z=GROUND_Z, k_p=K_P, k_m=K_M):
    return acc.remainder_field_proj_batch_below(obs=obs, t_obs=t_obs, src=src, t_src=t_src,
                                                ground_z=ground_z, k_p=k_p, k_m=k_m,
                                                **grid.kwargs())


def reference(obs, t_obs, src, t_src, grid, c, ground_z=GROUND_Z):
    e = grid.edges
    return below_table(obs, t_obs, src, t_src, ground_z, K_P, K_M, e["th_min"],
                       e["th_band_lo_hi"], e["th_band_hi"], e["r1_max"], e["r_break"],
                       e["th_split"], e["r_near"], lambda reg, r, th: poly_eval(c, reg, r, th))


def assert_table(got, ref):
    # bicubic tables are reproduced to rounding (extrapolated pairs carry larger weights)
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-12 * np.abs(ref).max())


def test_bicubic_tables_are_reproduced(acc, rng):
    c = poly_coeffs(rng)
    grid = make_grid(rng, c)
    obs, to = points(rng, 53)
    src, ts = points(rng, 47)
    out, r1_hi, th_lo, th_hi = call(acc, obs, to, src, ts, grid)
    assert out.shape == (53, 47) and out.dtype == np.complex128
    ref = reference(obs, to, src, ts, grid, c)
    assert_table(out, ref)
    _, _, _, r1, theta = below_geometry(obs, src, GROUND_Z)
    reg = below_regions(np.clip(theta, TH_MIN, HALF_PI), np.minimum(R1_MAX, r1), LO_HI, BAND_HI,
                        TH_SPLIT, R_BREAK, R_NEAR)
    assert set(np.unique(reg)) == set(range(12))  # every region is visited
    assert (r1_hi, th_lo, th_hi) == (r1.max(), theta.min(), theta.max())


@pytest.mark.parametrize("axis", ["r", "th"])
def test_stencil_is_local(acc, rng, axis):
    # one spiked node in the region most pairs visit: a pair sees it exactly
    # when its region is that one and its 4-node window holds the node
    c = poly_coeffs(rng)
    grid = make_grid(rng, c)
    obs, to = points(rng, 60)
    src, ts = points(rng, 60)
    _, _, _, r1, theta = below_geometry(obs, src, GROUND_Z)
    thc = np.clip(theta, TH_MIN, HALF_PI)
    r1c = np.minimum(R1_MAX, r1)
    reg = below_regions(thc, r1c, LO_HI, BAND_HI, TH_SPLIT, R_BREAK, R_NEAR)
    g = np.bincount(reg.ravel()).argmax()
    V = grid.vals[g].copy()
    n_r, n_th = V.shape[1:]
    spike = {"r": n_r // 2, "th": n_th // 2}[axis]
    V[(slice(None),) * (1 if axis == "r" else 2) + (spike,)] += 30.0
    grid.vals[g] = V
    got = call(acc, obs, to, src, ts, grid)[0]
    ref = reference(obs, to, src, ts, grid, c)
    f = (r1c - grid.r0[g]) / grid.dr[g] if axis == "r" else (thc - grid.th0[g]) / grid.dth[g]
    start = np.clip(np.floor(f) - 1, 0, (n_r if axis == "r" else n_th) - 4)
    hit = (reg == g) & (start <= spike) & (spike <= start + 3)
    assert hit.any() and (~hit).any()
    scale = np.abs(ref).max()
    np.testing.assert_allclose(got[~hit], ref[~hit], rtol=0, atol=1e-12 * scale)
    assert np.all(np.abs(got[hit] - ref[hit]) > 1e-9 * scale)


def pair_at(rho, hh, ground_z=GROUND_Z):
    """An observer/source pair with horizontal distance rho and depths adding to hh."""
    obs = np.array([[0.1 + rho, -0.2, ground_z - 0.25 * hh]])
    src = np.array([[0.1, -0.2, ground_z - 0.75 * hh]])
    return obs, src


@pytest.mark.parametrize("edges, rho, hh, region", [
    # Pythagorean pairs: R1 = 5 exactly on the break and on the near radius
    (dict(r_break=5.0, r_near=7.0), 3.0, 4.0, 2),
    (dict(r_break=3.0, r_near=5.0), 3.0, 4.0, 6),
    (dict(r_break=3.0, r_near=np.nextafter(5.0, 0.0)), 3.0, 4.0, 10),
    # theta exactly on the split (<=) and on the band edges (<)
    (dict(th_split=float(np.arctan2(4.0, 3.0)), r_break=6.0, r_near=7.0), 3.0, 4.0, 2),
    (dict(th_split=float(np.nextafter(np.arctan2(4.0, 3.0), 0.0)), r_break=6.0, r_near=7.0),
     3.0, 4.0, 3),
    (dict(band_hi=float(np.arctan2(4.0, 3.0)), th_split=1.2, r_break=6.0, r_near=7.0), 3.0,
     4.0, 2),
    (dict(lo_hi=float(np.arctan2(4.0, 3.0)), band_hi=1.0, th_split=1.2, r_break=6.0,
          r_near=7.0), 3.0, 4.0, 1),
    # the clamp and the cap land on the documented edges
    (dict(th_min=0.5, lo_hi=0.2, band_hi=0.5, th_split=1.0, r1_max=1.0, r_break=1.0,
          r_near=5.0), 3.0, 0.1, 2),
    (dict(th_min=1.0, lo_hi=0.2, band_hi=0.5, th_split=1.0, r1_max=5.0, r_break=1.0,
          r_near=5.0), 6.0, 0.1, 6),
    (dict(th_min=1.0, lo_hi=0.2, band_hi=0.5, th_split=1.0, r1_max=float(np.nextafter(5.0, 6)),
          r_break=1.0, r_near=5.0), 6.0, 0.1, 10),
    # straight below: theta = pi/2, band 3
    (dict(), 0.0, 0.8, 3),
])
def test_region_edges(acc, rng, edges, rho, hh, region):
    c = poly_coeffs(rng)
    grid = make_grid(rng, c, **edges)
    obs, src = pair_at(rho, hh)
    to = np.array([[0.3, 0.4, np.sqrt(0.75)]])
    ts = np.array([[-0.6, 0.0, 0.8]])
    out = call(acc, obs, to, src, ts, grid)[0]
    ref = reference(obs, to, src, ts, grid, c)
    _, _, _, r1, theta = below_geometry(obs, src, GROUND_Z)
    e = grid.edges
    thc = np.where(theta < e["th_min"], e["th_min"], np.minimum(HALF_PI, theta))
    got_region = below_regions(thc, np.minimum(e["r1_max"], r1), e["th_band_lo_hi"],
                               e["th_band_hi"], e["th_split"], e["r_break"], e["r_near"])
    assert got_region[0, 0] == region
    assert_table(out, ref)
    # and the neighbouring regions' polynomials give other values
    for other in {region ^ 1, (region + 4) % 12}:
        wrong = below_table(obs, to, src, ts, GROUND_Z, K_P, K_M, e["th_min"],
                            e["th_band_lo_hi"], e["th_band_hi"], e["r1_max"], e["r_break"],
                            e["th_split"], e["r_near"],
                            lambda reg, r, th: poly_eval(c, np.full_like(reg, other), r, th))
        assert abs(out[0, 0] - wrong[0, 0]) > 1e-6 * abs(ref[0, 0])


def test_clamp_and_cap_report_the_true_extremes(acc, rng):
    c = poly_coeffs(rng)
    grid = make_grid(rng, c, r1_max=3.0, r_near=2.5)
    obs, to = points(rng, 20, spread=4.0)
    src, ts = points(rng, 15, spread=4.0)
    obs[3, 2] = GROUND_Z + 1.5  # above the interface: a negative depth
    out, r1_hi, th_lo, th_hi = call(acc, obs, to, src, ts, grid)
    _, _, hh, r1, theta = below_geometry(obs, src, GROUND_Z)
    assert r1_hi == r1.max() > 3.0
    assert th_lo == theta.min() < 0.0
    assert th_hi == theta.max()
    assert_table(out, reference(obs, to, src, ts, grid, c))


def test_aligned_pair_uses_the_source_direction(acc, rng):
    c = poly_coeffs(rng)
    grid = make_grid(rng, c)
    obs = np.array([[0.4, 0.4, GROUND_Z - 0.5], [0.4, 0.4 + 1e-12, GROUND_Z - 0.9]])
    src = np.array([[0.4, 0.4, GROUND_Z - 1.0], [0.4, 0.4, GROUND_Z - 0.2]])
    to = np.array([[0.6, 0.0, 0.8], [0.0, 1.0, 0.0]])
    ts = np.array([[0.0, 0.6, 0.8], [0.0, 0.0, 1.0]])  # the second has no horizontal part
    out, _, _, th_hi = call(acc, obs, to, src, ts, grid)
    assert th_hi == HALF_PI
    assert_table(out, reference(obs, to, src, ts, grid, c))


@pytest.mark.parametrize("m, s", [(0, 4), (3, 0), (0, 0)])
def test_empty_sides(acc, rng, m, s):
    grid = make_grid(rng)
    obs, to = points(rng, m)
    src, ts = points(rng, s)
    out = call(acc, obs, to, src, ts, grid)
    assert out[0].shape == (m, s) and out[0].dtype == np.complex128
    assert out[1:] == (0.0, HALF_PI, 0.0)


def test_nonfinite_points(acc, rng):
    grid = make_grid(rng)
    obs, to = points(rng, 4)
    src, ts = points(rng, 5)
    obs[1, 0] = np.nan
    src[2, 2] = np.inf
    src[3, :] = -1e308
    out, r1_hi, th_lo, th_hi = call(acc, obs, to, src, ts, grid)
    assert np.isnan(out[1]).all()
    good = np.ones(out.shape, bool)
    good[1] = False
    good[:, [2, 3]] = False
    assert np.isfinite(out[good]).all()
    assert np.isfinite(th_lo) and np.isfinite(th_hi)
    assert r1_hi == np.inf  # the infinite depth, never the NaN


# --- refusals ----------------------------------------------------------------------

def base_args():
    rng = np.random.default_rng(6)
    obs, to = points(rng, 4)
    src, ts = points(rng, 3)
    return dict(obs=obs, t_obs=to, src=src, t_src=ts, ground_z=GROUND_Z, k_p=K_P, k_m=K_M,
                **make_grid(rng).kwargs())


RANK = "array has incorrect number of dimensions: {}; expected {}"
TWELVE = ("the below/below grid is twelve regions (3 R1 zones x 4 theta bands) since "
          "brevant#935; got a different count, which means a stale _sommerfeld_below")
SHAPE4 = "region values must have shape (4, n_r, n_th)"


def tables(change):
    def apply(kw):
        return change(list(kw["reg_vals"]))
    return apply


def replace_table(g, new):
    def change(v):
        v[g] = new
        return v
    return tables(change)


REFUSALS = [
    (dict(obs=np.zeros(3), t_obs=np.zeros(3)), ValueError, RANK.format(1, 2)),
    (dict(t_obs=np.zeros((4, 3, 1))), ValueError, RANK.format(3, 2)),
    (dict(src=np.zeros(3)), ValueError, RANK.format(1, 2)),
    (dict(t_src=np.zeros(3), obs=np.zeros((4, 2))), ValueError, RANK.format(1, 2)),
    (dict(obs=np.zeros((4, 2)), t_src=np.zeros((2, 3))), RuntimeError,
     "obs/src/tangent arrays must have shape (*, 3)"),
    (dict(t_src=np.zeros((3, 4))), RuntimeError, "obs/src/tangent arrays must have shape (*, 3)"),
    (dict(t_src=np.zeros((2, 3)), reg_vals=tables(lambda v: v[:11])), RuntimeError,
     "points and tangents must have matching length"),
    (dict(t_obs=np.zeros((5, 3))), RuntimeError, "points and tangents must have matching length"),
    (dict(reg_vals=tables(lambda v: v[:11]), reg_dth=np.zeros((12, 1))), RuntimeError, TWELVE),
    (dict(reg_vals=tables(lambda v: v + v[:1])), RuntimeError, TWELVE),
    (dict(reg_vals=tables(lambda v: v[:4])), RuntimeError, TWELVE),
    (dict(reg_vals=[]), RuntimeError, TWELVE),
    (dict(reg_dth=np.zeros((12, 1)), reg_r0=np.zeros(())), ValueError, RANK.format(2, 1)),
    (dict(reg_th0=np.zeros(()), reg_dr=np.zeros((1, 12))), ValueError, RANK.format(0, 1)),
    (dict(reg_dr=np.zeros((1, 12)), reg_r0=np.zeros(())), ValueError, RANK.format(2, 1)),
    (dict(reg_r0=np.zeros(()), reg_vals=replace_table(0, np.zeros((5, 5)) + 0j)), ValueError,
     RANK.format(0, 1)),
    (dict(reg_vals=replace_table(5, np.zeros((5, 5)) + 0j)), ValueError, RANK.format(2, 3)),
    (dict(reg_vals=replace_table(7, np.zeros((3, 5, 5)) + 0j)), RuntimeError, SHAPE4),
    # past the documented checks, the shared view keeps every lookup in its table
    (dict(reg_dr=np.ones(11)), RuntimeError,
     "reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region value table"),
    (dict(reg_vals=replace_table(9, np.zeros((4, 3, 5)) + 0j)), RuntimeError,
     "region 9 has fewer than 4 nodes on an axis: the 4x4 stencil needs n_r >= 4 and n_th >= 4"),
    (dict(reg_dth=np.r_[np.ones(11), 0.0]), RuntimeError,
     "region 11: reg_dr and reg_dth must be finite and positive"),
    (dict(reg_dr=np.r_[-1.0, np.ones(11)]), RuntimeError,
     "region 0: reg_dr and reg_dth must be finite and positive"),
    (dict(reg_th0=np.r_[np.zeros(3), np.nan, np.zeros(8)]), RuntimeError,
     "region 3: reg_r0 and reg_th0 must be finite"),
    (dict(r_near=np.inf), RuntimeError, "r1_max, r_break, th_split and r_near must be finite"),
]


@pytest.mark.parametrize("changes, exc, msg", REFUSALS)
def test_refusals_in_order(acc, changes, exc, msg):
    kw = base_args()
    for k, v in changes.items():
        kw[k] = v(kw) if callable(v) else v
    with pytest.raises(exc) as info:
        acc.remainder_field_proj_batch_below(**kw)
    assert str(info.value) == msg


THREAD_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    import _accelerators as acc
    from test_below_proj import call, make_grid, points, poly_coeffs
    rng = np.random.default_rng(9)
    h = hashlib.sha256()
    for m, s in ((97, 13), (5, 60), (33, 33)):
        grid = make_grid(rng, poly_coeffs(rng))
        obs, to = points(rng, m)
        src, ts = points(rng, s)
        out = call(acc, obs, to, src, ts, grid)
        h.update(out[0].tobytes())
        h.update(np.array(out[1:]).tobytes())
    print(h.hexdigest())
""")


def test_bit_identical_across_thread_counts():
    out = outputs_by_thread_count(THREAD_SCRIPT.format(tests=str(Path(__file__).parent)),
                                  (1, 6, 16))
    assert len(out[0]) == 64
    assert out[0] == out[1] == out[2]
