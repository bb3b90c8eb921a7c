// Bare loop of the same-edge remainder kernel's core operations: per item
// (segment pair) n_pairs sub-pairs x n_k wavenumbers, 4 lanes at a time, of
// one multiply, two 4-lane sines, the half-angle product and the scale, then
// nd2 weighted complex accumulations per sub-pair and lane. No table reads,
// no result writes.
#include "_accel_common.hpp"

#include <algorithm>
#include <cstdint>

extern "C" {

double accel_bare_same_edge(std::int64_t n_items, std::int64_t n_k, std::int64_t n_pairs,
                            std::int64_t nd2) {
    constexpr int L = 4;
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t item = 0; item < n_items; ++item) {
        alignas(32) double acc_re[64 * L], acc_im[64 * L], nk[L];
        alignas(32) double W[64 * 64];
        const double shift = 1e-3 * static_cast<double>(item % 97);
        for (std::int64_t t = 0; t < nd2 * n_pairs; ++t) W[t] = 1.0 + 1e-3 * static_cast<double>(t);
        for (std::int64_t kb = 0; kb < n_k; kb += L) {
            for (int l = 0; l < L; ++l) nk[l] = -(0.5 + static_cast<double>(kb + l));
            std::fill(acc_re, acc_re + nd2 * L, 0.0);
            std::fill(acc_im, acc_im + nd2 * L, 0.0);
            for (std::int64_t qr = 0; qr < n_pairs; ++qr) {
                alignas(32) double gre[L], gim[L];
                const double R = shift + 1e-2 * static_cast<double>(qr + 1);
                const double s = 0.07957747154594767 / R;
#pragma omp simd aligned(gre, gim, nk : 32)
                for (int l = 0; l < L; ++l) {
                    const double phase = nk[l] * R;
                    const double hp = sin(0.5 * phase);
                    gre[l] = ((hp * -2.0) * hp) * s;
                    gim[l] = s * sin(phase);
                }
                for (std::int64_t pP = 0; pP < nd2; ++pP) {
                    const double w = W[pP * n_pairs + qr];
                    double* ar = acc_re + pP * L;
                    double* ai = acc_im + pP * L;
#pragma omp simd aligned(ar, ai, gre, gim : 32)
                    for (int l = 0; l < L; ++l) {
                        ar[l] += w * gre[l];
                        ai[l] += w * gim[l];
                    }
                }
            }
            for (std::int64_t t = 0; t < nd2 * L; ++t) total += acc_re[t] + acc_im[t];
        }
    }
    return total;
}

}  // extern "C"
