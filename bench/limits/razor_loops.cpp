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
// accel_bare_t1 and accel_bare_t1_weighted: the T1 entries' least traffic
// (M0 and M1 read once, front to back) with the operations each must apply to
// every moment value: three weighted sums per value for the plain entry, the
// Fresnel window and its weighted product for the weighted one.
#include "_fresnel_inline.hpp"

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

namespace {

// Segment centres and tangents (x, y, z planes of n values), filled once.
const double* bare_segments(std::int64_t n) {
    static std::vector<double> g;
    if (static_cast<std::int64_t>(g.size()) != 6 * n) {
        g.resize(static_cast<std::size_t>(6 * n));
        for (std::int64_t s = 0; s < n; ++s) {
            const double a = 0.7 * static_cast<double>(s);
            g[s] = std::sin(a), g[n + s] = std::cos(1.3 * a), g[2 * n + s] = 1.5 + 0.5 * std::sin(a);
            g[3 * n + s] = 0.6 * std::cos(a), g[4 * n + s] = 0.6 * std::sin(a), g[5 * n + s] = 0.8;
        }
    }
    return g.data();
}

[[gnu::optimize("no-trapping-math")]] void bare_windows(double ox, double oy, double oz,
                                                        double ground_z, std::int64_t n,
                                                        const double* g, double* win) {
    const double er = 10.0, ei = -2.0, tx = 0.6, ty = 0.0, tz = 0.8;
    const double *cx = g, *cy = g + n, *cz = g + 2 * n, *ux = g + 3 * n, *uy = g + 4 * n,
                 *uz = g + 5 * n;
#pragma omp simd
    for (std::int64_t s = 0; s < n; ++s) {
        const double dx = ox - cx[s], dy = oy - cy[s], dz = (oz + cz[s]) - 2.0 * ground_z;
        const double hyp = std::sqrt(dx * dx + dy * dy);
        const double dist = std::sqrt(dz * dz + hyp * hyp);
        const double ct = dz / (dist < 1e-30 ? 1e-30 : dist);
        const bool slanted = hyp > 1e-30;
        const double den = slanted ? hyp : 1.0;
        const double px = slanted ? -dy / den : 1.0, py = slanted ? dx / den : 0.0;
        double rvr, rvi, rhr, rhi;
        refl_rho(er, ei, ct, rvr, rvi, rhr, rhi);
        const double td_img = tx * ux[s] + ty * uy[s] - tz * uz[s];
        const double P = (px * tx + py * ty) * (px * ux[s] + py * uy[s]);
        const double tdp = td_img - P;
        win[2 * s] = rvr * tdp - rhr * P;
        win[2 * s + 1] = rvi * tdp - rhi * P;
    }
}

}  // namespace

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

