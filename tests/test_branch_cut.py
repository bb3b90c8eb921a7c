"""bv_branch::gamma_cut, the vertical wavenumber sqrt(j(lam + k)) sqrt(-j(lam - k))
with principal roots, checked through the C probe against its defining
properties and against Python's own complex arithmetic (cmath honours
signed zeros the way the C++ library does)."""

import cmath
import ctypes
import math

import numpy as np
import pytest

from cpp_probe import ptr


def gamma(probe, lam, k):
    lam = np.ascontiguousarray(np.broadcast_to(np.asarray(lam, complex), np.broadcast_shapes(
        np.shape(lam), np.shape(k)))).ravel()
    k = np.ascontiguousarray(np.broadcast_to(np.asarray(k, complex), lam.shape)).ravel()
    out = np.empty_like(lam)
    probe.probe_gamma_cut(ptr(lam), ptr(k), ctypes.c_int64(lam.size), ptr(out))
    return out


def definition(lam, k):
    """The definition in Python complex arithmetic, (0, 1) and (0, -1) spelled out
    (cmath's square root may differ from the C library's in the last bit)."""
    return cmath.sqrt(complex(0.0, 1.0) * (lam + k)) * cmath.sqrt(complex(0.0, -1.0) * (lam - k))


K_VALUES = [2.0 * math.pi, 1.0, 6.3 - 0.2j, 12.0 - 40.0j, 3.0 + 0.5j]


@pytest.mark.parametrize("k", K_VALUES)
def test_squares_to_lam2_minus_k2(somm_probe, rng, k):
    lam = (rng.normal(size=200) + 1j * rng.normal(size=200)) * 3.0 * abs(k)
    g = gamma(somm_probe, lam, k)
    # two roots and a product: a few ulps of the larger of |lam|^2 and |k|^2
    scale = np.maximum(np.abs(lam) ** 2, abs(k) ** 2)
    assert np.max(np.abs(g * g - (lam * lam - k * k)) / scale) < 8e-16


@pytest.mark.parametrize("k", K_VALUES)
def test_matches_the_definition(somm_probe, rng, k):
    lam = (rng.normal(size=100) + 1j * rng.normal(size=100)) * 2.0 * abs(k)
    lam = np.concatenate([lam, [0.0, k - 1j, -k + 1j, k.real - 2j, -k.real + 2j, 3 * k]])
    g = gamma(somm_probe, lam, k)
    ref = np.array([definition(complex(z), complex(k)) for z in lam])
    # two roots and one product: a few ulps of |g|
    assert np.max(np.abs(g - ref) / np.abs(ref)) < 4.5e-16


@pytest.mark.parametrize("k", [2.0 * math.pi, 0.7, 6.3 - 0.2j, 3.0 - 5.0j])
def test_branch_table(somm_probe, k):
    g = gamma(somm_probe, [k, -k, 0.0], k)
    assert g[0] == 0 and g[1] == 0
    assert g[2] == pytest.approx(1j * k, rel=1e-15)


def test_real_axis_for_real_k(somm_probe):
    k = 2.0 * math.pi
    outside = np.array([k * 1.0000001, 1.5 * k, 40.0 * k, -1.5 * k, -k * 1.0000001])
    inside = np.array([0.0, 0.3 * k, -0.3 * k, 0.999999 * k, -0.999999 * k])
    go, gi = gamma(somm_probe, outside, k), gamma(somm_probe, inside, k)
    np.testing.assert_allclose(go.real, np.sqrt(outside**2 - k * k), rtol=1e-8)
    assert np.all(go.imag == 0) and np.all(go.real > 0)
    np.testing.assert_allclose(gi.imag, np.sqrt(k * k - inside**2), rtol=1e-8)
    assert np.all(gi.real == 0) and np.all(gi.imag > 0)


@pytest.mark.parametrize("lam", [0.3 + 0.7j, -2.0 + 5.0j, 9.0 - 1.0j, 1e3 + 1e-3j])
@pytest.mark.parametrize("k", K_VALUES)
def test_even_in_lam(somm_probe, lam, k):
    g = gamma(somm_probe, [lam, -lam], k)
    assert g[0] == g[1]


@pytest.mark.parametrize("k", [2.0 * math.pi - 0.01j, 6.0 - 3.0j, 30.0 - 300.0j])
def test_lossy_k_is_continuous_along_the_real_axis(somm_probe, k):
    lam = np.linspace(-4.0 * abs(k), 4.0 * abs(k), 400001)
    g = gamma(somm_probe, lam, k)
    assert np.all(g.real > 0)
    # a Lipschitz bound |dg/dlam| = |lam/g| <= |lam| / min|g| on a fine grid
    step = np.abs(np.diff(g))
    bound = (lam[1] - lam[0]) * np.max(np.abs(lam)) / np.min(np.abs(g))
    assert np.max(step) <= 1.01 * bound


@pytest.mark.parametrize("k", [2.0 * math.pi, 6.3 - 0.2j, 1.0 + 0.5j])
@pytest.mark.parametrize("t", [1e-3, 0.5, 7.0])
def test_jump_across_both_cuts(somm_probe, k, t):
    """Crossing a cut flips the sign; on the cut the value continues the side of
    larger Re lam (the (0, -1) factor keeps +0 as the imaginary part there)."""
    eps = 1e-7 * t
    for base in (k - 1j * t, -k + 1j * t):
        left, on, right = gamma(somm_probe, [base - eps, base, base + eps], k)
        assert abs(left + right) < 1e-6 * abs(right)
        assert abs(on - right) < 1e-6 * abs(right)
        # along the cut, beside it, it is continuous
        up, down = gamma(somm_probe, [base + eps + 1j * eps, base + eps - 1j * eps], k)
        assert abs(up - down) < 1e-6 * abs(right)


@pytest.mark.parametrize("t", [0.5, 3.0])
def test_on_the_cut_from_plus_k_exact_value(somm_probe, t):
    k = 2.0
    g = gamma(somm_probe, [k - 1j * t], k)[0]
    # sqrt(t + 2kj) * sqrt(-t - 0j) = sqrt(t + 2kj) * (-j sqrt(t))
    assert g == pytest.approx(cmath.sqrt(complex(t, 2 * k)) * (-1j * math.sqrt(t)), rel=1e-15)


def test_ieee_non_finite(somm_probe):
    inf, nan = math.inf, math.nan
    g = gamma(somm_probe, [complex(nan, 0.0), complex(0.0, nan), 1.0, complex(inf, 0.0),
                           complex(-inf, 1.0), complex(0.0, inf)],
              [1.0, 1.0, complex(nan, 0.0), 1.0, 1.0 - 0.5j, 2.0])
    assert np.all(np.isnan(g[:3]))
    # infinite lam: the full complex product keeps the result infinite where a
    # limited-range product (a*c - b*d with 0 * inf) would give NaN + NaN
    assert np.all(np.isinf(g[3:]))
