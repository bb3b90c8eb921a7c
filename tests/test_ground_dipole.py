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
    (dict(ground="sommerfeld", eps_t=-1 - 1j), ValueError, "eps_t must be finite"),
    (dict(ground="sommerfeld", somm_dr=0.0), ValueError, "somm_dr must be a grid step"),
    (dict(ground="sommerfeld", somm_dr=float("nan")), ValueError, "somm_dr must be a grid step"),
    (dict(ground="sommerfeld", somm_dr=2.0), ValueError, "somm_dr must be a grid step"),
])
def test_bad_input_is_refused(kwargs, exc, msg):
    args = dict(length=L, radius=A, height=0.3, eps_t=4 - 1j, n_segments=8, ground="fresnel")
    args.update(kwargs)
    with pytest.raises(exc, match=msg):
        wm.dipole_over_ground(**args)


# ------------------------------------------------------------ Sommerfeld ground

def need_somm():
    for name in ("somm_six_integrals_batch", "sommerfeld_remainder_bspline_Q",
                 "remainder_field_proj_batch"):
        if not hasattr(wm._accelerators, name):
            pytest.skip(f"_accelerators has no {name} yet")


def zs(h, eps_t, ground, orientation="vertical", n=12, **kw):
    need_somm()
    pb, Z = wm.dipole_over_ground_Z(L, A, h, eps_t, n, 2, orientation, ground, **kw)
    return wm.solve(pb, Z=Z).input_impedance


def test_remainder_field_is_divergence_free():
    """The remainder field of a horizontal element, E_x = k^2 (V_xx + U),
    E_y = k^2 V_xy, E_z = -k1^2 V_xh, has zero divergence: per lambda,
    k^2 (-lam^2 D_TM + D_TE) - k1^2 g2^2 D_TM = 0 (the integrand densities of
    the six integrals' columns 4 and 5)."""
    k = 2 * np.pi
    for eps_t in (15 - 0.6j, 80 - 240j, 4 - 0.06j):
        k1s, ks = k * k * eps_t, k * k
        lam = np.array([0.3 + 0.1j, 3.0 - 0.2j, 9.0, 20.0 + 1.0j, 80.0])
        g1, g2 = np.sqrt(lam**2 - k1s), np.sqrt(lam**2 - ks)
        d_te = 2 / (g1 + g2) - 2 * ks / ((k1s + ks) * g2)
        d_tm = 2 / (ks * g1 + k1s * g2) - 2 / ((k1s + ks) * g2)
        div = ks * (-lam**2 * d_tm + d_te) - k1s * g2**2 * d_tm
        assert np.max(np.abs(div)) < 1e-12 * np.max(np.abs(ks * d_te))


def test_grid_projection_against_cartesian_fields_from_fresh_six_integrals():
    """Every plane and the grid view's angle convention: the projection of a
    tilted source on a tilted observer at points off the lattice against the
    Cartesian remainder field built from six integrals computed at those pairs."""
    need_somm()
    eps_t, k = 15 - 0.6j, 2 * np.pi
    rng = np.random.default_rng(5)
    obs = rng.uniform([-0.3, -0.3, 0.1], [0.3, 0.3, 0.4], size=(5, 3))
    src = rng.uniform([-0.3, -0.3, 0.1], [0.3, 0.3, 0.4], size=(4, 3))
    t_obs = rng.normal(size=(5, 3))
    t_src = rng.normal(size=(4, 3))
    t_obs /= np.linalg.norm(t_obs, axis=1)[:, None]
    t_src /= np.linalg.norm(t_src, axis=1)[:, None]
    d = obs[:, None, :] - src[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1]).ravel()
    hh = (obs[:, None, 2] + src[None, :, 2]).ravel()
    R1 = np.hypot(rho, hh)
    th = np.arctan2(hh, rho)
    six = wm._accelerators.somm_six_integrals_batch(eps_t, k, rho, hh, 1e-10)
    k1s, ks = k * k * eps_t, k * k
    c, s = (d[..., 0].ravel() / rho), (d[..., 1].ravel() / rho)
    V_rr, V_hh, V_rh, V_r_r, V, U = six.T
    # field of a unit element along x, y and z (rows: source axis, cols: field axis)
    F = np.zeros((len(rho), 3, 3), complex)
    Vxx, Vyy, Vxy = c * c * V_rr + s * s * V_r_r, s * s * V_rr + c * c * V_r_r, c * s * (V_rr - V_r_r)
    F[:, 0] = np.stack([ks * (Vxx + U), ks * Vxy, -k1s * c * V_rh], axis=1)
    F[:, 1] = np.stack([ks * Vxy, ks * (Vyy + U), -k1s * s * V_rh], axis=1)
    F[:, 2] = np.stack([k1s * c * V_rh, k1s * s * V_rh, k1s * (V_hh + ks * V)], axis=1)
    ti = np.repeat(t_obs, 4, axis=0)
    tj = np.tile(t_src, (5, 1))
    want = np.einsum("ni,nij,nj->n", tj, F, ti).reshape(5, 4)
    errs = []
    for dr in (0.02, 0.01):
        grid = wm.remainder_grid(eps_t, k, R1.min(), R1.max(), th.min(), dr, 2.5 * dr)
        got = wm._accelerators.remainder_field_proj_batch(obs, t_obs, src, t_src, 0.0, k,
                                                         **grid.kwargs())
        errs.append(np.max(np.abs(got - want)) / np.max(np.abs(want)))
    assert errs[1] < errs[0] / 6 and errs[1] < 1e-4


