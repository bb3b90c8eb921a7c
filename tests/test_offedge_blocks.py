"""Fused off-edge impedance blocks: free space, Fresnel image, extended kernel."""

import numpy as np
import pytest

from conftest import CancelWord, aborts_mid_call, gauss01, random_segments
from reference.blocks import fresnel_weights, galerkin_combine, offedge_block, offedge_moments

A2 = 1e-4  # squared wire radius
K = 2.0 * np.pi / 1.5
OMEGA = 2.0 * np.pi * 2e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
ENTRIES = (
    "bspline_assemble_offedge_block",
    "bspline_assemble_offedge_block_refl",
    "bspline_assemble_offedge_block_ek",
    "bspline_assemble_offedge_block_refl_ek",
)
REFL = (complex(8.0, -2.5), complex(0.3, 0.1), complex(-1.0, 0.2))  # eps_t, phi_c0, phi_c1
A_EK = 0.05


def make_side(rng, n_seg, n_basis, D, centre=(0.0, 0.0, 0.0), spread=0.6):
    segl, segr = random_segments(rng, n_seg, spread=spread)
    segl = segl + np.asarray(centre)
    segr = segr + np.asarray(centre)
    tan = (segr - segl) / np.linalg.norm(segr - segl, axis=1)[:, None]
    return {
        "supp": rng.integers(0, n_seg, size=(n_basis, D + 1)),
        "polys": rng.normal(size=(n_basis, D + 1, D + 1)),
        "segl": segl,
        "segr": segr,
        "tan": tan,
    }


def mirror(side):
    """Geometric mirror about z = 0: points and tangents."""
    flip = np.array([1.0, 1.0, -1.0])
    out = dict(side)
    out.update(segl=side["segl"] * flip, segr=side["segr"] * flip, tan=side["tan"] * flip)
    return out


def call(acc, name, I, J, max_d, t, w, groups=None, a_ek=A_EK, refl=REFL, omega=OMEGA, mu=MU,
         k=K, **kw):
    """Call one member by keyword (so the argument names are exercised too)."""
    args = dict(supp_I=I["supp"], polys_I=I["polys"], segl_I=I["segl"], segr_I=I["segr"],
                tan_I=I["tan"], supp_J=J["supp"], polys_J=J["polys"], segl_J=J["segl"],
                segr_J=J["segr"], tan_J=J["tan"], a_squared=A2, k=k, omega=omega, eps=EPS,
                mu=mu, max_d=max_d, gl_t=t, gl_w=w)
    if name.endswith("_ek"):
        args.update(group_I=groups[0], group_J=groups[1], a_ek=a_ek)
    if "_refl" in name:
        args.update(eps_t=refl[0], phi_c0=refl[1], phi_c1=refl[2])
    args.update(kw)
    return getattr(acc, name)(**args)


def reference(name, I, J, max_d, t, w, groups=None, a_ek=A_EK, refl=REFL, omega=OMEGA, mu=MU,
              k=K):
    ek = (groups[0], groups[1], a_ek) if name.endswith("_ek") else None
    rf = refl if "_refl" in name else None
    return offedge_block(I, J, A2, k, omega, EPS, mu, max_d, t, w, ek=ek, refl=rf)


def assert_block_close(Z, Zref, rtol):
    assert Z.shape == Zref.shape
    assert Z.dtype == np.complex128
    scale = np.max(np.abs(Zref))
    assert scale > 0
    np.testing.assert_array_less(np.abs(Z - Zref), rtol * scale)


@pytest.fixture
def pair_of_sides(rng):
    def build(D, nSegI=4, nSegJ=5, nI=3, nJ=4, image=False):
        I = make_side(rng, nSegI, nI, D, centre=(0.0, 0.0, 1.2))
        J = make_side(rng, nSegJ, nJ, D, centre=(0.7, 0.2, 0.9 if image else 0.0))
        groups = (rng.integers(-1, 2, size=nSegI), rng.integers(-1, 2, size=nSegJ))
        return I, (mirror(J) if image else J), groups

    return build


# --- against the numpy moments-plus-combine reference -------------------------------

