// Bessel factors of the Sommerfeld integrands at complex argument x.
//
//   bessel_j0_j1x(x): J0(x) and J1(x)/x                 (Bessel-form contour)
//   hankel2_half(x):  H0^(2)(x)/2 and H1^(2)(x)/(2x)    (Hankel-form contour)
//
// Method: ascending power series for |x| <= 12, Hankel's large-argument
// expansions beyond, truncated at the smallest term.
//
// Accuracy (against mpmath, tests/test_somm_bessel.py), as error over the
// envelope |J| + |Y|:
//   - series, |x| <= 12: a few ulps of the largest terms, which sum to
//     I0(|x|): eps * I0(|x|) absolute, at most about 1e-12 of the envelope
//     (real x near 12);
//   - expansions, |x| > 12: divergent sums stopped at their smallest term
//     leave about 4e-12 at |x| = 12, 1e-13 at 14 and a few ulps from 17 on
//     (plus |x| eps from the phase x - pi/4).
// Below the real axis, where H^(2) is exponentially smaller than J and Y,
// hankel2_half takes H^(2) from K0, K1 by a continued fraction instead of
// J - jY once the series would lose more than exp(6) ulps: a few ulps there.
// Non-finite input gives non-finite output; nothing here throws or allocates.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

namespace somm {

using cd = std::complex<double>;

inline constexpr cd CI{0.0, 1.0};
inline constexpr double SPI = 3.141592653589793;
inline constexpr double EULER_GAMMA = 0.5772156649015329;
// A term is negligible once its squared modulus is this small relative to
// the squared modulus of its sum (about 1e-17 in modulus).
inline constexpr double SER_EPS2 = 1e-34;
// Series up to |x| = 12, asymptotic sums beyond (compared on |x|^2).
inline constexpr double BESSEL_SWITCH2 = 144.0;
inline constexpr int SERIES_TERMS = 60;
inline constexpr int ASYM_TERMS = 40;
// Continued fraction of K0, K1: step cap, and the series' loss (in e-folds
// of ulps) beyond which hankel2_half takes it below the real axis.
inline constexpr int K_CF_STEPS = 400;
inline constexpr double HANKEL_CF_LOSS = 6.0;

inline double cnorm(const cd& z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

// 1/w scaled by the larger component, so |w|^2 neither overflows nor
// underflows: as accurate as the library's complex division (a few ulps)
// without its call and special-case branches on the integrands' hot path.
// w = 0 or a non-finite w gives a non-finite result.
inline cd crecip(const cd& w) noexcept {
    const double inv_s = 1.0 / std::max(std::abs(w.real()), std::abs(w.imag()));
    const double a = w.real() * inv_s, b = w.imag() * inv_s;
    const double n = inv_s / (a * a + b * b);
    return {a * n, -b * n};
}

// J0(z) = sum t0_k, J1(z)/z = sum t1_k with t0_k = q^k/(k!)^2 and
// t1_k = q^k/(2 k!(k+1)!), q = -z^2/4.
inline void j01_series(const cd& z, cd& j0, cd& j1x) noexcept {
    const cd q = -(z * z) / 4.0;
    cd t0{1.0, 0.0}, t1{0.5, 0.0}, s0{1.0, 0.0}, s1{0.5, 0.0};
    for (int k = 1; k <= SERIES_TERMS; ++k) {
        t0 = t0 * q / static_cast<double>(k * k);
        t1 = t1 * q / static_cast<double>(k * (k + 1));
        s0 += t0;
        s1 += t1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(s0) && cnorm(t1) <= SER_EPS2 * cnorm(s1)) break;
    }
    j0 = s0;
    j1x = s1;
}

// The same series together with Y0 and Y1:
//   Y0 = (2/pi)[(ln(z/2) + gamma_E) J0 - sum_k H_k q^k/(k!)^2]
//   Y1 = (2/pi)[(ln(z/2) + gamma_E) J1 - 1/z]
//        - (z/(2 pi)) sum_k (H_k + H_{k+1}) q^k/(k!(k+1)!)
// The Y sums are tested against an absolute floor of 1: they may pass
// through zero while the terms are still significant for Y.
inline void jy01_series(const cd& z, cd& j0, cd& j1x, cd& y0, cd& y1) noexcept {
    const cd q = -(z * z) / 4.0;
    cd t0{1.0, 0.0}, t1{0.5, 0.0}, s0{1.0, 0.0}, s1{0.5, 0.0};
    cd ysum0{0.0, 0.0}, ysum1{1.0, 0.0};
    double hk = 0.0, hk1 = 1.0;
    for (int k = 1; k <= SERIES_TERMS; ++k) {
        t0 = t0 * q / static_cast<double>(k * k);
        t1 = t1 * q / static_cast<double>(k * (k + 1));
        s0 += t0;
        s1 += t1;
        hk += 1.0 / k;
        hk1 += 1.0 / (k + 1);
        const cd term0 = hk * t0;
        ysum0 -= term0;
        const cd term1 = 2.0 * (hk + hk1) * t1;
        ysum1 += term1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(s0) && cnorm(t1) <= SER_EPS2 * cnorm(s1) &&
            cnorm(term0) <= SER_EPS2 * (cnorm(ysum0) + 1.0) &&
            cnorm(term1) <= SER_EPS2 * (cnorm(ysum1) + 1.0))
            break;
    }
    const cd lg = std::log(z / 2.0) + EULER_GAMMA;
    j0 = s0;
    j1x = s1;
    y0 = (2.0 / SPI) * (lg * s0 + ysum0);
    y1 = (2.0 / SPI) * (lg * z * s1 - 1.0 / z) - (z / (2.0 * SPI)) * ysum1;
}

