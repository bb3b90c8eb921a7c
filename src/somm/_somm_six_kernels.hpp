// The six same-side Sommerfeld integrals of two points above a homogeneous
// ground, per (rho, h) node, on one of two lambda contours:
//
//   Bessel form: 0 -> p + jp -> end + jp, then a tail parallel to the real
//                axis; integrands with J0(lambda rho) and J1(lambda rho).
//   Hankel form: the whole real axis folded with H^(2)/2, deformed to
//                a -> b -> cc -> d (around the branch points k2 and k1) with
//                two rays towards infinity on which exp(-j lambda rho) and
//                exp(-gamma2 h) both decay.
//
// Straight pieces are integrated by adaptive bisection of a fixed 24-point
// Gauss-Legendre rule, tails panel by panel until two panels in a row are
// negligible. Everything lives on the stack: the node loop allocates nothing.
//
// The contour routines are templates on the context so that a bench probe can
// wrap the integrand; the module instantiates them on SommCtx only.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "_accel_common.hpp"
#include "_branch_cut_inline.hpp"
#include "_somm_bessel_inline.hpp"

namespace somm {

struct Six {
    cd v[6]{};

    Six& operator+=(const Six& o) noexcept {
        for (int i = 0; i < 6; ++i) v[i] += o.v[i];
        return *this;
    }
    Six& operator-=(const Six& o) noexcept {
        for (int i = 0; i < 6; ++i) v[i] -= o.v[i];
        return *this;
    }
};

inline Six operator+(Six a, const Six& b) noexcept { return a += b; }

// Parameters of one node; read by every integrand evaluation of the node.
struct SommCtx {
    double rho;
    double h;
    cd k1;       // ground wavenumber, Im k1 <= 0
    cd k2;       // upper-medium wavenumber, zero imaginary part
    bool bessel;  // Bessel-form contour (else Hankel form)
};

// The fixed rule: roots of P24 ascending and their weights, as numpy's
// leggauss(24) gives them.
inline constexpr int NGAUSS = 24;
inline constexpr double GX[NGAUSS] = {
    -0.9951872199970213,  -0.9747285559713095,  -0.9382745520027328,  -0.8864155270044011,
    -0.820001985973903,   -0.7401241915785544,  -0.6480936519369755,  -0.5454214713888396,
    -0.4337935076260451,  -0.3150426796961634,  -0.1911188674736163,  -0.06405689286260563,
    0.06405689286260563,  0.1911188674736163,   0.3150426796961634,   0.4337935076260451,
    0.5454214713888396,   0.6480936519369755,   0.7401241915785544,   0.820001985973903,
    0.8864155270044011,   0.9382745520027328,   0.9747285559713095,   0.9951872199970213};
inline constexpr double GW[NGAUSS] = {
    0.01234122979998869, 0.02853138862893356, 0.04427743881741941, 0.05929858491543636,
    0.07334648141108016, 0.0861901615319532,  0.09761865210411393, 0.10744427011596556,
    0.11550566805372552, 0.1216704729278033,  0.12583745634682825, 0.12793819534675202,
    0.12793819534675202, 0.12583745634682825, 0.1216704729278033,  0.11550566805372552,
    0.10744427011596556, 0.09761865210411393, 0.0861901615319532,  0.07334648141108016,
    0.05929858491543636, 0.04427743881741941, 0.02853138862893356, 0.01234122979998869};

inline constexpr int ADAPT_DEPTH = 14;  // a segment ends in at most 2^15 panels
inline constexpr int MAX_PANELS = 800;  // per tail

// Largest component modulus; starts at 0 and keeps the larger value, so a
// NaN modulus never wins.
inline double absmax(const Six& s) noexcept {
    double m = 0.0;
    for (const cd& z : s.v) {
        const double a = std::abs(z);
        if (a > m) m = a;
    }
    return m;
}

inline double absmax_diff(const Six& a, const Six& b) noexcept {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double d = std::abs(a.v[i] - b.v[i]);
        if (d > m) m = d;
    }
    return m;
}

// The six integrands at one lambda, with the reference terms subtracted from
// both reflection factors:
//   D_TE = 2/(g1 + g2) - 2 k2^2/((k1^2 + k2^2) g2)
//   D_TM = 2/(k2^2 g1 + k1^2 g2) - 2/((k1^2 + k2^2) g2)
inline void integrand_six(const SommCtx& c, const cd& lam, cd* out) noexcept {
    const cd g1 = bv_branch::gamma_cut(lam, c.k1);
    const cd g2 = bv_branch::gamma_cut(lam, c.k2);
    const cd k1s = c.k1 * c.k1;
    const cd k2s = c.k2 * c.k2;
    const cd d1 = g1 + g2;
    const cd d2 = k2s * g1 + k1s * g2;
    const cd e = std::exp(-g2 * c.h);
    const cd x = lam * c.rho;
    cd b0, b1x;
    if (c.bessel)
        bessel_j0_j1x(x, b0, b1x);
    else
        hankel2_half(x, b0, b1x);
    const cd l2 = lam * lam;
    const cd l3 = l2 * lam;
    const cd ksum_g2 = (k1s + k2s) * g2;
    const cd d_te = 2.0 / d1 - 2.0 * k2s / ksum_g2;
    const cd d_tm = 2.0 / d2 - 2.0 / ksum_g2;
    const cd common = e * d_tm;
    out[0] = l3 * common * (b1x - b0);
    out[1] = lam * (g2 * g2) * common * b0;
    out[2] = l2 * g2 * common * x * b1x;
    out[3] = -(l3 * common * b1x);
    out[4] = lam * common * b0;
    out[5] = lam * e * d_te * b0;
}

