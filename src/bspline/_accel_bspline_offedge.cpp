// Off-edge moment tensors: single real or complex wavenumber (plain rule or
// pair-order ladder), swept wavenumbers, and the extended thin-wire kernel.
// Checks run here with the interpreter lock held, in the documented order;
// the kernels in _bspline_offedge_kernels.hpp run without it.
#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bspline.hpp"
#include "_accel_common.hpp"
#include "_bspline_offedge_kernels.hpp"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

using ArrC = py::array_t<std::complex<double>>;

// Every validation failure here becomes a std::runtime_error, which pybind11 turns into a Python
// RuntimeError.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Only max_d 1 and 2 are accepted, because only D = 1 and D = 2 of the templates below are
// dispatched. Any other value would have no kernel to run.
void check_max_d(const char* entry, int max_d) {
    if (max_d != 1 && max_d != 2)
        fail(std::string(entry) +
             ": max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)");
}

// Only a strictly positive imaginary part is refused. Im k = 0 passes, so a lossless complex k
// reaches the complex kernel, which the docstring says matches the real path bit for bit.
void check_im_k(const char* entry, std::complex<double> k) {
    if (k.imag() > 0.0)
        fail(std::string(entry) +
             ": Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 so "
             "e^{-jkR} decays");
}

// Copies a single rule into a one-tier ladder. The ladder spans all n points, its only offset pair
// is {0, n}, and its only threshold is 0.0. Every pair therefore uses tier 0, and the ladder
// kernel reproduces the plain rule.
PairOrderLadder ladder_from_rule(const InF64& gl_t, const InF64& gl_w) {
    auto t = gl_t.unchecked<1>();
    auto w = gl_w.unchecked<1>();
    if (t.shape(0) != w.shape(0)) fail("gl_t and gl_w must have matching length");
    const std::size_t n = static_cast<std::size_t>(t.shape(0));
    PairOrderLadder ladder;
    ladder.t.resize(n);
    ladder.w.resize(n);
    for (std::size_t q = 0; q < n; ++q) {
        ladder.t[q] = t(q);
        ladder.w[q] = w(q);
    }
    // off holds tier boundaries into t and w. With one tier these are 0 and n, so tier 0 covers
    // every point.
    ladder.off = {0, n};
    ladder.ratio = {0.0};
    return ladder;
}

// Builds a multi-tier ladder from back-to-back rules. off[k]..off[k+1] marks tier k's slice of
// tier_t/tier_w, and ratio[k] is the threshold that selects it. The per-tier checks (n_qp >= 1 and
// strictly ascending ratios) are reported before any sum mismatch.
PairOrderLadder ladder_from_arrays(const InF64& tier_t, const InF64& tier_w, const InI64& tier_n_qp,
                                   const InF64& tier_ratio) {
    auto t = tier_t.unchecked<1>();
    auto w = tier_w.unchecked<1>();
    auto nq = tier_n_qp.unchecked<1>();
    auto ratio = tier_ratio.unchecked<1>();
    const std::size_t n_tiers = static_cast<std::size_t>(nq.shape(0));
    // An empty tier list is refused, so a ladder always has tier 0 to fall back on.
    if (n_tiers == 0 || ratio.shape(0) != nq.shape(0))
        fail("pair-order ladder: tier_n_qp and tier_ratio must have the same length, at least 1");
    if (t.shape(0) != w.shape(0)) fail("pair-order ladder: tier_t and tier_w must match");
    const std::size_t n_t = static_cast<std::size_t>(t.shape(0));
    PairOrderLadder ladder;
    ladder.off.assign(n_tiers + 1, 0);
    // A count beyond what is left of tier_t can never sum to its length; it is
    // not added (so the offsets cannot wrap) and reported as a sum mismatch
    // once the per-tier checks, which come first, have passed.
    bool overrun = false;
    // Worked case: tier_t of length 5 with counts [3, 4]. Tier 0 gives off[1] = 3. For tier 1, 4 >
    // 5 - 3, so overrun is set and off[2] stays 3. The loop then finishes its ratio checks, and
    // the sum check below refuses the input.
    for (std::size_t k = 0; k < n_tiers; ++k) {
        const std::int64_t c = nq(k);
        if (c < 1) fail("pair-order ladder: every tier needs n_qp >= 1");
        const std::size_t uc = static_cast<std::size_t>(c);
        // off[k] never exceeds n_t, because it only grows when uc fits in what remains. So n_t -
        // off[k] cannot wrap. Once overrun is set, every later offset repeats the last good one.
        if (overrun || uc > n_t - ladder.off[k]) {
            overrun = true;
            ladder.off[k + 1] = ladder.off[k];
        } else {
            ladder.off[k + 1] = ladder.off[k] + uc;
        }
        // The negated comparison also refuses a NaN threshold, since any comparison with NaN is
        // false. Example: ratios [0, 2, 2] fail at k = 2.
        if (k >= 1 && !(ratio(k) > ratio(k - 1)))
            fail("pair-order ladder: ratio thresholds must strictly ascend");
    }
    // Also catches counts that sum to less than n_t. Example: counts [2, 2] with n_t = 5 end at
    // off[2] = 4 and are refused.
    if (overrun || ladder.off[n_tiers] != n_t)
        fail("pair-order ladder: tier_n_qp must sum to the length of tier_t");
    ladder.t.resize(n_t);
    ladder.w.resize(n_t);
    for (std::size_t q = 0; q < n_t; ++q) {
        ladder.t[q] = t(q);
        ladder.w[q] = w(q);
    }
    ladder.ratio.resize(n_tiers);
    for (std::size_t k = 0; k < n_tiers; ++k) ladder.ratio[k] = ratio(k);
    return ladder;
}

