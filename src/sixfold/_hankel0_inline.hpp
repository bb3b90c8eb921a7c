// Hankel functions of order 0 at complex argument, for the rotated tail rays
// of the near-interface paths: H0(1)(x) on the up ray and H0(2)(x) on the down
// ray, x = lambda * rho with 0 <= arg x <= pi/4 for H0(1) (and the mirror
// sector for H0(2), taken as conj(H0(1)(conj x)) so the two rays stay exact
// mirror images).
//
// Three regimes of |x| for H0(1):
//   |x| < 2       ascending series of J0 + jY0 (no cancellation worth the
//                 name: |H| is within a factor ~10 of |J0| and |Y0| here);
//   2 <= |x| < 20 H0(1)(x) = sqrt(2/(pi x)) e^{j(x - pi/4)} * (2/sqrt(pi))
//                 * int_0^inf e^{-s^2} (1 + j s^2/(2x))^{-1/2} ds, by the
//                 trapezoidal rule (the integrand is even and analytic in a
//                 strip of half-width >= sqrt(|x|), so the rule converges
//                 geometrically); it keeps relative accuracy in the decaying
//                 direction, where J0 + jY0 cancels;
//   |x| >= 20     Hankel's asymptotic series, summed to its smallest term
//                 (e^{-2|x|} <= 4e-18 relative).
// The oscillating factor is formed as e^{-Im x}(cos Re x + j sin Re x)(1 - j)/sqrt(2):
// reducing x - pi/4 first would lose ~|x|*eps absolute in the phase.
//
// Accuracy (relative to |H|, against mpmath at raised precision, over
// |x| in [1e-12, 1e6], arg x in {0, pi/8, just under pi/4}, |H| > 1e-300):
//   |x| in [1e-12, 2)    <= 2e-15
//   |x| in [2, 20)       <= 3e-15
//   |x| in [20, 1e6]     <= 2e-15
// Im x > 745.5: exactly 0 (e^{-Im x} underflows). NaN in either part gives
// NaN. Every branch does a bounded amount of work (at most 24 series terms,
// 33 trapezoid nodes, 64 asymptotic terms). Outside the sector the same
// formulas hold for -pi/4 <= arg x <= pi (principal branch) with lower accuracy.
#pragma once

#include <cmath>
#include <complex>
#include <limits>

