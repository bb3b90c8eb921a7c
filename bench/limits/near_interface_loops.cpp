// Bare loop of the column evaluation's core operations: per member, K nodes
// in 64-node blocks of one fused real exponent, the imaginary exponent, the
// 4-lane exp, cos and sin, then six complex multiply-adds per node against
// factors read from an L1-resident block. No block skip, no table of
// heights, no result writes beyond one sum per member.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

extern "C" {
__m256d _ZGVdN4v_exp(__m256d) noexcept;
__m256d _ZGVdN4v_cos(__m256d) noexcept;
__m256d _ZGVdN4v_sin(__m256d) noexcept;

double accel_bare_columns(std::int64_t n_members, std::int64_t K) {
    constexpr int B = 64;
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t m = 0; m < n_members; ++m) {
        alignas(32) double fr[6 * B], fi[6 * B], g[4 * B], er[B], ei[B];
        for (int k = 0; k < 6 * B; ++k) fr[k] = 1.0 + 1e-3 * k, fi[k] = 0.5 - 1e-3 * k;
        for (int k = 0; k < 4 * B; ++k) g[k] = 0.1 + 1e-2 * k;
        const __m256d vz = _mm256_set1_pd(1e-3 * static_cast<double>(m % 101));
        const __m256d vzp = _mm256_set1_pd(-1e-3 * static_cast<double>(m % 89));
        __m256d sr[6], si[6];
        for (int c = 0; c < 6; ++c) sr[c] = si[c] = _mm256_setzero_pd();
        for (std::int64_t b = 0; b < K; b += B) {
            const int nb = static_cast<int>(std::min<std::int64_t>(B, K - b)) & ~3;
            for (int k = 0; k < nb; k += 4) {
                const __m256d ar = _mm256_fmsub_pd(vzp, _mm256_load_pd(g + k),
                                                   _mm256_mul_pd(vz, _mm256_load_pd(g + B + k)));
                const __m256d ai = _mm256_sub_pd(_mm256_mul_pd(vzp, _mm256_load_pd(g + 2 * B + k)),
                                                 _mm256_mul_pd(vz, _mm256_load_pd(g + 3 * B + k)));
                const __m256d e = _ZGVdN4v_exp(ar);
                _mm256_store_pd(er + k, _mm256_mul_pd(e, _ZGVdN4v_cos(ai)));
                _mm256_store_pd(ei + k, _mm256_mul_pd(e, _ZGVdN4v_sin(ai)));
            }
            for (int c = 0; c < 6; ++c) {
                for (int k = 0; k < nb; k += 4) {
                    const __m256d vfr = _mm256_load_pd(fr + c * B + k), vfi = _mm256_load_pd(fi + c * B + k);
                    const __m256d ver = _mm256_load_pd(er + k), vei = _mm256_load_pd(ei + k);
                    sr[c] = _mm256_fnmadd_pd(vfi, vei, _mm256_fmadd_pd(vfr, ver, sr[c]));
                    si[c] = _mm256_fmadd_pd(vfi, ver, _mm256_fmadd_pd(vfr, vei, si[c]));
                }
            }
        }
        alignas(32) double lanes[4];
        double sum = 0.0;
        for (int c = 0; c < 6; ++c) {
            _mm256_store_pd(lanes, _mm256_add_pd(sr[c], si[c]));
            sum += lanes[0] + lanes[1] + lanes[2] + lanes[3];
        }
        total += sum;
    }
    return total;
}

}  // extern "C"
