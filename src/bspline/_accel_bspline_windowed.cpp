// In-place window accumulators: add one rectangular window of segment pairs
// [i0, i1) x [j0, j1) to the caller's Z from a chunked moment tensor.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "_accel_binding.hpp"
#include "_accel_bspline.hpp"
#include "_accel_bspline_assembly_checks.hpp"
#include "_accel_common.hpp"
#include "_bspline_assembly_kernels.hpp"

namespace py = pybind11;
using namespace bspline_assembly;

namespace {

const char* const DOC_WEIGHTED_WINDOWED = R"doc(Weighted + scaled windowed accumulator.

As assemble_Z_bspline_windowed, with complex per-segment-pair weights wA_win /
wPhi_win on the vector-potential and charge terms and a complex scale applied to
the window's contribution before it is added (scale = -1 subtracts an image
block in chunked ground-image builds). The weights are windows of shape
(i1-i0, j1-j0) aligned with J_chunk's trailing axes, so the caller never holds
global (N, N) weight tables. max_d is inferred from support_seg.
)doc";

const char* const DOC_WINDOWED_CPLX_EPS = R"doc(In-medium twin of assemble_Z_bspline_windowed with a complex permittivity eps.

Same window contract; the charge factor 1/(j omega eps) is formed once per call.
)doc";

const char* const DOC_WEIGHTED_WINDOWED_CPLX_EPS = R"doc(In-medium twin of assemble_Z_bspline_weighted_windowed with a complex permittivity eps.

Same window contract, weights and scale.
)doc";

const char* const DOC_WINDOWED = R"doc(Accumulate one rectangular segment window's contribution into a caller-provided Z from a chunked moment tensor J_chunk of shape (D+1, D+1, i1-i0, j1-j0).

m_idx / n_idx select the basis rows and columns with support in the window
(in [0, n_basis), no repeats); per-window accumulation over a partition of the
segment pairs equals the all-at-once assembly. tangents is the (n_segs, 3)
unit-tangent table from which each pair's tangent dot is formed; max_d is
inferred from support_seg. Z must be a writeable complex128 ndarray in native
byte order (any strides and alignment) whose cells share no memory with one
another or with the other arrays; it is updated in place, each selected cell
with one addition, so a cancelled call leaves every cell with its whole window
contribution or none.
)doc";

// Z is updated in place, so a converted temporary would silently drop the
// accumulation: only the caller's own complex128 array will do.
py::array windowed_target(const char* entry, const py::object& Z) {
    if (!py::isinstance<py::array>(Z) ||
        !py::reinterpret_borrow<py::array>(Z).dtype().equal(py::dtype::of<cplx>()))
        throw py::type_error(std::string(entry) +
                             ": Z must be a numpy.ndarray of dtype complex128 in native byte "
                             "order (it is updated in place)");
    return py::reinterpret_borrow<py::array>(Z);
}

// b - a, or -1 when it overflows (no window extent is negative).
py::ssize_t window_extent(std::int64_t a, std::int64_t b) {
    std::int64_t d;
    if (__builtin_sub_overflow(b, a, &d)) return -1;
    return static_cast<py::ssize_t>(d);
}

struct WindowArgs {
    const char* entry;
    const InC128& J_chunk;
    const InI64& support_seg;
    const InF64& polys;
    const InI64& m_idx;
    const InI64& n_idx;
    std::int64_t i0, i1, j0, j1;
};

// An array the kernel reads while it updates Z.
struct WindowInput {
    const char* name;
    const py::array* array;
};

