"""Field tensors of the three-term sinusoidal basis: plain, Fresnel dyad, extended kernel."""

import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy.integrate import IntegrationWarning

from conftest import CancelWord
from cpp_probe import run_program
from reference.sinusoidal import fields, fresnel, green_remainder, local_frame, radial_derivatives

ETA = 376.730313668
ENTRIES = (
    "sinusoidal_field_tensor",
    "sinusoidal_field_tensor_refl",
    "sinusoidal_field_tensor_ek",
    "sinusoidal_field_tensor_ek_refl",
)
EPS_T = complex(9.0, -2.0)


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def gl(n):
    if n == 0:
        return np.zeros(0), np.zeros(0)
    return np.polynomial.legendre.leggauss(n)


def random_case(rng, M=6, N=7, Q=8, spread=1.5):
    x, w = gl(Q)
    return dict(
        obs_centers=rng.uniform(-spread, spread, (M, 3)),
        obs_tangents=unit(rng.normal(size=(M, 3))),
        src_centers=rng.uniform(-spread, spread, (N, 3)),
        src_tangents=unit(rng.normal(size=(N, 3))),
        seg_h=rng.uniform(0.1, 0.5, N),
        a=1e-3, k=2.5, eta=ETA, gl_t=x, gl_w=w,
    )


def refl_tables(case):
    """Specular cosine, p and the tangent projections of every pair, from the geometry."""
    d = case["obs_centers"][:, None, :] - case["src_centers"][None, :, :]
    dist = np.linalg.norm(d, axis=2)
    hxy = np.hypot(d[..., 0], d[..., 1])
    px, py = -d[..., 1] / hxy, d[..., 0] / hxy
    tm, tn = case["obs_tangents"], case["src_tangents"]
    return dict(cos_th=d[..., 2] / dist, px=px, py=py,
                tm_p=tm[:, None, 0] * px + tm[:, None, 1] * py,
                tn_p=tn[None, :, 0] * px + tn[None, :, 1] * py)


def ek_tables(N, src_a=0.02, codes=(0, 0)):
    return dict(src_a=np.full(N, src_a), ind1=np.full(N, codes[0], np.int8),
                ind2=np.full(N, codes[1], np.int8))


def call(acc, name, case, ek=None, refl=None, eps_t=EPS_T, **kw):
    args = dict(case)
    if "_ek" in name:
        args.update(ek if ek is not None else ek_tables(len(case["seg_h"])))
    if "_refl" in name:
        args.update(refl if refl is not None else refl_tables(case))
        args["eps_t"] = eps_t
    args.update(kw)
    return getattr(acc, name)(**args)


def single_pair(z, rho_ax, H, tm):
    """One observer at axial offset z and radial offset rho_ax from a z-directed source."""
    return dict(obs_centers=np.array([[rho_ax, 0.0, z]]), obs_tangents=unit([tm]),
                src_centers=np.zeros((1, 3)), src_tangents=np.array([[0.0, 0.0, 1.0]]),
                seg_h=np.array([2 * H]))


def quad_fields(z, rho, H, k, model=("plain",), terms=("const", "sin", "cos")):
    with warnings.catch_warnings():
        # quad's roundoff notice near the axis: it still meets the tolerance used here
        warnings.simplefilter("ignore", IntegrationWarning)
        return [fields(t, z, rho, H, k, ETA, model) for t in terms]


def projected(E, tm, rho_ax, rho):
    """t_m . E for the z-directed source, radial direction +x."""
    tm = unit(tm)
    return [tm[2] * Ez + tm[0] * rho_ax / rho * Er for Ez, Er in E]


# ---------------------------------------------------------------- plain fields

# (z, rho_ax, H, k): far, near, on the axis (a > 0 regularises), level with an end,
# beyond an end on the axis; kH from 1e-3 to 3
FIELD_CASES = [
    (2.0, 1.5, 0.5, 1.0),
    (0.3, 0.5, 0.4, 2.0),
    (0.1, 0.05, 0.4, 2.0),
    (0.4, 0.02, 0.4, 5.0),
    (0.25, 0.0, 0.5, 1.0),
    (0.9, 0.0, 0.5, 6.0),
    (0.7, 0.2, 0.5, 2e-3),
    (3.0, 2.0, 0.5, 0.4),
]