// Rank checks of the four endpoint arrays, in argument order.
void check_seg_ranks(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                     const InF64& seg_r_j) {
    // Called only for their side effect: each unchecked<2>() raises when its array is not
    // two-dimensional. This runs before check_seg_shapes so that shape(1) exists there.
    seg_l_i.unchecked<2>();
    seg_r_i.unchecked<2>();
    seg_l_j.unchecked<2>();
    seg_r_j.unchecked<2>();
}

// Column and row checks of the endpoint arrays (ranks already checked).
void check_seg_shapes(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                      const InF64& seg_r_j) {
    // Every endpoint array must have exactly three coordinate columns.
    if (seg_l_i.shape(1) != 3 || seg_r_i.shape(1) != 3 || seg_l_j.shape(1) != 3 ||
        seg_r_j.shape(1) != 3)
        fail("segment endpoint arrays must have shape (N, 3)");
    // Left and right endpoints of the same side must pair up row by row. The row and column sets
    // may differ in length.
    if (seg_l_i.shape(0) != seg_r_i.shape(0) || seg_l_j.shape(0) != seg_r_j.shape(0))
        fail("seg_l and seg_r must have matching N");
}

// Takes the row count from the left-end array. This relies on check_seg_shapes having already made
// l and r agree.
OffedgeSegSet seg_set(const InF64& l, const InF64& r) {
    return {l.data(), r.data(), static_cast<std::size_t>(l.shape(0))};
}

