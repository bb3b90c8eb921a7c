// Differences that lose all their digits when formed the obvious way.
// Pure inline functions of doubles: no state, no allocation, no errors.
// Callers pass the distances they already formed; nothing is recomputed.
#pragma once

#include <immintrin.h>

#include <cmath>

#include "_accel_common.hpp"

// 4-lane AVX2 variants of libmvec for the vector forms below.
extern "C" {
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_expm1(__m256d);
__m256d _ZGVdN4v_log1p(__m256d);
}

// cos(y) - 1 = -2 sin^2(y/2): full relative precision for small y, where
// cos(y) - 1 rounds to 0 below y ~ 1e-8. cos(y) itself is never formed.
// Inside a vectorised loop the sine runs on the 4-lane libmvec variant.
#pragma omp declare simd notinbranch
inline double stable_cos_minus_one(double y) noexcept {
    const double half = 0.5 * y;
    const double s = sin(half);
    return (s * -2.0) * s;
}

// exp(j*phase) - 1 for a real phase: the real part in half-angle form, the
// imaginary part sin(phase). With phase = -kR this is exp(-jkR) - 1, which
// stays accurate for the small kR of segments on one edge.
inline void stable_expm1_j_phase(double phase, double& re, double& im) noexcept {
    re = stable_cos_minus_one(phase);
    im = sin(phase);
}

// exp(-jkR) - 1 for k = k_re + j k_im (Im k <= 0 decays). With a = k_im R and
// y = k_re R, exp(-jkR) = e^a (cos y - j sin y), so
//   e^a cos y - 1 = (e^a - 1) cos y + (cos y - 1)
// keeps both small pieces exact; no cos y - 1 or e^a - 1 is ever cancelled.
inline void stable_expm1_neg_jkR(double k_re, double k_im, double R, double& re,
                                 double& im) noexcept {
    const double a = k_im * R;
    const double y = k_re * R;
    double sy, cy;
    ::sincos(y, &sy, &cy);
    const double r = std::expm1(a);
    re = r * cy + stable_cos_minus_one(y);
    im = -(std::exp(a) * sy);
}

// r1 - r0 with r_i = sqrt(rho^2 + u_i^2) for one rho^2: since
// r1^2 - r0^2 = u1^2 - u0^2, the difference is (u1 - u0)(u1 + u0)/(r0 + r1),
// exact 0 for u1 = u0 and for u1 = -u0.
#pragma omp declare simd notinbranch
inline double stable_sqrt_diff(double u0, double u1, double r0, double r1) noexcept {
    const double du = u1 - u0;
    const double su = u1 + u0;
    return (du * su) / (r0 + r1);
}

// asinh(u1/rho) - asinh(u0/rho) = log(p1/p0) with p_i = u_i + r_i, the
// integral of 1/R along a straight segment. For u_i < 0, p_i is formed as
// rho^2/(|u_i| + r_i) so that u_i does not cancel against r_i; then
//   p1 - p0 = du + (r1 - r0) = du (p0 + p1)/(r0 + r1)
// and the result is log1p((p1 - p0)/p0), accurate also when u0 ~ u1 and when
// both ends lie behind the observer. rho2 = 0 with some u_i <= 0 gives p_i = 0
// and a non-finite result: callers keep rho2 > 0 there.
inline double stable_asinh_diff(double u0, double u1, double rho2, double r0,
                                double r1) noexcept {
    const double p0 = u0 < 0.0 ? rho2 / (-u0 + r0) : u0 + r0;
    const double p1 = u1 < 0.0 ? rho2 / (-u1 + r1) : u1 + r1;
    const double du = u1 - u0;
    const double num = du * (p0 + p1);
    return std::log1p(num / (p0 * (r0 + r1)));
}

// Four-lane forms: the same operations in the same order, lane by lane, on
// the libmvec sine, cosine, exp, expm1 and log1p. A lossy wavenumber with
// k_im = 0 rounds exactly like the real one: expm1(0)*cos y adds 0 and
// exp(0) = 1 scales nothing.
inline __m256d stable_cos_minus_one(__m256d y) noexcept {
    const __m256d half = _mm256_mul_pd(_mm256_set1_pd(0.5), y);
    const __m256d s = _ZGVdN4v_sin(half);
    return _mm256_mul_pd(_mm256_mul_pd(s, _mm256_set1_pd(-2.0)), s);
}

inline void stable_expm1_neg_jkR(__m256d k_re, __m256d k_im, __m256d R, __m256d& re,
                                 __m256d& im) noexcept {
    const __m256d a = _mm256_mul_pd(k_im, R);
    const __m256d y = _mm256_mul_pd(k_re, R);
    const __m256d sy = _ZGVdN4v_sin(y);
    const __m256d cy = _ZGVdN4v_cos(y);
    const __m256d r = _ZGVdN4v_expm1(a);
    re = _mm256_add_pd(_mm256_mul_pd(r, cy), stable_cos_minus_one(y));
    im = _mm256_xor_pd(_mm256_mul_pd(_ZGVdN4v_exp(a), sy), _mm256_set1_pd(-0.0));
}

inline __m256d stable_sqrt_diff(__m256d u0, __m256d u1, __m256d r0, __m256d r1) noexcept {
    const __m256d du = _mm256_sub_pd(u1, u0);
    const __m256d su = _mm256_add_pd(u1, u0);
    return _mm256_div_pd(_mm256_mul_pd(du, su), _mm256_add_pd(r0, r1));
}

// Both forms of p_i are formed and the lane's sign picks one (u_i < 0, as in
// the scalar form; a NaN u_i takes u_i + r_i).
inline __m256d stable_asinh_p(__m256d u, __m256d rho2, __m256d r) noexcept {
    const __m256d ahead = _mm256_add_pd(u, r);
    const __m256d behind = _mm256_div_pd(rho2, _mm256_sub_pd(r, u));  // -u + r
    const __m256d neg = _mm256_cmp_pd(u, _mm256_setzero_pd(), _CMP_LT_OQ);
    return _mm256_blendv_pd(ahead, behind, neg);
}

inline __m256d stable_asinh_diff(__m256d u0, __m256d u1, __m256d rho2, __m256d r0,
                                 __m256d r1) noexcept {
    const __m256d p0 = stable_asinh_p(u0, rho2, r0);
    const __m256d p1 = stable_asinh_p(u1, rho2, r1);
    const __m256d du = _mm256_sub_pd(u1, u0);
    const __m256d num = _mm256_mul_pd(du, _mm256_add_pd(p0, p1));
    return _ZGVdN4v_log1p(_mm256_div_pd(num, _mm256_mul_pd(p0, _mm256_add_pd(r0, r1))));
}