// The plain T1 entry's core operations at its least traffic: M0 and M1 read
// once, front to back, each value weighted by the three tangent components of
// its path point into per-column sums of its testing function (kept in a
// per-thread table), and one complex result per column written to out
// (n_obs / n_path rows of n_seg, allocated and touched by the caller). No
// basis functions, no wings.
double accel_bare_t1(const std::complex<double>* M0, const std::complex<double>* M1,
                     std::complex<double>* out, std::int64_t n_obs, std::int64_t n_seg,
                     std::int64_t n_path) {
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        std::vector<double> sums(static_cast<std::size_t>(12 * n_seg + 8));
        double* X = sums.data();
#pragma omp for schedule(static)
        for (std::int64_t r = 0; r < n_obs / n_path; ++r) {
            std::fill(sums.begin(), sums.end(), 0.0);
            for (std::int64_t p = 0; p < n_path; ++p) {
                const std::int64_t o = r * n_path + p;
                const double* m0 = reinterpret_cast<const double*>(M0 + o * n_seg);
                const double* m1 = reinterpret_cast<const double*>(M1 + o * n_seg);
                const double w = 1.0 + 1e-3 * static_cast<double>(p);
                const __m256d w0 = _mm256_set1_pd(0.3 * w), w1 = _mm256_set1_pd(0.5 * w),
                              w2 = _mm256_set1_pd(0.7 * w);
                for (std::int64_t x = 0; x + 4 <= 2 * n_seg; x += 4) {
                    const __m256d v1 = _mm256_loadu_pd(m1 + x), v0 = _mm256_loadu_pd(m0 + x);
                    double* t = X + 6 * x;
                    _mm256_storeu_pd(t, _mm256_add_pd(_mm256_loadu_pd(t), _mm256_mul_pd(w0, v1)));
                    _mm256_storeu_pd(t + 4, _mm256_add_pd(_mm256_loadu_pd(t + 4), _mm256_mul_pd(w1, v1)));
                    _mm256_storeu_pd(t + 8, _mm256_add_pd(_mm256_loadu_pd(t + 8), _mm256_mul_pd(w2, v1)));
                    _mm256_storeu_pd(t + 12, _mm256_add_pd(_mm256_loadu_pd(t + 12), _mm256_mul_pd(w0, v0)));
                    _mm256_storeu_pd(t + 16, _mm256_add_pd(_mm256_loadu_pd(t + 16), _mm256_mul_pd(w1, v0)));
                    _mm256_storeu_pd(t + 20, _mm256_add_pd(_mm256_loadu_pd(t + 20), _mm256_mul_pd(w2, v0)));
                }
            }
            // one complex result per column of the testing function
            double* row = reinterpret_cast<double*>(out + r * n_seg);
            for (std::int64_t x = 0; x + 4 <= 2 * n_seg; x += 4)
                _mm256_storeu_pd(row + x, _mm256_add_pd(_mm256_loadu_pd(X + 6 * x),
                                                        _mm256_loadu_pd(X + 6 * x + 12)));
            total += X[0] + X[12 * n_seg - 1];
        }
    }
    return total;
}

// The weighted T1 entry's core operations: for every observer point and
// segment, the Fresnel window (the kernels' lane form: two distances, the
// specular cosine, the horizontal normal, the principal root and Smith's two
// divisions), four segments at a time and compiled as the kernel compiles its
// window loop, then applied to M1 and M0 read front to back with the path
// weight. Geometry is synthetic.
double accel_bare_t1_weighted(const std::complex<double>* M0, const std::complex<double>* M1,
                              std::int64_t n_obs, std::int64_t n_seg) {
    const double* g = bare_segments(n_seg);
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        std::vector<double> win(static_cast<std::size_t>(2 * n_seg));
#pragma omp for schedule(static)
        for (std::int64_t o = 0; o < n_obs; ++o) {
            bare_windows(0.1 + 1e-4 * static_cast<double>(o & 1023), -0.2, 1.5, 0.0, n_seg, g,
                         win.data());
            const double* m0 = reinterpret_cast<const double*>(M0 + o * n_seg);
            const double* m1 = reinterpret_cast<const double*>(M1 + o * n_seg);
            const __m256d w = _mm256_set1_pd(1.0 + 1e-3 * static_cast<double>(o & 7));
            // the window times each table, summed apart (rising wings take M1,
            // falling ones M0 too)
            __m256d acc1 = _mm256_setzero_pd(), acc0 = acc1;
            for (std::int64_t x = 0; x + 4 <= 2 * n_seg; x += 4) {
                const __m256d v = _mm256_mul_pd(w, _mm256_loadu_pd(win.data() + x));
                const __m256d v_re = _mm256_movedup_pd(v), v_im = _mm256_permute_pd(v, 0xF);
                const __m256d a = _mm256_loadu_pd(m1 + x), b = _mm256_loadu_pd(m0 + x);
                acc1 = _mm256_add_pd(acc1, _mm256_addsub_pd(_mm256_mul_pd(v_re, a),
                                                            _mm256_mul_pd(v_im, _mm256_permute_pd(a, 0x5))));
                acc0 = _mm256_add_pd(acc0, _mm256_addsub_pd(_mm256_mul_pd(v_re, b),
                                                            _mm256_mul_pd(v_im, _mm256_permute_pd(b, 0x5))));
            }
            alignas(32) double t[4];
            _mm256_store_pd(t, _mm256_add_pd(acc1, acc0));
            total += t[0] + t[1] + t[2] + t[3];
        }
    }
    return total;
}

}  // extern "C"
