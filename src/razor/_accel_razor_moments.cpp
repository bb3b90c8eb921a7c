// razor_seg_moments and razor_seg_moments_cplx: checks in the documented
// order with the interpreter lock held, then the tiled fill without it.
#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_accel_memory.hpp"
#include "_accel_razor.hpp"
#include "_razor_moments_kernels.hpp"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

using InF64 = InArray<double>;
using InI64 = InArray<std::int64_t>;
using OutC128 = py::array_t<std::complex<double>>;

// Builds the Python entries that fill the razor-blade segment moments M0 and M1, for a real or a
// complex wavenumber. Both public wrappers lead into one template. With the interpreter lock held
// it reads the sizes, checks every shape in a fixed order and checks that the per-thread scratch
// fits. It then gathers raw pointers into RazorSegments and RazorRule and allocates the outputs.
// Without the lock it runs razor_seg_moments_impl, then re-raises region errors first and
// cancellation second. bind_razor_moments sets each capability attribute just before it registers
// the matching entry.
[[noreturn]] void fail(const char* msg) { throw std::runtime_error(msg); }

// Every thread zero-fills its own tile scratch of 3 * 128 doubles per rule
// node when the region starts: a rule of a million nodes would ask for tens of
// GB, so such a rule is refused before any work.
void check_scratch_fits(const char* entry, std::size_t n_qp) {
    // At 3 * 128 doubles per node, each thread needs 3072 bytes per rule node. A rule of a million
    // nodes is then about 3 GB per thread, so with 16 threads the request is near 48 GB; that is
    // why the thread count is passed along with the size.
    accel_check_team_scratch(entry,
                             "the tile scratch of " + std::to_string(n_qp) + " rule nodes",
                             "use fewer nodes",
                             static_cast<double>(RazorTile::scratch_size(n_qp)),
                             static_cast<double>(omp_get_max_threads()));
}