// 24-point rule on the straight segment z0 -> z1.
template <class Ctx>
Six gauss_segment(const Ctx& c, const cd& z0, const cd& z1) noexcept {
    const cd mid = (z0 + z1) / 2.0;
    const cd half = (z1 - z0) / 2.0;
    Six acc;
    cd f[6];
    for (int i = 0; i < NGAUSS; ++i) {
        const cd lam = mid + GX[i] * half;
        integrand_six(c, lam, f);
        const cd w = GW[i] * half;
        for (int j = 0; j < 6; ++j) acc.v[j] += w * f[j];
    }
    return acc;
}

// Bisection until the two halves agree with the whole to rtol (relative to
// the largest component); each half's panel becomes its child's whole, so a
// level costs two panels. At depth 0 the halves are returned untested.
template <class Ctx>
Six adaptive_segment(const Ctx& c, const cd& z0, const cd& z1, double rtol, int depth,
                     const Six* whole_in) noexcept {
    const Six whole = whole_in ? *whole_in : gauss_segment(c, z0, z1);
    const cd mid = (z0 + z1) / 2.0;
    const Six left = gauss_segment(c, z0, mid);
    const Six right = gauss_segment(c, mid, z1);
    const Six better = left + right;
    if (depth == 0) return better;
    const double err = absmax_diff(better, whole);
    const double scale = absmax(better);
    if (err <= rtol * std::max(1e-300, scale)) return better;
    return adaptive_segment(c, z0, mid, rtol, depth - 1, &left) +
           adaptive_segment(c, mid, z1, rtol, depth - 1, &right);
}

// Panels from z0 along `direction`, doubling from min(panel, panel0) (or
// `panel` when panel0 <= 0) up to `panel`, until two consecutive panels are
// below rtol against the larger of ref_scale and the running total. With
// first_qtol > 0 the first panel is bisected adaptively to that tolerance:
// a tail that starts beside a branch point cannot resolve it with one rule.
template <class Ctx>
Six tail(const Ctx& c, const cd& z0, const cd& direction, double panel, double rtol,
         double ref_scale, double panel0, double first_qtol = 0.0) noexcept {
    double step = panel0 > 0.0 ? std::min(panel, panel0) : panel;
    Six total;
    int quiet = 0;
    cd z = z0;
    for (int n = 0; n < MAX_PANELS; ++n) {
        const cd z_next = z + step * direction;
        const Six contrib = n == 0 && first_qtol > 0.0
                                ? adaptive_segment(c, z, z_next, first_qtol, ADAPT_DEPTH, nullptr)
                                : gauss_segment(c, z, z_next);
        total += contrib;
        z = z_next;
        step = std::min(panel, 2.0 * step);
        const double cmax = absmax(contrib);
        if (cmax == 0.0 || cmax < rtol * std::max(ref_scale, absmax(total))) {
            if (++quiet == 2) break;
        } else {
            quiet = 0;
        }
    }
    return total;
}

// Node constants that shape the contour.
struct SommNode {
    double panel;  // tail panel length, a tenth of a period of the slower oscillation
    double kmax;
    double kcap;   // beyond this lambda the integrand has settled
    double qtol;   // segments are held to the tighter of rtol and 1e-11
};

// Fills the context and the node constants; false when eps_t is exactly 1,
// where k1 = k2 and both reflection differences vanish identically.
inline bool setup_node(const cd& eps_t, double k2d, double rho, double h, double rtol, int form,
                       SommCtx& c, SommNode& node) noexcept {
    if (eps_t == cd(1.0, 0.0)) return false;
    cd k1 = k2d * std::sqrt(eps_t);
    // e^{+jwt}: a lossy ground has Im k1 <= 0 whichever sign the caller used
    if (k1.imag() > 0.0) k1 = std::conj(k1);
    const double scale = std::max(rho, h);
    node.panel = 0.6283185307179586 / scale;
    node.kmax = std::max(k2d, std::abs(k1));
    node.kcap = 1.2 * k2d + 50.0 / scale;
    node.qtol = std::min(rtol, 1e-11);
    const bool use_bessel = form == 1 ? true : form == 2 ? false : rho < 2.0 * h;
    c = SommCtx{rho, h, k1, cd(k2d, 0.0), use_bessel};
    return true;
}

