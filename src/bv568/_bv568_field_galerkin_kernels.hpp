// Field Galerkin accumulation: one observer chunk of a projected point-pair
// table folded with rule weights, local powers and B-spline coefficients into
// the caller's square Q, in place.
//
// Plain C++ on raw row-major arrays; complex arrays are read and written as
// (re, im) double pairs. The entry has checked every shape and every index the
// loops follow, built the buckets and the work buffers, and released the
// interpreter lock. Every sum runs in a fixed order inside one work item, so
// the result does not depend on the team size.
#pragma once

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace bv568 {

// Row wings handled together by the fused route.
constexpr std::int64_t FG_BATCH = 4;
// Largest rule order per segment.
constexpr std::int64_t FG_MAX_Q = 64;
// Folded proj blocks a thread of the fused route keeps (by segment, modulo):
// neighbouring bases share segments, so a block is folded once per batch.
constexpr std::int64_t FG_SLOTS = 16;

struct FieldGalerkinArgs {
    const double* proj;         // (nc*q, ns*q) complex
    const double* W_obs;        // (P, nc, q)
    const double* W_src;        // (P, ns, q)
    const std::int64_t* supp;   // (nb, A) segment ids in [0, n_seg)
    const double* polys;        // (nb, A, P)
    const std::int64_t* pos_o;  // (n_seg)
    const std::int64_t* pos_s;  // (n_seg), entries < ns
    std::int64_t i0;
    double* Q;                  // (nb, nb) complex
    std::int64_t P, nc, q, ns, nb, A;
};

// True when observer position io lies in [i0, i0 + nc). The difference of
// io >= i0 is exact in unsigned arithmetic, so no bound can overflow.
inline bool fg_in_chunk(std::int64_t io, std::int64_t i0, std::int64_t nc) noexcept {
    return io >= i0 &&
           static_cast<std::uint64_t>(io) - static_cast<std::uint64_t>(i0) <
               static_cast<std::uint64_t>(nc);
}

// a*b for buffer sizes; an overflow is a request no allocation can meet.
inline std::size_t fg_size(std::int64_t a, std::int64_t b) {
    std::size_t out;
    if (__builtin_mul_overflow(static_cast<std::size_t>(a), static_cast<std::size_t>(b), &out))
        throw std::bad_alloc();
    return out;
}

// Work storage of one call, allocated with the interpreter lock held.
struct FieldGalerkinWork {
    std::vector<std::int64_t> js_of;     // (nb*A) source position of each piece
    std::vector<double> hcol;            // (nb*A, q) column-wing vectors, each value twice
    std::vector<std::int64_t> start;     // (nc + 1) bucket bounds into wing
    std::vector<std::int64_t> wing;      // row wings m*A + a, bucket by bucket
    std::vector<double> F;               // fused: FG_SLOTS folded blocks per thread
    std::vector<std::int64_t> tag;       // fused: (segment, batch) of each block
    int team = 1;                        // fused: threads the buffers serve
    std::vector<double> T;               // literal: (P, nc, ns*q) complex
    std::vector<double> Jc;              // literal: (P, P, nc, ns) complex

    FieldGalerkinWork(const FieldGalerkinArgs& a, bool fused) {
        const std::int64_t pieces = a.nb * a.A, nsq = a.ns * a.q;
        js_of.assign(static_cast<std::size_t>(pieces), 0);
        hcol.assign(fg_size(2 * a.q, pieces), 0.0);
        // buckets by chunk segment; inside one, piece index first, basis second
        start.assign(static_cast<std::size_t>(a.nc) + 1, 0);
        for (std::int64_t e = 0; e < pieces; ++e) {
            const std::int64_t io = a.pos_o[a.supp[e]];
            if (fg_in_chunk(io, a.i0, a.nc)) ++start[static_cast<std::size_t>(io - a.i0) + 1];
        }
        for (std::int64_t ic = 0; ic < a.nc; ++ic) start[ic + 1] += start[ic];
        wing.assign(static_cast<std::size_t>(start[a.nc]), 0);
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::int64_t p = 0; p < a.A; ++p) {
            for (std::int64_t m = 0; m < a.nb; ++m) {
                const std::int64_t io = a.pos_o[a.supp[m * a.A + p]];
                if (fg_in_chunk(io, a.i0, a.nc)) wing[fill[io - a.i0]++] = m * a.A + p;
            }
        }
        if (fused) {
            // per thread of the coming region: its cache of folded blocks
            team = omp_get_max_threads();
            F.assign(fg_size(team, FG_SLOTS * FG_BATCH * 2 * a.q), 0.0);
            tag.assign(fg_size(team, 2 * FG_SLOTS), -1);
        } else {
            T.assign(fg_size(2 * a.P * a.nc, nsq), 0.0);
            Jc.assign(fg_size(2 * a.P * a.P * a.nc, a.ns), 0.0);
        }
    }
};

