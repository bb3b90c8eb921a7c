// Galerkin far fill of the three-term sinusoidal basis.
//
// For every test segment m (a band of CSR rows [starts[m], starts[m+1])) and
// each of its nq test points, the tangential fields of the source currents 1,
// sin(kz') and cos(kz') - 1 of every source segment are formed in closed form
// and reduced at once into the band with the test weights; the (test point,
// source) field tensor is never stored. The third column is the field of
// cos(kz') - 1, formed without cancellation, so it stays accurate for short
// segments and distant test points.
//
// One batched 4-lane cosine/sine sweep per test point covers every phase it
// needs: the half angles at both ends, the half phase difference psi of the
// ends, and per rule node the half phase of r_q - r_ref taken from the nearer
// end. Full angles come from double-angle products and node phases from angle
// addition, so no trigonometric call is made per node or per closed form.
//
// The extended-kernel entry adds, on eligible pairs, the a^2 term of the
// tube-averaged kernel G + (a^2/4) lap_perp G, integrated by the caller's
// sinh-mapped rule. Plain C++, no Python objects.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "_accel_common.hpp"
#include "_sinusoidal_ek_end_inline.hpp"
#include "_sinusoidal_field_kernels.hpp"
#include "_stable_inline.hpp"

// Slots of one source in a test point's phase row.
constexpr std::size_t IX_H2 = 0;   // -(k/2) r2
constexpr std::size_t IX_H1 = 1;   // -(k/2) r1
constexpr std::size_t IX_PHI = 2;  // (k/2)(r1 - r2)
constexpr std::size_t IX_DQ = 3;   // -(k/2)(r_q - r_ref), first node

// sin(u) - u; the series below |u| = 0.1 keeps the digits the difference loses.
inline double sin_minus_arg(double u) noexcept {
    if (std::fabs(u) < 0.1) {
        const double u2 = u * u;
        return -(u2 * u / 6.0) *
               (1.0 - (u2 / 20.0) * (1.0 - (u2 / 42.0) * (1.0 - (u2 / 72.0) * (1.0 - u2 / 110.0))));
    }
    return std::sin(u) - u;
}

// t - sinh(t), which is asinh(x) - x for t = asinh(x); series below |t| = 1.
// The series runs to t^17/17!: cut at t^13 it would leave t^15/15! ~ 1e-13
// near |t| = 0.88, where the far fill switches to it, and that would show as a
// jump of the cosine column across the switch.
inline double asinh_minus_arg_from_t(double t) noexcept {
    if (std::fabs(t) < 1.0) {
        const double t2 = t * t;
        const double tail = 1.0 + (t2 / 210.0) * (1.0 + t2 / 272.0);
        return -(t2 * t / 6.0) *
               (1.0 + (t2 / 20.0) *
                          (1.0 + (t2 / 42.0) *
                                     (1.0 + (t2 / 72.0) *
                                                (1.0 + (t2 / 110.0) * (1.0 + (t2 / 156.0) * tail)))));
    }
    return t - std::sinh(t);
}

struct FarFillArgs {
    const double* obs_c = nullptr;   // (M*nq, 3)
    const double* obs_t = nullptr;   // (M*nq, 3)
    const double* obs_r = nullptr;   // (M*nq)
    const double* src_c = nullptr;   // (N, 3)
    const double* src_t = nullptr;   // (N, 3)
    const double* src_hh = nullptr;  // (N) half lengths
    std::size_t N = 0;
    double k = 0.0, eta = 0.0;
    const double* gl_t = nullptr;  // (n_gl) nodes on [-1, 1]
    const double* gl_w = nullptr;
    std::size_t n_gl = 0;
    const std::complex<double>* w_entry = nullptr;  // (nnz, nq)
    std::size_t nnz = 0, nq = 0;
    const std::int64_t* starts = nullptr;  // (M+1), validated CSR row index
    std::size_t M = 0;
};

