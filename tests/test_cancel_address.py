"""cancel_flag of every cancellable entry: a value that can never address an
aligned int32 cancel word is refused before any work; real words keep working.

CALLS holds one row per cancellable entry: a builder returning the keyword
arguments of a small call with at least one work item, so that a raised word
aborts it. Builders seed their own generator: two builds give equal inputs,
and a fresh in-place target (windowed Z, far-fill out) every time.
"""

import ctypes

import numpy as np
import pytest

import _accelerators
from conftest import CancelWord, gauss01, random_segments

OMEGA, EPS0, MU0 = 2.0 * np.pi * 3e8, 8.854187817e-12, 4e-7 * np.pi
ETA = 376.730313668
ABORTED = "accelerator solve aborted"

# many tiny calls: a wide OpenMP region per call would mostly wait
pytestmark = pytest.mark.usefixtures("few_threads")


def cplx(rng, shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def unit(rng, n):
    t = rng.normal(size=(n, 3))
    return t / np.linalg.norm(t, axis=1)[:, None]


def basis(rng, n_seg, D, n_basis):
    supp = rng.integers(0, n_seg - D, n_basis)[:, None] + np.arange(D + 1)[None, :]
    return supp.astype(np.int64), rng.normal(size=(n_basis, D + 1, D + 1))


# --- one builder per entry --------------------------------------------------

def dense(weighted, complex_eps, D=1, n=4):
    def build():
        rng = np.random.default_rng(1)
        supp, polys = basis(rng, n, D, 3)
        kw = dict(J=cplx(rng, (D + 1, D + 1, n, n)), support_seg=supp, polys=polys)
        if weighted:
            kw.update(wA_all=cplx(rng, (n, n)), wPhi_all=cplx(rng, (n, n)))
        else:
            kw.update(td_all=rng.uniform(-1, 1, (n, n)))
        return dict(kw, omega=OMEGA, eps=EPS0 * (2 - 0.5j) if complex_eps else EPS0, mu=MU0,
                    max_d=D)
    return build


def windowed(weighted, complex_eps, D=1, n=5):
    i0, i1, j0, j1 = 0, 3, 1, 5

    def build():
        rng = np.random.default_rng(2)
        supp, polys = basis(rng, n, D, 4)
        kw = dict(J_chunk=cplx(rng, (D + 1, D + 1, i1 - i0, j1 - j0)), support_seg=supp,
                  polys=polys)
        if weighted:
            kw.update(wA_win=cplx(rng, (i1 - i0, j1 - j0)), wPhi_win=cplx(rng, (i1 - i0, j1 - j0)))
        else:
            kw.update(tangents=unit(rng, n))
        kw.update(m_idx=np.arange(4, dtype=np.int64), n_idx=np.array([3, 0, 2], np.int64),
                  i0=i0, i1=i1, j0=j0, j1=j1, omega=OMEGA)
        # the real-permittivity accumulators name these two eps_ and mu_
        kw.update(dict(eps=EPS0 * (3 - 1j), mu=MU0) if complex_eps else dict(eps_=EPS0, mu_=MU0))
        if weighted:
            kw["scale"] = -1.0 + 0.25j
        return dict(kw, Z=cplx(rng, (4, 4)))
    return build


def offedge(refl, ek, D=1):
    def build():
        rng = np.random.default_rng(3)
        kw = {}
        for side, n_seg, shift in (("I", 3, 1.0), ("J", 4, 0.0)):
            segl, segr = random_segments(rng, n_seg, spread=0.5)
            segl[:, 2] += shift
            segr[:, 2] += shift
            supp, polys = basis(rng, n_seg, D, 2)
            kw.update({f"supp_{side}": supp, f"polys_{side}": polys, f"segl_{side}": segl,
                       f"segr_{side}": segr,
                       f"tan_{side}": (segr - segl) / np.linalg.norm(segr - segl, axis=1)[:, None]})
        t, w = gauss01(3)
        kw.update(a_squared=1e-6, k=5.0, omega=OMEGA, eps=EPS0, mu=MU0, max_d=D, gl_t=t, gl_w=w)
        if ek:
            kw.update(group_I=np.array([0, 1, -1]), group_J=np.array([1, 0, 0, -1]), a_ek=0.01)
        if refl:
            kw.update(eps_t=4.0 - 0.5j, phi_c0=0.3 + 0.1j, phi_c1=-0.2 + 0.05j)
        return kw
    return build


def razor(k):
    def build():
        rng = np.random.default_rng(4)
        xg, wg = np.polynomial.legendre.leggauss(4)
        return dict(obs=rng.uniform(-1, 1, (3, 3)), seg_p0=rng.uniform(-1, 1, (2, 3)),
                    seg_t=unit(rng, 2), seg_h=np.array([0.1, 0.2]), a=np.full(2, 1e-3), xg=xg,
                    wg=wg, k=k, need_m1=True, group_i=np.array([0, 1, -1]),
                    group_j=np.array([1, 0]), a_ek=np.full(2, 2e-3))
    return build


def tensor(refl, ek, M=3, N=2):
    def build():
        rng = np.random.default_rng(5)
        obs, src = rng.uniform(-1, 1, (M, 3)), rng.uniform(-1, 1, (N, 3))
        t, w = np.polynomial.legendre.leggauss(4)
        kw = dict(obs_centers=obs, obs_tangents=unit(rng, M), src_centers=src,
                  src_tangents=unit(rng, N), seg_h=np.array([0.2, 0.3]), a=1e-3, k=3.0, eta=ETA,
                  gl_t=t, gl_w=w)
        if ek:
            kw.update(src_a=np.full(N, 0.02), ind1=np.zeros(N, np.int8),
                      ind2=np.array([0, 2], np.int8))
        if refl:
            d = obs[:, None, :] - src[None, :, :]
            hxy = np.hypot(d[..., 0], d[..., 1])
            kw.update(cos_th=d[..., 2] / np.linalg.norm(d, axis=2), px=-d[..., 1] / hxy,
                      py=d[..., 0] / hxy, tm_p=rng.uniform(-1, 1, (M, N)),
                      tn_p=rng.uniform(-1, 1, (M, N)), eps_t=6.0 - 1.5j)
        return kw
    return build


def far_fill(ek, with_out, M=2, nq=2, N=3):
    def build():
        rng = np.random.default_rng(6)
        t, w = np.polynomial.legendre.leggauss(4)
        starts = np.array([0, 1, 3], np.int64)
        kw = dict(obs_centers=rng.uniform(-1, 1, (M * nq, 3)), obs_tangents=unit(rng, M * nq),
                  obs_radius=np.full(M * nq, 2e-3), src_centers=rng.uniform(-1, 1, (N, 3)),
                  src_tangents=unit(rng, N), src_hh=np.array([0.1, 0.15, 0.2]), k=3.0, eta=ETA,
                  gl_t=t, gl_w=w, w_entry=cplx(rng, (3, nq)), starts=starts)
        if ek:
            gx, gw = np.polynomial.legendre.leggauss(6)
            kw.update(src_a=np.full(N, 0.01), group_obs=np.array([0, 1]),
                      group_src=np.array([0, 1, -1]), ek_gx=gx, ek_gw=gw)
        if with_out:
            kw.update(out=[cplx(rng, (3, N)) for _ in range(3)], scale=-1.0)
        return kw
    return build


def somm_six():
    return dict(eps_t=10 - 2j, k2=2 * np.pi, rho=np.array([0.3, 1.0]), h=np.array([0.5, 0.2]),
                rtol=1e-6)


def remainder_grid(rng):
    """Four region tables on one lattice covering R1 in [0, 6], theta in [0, pi/2]."""
    return dict(ground_z=0.0, k=2.0, r1_max=6.0, r_break=2.0, th_split=0.6, r_near=4.0,
                reg_r0=np.full(4, -1.0), reg_dr=np.full(4, 1.5), reg_th0=np.full(4, -0.5),
                reg_dth=np.full(4, 0.45), reg_vals=[cplx(rng, (4, 6, 6)) for _ in range(4)])


def remainder_proj():
    rng = np.random.default_rng(7)
    return dict(obs=rng.uniform(0.2, 1.0, (2, 3)), t_obs=unit(rng, 2),
                src=rng.uniform(0.2, 1.0, (3, 3)), t_src=unit(rng, 3), **remainder_grid(rng))


def remainder_q(n_seg=2, q=2, d1=2, n_basis=2):
    rng = np.random.default_rng(8)
    t, w = gauss01(q)
    kw = {}
    for side, pre in (("obs", "I"), ("src", "J")):
        segl, segr = random_segments(rng, n_seg, spread=0.5)
        segl[:, 2] += 1.0
        segr[:, 2] += 1.0
        L = np.linalg.norm(segr - segl, axis=1)
        W = np.array([L[:, None] * w[None, :] * (L[:, None] * t[None, :]) ** p for p in range(d1)])
        kw.update({f"{side}_nodes": segl[:, None, :] + t[None, :, None] * (segr - segl)[:, None, :],
                   f"{side}_tang": (segr - segl) / L[:, None],
                   f"W_{side}": W,
                   f"loc_{pre}": np.sort(rng.integers(0, n_seg, (n_basis, d1)), axis=1),
                   f"p{pre}": rng.normal(size=(n_basis, d1, d1))})
    return dict(kw, **remainder_grid(rng))


CALLS = {
    "assemble_Z_bspline": dense(False, False),
    "assemble_Z_bspline_weighted": dense(True, False),
    "assemble_Z_bspline_cplx_eps": dense(False, True),
    "assemble_Z_bspline_weighted_cplx_eps": dense(True, True, D=2),
    "assemble_Z_bspline_windowed": windowed(False, False),
    "assemble_Z_bspline_weighted_windowed": windowed(True, False),
    "assemble_Z_bspline_windowed_cplx_eps": windowed(False, True, D=2),
    "assemble_Z_bspline_weighted_windowed_cplx_eps": windowed(True, True),
    "bspline_assemble_offedge_block": offedge(False, False),
    "bspline_assemble_offedge_block_refl": offedge(True, False),
    "bspline_assemble_offedge_block_ek": offedge(False, True, D=2),
    "bspline_assemble_offedge_block_refl_ek": offedge(True, True),
    "razor_seg_moments": razor(4.0),
    "razor_seg_moments_cplx": razor(4.0 - 0.5j),
    "sinusoidal_field_tensor": tensor(False, False),
    "sinusoidal_field_tensor_refl": tensor(True, False),
    "sinusoidal_field_tensor_ek": tensor(False, True),
    "sinusoidal_field_tensor_ek_refl": tensor(True, True),
    "sinusoidal_galerkin_far_fill": far_fill(False, with_out=True),
    "sinusoidal_galerkin_far_fill_ek": far_fill(True, with_out=False),
    "somm_six_integrals_batch": somm_six,
    "remainder_field_proj_batch": remainder_proj,
    "sommerfeld_remainder_bspline_Q": remainder_q,
}
ENTRIES = sorted(CALLS)


def targets(kw):
    """The caller-owned arrays the call writes into."""
    return [kw["Z"]] if "Z" in kw else list(kw.get("out", []))


def run(entry, cancel_flag):
    """One fresh call; returns its result arrays (the targets for in-place entries)."""
    kw = CALLS[entry]()
    out = getattr(_accelerators, entry)(**kw, cancel_flag=cancel_flag)
    if targets(kw):
        return targets(kw)
    return list(out) if isinstance(out, tuple) else [out]


def assert_same_bits(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        assert g.tobytes() == w.tobytes()


def message(entry):
    return f"{entry}: cancel_flag must be 0 or the address of an aligned int32 cancel word"


def test_table_is_every_cancellable_entry():
    # an entry that gains a cancel_flag needs a row here
    found = {name for name in dir(_accelerators)
             if "cancel_flag" in (getattr(getattr(_accelerators, name), "__doc__", None)
                                  or "").split("\n", 1)[0]}
    assert found == set(CALLS)


# --- refusal -----------------------------------------------------------------

# Null-page values and addresses off int32 alignment can never hold a cancel
# word; reading one crashed the process (True and 1 were SIGSEGV before).
IMPOSSIBLE = {
    "true": lambda word: True,
    "one": lambda word: 1,
    "eight": lambda word: 8,
    "below_page_aligned": lambda word: 4092,
    "last_of_null_page": lambda word: 4095,
    "word_plus_2": lambda word: word.address + 2,
    "word_plus_1": lambda word: word.address + 1,
}


@pytest.mark.parametrize("value", list(IMPOSSIBLE.values()), ids=list(IMPOSSIBLE))
@pytest.mark.parametrize("entry", ENTRIES)
def test_impossible_address_is_refused(entry, value):
    # the word around the bad address is raised: a refusal, not an abort,
    # shows that nothing read it
    word = CancelWord(1)
    kw = CALLS[entry]()
    before = [a.copy() for a in targets(kw)]
    with pytest.raises(ValueError) as info:
        getattr(_accelerators, entry)(**kw, cancel_flag=value(word))
    assert str(info.value) == message(entry)
    assert_same_bits(targets(kw), before)


@pytest.mark.parametrize("entry", ["assemble_Z_bspline", "bspline_assemble_offedge_block"])
def test_refused_before_the_entry_checks(entry):
    # a max_d the entry would refuse itself: the binding's refusal comes first
    kw = dict(CALLS[entry](), max_d=3)
    with pytest.raises(ValueError) as info:
        getattr(_accelerators, entry)(**kw, cancel_flag=1)
    assert str(info.value) == message(entry)


@pytest.mark.parametrize("bad", [-1, 1.5, 2**64], ids=["negative", "float", "beyond_64_bits"])
@pytest.mark.parametrize("entry", ["assemble_Z_bspline_weighted_windowed",
                                   "sinusoidal_galerkin_far_fill", "somm_six_integrals_batch"])
def test_unloadable_flag_stays_a_type_error(entry, bad):
    kw = CALLS[entry]()
    before = [a.copy() for a in targets(kw)]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(_accelerators, entry)(**kw, cancel_flag=bad)
    assert_same_bits(targets(kw), before)


# --- real words ----------------------------------------------------------------

@pytest.mark.parametrize("entry", ENTRIES)
def test_real_word_still_works(entry):
    ref = run(entry, 0)
    word = CancelWord()
    assert_same_bits(run(entry, word.address), ref)
    for value in (1, -1):
        word.raise_(value)
        kw = CALLS[entry]()
        before = [a.copy() for a in targets(kw)]
        with pytest.raises(_accelerators.AcceleratorAborted) as info:
            getattr(_accelerators, entry)(**kw, cancel_flag=word.address)
        assert str(info.value) == ABORTED
        # raised before the call: every item skipped, nothing written
        assert_same_bits(targets(kw), before)
    word.clear()
    assert_same_bits(run(entry, word.address), ref)


@pytest.mark.parametrize("entry", ENTRIES)
def test_element_of_an_int32_array_is_a_word(entry):
    # one word per job in a shared table; its neighbours stay raised
    words = np.ones(4, np.int32)
    words[2] = 0
    address = words.ctypes.data + 4 * 2
    assert_same_bits(run(entry, address), run(entry, 0))
    words[2] = 7
    with pytest.raises(_accelerators.AcceleratorAborted, match=f"^{ABORTED}$"):
        run(entry, address)
    with pytest.raises(ValueError) as info:
        run(entry, address + 2)
    assert str(info.value) == message(entry)


def test_unsigned_word_types_work():
    # ctypes' other 32-bit word and a numpy scalar address load the same way
    word = ctypes.c_uint32(0)
    address = np.uint64(ctypes.addressof(word))
    entry = "somm_six_integrals_batch"
    assert_same_bits(run(entry, address), run(entry, 0))
    word.value = 0xFFFFFFFF
    with pytest.raises(_accelerators.AcceleratorAborted):
        run(entry, address)
