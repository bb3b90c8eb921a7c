// Singular-enrichment impedance blocks of the B-spline Galerkin method.
//
// Enrichment e on segment s_e is Phi(t) = t log t - sum_p c_p t^p with t the
// normalised distance from its singular end; the polynomial part makes it
// L2-orthogonal to the local polynomials. The blocks couple it with the
// polynomial bases (Z_pe, Z_ep) and with the other enrichments (Z_ee) by a
// product rule on [0, 1] on both segments:
//   Z = j omega mu td A + P/(j omega eps),
// A the double sum of (weight value)(weight value) G(R) and P the same with
// arclength derivatives. Plain C++; the binder checks and allocates.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "_accel_common.hpp"

constexpr double ENRICH_INV_4PI = 0.07957747154594767;
// Floor of the logarithm's argument at the singular end.
constexpr double ENRICH_LOG_FLOOR = 1e-300;
// Inner point loops run in chunks of this many points on the stack.
constexpr std::size_t ENRICH_CHUNK = 64;

// Value and derivative of sum_{p < n} c[p] u^p by Horner's scheme from the
// top coefficient; an empty polynomial is zero.
inline void enrich_poly(const double* c, std::size_t n, double u, double& v, double& dv) noexcept {
    if (n == 0) {
        v = dv = 0.0;
        return;
    }
    const std::size_t d = n - 1;
    v = c[d];
    dv = static_cast<double>(d) * c[d];
    for (std::size_t p = d; p-- > 1;) {
        v = v * u + c[p];
        dv = dv * u + static_cast<double>(p) * c[p];
    }
    if (d >= 1) v = v * u + c[0];
    else dv = 0.0;
}

// Geometry and rule shared by all stages.
struct EnrichGeometry {
    const double* seg_l;     // (N_seg, 3)
    const double* seg_r;     // (N_seg, 3)
    const double* h;         // (N_seg)
    const double* tangents;  // (N_seg, 3)
    const double* t01;       // (n_qp)
    const double* w01;       // (n_qp)
    std::size_t n_qp;
    double a_squared, k;
    double omega_mu, inv_omega_eps;

    double tdot(std::size_t i, std::size_t j) const noexcept {
        const double* a = tangents + 3 * i;
        const double* b = tangents + 3 * j;
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    }
    void point(std::size_t s, std::size_t q, double* x) const noexcept {
        const double t = t01[q];
        for (int c = 0; c < 3; ++c) x[c] = (1.0 - t) * seg_l[3 * s + c] + t * seg_r[3 * s + c];
    }
    // j omega mu td A + P/(j omega eps)
    std::complex<double> combine(double td, double A_re, double A_im, double P_re,
                                 double P_im) const noexcept {
        const double mt = omega_mu * td;
        return {-mt * A_im + inv_omega_eps * P_im, mt * A_re - inv_omega_eps * P_re};
    }
};

// Per-enrichment tables, indexed e*n_qp + q: rule points, weight times value
// and weight times arclength derivative (value and derivative are kept too).
struct EnrichTables {
    std::vector<double> pos, sing_val, sing_dval, w, wv, wd;
    std::vector<std::int64_t> seg;
};

// Stage 1, serial: the enrichment tables. origin 0 puts the singular end at
// seg_l, any other value at seg_r.
inline void enrich_build_tables(const EnrichGeometry& g, const std::int64_t* spec_seg,
                                const std::int32_t* origin, std::size_t n_enrich,
                                const double* proj, std::size_t n_proj, EnrichTables& T) {
    const std::size_t nq = g.n_qp, n = n_enrich * nq;
    T.pos.assign(3 * n, 0.0);
    T.sing_val.assign(n, 0.0);
    T.sing_dval.assign(n, 0.0);
    T.w.assign(n, 0.0);
    T.wv.assign(n, 0.0);
    T.wd.assign(n, 0.0);
    T.seg.assign(n_enrich, 0);
    for (std::size_t e = 0; e < n_enrich; ++e) {
        const std::size_t s = static_cast<std::size_t>(spec_seg[e]);
        T.seg[e] = spec_seg[e];
        const double h = g.h[s];
        const bool left = origin[e] == 0;
        const double sign = left ? 1.0 : -1.0;
        for (std::size_t q = 0; q < nq; ++q) {
            const std::size_t i = e * nq + q;
            const double t = g.t01[q];
            const double tn = left ? t : 1.0 - t;
            // a NaN tn fails the comparison and takes the floor too
            const double L = std::log(tn > ENRICH_LOG_FLOOR ? tn : ENRICH_LOG_FLOOR);
            double P, dP;
            enrich_poly(proj, n_proj, tn, P, dP);
            T.sing_val[i] = tn * L - P;
            T.sing_dval[i] = sign * (L + 1.0 - dP) / h;
            T.w[i] = h * g.w01[q];
            T.wv[i] = T.w[i] * T.sing_val[i];
            T.wd[i] = T.w[i] * T.sing_dval[i];
            g.point(s, q, &T.pos[3 * i]);
        }
    }
}

