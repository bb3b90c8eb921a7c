#include "_accel_common.hpp"
#include "_accel_somm.hpp"

#include <pybind11/pybind11.h>

// Binding table of the Sommerfeld unit; it sets no module attribute.
void register_somm(pybind11::module_& m) {
    bind_somm_six_integrals(m);
    bind_remainder_proj(m);
    bind_remainder_bspline_q(m);
}
