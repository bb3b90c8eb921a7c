/*
 * Two same-edge binders, called first and third by register_bspline; both bodies leave the module
 * unchanged.
 */
#include "_accel_bspline.hpp"

void bind_same_edge_remainder(pybind11::module_&) {}

void bind_same_edge_static(pybind11::module_&) {}