namespace bv_hankel {

using cd = std::complex<double>;

inline constexpr double H0_PI = 3.141592653589793;
inline constexpr double H0_TWO_OVER_PI = 0.6366197723675814;
inline constexpr double H0_EULER_GAMMA = 0.5772156649015329;
inline constexpr double H0_SQRT_TWO_OVER_PI = 0.7978845608028654;  // sqrt(2/pi)
inline constexpr double H0_TWO_OVER_SQRT_PI = 1.1283791670955126;  // 2/sqrt(pi)
inline constexpr double H0_INV_SQRT2 = 0.7071067811865476;
inline constexpr double H0_SERIES_MAX = 2.0;
inline constexpr double H0_ASYMPTOTIC_MIN = 20.0;
inline constexpr double H0_UNDERFLOW_IM = 745.5;  // e^{-745.5} rounds to 0
inline constexpr int H0_TRAP_NODES = 33;           // s = k/5, k = 1 .. 32 (e^{-41} beyond)
inline constexpr double H0_TRAP_STEP = 0.2;

// e^{-s^2} at the trapezoid nodes s = k * H0_TRAP_STEP, k = 0 .. 32.
inline const double* h0_trap_weights() noexcept {
    struct Table {
        double v[H0_TRAP_NODES];
        Table() noexcept {
            for (int k = 0; k < H0_TRAP_NODES; ++k) {
                const double s = k * H0_TRAP_STEP;
                v[k] = std::exp(-s * s);
            }
        }
    };
    static const Table table;
    return table.v;
}

// e^{j(x - pi/4)} without reducing x - pi/4: the phase comes from Re x alone.
inline cd h0_phase(const cd& x) noexcept {
    const double decay = std::exp(-x.imag());
    const double c = std::cos(x.real()), s = std::sin(x.real());
    // (c + js)(1 - j)/sqrt(2) = ((c + s) + j(s - c))/sqrt(2)
    return cd(decay * ((c + s) * H0_INV_SQRT2), decay * ((s - c) * H0_INV_SQRT2));
}

// J0(x) + jY0(x) by the ascending series, |x| < 2.
inline cd h0_series(const cd& x) noexcept {
    const cd w = -0.25 * (x * x);
    cd term = 1.0, j0 = 1.0, harm_sum = 0.0;
    double harmonic = 0.0;
    for (int k = 1; k <= 24; ++k) {
        const double rk = 1.0 / k;
        term *= w * (rk * rk);
        harmonic += rk;
        j0 += term;
        harm_sum += harmonic * term;
        if (std::norm(term) < 1e-36 * std::norm(j0)) break;
    }
    const cd y0 = H0_TWO_OVER_PI * ((std::log(0.5 * x) + H0_EULER_GAMMA) * j0 - harm_sum);
    return j0 + cd(0.0, 1.0) * y0;
}

// (2/sqrt(pi)) int_0^inf e^{-s^2} (1 + j s^2/(2x))^{-1/2} ds, 2 <= |x| < 20.
inline cd h0_integral(const cd& x) noexcept {
    const double* e = h0_trap_weights();
    const cd c = cd(0.0, 0.5) / x;  // j/(2x)
    if (!(c.real() >= 0.0)) {
        // lower half-plane: 1 + c s^2 may cross the cut, take the general root
        cd sum = 0.5;  // half weight at s = 0, integrand 1
        for (int k = 1; k < H0_TRAP_NODES; ++k) {
            const double s = k * H0_TRAP_STEP;
            sum += e[k] / std::sqrt(1.0 + (s * s) * c);
        }
        return (H0_TWO_OVER_SQRT_PI * H0_TRAP_STEP) * sum;
    }
    // Im x >= 0: w = 1 + c s^2 has Re w >= 1, so sqrt(w) = (t, Im w/(2t)) with
    // t = sqrt((|w| + Re w)/2) free of cancellation, and 1/sqrt(w) = conj(sqrt w)/|w|.
    double sr = 0.0, si = 0.0;
    const double cr = c.real(), ci = c.imag();
    for (int k = 1; k < H0_TRAP_NODES; ++k) {
        const double s2 = (k * H0_TRAP_STEP) * (k * H0_TRAP_STEP);
        const double wr = 1.0 + s2 * cr, wi = s2 * ci;
        const double mod = std::sqrt(wr * wr + wi * wi);
        const double t = std::sqrt(0.5 * (mod + wr));
        const double f = e[k] / mod;
        sr += f * t;
        si -= f * (wi / (2.0 * t));
    }
    return (H0_TWO_OVER_SQRT_PI * H0_TRAP_STEP) * cd(0.5 + sr, si);
}

// sum_k j^k a_k(0) / x^k, a_k(0) = (-1)^k (1*3*...*(2k-1))^2 / (k! 8^k),
// summed until the terms stop shrinking or fall below the rounding level.
inline cd h0_asymptotic(const cd& x) noexcept {
    const cd inv = 1.0 / x;
    cd term = 1.0, sum = 1.0;
    double prev = 1.0;
    for (int k = 1; k <= 64; ++k) {
        const double m = 2.0 * k - 1.0;
        // j * (-(2k-1)^2 / (8k)) / x
        term *= cd(0.0, -(m * m) / (8.0 * k)) * inv;
        const double t = std::norm(term);
        if (!(t < prev)) break;
        sum += term;
        if (t < 1e-38) break;
        prev = t;
    }
    return sum;
}

// H0(1)(x).
inline cd cyl_hankel_1_0(const cd& x) noexcept {
    if (std::isnan(x.real()) || std::isnan(x.imag())) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return cd(nan, nan);
    }
    if (x.imag() > H0_UNDERFLOW_IM) return cd(0.0, 0.0);
    const double ax = std::abs(x);
    if (ax < H0_SERIES_MAX) return h0_series(x);
    const cd lead = (H0_SQRT_TWO_OVER_PI / std::sqrt(x)) * h0_phase(x);
    return lead * (ax < H0_ASYMPTOTIC_MIN ? h0_integral(x) : h0_asymptotic(x));
}

// H0(2)(x) = conj(H0(1)(conj x)), exactly.
inline cd cyl_hankel_2_0(const cd& x) noexcept {
    return std::conj(cyl_hankel_1_0(std::conj(x)));
}

}  // namespace bv_hankel
