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
        const BsplineZSums z = bspline_basis_pair_x2<D>(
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
        const std::int64_t* supp_m = B.supp + m * NM;
        const std::int64_t* supp_n = B.supp + n * NM;
        // the pair weights do not depend on the frequency: form them once
        double td[NM * NM];
#pragma GCC unroll 9
        for (int k = 0; k < NM * NM; ++k)
            td[k] = bspline_tangent_dot(t_row + 3 * supp_m[k / NM], t_col + 3 * supp_n[k % NM]);
        for (std::int64_t k = 0; k < n_k; ++k) {
            const BsplineMomentTensor J{Jk + k * kstride, n_i, n_j};
            BsplineCharge charge;
            const double omega_mu = omega_array[k] * mu;
            charge.inv_omega_eps = 1.0 / (omega_array[k] * eps);
            int piece = 0;  // accumulate runs in (a, b) order
            const BsplineZSums z = bspline_basis_pair_x2<D>(
                supp_m, B.polys + m * NM * NM, supp_n, B.polys + n * NM * NM,
                [&](std::int64_t sm, std::int64_t sn) { return bspline_moments_at<D>(J, sm, sn); },
                [&](BsplineZSums& acc, std::int64_t, std::int64_t, const BsplinePieceSums& s) {
                    bspline_add_tangent(acc, td[piece++], s);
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

// Adds one in-window piece pair: window weights (weighted forms) or the
// tangent dot of the two segments.
template <bool WEIGHTED>
struct bspline_window_add {
    const BsplineWindow& W;
    void operator()(BsplineZSums& acc, std::int64_t sm, std::int64_t sn,
                    const BsplinePieceSums& s) const noexcept {
        if constexpr (WEIGHTED) {
            const std::int64_t w = (sm - W.i0) * (W.j1 - W.j0) + (sn - W.j0);
            bspline_add_weights_ieee(acc, W.wA[w], W.wPhi[w], s);
        } else {
            bspline_add_tangent(acc,
                                bspline_tangent_dot(W.tangents + 3 * sm, W.tangents + 3 * sn), s);
        }
    }
};

// Sums of a basis pair with pieces outside the window, kept out of line so
// that the common all-inside path keeps its registers. An outside piece reads
// a block of zeros and is not accumulated: neither J_chunk nor the pair tables
// are touched for it.
template <int D, bool WEIGHTED>
[[gnu::noinline]] BsplineZSums bspline_window_straddling(const BsplineWindow& W,
                                                         const BsplineBasis& B, std::int64_t m,
                                                         std::int64_t n) {
    constexpr int NM = D + 1;
    static const bspline_cplx zeros[NM * NM] = {};
    const std::int64_t nc = W.j1 - W.j0;
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(W.i1 - W.i0) * nc;
    const auto inside = [&](std::int64_t sm, std::int64_t sn) {
        return sm >= W.i0 && sm < W.i1 && sn >= W.j0 && sn < W.j1;
    };
    return bspline_basis_pair_x2<D>(
        B.supp + m * NM, B.polys + m * NM * NM, B.supp + n * NM, B.polys + n * NM * NM,
        [&](std::int64_t sm, std::int64_t sn) {
            if (!inside(sm, sn)) return BsplineMoments{zeros, NM, 1};
            return BsplineMoments{W.J_chunk + (sm - W.i0) * nc + (sn - W.j0), NM * plane,
                                  plane};
        },
        [&](BsplineZSums& acc, std::int64_t sm, std::int64_t sn, const BsplinePieceSums& s) {
            if (inside(sm, sn)) bspline_window_add<WEIGHTED>{W}(acc, sm, sn, s);
        });
}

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
        bool all_in = true;
#pragma GCC unroll 3
        for (int a = 0; a < NM; ++a)
            all_in &= (supp_m[a] >= W.i0) & (supp_m[a] < W.i1) & (supp_n[a] >= W.j0) &
                      (supp_n[a] < W.j1);
        const auto chunk_at = [&](std::int64_t sm, std::int64_t sn) {
            return BsplineMoments{W.J_chunk + (sm - W.i0) * nc + (sn - W.j0), NM * plane, plane};
        };
        BsplineZSums z;
        if (all_in) {
            if constexpr (WEIGHTED) {
                z = bspline_basis_pair_x2<D>(supp_m, B.polys + m * NM * NM, supp_n,
                                             B.polys + n * NM * NM, chunk_at,
                                             bspline_window_add<WEIGHTED>{W});
            } else {
                double td[NM * NM];
#pragma GCC unroll 9
                for (int k = 0; k < NM * NM; ++k)
                    td[k] = bspline_tangent_dot(W.tangents + 3 * supp_m[k / NM],
                                                W.tangents + 3 * supp_n[k % NM]);
                int piece = 0;  // accumulate runs in (a, b) order
                z = bspline_basis_pair_x2<D>(
                    supp_m, B.polys + m * NM * NM, supp_n, B.polys + n * NM * NM, chunk_at,
                    [&](BsplineZSums& acc, std::int64_t, std::int64_t,
                        const BsplinePieceSums& s) { bspline_add_tangent(acc, td[piece++], s); });
            }
        } else {
            z = bspline_window_straddling<D, WEIGHTED>(W, B, m, n);
        }
        bspline_cplx zc = bspline_z_value<COMPLEX_EPS>(z, omega_mu, charge);
        if constexpr (WEIGHTED) zc = W.scale * zc;
        // The whole contribution goes in with one addition, so a cancelled
        // call leaves each selected cell at its old value or old + contribution.
        char* cell = Z.data + m * Z.s0 + n * Z.s1;
        double re, im;
        std::memcpy(&re, cell, 8);
        std::memcpy(&im, cell + 8, 8);
        re += zc.real();
        im += zc.imag();
        std::memcpy(cell, &re, 8);
        std::memcpy(cell + 8, &im, 8);
    }
}
