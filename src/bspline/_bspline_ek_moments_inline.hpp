// Closed forms of the extended-kernel correction moments
//   D_pq = int_alpha^beta dx int_A^B dy (x - alpha)^p (y - A)^q (b^2 - 2(x - y)^2) / r^5,
//   r = sqrt((x - y)^2 + b^2),
// so that (b^2/4) D_pq are the moments of -b^2/(2 r^3) + 3 b^4/(4 r^5), the static
// coaxial factor minus one, over r. The integrand is -d^2/dt^2 (1/r(t)), so the
// generating sums of the static moments apply with every K_n replaced by
// -K_(n-2) (K_0 = 1/r) and with b in place of a. Like those, the corner terms
// cancel at a distance; the far expansion takes over there.
#pragma once

#include "_bspline_static_far_inline.hpp"
#include "_bspline_static_moments_inline.hpp"

inline double D_ek_closed(int p, int q, double alpha, double beta, double A, double B,
                          double b) noexcept {
    const StaticCorners corners(alpha, beta, A, B, b);
    return StaticCornerWeights(p, q, beta - alpha, B - A).apply(corners.c, 2);
}

// I_pq: far expansion at ratio <= 0.5 (also the exact 0.5), closed form otherwise
// (and for a NaN ratio).
inline double J_static_dispatch(int p, int q, double alpha, double beta, double A, double B,
                                double a) noexcept {
    if (bspline_far_ratio(alpha, beta, A, B, a) <= BSPLINE_FAR_RATIO)
        return bspline_J_static_far(p, q, alpha, beta, A, B, a);
    return J_static_closed(p, q, alpha, beta, A, B, a);
}

// D_pq with the same switch, taken on the correction's own radius b.
inline double D_ek_dispatch(int p, int q, double alpha, double beta, double A, double B,
                            double b) noexcept {
    if (bspline_far_ratio(alpha, beta, A, B, b) <= BSPLINE_FAR_RATIO)
        return bspline_D_ek_far(p, q, alpha, beta, A, B, b);
    return D_ek_closed(p, q, alpha, beta, A, B, b);
}
