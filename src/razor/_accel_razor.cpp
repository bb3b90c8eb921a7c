// Binding table of the razor-blade unit: the two moment fills, then the two
// T1 assemblies, each announced by its capability attribute.
#include "_accel_common.hpp"
#include "_accel_razor.hpp"

#include <pybind11/pybind11.h>

void register_razor(pybind11::module_& m) {
    bind_razor_moments(m);
    bind_razor_t1(m);
}
