// Bare loops of the sinusoidal kernels' core operations: per observer row (or
// test point), the distances of every source's two ends and Q nodes, one
// 4-lane cos/sin sweep over the row's phase table, and the weighted node sum;
// the far fill's loop adds the band update. No closed forms: this is the work
// any evaluation of these fields must do, the machine's limit for the kernels.
// The Fresnel, extended-kernel and EK-delta variants add, per pair, the work
// those entries cannot skip: the reflection coefficients (a complex square
// root and two complex divisions), the extended end forms of both ends, and
// the delta rule's nodes. Each is the minimal 4-lane loop of those operations.
// The far fill's loop also forms, per pair, the cancellation-free closed forms
// of the three currents' fields (asinh, sinh, log1p, the sines of the two
// half-angle differences and the divisions they take) from the swept phases;
// its older form without them is kept as a separate, lighter reference.
#include "_accel_common.hpp"
#include "_sinusoidal_ek_end_inline.hpp"
#include "_sinusoidal_refl_inline.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

// 4-lane libmvec variants, as the kernels declare them
extern "C" {
#pragma omp declare simd notinbranch
double asinh(double) noexcept;
#pragma omp declare simd notinbranch
double sinh(double) noexcept;
#pragma omp declare simd notinbranch
double cosh(double) noexcept;
#pragma omp declare simd notinbranch
double log1p(double) noexcept;
}

namespace {

// Geometry and phases of one row: returns the row's phase count.
// g, when given, receives the pair geometry one plane per quantity: z, rho^2,
// r2, r1.
// With psi, each source's phases end in one more slot, (k/2)(r1 - r2) formed
// as the far fill forms it.
std::size_t bare_row_phases(std::int64_t row, std::int64_t n_src, std::int64_t n_nodes,
                            double* ph, double* inv, double* g = nullptr, bool psi = false) {
    const std::size_t S = static_cast<std::size_t>(n_nodes) + 2 + (psi ? 1 : 0);
    const double x0 = 0.37 * static_cast<double>(row % 101), rho2 = 0.25 + 1e-3 * (row % 7);
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double z = x0 - 0.011 * static_cast<double>(n), H = 0.05;
        const double r2 = std::sqrt((z - H) * (z - H) + rho2), r1 = std::sqrt((z + H) * (z + H) + rho2);
        if (g) g[n] = z, g[n_src + n] = rho2, g[2 * n_src + n] = r2, g[3 * n_src + n] = r1;
        double* p = ph + n * S;
        p[0] = -3.0 * r2;
        p[1] = -3.0 * r1;
        double* iv = inv + n * n_nodes;
        for (std::int64_t q = 0; q < n_nodes; ++q) {
            const double dz = z - H * (-0.9 + 0.25 * static_cast<double>(q));
            const double R = std::sqrt(dz * dz + rho2);
            p[2 + q] = -1.5 * R;
            iv[q] = 1.0 / R;
        }
        if (psi) p[S - 1] = 2.0 * 3.0 * H * z / (r1 + r2);
    }
    return static_cast<std::size_t>(n_src) * S;
}

void bare_sweep(const double* ph, double* c, double* s, std::size_t P) {
#pragma omp simd
    for (std::size_t i = 0; i < P; ++i) c[i] = cos(ph[i]);
#pragma omp simd
    for (std::size_t i = 0; i < P; ++i) s[i] = sin(ph[i]);
}

// sum over sources of the end kernels and the weighted node remainders
// S: phases per source (n_nodes + 2, or + 3 with the psi slot)
double bare_row_sum(std::int64_t n_src, std::int64_t n_nodes, const double* c, const double* s,
                    const double* inv, double* field, std::size_t S) {
    double total = 0.0;
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double* cn = c + n * S;
        const double* sn = s + n * S;
        const double* iv = inv + n * n_nodes;
        double re = cn[0] - cn[1], im = sn[0] - sn[1];
        for (std::int64_t q = 0; q < n_nodes; ++q) {
            re += ((-2.0 * sn[2 + q]) * sn[2 + q]) * iv[q];
            im += ((2.0 * sn[2 + q]) * cn[2 + q]) * iv[q];
        }
        field[2 * n] = re;
        field[2 * n + 1] = im;
        total += re;
    }
    return total;
}

