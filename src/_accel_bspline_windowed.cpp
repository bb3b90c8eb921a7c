/*
 * Windowed-assembly binder, called fourth by register_bspline; its body adds nothing to the
 * module.
 */
#include "_accel_bspline.hpp"

void bind_windowed_assembly(pybind11::module_&) {}