@pytest.mark.parametrize("orientation,h", [("horizontal", 0.1), ("vertical", 0.35)])
def test_sommerfeld_over_unit_eps_t_is_free_space(orientation, h):
    z = zs(h, 1.0, "sommerfeld", orientation)
    assert abs(z - zs(h, 1.0, "none", orientation)) < 1e-12 * abs(z)


@pytest.mark.parametrize("orientation", ORIENT)
@pytest.mark.parametrize("eps_t", [15 - 0.6j, 80 - 240j])
def test_sommerfeld_tends_to_fresnel_with_height(orientation, eps_t):
    """Far up, the exact ground is the Fresnel image at the specular angle. The
    quasi-static image alone (what the remainder corrects) misses the Fresnel
    image by O(1/h) (horizontal) or O(1/h^2) (vertical, collinear with its image);
    the exact ground comes closer to the Fresnel image by a growing factor."""
    heights = (1.0, 2.0, 4.0)
    diff, miss = [], []
    for h in heights:
        zf, zx = zs(h, eps_t, "fresnel", orientation), zs(h, eps_t, "sommerfeld", orientation)
        z0 = zs(h, 1.0, "none", orientation)
        zq = z0 + wm.static_image_ratio(eps_t) * (zs(h, 1.0, "perfect", orientation) - z0)
        diff.append(abs(zx - zf))
        miss.append(abs(zq - zf))
    assert diff[1] < 0.2 * diff[0] and diff[2] < 0.2 * diff[1]
    assert all(d < 0.2 * m for d, m in zip(diff, miss))
    assert diff[2] / miss[2] < 0.5 * diff[0] / miss[0]


@pytest.mark.parametrize("orientation,h", [("horizontal", 0.15), ("vertical", 0.4)])
def test_sommerfeld_over_huge_eps_t_is_the_perfect_image(orientation, h):
    zp = zs(h, 1.0, "perfect", orientation)
    # the ground's surface impedance leaves an O(|eps_t|^-1/2) difference
    gap = [abs(zs(h, e, "sommerfeld", orientation) - zp) for e in (1e4 - 1e4j, 1e8 - 1e8j)]
    assert gap[1] < 1e-3 * abs(zp)
    assert gap[1] < 0.03 * gap[0]
    assert abs(zp - zs(h, 1.0, "none", orientation)) > 1.0


@pytest.mark.parametrize("orientation,h", [("horizontal", 0.1), ("vertical", 0.3)])
def test_sommerfeld_Z_is_symmetric(orientation, h):
    need_somm()
    _, Z = wm.dipole_over_ground_Z(L, A, h, 10 - 4j, 10, 2, orientation, "sommerfeld")
    np.testing.assert_allclose(Z, Z.T, rtol=0, atol=1e-12 * np.max(np.abs(Z)))


@pytest.mark.parametrize("orientation,h", [("horizontal", 0.1), ("vertical", 0.3)])
def test_sommerfeld_grid_step_converges(orientation, h):
    z = [zs(h, 15 - 0.6j, "sommerfeld", orientation, somm_dr=dr) for dr in (0.08, 0.04, 0.02)]
    # cubic Lagrange in R1 and theta: the error falls about 16 times per halving
    assert abs(z[2] - z[1]) < 0.15 * abs(z[1] - z[0])
    assert abs(z[2] - z[1]) < 5e-3


def test_vertical_dipole_reads_only_the_vertical_tables():
    need_somm()
    pb = wm.ground_problem(L, A, 0.3, 8, 2, "vertical")
    grid = wm.somm_grid_for(pb, 15 - 0.6j, 0.04)
    Z = wm.remainder_block(pb, grid)
    vals = grid.vals.copy()
    vals[2:] = np.random.default_rng(1).normal(size=vals[2:].shape) * 1e3
    other = wm.RemainderGrid(grid.r0, grid.dr, grid.th0, grid.dth, vals)
    np.testing.assert_array_equal(wm.remainder_block(pb, other), Z)


def test_sommerfeld_ground_effect_converges_in_segments():
    n = (10, 20, 40)
    z = np.array([zs(0.1, 4 - 0.06j, "sommerfeld", "horizontal", n=m) for m in n])
    shift = z - np.array([zs(0.1, 1.0, "none", "horizontal", n=m) for m in n])
    assert abs(shift[2] - shift[1]) < 0.7 * abs(shift[1] - shift[0])
    assert abs(shift[2] - shift[1]) < 0.03 * abs(shift[2])
