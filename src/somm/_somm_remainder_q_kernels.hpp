// Fused B-spline Sommerfeld remainder block: the two parallel stages of one
// band of observer segments. Plain C++ on raw row-major arrays.
//
// Band fill: for each observer segment of the band and every source segment,
// the remainder grid at the q x q node pairs, folded with the weight tables
// into the d1 x d1 moments of the slab Jf (d1, d1, ib, nsJ). Q rows: every row
// basis with a piece in the band adds that piece's Galerkin terms to its row.
#pragma once

#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "_accel_common.hpp"
#include "_accel_somm_proj_inline.hpp"

namespace somm_remainder {

using somm_proj::cd;

struct QBlockArgs {
    const somm_proj::GridView* view;
    double ground_z, k;
    const double* obs_nodes;  // (nsI, q, 3)
    const double* obs_tang;   // (>= nsI, 3)
    const double* W_obs;      // (d1, nsI, q)
    const double* src_nodes;  // (nsJ, q, 3)
    const double* W_src;      // (d1, nsJ, q)
    const std::int64_t* loc_I;  // (nI, d1)
    const double* pI;           // (>= nI, d1, d1)
    const std::int64_t* loc_J;  // (nJ, d1), entries in [0, nsJ)
    const double* pJ;           // (>= nJ, d1, d1)
    // source decomposition, one entry per source segment
    const double *sux, *suy, *sth, *stz;
    std::size_t nsI, nsJ, q, d1, nI, nJ;
};

// Per-thread scratch of the band fill: the grid on one observer node's row of
// q source nodes, its d1 weighted sums, and the segment pair's d1 x d1 moments.
struct FillScratch {
    std::size_t q, d1;
    std::vector<cd> buf;
    FillScratch(std::size_t q_, std::size_t d1_) : q(q_), d1(d1_), buf(q_ + d1_ + d1_ * d1_) {}
    cd* f() { return buf.data(); }
    cd* inner() { return buf.data() + q; }
    cd* acc() { return buf.data() + q + d1; }
};

// Source segments per band-fill item: a band of one observer segment (the
// smallest budget) still gives every thread work.
inline constexpr std::size_t FILL_SOURCE_BLOCK = 32;

// Moments of observer segment i against source segments [j0, j1), into the
// slab rows of i. The sums run in the order of the moment formula: for each
// (p, P) the observer nodes in turn, each times its source-node sum.
inline void fill_segment(const QBlockArgs& a, std::size_t i, std::size_t i0, std::size_t ib,
                         std::size_t j0, std::size_t j1, cd* Jf, FillScratch& s) {
    const std::size_t q = a.q, d1 = a.d1, nsJ = a.nsJ;
    const double* t = a.obs_tang + 3 * i;
    const double* on = a.obs_nodes + 3 * q * i;
    cd* f = s.f();
    cd* inner = s.inner();
    cd* acc = s.acc();
    const std::size_t seg2 = ib * nsJ;
    const std::size_t row = (i - i0) * nsJ;
    for (std::size_t j = j0; j < j1; ++j) {
        for (std::size_t c = 0; c < d1 * d1; ++c) acc[c] = 0.0;
        const double* sn = a.src_nodes + 3 * q * j;
        for (std::size_t qi = 0; qi < q; ++qi) {
            const double* o = on + 3 * qi;
            for (std::size_t rj = 0; rj < q; ++rj)
                f[rj] = somm_proj::proj_one(*a.view, a.ground_z, a.k, o[0], o[1], o[2], t[0],
                                            t[1], t[2], sn[3 * rj], sn[3 * rj + 1],
                                            sn[3 * rj + 2], a.sux[j], a.suy[j], a.sth[j],
                                            a.stz[j]);
            for (std::size_t P = 0; P < d1; ++P) {
                const double* ws = a.W_src + (P * nsJ + j) * q;
                double re = 0.0, im = 0.0;
                for (std::size_t rj = 0; rj < q; ++rj) {
                    re += ws[rj] * f[rj].real();
                    im += ws[rj] * f[rj].imag();
                }
                inner[P] = cd(re, im);
            }
            for (std::size_t p = 0; p < d1; ++p) {
                const double wo = a.W_obs[(p * a.nsI + i) * q + qi];
                for (std::size_t P = 0; P < d1; ++P) {
                    cd& c = acc[p * d1 + P];
                    c = cd(c.real() + wo * inner[P].real(), c.imag() + wo * inner[P].imag());
                }
            }
        }
        for (std::size_t p = 0; p < d1; ++p)
            for (std::size_t P = 0; P < d1; ++P)
                Jf[(p * d1 + P) * seg2 + row + j] = acc[p * d1 + P];
    }
}

// Band fill: items of one observer segment and a block of source segments,
// one item per request. Scratch comes per thread from `scratch` (one entry
// per thread of the default team, made before the call).
inline void band_fill(const QBlockArgs& a, std::size_t i0, std::size_t i1, cd* Jf,
                      std::vector<FillScratch>& scratch, CancelWatch& watch) {
    const std::size_t ib = i1 - i0;
    const std::size_t n_blocks = (a.nsJ + FILL_SOURCE_BLOCK - 1) / FILL_SOURCE_BLOCK;
    const std::ptrdiff_t n_items = static_cast<std::ptrdiff_t>(ib * n_blocks);
#pragma omp parallel for schedule(dynamic, 1)
    for (std::ptrdiff_t item = 0; item < n_items; ++item) {
        if (watch.skip()) continue;
        const std::size_t i = i0 + static_cast<std::size_t>(item) / n_blocks;
        const std::size_t j0 = (static_cast<std::size_t>(item) % n_blocks) * FILL_SOURCE_BLOCK;
        const std::size_t j1 = std::min(a.nsJ, j0 + FILL_SOURCE_BLOCK);
        fill_segment(a, i, i0, ib, j0, j1, Jf,
                     scratch[static_cast<std::size_t>(omp_get_thread_num())]);
    }
}

// Row lists up to this long are added by the calling thread alone.
inline constexpr std::ptrdiff_t Q_ROWS_SERIAL = 8;

// Row bases with a piece on an observer segment of [i0, i1), in increasing order.
inline void band_rows(const QBlockArgs& a, std::size_t i0, std::size_t i1,
                      std::vector<std::size_t>& rows) {
    rows.clear();
    const auto lo = static_cast<std::int64_t>(i0), hi = static_cast<std::int64_t>(i1);
    for (std::size_t m = 0; m < a.nI; ++m)
        for (std::size_t c = 0; c < a.d1; ++c) {
            const std::int64_t si = a.loc_I[m * a.d1 + c];
            if (si >= lo && si < hi) {
                rows.push_back(m);
                break;
            }
        }
}

// Q rows of the band: each listed row basis adds the terms of its pieces that
// lie in the band, piece a then piece b in increasing order.
inline void band_q_rows(const QBlockArgs& a, std::size_t i0, std::size_t i1, const cd* Jf,
                        const std::vector<std::size_t>& rows, cd* Q, CancelWatch& watch) {
    const std::size_t d1 = a.d1, nJ = a.nJ, nsJ = a.nsJ;
    const std::size_t seg2 = (i1 - i0) * nsJ;
    const auto lo = static_cast<std::int64_t>(i0), hi = static_cast<std::int64_t>(i1);
    const std::ptrdiff_t n_rows = static_cast<std::ptrdiff_t>(rows.size());
    // a band of one or two observer segments lists a handful of rows: waking
    // the team for them costs more than the rows (and each band has one)
#pragma omp parallel for schedule(static) if (n_rows > Q_ROWS_SERIAL)
    for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
        if (watch.skip()) continue;
        const std::size_t m = rows[static_cast<std::size_t>(r)];
        const std::int64_t* lm = a.loc_I + m * d1;
        const double* pm = a.pI + m * d1 * d1;
        cd* qrow = Q + m * nJ;
        for (std::size_t n = 0; n < nJ; ++n) {
            double q_re = qrow[n].real(), q_im = qrow[n].imag();
            const std::int64_t* ln = a.loc_J + n * d1;
            const double* pn = a.pJ + n * d1 * d1;
            for (std::size_t pa = 0; pa < d1; ++pa) {
                const std::int64_t si = lm[pa];
                if (si < lo || si >= hi) continue;
                const cd* slab = Jf + static_cast<std::size_t>(si - lo) * nsJ;
                for (std::size_t pb = 0; pb < d1; ++pb) {
                    const cd* cell = slab + static_cast<std::size_t>(ln[pb]);
                    double in_re = 0.0, in_im = 0.0;
                    for (std::size_t p = 0; p < d1; ++p) {
                        double s_re = 0.0, s_im = 0.0;
                        for (std::size_t P = 0; P < d1; ++P) {
                            const double c = pn[pb * d1 + P];
                            const cd v = cell[(p * d1 + P) * seg2];
                            s_re += c * v.real();
                            s_im += c * v.imag();
                        }
                        const double c = pm[pa * d1 + p];
                        in_re += c * s_re;
                        in_im += c * s_im;
                    }
                    q_re += in_re;
                    q_im += in_im;
                }
            }
            qrow[n] = cd(q_re, q_im);
        }
    }
}

}  // namespace somm_remainder