// Fresnel coefficients of every pair of the row (the kernels' own lane form:
// principal root, Smith's divisions) and the dyad projection of the three
// terms from the stored fields, compiled as the kernels compile theirs.
[[gnu::optimize("no-trapping-math")]] double bare_refl_pass(std::int64_t n_src, const double* field) {
    const double er = 12.0, ei = -3.0;
    double total = 0.0;
#pragma omp simd reduction(+ : total)
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double ct = 0.95 - 4e-4 * static_cast<double>(n & 2047);
        double rvr, rvi, wr, wi;
        refl_coeffs(er, ei, ct, rvr, rvi, wr, wi);
        for (int X = 0; X < 3; ++X) {
            const double ezr = field[2 * n], ezi = field[2 * n + 1] + X;
            const double tr = 0.3 * ezr + 0.2 * ezi, ti = 0.3 * ezi - 0.2 * ezr;
            const double pr = 0.1 * ezr + 0.4 * ezi, pi = 0.1 * ezi - 0.4 * ezr;
            total += (rvr * tr - rvi * ti) - (wr * pr - wi * pi);
        }
    }
    return total;
}

// Extended end forms of both ends of every pair of the row.
double bare_ek_pass(std::int64_t n_src, const double* g, const double* c, const double* s,
                    std::size_t S) {
    const double k = 3.0, H = 0.05, b = 2e-3;
    double total = 0.0;
#pragma omp simd reduction(+ : total)
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double z = g[n], rh = 0.5;
        const double r2 = g[2 * n_src + n], r1 = g[3 * n_src + n];
        const EkEnd e2 = ek_end_gxx(k, H - z, rh, b, r2 * r2, r2, c[n * S], s[n * S], false);
        const EkEnd e1 = ek_end_gxx(k, -(z + H), rh, b, r1 * r1, r1, c[n * S + 1], s[n * S + 1], false);
        const EkC t = (e2.g1 - e1.g1) + (e2.g1p + e1.g1p) + (e2.g2 - e1.g2) + (e2.g2p + e1.g2p) +
                      (e2.g3 - e1.g3) + (e2.gzp - e1.gzp);
        total += t.re + t.im;
    }
    return total;
}

// The EK delta of one test point against every source: per rule node, the
// sinh-variable node, its cos/sin and the two current weights' sines, the
// kernel's radial derivatives and the twelve sums. sums: 16 * n_src doubles.
double bare_ek_delta(std::int64_t n_src, const double* g, std::int64_t n_gl, double* sums) {
    const double k = 3.0, H = 0.05;
    double* tm = sums;
    double* th = tm + n_src;
    double* rc = th + n_src;
    double* S = rc + n_src;
#pragma omp simd
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double rho = std::sqrt(g[n_src + n]), z = g[n];
        const double lo = std::asinh((z - H) / rho), hi = std::asinh((z + H) / rho);
        rc[n] = rho;
        tm[n] = 0.5 * (lo + hi);
        th[n] = 0.5 * (hi - lo);
        for (int i = 0; i < 12; ++i) S[i * n_src + n] = 0.0;
    }
    for (std::int64_t q = 0; q < n_gl; ++q) {
        const double gx = -0.95 + 1.9 * static_cast<double>(q) / static_cast<double>(n_gl),
                     gw = 2.0 / static_cast<double>(n_gl);
#pragma omp simd
        for (std::int64_t n = 0; n < n_src; ++n) {
            const double rho2 = g[n_src + n], rho = rc[n], t = tm[n] + th[n] * gx;
            const double R = rho * std::cosh(t), zeta = rho * std::sinh(t), xi = g[n] - zeta;
            const double wq = th[n] * gw * R, kR = k * R, kR2 = kR * kR;
            const double br = std::cos(kR) / R, bi = -std::sin(kR) / R;
            const double inv2 = 1.0 / (R * R), inv4 = inv2 * inv2, inv6 = inv2 * inv4,
                         inv8 = inv2 * inv6;
            auto cm = [br, bi](double ar, double ai, double& r, double& i) {
                r = ar * br - ai * bi;
                i = ar * bi + ai * br;
            };
            double d1r, d1i, d2r, d2i, d3r, d3i, d4r, d4i;
            cm(inv2, inv2 * kR, d1r, d1i);
            const double c2 = 0.25 * inv4, c3 = -0.125 * inv6, c4 = 0.0625 * inv8;
            cm(c2 * (3.0 - kR2), c2 * (3.0 * kR), d2r, d2i);
            cm(c3 * (15.0 - 6.0 * kR2), c3 * (15.0 * kR - kR2 * kR), d3r, d3i);
            cm(c4 * (kR2 * kR2 - 45.0 * kR2 + 105.0), c4 * (105.0 * kR - 10.0 * kR2 * kR), d4r, d4i);
            const double z4 = 4.0 * zeta * zeta;
            const double lzr = k * k * (-(d1r * 0.5) + rho2 * d2r) + 2.0 * (d2r + rho2 * d3r) +
                               z4 * (d3r + rho2 * d4r);
            const double lzi = k * k * (-(d1i * 0.5) + rho2 * d2i) + 2.0 * (d2i + rho2 * d3i) +
                               z4 * (d3i + rho2 * d4i);
            const double rz = rho * zeta, r4 = 4.0 * rho2;
            const double lrr = rz * (8.0 * d3r + r4 * d4r), lri = rz * (8.0 * d3i + r4 * d4i);
            const double w_s = wq * std::sin(k * xi);
            const double sh = std::sin(0.5 * k * xi);
            const double w_o = -2.0 * wq * sh * sh;
            S[0 * n_src + n] += wq * lzr;
            S[1 * n_src + n] += wq * lzi;
            S[2 * n_src + n] += wq * lrr;
            S[3 * n_src + n] += wq * lri;
            S[4 * n_src + n] += w_s * lzr;
            S[5 * n_src + n] += w_s * lzi;
            S[6 * n_src + n] += w_s * lrr;
            S[7 * n_src + n] += w_s * lri;
            S[8 * n_src + n] += w_o * lzr;
            S[9 * n_src + n] += w_o * lzi;
            S[10 * n_src + n] += w_o * lrr;
            S[11 * n_src + n] += w_o * lri;
        }
    }
    return S[0] + S[11 * n_src + n_src - 1];
}

