"""Static same-edge moments of a uniform edge, plain and extended kernel."""

import json
import math
from functools import lru_cache
from pathlib import Path

import numpy as np
import pytest

import _accelerators as acc

FIXTURE = json.loads((Path(__file__).parent / "fixtures" / "static_moments.json").read_text())
INV_4PI = 1.0 / (4.0 * math.pi)
RTOL = 1e-12


def _table(kind):
    out = {}
    for rec in FIXTURE["records"]:
        if rec["kind"] == kind:
            key = (rec["h"], rec["rel"])
            out.setdefault(key, {})[rec["delta"]] = np.array([float(v) for v in rec["values"]]).reshape(3, 3)
    return out


I_REF = _table("I")
D_REF = _table("D")


def cell(J, delta):
    """The (p, q) block of segment pair (i, j) with j - i = delta."""
    return J[:, :, -delta, 0] if delta < 0 else J[:, :, 0, delta]


@lru_cache(maxsize=None)
def static(h, a, N, max_d, a_ek=None):
    if a_ek is None:
        return acc.seg_seg_static_moments_bspline_uniform(h, a, N, max_d)
    return acc.seg_seg_static_moments_bspline_uniform_ek(h, a, N, max_d, a_ek)


@pytest.mark.parametrize("h, rel", sorted(I_REF))
def test_plain_against_mpmath(h, rel):
    deltas = I_REF[(h, rel)]
    J = static(h, rel * h, max(abs(d) for d in deltas) + 1, 2)
    for delta, ref in deltas.items():
        np.testing.assert_allclose(cell(J, delta), INV_4PI * ref, rtol=RTOL, atol=0,
                                   err_msg=f"delta={delta}")


@pytest.mark.parametrize("h, rel", sorted(I_REF))
def test_ek_against_mpmath(h, rel):
    deltas = I_REF[(h, rel)]
    a = rel * h
    J = static(h, a, max(abs(d) for d in deltas) + 1, 2, a)
    for delta, ref in deltas.items():
        want = INV_4PI * (ref + 0.25 * a * a * D_REF[(h, rel)][delta])
        np.testing.assert_allclose(cell(J, delta), want, rtol=RTOL, atol=0, err_msg=f"delta={delta}")


def test_ek_radius_other_than_a():
    h, rel_a, rel_b = 0.7, 0.1, 0.3
    a, b = rel_a * h, rel_b * h
    J = static(h, a, 4, 2, b)
    for delta, D in D_REF[(h, rel_b)].items():
        want = INV_4PI * (I_REF[(h, rel_a)][delta] + 0.25 * b * b * D)
        np.testing.assert_allclose(cell(J, delta), want, rtol=RTOL, atol=0, err_msg=f"delta={delta}")


@pytest.mark.parametrize(
    "delta, rel_switch",
    [(1, math.sqrt(3.0)), (0, 2.0)],
    ids=["delta1", "delta0"],
)
@pytest.mark.parametrize("ek", [False, True], ids=["plain", "ek"])
def test_near_far_switch_is_continuous(delta, rel_switch, ek):
    # Radii a hair either side of the switch take different branches; the
    # moments move by ~1e-14 relative, so the branches must agree to that.
    h = 0.7
    below = rel_switch * (1 - 1e-14) * h
    above = rel_switch * (1 + 1e-14) * h
    Jb = static(h, below, 3, 2, below if ek else None)
    Ja = static(h, above, 3, 2, above if ek else None)
    np.testing.assert_allclose(cell(Jb, delta), cell(Ja, delta), rtol=1e-13, atol=0)


@pytest.mark.parametrize("ek", [False, True], ids=["plain", "ek"])
@pytest.mark.parametrize("rel", [1e-4, 0.3, 1.9, 3.0])
def test_toeplitz_and_transpose_symmetry(ek, rel):
    h, N = 0.45, 9
    a = rel * h
    J = static(h, a, N, 2, a if ek else None)
    # Toeplitz by construction: bit-identical along every diagonal.
    np.testing.assert_array_equal(J[:, :, 1:, 1:], J[:, :, :-1, :-1])
    # J[p, q, i, j] = J[q, p, j, i]: the two sides come from different corner
    # combinations or series coefficients, so they agree to rounding (a few ulp).
    np.testing.assert_allclose(J, J.transpose(1, 0, 3, 2), rtol=1e-14, atol=0)