// One function's rule data: points (n_qp, 3), weight*value, weight*derivative.
struct EnrichFunction {
    const double* pos;
    const double* wv;
    const double* wd;
};

// G(R) between the point x and mm points y (rows of three): 4-lane vector
// cos/sin, scalar on the last mm mod 4.
inline void enrich_green_chunk(const double* x, const double* y, std::size_t mm, double k,
                               double a2, double* G_re, double* G_im) noexcept {
#pragma omp simd
    for (std::size_t r = 0; r < mm; ++r) {
        const double dx = x[0] - y[3 * r], dy = x[1] - y[3 * r + 1], dz = x[2] - y[3 * r + 2];
        const double Rr = std::sqrt(((dx * dx + dy * dy) + dz * dz) + a2);
        const double kr = k * Rr;
        const double inv = ENRICH_INV_4PI / Rr;
        G_re[r] = cos(kr) * inv;
        G_im[r] = -(sin(kr) * inv);
    }
}

// s += (av bv[r]) G[r] (s[0], s[1]) and (ad bd[r]) G[r] (s[2], s[3]), in r order.
inline void enrich_accumulate(double av, double ad, const double* bv, const double* bd,
                              const double* G_re, const double* G_im, std::size_t mm,
                              double s[4]) noexcept {
    double A_re = s[0], A_im = s[1], P_re = s[2], P_im = s[3];
    for (std::size_t r = 0; r < mm; ++r) {
        const double fv = av * bv[r], fd = ad * bd[r];
        A_re += fv * G_re[r];
        A_im += fv * G_im[r];
        P_re += fd * G_re[r];
        P_im += fd * G_im[r];
    }
    s[0] = A_re, s[1] = A_im, s[2] = P_re, s[3] = P_im;
}

// Sums of the function pair (a, b), a's points outer and b's inner:
// s = (A_re, A_im, P_re, P_im) with A = sum_q sum_r (wv_a[q] wv_b[r]) G(R_qr)
// and P likewise with wd.
inline void enrich_pair_sums(const EnrichGeometry& g, const EnrichFunction& a,
                             const EnrichFunction& b, double s[4]) noexcept {
    alignas(32) double G_re[ENRICH_CHUNK], G_im[ENRICH_CHUNK];
    s[0] = s[1] = s[2] = s[3] = 0.0;
    const std::size_t nq = g.n_qp;
    for (std::size_t q = 0; q < nq; ++q) {
        for (std::size_t r0 = 0; r0 < nq; r0 += ENRICH_CHUNK) {
            const std::size_t mm = nq - r0 < ENRICH_CHUNK ? nq - r0 : ENRICH_CHUNK;
            enrich_green_chunk(a.pos + 3 * q, b.pos + 3 * r0, mm, g.k, g.a_squared, G_re, G_im);
            enrich_accumulate(a.wv[q], a.wd[q], b.wv + r0, b.wd + r0, G_re, G_im, mm, s);
        }
    }
}

// Both mixed sums of a polynomial piece p and an enrichment e in one pass:
// (pe) p's points outer, e's inner and (ep) e's points outer, p's inner, each
// in its own order, so Z_ep is not the transpose of Z_pe's sums.
inline void enrich_mixed_sums(const EnrichGeometry& g, const EnrichFunction& p,
                              const EnrichFunction& e, double pe[4], double ep[4]) noexcept {
    alignas(32) double Gp_re[ENRICH_CHUNK], Gp_im[ENRICH_CHUNK];
    alignas(32) double Ge_re[ENRICH_CHUNK], Ge_im[ENRICH_CHUNK];
    pe[0] = pe[1] = pe[2] = pe[3] = 0.0;
    ep[0] = ep[1] = ep[2] = ep[3] = 0.0;
    const std::size_t nq = g.n_qp;
    for (std::size_t q = 0; q < nq; ++q) {
        for (std::size_t r0 = 0; r0 < nq; r0 += ENRICH_CHUNK) {
            const std::size_t mm = nq - r0 < ENRICH_CHUNK ? nq - r0 : ENRICH_CHUNK;
            enrich_green_chunk(p.pos + 3 * q, e.pos + 3 * r0, mm, g.k, g.a_squared, Gp_re, Gp_im);
            enrich_green_chunk(e.pos + 3 * q, p.pos + 3 * r0, mm, g.k, g.a_squared, Ge_re, Ge_im);
            enrich_accumulate(p.wv[q], p.wd[q], e.wv + r0, e.wd + r0, Gp_re, Gp_im, mm, pe);
            enrich_accumulate(e.wv[q], e.wd[q], p.wv + r0, p.wd + r0, Ge_re, Ge_im, mm, ep);
        }
    }
}

