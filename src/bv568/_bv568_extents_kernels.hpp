// Extents of the image rays over every pair of a cloud of points below the
// interface: the largest image distance R1 and the smallest elevation angle.
// Plain C++ on raw pointers; the binding layer checks the arrays.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace bv568 {

struct PairExtents {
    double r1_max;
    double th_min;
};

// Strictly greater / strictly smaller, so a NaN candidate never wins. The
// AVX2 max/min return their second operand when the first comparison fails,
// which is the same rule lane by lane.
inline double take_max(double cand, double cur) { return cand > cur ? cand : cur; }
inline double take_min(double cand, double cur) { return cand < cur ? cand : cur; }

// Row i of the upper triangle, diagonal included: the largest R1^2 and the
// smallest hh^2/rho^2 over j = i .. n-1. Lanes keep their own extremes and
// fold at the end; extremes that skip NaN do not depend on that order.
inline void extents_row(const double* x, const double* y, const double* d, std::int64_t i,
                        std::int64_t n, double& r1_row, double& q_row) {
    const double xi = x[i], yi = y[i], di = d[i];
    const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vd = _mm256_set1_pd(di);
    __m256d vr1 = _mm256_setzero_pd();
    __m256d vq = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    std::int64_t j = i;
    for (; j + 4 <= n; j += 4) {
        const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(x + j));
        const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(y + j));
        const __m256d hh = _mm256_add_pd(vd, _mm256_loadu_pd(d + j));
        const __m256d rho2 = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
        const __m256d hh2 = _mm256_mul_pd(hh, hh);
        vr1 = _mm256_max_pd(_mm256_add_pd(rho2, hh2), vr1);
        vq = _mm256_min_pd(_mm256_div_pd(hh2, rho2), vq);
    }
    alignas(32) double lr[4], lq[4];
    _mm256_store_pd(lr, vr1);
    _mm256_store_pd(lq, vq);
    double r1 = lr[0], q = lq[0];
    for (int l = 1; l < 4; ++l) {
        r1 = take_max(lr[l], r1);
        q = take_min(lq[l], q);
    }
    for (; j < n; ++j) {
        const double dx = xi - x[j], dy = yi - y[j], hh = di + d[j];
        const double rho2 = dx * dx + dy * dy, hh2 = hh * hh;
        r1 = take_max(rho2 + hh2, r1);
        q = take_min(hh2 / rho2, q);
    }
    r1_row = r1;
    q_row = q;
}

// The whole scan: one parallel region, rows handed out guided (row i holds
// n - i pairs), each thread merging its extremes once.
inline PairExtents pair_extents_below(const double* x, const double* y, const double* d,
                                      std::int64_t n) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double r1sq_max = 0.0, q_min = inf;
#pragma omp parallel
    {
        double t_r1 = -inf, t_q = inf;
        // rows are handed out shortest first: guided chunks shrink as they
        // go, so the large early chunks take the light rows
#pragma omp for schedule(guided, 1) nowait
        for (std::int64_t w = 0; w < n; ++w) {
            double r1_row, q_row;
            extents_row(x, y, d, n - 1 - w, n, r1_row, q_row);
            t_r1 = take_max(r1_row, t_r1);
            t_q = take_min(q_row, t_q);
        }
#pragma omp critical(bv568_pair_extents)
        {
            q_min = take_min(t_q, q_min);
            r1sq_max = take_max(t_r1, r1sq_max);
        }
    }
    return {std::sqrt(r1sq_max), std::atan(std::sqrt(q_min))};
}

}  // namespace bv568
