// Razor-blade T1 assembly: each basis function's two wings integrated from
// the segment moments (M1/h rising, M0 - M1/h falling), contracted with the
// testing tangent or weighted by the A-term window, and summed over the path
// points of each testing function. Plain C++ on raw pointers; the bindings
// in _accel_razor_t1.cpp check and allocate.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "_fresnel_inline.hpp"

// Floor of the image distance and threshold of the horizontal distance.
constexpr double RAZOR_REFL_TINY = FRESNEL_GUARD;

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

// What a work item reads of its basis function, once, outside the path loop.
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

    // Kernel integral of a wing's linear ramp at observer o.
    std::complex<double> wing(std::size_t o, std::size_t s, double inv_h,
                              bool falling) const noexcept {
        const std::complex<double> m1 = M1[o * n_seg + s];
        const std::complex<double> r(m1.real() * inv_h, m1.imag() * inv_h);
        if (!falling) return r;
        const std::complex<double> m0 = M0[o * n_seg + s];
        return {m0.real() - r.real(), m0.imag() - r.imag()};
    }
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

// Plain entry: T1[r, j] = sum_p wts[o] (t_out[o].td_a[:, j] ma + t_out[o].td_b[:, j] mb).
inline void razor_assemble_t1_kernel(const RazorMoments& M, const RazorBasis& B,
                                     const double* t_out, const double* td_a, const double* td_b,
                                     const double* wts, std::size_t n_path,
                                     std::complex<double>* T1) noexcept {
    const std::size_t nb = B.n;
    const std::size_t n_items = (M.n_obs / n_path) * nb;
#pragma omp parallel for schedule(static)
    for (std::size_t item = 0; item < n_items; ++item) {
        const std::size_t r = item / nb, j = item % nb;
        const RazorWings wg(B, j);
        const double a0 = td_a[j], a1 = td_a[nb + j], a2 = td_a[2 * nb + j];
        const double b0 = td_b[j], b1 = td_b[nb + j], b2 = td_b[2 * nb + j];
        double acc_re = 0.0, acc_im = 0.0;
        for (std::size_t p = 0; p < n_path; ++p) {
            const std::size_t o = r * n_path + p;
            const std::complex<double> ma = M.wing(o, wg.ja, wg.inv_ha, wg.fall_a);
            const std::complex<double> mb = M.wing(o, wg.jb, wg.inv_hb, wg.fall_b);
            const double* t = t_out + 3 * o;
            const double dot_a = t[0] * a0 + t[1] * a1 + t[2] * a2;
            const double dot_b = t[0] * b0 + t[1] * b1 + t[2] * b2;
            const double g_re = dot_a * ma.real() + dot_b * mb.real();
            const double g_im = dot_a * ma.imag() + dot_b * mb.imag();
            acc_re += wts[o] * g_re;
            acc_im += wts[o] * g_im;
        }
        T1[item] = {acc_re, acc_im};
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

// Path points per testing function up to which a thread keeps the windows of
// its previous work item's wing b: consecutive basis functions of a chain share
// a segment (wing b of one is wing a of the next), and a window depends only on
// the observer point and the segment, so each is then formed once, not twice.
constexpr std::size_t RAZOR_WINDOW_CACHE = 64;

// Weighted entry: the tangent dots replaced by sig times the A-term window.
inline void razor_assemble_t1_weighted_kernel(const RazorMoments& M, const RazorBasis& B,
                                              const double* sig_a, const double* sig_b,
                                              const RazorWindowGeometry& G, const double* wts,
                                              std::size_t n_path,
                                              std::complex<double>* T1) noexcept {
    const std::size_t nb = B.n;
    const std::size_t n_items = (M.n_obs / n_path) * nb;
    const bool cacheable = n_path <= RAZOR_WINDOW_CACHE;
    constexpr std::size_t NONE = ~std::size_t{0};
#pragma omp parallel
    {
        std::complex<double> kept[RAZOR_WINDOW_CACHE];
        std::size_t kept_row = NONE, kept_seg = NONE;
#pragma omp for schedule(static)
        for (std::size_t item = 0; item < n_items; ++item) {
            const std::size_t r = item / nb, j = item % nb;
            const RazorWings wg(B, j);
            const double sg_a = sig_a[j], sg_b = sig_b[j];
            const bool same_row = cacheable && kept_row == r;
            const bool reuse_a = same_row && kept_seg == wg.ja;
            const bool reuse_b = same_row && kept_seg == wg.jb;
            std::complex<double> acc = 0.0;
            for (std::size_t p = 0; p < n_path; ++p) {
                const std::size_t o = r * n_path + p;
                const std::complex<double> ma = M.wing(o, wg.ja, wg.inv_ha, wg.fall_a);
                const std::complex<double> mb = M.wing(o, wg.jb, wg.inv_hb, wg.fall_b);
                const std::complex<double> win_a = reuse_a ? kept[p] : G.window(o, wg.ja);
                const std::complex<double> win_b = reuse_b ? kept[p] : G.window(o, wg.jb);
                if (cacheable) kept[p] = win_b;  // slot p is not read again this item
                const std::complex<double> wa = sg_a * win_a;
                const std::complex<double> wb = sg_b * win_b;
                const std::complex<double> g = wa * ma + wb * mb;
                acc += wts[o] * g;
            }
            kept_row = r;
            kept_seg = wg.jb;
            T1[item] = acc;
        }
    }
}
