"""Array arguments of another dtype than the entry's: a conversion that keeps
every value gives the plain call's bits; one that changes a value (a fraction
into an index table, 258 into an int8 code, an imaginary part into a real
array, an integer beyond 2^53 into a double) is refused before any work, with
the entry's and the argument's name, and leaves every input as it was."""

import ctypes

import numpy as np
import pytest

import _accelerators as acc
import _sixfold_kernels as sk
from test_razor_t1 import plain_case
from test_sinusoidal_far_fill import random_fill
from test_sinusoidal_tensor import ek_tables, random_case
from test_somm_proj import K, make_grid, random_points

TWO53 = 2**53
LONG_ONE_PLUS = np.longdouble(1) + np.longdouble(2.0**-60)  # not a double


def bspline_z(rng):
    n_seg, n_basis = 5, 4
    J = rng.normal(size=(2, 2, n_seg, n_seg)) + 1j * rng.normal(size=(2, 2, n_seg, n_seg))
    support = np.array([[0, 1], [1, 2], [2, 3], [3, 4]], np.int64)
    return acc.assemble_Z_bspline, dict(
        J=J, support_seg=support, polys=rng.normal(size=(n_basis, 2, 2)),
        td_all=rng.normal(size=(n_seg, n_seg)), omega=2.0, eps=1.5, mu=0.7, max_d=1)


def far_fill(rng):
    return acc.sinusoidal_galerkin_far_fill, random_fill(rng, bands=np.array([1, 2, 3, 1, 2]))


def field_tensor_ek(rng):
    case = random_case(rng)
    return acc.sinusoidal_field_tensor_ek, dict(case, **ek_tables(len(case["seg_h"]), codes=(2, 0)))


def razor_t1(rng):
    return acc.razor_assemble_t1, plain_case(rng)


def somm_proj(rng):
    obs, t_obs = random_points(rng, 6)
    src, t_src = random_points(rng, 5)
    return acc.remainder_field_proj_batch, dict(
        obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=0.3, k=K,
        **make_grid(rng, 6).kwargs())


def near_interface(rng):
    gx, gw = np.polynomial.legendre.leggauss(8)
    return sk.near_interface_six_batch, dict(
        k_p=1.0, k_m=2 - 0.5j, rho=np.array([0.5, 1.0]), z=np.array([0.1, 0.2]),
        zp=np.array([-0.1, -0.2]), rtol=1e-6, lam_mult=2.0, depth=8, detour=0.5, gx=gx, gw=gw)


ENTRIES = dict(bspline_z=bspline_z, far_fill=far_fill, field_tensor_ek=field_tensor_ek,
               razor_t1=razor_t1, somm_proj=somm_proj, near_interface=near_interface)


def with_value(a, index, value, dtype):
    out = np.array(a, dtype=dtype)
    out[index] = value
    return out


def element(k, change):
    """change applied to element k of a list of arrays."""
    return lambda tables: [change(t) if i == k else t for i, t in enumerate(tables)]


def snapshot(kwargs):
    return {key: [np.array(t, copy=True) for t in v] if isinstance(v, list) else
            np.array(v, copy=True) for key, v in kwargs.items()}


def assert_unchanged(kwargs, before):
    for key, v in kwargs.items():
        if isinstance(v, list):
            for t, t0 in zip(v, before[key]):
                np.testing.assert_array_equal(t, t0)
        else:
            np.testing.assert_array_equal(v, before[key])


def assert_same_bits(a, b):
    for x, y in zip(a if isinstance(a, tuple) else (a,), b if isinstance(b, tuple) else (b,)):
        x, y = np.asarray(x), np.asarray(y)
        assert x.dtype == y.dtype and x.shape == y.shape
        assert x.tobytes() == y.tobytes()