@pytest.mark.parametrize("z,rho_ax,H,k", FIELD_CASES)
def test_fields_against_quadrature(acc, z, rho_ax, H, k):
    a = 0.01
    rho = np.hypot(rho_ax, a)
    t, w = gl(64)
    E = quad_fields(z, rho, H, k)
    for tm in ([0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.3, -0.5, 0.8]):
        got = acc.sinusoidal_field_tensor(**single_pair(z, rho_ax, H, tm), a=a, k=k, eta=ETA,
                                          gl_t=t, gl_w=w)
        ref = projected(E, tm, rho_ax, rho)
        scale = max(abs(Ez) + abs(Er) for Ez, Er in E)
        for X in range(3):
            assert got[X].shape == (1, 1) and got[X].dtype == np.complex128
            # sine and cosine are closed forms; the constant term carries the rule's
            # remainder error, small with 64 nodes except right on the axis
            tol = 1e-12 if (X > 0 or rho_ax > 0.04) else 1e-6
            assert abs(got[X][0, 0] - ref[X]) <= tol * scale, (X, got[X][0, 0], ref[X])


def test_constant_term_converges_in_rule_order(acc):
    """Near the source the constant term's smooth remainder is rule-limited: the error
    against the quadrature reference falls steadily with the rule order."""
    z, rho_ax, H, k, a = 0.1, 0.02, 0.4, 3.0, 0.005
    rho = np.hypot(rho_ax, a)
    ref = projected(quad_fields(z, rho, H, k, terms=("const",)), [0.0, 0.0, 1.0], rho_ax, rho)[0]
    errs = []
    for Q in (4, 8, 16, 32, 64, 128):
        t, w = gl(Q)
        got = acc.sinusoidal_field_tensor(**single_pair(z, rho_ax, H, [0, 0, 1]), a=a, k=k,
                                          eta=ETA, gl_t=t, gl_w=w)[0][0, 0]
        errs.append(abs(got - ref) / abs(ref))
    assert all(e1 < e0 for e0, e1 in zip(errs, errs[1:])), errs
    assert errs[-1] < 1e-10


def test_empty_rule_keeps_the_exact_inverse_distance_integral(acc):
    z, rho_ax, H, k, a = 0.6, 0.3, 0.4, 2.0, 0.0
    rho = rho_ax
    empty = acc.sinusoidal_field_tensor(**single_pair(z, rho_ax, H, [0, 0, 1]), a=a, k=k,
                                        eta=ETA, gl_t=np.zeros(0), gl_w=np.zeros(0))
    Ez = quad_fields(z, rho, H, k, terms=("const",))[0][0]
    K = ETA / (4 * np.pi * k)
    # dropping the remainder removes -jK k^2 * integral (exp(-jkR) - 1)/R
    ref = Ez - (-1j * K * k * k * green_remainder(z, rho, H, k))
    assert abs(empty[0][0, 0] - ref) <= 1e-12 * abs(ref)


def test_radial_derivatives_of_the_reference():
    """The reference's D^n G against mpmath's numerical derivatives."""
    import mpmath as mp

    mp.mp.dps = 30
    k, R = 2.3, 0.7
    G = lambda r: mp.exp(-1j * k * r) / r  # noqa: E731
    D = [G]
    for _ in range(4):
        prev = D[-1]
        D.append(lambda r, prev=prev: mp.diff(prev, r) / r)
    ref = radial_derivatives(R, k)
    for n in range(5):
        val = complex(D[n](mp.mpf(R)))
        assert abs(ref[n] - val) <= 1e-13 * abs(val)


def test_source_flip_signs(acc, rng):
    """Reversing a source tangent mirrors z': the constant and cosine fields change sign,
    the sine field (odd current along the reversed axis) does not."""
    case = random_case(rng)
    base = acc.sinusoidal_field_tensor(**case)
    flipped = acc.sinusoidal_field_tensor(**dict(case, src_tangents=-case["src_tangents"]))
    for X, sign in enumerate((-1, 1, -1)):
        np.testing.assert_allclose(flipped[X], sign * base[X], rtol=1e-12, atol=1e-12 * np.abs(base[X]).max())


def rotation(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.linalg.det(q))