// Checks after the table-specific ones: Z's extents, rank and writability,
// that its cells are its own (every update lands once, on memory no input
// holds), then the index contracts the kernel relies on.
BsplineStridedZ open_target(const WindowArgs& a, py::array& Z,
                            std::initializer_list<WindowInput> tables) {
    const py::ssize_t nb = a.support_seg.shape(0);
    if (Z.shape(0) != nb || Z.shape(1) != nb) fail("Z.shape must be (n_basis, n_basis)");
    // The view returned by mutable_unchecked is discarded: the call only enforces that Z has rank
    // 2 and is writeable before any cell is touched.
    Z.mutable_unchecked<cplx, 2>();
    // Work items write their cells in parallel without locking, so a view whose strides map two
    // (m, n) cells to one address is refused before any thread runs.
    if (accel_cells_overlap(Z))
        throw py::value_error(std::string(a.entry) +
                              ": Z's strides map two cells onto the same memory");
    // in argument order
    std::vector<WindowInput> inputs{{"J_chunk", &a.J_chunk}, {"support_seg", &a.support_seg},
                                    {"polys", &a.polys}};
    // Extra tables are inserted after polys so that inputs are checked, and the first overlap
    // reported, in the same order as the entry's parameters.
    inputs.insert(inputs.end(), tables);
    inputs.push_back({"m_idx", &a.m_idx});
    inputs.push_back({"n_idx", &a.n_idx});
    // Each array the region reads is checked against Z, because Z is written while those arrays
    // are still being read.
    for (const WindowInput& in : inputs)
        if (accel_ranges_meet(Z, *in.array))
            throw py::value_error(std::string(a.entry) + ": Z shares memory with " + in.name);
    // Only the starts need checking here: the J_chunk shape check already forces i1 >= i0 and j1
    // >= j0, since a negative extent never equals a shape.
    if (a.i0 < 0 || a.j0 < 0)
        throw py::value_error(std::string(a.entry) +
                              ": window start i0, j0 must be non-negative");
    // The region uses selector entries both as rows of support_seg and polys and as Z coordinates,
    // so they are checked against nb before any thread reads them.
    check_selector(a.entry, "m_idx", a.m_idx, nb);
    check_selector(a.entry, "n_idx", a.n_idx, nb);
    // Strides are kept in bytes, so the region can address any view, including reversed or
    // unaligned ones.
    return {static_cast<char*>(Z.mutable_data()), Z.strides(0), Z.strides(1)};
}

// For example, with D = 2, i0 = 4, i1 = 10, j0 = 0 and j1 = 3, J_chunk must have shape (3, 3, 6,
// 3).
template <int D>
void check_window_common(const WindowArgs& a) {
    check_basis_shapes<D>(a.support_seg, a.polys);
    if (a.J_chunk.shape(0) != D + 1 || a.J_chunk.shape(1) != D + 1 ||
        a.J_chunk.shape(2) != window_extent(a.i0, a.i1) ||
        a.J_chunk.shape(3) != window_extent(a.j0, a.j1))
        fail("J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)");
}

// Runs one window region, with D, the permittivity form and the weighting all fixed at compile
// time.
template <int D, bool COMPLEX_EPS, bool WEIGHTED>
void run_window(const WindowArgs& a, const BsplineWindow& W, BsplineStridedZ target,
                double omega, double eps_, double mu_, CancelAddress cancel_flag, double c_re,
                double c_im) {
    // Raw pointers and extents are taken while the interpreter lock is still held; nothing after
    // the release touches a Python object.
    const BsplineBasis B{a.support_seg.data(), a.polys.data(), a.support_seg.shape(0)};
    const std::int64_t* m_idx = a.m_idx.data();
    const std::int64_t* n_idx = a.n_idx.data();
    const std::int64_t n_m = a.m_idx.shape(0), n_n = a.n_idx.shape(0);
    // The lock stays released until the function returns, including when throw_if_aborted throws,
    // because the guard restores it as it goes out of scope.
    py::gil_scoped_release release;
    const double omega_mu = omega * mu_;
    // With a complex eps this passes on the c_re and c_im formed by the entry; with a real eps it
    // forms 1/(omega * eps_) and ignores c_re and c_im.
    const BsplineCharge charge = bspline_charge<COMPLEX_EPS>(omega, eps_, c_re, c_im);
    // Each work item polls this watch, so cancelled items are skipped; the region then finishes
    // and the abort is raised afterwards.
    CancelWatch watch(cancel_flag);
    bspline_windowed_region<D, COMPLEX_EPS, WEIGHTED>(W, B, m_idx, n_m, n_idx, n_n, omega_mu,
                                                      charge, target, watch);
    watch.throw_if_aborted();
}

