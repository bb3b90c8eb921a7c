// transmitted_field_proj_batch: the transmitted grid interpolated and
// projected on every (above, below) point pair.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bv568_iface.hpp"
#include "_bv568_trans_proj_kernels.hpp"

namespace py = pybind11;

namespace {

using bv568_trans::cd;

// Docstring given to accel_def at binding; the seven-item return it describes is built in this
// order on the function's last line.
const char* const DOC_TRANSMITTED_FIELD_PROJ_BATCH = R"doc(Interpolated and projected transmitted pair table, the compiled twin of _sommerfeld_transmitted's two projection entry points: one kernel for both directions of travel.

above, t_above (A, 3) and below, t_below (B, 3) are the points above and below
the interface z = ground_z with their tangents. The geometry is always in role
order (above, below), and transposed swaps T_rho^V with T_z^H, which is the
whole content of the reciprocity transpose: with transposed False the above
point observes the below source, with True the below point observes the above
source. The caller transposes the (A, B) table into its own (n_obs, n_src)
when the observer is the below point. The grid arrives as one
(n_zp, 5, n_r, n_th) table of the surfaces TrhoV, TzV, TrhoH, TphiH, TzH plus
its three axis origins and steps (lnr0, dlnr; th0, dth; lnz0, dlnz): a single
uniform (ln R, theta) lattice over a log|z'| ladder, not the remainder
families' region model; n_zp = 1 drops the depth axis. Each pair's surfaces
are multiplied by exp(-j (k_p rr + k_m depth)) / rr; r_max sets the horizontal
distance 1e-12 r_max below which a pair counts as straight above. Origins,
steps and r_max must be finite, the steps positive. Returns ((A, B) complex,
min R, max R, min theta, max theta, min |z'|, max |z'|), the query extremes,
so that the caller can let TransmittedGrid.eval raise its four refusals in its
own words.
)doc";

// pybind11 turns the std::runtime_error into a Python RuntimeError carrying this text.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Checks shapes and lattice parameters, repacks the grid, fills the (A, B) table with the
// interpreter lock released, then merges the per-row query extremes into the returned tuple.
py::tuple transmitted_field_proj_batch(const InF64& above, const InF64& t_above,
                                       const InF64& below, const InF64& t_below, double ground_z,
                                       double k_p, cd k_m, bool transposed, double lnr0,
                                       double dlnr, double th0, double dth, double lnz0,
                                       double dlnz, double r_max, const InC128& grid_vals) {
    // unchecked<2>() throws when the array's rank is not 2; the returned proxy is discarded, so
    // these four calls only check rank before shape(1) is read.
    above.unchecked<2>();
    t_above.unchecked<2>();
    below.unchecked<2>();
    t_below.unchecked<2>();
    if (above.shape(1) != 3 || t_above.shape(1) != 3 || below.shape(1) != 3 ||
        t_below.shape(1) != 3)
        fail("point/tangent arrays must have shape (*, 3)");
    if (t_above.shape(0) != above.shape(0) || t_below.shape(0) != below.shape(0))
        fail("points and tangents must have matching length");
    // The same rank check for the grid, which must be 4-D before its four extents are read.
    grid_vals.unchecked<4>();
    if (grid_vals.shape(1) != bv568_trans::N_SURF)
        fail("the transmitted grid must have five surfaces per rung");
    const py::ssize_t n_zp = grid_vals.shape(0), n_r = grid_vals.shape(2),
                      n_th = grid_vals.shape(3);
    // A cubic stencil spans four nodes per axis, so each used axis needs at least four; one rung
    // drops the depth axis, while two or three rungs are refused.
    if (n_r < 4 || n_th < 4 || !(n_zp == 1 || n_zp >= 4))
        fail("the transmitted grid is too small for a cubic");
    // a lattice without a finite positive step has no node positions; the
    // depth axis is read only with more than one rung
    const auto step_ok = [](double d) { return std::isfinite(d) && d > 0.0; };
    if (!std::isfinite(lnr0) || !std::isfinite(th0) || !step_ok(dlnr) || !step_ok(dth) ||
        (n_zp > 1 && (!std::isfinite(lnz0) || !step_ok(dlnz))) || !std::isfinite(r_max))
        fail("the transmitted grid's origins, steps and r_max must be finite, with positive "
             "steps");

    // Copied to (n_zp, n_r, n_th, 5) while the lock is still held, so tgrid_eval reads a stencil
    // row's five surfaces at four angular nodes as 20 consecutive values.
    std::vector<cd> packed(static_cast<std::size_t>(grid_vals.size()));
    bv568_trans::repack_grid(grid_vals.data(), n_zp, n_r, n_th, packed.data());
    // Example: r_max = 1000 gives tiny = 1e-9, below which a pair takes the straight-above
    // direction (1, 0); the last field caps theta at pi/2.
    const bv568_trans::TGridView G{packed.data(), n_zp, n_r,  n_th, lnr0,          dlnr,
                                   th0,           dth,  lnz0, dlnz, 1e-12 * r_max, 1.5707963267948966};
    const py::ssize_t n_a = above.shape(0), n_b = below.shape(0);
    py::array_t<cd> table({n_a, n_b});
    // At least one slot, so rows.data() is a usable pointer even when there are no above points.
    std::vector<bv568_trans::TransExtremes> rows(static_cast<std::size_t>(n_a > 0 ? n_a : 1));
    {
        // The table is allocated before this, since creating a numpy array needs the lock; the
        // kernel touches only raw buffers and runs its OpenMP threads without it.
        py::gil_scoped_release release;
        bv568_trans::transmitted_region(G, ground_z, k_p, k_m, transposed, above.data(),
                                        t_above.data(), n_a, below.data(), t_below.data(), n_b,
                                        table.mutable_data(), rows.data());
    }
    // With no pairs (A or B zero) nothing enters, so r_lo and z_lo stay infinite and r_hi, th_hi
    // and z_hi stay 0, while th_lo stays pi/2.
    bv568_trans::TransExtremes all;
    for (py::ssize_t a = 0; a < n_a; ++a) all.merge(rows[static_cast<std::size_t>(a)]);
    // An infinite low extreme is reported as 0, so an empty table returns (table, 0, 0, pi/2, 0,
    // 0, 0).
    const double r_lo = std::isfinite(all.r_lo) ? all.r_lo : 0.0;
    const double z_lo = std::isfinite(all.z_lo) ? all.z_lo : 0.0;
    return py::make_tuple(table, r_lo, all.r_hi, all.th_lo, all.th_hi, z_lo, all.z_hi);
}

}  // namespace

// accel_def converts array arguments of another dtype before loading and refuses any whose values
// change; the py::arg names must follow the parameter order, since refusals name arguments by
// position.
void bind_transmitted_field_proj_batch(py::module_& m) {
    accel_def(m, "transmitted_field_proj_batch", &transmitted_field_proj_batch, py::arg("above"),
          py::arg("t_above"), py::arg("below"), py::arg("t_below"), py::arg("ground_z"),
          py::arg("k_p"), py::arg("k_m"), py::arg("transposed"), py::arg("lnr0"), py::arg("dlnr"),
          py::arg("th0"), py::arg("dth"), py::arg("lnz0"), py::arg("dlnz"), py::arg("r_max"),
          py::arg("grid_vals"), DOC_TRANSMITTED_FIELD_PROJ_BATCH);
}