@pytest.mark.parametrize("ek", [False, True], ids=["plain", "ek"])
def test_lower_degree_planes_unchanged(ek):
    h, a, N = 0.6, 0.02, 11
    J = [static(h, a, N, d, a if ek else None) for d in range(3)]
    for d in range(2):
        np.testing.assert_array_equal(J[d], J[2][: d + 1, : d + 1])


def test_ek_radius_zero_is_plain_exactly():
    h, a, N = 0.8, 0.05, 7
    plain = static(h, a, N, 2)
    for a_ek in (0.0, -0.0, 1e-200):  # 1e-200 squared underflows: no correction either
        J = static(h, a, N, 2, a_ek)
        assert np.isfinite(J).all()
        np.testing.assert_array_equal(J, plain)


@pytest.mark.parametrize("ek", [False, True], ids=["plain", "ek"])
@pytest.mark.parametrize("max_d", [0, 1, 2])
def test_no_segments_gives_empty_result(ek, max_d):
    J = static(1.0, 0.1, 0, max_d, 0.1 if ek else None)
    assert J.shape == (max_d + 1, max_d + 1, 0, 0)
    assert J.dtype == np.float64


@pytest.mark.parametrize("ek", [False, True], ids=["plain", "ek"])
def test_single_segment_is_the_self_term(ek):
    J1 = static(0.3, 0.01, 1, 2, 0.01 if ek else None)
    J5 = static(0.3, 0.01, 5, 2, 0.01 if ek else None)
    assert J1.shape == (3, 3, 1, 1)
    np.testing.assert_array_equal(J1[:, :, 0, 0], J5[:, :, 2, 2])


@pytest.mark.parametrize("ek", [False, True], ids=["plain", "ek"])
@pytest.mark.parametrize("h", [1e-6, 1e5])
def test_extreme_segment_lengths_scale(ek, h):
    # Moments scale as h^(p+q+1) at fixed a/h; the 64-term far series is
    # evaluated in units of h, so it neither overflows nor underflows.
    rel, N = 0.05, 6
    J = static(h, rel * h, N, 2, rel * h if ek else None)
    J1 = static(1.0, rel, N, 2, rel if ek else None)
    p = np.arange(3)
    scale = h ** (p[:, None] + p[None, :] + 1.0)
    assert np.isfinite(J).all()
    np.testing.assert_allclose(J, J1 * scale[:, :, None, None], rtol=4e-16 * 8, atol=0)


@pytest.mark.parametrize("max_d", [-1, 3, 2**31 - 1, -(2**31)])
@pytest.mark.parametrize("N", [0, 4])
def test_max_d_out_of_range(max_d, N):
    for call in (lambda: acc.seg_seg_static_moments_bspline_uniform(1.0, 0.1, N, max_d),
                 lambda: acc.seg_seg_static_moments_bspline_uniform_ek(1.0, 0.1, N, max_d, 0.1)):
        with pytest.raises(RuntimeError) as exc:
            call()
        assert str(exc.value) == "max_d out of range [0, 2]"


@pytest.mark.parametrize("args", [(1.0, 0.1, -1, 2), (1.0, 0.1, 4, 1.5), (1.0, 0.1, 4.0, 2),
                                  (1.0, 0.1, 4, 2**31)])
def test_binding_refuses_bad_counts(args):
    with pytest.raises(TypeError):
        acc.seg_seg_static_moments_bspline_uniform(*args)
    with pytest.raises(TypeError):
        acc.seg_seg_static_moments_bspline_uniform_ek(*args, 0.1)


def test_keywords_and_docstrings():
    J = acc.seg_seg_static_moments_bspline_uniform(h=0.5, a=0.01, N=3, max_d=1)
    Je = acc.seg_seg_static_moments_bspline_uniform_ek(h=0.5, a=0.01, N=3, max_d=1, a_ek=0.01)
    assert J.shape == Je.shape == (2, 2, 3, 3)
    assert J.flags.c_contiguous and Je.flags.c_contiguous
    doc = acc.seg_seg_static_moments_bspline_uniform.__doc__
    assert ("Closed-form same-edge static-kernel polynomial moments J_pq for a uniform-h edge "
            "with N segments.") in doc
    doc = acc.seg_seg_static_moments_bspline_uniform_ek.__doc__
    assert "Extended-thin-wire-kernel twin of seg_seg_static_moments_bspline_uniform" in doc