// EK inputs; the arrays belong to the entry for the whole call.
struct GalerkinEkBlock {
    const double* src_a;       // (N) tube radius
    const std::int64_t* g_obs;  // (M) label per test segment
    const std::int64_t* g_src;  // (N) label per source segment
    const double* gx;          // (n_gl) delta rule nodes on [-1, 1]
    const double* gw;          // (n_gl) delta rule weights
    std::size_t n_gl;
};

// Fold parameters of one call: d += (fold_re + j fold_im) * value.
struct FarFillFold {
    bool folding = false;
    double fold_re = 1.0, fold_im = 0.0;
    bool fold_real = true;
};

// Host tables shared read-only by the threads.
struct FarFillHost {
    std::vector<double> H, sin_kH, cos_kH, cos_kH_m1, smarg_kH;
    std::vector<unsigned char> near2;
    std::vector<double> step;
    double w_hi = -1.0, w_lo = -1.0;
    double K = 0.0;
};

inline FarFillHost far_fill_host(const FarFillArgs& A) {
    FarFillHost h;
    const std::size_t N = A.N, G = A.n_gl;
    const double k = A.k;
    h.H.resize(N);
    h.sin_kH.resize(N);
    h.cos_kH.resize(N);
    h.cos_kH_m1.resize(N);
    h.smarg_kH.resize(N);
    for (std::size_t n = 0; n < N; ++n) {
        const double H = A.src_hh[n], kH = k * H;
        h.H[n] = H;
        h.sin_kH[n] = std::sin(kH);
        h.cos_kH[n] = std::cos(kH);
        h.cos_kH_m1[n] = stable_cos_minus_one(kH);
        h.smarg_kH[n] = sin_minus_arg(kH);
    }
    h.near2.resize(G);
    h.step.resize(G);
    double s_hi = 0.0, s_lo = 0.0;
    for (std::size_t q = 0; q < G; ++q) {
        const double t = A.gl_t[q];
        h.near2[q] = t >= 0.0;  // a NaN node counts as end 1
        h.step[q] = h.near2[q] ? 1.0 - t : -(t + 1.0);
        if (t >= 0.0)
            s_hi += A.gl_w[q];
        else if (t < 0.0)
            s_lo += A.gl_w[q];
    }
    h.w_hi = s_hi - 1.0;
    h.w_lo = s_lo - 1.0;
    h.K = A.eta / (k * SIN_FOUR_PI);
    return h;
}

// Per-thread scratch, sized on the thread's first test segment.
struct FarFillScratch {
    std::vector<double> buf;
    void ensure(std::size_t n) {
        if (buf.size() < n) buf.assign(n, 0.0);
    }
};

inline std::size_t far_fill_scratch_doubles(std::size_t N, std::size_t n_gl) {
    const std::size_t P = sin_size_mul(N, sin_size_add(n_gl, 3));
    // phase/cos/sin rows, 8 geometry tables, 1/r_q and delta_q, 3 complex fields
    return sin_size_add(sin_size_add(sin_size_mul(P, 3), sin_size_mul(N, 8 + 6)),
                        sin_size_mul(sin_size_mul(N, n_gl), 2));
}

