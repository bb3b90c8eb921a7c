// Bare loops of the sinusoidal kernels' core operations: per observer row (or
// test point), the distances of every source's two ends and Q nodes, one
// 4-lane cos/sin sweep over the row's phase table, and the weighted node sum;
// the far fill's loop adds the band update. No closed forms: this is the work
// any evaluation of these fields must do, the machine's limit for the kernels.
#include "_accel_common.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Geometry and phases of one row: returns the row's phase count.
std::size_t bare_row_phases(std::int64_t row, std::int64_t n_src, std::int64_t n_nodes,
                            double* ph, double* inv) {
    const std::size_t S = static_cast<std::size_t>(n_nodes) + 2;
    const double x0 = 0.37 * static_cast<double>(row % 101), rho2 = 0.25 + 1e-3 * (row % 7);
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double z = x0 - 0.011 * static_cast<double>(n), H = 0.05;
        const double r2 = std::sqrt((z - H) * (z - H) + rho2), r1 = std::sqrt((z + H) * (z + H) + rho2);
        double* p = ph + n * S;
        p[0] = -3.0 * r2;
        p[1] = -3.0 * r1;
        double* iv = inv + n * n_nodes;
        for (std::int64_t q = 0; q < n_nodes; ++q) {
            const double dz = z - H * (-0.9 + 0.25 * static_cast<double>(q));
            const double R = std::sqrt(dz * dz + rho2);
            p[2 + q] = -1.5 * R;
            iv[q] = 1.0 / R;
        }
    }
    return static_cast<std::size_t>(n_src) * S;
}

void bare_sweep(const double* ph, double* c, double* s, std::size_t P) {
#pragma omp simd
    for (std::size_t i = 0; i < P; ++i) c[i] = cos(ph[i]);
#pragma omp simd
    for (std::size_t i = 0; i < P; ++i) s[i] = sin(ph[i]);
}

// sum over sources of the end kernels and the weighted node remainders
double bare_row_sum(std::int64_t n_src, std::int64_t n_nodes, const double* c, const double* s,
                    const double* inv, double* field) {
    const std::size_t S = static_cast<std::size_t>(n_nodes) + 2;
    double total = 0.0;
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double* cn = c + n * S;
        const double* sn = s + n * S;
        const double* iv = inv + n * n_nodes;
        double re = cn[0] - cn[1], im = sn[0] - sn[1];
        for (std::int64_t q = 0; q < n_nodes; ++q) {
            re += ((-2.0 * sn[2 + q]) * sn[2 + q]) * iv[q];
            im += ((2.0 * sn[2 + q]) * cn[2 + q]) * iv[q];
        }
        field[2 * n] = re;
        field[2 * n + 1] = im;
        total += re;
    }
    return total;
}

}  // namespace

extern "C" {

// Field tensors: n_rows observer rows against n_src sources with n_nodes nodes.
double accel_bare_sinusoidal_rows(std::int64_t n_rows, std::int64_t n_src, std::int64_t n_nodes) {
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        const std::size_t P = static_cast<std::size_t>(n_src * (n_nodes + 2));
        std::vector<double> ph(P), c(P), s(P), inv(static_cast<std::size_t>(n_src * n_nodes)),
            field(2 * static_cast<std::size_t>(n_src));
#pragma omp for schedule(static)
        for (std::int64_t row = 0; row < n_rows; ++row) {
            const std::size_t n = bare_row_phases(row, n_src, n_nodes, ph.data(), inv.data());
            bare_sweep(ph.data(), c.data(), s.data(), n);
            total += bare_row_sum(n_src, n_nodes, c.data(), s.data(), inv.data(), field.data());
        }
    }
    return total;
}

// Far fill: n_seg test segments of nq points each, every point's field row
// reduced into a band of n_band rows (three terms, complex weights).
double accel_bare_sinusoidal_far_fill(std::int64_t n_seg, std::int64_t nq, std::int64_t n_src,
                                      std::int64_t n_nodes, std::int64_t n_band) {
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        const std::size_t P = static_cast<std::size_t>(n_src * (n_nodes + 2));
        std::vector<double> ph(P), c(P), s(P), inv(static_cast<std::size_t>(n_src * n_nodes)),
            field(2 * static_cast<std::size_t>(n_src));
        std::vector<double> band(6 * static_cast<std::size_t>(n_band * n_src));
#pragma omp for schedule(static)
        for (std::int64_t m = 0; m < n_seg; ++m) {
            for (double& b : band) b = 0.0;
            for (std::int64_t qt = 0; qt < nq; ++qt) {
                const std::int64_t o = m * nq + qt;
                const std::size_t n = bare_row_phases(o, n_src, n_nodes, ph.data(), inv.data());
                bare_sweep(ph.data(), c.data(), s.data(), n);
                total += bare_row_sum(n_src, n_nodes, c.data(), s.data(), inv.data(), field.data());
                for (std::int64_t e = 0; e < n_band; ++e) {
                    const double wr = 1.0 + 1e-3 * e, wi = 0.5;
                    for (int X = 0; X < 3; ++X) {
                        double* bd = band.data() + 2 * (X * n_band + e) * n_src;
#pragma omp simd
                        for (std::int64_t i = 0; i < n_src; ++i) {
                            bd[2 * i] += wr * field[2 * i] - wi * field[2 * i + 1];
                            bd[2 * i + 1] += wr * field[2 * i + 1] + wi * field[2 * i];
                        }
                    }
                }
            }
            total += band[0];
        }
    }
    return total;
}

}  // extern "C"
