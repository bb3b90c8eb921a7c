// Dense, weighted and swept B-spline impedance assembly entries: check and
// convert with the interpreter lock held, allocate Z, release the lock and run
// the parallel region of _bspline_assembly_kernels.hpp.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "_accel_binding.hpp"
#include "_accel_bspline.hpp"
#include "_accel_bspline_assembly_checks.hpp"
#include "_accel_common.hpp"
#include "_bspline_assembly_kernels.hpp"

namespace py = pybind11;
using namespace bspline_assembly;

namespace {

const char* const DOC_DENSE = R"doc(Assemble the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, per-basis polynomial coefficients, support-segment map, and tangent-dot table.

J is complex128 (max_d+1, max_d+1, N, N) with 1/(4 pi) folded in; support_seg
int64 (n_basis, max_d+1) names the segment of each polynomial piece; polys
float64 (n_basis, max_d+1, max_d+1) holds the coefficient of u^p on each piece;
td_all float64 (N, N) is the tangent-dot table. Returns Z[m, n] =
j omega mu zA + zPhi / (j omega eps). Compiled for max_d in {1, 2}; one
frequency. cancel_flag is the address of the caller's int32 cancel word
(0: none); a raised word aborts with AcceleratorAborted. A nonzero value below
4096 or not a multiple of 4 is refused with ValueError.
)doc";

const char* const DOC_WEIGHTED = R"doc(Weighted assemble for the reflection-coefficient finite ground.

As assemble_Z_bspline, with complex per-segment-pair weight tables on both
terms: wA_all (N, N), the Fresnel dyad tangent weight, on the vector-potential
term and wPhi_all (N, N), the image-charge weight, on the charge term.
max_d in {1, 2}; one frequency; cancellable through cancel_flag.
)doc";

const char* const DOC_CPLX_EPS = R"doc(In-medium twin of assemble_Z_bspline with a complex permittivity eps.

Same contract; the charge factor 1/(j omega eps) is formed once per call in
complex arithmetic, for the buried fill's charge term.
)doc";

const char* const DOC_WEIGHTED_CPLX_EPS = R"doc(In-medium twin of assemble_Z_bspline_weighted with a complex permittivity eps.

Same contract as the weighted form, for the buried image block.
)doc";

const char* const DOC_SWEPT = R"doc(Batched (swept-k) assemble.

J is complex128 (n_k, max_d+1, max_d+1, N, N) and omega_array (n_k,) holds the
angular frequency of each slice; the basis tables are frequency-independent.
tangents_row / tangents_col are (n_segs, 3) tangent tables from which each
segment pair's dot is formed: pass the same table twice for free space and the
mirrored tangents as tangents_col for the perfect-ground image. Returns
(n_k, n_basis, n_basis). Not cancellable.
)doc";

// Marked noreturn so each dispatcher can end its if-chain with this call and need no return after
// it. fail throws std::runtime_error; for max_d = 3 on the dense entry the message reads
// "assemble_Z_bspline: max_d must be 1 or 2".
[[noreturn]] void bad_degree(const char* entry) {
    fail(std::string(entry) + ": max_d must be 1 or 2");
}

// Allocate Z, release the lock and run one cancellable region over every
// basis pair: region(J, basis, omega_mu, charge, Z, watch).
template <bool COMPLEX_EPS, class Region>
ZResult run_pairs(const InC128& J, const InI64& support_seg, const InF64& polys, double omega,
                  double eps_, double mu_, CancelAddress cancel_flag, double c_re, double c_im,
                  const Region& region) {
    // The basis count comes from support_seg's rows alone. The calling kernel has already checked
    // that polys has the same leading extent, so Z is square, nb by nb.
    const py::ssize_t nb = support_seg.shape(0);
    // Z is a Python-owned array, so it is allocated here while the interpreter lock is still held,
    // before the release below.
    ZResult Z({nb, nb});
    // The raw pointer is taken while the lock is held. The region then writes cells through it
    // without touching the Python object.
    cplx* z = Z.mutable_data();
    // A view over J's buffer that carries J's two segment extents (N_i, N_j). It is the only J
    // information the region receives.
    const BsplineMomentTensor Jt{J.data(), J.shape(2), J.shape(3)};
    const BsplineBasis B{support_seg.data(), polys.data(), nb};
    {
        // Everything inside this scope uses only raw pointers and plain values. If
        // throw_if_aborted throws, unwinding passes through this guard, which takes the lock back
        // before pybind11 translates the exception.
        py::gil_scoped_release release;
        const double omega_mu = omega * mu_;
        // With COMPLEX_EPS the cplx_eps entries have already formed the charge factor as (c_re,
        // c_im) and pass 1.0 for eps_. Otherwise the factor is formed here from omega and the real
        // eps_, and c_re/c_im arrive as 0.0.
        const BsplineCharge charge = bspline_charge<COMPLEX_EPS>(omega, eps_, c_re, c_im);
        CancelWatch watch(cancel_flag);
        region(Jt, B, omega_mu, charge, z, watch);
        // The abort test runs only after the whole region. A raised cancel word therefore discards
        // the filled Z instead of returning it partly filled.
        watch.throw_if_aborted();
    }
    return Z;
}

