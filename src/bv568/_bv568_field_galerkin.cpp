// assemble_field_galerkin: one observer chunk of the B-spline field Galerkin
// block added into the caller's Q in place.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <string>
#include <utility>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bv568_iface.hpp"
#include "_bv568_field_galerkin_kernels.hpp"

namespace py = pybind11;

namespace {

const char* const DOC_ASSEMBLE_FIELD_GALERKIN = R"doc(Accumulates one observer chunk of bspline._field_galerkin_block's assembly into Q, in place.

proj (n_chunk*q, n_src*q) is the projected point-pair table of the chunk;
W_obs (P, n_chunk, q) and W_src (P, n_src, q) are the weight-folded power
tables of the chunk's and the source segments; supp_seg (n_basis, d+1) and
polys (n_basis, d+1, P) are the B-spline basis tables; pos_o and pos_s give
each segment id its observer position and its source position (negative when
it is not a source); the chunk covers observer positions i0 .. i0+n_chunk-1.
For every row wing (m, a) in the chunk and column wing (n, b) it adds
sum_pp' polys[m,a,p] polys[n,b,p'] sum_{iq,r} W_obs[p,ic,iq]
proj[ic*q+iq, js*q+r] W_src[p',js,r] to Q[m, n]. It fuses the two moment sums
into a q-vector per row wing and per column wing, so the
(d+1, d+1, n_chunk, n_src) Jc and its per-wing-pair fancy-index gather are
never materialised. fused=False runs the literal Jc transcription instead: an
independent second route to the same numbers, kept because the choice between
them was measured. Both stages thread the source axis and never the row wings,
so a basis row owns its whole Q row across every wing. Q must be the caller's
own writeable, aligned, C-contiguous complex128 array in native byte order: a
converted copy would take the accumulation and lose it, and it must share no
memory with the other arrays. Every check runs before
Q is touched, so a refused call leaves Q unchanged. Returns None.
)doc";

// Shape and range refusals raise ValueError; a wrong Q raises TypeError from field_target instead.
[[noreturn]] void refuse(const char* text) { throw py::value_error(text); }

// Q is updated in place, so any converted temporary would silently swallow the
// accumulation: only the caller's own array in the kernel's layout will do.
py::array field_target(const py::object& Q) {
    // NumPy's C-contiguous flag bit, tested directly on the array's flags field.
    constexpr int C_CONTIGUOUS = 0x0001;
    // Only a real ndarray can pass; a list or other sequence reaches the TypeError rather than
    // being converted into a copy.
    if (py::isinstance<py::array>(Q)) {
        py::array q = py::reinterpret_borrow<py::array>(Q);
        const int flags = py::detail::array_proxy(q.ptr())->flags;
        // equal compares byte order as well as kind, so a byte-swapped complex128 array is refused
        // along with any other dtype.
        if (q.dtype().equal(py::dtype::of<std::complex<double>>()) &&
            (flags & C_CONTIGUOUS) && (flags & ACCEL_ARRAY_ALIGNED))
            return q;
    }
    throw py::type_error(
        "assemble_field_galerkin: Q must be a C-contiguous, aligned numpy.ndarray of dtype "
        "complex128 in native byte order (it is updated in place)");
}

// Returns -1 when a * b overflows; no real shape is negative, so a -1 never matches one and the
// caller's comparison refuses it.
py::ssize_t checked_product(py::ssize_t a, py::ssize_t b) {
    py::ssize_t out;
    return __builtin_mul_overflow(a, b, &out) ? -1 : out;
}

