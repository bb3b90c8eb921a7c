// remainder_field_proj_batch_below: the below/below remainder grid
// interpolated and projected on every (observer, source) pair.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bv568_iface.hpp"
#include "_accel_somm_proj_inline.hpp"
#include "_bv568_below_proj_kernels.hpp"

namespace py = pybind11;

namespace {

using bv568_below::cd;

const char* const DOC_REMAINDER_FIELD_PROJ_BATCH_BELOW = R"doc(Interpolated and projected below/below remainder table, the complex-wavenumber twin of remainder_field_proj_batch (which carries a real k and a divide-out that depends on R1 alone).

obs, t_obs (M, 3) and src, t_src (S, 3) are observer and source points under
the interface z = ground_z with their tangents. The grid arguments follow the
same flattening after (ground_z, k_p, k_m, th_min): twelve regions, three R1
zones (r_break, r_near) times four theta bands (th_band_lo_hi, th_band_hi,
th_split), region g = band + 4 zone with its lattice origin and step in
reg_r0, reg_dr, reg_th0, reg_dth and its (4, n_r, n_th) table of IrhoV, IzV,
IrhoH, IphiH in reg_vals. hh is the two depths added, theta = atan2(hh, rho)
is clamped at th_min and R1 capped at r1_max for the lookup, and g is
divide_out_below's two-leg blend exp(-j (k_p rho + k_m hh)) / R1. Returns
((M, S) complex, max R1, min theta, max theta), the query extremes over the
uncapped R1 and unclamped theta, so that the caller's
SommerfeldGridBelow.eval can raise the refusals in its own words.
)doc";

// Raises std::runtime_error, which pybind11 turns into a Python RuntimeError; it is marked
// noreturn so each check below reads as a plain guard.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Checks the point arrays, opens the grid view, splits the sources into per-member planes, then
// fills the whole table without the interpreter lock and folds the per-row extremes into one.
py::tuple remainder_field_proj_batch_below(
    const InF64& obs, const InF64& t_obs, const InF64& src, const InF64& t_src, double ground_z,
    double k_p, cd k_m, double th_min, double th_band_lo_hi, double th_band_hi, double r1_max,
    double r_break, double th_split, double r_near, const InF64& reg_r0, const InF64& reg_dr,
    const InF64& reg_th0, const InF64& reg_dth, const somm_proj::RegionTables& reg_vals) {
    // unchecked<2>() throws unless its array is 2-D and its result is dropped, so these four calls
    // only guard the shape(1) reads that follow.
    obs.unchecked<2>();
    t_obs.unchecked<2>();
    src.unchecked<2>();
    t_src.unchecked<2>();
    if (obs.shape(1) != 3 || t_obs.shape(1) != 3 || src.shape(1) != 3 || t_src.shape(1) != 3)
        fail("obs/src/tangent arrays must have shape (*, 3)");
    if (t_obs.shape(0) != obs.shape(0) || t_src.shape(0) != src.shape(0))
        fail("points and tangents must have matching length");
    // Twelve regions are 3 R1 zones times 4 theta bands, matching region g = band + 4 zone in the
    // kernel.
    if (reg_vals.size() != 12)
        fail("the below/below grid is twelve regions (3 R1 zones x 4 theta bands) since "
             "brevant#935; got a different count, which means a stale _sommerfeld_below");
    const somm_proj::GridView G = somm_proj::open_grid_view(
        r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);

    const py::ssize_t n_obs = obs.shape(0), n_src = src.shape(0);
    py::array_t<cd> out({n_obs, n_src});
    // At least one slot, so rows.data() points at storage even with no observers; with n_obs = 0
    // the merge loop reads nothing and the result is the default extremes 0, pi/2, 0.
    std::vector<bv568_below::BelowExtremes> rows(static_cast<std::size_t>(n_obs > 0 ? n_obs : 1));
    // Seven planes of n_src doubles: x, y, z, then the four tangent_decomp outputs in BelowSources
    // order.
    std::vector<double> sv(7 * static_cast<std::size_t>(n_src));
    const bv568_below::BelowScalars c{ground_z, k_p, k_m, th_min, th_band_lo_hi, th_band_hi};
    {
        // Everything up to the closing brace touches only buffers allocated above, so the lock can
        // be dropped.
        py::gil_scoped_release release;
        double* v = sv.data();
        const bv568_below::BelowSources S{v,           v + n_src,     v + 2 * n_src,
                                          v + 3 * n_src, v + 4 * n_src, v + 5 * n_src,
                                          v + 6 * n_src};
        const double* s = src.data();
        const double* t = t_src.data();
        // Transposes the (S, 3) row-major sources into planes; with n_src = 5, source 2's z lands
        // at v[12].
        for (py::ssize_t n = 0; n < n_src; ++n) {
            v[n] = s[3 * n];
            v[n_src + n] = s[3 * n + 1];
            v[2 * n_src + n] = s[3 * n + 2];
            somm_proj::tangent_decomp(t[3 * n], t[3 * n + 1], t[3 * n + 2], v[3 * n_src + n],
                                      v[4 * n_src + n], v[5 * n_src + n], v[6 * n_src + n]);
        }
        // Writes every one of the M x S cells and one extremes entry per observer row.
        bv568_below::below_region(G, c, obs.data(), t_obs.data(), n_obs, S, n_src,
                                  out.mutable_data(), rows.data());
    }
    bv568_below::BelowExtremes all;
    // merge uses strict comparisons, so a NaN row value never replaces a finite one and the row
    // order does not change the result.
    for (py::ssize_t m = 0; m < n_obs; ++m) all.merge(rows[static_cast<std::size_t>(m)]);
    // The extremes are over uncapped R1 and unclamped theta, so the caller can compare them with
    // r1_max and th_min itself.
    return py::make_tuple(out, all.r1_hi, all.th_lo, all.th_hi);
}

}  // namespace

// Names every parameter so Python callers may pass them by keyword, in the signature's order.
void bind_remainder_field_proj_batch_below(py::module_& m) {
    accel_def(m, "remainder_field_proj_batch_below", &remainder_field_proj_batch_below, py::arg("obs"),
          py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k_p"),
          py::arg("k_m"), py::arg("th_min"), py::arg("th_band_lo_hi"), py::arg("th_band_hi"),
          py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("r_near"),
          py::arg("reg_r0"), py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"),
          py::arg("reg_vals"), DOC_REMAINDER_FIELD_PROJ_BATCH_BELOW);
}
