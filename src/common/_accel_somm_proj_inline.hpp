// Sommerfeld remainder grids: a read-only view of the caller's region tables
// and the projection of one observer/source point pair onto it.
//
// Each region tabulates four complex surfaces (planes IrhoV, IzV, IrhoH, IphiH)
// on a uniform (R1, theta) lattice of the image ray, with exp(-jkR1)/R1
// divided out. A pair picks its region from theta (band) and R1 (zone),
// interpolates the four planes with one 4x4 Lagrange stencil, puts the factor
// back and projects the field of the source tangent on the observer tangent.
//
// The lossy-interface unit compiles this header too and builds its own views
// with build_grid_view, so the view's fields and that function's checks are a
// shared contract.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "_accel_arrays.hpp"

namespace somm_proj {

using cd = std::complex<double>;

// Capacity of the per-region arrays, and the largest table count accepted.
inline constexpr std::size_t MAX_REGIONS = 12;

struct GridView {
    const cd* vptr[MAX_REGIONS];      // first element of each (4, n_r, n_th) table
    std::ptrdiff_t nR[MAX_REGIONS];   // n_r
    std::ptrdiff_t nTh[MAX_REGIONS];  // n_th
    double rr0[MAX_REGIONS];          // R1 of the first radial node
    double rdr[MAX_REGIONS];          // radial step
    double rth0[MAX_REGIONS];         // theta of the first angular node
    double rdth[MAX_REGIONS];         // angular step
    double r1_max;                    // R1 beyond this is looked up here
    double r_break;                   // upper R1 of zone 0
    double th_split;                  // theta above this is band 1
    double r_near;                    // upper R1 of zone 1
    double tiny;                      // horizontal distance that counts as aligned
    double half_pi;                   // upper clamp of theta
};

using RegionTables = std::vector<InArray<cd>>;
using RegionAxis = pybind11::detail::unchecked_reference<double, 1>;

// The view of one call's grid. Refuses a table count other than 4, 6, 9 or
// 12, then each table that is not (4, n_r, n_th); then everything that would
// let a lookup leave its table: per-region arrays shorter than the table
// count, lattices smaller than the 4x4 stencil, non-finite limits or origins,
// and steps that are not finite and positive. The documented refusals come
// first, so a list that fails one of them keeps its message.
inline GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                                const RegionAxis& r0b, const RegionAxis& drb,
                                const RegionAxis& th0b, const RegionAxis& dthb,
                                const RegionTables& reg_vals) {
    const std::size_t n = reg_vals.size();
    if (n != 4 && n != 6 && n != 9 && n != 12)
        throw std::runtime_error("expected 4, 6, 9 or 12 region value tables");

    GridView G{};
    for (std::size_t g = 0; g < n; ++g) {
        auto v = reg_vals[g].unchecked<3>();
        if (v.shape(0) != 4) throw std::runtime_error("region values must have shape (4, n_r, n_th)");
        G.vptr[g] = reg_vals[g].data();
        G.nR[g] = v.shape(1);
        G.nTh[g] = v.shape(2);
    }

    const auto has = [n](const RegionAxis& a) { return a.shape(0) >= static_cast<pybind11::ssize_t>(n); };
    if (!has(r0b) || !has(drb) || !has(th0b) || !has(dthb))
        throw std::runtime_error(
            "reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region value table");
    for (std::size_t g = 0; g < n; ++g)
        if (G.nR[g] < 4 || G.nTh[g] < 4)
            throw std::runtime_error("region " + std::to_string(g) +
                                     " has fewer than 4 nodes on an axis: the 4x4 stencil needs "
                                     "n_r >= 4 and n_th >= 4");
    // r_near of four tables is replaced below, so it may be anything
    if (!std::isfinite(r1_max) || !std::isfinite(r_break) || !std::isfinite(th_split) ||
        (n != 4 && !std::isfinite(r_near)))
        throw std::runtime_error("r1_max, r_break, th_split and r_near must be finite");
    for (std::size_t g = 0; g < n; ++g) {
        const auto i = static_cast<pybind11::ssize_t>(g);
        const double r0 = r0b(i), dr = drb(i), th0 = th0b(i), dth = dthb(i);
        if (!std::isfinite(r0) || !std::isfinite(th0))
            throw std::runtime_error("region " + std::to_string(g) +
                                     ": reg_r0 and reg_th0 must be finite");
        if (!(std::isfinite(dr) && dr > 0.0) || !(std::isfinite(dth) && dth > 0.0))
            throw std::runtime_error("region " + std::to_string(g) +
                                     ": reg_dr and reg_dth must be finite and positive");
        G.rr0[g] = r0;
        G.rdr[g] = dr;
        G.rth0[g] = th0;
        G.rdth[g] = dth;
    }

    G.r1_max = r1_max;
    G.r_break = r_break;
    G.th_split = th_split;
    // four tables have no third zone: keep it out of reach
    G.r_near = (n == 4) ? r1_max : r_near;
    G.tiny = r1_max * 1e-12;
    G.half_pi = 1.5707963267948966;
    return G;
}