// The far fill's closed forms of every pair of one test point: the end
// kernels and their radial factors, the constant term (log1p of the stable
// asinh difference), the sine term, the cos(kz') - 1 term (sigma, asinh,
// t - sinh t, sin(u) - u of the two half-angle sums), then the projection onto
// the test tangent into three complex planes phi (re plane, im plane per term).
// g: z, rho^2, r2, r1 planes; c, s: the swept phases, psi in slot S - 1;
// field: the two node sums per source. Compiled as the kernels compile their
// selects, so that the loop runs four sources at a time.
[[gnu::optimize("no-trapping-math")]] double bare_far_closed_forms(std::int64_t n_src, const double* g, const double* ph,
                             const double* c, const double* s, std::size_t S, const double* field,
                             double* phi) {
    const double k = 3.0, k2 = k * k, K = 0.7, H = 0.05, kH = k * H;
    const double sk = std::sin(kH), ck = std::cos(kH), cm1 = -2.0 * std::sin(0.5 * kH) * std::sin(0.5 * kH);
    const double smarg = sk - kH, w_hi = -0.02, w_lo = -0.03, td = 0.6, rpf = 0.8;
    double total = 0.0;
#pragma omp simd reduction(+ : total)
    for (std::int64_t n = 0; n < n_src; ++n) {
        const double z = g[n], rho2 = g[n_src + n], r2 = g[2 * n_src + n], r1 = g[3 * n_src + n];
        const double rho = std::sqrt(rho2), dz2 = z - H, dz1 = z + H;
        const double e2r = c[n * S], e2i = s[n * S], e1r = c[n * S + 1], e1i = s[n * S + 1];
        const double cps = c[n * S + S - 1], sps = s[n * S + S - 1], psi = ph[n * S + S - 1];
        const double ig_re = field[2 * n], ig_im = field[2 * n + 1];
        const double g2r = (-2.0 * e2i * e2i) / r2, g1r = (-2.0 * e1i * e1i) / r1;
        const double G2r = e2r / r2, G2i = e2i / r2, G1r = e1r / r1, G1i = e1i / r1;
        const double ir2 = 1.0 / (r2 * r2), ir1 = 1.0 / (r1 * r1), f2i = k / r2, f1i = k / r1;
        const double T2r = G2r * ir2 - G2i * f2i, T2i = G2r * f2i + G2i * ir2;
        const double T1r = G1r * ir1 - G1i * f1i, T1i = G1r * f1i + G1i * ir1;
        const double dTr = T2r - T1r, dTi = T2i - T1i;
        // constant term: asinh difference as log1p of the stable ratio
        const double p0_in = rho2 / (dz1 + r1), p1_in = rho2 / (dz2 + r2);
        const double p0 = -dz1 < 0.0 ? p0_in : -dz1 + r1;
        const double p1 = -dz2 < 0.0 ? p1_in : -dz2 + r2;
        const double A_int = std::log1p(((dz1 - dz2) * (p0 + p1)) / (p0 * (r1 + r2)));
        const double IGr = A_int + H * ig_re, IGi = H * ig_im;
        const double Br = dz2 * T2r - dz1 * T1r, Bi = dz2 * T2i - dz1 * T1i;
        const double E0 = K * (k2 * IGi + Bi), E1 = -K * (k2 * IGr + Br);
        const double E2 = K * (rho * dTi), E3 = -K * (rho * dTr);
        // sine term
        const double q2r = 1.0 - dz2 * dz2 * ir2, q2i = -k * dz2 * dz2 / r2;
        const double q1r = 1.0 - dz1 * dz1 * ir1, q1i = -k * dz1 * dz1 / r1;
        const double Kr = -K * (1.0 / rho), m2 = -(sk * dz2), m1 = sk * dz1;
        double x2r = k * ck + ir2 * m2, x2i = f2i * m2, x1r = k * ck + ir1 * m1, x1i = f1i * m1;
        const double E4 = -K * ((G2r * x2i + G2i * x2r) - (G1r * x1i + G1i * x1r));
        const double E5 = K * ((G2r * x2r - G2i * x2i) - (G1r * x1r - G1i * x1i));
        x2r = k * dz2 * ck + q2r * sk, x2i = q2i * sk, x1r = k * dz1 * ck - q1r * sk, x1i = -q1i * sk;
        const double E6 = -Kr * ((G2r * x2i + G2i * x2r) - (G1r * x1i + G1i * x1r));
        const double E7 = Kr * ((G2r * x2r - G2i * x2i) - (G1r * x1r - G1i * x1i));
        // cos(kz') - 1 term: sigma = sinh(A), asinh, t - sinh t both ways
        const double sig_in = (dz1 * r2 - dz2 * r1) / rho2;
        const double sig_out = 2.0 * H * (dz1 + dz2) / (dz1 * r2 + dz2 * r1);
        const double sigma = dz1 * dz2 < 0.0 ? sig_in : sig_out;
        const double t = std::asinh(sigma), t2 = t * t;
        const double ser_t =
            -(t2 * t / 6.0) *
            (1.0 + (t2 / 20.0) *
                       (1.0 + (t2 / 42.0) *
                                  (1.0 + (t2 / 72.0) *
                                             (1.0 + (t2 / 110.0) *
                                                        (1.0 + (t2 / 156.0) *
                                                                   (1.0 + (t2 / 210.0) *
                                                                              (1.0 + t2 / 272.0)))))));
        const double t_direct = t - std::sinh(t);
        const double t_m_sinh = std::fabs(t) < 1.0 ? ser_t : t_direct;
        const double s_small = t_m_sinh + H * rho2 * sigma * sigma / (r1 * (r1 + r2) * r2);
        const double s_large = t - H * (1.0 / r2 + 1.0 / r1);
        const double S_sing = std::fabs(sigma) < 1.0 ? s_small : s_large;
        const double mrr = (ig_re + w_hi * g2r) + w_lo * g1r;
        const double mri = (ig_im + w_hi * G2i) + w_lo * G1i;
        const double dr = (S_sing + H * mrr) - (G1r + G2r) * smarg / k;
        const double di = H * mri - (G1i + G2i) * smarg / k;
        const double E8 = -K * (k2 * di - cm1 * Bi), E9 = K * (k2 * dr - cm1 * Br);
        const double A_ang = psi + kH, B_ang = kH - psi;
        const double a2 = A_ang * A_ang, b2 = B_ang * B_ang;
        const double ser_a = -(a2 * A_ang / 6.0) *
            (1.0 - (a2 / 20.0) * (1.0 - (a2 / 42.0) * (1.0 - (a2 / 72.0) * (1.0 - a2 / 110.0))));
        const double ser_b = -(b2 * B_ang / 6.0) *
            (1.0 - (b2 / 20.0) * (1.0 - (b2 / 42.0) * (1.0 - (b2 / 72.0) * (1.0 - b2 / 110.0))));
        const double sa = std::sin(A_ang) - A_ang, sb = std::sin(B_ang) - B_ang;
        const double sma = std::fabs(A_ang) < 0.1 ? ser_a : sa;
        const double smb = std::fabs(B_ang) < 0.1 ? ser_b : sb;
        const double d_lin =
            -8.0 * H * H * H * z * rho2 / ((dz1 * dz2 + rho2 + r1 * r2) * (r1 + r2) * r1 * r2);
        const double w_even = (A_ang * smb - B_ang * sma) / kH + (d_lin / H) * sk * cps;
        const double w_odd = -(sigma * rho2 / (r1 * r2)) * sk * sps;
        const double refr = cps * e2r + sps * e2i, refi = cps * e2i - sps * e2r;
        const double Wr = w_even * refr - w_odd * refi, Wi = w_even * refi + w_odd * refr;
        const double E10 = -Kr * ((rho2 * cm1) * dTi - k * Wi), E11 = Kr * ((rho2 * cm1) * dTr - k * Wr);
        // projection onto the test tangent
        phi[0 * n_src + n] = td * E0 + rpf * E2;
        phi[1 * n_src + n] = td * E1 + rpf * E3;
        phi[2 * n_src + n] = td * E4 + rpf * E6;
        phi[3 * n_src + n] = td * E5 + rpf * E7;
        phi[4 * n_src + n] = td * E8 + rpf * E10;
        phi[5 * n_src + n] = td * E9 + rpf * E11;
        total += E0;
    }
    return total;
}

