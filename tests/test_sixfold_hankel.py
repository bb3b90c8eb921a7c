"""Order-0 Hankel pair of the near-interface module, through its C++ header:
against mpmath at raised precision and scipy, the mirror identity bit for bit,
underflow to exactly zero, NaN, and (H1 + H2)/2 against the engine's J0."""

import ctypes

import mpmath as mp
import numpy as np
import pytest
import scipy.special as sc

from cpp_probe import build, ptr

QUARTER = np.nextafter(np.pi / 4, 0.0)


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    lib = build("sixfold_probe", tmp_path_factory.mktemp("sixfold_probe"))
    lib.probe_hankel0.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_int64,
                                  ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)]
    lib.probe_j0.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_int64,
                             ctypes.POINTER(ctypes.c_double)]
    return lib


def hankel(lib, x):
    x = np.ascontiguousarray(x, complex)
    h1, h2 = np.empty_like(x), np.empty_like(x)
    lib.probe_hankel0(ptr(x), x.size, ptr(h1), ptr(h2))
    return h1, h2


def mp_hankel1(x):
    if abs(x) >= 20:
        # Kummer's U form, H0(1)(x) = (2/sqrt(pi)) e^{j(x - pi/2)} U(1/2, 1, -2jx): no
        # cancellation far out, where mpmath's J0 + jY0 would need ~0.4 Im x extra digits
        with mp.workdps(30):
            z = mp.mpc(x.real, x.imag)
            return complex(2 / mp.sqrt(mp.pi) * mp.exp(1j * (z - mp.pi / 2)) * mp.hyperu(0.5, 1, -2j * z))
    # the decaying direction needs digits to spare: J0 + jY0 cancels inside mpmath too
    with mp.workdps(int(30 + 0.9 * max(x.imag, 0.0))):
        return complex(mp.hankel1(0, mp.mpc(x.real, x.imag)))


# |x| across the series, integral and asymptotic regimes and their borders
MODULI = [1e-12, 1e-6, 0.3, 1.0, 1.9999999, 2.0, 4.5, 11.0, 19.9999, 20.0, 63.0, 1e3, 3e4, 1e6]
ARGS = [0.0, np.pi / 8, QUARTER]


@pytest.mark.parametrize("arg", ARGS, ids=["arg0", "arg_pi8", "arg_quarter"])
def test_h1_against_mpmath(lib, arg):
    x = np.array([m * np.exp(1j * arg) for m in MODULI])
    h1, _ = hankel(lib, x)
    for xi, hi in zip(x, h1):
        if xi.imag > 690:  # |H| below 1e-300: checked by the underflow test
            continue
        ref = mp_hankel1(xi)
        assert abs(hi - ref) <= 1e-14 * abs(ref), (xi, hi, ref)


def test_phase_far_out_on_the_real_axis(lib):
    # x - pi/4 formed first would be ~1e-12 off at |x| ~ 3e4
    x = np.array([30000.5, 31415.9, 2.0**15 + 0.125, 987654.321])
    h1, _ = hankel(lib, x)
    for xi, hi in zip(x, h1):
        ref = mp_hankel1(complex(xi))
        assert abs(hi - ref) <= 1e-14 * abs(ref)


def test_against_scipy_where_scipy_is_accurate(lib):
    # near the real axis scipy's J0 + jY0 is accurate to a few ulp
    x = np.array([0.01, 0.5 + 0.1j, 3.0 + 0.5j, 7.0 + 1.0j, 25.0 + 0.2j, 500.0 + 3.0j])
    h1, _ = hankel(lib, x)
    _, h2 = hankel(lib, np.conj(x))
    np.testing.assert_allclose(h1, sc.hankel1(0, x), rtol=1e-13)
    np.testing.assert_allclose(h2, sc.hankel2(0, np.conj(x)), rtol=1e-13)


def test_h2_is_the_mirror_image_bit_for_bit(lib):
    rng = np.random.default_rng(7)
    m = np.exp(rng.uniform(np.log(1e-10), np.log(1e5), 200))
    x = m * np.exp(1j * rng.uniform(0, np.pi / 4, 200))
    h1, _ = hankel(lib, x)
    _, h2 = hankel(lib, np.conj(x))
    assert np.array_equal(h2.view(np.float64), np.conj(h1).view(np.float64))


def test_h2_against_mpmath_in_its_sector(lib):
    x = np.array([0.5 - 0.4j, 5.0 - 3.0j, 40.0 - 40.0j])
    _, h2 = hankel(lib, x)
    for xi, hi in zip(x, h2):
        with mp.workdps(int(30 + 0.9 * abs(xi.imag))):
            ref = complex(mp.hankel2(0, mp.mpc(xi.real, xi.imag)))
        assert abs(hi - ref) <= 1e-14 * abs(ref)


def test_underflow_gives_exactly_zero(lib):
    x = np.array([746.0j + 10.0, 800.0 + 800.0j, 1e6 * np.exp(1j * QUARTER), 1e300j])
    h1, _ = hankel(lib, x)
    assert np.all(h1 == 0.0)


def test_last_values_before_underflow_stay_accurate(lib):
    x = np.array([600.0 + 600.0j, 690.0j + 5.0])
    h1, _ = hankel(lib, x)
    for xi, hi in zip(x, h1):
        ref = mp_hankel1(xi)
        assert ref != 0 and abs(hi - ref) <= 1e-14 * abs(ref)


@pytest.mark.parametrize("x", [complex(np.nan, 0.0), complex(0.0, np.nan), complex(np.nan, np.nan),
                               complex(3.0, np.nan)])
def test_nan_in_nan_out(lib, x):
    h1, h2 = hankel(lib, np.array([x]))
    assert np.isnan(h1.real[0]) and np.isnan(h1.imag[0])
    assert np.isnan(h2.real[0]) and np.isnan(h2.imag[0])


def test_half_sum_is_the_engines_j0_on_the_real_axis(lib):
    x = np.concatenate([np.geomspace(1e-6, 1e4, 40), [2.404825557695773, 5.520078110286311]])
    xc = np.ascontiguousarray(x, complex)
    h1, h2 = hankel(lib, xc)
    j0 = np.empty_like(xc)
    lib.probe_j0(ptr(xc), xc.size, ptr(j0))
    # absolute against the J0 scale: at its zeros J0 itself is the difference of larger terms
    err = np.abs(0.5 * (h1 + h2) - j0)
    assert np.all(err <= 4e-15 * np.maximum(1.0, np.abs(h1)))
