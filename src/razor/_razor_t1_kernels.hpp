// Razor-blade T1 assembly: each basis function's two wings integrated from
// the segment moments (M1/h rising, M0 - M1/h falling), contracted with the
// testing tangent or weighted by the A-term window, and summed over the path
// points of each testing function. Plain C++ on raw pointers; the bindings
// in _accel_razor_t1.cpp check and allocate.
//
// Work goes out in blocks of consecutive basis functions of one testing
// function, and a block works on its distinct wing columns (a chain's
// neighbouring basis functions share one): the path sums of the moments are
// formed per column, two columns at a time, so each moment value is read
// once, and the basis functions then take their wings from those sums.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "_fresnel_inline.hpp"

// Basis functions per work item of both entries.
constexpr std::size_t RAZOR_T1_BLOCK = 128;
// How far ahead along a moment row the plain entry asks for data, in doubles
// (four cache lines: tried 16 to 64 on 16384 x 2048 tables).
constexpr std::size_t RAZOR_PREFETCH = 32;

// Basis tables shared by both entries: wing segments, lengths, falling flags.
struct RazorBasis {
    const std::int64_t* s_a;
    const std::int64_t* s_b;
    const double* h_a;
    const double* h_b;
    const bool* fall_a;
    const bool* fall_b;
    std::size_t n;
};

// What a block reads of one basis function.
struct RazorWings {
    std::size_t ja, jb;
    double inv_ha, inv_hb;
    bool fall_a, fall_b;

    RazorWings(const RazorBasis& B, std::size_t j) noexcept
        : ja(static_cast<std::size_t>(B.s_a[j])),
          jb(static_cast<std::size_t>(B.s_b[j])),
          inv_ha(1.0 / B.h_a[j]),
          inv_hb(1.0 / B.h_b[j]),
          fall_a(B.fall_a[j]),
          fall_b(B.fall_b[j]) {}
};

// Moments of one (n_obs, n_seg) table pair, row-major.
struct RazorMoments {
    const std::complex<double>* M0;
    const std::complex<double>* M1;
    std::size_t n_obs;
    std::size_t n_seg;
};

// A-term window between observer point o with testing tangent t and a source
// segment with centre s and unit tangent u. kind 1: coefficient times the dot
// with the mirrored source tangent. kind 0: the Fresnel image weight with d
// from the image of the source centre to the observer.
inline std::complex<double> razor_a_window(int kind, double ox, double oy, double oz, double tx,
                                           double ty, double tz, double sx, double sy, double sz,
                                           double ux, double uy, double uz, double ground_z,
                                           std::complex<double> eps_t,
                                           std::complex<double> coefficient) noexcept {
    const double td_img = tx * ux + ty * uy - tz * uz;
    if (kind == 1) return coefficient * td_img;
    const double d[3] = {ox - sx, oy - sy, (oz + sz) - 2.0 * ground_z};
    const FresnelImage f = fresnel_image(d, eps_t);
    const double tm_p = f.p_hat[0] * tx + f.p_hat[1] * ty;
    const double tn_p = f.p_hat[0] * ux + f.p_hat[1] * uy;
    const double P = tm_p * tn_p;
    return f.rho_v * (td_img - P) - f.rho_h * P;
}

// Loads two complex values into one vector: (lo.re, lo.im, hi.re, hi.im).
[[gnu::always_inline]] inline __m256d razor_load_pair(const double* lo, const double* hi) noexcept {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1);
}

// Columns off0 and off1 (in doubles) of one moment row: one load when they
// are neighbours.
[[gnu::always_inline]] inline __m256d razor_load_columns(const double* row, std::size_t off0,
                                                         std::size_t off1, bool contig) noexcept {
    return contig ? _mm256_loadu_pd(row + off0) : razor_load_pair(row + off0, row + off1);
}

// (x0, x0, x1, x1) and (x2, x2, x3, x3): four per-item reals against the
// (re, im) lanes of four items.
[[gnu::always_inline]] inline void razor_spread(__m256d x, __m256d& lo, __m256d& hi) noexcept {
    lo = _mm256_permute4x64_pd(x, 0x50);
    hi = _mm256_permute4x64_pd(x, 0xFA);
}

