// Field tensors of the three-term sinusoidal basis (currents 1, sin kz',
// cos kz' on each source segment, z' from the segment centre), projected on
// the observer tangents: plain or Fresnel-dyad projection, ordinary or
// extended thin-wire kernel.
//
// One observer row per work item. A row gathers every exponential it needs
// (two ends and Q rule nodes per source) into one phase table, evaluates its
// cosines and sines in one 4-lane sweep, then forms the closed forms source by
// source. The only quadrature is the smooth remainder (exp(-jkR) - 1)/R of
// the constant term's Green integral; its 1/R part is the exact asinh
// difference. The node phases are stored halved, so the same sweep gives the
// half-angle values of the cancellation-free exp(-jx) - 1 = -2 sin^2(x/2) -
// j sin x. Plain C++, no Python objects: the binder checks and allocates.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "_accel_common.hpp"
#include "_sinusoidal_ek_end_inline.hpp"
#include "_sinusoidal_refl_inline.hpp"
#include "_stable_inline.hpp"

constexpr double SIN_FOUR_PI = 12.566370614359172;

// 4-lane libmvec log1p for the vectorised field passes (the asinh difference).
extern "C" {
#pragma omp declare simd notinbranch
double log1p(double) noexcept;
}

// cos and sin of n phases: 4-lane libmvec blocks, scalar calls for the tail.
inline void sin_phase_sweep(const double* ph, double* c, double* s, std::size_t n) noexcept {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) c[i] = cos(ph[i]);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) s[i] = sin(ph[i]);
}

// a*b + c*d ... with the size_t overflow of absurd sizes reported as an
// allocation failure rather than wrapping into a short buffer.
inline std::size_t sin_size_mul(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}
inline std::size_t sin_size_add(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}

struct SinTensorArgs {
    const double* obs_c = nullptr;  // (M, 3)
    const double* obs_t = nullptr;  // (M, 3)
    const double* src_c = nullptr;  // (N, 3)
    const double* src_t = nullptr;  // (N, 3)
    const double* seg_h = nullptr;  // (N) full lengths
    std::size_t M = 0, N = 0;
    double a = 0.0, k = 0.0, eta = 0.0;
    const double* gl_t = nullptr;  // (Q) nodes on [-1, 1]
    const double* gl_w = nullptr;
    std::size_t Q = 0;
    // Fresnel instances: (M, N) tables and the ground permittivity
    const double *cos_th = nullptr, *px = nullptr, *py = nullptr, *tm_p = nullptr,
                 *tn_p = nullptr;
    std::complex<double> eps_t{};
    // extended kernel: source radius and end gating codes
    const double* src_a = nullptr;
    const std::int8_t* ind1 = nullptr;
    const std::int8_t* ind2 = nullptr;
};

struct SinTensorOut {
    std::complex<double>* phi_const;
    std::complex<double>* phi_sin;
    std::complex<double>* phi_cos;
};

// Per-source doubles of one row's scratch besides the phase tables and 1/R_q.
constexpr std::size_t SIN_PLAIN_PER_SOURCE = 11;
constexpr std::size_t SIN_REFL_PER_SOURCE = 11 + 1 + 12;
constexpr std::size_t SIN_EK_PER_SOURCE = 14 + 1 + 3;
constexpr std::size_t SIN_EK_REFL_PER_SOURCE = 14 + 1 + 3 + 12;

// Doubles of one row's scratch (phase, cos and sin tables, per-source tables
// and 1/R_q); throws bad_alloc when the count does not fit a size_t.
inline std::size_t sin_tensor_row_doubles(std::size_t N, std::size_t Q, std::size_t per_source) {
    const std::size_t P = sin_size_mul(N, sin_size_add(Q, 2));
    return sin_size_add(sin_size_add(sin_size_mul(P, 3), sin_size_mul(N, per_source)),
                        sin_size_mul(N, Q));
}

