// Binding hooks of the Sommerfeld unit. register_somm calls them in this
// order, which is the order of the unit's functions in the module namespace.
#pragma once

#include <pybind11/pybind11.h>

void bind_somm_six_integrals(pybind11::module_& m);  // six integrals per (rho, h) node
void bind_remainder_proj(pybind11::module_& m);      // remainder grid on point pairs
void bind_remainder_bspline_q(pybind11::module_& m);  // fused B-spline remainder block