// [lo, hi) of n items for thread tid of nthr under the static schedule: the
// first n mod nthr threads take one item more.
inline void fg_static_block(std::int64_t n, std::int64_t tid, std::int64_t nthr,
                            std::int64_t& lo, std::int64_t& hi) noexcept {
    const std::int64_t base = n / nthr, extra = n % nthr;
    lo = tid * base + std::min(tid, extra);
    hi = lo + base + (tid < extra ? 1 : 0);
}

// out[k][t] = sum over iq of g[k][iq] * rows[iq][t] for t in [lo, hi), the
// terms added in iq order by fused multiply-adds from zero, in vector and
// scalar lanes alike. rows and out are double views of complex rows.
template <int NK>
inline void fg_fold_rows(const double* rows, std::int64_t stride, std::int64_t q,
                         const double* g, std::int64_t gstride, std::int64_t lo, std::int64_t hi,
                         double* out, std::int64_t ostride) noexcept {
    std::int64_t t = lo;
    for (; t + 8 <= hi; t += 8) {
        __m256d acc[NK][2];
        for (int k = 0; k < NK; ++k) acc[k][0] = acc[k][1] = _mm256_setzero_pd();
        const double* r = rows + t;
        for (std::int64_t iq = 0; iq < q; ++iq, r += stride) {
            const __m256d p0 = _mm256_loadu_pd(r), p1 = _mm256_loadu_pd(r + 4);
            for (int k = 0; k < NK; ++k) {
                const __m256d gk = _mm256_broadcast_sd(g + k * gstride + iq);
                acc[k][0] = _mm256_fmadd_pd(gk, p0, acc[k][0]);
                acc[k][1] = _mm256_fmadd_pd(gk, p1, acc[k][1]);
            }
        }
        for (int k = 0; k < NK; ++k) {
            _mm256_storeu_pd(out + k * ostride + t, acc[k][0]);
            _mm256_storeu_pd(out + k * ostride + t + 4, acc[k][1]);
        }
    }
    for (; t < hi; ++t) {
        double acc[NK] = {};
        const double* r = rows + t;
        for (std::int64_t iq = 0; iq < q; ++iq, r += stride)
            for (int k = 0; k < NK; ++k) acc[k] = std::fma(g[k * gstride + iq], *r, acc[k]);
        for (int k = 0; k < NK; ++k) out[k * ostride + t] = acc[k];
    }
}

inline void fg_fold_rows_n(int nk, const double* rows, std::int64_t stride, std::int64_t q,
                           const double* g, std::int64_t gstride, std::int64_t lo, std::int64_t hi,
                           double* out, std::int64_t ostride) noexcept {
    switch (nk) {
        case 1: fg_fold_rows<1>(rows, stride, q, g, gstride, lo, hi, out, ostride); break;
        case 2: fg_fold_rows<2>(rows, stride, q, g, gstride, lo, hi, out, ostride); break;
        case 3: fg_fold_rows<3>(rows, stride, q, g, gstride, lo, hi, out, ostride); break;
        default: fg_fold_rows<4>(rows, stride, q, g, gstride, lo, hi, out, ostride); break;
    }
}

// sum over r < q of f[r] * h[r] for complex f and real h stored twice per
// value (h[2r] = h[2r+1]): lanes of four doubles, folded at the end. A fixed
// order, whatever the caller's thread.
inline void fg_dot_complex_real(const double* f, const double* h, std::int64_t q, double& re,
                                double& im) noexcept {
    const std::int64_t n = 2 * q;
    __m256d acc = _mm256_setzero_pd();
    std::int64_t t = 0;
    for (; t + 4 <= n; t += 4)
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(f + t), _mm256_loadu_pd(h + t), acc);
    __m128d s = _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
    if (t < n) s = _mm_fmadd_pd(_mm_loadu_pd(f + t), _mm_loadu_pd(h + t), s);
    re = _mm_cvtsd_f64(s);
    im = _mm_cvtsd_f64(_mm_unpackhi_pd(s, s));
}