// The view of an entry's grid arguments: the four per-region arrays are
// opened as 1-D views in the order reg_dth, reg_th0, reg_dr, reg_r0 (so a
// wrong rank is reported in that order), then build_grid_view runs.
inline GridView open_grid_view(double r1_max, double r_break, double th_split, double r_near,
                               const InArray<double>& reg_r0, const InArray<double>& reg_dr,
                               const InArray<double>& reg_th0, const InArray<double>& reg_dth,
                               const RegionTables& reg_vals) {
    auto dthb = reg_dth.unchecked<1>();
    auto th0b = reg_th0.unchecked<1>();
    auto drb = reg_dr.unchecked<1>();
    auto r0b = reg_r0.unchecked<1>();
    return build_grid_view(r1_max, r_break, th_split, r_near, r0b, drb, th0b, dthb, reg_vals);
}

// Cubic Lagrange weights on the nodes 0, 1, 2, 3 at local coordinate u.
inline void lagrange4(double u, double* w) {
    const double a = u - 1.0, b = u - 2.0, c = u - 3.0;
    w[0] = -(a * b * c) / 6.0;
    w[1] = u * b * c / 2.0;
    w[2] = -(u * a * c) / 2.0;
    w[3] = u * a * b / 6.0;
}

// Horizontal unit direction, horizontal length and vertical part of a tangent;
// a (nearly) vertical tangent takes the direction (1, 0).
inline void tangent_decomp(double tx, double ty, double tz, double& ux, double& uy, double& th,
                           double& tzc) {
    th = std::hypot(tx, ty);
    if (th > 1e-12) {
        ux = tx / th;
        uy = ty / th;
    } else {
        ux = 1.0;
        uy = 0.0;
    }
    tzc = tz;
}

// First node of the 4-node stencil along one axis: clamped in floating point
// so that a NaN or huge coordinate still lands inside [0, n - 4].
inline std::ptrdiff_t stencil_start(double f, std::ptrdiff_t n) {
    double s = std::floor(f) - 1.0;
    const double hi = static_cast<double>(n - 4);
    if (!(s >= 0.0)) s = 0.0;
    if (s > hi) s = hi;
    return static_cast<std::ptrdiff_t>(s);
}

