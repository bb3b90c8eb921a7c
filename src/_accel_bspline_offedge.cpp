/*
 * Off-edge moment binder, called second by register_bspline, between the two same-edge binders;
 * adds nothing.
 */
#include "_accel_bspline.hpp"

void bind_offedge_moments(pybind11::module_&) {}