// Single-wavenumber kernel template on a ladder: checks the segments,
// allocates J, runs without the interpreter lock.
template <int D, bool COMPLEX_K>
ArrC seg_seg_full_moments_bspline_kernel_impl(const InF64& seg_l_i, const InF64& seg_r_i,
                                              const InF64& seg_l_j, const InF64& seg_r_j,
                                              double a_squared, double k, double k_im,
                                              const PairOrderLadder& ladder) {
    // Checks ranks first, then shapes, so a wrong rank reports as a rank error rather than as a
    // column mismatch.
    check_seg_ranks(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    check_seg_shapes(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    const OffedgeSegSet rows = seg_set(seg_l_i, seg_r_i), cols = seg_set(seg_l_j, seg_r_j);
    constexpr py::ssize_t NM = D + 1;
    // J is indexed [p, q, i, j]: two moment powers 0..D, then the row segment and the column
    // segment.
    ArrC J({NM, NM, static_cast<py::ssize_t>(rows.n), static_cast<py::ssize_t>(cols.n)});
    std::complex<double>* out = J.mutable_data();
    {
        py::gil_scoped_release release;
        // The third template flag turns off the extended kernel. Group pointers are therefore null
        // and a_ek is 0.0, and the kernel writes through raw pointers while the lock is released.
        offedge_moments_kernel<D, COMPLEX_K, false>(rows, cols, a_squared, k, k_im, ladder,
                                                    nullptr, nullptr, 0.0, out);
    }
    return J;
}

// One fixed rule: a one-tier ladder, then the ladder kernel.
template <int D, bool COMPLEX_K>
ArrC seg_seg_full_moments_bspline_kernel(const InF64& seg_l_i, const InF64& seg_r_i,
                                         const InF64& seg_l_j, const InF64& seg_r_j,
                                         double a_squared, double k, double k_im, const InF64& gl_t,
                                         const InF64& gl_w) {
    const PairOrderLadder ladder = ladder_from_rule(gl_t, gl_w);
    return seg_seg_full_moments_bspline_kernel_impl<D, COMPLEX_K>(seg_l_i, seg_r_i, seg_l_j,
                                                                  seg_r_j, a_squared, k, k_im,
                                                                  ladder);
}

// Real-k entry point. It checks max_d, then dispatches to the one-rule kernel with k_im = 0.
ArrC full_moments(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                  const InF64& seg_r_j, double a_squared, double k, int max_d, const InF64& gl_t,
                  const InF64& gl_w) {
    check_max_d("seg_seg_full_moments_bspline", max_d);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel<1, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                             a_squared, k, 0.0, gl_t, gl_w);
    return seg_seg_full_moments_bspline_kernel<2, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                         a_squared, k, 0.0, gl_t, gl_w);
}

// Complex-k entry point. It refuses Im k > 0 before checking max_d, then passes the real and
// imaginary parts separately to the COMPLEX_K instantiation.
ArrC full_moments_cplx(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                       const InF64& seg_r_j, double a_squared, std::complex<double> k, int max_d,
                       const InF64& gl_t, const InF64& gl_w) {
    check_im_k("seg_seg_full_moments_bspline_cplx", k);
    check_max_d("seg_seg_full_moments_bspline_cplx", max_d);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel<1, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k.real(), k.imag(), gl_t,
                                                            gl_w);
    return seg_seg_full_moments_bspline_kernel<2, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                        a_squared, k.real(), k.imag(), gl_t, gl_w);
}

ArrC full_moments_tiered(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                         const InF64& seg_r_j, double a_squared, double k, int max_d,
                         const InF64& tier_t, const InF64& tier_w, const InI64& tier_n_qp,
                         const InF64& tier_ratio) {
    // The ladder is built and validated before max_d is checked, so a malformed ladder is reported
    // even when max_d is also wrong. Segment checks come after both.
    const PairOrderLadder ladder = ladder_from_arrays(tier_t, tier_w, tier_n_qp, tier_ratio);
    check_max_d("seg_seg_full_moments_bspline_tiered", max_d);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel_impl<1, false>(seg_l_i, seg_r_i, seg_l_j,
                                                                  seg_r_j, a_squared, k, 0.0,
                                                                  ladder);
    return seg_seg_full_moments_bspline_kernel_impl<2, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                              a_squared, k, 0.0, ladder);
}

ArrC full_moments_cplx_tiered(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                              const InF64& seg_r_j, double a_squared, std::complex<double> k,
                              int max_d, const InF64& tier_t, const InF64& tier_w,
                              const InI64& tier_n_qp, const InF64& tier_ratio) {
    // Error order here: the sign of Im k, then the ladder, then max_d, then the segment arrays
    // inside the kernel template.
    check_im_k("seg_seg_full_moments_bspline_cplx_tiered", k);
    const PairOrderLadder ladder = ladder_from_arrays(tier_t, tier_w, tier_n_qp, tier_ratio);
    check_max_d("seg_seg_full_moments_bspline_cplx_tiered", max_d);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel_impl<1, true>(seg_l_i, seg_r_i, seg_l_j,
                                                                 seg_r_j, a_squared, k.real(),
                                                                 k.imag(), ladder);
    return seg_seg_full_moments_bspline_kernel_impl<2, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                             a_squared, k.real(), k.imag(),
                                                             ladder);
}

