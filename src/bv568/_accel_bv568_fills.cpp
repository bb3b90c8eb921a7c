// Six-integral batch fills (below/below and transmitted) and the pointwise
// transmitted integrand.
#include <complex>
#include <cstdint>
#include <stdexcept>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "_accel_binding.hpp"
#include "_accel_bv568.hpp"
#include "_bv568_six_kernels.hpp"

namespace py = pybind11;
using bv_contour::cd;

namespace {

// Each docstring is passed to accel_def by one of the bind_* functions at the end of this file.
const char* const DOC_BELOW = R"doc(The six below/below lambda-integrals at each (rho[i], h[i]).

The compiled twin of _sommerfeld_below._six_integrals_below on the shared
contour engine, OpenMP across nodes with the GIL released. k_p is the
free-space wavenumber (real) and k_m the in-medium one (complex, Im <= 0),
both derived by the caller so that the branch choice stays in k_medium.
h is the sum of the two depths and also the tail's decay length. selfconv
additionally runs "the coarse machine" (rtol_coarse, depth_coarse,
detour_coarse, gxc, gwc) and reports the componentwise relative spread.
Returns (values (n, 6), tail_panels, head_panels, converged, accelerated,
selfconv), selfconv being -1.0 where the coarse machine was not run; a node
whose values are not all finite is never converged and its spread is NaN.
Any int depth or depth_coarse is safe: the bisection stops where an interval
can no longer be split in doubles, though a huge depth with a tolerance that
never accepts still runs exponentially long.
)doc";

const char* const DOC_TRANS_INTEGRAND = R"doc(The six transmitted lambda-integrands pointwise at complex lam.

The compiled twin of _sommerfeld_transmitted._integrand_six_transmitted,
stacked (n, 6) in that function's order. Not on any product path: it exists
so that single columns can be read at lambda values of the caller's choice,
where a comparison of integrated values cannot tell index 1 formed as
"gamma^2 + k^2" rather than "lam^2", or index 4 collapsed onto index 0.
)doc";

const char* const DOC_TRANS = R"doc(The six transmitted lambda-integrals at each (rho[i], z[i], zp[i]).

The compiled twin of _sommerfeld_transmitted._integrand_six_transmitted under
_six_integrals_transmitted's driver, on the shared contour engine, OpenMP
across nodes with the GIL released. k_p and k_m as in
below_six_integrals_batch. swap builds the above->below twin (the
reciprocity gate, not the product path). The tail's decay length is
|zp| + |z|. selfconv as in below_six_integrals_batch; same six-element
result. converged is a contract, not decoration: a truncated transmitted
tail was measured 4.5e+3 relative wrong, so a caller must tally it.
Any int depth or depth_coarse is safe: the bisection stops where an interval
can no longer be split in doubles, though a huge depth with a tolerance that
never accepts still runs exponentially long.
)doc";

// Allocates the six results, then runs node(i, record) for every node in
// one OpenMP region with the GIL released; row i belongs to node i alone.
template <class Node>
py::tuple run_fill(py::ssize_t n, const Node& node) {
    // All six outputs are created with the GIL held, before the parallel region. values is (n, 6)
    // and row-major, so component c of node i lives at val[6 * i + c].
    py::array_t<std::complex<double>> values({n, py::ssize_t(6)});
    py::array_t<std::int32_t> tail_panels(n), head_panels(n);
    py::array_t<bool> converged(n), accelerated(n);
    py::array_t<double> selfconv(n);
    cd* val = values.mutable_data();
    std::int32_t* tail = tail_panels.mutable_data();
    std::int32_t* head = head_panels.mutable_data();
    bool* conv = converged.mutable_data();
    bool* acc = accelerated.mutable_data();
    double* sc = selfconv.mutable_data();
    {
        py::gil_scoped_release release;
#pragma omp parallel for schedule(dynamic, 1)
        // Nodes are handed out one at a time. The adaptive contour can spend very different
        // numbers of panels per node, so a fixed split could leave threads idle.
        for (py::ssize_t i = 0; i < n; ++i) {
            // r is declared inside the loop body, so each thread has its own copy. node fills it
            // before its fields are copied out.
            bv568_six::NodeResult r;
            node(i, r);
            // Iteration i writes only row i of values and element i of the other arrays. No two
            // threads ever write the same slot, so no locking is needed.
            for (int c = 0; c < 6; ++c) val[6 * i + c] = r.val[c];
            tail[i] = r.tail_panels;
            head[i] = r.head_panels;
            conv[i] = r.converged;
            acc[i] = r.accel;
            sc[i] = r.selfconv;
        }
    }
    // The order is tail_panels then head_panels, the reverse of the contour test entries.
    return py::make_tuple(values, tail_panels, head_panels, converged, accelerated, selfconv);
}

