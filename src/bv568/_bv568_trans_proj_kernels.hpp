// Transmitted grid projection: the five surfaces of a uniform (ln R, theta)
// lattice over a ladder of log-spaced depths, interpolated at each (above,
// below) point pair, multiplied by the pair's propagation factor and projected
// on the two tangents.
//
// Plain C++ on raw row-major arrays; the entry has checked the shapes and the
// lattice, allocated the results and released the interpreter lock.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "_accel_somm_proj_inline.hpp"
#include "_bv568_stencil_inline.hpp"

namespace bv568_trans {

using cd = std::complex<double>;

// Surfaces per rung, in this order: TrhoV, TzV, TrhoH, TphiH, TzH.
inline constexpr int N_SURF = 5;

// The lattice as the kernel reads it: the caller's (n_zp, 5, n_r, n_th) grid
// repacked to (n_zp, n_r, n_th, 5), so that the four angular nodes of a
// stencil row hold their five surfaces in 20 consecutive values.
inline void repack_grid(const cd* grid, std::ptrdiff_t n_zp, std::ptrdiff_t n_r,
                        std::ptrdiff_t n_th, cd* packed) noexcept {
    for (std::ptrdiff_t k = 0; k < n_zp; ++k)
        for (int s = 0; s < N_SURF; ++s)
            for (std::ptrdiff_t i = 0; i < n_r; ++i)
                for (std::ptrdiff_t j = 0; j < n_th; ++j)
                    packed[((k * n_r + i) * n_th + j) * N_SURF + s] =
                        grid[((k * N_SURF + s) * n_r + i) * n_th + j];
}

struct TGridView {
    const cd* vals;  // (n_zp, n_r, n_th, 5), repacked
    std::ptrdiff_t n_zp, n_r, n_th;
    double lnr0, dlnr, th0, dth, lnz0, dlnz;
    double tiny;     // horizontal distance that counts as straight above
    double half_pi;
};

// Running extremes of one row; a candidate wins only when strictly beyond,
// so a NaN never enters.
struct TransExtremes {
    double r_lo = std::numeric_limits<double>::infinity(), r_hi = 0.0;
    double th_lo = 1.5707963267948966, th_hi = 0.0;
    double z_lo = std::numeric_limits<double>::infinity(), z_hi = 0.0;

