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
// they compute the same numbers. cos, sin (and the complex decay's exp) run
// through the 4-lane libmvec variants on every full group of four sub-pairs of
// a tile and through the scalar functions on the last m mod 4.
//
// Plain C++ (no pybind11): raw pointers and extents only.
#pragma once

#include "_accel_common.hpp"
#include "_ek_factor_inline.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

// 4-lane AVX2 variants of libmvec, called on full groups of four.
extern "C" {
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_exp(__m256d);
}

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
// Rows are padded by one group of four so that a run's last group may be
// stored whole; entries at or past the tile's length are never read.
template <int NM>
struct alignas(64) OffedgeTile {
    static constexpr std::size_t TILE = BSPLINE_QR_TILE;
    static constexpr std::size_t PAD = TILE + 4;
    double R[PAD];
    double inv_R_4pi[PAD];  // swept form: 1/(4 pi R) kept across wavenumbers
    double G_re[PAD];
    double G_im[PAD];
    double t1v[PAD];  // extended kernel: T1, T2 per sub-pair
    double t2v[PAD];
    // Weight factors: weight (p, q) of sub-pair t is A[p][t] * U[t][q] with
    // A[p] = (wi*wj)*ui^p and U[t] = (1, uj, uj^2, 0).
    double A[NM][PAD];
    alignas(32) double U[PAD + 1][4];

    OffedgeTile() noexcept {
        for (std::size_t t = 0; t < PAD + 1; ++t) {
            U[t][0] = 1.0;
            U[t][1] = 0.0;
            U[t][2] = 0.0;
            U[t][3] = 0.0;
        }
    }
};

namespace offedge_detail {

// Lane masks for the first 0..4 lanes.
inline __m256i lane_mask(std::size_t cnt) noexcept {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(cnt)),
                              _mm256_setr_epi64x(0, 1, 2, 3));
}

inline __m256d load_part(const double* p, std::size_t cnt, __m256i mask) noexcept {
    return cnt == 4 ? _mm256_loadu_pd(p) : _mm256_maskload_pd(p, mask);
}

}  // namespace offedge_detail

// Geometry of a tile of m sub-pairs starting at node pair (a, b): R and the
// weight factors; (a, b) is advanced past the tile. Runs of fixed a and
// consecutive b are taken four b at a time.
template <int NM>
inline void offedge_tile_geometry(OffedgeTile<NM>& tile, const OffedgeSeg& si,
                                  const OffedgeSeg& sj, const OffedgeRule& rule, double a_squared,
                                  std::size_t& a, std::size_t& b, std::size_t m) noexcept {
    using namespace offedge_detail;
    const std::size_t n = rule.n;
    const double* xj = sj.pos;
    const double* yj = sj.pos + n;
    const double* zj = sj.pos + 2 * n;
    const __m256d a2v = _mm256_set1_pd(a_squared);
    const __m256d Lj = _mm256_set1_pd(sj.L);
    std::size_t t0 = 0;
    while (t0 < m) {
        const std::size_t run = std::min(n - b, m - t0);
        const __m256d pxi = _mm256_set1_pd(si.pos[a]);
        const __m256d pyi = _mm256_set1_pd(si.pos[n + a]);
        const __m256d pzi = _mm256_set1_pd(si.pos[2 * n + a]);
        const __m256d wi = _mm256_set1_pd(si.L * rule.w[a]);
        const double ui_s = si.L * rule.t[a];
        const __m256d ui = _mm256_set1_pd(ui_s);
        const __m256d ui2 = _mm256_set1_pd(ui_s * ui_s);
        for (std::size_t r = 0; r < run; r += 4) {
            const std::size_t cnt = std::min<std::size_t>(4, run - r);
            const __m256i mask = lane_mask(cnt);
            const std::size_t bb = b + r;
            const std::size_t t = t0 + r;
            const __m256d dx = _mm256_sub_pd(pxi, load_part(xj + bb, cnt, mask));
            const __m256d dy = _mm256_sub_pd(pyi, load_part(yj + bb, cnt, mask));
            const __m256d dz = _mm256_sub_pd(pzi, load_part(zj + bb, cnt, mask));
            const __m256d s2 =
                _mm256_fmadd_pd(dz, dz, _mm256_fmadd_pd(dx, dx, _mm256_mul_pd(dy, dy)));
            _mm256_storeu_pd(tile.R + t, _mm256_sqrt_pd(_mm256_add_pd(a2v, s2)));
            const __m256d wj = _mm256_mul_pd(Lj, load_part(rule.w + bb, cnt, mask));
            const __m256d uj = _mm256_mul_pd(Lj, load_part(rule.t + bb, cnt, mask));
            const __m256d wij = _mm256_mul_pd(wi, wj);
            _mm256_storeu_pd(tile.A[0] + t, wij);
            _mm256_storeu_pd(tile.A[1] + t, _mm256_mul_pd(wij, ui));
            // U[t] = (1, uj, uj^2, 0): lanes 1 and 2 written as one pair
            __m256d hi;
            if constexpr (NM == 3) {
                _mm256_storeu_pd(tile.A[2] + t, _mm256_mul_pd(wij, ui2));
                hi = _mm256_mul_pd(uj, uj);
            } else {
                hi = _mm256_setzero_pd();
            }
            const __m256d lo_pairs = _mm256_unpacklo_pd(uj, hi);  // (u0, v0, u2, v2)
            const __m256d hi_pairs = _mm256_unpackhi_pd(uj, hi);  // (u1, v1, u3, v3)
            _mm_storeu_pd(&tile.U[t][1], _mm256_castpd256_pd128(lo_pairs));
            if (cnt > 1) _mm_storeu_pd(&tile.U[t + 1][1], _mm256_castpd256_pd128(hi_pairs));
            if (cnt > 2) _mm_storeu_pd(&tile.U[t + 2][1], _mm256_extractf128_pd(lo_pairs, 1));
            if (cnt > 3) _mm_storeu_pd(&tile.U[t + 3][1], _mm256_extractf128_pd(hi_pairs, 1));
        }
        t0 += run;
        b += run;
        if (b == n) {
            b = 0;
            ++a;
        }
    }
}

