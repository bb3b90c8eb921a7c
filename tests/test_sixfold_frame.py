"""Frame of _sixfold_kernels: docstring, flags, exactly two functions, their
argument names and docstrings, the binding layer's refusals (re-import and
sub-interpreters: test_module_frame.py, for both modules)."""

import inspect
import sys

import numpy as np
import pytest

import _sixfold_kernels as sk

IMPORT_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

BATCH_ARGS = ["k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw"]
COLUMN_ARGS = ["k_p", "k_m", "rho", "offsets", "z", "zp", "lam_mult", "p", "detour", "n_threads",
               "gx", "gw"]
BATCH_DOC = ("six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
             "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
             "triples only. Any int depth is safe: the bisection stops where an interval can no "
             "longer be split in doubles, though a huge depth with a tolerance that never accepts "
             "still runs exponentially long.")
COLUMN_DOC = (
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over "
    "columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping "
    "belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. "
    "No rtol: the fixed rule's resolution is `p` and its extents the e^{-60} dead range.")


def test_module_docstring():
    doc = sk.__doc__
    assert len(doc) == 175 and "\n" not in doc
    assert doc.startswith("brevant#680 U2 and #899 item 1")
    assert "_near_interface.six_point" in doc and "_near_interface.six_columns" in doc
    assert "numpy" in doc


def test_flags_then_exactly_two_functions():
    names = [n for n in vars(sk) if n not in IMPORT_ATTRS]
    assert names == ["near_interface_680", "near_interface_columns_899",
                     "near_interface_six_batch", "near_interface_six_columns"]
    assert sk.near_interface_680 is True and sk.near_interface_columns_899 is True
    assert not [n for n, v in vars(sk).items() if isinstance(v, type)]


@pytest.mark.parametrize("name, args, doc", [("near_interface_six_batch", BATCH_ARGS, BATCH_DOC),
                                             ("near_interface_six_columns", COLUMN_ARGS, COLUMN_DOC)])
def test_function_signature_and_docstring(name, args, doc):
    f = getattr(sk, name)
    first, _, rest = f.__doc__.partition("\n")
    assert first.startswith(name + "(")
    assert rest.strip() == doc
    assert len(doc) == {"near_interface_six_batch": 364, "near_interface_six_columns": 440}[name]
    sig = first[len(name) + 1:]
    found = [a.split(":")[0].strip() for a in sig.split(") ->")[0].split(", ") if ":" in a]
    assert found == args
    assert "NDArray[numpy.complex128]" in first


def batch_kwargs():
    gx, gw = np.polynomial.legendre.leggauss(8)
    return dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.5], z=[0.1], zp=[-0.1], rtol=1e-6, lam_mult=2.0,
                depth=8, detour=0.5, gx=gx, gw=gw)


def column_kwargs():
    gx, gw = np.polynomial.legendre.leggauss(8)
    return dict(k_p=1.0, k_m=2 - 0.5j, rho=[0.5], offsets=[0, 1], z=[0.1], zp=[-0.1], lam_mult=2.0,
                p=1, detour=0.5, n_threads=1, gx=gx, gw=gw)


@pytest.mark.parametrize("fn, make, change", [
    ("near_interface_six_batch", batch_kwargs, {"depth": 8.0}),
    ("near_interface_six_columns", column_kwargs, {"p": 1.0}),
    ("near_interface_six_columns", column_kwargs, {"n_threads": 2.0}),
    ("near_interface_six_batch", batch_kwargs, {"tol": 1e-6}),
    ("near_interface_six_columns", column_kwargs, {"rtol": 1e-6}),
])
def test_binding_layer_refuses_before_the_function(fn, make, change):
    kw = make()
    kw.update(change)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(sk, fn)(**kw)


@pytest.mark.parametrize("fn, make, missing", [("near_interface_six_batch", batch_kwargs, "gw"),
                                               ("near_interface_six_columns", column_kwargs, "p")])
def test_missing_argument(fn, make, missing):
    kw = make()
    del kw[missing]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(sk, fn)(**kw)


@pytest.mark.parametrize("fn, make, order", [("near_interface_six_batch", batch_kwargs, BATCH_ARGS),
                                             ("near_interface_six_columns", column_kwargs,
                                              COLUMN_ARGS)])
def test_positional_and_keyword_calls_agree(fn, make, order):
    kw = make()
    f = getattr(sk, fn)
    a = f(**kw)
    b = f(*[kw[n] for n in order])
    assert a.dtype == np.complex128 and a.shape == (1, 6)
    assert np.array_equal(a, b)


def test_independent_of_the_other_module():
    # loads on its own: nothing of _accelerators is imported with it
    import subprocess
    code = ("import sys; sys.path[:0] = %r; import _sixfold_kernels; "
            "print('_accelerators' in sys.modules)" % (sys.path,))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "False"
    assert inspect.ismodule(sk)


def test_entry_point_is_the_only_export_and_carries_the_version_test():
    import shutil
    import subprocess
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("needs nm")
    syms = subprocess.run([nm, "-D", "--defined-only", sk.__file__], capture_output=True,
                          text=True, check=True).stdout.split()
    assert [s for s in syms if s.startswith("PyInit")] == ["PyInit__sixfold_kernels"]
    with open(sk.__file__, "rb") as f:
        text = f.read()
    assert b"Python version mismatch: module was compiled for Python %s" in text
    assert b"3.14" in text
