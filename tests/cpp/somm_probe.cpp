// C entry points to the Sommerfeld unit's inline functions, which Python
// cannot reach through the module: the branch-cut root, the Bessel and Hankel
// factors, the fixed rule and the segment integrators. Built into a shared
// library by tests/cpp_probe.py and called through ctypes. Complex values
// travel as (re, im) pairs of doubles.
#include <complex>
#include <cstdint>

#include "_branch_cut_inline.hpp"
#include "_somm_six_kernels.hpp"
#include "_somm_bessel_inline.hpp"

using cd = std::complex<double>;

namespace {
cd at(const double* p, std::int64_t i) { return {p[2 * i], p[2 * i + 1]}; }
void put(double* p, std::int64_t i, const cd& z) {
    p[2 * i] = z.real();
    p[2 * i + 1] = z.imag();
}
somm::SommCtx ctx(const double* c) {
    // rho, h, Re k1, Im k1, k2, bessel
    return {c[0], c[1], cd(c[2], c[3]), cd(c[4], 0.0), c[5] != 0.0};
}
void put_six(double* out, const somm::Six& s) {
    for (int j = 0; j < 6; ++j) put(out, j, s.v[j]);
}
}  // namespace

extern "C" {

void probe_gamma_cut(const double* lam, const double* k, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) put(out, i, bv_branch::gamma_cut(at(lam, i), at(k, i)));
}

// out: (b0, b1x) per argument
void probe_bessel_j0_j1x(const double* x, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        cd b0, b1x;
        somm::bessel_j0_j1x(at(x, i), b0, b1x);
        put(out, 2 * i, b0);
        put(out, 2 * i + 1, b1x);
    }
}

void probe_hankel2_half(const double* x, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        cd b0, b1x;
        somm::hankel2_half(at(x, i), b0, b1x);
        put(out, 2 * i, b0);
        put(out, 2 * i + 1, b1x);
    }
}

// out: (j0, j1x, y0, y1) of the series and (s0m, s1m, s0p, s1p) of the sums
void probe_jy01_series(const double* z, double* out) {
    cd j0, j1x, y0, y1;
    somm::jy01_series(at(z, 0), j0, j1x, y0, y1);
    put(out, 0, j0), put(out, 1, j1x), put(out, 2, y0), put(out, 3, y1);
}

void probe_hankel_asym_sums(const double* z, int want_plus, double* out) {
    cd s0m, s1m, s0p, s1p;
    somm::hankel_asym_sums(at(z, 0), want_plus != 0, s0m, s1m, s0p, s1p);
    put(out, 0, s0m), put(out, 1, s1m), put(out, 2, s0p), put(out, 3, s1p);
}

void probe_rule(double* gx, double* gw) {
    for (int i = 0; i < somm::NGAUSS; ++i) gx[i] = somm::GX[i], gw[i] = somm::GW[i];
}

void probe_integrand_six(const double* c, const double* lam, double* out) {
    cd f[6];
    somm::integrand_six(ctx(c), at(lam, 0), f);
    for (int j = 0; j < 6; ++j) put(out, j, f[j]);
}

void probe_gauss_segment(const double* c, const double* z0, const double* z1, double* out) {
    put_six(out, somm::gauss_segment(ctx(c), at(z0, 0), at(z1, 0)));
}

void probe_adaptive_segment(const double* c, const double* z0, const double* z1, double rtol,
                            int depth, double* out) {
    put_six(out, somm::adaptive_segment(ctx(c), at(z0, 0), at(z1, 0), rtol, depth, nullptr));
}

}  // extern "C"
