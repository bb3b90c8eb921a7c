// The razor moment fill allocates each thread's tile scratch inside its
// OpenMP region. Make exactly that allocation fail and check that the failure
// is captured and rethrown as std::bad_alloc after the region instead of
// terminating the process. Built and run by tests/test_razor_moments.py.
#include <complex>
#include <cstdio>
#include <vector>

#include "_razor_moments_kernels.hpp"
#include "failing_new.hpp"

int main() {
    const std::size_t n_obs = 37, n_seg = 5, nq = 3;
    std::vector<double> obs(3 * n_obs, 0.5), p0(3 * n_seg, 0.0), t(3 * n_seg, 0.0),
        h(n_seg, 0.1), a(n_seg, 1e-3), x{-0.7, 0.0, 0.7}, w{0.55, 0.9, 0.55};
    for (std::size_t s = 0; s < n_seg; ++s) t[3 * s + 2] = 1.0, p0[3 * s] = 0.1 * s;
    const RazorSegments S{p0.data(), t.data(), h.data(), a.data(), nullptr, nullptr, n_seg};
    const RazorRule rule{x.data(), w.data(), nq};
    std::vector<std::complex<double>> M0(n_obs * n_seg), M1(n_obs * n_seg);

    {  // a clean run first
        CancelWatch cancel(0);
        RegionErrors ok;
        razor_seg_moments_impl<false>(obs.data(), n_obs, S, rule, 2.0, 0.0, nullptr, M0.data(),
                                      M1.data(), cancel, ok);
        if (ok.failed()) return std::puts("unexpected failure"), 2;
    }
    fail_size = RazorTile::scratch_size(nq) * sizeof(double);
    CancelWatch cancel(0);
    RegionErrors errors;
    razor_seg_moments_impl<true>(obs.data(), n_obs, S, rule, 2.0, -0.5, nullptr, M0.data(),
                                 M1.data(), cancel, errors);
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
