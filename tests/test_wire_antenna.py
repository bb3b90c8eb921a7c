"""End to end: wire antennas solved with the B-spline fill.

The physics checks run on both fills: "numpy" (plain numpy moments and
assembly, examples/wire_mom.py) and "compiled" (the _accelerators entries).
A compiled case skips, naming the entry, while that entry is not in the module.
"""

import subprocess
import sys
from pathlib import Path

import mpmath
import numpy as np
import pytest
from scipy.interpolate import BSpline
from scipy.special import sici

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import wire_mom as wm  # noqa: E402

LAMBDA = 1.0  # wavelength (m); every length below is in wavelengths
HALF_WAVE = 0.5 * LAMBDA


def need(*parts):
    missing = wm.missing_entries(*parts)
    if missing:
        pytest.skip("_accelerators has no " + ", ".join(missing) + " yet")


BACKENDS = ["numpy", "compiled"]


def backend_ready(backend, *parts):
    if backend == "compiled":
        need(*(parts or ("static", "remainder", "offedge", "assembly")))


def dipole_impedance(n_seg, degree, radius, backend):
    pb = wm.Problem(wm.straight_dipole(HALF_WAVE, radius, n_seg), LAMBDA, degree)
    return wm.solve(pb, backend=backend).input_impedance


# ------------------------------------------------------------ basis tables


@pytest.mark.parametrize("degree", [1, 2])
@pytest.mark.parametrize("wire", ["straight", "bent"])
def test_basis_tables_are_clamped_splines_with_zero_end_current(degree, wire):
    w = (wm.straight_dipole(1.3, 1e-3, 9) if wire == "straight"
         else wm.polyline([[0, 0, 0], [0, 0, 0.4], [0.3, 0, 0.4], [0.3, 0.5, 0.1]], [3, 2, 4], 1e-3))
    supp, polys = wm.bspline_tables(w, degree)
    N = w.n_seg
    assert supp.dtype == np.int64 and polys.dtype == np.float64
    assert supp.shape == (N + degree - 2, degree + 1)
    assert polys.shape == (N + degree - 2, degree + 1, degree + 1)
    assert supp.min() >= 0 and supp.max() < N

    # against scipy's clamped B-splines at points of every segment
    s = w.knots
    t = np.concatenate([[s[0]] * degree, s, [s[-1]] * degree])
    rng = np.random.default_rng(7)
    seg = np.repeat(np.arange(N), 5)
    u = rng.uniform(0, 1, seg.size) * w.lengths[seg]
    for m in range(len(supp)):
        c = np.zeros(N + degree)
        c[m + 1] = 1.0
        ref = BSpline(t, c, degree)(s[seg] + u)
        got = wm.current_at(w, supp, polys, np.eye(len(supp))[m], seg, u).real
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-13)

    # zero at both free ends; value (and slope for degree 2) continuous at every knot
    ones = np.ones(len(supp))
    for m in range(len(supp)):
        e = np.eye(len(supp))[m]
        ends = wm.current_at(w, supp, polys, e, np.array([0, N - 1]), np.array([0.0, w.lengths[-1]]))
        np.testing.assert_allclose(ends, 0.0, atol=1e-14)
    h = w.lengths
    for j in range(1, N):
        for order in range(degree):
            left = right = 0.0
            for m in range(len(supp)):
                for a in range(degree + 1):
                    p = np.polynomial.Polynomial(polys[m, a]).deriv(order)
                    if supp[m, a] == j - 1:
                        left += p(h[j - 1])
                    if supp[m, a] == j:
                        right += p(0.0)
            assert abs(left - right) < 1e-9 * max(1.0, abs(left)), (j, order)
    # the kept functions sum to one away from the end intervals
    inner = (seg >= 1) & (seg <= N - 2)
    total = wm.current_at(w, supp, polys, ones, seg[inner], u[inner]).real
    np.testing.assert_allclose(total, 1.0, atol=1e-13)


def test_degree_1_basis_is_the_hat_functions():
    w = wm.straight_dipole(1.0, 1e-3, 6)
    supp, polys = wm.bspline_tables(w, 1)
    h = 1.0 / 6
    np.testing.assert_array_equal(supp, [[i, i + 1] for i in range(5)])
    np.testing.assert_allclose(polys, np.tile([[[0.0, 1 / h], [1.0, -1 / h]]], (5, 1, 1)), rtol=1e-13, atol=1e-14)


