"""Singular-enrichment blocks Z_pe, Z_ep, Z_ee."""

import numpy as np
import pytest

from conftest import gauss01, random_segments
from reference.blocks import enrichment_blocks

A2 = 1e-4
K = 2.0 * np.pi / 1.5
OMEGA = 2.0 * np.pi * 2e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi


def make_case(rng, n_seg=6, n_enrich=4, n_poly=5, n_wings=3, d_plus_1=3, n_qp=7):
    seg_l, seg_r = random_segments(rng, n_seg, spread=1.0)
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    tangents = (seg_r - seg_l) / h[:, None]
    t, w = gauss01(n_qp)
    return dict(
        spec_seg=rng.integers(0, n_seg, n_enrich),
        spec_origin=rng.integers(0, 2, n_enrich),
        seg_l=seg_l, seg_r=seg_r, h_per_seg=h, tangents=tangents,
        supp_seg_poly=rng.integers(0, n_seg, (n_poly, n_wings)),
        polys_poly=rng.normal(size=(n_poly, n_wings, d_plus_1)),
        a_squared=A2, k=K, omega=OMEGA, eps=EPS, mu=MU,
        gl_t01=t, gl_w01=w, proj_coeffs=rng.normal(size=d_plus_1),
    )


def reference(case):
    c = dict(case)
    t, w = c.pop("gl_t01"), c.pop("gl_w01")
    proj = c.pop("proj_coeffs")
    return enrichment_blocks(c["spec_seg"], c["spec_origin"], c["seg_l"], c["seg_r"],
                             c["h_per_seg"], c["tangents"], c["supp_seg_poly"], c["polys_poly"],
                             c["a_squared"], c["k"], c["omega"], c["eps"], c["mu"], t, w, proj)


def assert_close(Z, Zref, rtol):
    assert Z.shape == Zref.shape and Z.dtype == np.complex128
    scale = np.max(np.abs(Zref)) if Zref.size else 1.0
    np.testing.assert_array_less(np.abs(Z - Zref), rtol * scale + 1e-300)


@pytest.mark.parametrize("n_qp", [1, 3, 4, 5, 8, 16, 67])
@pytest.mark.parametrize("n_wings, d_plus_1", [(3, 3), (2, 4), (2, 1), (1, 2)])
def test_blocks_match_reference(acc, rng, n_qp, n_wings, d_plus_1):
    case = make_case(rng, n_wings=n_wings, d_plus_1=d_plus_1, n_qp=n_qp)
    out = acc.assemble_Z_enrich(**case)
    assert isinstance(out, tuple) and len(out) == 3
    # double sums of up to 67^2 terms, summed in another order by numpy
    for Z, Zref in zip(out, reference(case)):
        assert_close(Z, Zref, 1e-12)


def test_one_coefficient_piece_is_a_constant(acc, rng):
    """A piece with the single coefficient c0 is the constant c0 (not c0*(u+1))."""
    case = make_case(rng, n_wings=1, d_plus_1=1, n_qp=6)
    Z_pe, Z_ep, _ = acc.assemble_Z_enrich(**case)
    doubled = dict(case, polys_poly=2.0 * case["polys_poly"])
    Z_pe2, Z_ep2, _ = acc.assemble_Z_enrich(**doubled)
    # constant pieces have zero derivative: only the vector-potential term, linear in c0
    np.testing.assert_allclose(Z_pe2, 2.0 * Z_pe, rtol=1e-14)
    ref_pe, ref_ep, _ = reference(case)
    assert_close(Z_pe, ref_pe, 1e-12)
    assert_close(Z_ep, ref_ep, 1e-12)


def test_zee_exactly_symmetric_and_zep_summed_on_its_own(acc, rng):
    case = make_case(rng, n_enrich=6, n_poly=8, n_qp=9)
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**case)
    np.testing.assert_array_equal(Z_ee, Z_ee.T)
    assert_close(Z_ep, Z_pe.T, 1e-13)
    # summed in its own order: equal to rounding, not bit for bit
    assert not np.array_equal(Z_ep, Z_pe.T)


@pytest.mark.parametrize("origin", [0, 1, 7, -3, 2**32, 2**62, -2**63, 2**33 + 2**32])
def test_origin_flips_the_singular_end(acc, rng, origin):
    case = make_case(rng, n_enrich=1, n_qp=8)
    case["spec_origin"] = np.array([origin], np.int64)
    Z = acc.assemble_Z_enrich(**case)
    flag = np.array([0 if origin == 0 else 1])
    for got, want in zip(Z, reference(dict(case, spec_origin=flag))):
        assert_close(got, want, 1e-12)
    # every nonzero origin, whatever its low 32 bits, is the same flag
    for got, want in zip(Z, acc.assemble_Z_enrich(**dict(case, spec_origin=flag))):
        np.testing.assert_array_equal(got, want)


