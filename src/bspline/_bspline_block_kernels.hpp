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
#include "_bspline_combine_inline.hpp"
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

// One parallel region over the nI*nJ basis pairs (row-major, static split);
// each item polls the cancel word and writes its own cell of Z once.
template <int D, bool WEIGHTED, bool EK>
void offedge_block_region(const OffedgeBlockArgs& A, std::complex<double>* Z,
                          CancelWatch& watch) {
    constexpr int NM = D + 1;
    const std::size_t nI = A.I.n, nJ = A.J.n;
    const std::size_t total = nI * nJ;
    const std::size_t n_qp = A.rule.n;

    BsplineCharge charge;
    charge.inv_omega_eps = A.inv_omega_eps;

#pragma omp parallel
    {
        // one tile of quadrature scratch per thread, reused for every pair
        OffedgeTile<NM> tile;
#pragma omp for schedule(static)
        for (std::size_t x = 0; x < total; ++x) {
            if (watch.skip()) continue;
            const std::size_t m = x / nJ, n = x % nJ;
            // moments of the current segment pair, consumed at once by the combine
            std::complex<double> jc[NM * NM];
            auto moments_at = [&](std::int64_t smi, std::int64_t snj) {
                const EkNumerators* ek = nullptr;
                if constexpr (EK) {
                    if (ek_eligible(A.I.group[smi], A.J.group[snj])) ek = &A.ek;
                }
                OffedgeAcc<NM> acc;
                offedge_pair_moments<NM, false, EK>(
                    tile,
                    OffedgeSeg{A.I.pos + 3 * n_qp * static_cast<std::size_t>(smi), A.I.len[smi]},
                    OffedgeSeg{A.J.pos + 3 * n_qp * static_cast<std::size_t>(snj), A.J.len[snj]},
                    A.rule, A.a_squared, A.k, 0.0, ek, acc);
                for (int p = 0; p < NM; ++p)
                    for (int q = 0; q < NM; ++q)
                        jc[p * NM + q] = {acc.real(p, q), acc.imag(p, q)};
                return BsplineMoments{jc, NM, 1};
            };
            auto accumulate = [&](BsplineZSums& z, std::int64_t smi, std::int64_t snj,
                                  const BsplinePieceSums& sums) {
                const double* ti = A.I.tan + 3 * smi;
                const double* tj = A.J.tan + 3 * snj;
                const double td = ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2];
                if constexpr (WEIGHTED) {
                    std::complex<double> wA, wP;
                    fresnel_image_weight(A.I.mid + 3 * smi, A.J.mid + 3 * snj, ti, tj, td, A.eps_t,
                                         A.phi_c0, A.phi_c1, wA, wP);
                    bspline_add_weights(z, wA, wP, sums);
                } else {
                    bspline_add_tangent(z, td, sums);
                }
            };
            const BsplineZSums z = bspline_basis_pair<D>(
                A.I.supp + m * NM, A.I.polys + m * NM * NM, A.J.supp + n * NM,
                A.J.polys + n * NM * NM, moments_at, accumulate);
            Z[x] = bspline_z_value<false>(z, A.omega_mu, charge);
        }
    }
}
