"""Hostile rule orders of the razor moment fills.

Every thread zero-fills 3 * 128 doubles of tile scratch per rule node, so a
rule of millions of nodes would take tens of GB and end in the out-of-memory
killer. A rule whose scratch exceeds half of the machine's memory is refused
with MemoryError before any work; the call runs in a child with one thread
and, outside the sanitizer build, a cap on its address space, so that a
missing refusal fails the test instead of the machine.
"""

import math
import os
import subprocess
import sys

import pytest

SCRIPT = r"""
import os, resource, sys
import numpy as np
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
import _accelerators as acc
entry, n = sys.argv[1], int(sys.argv[2])
t = np.array([[0.0, 0.0, 1.0]] * 3)
k = 2.0 if entry == "razor_seg_moments" else 2.0 - 0.5j
empty = np.zeros(0, np.int64)
try:
    getattr(acc, entry)(np.zeros((2, 3)) + 1.0, np.zeros((3, 3)), t, np.full(3, 0.1),
                        np.full(3, 1e-3), np.linspace(-0.9, 0.9, n), np.full(n, 2.0 / n), k,
                        True, empty, empty, np.zeros(0))
    print("returned")
except MemoryError as e:
    print("MemoryError:", e)
"""


@pytest.mark.parametrize("entry", ["razor_seg_moments", "razor_seg_moments_cplx"])
def test_rule_beyond_half_the_memory_is_refused(entry):
    mem = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    n = int(0.5 * mem / (3 * 128 * 8)) + 1
    run = subprocess.run([sys.executable, "-c", SCRIPT, entry, str(n)], capture_output=True,
                         text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert run.returncode == 0, run.stderr
    # the rule's three tables and the tile's eleven per-segment fields
    gb = math.ceil(float((3 * n + 11) * 128 * 8) / 1e9)
    assert run.stdout.strip() == (
        f"MemoryError: {entry}: the tile scratch of {n} rule nodes needs about {gb} GB at once, "
        "more than can be allocated: use fewer nodes")
