// Tiled Gauss-Legendre quadrature of the regularised free-space kernel over
// one pair of straight segments: the per-tile core shared by the off-edge
// moment tensors and the fused off-edge impedance blocks.
//
//   J[p][q] = sum_{a,b} (Li w_a)(Lj w_b) (Li t_a)^p (Lj t_b)^q G(R_ab),
//   G(R) = exp(-jkR)/(4 pi R),  R = sqrt(|x_a - x_b|^2 + a^2).
//
// Sub-pairs s = a*n + b are taken in ascending s, in tiles of BSPLINE_QR_TILE.
// Every moment is one running sum in sub-pair order (offedge_pair_moments) or,
// for the swept form, a sum per tile added tile after tile. Each step below is
// one fixed sequence of roundings (fma where written), so that the real,
// complex, tiered, swept and extended-kernel paths agree bit for bit wherever
// they compute the same numbers. cos/sin run through the 4-lane libmvec
// variants on every full group of four sub-pairs of a tile and through the
// scalar functions on the last m mod 4.
//
// Plain C++ (no pybind11): raw pointers and extents only.
#pragma once

#include "_accel_common.hpp"
#include "_ek_factor_inline.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

// 1/(4 pi), the double nearest.
constexpr double BSPLINE_INV_4PI = 0.07957747154594767;

// One quadrature rule on [0, 1] (a tier of a ladder, or a plain rule).
struct OffedgeRule {
    const double* t;
    const double* w;
    std::size_t n;
};

// Rule points of a segment set for one rule, segment-major, coordinate rows:
// the point of node a on segment s has x at pos[(s*3 + 0)*n + a], y at
// pos[(s*3 + 1)*n + a], z at pos[(s*3 + 2)*n + a]. len[s] = |seg_r - seg_l|.
// A point is fma(seg_l, 1 - t, seg_r*t) per coordinate.
inline void offedge_segment_lengths(const double* seg_l, const double* seg_r, std::size_t n_seg,
                                    double* len) noexcept {
    for (std::size_t s = 0; s < n_seg; ++s) {
        const double dx = seg_r[3 * s] - seg_l[3 * s];
        const double dy = seg_r[3 * s + 1] - seg_l[3 * s + 1];
        const double dz = seg_r[3 * s + 2] - seg_l[3 * s + 2];
        len[s] = std::sqrt(std::fma(dz, dz, std::fma(dx, dx, dy * dy)));
    }
}

inline void offedge_rule_points(const double* seg_l, const double* seg_r, std::size_t n_seg,
                                const OffedgeRule& rule, double* pos) noexcept {
    const std::size_t n = rule.n;
    for (std::size_t s = 0; s < n_seg; ++s) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double l = seg_l[3 * s + c];
            const double r = seg_r[3 * s + c];
            double* row = pos + (s * 3 + c) * n;
            for (std::size_t a = 0; a < n; ++a) {
                const double t = rule.t[a];
                row[a] = std::fma(l, 1.0 - t, r * t);
            }
        }
    }
}

// One segment of a pair: its rule points (3 rows of n, as above) and length.
struct OffedgeSeg {
    const double* pos;
    double L;
};

// Per work item scratch of one tile, fixed size. NM = D + 1 powers per side.
template <int NM>
struct alignas(64) OffedgeTile {
    static constexpr std::size_t TILE = BSPLINE_QR_TILE;
    double R[TILE];
    double inv_R_4pi[TILE];
    double phases[TILE];
    double cos_phases[TILE];
    double sin_phases[TILE];
    double G_re[TILE];
    double G_im[TILE];
    double t1v[TILE];  // extended kernel: T1, T2 per sub-pair
    double t2v[TILE];
    // Weight factors: wuwu[p*NM + q][t] = A[p][t] * U[q][t] with
    // A[p] = (wi*wj)*ui^p and U[q] = uj^q (U[0] = 1 is not stored).
    double A[NM][TILE];
    double U[NM][TILE];
};

