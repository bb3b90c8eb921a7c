// Same-edge moment entries of the B-spline unit: the swept smooth remainder
// (plain and extended kernel) and the static moments of a uniform edge.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bspline.hpp"
#include "_accel_common.hpp"
#include "_bspline_same_edge_kernels.hpp"

namespace py = pybind11;

namespace {

// Limit on the number of moment powers n_d; 8 corresponds to max_d <= 7 in the error message
// below.
constexpr std::size_t SAME_EDGE_MAX_N_D = 8;

const char* const DOC_REG_SWEPT = R"doc(Streaming swept reg-moment kernel for the B-spline Galerkin MoM.

From the pair-distance table R (N*n_qp, N*n_qp) of one edge and the
weight-folded powers wu_pow (n_d, N, n_qp) it forms, for every wavenumber k of
k_array,

    J[k, p, P, i, j] = sum over q, r of wu_pow[p, i, q]
                       * (exp(-jkR) - 1)/(4 pi R) * wu_pow[P, j, r]

with R = R[i*n_qp + q, j*n_qp + r], and returns the complex128 array
(n_k, n_d, n_d, N, N). The real part of exp(-jkR) - 1 is taken in half-angle
form, -2 sin^2(kR/2), so small kR keeps its full relative precision. Compiled
twin of the numpy contraction of the same quantity; n_qp <= 8 and n_d <= 8.
)doc";

const char* const DOC_REG_SWEPT_EK = R"doc(Extended-thin-wire-kernel twin of seg_seg_reg_moments_bspline_swept.

Same contract and output; the smooth remainder is

    [(exp(-jkR) - 1) * fac + extra] / (4 pi R)

with the coaxial factor fac = 1 + T1*C2 - T2*C1 about the radius a_ek
(T1 = a_ek^4/(4R^4), T2 = a_ek^2/(2R^2), C1 = 1 + jx, C2 = 3 - x^2 + 3jx,
x = kR) and extra = fac - fac_static, fac_static = 1 - T2 + 3*T1. Its static
half is seg_seg_static_moments_bspline_uniform_ek. A same-edge block is
eligible as a whole, so there are no group labels.
)doc";

const char* const DOC_STATIC = R"doc(Closed-form same-edge static-kernel polynomial moments J_pq for a uniform-h edge with N segments.

J_static[p, q, i, j] = 1/(4 pi) * int_0^h dx int_0^h dy x^p y^q
/ sqrt((x - y + (i - j) h)^2 + a^2), the moments of the static kernel over
segments i and j of a straight edge, each weight measured from its segment's
left end. Each (p, q) plane is Toeplitz, so only its 2N-1 distinct values are
evaluated: by the generated closed forms (corner primitives of 1/R) for
nearby segments and by a 64th-order expansion about the centre distance for
well-separated ones. Returns the float64 array (max_d+1, max_d+1, N, N) with
the 1/(4 pi) prefactor folded in; max_d in 0..2; N = 0 gives an empty array.
)doc";

const char* const DOC_STATIC_EK = R"doc(Extended-thin-wire-kernel twin of seg_seg_static_moments_bspline_uniform.

Adds the generated closed-form correction D_pq^EK, the moments of
-a_ek^2/(2R^3) + 3*a_ek^4/(4R^5) (the k -> 0 limit of the coaxial factor minus
one, over R, with R regularised by a_ek), to each J_pq before the 1/(4 pi)
prefactor, on the same Toeplitz table; well-separated segments take the far
expansion for the correction too. a_ek is separate from a because the caller
may override the EK radius; the two are equal on every eligible pair.
a_ek = 0 returns the plain moments exactly.
)doc";

// a*b, or false when it overflows.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) {
    // Refuses when a*b would exceed SIZE_MAX. Example: on a 64-bit size, a = 2^33 and b = 2^31
    // give a bound of 2^31 - 1, so b fails. With a = 0 the product is 0 and always fits.
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
    out = a * b;
    return true;
}