@pytest.mark.parametrize("name", ENTRIES[:1] + ENTRIES[2:3])
def test_rigid_motion_invariance(acc, rng, name):
    case = random_case(rng)
    base = call(acc, name, case)
    Rm, shift = rotation(rng), rng.normal(size=3)
    moved = dict(case, obs_centers=case["obs_centers"] @ Rm.T + shift,
                 obs_tangents=case["obs_tangents"] @ Rm.T,
                 src_centers=case["src_centers"] @ Rm.T + shift,
                 src_tangents=case["src_tangents"] @ Rm.T)
    other = call(acc, name, moved)
    for X in range(3):
        np.testing.assert_allclose(other[X], base[X], rtol=1e-10, atol=1e-11 * np.abs(base[X]).max())


def test_observer_on_the_axis_sees_only_the_axial_field(acc):
    """On the axis (a > 0) the radial projection vanishes: a normal observer tangent gets 0."""
    t, w = gl(8)
    out = acc.sinusoidal_field_tensor(**single_pair(0.2, 0.0, 0.4, [1, 0, 0]), a=0.01, k=2.0,
                                      eta=ETA, gl_t=t, gl_w=w)
    assert all(o[0, 0] == 0 for o in out)


def test_self_block_is_finite(acc, rng):
    case = random_case(rng, M=5, N=5)
    case["obs_centers"], case["obs_tangents"] = case["src_centers"], case["src_tangents"]
    for X in acc.sinusoidal_field_tensor(**case):
        assert np.all(np.isfinite(X))


# ---------------------------------------------------------------- Fresnel dyad


def field_vectors(acc, name, case, **kw):
    """(M, N, 3) field vectors of the three terms by linearity in the observer tangent."""
    comps = []
    for e in np.eye(3):
        c = dict(case, obs_tangents=np.repeat(e[None, :], len(case["obs_centers"]), axis=0))
        comps.append(call(acc, name, c, **kw))
    return [np.stack([comps[i][X] for i in range(3)], axis=-1) for X in range(3)]


@pytest.mark.parametrize("ek", [False, True])
def test_fresnel_dyad_by_linearity(acc, rng, ek):
    case = random_case(rng, M=5, N=6)
    case["src_centers"][:, 2] -= 3.0  # images below the observers
    tabs = refl_tables(case)
    plain, refl = ("sinusoidal_field_tensor_ek", "sinusoidal_field_tensor_ek_refl") if ek else \
        ("sinusoidal_field_tensor", "sinusoidal_field_tensor_refl")
    ekt = ek_tables(6, src_a=0.05, codes=(0, 2))
    E = field_vectors(acc, plain, case, ek=ekt)
    got = call(acc, refl, case, ek=ekt, refl=tabs)
    rv, rh = fresnel(EPS_T, tabs["cos_th"])
    p = np.stack([tabs["px"], tabs["py"], np.zeros_like(tabs["px"])], axis=-1)
    tm = case["obs_tangents"][:, None, :]
    for X in range(3):
        tmE = np.sum(tm * E[X], axis=-1)
        Ep = np.sum(p * E[X], axis=-1)
        ref = rv * tmE - (rv + rh) * np.sum(tm * p, axis=-1) * Ep
        np.testing.assert_allclose(got[X], ref, rtol=1e-12, atol=1e-13 * np.abs(ref).max())


@pytest.mark.parametrize("eps_t", [
    complex(4.0, 0.0),  # lossless
    complex(0.5, 0.0),  # 1 - ct^2 above eps: the root turns imaginary
    complex(-5.0, -1.0),  # negative real part: the root's other branch
    complex(1e120, -1e119),  # beyond the four-lane form: std::complex pass
    complex(3.0, -1e-120),  # likewise, an imaginary part near underflow when squared
])
@pytest.mark.parametrize("name", ["sinusoidal_field_tensor_refl", "sinusoidal_field_tensor_ek_refl"])
def test_fresnel_dyad_over_permittivities(acc, rng, name, eps_t):
    case = random_case(rng, M=5, N=9)
    case["src_centers"][:, 2] -= 3.0
    tabs = refl_tables(case)
    ekt = ek_tables(9, src_a=0.05, codes=(0, 2))
    E = field_vectors(acc, name.replace("_refl", ""), case, ek=ekt)
    got = call(acc, name, case, ek=ekt, refl=tabs, eps_t=eps_t)
    rv, rh = fresnel(eps_t, tabs["cos_th"])
    p = np.stack([tabs["px"], tabs["py"], np.zeros_like(tabs["px"])], axis=-1)
    tm = case["obs_tangents"][:, None, :]
    for X in range(3):
        ref = rv * np.sum(tm * E[X], -1) - (rv + rh) * np.sum(tm * p, -1) * np.sum(p * E[X], -1)
        np.testing.assert_allclose(got[X], ref, rtol=1e-12, atol=1e-13 * np.abs(ref).max())