template <class Ctx>
Six bessel_contour(const Ctx& c, const SommNode& node, double rtol) noexcept {
    const double q = c.rho > 0.0 ? 1.0 / c.rho : 1e300;
    const double p = std::min(1.0 / c.h, q);
    const double kmax_eff = std::min(node.kcap, node.kmax);
    const double end = 1.3 * kmax_eff + 3.0 * p;
    const cd brk{p, p};
    const cd end_adapt{end, p};
    Six total = adaptive_segment(c, cd(0.0, 0.0), brk, node.qtol, ADAPT_DEPTH, nullptr);
    cd tail_start = brk;
    if (end > p) {
        total += adaptive_segment(c, brk, end_adapt, node.qtol, ADAPT_DEPTH, nullptr);
        tail_start = end_adapt;
    }
    const double ref = absmax(total);
    total += tail(c, tail_start, cd(1.0, 0.0), node.panel, rtol, ref, -1.0);
    return total;
}

// Largest growth exponent of the Hankel factors along the lifted segments.
inline constexpr double HANKEL_MAX_LIFT = 4.0;

template <class Ctx>
Six hankel_contour(const Ctx& c, const SommNode& node, double rtol) noexcept {
    const double k2 = c.k2.real();
    const cd k1 = c.k1;
    const double r1 = std::hypot(c.rho, c.h);
    // steepest-descent-like rays: exp(-j lambda rho - lambda h) decays as exp(-t r1)
    const cd dir_right = cd(c.h, -c.rho) / r1;
    const cd dir_left = cd(-c.h, -c.rho) / r1;
    const cd a{0.0, -0.4 * k2};
    // H0(2)(lambda rho) grows as exp(Im lambda * rho) above the real axis; at a
    // height of 0.2 k2 the segments' values outgrow the total by exp(0.2 k2 rho)
    // and cancel away every digit once k2 R1 reaches a few hundred. Capping the
    // height keeps that growth below exp(HANKEL_MAX_LIFT).
    const double lift = std::min(0.2 * k2, HANKEL_MAX_LIFT / c.rho);
    const cd b{0.6 * k2, lift};
    const cd cc{1.02 * k2, lift};
    // k1's branch point is out of reach when its contribution has decayed
    const bool k1_dead = c.h * k1.real() - c.rho * k1.imag() >= 50.0;
    double cap_d = node.kcap;
    if (!k1_dead && std::abs(k1) <= 200.0 * k2) cap_d = std::max(node.kcap, 1.01 * k1.real());
    cd d;
    if (cap_d >= 1.01 * k1.real())
        d = cd(std::max(1.1 * k2, 1.01 * k1.real()), 0.99 * std::max(k1.imag(), -cap_d));
    else
        d = cd(std::max(1.1 * k2, cap_d), 0.0);
    Six total = adaptive_segment(c, a, b, node.qtol, ADAPT_DEPTH, nullptr);
    total += adaptive_segment(c, b, cc, node.qtol, ADAPT_DEPTH, nullptr);
    total += adaptive_segment(c, cc, d, node.qtol, ADAPT_DEPTH, nullptr);
    const double ref = absmax(total);
    const double p0 = 0.5 * node.kmax;
    // d lies about 1% of Re k1 from k1's branch point, while the first panel is
    // up to kmax/2 long: one 24-point rule there leaves 1e-9..1e-7 of the total
    // at R1 < 0.1 wavelength whatever rtol asks for
    total += tail(c, d, dir_right, node.panel, rtol, ref, p0, node.qtol);
    total -= tail(c, a, dir_left, node.panel, rtol, ref, p0);
    return total;
}

template <class Ctx>
Six contour_total(const Ctx& c, const SommNode& node, double rtol) noexcept {
    return c.bessel ? bessel_contour(c, node, rtol) : hankel_contour(c, node, rtol);
}

// The six integrals of one node into out[0..5].
inline void six_integrals(const cd& eps_t, double k2d, double rho, double h, double rtol,
                          int form, cd* out) noexcept {
    SommCtx c;
    SommNode node;
    Six total;
    if (setup_node(eps_t, k2d, rho, h, rtol, form, c, node)) total = contour_total(c, node, rtol);
    for (int j = 0; j < 6; ++j) out[j] = total.v[j];
}

// Nodes handed out one at a time: their cost varies by orders of magnitude
// with the form, the distances and the tolerance. Each node writes its own
// row (six complex values from out + 6 i) or, when skipped, nothing.
inline void six_integrals_region(const cd& eps_t, double k2d, const double* rho,
                                 const double* h, std::int64_t n, double rtol, int form,
                                 cd* out, CancelWatch& watch) noexcept {
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < n; ++i) {
        if (watch.skip()) continue;
        six_integrals(eps_t, k2d, rho[i], h[i], rtol, form, out + 6 * i);
    }
}

}  // namespace somm