template <int D, bool COMPLEX_EPS>
void assemble_Z_bspline_windowed_kernel(const WindowArgs& a, const InF64& tangents, double omega,
                                        double eps_, double mu_, py::array& Z,
                                        CancelAddress cancel_flag, double c_re, double c_im) {
    // The unchecked<N>() results are discarded: each call only checks an array's rank, so later
    // shape reads cannot hit a missing axis.
    a.J_chunk.unchecked<4>();
    a.support_seg.unchecked<2>();
    a.polys.unchecked<3>();
    tangents.unchecked<2>();
    a.m_idx.unchecked<1>();
    a.n_idx.unchecked<1>();
    check_window_common<D>(a);
    if (tangents.shape(1) != 3) fail("tangents.shape must be (n_segs, 3)");
    // The region reads tangents rows sm in [i0, i1) and sn in [j0, j1), so the table needs at
    // least max(i1, j1) rows. For example, i1 = 10 and j1 = 3 need 10 rows.
    if (tangents.shape(0) < std::max(a.i1, a.j1))
        fail("tangents.shape(0) must cover the window's segment range");
    const BsplineStridedZ target = open_target(a, Z, {{"tangents", &tangents}});
    // The plain form fills only tangents; the weight pointers stay null and the unit scale is
    // never applied, because the WEIGHTED = false path reads none of them.
    const BsplineWindow W{a.J_chunk.data(), a.i0, a.i1, a.j0, a.j1, tangents.data(),
                          nullptr,          nullptr, cplx(1.0, 0.0)};
    run_window<D, COMPLEX_EPS, false>(a, W, target, omega, eps_, mu_, cancel_flag, c_re, c_im);
}

template <int D, bool COMPLEX_EPS>
void assemble_Z_bspline_weighted_windowed_kernel(const WindowArgs& a, const InC128& wA_win,
                                                 const InC128& wPhi_win, double omega, double eps_,
                                                 double mu_, cplx scale, py::array& Z,
                                                 CancelAddress cancel_flag, double c_re,
                                                 double c_im) {
    a.J_chunk.unchecked<4>();
    a.support_seg.unchecked<2>();
    a.polys.unchecked<3>();
    wA_win.unchecked<2>();
    wPhi_win.unchecked<2>();
    a.m_idx.unchecked<1>();
    a.n_idx.unchecked<1>();
    check_window_common<D>(a);
    // After check_window_common, nr and nc are the window extents i1 - i0 and j1 - j0.
    const py::ssize_t nr = a.J_chunk.shape(2), nc = a.J_chunk.shape(3);
    if (wA_win.shape(0) != nr || wA_win.shape(1) != nc)
        fail("wA_win.shape must be (i1-i0, j1-j0)");
    if (wPhi_win.shape(0) != nr || wPhi_win.shape(1) != nc)
        fail("wPhi_win.shape must be (i1-i0, j1-j0)");
    const BsplineStridedZ target =
        open_target(a, Z, {{"wA_win", &wA_win}, {"wPhi_win", &wPhi_win}});
    // The weighted form never reads tangents, so none is taken. The weights are indexed from the
    // window origin as (sm - i0) * nc + (sn - j0).
    const BsplineWindow W{a.J_chunk.data(), a.i0, a.i1, a.j0, a.j1, nullptr,
                          wA_win.data(),    wPhi_win.data(), scale};
    run_window<D, COMPLEX_EPS, true>(a, W, target, omega, eps_, mu_, cancel_flag, c_re, c_im);
}