def test_fresnel_unit_permittivity_at_half_cosine_is_zero(acc, rng):
    case = random_case(rng, M=3, N=4)
    tabs = refl_tables(case)
    tabs["cos_th"] = np.full_like(tabs["cos_th"], 0.5)
    out = call(acc, "sinusoidal_field_tensor_refl", case, refl=tabs, eps_t=1 + 0j)
    for X in out:
        assert np.all(X == 0)


def test_fresnel_large_permittivity_is_the_pec_image(acc, rng):
    case = random_case(rng, M=4, N=5)
    case["src_centers"][:, 2] -= 3.0
    tabs = refl_tables(case)
    plain = acc.sinusoidal_field_tensor(**case)
    out = call(acc, "sinusoidal_field_tensor_refl", case, refl=tabs, eps_t=complex(1e14, -1e13))
    for X in range(3):
        np.testing.assert_allclose(out[X], plain[X], rtol=1e-6, atol=1e-6 * np.abs(plain[X]).max())


def test_fresnel_grazing_gives_minus_one(acc, rng):
    """ct = 0: rho_v = rho_h = -1, so the result is -(t.E) + 2 (t.p)(E.p)."""
    case = random_case(rng, M=3, N=4)
    tabs = refl_tables(case)
    tabs["cos_th"] = np.zeros_like(tabs["cos_th"])
    E = field_vectors(acc, "sinusoidal_field_tensor", case)
    got = call(acc, "sinusoidal_field_tensor_refl", case, refl=tabs, eps_t=complex(4, -1))
    p = np.stack([tabs["px"], tabs["py"], np.zeros_like(tabs["px"])], axis=-1)
    tm = case["obs_tangents"][:, None, :]
    for X in range(3):
        ref = -np.sum(tm * E[X], -1) + 2 * np.sum(tm * p, -1) * np.sum(p * E[X], -1)
        np.testing.assert_allclose(got[X], ref, rtol=1e-12, atol=1e-13 * np.abs(ref).max())


# ---------------------------------------------------------------- extended kernel


@pytest.mark.parametrize("codes", [(0, 0), (1, 2), (2, 2), (-1, 3), (127, -128)])
@pytest.mark.parametrize("refl", [False, True])
def test_ek_with_zero_radius_is_the_plain_tensor(acc, rng, codes, refl):
    case = random_case(rng)
    ekt = ek_tables(7, src_a=0.0, codes=codes)
    a, b = ("sinusoidal_field_tensor_refl", "sinusoidal_field_tensor_ek_refl") if refl else \
        ("sinusoidal_field_tensor", "sinusoidal_field_tensor_ek")
    tabs = refl_tables(case)
    plain, ek = call(acc, a, case, refl=tabs), call(acc, b, case, ek=ekt, refl=tabs)
    for X in range(3):
        np.testing.assert_allclose(ek[X], plain[X], rtol=1e-12, atol=1e-13 * np.abs(plain[X]).max())


# (z, rho_ax, src_a, a): observer outside the conductor, inside it, and at rho == src_a
EK_CASES = [(0.5, 0.05, 0.01, 0.002), (0.1, 0.004, 0.02, 0.002), (-0.2, 0.03, None, 0.002)]