// Column-wing vectors of the pieces [lo, hi): hcol[e][r] = sum over p of
// W_src[p, js, r] * polys[e, p], zero where the piece is not a source.
inline void fg_column_wings(const FieldGalerkinArgs& a, FieldGalerkinWork& w, std::int64_t lo,
                            std::int64_t hi) noexcept {
    for (std::int64_t e = lo; e < hi; ++e) {
        const std::int64_t js = a.pos_s[a.supp[e]];
        w.js_of[e] = js;
        if (js < 0) continue;
        const double* pe = a.polys + e * a.P;
        double* h = w.hcol.data() + 2 * e * a.q;
        for (std::int64_t r = 0; r < a.q; ++r) {
            double v = 0.0;
            for (std::int64_t p = 0; p < a.P; ++p)
                v = std::fma(a.W_src[(p * a.ns + js) * a.q + r], pe[p], v);
            h[2 * r] = h[2 * r + 1] = v;
        }
    }
}

// Fused route. All threads walk the buckets in the same order and form the
// same batches; each takes a static block of the source bases and folds, per
// batch, the (q x q) proj blocks of the source segments its own bases reach,
// keeping the last few in a small cache. Every folded value is the same
// fused chain whichever thread forms it, and no thread waits for another.
inline void fg_fused(const FieldGalerkinArgs& a, FieldGalerkinWork& w) noexcept {
    const std::int64_t q = a.q, A = a.A;
    const std::int64_t row_stride = 2 * a.ns * a.q, block = FG_BATCH * 2 * q;
#pragma omp parallel num_threads(w.team)
    {
        const std::int64_t tid = omp_get_thread_num(), nthr = omp_get_num_threads();
        std::int64_t nlo, nhi;
        fg_static_block(a.nb, tid, nthr, nlo, nhi);
        // a basis reads only its own column wings
        fg_column_wings(a, w, nlo * A, nhi * A);
        double* F = w.F.data() + tid * FG_SLOTS * block;
        std::int64_t* tag = w.tag.data() + tid * 2 * FG_SLOTS;  // (segment, batch) per slot
        std::int64_t batch = 0;
        double g[FG_BATCH * FG_MAX_Q];
        std::int64_t mb[FG_BATCH];
        for (std::int64_t ic = 0; ic < a.nc; ++ic) {
            std::int64_t k_wing = w.start[ic];
            const std::int64_t end = w.start[ic + 1];
            const double* rows = a.proj + ic * q * row_stride;
            while (k_wing < end) {
                int nk = 0;
                while (k_wing < end && nk < FG_BATCH) {
                    const std::int64_t e = w.wing[k_wing], m = e / A;
                    // a basis already in the batch would be two updates of one Q row
                    if (std::find(mb, mb + nk, m) != mb + nk) break;
                    mb[nk] = m;
                    const double* pe = a.polys + e * a.P;
                    for (std::int64_t iq = 0; iq < q; ++iq) {
                        double v = 0.0;
                        for (std::int64_t p = 0; p < a.P; ++p)
                            v = std::fma(a.W_obs[(p * a.nc + ic) * q + iq], pe[p], v);
                        g[nk * q + iq] = v;
                    }
                    ++nk;
                    ++k_wing;
                }
                ++batch;
                for (std::int64_t n = nlo; n < nhi; ++n) {
                    double s_re[FG_BATCH] = {}, s_im[FG_BATCH] = {};
                    for (std::int64_t b = 0; b < A; ++b) {
                        const std::int64_t js = w.js_of[n * A + b];
                        if (js < 0) continue;
                        const std::int64_t slot = js % FG_SLOTS;
                        double* f = F + slot * block;
                        if (tag[2 * slot] != js || tag[2 * slot + 1] != batch) {
                            fg_fold_rows_n(nk, rows + 2 * js * q, row_stride, q, g, q, 0, 2 * q,
                                           f, 2 * q);
                            tag[2 * slot] = js;
                            tag[2 * slot + 1] = batch;
                        }
                        const double* h = w.hcol.data() + 2 * (n * A + b) * q;
                        for (int k = 0; k < nk; ++k) {
                            double re, im;
                            fg_dot_complex_real(f + k * 2 * q, h, q, re, im);
                            s_re[k] += re;
                            s_im[k] += im;
                        }
                    }
                    for (int k = 0; k < nk; ++k) {
                        double* cell = a.Q + 2 * (mb[k] * a.nb + n);
                        cell[0] += s_re[k];
                        cell[1] += s_im[k];
                    }
                }
            }
        }
    }
}