// Runs every check with the lock held, then adds the chunk's block into Q through the fused or the
// literal route.
void assemble_field_galerkin(const InC128& proj, const InF64& W_obs, const InF64& W_src,
                             const InI64& supp_seg, const InF64& polys, const InI64& pos_o,
                             const InI64& pos_s, std::int64_t i0, const py::object& Q_obj,
                             bool fused) {
    py::array Q = field_target(Q_obj);
    if (W_obs.ndim() != 3 || W_src.ndim() != 3) refuse("W_obs and W_src must be 3-D (P, n, q)");
    if (polys.ndim() != 3) refuse("polys must be 3-D");
    if (supp_seg.ndim() != 2) refuse("supp_seg must be 2-D");
    if (proj.ndim() != 2) refuse("proj must be 2-D");
    if (Q.ndim() != 2) refuse("Q must be 2-D");
    if (pos_o.ndim() != 1 || pos_s.ndim() != 1) refuse("pos_o and pos_s must be 1-D");
    // W_obs fixes P, the chunk size and q, W_src the source count, polys the basis count and the
    // wings per basis; the other arrays are checked against these.
    const py::ssize_t P = W_obs.shape(0), nc = W_obs.shape(1), q = W_obs.shape(2);
    const py::ssize_t ns = W_src.shape(1), nb = polys.shape(0), A = polys.shape(1);
    const py::ssize_t n_seg = pos_o.shape(0);
    if (W_src.shape(0) != P || W_src.shape(2) != q) refuse("W_src must share W_obs's P and q");
    if (polys.shape(2) != P) refuse("polys' last axis must be W_obs's P");
    if (supp_seg.shape(0) != nb || supp_seg.shape(1) != A)
        refuse("supp_seg must be (n_basis, d+1)");
    // Example: ns = 3 and q = 4 need 12 proj columns, and with nc = 2 proj must have 8 rows.
    const py::ssize_t nsq = checked_product(ns, q);
    if (proj.shape(0) != checked_product(nc, q) || proj.shape(1) != nsq || nsq < 0)
        refuse("proj must be (n_chunk*q, n_src*q)");
    if (Q.shape(0) != nb || Q.shape(1) != nb) refuse("Q must be (n_basis, n_basis)");
    if (pos_s.shape(0) != n_seg) refuse("pos_o and pos_s must have one entry per segment");
    // Zero-length axes pass the shape matches above, so they are refused here.
    if (q < 1 || nc < 1 || ns < 1 || nb < 1 || A < 1 || P < 1)
        refuse("assemble_field_galerkin got a degenerate shape");
    // The kernels take q only up to FG_MAX_Q.
    if (q > bv568::FG_MAX_Q) refuse("assemble_field_galerkin: q above FG_MAX_Q");
    // field_target checked layout and dtype but not writeability, which is checked here.
    if (!Q.writeable()) refuse("array is not writeable");
    // the threads write Q while they read the inputs: one memory for both would race
    const std::pair<const char*, const py::array*> inputs[] = {
        {"proj", &proj},      {"W_obs", &W_obs}, {"W_src", &W_src}, {"supp_seg", &supp_seg},
        {"polys", &polys},    {"pos_o", &pos_o}, {"pos_s", &pos_s}};
    // The first input that accel_ranges_meet finds overlapping Q is named in the error.
    for (const auto& [name, array] : inputs)
        if (accel_ranges_meet(Q, *array))
            throw py::value_error(std::string("assemble_field_galerkin: Q shares memory with ") +
                                  name);
    const std::int64_t* supp = supp_seg.data();
    const py::ssize_t pieces = nb * A;
    // Every one of the nb * A support ids must index pos_o and pos_s; for example, nb = 5 and A =
    // 4 checks 20 ids against n_seg.
    for (py::ssize_t e = 0; e < pieces; ++e)
        if (supp[e] < 0 || supp[e] >= n_seg) refuse("supp_seg holds a segment id outside pos_o");
    // a source position indexes W_src's segment axis and proj's column blocks
    const std::int64_t* ps = pos_s.data();
    // Only positions at or past ns are refused here; a negative pos_s, which marks a segment that
    // is not a source, passes.
    for (py::ssize_t e = 0; e < pieces; ++e)
        if (ps[supp[e]] >= ns) refuse("pos_s holds a source position outside W_src");

    // proj and Q go to the kernels as interleaved doubles, real part then imaginary part, which is
    // the layout std::complex<double> guarantees.
    const bv568::FieldGalerkinArgs a{reinterpret_cast<const double*>(proj.data()),
                                     W_obs.data(),
                                     W_src.data(),
                                     supp,
                                     polys.data(),
                                     pos_o.data(),
                                     ps,
                                     i0,
                                     static_cast<double*>(Q.mutable_data()),
                                     P,
                                     nc,
                                     q,
                                     ns,
                                     nb,
                                     A};
    // The work object is built from the arguments and the chosen route while the lock is still
    // held.
    bv568::FieldGalerkinWork work(a, fused);
    // The release lasts to the end of the function; every check sits above this line, so no
    // refusal can come after Q starts changing.
    py::gil_scoped_release release;
    // Both routes add the same sums into Q; fused forms per-wing q-vectors, literal builds the Jc
    // transcription.
    if (fused)
        bv568::fg_fused(a, work);
    else
        bv568::fg_literal(a, work);
}

}  // namespace

// fused defaults to true, so callers get the fused route unless they ask for the literal one.
void bind_assemble_field_galerkin(py::module_& m) {
    accel_def(m, "assemble_field_galerkin", &assemble_field_galerkin, py::arg("proj"), py::arg("W_obs"),
          py::arg("W_src"), py::arg("supp_seg"), py::arg("polys"), py::arg("pos_o"),
          py::arg("pos_s"), py::arg("i0"), py::arg("Q"), py::arg("fused") = true,
          DOC_ASSEMBLE_FIELD_GALERKIN);
}