// Rows split statically over the team; each polls the cancel word, and a
// failure inside a row (its scratch allocation) is captured for the entry.
template <class Scratch, class Row>
void sin_row_region(std::size_t M, CancelWatch& watch, RegionErrors& errors, const Row& row) {
#pragma omp parallel
    {
        Scratch scratch;
#pragma omp for schedule(static)
        for (std::size_t m = 0; m < M; ++m) {
            if (watch.skip()) continue;
            errors.capture([&] { row(m, scratch); });
        }
    }
}

// Node pass of one row: for node q and source n, R_q = sqrt((z - H t_q)^2 +
// dist2(n)); the halved phase -(k/2) R_q and 1/R_q go node-major (q*N + n).
template <class Dist2>
inline void sin_node_phases(std::size_t N, std::size_t Q, double k, const double* glt,
                            const double* z_a, const double* Hp, Dist2 dist2, double* ph_nodes,
                            double* rinv) noexcept {
    for (std::size_t q = 0; q < Q; ++q) {
        const double tq = glt[q];
        double* phq = ph_nodes + q * N;
        double* rq = rinv + q * N;
#pragma omp simd
        for (std::size_t n = 0; n < N; ++n) {
            const double dzq = z_a[n] - Hp[n] * tq;
            const double Rq = std::sqrt(dzq * dzq + dist2(n));
            phq[n] = -0.5 * k * Rq;
            rq[n] = 1.0 / Rq;
        }
    }
}

// Rule sum of the smooth remainder (exp(-jkR) - 1)/R = (-2 hs^2 + 2j hs hc)/R
// from the node half-angles, each source's terms added in rule order.
inline void sin_remainder_sums(std::size_t N, std::size_t Q, const double* glw, const double* cph_nodes,
                               const double* sph_nodes, const double* rinv, double* reg_re,
                               double* reg_im) noexcept {
    for (std::size_t q = 0; q < Q; ++q) {
        const double wq = glw[q];
        const double* hc = cph_nodes + q * N;
        const double* hs = sph_nodes + q * N;
        const double* rq = rinv + q * N;
#pragma omp simd
        for (std::size_t n = 0; n < N; ++n) {
            reg_re[n] += wq * (((-2.0 * hs[n]) * hs[n]) * rq[n]);
            reg_im[n] += wq * (((2.0 * hs[n]) * hc[n]) * rq[n]);
        }
    }
}


// Ez, Erho of the constant, sine and cosine terms as (re, im) doubles. Named
// fields, not an array: a local array in the loop body stops vectorisation.
struct SinFields {
    double f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11;
};