// One wing side of a block of basis functions: per item its segment column,
// reciprocal length and falling flag, and the same laid out for four items
// at a time (each value twice, once per (re, im) lane).
struct RazorWingSide {
    std::size_t col[RAZOR_T1_BLOCK];
    double inv_h[RAZOR_T1_BLOCK];
    bool fall[RAZOR_T1_BLOCK];
    alignas(32) double inv2[2 * RAZOR_T1_BLOCK];
    alignas(32) std::int64_t fall2[2 * RAZOR_T1_BLOCK];
    bool any_fall4[RAZOR_T1_BLOCK / 4];

    void set(std::size_t i, std::size_t c, double inv, bool f) noexcept {
        col[i] = c;
        inv_h[i] = inv;
        fall[i] = f;
        inv2[2 * i] = inv2[2 * i + 1] = inv;
        fall2[2 * i] = fall2[2 * i + 1] = f ? -1 : 0;
        if (i % 4 == 0) any_fall4[i / 4] = false;
        any_fall4[i / 4] = any_fall4[i / 4] || f;
    }
};

// The block of basis functions [j0, j0 + n), the same for every testing
// function, so formed once per call. n4 items can run four at a time.
struct RazorBlock {
    std::size_t j0, n, n4;
    RazorWingSide a, b;

    void load(const RazorBasis& B, std::size_t first) noexcept {
        j0 = first;
        n = std::min(RAZOR_T1_BLOCK, B.n - first);
        n4 = n & ~std::size_t{3};
        for (std::size_t i = 0; i < n; ++i) {
            const RazorWings wg(B, j0 + i);
            a.set(i, wg.ja, wg.inv_ha, wg.fall_a);
            b.set(i, wg.jb, wg.inv_hb, wg.fall_b);
        }
    }
};

inline std::size_t razor_blocks(std::size_t n_basis) noexcept {
    return (n_basis + RAZOR_T1_BLOCK - 1) / RAZOR_T1_BLOCK;
}

// The distinct wing columns of a block: consecutive basis functions of a
// chain share a segment (wing b of one is wing a of the next). Column pairs
// are read together; an odd count repeats the last column, whose copy is
// never used.
struct RazorBlockColumns {
    static constexpr std::size_t CAP = 2 * RAZOR_T1_BLOCK;
    std::size_t n;
    std::size_t seg[CAP + 1];
    bool falls[CAP + 1];  // a falling wing runs through the column: M0 is needed
    std::size_t col_a[RAZOR_T1_BLOCK], col_b[RAZOR_T1_BLOCK];
    // items 4g..4g+3 have wing a in four neighbouring columns, and wing b too
    bool runs4[RAZOR_T1_BLOCK / 4];

    void load(const RazorBlock& blk) noexcept {
        n = 0;
        for (std::size_t i = 0; i < blk.n; ++i) {
            if (i > 0 && blk.a.col[i] == blk.b.col[i - 1]) {
                col_a[i] = col_b[i - 1];
                falls[col_a[i]] = falls[col_a[i]] || blk.a.fall[i];
            } else {
                col_a[i] = n;
                seg[n] = blk.a.col[i];
                falls[n++] = blk.a.fall[i];
            }
            col_b[i] = n;
            seg[n] = blk.b.col[i];
            falls[n++] = blk.b.fall[i];
        }
        seg[n] = seg[n - 1];
        falls[n] = falls[n - 1];
        for (std::size_t g = 0; 4 * g + 4 <= blk.n; ++g) {
            bool run = true;
            for (std::size_t k = 1; k < 4; ++k)
                run = run && col_a[4 * g + k] == col_a[4 * g] + k &&
                      col_b[4 * g + k] == col_b[4 * g] + k;
            runs4[g] = run;
        }
    }
};

// Path sums of one block for the plain entry: per column and tangent axis c,
// X_c = sum_p wt[o][c] M1[o, col] and Y_c the same of M0, (re, im) interleaved.
struct RazorPathSums {
    alignas(32) double X[3][2 * RazorBlockColumns::CAP + 4];
    alignas(32) double Y[3][2 * RazorBlockColumns::CAP + 4];
};

