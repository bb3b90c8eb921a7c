"""Whole impedance fill of a wire antenna: moments plus Galerkin assembly.

    scripts/devenv python3 bench/bench_fill.py [--degree 2] [--sizes 1000 5000]

Structure: a V antenna of two straight 5-wavelength arms at 120 degrees, wire
radius 1e-4 wavelength, uniform segments, B-spline basis of the given degree.
Its fill uses every moment family of the B-spline path: off-edge moments for
the pairs across the two arms, closed-form static moments plus the smooth
remainder within each arm, then the Galerkin assembly. The compiled fill runs
two ways: into one moment tensor J followed by the dense assembly (at 1 and 16
threads, the whole scan at the smaller size), and window by window, each
block's moments going straight into Z through the window accumulator with no J
(at 1 and 16 threads). The plain-numpy fill runs at the smaller size only; the
bare quadrature loop over the fill's kernel evaluations shows the machine's
limit. Prints a table for the README.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import harness  # noqa: E402
import wire_mom as wm  # noqa: E402

ARM = 5.0  # wavelengths
ANGLE = 120.0
RADIUS = 1e-4
STEPS = ("offedge", "tables", "remainder", "static", "copy", "assembly")


def problem(n_unknowns, degree):
    n_arm = (n_unknowns - degree + 2) // 2
    return wm.Problem(wm.bent_dipole(ARM, RADIUS, n_arm, ANGLE), 1.0, degree)


def timed_fill(pb, backend, repeat):
    """Best total of `repeat` fills, with the step breakdown of that fill."""
    best, best_steps = float("inf"), None
    for _ in range(repeat):
        steps = {}
        t0 = time.perf_counter()
        Z = pb.fill_windowed(steps) if backend == "windowed" else pb.fill(backend, steps)
        total = time.perf_counter() - t0
        del Z
        if total < best:
            best, best_steps = total, steps
    return best, best_steps


def kernel_evaluations(pb):
    """Kernel evaluations of one fill: (segment pairs, sub-pairs per pair) per moment family."""
    n_arm = pb.wire.edge_slices[0].stop
    off = 2 * n_arm * n_arm
    same = 2 * n_arm * n_arm
    return off * pb.n_qp_off**2 + same * pb.n_qp_same**2


def row(label, threads, total, steps):
    parts = " | ".join(f"{steps.get(s, 0.0):.3f}" for s in STEPS)
    return f"| {label} | {threads} | {total:.3f} | {parts} |"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--degree", type=int, default=2)
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 5000])
    args = ap.parse_args()

    harness.environment_note()
    print(f"load average: {os.getloadavg()}")
    missing = wm.missing_entries("static", "remainder", "offedge", "assembly")
    if missing:
        print("compiled fill not available, missing:", ", ".join(missing))

    lib = harness.limits()
    rows = []
    header = ("| fill | threads | total s | " + " | ".join(f"{s} s" for s in STEPS) + " |\n"
              + "|---" * (3 + len(STEPS)) + "|")
    small = min(args.sizes)
    for n in args.sizes:
        pb = problem(n, args.degree)
        print(f"\n== {pb.n_basis} unknowns: degree {args.degree}, {pb.wire.n_seg} segments, "
              f"rules {pb.n_qp_off} (off-edge) / {pb.n_qp_same} (same-edge)")
        results = {}
        if not missing:
            threads = harness.THREADS if n == small else (1, 16)
            for t in threads:
                harness.set_threads(t)
                total, steps = timed_fill(pb, "compiled", repeat=3 if n == small else 2)
                results[t] = total
                rows.append(row(f"compiled, {pb.n_basis} unknowns", t, total, steps))
                print(rows[-1])
            harness.set_threads(16)
            t1 = results[1]
            print("scaling: " + ", ".join(f"{t}: {t1 / v:.2f}x" for t, v in results.items()))
            if not wm.missing_entries("windowed"):
                for t in (1, 16):
                    harness.set_threads(t)
                    total, steps = timed_fill(pb, "windowed", repeat=3 if n == small else 2)
                    rows.append(row(f"compiled windowed, {pb.n_basis} unknowns", t, total, steps))
                    print(rows[-1])
                harness.set_threads(16)
        if n == small:
            total, steps = timed_fill(pb, "numpy", repeat=1)
            rows.append(row(f"numpy, {pb.n_basis} unknowns", "numpy", total, steps))
            print(rows[-1])
            if results:
                print(f"compiled vs numpy: {total / results[1]:.1f}x at 1 thread, "
                      f"{total / results[16]:.1f}x at 16 threads")
        # the bare quadrature loop over the fill's kernel evaluations, as the limit
        evals = kernel_evaluations(pb)
        items = evals // 64
        bare = {}
        for t in (1, 16):
            harness.set_threads(t)
            t0 = time.perf_counter()
            lib.accel_bare_quadrature(items, 64)
            bare[t] = time.perf_counter() - t0
        harness.set_threads(16)
        print(f"bare quadrature loop, {evals:.3e} kernel evaluations: "
              f"{bare[1]:.3f} s at 1 thread, {bare[16]:.3f} s at 16 threads")
        rows.append(f"| bare quadrature loop, {pb.n_basis} unknowns | 1 / 16 | "
                    f"{bare[1]:.3f} / {bare[16]:.3f} |" + " |" * len(STEPS))

    print(f"\nload average: {os.getloadavg()}")
    print("\n" + header)
    print("\n".join(rows))


if __name__ == "__main__":
    main()
