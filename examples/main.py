"""Main job: solve a half-wave dipole with the compiled B-spline kernels.

Prints the input impedance for a series of segment counts and degrees 1 and 2,
the far-field power balance of each solution, and writes a plot of the current
to examples/dipole_current.png; then the same wire bent into a 90-degree V.
See examples/dipole.py for the script itself.
"""

import dipole

if __name__ == "__main__":
    dipole.run(png=str(dipole.HERE / "dipole_current.png"))
    dipole.run_bent()