// Columns c, c + 1 of a block: both path sums of each moment table, the path
// points in order. CONTIG: the two segments are neighbours, one load reads
// both. FALL: some wing through them falls, so M0 is summed too.
template <bool CONTIG, bool FALL>
inline void razor_column_pair(const double* m0, const double* m1, std::size_t row_stride,
                              std::size_t off0, std::size_t off1, const double* wt,
                              std::size_t n_path, double* x[3], double* y[3]) noexcept {
    __m256d x0 = _mm256_setzero_pd(), x1 = x0, x2 = x0, y0 = x0, y1 = x0, y2 = x0;
    for (std::size_t p = 0; p < n_path; ++p) {
        const double* r1 = m1 + p * row_stride;
        // a pair reads eight rows at once, more streams than the hardware
        // follows well; asking a few lines ahead keeps each row flowing
        _mm_prefetch(reinterpret_cast<const char*>(r1 + off0 + RAZOR_PREFETCH), _MM_HINT_T0);
        if (FALL)
            _mm_prefetch(reinterpret_cast<const char*>(m0 + p * row_stride + off0 + RAZOR_PREFETCH),
                         _MM_HINT_T0);
        const __m256d v1 = razor_load_columns(r1, off0, off1, CONTIG);
        const __m256d w0 = _mm256_broadcast_sd(wt + 3 * p), w1 = _mm256_broadcast_sd(wt + 3 * p + 1),
                      w2 = _mm256_broadcast_sd(wt + 3 * p + 2);
        x0 = _mm256_add_pd(x0, _mm256_mul_pd(w0, v1));
        x1 = _mm256_add_pd(x1, _mm256_mul_pd(w1, v1));
        x2 = _mm256_add_pd(x2, _mm256_mul_pd(w2, v1));
        if (FALL) {
            const double* r0 = m0 + p * row_stride;
            const __m256d v0 = razor_load_columns(r0, off0, off1, CONTIG);
            y0 = _mm256_add_pd(y0, _mm256_mul_pd(w0, v0));
            y1 = _mm256_add_pd(y1, _mm256_mul_pd(w1, v0));
            y2 = _mm256_add_pd(y2, _mm256_mul_pd(w2, v0));
        }
    }
    _mm256_store_pd(x[0], x0);
    _mm256_store_pd(x[1], x1);
    _mm256_store_pd(x[2], x2);
    if (FALL) {
        _mm256_store_pd(y[0], y0);
        _mm256_store_pd(y[1], y1);
        _mm256_store_pd(y[2], y2);
    }
}

// One wing of item i from the path sums: sum_c d_c m_c with m_c = X_c / h
// rising, Y_c - X_c / h falling.
[[gnu::always_inline]] inline __m128d razor_wing_sum(const RazorPathSums& S, std::size_t col,
                                                     double inv_h, bool falling, double d0,
                                                     double d1, double d2) noexcept {
    const __m128d inv = _mm_set1_pd(inv_h);
    const double d[3] = {d0, d1, d2};
    __m128d sum = _mm_setzero_pd();
    for (int c = 0; c < 3; ++c) {
        __m128d m = _mm_mul_pd(_mm_load_pd(S.X[c] + 2 * col), inv);
        if (falling) m = _mm_sub_pd(_mm_load_pd(S.Y[c] + 2 * col), m);
        sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(d[c]), m));
    }
    return sum;
}

// What every testing function does with one block of basis functions: its
// wings and its distinct columns. The same for every row, so formed once.
template <class Columns>
struct RazorPlan {
    RazorBlock wings;
    Columns cols;

    // block b of B; extra: what the columns need besides the wings
    template <class... Extra>
    void load(const RazorBasis& B, std::size_t b, const Extra&... extra) noexcept {
        wings.load(B, b * RAZOR_T1_BLOCK);
        cols.load(wings, extra...);
    }
};
using RazorPlainPlan = RazorPlan<RazorBlockColumns>;

