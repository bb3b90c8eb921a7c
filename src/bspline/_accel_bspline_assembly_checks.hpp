// Argument checks shared by the B-spline assembly binders (dense, swept and
// windowed). All run with the interpreter lock held, before any work.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "_accel_arrays.hpp"

namespace bspline_assembly {

namespace py = pybind11;

using cplx = std::complex<double>;
// a freshly allocated Z (row-major)
using ZResult = py::array_t<cplx>;

[[noreturn]] inline void fail(const std::string& text) { throw std::runtime_error(text); }

// support_seg (n_basis, D+1) and polys (n_basis, D+1, D+1); ranks checked by the caller.
template <int D>
void check_basis_shapes(const InI64& support_seg, const InF64& polys) {
    constexpr py::ssize_t NM = D + 1;
    const py::ssize_t nb = support_seg.shape(0);
    if (support_seg.shape(1) != NM) fail("support_seg.shape(1) must equal D+1");
    if (polys.shape(0) != nb || polys.shape(1) != NM || polys.shape(2) != NM)
        fail("polys.shape must be (n_basis, D+1, D+1)");
}

// Every support entry indexes J's row and column segment axes; an entry
// outside them would read outside J and the pair tables.
inline void check_support_range(const char* entry, const InI64& support_seg, py::ssize_t n_i,
                                py::ssize_t n_j) {
    const std::int64_t limit = static_cast<std::int64_t>(n_i < n_j ? n_i : n_j);
    const std::int64_t* s = support_seg.data();
    for (py::ssize_t k = 0, n = support_seg.size(); k < n; ++k) {
        if (s[k] < 0 || s[k] >= limit)
            throw py::index_error(std::string(entry) +
                                  ": support_seg entries must be segment indices in [0, N) of "
                                  "J's segment axes");
    }
}

// A per-segment-pair table must match J's segment extents (N_i, N_j).
template <class Array>
void check_pair_table(const char* entry, const char* name, const Array& table, py::ssize_t n_i,
                      py::ssize_t n_j) {
    if (table.shape(0) != n_i || table.shape(1) != n_j)
        fail(std::string(entry) + ": " + name +
             ".shape must equal J's segment extents (N_i, N_j)");
}

// Selector of basis rows or columns: entries in [0, n_basis), none repeated
// (two work items on one Z cell would race and lose an update).
inline void check_selector(const char* entry, const char* name, const InI64& idx,
                           std::int64_t n_basis) {
    const std::int64_t* v = idx.data();
    const py::ssize_t n = idx.size();
    for (py::ssize_t k = 0; k < n; ++k) {
        if (v[k] < 0 || v[k] >= n_basis)
            throw py::index_error(std::string(entry) + ": " + name +
                                  " entries must lie in [0, n_basis)");
    }
    std::vector<unsigned char> seen(static_cast<std::size_t>(n > 0 ? n_basis : 0), 0);
    for (py::ssize_t k = 0; k < n; ++k) {
        unsigned char& s = seen[static_cast<std::size_t>(v[k])];
        if (s) throw py::value_error(std::string(entry) + ": " + name + " must not repeat a basis");
        s = 1;
    }
}

// c = 1/(j omega eps) for a complex permittivity, by IEEE complex division.
inline cplx charge_factor(cplx jomega_eps) { return cplx(1.0, 0.0) / jomega_eps; }

}  // namespace bspline_assembly