// The six field values of the ordinary kernel for one pair, as (re, im)
// doubles in the order Ez, Erho of the constant, sine and cosine terms. G_i =
// exp(-jk r_i)/r_i from the end phases (c2, s2) at z' = +H and (c1, s1) at
// z' = -H; (reg_re, reg_im) is the rule's sum of the smooth remainder. Written
// on plain doubles rather than EkC so that the loop over sources vectorises.
[[gnu::always_inline]] inline void sin_plain_fields(double k, double k_sq, double K, double rho, double dz1, double dz2,
                             double r1, double r2, double H, double s, double c, double c2,
                             double s2p, double c1, double s1p, double reg_re, double reg_im,
                             SinFields& e) noexcept {
    const double g2r = c2 / r2, g2i = s2p / r2;
    const double g1r = c1 / r1, g1i = s1p / r1;
    const double ir2 = 1.0 / (r2 * r2), ir1 = 1.0 / (r1 * r1);
    // (1 + jkr)/r^2 at each end, and T_i = G_i (1 + jkr_i)/r_i^2
    const double f2i = k * r2 * ir2, f1i = k * r1 * ir1;
    const double t2r = g2r * ir2 - g2i * f2i, t2i = g2r * f2i + g2i * ir2;
    const double t1r = g1r * ir1 - g1i * f1i, t1i = g1r * f1i + g1i * ir1;

    // constant term: -jK [k^2 I_G + dz2 T2 - dz1 T1] and -jK rho (T2 - T1)
    const double int_inv_r0 = stable_asinh_diff(-dz1, -dz2, rho * rho, r1, r2);
    const double igr = int_inv_r0 + H * reg_re, igi = H * reg_im;
    const double inr = k_sq * igr + (dz2 * t2r - dz1 * t1r);
    const double ini = k_sq * igi + (dz2 * t2i - dz1 * t1i);
    e.f0 = K * ini, e.f1 = -K * inr;
    const double dtr = rho * (t2r - t1r), dti = rho * (t2i - t1i);
    e.f2 = K * dti, e.f3 = -K * dtr;

    // end values: sin kz' = +-s, cos kz' = c at z' = +-H
    const double sn2 = s, sn1 = -s;
    // 1 - dz^2 (1 + jkr)/r^2
    const double q2r = 1.0 - dz2 * dz2 * ir2, q2i = -k * dz2 * dz2 / r2;
    const double q1r = 1.0 - dz1 * dz1 * ir1, q1i = -k * dz1 * dz1 / r1;
    const double Kr = -K * (1.0 / rho);

    // G2 X2 - G1 X1 for end brackets X
    auto ends = [&](double x2r, double x2i, double x1r, double x1i, double& out_r, double& out_i) {
        out_r = (g2r * x2r - g2i * x2i) - (g1r * x1r - g1i * x1i);
        out_i = (g2r * x2i + g2i * x2r) - (g1r * x1i + g1i * x1r);
    };
    double xr, xi;
    // sine: B_i = k c_i - s_i dz_i f_i, C_i = s_i q_i + k dz_i c_i
    const double m2 = -(sn2 * dz2), m1 = -(sn1 * dz1);
    ends(k * c + ir2 * m2, f2i * m2, k * c + ir1 * m1, f1i * m1, xr, xi);
    e.f4 = -K * xi, e.f5 = K * xr;
    ends(k * dz2 * c + q2r * sn2, q2i * sn2, k * dz1 * c + q1r * sn1, q1i * sn1, xr, xi);
    e.f6 = -Kr * xi, e.f7 = Kr * xr;
    // cosine: D_i = -k s_i - c_i dz_i f_i, F_i = c_i q_i - k dz_i s_i
    const double n2 = -(c * dz2), n1 = -(c * dz1);
    ends(-k * sn2 + ir2 * n2, f2i * n2, -k * sn1 + ir1 * n1, f1i * n1, xr, xi);
    e.f8 = -K * xi, e.f9 = K * xr;
    ends(-k * dz2 * sn2 + q2r * c, q2i * c, -k * dz1 * sn1 + q1r * c, q1i * c, xr, xi);
    e.f10 = -Kr * xi, e.f11 = Kr * xr;
}

// rho_v (t_m . E) - (rho_v + rho_h) (t_m . p)(p . E) of one term, in
// refl_project's operation order.
[[gnu::always_inline]] inline void sin_refl_lane(double rvr, double rvi, double wr, double wi,
                                                 double td, double rpf, double tnp, double rp,
                                                 double tmp, double ezr, double ezi, double err,
                                                 double eri, double* dst) noexcept {
    const double ar = td * ezr + rpf * err, ai = td * ezi + rpf * eri;
    const double pr = tmp * (tnp * ezr + rp * err), pi = tmp * (tnp * ezi + rp * eri);
    dst[0] = (rvr * ar - rvi * ai) - (wr * pr - wi * pi);
    dst[1] = (rvr * ai + rvi * ar) - (wr * pi + wi * pr);
}

