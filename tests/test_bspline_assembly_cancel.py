"""Cancellation of the B-spline assembly entries through the caller's cancel word."""

import threading
import time

import numpy as np
import pytest

import _accelerators
from conftest import CancelWord
from reference.assembly import bases_in
from test_bspline_assembly import random_basis, random_J, unit_tangents

DENSE = ["assemble_Z_bspline", "assemble_Z_bspline_cplx_eps", "assemble_Z_bspline_weighted",
         "assemble_Z_bspline_weighted_cplx_eps"]
WINDOWED = ["assemble_Z_bspline_windowed", "assemble_Z_bspline_windowed_cplx_eps",
            "assemble_Z_bspline_weighted_windowed",
            "assemble_Z_bspline_weighted_windowed_cplx_eps"]


class Case:
    """One cancellable call: run(cancel_flag) returns the result; Z is the in-place target."""

    def __init__(self, entry, n_seg=12, n_basis=10, D=2, empty=False, seed=3):
        rng = np.random.default_rng(seed)
        self.entry = entry
        fn = getattr(_accelerators, entry)
        eps = 2.0 - 0.5j if entry.endswith("_cplx_eps") else 2.0
        weighted = "weighted" in entry
        supp, polys = random_basis(rng, n_seg, D, n_basis)
        if entry in DENSE:
            if empty:
                supp, polys = supp[:0], polys[:0]
            J = random_J(rng, D, n_seg, n_seg)
            tables = ([rng.normal(size=(n_seg, n_seg)) + 0j] * 2 if weighted
                      else [rng.normal(size=(n_seg, n_seg))])
            self.Z = None
            self.run = lambda flag: fn(J, supp, polys, *tables, 1.0, eps, 1.0, D,
                                       cancel_flag=flag)
            return
        i0, i1, j0, j1 = 0, n_seg, 1, n_seg - 1
        J = random_J(rng, D, i1 - i0, j1 - j0)
        tables = ([rng.normal(size=(i1 - i0, j1 - j0)) + 0j] * 2 if weighted
                  else [unit_tangents(rng, n_seg)])
        m_idx = bases_in(supp, i0, i1)
        n_idx = bases_in(supp, j0, j1)
        if empty:
            m_idx = m_idx[:0]
        self.Z = rng.normal(size=(n_basis, n_basis)) + 1j * rng.normal(size=(n_basis, n_basis))
        self.selected = np.zeros((n_basis, n_basis), bool)
        self.selected[np.ix_(m_idx, n_idx)] = True
        extra = [0.5 + 0.25j] if weighted else []
        self.run = lambda flag: fn(J, supp, polys, *tables, m_idx, n_idx, i0, i1, j0, j1, 1.0,
                                   eps, 1.0, *extra, self.Z, cancel_flag=flag)


@pytest.mark.parametrize("entry", DENSE + WINDOWED)
def test_cancel_protocol(entry):
    # word raised before the call: every item skipped, nothing written
    case = Case(entry)
    before = None if case.Z is None else case.Z.copy()
    word = CancelWord()
    for value in (1, -1):
        word.raise_(value)
        with pytest.raises(_accelerators.AcceleratorAborted) as info:
            case.run(word.address)
        assert str(info.value) == "accelerator solve aborted"
        if before is not None:
            np.testing.assert_array_equal(case.Z, before)
    # a call without items returns normally even with the word raised
    empty = Case(entry, empty=True)
    z_empty = None if empty.Z is None else empty.Z.copy()
    out = empty.run(word.address)
    if z_empty is None:
        assert out.shape == (0, 0)
    else:
        assert out is None
        np.testing.assert_array_equal(empty.Z, z_empty)
    # the word lowered: the same call completes; flag 0 never reads a word
    word.clear()
    assert (case.run(word.address) is None) == (case.Z is not None)
    case.run(0)
    # the binding layer refuses a negative or non-integer flag
    for bad in (-1, 1.5):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            case.run(bad)


@pytest.mark.parametrize("entry", WINDOWED)
def test_cancel_from_another_thread_keeps_whole_contributions(entry):
    # large enough that a word raised from a Python thread lands mid-call
    case = Case(entry, n_seg=420, n_basis=800, seed=5)
    old = case.Z.copy()
    case.Z[...] = 0.0
    case.run(0)
    contribution = case.Z.copy()
    aborted = 0
    for delay in (0.0, 0.001, 0.003, 0.01):
        case.Z[...] = old
        word = CancelWord()
        timer = threading.Thread(target=lambda: (time.sleep(delay), word.raise_()))
        timer.start()
        try:
            case.run(word.address)
        except _accelerators.AcceleratorAborted:
            aborted += 1
        finally:
            timer.join()
        sel = case.selected
        whole = case.Z[sel] == old[sel] + contribution[sel]
        none = case.Z[sel] == old[sel]
        assert np.all(whole | none)
        np.testing.assert_array_equal(case.Z[~sel], old[~sel])
    assert aborted >= 1
