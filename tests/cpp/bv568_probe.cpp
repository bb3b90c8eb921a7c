// C entry point to the below/below six integrand, which the module only
// integrates: built into a shared library by tests/cpp_probe.py and called
// through ctypes. Complex values travel as (re, im) pairs of doubles.
#include <complex>
#include <cstdint>

#include "_bv568_six_kernels.hpp"

using cd = std::complex<double>;

extern "C" {

// c: rho, h, Re k_p, Im k_p, Re k_m, Im k_m; out: n rows of six values
void probe_six_below(const double* c, const double* lam, std::int64_t n, double* out) {
    const bv568_below::SixBelow f{c[0], c[1], cd(c[2], c[3]), cd(c[4], c[5])};
    for (std::int64_t i = 0; i < n; ++i) {
        cd v[6];
        f(cd(lam[2 * i], lam[2 * i + 1]), v);
        for (int j = 0; j < 6; ++j) {
            out[12 * i + 2 * j] = v[j].real();
            out[12 * i + 2 * j + 1] = v[j].imag();
        }
    }
}
}
