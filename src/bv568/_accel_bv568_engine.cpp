// Complex Bessel entry and the contour engine's two test entries.
#include <complex>
#include <cstdint>
#include <stdexcept>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "_accel_binding.hpp"
#include "_accel_bv568.hpp"
#include "_bv568_engine_integrands.hpp"
#include "_contour_engine_inline.hpp"

namespace py = pybind11;
using bv_contour::cd;

namespace {

// These three docstrings are handed to accel_def in bind_contour_engine_entries and become the
// Python-side documentation of the matching entries, so a change to an entry's arguments or return
// tuple has to be reflected in its text.
const char* const DOC_BESSEL = R"doc((J0(x), J1(x)/x) at COMPLEX x.

The compiled twin of _sommerfeld._bessel_j0_j1x, with the same |x| < 1e-6
series switch: the ascending series below |x| = 8, Miller's normalised
downward recurrence up to |x| = 25 and the Hankel P/Q asymptotics above.
Takes a 1-D complex array and returns two arrays of the same length.
)doc";

const char* const DOC_IDENTITY = R"doc(Test instantiation of the shared adaptive-contour engine (NC = 1) on the Sommerfeld-identity integrand.

The integrand is J0(lam rho) e^{-gamma h} lam/gamma with gamma = sqrt(lam^2 - k^2),
whose contour integral is exactly e^{-jkR}/R with R = sqrt(rho^2 + h^2).
use_k_m selects the wavenumber on which the integrand is built (k_m when
true, k_p otherwise), while the head's a and the branch-point marks always
come from the (k_p, k_m) pair as the package's _run_contour computes them.
Returns (value, head_panels, tail_panels, converged, accel).
Any int depth is safe: the bisection stops where an interval can no longer be
split in doubles, though a huge depth with a tolerance that never accepts
still runs exponentially long.
)doc";

const char* const DOC_SYNTH6 = R"doc(Test instantiation of the engine at NC = 6 on a synthetic vector integrand.

Its Python twin lives in the host package, so that the numpy engine and this
one can be run on the same mathematics and compared. Returns (values (6,),
head_panels, tail_panels, converged, accel), the same five things
_sommerfeld_below._run_contour returns.
Any int depth is safe: the bisection stops where an interval can no longer be
split in doubles, though a huge depth with a tolerance that never accepts
still runs exponentially long.
)doc";

// Allocates two complex outputs of x's length and fills them element by element. An empty x gives
// two empty arrays, because the loop runs zero times.
py::tuple bessel_j0_j1x_complex(const InArray<std::complex<double>>& x) {
    // Only the rank is checked here; a wrong rank raises before anything is allocated.
    if (x.ndim() != 1) throw std::runtime_error("x must be 1-D");
    const py::ssize_t n = x.shape(0);
    // Both outputs are created while the GIL is still held, because creating a Python array needs
    // the interpreter.
    py::array_t<std::complex<double>> j0(n);
    py::array_t<std::complex<double>> j1x(n);
    const cd* xp = x.data();
    cd* j0p = j0.mutable_data();
    cd* j1p = j1x.mutable_data();
    {
        // The lock is dropped only around the plain C++ loop. Its destructor takes the lock back
        // before make_tuple touches Python objects again.
        py::gil_scoped_release release;
        // Elements are independent: iteration i reads xp[i] and writes only j0p[i] and j1p[i].
        for (py::ssize_t i = 0; i < n; ++i) bv_contour::bessel_j0_j1x(xp[i], j0p[i], j1p[i]);
    }
    return py::make_tuple(j0, j1x);
}

py::tuple contour_engine_sommerfeld_identity(double rho, double h, double k_p, cd k_m,
                                             bool use_k_m, double rtol, std::int32_t depth,
                                             double detour, const InArray<double>& gx,
                                             const InArray<double>& gw, std::int32_t max_panels) {
    // The pointers start null and ng at zero. gauss_view either fills them or throws, so
    // run_contour never receives a rule that failed the check.
    const double *gxp = nullptr, *gwp = nullptr;
    int ng = 0;
    bv568::gauss_view(gx, gw, gxp, gwp, ng);
    cd value;
    bv_contour::ContourHealth hr{};
    {
        py::gil_scoped_release release;
        // With use_k_m false, k_p is promoted to a complex value with zero imaginary part, so both
        // choices build the same SommIdentity type. The engine below still receives k_p and k_m
        // separately, whichever wavenumber the integrand uses.
        const bv568::SommIdentity f{rho, h, use_k_m ? k_m : cd(k_p, 0.0)};
        // With NC = 1 the engine writes a single complex result through &value. Its health record
        // supplies the four trailing tuple entries.
        hr = bv_contour::run_contour<1>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        max_panels, &value);
    }
    // head_panels comes before tail_panels here. The batch fills return tail_panels first.
    return py::make_tuple(value, hr.head_panels, hr.tail_panels, hr.converged, hr.accel);
}

py::tuple contour_engine_synth6(double rho, double h, double k_p, cd k_m, double rtol,
                                std::int32_t depth, double detour, const InArray<double>& gx,
                                const InArray<double>& gw, std::int32_t max_panels) {
    const double *gxp = nullptr, *gwp = nullptr;
    int ng = 0;
    bv568::gauss_view(gx, gw, gxp, gwp, ng);
    // Six slots, matching the template argument of run_contour<6>, which writes that many complex
    // results through vp.
    py::array_t<std::complex<double>> values(6);
    cd* vp = values.mutable_data();
    bv_contour::ContourHealth hr{};
    {
        py::gil_scoped_release release;
        const bv568::Synth6 f{rho, h, k_p, k_m};
        hr = bv_contour::run_contour<6>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        max_panels, vp);
    }
    return py::make_tuple(values, hr.head_panels, hr.tail_panels, hr.converged, hr.accel);
}

}  // namespace

// Each py::arg list must follow its function's parameter order; reordering a parameter without its
// py::arg would silently bind Python keywords to the wrong values.
void bind_contour_engine_entries(py::module_& m) {
    accel_def(m, "bessel_j0_j1x_complex", &bessel_j0_j1x_complex, DOC_BESSEL, py::arg("x"));
    accel_def(m, "contour_engine_sommerfeld_identity", &contour_engine_sommerfeld_identity, DOC_IDENTITY,
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"),
          py::arg("rtol"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("max_panels"));
    accel_def(m, "contour_engine_synth6", &contour_engine_synth6, DOC_SYNTH6, py::arg("rho"),
          py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("rtol"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("max_panels"));
}
