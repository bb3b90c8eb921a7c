#include "_accel_common.hpp"

#include <pybind11/pybind11.h>

#include "_accel_bv568_iface.hpp"

namespace py = pybind11;

void register_bv568(py::module_& m) {
    m.attr("plan_extents_914") = py::bool_(true);

    bind_pair_extents_below(m);
}