// Before any node runs, the input lengths and both Gauss rules are checked on the calling thread,
// with the GIL held. Any failure raises before allocation.
py::tuple below_six_integrals_batch(double k_p, cd k_m, const InArray<double>& rho,
                                    const InArray<double>& h, double rtol_fine,
                                    std::int32_t depth, double detour, const InArray<double>& gx,
                                    const InArray<double>& gw, bool selfconv, double rtol_coarse,
                                    std::int32_t depth_coarse, double detour_coarse,
                                    const InArray<double>& gxc, const InArray<double>& gwc,
                                    std::int32_t max_panels) {
    const auto rho_v = rho.unchecked<1>();
    const auto h_v = h.unchecked<1>();
    // unchecked<1> already rejects inputs that are not 1-D; this adds the equal-length rule. For
    // example, rho of length 5 with h of length 4 raises invalid_argument.
    if (h_v.shape(0) != rho_v.shape(0))
        throw std::invalid_argument("rho and h must have the same length");
    const double *gxp, *gwp, *gxcp, *gwcp;
    int ng, ngc;
    bv568::gauss_view(gx, gw, gxp, gwp, ng);
    // The coarse rule is checked even when selfconv is false. gxc and gwc must therefore pass
    // gauss_view on every call, not only when the coarse run is requested.
    bv568::gauss_view(gxc, gwc, gxcp, gwcp, ngc);
    const double* rp = rho.data();
    const double* hp = h.data();
    // The lambda captures locals by reference. That is valid because run_fill calls it only before
    // returning, while those locals and the borrowed arrays are alive. Each node reads the shared
    // inputs and writes only its own result.
    return run_fill(rho_v.shape(0), [&](py::ssize_t i, bv568_below::SixResult& r) {
        bv568_below::six_below_one(rp[i], hp[i], k_p, k_m, rtol_fine, depth, detour, gxp, gwp, ng,
                                   selfconv, rtol_coarse, depth_coarse, detour_coarse, gxcp, gwcp,
                                   ngc, max_panels, r);
    });
}

// Same structure as the below fill, except that each node carries a (z, zp) pair and the swap flag
// applies to every node.
py::tuple transmitted_six_integrals_batch(double k_p, cd k_m, const InArray<double>& rho,
                                          const InArray<double>& z, const InArray<double>& zp,
                                          bool swap, double rtol_fine, std::int32_t depth,
                                          double detour, const InArray<double>& gx,
                                          const InArray<double>& gw, bool selfconv,
                                          double rtol_coarse, std::int32_t depth_coarse,
                                          double detour_coarse, const InArray<double>& gxc,
                                          const InArray<double>& gwc, std::int32_t max_panels) {
    const auto rho_v = rho.unchecked<1>();
    const auto z_v = z.unchecked<1>();
    const auto zp_v = zp.unchecked<1>();
    // z and zp are each compared against rho's length, so any one mismatch raises.
    if (z_v.shape(0) != rho_v.shape(0) || zp_v.shape(0) != rho_v.shape(0))
        throw std::invalid_argument("rho, z and zp must have the same length");
    const double *gxp, *gwp, *gxcp, *gwcp;
    int ng, ngc;
    bv568::gauss_view(gx, gw, gxp, gwp, ng);
    // As in the below fill, the coarse rule must pass even when selfconv is false.
    bv568::gauss_view(gxc, gwc, gxcp, gwcp, ngc);
    const double* rp = rho.data();
    const double* zq = z.data();
    const double* zpq = zp.data();
    // swap is captured once and applies to every node in the batch.
    return run_fill(rho_v.shape(0), [&](py::ssize_t i, bv568_trans::SixResultT& r) {
        bv568_trans::six_transmitted_one(rp[i], zq[i], zpq[i], k_p, k_m, swap, rtol_fine, depth,
                                         detour, gxp, gwp, ng, selfconv, rtol_coarse,
                                         depth_coarse, detour_coarse, gxcp, gwcp, ngc, max_panels,
                                         r);
    });
}

// A serial pointwise evaluation with no contour or OpenMP. The output has one row of six integrand
// values per entry of lam.
py::array_t<std::complex<double>> transmitted_integrand_six(const InArray<std::complex<double>>& lam,
                                                            double rho, double z, double zp,
                                                            double k_p, cd k_m, bool swap) {
    // An empty lam gives an empty (0, 6) array.
    if (lam.ndim() != 1) throw std::runtime_error("lam must be 1-D");
    const py::ssize_t n = lam.shape(0);
    py::array_t<std::complex<double>> out({n, py::ssize_t(6)});
    const cd* lp = lam.data();
    cd* op = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The integrand object is built once and reused for every lam. Each call writes six
        // consecutive values starting at op + 6 * i.
        const bv568_trans::SixTransmitted f{rho, z, zp, k_p, k_m, swap};
        for (py::ssize_t i = 0; i < n; ++i) f(lp[i], op + 6 * i);
    }
    return out;
}

}  // namespace

void bind_below_six_fill(py::module_& m) {
    accel_def(m, "below_six_integrals_batch", &below_six_integrals_batch, DOC_BELOW, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("h"), py::arg("rtol_fine"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("selfconv"),
          py::arg("rtol_coarse"), py::arg("depth_coarse"), py::arg("detour_coarse"),
          py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"));
}

void bind_transmitted_integrand_six(py::module_& m) {
    // Only this entry defaults swap to false. transmitted_six_integrals_batch requires swap to be
    // passed explicitly.
    accel_def(m, "transmitted_integrand_six", &transmitted_integrand_six, DOC_TRANS_INTEGRAND,
          py::arg("lam"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"),
          py::arg("k_m"), py::arg("swap") = false);
}

void bind_transmitted_six_fill(py::module_& m) {
    accel_def(m, "transmitted_six_integrals_batch", &transmitted_six_integrals_batch, DOC_TRANS,
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("swap"), py::arg("rtol_fine"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("selfconv"), py::arg("rtol_coarse"),
          py::arg("depth_coarse"), py::arg("detour_coarse"), py::arg("gxc"), py::arg("gwc"),
          py::arg("max_panels"));
}
