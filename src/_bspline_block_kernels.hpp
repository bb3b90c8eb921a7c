// Fused off-edge impedance blocks of the B-spline Galerkin method.
//
// For every (row basis, column basis) pair the moments of each piece pair's
// segment pair are integrated by the tensor Gauss rule in tiles of
// BSPLINE_QR_TILE point pairs and contracted with the two coefficient tables
// at once; no moment tensor is stored. Variants: the Fresnel image weights on
// the contracted terms (WEIGHTED) and the extended-kernel factor on the kernel
// values of eligible segment pairs (EK). Plain C++, no Python objects: the
// binder checks the arguments and builds the point tables.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "_accel_common.hpp"
#include "_ek_factor_inline.hpp"
#include "_fresnel_inline.hpp"

// 1/(4 pi) rounded once to double.
constexpr double BLOCK_INV_4PI = 0.07957747154594767;

// One side (rows I or columns J) of a block: basis tables and the per-call
// point tables of its segment union.
struct OffedgeSide {
    const std::int64_t* supp = nullptr;   // (n, D+1) segment of each piece
    const double* polys = nullptr;        // (n, D+1, D+1) coefficient of u^p
    const double* tan = nullptr;          // (nSeg, 3) unit tangents as passed
    const double* pos = nullptr;          // (nSeg, n_qp, 3) rule points
    const double* len = nullptr;          // (nSeg) segment lengths
    const double* mid = nullptr;          // (nSeg, 3) midpoints, image form only
    const std::int64_t* group = nullptr;  // (nSeg) EK group labels, EK only
    std::size_t n = 0;                    // number of bases
};

struct OffedgeBlockArgs {
    OffedgeSide I, J;
    const double* gl_t = nullptr;
    const double* gl_w = nullptr;
    std::size_t n_qp = 0;
    double a_squared = 0.0, k = 0.0;
    double omega_mu = 0.0, inv_omega_eps = 0.0;
    double ek_t1 = 0.0, ek_t2 = 0.0;  // 0.25 a_ek^4 and 0.5 a_ek^2
    std::complex<double> eps_t, phi_c0, phi_c1;
};

// Weight rows of a tile are stored point-major and padded to a multiple of
// four so the accumulation runs as whole vectors across the (p, q) rows.
template <int NM>
constexpr int offedge_rows_padded() {
    return (NM * NM + 3) / 4 * 4;
}

// Moments Jc[p][q] (p the power on segment i, q on segment j) of one segment
// pair: acc[p*NM + q] = sum over node pairs (a, b), b fastest, of
// (Li w_a)(Lj w_b) u_a^p u_b^q G(R_ab), with the coaxial factor on G when
// `eligible`. Each moment is one running sum in node-pair order across tiles.
template <int NM, bool EK>
inline void offedge_pair_moments(const double* pos_i, const double* pos_j, double Li, double Lj,
                                 const double* gl_t, const double* gl_w, std::size_t n_qp,
                                 double a_squared, double k, bool eligible, double ek_t1,
                                 double ek_t2, double acc_re[NM * NM],
                                 double acc_im[NM * NM]) noexcept {
    constexpr int NR = NM * NM;
    constexpr int NRP = offedge_rows_padded<NM>();
    constexpr std::size_t TILE = BSPLINE_QR_TILE;
    alignas(32) double R[TILE];
    alignas(32) double G_re[TILE];
    alignas(32) double G_im[TILE];
    alignas(32) double wuwu[TILE][NRP];
    alignas(32) double sr[NRP];
    alignas(32) double si[NRP];
    for (int r = 0; r < NRP; ++r) {
        sr[r] = 0.0;
        si[r] = 0.0;
    }
    for (std::size_t t = 0; t < TILE; ++t)
        for (int r = NR; r < NRP; ++r) wuwu[t][r] = 0.0;

    const std::size_t n_pairs = n_qp * n_qp;
    for (std::size_t base = 0; base < n_pairs; base += TILE) {
        const std::size_t mm = n_pairs - base < TILE ? n_pairs - base : TILE;
        // geometry pass: squared distances and weight rows, in runs of
        // consecutive column nodes b for one row node a
        std::size_t a = base / n_qp, b = base % n_qp, tt = 0;
        while (tt < mm) {
            const std::size_t run = (n_qp - b < mm - tt) ? n_qp - b : mm - tt;
            const double* xa = pos_i + 3 * a;
            const double ui = Li * gl_t[a];
            const double wi = Li * gl_w[a];
            for (std::size_t s = 0; s < run; ++s) {
                const double* xb = pos_j + 3 * (b + s);
                const double dx = xa[0] - xb[0], dy = xa[1] - xb[1], dz = xa[2] - xb[2];
                R[tt + s] = ((dx * dx + dy * dy) + dz * dz) + a_squared;
                const double uj = Lj * gl_t[b + s];
                const double wij = wi * (Lj * gl_w[b + s]);
                double wp[NM], uq[NM];
                wp[0] = wij;
                uq[0] = 1.0;
                if constexpr (NM > 1) {
                    wp[1] = wij * ui;
                    uq[1] = uj;
                }
                if constexpr (NM > 2) {
                    wp[2] = wij * (ui * ui);
                    uq[2] = uj * uj;
                }
                for (int p = 0; p < NM; ++p)
                    for (int q = 0; q < NM; ++q) wuwu[tt + s][p * NM + q] = wp[p] * uq[q];
            }
            tt += run;
            b += run;
            if (b == n_qp) {
                b = 0;
                ++a;
            }
        }
        // kernel pass: 4-lane vector cos/sin, scalar on the tile's remainder
#pragma omp simd aligned(R, G_re, G_im : 32)
        for (std::size_t t = 0; t < mm; ++t) {
            const double Rt = std::sqrt(R[t]);
            R[t] = Rt;
            const double inv = BLOCK_INV_4PI / Rt;
            const double ph = -k * Rt;
            G_re[t] = inv * cos(ph);
            G_im[t] = inv * sin(ph);
        }
        if constexpr (EK) {
            if (eligible) {
#pragma omp simd aligned(R, G_re, G_im : 32)
                for (std::size_t t = 0; t < mm; ++t) {
                    double facr, faci;
                    ek_factor(R[t], k, ek_t1, ek_t2, facr, faci);
                    const double gre = G_re[t], gim = G_im[t];
                    G_re[t] = gre * facr - gim * faci;
                    G_im[t] = gre * faci + gim * facr;
                }
            }
        }
        // accumulation pass: every row's sum runs in point order; the rows
        // themselves are independent and fill the vector lanes
        for (std::size_t t = 0; t < mm; ++t) {
            const double gr = G_re[t], gi = G_im[t];
#pragma omp simd aligned(sr, si : 32)
            for (int r = 0; r < NRP; ++r) {
                sr[r] = std::fma(wuwu[t][r], gr, sr[r]);
                si[r] = std::fma(wuwu[t][r], gi, si[r]);
            }
        }
    }
    for (int r = 0; r < NR; ++r) {
        acc_re[r] = sr[r];
        acc_im[r] = si[r];
    }
}

