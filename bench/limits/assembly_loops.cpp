// Bare loop of the B-spline Galerkin combine: per basis pair, (D+1)^2 piece
// pairs of (D+1)^2 moments each, read from a (D+1, D+1, N, N) complex tensor
// with the regular support sm = m + a, sn = n + b and the coefficients of a
// (n_basis, D+1, D+1) table: the kernel's loads and arithmetic without the
// support-table indirection, in plain scalar code.
#include <cstdint>

extern "C" {

double accel_bare_combine(const double* J, const double* polys, std::int64_t n_seg) {
    constexpr int NM = 3;
    const std::int64_t nb = n_seg - (NM - 1);
    const std::int64_t plane = 2 * n_seg * n_seg;  // doubles per (p, q) plane
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t item = 0; item < nb * nb; ++item) {
        const std::int64_t m = item / nb, n = item % nb;
        double a_re = 0.0, a_im = 0.0, f_re = 0.0, f_im = 0.0;
#pragma GCC unroll 3
        for (int a = 0; a < NM; ++a) {
#pragma GCC unroll 3
            for (int b = 0; b < NM; ++b) {
                const double* base = J + 2 * ((m + a) * n_seg + n + b);
                const double* c = polys + (m * NM + a) * NM;
                const double* d = polys + (n * NM + b) * NM;
                double s_re = 0.0, s_im = 0.0, t_re = 0.0, t_im = 0.0;
#pragma GCC unroll 3
                for (int p = 0; p < NM; ++p) {
#pragma GCC unroll 3
                    for (int q = 0; q < NM; ++q) {
                        const double prod = c[p] * d[q];
                        const double* j = base + (p * NM + q) * plane;
                        s_re += prod * j[0];
                        s_im += prod * j[1];
                        if (p >= 1 && q >= 1) {
                            const double* k = base + ((p - 1) * NM + q - 1) * plane;
                            t_re += (p * q) * prod * k[0];
                            t_im += (p * q) * prod * k[1];
                        }
                    }
                }
                const double td = 0.5;
                a_re += td * s_re;
                a_im += td * s_im;
                f_re += t_re;
                f_im += t_im;
            }
        }
        total += (a_re - f_im) + (a_im + f_re);
    }
    return total;
}

}  // extern "C"
