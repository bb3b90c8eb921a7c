"""near_interface_six_columns and its fixed per-column rule: whole-rule closed
forms through the C++ rule, agreement with the adaptive batch converging in p,
bitwise independence of the thread count and of the stage that takes a column,
the error table in order, and the refusals of input on which the rule's edge
loops would never end (run in a subprocess with a timeout)."""

import ctypes
import subprocess
import sys

import numpy as np
import pytest

import _sixfold_kernels as sk
from cpp_probe import build, ptr

GX, GW = np.polynomial.legendre.leggauss(16)
K_P, K_M = 1.5, 3.0 - 0.8j


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    lib = build("sixfold_probe", tmp_path_factory.mktemp("sixfold_rule"))
    d, i = ctypes.c_double, ctypes.c_int
    pd = ctypes.POINTER(ctypes.c_double)
    lib.probe_column_rule.restype = ctypes.c_int64
    lib.probe_column_rule.argtypes = [d, d, d, d, d, d, i, d, pd, pd, i, ctypes.c_int64, pd, pd]
    lib.probe_column_rule_nodes.restype = d
    lib.probe_column_rule_nodes.argtypes = [d, d, d, d, d, d, i, i]
    return lib


def rule(lib, rho, s_min, p, k_p=K_P, k_m=K_M, lam_mult=2.0, detour=0.5, ng=8):
    gx, gw = np.polynomial.legendre.leggauss(ng)
    args = (rho, k_p, k_m.real, k_m.imag, s_min, lam_mult, p, detour, ptr(gx), ptr(gw), ng)
    K = lib.probe_column_rule(*args, 0, None, None)
    lam, w = np.empty(K, complex), np.empty(K, complex)
    assert lib.probe_column_rule(*args, K, ptr(lam), ptr(w)) == K
    return lam, w


@pytest.mark.parametrize("rho, s", [(0.7, 0.3), (2.0, 0.05), (0.0, 0.4), (1e-3, 1.0)])
def test_whole_rule_closed_forms_converge_in_p(lib, rho, s):
    # int e^{-lam s} J0(lam rho) = 1/R and int lam e^{-lam s} J0(lam rho) = s/R^3
    R = np.hypot(rho, s)
    errs = []
    for p in (0, 1, 2, 3):
        lam, w = rule(lib, rho, s, p)
        e = np.exp(-lam * s)
        errs.append(max(abs(np.sum(w * e) * R - 1), abs(np.sum(w * lam * e) * R**3 / s - 1)))
    assert errs[-1] < 1e-11
    assert errs[0] > errs[-1]
    assert all(b <= max(a, 1e-13) for a, b in zip(errs, errs[1:])), errs


def test_node_count_doubles_with_p_and_the_estimate_bounds_it(lib):
    for rho in (0.0, 0.9, 25.0):
        sizes = [rule(lib, rho, 0.2, p)[0].size for p in (0, 1, 2)]
        assert sizes[1] == 2 * sizes[0] and sizes[2] == 2 * sizes[1]
        for p, size in enumerate(sizes):
            # an upper bound of the right order: the memory refusal rests on it
            est = lib.probe_column_rule_nodes(rho, K_P, K_M.real, K_M.imag, 0.2, 2.0, p, 8)
            assert size <= est <= 2 * size


def test_one_ray_at_rho_zero_two_rays_otherwise(lib):
    lam0, _ = rule(lib, 0.0, 0.3, 1)
    lam1, _ = rule(lib, 0.5, 0.3, 1)
    assert np.sum(lam0.imag < 0) == 0          # no down ray
    assert np.sum(lam1.imag < 0) > 0
    down = lam1[lam1.imag < 0]
    up = lam1[lam1.imag > 0][-down.size:]
    assert np.array_equal(down, np.conj(up))   # the down ray mirrors the up ray


# --- the entry against the adaptive batch ------------------------------------------

