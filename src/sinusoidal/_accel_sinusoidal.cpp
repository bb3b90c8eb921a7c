// Binding table of the sinusoidal unit: the capability flag, then the four
// field tensors and the two Galerkin far fills, in their final order.
#include "_accel_sinusoidal.hpp"

#include "_accel_common.hpp"

namespace py = pybind11;

void register_sinusoidal(py::module_& m) {
    // the _ek tensors order the two radii per pair, with no build-wide switch
    m.attr("ek_ira_per_pair") = py::bool_(true);
    bind_sinusoidal_field_tensors(m);
    bind_sinusoidal_far_fills(m);
}