    // std::min(lo, x) keeps lo unless x < lo: the same rule, without branches
    void take(double r, double th, double z) noexcept {
        r_lo = std::min(r_lo, r);
        r_hi = std::max(r_hi, r);
        th_lo = std::min(th_lo, th);
        th_hi = std::max(th_hi, th);
        z_lo = std::min(z_lo, z);
        z_hi = std::max(z_hi, z);
    }
    void merge(const TransExtremes& o) noexcept {
        if (o.r_lo < r_lo) r_lo = o.r_lo;
        if (o.r_hi > r_hi) r_hi = o.r_hi;
        if (o.th_lo < th_lo) th_lo = o.th_lo;
        if (o.th_hi > th_hi) th_hi = o.th_hi;
        if (o.z_lo < z_lo) z_lo = o.z_lo;
        if (o.z_hi > z_hi) z_hi = o.z_hi;
    }
};

// Per-pair quantities of one tile of a row: the geometry first, then the
// logarithms, the propagation factor and the three axes' stencils four pairs
// at a time.
struct alignas(32) TransTile {
    double dx[bv568::PROJ_TILE], dy[bv568::PROJ_TILE], rho[bv568::PROJ_TILE];
    double theta[bv568::PROJ_TILE], R[bv568::PROJ_TILE], depth[bv568::PROJ_TILE];
    double rr[bv568::PROJ_TILE], ln_r[bv568::PROJ_TILE], ln_depth[bv568::PROJ_TILE];
    double g_re[bv568::PROJ_TILE], g_im[bv568::PROJ_TILE];
    double dhx[bv568::PROJ_TILE], dhy[bv568::PROJ_TILE];
    bv568::AxisTile r, th, z;
};

// Stencils of lanes [0, n4) and the unit horizontal direction: radial fr = (ln R - lnr0) / dlnr, angular
// ft = (thc - th0) / dth with theta clamped into [0, pi/2] (a NaN theta at
// pi/2), depth fz = (ln depth - lnz0) / dlnz when there is more than one rung.
// Logarithms are of the values floored at 1e-300.
inline void tgrid_stencils(const TGridView& G, int n4, TransTile& T) noexcept {
    const __m256d lnr0 = _mm256_set1_pd(G.lnr0), dlnr = _mm256_set1_pd(G.dlnr);
    const __m256d th0 = _mm256_set1_pd(G.th0), dth = _mm256_set1_pd(G.dth);
    const __m256d lnz0 = _mm256_set1_pd(G.lnz0), dlnz = _mm256_set1_pd(G.dlnz);
    const __m256d hi_r = _mm256_set1_pd(static_cast<double>(G.n_r - 4));
    const __m256d hi_t = _mm256_set1_pd(static_cast<double>(G.n_th - 4));
    const __m256d hi_z = _mm256_set1_pd(static_cast<double>(G.n_zp - 4));
    const __m256d half_pi = _mm256_set1_pd(G.half_pi), zero = _mm256_setzero_pd();
    const __m256d tiny = _mm256_set1_pd(G.tiny), one = _mm256_set1_pd(1.0);
    for (int t = 0; t < n4; t += 4) {
        // unit horizontal direction; (1, 0) straight above (a NaN rho too)
        const __m256d rho = _mm256_load_pd(T.rho + t);
        const __m256d off_axis = _mm256_cmp_pd(rho, tiny, _CMP_GT_OQ);
        const __m256d den = _mm256_blendv_pd(one, rho, off_axis);
        _mm256_store_pd(T.dhx + t, _mm256_blendv_pd(one, _mm256_div_pd(_mm256_load_pd(T.dx + t), den),
                                                    off_axis));
        _mm256_store_pd(T.dhy + t, _mm256_blendv_pd(zero, _mm256_div_pd(_mm256_load_pd(T.dy + t), den),
                                                    off_axis));
        __m256d start, w[4];
        bv568::stencil_lanes(_mm256_div_pd(_mm256_sub_pd(_mm256_load_pd(T.ln_r + t), lnr0), dlnr),
                             hi_r, start, w);
        T.r.store(t, start, w);
        const __m256d theta = _mm256_load_pd(T.theta + t);
        const __m256d thc = _mm256_blendv_pd(_mm256_min_pd(theta, half_pi), zero,
                                             _mm256_cmp_pd(theta, zero, _CMP_LT_OQ));
        bv568::stencil_lanes(_mm256_div_pd(_mm256_sub_pd(thc, th0), dth), hi_t, start, w);
        T.th.store(t, start, w);
        if (G.n_zp > 1) {
            bv568::stencil_lanes(
                _mm256_div_pd(_mm256_sub_pd(_mm256_load_pd(T.ln_depth + t), lnz0), dlnz), hi_z,
                start, w);
            T.z.store(t, start, w);
        }
    }
}

// The five surfaces of tile lane t from its stencils; beyond the outer nodes
// the cubic extrapolates. One rung drops the depth axis.
inline void tgrid_eval(const TGridView& G, const TransTile& T, int t, cd* surf) noexcept {
    double wr[4], wz[4] = {1.0, 0.0, 0.0, 0.0};
    T.r.weights(t, wr);
    std::ptrdiff_t k0 = 0, nk = 1;
    if (G.n_zp > 1) {
        T.z.weights(t, wz);
        k0 = T.z.start[t];
        nk = 4;
    }
    // the 20 values of a stencil row (value c at angular node c / 5, surface
    // c % 5) are summed over the rows and rungs first, the angular weights
    // applied once at the end
    const std::ptrdiff_t row = G.n_th * N_SURF;
    const double* corner = reinterpret_cast<const double*>(
        G.vals + (static_cast<std::ptrdiff_t>(T.r.start[t]) * G.n_th + T.th.start[t]) * N_SURF);
    __m256d acc[10];
    for (auto& a : acc) a = _mm256_setzero_pd();
    for (std::ptrdiff_t k = 0; k < nk; ++k) {
        const double* rung = corner + 2 * (k0 + k) * G.n_r * row;
        for (int i = 0; i < 4; ++i) {
            const __m256d w = _mm256_set1_pd(wz[k] * wr[i]);
            const double* v = rung + 2 * i * row;
            for (int q = 0; q < 10; ++q)
                acc[q] = _mm256_fmadd_pd(_mm256_loadu_pd(v + 4 * q), w, acc[q]);
        }
    }
    // vector q holds values 2q and 2q + 1, at angular nodes 2q / 5 and
    // (2q + 1) / 5; weighted, the four nodes of surface s lie 10 doubles apart
    const __m256d w0 = _mm256_set1_pd(T.th.w[0][t]), w1 = _mm256_set1_pd(T.th.w[1][t]);
    const __m256d w2 = _mm256_set1_pd(T.th.w[2][t]), w3 = _mm256_set1_pd(T.th.w[3][t]);
    alignas(32) double sum[44];
    _mm256_store_pd(sum, _mm256_mul_pd(acc[0], w0));
    _mm256_store_pd(sum + 4, _mm256_mul_pd(acc[1], w0));
    _mm256_store_pd(sum + 8, _mm256_mul_pd(acc[2], _mm256_blend_pd(w0, w1, 0b1100)));
    _mm256_store_pd(sum + 12, _mm256_mul_pd(acc[3], w1));
    _mm256_store_pd(sum + 16, _mm256_mul_pd(acc[4], w1));
    _mm256_store_pd(sum + 20, _mm256_mul_pd(acc[5], w2));
    _mm256_store_pd(sum + 24, _mm256_mul_pd(acc[6], w2));
    _mm256_store_pd(sum + 28, _mm256_mul_pd(acc[7], _mm256_blend_pd(w2, w3, 0b1100)));
    _mm256_store_pd(sum + 32, _mm256_mul_pd(acc[8], w3));
    _mm256_store_pd(sum + 36, _mm256_mul_pd(acc[9], w3));
    _mm256_store_pd(sum + 40, _mm256_setzero_pd());
    alignas(32) double out[12];
    for (int p = 0; p < 12; p += 4) {
        const __m256d a = _mm256_add_pd(_mm256_loadu_pd(sum + p), _mm256_loadu_pd(sum + p + 10));
        const __m256d b = _mm256_add_pd(_mm256_loadu_pd(sum + p + 20), _mm256_loadu_pd(sum + p + 30));
        _mm256_store_pd(out + p, _mm256_add_pd(a, b));
    }
    for (int s = 0; s < N_SURF; ++s) surf[s] = cd(out[2 * s], out[2 * s + 1]);
}

// One table cell from tile lane t: the surfaces, then the field of the source
// tangent projected on the observer tangent. transposed = false: the above
// point observes the below source; true: the roles and tangents swap and
// TrhoV trades places with TzH.
inline cd proj_one_transmitted(const TGridView& G, const TransTile& T, int t, const double* t_a,
                               const double* t_b, bool transposed) noexcept {
    cd surf[N_SURF];
    tgrid_eval(G, T, t, surf);
    const cd TrhoV = surf[0], TzV = surf[1], TrhoH = surf[2], TphiH = surf[3], TzH = surf[4];
    const double dhx = T.dhx[t], dhy = T.dhy[t];
    const double* to = transposed ? t_b : t_a;
    const double* ts = transposed ? t_a : t_b;
    const double cph = ts[0] * dhx + ts[1] * dhy;
    const double sph = ts[0] * dhy - ts[1] * dhx;
    const double pz = ts[2];
    const cd Tv = transposed ? TzH : TrhoV;  // the vertical source's radial surface
    const cd Th = transposed ? TrhoV : TzH;  // the horizontal source's vertical surface
    // the field's cylindrical components before the factor g, projected on
    // the observer tangent; g once at the end, on plain doubles
    const cd e_rho = TrhoH * cph + Tv * pz;
    const cd e_z = TzV * pz + Th * cph;
    const cd e_phi = TphiH * sph;
    const double o_rho = to[0] * dhx + to[1] * dhy;
    const double o_phi = to[1] * dhx - to[0] * dhy;
    const double f_re = o_rho * e_rho.real() + o_phi * e_phi.real() + to[2] * e_z.real();
    const double f_im = o_rho * e_rho.imag() + o_phi * e_phi.imag() + to[2] * e_z.imag();
    const double g_re = T.g_re[t], g_im = T.g_im[t];
    return {g_re * f_re - g_im * f_im, g_re * f_im + g_im * f_re};
}

// The whole table: above rows split statically, each row writing its own
// cells and its own extremes. Every pair goes through the same vector lanes:
// a short last tile is padded with harmless values, never finished in scalar
// code.
inline void transmitted_region(const TGridView& G, double ground_z, double k_p, cd k_m,
                               bool transposed, const double* above, const double* t_above,
                               std::int64_t n_a, const double* below, const double* t_below,
                               std::int64_t n_b, cd* out, TransExtremes* rows) noexcept {
    constexpr std::int64_t TILE = bv568::PROJ_TILE;
#pragma omp parallel
    {
        TransTile T;
#pragma omp for schedule(static)
        for (std::int64_t ia = 0; ia < n_a; ++ia) {
            const double* a = above + 3 * ia;
            const double* ta = t_above + 3 * ia;
            const double z = a[2] - ground_z;
            cd* row = out + ia * n_b;
            TransExtremes ex;
            for (std::int64_t b0 = 0; b0 < n_b; b0 += TILE) {
                const int nt = static_cast<int>(std::min(TILE, n_b - b0));
                const int n4 = (nt + 3) & ~3;
                for (int t = 0; t < nt; ++t) {
                    const double* b = below + 3 * (b0 + t);
                    const double depth = ground_z - b[2];
                    const double dx = a[0] - b[0], dy = a[1] - b[1];
                    const double rho = std::hypot(dx, dy);
                    const double zd = z + depth;
                    T.dx[t] = dx;
                    T.dy[t] = dy;
                    T.rho[t] = rho;
                    T.depth[t] = depth;
                    T.R[t] = std::hypot(rho, z);
                    T.theta[t] = std::atan2(z, rho);
                    T.rr[t] = std::sqrt(rho * rho + zd * zd);
                    ex.take(T.R[t], T.theta[t], depth);
                }
                for (int t = nt; t < n4; ++t) {
                    T.R[t] = T.depth[t] = T.rr[t] = 1.0;
                    T.theta[t] = 0.0;
                }
                bv568::log_floor(T.R, n4, T.ln_r);
                if (G.n_zp > 1) bv568::log_floor(T.depth, n4, T.ln_depth);
                bv568::propagation_factor(T.rr, T.depth, T.rr, k_p, k_m.real(), k_m.imag(), n4,
                                          T.g_re, T.g_im);
                tgrid_stencils(G, n4, T);
                for (int t = 0; t < nt; ++t)
                    row[b0 + t] = proj_one_transmitted(G, T, t, ta, t_below + 3 * (b0 + t),
                                                       transposed);
            }
            rows[ia] = ex;
        }
    }
}

}  // namespace bv568_trans