@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [1, 7, 8, 9, 31, 64, 65])
def test_block_matches_reference(acc, pair_of_sides, name, D, n_qp):
    I, J, groups = pair_of_sides(D, image="_refl" in name)
    t, w = gauss01(n_qp)
    Z = call(acc, name, I, J, D, t, w, groups=groups)
    # sums of up to 65^2 terms in another order than numpy's einsum
    assert_block_close(Z, reference(name, I, J, D, t, w, groups=groups), 1e-12)


@pytest.mark.parametrize("D", [1, 2])
def test_mixed_eligibility_changes_only_eligible_pairs(acc, pair_of_sides, D):
    I, J, _ = pair_of_sides(D)
    # close, partly coaxial unions so that the factor is well above rounding
    J = dict(J, segl=I["segl"][[0, 1, 2, 3, 0]] + [0.0, 0.0, -0.3],
             segr=I["segr"][[0, 1, 2, 3, 0]] + [0.0, 0.0, -0.3], tan=I["tan"][[0, 1, 2, 3, 0]])
    groups = (np.array([0, 1, -1, 2]), np.array([0, 3, -1, 2, 1]))
    t, w = gauss01(9)
    Zek = call(acc, "bspline_assemble_offedge_block_ek", I, J, D, t, w, groups=groups)
    Zplain = call(acc, "bspline_assemble_offedge_block", I, J, D, t, w)
    Zref = reference("bspline_assemble_offedge_block_ek", I, J, D, t, w, groups=groups)
    assert_block_close(Zek, Zref, 1e-12)
    assert np.max(np.abs(Zek - Zplain)) > 1e-6 * np.max(np.abs(Zplain))


# --- extended kernel reductions --------------------------------------------------------

@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize(
    "case", ["a_ek_zero", "labels_negative", "no_equal_labels", "equal_negative_labels"])
def test_ek_reduces_to_plain_block(acc, pair_of_sides, weighted, case):
    I, J, groups = pair_of_sides(2, image=weighted)
    a_ek = A_EK
    if case == "a_ek_zero":
        a_ek = 0.0
        groups = (np.zeros(4, np.int64), np.zeros(5, np.int64))
    elif case == "labels_negative":
        groups = (np.full(4, -1), np.full(5, -1))
    elif case == "no_equal_labels":
        groups = (np.array([0, 1, 0, 1]), np.array([2, 3, 4, 2, 3]))
    else:
        groups = (np.array([-1, -2, -1, -2]), np.array([-2, -1, -1, -2, -1]))
    t, w = gauss01(9)
    plain = "bspline_assemble_offedge_block_refl" if weighted else "bspline_assemble_offedge_block"
    Zek = call(acc, plain + "_ek", I, J, 2, t, w, groups=groups, a_ek=a_ek)
    # a_ek = 0 gives the factor 1 + 0j exactly; ineligible pairs skip it
    np.testing.assert_array_equal(Zek, call(acc, plain, I, J, 2, t, w))


# --- closed form: static mutual term of pulse bases ----------------------------------

def _g2(x, rho):
    # second antiderivative of 1/sqrt(x^2 + rho^2)
    return x * np.arcsinh(x / rho) - np.sqrt(x * x + rho * rho)


def test_static_pulse_mutual_term_converges(acc):
    """k = 0, one pulse on each of two parallel segments: Z = j omega mu zA with
    zA = (1/4 pi) int int du dv / sqrt((u - v)^2 + rho^2), rho^2 = d^2 + a^2."""
    L1, L2, s, d = 0.5, 0.4, 0.15, 0.2
    rho = np.sqrt(d * d + A2)
    exact = (_g2(L1 - s, rho) - _g2(-s, rho) - _g2(L1 - s - L2, rho) + _g2(-s - L2, rho))
    exact_Z = 1j * OMEGA * MU * exact / (4.0 * np.pi)
    pulse = np.array([[[1.0, 0.0], [0.0, 0.0]]])  # piece 1 keeps a valid index and zero coefficients
    I = {"supp": np.array([[0, 0]]), "polys": pulse, "segl": np.array([[0.0, 0.0, 0.0]]),
         "segr": np.array([[0.0, 0.0, L1]]), "tan": np.array([[0.0, 0.0, 1.0]])}
    J = {"supp": np.array([[0, 0]]), "polys": pulse, "segl": np.array([[d, 0.0, s]]),
         "segr": np.array([[d, 0.0, s + L2]]), "tan": np.array([[0.0, 0.0, 1.0]])}
    errors = []
    for n_qp in (2, 4, 8, 16, 24):
        t, w = gauss01(n_qp)
        Z = call(acc, "bspline_assemble_offedge_block", I, J, 1, t, w, k=0.0)
        errors.append(abs(Z[0, 0] - exact_Z) / abs(exact_Z))
    assert all(b < a for a, b in zip(errors, errors[1:]))
    assert errors[-1] < 1e-13


