// Binding table of the lossy-interface unit. Final order: the five capability
// flags, pair_extents_below, assemble_field_galerkin, the three contour-engine
// entries, then the six-integral fills and the grid projections. A flag is
// set here only once the rows it announces are bound.
#include <pybind11/pybind11.h>

#include "_accel_bv568.hpp"
#include "_accel_bv568_iface.hpp"

namespace py = pybind11;

void register_bv568(py::module_& m) {
    m.attr("contour_engine_568") = py::bool_(true);
    m.attr("below_fills_568") = py::bool_(true);
    m.attr("transmitted_fills_568") = py::bool_(true);
    m.attr("plan_extents_914") = py::bool_(true);
    m.attr("field_galerkin_914") = py::bool_(true);

    bind_pair_extents_below(m);
    bind_assemble_field_galerkin(m);
    bind_contour_engine_entries(m);
    bind_below_six_fill(m);
    bind_remainder_field_proj_batch_below(m);
    bind_transmitted_integrand_six(m);
    bind_transmitted_six_fill(m);
    bind_transmitted_field_proj_batch(m);
}
