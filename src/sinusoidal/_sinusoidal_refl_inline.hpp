// Fresnel field dyad of one observer / image-source pair of the three-term
// basis: t_m . D . E with D = rho_v (I - p p) - rho_h p p, p the horizontal
// unit vector normal to the plane of incidence. The caller supplies the
// wavenumber-independent geometry (cos of the specular angle, p, the two
// tangent projections); the coefficients are formed here once per pair and
// shared by the three current terms.
#pragma once

#include <cmath>
#include <complex>

#include "_fresnel_inline.hpp"

struct ReflPair {
    std::complex<double> rho_v;  // vertical (TM) coefficient
    std::complex<double> rvh;    // rho_v + rho_h
    double tm_p;                 // t_m . p
    double tn_p;                 // t_n . p
    double rho_p;                // radial unit vector . p
    double td;                   // t_m . t_n
    double rho_proj;             // radial unit vector . t_m
};

inline ReflPair refl_pair(std::complex<double> eps_t, double ct, double tm_p, double tn_p,
                          double rho_p, double td, double rho_proj) noexcept {
    // 1 - ct^2 comes off the real part only; the loss term enters unchanged
    const std::complex<double> root =
        std::sqrt(std::complex<double>(eps_t.real() - (1.0 - ct * ct), eps_t.imag()));
    const std::complex<double> ec = eps_t * ct;
    const std::complex<double> rho_v = (ec - root) / (ec + root);
    const std::complex<double> rho_h = (ct - root) / (ct + root);
    return {rho_v, rho_v + rho_h, tm_p, tn_p, rho_p, td, rho_proj};
}

// E = Ez t_n + Erho (v/rho): the field along t_m minus the dyad's p p part.
inline std::complex<double> refl_project(const ReflPair& p, std::complex<double> Ez,
                                         std::complex<double> Erho) noexcept {
    const std::complex<double> tm_E = p.td * Ez + p.rho_proj * Erho;
    const std::complex<double> E_p = p.tn_p * Ez + p.rho_p * Erho;
    return p.rho_v * tm_E - p.rvh * (p.tm_p * E_p);
}
