// Field tensors of the three-term basis: argument checks in the documented
// order, result allocation and launch of the row region.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_accel_memory.hpp"
#include "_accel_sinusoidal.hpp"
#include "_sinusoidal_field_kernels.hpp"

namespace py = pybind11;

namespace {

using F64 = InArray<double>;
using I8 = InArray<std::int8_t>;
using C128Array = py::array_t<std::complex<double>, py::array::c_style>;
using cplx = std::complex<double>;

// Holds references to the caller's arrays, not copies, so an instance must not outlive them. Each
// entry builds one as a temporary inside the check call's full expression.
struct TensorInputs {
    const F64& obs_c;
    const F64& obs_t;
    const F64& src_c;
    const F64& src_t;
    const F64& seg_h;
    // The scalars are copied, unlike the arrays, and go unchanged into A.a, A.k and A.eta.
    double a, k, eta;
    const F64& gl_t;
    const F64& gl_w;
};

// These are only the extended-kernel tables. Passing a null pointer to this struct is how
// check_tensor_inputs tells the plain entries apart.
struct EkInputs {
    const F64& src_a;
    const I8& ind1;
    const I8& ind2;
};

// The five Fresnel tables are borrowed, and eps_t is held by value. Checking them needs A.M and
// A.N already filled in.
struct ReflInputs {
    const F64& cos_th;
    const F64& px;
    const F64& py;
    const F64& tm_p;
    const F64& tn_p;
    cplx eps_t;
};

// The checks shared by the four entries, up to the rule lengths; fills the
// pointers and sizes of A.
void check_tensor_inputs(const TensorInputs& in, const EkInputs* ek, SinTensorArgs& A) {
    // rank checks of the binding layer, in argument order
    in.obs_c.unchecked<2>();
    // Each call's result is discarded; it is made only for its rank check, which throws before any
    // shape of that array is read below.
    in.obs_t.unchecked<2>();
    in.src_c.unchecked<2>();
    in.src_t.unchecked<2>();
    in.seg_h.unchecked<1>();
    in.gl_t.unchecked<1>();
    in.gl_w.unchecked<1>();
    if (ek != nullptr) {
        ek->src_a.unchecked<1>();
        ek->ind1.unchecked<1>();
        ek->ind2.unchecked<1>();
    }
    for (const F64* x : {&in.obs_c, &in.obs_t, &in.src_c, &in.src_t})
        if (x->shape(1) != 3) throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    if (in.obs_c.shape(0) != in.obs_t.shape(0))
        throw std::runtime_error("obs_centers and obs_tangents must have matching N");
    // The source count comes from src_centers. Every other per-source array, including src_a, ind1
    // and ind2 when present, must match it.
    const py::ssize_t N = in.src_c.shape(0);
    if (ek == nullptr) {
        if (in.src_t.shape(0) != N || in.seg_h.shape(0) != N)
            throw std::runtime_error("src arrays must all have matching N");
    } else if (in.src_t.shape(0) != N || in.seg_h.shape(0) != N || ek->src_a.shape(0) != N ||
               ek->ind1.shape(0) != N || ek->ind2.shape(0) != N) {
        throw std::runtime_error(
            "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N");
    }
    // Q is taken from gl_t alone, so this equality is what makes gl_w safe to index up to Q.
    if (in.gl_t.shape(0) != in.gl_w.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");

    // The stored pointers borrow the arrays' buffers. That holds because the arrays are the entry
    // lambda's parameters and live until run_tensor returns.
    A.obs_c = in.obs_c.data();
    A.obs_t = in.obs_t.data();
    A.src_c = in.src_c.data();
    A.src_t = in.src_t.data();
    A.seg_h = in.seg_h.data();
    // M is the observer count, already equal for centers and tangents. It becomes the row count of
    // all three results.
    A.M = static_cast<std::size_t>(in.obs_c.shape(0));
    A.N = static_cast<std::size_t>(N);
    A.a = in.a;
    A.k = in.k;
    A.eta = in.eta;
    A.gl_t = in.gl_t.data();
    A.gl_w = in.gl_w.data();
    A.Q = static_cast<std::size_t>(in.gl_t.shape(0));
    // Only the extended-kernel entries set these three pointers; the plain entries leave them
    // untouched.
    if (ek != nullptr) {
        A.src_a = ek->src_a.data();
        A.ind1 = ek->ind1.data();
        A.ind2 = ek->ind2.data();
    }
}

// The five Fresnel tables: rank 2 and shape (M, N), tested here rather than
// by the binding layer so that a wrong rank gets this message too.
void check_refl_tables(const ReflInputs& r, SinTensorArgs& A) {
    // ndim is tested before shape(0) and shape(1) are read, so a rank-1 or rank-3 table fails with
    // this message. For example, with M = 4 and N = 6 each table must be exactly (4, 6).
    for (const F64* x : {&r.cos_th, &r.px, &r.py, &r.tm_p, &r.tn_p})
        if (x->ndim() != 2 || static_cast<std::size_t>(x->shape(0)) != A.M ||
            static_cast<std::size_t>(x->shape(1)) != A.N)
            throw std::runtime_error("refl tables must all have shape (M_obs, N_src)");
    A.cos_th = r.cos_th.data();
    A.px = r.px.data();
    A.py = r.py.data();
    A.tm_p = r.tm_p.data();
    A.tn_p = r.tn_p.data();
    // The permittivity is copied by value into the kernel arguments, unlike the tables, which are
    // borrowed.
    A.eps_t = r.eps_t;
}

// The two flags choose both the scratch size and the region function at compile time, one
// instantiation per Python entry.
template <bool EK, bool REFL>
py::tuple run_tensor(const SinTensorArgs& A, CancelAddress cancel_flag) {
    const auto M = static_cast<py::ssize_t>(A.M), N = static_cast<py::ssize_t>(A.N);
    // refuse absurd scratch sizes before any work
    (void)sin_tensor_row_doubles(A.N, A.Q, SIN_REFL_PER_SOURCE);
    // each thread that takes a row holds one row's scratch, about 4 N Q doubles
    if (A.M > 0) {
        // These are the doubles each source adds to one row's scratch for this variant. The check
        // just above always uses the plain Fresnel figure, whatever the variant.
        constexpr std::size_t per_source =
            EK ? (REFL ? SIN_EK_REFL_PER_SOURCE : SIN_EK_PER_SOURCE)
               : (REFL ? SIN_REFL_PER_SOURCE : SIN_PLAIN_PER_SOURCE);
        constexpr const char* entry =
            EK ? (REFL ? "sinusoidal_field_tensor_ek_refl" : "sinusoidal_field_tensor_ek")
               : (REFL ? "sinusoidal_field_tensor_refl" : "sinusoidal_field_tensor");
        // The thread count is capped at M, because a thread holds scratch only while it works on a
        // row. With M = 3 and 8 threads, three row scratches are counted.
        accel_check_team_scratch(
            entry,
            "the row scratch of " + std::to_string(A.N) + " sources and " + std::to_string(A.Q) +
                " rule nodes per thread",
            "use fewer nodes or fewer sources per call",
            static_cast<double>(sin_tensor_row_doubles(A.N, A.Q, per_source)),
            static_cast<double>(std::min<std::size_t>(A.M, omp_get_max_threads())));
    }
    // The three (M, N) outputs are allocated while the GIL is still held. Their raw pointers are
    // taken before the GIL is released.
    C128Array phi_c({M, N}), phi_s({M, N}), phi_o({M, N});
    const SinTensorOut out{phi_c.mutable_data(), phi_s.mutable_data(), phi_o.mutable_data()};
    {
        // Python objects must not be touched inside this block. The guard takes the GIL back on
        // leaving, including when unwinding from either throw below.
        py::gil_scoped_release release;
        CancelWatch watch(cancel_flag);
        RegionErrors errors;
        if constexpr (EK)
            sinusoidal_field_tensor_ek_region<REFL>(A, out, watch, errors);
        else
            sinusoidal_field_tensor_region<REFL>(A, out, watch, errors);
        // An exception captured from a worker thread is raised ahead of a cancellation, so an
        // abort never hides a real failure.
        errors.rethrow();
        watch.throw_if_aborted();
    }
    // The tuple order is the constant, sine and cosine terms, matching the docstrings.
    return py::make_tuple(phi_c, phi_s, phi_o);
}

// This string and the three below are passed as the last argument of accel_def for the matching
// entry.
constexpr const char* DOC_TENSOR = R"doc(Tangential field tensor of the three-term sinusoidal basis.

For every observer point m (obs_centers, obs_tangents: (M, 3)) and source
segment n (centre src_centers, unit tangent src_tangents: (N, 3), full length
seg_h: (N,)), the field along the observer tangent of the unit source currents
1, sin(k z') and cos(k z'), z' measured from the segment centre. a is the
observer-side regularising radius, k the real wavenumber, eta the wave
impedance; gl_t, gl_w (Q,) a rule on [-1, 1] for the smooth remainder of the
constant term's Green integral. Observer and source arrays are either the
same (free-space build) or the sources mirrored (PEC image build); no image
sign is applied. Returns (Phi_const, Phi_sin, Phi_cos), each (M, N) complex.
cancel_flag is the address of a 32-bit cancel word (0 for none); a raised
word raises AcceleratorAborted. A nonzero value below 4096 or not a multiple
of 4 is refused with ValueError.)doc";

constexpr const char* DOC_REFL = R"doc(Fresnel-dyad variant of sinusoidal_field_tensor.

The sources are the mirrored image segments. The three fields E of each
image segment are projected with the Fresnel field dyad,
t_m.D.E = rho_v (t_m.E) - (rho_v + rho_h)(t_m.p)(E.p), with rho_v and rho_h
computed in the kernel at each pair's specular angle from eps_t and the
wavenumber-independent (M, N) tables cos_th, px, py (p = (px, py, 0)),
tm_p = t_m.p and tn_p = t_n.p. Returns (Phi_const, Phi_sin, Phi_cos), each
(M, N) complex; cancellable through cancel_flag.)doc";

