// Off-edge moment tensors J (NM, NM, N_i, N_j) of the thin-wire kernel over
// every pair of a row and a column segment set: one real or complex
// wavenumber with a pair-order ladder, the swept form over many wavenumbers,
// and the extended-kernel forms. All of them run the tile core of
// _bspline_offedge_tile.hpp. Plain C++ (no pybind11).
#pragma once

#include "_bspline_offedge_tile.hpp"

#include <omp.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Rules of all tiers back to back, tier k at entries off[k] .. off[k+1]-1;
// ratio[k] (k >= 1) is the smallest normalised centre distance of tier k.
struct PairOrderLadder {
    std::vector<double> t;
    std::vector<double> w;
    std::vector<std::size_t> off;
    std::vector<double> ratio;

    std::size_t n_tiers() const noexcept { return ratio.size(); }
    std::size_t n_qp(std::size_t k) const noexcept { return off[k + 1] - off[k]; }
    const double* t_at(std::size_t k) const noexcept { return t.data() + off[k]; }
    const double* w_at(std::size_t k) const noexcept { return w.data() + off[k]; }
    OffedgeRule rule(std::size_t k) const noexcept { return {t_at(k), w_at(k), n_qp(k)}; }
};

// Tier of a pair: the largest k with rho >= ratio[k] scanning upward from 1,
// stopping at the first miss (a NaN rho stays at tier 0).
inline std::size_t ladder_select_tier(const PairOrderLadder& ladder, const double* ci,
                                      const double* cj, double Li, double Lj) noexcept {
    const double dx = ci[0] - cj[0];
    const double dy = ci[1] - cj[1];
    const double dz = ci[2] - cj[2];
    const double rho = std::sqrt(std::fma(dz, dz, std::fma(dx, dx, dy * dy))) / std::max(Li, Lj);
    std::size_t tier = 0;
    for (std::size_t k = 1; k < ladder.n_tiers(); ++k) {
        if (rho >= ladder.ratio[k]) tier = k;
        else break;
    }
    return tier;
}

// n*n sub-pairs and the point tables must fit a size; the vector refuses
// sizes beyond its limit with the same message.
inline void offedge_check_sizes(std::size_t n_seg, std::size_t n_qp) {
    std::size_t sq = 0, cells = 0;
    if (__builtin_mul_overflow(n_qp, n_qp, &sq) ||
        __builtin_mul_overflow(n_seg, n_qp, &cells) ||
        __builtin_mul_overflow(cells, std::size_t(3), &cells) ||
        cells > std::vector<double>().max_size())
        throw std::length_error("cannot create std::vector larger than max_size()");
}

// Inside a parallel region: this thread's share of the N_i*N_j pairs under
// the static schedule (contiguous, row-major, the first total mod nt threads
// one pair more), visited in order as body(i, j, idx) with idx = i*N_j + j.
template <class Body>
inline void for_static_pairs(std::size_t Ni, std::size_t Nj, Body&& body) {
    const std::size_t total = Ni * Nj;
    const std::size_t nt = static_cast<std::size_t>(omp_get_num_threads());
    const std::size_t tid = static_cast<std::size_t>(omp_get_thread_num());
    const std::size_t q = total / nt, r = total % nt;
    const std::size_t begin = tid < r ? tid * (q + 1) : tid * q + r;
    const std::size_t end = begin + (tid < r ? q + 1 : q);
    if (begin == end) return;
    std::size_t i = begin / Nj, j = begin % Nj;
    for (std::size_t idx = begin; idx < end; ++idx) {
        body(i, j, idx);
        if (++j == Nj) {
            j = 0;
            ++i;
        }
    }
}

// Cells of consecutive pairs, collected per plane of J and written out as one
// contiguous run per plane: the planes lie whole plane sizes apart, so cells
// written pair by pair land in the same cache sets and stall the stores.
// Column c holds pair idx0 + c; plane P of it is at buf[P*cap + c].
class PlaneRuns {
public:
    PlaneRuns(std::complex<double>* J, std::size_t plane, std::size_t n_planes,
              std::complex<double>* buf, std::size_t cap) noexcept
        : J_(J), plane_(plane), n_planes_(n_planes), buf_(buf), cap_(cap),
          stream_(plane * n_planes > STREAM_CELLS) {}
    PlaneRuns(const PlaneRuns&) = delete;
    PlaneRuns& operator=(const PlaneRuns&) = delete;
    ~PlaneRuns() { flush(); }

    // Column of pair idx; pairs arrive consecutive and ascending.
    std::complex<double>* column(std::size_t idx) noexcept {
        if (cnt_ == cap_) flush();
        if (cnt_ == 0) idx0_ = idx;
        return buf_ + cnt_++;
    }

