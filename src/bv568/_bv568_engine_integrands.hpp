// Test integrands of the contour engine: the Sommerfeld identity (NC = 1),
// whose integral is known in closed form, and a synthetic six-component
// integrand with the shape of the interface integrands.
#pragma once

#include <cmath>
#include <complex>

#include "_contour_engine_inline.hpp"

namespace bv568 {

using bv_contour::cd;

// J0(lam rho) e^{-g h} lam / g with g = sqrt(lam^2 - k^2) (principal root);
// its integral over [0, inf) is e^{-jkR}/R, R = sqrt(rho^2 + h^2).
struct SommIdentity {
    double rho;
    double h;
    cd k;

    void operator()(const cd& lam, cd* out) const {
        const cd g = std::sqrt(lam * lam - k * k);
        const cd e = std::exp(-g * h);
        cd j0, j1x;
        bv_contour::bessel_j0_j1x(lam * rho, j0, j1x);
        out[0] = ((e * j0) * lam) / g;
    }
};

// Six components sharing one exponential and one Bessel pair.
struct Synth6 {
    double rho;
    double h;
    double k_p;
    cd k_m;

    void operator()(const cd& lam, cd* out) const {
        const cd gm = std::sqrt(lam * lam - k_m * k_m);
        const cd e = std::exp(-gm * h);
        const cd x = lam * rho;
        cd b0, b1x;
        bv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd w = e * (1.0 / (lam + gm + k_p));
        const cd l2 = lam * lam;
        out[0] = lam * w * b0;
        out[1] = l2 * w * (b1x - b0);
        out[2] = -lam * gm * (x * w * b1x);
        out[3] = -l2 * w * b1x;
        out[4] = w * b0;
        out[5] = lam * gm * w * (b0 + 2.0 * b1x);
    }
};

}  // namespace bv568
