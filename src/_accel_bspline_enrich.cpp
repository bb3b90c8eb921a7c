/*
 * Enrichment binder, the last call in register_bspline; its body adds nothing to the module.
 */
#include "_accel_bspline.hpp"

void bind_enrichment(pybind11::module_&) {}
