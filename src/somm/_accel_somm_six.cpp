// somm_six_integrals_batch: the six Sommerfeld integrals at many (rho, h) nodes.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_accel_somm.hpp"
#include "_somm_six_kernels.hpp"

namespace py = pybind11;

namespace {

using cd = std::complex<double>;

// Documentation string passed to accel_def for the Python function.
const char* const DOC_SIX =
    "Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across nodes. "
    "form: 0 auto, 1 Bessel, 2 Hankel. "
    "Returns (n, 6) complex in _six_integrals order.";

// Checks the node arrays and form, allocates the (n, 6) result, and evaluates every node with the
// interpreter lock held.
py::array_t<cd> somm_six_integrals_batch(cd eps_t, double k2, const InArray<double>& rho,
                                         const InArray<double>& h, double rtol, int form,
                                         CancelAddress cancel_flag) {
    const auto rv = rho.unchecked<1>();
    const auto hv = h.unchecked<1>();
    const py::ssize_t n = rv.shape(0);
    // pybind11 reports std::invalid_argument as ValueError.
    if (hv.shape(0) != n) throw std::invalid_argument("rho and h must have the same length");
    // The unsigned cast folds negative values into the same test. For example, form = -1 becomes a
    // huge unsigned value and is refused.
    if (static_cast<unsigned>(form) > 2u)
        throw std::invalid_argument("form must be 0 (auto), 1 (J) or 2 (H)");
    // The nodes are checked before the result is allocated. A node at rho = 0 and h = 0 (so R1 =
    // 0) is refused, as is any negative coordinate.
    for (py::ssize_t i = 0; i < n; ++i) {
        // NaN passes all three tests and yields a non-finite row
        if (rv(i) < 0.0 || hv(i) < 0.0 || (rv(i) == 0.0 && hv(i) == 0.0))
            throw std::invalid_argument("need rho, h >= 0 and R1 > 0 at every node");
    }
    py::array_t<cd> out({n, static_cast<py::ssize_t>(6)});
    // The interpreter lock stays held: callers rely on no other Python thread
    // running during the call.
    CancelWatch watch(cancel_flag);
    // Row i of the output receives the six integrals of node i.
    somm::six_integrals_region(eps_t, k2, rho.data(), h.data(), n, rtol, form,
                               out.mutable_data(), watch);
    // Raises only after the kernel has returned, so a cancelled call never returns a partly filled
    // array.
    watch.throw_if_aborted();
    return out;
}

}  // namespace

void bind_somm_six_integrals(py::module_& m) {
    accel_def(m, "somm_six_integrals_batch", &somm_six_integrals_batch, py::arg("eps_t"), py::arg("k2"),
          py::arg("rho"), py::arg("h"), py::arg("rtol") = 1e-9, py::arg("form") = 0,
          py::arg("cancel_flag") = 0, DOC_SIX);
}