# ------------------------------------------------------ numpy reference


@pytest.mark.parametrize("p, q, delta", [(0, 0, 0), (1, 2, 0), (2, 1, 1), (2, 2, -1), (1, 1, 2)])
def test_numpy_static_moments_against_mpmath(p, q, delta):
    h, a = 0.01, 1e-4
    got = wm.static_moments_numpy(h, a, 4, 2)
    i, j = (0, delta) if delta >= 0 else (-delta, 0)
    A, B = delta * h, (delta + 1) * h
    with mpmath.workdps(16):
        def inner(x):
            pts = sorted({A, B} | ({x} if A < x < B else set()))
            return mpmath.quad(lambda y: (y - A) ** q / mpmath.sqrt((x - y) ** 2 + a * a), pts)
        cuts = sorted({0.0, h, 0.5 * h} | {c for c in (A + 10 * a, B - 10 * a, A - 10 * a, B + 10 * a)
                                            if 0 < c < h})
        ref = float(mpmath.quad(lambda x: x**p * inner(x), cuts)) / (4 * np.pi)
    # the reference's own quadrature error is a few 1e-15 relative
    assert got[p, q, i, j] == pytest.approx(ref, rel=1e-12)


# ----------------------------------------------------- compiled vs numpy


@pytest.mark.parametrize("degree", [1, 2])
@pytest.mark.parametrize("geometry", ["straight", "L"])
def test_compiled_fill_matches_numpy(degree, geometry):
    need("static", "remainder", "offedge", "assembly")
    w = (wm.straight_dipole(HALF_WAVE, 1e-4, 24) if geometry == "straight"
         else wm.bent_dipole(0.25, 1e-4, 12, 90.0))
    pb = wm.Problem(w, LAMBDA, degree)
    J_c = pb.moments("compiled")
    J_n = pb.moments("numpy")
    # closed forms against the graded reference and a different summation order
    scale = np.abs(J_n).reshape(degree + 1, degree + 1, -1).max(axis=2)[:, :, None, None]
    assert np.max(np.abs(J_c - J_n) / scale) < 1e-12
    Z_c = pb.assemble(J_c, "compiled")
    Z_n = pb.assemble(J_c, "numpy")
    assert np.max(np.abs(Z_c - Z_n)) < 1e-13 * np.max(np.abs(Z_n))


# ------------------------------------------------------------- physics


@pytest.mark.parametrize("backend", BACKENDS)
def test_half_wave_dipole_converges_and_degrees_agree(backend):
    backend_ready(backend)
    # L = 0.5 lambda, a = 1e-4 lambda: h/a stays above 30 at the finest level
    radius = 1e-4 * LAMBDA
    levels = [10, 20, 40, 80]
    Z = {d: np.array([dipole_impedance(n, d, radius, backend) for n in levels]) for d in (1, 2)}
    for d in (1, 2):
        steps = np.abs(np.diff(Z[d]))
        assert np.all(steps[1:] < steps[:-1]), (d, Z[d])
        assert steps[-1] < 0.01 * abs(Z[d][-1])
    assert abs(Z[1][-1] - Z[2][-1]) < 0.01 * abs(Z[2][-1])


def carter_half_wave():
    """Input impedance of an infinitely thin half-wave dipole, induced-EMF method.

    Z = eta/(4 pi) (Cin(2 pi) + j Si(2 pi)) = 73.1 + j42.5 ohm: J. R. Carter,
    "Circuit relations in radiating systems and applications to antenna
    problems", Proc. IRE 20 (1932) 1004-1041; C. A. Balanis, Antenna Theory,
    3rd ed., eqs. (4-93) and (8-60). It is the limit of the cylindrical
    dipole's impedance as Omega = 2 ln(L/a) grows without bound.
    """
    si, ci = sici(2 * np.pi)
    cin = np.euler_gamma + np.log(2 * np.pi) - ci
    return wm.ETA0 / (4 * np.pi) * (cin + 1j * si)