// Extended kernel, one real wavenumber and one rule.
template <int D>
ArrC seg_seg_full_moments_bspline_kernel_ek(const InF64& seg_l_i, const InF64& seg_r_i,
                                            const InF64& seg_l_j, const InF64& seg_r_j,
                                            double a_squared, double k, const InF64& gl_t,
                                            const InF64& gl_w, const InI64& group_i,
                                            const InI64& group_j, double a_ek) {
    // Checks run in this order: ranks of the segment arrays, ranks of the rule and group arrays,
    // segment columns and rows, rule length, then group lengths against their segment counts.
    check_seg_ranks(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    gl_t.unchecked<1>();
    gl_w.unchecked<1>();
    group_i.unchecked<1>();
    group_j.unchecked<1>();
    check_seg_shapes(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    if (gl_t.shape(0) != gl_w.shape(0)) fail("gl_t and gl_w must have matching length");
    // Each segment needs one group label. group_i is sized by the row segments and group_j by the
    // column segments.
    if (group_i.shape(0) != seg_l_i.shape(0) || group_j.shape(0) != seg_l_j.shape(0))
        fail("group_i/group_j must match N_i/N_j");
    const OffedgeSegSet rows = seg_set(seg_l_i, seg_r_i), cols = seg_set(seg_l_j, seg_r_j);
    PairOrderLadder ladder;
    // Builds the same one-tier ladder as ladder_from_rule, directly from the already checked rule
    // arrays.
    ladder.t.assign(gl_t.data(), gl_t.data() + gl_t.shape(0));
    ladder.w.assign(gl_w.data(), gl_w.data() + gl_w.shape(0));
    ladder.off = {0, ladder.t.size()};
    ladder.ratio = {0.0};
    constexpr py::ssize_t NM = D + 1;
    ArrC J({NM, NM, static_cast<py::ssize_t>(rows.n), static_cast<py::ssize_t>(cols.n)});
    std::complex<double>* out = J.mutable_data();
    {
        py::gil_scoped_release release;
        // This is the only ladder-kernel call with the extended flag on. Eligibility per pair
        // comes from the group labels, and a_ek sets the coaxial factor's radius.
        offedge_moments_kernel<D, false, true>(rows, cols, a_squared, k, 0.0, ladder,
                                               group_i.data(), group_j.data(), a_ek, out);
    }
    return J;
}

// Validates max_d, then picks the extended-kernel instantiation for D = 1 or D = 2.
ArrC full_moments_ek(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                     const InF64& seg_r_j, double a_squared, double k, int max_d, const InF64& gl_t,
                     const InF64& gl_w, const InI64& group_i, const InI64& group_j, double a_ek) {
    check_max_d("seg_seg_full_moments_bspline_ek", max_d);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel_ek<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                         a_squared, k, gl_t, gl_w, group_i,
                                                         group_j, a_ek);
    return seg_seg_full_moments_bspline_kernel_ek<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                     k, gl_t, gl_w, group_i, group_j, a_ek);
}

