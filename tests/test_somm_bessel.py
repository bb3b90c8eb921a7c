"""The Sommerfeld unit's special functions and fixed rule, through the C probe:
somm::bessel_j0_j1x (J0, J1/x), somm::hankel2_half (H0^(2)/2, H1^(2)/(2x)),
the Hankel asymptotic sums and the 24-point Gauss-Legendre rule, against
mpmath and numpy.

Accuracy the method reaches (series for |x| <= 12, Hankel's expansions above),
measured as error over the envelope |J_nu(x)| + |Y_nu(x)| (over |x| as well
for the J1/x and H1/(2x) factors):

- |x| <= 6: a few ulps.
- 6 < |x| <= 12, series: the ascending series sums terms as large as
  I0(|x|) ~ 2e4 at |x| = 12, so it keeps eps * I0(|x|) / envelope, at most
  about 1e-12 (real x = 12).
- 12 < |x| < 17, asymptotic: the expansions are divergent; stopped at their
  smallest term they leave about 4e-12 at |x| = 12, 1e-13 at 14, 1e-15 at 17.
- |x| >= 17: a few ulps plus the |x| * eps of reducing the phase x - pi/4.

For H^(2) below the real axis the envelope is exponentially larger than
H^(2) itself (H^(2) ~ exp(Im x), J and Y ~ exp(-Im x)): the series difference
J - jY would keep only eps * I0(|x|) absolute there, up to 5e-6 relative at
x = -12j, so where that loss passes exp(6) ulps (Im x < 0, |x| - Im x > 6)
H^(2) comes from K0 and K1 at jx by a continued fraction instead, good to a
few ulps of H^(2) itself.
"""

import ctypes
import math

import mpmath as mp
import numpy as np
import pytest

from cpp_probe import ptr

EPS = np.finfo(float).eps


def pairs(probe_fn, xs):
    x = np.ascontiguousarray(np.asarray(xs, complex))
    out = np.empty(2 * x.size, complex)
    probe_fn(ptr(x), ctypes.c_int64(x.size), ptr(out))
    return out.reshape(-1, 2)


def bessel(probe, xs):
    return pairs(probe.probe_bessel_j0_j1x, xs)


def hankel(probe, xs):
    return pairs(probe.probe_hankel2_half, xs)


def error_bound(x, env):
    """Bound on |error| at argument x with envelope env (module docstring)."""
    r = abs(x)
    if r <= 12.0:
        # the series: a few ulps of its largest terms, which sum to I0(|x|),
        # or of the logarithm's share of Y
        return 4 * EPS * max(float(mp.besseli(0, r)), env)
    if r < 17.0:
        return 1e-11 * env
    return (16 + 2 * r) * EPS * env


def references(x, kind):
    # J - jY cancels about 0.87 |Im x| digits below the axis
    mp.mp.dps = 30 + int(0.9 * abs(complex(x).imag))
    x = mp.mpc(x)
    j0, j1, y0, y1 = mp.besselj(0, x), mp.besselj(1, x), mp.bessely(0, x), mp.bessely(1, x)
    env0, env1 = abs(j0) + abs(y0), (abs(j1) + abs(y1)) / abs(x)
    if kind == "J":
        return complex(j0), complex(j1 / x), float(env0), float(env1)
    h0, h1 = j0 - 1j * y0, j1 - 1j * y1
    return complex(h0 / 2), complex(h1 / (2 * x)), float(env0) / 2, float(env1) / 2


RADII = [0.3, 2.0, 5.5, 8.0, 10.0, 11.5, 12.0, 12.000001, 12.5, 14.0, 16.0, 20.0, 35.0, 150.0]


@pytest.mark.parametrize("deg", [0.0, 10.0, 25.0, 45.0])
def test_bessel_form_sector(somm_probe, deg):
    """The Bessel contour keeps x = lambda rho in 0 <= arg x <= pi/4."""
    xs = [r * np.exp(1j * np.radians(deg)) for r in RADII]
    got = bessel(somm_probe, xs)
    for x, (b0, b1x) in zip(xs, got):
        r0, r1, env0, env1 = references(x, "J")
        assert abs(b0 - r0) <= error_bound(x, env0), (x, abs(b0 - r0) / env0)
        assert abs(b1x - r1) <= error_bound(x, env1), (x, abs(b1x - r1) / env1)


