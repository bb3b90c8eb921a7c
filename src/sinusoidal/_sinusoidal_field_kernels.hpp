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

// Sum of w_q (exp(-jk R_q) - 1)/R_q from the half-angle table of one source.
inline EkC sin_remainder_sum(const double* hc, const double* hs, const double* inv_r,
                             const double* w, std::size_t Q) noexcept {
    double re = 0.0, im = 0.0;
    for (std::size_t q = 0; q < Q; ++q) {
        re += w[q] * (((-2.0 * hs[q]) * hs[q]) * inv_r[q]);
        im += w[q] * (((2.0 * hs[q]) * hc[q]) * inv_r[q]);
    }
    return {re, im};
}

inline std::complex<double> sin_cx(EkC x) noexcept { return {x.re, x.im}; }

// Ordinary kernel: Phi_X[m, n] for every row m.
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
    constexpr std::size_t PER_SOURCE = REFL ? 8 : 7;
    const std::size_t row_doubles = sin_tensor_row_doubles(N, Q, PER_SOURCE);

    auto row = [&](std::size_t m, std::vector<double>& buf) {
        if (buf.size() < row_doubles) buf.assign(row_doubles, 0.0);
        double* ph = buf.data();
        double* cph = ph + P;
        double* sph = cph + P;
        double* rho_a = sph + P;
        double* dz1_a = rho_a + N;
        double* dz2_a = dz1_a + N;
        double* r1_a = dz2_a + N;
        double* r2_a = r1_a + N;
        double* td_a = r2_a + N;
        double* rpf_a = td_a + N;
        double* rinv = rpf_a + N;
        double* rho_p_a = rinv + N * Q;
        const double* cm = A.obs_c + 3 * m;
        const double* tm = A.obs_t + 3 * m;

        for (std::size_t n = 0; n < N; ++n) {
            const double* cn = A.src_c + 3 * n;
            const double* tn = A.src_t + 3 * n;
            const double d0 = cm[0] - cn[0], d1 = cm[1] - cn[1], d2 = cm[2] - cn[2];
            const double z = d0 * tn[0] + d1 * tn[1] + d2 * tn[2];
            const double v0 = d0 - z * tn[0], v1 = d1 - z * tn[1], v2 = d2 - z * tn[2];
            const double rho2 = (v0 * v0 + v1 * v1 + v2 * v2) + a_sq;
            const double rho = std::sqrt(rho2);
            const double Hn = H[n];
            const double dz2 = z - Hn, dz1 = z + Hn;
            const double r2 = std::sqrt(dz2 * dz2 + rho2), r1 = std::sqrt(dz1 * dz1 + rho2);
            rho_a[n] = rho;
            dz1_a[n] = dz1;
            dz2_a[n] = dz2;
            r1_a[n] = r1;
            r2_a[n] = r2;
            td_a[n] = tm[0] * tn[0] + tm[1] * tn[1] + tm[2] * tn[2];
            // the unregularised radial vector over the regularised distance
            rpf_a[n] = (tm[0] * v0 + tm[1] * v1 + tm[2] * v2) / rho;
            if constexpr (REFL) {
                const std::size_t mn = m * N + n;
                rho_p_a[n] = (v1 * A.py[mn] + v0 * A.px[mn]) / rho;
            }
            double* phn = ph + n * S;
            phn[0] = -k * r2;
            phn[1] = -k * r1;
            double* rq = rinv + n * Q;
            for (std::size_t q = 0; q < Q; ++q) {
                const double dzq = z - Hn * glt[q];
                const double Rq = std::sqrt(dzq * dzq + rho2);
                phn[2 + q] = -0.5 * k * Rq;
                rq[q] = 1.0 / Rq;
            }
        }

        sin_phase_sweep(ph, cph, sph, P);

        for (std::size_t n = 0; n < N; ++n) {
            const std::size_t base = n * S;
            const double rho = rho_a[n], dz1 = dz1_a[n], dz2 = dz2_a[n];
            const double r1 = r1_a[n], r2 = r2_a[n], Hn = H[n];
            const double s = sin_kH[n], c = cos_kH[n];
            const EkC G2 = EkC{cph[base], sph[base]} / r2;
            const EkC G1 = EkC{cph[base + 1], sph[base + 1]} / r1;
            const double ir2 = 1.0 / (r2 * r2), ir1 = 1.0 / (r1 * r1);
            // (1 + jkr)/r^2 at each end
            const EkC f2{ir2, k * r2 * ir2}, f1{ir1, k * r1 * ir1};
            const EkC T2 = G2 * f2, T1 = G1 * f1;

            const double int_inv_r0 = stable_asinh_diff(-dz1, -dz2, rho * rho, r1, r2);
            const EkC reg = sin_remainder_sum(cph + base + 2, sph + base + 2, rinv + n * Q, glw, Q);
            const EkC IG{int_inv_r0 + Hn * reg.re, Hn * reg.im};

            const EkC ez_c = ek_mul_j(-K, k_sq * IG + (dz2 * T2 - dz1 * T1));
            const EkC er_c = ek_mul_j(-K, rho * (T2 - T1));

            // end values: sin kz' = +-s, cos kz' = c at z' = +-H
            const double s2 = s, s1 = -s;
            // 1 - dz^2 (1 + jkr)/r^2
            const EkC q2{1.0 - dz2 * dz2 * ir2, -k * dz2 * dz2 / r2};
            const EkC q1{1.0 - dz1 * dz1 * ir1, -k * dz1 * dz1 / r1};
            const double Kr = -K * (1.0 / rho);

            const EkC B2 = (k * c) + (-(s2 * dz2)) * f2;
            const EkC B1 = (k * c) + (-(s1 * dz1)) * f1;
            const EkC ez_s = ek_mul_j(K, G2 * B2 - G1 * B1);
            const EkC C2 = (k * dz2 * c) + s2 * q2;
            const EkC C1 = (k * dz1 * c) + s1 * q1;
            const EkC er_s = ek_mul_j(Kr, G2 * C2 - G1 * C1);

            const EkC D2 = (-k * s2) + (-(c * dz2)) * f2;
            const EkC D1 = (-k * s1) + (-(c * dz1)) * f1;
            const EkC ez_o = ek_mul_j(K, G2 * D2 - G1 * D1);
            const EkC F2 = (-k * dz2 * s2) + c * q2;
            const EkC F1 = (-k * dz1 * s1) + c * q1;
            const EkC er_o = ek_mul_j(Kr, G2 * F2 - G1 * F1);

            const std::size_t cell = m * N + n;
            if constexpr (REFL) {
                const ReflPair p = refl_pair(A.eps_t, A.cos_th[cell], A.tm_p[cell], A.tn_p[cell],
                                             rho_p_a[n], td_a[n], rpf_a[n]);
                out.phi_const[cell] = refl_project(p, sin_cx(ez_c), sin_cx(er_c));
                out.phi_sin[cell] = refl_project(p, sin_cx(ez_s), sin_cx(er_s));
                out.phi_cos[cell] = refl_project(p, sin_cx(ez_o), sin_cx(er_o));
            } else {
                const double td = td_a[n], rpf = rpf_a[n];
                out.phi_const[cell] = sin_cx(td * ez_c + rpf * er_c);
                out.phi_sin[cell] = sin_cx(td * ez_s + rpf * er_s);
                out.phi_cos[cell] = sin_cx(td * ez_o + rpf * er_o);
            }
        }
    };
    sin_row_region<std::vector<double>>(A.M, watch, errors, row);
}

