// Bare loops beside the six-integral fills: the same integrand evaluations
// (complex lambda on the head's arc, real lambda on the tail) with none of the
// engine's panel bookkeeping, bisection tests or extrapolation, so their rate
// is the fills' ceiling on this machine. A counting pass first records how
// many evaluations of each kind the engine makes per node.
#include <cmath>
#include <complex>
#include <cstdint>

#include "_bv568_six_kernels.hpp"

using bv_contour::cd;

namespace {

template <class F>
struct Counting {
    const F& f;
    mutable std::int64_t n_complex = 0, n_real = 0;
    void operator()(const cd& lam, cd* out) const {
        if (lam.imag() != 0.0)
            ++n_complex;
        else
            ++n_real;
        f(lam, out);
    }
};

// kind 0: below/below (hz = h), kind 1: transmitted (hz = z, zp)
struct Node {
    int kind;
    double rho, hz, zp, k_p;
    cd k_m;

    template <class G>
    void with(G&& g) const {
        if (kind == 0) {
            g(bv568_below::SixBelow{rho, hz, cd(k_p, 0.0), k_m}, hz);
        } else {
            g(bv568_trans::SixTransmitted{rho, hz, zp, k_p, k_m, false},
              std::fabs(hz) + std::fabs(zp));
        }
    }
};

}  // namespace

extern "C" {

// Per node, the engine's evaluations at complex and at real lambda.
void accel_count_six_evals(int kind, const double* rho, const double* hz, const double* zp,
                           std::int64_t n, double k_p, double km_re, double km_im, double rtol,
                           int depth, double detour, const double* gx, const double* gw, int ng,
                           int max_panels, std::int64_t* n_complex, std::int64_t* n_real) {
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < n; ++i) {
        const Node nd{kind, rho[i], hz[i], zp ? zp[i] : 0.0, k_p, cd(km_re, km_im)};
        nd.with([&](const auto& f, double decay) {
            Counting<std::decay_t<decltype(f)>> c{f};
            cd out[6];
            bv_contour::run_contour<6>(c, k_p, nd.k_m, nd.rho, decay, rtol, depth, detour, gx,
                                       gw, ng, max_panels, out);
            n_complex[i] = c.n_complex;
            n_real[i] = c.n_real;
        });
    }
}

// The same number of integrand evaluations per node, summed straight: the
// complex ones along a half-sine arc over [0, a], the real ones over the
// tail [a, a + 40/decay]. Returns the sum so that nothing is optimised away.
double accel_bare_six(int kind, const double* rho, const double* hz, const double* zp,
                      std::int64_t n, double k_p, double km_re, double km_im,
                      const std::int64_t* n_complex, const std::int64_t* n_real) {
    const cd k_m(km_re, km_im);
    const double a = 1.1 * std::fmax(std::fabs(k_p), std::abs(k_m));
    double total = 0.0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : total)
    for (std::int64_t i = 0; i < n; ++i) {
        const Node nd{kind, rho[i], hz[i], zp ? zp[i] : 0.0, k_p, k_m};
        nd.with([&](const auto& f, double decay) {
            cd acc[6] = {};
            cd v[6];
            const double H = 0.1 * a;
            const std::int64_t nc = n_complex[i], nr = n_real[i];
            for (std::int64_t j = 0; j < nc; ++j) {
                const double t = a * (static_cast<double>(j) + 0.5) / static_cast<double>(nc);
                f(cd(t, H * std::sin(bv_contour::BV_PI * t / a)), v);
                for (int c = 0; c < 6; ++c) acc[c] += v[c];
            }
            const double len = 40.0 / (decay > 0.0 ? decay : 1.0);
            for (std::int64_t j = 0; j < nr; ++j) {
                f(cd(a + len * (static_cast<double>(j) + 0.5) / static_cast<double>(nr), 0.0), v);
                for (int c = 0; c < 6; ++c) acc[c] += v[c];
            }
            for (int c = 0; c < 6; ++c) total += acc[c].real();
        });
    }
    return total;
}
}