# the Hankel contour: rays in the lower half-plane (right ray -90..0 degrees,
# left ray -180..-90) and the corners a, b, cc, d up to arg 0.6 + 0.2j
@pytest.mark.parametrize("deg", [-179.9, -150.0, -120.0, -90.0, -60.0, -30.0, -5.0, 0.0, 18.4])
def test_hankel_form_sector(somm_probe, deg):
    xs = [r * np.exp(1j * np.radians(deg)) for r in RADII]
    got = hankel(somm_probe, xs)
    for x, (b0, b1x) in zip(xs, got):
        r0, r1, env0, env1 = references(x, "H")
        assert abs(b0 - r0) <= error_bound(x, env0), (x, abs(b0 - r0) / env0)
        assert abs(b1x - r1) <= error_bound(x, env1), (x, abs(b1x - r1) / env1)
        if abs(x) > 12.0:
            # the expansions are relative to H^(2) itself
            assert abs(b0 - r0) <= 2 * error_bound(x, abs(r0)), x
            assert abs(b1x - r1) <= 2 * error_bound(x, abs(r1)), x


@pytest.mark.parametrize("x", [-8j, -11.9j, 6.0 - 9.0j, -11.0 - 4.0j, 11.9 - 0.05j,
                               -11.9 - 0.05j, 3.5 - 2.6j, 2.0 - 4.5j])
def test_hankel_below_the_axis_is_relative_to_h2(somm_probe, x):
    """Where J - jY would cancel, the continued fraction keeps H^(2) to a few
    ulps of itself (the series alone left 5e-6 at -11.9j)."""
    b0, b1x = hankel(somm_probe, [x])[0]
    r0, r1, _, _ = references(x, "H")
    assert abs(b0 - r0) <= 32 * EPS * abs(r0)
    assert abs(b1x - r1) <= 32 * EPS * abs(r1)


@pytest.mark.parametrize("x0", [3.0 - 3.0j, 5.0 - 1.1j, -2.0 - 4.0j, 0.5 - 7.0j])
def test_hankel_switch_to_the_continued_fraction_is_seamless(somm_probe, x0):
    """Just inside and just outside |x| - Im x = 6 (series, continued
    fraction) both hold H^(2) to 1e-13 (the series loses up to exp(6) ulps
    there by design): no step for the bisection to chase."""
    on = x0 * 6.0 / (abs(x0) - x0.imag)
    for x in (on * (1 - 1e-9), on * (1 + 1e-9)):
        b0, b1x = hankel(somm_probe, [x])[0]
        r0, r1, _, _ = references(x, "H")
        assert abs(b0 - r0) <= 1e-13 * abs(r0)
        assert abs(b1x - r1) <= 1e-13 * abs(r1)


def test_bessel_at_zero_is_exact(somm_probe):
    b0, b1x = bessel(somm_probe, [0.0])[0]
    assert b0 == 1.0 and b1x == 0.5


def test_hankel_at_zero_is_not_finite(somm_probe):
    b0, b1x = hankel(somm_probe, [0.0])[0]
    assert not np.isfinite(b0) and not np.isfinite(b1x)


@pytest.mark.parametrize("x", [12.0, -12.0, 12j, 7.2 - 9.6j])
def test_modulus_twelve_uses_the_series(somm_probe, x):
    """|x| = 12 exactly (|x|^2 = 144 in floating point) takes the series; the
    next double up takes the expansions."""
    assert x.real**2 + x.imag**2 == 144.0 if isinstance(x, complex) else x * x == 144.0
    out = np.empty(4, complex)
    z = np.array([x], complex)
    somm_probe.probe_jy01_series(ptr(z), ptr(out))
    j0, j1x, y0, y1 = out
    b0, b1x = bessel(somm_probe, [x])[0]
    assert (b0, b1x) == (j0, j1x)
    if x.imag >= 0:  # below the axis the continued fraction takes over
        h0, h1x = hankel(somm_probe, [x])[0]
        assert h0 == (j0 - 1j * y0) / 2
    up = x * (1 + 2 * EPS)
    assert tuple(bessel(somm_probe, [up])[0]) != (j0, j1x)