// Fresnel projection of one row from the stored fields: twelve planes of N
// doubles, Ez and Erho (re, im) of the constant, sine and cosine terms.
// Four pairs at a time where the permittivity allows it, else pair by pair
// in std::complex. Not trapping on the divisions lets the selects of
// Smith's division run as blends (no value changes: traps are off anyway).
[[gnu::optimize("no-trapping-math")]] inline void sin_refl_pass(const SinTensorArgs& A, std::size_t m, const double* etab,
                          const double* rho_p_a, const double* td_a, const double* rpf_a,
                          SinTensorOut out) noexcept {
    const std::size_t N = A.N;
    const double* ct_r = A.cos_th + m * N;
    const double* tmp_r = A.tm_p + m * N;
    const double* tnp_r = A.tn_p + m * N;
    if (!refl_lanes_fit(A.eps_t)) {
        for (std::size_t n = 0; n < N; ++n) {
            const std::size_t cell = m * N + n;
            auto f = [etab, N, n](int i) { return etab[i * N + n]; };
            const ReflPair p = refl_pair(A.eps_t, ct_r[n], tmp_r[n], tnp_r[n], rho_p_a[n],
                                         td_a[n], rpf_a[n]);
            out.phi_const[cell] = refl_project(p, {f(0), f(1)}, {f(2), f(3)});
            out.phi_sin[cell] = refl_project(p, {f(4), f(5)}, {f(6), f(7)});
            out.phi_cos[cell] = refl_project(p, {f(8), f(9)}, {f(10), f(11)});
        }
        return;
    }
    const double er = A.eps_t.real(), ei = A.eps_t.imag();
    double* o_c = reinterpret_cast<double*>(out.phi_const + m * N);
    double* o_s = reinterpret_cast<double*>(out.phi_sin + m * N);
    double* o_o = reinterpret_cast<double*>(out.phi_cos + m * N);
#pragma omp simd
    for (std::size_t n = 0; n < N; ++n) {
        double rvr, rvi, wr, wi;
        refl_coeffs(er, ei, ct_r[n], rvr, rvi, wr, wi);
        const double td = td_a[n], rpf = rpf_a[n], tnp = tnp_r[n], rp = rho_p_a[n],
                     tmp = tmp_r[n];
        const double* e = etab + n;
        sin_refl_lane(rvr, rvi, wr, wi, td, rpf, tnp, rp, tmp, e[0], e[N], e[2 * N], e[3 * N],
                      o_c + 2 * n);
        sin_refl_lane(rvr, rvi, wr, wi, td, rpf, tnp, rp, tmp, e[4 * N], e[5 * N], e[6 * N],
                      e[7 * N], o_s + 2 * n);
        sin_refl_lane(rvr, rvi, wr, wi, td, rpf, tnp, rp, tmp, e[8 * N], e[9 * N], e[10 * N],
                      e[11 * N], o_o + 2 * n);
    }
}