@pytest.mark.parametrize("z,rho_ax,src_a,a", EK_CASES)
def test_ek_against_quadrature_of_the_extended_kernel(acc, z, rho_ax, src_a, a):
    H, k = 0.3, 2.0
    rho = np.hypot(rho_ax, a)
    if src_a is None:
        src_a = rho  # equal: not swapped
    model = ("ek_swapped", src_a) if src_a > rho else ("ek", src_a)
    t, w = gl(96)
    E = quad_fields(z, rho, H, k, model)
    scale = max(abs(Ez) + abs(Er) for Ez, Er in E)
    for tm in ([0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.6, 0.0, -0.8]):
        got = acc.sinusoidal_field_tensor_ek(
            **single_pair(z, rho_ax, H, tm), a=a, k=k, eta=ETA, gl_t=t, gl_w=w,
            src_a=np.array([src_a]), ind1=np.zeros(1, np.int8), ind2=np.ones(1, np.int8))
        ref = projected(E, tm, rho_ax, rho)
        for X in range(3):
            # the constant term's smooth remainder at rh near the axis is rule-limited
            tol = 1e-12 if X > 0 else 1e-7
            assert abs(got[X][0, 0] - ref[X]) <= tol * scale, (X, got[X][0, 0], ref[X])


def test_ek_plain_ends_scale_only_the_green_integral(acc, rng):
    """Both ends gated 2 and rho >= src_a everywhere: everything equals the plain tensor
    but the k^2 I_G part of E_z(const), scaled by 1 - (k src_a)^2/4."""
    H, k, a, sa = 0.4, 3.0, 0.01, 0.05
    z, rho_ax = 0.7, 0.3
    rho = np.hypot(rho_ax, a)
    t, w = gl(32)
    pair = single_pair(z, rho_ax, H, [0.0, 0.0, 1.0])
    plain = acc.sinusoidal_field_tensor(**pair, a=a, k=k, eta=ETA, gl_t=t, gl_w=w)
    ek = acc.sinusoidal_field_tensor_ek(**pair, a=a, k=k, eta=ETA, gl_t=t, gl_w=w,
                                        src_a=np.array([sa]), ind1=np.full(1, 2, np.int8),
                                        ind2=np.full(1, 2, np.int8))
    for X in (1, 2):
        assert abs(ek[X][0, 0] - plain[X][0, 0]) <= 1e-13 * abs(plain[X][0, 0])
    K = ETA / (4 * np.pi * k)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", IntegrationWarning)
        from reference.sinusoidal import _cquad
        IG = _cquad(lambda zp: np.exp(-1j * k * np.hypot(z - zp, rho)) / np.hypot(z - zp, rho), H, z)
    expect = plain[0][0, 0] - (-1j * K * k * k * IG) * (k * sa) ** 2 / 4
    assert abs(ek[0][0, 0] - expect) <= 1e-12 * abs(plain[0][0, 0])


@pytest.mark.parametrize("code", [-1, 3, 127, -128])
def test_ek_gating_codes_other_than_two_are_extended(acc, rng, code):
    case = random_case(rng)
    ref = call(acc, "sinusoidal_field_tensor_ek", case, ek=ek_tables(7, 0.1, (0, 1)))
    got = call(acc, "sinusoidal_field_tensor_ek", case, ek=ek_tables(7, 0.1, (code, code)))
    for X in range(3):
        np.testing.assert_array_equal(got[X], ref[X])


def test_ek_swapped_end_gated_two_stays_at_rho(acc):
    """Inside the conductor, an end gated 2 takes the plain form at rho, so gating both
    ends changes the result, while the integral is taken at src_a either way."""
    t, w = gl(16)
    pair = single_pair(0.1, 0.004, 0.3, [0.0, 0.0, 1.0])
    kw = dict(a=0.002, k=2.0, eta=ETA, gl_t=t, gl_w=w, src_a=np.array([0.02]))
    ext = acc.sinusoidal_field_tensor_ek(**pair, **kw, ind1=np.zeros(1, np.int8), ind2=np.zeros(1, np.int8))
    gx = acc.sinusoidal_field_tensor_ek(**pair, **kw, ind1=np.full(1, 2, np.int8), ind2=np.full(1, 2, np.int8))
    plain = acc.sinusoidal_field_tensor(**pair, a=0.002, k=2.0, eta=ETA, gl_t=t, gl_w=w)
    # sine and cosine: plain ends at rho are the ordinary kernel
    for X in (1, 2):
        assert abs(gx[X][0, 0] - plain[X][0, 0]) <= 1e-12 * abs(plain[X][0, 0])
        assert abs(ext[X][0, 0] - plain[X][0, 0]) > 1e-6 * abs(plain[X][0, 0])