def test_origin_one_mirrors_origin_zero(acc):
    """A symmetric rule on a segment with reversed endpoints and origin 1 sees
    the same enrichment as origin 0 on the original segment."""
    seg_l = np.array([[0.0, 0.0, 0.0], [0.4, 0.1, 0.3]])
    seg_r = np.array([[0.0, 0.0, 0.5], [0.4, 0.1, 0.9]])
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    tan = (seg_r - seg_l) / h[:, None]
    t, w = gauss01(8)
    common = dict(h_per_seg=h, supp_seg_poly=np.array([[1]]), polys_poly=np.array([[[0.3, 1.0]]]),
                  a_squared=A2, k=K, omega=OMEGA, eps=EPS, mu=MU, gl_t01=t, gl_w01=w,
                  proj_coeffs=np.array([0.2, -0.4]), spec_seg=np.array([0]))
    _, _, Zee0 = acc.assemble_Z_enrich(spec_origin=np.array([0]), seg_l=seg_l, seg_r=seg_r,
                                       tangents=tan, **common)
    rev_l = seg_l.copy()
    rev_r = seg_r.copy()
    rev_l[0], rev_r[0] = seg_r[0], seg_l[0]
    _, _, Zee1 = acc.assemble_Z_enrich(spec_origin=np.array([1]), seg_l=rev_l, seg_r=rev_r,
                                       tangents=tan * [[-1.0], [1.0]], **common)
    np.testing.assert_allclose(Zee1, Zee0, rtol=1e-13)


def test_empty_enrichment_set(acc, rng):
    case = make_case(rng, n_enrich=0)
    case["supp_seg_poly"][0, 0] = 99  # never read: nothing to couple with
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**case)
    assert Z_pe.shape == (5, 0) and Z_ep.shape == (0, 5) and Z_ee.shape == (0, 0)


def test_no_polynomial_bases(acc, rng):
    case = make_case(rng, n_poly=0)
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**case)
    assert Z_pe.shape == (0, 4) and Z_ep.shape == (4, 0)
    assert_close(Z_ee, reference(case)[2], 1e-12)


def test_empty_rule_gives_zero_blocks(acc, rng):
    case = make_case(rng, n_qp=0)
    for Z in acc.assemble_Z_enrich(**case):
        assert np.all(Z == 0)


def test_zero_pieces_are_skipped_with_any_index(acc, rng):
    case = make_case(rng, n_wings=3)
    case["polys_poly"][1, :] = 0.0
    case["polys_poly"][2, 1] = 0.0
    case["supp_seg_poly"][1, :] = 10**9
    case["supp_seg_poly"][2, 1] = -5
    Z_pe, Z_ep, _ = acc.assemble_Z_enrich(**case)
    assert np.all(Z_pe[1] == 0) and np.all(Z_ep[:, 1] == 0)
    case["supp_seg_poly"][1, :] = 0
    case["supp_seg_poly"][2, 1] = 0
    ref_pe, ref_ep, _ = reference(case)
    assert_close(Z_pe, ref_pe, 1e-12)
    assert_close(Z_ep, ref_ep, 1e-12)


def test_nan_coefficient_counts_as_nonzero(acc, rng):
    case = make_case(rng)
    case["polys_poly"][2, 0, :] = [np.nan, 0.0, 0.0]
    Z_pe, Z_ep, _ = acc.assemble_Z_enrich(**case)
    assert np.all(np.isnan(Z_pe[2])) and np.all(np.isnan(Z_ep[:, 2]))
    assert np.all(np.isfinite(np.delete(Z_pe, 2, axis=0)))


def test_zero_length_polynomials_are_zero(acc, rng):
    """polys_poly with no coefficients and an empty proj_coeffs: every piece is
    skipped and the subtracted polynomial is 0, so Phi = t log t."""
    case = make_case(rng, d_plus_1=0)
    Z_pe, Z_ep, Z_ee = acc.assemble_Z_enrich(**case)
    assert np.all(Z_pe == 0) and np.all(Z_ep == 0)
    assert_close(Z_ee, reference(case)[2], 1e-12)
    assert np.all(np.isfinite(Z_ee))


def test_singular_end_node_stays_finite(acc, rng):
    case = make_case(rng, n_qp=3)
    case["gl_t01"] = np.array([0.0, 0.5, 1.0])
    case["gl_w01"] = np.array([1 / 6, 2 / 3, 1 / 6])
    out = acc.assemble_Z_enrich(**case)
    for Z, Zref in zip(out, reference(case)):
        assert np.all(np.isfinite(Z))
        assert_close(Z, Zref, 1e-12)