// Reads the shapes from wu_pow and requires R to be square with side N*n_qp. It also caps n_d and
// n_qp, allocates the result, and runs the swept kernel without the lock. EK selects the
// extended-kernel remainder and uses a_ek.
template <bool EK>
py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept_impl(const InF64& R,
                                                                         const InF64& wu_pow,
                                                                         const InF64& k_array,
                                                                         double a_ek) {
    const auto R_v = R.unchecked<2>();
    const auto wu_v = wu_pow.unchecked<3>();
    const auto k_v = k_array.unchecked<1>();

    // n_d, N and n_qp all come from wu_pow's extents. R must agree with them, and k_array only
    // sets the number of wavenumbers.
    const auto n_d = static_cast<std::size_t>(wu_v.shape(0));
    const auto N = static_cast<std::size_t>(wu_v.shape(1));
    const auto n_qp = static_cast<std::size_t>(wu_v.shape(2));
    const auto n_k = static_cast<std::size_t>(k_v.shape(0));

    // An empty wu_pow may carry extents whose product wraps: no R matches it.
    std::size_t rows = 0;
    // Example: N = 4 and n_qp = 3 require R to be 12 by 12. If N*n_qp overflows, checked_mul fails
    // and the same error is raised.
    if (!checked_mul(N, n_qp, rows) || static_cast<std::size_t>(R_v.shape(0)) != rows ||
        static_cast<std::size_t>(R_v.shape(1)) != rows)
        throw std::runtime_error(
            "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)");
    // The kernel's working storage is sized for at most SAME_EDGE_MAX_N_D powers and
    // BSPLINE_SAME_EDGE_MAX_N_QP points, so larger inputs are refused here.
    if (n_d > SAME_EDGE_MAX_N_D) throw std::runtime_error("n_d too large (max_d must be <= 7)");
    if (n_qp > BSPLINE_SAME_EDGE_MAX_N_QP)
        throw std::runtime_error(
            "n_qp > " + std::to_string(BSPLINE_SAME_EDGE_MAX_N_QP) +
            " not supported on the same-edge reg kernel (L1-sized stack scratch, not yet "
            "tiled); the caller should have taken the numpy path");

    const auto sN = static_cast<py::ssize_t>(N);
    const auto sd = static_cast<py::ssize_t>(n_d);
    // Layout [k, p, P, i, j]: wavenumber first, then two moment powers, then row and column
    // segment.
    py::array_t<std::complex<double>> out({static_cast<py::ssize_t>(n_k), sd, sd, sN, sN});
    // An empty result has no cell to write (and N*N may not even fit a size).
    if (out.size() == 0) return out;

    const double* R_ptr = R.data();
    const double* wu_ptr = wu_pow.data();
    const double* k_ptr = k_array.data();
    std::complex<double>* out_ptr = out.mutable_data();
    {
        // Only raw pointers are used inside the unlocked block; the numpy objects were read before
        // it.
        py::gil_scoped_release release;
        seg_seg_reg_moments_swept_kernel<EK>(R_ptr, wu_ptr, k_ptr, N, n_qp, n_d, n_k, a_ek,
                                             out_ptr);
    }
    return out;
}

// Fills the Toeplitz static moments of a uniform edge with N segments. EK adds the a_ek
// correction. The result layout is [p, q, i, j].
template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_uniform_impl(double h, double a,
                                                                std::uint64_t N, std::int32_t max_d,
                                                                double a_ek) {
    // Casting to unsigned makes any negative max_d a huge value, so one comparison refuses both
    // negatives and values above 2. Example: -1 becomes 4294967295.
    if (static_cast<std::uint32_t>(max_d) > 2) throw std::runtime_error("max_d out of range [0, 2]");
    // max_d is known to be in 0..2 here, so NM is 1, 2 or 3.
    const auto NM = static_cast<py::ssize_t>(max_d + 1);
    const auto sN = static_cast<py::ssize_t>(N);
    py::array_t<double> out({NM, NM, sN, sN});
    auto out_v = out.mutable_unchecked<4>();
    // No segments, no distances: the empty result, not a wrapped 2N - 1.
    if (N == 0) return out;
    double* out_ptr = out_v.mutable_data(0, 0, 0, 0);
    {
        py::gil_scoped_release release;
        seg_seg_static_moments_uniform_kernel<EK>(h, a, static_cast<std::size_t>(N), max_d, a_ek,
                                                  out_ptr);
    }
    return out;
}

}  // namespace

// Registers the two swept remainder entries. The plain one calls the EK = false instantiation and
// passes a_ek = 0.0, which that instantiation is not meant to use.
void bind_same_edge_remainder(py::module_& m) {
    accel_def(m,
        "seg_seg_reg_moments_bspline_swept",
        [](const InF64& R, const InF64& wu_pow, const InF64& k_array) {
            return seg_seg_reg_moments_bspline_swept_impl<false>(R, wu_pow, k_array, 0.0);
        },
        py::arg("R"), py::arg("wu_pow"), py::arg("k_array"), DOC_REG_SWEPT);
    accel_def(m,
        "seg_seg_reg_moments_bspline_swept_ek",
        [](const InF64& R, const InF64& wu_pow, const InF64& k_array, double a_ek) {
            return seg_seg_reg_moments_bspline_swept_impl<true>(R, wu_pow, k_array, a_ek);
        },
        py::arg("R"), py::arg("wu_pow"), py::arg("k_array"), py::arg("a_ek"), DOC_REG_SWEPT_EK);
}

// Registers the two static entries. Both take N as an unsigned 64-bit integer and max_d as a
// 32-bit signed integer; the plain one passes a_ek = 0.0.
void bind_same_edge_static(py::module_& m) {
    accel_def(m,
        "seg_seg_static_moments_bspline_uniform",
        [](double h, double a, std::uint64_t N, std::int32_t max_d) {
            return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0);
        },
        py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), DOC_STATIC);
    accel_def(m,
        "seg_seg_static_moments_bspline_uniform_ek",
        [](double h, double a, std::uint64_t N, std::int32_t max_d, double a_ek) {
            // The same implementation with EK = true; the docstring states that a_ek = 0 returns
            // the plain moments exactly.
            return seg_seg_static_moments_bspline_uniform_impl<true>(h, a, N, max_d, a_ek);
        },
        py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"),
        DOC_STATIC_EK);
}