# ---------------------------------------------------------------- edge sizes


@pytest.mark.parametrize("name", ENTRIES)
def test_empty_observer_and_source_sets(acc, rng, name):
    case = random_case(rng, M=0, N=4)
    w = CancelWord(1)
    out = call(acc, name, case, cancel_flag=w.address)  # M = 0 never reads the word
    assert [o.shape for o in out] == [(0, 4)] * 3
    case = random_case(rng, M=3, N=0)
    out = call(acc, name, case)
    assert [o.shape for o in out] == [(3, 0)] * 3 and all(o.dtype == np.complex128 for o in out)
    with pytest.raises(acc.AcceleratorAborted):  # each row still polls the word
        call(acc, name, case, cancel_flag=w.address)


@pytest.mark.parametrize("name", ENTRIES)
def test_raised_cancel_word_aborts(acc, rng, name):
    case = random_case(rng)
    w = CancelWord(7)
    with pytest.raises(acc.AcceleratorAborted, match="accelerator solve aborted"):
        call(acc, name, case, cancel_flag=w.address)
    w.clear()
    ref = call(acc, name, case)
    again = call(acc, name, case, cancel_flag=w.address)
    for X in range(3):
        np.testing.assert_array_equal(again[X], ref[X])


@pytest.mark.parametrize("name", ENTRIES)
def test_cancel_flag_defaults_to_zero(acc, rng, name):
    case = random_case(rng)
    a, b = call(acc, name, case), call(acc, name, case, cancel_flag=0)
    for X in range(3):
        np.testing.assert_array_equal(a[X], b[X])


def hostile_variants(x):
    """The same values as byte-swapped, misaligned and strided arrays."""
    swapped = x.astype(x.dtype.newbyteorder(">"))
    buf = np.zeros(x.nbytes + 8, np.uint8)
    mis = np.frombuffer(buf[1:1 + x.nbytes].data, dtype=x.dtype).reshape(x.shape)
    mis[...] = x
    wide = np.zeros(x.shape[:-1] + (2 * x.shape[-1],) if x.ndim else (), x.dtype)
    strided = wide[..., ::2]
    strided[...] = x
    return [swapped, mis, strided]


@pytest.mark.parametrize("name", ENTRIES)
def test_hostile_array_layouts_give_the_same_values(acc, rng, name):
    case = random_case(rng, M=4, N=5)
    ref = call(acc, name, case)
    for key in ("obs_centers", "src_tangents", "seg_h", "gl_w"):
        for variant in hostile_variants(case[key]):
            got = call(acc, name, dict(case, **{key: variant}))
            for X in range(3):
                np.testing.assert_array_equal(got[X], ref[X])


def test_nan_geometry_stays_in_its_cells(acc, rng):
    case = random_case(rng)
    case["src_centers"][2, 0] = np.nan
    out = acc.sinusoidal_field_tensor(**case)
    for X in out:
        assert np.all(np.isnan(X[:, 2]))
        assert np.all(np.isfinite(np.delete(X, 2, axis=1)))


# ---------------------------------------------------------------- errors in check order

RANK = "array has incorrect number of dimensions"
SHAPE3 = "center/tangent arrays must have shape (N, 3)"
OBSN = "obs_centers and obs_tangents must have matching N"
SRCN = "src arrays must all have matching N"
SRCN_EK = "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N"
GLN = "gl_t and gl_w must have matching length"
REFLT = "refl tables must all have shape (M_obs, N_src)"


def bad(case, **changes):
    out = dict(case)
    out.update(changes)
    return out


