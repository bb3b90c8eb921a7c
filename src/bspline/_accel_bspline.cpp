// Binding table of the B-spline unit: the two limits, then the moment
// integrals, then the impedance assembly entries, in their final order.
#include "_accel_bspline.hpp"
#include "_accel_common.hpp"

namespace py = pybind11;

void register_bspline(py::module_& m) {
    m.attr("BSPLINE_MAX_N_QP") = py::int_(static_cast<unsigned long long>(BSPLINE_MAX_N_QP));
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") =
        py::int_(static_cast<unsigned long long>(BSPLINE_SAME_EDGE_MAX_N_QP));

    bind_same_edge_remainder(m);
    bind_offedge_moments(m);
    bind_same_edge_static(m);
    bind_windowed_assembly(m);
    bind_dense_assembly(m);
    bind_offedge_blocks(m);
    bind_enrichment(m);
}
