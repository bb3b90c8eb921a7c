// Bare loops of the kernels' core operations, timed beside each kernel as the
// machine's limit. Plain C functions loaded by bench/harness.py via ctypes.
#include "_accel_common.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {

// Quadrature core: per item, n_pairs points in tiles of 64 of
// sqrt, division, 4-lane cos/sin and a complex accumulation.
double accel_bare_quadrature(std::int64_t n_items, std::int64_t n_pairs) {
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t item = 0; item < n_items; ++item) {
        double R[BSPLINE_QR_TILE], c[BSPLINE_QR_TILE], s[BSPLINE_QR_TILE];
        double acc_re = 0.0, acc_im = 0.0;
        const double shift = 1e-3 * static_cast<double>(item % 97);
        for (std::int64_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
            const std::int64_t m = std::min<std::int64_t>(BSPLINE_QR_TILE, n_pairs - base);
#pragma omp simd
            for (std::int64_t t = 0; t < m; ++t) {
                const double x = shift + 1e-2 * static_cast<double>(base + t);
                R[t] = std::sqrt(1e-4 + x * x);
            }
#pragma omp simd
            for (std::int64_t t = 0; t < m; ++t) {
                c[t] = cos(-3.0 * R[t]);
                s[t] = sin(-3.0 * R[t]);
            }
            for (std::int64_t t = 0; t < m; ++t) {
                const double inv = 1.0 / R[t];
                acc_re += inv * c[t];
                acc_im += inv * s[t];
            }
        }
        total += acc_re + acc_im;
    }
    return total;
}

// Scalar arithmetic core: a dependent multiply-add chain per item.
double accel_bare_scalar(std::int64_t n_items, std::int64_t n_inner) {
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t item = 0; item < n_items; ++item) {
        double a = 1.0 + 1e-9 * static_cast<double>(item), b = 0.0;
        for (std::int64_t i = 0; i < n_inner; ++i) {
            b = b * 0.999999 + a;
            a = a * 1.0000001;
        }
        total += b;
    }
    return total;
}

// Memory streaming core: read n_doubles doubles reps times, in parallel.
double accel_bare_stream(std::int64_t n_doubles, std::int64_t reps) {
    static std::vector<double> buffer;
    if (static_cast<std::int64_t>(buffer.size()) != n_doubles) {
        buffer.assign(static_cast<std::size_t>(n_doubles), 0.0);
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n_doubles; ++i) buffer[static_cast<std::size_t>(i)] = 1e-9 * i;
    }
    const double* data = buffer.data();
    double total = 0.0;
    for (std::int64_t r = 0; r < reps; ++r) {
#pragma omp parallel for schedule(static) reduction(+ : total)
        for (std::int64_t i = 0; i < n_doubles; ++i) total += data[i];
    }
    return total;
}

}  // extern "C"