// COMPLEX_K chooses the kernel at compile time. In the real instance k_im is always 0.
template <bool COMPLEX_K>
py::tuple razor_seg_moments_entry(const char* entry, const InF64& obs, const InF64& seg_p0,
                                  const InF64& seg_t, const InF64& seg_h, const InF64& a,
                                  const InF64& xg, const InF64& wg, double k_re, double k_im,
                                  bool need_m1,
                                  const InI64& group_i, const InI64& group_j, const InF64& a_ek,
                                  CancelAddress cancel_flag) {
    // shape(0) of an array without dimensions raises "invalid axis"
    const py::ssize_t n_obs = obs.shape(0);
    // n_seg comes from seg_h, and every other per-segment array is checked against it. The number
    // of dimensions of seg_h is only checked later, through unchecked<1>.
    const py::ssize_t n_seg = seg_h.shape(0);
    // n_qp can be zero here. No check below refuses an empty rule.
    const py::ssize_t n_qp = xg.shape(0);
    if (obs.ndim() != 2 || obs.shape(1) != 3) fail("obs must have shape (n_obs, 3)");
    if (seg_p0.ndim() != 2 || seg_p0.shape(1) != 3 || seg_p0.shape(0) != n_seg)
        fail("seg_p0 must have shape (n_seg, 3)");
    if (seg_t.ndim() != 2 || seg_t.shape(1) != 3 || seg_t.shape(0) != n_seg)
        fail("seg_t must have shape (n_seg, 3)");
    if (a.shape(0) != n_seg) fail("a must have shape (n_seg,)");
    if (wg.shape(0) != n_qp) fail("xg and wg must have the same length");
    // If either label array is empty, the reduced kernel is used. In that case a_ek is neither
    // checked nor passed on.
    const bool ek_on = group_i.size() > 0 && group_j.size() > 0;
    if (ek_on) {
        // the kernel reads n_obs and n_seg labels and radii in memory order, so
        // anything but flat arrays of exactly those lengths is refused
        const bool gi_ok = group_i.shape(0) == n_obs && group_i.ndim() == 1;
        const bool gj_ok = group_j.shape(0) == n_seg && group_j.ndim() == 1;
        if (!gi_ok || !gj_ok) fail("group_i / group_j must have shapes (n_obs,) / (n_seg,)");
        if (a_ek.shape(0) != n_seg || a_ek.ndim() != 1)
            fail("a_ek must have shape (n_seg,) under the EK");
    }
    // These four calls are made only for their dimension check, which raises on anything other
    // than 1-D; the views they return are discarded. They run after the shape checks above, so
    // those messages are reported first.
    seg_h.unchecked<1>();
    a.unchecked<1>();
    xg.unchecked<1>();
    wg.unchecked<1>();
    // This runs after all shape checks and before any output is allocated.
    check_scratch_fits(entry, static_cast<std::size_t>(n_qp));

    // When the extended kernel is off, the radius and label pointers are null, and so is gi below.
    // The kernel then uses their being null as the off switch.
    const RazorSegments S{seg_p0.data(), seg_t.data(), seg_h.data(), a.data(),
                          ek_on ? a_ek.data() : nullptr, ek_on ? group_j.data() : nullptr,
                          static_cast<std::size_t>(n_seg)};
    const RazorRule rule{xg.data(), wg.data(), static_cast<std::size_t>(n_qp)};
    OutC128 M0({n_obs, n_seg});
    // With need_m1 false, M1 is allocated as a (0, 0) array and m1 is null, so the fill writes
    // only M0.
    const py::ssize_t m1_rows = need_m1 ? n_obs : 0, m1_cols = need_m1 ? n_seg : 0;
    OutC128 M1({m1_rows, m1_cols});
    std::complex<double>* m0 = M0.mutable_data();
    std::complex<double>* m1 = need_m1 ? M1.mutable_data() : nullptr;
    const double* o = obs.data();
    const std::int64_t* gi = ek_on ? group_i.data() : nullptr;
    {
        // Every pointer the fill needs is taken above, while the lock is still held. Nothing
        // inside this block touches a Python object.
        py::gil_scoped_release release;
        CancelWatch cancel(cancel_flag);
        RegionErrors errors;
        razor_seg_moments_impl<COMPLEX_K>(o, static_cast<std::size_t>(n_obs), S, rule, k_re, k_im,
                                          gi, m0, m1, cancel, errors);
        // Errors raised inside the region are re-raised before the cancel check. A fill that both
        // failed and was cancelled therefore reports its error.
        errors.rethrow();
        cancel.throw_if_aborted();
    }
    return py::make_tuple(M0, M1);
}

py::tuple razor_seg_moments(const InF64& obs, const InF64& seg_p0, const InF64& seg_t,
                            const InF64& seg_h, const InF64& a, const InF64& xg, const InF64& wg,
                            double k, bool need_m1, const InI64& group_i, const InI64& group_j,
                            const InF64& a_ek, CancelAddress cancel_flag) {
    // The real entry passes k_im = 0 into the template instantiated with COMPLEX_K false.
    return razor_seg_moments_entry<false>("razor_seg_moments", obs, seg_p0, seg_t, seg_h, a, xg,
                                          wg, k, 0.0, need_m1, group_i, group_j, a_ek,
                                          cancel_flag);
}

// The wavenumber sign is checked before any shape check. Under pybind11, std::invalid_argument
// reaches Python as ValueError.
py::tuple razor_seg_moments_cplx(const InF64& obs, const InF64& seg_p0, const InF64& seg_t,
                                 const InF64& seg_h, const InF64& a, const InF64& xg,
                                 const InF64& wg, std::complex<double> k, bool need_m1,
                                 const InI64& group_i, const InI64& group_j, const InF64& a_ek,
                                 CancelAddress cancel_flag) {
    // before anything else; a NaN imaginary part passes
    if (k.imag() > 0.0)
        throw std::invalid_argument(
            "razor_seg_moments_cplx: Im k > 0 is the growing exponential branch; e^{+jwt} "
            "requires Im k <= 0 so e^{-jkR} decays. Take the other branch of "
            "k_m = k0*sqrt(eps_tilde); this kernel will not conjugate for you.");
    // Re k and Im k are split here. The template sees the same argument list as in the real entry.
    return razor_seg_moments_entry<true>("razor_seg_moments_cplx", obs, seg_p0, seg_t, seg_h, a,
                                         xg, wg, k.real(), k.imag(), need_m1, group_i, group_j,
                                         a_ek, cancel_flag);
}

