// Bare loops of the remainder-grid projection: per point pair the operations
// of one lookup (hypot, atan2, sqrt, cos/sin, two floors, two sets of Lagrange
// weights, a 4x4 stencil over four planes and the tangent projection) on one
// fixed table, with none of the region selection or argument plumbing.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace {

constexpr int NR = 64, NTH = 32;

const std::vector<std::complex<double>>& table() {
    static const std::vector<std::complex<double>> t = [] {
        std::vector<std::complex<double>> v(4 * NR * NTH);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = std::complex<double>(std::sin(0.1 * i), std::cos(0.07 * i));
        return v;
    }();
    return t;
}

inline void weights(double u, double* w) {
    const double a = u - 1.0, b = u - 2.0, c = u - 3.0;
    w[0] = -(a * b * c) / 6.0;
    w[1] = u * b * c / 2.0;
    w[2] = -(u * a * c) / 2.0;
    w[3] = u * a * b / 6.0;
}

// One pair: the lookup and projection, accumulated into (re, im).
inline void pair(const std::complex<double>* V, double dx, double dy, double hh, double& re,
                 double& im) {
    const double rho = std::hypot(dx, dy);
    const double r1 = std::sqrt(hh * hh + rho * rho);
    const double th = std::atan2(hh, rho);
    const double fr = r1 * 6.0, ft = th * 19.0;
    double ir = std::floor(fr) - 1.0, it = std::floor(ft) - 1.0;
    ir = ir < 0.0 ? 0.0 : (ir > NR - 4 ? NR - 4 : ir);
    it = it < 0.0 ? 0.0 : (it > NTH - 4 ? NTH - 4 : it);
    const int i0 = static_cast<int>(ir), j0 = static_cast<int>(it);
    double wr[4], wt[4];
    weights(fr - i0, wr);
    weights(ft - j0, wt);
    double s_re[4], s_im[4];
    for (int s = 0; s < 4; ++s) {
        const std::complex<double>* P = V + s * NR * NTH + i0 * NTH + j0;
        double a_re = 0.0, a_im = 0.0;
        for (int i = 0; i < 4; ++i) {
            double r_re = 0.0, r_im = 0.0;
            for (int j = 0; j < 4; ++j) {
                r_re += wt[j] * P[i * NTH + j].real();
                r_im += wt[j] * P[i * NTH + j].imag();
            }
            a_re += wr[i] * r_re;
            a_im += wr[i] * r_im;
        }
        s_re[s] = a_re;
        s_im[s] = a_im;
    }
    const double inv = 1.0 / r1;
    const double g_re = inv * std::cos(-2.0 * r1), g_im = inv * std::sin(-2.0 * r1);
    const double dhx = dx / rho, dhy = dy / rho;
    const double a = 0.3 * dhx + 0.2 * dhy, b = 0.5 * dhx - 0.1 * dhy, c = 0.7;
    const double f_re = a * s_re[2] + b * s_re[3] + c * s_re[1] - (a - c) * s_re[0];
    const double f_im = a * s_im[2] + b * s_im[3] + c * s_im[1] - (a - c) * s_im[0];
    re += g_re * f_re - g_im * f_im;
    im += g_re * f_im + g_im * f_re;
}

}  // namespace

extern "C" {

// n_rows x n_cols point pairs, rows split statically over the threads.
double accel_bare_somm_pairs(std::int64_t n_rows, std::int64_t n_cols) {
    const std::complex<double>* V = table().data();
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t r = 0; r < n_rows; ++r) {
        double re = 0.0, im = 0.0;
        const double ox = 1e-3 * static_cast<double>(r % 1000);
        for (std::int64_t c = 0; c < n_cols; ++c) {
            const double x = 1e-3 * static_cast<double>(c);
            pair(V, ox - x, 0.5 - 0.3 * x, 1.0 + 0.25 * x, re, im);
        }
        total += re + im;
    }
    return total;
}

// The fused block's per-segment-pair work: q x q pairs, then the fold of the
// pair values into d1 x d1 moments with two weight rows per node.
double accel_bare_somm_moments(std::int64_t n_seg_i, std::int64_t n_seg_j, std::int64_t q,
                               std::int64_t d1) {
    const std::complex<double>* V = table().data();
    double total = 0.0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : total)
    for (std::int64_t i = 0; i < n_seg_i; ++i) {
        std::vector<double> f_re(q), f_im(q), in_re(d1), in_im(d1), m_re(d1 * d1), m_im(d1 * d1);
        double sum = 0.0;
        for (std::int64_t j = 0; j < n_seg_j; ++j) {
            for (std::int64_t c = 0; c < d1 * d1; ++c) m_re[c] = m_im[c] = 0.0;
            for (std::int64_t a = 0; a < q; ++a) {
                const double ox = 1e-3 * static_cast<double>((i * q + a) % 1000);
                for (std::int64_t b = 0; b < q; ++b) {
                    const double x = 1e-3 * static_cast<double>(j * q + b);
                    double re = 0.0, im = 0.0;
                    pair(V, ox - x, 0.5 - 0.3 * x, 1.0 + 0.25 * x, re, im);
                    f_re[b] = re;
                    f_im[b] = im;
                }
                for (std::int64_t P = 0; P < d1; ++P) {
                    double sr = 0.0, si = 0.0;
                    for (std::int64_t b = 0; b < q; ++b) {
                        const double w = 0.1 * (P + 1) + 0.01 * b;
                        sr += w * f_re[b];
                        si += w * f_im[b];
                    }
                    in_re[P] = sr;
                    in_im[P] = si;
                }
                for (std::int64_t p = 0; p < d1; ++p) {
                    const double w = 0.2 * (p + 1) + 0.01 * a;
                    for (std::int64_t P = 0; P < d1; ++P) {
                        m_re[p * d1 + P] += w * in_re[P];
                        m_im[p * d1 + P] += w * in_im[P];
                    }
                }
            }
            for (std::int64_t c = 0; c < d1 * d1; ++c) sum += m_re[c] - m_im[c];
        }
        total += sum;
    }
    return total;
}

}  // extern "C"
