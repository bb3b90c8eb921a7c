// Bare loops of the razor-blade kernels' core operations, timed beside them by
// bench/bench_razor.py as the machine's limit.
//
// accel_bare_razor_moments: per observer and group of four segments, the
// static part's two square roots, three divisions and 4-lane log1p, then per
// rule node a square root, the 4-lane sines (real k: sin(x/2) and sin x;
// complex k: sin, cos and sin(y/2), expm1 and exp), two divisions and four
// weighted accumulations; with ek, the extended kernel's static terms (five
// more divisions per pair) and per node its two ratios and factor. Geometry
// is synthetic; nothing is read or written.
//
// accel_bare_t1: the plain T1 entry's memory traffic without its logic: for
// every (row, basis) item and path point, read M0 and M1 at the item's two
// wing columns and accumulate them with the path weight.
#include <immintrin.h>

#include <complex>
#include <cstdint>

extern "C" {
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_expm1(__m256d);
__m256d _ZGVdN4v_log1p(__m256d);

double accel_bare_razor_moments(std::int64_t n_obs, std::int64_t n_seg, std::int64_t n_qp,
                                std::int64_t complex_k, std::int64_t ek) {
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t p = 0; p < n_obs; ++p) {
        __m256d sum = _mm256_setzero_pd();
        const __m256d half = _mm256_set1_pd(0.5), k = _mm256_set1_pd(6.2), ki = _mm256_set1_pd(-0.3);
        for (std::int64_t b = 0; b < n_seg; b += 4) {
            const double base = 1e-3 * static_cast<double>((p * 7 + b) % 101);
            const __m256d u_r = _mm256_set_pd(base, base + 0.01, base + 0.02, base + 0.03);
            const __m256d rho2 = _mm256_set1_pd(1e-2 + base);
            const __m256d u0 = _mm256_sub_pd(_mm256_setzero_pd(), u_r);
            const __m256d u1 = _mm256_sub_pd(_mm256_set1_pd(0.1), u_r);
            const __m256d r0 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u0, u0), rho2));
            const __m256d r1 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u1, u1), rho2));
            const __m256d p0 = _mm256_div_pd(rho2, _mm256_sub_pd(r0, u0));
            const __m256d p1 = _mm256_add_pd(u1, r1);
            const __m256d rs = _mm256_add_pd(r0, r1);
            const __m256d num = _mm256_mul_pd(_mm256_sub_pd(u1, u0), _mm256_add_pd(p0, p1));
            const __m256d m0 = _ZGVdN4v_log1p(_mm256_div_pd(num, _mm256_mul_pd(p0, rs)));
            __m256d m1 = _mm256_div_pd(_mm256_mul_pd(u0, u1), rs);
            const __m256d c1 = _mm256_set1_pd(ek ? 1e-6 : 0.0), c3 = _mm256_set1_pd(ek ? 1e-12 : 0.0);
            if (ek) {
                const __m256d r0c = _mm256_mul_pd(_mm256_mul_pd(r0, r0), r0);
                const __m256d r1c = _mm256_mul_pd(_mm256_mul_pd(r1, r1), r1);
                const __m256d t3 = _mm256_mul_pd(_mm256_div_pd(c3, rho2),
                                                 _mm256_sub_pd(_mm256_div_pd(u1, r1c), _mm256_div_pd(u0, r0c)));
                const __m256d t1 = _mm256_sub_pd(_mm256_div_pd(u1, r1), _mm256_div_pd(u0, r0));
                m1 = _mm256_add_pd(m1, _mm256_add_pd(t3, _mm256_mul_pd(c1, t1)));
            }
            __m256d a0r = m0, a0i = m1, a1r = _mm256_setzero_pd(), a1i = a1r;
            for (std::int64_t q = 0; q < n_qp; ++q) {
                const __m256d tau = _mm256_set1_pd(0.1 * static_cast<double>(q + 1) / static_cast<double>(n_qp + 1));
                const __m256d u = _mm256_sub_pd(tau, u_r);
                const __m256d R = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u, u), rho2));
                __m256d re, im;
                if (complex_k) {
                    const __m256d y = _mm256_mul_pd(k, R), a = _mm256_mul_pd(ki, R);
                    const __m256d sh = _ZGVdN4v_sin(_mm256_mul_pd(half, y));
                    re = _mm256_add_pd(_mm256_mul_pd(_ZGVdN4v_expm1(a), _ZGVdN4v_cos(y)),
                                       _mm256_mul_pd(sh, sh));
                    im = _mm256_mul_pd(_ZGVdN4v_exp(a), _ZGVdN4v_sin(y));
                } else {
                    const __m256d x = _mm256_mul_pd(k, R);
                    const __m256d sh = _ZGVdN4v_sin(_mm256_mul_pd(half, x));
                    re = _mm256_mul_pd(sh, sh);
                    im = _ZGVdN4v_sin(x);
                }
                if (ek) {
                    const __m256d R2 = _mm256_mul_pd(R, R);
                    const __m256d T2 = _mm256_div_pd(c1, R2);
                    const __m256d T1 = _mm256_div_pd(c3, _mm256_mul_pd(R2, R2));
                    const __m256d x = _mm256_mul_pd(k, R);
                    const __m256d fr = _mm256_add_pd(_mm256_fmsub_pd(_mm256_fnmadd_pd(x, x, _mm256_set1_pd(3.0)), T1, T2),
                                                     _mm256_set1_pd(1.0));
                    const __m256d fi = _mm256_fmsub_pd(T1, x, _mm256_mul_pd(T2, x));
                    const __m256d nre = _mm256_sub_pd(_mm256_mul_pd(fr, re), _mm256_mul_pd(fi, im));
                    im = _mm256_add_pd(fi, _mm256_add_pd(_mm256_mul_pd(fi, re), _mm256_mul_pd(fr, im)));
                    re = nre;
                }
                const __m256d nr = _mm256_div_pd(re, R), ni = _mm256_div_pd(im, R);
                a0r = _mm256_add_pd(a0r, _mm256_mul_pd(tau, nr));
                a0i = _mm256_add_pd(a0i, _mm256_mul_pd(tau, ni));
                a1r = _mm256_add_pd(a1r, _mm256_mul_pd(u, nr));
                a1i = _mm256_add_pd(a1i, _mm256_mul_pd(u, ni));
            }
            sum = _mm256_add_pd(sum, _mm256_add_pd(_mm256_add_pd(a0r, a0i), _mm256_add_pd(a1r, a1i)));
        }
        alignas(32) double s[4];
        _mm256_store_pd(s, sum);
        total += s[0] + s[1] + s[2] + s[3];
    }
    return total;
}

double accel_bare_t1(const std::complex<double>* M0, const std::complex<double>* M1,
                     std::int64_t n_obs, std::int64_t n_seg, std::int64_t n_path,
                     std::int64_t n_basis) {
    const std::int64_t n_items = (n_obs / n_path) * n_basis;
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t item = 0; item < n_items; ++item) {
        const std::int64_t r = item / n_basis, j = item % n_basis;
        const std::int64_t ja = j % n_seg, jb = (j + 1) % n_seg;
        double re = 0.0, im = 0.0;
        for (std::int64_t p = 0; p < n_path; ++p) {
            const std::int64_t o = r * n_path + p;
            const double w = 1.0 + 1e-3 * static_cast<double>(p);
            const std::complex<double> a = M1[o * n_seg + ja], b = M1[o * n_seg + jb];
            const std::complex<double> c = M0[o * n_seg + ja], d = M0[o * n_seg + jb];
            re += w * (a.real() + b.real() + c.real() + d.real());
            im += w * (a.imag() + b.imag() + c.imag() + d.imag());
        }
        total += re + im;
    }
    return total;
}

}  // extern "C"
