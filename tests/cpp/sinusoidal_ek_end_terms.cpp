// End terms of the extended kernel against finite differences of the kernel
// value they come from, and against the ordinary kernel where they must agree.
// Built and run by tests/test_sinusoidal_tensor.py; prints "ok" on success.
#include <cmath>
#include <complex>
#include <cstdio>

#include "_sinusoidal_ek_end_inline.hpp"

using cplx = std::complex<double>;
// Each failed check increments this and prints its own line; main's exit code depends on it.
static int failures = 0;

static cplx cx(EkC a) { return {a.re, a.im}; }

// The tolerance is rtol times the larger of |ref| and scale, so near-zero references such as
// derivatives are judged against a natural magnitude; the negated comparison also counts NaN as a
// failure.
static void expect_close(const char* what, cplx got, cplx ref, double rtol, double scale = 0.0) {
    const double tol = rtol * std::max(std::abs(ref), scale);
    if (!(std::abs(got - ref) <= tol)) {
        ++failures;
        std::printf("%s: got (%.17g, %.17g) want (%.17g, %.17g)\n", what, got.real(), got.imag(),
                    ref.real(), ref.imag());
    }
}

// The phase e^{-jkr} is passed as its cosine and sine, with r derived from zz and rh.
static EkEnd gxx(double k, double zz, double rh, double b, bool swapped) {
    const double r2 = zz * zz + rh * rh, r = std::sqrt(r2);
    return ek_end_gxx(k, zz, rh, b, r2, r, std::cos(-k * r), std::sin(-k * r), swapped);
}

static EkEnd gx(double k, double zz, double rho) {
    const double r2 = zz * zz + rho * rho, r = std::sqrt(r2);
    return ek_end_gx(zz, rho, r2, r, k, std::cos(-k * r), std::sin(-k * r));
}

static cplx green(double k, double zz, double rho) {
    const double r = std::sqrt(zz * zz + rho * rho);
    return std::exp(cplx(0.0, -k * r)) / r;
}

// five-point central difference of f at x
template <class F>
static cplx diff(F f, double x, double h) {
    // Fourth-order stencil: the error falls as h⁴, which is why 1e-9 relative tolerance is
    // reachable with h around 1e-4·r.
    return (-f(x + 2 * h) + 8.0 * f(x + h) - 8.0 * f(x - h) + f(x - 2 * h)) / (12.0 * h);
}