// razor_wing_sum for items i..i+3 (i a multiple of 4) whose wings lie in the
// neighbouring columns col, col + 1, ..., lane for lane the same operations;
// d holds the three tangent rows at the items' first basis function.
[[gnu::always_inline]] inline void razor_wing_sum4(const RazorPathSums& S, std::size_t col,
                                                   const RazorWingSide& side, std::size_t i,
                                                   const double* const d[3], __m256d& lo,
                                                   __m256d& hi) noexcept {
    const __m256d inv_lo = _mm256_load_pd(side.inv2 + 2 * i);
    const __m256d inv_hi = _mm256_load_pd(side.inv2 + 2 * i + 4);
    const bool falls = side.any_fall4[i / 4];
    const __m256d f_lo = _mm256_castsi256_pd(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(side.fall2 + 2 * i)));
    const __m256d f_hi = _mm256_castsi256_pd(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(side.fall2 + 2 * i + 4)));
    lo = _mm256_setzero_pd();
    hi = _mm256_setzero_pd();
    for (int c = 0; c < 3; ++c) {
        __m256d d_lo, d_hi;
        razor_spread(_mm256_loadu_pd(d[c]), d_lo, d_hi);
        __m256d m_lo = _mm256_mul_pd(_mm256_loadu_pd(S.X[c] + 2 * col), inv_lo);
        __m256d m_hi = _mm256_mul_pd(_mm256_loadu_pd(S.X[c] + 2 * col + 4), inv_hi);
        if (falls) {
            m_lo = _mm256_blendv_pd(m_lo, _mm256_sub_pd(_mm256_loadu_pd(S.Y[c] + 2 * col), m_lo), f_lo);
            m_hi = _mm256_blendv_pd(m_hi, _mm256_sub_pd(_mm256_loadu_pd(S.Y[c] + 2 * col + 4), m_hi),
                                    f_hi);
        }
        lo = _mm256_add_pd(lo, _mm256_mul_pd(d_lo, m_lo));
        hi = _mm256_add_pd(hi, _mm256_mul_pd(d_hi, m_hi));
    }
}