// The degree is the width of support_seg less one (a rank below 2 gives the
// binding layer's "invalid axis").
int window_degree(const char* entry, const InI64& support_seg) {
    // For example, a support_seg of shape (n_basis, 3) gives d = 2; only 1 and 2 have kernel
    // instantiations.
    const py::ssize_t d = support_seg.shape(1) - 1;
    if (d != 1 && d != 2) fail(std::string(entry) + ": max_d must be 1 or 2");
    return static_cast<int>(d);
}

// c = 1/(j omega eps) with j omega eps = (-omega Im eps) + j (omega Re eps).
cplx windowed_charge(double omega, cplx eps) {
    // For example, omega = 2 and eps = 3 - 1j give j omega eps = 2 + 6j, whose inverse
    // charge_factor then forms.
    return charge_factor(cplx(-omega * eps.imag(), omega * eps.real()));
}

// Real-permittivity weighted entry: Z is checked first, then the degree chooses the instantiation.
// c_re and c_im are passed as 0 because the real-eps charge ignores them.
void assemble_Z_bspline_weighted_windowed(const InC128& J_chunk, const InI64& support_seg,
                                          const InF64& polys, const InC128& wA_win,
                                          const InC128& wPhi_win, const InI64& m_idx,
                                          const InI64& n_idx, std::int64_t i0, std::int64_t i1,
                                          std::int64_t j0, std::int64_t j1, double omega,
                                          double eps_, double mu_, cplx scale, const py::object& Z,
                                          CancelAddress cancel_flag) {
    // This name prefixes every error message that this call raises.
    const char* entry = "assemble_Z_bspline_weighted_windowed";
    py::array z = windowed_target(entry, Z);
    const WindowArgs a{entry, J_chunk, support_seg, polys, m_idx, n_idx, i0, i1, j0, j1};
    if (window_degree(entry, support_seg) == 1)
        assemble_Z_bspline_weighted_windowed_kernel<1, false>(a, wA_win, wPhi_win, omega, eps_,
                                                              mu_, scale, z, cancel_flag, 0, 0);
    else
        assemble_Z_bspline_weighted_windowed_kernel<2, false>(a, wA_win, wPhi_win, omega, eps_,
                                                              mu_, scale, z, cancel_flag, 0, 0);
}

// Complex-eps plain entry: eps_ is passed as 1.0 because the charge comes only from c, while omega
// is still used for omega * mu.
void assemble_Z_bspline_windowed_cplx_eps(const InC128& J_chunk, const InI64& support_seg,
                                          const InF64& polys, const InF64& tangents,
                                          const InI64& m_idx, const InI64& n_idx, std::int64_t i0,
                                          std::int64_t i1, std::int64_t j0, std::int64_t j1,
                                          double omega, cplx eps, double mu, const py::object& Z,
                                          CancelAddress cancel_flag) {
    const char* entry = "assemble_Z_bspline_windowed_cplx_eps";
    py::array z = windowed_target(entry, Z);
    // The charge is formed once here, before the degree dispatch, and passed down as its real and
    // imaginary parts.
    const cplx c = windowed_charge(omega, eps);
    const WindowArgs a{entry, J_chunk, support_seg, polys, m_idx, n_idx, i0, i1, j0, j1};
    if (window_degree(entry, support_seg) == 1)
        assemble_Z_bspline_windowed_kernel<1, true>(a, tangents, omega, 1.0, mu, z, cancel_flag,
                                                    c.real(), c.imag());
    else
        assemble_Z_bspline_windowed_kernel<2, true>(a, tangents, omega, 1.0, mu, z, cancel_flag,
                                                    c.real(), c.imag());
}