// The shared body of the dense and the dense complex-eps entries. D fixes the polynomial degree at
// compile time and COMPLEX_EPS picks where the charge factor comes from.
template <int D, bool COMPLEX_EPS>
ZResult assemble_Z_bspline_kernel(const char* entry, const InC128& J, const InI64& support_seg,
                                  const InF64& polys, const InF64& td_all, double omega,
                                  double eps_, double mu_, CancelAddress cancel_flag, double c_re,
                                  double c_im) {
    // unchecked<N> is called only for its rank check, since pybind11 throws when ndim differs. The
    // returned views are discarded and the raw data() pointers are used below.
    J.unchecked<4>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    td_all.unchecked<2>();
    check_basis_shapes<D>(support_seg, polys);
    // J's two polynomial axes must both equal D+1. For D = 2, J must therefore be (3, 3, N_i,
    // N_j).
    if (J.shape(0) != D + 1 || J.shape(1) != D + 1) fail("J.shape(0:2) must be (D+1, D+1)");
    // Support entries are checked against the smaller of N_i and N_j, because each entry indexes
    // both segment axes.
    check_support_range(entry, support_seg, J.shape(2), J.shape(3));
    check_pair_table(entry, "td_all", td_all, J.shape(2), J.shape(3));

    // The lambda captures td by value and puts it before the arguments that run_pairs supplies.
    // run_pairs therefore stays unaware of the pair table.
    const double* td = td_all.data();
    return run_pairs<COMPLEX_EPS>(J, support_seg, polys, omega, eps_, mu_, cancel_flag, c_re, c_im,
                                  [=](auto&&... a) { bspline_dense_region<D, COMPLEX_EPS>(td, a...); });
}

template <int D, bool COMPLEX_EPS>
ZResult assemble_Z_bspline_weighted_kernel(const char* entry, const InC128& J,
                                           const InI64& support_seg, const InF64& polys,
                                           const InC128& wA_all, const InC128& wPhi_all,
                                           double omega, double eps_, double mu_,
                                           CancelAddress cancel_flag, double c_re, double c_im) {
    J.unchecked<4>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    wA_all.unchecked<2>();
    wPhi_all.unchecked<2>();
    check_basis_shapes<D>(support_seg, polys);
    if (J.shape(0) != D + 1 || J.shape(1) != D + 1) fail("J.shape(0:2) must be (D+1, D+1)");
    // check_pair_table below tests only wA_all against (N_i, N_j). This mismatch test is what
    // extends that extent to wPhi_all.
    if (wA_all.shape(0) != wPhi_all.shape(0) || wA_all.shape(1) != wPhi_all.shape(1))
        fail("wA_all / wPhi_all shape mismatch");
    check_support_range(entry, support_seg, J.shape(2), J.shape(3));
    check_pair_table(entry, "wA_all", wA_all, J.shape(2), J.shape(3));

    // Both weight tables go to the region as raw pointers, captured into the lambda the same way
    // td is in the dense form.
    const cplx* wA = wA_all.data();
    const cplx* wPhi = wPhi_all.data();
    return run_pairs<COMPLEX_EPS>(
        J, support_seg, polys, omega, eps_, mu_, cancel_flag, c_re, c_im,
        [=](auto&&... a) { bspline_weighted_region<D, COMPLEX_EPS>(wA, wPhi, a...); });
}

