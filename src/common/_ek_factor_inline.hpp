// Coaxial factor of the extended thin-wire kernel. On an eligible segment pair
// the free-space kernel G(R) is multiplied by
//   fac = 1 + T1*C2 - T2*C1,  T1 = a^4/(4R^4), T2 = a^2/(2R^2),
//   C1 = 1 + jx, C2 = 3 - x^2 + 3jx, x = kR.
// Callers form the numerators 0.25*a^4 and 0.5*a^2 once per call or tile.
//
// The real-wavenumber evaluation is fixed operation by operation (fused where
// written as fma), so that every kernel that applies the factor (single-k,
// swept, fused blocks, razor) rounds identically; keep it that way.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>
#include <cstdint>

struct EkNumerators {
    double t1;  // 0.25 * a_ek^4
    double t2;  // 0.5 * a_ek^2

    explicit EkNumerators(double a_ek) noexcept {
        const double a2 = a_ek * a_ek;
        const double a4 = a2 * a2;
        t1 = 0.25 * a4;
        t2 = 0.5 * a2;
    }
};

// A pair is coaxial when both labels agree and are non-negative.
inline bool ek_eligible(std::int64_t group_a, std::int64_t group_b) noexcept {
    return group_a == group_b && group_a >= 0;
}

// The wavenumber-independent halves: T1 = t1_num/(R^2 R^2), T2 = t2_num/(R R).
#pragma omp declare simd notinbranch
inline void ek_terms(double R, double t1_num, double t2_num, double& T1, double& T2) noexcept {
    const double R2 = R * R;
    T2 = t2_num / R2;
    T1 = t1_num / (R2 * R2);
}

// Real x = kR: Re fac = (3 - x^2) T1 - T2 + 1, Im fac = 3x T1 - x T2.
#pragma omp declare simd notinbranch
inline void ek_factor_terms(double x, double T1, double T2, double& fac_re,
                            double& fac_im) noexcept {
    const double c2r = std::fma(-x, x, 3.0);
    const double c2i = 3.0 * x;
    fac_re = std::fma(c2r, T1, -T2) + 1.0;
    fac_im = std::fma(T1, c2i, -(T2 * x));
}

// G <- G * fac, complex product.
#pragma omp declare simd notinbranch
inline void ek_apply(double fac_re, double fac_im, double& g_re, double& g_im) noexcept {
    const double re = std::fma(g_re, fac_re, -(g_im * fac_im));
    const double im = std::fma(g_re, fac_im, g_im * fac_re);
    g_re = re;
    g_im = im;
}

// Real wavenumber, from R: the same operations as ek_terms + ek_factor_terms.
#pragma omp declare simd notinbranch
inline void ek_factor(double R, double k, double t1_num, double t2_num,
                      double& fac_re, double& fac_im) noexcept {
    double T1, T2;
    ek_terms(R, t1_num, t2_num, T1, T2);
    ek_factor_terms(k * R, T1, T2, fac_re, fac_im);
}

// Complex wavenumber (lossy media): the same formula in complex arithmetic.
inline std::complex<double> ek_factor(double R, std::complex<double> k, double t1_num,
                                      double t2_num) noexcept {
    const double R2 = R * R;
    const double T1 = t1_num / (R2 * R2);
    const double T2 = t2_num / R2;
    const std::complex<double> x = k * R;
    const std::complex<double> jx(-x.imag(), x.real());
    const std::complex<double> C1 = 1.0 + jx;
    const std::complex<double> C2 = 3.0 - x * x + 3.0 * jx;
    return 1.0 + T1 * C2 - T2 * C1;
}

// k = 0 limit, real: 1 - T2 + 3 T1.
inline double ek_factor_static(double R, double t1_num, double t2_num) noexcept {
    const double R2 = R * R;
    return 1.0 - t2_num / R2 + 3.0 * (t1_num / (R2 * R2));
}

// Four-lane forms for the razor-blade rule loop. The real one is
// ek_factor_terms operation by operation. The lossy one takes kr = Re(k) R and
// kri = Im(k) R and is ordered so that kri = 0 rounds exactly like the real
// one: C1 = (1 - kri) + j kr, C2 = (3 (1 - kri) - Re x^2) + j (3 kr - Im x^2).
inline void ek_factor_terms(__m256d x, __m256d T1, __m256d T2, __m256d& fac_re,
                            __m256d& fac_im) noexcept {
    const __m256d c2r = _mm256_fnmadd_pd(x, x, _mm256_set1_pd(3.0));
    const __m256d c2i = _mm256_mul_pd(_mm256_set1_pd(3.0), x);
    fac_re = _mm256_add_pd(_mm256_fmsub_pd(c2r, T1, T2), _mm256_set1_pd(1.0));
    fac_im = _mm256_fmsub_pd(T1, c2i, _mm256_mul_pd(T2, x));
}

inline void ek_factor_terms_lossy(__m256d kr, __m256d kri, __m256d T1, __m256d T2,
                                  __m256d& fac_re, __m256d& fac_im) noexcept {
    const __m256d three = _mm256_set1_pd(3.0);
    const __m256d one_m = _mm256_sub_pd(_mm256_set1_pd(1.0), kri);
    const __m256d c2r = _mm256_add_pd(_mm256_fnmadd_pd(kr, kr, _mm256_mul_pd(three, one_m)),
                                      _mm256_mul_pd(kri, kri));
    const __m256d two_kr_kri = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), kr), kri);
    const __m256d c2i = _mm256_sub_pd(_mm256_mul_pd(three, kr), two_kr_kri);
    fac_re = _mm256_add_pd(_mm256_fmsub_pd(c2r, T1, _mm256_mul_pd(T2, one_m)),
                           _mm256_set1_pd(1.0));
    fac_im = _mm256_fmsub_pd(T1, c2i, _mm256_mul_pd(T2, kr));
}