// This text becomes the Python docstring of razor_seg_moments. Its limits (cancel word, the 3 KB
// per node, MemoryError) restate the checks that this entry and its helpers make.
constexpr const char* DOC_MOMENTS = R"doc(Fused, tiled segment-moment fill for the razor-blade formulation (brevant#742).

Returns (M0, M1), each (n_obs, n_seg) complex: M0 = int_0^h g dtau and
M1 = int_0^h tau g dtau over every source segment (start seg_p0, unit tangent
seg_t, length seg_h) at every observer point obs, with g = exp(-jkR)/(4 pi R)
at the regularised distance R. The closed-form static moments of the numpy
path plus the Gauss-Legendre smooth remainder (exp(-jkR) - 1)/(4 pi R), with
the rule (xg, wg) on [-1, 1], are computed together, so the numpy path's
(n_obs, n_seg, n_qp) distance table is never formed. M1 is a (0, 0) array when
need_m1 is false. group_i/group_j are the extended kernel's
coaxial-equal-radius labels (pair (p, s) extends iff group_i[p] == group_j[s]
>= 0); empty arrays select the reduced kernel. a is the axis frame's
regularising radius per source segment and a_ek the EK radius, both as
(n_seg,) columns. cancel_flag is the address of a 32-bit cancel word (0: none);
a raised word stops the fill with AcceleratorAborted, and a nonzero value below
4096 or not a multiple of 4 is refused with ValueError. Each thread holds 3 KB of
scratch per rule node: a rule whose scratch would exceed half of the machine's
memory raises MemoryError before any work.)doc";

constexpr const char* DOC_MOMENTS_CPLX = R"doc(The in-medium (complex k) twin of razor_seg_moments (brevant#796).

Same arguments, shapes and meaning. k is complex with Im k <= 0, and
exp(-jkR) is continued as the real scale factor exp(Im(k) R) on the
trigonometric part, so the reduced branch's subtracted 1 and the k-free static
moments are untouched while the extended kernel's C1 and C2 pick up their
terms in Im(k) R. Raises ValueError on Im k > 0, the growing-exponential branch
that the kernel refuses to evaluate.)doc";

}  // namespace

void bind_razor_moments(py::module_& m) {
    // The capability attribute is set just before the function it announces. It is always True
    // whenever the entry is bound.
    m.attr("razor_fill_742") = py::bool_(true);
    accel_def(m, "razor_seg_moments", &razor_seg_moments, py::arg("obs"), py::arg("seg_p0"),
          py::arg("seg_t"), py::arg("seg_h"), py::arg("a"), py::arg("xg"), py::arg("wg"),
          py::arg("k"), py::arg("need_m1"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"), py::arg("cancel_flag") = 0, DOC_MOMENTS);
    // This attribute marks the complex-wavenumber entry that is registered next, in the order
    // listed in the header.
    m.attr("razor_cplx_796") = py::bool_(true);
    accel_def(m, "razor_seg_moments_cplx", &razor_seg_moments_cplx, py::arg("obs"), py::arg("seg_p0"),
          py::arg("seg_t"), py::arg("seg_h"), py::arg("a"), py::arg("xg"), py::arg("wg"),
          py::arg("k"), py::arg("need_m1"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"), py::arg("cancel_flag") = 0, DOC_MOMENTS_CPLX);
}
