"""Hostile fold destinations of the sinusoidal far fills.

The far fills add into the caller's three `out` arrays through typed pointers
from several threads at once: a misaligned destination, two destinations that
overlap, or a destination that is also read as an input are refused before
any cell changes. One array given for several destinations stays allowed (a
band is folded by one thread, term after term, so it receives their sum).
"""

import numpy as np
import pytest

ENTRIES = ["sinusoidal_galerkin_far_fill", "sinusoidal_galerkin_far_fill_ek"]
WHICH = ["const", "sin", "cos"]


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def far_args(entry, rng, M=5, nq=4, N=9):
    """A valid call: bands of 3, 0, 2, 3, 1 rows."""
    starts = np.array([0, 3, 3, 5, 8, 9], np.int64)
    nnz = int(starts[-1])
    x, w = np.polynomial.legendre.leggauss(6)
    kw = dict(obs_centers=rng.uniform(-1.5, 1.5, (M * nq, 3)),
              obs_tangents=unit(rng.normal(size=(M * nq, 3))), obs_radius=np.full(M * nq, 1e-3),
              src_centers=rng.uniform(-1.5, 1.5, (N, 3)), src_tangents=unit(rng.normal(size=(N, 3))),
              src_hh=rng.uniform(0.05, 0.2, N), k=2.5, eta=376.73, gl_t=x, gl_w=w,
              w_entry=rng.normal(size=(nnz, nq)) + 1j * rng.normal(size=(nnz, nq)), starts=starts)
    if entry.endswith("_ek"):
        ex, ew = np.polynomial.legendre.leggauss(10)
        kw.update(src_a=np.full(N, 0.01), group_obs=np.array([0, 1, -1, 0, 1]),
                  group_src=rng.integers(-1, 2, N), ek_gx=ex, ek_gw=ew)
    return kw


def destinations(rng, nnz, N):
    return [rng.normal(size=(nnz, N)) + 1j * rng.normal(size=(nnz, N)) for _ in range(3)]


def misaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)[1:]
    raw[:] = a.reshape(-1).view(np.uint8)
    out = raw.view(a.dtype).reshape(a.shape)
    assert not out.flags.aligned and out.flags.c_contiguous and out.flags.writeable
    return out


@pytest.fixture
def rng():
    return np.random.default_rng(11)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("X", range(3))
def test_misaligned_destination_is_refused(acc, rng, entry, X):
    kw = far_args(entry, rng)
    out = destinations(rng, 9, 9)
    out[X] = misaligned(out[X])
    before = [o.copy() for o in out]
    with pytest.raises(RuntimeError) as info:
        getattr(acc, entry)(**kw, out=out, scale=0.5 - 0.25j)
    assert str(info.value) == f"out[{WHICH[X]}] must be aligned"
    for o, b in zip(out, before):
        np.testing.assert_array_equal(o, b)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("X, Y", [(0, 1), (0, 2), (1, 2)])
def test_overlapping_destinations_are_refused(acc, rng, entry, X, Y):
    # destinations X and Y share their last and first rows: two threads would
    # add into one cell
    kw = far_args(entry, rng)
    buf = rng.normal(size=17 * 9) + 1j * rng.normal(size=17 * 9)
    out = destinations(rng, 9, 9)
    out[X] = buf[:81].reshape(9, 9)
    out[Y] = buf[72:153].reshape(9, 9)
    before = buf.copy()
    with pytest.raises(ValueError) as info:
        getattr(acc, entry)(**kw, out=out)
    assert str(info.value) == f"out[{WHICH[Y]}] shares memory with out[{WHICH[X]}]"
    np.testing.assert_array_equal(buf, before)


def sharing_cases(entry):
    names = ["obs_centers", "obs_radius", "src_hh", "gl_w", "w_entry", "starts"]
    if entry.endswith("_ek"):
        names += ["src_a", "group_obs", "ek_gx"]
    return names


@pytest.mark.parametrize("entry, name", [(e, n) for e in ENTRIES for n in sharing_cases(e)])
def test_destination_shared_with_an_input_is_refused(acc, rng, entry, name):
    kw = far_args(entry, rng)
    out = destinations(rng, 9, 9)
    # the input becomes a view of the last bytes of out[cos], in its own dtype and shape
    a = np.asarray(kw[name])
    cells = out[2].reshape(-1).view(np.uint8)[-a.nbytes:].view(a.dtype).reshape(a.shape)
    cells[...] = a
    kw[name] = cells
    before = [o.copy() for o in out]
    with pytest.raises(ValueError) as info:
        getattr(acc, entry)(**kw, out=out)
    assert str(info.value) == f"out[cos] shares memory with {name}"
    for o, b in zip(out, before):
        np.testing.assert_array_equal(o, b)