LOSSY = [
    # (entry, argument, change, dtype named in the refusal)
    ("bspline_z", "support_seg", lambda s: with_value(s, (1, 1), 2.5, float), "int64"),
    ("bspline_z", "support_seg", lambda s: with_value(s, (0, 0), np.nan, float), "int64"),
    ("bspline_z", "support_seg", lambda s: with_value(s, (0, 0), 1e19, float), "int64"),
    ("bspline_z", "support_seg", lambda s: with_value(s, (0, 0), -np.inf, float), "int64"),
    ("bspline_z", "support_seg", lambda s: with_value(s, (3, 1), 2**64 - 1, np.uint64), "int64"),
    ("bspline_z", "support_seg", lambda s: with_value(s, (3, 1), 2**63, np.uint64), "int64"),
    ("bspline_z", "support_seg", lambda s: with_value(s, (0, 0), 1 + 1e-9j, complex), "int64"),
    ("bspline_z", "support_seg", lambda s: [[0, 1], [1, 2.5], [2, 3], [3, 4]], "int64"),
    ("bspline_z", "support_seg", lambda s: with_value(s, (0, 0), 2.5, object), "int64"),
    ("bspline_z", "td_all", lambda t: with_value(t, (2, 3), 0.5 + 1e-300j, complex), "float64"),
    ("bspline_z", "td_all", lambda t: with_value(t, (2, 3), complex(0.5, np.nan), complex),
     "float64"),
    ("bspline_z", "td_all", lambda t: with_value(np.ones_like(t), (0, 1), TWO53 + 1, np.int64),
     "float64"),
    ("bspline_z", "td_all", lambda t: with_value(np.ones_like(t), (0, 1), 2**64 - 1, np.uint64),
     "float64"),
    ("bspline_z", "td_all", lambda t: np.asarray(t, np.longdouble) + np.longdouble(2.0**-60),
     "float64"),
    ("far_fill", "starts", lambda s: with_value(s, 2, 3.5, float), "int64"),
    ("field_tensor_ek", "ind1", lambda c: with_value(c, 0, 258, np.int64), "int8"),
    ("field_tensor_ek", "ind1", lambda c: with_value(c, 0, 200, np.uint8), "int8"),
    ("field_tensor_ek", "ind2", lambda c: with_value(c, 0, 1.5, float), "int8"),
    ("razor_t1", "fall_a", lambda f: with_value(f, 0, 2, np.int64), "bool"),
    ("razor_t1", "fall_b", lambda f: with_value(f, 0, 0.5, float), "bool"),
    ("razor_t1", "s_a", lambda s: s + 0.25, "int64"),
    ("somm_proj", "reg_vals", element(3, lambda t: np.asarray(t, np.clongdouble) * LONG_ONE_PLUS),
     "complex128"),
    ("somm_proj", "reg_dr", lambda d: np.asarray(d, complex) + 1e-3j, "float64"),
    ("near_interface", "rho", lambda r: r + 0.1j, "float64"),
    ("near_interface", "z", lambda z: [0.1, 0.2 + 1e-12j], "float64"),
]


@pytest.mark.parametrize("entry, arg, change, dtype", LOSSY)
def test_changed_values_are_refused(rng, entry, arg, change, dtype):
    fn, kwargs = ENTRIES[entry](rng)
    kwargs[arg] = change(kwargs[arg])
    before = snapshot(kwargs)
    name = f"{arg}[3]" if entry == "somm_proj" and arg == "reg_vals" else arg
    with pytest.raises(TypeError) as err:
        fn(**kwargs)
    assert str(err.value) == (
        f"{fn.__name__}: {name} holds values that change when converted to {dtype}")
    assert_unchanged(kwargs, before)


def byte_swapped(a):
    a = np.asarray(a)
    return a.astype(a.dtype.newbyteorder())


