// Fresnel field dyad of one observer / image-source pair of the three-term
// basis: t_m . D . E with D = rho_v (I - p p) - rho_h p p, p the horizontal
// unit vector normal to the plane of incidence. The caller supplies the
// wavenumber-independent geometry (cos of the specular angle, p, the two
// tangent projections); the coefficients are formed here once per pair and
// shared by the three current terms.
#pragma once

#include <cmath>
#include <complex>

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

// The same coefficients on plain doubles, for loops that run four pairs at a
// time: rho_v = (rvr, rvi) and rho_v + rho_h = (wr, wi). The square root takes
// its modulus without rescaling and the divisions are Smith's, so this form is
// kept to permittivities refl_lanes_fit accepts; others go through refl_pair.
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

[[gnu::always_inline]] inline void refl_coeffs(double er, double ei, double ct, double& rvr,
                                               double& rvi, double& wr, double& wi) noexcept {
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
    double rhr, rhi;
    refl_cdiv(ecr - sr, eci - si, ecr + sr, eci + si, rvr, rvi);
    refl_cdiv(ct - sr, -si, ct + sr, si, rhr, rhi);
    wr = rvr + rhr;
    wi = rvi + rhi;
}