// The a^2 delta of one eligible pair, added to the six field values.
inline void far_fill_ek_delta(const GalerkinEkBlock& ek, double a_src, double z, double rho,
                              double H, double k, double K, EkC& ez_c, EkC& er_c, EkC& ez_s,
                              EkC& er_s, EkC& ez_o, EkC& er_o) noexcept {
    const double t_lo = std::asinh((z - H) / rho);
    const double t_hi = std::asinh((z + H) / rho);
    const double t_mid = 0.5 * (t_lo + t_hi), t_half = 0.5 * (t_hi - t_lo);
    const double rho2 = rho * rho, k2 = k * k;
    EkC dz_c{0, 0}, dr_c{0, 0}, dz_s{0, 0}, dr_s{0, 0}, dz_o{0, 0}, dr_o{0, 0};
    for (std::size_t q = 0; q < ek.n_gl; ++q) {
        const double t = t_mid + t_half * ek.gx[q];
        const double R = rho * std::cosh(t);
        const double zeta = rho * std::sinh(t);
        const double xi = z - zeta;
        const double wq = t_half * ek.gw[q] * R;
        const double kR = k * R, kR2 = kR * kR;
        const EkC base = EkC{std::cos(kR), -std::sin(kR)} / R;
        const double inv2 = 1.0 / (R * R), inv4 = inv2 * inv2, inv6 = inv2 * inv4,
                     inv8 = inv2 * inv6;
        const EkC gd1 = inv2 * EkC{1.0, kR} * base;
        const EkC gd2 = 0.25 * inv4 * EkC{3.0 - kR2, 3.0 * kR} * base;
        const EkC gd3 = -0.125 * inv6 * EkC{15.0 - 6.0 * kR2, 15.0 * kR - kR2 * kR} * base;
        const EkC gd4 = 0.0625 * inv8 *
                        EkC{kR2 * kR2 - 45.0 * kR2 + 105.0, 105.0 * kR - 10.0 * kR2 * kR} * base;
        const EkC lz = k2 * (-(gd1 * 0.5) + rho2 * gd2) + 2.0 * (gd2 + rho2 * gd3) +
                       (4.0 * zeta * zeta) * (gd3 + rho2 * gd4);
        const EkC lr = (rho * zeta) * (8.0 * gd3 + (4.0 * rho2) * gd4);
        const double w_s = wq * std::sin(k * xi);
        const double sh = std::sin(0.5 * k * xi);
        const double w_o = -2.0 * wq * sh * sh;
        dz_c = dz_c + wq * lz;
        dr_c = dr_c + wq * lr;
        dz_s = dz_s + w_s * lz;
        dr_s = dr_s + w_s * lr;
        dz_o = dz_o + w_o * lz;
        dr_o = dr_o + w_o * lr;
    }
    const double gain = a_src * a_src * K;
    ez_c = ez_c + ek_mul_j(-gain, dz_c);
    er_c = er_c + ek_mul_j(-gain, dr_c);
    ez_s = ez_s + ek_mul_j(-gain, dz_s);
    er_s = er_s + ek_mul_j(-gain, dr_s);
    ez_o = ez_o + ek_mul_j(-gain, dz_o);
    er_o = er_o + ek_mul_j(-gain, dr_o);
}