// The frequency-swept form does not go through run_pairs. It makes a three-axis Z and has no
// cancel watch.
template <int D>
ZResult assemble_Z_bspline_swept_kernel(const InC128& J, const InI64& support_seg,
                                        const InF64& polys, const InF64& tangents_row,
                                        const InF64& tangents_col, const InF64& omega_array,
                                        double eps_, double mu_) {
    const char* entry = "assemble_Z_bspline_swept";
    // J here has five axes: (n_k, D+1, D+1, N_i, N_j). Each slice k pairs with omega_array[k].
    J.unchecked<5>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    tangents_row.unchecked<2>();
    tangents_col.unchecked<2>();
    omega_array.unchecked<1>();
    const py::ssize_t n_k = J.shape(0), nb = support_seg.shape(0);
    if (support_seg.shape(1) != D + 1) fail("support_seg.shape(1) must equal D+1");
    if (J.shape(1) != D + 1 || J.shape(2) != D + 1) fail("J.shape(1:3) must be (D+1, D+1)");
    if (omega_array.shape(0) != n_k) fail("omega_array length must match J.shape(0)");
    // Each tangent table must have three columns, one per Cartesian component.
    if (tangents_row.shape(1) != 3 || tangents_col.shape(1) != 3)
        fail("tangents_row / tangents_col shape must be (n_segs, 3)");
    // Tangent tables may carry extra rows. Only their coverage of J's row axis (tangents_row) and
    // column axis (tangents_col) is required.
    if (tangents_row.shape(0) < J.shape(3) || tangents_col.shape(0) < J.shape(4))
        fail("tangents_row / tangents_col must cover J's segment range");
    // polys is read as (n_basis, D+1, D+1) and the support entries index J's
    // segment axes (and so the tangent tables, which cover them).
    if (polys.shape(0) != nb || polys.shape(1) != D + 1 || polys.shape(2) != D + 1)
        fail(std::string(entry) + ": polys.shape must be (n_basis, D+1, D+1)");
    check_support_range(entry, support_seg, J.shape(3), J.shape(4));

    // Z is allocated with the lock held and holds one nb by nb matrix for each frequency slice.
    ZResult Z({n_k, nb, nb});
    cplx* z = Z.mutable_data();
    const BsplineBasis B{support_seg.data(), polys.data(), nb};
    {
        // No CancelWatch is made here, so a swept call always runs every slice to the end.
        py::gil_scoped_release release;
        // The region gets the two tangent tables, not a precomputed dot table. That is how a
        // mirrored tangents_col can serve the ground image.
        bspline_swept_region<D>(J.data(), n_k, J.shape(3), J.shape(4), B, tangents_row.data(),
                                tangents_col.data(), omega_array.data(), eps_, mu_, z);
    }
    return Z;
}

ZResult assemble_Z_bspline(const InC128& J, const InI64& support_seg, const InF64& polys,
                           const InF64& td_all, double omega, double eps, double mu, int max_d,
                           CancelAddress cancel_flag) {
    const char* entry = "assemble_Z_bspline";
    if (max_d == 1)
        return assemble_Z_bspline_kernel<1, false>(entry, J, support_seg, polys, td_all, omega,
                                                   eps, mu, cancel_flag, 0.0, 0.0);
    if (max_d == 2)
        return assemble_Z_bspline_kernel<2, false>(entry, J, support_seg, polys, td_all, omega,
                                                   eps, mu, cancel_flag, 0.0, 0.0);
    bad_degree(entry);
}

// The complex-eps entry forms c = 1/(j omega eps) once, before dispatch. For omega = 2 and eps =
// 0.5 - 0.5j: j omega eps = 1 + 1j, so c = 0.5 - 0.5j. Passing 1.0 as eps_ keeps the kernel
// signature shared with the real form.
ZResult assemble_Z_bspline_cplx_eps(const InC128& J, const InI64& support_seg, const InF64& polys,
                                    const InF64& td_all, double omega, cplx eps, double mu,
                                    int max_d, CancelAddress cancel_flag) {
    const char* entry = "assemble_Z_bspline_cplx_eps";
    const cplx c = charge_factor(cplx(0.0, omega) * eps);
    if (max_d == 1)
        return assemble_Z_bspline_kernel<1, true>(entry, J, support_seg, polys, td_all, omega,
                                                  1.0, mu, cancel_flag, c.real(), c.imag());
    if (max_d == 2)
        return assemble_Z_bspline_kernel<2, true>(entry, J, support_seg, polys, td_all, omega,
                                                  1.0, mu, cancel_flag, c.real(), c.imag());
    bad_degree(entry);
}

