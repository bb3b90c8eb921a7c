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

struct TGridView {
    const cd* vals;  // (n_zp, 5, n_r, n_th)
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

    void take(double r, double th, double z) noexcept {
        if (r < r_lo) r_lo = r;
        if (r > r_hi) r_hi = r;
        if (th < th_lo) th_lo = th;
        if (th > th_hi) th_hi = th;
        if (z < z_lo) z_lo = z;
        if (z > z_hi) z_hi = z;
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

// The five surfaces at ln R, theta and ln depth (logarithms of the values
// floored at 1e-300). Each axis takes the 4-node stencil whose start is
// floor(coordinate) - 1 clamped into the lattice (in floating point, so NaN
// or huge coordinates stay inside it); beyond the outer nodes the cubic
// extrapolates. One rung drops the depth axis.
inline void tgrid_eval(const TGridView& G, double ln_r, double theta, double ln_depth,
                       cd* surf) noexcept {
    using somm_proj::lagrange4;
    using somm_proj::stencil_start;
    const double fr = (ln_r - G.lnr0) / G.dlnr;
    const double thc = (theta < 0.0) ? 0.0 : std::min(G.half_pi, theta);
    const double ft = (thc - G.th0) / G.dth;
    const std::ptrdiff_t i0 = stencil_start(fr, G.n_r), j0 = stencil_start(ft, G.n_th);
    double wr[4], wt[4], wz[4] = {1.0, 0.0, 0.0, 0.0};
    lagrange4(fr - static_cast<double>(i0), wr);
    lagrange4(ft - static_cast<double>(j0), wt);
    std::ptrdiff_t k0 = 0, nk = 1;
    if (G.n_zp > 1) {
        const double fz = (ln_depth - G.lnz0) / G.dlnz;
        k0 = stencil_start(fz, G.n_zp);
        lagrange4(fz - static_cast<double>(k0), wz);
        nk = 4;
    }
    const std::ptrdiff_t plane = G.n_r * G.n_th;
    __m256d acc[N_SURF];
    for (auto& a : acc) a = _mm256_setzero_pd();
    for (std::ptrdiff_t k = 0; k < nk; ++k)
        bv568::stencil_accumulate<N_SURF>(G.vals + (k0 + k) * N_SURF * plane + i0 * G.n_th + j0,
                                          plane, G.n_th, wr, wt, wz[k], acc);
    bv568::stencil_finish<N_SURF>(acc, surf);
}

// Per-pair quantities of one tile of a row: the geometry first, then the
// logarithms and the propagation factor four pairs at a time.
struct alignas(32) TransTile {
    double dx[bv568::PROJ_TILE], dy[bv568::PROJ_TILE], rho[bv568::PROJ_TILE];
    double theta[bv568::PROJ_TILE], R[bv568::PROJ_TILE], depth[bv568::PROJ_TILE];
    double rr[bv568::PROJ_TILE], ln_r[bv568::PROJ_TILE], ln_depth[bv568::PROJ_TILE];
    double g_re[bv568::PROJ_TILE], g_im[bv568::PROJ_TILE];
};

// One table cell from tile lane t: the surfaces, then the field of the source
// tangent projected on the observer tangent. transposed = false: the above
// point observes the below source; true: the roles and tangents swap and
// TrhoV trades places with TzH.
inline cd proj_one_transmitted(const TGridView& G, const TransTile& T, int t, const double* t_a,
                               const double* t_b, bool transposed) noexcept {
    cd surf[N_SURF];
    tgrid_eval(G, T.ln_r[t], T.theta[t], G.n_zp > 1 ? T.ln_depth[t] : 0.0, surf);
    const cd TrhoV = surf[0], TzV = surf[1], TrhoH = surf[2], TphiH = surf[3], TzH = surf[4];
    const cd g(T.g_re[t], T.g_im[t]);

    double dhx = 1.0, dhy = 0.0;
    if (T.rho[t] > G.tiny) {
        dhx = T.dx[t] / T.rho[t];
        dhy = T.dy[t] / T.rho[t];
    }
    const double* to = transposed ? t_b : t_a;
    const double* ts = transposed ? t_a : t_b;
    const double cph = ts[0] * dhx + ts[1] * dhy;
    const double sph = ts[0] * dhy - ts[1] * dhx;
    const double pz = ts[2];
    const cd Tv = transposed ? TzH : TrhoV;  // the vertical source's radial surface
    const cd Th = transposed ? TrhoV : TzH;  // the horizontal source's vertical surface
    const cd e_rho = g * (TrhoH * cph + Tv * pz);
    const cd e_z = g * (TzV * pz + Th * cph);
    const cd e_phi = g * (TphiH * sph);
    return to[0] * (dhx * e_rho - dhy * e_phi) + to[1] * (dhy * e_rho + dhx * e_phi) +
           to[2] * e_z;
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
                for (int t = nt; t < n4; ++t) T.R[t] = T.depth[t] = T.rr[t] = 1.0;
                bv568::log_floor(T.R, n4, T.ln_r);
                if (G.n_zp > 1) bv568::log_floor(T.depth, n4, T.ln_depth);
                bv568::propagation_factor(T.rr, T.depth, T.rr, k_p, k_m.real(), k_m.imag(), n4,
                                          T.g_re, T.g_im);
                for (int t = 0; t < nt; ++t)
                    row[b0 + t] = proj_one_transmitted(G, T, t, ta, t_below + 3 * (b0 + t),
                                                       transposed);
            }
            rows[ia] = ex;
        }
    }
}

}  // namespace bv568_trans