# --- Fresnel limits ------------------------------------------------------------------

@pytest.mark.parametrize("D", [1, 2])
def test_unit_eps_t_removes_vector_potential_image(acc, pair_of_sides, D):
    I, Jm, _ = pair_of_sides(D, image=True)
    t, w = gauss01(8)
    phi_c0 = complex(0.7, -0.2)
    Zr = call(acc, "bspline_assemble_offedge_block_refl", I, Jm, D, t, w,
              refl=(1.0, phi_c0, complex(3.0, 1.0)))
    charge_only = call(acc, "bspline_assemble_offedge_block", I, Jm, D, t, w, mu=0.0)
    assert_block_close(Zr, phi_c0 * charge_only, 1e-13)


@pytest.mark.parametrize("name", ["bspline_assemble_offedge_block_refl",
                                  "bspline_assemble_offedge_block_refl_ek"])
def test_large_eps_t_gives_mirror_block(acc, pair_of_sides, name):
    I, Jm, groups = pair_of_sides(2, image=True)
    t, w = gauss01(8)
    Zr = call(acc, name, I, Jm, 2, t, w, groups=groups, refl=(1e20, 0.0, 1.0))
    Zm = call(acc, name.replace("_refl", ""), I, Jm, 2, t, w, groups=groups)
    # rho_v = 1 - O(1/sqrt(eps_t)), rho_h = -1 + O(1/sqrt(eps_t))
    assert_block_close(Zr, Zm, 1e-8)


def test_vertically_aligned_midpoints_use_x_axis(acc):
    """d_x = d_y = 0 falls back to p_hat = (1, 0, 0); a tiny y offset gives
    p_hat = (-1, 0, 0), the same P, so the block is continuous there."""
    tan_I = np.array([[0.6, 0.0, 0.8]])
    tan_J = np.array([[0.0, 0.8, -0.6]])

    def side(mid, tan):
        return {"supp": np.array([[0, 0]]), "polys": np.array([[[0.5, 2.0], [1.0, -3.0]]]),
                "segl": mid - 0.1 * tan, "segr": mid + 0.1 * tan, "tan": tan}

    t, w = gauss01(8)
    I = side(np.array([[0.0, 0.0, 0.5]]), tan_I)
    aligned = side(np.array([[0.0, 0.0, -0.5]]), tan_J)
    shifted = side(np.array([[0.0, 1e-12, -0.5]]), tan_J)
    Za = call(acc, "bspline_assemble_offedge_block_refl", I, aligned, 1, t, w)
    Zs = call(acc, "bspline_assemble_offedge_block_refl", I, shifted, 1, t, w)
    assert np.all(np.isfinite(Za))
    assert_block_close(Za, reference("bspline_assemble_offedge_block_refl", I, aligned, 1, t, w),
                       1e-13)
    assert_block_close(Zs, Za, 1e-10)


def test_fresnel_weight_limits_in_reference():
    """The reference weights themselves: eps_t = 1 gives w_A = 0, w_Phi = phi_c0;
    coincident midpoints give rho_v = rho_h = -1."""
    mid_i = np.array([[0.1, 0.2, 0.5]])
    mid_j = np.array([[0.3, -0.1, -0.4]])
    tan = np.array([[0.0, 0.6, 0.8]])
    wA, wPhi = fresnel_weights(mid_i, mid_j, tan, tan, 1.0, 0.5, 2.0)
    assert abs(wA[0, 0]) < 1e-15 and abs(wPhi[0, 0] - 0.5) < 1e-15
    wA, wPhi = fresnel_weights(mid_i, mid_i, tan, tan, 4.0, 0.0, 1.0)
    assert wPhi[0, 0] == -1.0