def asym_reference(z, nu, sign):
    """Hankel's sum with terms a_n(nu) (sign j / z)^n, stopped before the first
    term that fails to shrink or once terms are below 1e-17 of the sum, at most
    40 terms after the leading 1 (the minus sum decides where to stop)."""
    mp.mp.dps = 40
    z = mp.mpc(z)
    s_minus, s_signed = mp.mpc(1), mp.mpc(1)
    t = mp.mpc(1)
    prev = mp.mpf(1e300)
    for n in range(1, 41):
        t = t * (4 * nu * nu - (2 * n - 1) ** 2) / (8 * n) * (-1j / z)
        if abs(t) ** 2 >= prev:
            break
        s_minus += t
        s_signed += t * (-1) ** n
        prev = abs(t) ** 2
        if abs(t) ** 2 <= mp.mpf(1e-34) * abs(s_minus) ** 2:
            break
    return complex(s_minus), complex(s_signed if sign > 0 else s_minus)


@pytest.mark.parametrize("z", [3.0 + 0.0j, 5.0 - 2.0j, 12.5j, 13.0 + 1.0j, 40.0 - 30.0j, 1e4 + 0j])
def test_asymptotic_sums(somm_probe, z):
    zz = np.array([z], complex)
    out = np.empty(4, complex)
    somm_probe.probe_hankel_asym_sums(ptr(zz), 1, ptr(out))
    s0m, s1m, s0p, s1p = out
    for nu, got_m, got_p in ((0, s0m, s0p), (1, s1m, s1p)):
        ref_m, ref_p = asym_reference(z, nu, +1)
        # the truncation point is the same, so only rounding separates them
        assert abs(got_m - ref_m) <= 64 * EPS * abs(ref_m)
        assert abs(got_p - ref_p) <= 64 * EPS * abs(ref_m)
    somm_probe.probe_hankel_asym_sums(ptr(zz), 0, ptr(out))
    assert out[0] == s0m and out[1] == s1m and out[2] == 1 and out[3] == 1


def test_non_finite_arguments(somm_probe):
    xs = [complex(math.nan, 0.0), complex(0.0, math.nan), complex(math.inf, 0.0), complex(1.0, math.nan)]
    for fn in (bessel, hankel):
        got = fn(somm_probe, xs)
        assert not np.any(np.isfinite(got))


def test_rule_is_numpys_legendre_rule(somm_probe):
    gx, gw = np.empty(24), np.empty(24)
    somm_probe.probe_rule(ptr(gx), ptr(gw))
    x, w = np.polynomial.legendre.leggauss(24)
    np.testing.assert_array_equal(gx, x)
    np.testing.assert_array_equal(gw, w)
    assert np.all(np.diff(gx) > 0)
    assert gx[0] == -0.9951872199970213 and gw[0] == gw[-1] == 0.01234122979998869
    assert gw[11] == gw[12] == 0.12793819534675202
    # exact for degree 47: the moments of x^k on [-1, 1]
    for k in range(48):
        exact = 0.0 if k % 2 else 2.0 / (k + 1)
        assert abs(np.dot(gw, gx**k) - exact) <= 16 * EPS
    # the nodes are the correctly rounded roots of P24; numpy's weights are off
    # the exact Gauss weights by up to 1.5e-15 (1.2e-13 relative at the ends),
    # a few ulps of the weight sum 2, which is what a panel's result feels
    mp.mp.dps = 40
    for xi, wi in zip(gx, gw):
        root = mp.findroot(lambda t: mp.legendre(24, t), mp.mpf(xi))
        assert float(root) == xi
        exact_w = 2 / ((1 - root**2) * mp.diff(lambda t: mp.legendre(24, t), root) ** 2)
        assert abs(wi - float(exact_w)) <= 8 * EPS
