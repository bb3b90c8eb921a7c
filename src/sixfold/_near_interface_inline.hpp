// Near-interface six integrals for an observer at z >= 0 above the interface
// (wavenumber k_p) and a source at zp <= 0 below it (k_m), at horizontal
// distance rho: I_c = int_0^inf F_c(lam) J0(lam rho) dlam, c = 0..5, with
//   E = exp(zp g_m - z g_p), TE = 2 lam E/(g_p + g_m), TM = 2 lam E/(k_m^2 g_p + k_p^2 g_m),
//   rows TE, TM, (g_p - g_m) TM, -g_p (g_p - g_m) TM, -g_p g_m TM, g_m (g_p - g_m) TM.
// The adaptive path per point: the engine's detoured head over [0, a_head],
// the real axis from a_head to lam_top, then two rays leaving lam_top at
// +-45 degrees on which J0 = (H0(1) + H0(2))/2 is split so each half decays.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_hankel0_inline.hpp"

namespace bv680 {

using bv_contour::cd;

inline constexpr int BV_MAX_RAY_PANELS = 90;
// exp(-lam s) < e^-60 beyond lam = 60/s: the far-pair cut of both paths.
inline constexpr double BV_FAR_PAIR_KILL = 60.0;
// exp(j pi/4); the two parts differ in the last bit.
inline constexpr double BV_RAY_COS = 0.7071067811865476;
inline constexpr double BV_RAY_SIN = 0.7071067811865475;
inline constexpr double BV_SQRT2 = 1.4142135623730951;

// The lambda-dependent rows of one point, no Bessel factor.
struct CoreSix {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;

    void operator()(const cd& lam, cd* out) const noexcept {
        const cd g_p = bv_branch::gamma_cut(lam, k_p);
        const cd g_m = bv_branch::gamma_cut(lam, k_m);
        const cd e = (2.0 * std::exp(zp * g_m - z * g_p)) * lam;
        const cd u = e / (g_p + g_m);
        const cd v = e / (km2 * g_p + kp2 * g_m);
        const cd w = v * (g_p - g_m);
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = (-g_p) * w;
        out[4] = (-(g_p * g_m)) * v;
        out[5] = g_m * w;
    }
};

inline CoreSix make_core(double z, double zp, double k_p, const cd& k_m) noexcept {
    const cd kp(k_p, 0.0);
    return CoreSix{z, zp, kp, k_m, kp * kp, k_m * k_m};
}

// The rows times J0(lam rho): head detour and real-axis mid section.
struct J0Core {
    const CoreSix& core;
    double rho;

    void operator()(const cd& lam, cd* out) const noexcept {
        core(lam, out);
        cd j0, j1x;
        bv_contour::bessel_j0_j1x(lam * rho, j0, j1x);
        for (int c = 0; c < 6; ++c) out[c] *= j0;
    }
};

enum RayKind : int { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

// Path functor of one tail ray lam = lam0 + t dir; dlam/dt = dir is folded in,
// with the Hankel half that decays along the ray.
struct RayIntegrand {
    const CoreSix& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;

