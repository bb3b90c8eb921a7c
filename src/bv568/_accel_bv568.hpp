// Lossy-interface unit: the Gauss-rule view shared by its entries and the
// binding hooks that register_bv568 calls in the module's order.
#pragma once

#include <pybind11/pybind11.h>

#include "_accel_arrays.hpp"

namespace bv568 {

// Checks a caller's rule (RuntimeError on the first failure, interpreter
// lock held) and yields its data pointers and node count. The pointers borrow
// the arrays, which the calling entry owns for the rest of the call.
void gauss_view(const InArray<double>& gx, const InArray<double>& gw, const double*& gxp,
                const double*& gwp, int& ng);

}  // namespace bv568

// complex Bessel entry and the two engine test entries
void bind_contour_engine_entries(pybind11::module_& m);

// six-integral fills and the pointwise transmitted integrand
void bind_below_six_fill(pybind11::module_& m);
void bind_transmitted_integrand_six(pybind11::module_& m);
void bind_transmitted_six_fill(pybind11::module_& m);