# --- reciprocity ---------------------------------------------------------------------

@pytest.mark.parametrize("name", ["bspline_assemble_offedge_block", "bspline_assemble_offedge_block_ek"])
@pytest.mark.parametrize("D", [1, 2])
def test_swapping_sides_transposes_block(acc, pair_of_sides, name, D):
    I, J, groups = pair_of_sides(D, nSegI=6, nSegJ=3, nI=5, nJ=2)
    t, w = gauss01(9)
    Z = call(acc, name, I, J, D, t, w, groups=groups)
    Zt = call(acc, name, J, I, D, t, w, groups=groups[::-1])
    # the same sums in another order
    assert_block_close(Zt, Z.T, 1e-13)


# --- cross-path with the moment entry and the dense assemblies --------------------

def _same_side(rng, D, n_seg=7, n_basis=6):
    return make_side(rng, n_seg, n_basis, D, spread=1.5)


@pytest.mark.skipif(not hasattr(__import__("_accelerators"), "seg_seg_full_moments_bspline_ek"),
                    reason="needs the compiled moment entries")
@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [7, 9])
def test_block_equals_compiled_moments_then_combine(acc, pair_of_sides, name, D, n_qp):
    I, J, groups = pair_of_sides(D, image="_refl" in name)
    t, w = gauss01(n_qp)
    if name.endswith("_ek"):
        Jm = acc.seg_seg_full_moments_bspline_ek(I["segl"], I["segr"], J["segl"], J["segr"], A2, K,
                                                 D, t, w, groups[0], groups[1], A_EK)
    else:
        Jm = acc.seg_seg_full_moments_bspline(I["segl"], I["segr"], J["segl"], J["segr"], A2, K,
                                              D, t, w)
    if "_refl" in name:
        wA, wPhi = fresnel_weights(0.5 * (I["segl"] + I["segr"]), 0.5 * (J["segl"] + J["segr"]),
                                   I["tan"], J["tan"], *REFL)
    else:
        wA = I["tan"] @ J["tan"].T
        wPhi = np.ones_like(wA)
    Zref = galerkin_combine(Jm, I["supp"], I["polys"], J["supp"], J["polys"], wA, wPhi, OMEGA,
                            EPS, MU)
    # the moments are the same tile sums; only the combine's order differs
    assert_block_close(call(acc, name, I, J, D, t, w, groups=groups), Zref, 1e-13)


@pytest.mark.skipif(not all(hasattr(__import__("_accelerators"), n) for n in
                            ("seg_seg_full_moments_bspline_ek", "assemble_Z_bspline")),
                    reason="needs the moment entries and the dense assembly")
@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [1, 8, 9, 31])
def test_same_sides_equal_moments_then_assembly(acc, rng, ek, D, n_qp):
    S = _same_side(rng, D)
    t, w = gauss01(n_qp)
    if ek:
        groups = rng.integers(-1, 2, size=len(S["segl"]))
        J = acc.seg_seg_full_moments_bspline_ek(S["segl"], S["segr"], S["segl"], S["segr"], A2, K,
                                                D, t, w, groups, groups, A_EK)
        Zb = call(acc, "bspline_assemble_offedge_block_ek", S, S, D, t, w, groups=(groups, groups))
    else:
        J = acc.seg_seg_full_moments_bspline(S["segl"], S["segr"], S["segl"], S["segr"], A2, K, D,
                                             t, w)
        Zb = call(acc, "bspline_assemble_offedge_block", S, S, D, t, w)
    tan = S["tan"]
    # the tangent dot summed component by component, as the block forms it
    td = (tan[:, None, 0] * tan[None, :, 0] + tan[:, None, 1] * tan[None, :, 1]) + \
        tan[:, None, 2] * tan[None, :, 2]
    Zd = acc.assemble_Z_bspline(J, S["supp"], S["polys"], td, OMEGA, EPS, MU, D)
    # same tile sums and the same combine: equal bit for bit
    np.testing.assert_array_equal(Zb, Zd)