EXACT = [
    ("bspline_z", "support_seg", lambda s: s.astype(float)),
    ("bspline_z", "support_seg", lambda s: s.astype(np.int32)),
    ("bspline_z", "support_seg", lambda s: s.astype(np.uint64)),
    ("bspline_z", "support_seg", lambda s: s.astype(np.float32)),
    ("bspline_z", "support_seg", lambda s: s.astype(complex)),
    ("bspline_z", "support_seg", lambda s: s.tolist()),
    ("bspline_z", "support_seg", byte_swapped),
    ("bspline_z", "support_seg", lambda s: np.asfortranarray(s.astype(np.int8))),
    ("bspline_z", "td_all", lambda t: t + 0j),
    ("bspline_z", "td_all", lambda t: np.asarray(t, np.longdouble)),
    ("bspline_z", "td_all", byte_swapped),
    ("bspline_z", "td_all", lambda t: t.T.copy().T),
    ("bspline_z", "J", lambda j: j.astype(np.clongdouble)),
    ("far_fill", "starts", lambda s: s.astype(float)),
    ("far_fill", "starts", lambda s: s.astype(np.int32)),
    ("field_tensor_ek", "ind1", lambda c: c.astype(np.int64)),
    ("field_tensor_ek", "ind1", lambda c: c.astype(float)),
    ("field_tensor_ek", "ind2", lambda c: c.astype(np.uint64)),
    ("razor_t1", "fall_a", lambda f: f.astype(np.int64)),
    ("razor_t1", "fall_b", lambda f: f.astype(float)),
    ("razor_t1", "s_a", lambda s: s.astype(float)),
    ("somm_proj", "reg_vals", element(3, lambda t: t.astype(np.clongdouble))),
    ("somm_proj", "reg_vals", lambda tables: tuple(byte_swapped(t) for t in tables)),
    ("somm_proj", "reg_dr", lambda d: np.asarray(d, complex)),
    ("near_interface", "rho", lambda r: r + 0j),
    ("near_interface", "z", lambda z: [0.1, 0.2 + 0j]),
    ("near_interface", "gx", lambda g: g.astype(np.longdouble)),
]


@pytest.mark.parametrize("entry, arg, change", EXACT)
def test_exact_conversions_give_the_plain_bits(entry, arg, change):
    fn, kwargs = ENTRIES[entry](np.random.default_rng(7))
    plain = fn(**kwargs)
    kwargs[arg] = change(kwargs[arg])
    assert_same_bits(fn(**kwargs), plain)


def test_refusal_comes_before_a_raised_cancel_word(rng):
    # the conversion is refused before any work: a raised word would abort it
    word = ctypes.c_int32(1)
    fn, kwargs = bspline_z(rng)
    kwargs["support_seg"] = kwargs["support_seg"] + 0.5
    with pytest.raises(TypeError, match="support_seg holds values that change"):
        fn(**kwargs, cancel_flag=ctypes.addressof(word))


def test_unconvertible_arguments_keep_the_binding_error(rng):
    fn, kwargs = bspline_z(rng)
    kwargs["support_seg"] = [[0, 1], [1]]  # ragged: no array at all
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(**kwargs)


def test_an_array_of_the_entry_dtype_is_used_as_it_is(rng):
    # a strided view of the right dtype is read where it lies, not compared
    fn, kwargs = bspline_z(rng)
    plain = fn(**kwargs)
    wide = np.zeros((4, 4), np.int64)
    wide[:, ::2] = kwargs["support_seg"]
    kwargs["support_seg"] = wide[:, ::2]
    assert_same_bits(fn(**kwargs), plain)


@pytest.mark.parametrize("change", [
    lambda t: t + 0j,
    lambda t: np.asarray(t, np.longdouble),
    lambda t: np.asarray(t, np.clongdouble),
    byte_swapped,
])
def test_nan_stays_nan_through_an_exact_conversion(rng, change):
    fn, kwargs = bspline_z(rng)
    kwargs["td_all"][1, 2] = np.nan
    plain = fn(**kwargs)
    kwargs["td_all"] = change(kwargs["td_all"])
    assert_same_bits(fn(**kwargs), plain)
