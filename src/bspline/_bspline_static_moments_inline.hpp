// Closed forms of the same-edge static moments
//   I_pq = int_alpha^beta dx int_A^B dy (x - alpha)^p (y - A)^q / r(x - y),
//   r(t) = sqrt(t^2 + a^2), p, q <= 2,
// evaluated from their generating sums rather than expanded expressions:
//   M_0 = asinh(t/a), M_1 = r, M_i = (t^(i-1) r - (i-1) a^2 M_(i-2)) / i
//       (primitives of t^i / r),
//   K_n = 1/(n-1)! sum_i binom(n-1, i) t^(n-1-i) (-1)^i M_i   (n-fold primitives
//       of 1/r; K_0 = 1/r),
// and I_pq a fixed combination of K_(j+k+2) at the four corner differences
// beta - B, alpha - B, beta - A, alpha - A. The combination's weights do not
// depend on the distance between the intervals, so a caller sweeping
// distances forms them once (StaticCornerWeights) and per distance only
// evaluates the primitives at the corners (StaticCornerPrimitives).
//
// The corner terms cancel as the intervals move apart (the result falls like
// 1/distance while the terms grow like its powers): callers take the far
// expansion of _bspline_static_far_inline.hpp once the ratio allows it.
#pragma once

#include <cmath>

constexpr int STATIC_MAX_DEGREE = 2;
// Primitive orders used: K_0 .. K_(2 + 2 + 2).
constexpr int STATIC_K_ORDERS = 2 * STATIC_MAX_DEGREE + 3;

enum StaticCorner { CORNER_BB = 0, CORNER_AB = 1, CORNER_BA = 2, CORNER_AA = 3 };

// K_0 .. K_6 at one corner difference t.
struct StaticCornerPrimitives {
    double K[STATIC_K_ORDERS];

    StaticCornerPrimitives(double t, double a) noexcept {
        const double a2 = a * a;
        const double r = std::sqrt(t * t + a2);
        double M[STATIC_K_ORDERS - 1];
        M[0] = std::asinh(t / a);
        M[1] = r;
        double t_pow = t;  // t^(i-1)
        for (int i = 2; i < STATIC_K_ORDERS - 1; ++i) {
            M[i] = (t_pow * r - (i - 1) * a2 * M[i - 2]) / i;
            t_pow *= t;
        }
        K[0] = 1.0 / r;
        double fact = 1.0;  // (n-1)!
        for (int n = 1; n < STATIC_K_ORDERS; ++n) {
            if (n > 1) fact *= (n - 1);
            double sum = 0.0, binom = 1.0, tp = 1.0;  // binom(n-1, i), t^(n-1-i)
            double terms[STATIC_K_ORDERS];
            for (int i = n - 1; i >= 0; --i) {  // build t^(n-1-i) upwards from i = n-1
                terms[i] = tp;
                tp *= t;
            }
            for (int i = 0; i < n; ++i) {
                if (i > 0) binom = binom * (n - i) / i;
                const double term = binom * terms[i] * M[i];
                sum += (i % 2 != 0) ? -term : term;
            }
            K[n] = sum / fact;
        }
    }
};

// Weights w[n][corner] with I_pq = sum over n, corners of w[n][c] K_n(corner c).
struct StaticCornerWeights {
    double w[STATIC_K_ORDERS][4];

    StaticCornerWeights(int p, int q, double h1, double h2) noexcept : w{} {
        // I_pq = - sum_k sum_j (q!/(q-k)!) (-1)^j (p!/(p-j)!)
        //          (h2^(q-k) E_jk(c + h2) - [k = q] E_jk(c)),
        // E_jk(d) = h1^(p-j) K_n(h1 - d) - [j = p] K_n(-d), n = j + k + 2, c = A - alpha.
        double fq = 1.0;  // q!/(q-k)!
        for (int k = 0; k <= q; ++k) {
            if (k > 0) fq *= (q - k + 1);
            double fp = 1.0;  // p!/(p-j)!
            for (int j = 0; j <= p; ++j) {
                if (j > 0) fp *= (p - j + 1);
                const double cf = (j % 2 != 0 ? -fq : fq) * fp;
                const double h2k = std::pow(h2, q - k);
                const double h1j = std::pow(h1, p - j);
                const int n = j + k + 2;
                w[n][CORNER_BB] -= cf * h2k * h1j;
                if (j == p) w[n][CORNER_AB] += cf * h2k;
                if (k == q) w[n][CORNER_BA] += cf * h1j;
                if (j == p && k == q) w[n][CORNER_AA] -= cf;
            }
        }
    }

    // I_pq from the primitives at the four corners; `shift` = 2 with the sign
    // flipped gives the correction D_pq, whose n-fold primitive is -K_(n-2).
    double apply(const StaticCornerPrimitives* corners, int shift = 0) const noexcept {
        double total = 0.0;
        for (int n = 2; n < STATIC_K_ORDERS; ++n)
            for (int c = 0; c < 4; ++c)
                if (w[n][c] != 0.0) total += w[n][c] * corners[c].K[n - shift];
        return shift != 0 ? -total : total;
    }
};

// The four corner primitives of the intervals [alpha, beta] x [A, B].
struct StaticCorners {
    StaticCornerPrimitives c[4];

    StaticCorners(double alpha, double beta, double A, double B, double a) noexcept
        : c{StaticCornerPrimitives(beta - B, a), StaticCornerPrimitives(alpha - B, a),
            StaticCornerPrimitives(beta - A, a), StaticCornerPrimitives(alpha - A, a)} {}
};

// I_pq in closed form for one pair of intervals (p, q <= 2).
inline double J_static_closed(int p, int q, double alpha, double beta, double A, double B,
                              double a) noexcept {
    const StaticCorners corners(alpha, beta, A, B, a);
    return StaticCornerWeights(p, q, beta - alpha, B - A).apply(corners.c);
}
