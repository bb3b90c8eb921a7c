"""Hostile shapes and values for every entry of the layout table.

Each array argument of each row of test_misaligned_inputs.ENTRIES is cut,
padded, emptied, given an axis more or less, or gets an out-of-range index or
a non-finite value; the call must return or raise one of the standard
exceptions. Under the AddressSanitizer build (README, Other uses) the same
calls also prove that no check lets a kernel read or write outside an array.
"""

import numpy as np
import pytest

import _sixfold_kernels

from test_misaligned_inputs import ENTRIES, run

REFUSALS = (ValueError, RuntimeError, IndexError, TypeError, OverflowError)
BAD_INTS = [-1, 2**31, 2**62, -2**63]


def mutations(a):
    """(label, array) pairs: the hostile variants of one argument."""
    out = [("extra axis", a[None]), ("empty", a[:0]), ("row more", np.concatenate([a, a[:1]]))]
    if a.ndim >= 1 and a.shape[0] > 0:
        out.append(("row less", a[:-1]))
    if a.ndim >= 2:
        out += [("column less", a[..., :-1]), ("column more", np.concatenate([a, a[..., :1]], -1)),
                ("axis less", a[0])]
    else:
        out.append(("scalar", a[0] if a.size else np.zeros((), a.dtype)))
    flat = a.reshape(-1)
    if flat.size:
        values = BAD_INTS + [int(flat.max()) + 1] if a.dtype.kind == "i" else [np.nan, np.inf]
        for v in values:
            b = flat.copy()
            b[-1] = v
            out.append((f"[-1] = {v}", b.reshape(a.shape)))
    return out


@pytest.mark.parametrize("entry, build", ENTRIES, ids=[e for e, _ in ENTRIES])
def test_hostile_arguments_are_refused_or_computed(acc, few_threads, entry, build):
    case = build(np.random.default_rng(7))
    fn = getattr(acc, entry) if hasattr(acc, entry) else getattr(_sixfold_kernels, entry)
    for name, value in case.kwargs.items():
        if not isinstance(value, np.ndarray):
            continue
        for label, bad in mutations(value):
            kw = dict(case.kwargs)
            kw[name] = bad
            try:
                run(fn, case, kw)
            except REFUSALS:
                pass
            except Exception as e:  # pragma: no cover - reported with the call
                pytest.fail(f"{entry}({name} {label}): {type(e).__name__}: {e}")
