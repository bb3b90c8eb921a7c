// End terms of the extended thin-wire kernel of the three-term basis.
//
// The fields of the currents 1, sin(kz') and cos(kz') on a source segment
// follow from the kernel and its derivatives at the two segment ends (plus
// one integral for the constant term). ek_end_gx gives the ordinary kernel
// exp(-jkr)/r at the radial distance rho; ek_end_gxx the kernel expanded to
// second order in the radius b about the distance rh, in the ordinary variant
// (observer outside the source conductor: rh = rho, b = source radius) and the
// swapped one (observer inside: rh = source radius, b = rho).
//
// exp(-jkr) comes in as (cph, sph) from the caller's phase sweep; nothing
// here calls a library function. EkC is a bare two-double complex: its
// product has none of std::complex's inf/NaN recovery, so the end terms stay
// straight-line arithmetic.
#pragma once

// The end forms are forced inline: in the field loop they must dissolve into
// straight-line arithmetic for the loop to run four sources at a time.

struct EkC {
    double re;
    double im;
};

inline EkC operator+(EkC a, EkC b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline EkC operator-(EkC a, EkC b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline EkC operator-(EkC a) noexcept { return {-a.re, -a.im}; }
inline EkC operator+(double s, EkC a) noexcept { return {s + a.re, a.im}; }
inline EkC operator-(EkC a, double s) noexcept { return {a.re - s, a.im}; }
inline EkC operator*(EkC a, EkC b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline EkC operator*(EkC a, double s) noexcept { return {a.re * s, a.im * s}; }
inline EkC operator*(double s, EkC a) noexcept { return {a.re * s, a.im * s}; }
inline EkC operator/(EkC a, double s) noexcept { return {a.re / s, a.im / s}; }

// j*s*x
inline EkC ek_mul_j(double s, EkC x) noexcept { return {-s * x.im, s * x.re}; }

struct EkEnd {
    EkC g1;   // kernel value at the end
    EkC g1p;  // its axial derivative
    EkC g2;   // radial form of the kernel
    EkC g2p;  // radial form of the axial derivative
    EkC g3;   // radial derivative form
    EkC gzp;  // axial derivative of the unexpanded kernel
};

// Extended end form: r2 = zz^2 + rh^2, r = sqrt(r2). Fields in EkEnd order.
[[gnu::always_inline]] inline EkEnd ek_end_gxx(double k, double zz, double rh, double b, double r2, double r, double cph,
                        double sph, bool want_swapped) noexcept {
    const double kr = k * r;
    const double kr2 = kr * kr;
    const EkC c1{1.0, kr};
    const EkC c2{3.0 - kr2, 3.0 * kr};
    const EkC c3{6.0 * kr2 - 15.0, kr * kr2 - 15.0 * kr};
    const double a2 = b * b;
    const double rh2 = rh * rh;
    const double r4 = r2 * r2;
    const double t1 = 0.25 * a2 * rh2 / r4;
    const double t2 = 0.5 * a2 / r2;
    const EkC gz = EkC{cph, sph} / r;
    const EkC g2 = gz * (1.0 + t1 * c2);
    const EkC g1 = g2 - (t2 * c1) * gz;
    const EkC gzr = gz / r2;
    const EkC g2p = gzr * (t1 * c3 - c1);
    const EkC gzp_t = t2 * c2 * gzr;
    const EkC g3 = g2p + gzp_t;
    // Both variants are formed and one is selected field by field: a
    // branch here would keep the field loop from running four sources at a
    // time. The variant not taken may divide by rh = 0; it is discarded.
    const EkC g2_o = g2 / rh;
    const EkC g2p_o = g2p * zz / rh;
    const EkC g3_o = (g3 + gzp_t) * rh;
    // swapped: never divides by rh and vanishes with b
    const double t2b = 0.5 * b;
    const EkC g2_s = (-t2b) * c1 * gzr;
    const EkC g2p_s = t2b * gzr * c2 / r2;
    const EkC g2p_sz = g2p_s * zz;
    const EkC g3_s = rh2 * g2p_s - b * gzr * c1;
    auto pick = [want_swapped](EkC s, EkC o) {
        return EkC{want_swapped ? s.re : o.re, want_swapped ? s.im : o.im};
    };
    return {g1, g3 * zz, pick(g2_s, g2_o), pick(g2p_sz, g2p_o), pick(g3_s, g3_o),
            (-zz) * c1 * gzr};
}

// Plain end form at the regularised distance rhx: r2 = zz^2 + rhx^2. Note the
// argument order: k comes after r here.
[[gnu::always_inline]] inline EkEnd ek_end_gx(double zz, double rhx, double r2, double r, double k, double cph,
                       double sph) noexcept {
    const double kr = k * r;
    const EkC c1{1.0, kr};
    const EkC gz = EkC{cph, sph} / r;
    const EkC gp = -(c1 * gz) / r2;
    const EkC g1p = gp * zz;
    return {gz, g1p, gz / rhx, g1p / rhx, gp * rhx, EkC{0.0, 0.0}};
}
