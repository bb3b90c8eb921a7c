"""Build and load tests/cpp probes: small shared libraries that expose the
inline C++ functions the module does not (special functions, quadrature
pieces) through ctypes, compiled with the module's floating-point flags."""

import ctypes
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
UNITS = ("common", "bspline", "sinusoidal", "somm", "bv568", "razor", "sixfold")
# the module's own code-generation flags: results must round as they do there
FLAGS = ["-std=c++20", "-O3", "-mavx2", "-mfma", "-ffp-contract=off", "-fno-math-errno",
         "-fopenmp", "-shared", "-fPIC"]


def run_program(name, out_dir, threads=4):
    """Compile tests/cpp/<name>.cpp as a program with the module's flags and run
    it with `threads` OpenMP threads; returns the finished process."""
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("needs g++")
    exe = Path(out_dir) / name
    includes = [f"-I{ROOT / 'src' / u}" for u in UNITS]
    flags = [f for f in FLAGS if f not in ("-shared", "-fPIC")]
    subprocess.run([cxx, *flags, *includes, str(ROOT / "tests" / "cpp" / f"{name}.cpp"),
                    "-o", str(exe), "-lmvec", "-lm"], check=True)
    return subprocess.run([str(exe)], capture_output=True, text=True,
                          env={"OMP_NUM_THREADS": str(threads)}, timeout=60)


def build(name, out_dir):
    """Compile tests/cpp/<name>.cpp into out_dir and return the ctypes handle."""
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("needs g++")
    lib = Path(out_dir) / f"lib{name}.so"
    includes = [f"-I{ROOT / 'src' / u}" for u in UNITS]
    subprocess.run([cxx, *FLAGS, *includes, str(ROOT / "tests" / "cpp" / f"{name}.cpp"),
                    "-o", str(lib), "-lm"], check=True)
    return ctypes.CDLL(str(lib))


def ptr(a):
    """double* of a contiguous float64 or complex128 array."""
    assert a.flags.c_contiguous and a.dtype in (np.float64, np.complex128)
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