// Plain entry: T1[r, j] = sum_p wts[o] (t_out[o].td_a[:, j] ma + t_out[o].td_b[:, j] mb),
// summed as sum_c td_a[c, j] (sum_p wts[o] t_out[o, c] ma) + the same of wing b.
// Scratch: plans for razor_blocks(n_basis) blocks, wt for 3 n_obs doubles
// (wts[o] t_out[o, c]).
inline void razor_assemble_t1_kernel(const RazorMoments& M, const RazorBasis& B,
                                     RazorPlainPlan* plans, const double* t_out,
                                     const double* td_a, const double* td_b, const double* wts,
                                     std::size_t n_path, double* wt,
                                     std::complex<double>* T1) noexcept {
    const std::size_t nb = B.n, n_blocks = razor_blocks(nb), n_seg = M.n_seg;
    const std::size_t n_units = (M.n_obs / n_path) * n_blocks;
    if (n_units == 0) return;
#pragma omp parallel
    {
#pragma omp for schedule(static) nowait
        for (std::size_t b = 0; b < n_blocks; ++b) plans[b].load(B, b);
#pragma omp for schedule(static)
        for (std::size_t o = 0; o < M.n_obs; ++o)
            for (int c = 0; c < 3; ++c) wt[3 * o + c] = wts[o] * t_out[3 * o + c];
        RazorPathSums S{};  // a falling group reads Y of rising neighbours too, then drops it
#pragma omp for schedule(static)
        for (std::size_t unit = 0; unit < n_units; ++unit) {
            const std::size_t r = unit / n_blocks;
            const RazorBlock& blk = plans[unit % n_blocks].wings;
            const RazorBlockColumns& C = plans[unit % n_blocks].cols;
            const double* m0 = reinterpret_cast<const double*>(M.M0 + r * n_path * n_seg);
            const double* m1 = reinterpret_cast<const double*>(M.M1 + r * n_path * n_seg);
            const double* w = wt + 3 * r * n_path;
            for (std::size_t c = 0; c < C.n; c += 2) {
                const std::size_t off0 = 2 * C.seg[c], off1 = 2 * C.seg[c + 1];
                double* x[3] = {S.X[0] + 2 * c, S.X[1] + 2 * c, S.X[2] + 2 * c};
                double* y[3] = {S.Y[0] + 2 * c, S.Y[1] + 2 * c, S.Y[2] + 2 * c};
                const bool contig = off1 == off0 + 2, fall = C.falls[c] || C.falls[c + 1];
                if (contig && fall)
                    razor_column_pair<true, true>(m0, m1, 2 * n_seg, off0, off1, w, n_path, x, y);
                else if (contig)
                    razor_column_pair<true, false>(m0, m1, 2 * n_seg, off0, off1, w, n_path, x, y);
                else if (fall)
                    razor_column_pair<false, true>(m0, m1, 2 * n_seg, off0, off1, w, n_path, x, y);
                else
                    razor_column_pair<false, false>(m0, m1, 2 * n_seg, off0, off1, w, n_path, x, y);
            }
            double* row = reinterpret_cast<double*>(T1 + r * nb + blk.j0);
            for (std::size_t i = 0; i < blk.n4; i += 4) {
                if (!C.runs4[i / 4]) continue;
                const std::size_t j = blk.j0 + i;
                const double* const da[3] = {td_a + j, td_a + nb + j, td_a + 2 * nb + j};
                const double* const db[3] = {td_b + j, td_b + nb + j, td_b + 2 * nb + j};
                __m256d a_lo, a_hi, b_lo, b_hi;
                razor_wing_sum4(S, C.col_a[i], blk.a, i, da, a_lo, a_hi);
                razor_wing_sum4(S, C.col_b[i], blk.b, i, db, b_lo, b_hi);
                _mm256_storeu_pd(row + 2 * i, _mm256_add_pd(a_lo, b_lo));
                _mm256_storeu_pd(row + 2 * i + 4, _mm256_add_pd(a_hi, b_hi));
            }
            for (std::size_t i = 0; i < blk.n; ++i) {
                if (i < blk.n4 && C.runs4[i / 4]) continue;
                const std::size_t j = blk.j0 + i;
                const __m128d ga = razor_wing_sum(S, C.col_a[i], blk.a.inv_h[i], blk.a.fall[i],
                                                  td_a[j], td_a[nb + j], td_a[2 * nb + j]);
                const __m128d gb = razor_wing_sum(S, C.col_b[i], blk.b.inv_h[i], blk.b.fall[i],
                                                  td_b[j], td_b[nb + j], td_b[2 * nb + j]);
                _mm_storeu_pd(row + 2 * i, _mm_add_pd(ga, gb));
            }
        }
    }
}

struct RazorWindowGeometry {
    const double* obs_c;
    const double* obs_t;
    const double* src_c;
    const double* src_t;
    int kind;
    std::complex<double> eps_t;
    double ground_z;
    std::complex<double> coefficient;

    std::complex<double> window(std::size_t o, std::size_t s) const noexcept {
        const double* oc = obs_c + 3 * o;
        const double* ot = obs_t + 3 * o;
        const double* sc = src_c + 3 * s;
        const double* st = src_t + 3 * s;
        return razor_a_window(kind, oc[0], oc[1], oc[2], ot[0], ot[1], ot[2], sc[0], sc[1], sc[2],
                              st[0], st[1], st[2], ground_z, eps_t, coefficient);
    }
};

// The distinct wing columns of a block and their segments' geometry.
struct RazorBlockSegments : RazorBlockColumns {
    alignas(32) double cx[CAP], cy[CAP], cz[CAP], ux[CAP], uy[CAP], uz[CAP];

    void load(const RazorBlock& blk, const RazorWindowGeometry& G) noexcept {
        RazorBlockColumns::load(blk);
        for (std::size_t c = 0; c < n; ++c) {
            const double* sc = G.src_c + 3 * seg[c];
            const double* st = G.src_t + 3 * seg[c];
            cx[c] = sc[0], cy[c] = sc[1], cz[c] = sc[2];
            ux[c] = st[0], uy[c] = st[1], uz[c] = st[2];
        }
    }
};