// Geometry of the tile [base, base + m): R and the weight factors.
template <int NM>
inline void offedge_tile_geometry(OffedgeTile<NM>& tile, const OffedgeSeg& si,
                                  const OffedgeSeg& sj, const OffedgeRule& rule, double a_squared,
                                  std::size_t base, std::size_t m) noexcept {
    const std::size_t n = rule.n;
    const double* xi = si.pos;
    const double* yi = si.pos + n;
    const double* zi = si.pos + 2 * n;
    const double* xj = sj.pos;
    const double* yj = sj.pos + n;
    const double* zj = sj.pos + 2 * n;
    std::size_t a = base / n;
    std::size_t b = base % n;
    std::size_t t0 = 0;
    while (t0 < m) {
        // a run of sub-pairs with fixed a and consecutive b
        const std::size_t run = std::min(n - b, m - t0);
        const double pxi = xi[a], pyi = yi[a], pzi = zi[a];
        const double wi = si.L * rule.w[a];
        const double ui = si.L * rule.t[a];
        const double ui2 = ui * ui;
        const double Lj = sj.L;
        double* R = tile.R + t0;
        double* A0 = tile.A[0] + t0;
        double* A1 = tile.A[1] + t0;
        double* U1 = tile.U[1] + t0;
        const double* xjb = xj + b;
        const double* yjb = yj + b;
        const double* zjb = zj + b;
        const double* wb = rule.w + b;
        const double* tb = rule.t + b;
        if constexpr (NM == 3) {
            double* A2 = tile.A[2] + t0;
            double* U2 = tile.U[2] + t0;
#pragma omp simd
            for (std::size_t r = 0; r < run; ++r) {
                const double dx = pxi - xjb[r];
                const double dy = pyi - yjb[r];
                const double dz = pzi - zjb[r];
                R[r] = std::sqrt(a_squared + std::fma(dz, dz, std::fma(dx, dx, dy * dy)));
                const double wj = Lj * wb[r];
                const double uj = Lj * tb[r];
                const double wij = wi * wj;
                A0[r] = wij;
                A1[r] = wij * ui;
                A2[r] = wij * ui2;
                U1[r] = uj;
                U2[r] = uj * uj;
            }
        } else {
#pragma omp simd
            for (std::size_t r = 0; r < run; ++r) {
                const double dx = pxi - xjb[r];
                const double dy = pyi - yjb[r];
                const double dz = pzi - zjb[r];
                R[r] = std::sqrt(a_squared + std::fma(dz, dz, std::fma(dx, dx, dy * dy)));
                const double wj = Lj * wb[r];
                const double uj = Lj * tb[r];
                const double wij = wi * wj;
                A0[r] = wij;
                A1[r] = wij * ui;
                U1[r] = uj;
            }
        }
        t0 += run;
        b = 0;
        ++a;
    }
}

// 1/(4 pi R): the constant divided by R, once per tile.
template <int NM>
inline void offedge_tile_inv(OffedgeTile<NM>& tile, std::size_t m) noexcept {
#pragma omp simd
    for (std::size_t t = 0; t < m; ++t) tile.inv_R_4pi[t] = BSPLINE_INV_4PI / tile.R[t];
}

// cos and sin of phases[0, m): 4-lane on full groups of four, scalar after.
template <int NM>
inline void offedge_tile_cos_sin(OffedgeTile<NM>& tile, double k, std::size_t m) noexcept {
    const std::size_t m4 = m & ~std::size_t(3);
    const double mk = -k;
#pragma omp simd simdlen(4)
    for (std::size_t t = 0; t < m4; ++t) {
        const double ph = mk * tile.R[t];
        tile.phases[t] = ph;
        tile.cos_phases[t] = cos(ph);
        tile.sin_phases[t] = sin(ph);
    }
#pragma GCC novector
    for (std::size_t t = m4; t < m; ++t) {
        const double ph = mk * tile.R[t];
        tile.phases[t] = ph;
        tile.cos_phases[t] = std::cos(ph);
        tile.sin_phases[t] = std::sin(ph);
    }
}

// G = exp(-jkR)/(4 pi R) for real k (COMPLEX_K false; k_im unused) or
// k = k + j k_im with the decay exp(k_im R) folded into the scale.
// Needs offedge_tile_inv first. With k_im = 0 both forms give the same bits.
template <bool COMPLEX_K, int NM>
inline void offedge_tile_green(OffedgeTile<NM>& tile, double k, double k_im,
                               std::size_t m) noexcept {
    offedge_tile_cos_sin(tile, k, m);
    if constexpr (COMPLEX_K) {
        for (std::size_t t = 0; t < m; ++t) {
            const double sc = tile.inv_R_4pi[t] * std::exp(k_im * tile.R[t]);
            tile.G_re[t] = sc * tile.cos_phases[t];
            tile.G_im[t] = sc * tile.sin_phases[t];
        }
    } else {
        (void)k_im;
#pragma omp simd
        for (std::size_t t = 0; t < m; ++t) {
            tile.G_re[t] = tile.inv_R_4pi[t] * tile.cos_phases[t];
            tile.G_im[t] = tile.inv_R_4pi[t] * tile.sin_phases[t];
        }
    }
}