int main() {
    // k = 0 makes x = 0, so the imaginary parts of the expansion vanish and the static limit is
    // checked too.
    const double ks[] = {0.0, 0.7, 4.0};
    const double zzs[] = {-0.8, -0.05, 0.3, 1.7};
    for (double k : ks)
        for (double zz : zzs)
            for (int sw = 0; sw < 2; ++sw) {
                const bool swapped = sw == 1;
                // The swapped variant uses a smaller radius and b (0.04, 0.01) than the plain one
                // (0.3, 0.05).
                const double rh = swapped ? 0.04 : 0.3, b = swapped ? 0.01 : 0.05;
                const EkEnd e = gxx(k, zz, rh, b, swapped);
                // the kernel value expanded to second order in b
                const double r = std::sqrt(zz * zz + rh * rh), x = k * r;
                const cplx G = green(k, zz, rh);
                // G·(1 + b²ρ²(3 − x² + 3jx)/(4r⁴) − b²(1 + jx)/(2r²)); at k = 0 this reduces to (1
                // + 3b²ρ²/(4r⁴) − b²/(2r²))/r.
                const cplx g1 = G * (1.0 + b * b * rh * rh / (4 * r * r * r * r) * cplx(3 - x * x, 3 * x) -
                                     b * b / (2 * r * r) * cplx(1, x));
                expect_close("g1 closed form", cx(e.g1), g1, 1e-14);
                // The step scales with r so the difference stays comparable across the zz values.
                const double h = 1e-4 * r;
                expect_close("g1p = d g1/d zz",
                             cx(e.g1p), diff([&](double t) { return cx(gxx(k, t, rh, b, swapped).g1); }, zz, h),
                             1e-9, std::abs(g1) / r);
                expect_close("gzp = d G/d zz", cx(e.gzp), diff([&](double t) { return green(k, t, rh); }, zz, h),
                             1e-9, std::abs(g1) / r);
                // the radial derivative acts on whichever radius is the observer's rho
                const cplx g3 = swapped
                                    ? diff([&](double t) { return cx(gxx(k, zz, rh, t, true).g1); }, b, 1e-4 * b)
                                    : diff([&](double t) { return cx(gxx(k, zz, t, b, false).g1); }, rh, 1e-4 * rh);
                // Looser than the axial checks: the step is 1e-4 of a small radius, e.g. 1e-6 for
                // b = 0.01, so rounding in the difference grows.
                expect_close("g3 = d g1/d rho", cx(e.g3), g3, 1e-8, std::abs(g1) / r);

                // ordinary form: G, dG/dzz, G/rho, (dG/dzz)/rho, dG/drho, 0
                const double rho = 0.2;
                const EkEnd p = gx(k, zz, rho);
                const cplx G0 = green(k, zz, rho);
                const cplx dz = diff([&](double t) { return green(k, t, rho); }, zz, 1e-4);
                const cplx dr = diff([&](double t) { return green(k, zz, t); }, rho, 1e-5);
                expect_close("gx g1", cx(p.g1), G0, 1e-14);
                expect_close("gx g1p", cx(p.g1p), dz, 1e-9, std::abs(G0));
                expect_close("gx g2", cx(p.g2), G0 / rho, 1e-14);
                expect_close("gx g2p", cx(p.g2p), dz / rho, 1e-9, std::abs(G0) / rho);
                expect_close("gx g3", cx(p.g3), dr, 1e-9, std::abs(G0));
                // The ordinary form defines gzp as exactly zero, so no tolerance is used.
                if (p.gzp.re != 0.0 || p.gzp.im != 0.0) ++failures, std::puts("gx gzp not zero");

                // b = 0 outside the conductor is the ordinary kernel, gzp apart
                const EkEnd z0 = gxx(k, zz, rho, 0.0, false);
                expect_close("b=0 g1", cx(z0.g1), cx(p.g1), 1e-14);
                expect_close("b=0 g1p", cx(z0.g1p), cx(p.g1p), 1e-14);
                expect_close("b=0 g2", cx(z0.g2), cx(p.g2), 1e-14);
                expect_close("b=0 g2p", cx(z0.g2p), cx(p.g2p), 1e-14);
                expect_close("b=0 g3", cx(z0.g3), cx(p.g3), 1e-14);
                // With b = 0 the extended gzp must equal the ordinary g1p, not the ordinary gzp,
                // which is zero.
                expect_close("b=0 gzp", cx(z0.gzp), cx(p.g1p), 1e-14);

                // swapped with b = 0: the radial forms vanish
                const EkEnd s0 = gxx(k, zz, rh, 0.0, true);
                if (std::abs(cx(s0.g2)) + std::abs(cx(s0.g2p)) + std::abs(cx(s0.g3)) != 0.0)
                    ++failures, std::puts("swapped b=0 radial forms not zero");
            }
    // level with the end: the axial derivatives vanish in both forms and variants
    for (int sw = 0; sw < 2; ++sw) {
        // At zz = 0 every axial derivative carries a factor of zz, so exact zeros are required.
        const EkEnd e = gxx(2.0, 0.0, 0.1, 0.03, sw == 1);
        const EkEnd p = gx(2.0, 0.0, 0.1);
        const double s = std::abs(cx(e.g1p)) + std::abs(cx(e.g2p)) + std::abs(cx(e.gzp)) +
                         std::abs(cx(p.g1p)) + std::abs(cx(p.g2p)) + std::abs(cx(p.gzp));
        if (s != 0.0) ++failures, std::puts("zz = 0 derivatives not zero");
    }
    // ek_mul_j is j*s*x
    const EkC m = ek_mul_j(2.0, EkC{3.0, -5.0});
    // 2j·(3 − 5j) = 10 + 6j; both parts are exact in floating point.
    if (m.re != 10.0 || m.im != 6.0) ++failures, std::puts("ek_mul_j");
    if (failures) {
        std::printf("%d failures\n", failures);
        return 1;
    }
    std::puts("ok");
    return 0;
}
