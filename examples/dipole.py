"""Half-wave dipole solved with the B-spline Galerkin kernels.

    scripts/devenv python3 examples/dipole.py [--radius 1e-4] [--png FILE]

A centre-fed dipole of length lambda/2 along z, cut into N uniform segments,
with a degree-1 (hat) and a degree-2 B-spline current that vanishes at both
ends. For each N the script fills Z (moments plus Galerkin assembly), solves
for a 1 V delta gap at the centre and prints the input impedance, so the
convergence in N is visible. It also checks that the power radiated to the far
field equals the input power, and plots the current of the finest solution.
Then the same wire bent at its feed into a 90-degree V, whose fill adds the
off-edge moments between the two arms.

The thin-wire kernel wants segments well longer than the radius: keep
L / N above a few radii when changing --radius or the segment counts.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import wire_mom as wm

HERE = Path(__file__).resolve().parent


def pick_backend():
    """The compiled fill when the module has its entries, else plain numpy."""
    return "numpy" if wm.missing_entries("static", "remainder", "offedge", "assembly") else "compiled"


def run(radius=1e-4, levels=(10, 20, 40, 80, 160), degrees=(1, 2), backend=None, png=None):
    wavelength = 1.0  # metres; frequency 299.79 MHz
    length = 0.5 * wavelength
    backend = backend or pick_backend()
    print(f"half-wave dipole: L = {length:g} m, a = {radius:g} m, lambda = {wavelength:g} m "
          f"({backend} fill)")
    print(f"{'degree':>6} {'N':>5} {'unknowns':>8} {'Z_in (ohm)':>22} {'P_rad/P_in-1':>13} {'fill ms':>8}")
    finest = {}
    for degree in degrees:
        for n_seg in levels:
            problem = wm.Problem(wm.straight_dipole(length, radius, n_seg), wavelength, degree)
            t0 = time.perf_counter()
            Z = problem.fill(backend)
            t_fill = time.perf_counter() - t0
            sol = wm.solve(problem, Z=Z)
            z = sol.input_impedance
            balance = wm.radiated_power(sol) / sol.input_power
            print(f"{degree:>6} {n_seg:>5} {problem.n_basis:>8} {z.real:>10.3f} {z.imag:>+10.3f}j "
                  f"{balance - 1:>+13.1e} {t_fill * 1e3:>8.1f}")
            finest[degree] = sol
    print("for comparison, the infinitely thin half-wave dipole: 73.1 + 42.5j ohm "
          "(induced EMF, Carter 1932); a finite radius raises both parts by O(1/ln(L/a))")
    if png and plot_current(finest, png):
        print(f"current distribution written to {png}")
    return finest


def run_bent(radius=1e-4, angle=90.0, levels=(10, 20, 40), degrees=(1, 2), backend=None):
    """The same dipole bent at its feed: two lambda/4 arms with `angle` between them."""
    wavelength = 1.0
    backend = backend or pick_backend()
    print(f"\nV dipole: two {wavelength / 4:g} m arms at {angle:g} degrees, a = {radius:g} m "
          f"({backend} fill)")
    print(f"{'degree':>6} {'N':>5} {'unknowns':>8} {'Z_in (ohm)':>22} {'P_rad/P_in-1':>13}")
    for degree in degrees:
        for n_arm in levels:
            wire = wm.bent_dipole(wavelength / 4, radius, n_arm, angle)
            problem = wm.Problem(wire, wavelength, degree)
            sol = wm.solve(problem, backend=backend)  # the feed is the corner, mid-wire
            z = sol.input_impedance
            balance = wm.radiated_power(sol) / sol.input_power
            print(f"{degree:>6} {2 * n_arm:>5} {problem.n_basis:>8} {z.real:>10.3f} {z.imag:>+10.3f}j "
                  f"{balance - 1:>+13.1e}")


def plot_current(solutions, png):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no plot")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    for degree, sol in solutions.items():
        w = sol.problem.wire
        s = np.linspace(0.0, w.knots[-1], 801)
        z = w.seg_l[0, 2] + s  # the dipole runs along z
        current = sol.problem.current_at(sol.coeffs, s) * 1e3
        n = w.n_seg
        ax.plot(z, current.real, label=f"Re I, degree {degree}, N = {n}")
        ax.plot(z, current.imag, "--", label=f"Im I, degree {degree}, N = {n}")
    ax.set_xlabel("z (m)")
    ax.set_ylabel("current (mA) for 1 V at the feed")
    ax.set_title("Half-wave dipole, B-spline Galerkin solution")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    plt.close(fig)
    return True


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--radius", type=float, default=1e-4, help="wire radius in metres")
    parser.add_argument("--backend", choices=["compiled", "numpy"], default=None)
    parser.add_argument("--png", default=str(HERE / "dipole_current.png"))
    args = parser.parse_args()
    run(radius=args.radius, backend=args.backend, png=args.png)
    run_bent(radius=args.radius, backend=args.backend)