def error_cases(name):
    """(label, args-mutator, exception, message) in the entry's check order."""
    ek = "_ek" in name
    refl = "_refl" in name
    srcn = SRCN_EK if ek else SRCN
    rows = [
        ("obs 1-D", lambda c, e, r: (bad(c, obs_centers=np.zeros(3)), e, r), ValueError, RANK + ": 1; expected 2"),
        ("gl_w 2-D", lambda c, e, r: (bad(c, gl_w=np.zeros((8, 1)), src_tangents=np.zeros((7, 4))), e, r),
         ValueError, RANK + ": 2; expected 1"),
        ("tangent width with gl mismatch", lambda c, e, r: (bad(c, src_tangents=np.zeros((7, 4)), gl_w=np.zeros(3)), e, r),
         RuntimeError, SHAPE3),
        ("obs tangent rows", lambda c, e, r: (bad(c, obs_tangents=np.zeros((5, 3)), seg_h=np.zeros(9)), e, r),
         RuntimeError, OBSN),
        ("seg_h long", lambda c, e, r: (bad(c, seg_h=np.zeros(8), gl_w=np.zeros(3)), e, r), RuntimeError, srcn),
        ("gl mismatch", lambda c, e, r: (bad(c, gl_w=np.zeros(3)), e, {k: v.T for k, v in r.items()}), RuntimeError, GLN),
    ]
    if ek:
        rows.insert(2, ("ind1 2-D", lambda c, e, r: (bad(c, src_tangents=np.zeros((7, 4))), dict(e, ind1=np.zeros((7, 1), np.int8)), r),
                        ValueError, RANK + ": 2; expected 1"))
        rows.insert(4, ("tangent width with short ind2", lambda c, e, r: (bad(c, src_tangents=np.zeros((7, 4))), dict(e, ind2=np.zeros(6, np.int8)), r),
                        RuntimeError, SHAPE3))
        rows.append(("ind2 long", lambda c, e, r: (c, dict(e, ind2=np.zeros(8, np.int8)), r), RuntimeError, SRCN_EK))
        rows.append(("src_a short", lambda c, e, r: (c, dict(e, src_a=np.zeros(6)), r), RuntimeError, SRCN_EK))
    if refl:
        rows.append(("tables transposed", lambda c, e, r: (c, e, {k: v.T for k, v in r.items()}), RuntimeError, REFLT))
        rows.append(("table 1-D", lambda c, e, r: (c, e, dict(r, py=np.zeros(42))), RuntimeError, REFLT))
        rows.append(("last table short", lambda c, e, r: (c, e, dict(r, tn_p=np.zeros((6, 6)))), RuntimeError, REFLT))
    return rows


@pytest.mark.parametrize("name", ENTRIES)
def test_errors_in_check_order(acc, rng, name):
    case = random_case(rng, M=6, N=7, Q=8)
    ekt = ek_tables(7)
    tabs = refl_tables(case)
    for label, mutate, exc, msg in error_cases(name):
        c, e, r = mutate(case, ekt, tabs)
        with pytest.raises(exc) as info:
            call(acc, name, c, ek=e, refl=r)
        assert str(info.value) == msg, label


def test_float_cancel_flag_is_a_type_error(acc, rng):
    case = random_case(rng)
    for flag in (1.5, -1):
        with pytest.raises(TypeError):
            acc.sinusoidal_field_tensor(**case, cancel_flag=flag)


def test_module_attribute_and_order(acc):
    assert acc.ek_ira_per_pair is True
    names = [n for n in vars(acc) if n.startswith("sinusoidal_") or n == "ek_ira_per_pair"]
    assert names == ["ek_ira_per_pair", *ENTRIES, "sinusoidal_galerkin_far_fill",
                     "sinusoidal_galerkin_far_fill_ek"]
    for n in names[1:]:
        assert getattr(acc, n).__doc__


# ---------------------------------------------------------------- threads and C++ pieces

THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
from test_sinusoidal_tensor import random_case, call, ENTRIES
h = hashlib.sha256()
for name in ENTRIES:
    for X in call(acc, name, random_case(np.random.default_rng(3), M=37, N=23, Q=7)):
        h.update(X.tobytes())
print(h.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    from reference.threads import outputs_by_thread_count

    digests = outputs_by_thread_count(THREAD_SCRIPT.format(tests=str(Path(__file__).parent)), (1, 16))
    assert len(digests[0]) == 64 and digests[0] == digests[1]


def test_ek_end_terms_by_finite_differences(tmp_path):
    run = run_program("sinusoidal_ek_end_terms", tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("ok")


def test_scratch_allocation_failure_is_raised_after_the_region(tmp_path):
    run = run_program("sinusoidal_alloc_failure", tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "bad_alloc after the region: tensor, ek tensor, far fill"
