// Column evaluation: the six integrand factors once per node of a column's
// rule, then per member the sum of factor times the member's exponential
// exp(zp g_m - z g_p), in 64-node blocks with the 4-lane AVX2 exp/cos/sin.
// Work partition: whole columns over threads, and the members of any column
// larger than a fair share over threads, so the result is the same whichever
// thread or stage takes a member.
#pragma once

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "_accel_common.hpp"
#include "_branch_cut_inline.hpp"
#include "_column_rule_inline.hpp"

// 4-lane AVX2 variants from libmvec.
extern "C" {
__m256d _ZGVdN4v_exp(__m256d) noexcept;
__m256d _ZGVdN4v_cos(__m256d) noexcept;
__m256d _ZGVdN4v_sin(__m256d) noexcept;
}

namespace bv899 {

inline constexpr int BV_BLOCK = 64;
// Below this real exponent every exp underflows to zero.
inline constexpr double BV_EXP_ZERO = -746.0;

inline double s_min_of(const double* zb, const double* pb, std::int64_t lo, std::int64_t hi) noexcept {
    double m = zb[lo] - pb[lo];
    for (std::int64_t i = lo + 1; i < hi; ++i) {
        const double v = zb[i] - pb[i];
        m = v < m ? v : m;
    }
    return m;
}

// Everything but the members' exponential, once per node: g_p, g_m and the
// six rows times the node weight, real and imaginary parts in separate lists.
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    const std::size_t K = s.lam.size();
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(6 * K);
    s.fi.resize(6 * K);
    for (std::size_t k = 0; k < K; ++k) {
        const cd lam = s.lam[k], wk = s.w[k];
        const cd g_p = bv_branch::gamma_cut(lam, k_p), g_m = bv_branch::gamma_cut(lam, k_m);
        const cd te = 2.0 * lam / (g_p + g_m);
        const cd tm = 2.0 * lam / (km2 * g_p + kp2 * g_m);
        const cd d = (g_p - g_m) * tm;
        const cd rows[6] = {te, tm, d, (-d) * g_p, -(g_m * g_p) * tm, d * g_m};
        for (int c = 0; c < 6; ++c) {
            const cd f = rows[c] * wk;
            s.fr[c * K + k] = f.real();
            s.fi[c * K + k] = f.imag();
        }
        s.gpr[k] = g_p.real();
        s.gpi[k] = g_p.imag();
        s.gmr[k] = g_m.real();
        s.gmi[k] = g_m.imag();
    }
}

// Members evaluated together: each block's factors are read from memory once
// for the tile and from L1 for the others. Every member's own arithmetic is
// the same as alone, so tiling never changes a bit.
inline constexpr int BV_TILE = 4;

