// sommerfeld_remainder_bspline_Q: the B-spline Galerkin block of a Sommerfeld
// remainder grid in one pass, its moments held a band of observer segments at
// a time in a slab of bounded size.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_accel_somm.hpp"
#include "_accel_somm_proj_inline.hpp"
#include "_somm_remainder_q_kernels.hpp"

namespace py = pybind11;
using somm_proj::cd;

// Default byte budget of the moment slab.
constexpr std::size_t MAX_JF_SLAB_BYTES = 67108864;

namespace {

using C128Array = py::array_t<cd, py::array::c_style>;

// Multiplies with an overflow check. On overflow it throws std::bad_alloc, which pybind11 reports
// as MemoryError, instead of letting a wrapped size under-allocate the slab.
std::size_t mul_or_refuse(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}

// Observer segments per band: as many whole rows of the slab as the budget
// holds, and always at least one.
std::size_t band_size(std::size_t nsI, std::size_t row_bytes, std::size_t max_jf_bytes) {
    // A budget of 0 selects the default of 64 MiB.
    const std::size_t budget = max_jf_bytes != 0 ? max_jf_bytes : MAX_JF_SLAB_BYTES;
    std::size_t band = nsI;
    if (row_bytes != 0) {
        // Example: d1 = 4 and nsJ = 1000 give row_bytes = 16 * 1000 * 16 = 256000, so 67108864 /
        // 256000 = 262 segments per band. A row larger than the budget still gets a band of one,
        // and the slab then exceeds the budget.
        const std::size_t fit = budget >= row_bytes ? budget / row_bytes : 1;
        band = std::min(nsI, fit);
    }
    // row_bytes is 0 when d1 or nsJ is 0, and then the band covers every observer segment.
    return std::max<std::size_t>(1, band);
}

// The bands of one call, with the interpreter lock released.
void run_bands(const somm_remainder::QBlockArgs& a, cd* qdata, CancelAddress cancel_flag,
               std::size_t max_jf_bytes);

// Validates shapes and loc_J, zeroes Q, and splits the source tangents. It then hands everything
// to run_bands, which fills Q band by band.
C128Array sommerfeld_remainder_bspline_Q(
    const InArray<double>& obs_nodes, const InArray<double>& obs_tang, const InArray<double>& W_obs,
    const InArray<double>& src_nodes, const InArray<double>& src_tang, const InArray<double>& W_src,
    const InArray<std::int64_t>& loc_I, const InArray<double>& pI,
    const InArray<std::int64_t>& loc_J, const InArray<double>& pJ, double ground_z, double k,
    double r1_max, double r_break, double th_split, double r_near, const InArray<double>& reg_r0,
    const InArray<double>& reg_dr, const InArray<double>& reg_th0, const InArray<double>& reg_dth,
    const somm_proj::RegionTables& reg_vals, CancelAddress cancel_flag,
    std::size_t max_jf_bytes) {
    auto von = obs_nodes.unchecked<3>();
    auto vot = obs_tang.unchecked<2>();
    auto vwo = W_obs.unchecked<3>();
    auto vsn = src_nodes.unchecked<3>();
    auto vst = src_tang.unchecked<2>();
    auto vws = W_src.unchecked<3>();
    auto vlI = loc_I.unchecked<2>();
    auto vlJ = loc_J.unchecked<2>();
    auto vpI = pI.unchecked<3>();
    auto vpJ = pJ.unchecked<3>();

    // d1 (the number of polynomial powers) is read from the first axis of W_obs, and every other
    // table is checked against it.
    const py::ssize_t nsI = von.shape(0), nsJ = vsn.shape(0), q = von.shape(1);
    const py::ssize_t d1 = vwo.shape(0), nI = vlI.shape(0), nJ = vlJ.shape(0);

    if (von.shape(2) != 3 || vsn.shape(2) != 3 || vsn.shape(1) != q)
        throw std::runtime_error("obs/src nodes must be (n_seg, q, 3), same q");
    if (vwo.shape(1) != nsI || vwo.shape(2) != q || vws.shape(0) != d1 || vws.shape(1) != nsJ ||
        vws.shape(2) != q)
        throw std::runtime_error("W_obs/W_src inconsistent with nodes/degree");
    if (vlI.shape(1) != d1 || vlJ.shape(1) != d1 || vpI.shape(1) != d1 || vpI.shape(2) != d1 ||
        vpJ.shape(1) != d1 || vpJ.shape(2) != d1)
        throw std::runtime_error("loc/polys inconsistent with degree");
    const somm_proj::GridView G = somm_proj::open_grid_view(
        r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);

    // The kernels read these without bounds: refuse what would leave an array.
    if (vot.shape(1) != 3 || vot.shape(0) < nsI || vst.shape(1) != 3 || vst.shape(0) < nsJ)
        throw std::runtime_error(
            "obs_tang/src_tang must have 3 columns and a row per obs/src segment");
    if (vpI.shape(0) < nI || vpJ.shape(0) < nJ)
        throw std::runtime_error("pI/pJ must have a row per basis of loc_I/loc_J");
    // loc_J entries are used directly as slab offsets in band_q_rows, so each one must name a real
    // source segment. loc_I entries need no such test: band_rows and band_q_rows use only those
    // that fall in the current band.
    for (py::ssize_t n = 0; n < nJ; ++n)
        for (py::ssize_t b = 0; b < d1; ++b) {
            const std::int64_t s = vlJ(n, b);
            if (s < 0 || s >= nsJ)
                throw py::index_error("loc_J[" + std::to_string(n) + ", " + std::to_string(b) +
                                      "] = " + std::to_string(s) +
                                      " is outside the source segments [0, " +
                                      std::to_string(nsJ) + ")");
        }

    C128Array Q({nI, nJ});
    cd* qdata = Q.mutable_data();
    // Zeroed because band_q_rows adds into Q rather than assigning, and one row may receive terms
    // from several bands.
    std::fill(qdata, qdata + nI * nJ, cd(0.0, 0.0));

    // The args carry only raw pointers into the caller's arrays, which stay alive for the whole
    // call.
    somm_remainder::QBlockArgs a{};
    a.view = &G;
    a.ground_z = ground_z;
    a.k = k;
    a.obs_nodes = obs_nodes.data();
    a.obs_tang = obs_tang.data();
    a.W_obs = W_obs.data();
    a.src_nodes = src_nodes.data();
    a.W_src = W_src.data();
    a.loc_I = loc_I.data();
    a.pI = pI.data();
    a.loc_J = loc_J.data();
    a.pJ = pJ.data();
    a.nsI = static_cast<std::size_t>(nsI);
    a.nsJ = static_cast<std::size_t>(nsJ);
    a.q = static_cast<std::size_t>(q);
    a.d1 = static_cast<std::size_t>(d1);
    a.nI = static_cast<std::size_t>(nI);
    a.nJ = static_cast<std::size_t>(nJ);
    const double* st = src_tang.data();
    {
        py::gil_scoped_release release;
        // The split vectors live in this scope, and a points into them. They therefore outlive
        // run_bands but not this block.
        std::vector<double> sux(a.nsJ), suy(a.nsJ), sth(a.nsJ), stz(a.nsJ);
        for (std::size_t j = 0; j < a.nsJ; ++j)
            somm_proj::tangent_decomp(st[3 * j], st[3 * j + 1], st[3 * j + 2], sux[j], suy[j],
                                      sth[j], stz[j]);
        a.sux = sux.data();
        a.suy = suy.data();
        a.sth = sth.data();
        a.stz = stz.data();

        // nothing reads the slab when there is no observer segment
        if (a.nsI > 0) run_bands(a, qdata, cancel_flag, max_jf_bytes);
    }
    return Q;
}

// Sizes the slab and the per-thread scratch, then walks the observer segments band by band. Each
// band is filled into Jf, then added into Q. Jf is reused by every band, so the fill must finish
// before the Q stage reads it.
void run_bands(const somm_remainder::QBlockArgs& a, cd* qdata, CancelAddress cancel_flag,
               std::size_t max_jf_bytes) {
    // One observer segment's slab row holds d1 * d1 moments for each source segment.
    const std::size_t row_values = mul_or_refuse(mul_or_refuse(a.d1, a.d1), a.nsJ);
    const std::size_t row_bytes = mul_or_refuse(row_values, sizeof(cd));
    const std::size_t band = band_size(a.nsI, row_bytes, max_jf_bytes);
    std::vector<cd> Jf(mul_or_refuse(band, row_values));
    std::vector<std::size_t> rows;
    std::size_t row_cap = 0;
    // Only a capacity hint, capped at nI. On overflow it falls back to nI, and push_back still
    // grows the list if the hint is short.
    if (__builtin_mul_overflow(band + 1, a.d1, &row_cap)) row_cap = a.nI;
    rows.reserve(std::min(a.nI, row_cap));
    // without source segments the band fill has no items and needs no scratch
    std::size_t n_scratch = 0;
    if (a.nsJ != 0) {
        std::size_t values = 0;  // what one FillScratch holds
        // values itself is unused. The test only refuses sizes whose FillScratch buffer (q + d1 +
        // d1 * d1) would overflow.
        if (__builtin_add_overflow(mul_or_refuse(a.d1, a.d1), a.d1, &values) ||
            __builtin_add_overflow(values, a.q, &values))
            throw std::bad_alloc();
        // One scratch per thread of the default team. band_fill indexes it by omp_get_thread_num,
        // so the scratch count must match the team size.
        n_scratch = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    }
    std::vector<somm_remainder::FillScratch> scratch;
    scratch.reserve(n_scratch);
    for (std::size_t t = 0; t < n_scratch; ++t) scratch.emplace_back(a.q, a.d1);
    CancelWatch watch(cancel_flag);
    for (std::size_t i0 = 0; i0 < a.nsI; i0 += band) {
        const std::size_t i1 = std::min(a.nsI, i0 + band);
        somm_remainder::band_fill(a, i0, i1, Jf.data(), scratch, watch);
        // Checked between the stages so that a slab left partly unfilled by skipped items is never
        // read into Q.
        watch.throw_if_aborted();
        somm_remainder::band_rows(a, i0, i1, rows);
        somm_remainder::band_q_rows(a, i0, i1, Jf.data(), rows, qdata, watch);
        watch.throw_if_aborted();
    }
}

constexpr const char* DOC_Q = R"doc(Fused Sommerfeld smooth-remainder Galerkin block of the B-spline method.

Evaluates the tabulated remainder (the grid arguments as in
remainder_field_proj_batch) at every pair of quadrature nodes of an observer
segment (obs_nodes (nsI, q, 3), unit tangent obs_tang (nsI, 3)) and a source
segment (src_nodes (nsJ, q, 3), src_tang (nsJ, 3)), integrates them with the
weight-folded power tables W_obs (d+1, nsI, q) and W_src (d+1, nsJ, q) into
polynomial moments, and combines those with the basis tables loc_I (nI, d+1)
/ pI (nI, d+1, d+1) and loc_J (nJ, d+1) / pJ (nJ, d+1, d+1) into the
complex128 (nI, nJ) block Q. The moments live in a slab holding a band of
observer segments at a time, within max_jf_bytes bytes (0: 64 MiB) whenever
one segment's row fits; with loc_I rows in non-decreasing order the result is
the same for every budget. The dense block passes the same points on both
sides and the full support map twice; the ACA sampler passes thin segment
subsets with support maps local to them. cancel_flag is the address of a
32-bit cancel word (0 for none); a raised word raises AcceleratorAborted. A
nonzero value below 4096 or not a multiple of 4 is refused with ValueError.)doc";

}  // namespace

void bind_remainder_bspline_q(py::module_& m) {
    accel_def(m, "sommerfeld_remainder_bspline_Q", &sommerfeld_remainder_bspline_Q, py::arg("obs_nodes"),
          py::arg("obs_tang"), py::arg("W_obs"), py::arg("src_nodes"), py::arg("src_tang"),
          py::arg("W_src"), py::arg("loc_I"), py::arg("pI"), py::arg("loc_J"), py::arg("pJ"),
          py::arg("ground_z"), py::arg("k"), py::arg("r1_max"), py::arg("r_break"),
          py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"), py::arg("reg_dr"),
          py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"), py::arg("cancel_flag") = 0,
          py::arg("max_jf_bytes") = 0, DOC_Q);
}