// Fresnel windows of observer point o against every column of S, four
// columns at a time, into win as (re, im) pairs. The coefficients are the
// lane form of fresnel_image (the same steps on plain doubles, no
// contraction), so a window does not depend on the lane or the block it is
// formed in.
[[gnu::optimize("no-trapping-math")]] inline void razor_fresnel_windows(
    const RazorWindowGeometry& G, std::size_t o, const RazorBlockSegments& S,
    double* win) noexcept {
    const double* oc = G.obs_c + 3 * o;
    const double* ot = G.obs_t + 3 * o;
    const double ox = oc[0], oy = oc[1], oz = oc[2];
    const double tx = ot[0], ty = ot[1], tz = ot[2];
    const double er = G.eps_t.real(), ei = G.eps_t.imag();
#pragma omp simd
    for (std::size_t c = 0; c < S.n; ++c) {
        const double dx = ox - S.cx[c], dy = oy - S.cy[c], dz = (oz + S.cz[c]) - 2.0 * G.ground_z;
        const double hyp = std::sqrt(dx * dx + dy * dy);
        const double dist = std::sqrt(dz * dz + hyp * hyp);
        // std::max(dist, FRESNEL_GUARD), spelled out: a call would keep the loop scalar
        const double ct = dz / (dist < FRESNEL_GUARD ? FRESNEL_GUARD : dist);
        // a NaN hyp fails the comparison and takes the fallback too
        const bool slanted = hyp > FRESNEL_GUARD;
        const double den = slanted ? hyp : 1.0;
        const double px = slanted ? -dy / den : 1.0, py = slanted ? dx / den : 0.0;
        double rvr, rvi, rhr, rhi;
        refl_rho(er, ei, ct, rvr, rvi, rhr, rhi);
        const double td_img = tx * S.ux[c] + ty * S.uy[c] - tz * S.uz[c];
        const double P = (px * tx + py * ty) * (px * S.ux[c] + py * S.uy[c]);
        const double tdp = td_img - P;
        win[2 * c] = rvr * tdp - rhr * P;
        win[2 * c + 1] = rvi * tdp - rhi * P;
    }
}

// Windows of observer point o against every column of S, any kind and any
// permittivity.
inline void razor_block_windows(const RazorWindowGeometry& G, std::size_t o,
                                const RazorBlockSegments& S, double* win) noexcept {
    if (G.kind == 0 && refl_lanes_fit(G.eps_t)) {
        razor_fresnel_windows(G, o, S, win);
        return;
    }
    for (std::size_t c = 0; c < S.n; ++c) {
        const std::complex<double> w = G.window(o, S.seg[c]);
        win[2 * c] = w.real();
        win[2 * c + 1] = w.imag();
    }
}

// x y for two interleaved complex pairs, (x.re y.re - x.im y.im, x.re y.im + x.im y.re)
[[gnu::always_inline]] inline __m256d razor_cmul(__m256d x, __m256d y) noexcept {
    const __m256d re_y = _mm256_mul_pd(_mm256_movedup_pd(x), y);
    const __m256d im_y = _mm256_mul_pd(_mm256_permute_pd(x, 0xF), _mm256_permute_pd(y, 0x5));
    return _mm256_addsub_pd(re_y, im_y);
}

using RazorWeightedPlan = RazorPlan<RazorBlockSegments>;

// Path sums of one block for the weighted entry: per column
// Z1 = sum_p wts[o] win(o, col) M1[o, col] and Z0 the same of M0.
struct RazorWindowSums {
    alignas(32) double Z1[2 * RazorBlockSegments::CAP + 4];
    alignas(32) double Z0[2 * RazorBlockSegments::CAP + 4];
};

// One wing of item i from the window sums: Z1 / h rising, Z0 - Z1 / h falling.
[[gnu::always_inline]] inline __m128d razor_window_wing(const RazorWindowSums& Z, std::size_t col,
                                                        double inv_h, bool falling) noexcept {
    const __m128d m = _mm_mul_pd(_mm_load_pd(Z.Z1 + 2 * col), _mm_set1_pd(inv_h));
    return falling ? _mm_sub_pd(_mm_load_pd(Z.Z0 + 2 * col), m) : m;
}