// Six integrals of count <= BV_TILE members (heights z[m], zp[m]) from their
// column's factors, into out[6 m .. 6 m + 5].
inline void column_members(const Scratch& s, std::size_t K, const double* z, const double* zp,
                           int count, cd* out) noexcept {
    alignas(32) double ar[BV_BLOCK], er[BV_TILE][BV_BLOCK], ei[BV_TILE][BV_BLOCK];
    double acc_r[BV_TILE][6] = {}, acc_i[BV_TILE][6] = {};
    const double *gpr = s.gpr.data(), *gpi = s.gpi.data(), *gmr = s.gmr.data(), *gmi = s.gmi.data();
    for (std::size_t b = 0; b < K; b += BV_BLOCK) {
        const int nb = static_cast<int>(std::min<std::size_t>(BV_BLOCK, K - b));
        const int n4 = nb & ~3;
        bool live[BV_TILE];
        for (int m = 0; m < count; ++m) {
            const __m256d vz = _mm256_set1_pd(z[m]), vzp = _mm256_set1_pd(zp[m]);
            // largest real exponent of the block; max_pd(x, acc) keeps acc when x is NaN
            __m256d vmax = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
            for (int k = 0; k < n4; k += 4) {
                const __m256d a = _mm256_fmsub_pd(vzp, _mm256_loadu_pd(gmr + b + k),
                                                  _mm256_mul_pd(vz, _mm256_loadu_pd(gpr + b + k)));
                _mm256_store_pd(ar + k, a);
                vmax = _mm256_max_pd(a, vmax);
            }
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, vmax);
            double amax = lanes[0];
            for (int l = 1; l < 4; ++l) amax = lanes[l] > amax ? lanes[l] : amax;
            for (int k = n4; k < nb; ++k) {
                ar[k] = std::fma(zp[m], gmr[b + k], -(z[m] * gpr[b + k]));
                if (ar[k] > amax) amax = ar[k];
            }
            live[m] = !(amax < BV_EXP_ZERO);  // below it every exponential underflows
            if (!live[m]) continue;
            for (int k = 0; k < n4; k += 4) {
                const __m256d ai = _mm256_sub_pd(_mm256_mul_pd(vzp, _mm256_loadu_pd(gmi + b + k)),
                                                 _mm256_mul_pd(vz, _mm256_loadu_pd(gpi + b + k)));
                const __m256d e = _ZGVdN4v_exp(_mm256_load_pd(ar + k));
                _mm256_store_pd(er[m] + k, _mm256_mul_pd(e, _ZGVdN4v_cos(ai)));
                _mm256_store_pd(ei[m] + k, _mm256_mul_pd(e, _ZGVdN4v_sin(ai)));
            }
            for (int k = n4; k < nb; ++k) {
                const double ai = zp[m] * gmi[b + k] - z[m] * gpi[b + k];
                const double e = std::exp(ar[k]);
                double sn, cs;
                ::sincos(ai, &sn, &cs);
                er[m][k] = e * cs;
                ei[m][k] = e * sn;
            }
        }
        for (int c = 0; c < 6; ++c) {
            const double* fr = s.fr.data() + c * K + b;
            const double* fi = s.fi.data() + c * K + b;
            for (int m = 0; m < count; ++m) {
                if (!live[m]) continue;
                // four interleaved partial sums, leftovers joining the first
                __m256d sr = _mm256_setzero_pd(), si = _mm256_setzero_pd();
                for (int k = 0; k < n4; k += 4) {
                    const __m256d vfr = _mm256_loadu_pd(fr + k), vfi = _mm256_loadu_pd(fi + k);
                    const __m256d ver = _mm256_load_pd(er[m] + k), vei = _mm256_load_pd(ei[m] + k);
                    sr = _mm256_fnmadd_pd(vfi, vei, _mm256_fmadd_pd(vfr, ver, sr));
                    si = _mm256_fmadd_pd(vfi, ver, _mm256_fmadd_pd(vfr, vei, si));
                }
                alignas(32) double lr[4], li[4];
                _mm256_store_pd(lr, sr);
                _mm256_store_pd(li, si);
                for (int k = n4; k < nb; ++k) {
                    lr[0] += fr[k] * er[m][k] - fi[k] * ei[m][k];
                    li[0] += fr[k] * ei[m][k] + fi[k] * er[m][k];
                }
                acc_r[m][c] += ((lr[0] + lr[1]) + lr[2]) + lr[3];
                acc_i[m][c] += ((li[0] + li[1]) + li[2]) + li[3];
            }
        }
    }
    for (int m = 0; m < count; ++m)
        for (int c = 0; c < 6; ++c) out[6 * m + c] = cd(acc_r[m][c], acc_i[m][c]);
}

// Six integrals of one member from its column's factors.
inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out) noexcept {
    column_members(s, K, &z, &zp, 1, out);
}

// Members lo .. hi-1 of a column, BV_TILE at a time, straight into their rows.
inline void column_member_range(const Scratch& s, std::size_t K, const double* z, const double* zp,
                                std::int64_t lo, std::int64_t hi, cd* result) noexcept {
    for (std::int64_t i = lo; i < hi; i += BV_TILE) {
        const int count = static_cast<int>(std::min<std::int64_t>(BV_TILE, hi - i));
        column_members(s, K, z + i, zp + i, count, result + 6 * i);
    }
}