@pytest.mark.parametrize("entry", ENTRIES)
def test_adjacent_memory_is_not_shared(acc, rng, entry):
    # w_entry right behind out[const] in one buffer: touching, not shared
    kw = far_args(entry, rng)
    buf = np.zeros(81 + kw["w_entry"].size, complex)
    buf[81:] = kw["w_entry"].reshape(-1)
    kw["w_entry"] = buf[81:].reshape(kw["w_entry"].shape)
    fresh = getattr(acc, entry)(**kw)
    out = [buf[:81].reshape(9, 9), np.zeros((9, 9), complex), np.zeros((9, 9), complex)]
    got = getattr(acc, entry)(**kw, out=out)
    assert all(g is o for g, o in zip(got, out))
    for g, f in zip(got, fresh):
        np.testing.assert_array_equal(g, f)


@pytest.mark.parametrize("entry", ENTRIES)
def test_one_array_for_all_three_receives_their_sum(acc, rng, entry):
    kw = far_args(entry, rng)
    c, s, k = getattr(acc, entry)(**kw)
    acc_arr = np.zeros((9, 9), complex)
    got = getattr(acc, entry)(**kw, out=[acc_arr] * 3)
    assert all(g is acc_arr for g in got)
    # added in the order const, sin, cos, each onto what is there
    np.testing.assert_array_equal(acc_arr, (c + s) + k)


# --- rules whose per-thread scratch would not fit ---------------------------------
#
# A thread holds about 4 N Q doubles (field tensors) or 5 N Q (far fills) for N
# sources and a rule of Q nodes. A call whose scratch exceeds half of the
# machine's memory is refused with MemoryError before any work; it runs in a
# child with one thread and, outside the sanitizer build, a cap on its address
# space, so that a missing refusal fails the test instead of the machine.

HUGE_RULE_SCRIPT = r"""
import os, resource, sys
import numpy as np
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
import _accelerators as acc
entry, N, Q = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(1)
t = np.tile([[0.0, 0.0, 1.0]], (N, 1))
src = dict(src_centers=rng.uniform(-1, 1, (N, 3)), src_tangents=t)
rule = dict(gl_t=np.linspace(-0.9, 0.9, Q), gl_w=np.full(Q, 2.0 / Q))
if entry.startswith("sinusoidal_field_tensor"):
    M = 2
    kw = dict(obs_centers=rng.uniform(-1, 1, (M, 3)), obs_tangents=t[:M], **src,
              seg_h=np.full(N, 0.1), a=1e-3, k=2.0, eta=376.73, **rule)
    if "_ek" in entry:
        kw.update(src_a=np.full(N, 1e-3), ind1=np.zeros(N, np.int8), ind2=np.zeros(N, np.int8))
    if "_refl" in entry:
        kw.update({n: np.full((M, N), 0.5) for n in ("cos_th", "px", "py", "tm_p", "tn_p")})
        kw["eps_t"] = 4.0 - 1.0j
else:
    kw = dict(obs_centers=rng.uniform(-1, 1, (2, 3)), obs_tangents=t[:2], obs_radius=np.full(2, 1e-3),
              **src, src_hh=np.full(N, 0.05), k=2.0, eta=376.73, **rule,
              w_entry=np.ones((1, 1), complex), starts=np.array([0, 1, 1]))
    if entry.endswith("_ek"):
        kw.update(src_a=np.full(N, 1e-3), group_obs=np.zeros(2, np.int64),
                  group_src=np.zeros(N, np.int64), ek_gx=rule["gl_t"][:8], ek_gw=rule["gl_w"][:8])
try:
    getattr(acc, entry)(**kw)
    print("returned")
except MemoryError as e:
    print("MemoryError:", e)
"""

HUGE_RULE_ENTRIES = [
    ("sinusoidal_field_tensor", 4), ("sinusoidal_field_tensor_refl", 4),
    ("sinusoidal_field_tensor_ek", 4), ("sinusoidal_field_tensor_ek_refl", 4),
    ("sinusoidal_galerkin_far_fill", 5), ("sinusoidal_galerkin_far_fill_ek", 5),
]


@pytest.mark.parametrize("entry, per_node", HUGE_RULE_ENTRIES)
def test_rule_whose_scratch_exceeds_half_the_memory_is_refused(entry, per_node):
    import os
    import re
    import subprocess
    import sys

    mem = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    N = 1000
    Q = int(0.5 * mem / (8 * per_node * N)) + 1
    run = subprocess.run([sys.executable, "-c", HUGE_RULE_SCRIPT, entry, str(N), str(Q)],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert run.returncode == 0, run.stderr
    what = "row scratch" if entry.startswith("sinusoidal_field_tensor") else "scratch"
    assert re.fullmatch(
        rf"MemoryError: {entry}: the {what} of {N} sources and {Q} rule nodes per thread needs "
        r"about \d+ GB at once, more than can be allocated: use fewer nodes or fewer sources "
        r"per call", run.stdout.strip()), run.stdout