// Ordinary kernel: Phi_X[m, n] for every row m.
//
// Row scratch layout (contiguous per quantity, so every pass runs four
// sources at a time): the phase table holds the end phases -k r2 of all
// sources, then -k r1, then the halved node phases node-major (q*N + n); the
// per-source tables follow, then 1/R_q (q*N + n).
template <bool REFL>
void sinusoidal_field_tensor_region(const SinTensorArgs& A, SinTensorOut out, CancelWatch& watch,
                                    RegionErrors& errors) {
    const std::size_t N = A.N, Q = A.Q, S = Q + 2, P = N * S;
    const double k = A.k, k_sq = k * k, a_sq = A.a * A.a;
    const double K = A.eta / (k * SIN_FOUR_PI);
    std::vector<double> H(N), kH(N), sin_kH(N), cos_kH(N);
    for (std::size_t n = 0; n < N; ++n) {
        H[n] = 0.5 * A.seg_h[n];
        kH[n] = k * H[n];
    }
    sin_phase_sweep(kH.data(), cos_kH.data(), sin_kH.data(), N);
    const double* glt = A.gl_t;
    const double* glw = A.gl_w;
    const std::size_t row_doubles =
        sin_tensor_row_doubles(N, Q, REFL ? SIN_REFL_PER_SOURCE : SIN_PLAIN_PER_SOURCE);
    const double* Hp = H.data();
    const double* sinp = sin_kH.data();
    const double* cosp = cos_kH.data();

    auto row = [&](std::size_t m, std::vector<double>& buf) {
        if (buf.size() < row_doubles) buf.assign(row_doubles, 0.0);
        double* ph = buf.data();
        double* cph = ph + P;
        double* sph = cph + P;
        double* z_a = sph + P;
        double* rho2_a = z_a + N;
        double* rho_a = rho2_a + N;
        double* dz1_a = rho_a + N;
        double* dz2_a = dz1_a + N;
        double* r1_a = dz2_a + N;
        double* r2_a = r1_a + N;
        double* td_a = r2_a + N;
        double* rpf_a = td_a + N;
        double* reg_re = rpf_a + N;
        double* reg_im = reg_re + N;
        double* rinv = reg_im + N;
        double* rho_p_a = rinv + N * Q;
        double* etab = rho_p_a + N;  // Fresnel: Ez, Erho of the three terms, twelve planes
        const double cm0 = A.obs_c[3 * m], cm1 = A.obs_c[3 * m + 1], cm2 = A.obs_c[3 * m + 2];
        const double tm0 = A.obs_t[3 * m], tm1 = A.obs_t[3 * m + 1], tm2 = A.obs_t[3 * m + 2];
        const double* sc = A.src_c;
        const double* st = A.src_t;
        const double* px = A.px;
        const double* py = A.py;

        // geometry pass
#pragma omp simd
        for (std::size_t n = 0; n < N; ++n) {
            const double t0 = st[3 * n], t1 = st[3 * n + 1], t2 = st[3 * n + 2];
            const double d0 = cm0 - sc[3 * n], d1 = cm1 - sc[3 * n + 1], d2 = cm2 - sc[3 * n + 2];
            const double z = d0 * t0 + d1 * t1 + d2 * t2;
            const double v0 = d0 - z * t0, v1 = d1 - z * t1, v2 = d2 - z * t2;
            const double rho2 = (v0 * v0 + v1 * v1 + v2 * v2) + a_sq;
            const double rho = std::sqrt(rho2);
            const double Hn = Hp[n];
            const double dz2 = z - Hn, dz1 = z + Hn;
            const double r2 = std::sqrt(dz2 * dz2 + rho2), r1 = std::sqrt(dz1 * dz1 + rho2);
            z_a[n] = z;
            rho2_a[n] = rho2;
            rho_a[n] = rho;
            dz1_a[n] = dz1;
            dz2_a[n] = dz2;
            r1_a[n] = r1;
            r2_a[n] = r2;
            td_a[n] = tm0 * t0 + tm1 * t1 + tm2 * t2;
            // the unregularised radial vector over the regularised distance
            rpf_a[n] = (tm0 * v0 + tm1 * v1 + tm2 * v2) / rho;
            if constexpr (REFL) {
                const std::size_t mn = m * N + n;
                rho_p_a[n] = (v1 * py[mn] + v0 * px[mn]) / rho;
            }
            ph[n] = -k * r2;
            ph[N + n] = -k * r1;
            reg_re[n] = 0.0;
            reg_im[n] = 0.0;
        }
        sin_node_phases(N, Q, k, glt, z_a, Hp, [rho2_a](std::size_t n) { return rho2_a[n]; },
                        ph + 2 * N, rinv);

        sin_phase_sweep(ph, cph, sph, P);

        // smooth remainder of the Green integral, summed in rule order per source
        sin_remainder_sums(N, Q, glw, cph + 2 * N, sph + 2 * N, rinv, reg_re, reg_im);

        // Field pass: the closed forms are straight-line code; the Fresnel
        // projection (complex square root and divisions) follows in its own
        // pass over the stored fields.
        double* o_c = reinterpret_cast<double*>(out.phi_const + m * N);
        double* o_s = reinterpret_cast<double*>(out.phi_sin + m * N);
        double* o_o = reinterpret_cast<double*>(out.phi_cos + m * N);
#pragma omp simd
        for (std::size_t n = 0; n < N; ++n) {
            const double rho = rho_a[n], dz1 = dz1_a[n], dz2 = dz2_a[n];
            const double r1 = r1_a[n], r2 = r2_a[n], Hn = Hp[n];
            const double s = sinp[n], c = cosp[n];
            SinFields e;
            sin_plain_fields(k, k_sq, K, rho, dz1, dz2, r1, r2, Hn, s, c, cph[n], sph[n],
                             cph[N + n], sph[N + n], reg_re[n], reg_im[n], e);
            if constexpr (REFL) {
                double* t = etab + n;
                t[0] = e.f0, t[N] = e.f1, t[2 * N] = e.f2, t[3 * N] = e.f3, t[4 * N] = e.f4;
                t[5 * N] = e.f5, t[6 * N] = e.f6, t[7 * N] = e.f7, t[8 * N] = e.f8;
                t[9 * N] = e.f9, t[10 * N] = e.f10, t[11 * N] = e.f11;
            } else {
                const double td = td_a[n], rpf = rpf_a[n];
                o_c[2 * n] = td * e.f0 + rpf * e.f2, o_c[2 * n + 1] = td * e.f1 + rpf * e.f3;
                o_s[2 * n] = td * e.f4 + rpf * e.f6, o_s[2 * n + 1] = td * e.f5 + rpf * e.f7;
                o_o[2 * n] = td * e.f8 + rpf * e.f10, o_o[2 * n + 1] = td * e.f9 + rpf * e.f11;
            }
        }
        if constexpr (REFL) sin_refl_pass(A, m, etab, rho_p_a, td_a, rpf_a, out);
    };
    sin_row_region<std::vector<double>>(A.M, watch, errors, row);
}