// Stage 2, serial: the upper triangle of Z_ee, mirrored so it is exactly
// symmetric.
inline void enrich_zee(const EnrichGeometry& g, const EnrichTables& T, std::size_t n_enrich,
                       std::complex<double>* Zee) {
    const std::size_t nq = g.n_qp;
    for (std::size_t e = 0; e < n_enrich; ++e) {
        const EnrichFunction fe{&T.pos[3 * e * nq], &T.wv[e * nq], &T.wd[e * nq]};
        for (std::size_t f = e; f < n_enrich; ++f) {
            const EnrichFunction ff{&T.pos[3 * f * nq], &T.wv[f * nq], &T.wd[f * nq]};
            double sums[4];
            enrich_pair_sums(g, fe, ff, sums);
            const double td = g.tdot(static_cast<std::size_t>(T.seg[e]),
                                     static_cast<std::size_t>(T.seg[f]));
            const std::complex<double> z = g.combine(td, sums[0], sums[1], sums[2], sums[3]);
            Zee[e * n_enrich + f] = z;
            Zee[f * n_enrich + e] = z;
        }
    }
}

// Polynomial bases of the mixed blocks.
struct EnrichPolyBasis {
    const std::int64_t* supp;  // (n_poly, n_wings)
    const double* polys;       // (n_poly, n_wings, d_plus_1)
    std::size_t n_poly, n_wings, d_plus_1;
};

// A piece whose coefficients all compare equal to 0 contributes nothing and
// its segment index is never read (a NaN counts as nonzero).
inline bool enrich_piece_is_zero(const double* c, std::size_t n) noexcept {
    for (std::size_t p = 0; p < n; ++p)
        if (!(c[p] == 0.0)) return false;
    return true;
}

// Stage 3, one parallel region: basis m writes row m of Z_pe and column m of
// Z_ep. Z_ep is summed on its own (enrichment points outer), not transposed.
// Per-thread scratch is allocated in the region; a failure there is captured
// and rethrown by the caller after the region.
inline void enrich_mixed_region(const EnrichGeometry& g, const EnrichTables& T,
                                std::size_t n_enrich, const EnrichPolyBasis& B,
                                std::complex<double>* Zpe, std::complex<double>* Zep,
                                RegionErrors& errors) {
    const std::size_t nq = g.n_qp;
    const std::size_t n_poly = B.n_poly;
#pragma omp parallel
    {
        std::vector<double> scratch;
        bool ready = nq == 0;
        if (!ready) errors.capture([&] {
            scratch.assign(8 * nq, 0.0);
            ready = true;
        });
        double* pos_m = scratch.data();
        double* poly_val = pos_m + 3 * nq;
        double* poly_dval = poly_val + nq;
        double* w_m = poly_dval + nq;
        double* mv = w_m + nq;
        double* md = mv + nq;

#pragma omp for schedule(static)
        for (std::size_t m = 0; m < n_poly; ++m) {
            if (!ready) continue;  // the region's error is already recorded
            for (std::size_t e = 0; e < n_enrich; ++e) {
                Zpe[m * n_enrich + e] = 0.0;
                Zep[e * n_poly + m] = 0.0;
            }
            for (std::size_t wing = 0; wing < B.n_wings; ++wing) {
                const double* c = B.polys + (m * B.n_wings + wing) * B.d_plus_1;
                if (enrich_piece_is_zero(c, B.d_plus_1)) continue;
                const std::size_t s = static_cast<std::size_t>(B.supp[m * B.n_wings + wing]);
                const double h = g.h[s];
                for (std::size_t q = 0; q < nq; ++q) {
                    enrich_poly(c, B.d_plus_1, h * g.t01[q], poly_val[q], poly_dval[q]);
                    w_m[q] = h * g.w01[q];
                    mv[q] = w_m[q] * poly_val[q];
                    md[q] = w_m[q] * poly_dval[q];
                    g.point(s, q, pos_m + 3 * q);
                }
                const EnrichFunction piece{pos_m, mv, md};
                for (std::size_t e = 0; e < n_enrich; ++e) {
                    const EnrichFunction fe{&T.pos[3 * e * nq], &T.wv[e * nq], &T.wd[e * nq]};
                    const double td = g.tdot(s, static_cast<std::size_t>(T.seg[e]));
                    double pe[4], ep[4];
                    enrich_mixed_sums(g, piece, fe, pe, ep);
                    Zpe[m * n_enrich + e] += g.combine(td, pe[0], pe[1], pe[2], pe[3]);
                    Zep[e * n_poly + m] += g.combine(td, ep[0], ep[1], ep[2], ep[3]);
                }
            }
        }
    }
}