// Literal route: the observer fold T, the moment tensor Jc, then per source
// basis every row wing of the chunk in bucket order.
inline void fg_literal(const FieldGalerkinArgs& a, FieldGalerkinWork& w) noexcept {
    const std::int64_t q = a.q, ns = a.ns, nsq = ns * q, A = a.A, P = a.P, nc = a.nc;
    const std::int64_t row_stride = 2 * nsq;
#pragma omp parallel
    {
        const std::int64_t tid = omp_get_thread_num(), nthr = omp_get_num_threads();
        std::int64_t lo, hi;
        fg_static_block(a.nb * A, tid, nthr, lo, hi);
        fg_column_wings(a, w, lo, hi);
        // observer stage over the (p, ic) pairs, p outer
        fg_static_block(P * nc, tid, nthr, lo, hi);
        for (std::int64_t item = lo; item < hi; ++item) {
            const std::int64_t ic = item % nc;
            fg_fold_rows<1>(a.proj + ic * q * row_stride, row_stride, q, a.W_obs + item * q, q, 0,
                            row_stride, w.T.data() + item * row_stride, row_stride);
        }
#pragma omp barrier
        // moment stage over the (p, p') pairs, p outer
        fg_static_block(P * P, tid, nthr, lo, hi);
        for (std::int64_t item = lo; item < hi; ++item) {
            const std::int64_t p = item / P, pp = item % P;
            for (std::int64_t ic = 0; ic < nc; ++ic) {
                const double* t = w.T.data() + (p * nc + ic) * row_stride;
                double* jc = w.Jc.data() + 2 * (item * nc + ic) * ns;
                for (std::int64_t js = 0; js < ns; ++js) {
                    const double* ws = a.W_src + (pp * ns + js) * q;
                    double re = 0.0, im = 0.0;
                    for (std::int64_t r = 0; r < q; ++r) {
                        re = std::fma(t[2 * (js * q + r)], ws[r], re);
                        im = std::fma(t[2 * (js * q + r) + 1], ws[r], im);
                    }
                    jc[2 * js] = re;
                    jc[2 * js + 1] = im;
                }
            }
        }
#pragma omp barrier
        // accumulation: one source basis per work item, its wings in order
        fg_static_block(a.nb, tid, nthr, lo, hi);
        const std::int64_t plane = 2 * nc * ns;  // doubles per (p, p') plane of Jc
        for (std::int64_t n = lo; n < hi; ++n) {
            for (std::int64_t ic = 0; ic < nc; ++ic) {
                for (std::int64_t k = w.start[ic]; k < w.start[ic + 1]; ++k) {
                    const std::int64_t e = w.wing[k], m = e / A;
                    const double* pm = a.polys + e * P;
                    double s_re = 0.0, s_im = 0.0;
                    for (std::int64_t b = 0; b < A; ++b) {
                        const std::int64_t js = w.js_of[n * A + b];
                        if (js < 0) continue;
                        const double* pn = a.polys + (n * A + b) * P;
                        const double* jc = w.Jc.data() + 2 * (ic * ns + js);
                        double o_re = 0.0, o_im = 0.0;
                        for (std::int64_t p = 0; p < P; ++p) {
                            double i_re = 0.0, i_im = 0.0;
                            for (std::int64_t pp = 0; pp < P; ++pp) {
                                const double* c = jc + (p * P + pp) * plane;
                                i_re = std::fma(pn[pp], c[0], i_re);
                                i_im = std::fma(pn[pp], c[1], i_im);
                            }
                            o_re = std::fma(pm[p], i_re, o_re);
                            o_im = std::fma(pm[p], i_im, o_im);
                        }
                        s_re += o_re;
                        s_im += o_im;
                    }
                    double* cell = a.Q + 2 * (m * a.nb + n);
                    cell[0] += s_re;
                    cell[1] += s_im;
                }
            }
        }
    }
}

}  // namespace bv568
