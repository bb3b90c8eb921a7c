// 4x4 Lagrange stencil sums of the lossy-interface projections: several
// complex surfaces of one lattice, read through the same stencil, so one set
// of weights serves them all.
#pragma once

#include <immintrin.h>

#include <complex>
#include <cstddef>

namespace bv568 {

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