// extra per-pair work of a variant of the bare loops
enum BareExtra { BARE_NONE = 0, BARE_REFL = 1, BARE_EK = 2, BARE_EK_REFL = 3 };

double bare_rows(std::int64_t n_rows, std::int64_t n_src, std::int64_t n_nodes, int extra) {
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        const std::size_t S = static_cast<std::size_t>(n_nodes + 2);
        const std::size_t P = static_cast<std::size_t>(n_src) * S;
        std::vector<double> ph(P), c(P), s(P), inv(static_cast<std::size_t>(n_src * n_nodes)),
            field(2 * static_cast<std::size_t>(n_src)), g(4 * static_cast<std::size_t>(n_src));
#pragma omp for schedule(static)
        for (std::int64_t row = 0; row < n_rows; ++row) {
            const std::size_t n = bare_row_phases(row, n_src, n_nodes, ph.data(), inv.data(),
                                                  extra & BARE_EK ? g.data() : nullptr);
            bare_sweep(ph.data(), c.data(), s.data(), n);
            total += bare_row_sum(n_src, n_nodes, c.data(), s.data(), inv.data(), field.data(), S);
            if (extra & BARE_EK) total += bare_ek_pass(n_src, g.data(), c.data(), s.data(), S);
            if (extra & BARE_REFL) total += bare_refl_pass(n_src, field.data());
        }
    }
    return total;
}

}  // namespace