def columns(rho, offsets, z, zp, p=3, lam_mult=2.0, n_threads=0, k_p=K_P, k_m=K_M, detour=0.5,
            gx=GX, gw=GW):
    return sk.near_interface_six_columns(k_p, k_m, np.asarray(rho, float),
                                         np.asarray(offsets, np.int64), np.asarray(z, float),
                                         np.asarray(zp, float), lam_mult, p, detour, n_threads, gx,
                                         gw)


def column_case():
    rho = [0.0, 0.4, 1.3, 3.0]
    offsets = [0, 2, 5, 5, 8]
    z = [0.2, 0.05, 0.0, 0.3, 0.1, 0.4, 0.0, 0.25]
    zp = [-0.1, -0.3, -0.2, 0.0, -0.6, -0.05, -0.15, -0.5]
    return rho, offsets, z, zp


def test_agrees_with_the_adaptive_batch_converging_in_p():
    rho, offsets, z, zp = column_case()
    member_rho = np.repeat(rho, np.diff(offsets))
    ref = sk.near_interface_six_batch(K_P, K_M, member_rho, np.array(z), np.array(zp), 1e-12, 2.0,
                                      18, 0.5, GX, GW)
    errs = []
    for p in (1, 2, 3, 4):
        got = columns(rho, offsets, z, zp, p=p)
        errs.append(np.max(np.abs(got - ref)) / np.max(np.abs(ref)))
    assert errs[-1] < 1e-10, errs
    assert errs[0] > errs[-1]


def test_bitwise_identical_for_any_thread_count():
    rng = np.random.default_rng(11)
    sizes = rng.integers(0, 30, 25)
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    n = offsets[-1]
    rho = rng.uniform(0, 2, 25)
    z, zp = rng.uniform(0, 0.5, n), -rng.uniform(0.01, 0.5, n)
    outs = [columns(rho, offsets, z, zp, p=2, n_threads=t) for t in (1, 2, 16, 0, -3, 10**6)]
    for o in outs[1:]:
        assert np.array_equal(o.view(np.float64), outs[0].view(np.float64))


def test_oversized_column_split_over_members_matches_it_taken_whole():
    # one column of 300 members among small ones: with 16 threads it exceeds the
    # fair share and is split over its members; with one thread it stays whole
    rng = np.random.default_rng(5)
    sizes = [3, 300, 2, 0, 4]
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    n = offsets[-1]
    rho = [0.2, 0.9, 0.0, np.nan, 2.0]  # the empty column's rho is never looked at
    z, zp = rng.uniform(0, 0.4, n), -rng.uniform(0.0, 0.4, n)
    z[0] = 0.1
    whole = columns(rho, offsets, z, zp, n_threads=1)
    split = columns(rho, offsets, z, zp, n_threads=16)
    assert np.array_equal(whole.view(np.float64), split.view(np.float64))
    # and the split column equals the same column called alone
    alone = columns([0.9], [0, 300], z[3:303], zp[3:303], n_threads=16)
    assert np.array_equal(alone.view(np.float64), whole[3:303].view(np.float64))


def test_empty_call():
    r = columns(np.zeros(0), [0], np.zeros(0), np.zeros(0), p=20)
    assert r.shape == (0, 6) and r.dtype == np.complex128


def test_column_of_zero_height_members_at_rho_positive():
    # z = zp = 0: no far-pair cut, the rays alone make the tail converge
    got = columns([0.8], [0, 1], [0.0], [0.0], p=4)
    ref = sk.near_interface_six_batch(K_P, K_M, np.array([0.8]), np.zeros(1), np.zeros(1), 1e-12,
                                      2.0, 18, 0.5, GX, GW)
    np.testing.assert_allclose(got, ref, rtol=1e-7)


# --- errors, in the order the entry tests them ----------------------------------

NAN, INF = float("nan"), float("inf")
GOOD = dict(k_p=K_P, k_m=K_M, rho=np.array([0.5, 1.0]), offsets=np.array([0, 1, 2]),
            z=np.array([0.1, 0.2]), zp=np.array([-0.1, -0.2]), lam_mult=2.0, p=2, detour=0.5,
            n_threads=2, gx=GX, gw=GW)

