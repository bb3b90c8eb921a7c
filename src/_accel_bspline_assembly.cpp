/*
 * Dense-assembly binder, the fifth call in register_bspline; its body leaves the module unchanged.
 */
#include "_accel_bspline.hpp"

void bind_dense_assembly(pybind11::module_&) {}