// Pair geometry of the extended kernel, formed once in the geometry pass.
struct EkGeomRow {
    double z_eval;  // axial coordinate of the observer from the source centre
    double rhx;     // regularised radial distance rho
    double rh;      // max(rho, src_a): where the kernel is evaluated
    double b;       // min(rho, src_a): the expansion radius
    double z1;      // end z' = -H relative to the observer
    double z2;      // end z' = +H relative to the observer
    double r2_1, r_1;
    double r2_2, r_2;
    double td;
    double rpf;
    bool ext1, ext2;
    bool swapped;  // observer inside the source conductor
};

struct SinEkScratch {
    std::vector<double> buf;
    std::vector<EkGeomRow> gmr;
};

// Extended thin-wire kernel: Phi_X[m, n] for every row m.
template <bool REFL>
void sinusoidal_field_tensor_ek_region(const SinTensorArgs& A, SinTensorOut out,
                                       CancelWatch& watch, RegionErrors& errors) {
    const std::size_t N = A.N, Q = A.Q, S = Q + 2, P = N * S;
    const double k = A.k, k_sq = k * k, a_sq = A.a * A.a;
    const double K = A.eta / (SIN_FOUR_PI * k);
    std::vector<double> H(N), sin_kH(N), cos_kH(N);
    std::vector<unsigned char> ext1_v(N), ext2_v(N);
    for (std::size_t n = 0; n < N; ++n) {
        H[n] = 0.5 * A.seg_h[n];
        sin_kH[n] = std::sin(k * H[n]);
        cos_kH[n] = std::cos(k * H[n]);
        // code 2 is the plain end; every other code the extended one
        ext1_v[n] = A.ind1[n] != 2;
        ext2_v[n] = A.ind2[n] != 2;
    }
    const double* glt = A.gl_t;
    const double* glw = A.gl_w;
    const std::size_t row_doubles = sin_tensor_row_doubles(N, Q, REFL ? 1 : 0);

    auto row = [&](std::size_t m, SinEkScratch& scr) {
        if (scr.buf.size() < row_doubles) scr.buf.assign(row_doubles, 0.0);
        if (scr.gmr.size() < N) scr.gmr.resize(N);
        double* ph = scr.buf.data();
        double* cph = ph + P;
        double* sph = cph + P;
        double* rinv = sph + P;
        double* rho_p_a = rinv + N * Q;
        EkGeomRow* gmr = scr.gmr.data();
        const double* cm = A.obs_c + 3 * m;
        const double* tm = A.obs_t + 3 * m;

        for (std::size_t n = 0; n < N; ++n) {
            const double* cn = A.src_c + 3 * n;
            const double* tn = A.src_t + 3 * n;
            const double d0 = cm[0] - cn[0], d1 = cm[1] - cn[1], d2 = cm[2] - cn[2];
            const double z = d0 * tn[0] + d1 * tn[1] + d2 * tn[2];
            const double v0 = d0 - z * tn[0], v1 = d1 - z * tn[1], v2 = d2 - z * tn[2];
            const double rho = std::sqrt((v0 * v0 + v1 * v1 + v2 * v2) + a_sq);
            const double Hn = H[n];
            if constexpr (REFL) {
                const std::size_t mn = m * N + n;
                rho_p_a[n] = (v1 * A.py[mn] + v0 * A.px[mn]) / rho;
            }
            const double sa = A.src_a[n];
            EkGeomRow& g = gmr[n];
            g.z_eval = z;
            g.rhx = rho;
            g.swapped = sa > rho;
            g.rh = g.swapped ? sa : rho;
            g.b = rho < sa ? rho : sa;
            g.z2 = Hn - z;
            g.z1 = -(z + Hn);
            g.ext1 = ext1_v[n] != 0;
            g.ext2 = ext2_v[n] != 0;
            const double rad1 = g.ext1 ? g.rh : rho, rad2 = g.ext2 ? g.rh : rho;
            g.r2_1 = g.z1 * g.z1 + rad1 * rad1;
            g.r_1 = std::sqrt(g.r2_1);
            g.r2_2 = g.z2 * g.z2 + rad2 * rad2;
            g.r_2 = std::sqrt(g.r2_2);
            g.td = tm[0] * tn[0] + tm[1] * tn[1] + tm[2] * tn[2];
            g.rpf = (tm[0] * v0 + tm[1] * v1 + tm[2] * v2) / rho;
            // end z' = -H first: the reverse of the ordinary kernel's slots
            double* phn = ph + n * S;
            phn[0] = -k * g.r_1;
            phn[1] = -k * g.r_2;
            const double rh2 = g.rh * g.rh;
            double* rq = rinv + n * Q;
            for (std::size_t q = 0; q < Q; ++q) {
                const double dzq = z - Hn * glt[q];
                const double Rq = std::sqrt(dzq * dzq + rh2);
                phn[2 + q] = -0.5 * k * Rq;
                rq[q] = 1.0 / Rq;
            }
        }

        sin_phase_sweep(ph, cph, sph, P);

        for (std::size_t n = 0; n < N; ++n) {
            const EkGeomRow& g = gmr[n];
            const std::size_t base = n * S;
            const double Hn = H[n], s = sin_kH[n], c = cos_kH[n];
            // an end gated 2 stays at rho even when the pair is swapped
            const EkEnd e1 = g.ext1 ? ek_end_gxx(k, g.z1, g.rh, g.b, g.r2_1, g.r_1, cph[base],
                                                 sph[base], g.swapped)
                                    : ek_end_gx(g.z1, g.rhx, g.r2_1, g.r_1, k, cph[base], sph[base]);
            const EkEnd e2 = g.ext2 ? ek_end_gxx(k, g.z2, g.rh, g.b, g.r2_2, g.r_2, cph[base + 1],
                                                 sph[base + 1], g.swapped)
                                    : ek_end_gx(g.z2, g.rhx, g.r2_2, g.r_2, k, cph[base + 1],
                                                sph[base + 1]);
            const double z1 = g.z1, z2 = g.z2;
            const EkC ez_s = ek_mul_j(K, (e2.g1 - e1.g1) * c * k - (e2.g1p + e1.g1p) * s);
            const EkC ez_o = ek_mul_j(-K, (e2.g1 + e1.g1) * s * k + (e2.g1p - e1.g1p) * c);
            const EkC er_s = ek_mul_j(-K, (z2 * e2.g2p + z1 * e1.g2p + e2.g2 + e1.g2) * s -
                                              (z2 * e2.g2 - z1 * e1.g2) * c * k);
            const EkC er_o = ek_mul_j(-K, (z2 * e2.g2p - z1 * e1.g2p + e2.g2 - e1.g2) * c +
                                              (z2 * e2.g2 + z1 * e1.g2) * s * k);
            const EkC er_c = ek_mul_j(K, e2.g3 - e1.g3);

            // Green integral along the segment at rh
            const double rh2 = g.rh * g.rh;
            const double rr1 = std::sqrt(z1 * z1 + rh2), rr2 = std::sqrt(z2 * z2 + rh2);
            const double int_inv_r0 = stable_asinh_diff(z1, z2, rh2, rr1, rr2);
            const EkC reg = sin_remainder_sum(cph + base + 2, sph + base + 2, rinv + n * Q, glw, Q);
            const EkC int_G0{int_inv_r0 + Hn * reg.re, Hn * reg.im};
            const double bk = k * g.b;
            const double bk2 = 0.25 * bk * bk;
            const EkC ez_c = ek_mul_j(
                -K, (e2.g1p - e1.g1p) - bk2 * (e2.gzp - e1.gzp) + k_sq * (1.0 - bk2) * int_G0);

            const std::size_t cell = m * N + n;
            if constexpr (REFL) {
                const ReflPair rp = refl_pair(A.eps_t, A.cos_th[cell], A.tm_p[cell],
                                              A.tn_p[cell], rho_p_a[n], g.td, g.rpf);
                out.phi_const[cell] = refl_project(rp, sin_cx(ez_c), sin_cx(er_c));
                out.phi_sin[cell] = refl_project(rp, sin_cx(ez_s), sin_cx(er_s));
                out.phi_cos[cell] = refl_project(rp, sin_cx(ez_o), sin_cx(er_o));
            } else {
                out.phi_const[cell] = sin_cx(g.td * ez_c + g.rpf * er_c);
                out.phi_sin[cell] = sin_cx(g.td * ez_s + g.rpf * er_s);
                out.phi_cos[cell] = sin_cx(g.td * ez_o + g.rpf * er_o);
            }
        }
    };
    sin_row_region<SinEkScratch>(A.M, watch, errors, row);
}
