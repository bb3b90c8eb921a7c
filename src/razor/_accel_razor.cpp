#include "_accel_common.hpp"

#include <pybind11/pybind11.h>

// This unit registers nothing yet.
void register_razor(pybind11::module_&) {}