// The four planes at one stencil: for each plane the sum over the 4 radial
// nodes of wr times the sum over the 4 angular nodes of wt times the value,
// both in increasing order from zero. Two planes share a vector register,
// each lane doing the scalar sequence of operations, so the bits are those of
// the plain loops.
inline void interpolate_planes(const cd* base, std::ptrdiff_t nth, std::ptrdiff_t plane,
                               const double* wr, const double* wt, cd* surf) {
    const double* b = reinterpret_cast<const double*>(base);
    const std::ptrdiff_t ps = 2 * plane;
    __m256d acc01 = _mm256_setzero_pd(), acc23 = _mm256_setzero_pd();
    for (int i = 0; i < 4; ++i) {
        __m256d row01 = _mm256_setzero_pd(), row23 = _mm256_setzero_pd();
        const double* r = b + 2 * i * nth;
        for (int j = 0; j < 4; ++j) {
            const double* v = r + 2 * j;
            const __m256d v01 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(v)),
                                                     _mm_loadu_pd(v + ps), 1);
            const __m256d v23 = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_loadu_pd(v + 2 * ps)), _mm_loadu_pd(v + 3 * ps), 1);
            const __m256d w = _mm256_set1_pd(wt[j]);
            row01 = _mm256_add_pd(row01, _mm256_mul_pd(w, v01));
            row23 = _mm256_add_pd(row23, _mm256_mul_pd(w, v23));
        }
        const __m256d w = _mm256_set1_pd(wr[i]);
        acc01 = _mm256_add_pd(acc01, _mm256_mul_pd(w, row01));
        acc23 = _mm256_add_pd(acc23, _mm256_mul_pd(w, row23));
    }
    alignas(32) double out[8];
    _mm256_store_pd(out, acc01);
    _mm256_store_pd(out + 4, acc23);
    for (int s = 0; s < 4; ++s) surf[s] = cd(out[2 * s], out[2 * s + 1]);
}

// The projected remainder t_obs . F . t_src of one point pair. The source
// tangent arrives decomposed (tangent_decomp), once per source point.
inline cd proj_one(const GridView& G, double ground_z, double k, double ox, double oy, double oz,
                   double tox, double toy, double toz, double sx, double sy, double sz, double sux,
                   double suy, double sthsrc, double stzsrc) {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (oz - ground_z) + (sz - ground_z);
    const double r1 = std::sqrt(hh * hh + rho * rho);
    double theta = std::atan2(hh, rho);
    theta = (theta < 0.0) ? 0.0 : std::min(theta, G.half_pi);
    // written so that a NaN R1 is looked up at r1_max instead of in zone 2,
    // which four tables leave unset
    const double r1c = (r1 <= G.r1_max) ? r1 : G.r1_max;

    const int band = (theta > G.th_split) ? 1 : 0;
    const int zone = (r1c <= G.r_break) ? 0 : ((r1c <= G.r_near) ? 1 : 2);
    const int reg = band + 2 * zone;

    const double fr = (r1c - G.rr0[reg]) / G.rdr[reg];
    const double ft = (theta - G.rth0[reg]) / G.rdth[reg];
    const std::ptrdiff_t nr = G.nR[reg], nth = G.nTh[reg];
    const std::ptrdiff_t i0 = stencil_start(fr, nr);
    const std::ptrdiff_t j0 = stencil_start(ft, nth);
    double wr[4], wt[4];
    lagrange4(fr - static_cast<double>(i0), wr);
    lagrange4(ft - static_cast<double>(j0), wt);

    cd surf[4];
    interpolate_planes(G.vptr[reg] + i0 * nth + j0, nth, nr * nth, wr, wt, surf);
    const cd IrhoV = surf[0], IzV = surf[1], IrhoH = surf[2], IphiH = surf[3];

    // exp(-jkR1)/R1 with the true R1, not the clamped lookup radius
    const double inv_r1 = 1.0 / r1;
    const cd g(inv_r1 * std::cos(-k * r1), inv_r1 * std::sin(-k * r1));

    double dhx, dhy;
    if (rho > G.tiny) {
        dhx = dx / rho;
        dhy = dy / rho;
    } else {
        dhx = sux;
        dhy = suy;
    }
    const double cphi = dhx * sux + dhy * suy;
    const double sphi = sux * dhy - suy * dhx;
    const double s_rho = cphi * sthsrc, s_phi = sphi * sthsrc, s_z = stzsrc;

    const cd e_rho = g * (IrhoH * s_rho + IrhoV * s_z);
    const cd e_phi = g * (IphiH * s_phi);
    const cd e_z = g * (IzV * s_z - IrhoV * s_rho);
    return tox * (dhx * e_rho - dhy * e_phi) + toy * (dhy * e_rho + dhx * e_phi) + toz * e_z;
}

}  // namespace somm_proj
