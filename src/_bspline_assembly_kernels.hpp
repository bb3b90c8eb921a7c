// Parallel regions of the B-spline impedance assembly: dense, weighted and
// swept Z from a moment tensor, and the in-place window accumulators.
//
// Plain C++ on raw row-major arrays; the callers have checked every shape and
// index, allocated the result and released the interpreter lock. One work item
// is one basis pair (m, n) of the row-major pair sequence under the static
// schedule; cancellable regions poll the caller's word at the top of each item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "_accel_common.hpp"
#include "_bspline_combine_inline.hpp"

// Moment tensor J (D+1, D+1, n_i, n_j) of one wavenumber.
struct BsplineMomentTensor {
    const bspline_cplx* data;
    std::int64_t n_i, n_j;
};

// Basis tables: support_seg (n_basis, D+1), polys (n_basis, D+1, D+1).
struct BsplineBasis {
    const std::int64_t* supp;
    const double* polys;
    std::int64_t n_basis;
};

template <int D>
inline BsplineMoments bspline_moments_at(const BsplineMomentTensor& J, std::int64_t sm,
                                         std::int64_t sn) noexcept {
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(J.n_i) * J.n_j;
    return {J.data + sm * J.n_j + sn, (D + 1) * plane, plane};
}

// Charge factor of one call: -j/(omega eps_) for a real permittivity, or the
// complex c = c_re + j c_im that the entry formed.
template <bool COMPLEX_EPS>
inline BsplineCharge bspline_charge(double omega, double eps_, double c_re, double c_im) noexcept {
    BsplineCharge charge;
    if constexpr (COMPLEX_EPS) {
        charge.c_re = c_re;
        charge.c_im = c_im;
    } else {
        charge.inv_omega_eps = 1.0 / (omega * eps_);
    }
    return charge;
}

// Z (n_basis, n_basis) over all basis pairs of one moment tensor;
// accumulate(z, sm, sn, piece_sums) applies the segment pair's weights.
template <int D, bool COMPLEX_EPS, class Accumulate>
void bspline_pairs_region(const BsplineMomentTensor& J, const BsplineBasis& B, double omega_mu,
                          const BsplineCharge& charge, bspline_cplx* Z, CancelWatch& watch,
                          const Accumulate& accumulate) {
    constexpr int NM = D + 1;
    const std::int64_t nb = B.n_basis;
    const std::int64_t total = nb * nb;
#pragma omp parallel for schedule(static)
    for (std::int64_t item = 0; item < total; ++item) {
        if (watch.skip()) continue;
        const std::int64_t m = item / nb, n = item % nb;
        const BsplineZSums z = bspline_basis_pair<D>(
            B.supp + m * NM, B.polys + m * NM * NM, B.supp + n * NM, B.polys + n * NM * NM,
            [&](std::int64_t sm, std::int64_t sn) { return bspline_moments_at<D>(J, sm, sn); },
            accumulate);
        Z[item] = bspline_z_value<COMPLEX_EPS>(z, omega_mu, charge);
    }
}

// Dense Z: A-term weight td[sm, sn] (td is (n_i, n_j)), unweighted charge term.
template <int D, bool COMPLEX_EPS>
void bspline_dense_region(const double* td, const BsplineMomentTensor& J, const BsplineBasis& B,
                          double omega_mu, const BsplineCharge& charge, bspline_cplx* Z,
                          CancelWatch& watch) {
    const std::int64_t cols = J.n_j;
    bspline_pairs_region<D, COMPLEX_EPS>(
        J, B, omega_mu, charge, Z, watch,
        [=](BsplineZSums& acc, std::int64_t sm, std::int64_t sn, const BsplinePieceSums& s) {
            bspline_add_tangent(acc, td[sm * cols + sn], s);
        });
}

// Weighted Z: complex weights wA[sm, sn] on the A term, wPhi[sm, sn] on the
// charge term (both (n_i, n_j)).
template <int D, bool COMPLEX_EPS>
void bspline_weighted_region(const bspline_cplx* wA, const bspline_cplx* wPhi,
                             const BsplineMomentTensor& J, const BsplineBasis& B, double omega_mu,
                             const BsplineCharge& charge, bspline_cplx* Z, CancelWatch& watch) {
    const std::int64_t cols = J.n_j;
    bspline_pairs_region<D, COMPLEX_EPS>(
        J, B, omega_mu, charge, Z, watch,
        [=](BsplineZSums& acc, std::int64_t sm, std::int64_t sn, const BsplinePieceSums& s) {
            bspline_add_weights(acc, wA[sm * cols + sn], wPhi[sm * cols + sn], s);
        });
}

