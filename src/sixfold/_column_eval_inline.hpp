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

// Six integrals of one member (heights z, zp) from its column's factors.
inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out) noexcept {
    alignas(32) double er[BV_BLOCK], ei[BV_BLOCK], ar[BV_BLOCK];
    double acc_r[6] = {0, 0, 0, 0, 0, 0}, acc_i[6] = {0, 0, 0, 0, 0, 0};
    const double *gpr = s.gpr.data(), *gpi = s.gpi.data(), *gmr = s.gmr.data(), *gmi = s.gmi.data();
    const __m256d vz = _mm256_set1_pd(z), vzp = _mm256_set1_pd(zp);
    for (std::size_t b = 0; b < K; b += BV_BLOCK) {
        const int nb = static_cast<int>(std::min<std::size_t>(BV_BLOCK, K - b));
        const int n4 = nb & ~3;
        double amax = -std::numeric_limits<double>::infinity();
        for (int k = 0; k < nb; ++k) {
            ar[k] = std::fma(zp, gmr[b + k], -(z * gpr[b + k]));
            if (ar[k] > amax) amax = ar[k];
        }
        if (amax < BV_EXP_ZERO) continue;  // every exponential underflows
        for (int k = 0; k < n4; k += 4) {
            const __m256d a = _mm256_load_pd(ar + k);
            const __m256d ai = _mm256_sub_pd(_mm256_mul_pd(vzp, _mm256_loadu_pd(gmi + b + k)),
                                             _mm256_mul_pd(vz, _mm256_loadu_pd(gpi + b + k)));
            const __m256d e = _ZGVdN4v_exp(a);
            _mm256_store_pd(er + k, _mm256_mul_pd(e, _ZGVdN4v_cos(ai)));
            _mm256_store_pd(ei + k, _mm256_mul_pd(e, _ZGVdN4v_sin(ai)));
        }
        for (int k = n4; k < nb; ++k) {
            const double ai = zp * gmi[b + k] - z * gpi[b + k];
            const double e = std::exp(ar[k]);
            double sn, cs;
            ::sincos(ai, &sn, &cs);
            er[k] = e * cs;
            ei[k] = e * sn;
        }
        for (int c = 0; c < 6; ++c) {
            const double* fr = s.fr.data() + c * K + b;
            const double* fi = s.fi.data() + c * K + b;
            __m256d sr = _mm256_setzero_pd(), si = _mm256_setzero_pd();
            for (int k = 0; k < n4; k += 4) {
                const __m256d vfr = _mm256_loadu_pd(fr + k), vfi = _mm256_loadu_pd(fi + k);
                const __m256d ver = _mm256_load_pd(er + k), vei = _mm256_load_pd(ei + k);
                sr = _mm256_fnmadd_pd(vfi, vei, _mm256_fmadd_pd(vfr, ver, sr));
                si = _mm256_fmadd_pd(vfi, ver, _mm256_fmadd_pd(vfr, vei, si));
            }
            alignas(32) double lr[4], li[4];
            _mm256_store_pd(lr, sr);
            _mm256_store_pd(li, si);
            for (int k = n4; k < nb; ++k) {  // leftovers join the first partial sum
                lr[0] += fr[k] * er[k] - fi[k] * ei[k];
                li[0] += fr[k] * ei[k] + fi[k] * er[k];
            }
            acc_r[c] += ((lr[0] + lr[1]) + lr[2]) + lr[3];
            acc_i[c] += ((li[0] + li[1]) + li[2]) + li[3];
        }
    }
    for (int c = 0; c < 6; ++c) out[c] = cd(acc_r[c], acc_i[c]);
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
            const std::size_t K = s.lam.size();
            for (std::int64_t i = P.offsets[c]; i < P.offsets[c + 1]; ++i) {
                cd out[6] = {};
                column_member(s, K, P.z[i], P.zp[i], out);
                for (int r = 0; r < 6; ++r) result[6 * i + r] = out[r];
            }
        });
    }
    if (errors.failed()) return;
    for (std::int64_t c : part.by_member) {
        Scratch s;
        build_column(P, c, s);  // on the calling thread; bad_alloc unwinds to the caller
        const std::size_t K = s.lam.size();
        const std::int64_t lo = P.offsets[c], hi = P.offsets[c + 1];
#pragma omp parallel for num_threads(nt) schedule(dynamic, 32)
        for (std::int64_t i = lo; i < hi; ++i) {
            cd out[6] = {};
            column_member(s, K, P.z[i], P.zp[i], out);
            for (int r = 0; r < 6; ++r) result[6 * i + r] = out[r];
        }
    }
}

}  // namespace bv899
