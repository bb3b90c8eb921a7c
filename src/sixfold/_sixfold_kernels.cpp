// Module _sixfold_kernels: the near-interface six integrals per point (adaptive
// path) and per column (fixed rules). pybind11's multi-phase module macro
// supplies the interpreter version test, the cached create slot, the
// completed-module cache of the exec step and the sub-interpreter refusal.
// Every argument is checked here, in order, before the lock is released.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_column_eval_inline.hpp"
#include "_near_interface_inline.hpp"

namespace py = pybind11;
using cd = std::complex<double>;

namespace {

// Exposes two Python entry points that compute the six near-interface integrals, one point at a
// time or column by column, and returns them as (n, 6) complex arrays. Each entry point runs its
// checks in a fixed order: array shapes and the rule, then each point's geometry, then the
// wavenumbers, then finiteness and the tail-sheet test for each point or column. Only after all of
// these pass does it allocate the result, release the GIL and run the parallel kernel. Kernel
// failures come back as exceptions once the GIL is held again; the column path also refuses rules
// whose estimated peak memory exceeds half the machine's physical memory.
constexpr const char* MODULE_DOC =
    "brevant#680 U2 and #899 item 1: compiled twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional: _near_interface falls back to its numpy walks if "
    "absent.";

constexpr const char* BATCH_DOC =
    "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
    "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE triples "
    "only. Any int depth is safe: the bisection stops where an interval can no longer be split in "
    "doubles, though a huge depth with a tolerance that never accepts still runs exponentially "
    "long.";

constexpr const char* COLUMNS_DOC =
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over "
    "columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping "
    "belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. "
    "No rtol: the fixed rule's resolution is `p` and its extents the e^{-60} dead range.";

// to_chars writes the shortest text that reads back to the same double, and 32 characters hold the
// longest such form, so messages quote inputs exactly.
std::string num(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Builds Python-style complex text: cd(1.5, 2) gives "(1.5+2j)", and a negative imaginary part
// keeps its own sign, so cd(1, -3) gives "(1-3j)".
std::string num(const cd& v) {
    std::string im = num(v.imag());
    if (im[0] != '-') im = "+" + im;
    return "(" + num(v.real()) + im + "j)";
}

// pybind11 translates std::invalid_argument into a Python ValueError that carries this message.
void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// Rule arrays: 1-D, equal length, not empty.
int gauss_rule_size(const InArray<double>& gx, const InArray<double>& gw) {
    // The length must be at least 1, because the kernels take ng as the node count of every Gauss
    // panel.
    require(gx.ndim() == 1 && gw.ndim() == 1 && gx.shape(0) == gw.shape(0) && gx.shape(0) >= 1,
            "bad Gauss rule");
    return static_cast<int>(gx.shape(0));
}

void check_point(double rho, double z, double zp) {
    // Written as plain comparisons so that a NaN z or zp fails and is refused.
    require(z >= 0.0 && zp <= 0.0, "need z >= 0 >= zp");
    // Because z >= 0 >= zp makes z - zp non-negative, the sum is zero only when source and
    // observer coincide, for example rho = 0, z = 0, zp = 0. A NaN rho passes both negated tests
    // here and is refused later by the finiteness check.
    require(!(rho < 0.0) && !((z - zp) + rho <= 0.0), "need R > 0");
}

// Inputs that would start the tail at or left of the origin, or make its
// doubling run on NaN or infinite edges, never terminate or give a
// meaningless row: refused once the documented checks have passed.
void check_wavenumbers(double k_p, const cd& k_m, double lam_mult) {
    require(std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag()),
            "k_p and k_m must be finite");
    require(std::isfinite(lam_mult), "lam_mult must be finite");
    // This makes lam_top = lam_mult * kk strictly positive, so a zero or negative lam_mult, or k_p
    // = 0 with k_m = 0, is refused.
    require(lam_mult * bv680::path_kk(k_p, k_m) > 0.0, "need lam_mult * max(|k_m|, k_p) > 0");
}

// A tail ray leaving lam_top left of a branch point crosses its cut (the cuts
// of gamma_cut run from k_p and k_m towards -j inf): the integrand would jump
// to the other sheet and the row come back plainly wrong.
void check_tail_sheet(double k_p, const cd& k_m, double lam_mult, double s) {
    // Calls the same path_ends the kernel uses, so the check sees exactly the lam_top that will be
    // integrated from.
    const bv680::PathEnds ends = bv680::path_ends(k_p, k_m, s, lam_mult);
    const int which = bv680::tail_crosses_cut(ends.lam_top, k_p, k_m);
    if (which == 0) return;
    const double plain = lam_mult * bv680::path_kk(k_p, k_m);
    // lam_top equals the plain product only when the far-pair cut left it alone, so the message
    // blames lam_mult in that case and the cut otherwise.
    std::string msg = ends.lam_top == plain
        ? "lam_mult = " + num(lam_mult) + " puts the tail start lam_top = " + num(ends.lam_top)
        : "the far-pair cut at z - zp = " + num(s) + " pulls the tail start to lam_top = " +
              num(ends.lam_top) + " (lam_mult = " + num(lam_mult) + ")";
    msg += which == 1 ? " left of the branch point k_p = " + num(k_p) +
                            ": a tail ray would cross its branch cut (need lam_top >= k_p)"
                      : " left of the branch point k_m = " + num(k_m) +
                            ": the down ray would cross its branch cut (need lam_top >= "
                            "Re k_m - |Im k_m|)";
    throw std::invalid_argument(msg);
}

py::array_t<cd> near_interface_six_batch(double k_p, cd k_m, const InArray<double>& rho,
                                         const InArray<double>& z, const InArray<double>& zp,
                                         double rtol, double lam_mult, int depth, double detour,
                                         const InArray<double>& gx, const InArray<double>& gw) {
    const auto r = rho.unchecked<1>();
    const auto zv = z.unchecked<1>();
    const auto pv = zp.unchecked<1>();
    const py::ssize_t n = r.shape(0);
    require(zv.shape(0) == n && pv.shape(0) == n, "rho, z and zp must have the same length");
    const int ng = gauss_rule_size(gx, gw);
    // All geometry checks run before any wavenumber check, so the first failing rule in the
    // documented order is the one reported.
    for (py::ssize_t i = 0; i < n; ++i) check_point(r(i), zv(i), pv(i));
    check_wavenumbers(k_p, k_m, lam_mult);
    for (py::ssize_t i = 0; i < n; ++i) {
        require(std::isfinite(r(i)), "rho must be finite");
        // Each point has its own s = z - zp, and the far-pair cut in path_ends depends on s, so
        // the tail start must be checked point by point.
        check_tail_sheet(k_p, k_m, lam_mult, zv(i) - pv(i));
    }

    // The result is allocated while the GIL is still held, since creating the numpy array needs
    // it; the kernel then writes through the raw pointer.
    py::array_t<cd> result({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    cd* out = result.mutable_data();
    bool ok;
    {
        py::gil_scoped_release release;
        ok = bv680::six_point_batch(k_p, k_m, rho.data(), z.data(), zp.data(), n, rtol, lam_mult,
                                    depth, detour, gx.data(), gw.data(), ng, out);
    }
    // Rows of points whose ray failed were never written, so the whole array is discarded rather
    // than returned partly filled.
    if (!ok) throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return result;
}

// Physical memory of the machine; rules larger than half of it are refused
// rather than left to the kernel's out-of-memory killer.
double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // When sysconf cannot report the memory size this returns 0, and the memory refusal below is
    // then skipped.
    if (pages <= 0 || page <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(page);
}

py::array_t<cd> near_interface_six_columns(double k_p, cd k_m, const InArray<double>& rho,
                                           const InArray<std::int64_t>& offsets,
                                           const InArray<double>& z, const InArray<double>& zp,
                                           double lam_mult, int p, double detour, int n_threads,
                                           const InArray<double>& gx, const InArray<double>& gw) {
    require(rho.ndim() == 1 && offsets.ndim() == 1 && z.ndim() == 1 && zp.ndim() == 1,
            "rho, offsets, z and zp must be 1-D");
    const std::int64_t n_col = rho.shape(0), n = z.shape(0);
    require(offsets.shape(0) == n_col + 1, "offsets must have len(rho) + 1 entries");
    require(zp.shape(0) == n, "z and zp must have the same length");
    const std::int64_t* off = offsets.data();
    // Together with the non-decreasing check, this keeps every column range inside 0 .. n; for
    // example, offsets [0, 2, 2, 5] with n = 5 gives column 1 no members.
    require(off[0] == 0 && off[n_col] == n, "offsets must span 0 .. len(z)");
    for (std::int64_t c = 0; c < n_col; ++c) require(off[c + 1] >= off[c], "offsets must be non-decreasing");
    const int ng = gauss_rule_size(gx, gw);
    require(p >= 0 && p <= 20, "column p out of range");
    const double *rv = rho.data(), *zv = z.data(), *pv = zp.data();
    for (std::int64_t c = 0; c < n_col; ++c)
        for (std::int64_t i = off[c]; i < off[c + 1]; ++i) check_point(rv[c], zv[i], pv[i]);
    check_wavenumbers(k_p, k_m, lam_mult);
    for (std::int64_t c = 0; c < n_col; ++c) {
        // An empty column has no z - zp to take a minimum over, so its rho is not required to be
        // finite and its tail is not checked.
        if (off[c + 1] == off[c]) continue;
        require(std::isfinite(rv[c]), "rho must be finite");
        // A column shares one path, built from its smallest z - zp, so this checks the lam_top
        // that the column will use.
        check_tail_sheet(k_p, k_m, lam_mult, bv899::s_min_of(zv, pv, off[c], off[c + 1]));
    }

    const bv899::ColumnProblem P{k_p, k_m, rv, off, n_col, zv, pv, lam_mult, p, detour,
                                 gx.data(), gw.data(), ng};
    const int nt = bv899::column_team_size(n_threads);
    const bv899::ColumnPartition part = bv899::partition_columns(P, n, nt);
    // The estimate depends on the partition and on the team size, so it is made after both are
    // fixed.
    const double need = bv899::column_peak_bytes(P, part, nt);
    const double have = physical_memory_bytes();
    if (have > 0.0 && need > 0.5 * have) {
        // The figure is rounded up to whole GB, so a need of 33.2e9 bytes reads "34 GB".
        const std::string msg = "column rules need about " + num(std::ceil(need / 1e9)) +
                                " GB at once for p = " + std::to_string(p) +
                                ", more than can be allocated: lower p";
        // Setting the Python error and throwing error_already_set raises MemoryError itself
        // instead of the ValueError that require would give.
        PyErr_SetString(PyExc_MemoryError, msg.c_str());
        throw py::error_already_set();
    }

    py::array_t<cd> result({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
    cd* out = result.mutable_data();
    RegionErrors errors;
    {
        py::gil_scoped_release release;
        bv899::column_stages(P, part, nt, out, errors);
    }
    // Errors raised inside the parallel region are held in errors until the GIL is taken back, and
    // only then raised to Python.
    errors.rethrow();
    return result;
}

}  // namespace

PYBIND11_MODULE(_sixfold_kernels, m, py::multiple_interpreters::not_supported()) {
    m.doc() = MODULE_DOC;
    // Attributes that let Python code see that both kernels are present in this build.
    m.attr("near_interface_680") = true;
    m.attr("near_interface_columns_899") = true;
    accel_def(m, "near_interface_six_batch", &near_interface_six_batch, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"), BATCH_DOC);
    accel_def(m, "near_interface_six_columns", &near_interface_six_columns, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
          py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"),
          py::arg("gx"), py::arg("gw"), COLUMNS_DOC);
}
