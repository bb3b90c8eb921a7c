// C entry points to the near-interface module's inline functions, which
// Python cannot reach through the module: the order-0 Hankel pair, the
// engine's J0 as the module compiles it, and one column's fixed rule. Built
// into a shared library by tests/cpp_probe.py and called through ctypes.
// Complex values travel as (re, im) pairs of doubles.
#include <complex>
#include <cstdint>
#include <cstring>

#include "_column_rule_inline.hpp"
#include "_hankel0_inline.hpp"

using cd = std::complex<double>;

namespace {
cd at(const double* p, std::int64_t i) { return {p[2 * i], p[2 * i + 1]}; }
void put(double* p, std::int64_t i, const cd& z) {
    p[2 * i] = z.real();
    p[2 * i + 1] = z.imag();
}
}  // namespace

extern "C" {

// out1 = H0(1)(x), out2 = H0(2)(x)
void probe_hankel0(const double* x, std::int64_t n, double* out1, double* out2) {
    for (std::int64_t i = 0; i < n; ++i) {
        put(out1, i, bv_hankel::cyl_hankel_1_0(at(x, i)));
        put(out2, i, bv_hankel::cyl_hankel_2_0(at(x, i)));
    }
}

void probe_j0(const double* x, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        cd j0, j1x;
        bv_contour::bessel_j0_j1x(at(x, i), j0, j1x);
        put(out, i, j0);
    }
}

// One column's rule. Returns its node count K; lam and w (K complex each) are
// written only when K <= cap.
std::int64_t probe_column_rule(double rho, double k_p, double km_re, double km_im, double s_min,
                               double lam_mult, int p, double detour, const double* gx,
                               const double* gw, int ng, std::int64_t cap, double* lam, double* w) {
    bv899::Scratch s;
    bv899::column_rule(rho, k_p, cd(km_re, km_im), s_min, lam_mult, p, detour, gx, gw, ng, s);
    const std::int64_t K = static_cast<std::int64_t>(s.lam.size());
    if (K <= cap) {
        std::memcpy(lam, s.lam.data(), sizeof(cd) * K);
        std::memcpy(w, s.w.data(), sizeof(cd) * K);
    }
    return K;
}

// The node count the entry's memory estimate assumes for the same column.
double probe_column_rule_nodes(double rho, double k_p, double km_re, double km_im, double s_min,
                               double lam_mult, int p, int ng) {
    return bv899::column_rule_nodes(rho, k_p, cd(km_re, km_im), s_min, lam_mult, p, ng);
}

}  // extern "C"
