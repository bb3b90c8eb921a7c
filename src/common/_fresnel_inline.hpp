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
