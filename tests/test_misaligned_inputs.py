"""Hostile layouts of array arguments: every entry gives the same bits.

ENTRIES is a table of (entry name, case builder), one row per Python entry
that takes arrays. A unit adding entries adds one row each: the builder takes
a numpy Generator and returns a Case whose kwargs call the entry at a size
where its vector loops run (int tables of 9 entries or more). Every array in
the kwargs is then passed misaligned, byte-swapped and as a strided view, one
at a time and all at once, and the result (or the in-place target) must equal
the plain call's bit for bit.
"""

import zlib
from dataclasses import dataclass

import numpy as np
import pytest

import _sixfold_kernels

from conftest import gauss01, random_segments

OMEGA = 2.0 * np.pi * 3e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
A2 = 1e-6


@dataclass
class Case:
    kwargs: dict
    # name of a caller-owned array the entry updates in place (its value after
    # the call is the result); it is never byte-swapped, which would make a
    # converted temporary
    inplace: str | None = None
    # the in-place target is refused in every layout but its own (the entry's
    # own tests cover that), so only the inputs are varied
    strict_target: bool = False


# --- layouts --------------------------------------------------------------

def misaligned(a):
    """A C-contiguous copy of a whose data pointer is one byte off alignment."""
    a = np.ascontiguousarray(a)
    raw = np.zeros(a.nbytes + 1, np.uint8)[1:]
    raw[:] = a.reshape(-1).view(np.uint8)
    out = raw.view(a.dtype).reshape(a.shape)
    assert not out.flags.aligned
    return out


def byteswapped(a):
    """The same values in the other byte order."""
    out = a.astype(a.dtype.newbyteorder())
    assert not out.dtype.isnative and np.array_equal(out, a)
    return out


