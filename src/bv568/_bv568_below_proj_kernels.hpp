// Below/below remainder projection: the twelve-region grid of the smooth
// remainder of the field dyad between two points under the interface,
// interpolated at each (observer, source) pair, multiplied back by the
// divide-out factor and projected on the two tangents.
//
// Plain C++ on raw arrays; the entry has built the view (which refuses tables,
// steps and limits that would let a lookup leave its table), allocated the
// results and released the interpreter lock.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "_accel_somm_proj_inline.hpp"
#include "_bv568_stencil_inline.hpp"

namespace bv568_below {

using cd = std::complex<double>;
using somm_proj::GridView;

// The band edges, the plane height and the two wavenumbers: what the view
// does not hold.
struct BelowScalars {
    double ground_z, k_p;
    cd k_m;
    double th_min, th_band_lo_hi, th_band_hi;
};

// Sources decomposed once per call (tangent_decomp), one array per member.
struct BelowSources {
    const double *sx, *sy, *sz, *ux, *uy, *thsrc, *tzsrc;
};

// Running extremes of one observer row; a NaN candidate never wins.
struct BelowExtremes {
    double r1_hi = 0.0, th_lo = 1.5707963267948966, th_hi = 0.0;

    void take(double r1, double th) noexcept {
        if (r1 > r1_hi) r1_hi = r1;
        if (th < th_lo) th_lo = th;
        if (th > th_hi) th_hi = th;
    }
    void merge(const BelowExtremes& o) noexcept {
        if (o.r1_hi > r1_hi) r1_hi = o.r1_hi;
        if (o.th_lo < th_lo) th_lo = o.th_lo;
        if (o.th_hi > th_hi) th_hi = o.th_hi;
    }
};

// Per-pair quantities of one tile of an observer row: the geometry first,
// then the divide-out factor four pairs at a time.
struct alignas(32) BelowTile {
    double dx[bv568::PROJ_TILE], dy[bv568::PROJ_TILE], rho[bv568::PROJ_TILE];
    double hh[bv568::PROJ_TILE], r1[bv568::PROJ_TILE], theta[bv568::PROJ_TILE];
    double g_re[bv568::PROJ_TILE], g_im[bv568::PROJ_TILE];
    std::int32_t reg[bv568::PROJ_TILE];
    bv568::AxisTile r, th;
};

// Geometry of one pair into lane t: hh adds the two depths under ground_z
// with their signs, theta = atan2(hh, rho) (pi/2 straight below).
inline void below_geometry(const BelowScalars& c, const double* o, double sx, double sy,
                           double sz, BelowTile& T, int t) noexcept {
    const double dx = o[0] - sx, dy = o[1] - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (c.ground_z - o[2]) + (c.ground_z - sz);
    T.dx[t] = dx;
    T.dy[t] = dy;
    T.rho[t] = rho;
    T.hh[t] = hh;
    T.r1[t] = std::sqrt(hh * hh + rho * rho);
    T.theta[t] = std::atan2(hh, rho);
}

// Region and stencils of lanes [0, n4). theta is clamped at th_min below and
// pi/2 above (a NaN at pi/2) and R1 capped at r1_max for the lookup only; the
// region is band + 4 zone, band from the three band edges and th_split
// (first test that holds wins), zone from r_break and r_near; then
// fr = (R1c - r0) / dr and ft = (thc - th0) / dth in the region's lattice.
inline void below_stencils(const GridView& G, const BelowScalars& c, const double* hi_r,
                           const double* hi_t, int n4, BelowTile& T) noexcept {
    const __m256d th_min = _mm256_set1_pd(c.th_min), half_pi = _mm256_set1_pd(G.half_pi);
    const __m256d r1_max = _mm256_set1_pd(G.r1_max);
    const __m256d lo_hi = _mm256_set1_pd(c.th_band_lo_hi), band_hi = _mm256_set1_pd(c.th_band_hi);
    const __m256d split = _mm256_set1_pd(G.th_split), r_break = _mm256_set1_pd(G.r_break);
    const __m256d r_near = _mm256_set1_pd(G.r_near);
    const __m256d one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0), three = _mm256_set1_pd(3.0);
    const __m256d zero = _mm256_setzero_pd(), four = _mm256_set1_pd(4.0);
    for (int t = 0; t < n4; t += 4) {
        const __m256d theta = _mm256_load_pd(T.theta + t);
        const __m256d thc = _mm256_blendv_pd(_mm256_min_pd(theta, half_pi), th_min,
                                             _mm256_cmp_pd(theta, th_min, _CMP_LT_OQ));
        const __m256d r1c = _mm256_min_pd(_mm256_load_pd(T.r1 + t), r1_max);
        __m256d band = three;
        band = _mm256_blendv_pd(band, two, _mm256_cmp_pd(thc, split, _CMP_LE_OQ));
        band = _mm256_blendv_pd(band, one, _mm256_cmp_pd(thc, band_hi, _CMP_LT_OQ));
        band = _mm256_blendv_pd(band, zero, _mm256_cmp_pd(thc, lo_hi, _CMP_LT_OQ));
        __m256d zone = two;
        zone = _mm256_blendv_pd(zone, one, _mm256_cmp_pd(r1c, r_near, _CMP_LE_OQ));
        zone = _mm256_blendv_pd(zone, zero, _mm256_cmp_pd(r1c, r_break, _CMP_LE_OQ));
        const __m128i reg = _mm256_cvttpd_epi32(_mm256_add_pd(band, _mm256_mul_pd(four, zone)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(T.reg + t), reg);
        const __m256d r0 = _mm256_i32gather_pd(G.rr0, reg, 8), dr = _mm256_i32gather_pd(G.rdr, reg, 8);
        const __m256d t0 = _mm256_i32gather_pd(G.rth0, reg, 8), dt = _mm256_i32gather_pd(G.rdth, reg, 8);
        __m256d start, w[4];
        bv568::stencil_lanes(_mm256_div_pd(_mm256_sub_pd(r1c, r0), dr),
                             _mm256_i32gather_pd(hi_r, reg, 8), start, w);
        T.r.store(t, start, w);
        bv568::stencil_lanes(_mm256_div_pd(_mm256_sub_pd(thc, t0), dt),
                             _mm256_i32gather_pd(hi_t, reg, 8), start, w);
        T.th.store(t, start, w);
    }
}

// One cell from tile lane t: the four planes, the divide-out factor put back
// and the field of the source tangent projected on the observer tangent.
inline cd proj_one_below(const GridView& G, const BelowTile& T, int t, const double* to,
                         double ux, double uy, double thsrc, double tzsrc) noexcept {
    const int reg = T.reg[t];
    const std::ptrdiff_t n_th = G.nTh[reg];
    double wr[4], wt[4];
    T.r.weights(t, wr);
    T.th.weights(t, wt);
    __m256d acc[4];
    for (auto& a : acc) a = _mm256_setzero_pd();
    bv568::stencil_accumulate<4>(G.vptr[reg] + static_cast<std::ptrdiff_t>(T.r.start[t]) * n_th +
                                     T.th.start[t],
                                 G.nR[reg] * n_th, n_th, wr, wt, 1.0, acc);
    cd surf[4];
    bv568::stencil_finish<4>(acc, surf);
    const cd IrhoV = surf[0], IzV = surf[1], IrhoH = surf[2], IphiH = surf[3];
    // exp(-j (k_p rho + k_m hh)) / R1 with the true R1
    const cd g(T.g_re[t], T.g_im[t]);

    const double rho = T.rho[t];
    double dhx = ux, dhy = uy;
    if (rho > G.tiny) {
        dhx = T.dx[t] / rho;
        dhy = T.dy[t] / rho;
    }
    const double cphi = ux * dhx + uy * dhy;
    const double sphi = ux * dhy - uy * dhx;
    const cd e_rho = g * (IrhoH * (thsrc * cphi) + IrhoV * tzsrc);
    const cd e_phi = g * (IphiH * (thsrc * sphi));
    const cd e_z = g * (IzV * tzsrc - IrhoV * (thsrc * cphi));
    return to[0] * (dhx * e_rho - dhy * e_phi) + to[1] * (dhy * e_rho + dhx * e_phi) +
           to[2] * e_z;
}

// The whole table: observer rows split statically, each row writing its own
// cells and its own extremes (uncapped R1, unclamped theta). Every pair goes
// through the same vector lanes: a short last tile is padded with harmless
// values, never finished in scalar code.
inline void below_region(const GridView& G, const BelowScalars& c, const double* obs,
                         const double* t_obs, std::int64_t n_obs, const BelowSources& S,
                         std::int64_t n_src, cd* out, BelowExtremes* rows) noexcept {
    constexpr std::int64_t TILE = bv568::PROJ_TILE;
    // last stencil start of each region's two axes
    double hi_r[somm_proj::MAX_REGIONS], hi_t[somm_proj::MAX_REGIONS];
    for (std::size_t g = 0; g < somm_proj::MAX_REGIONS; ++g) {
        hi_r[g] = static_cast<double>(G.nR[g] - 4);
        hi_t[g] = static_cast<double>(G.nTh[g] - 4);
    }
#pragma omp parallel
    {
        BelowTile T;
#pragma omp for schedule(static)
        for (std::int64_t m = 0; m < n_obs; ++m) {
            const double* o = obs + 3 * m;
            const double* to = t_obs + 3 * m;
            cd* row = out + m * n_src;
            BelowExtremes ex;
            for (std::int64_t n0 = 0; n0 < n_src; n0 += TILE) {
                const int nt = static_cast<int>(std::min(TILE, n_src - n0));
                const int n4 = (nt + 3) & ~3;
                for (int t = 0; t < nt; ++t) {
                    const std::int64_t n = n0 + t;
                    below_geometry(c, o, S.sx[n], S.sy[n], S.sz[n], T, t);
                    ex.take(T.r1[t], T.theta[t]);
                }
                for (int t = nt; t < n4; ++t) {
                    T.rho[t] = T.hh[t] = T.theta[t] = 0.0;
                    T.r1[t] = 1.0;
                }
                bv568::propagation_factor(T.rho, T.hh, T.r1, c.k_p, c.k_m.real(), c.k_m.imag(),
                                          n4, T.g_re, T.g_im);
                below_stencils(G, c, hi_r, hi_t, n4, T);
                for (int t = 0; t < nt; ++t) {
                    const std::int64_t n = n0 + t;
                    row[n] = proj_one_below(G, T, t, to, S.ux[n], S.uy[n], S.thsrc[n],
                                            S.tzsrc[n]);
                }
            }
            rows[m] = ex;
        }
    }
}

}  // namespace bv568_below
