// Fused off-edge impedance blocks of the B-spline Galerkin method.
//
// For every (row basis, column basis) pair the moments of each piece pair's
// segment pair are integrated by the off-edge tile core (the same tiles and
// roundings as the moment tensors) and contracted with the two coefficient
// tables at once; no moment tensor is stored. Variants: the Fresnel image
// weights on the contracted terms (WEIGHTED) and the extended-kernel factor on
// the kernel values of eligible segment pairs (EK). Plain C++, no Python objects: the
// binder checks the arguments and builds the point tables.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "_accel_common.hpp"
#include "_bspline_offedge_tile.hpp"
#include "_ek_factor_inline.hpp"
#include "_fresnel_inline.hpp"

// One side (rows I or columns J) of a block: basis tables and the per-call
// point tables of its segment union.
struct OffedgeSide {
    const std::int64_t* supp = nullptr;   // (n, D+1) segment of each piece
    const double* polys = nullptr;        // (n, D+1, D+1) coefficient of u^p
    const double* tan = nullptr;          // (nSeg, 3) unit tangents as passed
    const double* pos = nullptr;          // rule points, offedge_rule_points layout
    const double* len = nullptr;          // (nSeg) segment lengths
    const double* mid = nullptr;          // (nSeg, 3) midpoints, image form only
    const std::int64_t* group = nullptr;  // (nSeg) EK group labels, EK only
    std::size_t n = 0;                    // number of bases
};

struct OffedgeBlockArgs {
    OffedgeSide I, J;
    OffedgeRule rule{nullptr, nullptr, 0};
    double a_squared = 0.0, k = 0.0;
    double omega_mu = 0.0, inv_omega_eps = 0.0;
    EkNumerators ek{0.0};
    std::complex<double> eps_t, phi_c0, phi_c1;
};

// Galerkin contraction of one piece pair's moments with the two pieces'
// coefficients: iA = sum_pq cI_p cJ_q Jc[p][q] and
// iPhi = sum_{p,q>=1} p q cI_p cJ_q Jc[p-1][q-1], p outer, q inner.
template <int NM>
inline void offedge_contract(const double* cI, const double* cJ, const OffedgeAcc<NM>& Jc,
                             double& iA_re, double& iA_im, double& iP_re, double& iP_im) noexcept {
    iA_re = iA_im = iP_re = iP_im = 0.0;
    for (int p = 0; p < NM; ++p) {
        for (int q = 0; q < NM; ++q) {
            const double prod = cI[p] * cJ[q];
            iA_re += prod * Jc.real(p, q);
            iA_im += prod * Jc.imag(p, q);
            if (p >= 1 && q >= 1) {
                const double f = static_cast<double>(p * q) * prod;
                iP_re += f * Jc.real(p - 1, q - 1);
                iP_im += f * Jc.imag(p - 1, q - 1);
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
    const std::size_t n_qp = A.rule.n;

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
                const EkNumerators* ek = nullptr;
                if constexpr (EK) {
                    if (ek_eligible(A.I.group[smi], A.J.group[snj])) ek = &A.ek;
                }
                OffedgeAcc<NM> Jc;
                offedge_pair_moments<NM, false, EK>(OffedgeSeg{pos_i, Li},
                                                    OffedgeSeg{A.J.pos + 3 * n_qp * snj, Lj},
                                                    A.rule, A.a_squared, A.k, 0.0, ek, Jc);
                double iA_re, iA_im, iP_re, iP_im;
                offedge_contract<NM>(cI, cJ, Jc, iA_re, iA_im, iP_re, iP_im);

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