// Everything a column evaluation reads, validated by the caller.
struct ColumnProblem {
    double k_p;
    cd k_m;
    const double* rho;
    const std::int64_t* offsets;
    std::int64_t n_col;
    const double* z;
    const double* zp;
    double lam_mult;
    int p;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

// Team size: n_threads <= 0 takes OpenMP's maximum, and no request exceeds it.
inline int column_team_size(int n_threads) noexcept {
    const int m = omp_get_max_threads();
    int nt = n_threads > 0 ? std::min(n_threads, m) : m;
    return std::max(nt, 1);
}

// Columns handed whole to threads and oversized columns split over members.
struct ColumnPartition {
    std::vector<std::int64_t> by_column, by_member;
};

inline ColumnPartition partition_columns(const ColumnProblem& P, std::int64_t n, int nt) {
    const std::int64_t share = (n + nt - 1) / nt;
    ColumnPartition part;
    for (std::int64_t c = 0; c < P.n_col; ++c) {
        const std::int64_t m = P.offsets[c + 1] - P.offsets[c];
        if (m == 0) continue;
        (m > share ? part.by_member : part.by_column).push_back(c);
    }
    return part;
}

inline void build_column(const ColumnProblem& P, std::int64_t c, Scratch& s) {
    const std::int64_t lo = P.offsets[c], hi = P.offsets[c + 1];
    const double s_min = s_min_of(P.z, P.zp, lo, hi);
    column_rule(P.rho[c], P.k_p, P.k_m, s_min, P.lam_mult, P.p, P.detour, P.gx, P.gw, P.ng, s);
    column_factors(cd(P.k_p, 0.0), P.k_m, s);
}

// Largest memory the rules of the partition hold at once: the nt largest
// whole columns side by side, or one split column at a time.
inline double column_peak_bytes(const ColumnProblem& P, const ColumnPartition& part, int nt) {
    // lam, w (complex), g_p, g_m (two parts each), six factors (two parts),
    // and the section's real nodes and weights while the rule is built
    constexpr double bytes_per_node = 2 * 16 + 4 * 8 + 12 * 8 + 2 * 8;
    auto nodes = [&](std::int64_t c) {
        const double s_min = s_min_of(P.z, P.zp, P.offsets[c], P.offsets[c + 1]);
        return column_rule_nodes(P.rho[c], P.k_p, P.k_m, s_min, P.lam_mult, P.p, P.ng);
    };
    std::vector<double> whole;
    whole.reserve(part.by_column.size());
    for (std::int64_t c : part.by_column) whole.push_back(nodes(c));
    const std::size_t keep = std::min<std::size_t>(whole.size(), static_cast<std::size_t>(nt));
    std::partial_sort(whole.begin(), whole.begin() + keep, whole.end(), std::greater<double>());
    double together = 0.0;
    for (std::size_t i = 0; i < keep; ++i) together += whole[i];
    double split = 0.0;
    for (std::int64_t c : part.by_member) split = std::max(split, nodes(c));
    return std::max(together, split) * bytes_per_node;
}

// Both stages; result rows are written by exactly one work item each. An
// allocation failure inside a stage is recorded in errors (rethrown by the
// caller after the region) and leaves the rows of its column unwritten.
inline void column_stages(const ColumnProblem& P, const ColumnPartition& part, int nt, cd* result,
                          RegionErrors& errors) {
    const std::int64_t n_whole = static_cast<std::int64_t>(part.by_column.size());
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
    for (std::int64_t j = 0; j < n_whole; ++j) {
        errors.capture([&] {
            const std::int64_t c = part.by_column[static_cast<std::size_t>(j)];
            Scratch s;
            build_column(P, c, s);
            column_member_range(s, s.lam.size(), P.z, P.zp, P.offsets[c], P.offsets[c + 1],
                                result);
        });
    }
    if (errors.failed()) return;
    for (std::int64_t c : part.by_member) {
        Scratch s;
        build_column(P, c, s);  // on the calling thread; bad_alloc unwinds to the caller
        const std::size_t K = s.lam.size();
        const std::int64_t lo = P.offsets[c], hi = P.offsets[c + 1];
        const std::int64_t n_tiles = (hi - lo + BV_TILE - 1) / BV_TILE;
        // chunks of 8 tiles: 32 members per hand-out
#pragma omp parallel for num_threads(nt) schedule(dynamic, 8)
        for (std::int64_t j = 0; j < n_tiles; ++j) {
            const std::int64_t i = lo + j * BV_TILE;
            column_member_range(s, K, P.z, P.zp, i, std::min(hi, i + BV_TILE), result);
        }
    }
}

}  // namespace bv899
