// remainder_field_proj_batch: the Sommerfeld remainder grid projected on every
// (observer, source) point pair.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_accel_somm.hpp"
#include "_accel_somm_proj_inline.hpp"

namespace py = pybind11;
using somm_proj::cd;

namespace {

using C128Array = py::array_t<cd, py::array::c_style>;

// Fills out[m][n] with proj_one for every observer m and source n. Shapes are checked first. The
// grid view is then opened, and all the work runs without the interpreter lock.
C128Array remainder_field_proj_batch(const InArray<double>& obs, const InArray<double>& t_obs,
                                     const InArray<double>& src, const InArray<double>& t_src,
                                     double ground_z, double k, double r1_max, double r_break,
                                     double th_split, double r_near, const InArray<double>& reg_r0,
                                     const InArray<double>& reg_dr, const InArray<double>& reg_th0,
                                     const InArray<double>& reg_dth,
                                     const somm_proj::RegionTables& reg_vals,
                                     CancelAddress cancel_flag) {
    // unchecked<2> raises if an array is not two-dimensional, so the shape tests below can assume
    // two axes.
    auto vo = obs.unchecked<2>();
    auto vto = t_obs.unchecked<2>();
    auto vs = src.unchecked<2>();
    auto vts = t_src.unchecked<2>();
    if (vo.shape(1) != 3 || vto.shape(1) != 3 || vs.shape(1) != 3 || vts.shape(1) != 3)
        throw std::runtime_error("obs/src/tangent arrays must have shape (*, 3)");
    // M is the observer count and S the source count. The result is M x S, so M = 0 or S = 0 gives
    // an empty array and skips both loops.
    const py::ssize_t M = vo.shape(0), S = vs.shape(0);
    if (vto.shape(0) != M || vts.shape(0) != S)
        throw std::runtime_error("points and tangents must have matching length");
    // Opened while the lock is still held. proj_one reads the view from every thread, so it is
    // shared read-only state.
    const somm_proj::GridView G = somm_proj::open_grid_view(
        r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);

    // A C-ordered (M, S) array, so row m starts at res + m * S and each thread writes only its own
    // rows.
    C128Array out({M, S});
    cd* res = out.mutable_data();
    // Raw pointers indexed as 3 * n below, which treats each array as contiguous rows of three
    // doubles.
    const double* o = obs.data();
    const double* to = t_obs.data();
    const double* s = src.data();
    const double* ts = t_src.data();
    const std::size_t nS = static_cast<std::size_t>(S);
    // The source-side tangent split is computed once per source rather than once per pair. For
    // example, with M = 1000 and S = 500 that is 500 tangent_decomp calls instead of 500000.
    std::vector<double> sx(nS), sy(nS), sz(nS), ux(nS), uy(nS), thsrc(nS), tzsrc(nS);
    {
        // Only raw pointers and std::vectors are touched inside this scope, so no Python object is
        // used while the lock is released.
        py::gil_scoped_release release;
        for (std::size_t n = 0; n < nS; ++n) {
            sx[n] = s[3 * n];
            sy[n] = s[3 * n + 1];
            sz[n] = s[3 * n + 2];
            somm_proj::tangent_decomp(ts[3 * n], ts[3 * n + 1], ts[3 * n + 2], ux[n], uy[n],
                                      thsrc[n], tzsrc[n]);
        }
        // One watch shared by all threads. Once cancellation is seen, skip() makes the remaining
        // rows no-ops.
        CancelWatch watch(cancel_flag);
#pragma omp parallel for schedule(static)
        // Every row costs S calls of proj_one, so a static split balances the threads.
        for (py::ssize_t m = 0; m < M; ++m) {
            // An OpenMP loop cannot break, so cancelled rows are skipped with continue.
            if (watch.skip()) continue;
            const double* om = o + 3 * m;
            const double* tm = to + 3 * m;
            cd* row = res + m * S;
            for (std::size_t n = 0; n < nS; ++n)
                row[n] = somm_proj::proj_one(G, ground_z, k, om[0], om[1], om[2], tm[0], tm[1],
                                             tm[2], sx[n], sy[n], sz[n], ux[n], uy[n], thsrc[n],
                                             tzsrc[n]);
        }
        // Runs after the parallel region has joined, so the abort is raised on one thread. The
        // exception leaves the scope, which takes the lock back.
        watch.throw_if_aborted();
    }
    return out;
}

constexpr const char* DOC_PROJ = R"doc(Fused Sommerfeld smooth-remainder assembly on point pairs.

Returns the complex128 (M, S) array of t_m . F(r_m, r_n) . t_n for every
observer point obs[m] (unit tangent t_obs[m]) and source point src[n] (unit
tangent t_src[n]), F being the tabulated Sommerfeld remainder of the ground
plane z = ground_z at real wavenumber k. The grid arrives flattened: per
region g, reg_vals[g] is a complex128 (4, n_r, n_th) table of the planes
IrhoV, IzV, IrhoH, IphiH on the lattice R1 = reg_r0[g] + i*reg_dr[g],
theta = reg_th0[g] + j*reg_dth[g] of the image ray, with exp(-jkR1)/R1
divided out; 4 tables (two R1 zones split at r_break) or 6, 9, 12 (three
zones, the third beyond r_near) in theta bands split at th_split. R1 above
r1_max is looked up at r1_max. Each value is a 4x4 Lagrange interpolation
with the factor put back. cancel_flag is the address of a 32-bit cancel word
(0 for none); a raised word raises AcceleratorAborted. A nonzero value below
4096 or not a multiple of 4 is refused with ValueError.)doc";

}  // namespace

void bind_remainder_proj(py::module_& m) {
    accel_def(m, "remainder_field_proj_batch", &remainder_field_proj_batch, py::arg("obs"),
          py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k"),
          py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("r_near"),
          py::arg("reg_r0"), py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"),
          py::arg("reg_vals"), py::arg("cancel_flag") = 0, DOC_PROJ);
}
