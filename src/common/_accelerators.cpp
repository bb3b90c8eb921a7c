// Module entry of _accelerators: pybind11's multi-phase module macro supplies
// the interpreter version test, the cached create slot and the exec step; the
// body creates the abort exception and calls each unit's registration hook.
#include "_accel_common.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_accelerators, m, py::multiple_interpreters::not_supported()) {
    // Created first so that it leads the module namespace.
    py::register_exception<AbortedError>(m, "AcceleratorAborted", PyExc_Exception);

    register_bspline(m);
    register_sinusoidal(m);
    register_somm(m);
    register_bv568(m);
    register_razor(m);
}