@pytest.mark.skipif(not hasattr(__import__("_accelerators"), "assemble_Z_bspline_weighted"),
                    reason="needs the weighted dense assembly")
@pytest.mark.parametrize("D", [1, 2])
def test_refl_same_sides_equal_weighted_assembly(acc, rng, D):
    S = _same_side(rng, D)
    S = {**S, "segl": S["segl"] + [0, 0, 2.0], "segr": S["segr"] + [0, 0, 2.0]}
    Sm = mirror(S)
    t, w = gauss01(8)
    mid = 0.5 * (S["segl"] + S["segr"])
    wA, wPhi = fresnel_weights(mid, 0.5 * (Sm["segl"] + Sm["segr"]), S["tan"], Sm["tan"], *REFL)
    J = offedge_moments(S["segl"], S["segr"], Sm["segl"], Sm["segr"], A2, K, D, t, w)
    Zw = acc.assemble_Z_bspline_weighted(J, S["supp"], S["polys"], wA, wPhi, OMEGA, EPS, MU, D)
    # the block's rows and columns share one basis table, mirrored on the J side
    Zb = call(acc, "bspline_assemble_offedge_block_refl", S, Sm, D, t, w)
    assert_block_close(Zb, Zw, 1e-12)


# --- shapes and empty inputs ---------------------------------------------------------

@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("nI, nJ", [(0, 3), (2, 0), (0, 0)])
def test_empty_block_ignores_raised_word(acc, pair_of_sides, name, nI, nJ):
    I, J, groups = pair_of_sides(1, nI=nI, nJ=nJ)
    word = CancelWord(1)
    t, w = gauss01(4)
    Z = call(acc, name, I, J, 1, t, w, groups=groups, cancel_flag=word.address)
    assert Z.shape == (nI, nJ) and Z.dtype == np.complex128


@pytest.mark.parametrize("name", ENTRIES)
def test_empty_rule_gives_zeros(acc, pair_of_sides, name):
    I, J, groups = pair_of_sides(2, image="_refl" in name)
    Z = call(acc, name, I, J, 2, np.zeros(0), np.zeros(0), groups=groups)
    assert Z.shape == (3, 4)
    assert np.all(Z == 0)


def test_longer_tables_pass_and_extra_entries_are_ignored(acc, pair_of_sides):
    I, J, _ = pair_of_sides(1)
    t, w = gauss01(5)
    Z = call(acc, "bspline_assemble_offedge_block", I, J, 1, t, w)
    I2 = dict(I, polys=np.concatenate([I["polys"], np.full((2, 2, 2), np.nan)]),
              segr=np.concatenate([I["segr"], np.full((1, 3), np.nan)]))
    Z2 = call(acc, "bspline_assemble_offedge_block", I2, J, 1, t, np.append(w, np.nan))
    np.testing.assert_array_equal(Z, Z2)


def test_list_arguments_are_converted(acc, pair_of_sides):
    I, J, _ = pair_of_sides(1)
    t, w = gauss01(3)
    Z = call(acc, "bspline_assemble_offedge_block", I, J, 1, t, w)
    Il = {key: value.tolist() for key, value in I.items()}
    np.testing.assert_array_equal(Z, call(acc, "bspline_assemble_offedge_block", Il, J, 1,
                                          t.tolist(), w.tolist()))


# --- cancellation --------------------------------------------------------------------

@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("value", [1, -1])
def test_raised_word_aborts(acc, pair_of_sides, name, value):
    I, J, groups = pair_of_sides(1)
    word = CancelWord(value)
    t, w = gauss01(4)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        call(acc, name, I, J, 1, t, w, groups=groups, cancel_flag=word.address)
    # the word stays raised: a second call aborts at once too
    with pytest.raises(acc.AcceleratorAborted):
        call(acc, name, I, J, 1, t, w, groups=groups, cancel_flag=word.address)