constexpr const char* DOC_EK = R"doc(Extended-thin-wire-kernel variant of sinusoidal_field_tensor.

Same (Phi_const, Phi_sin, Phi_cos) contract, each (M, N) complex, and the same
observer-side scalar radius a. src_a (N,) is the source conductor radius about
which the kernel is expanded to second order in the radius. ind1 and ind2
(N,) are int8 gating codes of the ends z' = -H and z' = +H: 0 and 1 select
the extended end form, 2 the plain one. The order of the two radii is no
argument: for each pair the kernel compares its own rho < src_a[n], which also
orders rh and b, so no build-wide want_swapped scalar is taken. The sources
may be mirrored image sources, with the gating tables passed unchanged.
Cancellable through cancel_flag.)doc";

constexpr const char* DOC_EK_REFL = R"doc(Extended-kernel field tensor with the Fresnel field dyad projection.

Takes the extended-kernel tables of sinusoidal_field_tensor_ek (src_a, ind1,
ind2), with the same per-pair ordering of the radii, and the Fresnel tail of
sinusoidal_field_tensor_refl (cos_th, px, py, tm_p, tn_p, eps_t) in place of
the plain tangential projection. The sources are the mirrored image sources.
Returns (Phi_const, Phi_sin, Phi_cos), each (M, N) complex; cancellable
through cancel_flag.)doc";

}  // namespace

