// Far expansion of the same-edge static moments
//   I_pq = int_alpha^beta dx int_A^B dy (x - alpha)^p (y - A)^q / sqrt((x - y)^2 + a^2)
// and of the extended-kernel correction D_pq (kernel -d^2/dt^2 of 1/sqrt(t^2 + b^2)).
// The kernel is expanded in powers of (s - s') about the centre distance
// xi0, x - y = xi0 + s - s', and integrated term by term against the weights,
// written about the interval centres. Terms of order n shrink like ratio^n,
// ratio = (h1 + h2)/2 / sqrt(xi0^2 + a^2), so at ratio <= 0.5 the orders past 64
// lie below 1e-19 of the sum. The weight integrals do not depend on the
// distance: a caller that sweeps distances forms them once.
#pragma once

#include <cmath>

constexpr int BSPLINE_FAR_TERMS = 64;
constexpr double BSPLINE_FAR_RATIO = 0.5;

// Taylor orders needed by the correction: two more than the expansion.
constexpr int BSPLINE_FAR_TAYLOR = BSPLINE_FAR_TERMS + 3;

inline double bspline_far_ratio(double alpha, double beta, double A, double B, double a) noexcept {
    const double xi0 = (alpha + beta) / 2 - (A + B) / 2;
    return ((beta - alpha) + (B - A)) / 2 / std::sqrt(xi0 * xi0 + a * a);
}

// out[m] = int_{-h/2}^{h/2} (s + h/2)^p s^m ds for m = 0..nmax (p <= 2).
inline void bspline_centred_moments(int p, double h, int nmax, double* out) noexcept {
    static constexpr double binom[3][3] = {{1, 0, 0}, {1, 1, 0}, {1, 2, 1}};
    for (int m = 0; m <= nmax; ++m) {
        double acc = 0.0;
        for (int j = 0; j <= p; ++j) {
            const int k = m + j;
            if (k % 2 != 0) continue;  // odd powers integrate to zero
            acc += binom[p][j] * std::pow(h / 2, p - j) * std::pow(h, k + 1) /
                   ((k + 1) * std::pow(2.0, k));
        }
        out[m] = acc;
    }
}

// Taylor coefficients g[0..nmax] of 1/sqrt(t^2 + a^2) about t = xi0
// (three-term recurrence of the Legendre kind, stable upwards).
inline void bspline_inv_r_taylor(double xi0, double a, int nmax, double* g) noexcept {
    const double den = xi0 * xi0 + a * a;
    const double root = std::sqrt(den);
    g[0] = 1.0 / root;
    if (nmax >= 1) g[1] = -xi0 / (den * root);
    for (int n = 1; n < nmax; ++n)
        g[n + 1] = (-(2 * n + 1) * xi0 * g[n] - n * g[n - 1]) / ((n + 1) * den);
}

// coef[n] = int int (s + h1/2)^p (s' + h2/2)^q (s - s')^n ds ds', n = 0..64:
// the distance-free half of each term of the expansion.
inline void bspline_far_coefficients(int p, int q, double h1, double h2, double* coef) noexcept {
    double Mp[BSPLINE_FAR_TERMS + 1], Mq[BSPLINE_FAR_TERMS + 1];
    bspline_centred_moments(p, h1, BSPLINE_FAR_TERMS, Mp);
    bspline_centred_moments(q, h2, BSPLINE_FAR_TERMS, Mq);
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n) {
        double c_nm = 1.0, sum = 0.0;
        for (int m = 0; m <= n; ++m) {
            if (m > 0) c_nm = c_nm * (n + 1 - m) / m;
            const double term = c_nm * Mp[m] * Mq[n - m];
            sum += ((n - m) % 2 != 0) ? -term : term;
        }
        coef[n] = sum;
    }
}

// The correction's kernel -(1/r)'' has Taylor coefficients -(n+1)(n+2) g[n+2];
// folded into the distance-free coefficients once.
inline void bspline_far_coefficients_ek(const double* coef, double* dcoef) noexcept {
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n) dcoef[n] = -((n + 1.0) * (n + 2.0)) * coef[n];
}

// Sum of the expansion: g are the Taylor coefficients at the pair's distance,
// shifted by `order` (0 for I_pq, 2 for D_pq).
inline double bspline_far_sum(const double* g, const double* coef, int order) noexcept {
    double total = 0.0;
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n) total = std::fma(g[n + order], coef[n], total);
    return total;
}

// I_pq by the far expansion, for one pair of intervals.
inline double bspline_J_static_far(int p, int q, double alpha, double beta, double A, double B,
                                   double a) noexcept {
    double coef[BSPLINE_FAR_TERMS + 1], g[BSPLINE_FAR_TAYLOR];
    bspline_far_coefficients(p, q, beta - alpha, B - A, coef);
    bspline_inv_r_taylor((alpha + beta) / 2 - (A + B) / 2, a, BSPLINE_FAR_TERMS + 1, g);
    return bspline_far_sum(g, coef, 0);
}

// D_pq by the far expansion, b the correction's radius.
inline double bspline_D_ek_far(int p, int q, double alpha, double beta, double A, double B,
                               double b) noexcept {
    double coef[BSPLINE_FAR_TERMS + 1], dcoef[BSPLINE_FAR_TERMS + 1], g[BSPLINE_FAR_TAYLOR];
    bspline_far_coefficients(p, q, beta - alpha, B - A, coef);
    bspline_far_coefficients_ek(coef, dcoef);
    bspline_inv_r_taylor((alpha + beta) / 2 - (A + B) / 2, b, BSPLINE_FAR_TAYLOR - 1, g);
    return bspline_far_sum(g, dcoef, 2);
}