@pytest.mark.parametrize("name", ENTRIES)
def test_lowered_word_and_no_word_agree(acc, pair_of_sides, name):
    I, J, groups = pair_of_sides(2)
    word = CancelWord(0)
    t, w = gauss01(4)
    Z0 = call(acc, name, I, J, 2, t, w, groups=groups)
    Zw = call(acc, name, I, J, 2, t, w, groups=groups, cancel_flag=word.address)
    np.testing.assert_array_equal(Z0, Zw)


@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("bad", [-1, 1.5])
def test_bad_cancel_flag_is_type_error(acc, pair_of_sides, name, bad):
    I, J, groups = pair_of_sides(1)
    t, w = gauss01(2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(acc, name, I, J, 1, t, w, groups=groups, cancel_flag=bad)


# --- refusals -------------------------------------------------------------------------

@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("max_d", [0, 3])
def test_max_d_refused_before_arrays(acc, pair_of_sides, name, max_d):
    I, J, groups = pair_of_sides(1)
    I = dict(I, segr=np.zeros(3))  # malformed, never looked at
    t, w = gauss01(2)
    with pytest.raises(RuntimeError) as info:
        call(acc, name, I, J, max_d, t, w, groups=groups)
    assert str(info.value) == f"{name}: max_d must be 1 or 2"


def test_max_d_float_is_type_error(acc, pair_of_sides):
    I, J, _ = pair_of_sides(1)
    t, w = gauss01(2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(acc, "bspline_assemble_offedge_block", I, J, 1.5, t, w)


BAD_CASES = [
    # (description, mutation, exception, message)
    ("rank segr_I", lambda I, J, g, t, w: (dict(I, segr=I["segr"].ravel()), J, g, t, w),
     ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ("rank polys_J", lambda I, J, g, t, w: (I, dict(J, polys=J["polys"][0]), g, t, w),
     ValueError, "array has incorrect number of dimensions: 2; expected 3"),
    ("rank gl_t", lambda I, J, g, t, w: (I, J, g, t[None, :], w),
     ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ("width supp_J", lambda I, J, g, t, w: (I, dict(J, supp=J["supp"][:, :1]), g, t, w),
     RuntimeError, "support arrays must have shape (n, D+1)"),
    ("width supp_I", lambda I, J, g, t, w: (dict(I, supp=np.hstack([I["supp"], I["supp"]])), J, g, t, w),
     RuntimeError, "support arrays must have shape (n, D+1)"),
    ("polys_I rows", lambda I, J, g, t, w: (dict(I, polys=I["polys"][:-1]), J, g, t, w),
     RuntimeError, "{name}: polys_I must have shape (nI, D+1, D+1) with nI = len(supp_I)"),
    ("polys_J inner", lambda I, J, g, t, w: (I, dict(J, polys=J["polys"][:, :, :1]), g, t, w),
     RuntimeError, "{name}: polys_J must have shape (nJ, D+1, D+1) with nJ = len(supp_J)"),
    ("segl_I columns", lambda I, J, g, t, w: (dict(I, segl=I["segl"][:, :2]), J, g, t, w),
     RuntimeError, "{name}: segl_I must have 3 columns and at least len(segl_I) rows"),
    ("segr_I rows", lambda I, J, g, t, w: (dict(I, segr=I["segr"][:-1]), J, g, t, w),
     RuntimeError, "{name}: segr_I must have 3 columns and at least len(segl_I) rows"),
    ("tan_J columns", lambda I, J, g, t, w: (I, dict(J, tan=J["tan"][:, :2]), g, t, w),
     RuntimeError, "{name}: tan_J must have 3 columns and at least len(segl_J) rows"),
    ("segr_J rows", lambda I, J, g, t, w: (I, dict(J, segr=J["segr"][:2]), g, t, w),
     RuntimeError, "{name}: segr_J must have 3 columns and at least len(segl_J) rows"),
    ("gl_w short", lambda I, J, g, t, w: (I, J, g, t, w[:-1]),
     RuntimeError, "{name}: gl_w must be at least as long as gl_t"),
    ("supp_I high", lambda I, J, g, t, w: (dict(I, supp=np.where(np.arange(2) == 1, 4, I["supp"])), J, g, t, w),
     IndexError, "{name}: supp_I[0, 1] = 4 is outside the segment union [0, 4)"),
    ("supp_J negative", lambda I, J, g, t, w: (I, dict(J, supp=np.where(np.arange(2) == 0, -1, J["supp"])), g, t, w),
     IndexError, "{name}: supp_J[0, 0] = -1 is outside the segment union [0, 5)"),
]


@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("case", BAD_CASES, ids=[c[0] for c in BAD_CASES])
def test_refusals(acc, pair_of_sides, name, case):
    _, mutate, exc, message = case
    I, J, groups = pair_of_sides(1)
    t, w = gauss01(3)
    I, J, groups, t, w = mutate(I, J, groups, t, w)
    with pytest.raises(exc) as info:
        call(acc, name, I, J, 1, t, w, groups=groups, cancel_flag=CancelWord(1).address)
    assert str(info.value) == message.format(name=name)


@pytest.mark.parametrize("name", ["bspline_assemble_offedge_block_ek",
                                  "bspline_assemble_offedge_block_refl_ek"])
@pytest.mark.parametrize("which", [0, 1])
def test_group_length_refused(acc, pair_of_sides, name, which):
    I, J, groups = pair_of_sides(1)
    groups = list(groups)
    groups[which] = np.append(groups[which], 0)
    t, w = gauss01(3)
    with pytest.raises(RuntimeError) as info:
        call(acc, name, I, J, 1, t, w, groups=groups)
    assert str(info.value) == ("bspline_assemble_offedge_block_kernel_ek: group_I/group_J must "
                               "match the segment unions")


def test_group_rank_checked_after_rule(acc, pair_of_sides):
    I, J, groups = pair_of_sides(1)
    t, w = gauss01(3)
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        call(acc, "bspline_assemble_offedge_block_ek", I, J, 1, t, w,
             groups=(groups[0][None, :], groups[1]))


def test_group_length_is_per_segment_not_per_basis(acc, pair_of_sides):
    I, J, groups = pair_of_sides(1, nSegI=4, nI=6)
    t, w = gauss01(3)
    Z = call(acc, "bspline_assemble_offedge_block_ek", I, J, 1, t, w, groups=groups)
    assert Z.shape == (6, 4)


# --- threads ---------------------------------------------------------------------------

THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
from conftest import gauss01
from test_offedge_blocks import ENTRIES, call, make_side, mirror
rng = np.random.default_rng(11)
h = hashlib.sha256()
for D in (1, 2):
    I = make_side(rng, 9, 23, D, centre=(0.0, 0.0, 1.2))
    J = make_side(rng, 7, 17, D, centre=(0.5, 0.0, 0.0))
    groups = (rng.integers(-1, 2, 9), rng.integers(-1, 2, 7))
    t, w = gauss01(9)
    for name in ENTRIES:
        h.update(call(acc, name, I, mirror(J) if "_refl" in name else J, D, t, w,
                      groups=groups).tobytes())
print(h.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    from pathlib import Path

    from reference.threads import outputs_by_thread_count

    script = THREAD_SCRIPT.format(tests=str(Path(__file__).parent))
    digests = outputs_by_thread_count(script, (1, 7, 16))
    assert len(digests[0]) == 64
    assert digests[0] == digests[1] == digests[2]


@pytest.mark.parametrize("name", ["bspline_assemble_offedge_block",
                                  "bspline_assemble_offedge_block_refl_ek"])
def test_cancel_raised_from_another_thread(acc, rng, name):
    D = 2
    I = make_side(rng, 40, 120, D, centre=(0.0, 0.0, 1.5))
    J = mirror(make_side(rng, 40, 120, D, centre=(0.3, 0.0, 1.0)))
    groups = (rng.integers(-1, 2, 40), rng.integers(-1, 2, 40))
    t, w = gauss01(16)
    full = call(acc, name, I, J, D, t, w, groups=groups)

    def run(flag):
        Z = call(acc, name, I, J, D, t, w, groups=groups, cancel_flag=flag)
        np.testing.assert_array_equal(Z, full)  # finished before the word was seen

    assert aborts_mid_call(run, acc.AcceleratorAborted) >= 1
