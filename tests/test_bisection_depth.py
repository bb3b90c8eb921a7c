"""The caller's bisection depth of the contour engine's entries: results over a
grid of depths and tolerances stay bit for bit those of the committed fixture
(tests/fixtures/make_bisection_depth.py), and a depth of 2^31 - 1 with a
tolerance that never accepts runs without overflowing the stack, in the main
thread, OpenMP workers and Python threads."""

import json
import os
import selectors
import subprocess
import sys
import time
from pathlib import Path

import pytest

from fixtures.make_bisection_depth import call, decode_rules

FIXTURE = Path(__file__).parent / "fixtures" / "bisection_depth.json"
ENTRIES = ["contour_engine_sommerfeld_identity", "contour_engine_synth6",
           "below_six_integrals_batch", "transmitted_six_integrals_batch",
           "near_interface_six_batch"]


@pytest.fixture(scope="module")
def fixture():
    return json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("entry", ENTRIES)
def test_results_bit_identical_to_fixture(fixture, entry):
    rules = decode_rules(fixture["rules"])
    cases = [c for c in fixture["cases"] if c["entry"] == entry]
    assert cases
    differ = []
    for c in cases:
        got = call(c["entry"], c["module"], c["args"], rules)
        if got != c["result"]:
            a = c["args"]
            differ.append((a["depth"], a.get("rtol", a.get("rtol_fine"))))
    assert not differ, f"{len(differ)} of {len(cases)} cases differ (depth, rtol): {differ[:10]}"


# ---------------------------------------------------------------------------
# Any int depth is safe: a tolerance that never accepts refines for as long as
# the caller lets it, without overflowing the stack
# ---------------------------------------------------------------------------

PRELUDE = """
import threading
import numpy as np
import _accelerators as acc
import _sixfold_kernels as sk
D = 2**31 - 1
NAN = float("nan")
GX, GW = np.polynomial.legendre.leggauss(8)
ONE = np.array([0.5])
TWO = np.array([0.5, 0.5])


def fill(kind, rtol=1e-8, depth=8, rtol_c=1e-6, depth_c=6, selfconv=False):
    if kind == "below":
        return acc.below_six_integrals_batch(1.0, 2 - 0.5j, TWO, TWO, rtol, depth, 0.5, GX, GW,
                                             selfconv, rtol_c, depth_c, 0.5, GX, GW, 40)
    return acc.transmitted_six_integrals_batch(1.0, 2 - 0.5j, TWO, 0.6 * TWO, -TWO, False, rtol,
                                               depth, 0.5, GX, GW, selfconv, rtol_c, depth_c,
                                               0.5, GX, GW, 40)


def near(rtol):
    return sk.near_interface_six_batch(1.5, 3 - 0.8j, ONE, 0.1 * ONE, -0.4 * ONE, rtol, 2.0, D,
                                       0.5, GX, GW)


def identity(rtol, k=(1.0, 2 - 0.5j)):
    return acc.contour_engine_sommerfeld_identity(0.5, 0.3, *k, True, rtol, D, 0.5, GX, GW, 40)


def synth6(rtol, k=(1.0, 2 - 0.5j)):
    return acc.contour_engine_synth6(0.5, 0.3, *k, rtol, D, 0.5, GX, GW, 40)


# infinite wavenumbers make the head one interval [0, inf]: the widest bound
INF_K = (np.inf, complex(np.inf, 0.0))


def in_thread(fn, stack=0):
    if stack:
        threading.stack_size(stack)
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    return t
"""

# Each call refines forever (2^depth panels per interval); what counts is that
# it is still refining, or done, a few seconds after it started. The fills run
# two nodes on two threads, so an OpenMP worker descends as well as the main
# thread.
HUGE_DEPTH_CALLS = {
    "identity rtol -1": "identity(-1.0)",
    "identity rtol NaN": "identity(NAN)",
    "synth6 rtol -1": "synth6(-1.0)",
    "synth6 rtol NaN": "synth6(NAN)",
    "below rtol_fine -1": "fill('below', rtol=-1.0, depth=D)",
    "below rtol_fine NaN": "fill('below', rtol=NAN, depth=D)",
    "below coarse depth": "fill('below', rtol_c=-1.0, depth_c=D, selfconv=True)",
    "transmitted rtol_fine -1": "fill('transmitted', rtol=-1.0, depth=D)",
    "transmitted rtol_fine NaN": "fill('transmitted', rtol=NAN, depth=D)",
    "transmitted coarse depth": "fill('transmitted', rtol_c=NAN, depth_c=D, selfconv=True)",
    "near_interface rtol -1": "near(-1.0)",
    "near_interface rtol NaN": "near(NAN)",
    # from Python threads: on their default stack, and the deepest bisection
    # there is (the head one infinite interval) on a stack of 1.5 MiB
    "thread: synth6": "in_thread(lambda: synth6(-1.0)).join()",
    "thread: below": "in_thread(lambda: fill('below', rtol=NAN, depth=D)).join()",
    "thread 1.5 MiB: identity, infinite head":
        "in_thread(lambda: identity(-1.0, INF_K), 3 << 19).join()",
    "thread 1.5 MiB: synth6, infinite head": "in_thread(lambda: synth6(NAN, INF_K), 3 << 19).join()",
}


def still_running_after(calls, seconds=2.5, start_timeout=120.0):
    """Starts one interpreter per call at once; each says "go" right before its
    call. Returns {name: failure} for those that died within `seconds` of their
    go (or before it), killing every process at the end."""
    env = dict(os.environ, OMP_NUM_THREADS="2")
    procs = {}
    for name, call in calls.items():
        code = PRELUDE + f"\nprint('go', flush=True)\n{call}\n"
        procs[name] = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=env)
    failures = {}
    try:
        went = {}
        sel = selectors.DefaultSelector()
        for name, p in procs.items():
            sel.register(p.stdout, selectors.EVENT_READ, name)
        deadline = time.monotonic() + start_timeout
        while sel.get_map() and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
                name = key.data
                sel.unregister(key.fileobj)
                # the go line, or end of file if the process died first
                line = procs[name].stdout.readline()
                if line.strip() == b"go":
                    went[name] = time.monotonic()
                else:
                    rc = procs[name].poll() if line else procs[name].wait()
                    failures[name] = f"never started (return code {rc})"
        for key in list(sel.get_map().values()):
            failures[key.data] = f"not started after {start_timeout} s"
        sel.close()
        if went:
            time.sleep(max(0.0, max(went.values()) + seconds - time.monotonic()))
        for name in went:
            rc = procs[name].poll()
            if rc not in (None, 0):
                failures[name] = f"return code {rc}"
    finally:
        for name, p in procs.items():
            if p.poll() is None:
                p.kill()
            _, err = p.communicate()
            if name in failures:
                failures[name] += ": " + err.decode(errors="replace")[-600:]
    return failures


def test_huge_depth_with_a_tolerance_that_never_accepts_does_not_crash():
    failures = still_running_after(HUGE_DEPTH_CALLS)
    assert not failures, failures