// Swept wavenumbers, plain (EK false) or extended kernel.
template <int D, bool EK>
ArrC swept_kernel_common(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                         const InF64& seg_r_j, double a_squared, const InF64& k_array,
                         const InF64& gl_t, const InF64& gl_w, const InI64* group_i,
                         const InI64* group_j, double a_ek) {
    // Shares one check order between the plain and extended swept entries. Group arrays are
    // touched only when EK is true, since the plain entry passes null pointers for them.
    check_seg_ranks(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    k_array.unchecked<1>();
    gl_t.unchecked<1>();
    gl_w.unchecked<1>();
    if constexpr (EK) {
        group_i->unchecked<1>();
        group_j->unchecked<1>();
    }
    check_seg_shapes(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    if (gl_t.shape(0) != gl_w.shape(0)) fail("gl_t and gl_w must have matching length");
    if constexpr (EK) {
        if (group_i->shape(0) != seg_l_i.shape(0) || group_j->shape(0) != seg_l_j.shape(0))
            fail("group_i/group_j must match N_i/N_j");
    }
    const OffedgeSegSet rows = seg_set(seg_l_i, seg_r_i), cols = seg_set(seg_l_j, seg_r_j);
    // The swept path uses the raw rule directly rather than a ladder, so it has no distance tiers.
    const OffedgeRule rule{gl_t.data(), gl_w.data(), static_cast<std::size_t>(gl_t.shape(0))};
    const std::size_t n_k = static_cast<std::size_t>(k_array.shape(0));
    constexpr py::ssize_t NM = D + 1;
    // The wavenumber index leads: J[kk] has the same (NM, NM, N_i, N_j) layout as the single-k
    // result for k_array[kk].
    ArrC J({static_cast<py::ssize_t>(n_k), NM, NM, static_cast<py::ssize_t>(rows.n),
            static_cast<py::ssize_t>(cols.n)});
    std::complex<double>* out = J.mutable_data();
    // When EK is false, the ternary never dereferences the null group pointers, and the kernel
    // receives null labels.
    const std::int64_t* gi = EK ? group_i->data() : nullptr;
    const std::int64_t* gj = EK ? group_j->data() : nullptr;
    {
        py::gil_scoped_release release;
        offedge_swept_kernel<D, EK>(rows, cols, a_squared, k_array.data(), n_k, rule, gi, gj,
                                    a_ek, out);
    }
    return J;
}

// Plain swept wrapper: no group labels and a_ek = 0.
template <int D>
ArrC seg_seg_full_moments_bspline_swept_kernel(const InF64& seg_l_i, const InF64& seg_r_i,
                                               const InF64& seg_l_j, const InF64& seg_r_j,
                                               double a_squared, const InF64& k_array,
                                               const InF64& gl_t, const InF64& gl_w) {
    return swept_kernel_common<D, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array,
                                         gl_t, gl_w, nullptr, nullptr, 0.0);
}

// Extended swept wrapper: it passes the addresses of the group arrays so that swept_kernel_common
// can check and read them.
template <int D>
ArrC seg_seg_full_moments_bspline_swept_kernel_ek(const InF64& seg_l_i, const InF64& seg_r_i,
                                                  const InF64& seg_l_j, const InF64& seg_r_j,
                                                  double a_squared, const InF64& k_array,
                                                  const InF64& gl_t, const InF64& gl_w,
                                                  const InI64& group_i, const InI64& group_j,
                                                  double a_ek) {
    return swept_kernel_common<D, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array,
                                        gl_t, gl_w, &group_i, &group_j, a_ek);
}

// Real swept entry: checks max_d, then dispatches D = 1 or D = 2 of the plain swept kernel.
ArrC full_moments_swept(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                        const InF64& seg_r_j, double a_squared, const InF64& k_array, int max_d,
                        const InF64& gl_t, const InF64& gl_w) {
    check_max_d("seg_seg_full_moments_bspline_swept", max_d);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_swept_kernel<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k_array, gl_t, gl_w);
    return seg_seg_full_moments_bspline_swept_kernel<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                        a_squared, k_array, gl_t, gl_w);
}

// Extended swept entry: checks max_d, then dispatches D = 1 or D = 2 with group labels and a_ek.
ArrC full_moments_swept_ek(const InF64& seg_l_i, const InF64& seg_r_i, const InF64& seg_l_j,
                           const InF64& seg_r_j, double a_squared, const InF64& k_array, int max_d,
                           const InF64& gl_t, const InF64& gl_w, const InI64& group_i,
                           const InI64& group_j, double a_ek) {
    check_max_d("seg_seg_full_moments_bspline_swept_ek", max_d);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_swept_kernel_ek<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                               a_squared, k_array, gl_t, gl_w,
                                                               group_i, group_j, a_ek);
    return seg_seg_full_moments_bspline_swept_kernel_ek<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                           a_squared, k_array, gl_t, gl_w,
                                                           group_i, group_j, a_ek);
}

// Docstring of the single-k plain entry; the other DOC_ strings describe their variants relative
// to it.
const char* DOC_FULL = R"doc(Single-k full-kernel polynomial moment integrals for the B-spline Galerkin MoM.

J[p, q, i, j] = sum over the rule points a of row segment i and b of column
segment j of (L_i w_a)(L_j w_b) u_a^p u_b^q exp(-jkR)/(4 pi R), with
u = L t the arclength from the left end and R = sqrt(|x_a - x_b|^2 + a_squared).
The rule (gl_t, gl_w) on [0, 1] serves both segments of every pair.
Returns J of shape (max_d+1, max_d+1, N_i, N_j) complex; compiled for
max_d in {1, 2}.)doc";

const char* DOC_CPLX = R"doc(In-medium twin of seg_seg_full_moments_bspline with a complex wavenumber.

