"""Shared fixtures: Gauss rules, segment geometry and cancel words."""

import ctypes
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))

import _accelerators  # noqa: E402


@pytest.fixture(scope="session")
def acc():
    return _accelerators


@pytest.fixture(autouse=True)
def mpmath_precision():
    """References raise mpmath's working precision as they need; each test
    leaves it as it found it, so no result depends on the order tests run in."""
    import mpmath

    dps = mpmath.mp.dps
    yield
    mpmath.mp.dps = dps


def gauss01(n):
    """Gauss-Legendre rule of n points on [0, 1] as (nodes, weights)."""
    if n == 0:
        return np.zeros(0), np.zeros(0)
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


def straight_wire(n_seg, length=1.0, start=(0.0, 0.0, 0.0), direction=(0.0, 0.0, 1.0)):
    """Uniform segments of one straight wire in endpoint form (seg_l, seg_r)."""
    d = np.asarray(direction, float)
    d = d / np.linalg.norm(d)
    s = np.linspace(0.0, length, n_seg + 1)
    pts = np.asarray(start, float)[None, :] + s[:, None] * d[None, :]
    return pts[:-1].copy(), pts[1:].copy()


def random_segments(rng, n, spread=2.0, min_len=0.05, max_len=0.3):
    """n segments with random centres, directions and lengths."""
    c = rng.uniform(-spread, spread, size=(n, 3))
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    h = rng.uniform(min_len, max_len, size=n)
    return c - 0.5 * h[:, None] * d, c + 0.5 * h[:, None] * d


class CancelWord:
    """A caller-owned 32-bit cancel word; .address is what cancel_flag takes."""

    def __init__(self, value=0):
        self._word = ctypes.c_int32(value)

    @property
    def address(self):
        return ctypes.addressof(self._word)

    def raise_(self, value=1):
        self._word.value = value

    def clear(self):
        self._word.value = 0


@pytest.fixture
def cancel_word():
    return CancelWord()


def aborts_mid_call(run, aborted_error, delays=(0.0, 0.002, 0.01)):
    """Call run(cancel_flag) once per delay while another thread raises the word
    after that delay; returns how many calls raised aborted_error. run may check
    the result of a call that finished first."""
    aborted = 0
    for delay in delays:
        word = CancelWord()
        timer = threading.Thread(target=lambda: (time.sleep(delay), word.raise_()))
        timer.start()
        try:
            run(word.address)
        except aborted_error as err:
            assert str(err) == "accelerator solve aborted"
            aborted += 1
        finally:
            timer.join()
    return aborted


@pytest.fixture(scope="session")
def somm_probe(tmp_path_factory):
    """ctypes handle to tests/cpp/somm_probe.cpp (branch cut, Bessel-Hankel
    factors, the 24-point rule and the segment integrators)."""
    from cpp_probe import build

    return build("somm_probe", tmp_path_factory.mktemp("somm_probe"))


@pytest.fixture
def few_threads():
    """Two OpenMP threads for the calling thread while a test runs many small
    calls (a region of 16 threads per call on a busy machine only waits)."""
    gomp = ctypes.CDLL("libgomp.so.1")
    before = gomp.omp_get_max_threads()
    gomp.omp_set_num_threads(2)
    yield
    gomp.omp_set_num_threads(before)
