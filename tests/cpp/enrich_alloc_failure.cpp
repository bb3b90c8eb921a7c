// The per-thread scratch of the enrichment's mixed region is allocated inside
// the OpenMP region. Make exactly that allocation fail and check that the
// failure is captured and rethrown as std::bad_alloc after the region instead
// of terminating the process. Built and run by tests/test_enrichment_blocks.py.
#include <complex>
#include <cstdio>
#include <vector>

#include "_bspline_enrich_kernels.hpp"
#include "failing_new.hpp"

int main() {
    const std::size_t nq = 5, n_enrich = 2, n_poly = 37;
    std::vector<double> seg_l{0, 0, 0, 0, 0, 1}, seg_r{0, 0, 1, 0, 0, 2}, h{1, 1},
        tan{0, 0, 1, 0, 0, 1}, t{0.05, 0.25, 0.5, 0.75, 0.95}, w{0.1, 0.2, 0.4, 0.2, 0.1};
    EnrichGeometry g{seg_l.data(), seg_r.data(), h.data(), tan.data(), t.data(), w.data(),
                     nq, 1e-4, 2.0, 1.0, 1.0};
    std::vector<std::int64_t> spec{0, 1}, supp(n_poly * 2);
    std::vector<std::int32_t> origin{0, 1};
    std::vector<double> polys(n_poly * 2 * 2, 0.5), proj{0.1, -0.2};
    for (std::size_t m = 0; m < n_poly; ++m) supp[2 * m] = 0, supp[2 * m + 1] = 1;
    EnrichTables T;
    enrich_build_tables(g, spec.data(), origin.data(), n_enrich, proj.data(), 2, T);
    const EnrichPolyBasis basis{supp.data(), polys.data(), n_poly, 2, 2};
    std::vector<std::complex<double>> zpe(n_poly * n_enrich), zep(n_enrich * n_poly);

    // a clean run first
    RegionErrors ok;
    enrich_mixed_region(g, T, n_enrich, basis, zpe.data(), zep.data(), ok);
    if (ok.failed()) return std::puts("unexpected failure"), 2;

    fail_size = 8 * nq * sizeof(double);  // the per-thread scratch
    RegionErrors errors;
    enrich_mixed_region(g, T, n_enrich, basis, zpe.data(), zep.data(), errors);
    fail_size = 0;
    try {
        errors.rethrow();
    } catch (const std::bad_alloc&) {
        std::puts("bad_alloc after the region");
        return 0;
    }
    std::puts("no error reported");
    return 1;
}