    // A result far larger than the caches is streamed past them (no read for
    // ownership of lines that are only ever written here).
    void flush() noexcept {
        if (stream_) {
            for (std::size_t P = 0; P < n_planes_; ++P) {
                double* dst = reinterpret_cast<double*>(J_ + P * plane_ + idx0_);
                const double* src = reinterpret_cast<const double*>(buf_ + P * cap_);
                for (std::size_t c = 0; c < 2 * cnt_; c += 2)
                    _mm_stream_pd(dst + c, _mm_load_pd(src + c));
            }
            _mm_sfence();
        } else {
            for (std::size_t P = 0; P < n_planes_; ++P)
                std::memcpy(J_ + P * plane_ + idx0_, buf_ + P * cap_, cnt_ * sizeof(*buf_));
        }
        cnt_ = 0;
    }

private:
    std::complex<double>* J_;
    std::size_t plane_, n_planes_;
    std::complex<double>* buf_;
    std::size_t cap_;
    std::size_t idx0_ = 0, cnt_ = 0;
    bool stream_;
    static constexpr std::size_t STREAM_CELLS = std::size_t(1) << 21;  // 32 MiB of cells
};

// Segment set of one side: endpoints (N, 3) row-major.
struct OffedgeSegSet {
    const double* seg_l;
    const double* seg_r;
    std::size_t n;
};

// Single wavenumber, ladder. J is (NM, NM, N_i, N_j) complex, every cell
// written. Call without the interpreter lock.
template <int D, bool COMPLEX_K, bool EK>
void offedge_moments_kernel(const OffedgeSegSet& rows, const OffedgeSegSet& cols,
                            double a_squared, double k, double k_im,
                            const PairOrderLadder& ladder, const std::int64_t* group_i,
                            const std::int64_t* group_j, double a_ek,
                            std::complex<double>* J) {
    constexpr int NM = D + 1;
    const std::size_t Ni = rows.n, Nj = cols.n;
    const std::size_t n_tiers = ladder.n_tiers();
    for (std::size_t k_t = 0; k_t < n_tiers; ++k_t) {
        offedge_check_sizes(Ni, ladder.n_qp(k_t));
        offedge_check_sizes(Nj, ladder.n_qp(k_t));
    }
    std::vector<double> len_i(Ni), len_j(Nj);
    offedge_segment_lengths(rows.seg_l, rows.seg_r, Ni, len_i.data());
    offedge_segment_lengths(cols.seg_l, cols.seg_r, Nj, len_j.data());
    std::vector<std::vector<double>> pos_i(n_tiers), pos_j(n_tiers);
    for (std::size_t k_t = 0; k_t < n_tiers; ++k_t) {
        const OffedgeRule rule = ladder.rule(k_t);
        pos_i[k_t].resize(Ni * rule.n * 3);
        pos_j[k_t].resize(Nj * rule.n * 3);
        offedge_rule_points(rows.seg_l, rows.seg_r, Ni, rule, pos_i[k_t].data());
        offedge_rule_points(cols.seg_l, cols.seg_r, Nj, rule, pos_j[k_t].data());
    }
    std::vector<double> c_i, c_j;
    if (n_tiers > 1) {
        c_i.resize(Ni * 3);
        c_j.resize(Nj * 3);
        for (std::size_t s = 0; s < Ni * 3; ++s) c_i[s] = (rows.seg_l[s] + rows.seg_r[s]) * 0.5;
        for (std::size_t s = 0; s < Nj * 3; ++s) c_j[s] = (cols.seg_l[s] + cols.seg_r[s]) * 0.5;
    }
    const EkNumerators ek_num(a_ek);
    const std::size_t plane = Ni * Nj;

#pragma omp parallel
    {
        OffedgeTile<NM> tile;
        constexpr std::size_t CAP = BSPLINE_QR_TILE;
        std::complex<double> buf[NM * NM * CAP];
        PlaneRuns out(J, plane, NM * NM, buf, CAP);
        for_static_pairs(Ni, Nj, [&](std::size_t i, std::size_t j, std::size_t idx) {
            const double Li = len_i[i], Lj = len_j[j];
            std::size_t tier = 0;
            if (n_tiers > 1) tier = ladder_select_tier(ladder, &c_i[3 * i], &c_j[3 * j], Li, Lj);
            const OffedgeRule rule = ladder.rule(tier);
            const OffedgeSeg si{pos_i[tier].data() + i * 3 * rule.n, Li};
            const OffedgeSeg sj{pos_j[tier].data() + j * 3 * rule.n, Lj};
            OffedgeAcc<NM> acc;
            if constexpr (EK) {
                const bool eligible = ek_eligible(group_i[i], group_j[j]);
                offedge_pair_moments<NM, COMPLEX_K, true>(tile, si, sj, rule, a_squared, k, k_im,
                                                         eligible ? &ek_num : nullptr, acc);
            } else {
                offedge_pair_moments<NM, COMPLEX_K, false>(tile, si, sj, rule, a_squared, k, k_im,
                                                          nullptr, acc);
            }
            std::complex<double>* col = out.column(idx);
            for (int p = 0; p < NM; ++p)
                for (int q = 0; q < NM; ++q)
                    col[(p * NM + q) * CAP] = {acc.real(p, q), acc.imag(p, q)};
        });
    }
    (void)group_i;
    (void)group_j;
}