// 1/(4 pi R): the constant divided by R (swept form, once per tile).
template <int NM>
inline void offedge_tile_inv(OffedgeTile<NM>& tile, std::size_t m) noexcept {
    const __m256d c = _mm256_set1_pd(BSPLINE_INV_4PI);
    for (std::size_t t = 0; t < m; t += 4)
        _mm256_storeu_pd(tile.inv_R_4pi + t, _mm256_div_pd(c, _mm256_loadu_pd(tile.R + t)));
}

// G = exp(-jkR)/(4 pi R) over the tile: phase (-k)*R, then (c/R)*cos and
// (c/R)*sin, for real k (COMPLEX_K false; k_im unused) or with the decay
// exp(k_im R) folded into the scale. With k_im = 0 both give the same bits.
// INV_READY: take c/R from tile.inv_R_4pi instead of dividing here.
template <bool COMPLEX_K, bool INV_READY, int NM>
inline void offedge_tile_green(OffedgeTile<NM>& tile, double k, double k_im,
                               std::size_t m) noexcept {
    const std::size_t m4 = m & ~std::size_t(3);
    const __m256d mk = _mm256_set1_pd(-k);
    const __m256d kim = _mm256_set1_pd(k_im);
    const __m256d c = _mm256_set1_pd(BSPLINE_INV_4PI);
    for (std::size_t t = 0; t < m4; t += 4) {
        const __m256d R = _mm256_loadu_pd(tile.R + t);
        const __m256d ph = _mm256_mul_pd(mk, R);
        const __m256d cs = _ZGVdN4v_cos(ph);
        const __m256d sn = _ZGVdN4v_sin(ph);
        __m256d sc = INV_READY ? _mm256_loadu_pd(tile.inv_R_4pi + t) : _mm256_div_pd(c, R);
        if constexpr (COMPLEX_K) sc = _mm256_mul_pd(sc, _ZGVdN4v_exp(_mm256_mul_pd(kim, R)));
        _mm256_storeu_pd(tile.G_re + t, _mm256_mul_pd(sc, cs));
        _mm256_storeu_pd(tile.G_im + t, _mm256_mul_pd(sc, sn));
    }
    for (std::size_t t = m4; t < m; ++t) {
        const double R = tile.R[t];
        const double ph = -k * R;
        double sc = INV_READY ? tile.inv_R_4pi[t] : BSPLINE_INV_4PI / R;
        if constexpr (COMPLEX_K) sc = sc * std::exp(k_im * R);
        tile.G_re[t] = sc * std::cos(ph);
        tile.G_im[t] = sc * std::sin(ph);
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

// NM*NM complex sums, one vector of q lanes per p.
template <int NM>
struct OffedgeAcc {
    __m256d re[NM];
    __m256d im[NM];

    void clear() noexcept {
        for (int p = 0; p < NM; ++p) {
            re[p] = _mm256_setzero_pd();
            im[p] = _mm256_setzero_pd();
        }
    }
    // Moment (p, q) as a pair of doubles.
    double real(int p, int q) const noexcept { return lane(re[p], q); }
    double imag(int p, int q) const noexcept { return lane(im[p], q); }

private:
    static double lane(__m256d v, int q) noexcept {
        alignas(32) double x[4];
        _mm256_store_pd(x, v);
        return x[q];
    }
};

// acc[p][q] = fma(A[p][t] * U[t][q], G[t], acc[p][q]) for t ascending: each
// lane is its own running sum, in sub-pair order.
template <int NM>
inline void offedge_tile_accumulate(const OffedgeTile<NM>& tile, std::size_t m,
                                    OffedgeAcc<NM>& acc) noexcept {
    __m256d re[NM], im[NM];
    for (int p = 0; p < NM; ++p) {
        re[p] = acc.re[p];
        im[p] = acc.im[p];
    }
    for (std::size_t t = 0; t < m; ++t) {
        const __m256d u = _mm256_load_pd(tile.U[t]);
        const __m256d gr = _mm256_broadcast_sd(tile.G_re + t);
        const __m256d gi = _mm256_broadcast_sd(tile.G_im + t);
        for (int p = 0; p < NM; ++p) {
            const __m256d w = _mm256_mul_pd(_mm256_broadcast_sd(tile.A[p] + t), u);
            re[p] = _mm256_fmadd_pd(w, gr, re[p]);
            im[p] = _mm256_fmadd_pd(w, gi, im[p]);
        }
    }
    for (int p = 0; p < NM; ++p) {
        acc.re[p] = re[p];
        acc.im[p] = im[p];
    }
}

// Single-wavenumber moments of one segment pair into acc (cleared here):
// real or complex k, and the extended kernel when ek is given (an eligible
// pair; EK instances only). An empty rule leaves acc zero. The tile is the
// caller's scratch, reusable from pair to pair.
template <int NM, bool COMPLEX_K, bool EK>
inline void offedge_pair_moments(OffedgeTile<NM>& tile, const OffedgeSeg& si,
                                 const OffedgeSeg& sj, const OffedgeRule& rule, double a_squared,
                                 double k, double k_im, const EkNumerators* ek,
                                 OffedgeAcc<NM>& acc) noexcept {
    static_assert(!(EK && COMPLEX_K), "the extended-kernel moments take a real wavenumber");
    acc.clear();
    const std::size_t n_pairs = rule.n * rule.n;
    std::size_t a = 0, b = 0;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min<std::size_t>(BSPLINE_QR_TILE, n_pairs - base);
        offedge_tile_geometry(tile, si, sj, rule, a_squared, a, b, m);
        offedge_tile_green<COMPLEX_K, false>(tile, k, k_im, m);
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

// The same with the calling thread's own scratch, set up once per thread.
template <int NM, bool COMPLEX_K, bool EK>
inline void offedge_pair_moments(const OffedgeSeg& si, const OffedgeSeg& sj,
                                 const OffedgeRule& rule, double a_squared, double k, double k_im,
                                 const EkNumerators* ek, OffedgeAcc<NM>& acc) noexcept {
    static thread_local OffedgeTile<NM> tile;
    offedge_pair_moments<NM, COMPLEX_K, EK>(tile, si, sj, rule, a_squared, k, k_im, ek, acc);
}