// Weighted entry: the tangent dots replaced by sig times the A-term window,
// summed as sig_a (sum_p wts[o] win(o, col) ma) + the same of wing b: per path
// point the block's windows, then its column pairs. Scratch: plans for
// razor_blocks(n_basis) blocks.
inline void razor_assemble_t1_weighted_kernel(const RazorMoments& M, const RazorBasis& B,
                                              RazorWeightedPlan* plans, const double* sig_a,
                                              const double* sig_b, const RazorWindowGeometry& G,
                                              const double* wts, std::size_t n_path,
                                              std::complex<double>* T1) noexcept {
    const std::size_t nb = B.n, n_blocks = razor_blocks(nb), n_seg = M.n_seg;
    const std::size_t n_units = (M.n_obs / n_path) * n_blocks;
    if (n_units == 0) return;
#pragma omp parallel
    {
#pragma omp for schedule(static)
        for (std::size_t b = 0; b < n_blocks; ++b) plans[b].load(B, b, G);
        alignas(32) double win[2 * RazorBlockSegments::CAP + 4];
        RazorWindowSums Z;
#pragma omp for schedule(static)
        for (std::size_t unit = 0; unit < n_units; ++unit) {
            const std::size_t r = unit / n_blocks;
            const RazorBlock& blk = plans[unit % n_blocks].wings;
            const RazorBlockSegments& S = plans[unit % n_blocks].cols;
            const std::size_t n_pairs = (S.n + 1) / 2;
            std::fill(Z.Z1, Z.Z1 + 4 * n_pairs, 0.0);
            std::fill(Z.Z0, Z.Z0 + 4 * n_pairs, 0.0);
            for (std::size_t p = 0; p < n_path; ++p) {
                const std::size_t o = r * n_path + p;
                razor_block_windows(G, o, S, win);
                win[2 * S.n] = win[2 * S.n + 1] = 0.0;  // the odd count's idle lane
                const __m256d w = _mm256_set1_pd(wts[o]);
                const double* m0 = reinterpret_cast<const double*>(M.M0 + o * n_seg);
                const double* m1 = reinterpret_cast<const double*>(M.M1 + o * n_seg);
                for (std::size_t c = 0; c < S.n; c += 2) {
                    const std::size_t off0 = 2 * S.seg[c], off1 = 2 * S.seg[c + 1];
                    const bool contig = off1 == off0 + 2;
                    const __m256d v = _mm256_mul_pd(w, _mm256_load_pd(win + 2 * c));
                    const __m256d v1 = razor_load_columns(m1, off0, off1, contig);
                    _mm256_store_pd(Z.Z1 + 2 * c,
                                    _mm256_add_pd(_mm256_load_pd(Z.Z1 + 2 * c), razor_cmul(v, v1)));
                    if (!(S.falls[c] || S.falls[c + 1])) continue;
                    const __m256d v0 = razor_load_columns(m0, off0, off1, contig);
                    _mm256_store_pd(Z.Z0 + 2 * c,
                                    _mm256_add_pd(_mm256_load_pd(Z.Z0 + 2 * c), razor_cmul(v, v0)));
                }
            }
            double* row = reinterpret_cast<double*>(T1 + r * nb + blk.j0);
            for (std::size_t i = 0; i < blk.n; ++i) {
                const std::size_t j = blk.j0 + i;
                const __m128d ma = razor_window_wing(Z, S.col_a[i], blk.a.inv_h[i], blk.a.fall[i]);
                const __m128d mb = razor_window_wing(Z, S.col_b[i], blk.b.inv_h[i], blk.b.fall[i]);
                _mm_storeu_pd(row + 2 * i, _mm_add_pd(_mm_mul_pd(_mm_set1_pd(sig_a[j]), ma),
                                                      _mm_mul_pd(_mm_set1_pd(sig_b[j]), mb)));
            }
        }
    }
}
