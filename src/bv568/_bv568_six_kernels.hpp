// Below/below and transmitted six-integral integrands and their per-node
// workers on the contour engine. Plain C++: the batch entries run the workers
// in OpenMP threads, and the benchmarks' bare loops include this header.
#pragma once

#include <cmath>
#include <complex>

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"

namespace bv568_six {

using bv_contour::cd;

// Fine-versus-coarse spread: the largest componentwise |fine - coarse| /
// max(|fine|, 1e-300). A spread over a non-finite value measures nothing, so
// it is NaN then (a NaN ratio would otherwise just drop out of the maximum
// and leave a perfect-looking 0).
inline double selfconv_spread(const cd* val, const cd* coarse) noexcept {
    double worst = 0.0;
    for (int c = 0; c < 6; ++c) {
        if (!bv_contour::bv_finite(val[c]) || !bv_contour::bv_finite(coarse[c]))
            return std::nan("");
        double scale = std::abs(val[c]);
        if (scale < 1e-300) scale = 1e-300;
        const double rel = std::abs(val[c] - coarse[c]) / scale;
        if (rel > worst) worst = rel;
    }
    return worst;
}

// One node's fine values, the fine run's health and the spread (-1.0 when
// no coarse run was made).
struct NodeResult {
    cd val[6];
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
    double selfconv;
};

// Parameters of one engine run (fine or coarse).
struct RunParams {
    double rtol;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

// Fine run into val and the health fields; the coarse run, on request, only
// for the spread.
template <class R, class F>
inline void run_node(const F& f, double k_p, const cd& k_m, double rho, double h_decay,
                     const RunParams& fine, bool selfconv, const RunParams& coarse,
                     int max_panels, R& r) {
    const bv_contour::ContourHealth hr = bv_contour::run_contour<6>(
        f, k_p, k_m, rho, h_decay, fine.rtol, fine.depth, fine.detour, fine.gx, fine.gw, fine.ng,
        max_panels, r.val);
    r.head_panels = hr.head_panels;
    r.tail_panels = hr.tail_panels;
    r.converged = hr.converged;
    r.accel = hr.accel;
    r.selfconv = -1.0;
    if (selfconv) {
        cd cv[6];
        bv_contour::run_contour<6>(f, k_p, k_m, rho, h_decay, coarse.rtol, coarse.depth,
                                   coarse.detour, coarse.gx, coarse.gw, coarse.ng, max_panels, cv);
        r.selfconv = selfconv_spread(r.val, cv);
    }
}

}  // namespace bv568_six

namespace bv568_below {

using bv_contour::cd;

inline constexpr cd BV_BJ{0.0, 1.0};

// TE and TM denominators of the pair (k1 the other medium, k2 the own one)
// and the own medium's vertical wavenumber.
inline void d12(const cd& lam, const cd& k1, const cd& k2, cd& d1, cd& d2, cd& g2) {
    const cd g1 = bv_branch::gamma_cut(lam, k1);
    g2 = bv_branch::gamma_cut(lam, k2);
    const cd k1s = k1 * k1, k2s = k2 * k2;
    d1 = g1 + g2;
    d2 = k2s * g1 + k1s * g2;
}

// Both points in the lower medium (k_m), depths summing to h; the TE and TM
// reflection terms less their equal-media references, so the integrands
// vanish when the media agree.
struct SixBelow {
    double rho;
    double h;
    cd k_p;
    cd k_m;

    void operator()(const cd& lam, cd* out) const {
        cd d1, d2, gm;
        d12(lam, k_p, k_m, d1, d2, gm);
        const cd km2 = k_m * k_m;
        const cd Sg = (k_p * k_p + km2) * gm;
        const cd r_e = (2.0 * km2) / Sg;
        const cd r_m = 2.0 / Sg;
        const cd t_e = 2.0 / d1 - r_e;
        const cd t_m = 2.0 / d2 - r_m;
        const cd e = std::exp(-gm * h);
        const cd x = lam * rho;
        cd b0, b1x;
        bv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd l2 = lam * lam, l3 = l2 * lam;
        const cd common = e * t_m;
        out[0] = l3 * common * (b1x - b0);
        out[1] = lam * common * gm * gm * b0;
        out[2] = -l2 * common * gm * (x * b1x);
        out[3] = -l3 * common * b1x;
        out[4] = lam * common * b0;
        out[5] = lam * e * t_e * b0;
    }
};

using SixResult = bv568_six::NodeResult;

inline void six_below_one(double rho, double h, double k_p, const cd& k_m, double rtol_fine,
                          int depth, double detour, const double* gx, const double* gw, int ng,
                          bool selfconv, double rtol_coarse, int depth_coarse,
                          double detour_coarse, const double* gxc, const double* gwc, int ngc,
                          int max_panels, SixResult& r) {
    const SixBelow f{rho, h, cd(k_p, 0.0), k_m};
    bv568_six::run_node(f, k_p, k_m, rho, h, {rtol_fine, depth, detour, gx, gw, ng}, selfconv,
                        {rtol_coarse, depth_coarse, detour_coarse, gxc, gwc, ngc}, max_panels, r);
}

}  // namespace bv568_below

namespace bv568_trans {

using bv_contour::cd;

// One point above the interface (k_p) and one below (k_m), heights measured
// from the plane. Plain form: the unprimed point above at z, the primed one
// below at depth |zp|; swapped: the unprimed point below at depth |z|, the
// primed one above at height |zp|.
struct SixTransmitted {
    double rho;
    double z;
    double zp;
    double k_p;
    cd k_m;
    bool swap;

    void operator()(const cd& lam, cd* out) const {
        const cd gp = bv_branch::gamma_cut(lam, cd(k_p, 0.0));
        const cd gm = bv_branch::gamma_cut(lam, k_m);
        cd E, d_z, d_zp;
        if (!swap) {
            E = std::exp(-z * gp - std::fabs(zp) * gm);
            d_z = -gp;
            d_zp = gm;
        } else {
            E = std::exp(-std::fabs(z) * gm - std::fabs(zp) * gp);
            d_z = gm;
            d_zp = -gp;
        }
        const cd num = 2.0 * E * lam;
        const cd tm = num / ((k_p * k_p) * gm + (k_m * k_m) * gp);
        const cd te = num / (gp + gm);
        const cd x = lam * rho;
        cd b0, b1x;
        bv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd j1 = b1x * x;
        const cd dr = -(lam * j1);
        const cd l2 = lam * lam;
        out[0] = tm * dr * d_z;
        out[1] = l2 * b0 * tm;
        out[2] = l2 * (b1x - b0) * tm;
        out[3] = -l2 * b1x * tm;
        out[4] = tm * dr * d_zp;
        out[5] = b0 * te;
    }
};

using SixResultT = bv568_six::NodeResult;

inline void six_transmitted_one(double rho, double z, double zp, double k_p, const cd& k_m,
                                bool swap, double rtol_fine, int depth, double detour,
                                const double* gx, const double* gw, int ng, bool selfconv,
                                double rtol_coarse, int depth_coarse, double detour_coarse,
                                const double* gxc, const double* gwc, int ngc, int max_panels,
                                SixResultT& r) {
    const SixTransmitted f{rho, z, zp, k_p, k_m, swap};
    const double h_decay = std::fabs(zp) + std::fabs(z);
    bv568_six::run_node(f, k_p, k_m, rho, h_decay, {rtol_fine, depth, detour, gx, gw, ng},
                        selfconv, {rtol_coarse, depth_coarse, detour_coarse, gxc, gwc, ngc},
                        max_panels, r);
}

}  // namespace bv568_trans