// Hankel's expansions: s_nu^- = sum_n a_n(nu) (-j/z)^n and
// s_nu^+ = sum_n a_n(nu) (+j/z)^n, a_n(nu) = prod_{m<=n} (4 nu^2 - (2m-1)^2)/(8m).
// Each sum stops before its first term that fails to shrink (the series is
// divergent: past the smallest term it only adds error) or once the terms are
// negligible. The plus sums share the minus sums' terms with alternating
// sign and are formed only when asked for.
inline void hankel_asym_sums(const cd& z, bool want_plus, cd& s0m, cd& s1m, cd& s0p,
                             cd& s1p) noexcept {
    const cd iz = cd(0.0, -1.0) / z;
    s0m = s1m = s0p = s1p = cd(1.0, 0.0);
    cd t0{1.0, 0.0}, t1{1.0, 0.0};
    double prev0 = 1e300, prev1 = 1e300;
    bool live0 = true, live1 = true;
    for (int k = 0; k < ASYM_TERMS && (live0 || live1); ++k) {
        const double odd = 2.0 * k + 1.0;
        const double odd2 = odd * odd;
        const double den = 8.0 * (k + 1);
        const double sgn = (k % 2 == 1) ? 1.0 : -1.0;  // (-1)^n for term n = k + 1
        if (live0) {
            t0 = t0 * (iz * (-odd2 / den));
            const double n0 = cnorm(t0);
            if (n0 >= prev0) {
                live0 = false;
            } else {
                s0m += t0;
                if (want_plus) s0p += sgn * t0;
                prev0 = n0;
                live0 = n0 > SER_EPS2 * cnorm(s0m);
            }
        }
        if (live1) {
            t1 = t1 * (iz * ((4.0 - odd2) / den));
            const double n1 = cnorm(t1);
            if (n1 >= prev1) {
                live1 = false;
            } else {
                s1m += t1;
                if (want_plus) s1p += sgn * t1;
                prev1 = n1;
                live1 = n1 > SER_EPS2 * cnorm(s1m);
            }
        }
    }
}