k = k_re + j k_im with Im k <= 0 (e^{+jwt}: a lossy medium decays);
exp(-jkR) = exp(k_im R) exp(-j k_re R), one extra real exponential per
quadrature point. Im k > 0 is refused, never conjugated. With Im k = 0 the
result equals seg_seg_full_moments_bspline bit for bit.)doc";

const char* DOC_TIERED = R"doc(Distance-adaptive twin of seg_seg_full_moments_bspline: the rule is a ladder.

tier_t / tier_w hold the rules of all tiers back to back, tier_n_qp the point
count of each; tier 0 (the first tier_n_qp[0] entries) is the base order, and
tier t >= 1 serves every pair whose centre distance over the longer segment
is >= tier_ratio[t] (thresholds strictly ascending). One tier reproduces
seg_seg_full_moments_bspline bit for bit.)doc";

const char* DOC_CPLX_TIERED = R"doc(In-medium twin of seg_seg_full_moments_bspline_tiered.

The pair-order ladder with the complex wavenumber of
seg_seg_full_moments_bspline_cplx, Im k <= 0.)doc";

const char* DOC_SWEPT = R"doc(Batched (swept-k) off-edge full-kernel polynomial moments for the B-spline Galerkin MoM.

Batched twin of seg_seg_full_moments_bspline over the real wavenumbers
k_array: the per-pair geometry (R, 1/(4 pi R), the moment weights) is built
once per tile of quadrature points and only exp(-jkR) varies per wavenumber.
Returns (n_k, max_d+1, max_d+1, N_i, N_j) complex; slice kk equals the
single-k result for k_array[kk] (bit for bit up to 64 point pairs per
segment pair, up to rounding beyond).)doc";

const char* DOC_EK = R"doc(Extended-thin-wire-kernel twin of seg_seg_full_moments_bspline.

group_i (N_i,) / group_j (N_j,) int64 are per-segment group labels and a_ek the
unsquared EK radius. A pair (i, j) is eligible iff group_i[i] == group_j[j] >= 0,
decided once per segment pair; on eligible pairs G is multiplied by the
coaxial factor fac = 1 + T1 C2 - T2 C1 (T1 = a_ek^4/(4R^4), T2 = a_ek^2/(2R^2),
C1 = 1 + jx, C2 = 3 - x^2 + 3jx, x = kR), elsewhere G is unchanged.)doc";

const char* DOC_SWEPT_EK = R"doc(Batched twin of seg_seg_full_moments_bspline_ek over k_array.

The k-independent halves T1, T2 of the coaxial factor are computed once per
tile, outside the wavenumber loop. Returns (n_k, max_d+1, max_d+1, N_i, N_j)
complex.)doc";

}  // namespace

// Registers the seven off-edge entry points. Each has keyword names in C++ parameter order and its
// matching docstring.
void bind_offedge_moments(py::module_& m) {
    accel_def(m, "seg_seg_full_moments_bspline", &full_moments, py::arg("seg_l_i"), py::arg("seg_r_i"),
          py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"), py::arg("k"),
          py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), DOC_FULL);
    accel_def(m, "seg_seg_full_moments_bspline_cplx", &full_moments_cplx, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), DOC_CPLX);
    accel_def(m, "seg_seg_full_moments_bspline_tiered", &full_moments_tiered, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("tier_t"), py::arg("tier_w"),
          py::arg("tier_n_qp"), py::arg("tier_ratio"), DOC_TIERED);
    accel_def(m, "seg_seg_full_moments_bspline_cplx_tiered", &full_moments_cplx_tiered,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k"), py::arg("max_d"), py::arg("tier_t"),
          py::arg("tier_w"), py::arg("tier_n_qp"), py::arg("tier_ratio"), DOC_CPLX_TIERED);
    accel_def(m, "seg_seg_full_moments_bspline_swept", &full_moments_swept, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), DOC_SWEPT);
    accel_def(m, "seg_seg_full_moments_bspline_ek", &full_moments_ek, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), py::arg("group_i"),
          py::arg("group_j"), py::arg("a_ek"), DOC_EK);
    accel_def(m, "seg_seg_full_moments_bspline_swept_ek", &full_moments_swept_ek, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          py::arg("group_i"), py::arg("group_j"), py::arg("a_ek"), DOC_SWEPT_EK);
}