// Same dispatch as assemble_Z_bspline, with the two complex weight tables passed through
// unchanged.
ZResult assemble_Z_bspline_weighted(const InC128& J, const InI64& support_seg, const InF64& polys,
                                    const InC128& wA_all, const InC128& wPhi_all, double omega,
                                    double eps, double mu, int max_d, CancelAddress cancel_flag) {
    const char* entry = "assemble_Z_bspline_weighted";
    if (max_d == 1)
        return assemble_Z_bspline_weighted_kernel<1, false>(entry, J, support_seg, polys, wA_all,
                                                            wPhi_all, omega, eps, mu, cancel_flag,
                                                            0.0, 0.0);
    if (max_d == 2)
        return assemble_Z_bspline_weighted_kernel<2, false>(entry, J, support_seg, polys, wA_all,
                                                            wPhi_all, omega, eps, mu, cancel_flag,
                                                            0.0, 0.0);
    bad_degree(entry);
}

// Combines the weighted dispatch with the complex-eps charge factor formed up front, as in
// assemble_Z_bspline_cplx_eps.
ZResult assemble_Z_bspline_weighted_cplx_eps(const InC128& J, const InI64& support_seg,
                                             const InF64& polys, const InC128& wA_all,
                                             const InC128& wPhi_all, double omega, cplx eps,
                                             double mu, int max_d, CancelAddress cancel_flag) {
    const char* entry = "assemble_Z_bspline_weighted_cplx_eps";
    const cplx c = charge_factor(cplx(0.0, omega) * eps);
    if (max_d == 1)
        return assemble_Z_bspline_weighted_kernel<1, true>(entry, J, support_seg, polys, wA_all,
                                                           wPhi_all, omega, 1.0, mu, cancel_flag,
                                                           c.real(), c.imag());
    if (max_d == 2)
        return assemble_Z_bspline_weighted_kernel<2, true>(entry, J, support_seg, polys, wA_all,
                                                           wPhi_all, omega, 1.0, mu, cancel_flag,
                                                           c.real(), c.imag());
    bad_degree(entry);
}

// Degree dispatch of the swept form. It takes no cancel address.
ZResult assemble_Z_bspline_swept(const InC128& J, const InI64& support_seg, const InF64& polys,
                                 const InF64& tangents_row, const InF64& tangents_col,
                                 const InF64& omega_array, double eps, double mu, int max_d) {
    if (max_d == 1)
        return assemble_Z_bspline_swept_kernel<1>(J, support_seg, polys, tangents_row,
                                                  tangents_col, omega_array, eps, mu);
    if (max_d == 2)
        return assemble_Z_bspline_swept_kernel<2>(J, support_seg, polys, tangents_row,
                                                  tangents_col, omega_array, eps, mu);
    bad_degree("assemble_Z_bspline_swept");
}

}  // namespace

// Registers the five entries. The order of these calls sets their order in the module namespace.
void bind_dense_assembly(py::module_& m) {
    // cancel_flag defaults to 0, meaning no cancel word is watched.
    accel_def(m, "assemble_Z_bspline", &assemble_Z_bspline, py::arg("J"), py::arg("support_seg"),
          py::arg("polys"), py::arg("td_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"), py::arg("cancel_flag") = 0, DOC_DENSE);
    accel_def(m, "assemble_Z_bspline_weighted", &assemble_Z_bspline_weighted, py::arg("J"),
          py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"), py::arg("wPhi_all"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("cancel_flag") = 0, DOC_WEIGHTED);
    accel_def(m, "assemble_Z_bspline_cplx_eps", &assemble_Z_bspline_cplx_eps, py::arg("J"),
          py::arg("support_seg"), py::arg("polys"), py::arg("td_all"), py::arg("omega"),
          py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("cancel_flag") = 0,
          DOC_CPLX_EPS);
    accel_def(m, "assemble_Z_bspline_weighted_cplx_eps", &assemble_Z_bspline_weighted_cplx_eps,
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"),
          py::arg("wPhi_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"), py::arg("cancel_flag") = 0, DOC_WEIGHTED_CPLX_EPS);
    // The swept entry is bound without a cancel_flag argument, in line with its kernel having no
    // watch.
    accel_def(m, "assemble_Z_bspline_swept", &assemble_Z_bspline_swept, py::arg("J"),
          py::arg("support_seg"), py::arg("polys"), py::arg("tangents_row"),
          py::arg("tangents_col"), py::arg("omega_array"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"), DOC_SWEPT);
}
