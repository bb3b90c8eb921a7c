// Fresnel reflection-coefficient image weight of a ground of relative
// permittivity eps_t, shared by the B-spline image blocks and the razor-blade
// and sinusoidal image kernels.
//
// d runs from the (already mirrored) image source to the observer. With
// cos_th = d_z/|d| and root = sqrt(eps_t - sin^2 th) (principal branch),
//   rho_v = (eps_t cos_th - root)/(eps_t cos_th + root),
//   rho_h = (cos_th - root)/(cos_th + root),
// and with p_hat the horizontal unit normal to the plane of incidence,
//   w_A = rho_v (td - P) - rho_h P,  P = (t_obs . p_hat)(t_src . p_hat).
// The weight carries no distance factor and no image sign.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

struct FresnelImage {
    std::complex<double> rho_v;
    std::complex<double> rho_h;
    double p_hat[3];
};

// Guard on |d| and on the horizontal distance: below it the direction is
// undefined, so cos_th falls back to 0 and p_hat to the x axis.
constexpr double FRESNEL_GUARD = 1e-30;

// Reflection coefficients and horizontal unit vector for the separation d.
inline FresnelImage fresnel_image(const double d[3], std::complex<double> eps_t) noexcept {
    FresnelImage f;
    const double hyp = std::sqrt(d[0] * d[0] + d[1] * d[1]);
    const double dist = std::sqrt(d[2] * d[2] + hyp * hyp);
    const double cos_th = d[2] / std::max(dist, FRESNEL_GUARD);
    // a NaN hyp fails the comparison and takes the fallback too
    if (hyp > FRESNEL_GUARD) {
        f.p_hat[0] = -d[1] / hyp;
        f.p_hat[1] = d[0] / hyp;
    } else {
        f.p_hat[0] = 1.0;
        f.p_hat[1] = 0.0;
    }
    f.p_hat[2] = 0.0;
    const double sin2 = 1.0 - cos_th * cos_th;
    const std::complex<double> root =
        std::sqrt(std::complex<double>(eps_t.real() - sin2, eps_t.imag()));
    const std::complex<double> ec = eps_t * cos_th;
    f.rho_v = (ec - root) / (ec + root);
    f.rho_h = (cos_th - root) / (cos_th + root);
    return f;
}

// Vector-potential weight w_A and charge weight w_Phi = phi_c0 + phi_c1 rho_v
// of one observer/image pair; td is t_obs . t_src over all three components.
inline void fresnel_image_weight(const double x_obs[3], const double x_img[3],
                                 const double t_obs[3], const double t_src[3], double td,
                                 std::complex<double> eps_t, std::complex<double> phi_c0,
                                 std::complex<double> phi_c1, std::complex<double>& w_A,
                                 std::complex<double>& w_Phi) noexcept {
    const double d[3] = {x_obs[0] - x_img[0], x_obs[1] - x_img[1], x_obs[2] - x_img[2]};
    const FresnelImage f = fresnel_image(d, eps_t);
    const double P = (t_obs[0] * f.p_hat[0] + t_obs[1] * f.p_hat[1]) *
                     (t_src[0] * f.p_hat[0] + t_src[1] * f.p_hat[1]);
    w_A = f.rho_v * (td - P) - f.rho_h * P;
    w_Phi = phi_c0 + phi_c1 * f.rho_v;
}

// The same coefficients on plain doubles, for loops that run four pairs at a
// time. The square root takes its modulus without rescaling and the divisions are Smith's, so this form is
// kept to permittivities refl_lanes_fit accepts; others take std::complex.
inline bool refl_lanes_fit(std::complex<double> eps_t) noexcept {
    const double er = std::fabs(eps_t.real()), ei = std::fabs(eps_t.imag());
    // |x|, |y| far from overflow when squared; y^2 normal unless y is zero
    return er <= 1e100 && ei <= 1e100 && (ei == 0.0 || ei >= 1e-100);
}

// (a + jb) / (c + jd), Smith's scaling by the larger part of the divisor
[[gnu::always_inline]] inline void refl_cdiv(double a, double b, double c, double d, double& re,
                                             double& im) noexcept {
    const bool big = std::fabs(c) >= std::fabs(d);
    const double p = big ? c : d, q = big ? d : c;
    const double r = q / p;
    const double den = p + q * r;
    const double nre = big ? a + b * r : a * r + b;
    const double nim = big ? b - a * r : b * r - a;
    re = nre / den;
    im = nim / den;
}

// rho_v = (rvr, rvi) and rho_h = (rhr, rhi)
[[gnu::always_inline]] inline void refl_rho(double er, double ei, double ct, double& rvr,
                                            double& rvi, double& rhr, double& rhi) noexcept {
    // principal square root of x + jy (y = -0 takes the lower side)
    const double x = er - (1.0 - ct * ct), y = ei;
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double hs = std::sqrt(x * x + y * y);
    const double h = ay == 0.0 ? ax : hs;
    const double u = std::sqrt(0.5 * (h + ax));
    // u = 0 only at x = y = 0, where the floor gives v = 0; any u > 0 is
    // above it. No division sits behind a condition: that keeps loops scalar.
    const double v = (0.5 * ay) / (u > 0x1p-1022 ? u : 0x1p-1022);
    const double sr = x >= 0.0 ? u : v;
    const double si = std::copysign(x >= 0.0 ? v : u, y);
    const double ecr = er * ct, eci = ei * ct;
    refl_cdiv(ecr - sr, eci - si, ecr + sr, eci + si, rvr, rvi);
    refl_cdiv(ct - sr, -si, ct + sr, si, rhr, rhi);
}

// rho_v = (rvr, rvi) and rho_v + rho_h = (wr, wi)
[[gnu::always_inline]] inline void refl_coeffs(double er, double ei, double ct, double& rvr,
                                               double& rvi, double& wr, double& wi) noexcept {
    double rhr, rhi;
    refl_rho(er, ei, ct, rvr, rvi, rhr, rhi);
    wr = rvr + rhr;
    wi = rvi + rhi;
}