// One parallel region over the M test segments (static split). dst[X] are the
// (nnz, N) result arrays, or the caller's fold destination when fold.folding.
template <bool EK>
void sinusoidal_far_fill_region(const FarFillArgs& A, const GalerkinEkBlock* ek,
                                const FarFillFold& fold, std::complex<double>* const dst[3],
                                CancelWatch& watch, RegionErrors& errors) {
    const FarFillHost h = far_fill_host(A);
    const std::size_t N = A.N, G = A.n_gl, S = G + 3, P = N * S, nq = A.nq;
    const double k = A.k, k2 = k * k, half_k = 0.5 * k, K = h.K;
    const std::size_t scratch_doubles = far_fill_scratch_doubles(N, G);
    const double* glt = A.gl_t;
    const double* glw = A.gl_w;

    auto work = [&](std::size_t m, FarFillScratch& scr) {
        const std::size_t e0 = static_cast<std::size_t>(A.starts[m]);
        const std::size_t e1 = static_cast<std::size_t>(A.starts[m + 1]);
        if (e0 == e1) return;
        const std::size_t rows = e1 - e0, nrows = N * rows;
        scr.ensure(scratch_doubles);
        double* ph = scr.buf.data();
        double* cph = ph + P;
        double* sph = cph + P;
        double* z_a = sph + P;
        double* rho_a = z_a + N;
        double* td_a = rho_a + N;
        double* rpf_a = td_a + N;
        double* dz1_a = rpf_a + N;
        double* dz2_a = dz1_a + N;
        double* r1_a = dz2_a + N;
        double* r2_a = r1_a + N;
        double* phi = r2_a + N;  // 3 x N complex as (re, im) planes: [X][re|im][n]
        double* rinv = phi + 6 * N;
        double* dlt = rinv + N * G;

        // the band: the caller's rows when not folding, else a scratch band
        std::vector<std::complex<double>> band_store;
        std::complex<double>* band[3];
        if (fold.folding) {
            band_store.assign(3 * nrows, std::complex<double>(0.0, 0.0));
            for (int X = 0; X < 3; ++X) band[X] = band_store.data() + X * nrows;
        } else {
            for (int X = 0; X < 3; ++X) {
                band[X] = dst[X] + e0 * N;
                for (std::size_t i = 0; i < nrows; ++i) band[X][i] = 0.0;
            }
        }
        const bool ek_row = EK && ek->g_obs[m] >= 0;

        for (std::size_t qt = 0; qt < nq; ++qt) {
            const std::size_t o = m * nq + qt;
            const double* x = A.obs_c + 3 * o;
            const double* tau = A.obs_t + 3 * o;
            const double a_o = A.obs_r[o];
            const double a_o2 = a_o * a_o;

            for (std::size_t n = 0; n < N; ++n) {
                const double* c = A.src_c + 3 * n;
                const double* t = A.src_t + 3 * n;
                const double v0 = x[0] - c[0], v1 = x[1] - c[1], v2 = x[2] - c[2];
                const double z = t[0] * v0 + t[1] * v1 + t[2] * v2;
                const double p0 = v0 - z * t[0], p1 = v1 - z * t[1], p2 = v2 - z * t[2];
                const double rho2 = (p0 * p0 + p1 * p1 + p2 * p2) + a_o2;
                const double rho = std::sqrt(rho2);
                const double H = h.H[n];
                const double dz2 = z - H, dz1 = z + H;
                const double r2 = std::sqrt(dz2 * dz2 + rho2), r1 = std::sqrt(dz1 * dz1 + rho2);
                z_a[n] = z;
                rho_a[n] = rho;
                td_a[n] = tau[0] * t[0] + tau[1] * t[1] + tau[2] * t[2];
                rpf_a[n] = (p0 * tau[0] + p1 * tau[1] + p2 * tau[2]) / rho;
                dz1_a[n] = dz1;
                dz2_a[n] = dz2;
                r1_a[n] = r1;
                r2_a[n] = r2;
                double* row = ph + n * S;
                row[IX_H2] = -half_k * r2;
                row[IX_H1] = -half_k * r1;
                row[IX_PHI] = 2.0 * k * H * z / (r1 + r2);
                double* ri = rinv + n * G;
                double* dl = dlt + n * G;
                for (std::size_t q = 0; q < G; ++q) {
                    const double dzq = z - H * glt[q];
                    const double rq = std::sqrt(dzq * dzq + rho2);
                    ri[q] = 1.0 / rq;
                    // r_q - r_ref without cancellation, from the nearer end
                    const double dz_ref = h.near2[q] ? dz2 : dz1;
                    const double r_ref = h.near2[q] ? r2 : r1;
                    const double d = H * h.step[q] * (dz_ref + dzq) / (r_ref + rq);
                    dl[q] = d;
                    row[IX_DQ + q] = -half_k * d;
                }
            }

            sin_phase_sweep(ph, cph, sph, P);

            for (std::size_t n = 0; n < N; ++n) {
                const std::size_t b = n * S;
                const double z = z_a[n], rho = rho_a[n], H = h.H[n];
                const double dz1 = dz1_a[n], dz2 = dz2_a[n], r1 = r1_a[n], r2 = r2_a[n];
                const double rho2 = rho * rho;
                const double c2 = cph[b + IX_H2], s2 = sph[b + IX_H2];
                const double c1 = cph[b + IX_H1], s1 = sph[b + IX_H1];
                const double cps = cph[b + IX_PHI], sps = sph[b + IX_PHI];
                // full angles by the double-angle products
                const EkC e2{c2 * c2 - s2 * s2, 2.0 * c2 * s2};
                const EkC e1{c1 * c1 - s1 * s1, 2.0 * c1 * s1};
                const EkC G2 = e2 / r2, G1 = e1 / r1;
                const double ir2 = 1.0 / (r2 * r2), ir1 = 1.0 / (r1 * r1);
                const EkC f2{ir2, k / r2}, f1{ir1, k / r1};  // (1 + jkr)/r^2
                const EkC T2 = G2 * f2, T1 = G1 * f1;
                const EkC g2{(-2.0 * s2 * s2) / r2, G2.im};  // (e - 1)/r
                const EkC g1{(-2.0 * s1 * s1) / r1, G1.im};

                // the two smooth node sums, in node order
                const double* ri = rinv + n * G;
                const double* dl = dlt + n * G;
                double ig_re = 0.0, ig_im = 0.0, mr_re = 0.0, mr_im = 0.0;
                for (std::size_t q = 0; q < G; ++q) {
                    const bool n2 = h.near2[q] != 0;
                    const double cr = n2 ? c2 : c1, sr = n2 ? s2 : s1;
                    const EkC eref = n2 ? e2 : e1;
                    const EkC gref = n2 ? g2 : g1;
                    const double cd = cph[b + IX_DQ + q], sd = sph[b + IX_DQ + q];
                    const double sq = cr * sd + sr * cd, cq = cr * cd - sr * sd;
                    const double wr = glw[q] * ri[q];
                    ig_re += glw[q] * ((-2.0 * sq * sq) * ri[q]);
                    ig_im += glw[q] * ((2.0 * sq * cq) * ri[q]);
                    const EkC ed{-2.0 * sd * sd, 2.0 * sd * cd};  // exp(-jk delta) - 1
                    const EkC term = ed * eref - dl[q] * gref;
                    mr_re += wr * term.re;
                    mr_im += wr * term.im;
                }

                // constant term
                const double A_int = stable_asinh_diff(-dz1, -dz2, rho2, r1, r2);
                const EkC IG{A_int + H * ig_re, H * ig_im};
                const EkC Bb = dz2 * T2 - dz1 * T1;
                EkC ez_c = ek_mul_j(-K, k2 * IG + Bb);
                EkC er_c = ek_mul_j(-K, rho * (T2 - T1));

                // sine term, end values sin(+-kH), cos(kH)
                const double sk = h.sin_kH[n], ck = h.cos_kH[n];
                const double sn2 = sk, sn1 = -sk;
                const EkC q2{1.0 - dz2 * dz2 * ir2, -k * dz2 * dz2 / r2};
                const EkC q1{1.0 - dz1 * dz1 * ir1, -k * dz1 * dz1 / r1};
                const EkC B2 = (k * ck) + (-(sn2 * dz2)) * f2;
                const EkC B1 = (k * ck) + (-(sn1 * dz1)) * f1;
                EkC ez_s = ek_mul_j(K, G2 * B2 - G1 * B1);
                const EkC C2 = (k * dz2 * ck) + sn2 * q2;
                const EkC C1 = (k * dz1 * ck) + sn1 * q1;
                const double Kr = -K * (1.0 / rho);
                EkC er_s = ek_mul_j(Kr, G2 * C2 - G1 * C1);

                // cosine term, current cos(kz') - 1
                const double sigma = (dz1 * dz2 < 0.0)
                                         ? (dz1 * r2 - dz2 * r1) / rho2
                                         : 2.0 * H * (dz1 + dz2) / (dz1 * r2 + dz2 * r1);
                const double t_sing = std::asinh(sigma);
                const double S_sing =
                    std::fabs(sigma) < 1.0
                        ? asinh_minus_arg_from_t(t_sing) + H * rho2 * sigma * sigma / (r1 * (r1 + r2) * r2)
                        : t_sing - H * (1.0 / r2 + 1.0 / r1);
                const EkC m_reg = EkC{mr_re, mr_im} + h.w_hi * g2 + h.w_lo * g1;
                const EkC d_int = S_sing + H * m_reg - (G1 + G2) * h.smarg_kH[n] / k;
                const double cm1 = h.cos_kH_m1[n];
                EkC ez_o = ek_mul_j(K, k2 * d_int - cm1 * Bb);
                const double psi = ph[b + IX_PHI], kH = k * H;
                const double A_ang = psi + kH, B_ang = kH - psi;
                const double d_lin = -8.0 * H * H * H * z * rho2 /
                                     ((dz1 * dz2 + rho2 + r1 * r2) * (r1 + r2) * r1 * r2);
                const double w_even =
                    (A_ang * sin_minus_arg(B_ang) - B_ang * sin_minus_arg(A_ang)) / kH +
                    (d_lin / H) * sk * cps;
                const double w_odd = -(sigma * rho2 / (r1 * r2)) * sk * sps;
                const EkC ref{cps * e2.re + sps * e2.im, cps * e2.im - sps * e2.re};
                const EkC W = EkC{w_even, w_odd} * ref;
                EkC er_o = ek_mul_j(Kr, (rho2 * cm1) * (T2 - T1) - k * W);

                if constexpr (EK) {
                    if (ek_row && ek->g_obs[m] == ek->g_src[n])
                        far_fill_ek_delta(*ek, ek->src_a[n], z, rho, H, k, K, ez_c, er_c, ez_s,
                                          er_s, ez_o, er_o);
                }

                const double td = td_a[n], rpf = rpf_a[n];
                const EkC pc = td * ez_c + rpf * er_c;
                const EkC ps = td * ez_s + rpf * er_s;
                const EkC po = td * ez_o + rpf * er_o;
                phi[n] = pc.re;
                phi[N + n] = pc.im;
                phi[2 * N + n] = ps.re;
                phi[3 * N + n] = ps.im;
                phi[4 * N + n] = po.re;
                phi[5 * N + n] = po.im;
            }

            // band update, sources innermost; cells sum in increasing qt
            for (std::size_t e = e0; e < e1; ++e) {
                const std::complex<double> w = A.w_entry[e * nq + qt];
                const double wr = w.real(), wi = w.imag();
                for (int X = 0; X < 3; ++X) {
                    double* bd = reinterpret_cast<double*>(band[X] + (e - e0) * N);
                    const double* pr = phi + 2 * X * N;
                    const double* pi = pr + N;
#pragma omp simd
                    for (std::size_t n = 0; n < N; ++n) {
                        bd[2 * n] += wr * pr[n] - wi * pi[n];
                        bd[2 * n + 1] += wr * pi[n] + wi * pr[n];
                    }
                }
            }
        }

        if (fold.folding) {
            for (int X = 0; X < 3; ++X) {
                double* d = reinterpret_cast<double*>(dst[X] + e0 * N);
                const double* v = reinterpret_cast<const double*>(band[X]);
                if (fold.fold_real) {
                    const double s = fold.fold_re;
#pragma omp simd
                    for (std::size_t i = 0; i < 2 * nrows; ++i) d[i] += s * v[i];
                } else {
                    const double sr = fold.fold_re, si = fold.fold_im;
#pragma omp simd
                    for (std::size_t i = 0; i < nrows; ++i) {
                        const double vr = v[2 * i], vi = v[2 * i + 1];
                        d[2 * i] += sr * vr - si * vi;
                        d[2 * i + 1] += sr * vi + si * vr;
                    }
                }
            }
        }
    };

#pragma omp parallel
    {
        FarFillScratch scratch;
#pragma omp for schedule(static)
        for (std::size_t m = 0; m < A.M; ++m) {
            if (watch.skip()) continue;
            errors.capture([&] { work(m, scratch); });
        }
    }
}