// p = sqrt(2/(pi x)) exp(-j(x - pi/4)): the leading factor of H^(2);
// r / e is the one of H^(1).
inline void hankel_lead(const cd& x, cd& r, cd& e) noexcept {
    const cd w{x.real() - SPI / 4.0, x.imag()};
    e = std::exp(cd(w.imag(), -w.real()));
    r = std::sqrt(2.0 / (SPI * x));
}

// J0(x) and J1(x)/x. Above the switch J = (H^(1) + H^(2))/2 with
// H0^(2) ~ p s0-, H0^(1) ~ p^-1 s0+, H1^(2) ~ j p s1-, H1^(1) ~ -j p^-1 s1+.
inline void bessel_j0_j1x(const cd& x, cd& b0, cd& b1x) noexcept {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        j01_series(x, b0, b1x);
        return;
    }
    cd r, e;
    hankel_lead(x, r, e);
    const cd p = r * e;
    const cd pinv = r / e;
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    b0 = (p * s0m + pinv * s0p) / 2.0;
    b1x = CI * (p * s1m - pinv * s1p) / (2.0 * x);
}

// K0(z) and K1(z) for Re z > 0 by Steed's continued fraction (Temme's CF2
// at order 0): full precision in about 25 to 130 steps for 2 <= |z| <= 12,
// fewer the larger |z|, with no cancellation anywhere in the right half-plane.
inline void k01_cf(const cd& z, cd& k0, cd& k1) noexcept {
    constexpr double a1 = 0.25;  // 1/4 - nu^2 at nu = 0
    cd b = 2.0 * (1.0 + z);
    cd d = crecip(b);
    cd delh = d, hsum = d;
    cd q1{0.0, 0.0}, q2{1.0, 0.0};
    cd c{a1, 0.0}, q{a1, 0.0};
    double a = -a1;
    cd s = 1.0 + q * delh;
    for (int i = 1; i <= K_CF_STEPS; ++i) {
        a -= 2.0 * i;
        c *= -a / static_cast<double>(i + 1);
        const cd qnew = (q1 - b * q2) * (1.0 / a);
        q1 = q2;
        q2 = qnew;
        q += c * qnew;
        b += 2.0;
        d = crecip(b + a * d);
        delh = (b * d - 1.0) * delh;
        hsum += delh;
        const cd dels = q * delh;
        s += dels;
        if (cnorm(dels) <= SER_EPS2 * cnorm(s)) break;
    }
    k0 = std::sqrt(SPI / (2.0 * z)) * std::exp(-z) / s;
    k1 = k0 * (z + 0.5 - a1 * hsum) / z;
}

// H0^(2)(x)/2 and H1^(2)(x)/(2x), H^(2) = J - jY. Singular at x = 0.
// Below the real axis H^(2) decays like exp(Im x) while J and Y grow like
// exp(-Im x), so the series difference J - jY keeps only eps exp(|x| - Im x)
// of relative accuracy there (5e-6 at -12j). That is noise to the adaptive
// bisection, which then runs every segment that meets it to full depth; where
// the loss would pass exp(6) ulps the series gives way to
// H_nu^(2)(x) = (2/pi) j^(nu+1) K_nu(jx), Re(jx) = -Im x > 0.
inline void hankel2_half(const cd& x, cd& b0, cd& b1x) noexcept {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        if (x.imag() < 0.0 && std::abs(x) - x.imag() > HANKEL_CF_LOSS) {
            cd k0, k1;
            k01_cf(cd(-x.imag(), x.real()), k0, k1);
            b0 = CI * k0 / SPI;
            b1x = -k1 / (SPI * x);
            return;
        }
        cd j0, j1x, y0, y1;
        jy01_series(x, j0, j1x, y0, y1);
        b0 = (j0 - CI * y0) / 2.0;
        b1x = (x * j1x - CI * y1) / (2.0 * x);
        return;
    }
    cd r, e;
    hankel_lead(x, r, e);
    const cd p = r * e;
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, false, s0m, s1m, s0p, s1p);
    b0 = p * s0m / 2.0;
    b1x = CI * p * s1m / (2.0 * x);
}

}  // namespace somm