// a or b field by field, so that the choice is a blend in vectorised code
[[gnu::always_inline]] inline EkEnd ek_end_select(bool first, EkEnd a, EkEnd b) noexcept {
    auto pick = [first](EkC x, EkC y) { return EkC{first ? x.re : y.re, first ? x.im : y.im}; };
    return {pick(a.g1, b.g1), pick(a.g1p, b.g1p), pick(a.g2, b.g2),
            pick(a.g2p, b.g2p), pick(a.g3, b.g3), pick(a.gzp, b.gzp)};
}

// Row scratch of the extended kernel.
struct SinEkScratch {
    std::vector<double> buf;
};

// Extended thin-wire kernel: Phi_X[m, n] for every row m.
template <bool REFL>
void sinusoidal_field_tensor_ek_region(const SinTensorArgs& A, SinTensorOut out,
                                       CancelWatch& watch, RegionErrors& errors) {
    const std::size_t N = A.N, Q = A.Q, S = Q + 2, P = N * S;
    const double k = A.k, k_sq = k * k, a_sq = A.a * A.a;
    const double K = A.eta / (SIN_FOUR_PI * k);
    std::vector<double> H(N), sin_kH(N), cos_kH(N);
    std::vector<double> ext1_v(N), ext2_v(N);
    for (std::size_t n = 0; n < N; ++n) {
        H[n] = 0.5 * A.seg_h[n];
        sin_kH[n] = std::sin(k * H[n]);
        cos_kH[n] = std::cos(k * H[n]);
        // code 2 is the plain end; every other code the extended one
        ext1_v[n] = A.ind1[n] != 2 ? 1.0 : 0.0;
        ext2_v[n] = A.ind2[n] != 2 ? 1.0 : 0.0;
    }
    const double* glt = A.gl_t;
    const double* glw = A.gl_w;
    const std::size_t row_doubles =
        sin_tensor_row_doubles(N, Q, REFL ? SIN_EK_REFL_PER_SOURCE : SIN_EK_PER_SOURCE);
    const double* Hp = H.data();
    const double* sinp = sin_kH.data();
    const double* cosp = cos_kH.data();
    const double* e1p = ext1_v.data();
    const double* e2p = ext2_v.data();

    // Row scratch as in the ordinary kernel: the end phases -k r_1 (end
    // z' = -H) of all sources, then -k r_2, then the halved node phases
    // node-major; per-source tables; 1/R_q node-major; the pair records.
    auto row = [&](std::size_t m, SinEkScratch& scr) {
        if (scr.buf.size() < row_doubles) scr.buf.assign(row_doubles, 0.0);
        double* ph = scr.buf.data();
        double* cph = ph + P;
        double* sph = cph + P;
        // the pair geometry, one table per quantity
        double* z_a = sph + P;   // axial coordinate of the observer
        double* rhx_a = z_a + N;  // regularised radial distance rho
        double* rh_a = rhx_a + N;  // max(rho, src_a): where the kernel is evaluated
        double* b_a = rh_a + N;   // min(rho, src_a): the expansion radius
        double* z1_a = b_a + N;   // end z' = -H relative to the observer
        double* z2_a = z1_a + N;  // end z' = +H relative to the observer
        double* r2_1a = z2_a + N;
        double* r_1a = r2_1a + N;
        double* r2_2a = r_1a + N;
        double* r_2a = r2_2a + N;
        double* td_a = r_2a + N;
        double* rpf_a = td_a + N;
        double* reg_re = rpf_a + N;
        double* reg_im = reg_re + N;
        double* rinv = reg_im + N;
        double* rho_p_a = rinv + N * Q;
        // the three per-pair flags as 0/1 doubles, which vectorise with the rest
        double* swapped_a = rho_p_a + N;  // observer inside the source conductor
        double* ext1_a = swapped_a + N;
        double* ext2_a = ext1_a + N;
        double* etab = ext2_a + N;
        const double cm0 = A.obs_c[3 * m], cm1 = A.obs_c[3 * m + 1], cm2 = A.obs_c[3 * m + 2];
        const double tm0 = A.obs_t[3 * m], tm1 = A.obs_t[3 * m + 1], tm2 = A.obs_t[3 * m + 2];
        const double* sc = A.src_c;
        const double* st = A.src_t;
        const double* sa_p = A.src_a;
        const double* px = A.px;
        const double* py = A.py;

#pragma omp simd
        for (std::size_t n = 0; n < N; ++n) {
            const double t0 = st[3 * n], t1 = st[3 * n + 1], t2 = st[3 * n + 2];
            const double d0 = cm0 - sc[3 * n], d1 = cm1 - sc[3 * n + 1], d2 = cm2 - sc[3 * n + 2];
            const double z = d0 * t0 + d1 * t1 + d2 * t2;
            const double v0 = d0 - z * t0, v1 = d1 - z * t1, v2 = d2 - z * t2;
            const double rho = std::sqrt((v0 * v0 + v1 * v1 + v2 * v2) + a_sq);
            const double Hn = Hp[n];
            if constexpr (REFL) {
                const std::size_t mn = m * N + n;
                rho_p_a[n] = (v1 * py[mn] + v0 * px[mn]) / rho;
            }
            const double sa = sa_p[n];
            // one test orders the radii: equal values are not swapped
            const bool swapped = sa > rho;
            const double rh = swapped ? sa : rho;
            const double b = rho < sa ? rho : sa;
            const double z2 = Hn - z, z1 = -(z + Hn);
            const bool ext1 = e1p[n] != 0.0, ext2 = e2p[n] != 0.0;
            const double rad1 = ext1 ? rh : rho, rad2 = ext2 ? rh : rho;
            const double r2_1 = z1 * z1 + rad1 * rad1, r2_2 = z2 * z2 + rad2 * rad2;
            const double r_1 = std::sqrt(r2_1), r_2 = std::sqrt(r2_2);
            z_a[n] = z;
            rhx_a[n] = rho;
            rh_a[n] = rh;
            b_a[n] = b;
            z1_a[n] = z1;
            z2_a[n] = z2;
            r2_1a[n] = r2_1;
            r_1a[n] = r_1;
            r2_2a[n] = r2_2;
            r_2a[n] = r_2;
            td_a[n] = tm0 * t0 + tm1 * t1 + tm2 * t2;
            rpf_a[n] = (tm0 * v0 + tm1 * v1 + tm2 * v2) / rho;
            swapped_a[n] = swapped ? 1.0 : 0.0;
            ext1_a[n] = ext1 ? 1.0 : 0.0;
            ext2_a[n] = ext2 ? 1.0 : 0.0;
            // end z' = -H first: the reverse of the ordinary kernel's order
            ph[n] = -k * r_1;
            ph[N + n] = -k * r_2;
            reg_re[n] = 0.0;
            reg_im[n] = 0.0;
        }
        // node distances at rh, the larger of rho and src_a, whatever the gating
        sin_node_phases(N, Q, k, glt, z_a, Hp, [rh_a](std::size_t n) { return rh_a[n] * rh_a[n]; },
                        ph + 2 * N, rinv);

        sin_phase_sweep(ph, cph, sph, P);

        sin_remainder_sums(N, Q, glw, cph + 2 * N, sph + 2 * N, rinv, reg_re, reg_im);

        double* o_c = reinterpret_cast<double*>(out.phi_const + m * N);
        double* o_s = reinterpret_cast<double*>(out.phi_sin + m * N);
        double* o_o = reinterpret_cast<double*>(out.phi_cos + m * N);
#pragma GCC ivdep
        for (std::size_t n = 0; n < N; ++n) {
            const double Hn = Hp[n], s = sinp[n], c = cosp[n];
            const double z1 = z1_a[n], z2 = z2_a[n], rh = rh_a[n], b = b_a[n], rhx = rhx_a[n];
            const bool swapped = swapped_a[n] != 0.0;
            // an end gated 2 stays at rho even when the pair is swapped
            const EkEnd e1 = ek_end_select(
                ext1_a[n] != 0.0, ek_end_gxx(k, z1, rh, b, r2_1a[n], r_1a[n], cph[n], sph[n], swapped),
                ek_end_gx(z1, rhx, r2_1a[n], r_1a[n], k, cph[n], sph[n]));
            const EkEnd e2 = ek_end_select(
                ext2_a[n] != 0.0,
                ek_end_gxx(k, z2, rh, b, r2_2a[n], r_2a[n], cph[N + n], sph[N + n], swapped),
                ek_end_gx(z2, rhx, r2_2a[n], r_2a[n], k, cph[N + n], sph[N + n]));
            const EkC ez_s = ek_mul_j(K, (e2.g1 - e1.g1) * c * k - (e2.g1p + e1.g1p) * s);
            const EkC ez_o = ek_mul_j(-K, (e2.g1 + e1.g1) * s * k + (e2.g1p - e1.g1p) * c);
            const EkC er_s = ek_mul_j(-K, (z2 * e2.g2p + z1 * e1.g2p + e2.g2 + e1.g2) * s -
                                              (z2 * e2.g2 - z1 * e1.g2) * c * k);
            const EkC er_o = ek_mul_j(-K, (z2 * e2.g2p - z1 * e1.g2p + e2.g2 - e1.g2) * c +
                                              (z2 * e2.g2 + z1 * e1.g2) * s * k);
            const EkC er_c = ek_mul_j(K, e2.g3 - e1.g3);

            // Green integral along the segment at rh
            const double rh2 = rh * rh;
            const double rr1 = std::sqrt(z1 * z1 + rh2), rr2 = std::sqrt(z2 * z2 + rh2);
            const double int_inv_r0 = stable_asinh_diff(z1, z2, rh2, rr1, rr2);
            const EkC int_G0{int_inv_r0 + Hn * reg_re[n], Hn * reg_im[n]};
            const double bk = k * b;
            const double bk2 = 0.25 * bk * bk;
            const EkC ez_c = ek_mul_j(
                -K, (e2.g1p - e1.g1p) - bk2 * (e2.gzp - e1.gzp) + k_sq * (1.0 - bk2) * int_G0);

            if constexpr (REFL) {
                double* t = etab + n;
                t[0] = ez_c.re, t[N] = ez_c.im, t[2 * N] = er_c.re, t[3 * N] = er_c.im;
                t[4 * N] = ez_s.re, t[5 * N] = ez_s.im, t[6 * N] = er_s.re, t[7 * N] = er_s.im;
                t[8 * N] = ez_o.re, t[9 * N] = ez_o.im, t[10 * N] = er_o.re, t[11 * N] = er_o.im;
            } else {
                const double td = td_a[n], rpf = rpf_a[n];
                o_c[2 * n] = td * ez_c.re + rpf * er_c.re, o_c[2 * n + 1] = td * ez_c.im + rpf * er_c.im;
                o_s[2 * n] = td * ez_s.re + rpf * er_s.re, o_s[2 * n + 1] = td * ez_s.im + rpf * er_s.im;
                o_o[2 * n] = td * ez_o.re + rpf * er_o.re, o_o[2 * n + 1] = td * ez_o.im + rpf * er_o.im;
            }
        }
        if constexpr (REFL) sin_refl_pass(A, m, etab, rho_p_a, td_a, rpf_a, out);
    };
    sin_row_region<SinEkScratch>(A.M, watch, errors, row);
}
