"""Dipole over a ground (examples/wire_mom.py): free space, perfect and Fresnel images."""

import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.special import sici

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import wire_mom as wm  # noqa: E402

L = 0.5  # half-wave at the 1 m wavelength of the solver
A = 1e-4
ORIENT = ["horizontal", "vertical"]


def need_blocks():
    miss = wm.missing_entries("static", "remainder", "assembly")
    for name in ("bspline_assemble_offedge_block", "bspline_assemble_offedge_block_refl"):
        if not hasattr(wm._accelerators, name):
            miss.append(name)
    if miss:
        pytest.skip("_accelerators has no " + ", ".join(miss) + " yet")


@pytest.fixture(autouse=True)
def _blocks():
    need_blocks()


def zin(h, eps_t, ground, orientation="horizontal", n=12, degree=2):
    return wm.dipole_over_ground(L, A, h, eps_t, n, degree, orientation, ground)


def test_none_is_the_free_space_solver():
    for orientation, h in (("horizontal", 0.2), ("vertical", 0.4)):
        z = zin(h, 4 - 1j, "none", orientation, n=16)
        free = wm.solve(wm.Problem(wm.straight_dipole(L, A, 16), 1.0, 2)).input_impedance
        # only the placement differs: the kernel sees differences of positions
        assert abs(z - free) < 1e-9 * abs(free)


@pytest.mark.parametrize("orientation,h", [("horizontal", 0.1), ("horizontal", 0.35),
                                           ("vertical", 0.3), ("vertical", 0.6)])
def test_fresnel_over_huge_eps_t_is_the_perfect_image(orientation, h):
    zp = zin(h, 1.0, "perfect", orientation)
    zf = zin(h, 1e8 - 1e8j, "fresnel", orientation)
    # rho_v = 1 - O(|eps_t|^-1/2), rho_h = -1 + O(|eps_t|^-1/2)
    assert abs(zf - zp) < 1e-3 * abs(zp)
    # and far enough from free space for the check to mean something
    assert abs(zp - zin(h, 1.0, "none", orientation)) > 1.0


@pytest.mark.parametrize("orientation,h", [("horizontal", 0.1), ("vertical", 0.3)])
def test_fresnel_over_unit_eps_t_is_free_space(orientation, h):
    zf = zin(h, 1.0, "fresnel", orientation)
    assert abs(zf - zin(h, 1.0, "none", orientation)) < 1e-10 * abs(zf)
    # a near-vacuum ground moves it continuously
    near = zin(h, 1.01 - 0.001j, "fresnel", orientation)
    assert 0 < abs(near - zf) < 5e-3 * abs(zf)


@pytest.mark.parametrize("ground", ["none", "perfect", "fresnel"])
@pytest.mark.parametrize("orientation", ORIENT)
def test_Z_is_symmetric(ground, orientation):
    h = 0.15 if orientation == "horizontal" else 0.32
    _, Z = wm.dipole_over_ground_Z(L, A, h, 6.0 - 3.0j, 10, 2, orientation, ground)
    np.testing.assert_allclose(Z, Z.T, rtol=0, atol=1e-12 * np.max(np.abs(Z)))


def two_dipole_array(h, orientation, n, degree=2):
    """Z_in of the dipole and its mirror image as a free-space two-element array.

    Plain numpy moments and assembly; the image wire is built directly (same
    orientation as the dipole) and fed in antiphase when horizontal, in phase when
    vertical, and the whole 2n-unknown system is solved.
    """
    pb = wm.ground_problem(L, A, h, n, degree, orientation)
    half = 0.5 * L
    ends = ([[-half, 0, -h], [half, 0, -h]] if orientation == "horizontal"
            else [[0, 0, -h - half], [0, 0, -h + half]])
    img = wm.polyline(ends, [n], A)
    Z11 = pb.fill("numpy")
    J = wm.full_moments_numpy(pb.wire.seg_l, pb.wire.seg_r, img.seg_l, img.seg_r, A, pb.k, degree,
                              pb.rule_off)
    Z12 = wm.assemble_numpy(J, pb.support_seg, pb.polys, pb.wire.tangents @ img.tangents.T,
                            pb.omega, wm.EPS0, wm.MU0)
    V = pb.delta_gap(0.5 * L)
    sign = -1.0 if orientation == "horizontal" else 1.0
    c = np.linalg.solve(np.block([[Z11, Z12], [Z12.T, Z11]]), np.concatenate([V, sign * V]))
    return 1.0 / pb.current_at(c[:pb.n_basis], [0.5 * L])[0]