// Every entry follows the same sequence: build A, run the common checks, add the Fresnel checks
// where present, then run the variant.
void bind_sinusoidal_field_tensors(py::module_& m) {
    accel_def(m,
        "sinusoidal_field_tensor",
        [](F64 obs_centers, F64 obs_tangents, F64 src_centers, F64 src_tangents, F64 seg_h,
           double a, double k, double eta, F64 gl_t, F64 gl_w, CancelAddress cancel_flag) {
            SinTensorArgs A;
            // The braced list binds TensorInputs' references to the lambda parameters. The
            // temporary lives until this call returns, which is enough because only pointers and
            // scalars are kept in A.
            check_tensor_inputs({obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                 k, eta, gl_t, gl_w},
                                nullptr, A);
            // A cancel_flag of 0, the default, is the no-cancel case described in DOC_TENSOR.
            return run_tensor<false, false>(A, cancel_flag);
        },
        py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),
        py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"),
        py::arg("gl_t"), py::arg("gl_w"), py::arg("cancel_flag") = 0, DOC_TENSOR);

    accel_def(m,
        "sinusoidal_field_tensor_refl",
        [](F64 obs_centers, F64 obs_tangents, F64 src_centers, F64 src_tangents, F64 seg_h,
           double a, double k, double eta, F64 gl_t, F64 gl_w, F64 cos_th, F64 px, F64 py,
           F64 tm_p, F64 tn_p, cplx eps_t, CancelAddress cancel_flag) {
            SinTensorArgs A;
            check_tensor_inputs({obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                 k, eta, gl_t, gl_w},
                                nullptr, A);
            // This must come after check_tensor_inputs, since the table shapes are compared
            // against the A.M and A.N it fills.
            check_refl_tables({cos_th, px, py, tm_p, tn_p, eps_t}, A);
            return run_tensor<false, true>(A, cancel_flag);
        },
        py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),
        py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"),
        py::arg("gl_t"), py::arg("gl_w"), py::arg("cos_th"), py::arg("px"), py::arg("py"),
        py::arg("tm_p"), py::arg("tn_p"), py::arg("eps_t"), py::arg("cancel_flag") = 0, DOC_REFL);

    accel_def(m,
        "sinusoidal_field_tensor_ek",
        [](F64 obs_centers, F64 obs_tangents, F64 src_centers, F64 src_tangents, F64 seg_h,
           double a, double k, double eta, F64 gl_t, F64 gl_w, F64 src_a, I8 ind1, I8 ind2,
           CancelAddress cancel_flag) {
            SinTensorArgs A;
            // ek is a named local, not a temporary, so its address can be passed. Its references
            // point at this lambda's parameters.
            const EkInputs ek{src_a, ind1, ind2};
            check_tensor_inputs({obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                 k, eta, gl_t, gl_w},
                                &ek, A);
            return run_tensor<true, false>(A, cancel_flag);
        },
        py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),
        py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"),
        py::arg("gl_t"), py::arg("gl_w"), py::arg("src_a"), py::arg("ind1"), py::arg("ind2"),
        py::arg("cancel_flag") = 0, DOC_EK);

    accel_def(m,
        "sinusoidal_field_tensor_ek_refl",
        [](F64 obs_centers, F64 obs_tangents, F64 src_centers, F64 src_tangents, F64 seg_h,
           double a, double k, double eta, F64 gl_t, F64 gl_w, F64 src_a, I8 ind1, I8 ind2,
           F64 cos_th, F64 px, F64 py, F64 tm_p, F64 tn_p, cplx eps_t,
           CancelAddress cancel_flag) {
            SinTensorArgs A;
            const EkInputs ek{src_a, ind1, ind2};
            // The common checks run first here too, so a source-count mismatch is reported before
            // any problem with the Fresnel tables.
            check_tensor_inputs({obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                 k, eta, gl_t, gl_w},
                                &ek, A);
            // The Fresnel tables are checked only after the extended-kernel tables have passed the
            // common source-count check.
            check_refl_tables({cos_th, px, py, tm_p, tn_p, eps_t}, A);
            return run_tensor<true, true>(A, cancel_flag);
        },
        py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),
        py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"),
        py::arg("gl_t"), py::arg("gl_w"), py::arg("src_a"), py::arg("ind1"), py::arg("ind2"),
        py::arg("cos_th"), py::arg("px"), py::arg("py"), py::arg("tm_p"), py::arg("tn_p"),
        py::arg("eps_t"), py::arg("cancel_flag") = 0, DOC_EK_REFL);
}