@pytest.mark.parametrize("backend", BACKENDS)
def test_half_wave_dipole_meets_the_classical_thin_wire_value(backend):
    backend_ready(backend)
    ref = carter_half_wave()
    # Directly, at a radius thin enough for the O(1/Omega) correction to be small:
    # L = 0.5 lambda, a = 1e-12 lambda (Omega = 53.9).
    z = dipole_impedance(40, 2, 1e-12 * LAMBDA, backend)
    assert abs(z - ref) < 0.03 * abs(ref), z
    # And as the thin-wire limit: L = 0.5 lambda with Omega = 20, 25, 30, 40
    # (a = 0.5 lambda e^(-Omega/2)), extrapolated in 1/Omega to Omega -> oo.
    omegas = np.array([20.0, 25.0, 30.0, 40.0])
    zs = [dipole_impedance(40, 2, 0.5 * LAMBDA * np.exp(-om / 2), backend) for om in omegas]
    z_inf = np.polyfit(1.0 / omegas, zs, 2)[-1]
    assert abs(z_inf - ref) < 0.01 * abs(ref), z_inf


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("degree", [1, 2])
@pytest.mark.parametrize("geometry", ["straight", "V120", "L"])
def test_radiated_power_balances_input_power(backend, degree, geometry):
    backend_ready(backend)
    w = {"straight": lambda: wm.straight_dipole(HALF_WAVE, 1e-4, 30),
         "V120": lambda: wm.bent_dipole(0.3, 1e-4, 15, 120.0),
         "L": lambda: wm.bent_dipole(0.25, 1e-4, 15, 90.0)}[geometry]()
    sol = wm.solve(wm.Problem(w, LAMBDA, degree), backend=backend)
    p_rad = wm.radiated_power(sol)
    # the kernel's radius regularisation shifts the radiated part by O((ka)^2) ~ 1e-7
    assert abs(p_rad / sol.input_power - 1.0) < 1e-4


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("degree", [1, 2])
def test_assembled_matrix_is_reciprocal(backend, degree):
    backend_ready(backend)
    Z = wm.Problem(wm.bent_dipole(0.3, 1e-4, 16, 120.0), LAMBDA, degree).fill(backend)
    assert np.max(np.abs(Z - Z.T)) < 1e-13 * np.max(np.abs(Z))


@pytest.mark.parametrize("degree", [1, 2])
@pytest.mark.parametrize("angle", [90.0, 60.0])
def test_fused_offedge_blocks_reproduce_the_assembled_matrix(degree, angle):
    need("static", "remainder", "offedge", "assembly", "block")
    n_arm = 12
    pb = wm.Problem(wm.bent_dipole(0.25, 1e-4, n_arm, angle), LAMBDA, degree)
    Z = pb.fill("compiled")
    # bases wholly on the lower arm against bases wholly on the upper arm
    on_lower = np.all((pb.support_seg < n_arm) | ~pb.polys.any(axis=2), axis=1)
    on_upper = np.all((pb.support_seg >= n_arm) | ~pb.polys.any(axis=2), axis=1)
    rows, cols = np.flatnonzero(on_lower), np.flatnonzero(on_upper)
    assert len(rows) > 5 and len(cols) > 5
    for r, c in ((rows, cols), (cols, rows), (rows[::3], cols[1::2])):
        block = pb.offedge_block(r, c)
        ref = Z[np.ix_(r, c)]
        assert np.max(np.abs(block - ref)) < 1e-13 * np.max(np.abs(ref))


# ------------------------------------------------------------- main job


def test_main_job_runs_the_half_wave_dipole():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py")], capture_output=True,
                         text=True, timeout=120, check=True).stdout
    assert "half-wave dipole" in out and "V dipole" in out and "ohm" in out
    assert "dipole over a ground" in out and "fresnel sea" in out


@pytest.mark.parametrize("degree", [1, 2])
def test_windowed_fill_equals_the_dense_fill(degree):
    need("static", "remainder", "offedge", "assembly", "windowed")
    w = wm.polyline([[0, 0, -0.3], [0, 0, 0], [0.2, 0, 0.1], [0.2, 0.25, 0.1]], [9, 7, 8], 1e-4)
    pb = wm.Problem(w, LAMBDA, degree)
    Z = pb.fill("compiled")
    Zw = pb.fill_windowed()
    # same terms, summed window by window instead of in one pass
    assert np.max(np.abs(Zw - Z)) < 1e-13 * np.max(np.abs(Z))