extern "C" {

// Field tensors: n_rows observer rows against n_src sources with n_nodes nodes.
double accel_bare_sinusoidal_rows(std::int64_t n_rows, std::int64_t n_src, std::int64_t n_nodes) {
    return bare_rows(n_rows, n_src, n_nodes, BARE_NONE);
}

// The same with the Fresnel coefficients and projection of every pair.
double accel_bare_sinusoidal_rows_refl(std::int64_t n_rows, std::int64_t n_src,
                                       std::int64_t n_nodes) {
    return bare_rows(n_rows, n_src, n_nodes, BARE_REFL);
}

// The same with the extended end forms of both ends of every pair.
double accel_bare_sinusoidal_rows_ek(std::int64_t n_rows, std::int64_t n_src,
                                     std::int64_t n_nodes) {
    return bare_rows(n_rows, n_src, n_nodes, BARE_EK);
}

// Both: extended end forms and Fresnel coefficients.
double accel_bare_sinusoidal_rows_ek_refl(std::int64_t n_rows, std::int64_t n_src,
                                          std::int64_t n_nodes) {
    return bare_rows(n_rows, n_src, n_nodes, BARE_EK_REFL);
}

}  // extern "C"

namespace {

// Far fill: n_seg test segments of nq points each, every point's field row
// reduced into a band of n_band rows (three terms, complex weights).
// With n_delta > 0, every point also runs an n_delta-node EK delta against
// every source. With closed_forms, every pair also gets the far fill's closed
// forms and each term its own projected row (the far fill's work); without,
// one node-sum row stands for all three terms (the older, lighter loop).
double bare_far_fill(std::int64_t n_seg, std::int64_t nq, std::int64_t n_src, std::int64_t n_nodes,
                     std::int64_t n_band, std::int64_t n_delta, bool closed_forms) {
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        const std::size_t S = static_cast<std::size_t>(n_nodes + 2 + (closed_forms ? 1 : 0));
        const std::size_t P = static_cast<std::size_t>(n_src) * S;
        const bool need_g = closed_forms || n_delta > 0;
        std::vector<double> ph(P), c(P), s(P), inv(static_cast<std::size_t>(n_src * n_nodes)),
            field(2 * static_cast<std::size_t>(n_src));
        std::vector<double> band(6 * static_cast<std::size_t>(n_band * n_src));
        std::vector<double> g(need_g ? 4 * static_cast<std::size_t>(n_src) : 0),
            sums(n_delta > 0 ? 16 * static_cast<std::size_t>(n_src) : 0),
            phi(closed_forms ? 6 * static_cast<std::size_t>(n_src) : 0);
#pragma omp for schedule(static)
        for (std::int64_t m = 0; m < n_seg; ++m) {
            for (double& b : band) b = 0.0;
            for (std::int64_t qt = 0; qt < nq; ++qt) {
                const std::int64_t o = m * nq + qt;
                const std::size_t n = bare_row_phases(o, n_src, n_nodes, ph.data(), inv.data(),
                                                      need_g ? g.data() : nullptr, closed_forms);
                bare_sweep(ph.data(), c.data(), s.data(), n);
                total += bare_row_sum(n_src, n_nodes, c.data(), s.data(), inv.data(), field.data(), S);
                if (closed_forms)
                    total += bare_far_closed_forms(n_src, g.data(), ph.data(), c.data(), s.data(), S,
                                                   field.data(), phi.data());
                if (n_delta > 0) total += bare_ek_delta(n_src, g.data(), n_delta, sums.data());
                for (std::int64_t e = 0; e < n_band; ++e) {
                    const double wr = 1.0 + 1e-3 * e, wi = 0.5;
                    for (int X = 0; X < 3; ++X) {
                        double* bd = band.data() + 2 * (X * n_band + e) * n_src;
                        if (closed_forms) {
                            const double* pr = phi.data() + 2 * X * n_src;
                            const double* pi = pr + n_src;
#pragma omp simd
                            for (std::int64_t i = 0; i < n_src; ++i) {
                                bd[2 * i] += wr * pr[i] - wi * pi[i];
                                bd[2 * i + 1] += wr * pi[i] + wi * pr[i];
                            }
                        } else {
#pragma omp simd
                            for (std::int64_t i = 0; i < n_src; ++i) {
                                bd[2 * i] += wr * field[2 * i] - wi * field[2 * i + 1];
                                bd[2 * i + 1] += wr * field[2 * i + 1] + wi * field[2 * i];
                            }
                        }
                    }
                }
            }
            total += band[0];
        }
    }
    return total;
}

}  // namespace

extern "C" {

// The far fill's bare loop: closed forms included.
double accel_bare_sinusoidal_far_fill_ek(std::int64_t n_seg, std::int64_t nq, std::int64_t n_src,
                                         std::int64_t n_nodes, std::int64_t n_band,
                                         std::int64_t n_delta) {
    return bare_far_fill(n_seg, nq, n_src, n_nodes, n_band, n_delta, true);
}

double accel_bare_sinusoidal_far_fill(std::int64_t n_seg, std::int64_t nq, std::int64_t n_src,
                                      std::int64_t n_nodes, std::int64_t n_band) {
    return bare_far_fill(n_seg, nq, n_src, n_nodes, n_band, 0, true);
}

// The older loop without the closed forms: distances, sweep, node sum, band.
double accel_bare_sinusoidal_far_fill_no_closed_forms(std::int64_t n_seg, std::int64_t nq,
                                                      std::int64_t n_src, std::int64_t n_nodes,
                                                      std::int64_t n_band, std::int64_t n_delta) {
    return bare_far_fill(n_seg, nq, n_src, n_nodes, n_band, n_delta, false);
}

}  // extern "C"