// Swept real wavenumbers, one rule. J is (n_k, NM, NM, N_i, N_j): per tile the
// geometry (and the extended kernel's T1, T2) once, then per wavenumber the
// kernel values and the tile's sums, stored by the first tile and added by
// the later ones.
template <int D, bool EK>
void offedge_swept_kernel(const OffedgeSegSet& rows, const OffedgeSegSet& cols,
                          double a_squared, const double* k_array, std::size_t n_k,
                          const OffedgeRule& rule, const std::int64_t* group_i,
                          const std::int64_t* group_j, double a_ek, std::complex<double>* J) {
    constexpr int NM = D + 1;
    constexpr std::size_t NMM = NM * NM;
    const std::size_t Ni = rows.n, Nj = cols.n, n = rule.n;
    offedge_check_sizes(Ni, n);
    offedge_check_sizes(Nj, n);
    std::vector<double> len_i(Ni), len_j(Nj), pos_i(Ni * n * 3), pos_j(Nj * n * 3);
    offedge_segment_lengths(rows.seg_l, rows.seg_r, Ni, len_i.data());
    offedge_rule_points(rows.seg_l, rows.seg_r, Ni, rule, pos_i.data());
    offedge_segment_lengths(cols.seg_l, cols.seg_r, Nj, len_j.data());
    offedge_rule_points(cols.seg_l, cols.seg_r, Nj, rule, pos_j.data());
    const EkNumerators ek_num(a_ek);
    const std::size_t plane = Ni * Nj;
    const std::size_t n_pairs = n * n;
    // Runs of up to 64 pairs per thread while the planes (n_k * NMM) are few;
    // with many planes each pair's cells go straight to J.
    const std::size_t n_planes = n_k * NMM;
    const std::size_t cap = n_planes == 0 ? 0 : std::min<std::size_t>(64, 8192 / n_planes);
    const std::size_t n_threads = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<std::complex<double>> runs(n_threads * n_planes * cap);

#pragma omp parallel
    {
        OffedgeTile<NM> tile;
        const std::size_t tid = static_cast<std::size_t>(omp_get_thread_num());
        const bool buffered = cap != 0 && tid < n_threads;
        PlaneRuns out(J, plane, buffered ? n_planes : 0,
                      buffered ? runs.data() + tid * n_planes * cap : nullptr, buffered ? cap : 0);
        for_static_pairs(Ni, Nj, [&](std::size_t i, std::size_t j, std::size_t idx) {
            const OffedgeSeg si{pos_i.data() + i * 3 * n, len_i[i]};
            const OffedgeSeg sj{pos_j.data() + j * 3 * n, len_j[j]};
            bool eligible = false;
            if constexpr (EK) eligible = ek_eligible(group_i[i], group_j[j]);
            // cell (kk, p, q) of this pair at col[((kk*NM + p)*NM + q) * stride]
            std::complex<double>* col = buffered ? out.column(idx) : J + idx;
            const std::size_t stride = buffered ? cap : plane;
            if (n_pairs == 0) {
                for (std::size_t P = 0; P < n_planes; ++P) col[P * stride] = 0.0;
            }
            bool first_chunk = true;
            std::size_t a = 0, b = 0;
            for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
                const std::size_t m = std::min<std::size_t>(BSPLINE_QR_TILE, n_pairs - base);
                offedge_tile_geometry(tile, si, sj, rule, a_squared, a, b, m);
                offedge_tile_inv(tile, m);
                if (EK && eligible) offedge_tile_ek_terms(tile, ek_num, m);
                for (std::size_t kk = 0; kk < n_k; ++kk) {
                    const double k = k_array[kk];
                    offedge_tile_green<false, true>(tile, k, 0.0, m);
                    if (EK && eligible) offedge_tile_ek_apply(tile, k, m);
                    OffedgeAcc<NM> acc;
                    acc.clear();
                    offedge_tile_accumulate(tile, m, acc);
                    std::complex<double>* cell = col + kk * NMM * stride;
                    for (int p = 0; p < NM; ++p)
                        for (int q = 0; q < NM; ++q) {
                            std::complex<double>& c = cell[(p * NM + q) * stride];
                            if (first_chunk) c = {acc.real(p, q), acc.imag(p, q)};
                            else c = {c.real() + acc.real(p, q), c.imag() + acc.imag(p, q)};
                        }
                }
                first_chunk = false;
            }
        });
    }
    (void)group_i;
    (void)group_j;
}