ERRORS = [
    ({"offsets": np.zeros((3, 1), np.int64)}, "rho, offsets, z and zp must be 1-D"),
    ({"zp": np.zeros((2, 1)), "offsets": np.array([0, 1])}, "rho, offsets, z and zp must be 1-D"),
    ({"offsets": np.array([0, 2])}, "offsets must have len(rho) + 1 entries"),
    ({"zp": np.array([-0.1]), "offsets": np.array([0, 1, 1])}, "z and zp must have the same length"),
    ({"offsets": np.array([1, 1, 2])}, "offsets must span 0 .. len(z)"),
    ({"offsets": np.array([0, 1, 3])}, "offsets must span 0 .. len(z)"),
    ({"offsets": np.array([0, 3, 2])}, "offsets must be non-decreasing"),
    ({"offsets": np.array([0, -1, 2]), "gx": np.zeros(0)}, "offsets must be non-decreasing"),
    ({"gx": np.zeros(0), "gw": np.zeros(0)}, "bad Gauss rule"),
    ({"gw": GW[:3]}, "bad Gauss rule"),
    ({"p": -1, "z": np.array([-1.0, 0.2])}, "column p out of range"),
    ({"p": 21}, "column p out of range"),
    ({"z": np.array([0.1, NAN])}, "need z >= 0 >= zp"),
    ({"zp": np.array([1e-9, -0.2])}, "need z >= 0 >= zp"),
    ({"rho": np.array([0.5, -0.1])}, "need R > 0"),
    ({"rho": np.array([0.0, 1.0]), "z": np.array([0.0, 0.2]), "zp": np.array([0.0, -0.2])},
     "need R > 0"),
    ({"k_m": complex(NAN, 0)}, "k_p and k_m must be finite"),
    ({"k_p": -INF}, "k_p and k_m must be finite"),
    ({"lam_mult": NAN}, "lam_mult must be finite"),
    ({"lam_mult": INF}, "lam_mult must be finite"),
    ({"lam_mult": 0.0}, "need lam_mult * max(|k_m|, k_p) > 0"),
    ({"lam_mult": -1.0}, "need lam_mult * max(|k_m|, k_p) > 0"),
    ({"k_p": 0.0, "k_m": 0j}, "need lam_mult * max(|k_m|, k_p) > 0"),
    ({"rho": np.array([INF, 0.5])}, "rho must be finite"),
    ({"rho": np.array([0.5, NAN])}, "rho must be finite"),
]


@pytest.mark.parametrize("change, message", ERRORS,
                         ids=[f"{i}-{m[:24]}" for i, (_, m) in enumerate(ERRORS)])
def test_errors(change, message):
    kw = dict(GOOD)
    kw.update(change)
    with pytest.raises(ValueError) as info:
        sk.near_interface_six_columns(**kw)
    assert str(info.value) == message


@pytest.mark.parametrize("k_p, k_m, lam_mult, point", [
    (2.0, 1.5 - 1.5j, 0.9, "k_p = 2"),
    (1.0, 3.0 - 0.2j, 0.9, "k_m = (3-0.2j)"),
])
def test_tail_left_of_a_branch_point_is_refused(k_p, k_m, lam_mult, point):
    kw = dict(GOOD, k_p=k_p, k_m=k_m, lam_mult=lam_mult)
    with pytest.raises(ValueError) as info:
        sk.near_interface_six_columns(**kw)
    assert "lam_mult = 0.9" in str(info.value) and f"branch point {point}" in str(info.value)


@pytest.mark.parametrize("k_p, k_m", [(2.0, 1.5 + 0j), (1.0, 3.0 + 0j), (1.0, 3.0 - 0.2j)])
def test_accepted_with_the_start_at_the_limit(k_p, k_m):
    # lam_mult = 1 puts lam_top on the larger of k_p and |k_m|: at or right of
    # every branch point the down ray can pass, so nothing crosses a cut
    rho, offsets, z, zp = column_case()
    got = columns(rho, offsets, z, zp, p=4, lam_mult=1.0, k_p=k_p, k_m=k_m)
    assert np.all(np.isfinite(got))