    void operator()(double t, cd* out) const noexcept {
        const cd lam = lam0 + t * dir;
        core(lam, out);
        cd fac = dir;
        if (kind == RAY_H1) {
            fac = fac * (0.5 * bv_hankel::cyl_hankel_1_0(lam * rho));
        } else if (kind == RAY_H2) {
            fac = fac * (0.5 * bv_hankel::cyl_hankel_2_0(lam * rho));
        }
        for (int c = 0; c < 6; ++c) out[c] *= fac;
    }
};

// Largest modulus over six values, a NaN modulus never taken.
inline double max_modulus6(const cd* v) noexcept {
    double m = 0.0;
    for (int c = 0; c < 6; ++c) {
        const double a = std::abs(v[c]);
        if (a > m) m = a;
    }
    return m;
}

// One ray by doubling panels [(2^k - 1) step0, (2^(k+1) - 1) step0] until two
// consecutive panels are negligible against the sum. False when the panel
// budget runs out first.
inline bool ray_integral(const RayIntegrand& g, double lam0, double scale, double rtol, int depth,
                         const double* gx, const double* gw, int ng, cd* acc) noexcept {
    for (int c = 0; c < 6; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = lam0 < 0.25 * scale ? lam0 : 0.25 * scale;
    int quiet = 0;
    for (int panel = 0; panel < BV_MAX_RAY_PANELS; ++panel) {
        const double t_hi = t_lo + step;
        cd part[6];
        bv_contour::adaptive_segment<6>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0, part);
        for (int c = 0; c < 6; ++c) acc[c] += part[c];
        const double ref = max_modulus6(acc), pmax = max_modulus6(part);
        if (ref == 0.0 || rtol * ref > pmax) {
            if (++quiet == 2) return true;
        } else {
            quiet = 0;
        }
        t_lo = t_hi;
        step = 2.0 * step;
    }
    return false;
}

// Head length and tail start of one point (or one column, with its smallest
// z - zp): a_head = 1.1 kk, lam_top = lam_mult kk, pulled in where exp(-lam s)
// is dead beyond 60/s.
struct PathEnds {
    double a_head;
    double lam_top;
};

inline double path_kk(double k_p, const cd& k_m) noexcept {
    const double am = std::abs(k_m);
    return am > k_p ? am : k_p;
}

inline PathEnds path_ends(double k_p, const cd& k_m, double s, double lam_mult) noexcept {
    const double kk = path_kk(k_p, k_m);
    double a_head = 1.1 * kk;
    double lam_top = lam_mult * kk;
    if (s > 0.0) {
        const double lam_kill = BV_FAR_PAIR_KILL / s;
        if (lam_top > lam_kill) {
            a_head = std::max(std::min(lam_kill, a_head), 2.2 * k_p);
            lam_top = std::max(lam_kill, 1.5 * a_head);
        }
    }
    return {a_head, lam_top};
}

// Which branch point a tail ray from lam_top would pass on the wrong side of:
// 1 for k_p (lam_top left of it), 2 for k_m (the down ray passes below it),
// 0 for none. The cut of gamma_cut runs from each branch point towards -j inf.
inline int tail_crosses_cut(double lam_top, double k_p, const cd& k_m) noexcept {
    if (lam_top < k_p) return 1;
    if (lam_top < k_m.real() && k_m.real() - lam_top > std::abs(k_m.imag())) return 2;
    return 0;
}

// The six integrals of one point; false when a tail ray did not go quiet
// (out is then not written).
inline bool six_point_one(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                          double lam_mult, int depth, double detour, const double* gx,
                          const double* gw, int ng, cd* out) noexcept {
    const double s = z - zp;
    const PathEnds ends = path_ends(k_p, k_m, s, lam_mult);
    const double a_head = ends.a_head, lam_top = ends.lam_top;

    const CoreSix core = make_core(z, zp, k_p, k_m);
    const J0Core f_j0{core, rho};

    cd head[6], mid[6], tail[6];
    const double marks[2] = {k_p, std::abs(k_m.real())};
    bv_contour::head_contour<6>(f_j0, a_head, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head);

    const bv_contour::TailWrap<6, J0Core> on_axis(f_j0);
    bv_contour::adaptive_segment<6>(on_axis, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                    mid);

    const double scale = BV_SQRT2 / (rho + s);
    const cd ray_dir(BV_RAY_COS, BV_RAY_SIN);
    if (rho == 0.0) {
        const RayIntegrand one{core, cd(lam_top, 0.0), ray_dir, rho, RAY_ONE};
        if (!ray_integral(one, lam_top, scale, rtol, depth, gx, gw, ng, tail)) return false;
    } else {
        const RayIntegrand up{core, cd(lam_top, 0.0), ray_dir, rho, RAY_H1};
        if (!ray_integral(up, lam_top, scale, rtol, depth, gx, gw, ng, tail)) return false;
        const RayIntegrand down{core, cd(lam_top, 0.0), std::conj(ray_dir), rho, RAY_H2};
        cd lower[6];
        if (!ray_integral(down, lam_top, scale, rtol, depth, gx, gw, ng, lower)) return false;
        for (int c = 0; c < 6; ++c) tail[c] += lower[c];
    }
    for (int c = 0; c < 6; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return true;
}

// All points of a batch over the default OpenMP team, one point per work
// item; result rows of failed points stay unwritten and the call reports
// false. The caller has validated every input.
inline bool six_point_batch(double k_p, const cd& k_m, const double* rho, const double* z,
                            const double* zp, std::int64_t n, double rtol, double lam_mult,
                            int depth, double detour, const double* gx, const double* gw, int ng,
                            cd* result) noexcept {
    std::atomic<bool> ray_failed{false};
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < n; ++i) {
        cd out[6];
        if (six_point_one(k_p, k_m, rho[i], z[i], zp[i], rtol, lam_mult, depth, detour, gx, gw, ng,
                          out)) {
            for (int c = 0; c < 6; ++c) result[6 * i + c] = out[c];
        } else {
            ray_failed.store(true, std::memory_order_relaxed);
        }
    }
    return !ray_failed.load(std::memory_order_relaxed);
}

}  // namespace bv680