def strided(a):
    """A non-contiguous view holding the values of a (every other element of
    a wider buffer along the last axis)."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    wide[..., ::2] = a
    out = wide[..., ::2]
    assert not out.flags.c_contiguous
    return out


LAYOUTS = {"misaligned": misaligned, "byteswapped": byteswapped, "strided": strided}


# --- shared tables ----------------------------------------------------------

def cplx(rng, shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def basis(rng, n_seg, D, n_basis=None):
    """Consecutive-segment supports over n_seg segments and random pieces."""
    nb = n_seg - D if n_basis is None else n_basis
    supp = (np.arange(nb)[:, None] + np.arange(D + 1)[None, :]) % n_seg
    return supp.astype(np.int64), rng.normal(size=(nb, D + 1, D + 1))


def tangents(rng, n):
    t = rng.normal(size=(n, 3))
    return t / np.linalg.norm(t, axis=1)[:, None]


def segments(rng, n):
    return random_segments(rng, n, spread=1.0)


# --- case builders ------------------------------------------------------------

def dense_case(weighted, complex_eps, D=2, N=14):
    def build(rng):
        supp, polys = basis(rng, N, D)
        kw = dict(J=cplx(rng, (D + 1, D + 1, N, N)), support_seg=supp, polys=polys)
        if weighted:
            kw.update(wA_all=cplx(rng, (N, N)), wPhi_all=cplx(rng, (N, N)))
        else:
            kw.update(td_all=rng.uniform(-1, 1, (N, N)))
        kw.update(omega=OMEGA, eps=EPS * (2.0 - 0.5j) if complex_eps else EPS, mu=MU, max_d=D)
        return Case(kw)
    return build


def swept_assembly_case(rng, D=1, N=13, n_k=3):
    supp, polys = basis(rng, N, D)
    return Case(dict(J=cplx(rng, (n_k, D + 1, D + 1, N, N)), support_seg=supp, polys=polys,
                     tangents_row=tangents(rng, N), tangents_col=tangents(rng, N),
                     omega_array=OMEGA * np.array([0.5, 1.0, 1.5]), eps=EPS, mu=MU, max_d=D))


def windowed_case(weighted, complex_eps, D=2, N=16):
    i0, i1, j0, j1 = 2, 11, 3, 15

    def build(rng):
        supp, polys = basis(rng, N, D)
        nb = supp.shape[0]
        kw = dict(J_chunk=cplx(rng, (D + 1, D + 1, i1 - i0, j1 - j0)), support_seg=supp,
                  polys=polys)
        if weighted:
            kw.update(wA_win=cplx(rng, (i1 - i0, j1 - j0)), wPhi_win=cplx(rng, (i1 - i0, j1 - j0)))
        else:
            kw.update(tangents=tangents(rng, N))
        kw.update(m_idx=rng.permutation(nb)[:11].astype(np.int64),
                  n_idx=rng.permutation(nb)[:10].astype(np.int64),
                  i0=i0, i1=i1, j0=j0, j1=j1, omega=OMEGA)
        if complex_eps:
            kw.update(eps=EPS * (3.0 - 1.0j), mu=MU)
        else:
            kw.update(eps_=EPS, mu_=MU)
        if weighted:
            kw.update(scale=-1.0 + 0.25j)
        kw.update(Z=cplx(rng, (nb, nb)))
        return Case(kw, inplace="Z")
    return build


def enrich_case(rng, n_seg=12, n_enrich=9, n_poly=6, n_wings=3, d_plus_1=3):
    seg_l, seg_r = segments(rng, n_seg)
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    t, w = gauss01(5)
    return Case(dict(
        spec_seg=rng.permutation(n_seg)[:n_enrich].astype(np.int64),
        spec_origin=rng.integers(0, 2, n_enrich),
        seg_l=seg_l, seg_r=seg_r, h_per_seg=h, tangents=(seg_r - seg_l) / h[:, None],
        supp_seg_poly=rng.integers(0, n_seg, (n_poly, n_wings)),
        polys_poly=rng.normal(size=(n_poly, n_wings, d_plus_1)),
        a_squared=A2, k=4.0, omega=OMEGA, eps=EPS, mu=MU,
        gl_t01=t, gl_w01=w, proj_coeffs=rng.normal(size=d_plus_1)))


def block_case(refl, ek, D=2, n_seg_I=10, n_seg_J=11, n_qp=4):
    def build(rng):
        kw = {}
        for side, n_seg in (("I", n_seg_I), ("J", n_seg_J)):
            segl, segr = segments(rng, n_seg)
            supp, polys = basis(rng, n_seg, D)
            kw.update({f"supp_{side}": supp, f"polys_{side}": polys, f"segl_{side}": segl,
                       f"segr_{side}": segr,
                       f"tan_{side}": (segr - segl) / np.linalg.norm(segr - segl, axis=1)[:, None]})
        t, w = gauss01(n_qp)
        kw.update(a_squared=A2, k=5.0, omega=OMEGA, eps=EPS, mu=MU, max_d=D, gl_t=t, gl_w=w)
        if ek:
            kw.update(group_I=rng.integers(-1, 2, n_seg_I), group_J=rng.integers(-1, 2, n_seg_J),
                      a_ek=0.01)
        if refl:
            kw.update(eps_t=4.0 - 0.5j, phi_c0=0.3 + 0.1j, phi_c1=-0.2 + 0.05j)
        return Case(kw)
    return build


def moments_case(k=None, tiered=False, swept=False, ek=False, D=2, n_i=10, n_j=9):
    def build(rng):
        seg_l_i, seg_r_i = segments(rng, n_i)
        seg_l_j, seg_r_j = segments(rng, n_j)
        kw = dict(seg_l_i=seg_l_i, seg_r_i=seg_r_i, seg_l_j=seg_l_j, seg_r_j=seg_r_j,
                  a_squared=A2)
        if swept:
            kw["k_array"] = np.array([1.0, 3.5, 7.0])
        else:
            kw["k"] = k
        kw["max_d"] = D
        if tiered:
            rules = [gauss01(3), gauss01(5), gauss01(8)]
            kw.update(tier_t=np.concatenate([r[0] for r in rules]),
                      tier_w=np.concatenate([r[1] for r in rules]),
                      tier_n_qp=np.array([3, 5, 8]), tier_ratio=np.array([0.0, 2.0, 4.0]))
        else:
            kw["gl_t"], kw["gl_w"] = gauss01(6)
        if ek:
            kw.update(group_i=rng.integers(-1, 2, n_i), group_j=rng.integers(-1, 2, n_j),
                      a_ek=0.02)
        return Case(kw)
    return build


def reg_case(ek):
    def build(rng, n_seg=5, n_qp=4):
        t, w = gauss01(n_qp)
        s = ((np.arange(n_seg)[:, None] + t[None, :]) * 0.02).reshape(-1)
        R = np.sqrt((s[:, None] - s[None, :]) ** 2 + 1e-6)
        wu = np.stack([np.tile(0.02 * w * (0.02 * t) ** p, (n_seg, 1)) for p in range(3)])
        kw = dict(R=R, wu_pow=wu, k_array=np.array([1.0, 2.0, 5.0]))
        if ek:
            kw["a_ek"] = 0.001
        return Case(kw)
    return build


def somm_proj_case(rng, M=11, S=9):
    from test_somm_proj import GROUND_Z, make_grid, random_points
    grid = make_grid(rng, 6, short=True)
    obs, t_obs = random_points(rng, M)
    src, t_src = random_points(rng, S)
    return Case(dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GROUND_Z, k=2.0,
                     **grid.kwargs()))


def somm_q_case(rng):
    from test_somm_proj import make_grid
    from test_somm_remainder_q import q_args, side
    grid = make_grid(rng, 6, short=True)
    I = side(rng, 10, 3, 3, 11, sorted_supports=False)
    J = side(rng, 9, 3, 3, 10)
    return Case(q_args(I, J, grid))


def extents_case(rng, n=23):
    x = rng.uniform(-2, 2, n)
    return Case(dict(x=x, y=rng.uniform(-2, 2, n), d_b=rng.uniform(0, 1, n)))


def below_proj_case(rng):
    from test_below_proj import base_args, points
    kw = base_args()
    kw["obs"], kw["t_obs"] = points(rng, 11)
    kw["src"], kw["t_src"] = points(rng, 10)
    return Case(kw)


def transmitted_proj_case(transposed, n_zp):
    def build(rng):
        from test_transmitted_proj import base_args, points
        kw = base_args()
        kw["above"], kw["t_above"] = points(rng, 11, "above")
        kw["below"], kw["t_below"] = points(rng, 9, "below")
        kw["grid_vals"] = cplx(rng, (n_zp, 5, 6, 7))
        kw["transposed"] = transposed
        return Case(kw)
    return build


def field_galerkin_case(fused):
    def build(rng, P=3, q=5, n_seg=12, nc=6, i0=3, A=3):
        nb = n_seg - A + 1
        supp = rng.permutation(n_seg)[(np.arange(nb)[:, None] + np.arange(A)[None, :])]
        pos_s = rng.permutation(n_seg) - 2  # two segments are not sources
        ns = n_seg - 2
        return Case(dict(proj=cplx(rng, (nc * q, ns * q)), W_obs=rng.normal(size=(P, nc, q)),
                         W_src=rng.normal(size=(P, ns, q)), supp_seg=supp.astype(np.int64),
                         polys=rng.normal(size=(nb, A, P)),
                         pos_o=rng.permutation(n_seg).astype(np.int64),
                         pos_s=pos_s.astype(np.int64), i0=i0, Q=cplx(rng, (nb, nb)),
                         fused=fused), inplace="Q", strict_target=True)
    return build


def bessel_case(rng):
    # every branch: series, recurrence, asymptotics, both half-planes
    r = rng.uniform(0.0, 40.0, 33)
    return Case(dict(x=r * np.exp(1j * rng.uniform(-np.pi, np.pi, 33))))


def engine_case(identity):
    def build(rng):
        gx, gw = np.polynomial.legendre.leggauss(9)
        kw = dict(rho=0.7, h=0.4, k_p=1.0, k_m=2.0 - 0.5j)
        if identity:
            kw["use_k_m"] = True
        kw.update(rtol=1e-8, depth=6, detour=0.5, gx=gx, gw=gw, max_panels=60)
        return Case(kw)
    return build


def near_interface_batch_case(rng, n=11):
    gx, gw = np.polynomial.legendre.leggauss(9)
    return Case(dict(k_p=1.2, k_m=2.5 - 0.6j, rho=rng.uniform(0, 2, n), z=rng.uniform(0, 0.5, n),
                     zp=-rng.uniform(0.05, 0.5, n), rtol=1e-8, lam_mult=1.5, depth=8, detour=0.5,
                     gx=gx, gw=gw))


def near_interface_columns_case(rng, n_col=10):
    gx, gw = np.polynomial.legendre.leggauss(9)
    offsets = np.concatenate([[0], np.cumsum(rng.integers(0, 5, n_col))]).astype(np.int64)
    n = int(offsets[-1])
    return Case(dict(k_p=1.2, k_m=2.5 - 0.6j, rho=rng.uniform(0, 2, n_col), offsets=offsets,
                     z=rng.uniform(0, 0.5, n), zp=-rng.uniform(0.05, 0.5, n), lam_mult=1.5, p=1,
                     detour=0.5, n_threads=3, gx=gx, gw=gw))


def razor_moments_case(k, ek=True, n_obs=11, n_seg=13):
    def build(rng):
        t = tangents(rng, n_seg)
        kw = dict(obs=rng.uniform(-1, 1, (n_obs, 3)), seg_p0=rng.uniform(-1, 1, (n_seg, 3)),
                  seg_t=t, seg_h=rng.uniform(0.05, 0.2, n_seg), a=np.full(n_seg, 1e-3))
        x, w = np.polynomial.legendre.leggauss(6)
        kw.update(xg=x, wg=w, k=k, need_m1=True)
        if ek:
            kw.update(group_i=rng.integers(-1, 2, n_obs), group_j=rng.integers(-1, 2, n_seg),
                      a_ek=rng.uniform(1e-3, 3e-3, n_seg))
        else:
            empty = np.zeros(0, np.int64)
            kw.update(group_i=empty, group_j=empty, a_ek=np.zeros(0))
        return Case(kw)
    return build


def razor_t1_case(weighted, n_rows=4, n_path=3, n_seg=12, n_basis=10):
    def build(rng):
        n_obs = n_rows * n_path
        kw = dict(M0=cplx(rng, (n_obs, n_seg)), M1=cplx(rng, (n_obs, n_seg)),
                  s_a=rng.integers(0, n_seg, n_basis), s_b=rng.integers(0, n_seg, n_basis),
                  h_a=rng.uniform(0.05, 0.2, n_basis), h_b=rng.uniform(0.05, 0.2, n_basis),
                  fall_a=rng.integers(0, 2, n_basis).astype(bool),
                  fall_b=rng.integers(0, 2, n_basis).astype(bool))
        if weighted:
            kw.update(sig_a=rng.uniform(-1, 1, n_basis), sig_b=rng.uniform(-1, 1, n_basis),
                      obs_c=rng.uniform(-1, 1, (n_obs, 3)), obs_t=tangents(rng, n_obs),
                      src_c=rng.uniform(-1, 1, (n_seg, 3)), src_t=tangents(rng, n_seg),
                      wts=rng.uniform(0.1, 1, n_obs), n_path=n_path, window_kind=0,
                      eps_t=5.0 - 1.5j, ground_z=-0.4, coefficient=0.5 + 0.5j)
        else:
            kw.update(t_out=tangents(rng, n_obs), td_a=tangents(rng, n_basis).T.copy(),
                      td_b=tangents(rng, n_basis).T.copy(), wts=rng.uniform(0.1, 1, n_obs),
                      n_path=n_path)
        return Case(kw)
    return build


def six_fill_case(transmitted):
    def build(rng):
        gx, gw = np.polynomial.legendre.leggauss(9)
        gxc, gwc = np.polynomial.legendre.leggauss(5)
        n = 9
        kw = dict(k_p=1.0, k_m=2.0 - 0.5j, rho=rng.uniform(0.0, 2.0, n))
        if transmitted:
            kw.update(z=rng.uniform(0.1, 1.0, n), zp=-rng.uniform(0.1, 1.0, n), swap=False)
        else:
            kw.update(h=rng.uniform(0.2, 1.5, n))
        kw.update(rtol_fine=1e-8, depth=6, detour=0.5, gx=gx, gw=gw, selfconv=True,
                  rtol_coarse=1e-5, depth_coarse=4, detour_coarse=0.5, gxc=gxc, gwc=gwc,
                  max_panels=60)
        return Case(kw)
    return build


def transmitted_integrand_case(rng):
    lam = rng.uniform(0.0, 6.0, 17) + 1j * rng.uniform(0.0, 0.5, 17)
    return Case(dict(lam=lam, rho=0.7, z=0.3, zp=-0.4, k_p=1.0, k_m=2.0 - 0.5j, swap=True))


def sinusoidal_tensor_case(refl, ek, M=10, N=9, Q=6):
    def build(rng):
        t, w = np.polynomial.legendre.leggauss(Q)
        obs, src = rng.uniform(-1, 1, (M, 3)), rng.uniform(-1, 1, (N, 3))
        kw = dict(obs_centers=obs, obs_tangents=tangents(rng, M), src_centers=src,
                  src_tangents=tangents(rng, N), seg_h=rng.uniform(0.1, 0.4, N), a=1e-3,
                  k=3.0, eta=376.73, gl_t=t, gl_w=w)
        if ek:
            # int8 gating codes passed wider: a one-byte type has no alignment or byte order
            kw.update(src_a=rng.uniform(0.0, 0.2, N), ind1=rng.integers(0, 3, N).astype(np.int64),
                      ind2=rng.integers(0, 3, N).astype(np.int64))
        if refl:
            d = obs[:, None, :] - src[None, :, :]
            hxy = np.hypot(d[..., 0], d[..., 1])
            px, py = -d[..., 1] / hxy, d[..., 0] / hxy
            kw.update(cos_th=d[..., 2] / np.linalg.norm(d, axis=2), px=px, py=py,
                      tm_p=rng.uniform(-1, 1, (M, N)), tn_p=rng.uniform(-1, 1, (M, N)),
                      eps_t=6.0 - 1.5j)
        return Case(kw)
    return build


def sinusoidal_far_fill_case(ek, M=9, nq=2, N=10, n_gl=5):
    def build(rng):
        t, w = np.polynomial.legendre.leggauss(n_gl)
        starts = np.concatenate([[0], np.cumsum(rng.integers(0, 4, M))]).astype(np.int64)
        nnz = int(starts[-1])
        kw = dict(obs_centers=rng.uniform(-1, 1, (M * nq, 3)), obs_tangents=tangents(rng, M * nq),
                  obs_radius=rng.uniform(1e-3, 2e-3, M * nq), src_centers=rng.uniform(-1, 1, (N, 3)),
                  src_tangents=tangents(rng, N), src_hh=rng.uniform(0.05, 0.2, N), k=3.0,
                  eta=376.73, gl_t=t, gl_w=w, w_entry=cplx(rng, (nnz, nq)), starts=starts)
        if ek:
            gx, gw = np.polynomial.legendre.leggauss(8)
            kw.update(src_a=rng.uniform(0.0, 0.05, N), group_obs=rng.integers(-1, 2, M),
                      group_src=rng.integers(-1, 2, N), ek_gx=gx, ek_gw=gw)
        return Case(kw)
    return build


# one row per entry that takes arrays; seg_seg_static_moments_bspline_uniform
# and its _ek twin take none
def somm_six_case(rng):
    """Nodes on both sides of rho = 2h, a loose tolerance to stay quick."""
    r1 = rng.uniform(0.05, 1.5, 12)
    th = rng.uniform(0.0, 1.5, 12)
    return Case(dict(eps_t=10 - 2j, k2=2 * np.pi, rho=r1 * np.sin(th), h=r1 * np.cos(th),
                     rtol=1e-6))


ENTRIES = [
    ("assemble_Z_bspline", dense_case(False, False)),
    ("assemble_Z_bspline_cplx_eps", dense_case(False, True)),
    ("assemble_Z_bspline_weighted", dense_case(True, False, D=1)),
    ("assemble_Z_bspline_weighted_cplx_eps", dense_case(True, True)),
    ("assemble_Z_bspline_swept", swept_assembly_case),
    ("assemble_Z_bspline_windowed", windowed_case(False, False)),
    ("assemble_Z_bspline_windowed_cplx_eps", windowed_case(False, True, D=1)),
    ("assemble_Z_bspline_weighted_windowed", windowed_case(True, False)),
    ("assemble_Z_bspline_weighted_windowed_cplx_eps", windowed_case(True, True)),
    ("assemble_Z_enrich", enrich_case),
    ("bspline_assemble_offedge_block", block_case(False, False)),
    ("bspline_assemble_offedge_block_refl", block_case(True, False, D=1)),
    ("bspline_assemble_offedge_block_ek", block_case(False, True)),
    ("bspline_assemble_offedge_block_refl_ek", block_case(True, True)),
    ("seg_seg_full_moments_bspline", moments_case(k=6.0)),
    ("seg_seg_full_moments_bspline_cplx", moments_case(k=6.0 - 0.5j, D=1)),
    ("seg_seg_full_moments_bspline_tiered", moments_case(k=6.0, tiered=True)),
    ("seg_seg_full_moments_bspline_cplx_tiered", moments_case(k=6.0 - 0.5j, tiered=True)),
    ("seg_seg_full_moments_bspline_swept", moments_case(swept=True)),
    ("seg_seg_full_moments_bspline_ek", moments_case(k=6.0, ek=True)),
    ("seg_seg_full_moments_bspline_swept_ek", moments_case(swept=True, ek=True, D=1)),
    ("seg_seg_reg_moments_bspline_swept", reg_case(False)),
    ("seg_seg_reg_moments_bspline_swept_ek", reg_case(True)),
    ("pair_extents_below", extents_case),
    ("assemble_field_galerkin", field_galerkin_case(True)),
    ("assemble_field_galerkin", field_galerkin_case(False)),
    ("remainder_field_proj_batch_below", below_proj_case),
    ("transmitted_field_proj_batch", transmitted_proj_case(False, 1)),
    ("transmitted_field_proj_batch", transmitted_proj_case(True, 5)),
    ("bessel_j0_j1x_complex", bessel_case),
    ("contour_engine_sommerfeld_identity", engine_case(identity=True)),
    ("contour_engine_synth6", engine_case(identity=False)),
    ("below_six_integrals_batch", six_fill_case(transmitted=False)),
    ("transmitted_integrand_six", transmitted_integrand_case),
    ("transmitted_six_integrals_batch", six_fill_case(transmitted=True)),
    ("somm_six_integrals_batch", somm_six_case),
    ("remainder_field_proj_batch", somm_proj_case),
    ("sommerfeld_remainder_bspline_Q", somm_q_case),
    ("razor_seg_moments", razor_moments_case(6.0)),
    ("razor_seg_moments_cplx", razor_moments_case(6.0 - 0.7j)),
    ("razor_assemble_t1", razor_t1_case(False)),
    ("razor_assemble_t1_weighted", razor_t1_case(True)),
    ("sinusoidal_field_tensor", sinusoidal_tensor_case(False, False)),
    ("sinusoidal_field_tensor_refl", sinusoidal_tensor_case(True, False)),
    ("sinusoidal_field_tensor_ek", sinusoidal_tensor_case(False, True)),
    ("sinusoidal_field_tensor_ek_refl", sinusoidal_tensor_case(True, True)),
    ("sinusoidal_galerkin_far_fill", sinusoidal_far_fill_case(False)),
    ("sinusoidal_galerkin_far_fill_ek", sinusoidal_far_fill_case(True)),
    # _sixfold_kernels
    ("near_interface_six_batch", near_interface_batch_case),
    ("near_interface_six_columns", near_interface_columns_case),
]


# --- the test -----------------------------------------------------------------

def run(fn, case, kwargs):
    """Call with kwargs; the in-place target is copied first unless the caller
    replaced it already. Returns the outputs as a tuple of arrays."""
    kw = dict(kwargs)
    if case.inplace is not None and kw[case.inplace] is case.kwargs[case.inplace]:
        kw[case.inplace] = case.kwargs[case.inplace].copy()
    out = fn(**kw)
    if case.inplace is not None:
        assert out is None
        return (np.array(kw[case.inplace]),)
    # scalars of a result tuple (health fields, values) compare as 0-d arrays
    return tuple(np.asarray(o) for o in out) if isinstance(out, tuple) else (out,)


def array_args(case, layout):
    names = [n for n, v in case.kwargs.items() if isinstance(v, np.ndarray) and v.size > 0]
    if case.inplace is not None and (layout == "byteswapped" or case.strict_target):
        names.remove(case.inplace)
    if layout in ("misaligned", "byteswapped"):
        # one-byte elements (bool flags) have neither alignment nor byte order
        names = [n for n in names if case.kwargs[n].dtype.itemsize > 1]
    return names


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("entry, build", ENTRIES, ids=[e for e, _ in ENTRIES])
def test_layouts_give_identical_bits(acc, few_threads, entry, build, layout):
    case = build(np.random.default_rng(zlib.crc32(entry.encode())))
    fn = getattr(acc, entry) if hasattr(acc, entry) else getattr(_sixfold_kernels, entry)
    before = {n: np.array(v) for n, v in case.kwargs.items() if isinstance(v, np.ndarray)}
    expected = run(fn, case, case.kwargs)
    assert any(np.any(e != 0) for e in expected)
    names = array_args(case, layout)
    assert names
    change = LAYOUTS[layout]
    for chosen in [[n] for n in names] + [names]:
        kw = dict(case.kwargs)
        for n in chosen:
            kw[n] = change(case.kwargs[n])
        got = run(fn, case, kw)
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            assert g.dtype == e.dtype and g.shape == e.shape, chosen
            np.testing.assert_array_equal(g, e, err_msg=f"{entry}: {layout} {chosen}")
    # inputs are read, never written
    for n, v in before.items():
        np.testing.assert_array_equal(case.kwargs[n], v)
