// Singular-enrichment blocks: argument checks, result allocation, the serial
// enrichment tables and Z_ee, then the parallel Z_pe/Z_ep stage.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bspline.hpp"
#include "_accel_common.hpp"
#include "_bspline_enrich_kernels.hpp"

namespace py = pybind11;

namespace {

using C128Array = py::array_t<std::complex<double>, py::array::c_style>;

// Raises IndexError in Python. The message names the offending entry, its value and the bound
// n_seg. Both spec_seg and supp_seg_poly use it, so each refusal says which array the bad index
// came from.
[[noreturn]] void refuse_index(const std::string& where, std::int64_t s, py::ssize_t n_seg) {
    throw py::index_error("assemble_Z_enrich: " + where + " = " + std::to_string(s) +
                          " is outside [0, " + std::to_string(n_seg) +
                          "), the rows common to seg_l, seg_r, h_per_seg and tangents");
}

// All shape and index checks run with the interpreter lock held. The function then allocates the
// three complex blocks and releases the lock. Without the lock it turns origins into flags, builds
// the enrichment tables, fills Z_ee, and then fills Z_pe and Z_ep in the mixed stage. Both later
// stages read the tables, so the tables must be built first.
py::tuple assemble_Z_enrich(const InI64& spec_seg, const InI64& spec_origin, const InF64& seg_l,
                            const InF64& seg_r, const InF64& h_per_seg, const InF64& tangents,
                            const InI64& supp_seg_poly, const InF64& polys_poly, double a_squared,
                            double k, double omega, double eps, double mu, const InF64& gl_t01,
                            const InF64& gl_w01, const InF64& proj_coeffs) {
    // Each unchecked<N>() raises when the array's rank is not N, so these views also act as the
    // rank checks for every input.
    auto vspec = spec_seg.unchecked<1>();
    auto vorigin = spec_origin.unchecked<1>();
    auto vsl = seg_l.unchecked<2>();
    auto vsr = seg_r.unchecked<2>();
    auto vh = h_per_seg.unchecked<1>();
    // the width of tangents is read before its rank is checked
    if (tangents.shape(1) != 3) throw std::runtime_error("tangents.shape must be (n_segs, 3)");
    auto vtan = tangents.unchecked<2>();
    auto vsupp = supp_seg_poly.unchecked<2>();
    auto vpolys = polys_poly.unchecked<3>();
    auto vt = gl_t01.unchecked<1>();
    auto vw = gl_w01.unchecked<1>();
    auto vproj = proj_coeffs.unchecked<1>();

    // n_enrich, n_poly and n_wings fix the result shapes. n_qp is the length of the one rule used
    // on both segments of every pair.
    const py::ssize_t n_enrich = vspec.shape(0);
    const py::ssize_t n_poly = vsupp.shape(0);
    const py::ssize_t n_wings = vsupp.shape(1);
    const py::ssize_t n_qp = vt.shape(0);
    if (vorigin.shape(0) != n_enrich)
        throw std::runtime_error("spec_origin must match spec_seg length");
    if (vpolys.shape(0) != n_poly || vpolys.shape(1) != n_wings)
        throw std::runtime_error("polys_poly first two dims must match supp_seg_poly");
    const py::ssize_t d_plus_1 = vpolys.shape(2);
    if (vw.shape(0) != n_qp) throw std::runtime_error("gl_t01 and gl_w01 must have matching length");
    if (vsl.shape(1) != 3 || vsr.shape(1) != 3)
        throw std::runtime_error("seg_l/seg_r must have shape (N_seg, 3)");
    if (vproj.shape(0) != d_plus_1)
        throw std::runtime_error("proj_coeffs length must equal d+1 (degree + 1)");

    // Every segment index read below must address a row of all four tables.
    const py::ssize_t n_seg =
        std::min({vsl.shape(0), vsr.shape(0), vh.shape(0), vtan.shape(0)});
    // Worked case: seg_l with 10 rows and tangents with 8 rows give n_seg = 8, so a spec_seg value
    // of 8 is refused even though seg_l has that row.
    for (py::ssize_t e = 0; e < n_enrich; ++e)
        if (vspec(e) < 0 || vspec(e) >= n_seg)
            refuse_index("spec_seg[" + std::to_string(e) + "]", vspec(e), n_seg);
    // pieces are read only when there is an enrichment to couple them with
    for (py::ssize_t m = 0; n_enrich > 0 && m < n_poly; ++m)
        for (py::ssize_t w = 0; w < n_wings; ++w) {
            // Zero pieces are skipped before their segment is checked. A piece whose d+1
            // coefficients are all zero may therefore carry any index in supp_seg_poly.
            if (enrich_piece_is_zero(vpolys.data(m, w, 0), static_cast<std::size_t>(d_plus_1)))
                continue;  // never read
            const std::int64_t s = vsupp(m, w);
            if (s < 0 || s >= n_seg)
                refuse_index("supp_seg_poly[" + std::to_string(m) + ", " + std::to_string(w) + "]",
                             s, n_seg);
        }

    // With n_enrich = 0 each block has a zero extent, so the early return below hands back empty
    // arrays that need no filling.
    C128Array Z_pe({n_poly, n_enrich});
    C128Array Z_ep({n_enrich, n_poly});
    C128Array Z_ee({n_enrich, n_enrich});
    if (n_enrich == 0) return py::make_tuple(Z_pe, Z_ep, Z_ee);

    // Raw pointers are taken while the lock is still held, because the numpy objects may not be
    // touched after it is released.
    std::complex<double>* zpe = Z_pe.mutable_data();
    std::complex<double>* zep = Z_ep.mutable_data();
    std::complex<double>* zee = Z_ee.mutable_data();
    const std::int64_t* spec = spec_seg.data();
    const std::int64_t* origin64 = spec_origin.data();

    // omega_mu and inv_omega_eps, the last two fields, start at zero. They are set right after the
    // lock is released and before any kernel reads g.
    EnrichGeometry g{seg_l.data(), seg_r.data(), h_per_seg.data(), tangents.data(),
                     gl_t01.data(), gl_w01.data(), static_cast<std::size_t>(n_qp),
                     a_squared, k, 0.0, 0.0};
    const EnrichPolyBasis basis{supp_seg_poly.data(), polys_poly.data(),
                                static_cast<std::size_t>(n_poly), static_cast<std::size_t>(n_wings),
                                static_cast<std::size_t>(d_plus_1)};
    {
        py::gil_scoped_release release;
        g.omega_mu = omega * mu;
        g.inv_omega_eps = 1.0 / (omega * eps);
        const std::size_t ne = static_cast<std::size_t>(n_enrich);
        // the origin is an int32 flag: 0 = singular at seg_l, else at seg_r;
        // tested on all 64 bits, as 2**32 would narrow to 0
        std::vector<std::int32_t> origin(ne);
        for (std::size_t e = 0; e < ne; ++e) origin[e] = origin64[e] != 0 ? 1 : 0;
        // tables is built once from the segment indices, origin flags and proj_coeffs. Both
        // enrich_zee and enrich_mixed_region read it, which is why it comes first.
        EnrichTables tables;
        enrich_build_tables(g, spec, origin.data(), ne, proj_coeffs.data(),
                            static_cast<std::size_t>(d_plus_1), tables);
        enrich_zee(g, tables, ne, zee);
        // The parallel stage reports its failures through errors rather than throwing out of its
        // region. rethrow raises them only after the stage has returned.
        RegionErrors errors;
        enrich_mixed_region(g, tables, ne, basis, zpe, zep, errors);
        errors.rethrow();
    }
    // The tuple order Z_pe, Z_ep, Z_ee matches the docstring and the early empty return above.
    return py::make_tuple(Z_pe, Z_ep, Z_ee);
}

constexpr const char* DOC_ENRICH = R"doc(Assemble (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at K≥3 junctions.

Each enrichment function is Phi_sing_stable(t) = t*log(t) - sum_p proj_coeffs[p]*t^p
with t = u/h measured from the segment's left end (spec_origin 0) or
t = 1 - u/h (any other origin), so that it is L2-orthogonal to the local
polynomial space on its segment; proj_coeffs has length degree + 1 and must
match the third extent of polys_poly. spec_seg gives each enrichment's
segment; supp_seg_poly (n_poly, n_wings) and polys_poly (n_poly, n_wings, d+1)
describe the polynomial bases (a piece whose coefficients are all zero is
skipped). The kernel is integrated with the rule (gl_t01, gl_w01) on [0, 1] on
both segments. Z_ep is computed independently, not as a transpose of Z_pe;
Z_ee is exactly symmetric. The tangent dot is formed per pair from the
(n_segs, 3) tangent table. One frequency. Returns a tuple of three complex128
arrays: Z_pe (n_poly, n_enrich), Z_ep (n_enrich, n_poly), Z_ee (n_enrich, n_enrich).)doc";

}  // namespace

// Registers assemble_Z_enrich under that Python name, with keyword names in the same order as the
// C++ parameters and DOC_ENRICH as its docstring.
void bind_enrichment(py::module_& m) {
    accel_def(m, "assemble_Z_enrich", &assemble_Z_enrich, py::arg("spec_seg"), py::arg("spec_origin"),
          py::arg("seg_l"), py::arg("seg_r"), py::arg("h_per_seg"), py::arg("tangents"),
          py::arg("supp_seg_poly"), py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"),
          py::arg("proj_coeffs"), DOC_ENRICH);
}
