"""Half-wave dipoles over a homogeneous ground.

    scripts/devenv python3 examples/ground.py [--n 40] [--png FILE]

A centre-fed lambda/2 dipole (lambda = 1 m, radius 1e-4 lambda, degree-2
B-splines on N segments, 1 V delta gap) above the plane z = 0, horizontal or
vertical, over three grounds of complex relative permittivity
eps_t = eps_r - j sigma/(omega eps0) at 299.79 MHz. For each height the script
prints Z_in in free space ("none"), over a perfectly conducting ground
("perfect") and over each ground with the image weighted by the Fresnel
reflection coefficients ("fresnel") and exactly ("sommerfeld": quasi-static
image plus the Sommerfeld remainder), then plots R_in and X_in against height.

The height is that of the dipole's centre; a vertical dipole's lower end is
then height - lambda/4 above the ground, so its heights start above lambda/4.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import wire_mom as wm

HERE = Path(__file__).resolve().parent
WAVELENGTH = 1.0
LENGTH = 0.5 * WAVELENGTH
RADIUS = 1e-4 * WAVELENGTH
OMEGA_EPS0 = 2.0 * np.pi * wm.C0 / WAVELENGTH * wm.EPS0
# (eps_r, sigma in S/m)
GROUNDS = {"dry": (4.0, 1e-3), "moist": (15.0, 1e-2), "sea": (80.0, 4.0)}
EXTRA = ("image", "somm tables", "somm block")
HEIGHTS = {
    "horizontal": (0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5),
    "vertical": (0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.75),
}


def eps_t(name):
    eps_r, sigma = GROUNDS[name]
    return complex(eps_r, -sigma / OMEGA_EPS0)


def columns():
    """(label, ground model, eps_t) of every table column."""
    cols = [("none", "none", 1.0), ("perfect", "perfect", 1.0)]
    cols += [(f"{model} {g}", model, eps_t(g)) for g in GROUNDS for model in ("fresnel", "sommerfeld")]
    return cols


def run(n_segments=40, degree=2, png=None):
    print(f"\nlambda/2 dipole over a ground: a = {RADIUS:g} m, lambda = {WAVELENGTH:g} m, "
          f"degree {degree}, N = {n_segments}")
    print("grounds: " + ", ".join(f"{g} eps_t = {eps_t(g).real:g}{eps_t(g).imag:+.3g}j"
                                  for g in GROUNDS))
    cols = columns()
    results = {}
    t_fill = t_image = 0.0
    n_fill = n_image = n_somm = 0
    t_tables = t_somm = 0.0
    for orientation, heights in HEIGHTS.items():
        print(f"\n{orientation}: Z_in (ohm) against the height of the centre (m)")
        print(f"{'h':>5} " + " ".join(f"{label:>20}" for label, _, _ in cols))
        for h in heights:
            row = []
            for label, ground, et in cols:
                timings = {}
                pb, Z = wm.dipole_over_ground_Z(LENGTH, RADIUS, h, et, n_segments, degree,
                                                orientation, ground, timings)
                z = wm.solve(pb, Z=Z).input_impedance
                t_fill += sum(v for key, v in timings.items() if key not in EXTRA)
                t_image += timings.get("image", 0.0)
                n_fill += 1
                n_image += ground != "none"
                if ground == "sommerfeld":
                    n_somm += 1
                    t_tables += timings["somm tables"]
                    t_somm += timings["somm block"]
                results[orientation, h, label] = z
                row.append(f"{z.real:8.2f} {z.imag:+8.2f}j")
            print(f"{h:>5.2f} " + " ".join(f"{c:>20}" for c in row))
    print(f"\nper solve: free-space fill {t_fill / n_fill * 1e3:.1f} ms, "
          f"image block {t_image / max(n_image, 1) * 1e3:.1f} ms, "
          f"Sommerfeld tables {t_tables / max(n_somm, 1) * 1e3:.1f} ms, "
          f"remainder block {t_somm / max(n_somm, 1) * 1e3:.1f} ms")
    if png and plot(results, cols, png):
        print(f"R_in and X_in against height written to {png}")
    return results


def plot(results, cols, png):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no plot")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(10, 7), sharex="col")
    for c, (orientation, heights) in enumerate(HEIGHTS.items()):
        colours = {}
        for label, model, _ in cols:
            z = np.array([results[orientation, h, label] for h in heights])
            style = {"none": "--", "perfect": "--", "fresnel": ":", "sommerfeld": "-"}[model]
            key = label.split()[-1]
            kw = dict(color=colours[key]) if key in colours else {}
            for row, part in ((0, z.real), (1, z.imag)):
                line, = axes[row, c].plot(heights, part, style, marker="o", ms=3, label=label, **kw)
            colours.setdefault(key, line.get_color())
        axes[0, c].set_title(f"{orientation} lambda/2 dipole")
        axes[0, c].set_ylabel("R_in (ohm)")
        axes[1, c].set_ylabel("X_in (ohm)")
        axes[1, c].set_xlabel("height of the centre (wavelengths)")
        for ax in axes[:, c]:
            ax.grid(True, alpha=0.3)
    axes[0, 0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=100)
    plt.close(fig)
    return True


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=40, help="segments on the dipole")
    parser.add_argument("--png", default=str(HERE / "ground_impedance.png"))
    args = parser.parse_args()
    t0 = time.perf_counter()
    run(n_segments=args.n, png=args.png)
    print(f"total {time.perf_counter() - t0:.1f} s")