// Galerkin contraction of one piece pair's moments with the two pieces'
// coefficients: iA = sum_pq cI_p cJ_q Jc[p][q] and
// iPhi = sum_{p,q>=1} p q cI_p cJ_q Jc[p-1][q-1], p outer, q inner.
template <int NM>
inline void offedge_contract(const double* cI, const double* cJ, const double* jre,
                             const double* jim, double& iA_re, double& iA_im, double& iP_re,
                             double& iP_im) noexcept {
    iA_re = iA_im = iP_re = iP_im = 0.0;
    for (int p = 0; p < NM; ++p) {
        for (int q = 0; q < NM; ++q) {
            const double prod = cI[p] * cJ[q];
            iA_re += prod * jre[p * NM + q];
            iA_im += prod * jim[p * NM + q];
            if (p >= 1 && q >= 1) {
                const double f = static_cast<double>(p * q) * prod;
                iP_re += f * jre[(p - 1) * NM + (q - 1)];
                iP_im += f * jim[(p - 1) * NM + (q - 1)];
            }
        }
    }
}

// One parallel region over the nI*nJ basis pairs (row-major, static split);
// each item polls the cancel word and writes its own cell of Z once.
template <int D, bool WEIGHTED, bool EK>
void offedge_block_region(const OffedgeBlockArgs& A, std::complex<double>* Z,
                          CancelWatch& watch) {
    constexpr int NM = D + 1;
    const std::size_t nI = A.I.n, nJ = A.J.n;
    const std::size_t total = nI * nJ;
    const std::size_t n_qp = A.n_qp;

#pragma omp parallel for schedule(static)
    for (std::size_t x = 0; x < total; ++x) {
        if (watch.skip()) continue;
        const std::size_t m = x / nJ, n = x % nJ;
        double zA_re = 0.0, zA_im = 0.0, zP_re = 0.0, zP_im = 0.0;
        for (int a = 0; a < NM; ++a) {
            const std::size_t smi = static_cast<std::size_t>(A.I.supp[m * NM + a]);
            const double* ti = A.I.tan + 3 * smi;
            const double* cI = A.I.polys + (m * NM + a) * NM;
            const double Li = A.I.len[smi];
            const double* pos_i = A.I.pos + 3 * n_qp * smi;
            for (int b = 0; b < NM; ++b) {
                const std::size_t snj = static_cast<std::size_t>(A.J.supp[n * NM + b]);
                const double* tj = A.J.tan + 3 * snj;
                const double* cJ = A.J.polys + (n * NM + b) * NM;
                const double Lj = A.J.len[snj];
                const double td = ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2];
                bool eligible = false;
                if constexpr (EK) eligible = ek_eligible(A.I.group[smi], A.J.group[snj]);

                double jre[NM * NM], jim[NM * NM];
                offedge_pair_moments<NM, EK>(pos_i, A.J.pos + 3 * n_qp * snj, Li, Lj, A.gl_t,
                                             A.gl_w, n_qp, A.a_squared, A.k, eligible, A.ek_t1,
                                             A.ek_t2, jre, jim);
                double iA_re, iA_im, iP_re, iP_im;
                offedge_contract<NM>(cI, cJ, jre, jim, iA_re, iA_im, iP_re, iP_im);

                if constexpr (WEIGHTED) {
                    std::complex<double> wA, wP;
                    fresnel_image_weight(A.I.mid + 3 * smi, A.J.mid + 3 * snj, ti, tj, td,
                                         A.eps_t, A.phi_c0, A.phi_c1, wA, wP);
                    zA_re += wA.real() * iA_re - wA.imag() * iA_im;
                    zA_im += wA.real() * iA_im + wA.imag() * iA_re;
                    zP_re += wP.real() * iP_re - wP.imag() * iP_im;
                    zP_im += wP.real() * iP_im + wP.imag() * iP_re;
                } else {
                    zA_re += td * iA_re;
                    zA_im += td * iA_im;
                    zP_re += iP_re;
                    zP_im += iP_im;
                }
            }
        }
        // j omega mu zA + zPhi/(j omega eps)
        Z[x] = std::complex<double>(A.inv_omega_eps * zP_im - A.omega_mu * zA_im,
                                    A.omega_mu * zA_re - A.inv_omega_eps * zP_re);
    }
}
