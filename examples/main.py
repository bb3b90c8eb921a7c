"""Main job: solve a half-wave dipole with the compiled B-spline kernels.

Prints the input impedance for a series of segment counts and degrees 1 and 2,
the far-field power balance of each solution, and writes a plot of the current
to examples/dipole_current.png; then the same wire bent into a 90-degree V.
Then the half-wave dipole over a ground (free space, perfect ground, Fresnel
image over three grounds) against height, plotted to
examples/ground_impedance.png. See examples/dipole.py and examples/ground.py
for the scripts themselves.
"""

import dipole
import ground

if __name__ == "__main__":
    dipole.run(png=str(dipole.HERE / "dipole_current.png"))
    dipole.run_bent()
    ground.run(png=str(ground.HERE / "ground_impedance.png"))
