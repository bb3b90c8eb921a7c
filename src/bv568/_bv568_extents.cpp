// pair_extents_below: the (r1_max, th_min) plan of a below/below grid.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bv568_iface.hpp"
#include "_bv568_extents_kernels.hpp"

namespace py = pybind11;

namespace {

const char* const DOC_PAIR_EXTENTS_BELOW = R"doc((r1_max, th_min) over every below/below node pair, the compiled twin of bspline._pair_extents_below.

x, y and d_b are the horizontal coordinates and the depth below the interface
of n points (float64, 1-D, n >= 1). Over every pair (i, j), a point with
itself included, r1_max is the largest image distance
sqrt(rho^2 + (d_b[i] + d_b[j])^2) and th_min the smallest elevation angle
atan(hh / rho) of the image ray. It walks the upper triangle only, since the
pair matrix is exactly symmetric. It minimises hh^2/rho^2 rather than hh/rho:
on the non-negative quadrant the argmin is the same, and only one sqrt and one
atan are left for the whole cloud. A pair with rho == hh == 0 yields 0/0 and
is dropped from the minimum, which is what the numpy reference's Python-level
min does with the same NaN; a pair with a NaN coordinate takes part in neither
extent. Returns the tuple (r1_max, th_min) of floats.
)doc";

// Validates three equally long, non-empty 1-D arrays, then runs the triangle scan without the
// interpreter lock.
py::tuple pair_extents_below(const InArray<double>& x, const InArray<double>& y,
                             const InArray<double>& d_b) {
    // Each unchecked<1>() throws unless its array is 1-D; only that check is wanted from these
    // calls.
    x.unchecked<1>();
    y.unchecked<1>();
    d_b.unchecked<1>();
    const py::ssize_t n = x.shape(0);
    if (y.shape(0) != n || d_b.shape(0) != n)
        throw py::value_error("x, y and d_b must have the same length");
    // With n = 0 the scan would still return sqrt(0) = 0 and atan(sqrt(inf)) = pi/2, extents of no
    // pair at all, so an empty cloud is refused.
    if (n < 1) throw py::value_error("pair_extents_below needs at least one node");
    bv568::PairExtents e;
    {
        // The kernel reads only the raw buffers, so the lock is dropped for the whole scan.
        py::gil_scoped_release release;
        e = bv568::pair_extents_below(x.data(), y.data(), d_b.data(),
                                      static_cast<std::int64_t>(n));
    }
    // A single point at depth 1 pairs only with itself: rho = 0 and hh = 2, so hh^2/rho^2 = inf,
    // giving r1_max = 2 and th_min = pi/2.
    return py::make_tuple(e.r1_max, e.th_min);
}

}  // namespace

void bind_pair_extents_below(py::module_& m) {
    accel_def(m, "pair_extents_below", &pair_extents_below, py::arg("x"), py::arg("y"), py::arg("d_b"),
          DOC_PAIR_EXTENTS_BELOW);
}