// Complex-eps weighted entry: as in the plain complex form, eps_ is a placeholder of 1.0 and c
// carries the charge; the scale multiplies the window's contribution before it is added.
void assemble_Z_bspline_weighted_windowed_cplx_eps(
    const InC128& J_chunk, const InI64& support_seg, const InF64& polys, const InC128& wA_win,
    const InC128& wPhi_win, const InI64& m_idx, const InI64& n_idx, std::int64_t i0,
    std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega, cplx eps, double mu,
    cplx scale, const py::object& Z, CancelAddress cancel_flag) {
    const char* entry = "assemble_Z_bspline_weighted_windowed_cplx_eps";
    py::array z = windowed_target(entry, Z);
    const cplx c = windowed_charge(omega, eps);
    const WindowArgs a{entry, J_chunk, support_seg, polys, m_idx, n_idx, i0, i1, j0, j1};
    if (window_degree(entry, support_seg) == 1)
        assemble_Z_bspline_weighted_windowed_kernel<1, true>(
            a, wA_win, wPhi_win, omega, 1.0, mu, scale, z, cancel_flag, c.real(), c.imag());
    else
        assemble_Z_bspline_weighted_windowed_kernel<2, true>(
            a, wA_win, wPhi_win, omega, 1.0, mu, scale, z, cancel_flag, c.real(), c.imag());
}

// Real-permittivity plain entry: the A-term weight of each segment pair is the dot product of its
// two tangents, and the charge is 1/(omega * eps_).
void assemble_Z_bspline_windowed(const InC128& J_chunk, const InI64& support_seg,
                                 const InF64& polys, const InF64& tangents, const InI64& m_idx,
                                 const InI64& n_idx, std::int64_t i0, std::int64_t i1,
                                 std::int64_t j0, std::int64_t j1, double omega, double eps_,
                                 double mu_, const py::object& Z, CancelAddress cancel_flag) {
    const char* entry = "assemble_Z_bspline_windowed";
    py::array z = windowed_target(entry, Z);
    const WindowArgs a{entry, J_chunk, support_seg, polys, m_idx, n_idx, i0, i1, j0, j1};
    if (window_degree(entry, support_seg) == 1)
        assemble_Z_bspline_windowed_kernel<1, false>(a, tangents, omega, eps_, mu_, z,
                                                     cancel_flag, 0, 0);
    else
        assemble_Z_bspline_windowed_kernel<2, false>(a, tangents, omega, eps_, mu_, z,
                                                     cancel_flag, 0, 0);
}

}  // namespace

// Registers the four window entries. Each has a cancel_flag defaulting to 0; the real-eps forms
// take keywords eps_ and mu_, and the complex forms take eps and mu.
void bind_windowed_assembly(py::module_& m) {
    accel_def(m, "assemble_Z_bspline_weighted_windowed", &assemble_Z_bspline_weighted_windowed,
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"),
          py::arg("wPhi_win"), py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"),
          py::arg("j0"), py::arg("j1"), py::arg("omega"), py::arg("eps_"), py::arg("mu_"),
          py::arg("scale"), py::arg("Z"), py::arg("cancel_flag") = 0, DOC_WEIGHTED_WINDOWED);
    accel_def(m, "assemble_Z_bspline_windowed_cplx_eps", &assemble_Z_bspline_windowed_cplx_eps,
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("tangents"),
          py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"),
          py::arg("j1"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("Z"),
          py::arg("cancel_flag") = 0, DOC_WINDOWED_CPLX_EPS);
    accel_def(m, "assemble_Z_bspline_weighted_windowed_cplx_eps",
          &assemble_Z_bspline_weighted_windowed_cplx_eps, py::arg("J_chunk"),
          py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"), py::arg("wPhi_win"),
          py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"),
          py::arg("j1"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("scale"),
          py::arg("Z"), py::arg("cancel_flag") = 0, DOC_WEIGHTED_WINDOWED_CPLX_EPS);
    accel_def(m, "assemble_Z_bspline_windowed", &assemble_Z_bspline_windowed, py::arg("J_chunk"),
          py::arg("support_seg"), py::arg("polys"), py::arg("tangents"), py::arg("m_idx"),
          py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"),
          py::arg("omega"), py::arg("eps_"), py::arg("mu_"), py::arg("Z"),
          py::arg("cancel_flag") = 0, DOC_WINDOWED);
}
