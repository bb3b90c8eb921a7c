"""Module frame: import, namespace, exception class, limits, re-import."""

import importlib
import sys

import pytest

import _accelerators

IMPORT_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_runs_on_python_314():
    assert sys.version_info[:2] == (3, 14)


def test_module_has_no_docstring():
    assert _accelerators.__doc__ is None


def test_abort_exception_leads_the_namespace():
    names = [n for n in vars(_accelerators) if n not in IMPORT_ATTRS]
    assert names[0] == "AcceleratorAborted"
    assert names[1:3] == ["BSPLINE_MAX_N_QP", "BSPLINE_SAME_EDGE_MAX_N_QP"]


def test_abort_exception_class():
    cls = _accelerators.AcceleratorAborted
    assert isinstance(cls, type)
    assert issubclass(cls, Exception)
    assert cls.__name__ == "AcceleratorAborted"
    assert cls.__module__ == "_accelerators"


@pytest.mark.parametrize(
    "name, value",
    [("BSPLINE_MAX_N_QP", 18446744073709551615), ("BSPLINE_SAME_EDGE_MAX_N_QP", 8)],
)
def test_limits_are_ints(name, value):
    v = getattr(_accelerators, name)
    assert type(v) is int
    assert v == value


def test_tile_size_is_not_published():
    assert not hasattr(_accelerators, "BSPLINE_QR_TILE")


def test_only_class_is_the_abort_exception():
    classes = [n for n, v in vars(_accelerators).items() if isinstance(v, type)]
    assert classes == ["AcceleratorAborted"]


# both modules keep one cached instance and refuse sub-interpreters
MODULES = [("_accelerators", "AcceleratorAborted"), ("_sixfold_kernels", "near_interface_six_batch")]


@pytest.mark.parametrize("name, attribute", MODULES)
def test_reimport_returns_the_same_module(name, attribute):
    first = importlib.import_module(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
        assert again is first
        assert getattr(again, attribute) is getattr(first, attribute)
    finally:
        sys.modules[name] = first


@pytest.mark.parametrize("name", [name for name, _ in MODULES])
def test_subinterpreter_refuses_the_module(name):
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        path = list(sys.path)
        with pytest.raises(interpreters.ExecutionFailed) as info:
            interp.exec(f"import sys; sys.path[:] = {path!r}; import {name}")
        assert "ImportError" in str(info.value)
    finally:
        interp.close()