def test_list_arguments_are_converted(acc, rng):
    case = make_case(rng)
    listed = {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in case.items()}
    for a, b in zip(acc.assemble_Z_enrich(**case), acc.assemble_Z_enrich(**listed)):
        np.testing.assert_array_equal(a, b)


def test_first_docstring_sentence(acc):
    doc = acc.assemble_Z_enrich.__doc__
    assert ("Assemble (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at "
            "K≥3 junctions.") in doc


ERRORS = [
    ("spec_seg", lambda c: c["spec_seg"][:, None], ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("spec_origin", lambda c: c["spec_origin"][:, None], ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("seg_l", lambda c: c["seg_l"].ravel(), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    ("seg_r", lambda c: c["seg_r"][None], ValueError,
     "array has incorrect number of dimensions: 3; expected 2"),
    ("h_per_seg", lambda c: c["h_per_seg"][:, None], ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("tangents", lambda c: c["tangents"].ravel(), IndexError, "invalid axis: 1 (ndim = 1)"),
    ("tangents", lambda c: c["tangents"][:, :2], RuntimeError, "tangents.shape must be (n_segs, 3)"),
    ("tangents", lambda c: c["tangents"][:, :, None], ValueError,
     "array has incorrect number of dimensions: 3; expected 2"),
    ("supp_seg_poly", lambda c: c["supp_seg_poly"].ravel(), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    ("polys_poly", lambda c: c["polys_poly"][0], ValueError,
     "array has incorrect number of dimensions: 2; expected 3"),
    ("gl_t01", lambda c: c["gl_t01"][None], ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("gl_w01", lambda c: c["gl_w01"][None], ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("proj_coeffs", lambda c: c["proj_coeffs"][None], ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("spec_origin", lambda c: c["spec_origin"][:-1], RuntimeError,
     "spec_origin must match spec_seg length"),
    ("polys_poly", lambda c: c["polys_poly"][:, :2], RuntimeError,
     "polys_poly first two dims must match supp_seg_poly"),
    ("gl_w01", lambda c: c["gl_w01"][:-1], RuntimeError,
     "gl_t01 and gl_w01 must have matching length"),
    ("seg_r", lambda c: c["seg_r"][:, :2], RuntimeError, "seg_l/seg_r must have shape (N_seg, 3)"),
    ("proj_coeffs", lambda c: c["proj_coeffs"][:2], RuntimeError,
     "proj_coeffs length must equal d+1 (degree + 1)"),
    ("spec_seg", lambda c: np.array([0, 1, 6, 2]), IndexError,
     "assemble_Z_enrich: spec_seg[2] = 6 is outside [0, 6), the rows common to seg_l, seg_r, "
     "h_per_seg and tangents"),
    ("h_per_seg", lambda c: c["h_per_seg"][:3], IndexError,
     "assemble_Z_enrich: spec_seg[0] = 4 is outside [0, 3), the rows common to seg_l, seg_r, "
     "h_per_seg and tangents"),
    ("supp_seg_poly", lambda c: np.where(np.arange(3) == 2, -1, c["supp_seg_poly"]), IndexError,
     "assemble_Z_enrich: supp_seg_poly[0, 2] = -1 is outside [0, 6), the rows common to seg_l, "
     "seg_r, h_per_seg and tangents"),
]


@pytest.mark.parametrize("case_", ERRORS, ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_refusals(acc, rng, case_):
    name, mutate, exc, message = case_
    case = make_case(rng)
    case["spec_seg"] = np.array([4, 1, 3, 2])
    case[name] = mutate(case)
    with pytest.raises(exc) as info:
        acc.assemble_Z_enrich(**case)
    assert str(info.value) == message


def test_rank_errors_come_in_argument_order(acc, rng):
    case = make_case(rng)
    case["h_per_seg"] = case["h_per_seg"][:, None]
    case["tangents"] = case["tangents"].ravel()
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        acc.assemble_Z_enrich(**case)


def test_scratch_allocation_failure_is_raised_after_the_region(tmp_path):
    """A failed per-thread scratch allocation inside the parallel region must be
    captured and rethrown after it (MemoryError in Python), not terminate."""
    from cpp_probe import run_program

    run = run_program("enrich_alloc_failure", tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "bad_alloc after the region"


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _accelerators as acc
from test_enrichment_blocks import make_case
h = hashlib.sha256()
for Z in acc.assemble_Z_enrich(**make_case(np.random.default_rng(5), n_poly=41, n_qp=9)):
    h.update(Z.tobytes())
print(h.hexdigest())
"""


def test_bit_identical_across_thread_counts():
    from pathlib import Path

    from reference.threads import outputs_by_thread_count

    script = THREAD_SCRIPT.format(tests=str(Path(__file__).parent))
    digests = outputs_by_thread_count(script, (1, 6, 16))
    assert len(digests[0]) == 64
    assert digests[0] == digests[1] == digests[2]