// Swept Z (n_k, n_basis, n_basis) from J (n_k, D+1, D+1, n_i, n_j); the pair
// weight is tangents_row[sm] . tangents_col[sn]; not cancellable.
template <int D>
void bspline_swept_region(const bspline_cplx* Jk, std::int64_t n_k, std::int64_t n_i,
                          std::int64_t n_j, const BsplineBasis& B, const double* t_row,
                          const double* t_col, const double* omega_array, double eps, double mu,
                          bspline_cplx* Z) {
    constexpr int NM = D + 1;
    const std::int64_t nb = B.n_basis;
    const std::int64_t total = nb * nb;
    const std::ptrdiff_t kstride = static_cast<std::ptrdiff_t>(NM) * NM * n_i * n_j;
#pragma omp parallel for schedule(static)
    for (std::int64_t item = 0; item < total; ++item) {
        const std::int64_t m = item / nb, n = item % nb;
        for (std::int64_t k = 0; k < n_k; ++k) {
            const BsplineMomentTensor J{Jk + k * kstride, n_i, n_j};
            BsplineCharge charge;
            const double omega_mu = omega_array[k] * mu;
            charge.inv_omega_eps = 1.0 / (omega_array[k] * eps);
            const BsplineZSums z = bspline_basis_pair<D>(
                B.supp + m * NM, B.polys + m * NM * NM, B.supp + n * NM, B.polys + n * NM * NM,
                [&](std::int64_t sm, std::int64_t sn) { return bspline_moments_at<D>(J, sm, sn); },
                [&](BsplineZSums& acc, std::int64_t sm, std::int64_t sn,
                    const BsplinePieceSums& s) {
                    const double* a = t_row + 3 * sm;
                    const double* b = t_col + 3 * sn;
                    bspline_add_tangent(acc, (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2], s);
                });
            Z[k * total + item] = bspline_z_value<false>(z, omega_mu, charge);
        }
    }
}

// One window [i0, i1) x [j0, j1) of segment pairs added into the caller's Z.
struct BsplineWindow {
    const bspline_cplx* J_chunk;  // (D+1, D+1, i1-i0, j1-j0)
    std::int64_t i0, i1, j0, j1;
    const double* tangents;       // (n_segs, 3), plain forms
    const bspline_cplx* wA;       // (i1-i0, j1-j0), weighted forms
    const bspline_cplx* wPhi;
    bspline_cplx scale;           // weighted forms
};

// Caller's Z: any strides (bytes), any alignment; cells are read and written
// through memcpy so that an unaligned view is no trap.
struct BsplineStridedZ {
    char* data;
    std::ptrdiff_t s0, s1;
};

template <int D, bool COMPLEX_EPS, bool WEIGHTED>
void bspline_windowed_region(const BsplineWindow& W, const BsplineBasis& B,
                             const std::int64_t* m_idx, std::int64_t n_m,
                             const std::int64_t* n_idx, std::int64_t n_n, double omega_mu,
                             const BsplineCharge& charge, BsplineStridedZ Z, CancelWatch& watch) {
    constexpr int NM = D + 1;
    const std::int64_t nr = W.i1 - W.i0, nc = W.j1 - W.j0;
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(nr) * nc;
    const std::int64_t total = n_m * n_n;
#pragma omp parallel for schedule(static)
    for (std::int64_t item = 0; item < total; ++item) {
        if (watch.skip()) continue;
        const std::int64_t m = m_idx[item / n_n], n = n_idx[item % n_n];
        const std::int64_t* supp_m = B.supp + m * NM;
        const std::int64_t* supp_n = B.supp + n * NM;
        const double* polys_m = B.polys + m * NM * NM;
        const double* polys_n = B.polys + n * NM * NM;
        BsplineZSums z;
#pragma GCC unroll 3
        for (int a = 0; a < NM; ++a) {
            const std::int64_t sm = supp_m[a];
            if (sm < W.i0 || sm >= W.i1) continue;
            const std::int64_t rr = sm - W.i0;
#pragma GCC unroll 3
            for (int b = 0; b < NM; ++b) {
                const std::int64_t sn = supp_n[b];
                if (sn < W.j0 || sn >= W.j1) continue;
                const std::int64_t cc = sn - W.j0;
                const BsplinePieceSums s = bspline_piece_sums<D>(
                    polys_m + a * NM, polys_n + b * NM,
                    BsplineMoments{W.J_chunk + rr * nc + cc, NM * plane, plane});
                if constexpr (WEIGHTED) {
                    bspline_add_weights_ieee(z, W.wA[rr * nc + cc], W.wPhi[rr * nc + cc], s);
                } else {
                    const double* x = W.tangents + 3 * sm;
                    const double* y = W.tangents + 3 * sn;
                    bspline_add_tangent(z, (x[1] * y[1] + x[0] * y[0]) + x[2] * y[2], s);
                }
            }
        }
        bspline_cplx zc = bspline_z_value<COMPLEX_EPS>(z, omega_mu, charge);
        if constexpr (WEIGHTED) zc = W.scale * zc;
        // The whole contribution goes in with one addition, so a cancelled
        // call leaves each selected cell at its old value or old + contribution.
        char* cell = Z.data + m * Z.s0 + n * Z.s1;
        bspline_cplx old;
        std::memcpy(static_cast<void*>(&old), cell, sizeof old);
        old += zc;
        std::memcpy(cell, static_cast<const void*>(&old), sizeof old);
    }
}