@pytest.mark.parametrize("orientation,h,degree", [("horizontal", 0.1, 2), ("horizontal", 0.3, 1),
                                                  ("vertical", 0.27, 2), ("vertical", 0.5, 1)])
def test_perfect_ground_is_the_two_element_array(orientation, h, degree):
    z = zin(h, 1.0, "perfect", orientation, n=14, degree=degree)
    assert abs(z - two_dipole_array(h, orientation, 14, degree)) < 1e-9 * abs(z)


def carter_mutual(d, length=L, k=2 * np.pi):
    """Induced-EMF mutual impedance of two parallel side-by-side dipoles at distance d."""
    u0, u1, u2 = k * d, k * (np.hypot(d, length) + length), k * (np.hypot(d, length) - length)
    (s0, c0), (s1, c1), (s2, c2) = sici(u0), sici(u1), sici(u2)
    return wm.ETA0 / (4 * np.pi) * ((2 * c0 - c1 - c2) - 1j * (2 * s0 - s1 - s2))


def test_horizontal_half_wave_over_perfect_ground_follows_image_theory():
    """R_in oscillates about its free-space value as Z_11 - Z_12(2h) says."""
    heights = np.array([0.1, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.75])
    z0 = zin(1.0, 1.0, "none", n=20)
    shift = np.array([zin(h, 1.0, "perfect", n=20) for h in heights]) - z0
    classic = -carter_mutual(2 * heights)
    # the sinusoidal-current estimate and the solved current differ by a few ohm
    # (finite radius, current shape), the trend is the same
    assert np.all(np.abs(shift - classic) < 0.3 * np.abs(classic) + 2.0)
    assert np.all(np.sign(shift.real) == np.sign(classic.real))
    # far up the image's effect dies out like 1/(2h)
    assert abs(zin(3.0, 1.0, "perfect", n=20) - z0) < 5.0


def test_ground_effect_converges_in_segments():
    """Z_in and the ground's share of it converge geometrically in N at the rate of
    the free-space dipole (the current's shape near the ends and the feed)."""
    n = (10, 20, 40)
    z = np.array([zin(0.2, 10 - 5j, "fresnel", n=m) for m in n])
    shift = z - np.array([zin(0.2, 1.0, "none", n=m) for m in n])
    assert abs(shift[2] - shift[1]) < 0.7 * abs(shift[1] - shift[0])
    assert abs(shift[2] - shift[1]) < 0.015 * abs(shift[2])
    assert abs(z[2] - z[1]) < 0.7 * abs(z[1] - z[0])


@pytest.mark.parametrize("kwargs,exc,msg", [
    (dict(ground="pec"), ValueError, "ground must be one of"),
    (dict(orientation="slanted"), ValueError, "orientation must be one of"),
    (dict(orientation="vertical", height=0.2), ValueError, "the wire must stay above the ground"),
    (dict(height=-0.1), ValueError, "the wire must stay above the ground"),
    (dict(height=float("nan")), ValueError, "the wire must stay above the ground"),
    (dict(radius=0.0), ValueError, "length and radius must be positive"),
    (dict(eps_t=-4 - 1j), ValueError, "eps_t must be finite"),
    (dict(eps_t=4 + 1j), ValueError, "eps_t must be finite"),
    (dict(eps_t=complex("nan")), ValueError, "eps_t must be finite"),
])
def test_bad_input_is_refused(kwargs, exc, msg):
    args = dict(length=L, radius=A, height=0.3, eps_t=4 - 1j, n_segments=8, ground="fresnel")
    args.update(kwargs)
    with pytest.raises(exc, match=msg):
        wm.dipole_over_ground(**args)
