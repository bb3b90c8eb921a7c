"""Below/below pair extents against a brute-force scan of every pair."""

import textwrap
from pathlib import Path

import numpy as np
import pytest

from reference.threads import outputs_by_thread_count

HALF_PI = np.pi / 2


def brute_extents(x, y, d):
    """(r1_max, th_min) over all pairs i <= j from the full pair matrices."""
    x, y, d = (np.asarray(v, float) for v in (x, y, d))
    iu = np.triu_indices(len(x))
    rho2 = (x[:, None] - x[None, :]) ** 2 + (y[:, None] - y[None, :]) ** 2
    hh2 = (d[:, None] + d[None, :]) ** 2
    r1sq = (rho2 + hh2)[iu]
    with np.errstate(divide="ignore", invalid="ignore"):
        q = (hh2 / rho2)[iu]
    r1sq = r1sq[~np.isnan(r1sq)]
    q = q[~np.isnan(q)]
    r1 = np.sqrt(r1sq.max()) if r1sq.size else 0.0
    th = np.arctan(np.sqrt(q.min())) if q.size else HALF_PI
    return r1, th


def angle_reference(x, y, d):
    """th_min the way the package's routine states it: min of atan2(hh, rho) over pairs."""
    x, y, d = (np.asarray(v, float) for v in (x, y, d))
    iu = np.triu_indices(len(x))
    rho = np.hypot(x[:, None] - x[None, :], y[:, None] - y[None, :])[iu]
    hh = np.abs(d[:, None] + d[None, :])[iu]
    keep = ~((rho == 0) & (hh == 0)) & ~np.isnan(rho) & ~np.isnan(hh)
    return np.arctan2(hh[keep], rho[keep]).min() if keep.any() else HALF_PI


def cloud(rng, n, nan_frac=0.0):
    x = rng.uniform(-3, 3, n)
    y = rng.uniform(-3, 3, n)
    d = rng.uniform(0.0, 1.5, n)
    # duplicates: the same horizontal position twice, and a whole point twice
    x[1], y[1] = x[0], y[0]
    x[3], y[3], d[3] = x[2], y[2], d[2]
    d[4:7] = 0.0  # zero depths, two of them coincide horizontally
    x[6], y[6] = x[5], y[5]
    if nan_frac:
        pick = rng.random(n) < nan_frac
        which = rng.integers(0, 3, n)
        for k, arr in enumerate((x, y, d)):
            arr[pick & (which == k)] = np.nan
    return x, y, d


@pytest.mark.parametrize("n", [7, 8, 9, 37, 200])
@pytest.mark.parametrize("nan_frac", [0.0, 0.1])
def test_against_brute_force(acc, rng, n, nan_frac):
    x, y, d = cloud(rng, n, nan_frac)
    r1, th = acc.pair_extents_below(x, y, d)
    r1_ref, th_ref = brute_extents(x, y, d)
    # the extremes are single pair values: the same operations, to the last bit
    assert r1 == r1_ref
    assert th == th_ref
    assert th == pytest.approx(angle_reference(x, y, d), rel=4e-16, abs=4e-16)


@pytest.mark.parametrize("x, y, d, expect", [
    ([0.0], [0.0], [0.7], (1.4, HALF_PI)),
    ([5.0], [-1.0], [0.0], (0.0, HALF_PI)),
    ([2.0, 2.0], [1.0, 1.0], [0.3, 0.8], (1.6, HALF_PI)),
    ([0.0, 1.0], [0.0, 0.0], [0.5, 0.5], (np.sqrt(2.0), np.pi / 4)),
    ([np.nan, 1.0], [0.0, 0.0], [0.5, 0.5], (1.0, HALF_PI)),
    ([np.nan], [0.0], [0.5], (0.0, HALF_PI)),
    ([0.0, 0.0], [0.0, 0.0], [0.0, 0.0], (0.0, HALF_PI)),
    ([0.0, 3.0], [0.0, 4.0], [-1.0, -0.5], (np.hypot(5.0, 1.5), np.arctan(1.5 / 5.0))),
])
def test_edge_cases(acc, x, y, d, expect):
    r1, th = acc.pair_extents_below(np.array(x), np.array(y), np.array(d))
    assert type(r1) is float and type(th) is float
    assert r1 == pytest.approx(expect[0], rel=1e-15)
    assert th == pytest.approx(expect[1], rel=1e-15)


def test_infinite_coordinates_follow_the_skip_rule(acc):
    # an infinite depth makes R1 infinite; an infinite rho gives q = 0
    r1, th = acc.pair_extents_below(np.array([0.0, 1.0]), np.array([0.0, 0.0]),
                                    np.array([np.inf, 0.5]))
    assert r1 == np.inf and th == HALF_PI
    r1, th = acc.pair_extents_below(np.array([0.0, np.inf]), np.array([0.0, 0.0]),
                                    np.array([0.5, 0.5]))
    assert r1 == np.inf and th == 0.0


@pytest.mark.parametrize("args, exc, msg", [
    ((np.zeros((2, 1)), np.zeros(2), np.zeros(2)), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ((np.zeros(2), np.zeros(()), np.zeros(2)), ValueError,
     "array has incorrect number of dimensions: 0; expected 1"),
    ((np.zeros(2), np.zeros(2), np.zeros((1, 2))), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ((np.zeros(2), np.zeros(3), np.zeros((1, 2))), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),  # ranks before lengths
    ((np.zeros(2), np.zeros(2), np.zeros(3)), ValueError,
     "x, y and d_b must have the same length"),
    ((np.zeros(0), np.zeros(1), np.zeros(0)), ValueError,
     "x, y and d_b must have the same length"),  # lengths before the count
    ((np.zeros(0), np.zeros(0), np.zeros(0)), ValueError,
     "pair_extents_below needs at least one node"),
])
def test_refusals_in_order(acc, args, exc, msg):
    with pytest.raises(exc) as info:
        acc.pair_extents_below(*args)
    assert str(info.value) == msg


def test_converted_inputs(acc, rng):
    # strided, byte-swapped, float32 and integer inputs give the float64 answer
    x, y, d = cloud(rng, 41)
    ref = acc.pair_extents_below(x, y, d)
    big = np.zeros(82)
    big[::2] = x
    assert acc.pair_extents_below(big[::2], y.astype(">f8"), d) == ref
    xi = np.arange(5)
    assert acc.pair_extents_below(xi, xi.astype(np.float32), np.ones(5, np.int32)) == \
        brute_extents(xi, xi, np.ones(5))


THREAD_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    import _accelerators as acc
    from test_pair_extents_below import cloud
    rng = np.random.default_rng(5)
    for n, frac in ((1, 0.0), (3, 0.0), (301, 0.0), (1000, 0.05)):
        x, y, d = cloud(rng, max(n, 7), frac)
        print(acc.pair_extents_below(x[:n], y[:n], d[:n]))
""")


def test_thread_count_independence():
    out = outputs_by_thread_count(THREAD_SCRIPT.format(tests=str(Path(__file__).parent)),
                                  (1, 5, 16))
    assert out[0] == out[1] == out[2]