@pytest.mark.parametrize("lam_mult", [1.0, 1.05])
def test_mid_section_run_backwards_is_accepted(lam_mult):
    rho, offsets, z, zp = column_case()
    k_m = 1.5 - 1.5j
    got = columns(rho, offsets, z, zp, p=4, lam_mult=lam_mult, k_p=2.0, k_m=k_m)
    ref = columns(rho, offsets, z, zp, p=4, lam_mult=2.5, k_p=2.0, k_m=k_m)
    np.testing.assert_allclose(got, ref, rtol=1e-8, atol=1e-9 * np.abs(ref).max())


def test_rules_that_cannot_be_allocated_are_refused():
    # p = 20 at rho = 1e4: some 1e11 nodes, terabytes on any machine
    kw = dict(GOOD, p=20, rho=np.array([0.5, 1e4]))
    with pytest.raises(MemoryError, match="column rules need about .* GB at once for p = 20"):
        sk.near_interface_six_columns(**kw)


# Without the refusals each of these spins in the rule's edge loops, appending
# until memory runs out: run them where a hang fails instead of stalling.
HANGS = [
    ("k_p=0.0, k_m=0j", "need lam_mult * max(|k_m|, k_p) > 0"),
    ("lam_mult=-1.0", "need lam_mult * max(|k_m|, k_p) > 0"),
    ("lam_mult=float('nan')", "lam_mult must be finite"),
    ("lam_mult=float('inf')", "lam_mult must be finite"),
    ("k_p=float('nan')", "k_p and k_m must be finite"),
    ("k_m=complex(float('inf'), -1)", "k_p and k_m must be finite"),
    ("rho=np.array([float('inf'), 0.5])", "rho must be finite"),
    ("rho=np.array([1e300, 0.5])", "column rules need about"),
]


@pytest.mark.parametrize("change, message", HANGS, ids=[c for c, _ in HANGS])
def test_refusals_end_in_bounded_time(change, message):
    code = (
        "import sys; sys.path[:0] = %r\n"
        "import numpy as np, _sixfold_kernels as sk\n"
        "gx, gw = np.polynomial.legendre.leggauss(16)\n"
        "kw = dict(k_p=1.5, k_m=3 - 0.8j, rho=np.array([0.5, 1.0]), offsets=np.array([0, 1, 2]),\n"
        "          z=np.array([0.1, 0.2]), zp=np.array([-0.1, -0.2]), lam_mult=2.0, p=2,\n"
        "          detour=0.5, n_threads=2, gx=gx, gw=gw)\n"
        "kw.update(dict(%s))\n"
        "try:\n"
        "    sk.near_interface_six_columns(**kw)\n"
        "except (ValueError, MemoryError) as e:\n"
        "    print(type(e).__name__, e)\n" % (sys.path, change))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert message in run.stdout


def test_allocation_failure_in_a_stage_is_raised_after_it(tmp_path):
    """A failed rule allocation inside the column stage, or on the calling thread
    for an oversized column, reaches the caller as std::bad_alloc (MemoryError)."""
    from cpp_probe import run_program

    run = run_program("sixfold_alloc_failure", tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "bad_alloc after the stage"


def test_far_pair_cut_left_of_k_m_is_refused():
    # the column's shallowest member sets the cut: lam_top = max(60/s_min, 3.3 k_p) = 3.3,
    # left of Re k_m - |Im k_m| = 4.4 (such a row came back some 1e27 times too large)
    kw = dict(GOOD, k_p=1.0, k_m=4.5 - 0.1j, rho=np.array([0.5]), offsets=np.array([0, 2]),
              z=np.array([0.0, 0.1]), zp=np.array([-30.0, -40.0]))
    with pytest.raises(ValueError) as info:
        sk.near_interface_six_columns(**kw)
    assert "far-pair cut at z - zp = 30" in str(info.value) and "k_m = (4.5-0.1j)" in str(info.value)
