// 4x4 Lagrange stencil sums of the lossy-interface projections: several
// complex surfaces of one lattice, read through the same stencil, so one set
// of weights serves them all.
#pragma once

#include <immintrin.h>

#include <complex>
#include <cstddef>
#include <cstdint>

// 4-lane AVX2 variants of libmvec: the projections take their logarithms,
// decays and phases four pairs at a time (a few ulp from the scalar ones,
// far below what a cubic stencil resolves).
extern "C" {
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_log(__m256d);
}

namespace bv568 {

// Point pairs per tile of the projections' vector passes; a multiple of 4.
inline constexpr int PROJ_TILE = 64;

// g = exp(-j (k_p dist + k_m depth)) / r for lanes [0, n4) of a tile, n4 a
// multiple of 4: Im k_m sets the decay, the rest the phase.
inline void propagation_factor(const double* dist, const double* depth, const double* r,
                               double k_p, double km_re, double km_im, int n4, double* g_re,
                               double* g_im) noexcept {
    const __m256d kp = _mm256_set1_pd(k_p), kr = _mm256_set1_pd(km_re),
                  ki = _mm256_set1_pd(km_im);
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (int t = 0; t < n4; t += 4) {
        const __m256d d = _mm256_load_pd(depth + t);
        const __m256d mag =
            _mm256_div_pd(_ZGVdN4v_exp(_mm256_mul_pd(ki, d)), _mm256_load_pd(r + t));
        const __m256d ph = _mm256_add_pd(_mm256_mul_pd(kp, _mm256_load_pd(dist + t)),
                                         _mm256_mul_pd(kr, d));
        _mm256_store_pd(g_re + t, _mm256_mul_pd(mag, _ZGVdN4v_cos(ph)));
        _mm256_store_pd(g_im + t, _mm256_xor_pd(_mm256_mul_pd(mag, _ZGVdN4v_sin(ph)), sign));
    }
}

// Four lanes of the 4-node stencil along one axis: start = floor(f) - 1
// clamped into [0, hi] (hi = n - 4) in floating point, a NaN start taken as 0
// and an infinite one clamped, then the cubic Lagrange weights at f - start.
// The operations and their order are lagrange4's, lane by lane.
inline void stencil_lanes(__m256d f, __m256d hi, __m256d& start, __m256d* w) noexcept {
    __m256d s = _mm256_sub_pd(_mm256_floor_pd(f), _mm256_set1_pd(1.0));
    s = _mm256_max_pd(s, _mm256_setzero_pd());  // NaN fails the compare: 0
    s = _mm256_min_pd(s, hi);
    start = s;
    const __m256d u = _mm256_sub_pd(f, s);
    const __m256d a = _mm256_sub_pd(u, _mm256_set1_pd(1.0));
    const __m256d b = _mm256_sub_pd(u, _mm256_set1_pd(2.0));
    const __m256d c = _mm256_sub_pd(u, _mm256_set1_pd(3.0));
    const __m256d six = _mm256_set1_pd(6.0), two = _mm256_set1_pd(2.0);
    const __m256d neg = _mm256_set1_pd(-0.0);
    w[0] = _mm256_div_pd(_mm256_xor_pd(_mm256_mul_pd(_mm256_mul_pd(a, b), c), neg), six);
    w[1] = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(u, b), c), two);
    w[2] = _mm256_div_pd(_mm256_xor_pd(_mm256_mul_pd(_mm256_mul_pd(u, a), c), neg), two);
    w[3] = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(u, a), b), six);
}

// Stencil of one axis for a tile: start node and four weights per lane.
struct alignas(32) AxisTile {
    double w[4][PROJ_TILE];
    std::int32_t start[PROJ_TILE];

    void store(int t, __m256d s, const __m256d* wl) noexcept {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(start + t), _mm256_cvttpd_epi32(s));
        for (int i = 0; i < 4; ++i) _mm256_store_pd(w[i] + t, wl[i]);
    }
    void weights(int t, double* out) const noexcept {
        for (int i = 0; i < 4; ++i) out[i] = w[i][t];
    }
};

// log(max(1e-300, x)) for lanes [0, n4): a NaN x takes the floor too.
inline void log_floor(const double* x, int n4, double* out) noexcept {
    const __m256d lo = _mm256_set1_pd(1e-300);
    for (int t = 0; t < n4; t += 4)
        _mm256_store_pd(out + t, _ZGVdN4v_log(_mm256_max_pd(_mm256_load_pd(x + t), lo)));
}

// acc[s] += scale * sum over i, j of wr[i] wt[j] V_s[i][j] for the 4x4 block
// whose first node is corner; surface s starts plane complex values after
// surface 0 and a lattice row holds n_th values. acc[s] holds (re, im) of the
// even and of the odd columns; stencil_finish adds the two halves.
template <int NS>
inline void stencil_accumulate(const std::complex<double>* corner, std::ptrdiff_t plane,
                               std::ptrdiff_t n_th, const double* wr, const double* wt,
                               double scale, __m256d* acc) noexcept {
    const __m256d t_lo = _mm256_set_pd(wt[1], wt[1], wt[0], wt[0]);
    const __m256d t_hi = _mm256_set_pd(wt[3], wt[3], wt[2], wt[2]);
    const double* base = reinterpret_cast<const double*>(corner);
    for (int i = 0; i < 4; ++i) {
        const __m256d w = _mm256_set1_pd(scale * wr[i]);
        const __m256d w_lo = _mm256_mul_pd(t_lo, w), w_hi = _mm256_mul_pd(t_hi, w);
        const double* row = base + 2 * i * n_th;
        for (int s = 0; s < NS; ++s) {
            const double* v = row + 2 * s * plane;
            acc[s] = _mm256_fmadd_pd(_mm256_loadu_pd(v), w_lo, acc[s]);
            acc[s] = _mm256_fmadd_pd(_mm256_loadu_pd(v + 4), w_hi, acc[s]);
        }
    }
}

template <int NS>
inline void stencil_finish(const __m256d* acc, std::complex<double>* surf) noexcept {
    for (int s = 0; s < NS; ++s) {
        const __m128d h =
            _mm_add_pd(_mm256_castpd256_pd128(acc[s]), _mm256_extractf128_pd(acc[s], 1));
        surf[s] = std::complex<double>(_mm_cvtsd_f64(h), _mm_cvtsd_f64(_mm_unpackhi_pd(h, h)));
    }
}

}  // namespace bv568
