/*
 * Off-edge block binder, called sixth by register_bspline after dense assembly; adds nothing to
 * the module.
 */
#include "_accel_bspline.hpp"

void bind_offedge_blocks(pybind11::module_&) {}