// Extended kernel, wavenumber-independent halves T1, T2 of the tile.
template <int NM>
inline void offedge_tile_ek_terms(OffedgeTile<NM>& tile, const EkNumerators& ek,
                                  std::size_t m) noexcept {
    const double t1n = ek.t1, t2n = ek.t2;
#pragma omp simd
    for (std::size_t t = 0; t < m; ++t) ek_terms(tile.R[t], t1n, t2n, tile.t1v[t], tile.t2v[t]);
}

// Extended kernel, G <- G * fac for real k (x = k R).
template <int NM>
inline void offedge_tile_ek_apply(OffedgeTile<NM>& tile, double k, std::size_t m) noexcept {
#pragma omp simd
    for (std::size_t t = 0; t < m; ++t) {
        double fr, fi;
        ek_factor_terms(k * tile.R[t], tile.t1v[t], tile.t2v[t], fr, fi);
        ek_apply(fr, fi, tile.G_re[t], tile.G_im[t]);
    }
}

// NM*NM complex sums held as NM lanes-over-q vectors per p.
typedef double offedge_v4d __attribute__((vector_size(32), aligned(32)));

template <int NM>
struct OffedgeAcc {
    offedge_v4d re[NM];
    offedge_v4d im[NM];

    void clear() noexcept {
        for (int p = 0; p < NM; ++p) {
            re[p] = offedge_v4d{0.0, 0.0, 0.0, 0.0};
            im[p] = offedge_v4d{0.0, 0.0, 0.0, 0.0};
        }
    }
    // Moment (p, q) as a pair of doubles.
    double real(int p, int q) const noexcept { return re[p][q]; }
    double imag(int p, int q) const noexcept { return im[p][q]; }
};

// acc[p][q] += ((A[p][t] * U[q][t]) * G[t]) for t ascending: each lane is
// its own running sum, in sub-pair order.
template <int NM>
inline void offedge_tile_accumulate(const OffedgeTile<NM>& tile, std::size_t m,
                                    OffedgeAcc<NM>& acc) noexcept {
    offedge_v4d re[NM], im[NM];
    for (int p = 0; p < NM; ++p) {
        re[p] = acc.re[p];
        im[p] = acc.im[p];
    }
    for (std::size_t t = 0; t < m; ++t) {
        offedge_v4d u;
        if constexpr (NM == 3) {
            u = offedge_v4d{1.0, tile.U[1][t], tile.U[2][t], 0.0};
        } else {
            u = offedge_v4d{1.0, tile.U[1][t], 0.0, 0.0};
        }
        const double gr = tile.G_re[t];
        const double gi = tile.G_im[t];
        for (int p = 0; p < NM; ++p) {
            const offedge_v4d w = tile.A[p][t] * u;
            re[p] += w * gr;
            im[p] += w * gi;
        }
    }
    for (int p = 0; p < NM; ++p) {
        acc.re[p] = re[p];
        acc.im[p] = im[p];
    }
}

// Single-wavenumber moments of one segment pair into acc (cleared here):
// real or complex k, optionally the extended kernel on an eligible pair.
// An empty rule leaves acc zero.
template <int NM, bool COMPLEX_K, bool EK>
inline void offedge_pair_moments(const OffedgeSeg& si, const OffedgeSeg& sj,
                                 const OffedgeRule& rule, double a_squared, double k, double k_im,
                                 const EkNumerators* ek, OffedgeAcc<NM>& acc) noexcept {
    static_assert(!(EK && COMPLEX_K), "the extended-kernel moments take a real wavenumber");
    OffedgeTile<NM> tile;
    acc.clear();
    const std::size_t n_pairs = rule.n * rule.n;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min<std::size_t>(BSPLINE_QR_TILE, n_pairs - base);
        offedge_tile_geometry(tile, si, sj, rule, a_squared, base, m);
        offedge_tile_inv(tile, m);
        offedge_tile_green<COMPLEX_K>(tile, k, k_im, m);
        if constexpr (EK) {
            if (ek != nullptr) {
                offedge_tile_ek_terms(tile, *ek, m);
                offedge_tile_ek_apply(tile, k, m);
            }
        } else {
            (void)ek;
        }
        offedge_tile_accumulate(tile, m, acc);
    }
}
