// Same-edge moments of the B-spline Galerkin method, in plain C++ (raw
// pointers and extents): the smooth remainder (exp(-jkR) - 1)/(4 pi R), or its
// extended-thin-wire-kernel form, by quadrature over the rule points of every
// segment pair of one edge for a whole array of real wavenumbers; and the
// static part 1/(4 pi R) on a uniform edge from closed forms and a far series.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "_accel_common.hpp"
#include "_bspline_ek_moments_inline.hpp"
#include "_ek_factor_inline.hpp"
#include "_stable_inline.hpp"

// Wavenumbers evaluated side by side: one AVX2 vector, so each lane keeps
// its own running sums in rule order while the sines run 4-wide.
constexpr std::size_t SAME_EDGE_K_LANES = 4;
typedef double same_edge_v4d __attribute__((vector_size(4 * sizeof(double))));
// (p, P) rows contracted together: 2 x 3 accumulators, the two kernel vectors
// and a weight stay within the 16 vector registers.
constexpr std::size_t SAME_EDGE_PP_GROUP = 3;
constexpr std::size_t SAME_EDGE_MAX_PP = 66;  // 8 x 8 rows padded to whole groups
// Result cells a work item may hold before writing them out (32 KB).
constexpr std::size_t SAME_EDGE_BUFFER = 2048;
constexpr std::size_t SAME_EDGE_MAX_STRIP = 32;

// Remainder kernel at one sub-pair and wavenumber: nk = -k, R the distance,
// s = 1/(4 pi R), T1 and T2 the EK ratios a^4/(4R^4) and a^2/(2R^2).
template <bool EK>
inline void same_edge_remainder(double nk, double R, double s, double T1, double T2, double& gre,
                                double& gim) noexcept {
    const double phase = nk * R;
    double pr, pim;  // exp(-jkR) - 1
    stable_expm1_j_phase(phase, pr, pim);
    if constexpr (EK) {
        const double x = -phase;  // k*R, exactly
        double fre, fim;
        ek_factor_terms(x, T1, T2, fre, fim);  // T1, T2 hoisted per pair
        // (exp(-jkR) - 1) fac + (fac - fac_static), fac - fac_static = -x^2 T1 + j Im fac
        gre = (pr * fre - pim * fim - (x * x) * T1) * s;
        gim = (pr * fim + pim * fre + fim) * s;
    } else {
        gre = pr * s;
        gim = s * pim;
    }
}

// out[kk, p, P, i, j] = sum over q, r of wu_pow[p, i, q] * K_kk(R[i*n_qp + q, j*n_qp + r])
//                        * wu_pow[P, j, r],
// K = (exp(-jkR) - 1)/(4 pi R) (plain) or [(exp(-jkR) - 1) fac + fac - fac_static]/(4 pi R)
// (EK). R is (N*n_qp, N*n_qp), wu_pow (n_d, N, n_qp), out (n_k, n_d, n_d, N, N);
// n_qp <= BSPLINE_SAME_EDGE_MAX_N_QP and n_d <= 8 are the caller's checks.
template <bool EK>
void seg_seg_reg_moments_swept_kernel(const double* R, const double* wu_pow, const double* k_array,
                                      std::size_t N, std::size_t n_qp, std::size_t n_d,
                                      std::size_t n_k, double a_ek,
                                      std::complex<double>* out) noexcept {
    constexpr std::size_t L = SAME_EDGE_K_LANES;
    constexpr std::size_t MAX_PAIRS = BSPLINE_SAME_EDGE_MAX_N_QP * BSPLINE_SAME_EDGE_MAX_N_QP;
    constexpr double inv_4pi = 0.07957747154594767;
    constexpr double four_pi = 12.566370614359172;

    const std::size_t n_pairs = n_qp * n_qp;
    const std::size_t n_pairs_padded = (n_pairs + L - 1) / L * L;
    const std::size_t nd2 = n_d * n_d;
    const std::size_t nd2_padded =
        (nd2 + SAME_EDGE_PP_GROUP - 1) / SAME_EDGE_PP_GROUP * SAME_EDGE_PP_GROUP;
    const std::size_t row = N * n_qp;
    const std::size_t plane = N * N;
    const EkNumerators ek(a_ek);
    const std::size_t n_items = N * N;
    // Work items are strips of consecutive pairs (row-major, so each strip's
    // cells are contiguous in every (k, p, P) plane). A strip's results are
    // gathered on the stack and written out plane by plane as whole runs:
    // written pair by pair, the n_k*n_d^2 cells of one pair lie a plane
    // apart, which for power-of-two N puts them all in one cache set.
    const std::size_t per_pair = n_k * nd2;
    std::size_t strip = per_pair == 0 ? 1 : std::min(SAME_EDGE_MAX_STRIP, SAME_EDGE_BUFFER / per_pair);
    if (strip > 4) strip -= strip % 4;  // whole cache lines
    if (strip == 0) strip = 1;          // many wavenumbers: cells go straight out
    const bool buffered = strip > 1;
    const std::int64_t n_strips = static_cast<std::int64_t>((n_items + strip - 1) / strip);

#pragma omp parallel for schedule(static)
    for (std::int64_t s_idx = 0; s_idx < n_strips; ++s_idx) {
        const std::size_t item0 = static_cast<std::size_t>(s_idx) * strip;
        const std::size_t item_end = std::min(n_items, item0 + strip);
        double buf_re[SAME_EDGE_BUFFER], buf_im[SAME_EDGE_BUFFER];  // [cell][pair of the strip]

        for (std::size_t item = item0; item < item_end; ++item) {
            const std::size_t i = item / N;
            const std::size_t j = item % N;
            // Result cell (kk, p, P) of this pair.
            auto put = [&](std::size_t cell, double re, double im) {
                if (buffered) {
                    buf_re[cell * strip + (item - item0)] = re;
                    buf_im[cell * strip + (item - item0)] = im;
                } else {
                    out[cell * plane + item] = std::complex<double>(re, im);
                }
            };

            alignas(32) double Rp[MAX_PAIRS];
            alignas(32) double scl[MAX_PAIRS];  // 1/(4 pi R) in the form each kernel uses
            alignas(32) double t1v[MAX_PAIRS] = {};  // zero in the plain kernel
            alignas(32) double t2v[MAX_PAIRS] = {};
            // Weight products, one row of n_pairs per (p, P), padded to whole
            // groups of SAME_EDGE_PP_GROUP rows (the padding rows are zero).
            alignas(32) double W[SAME_EDGE_MAX_PP * MAX_PAIRS];
            alignas(32) double Gre[MAX_PAIRS * L];  // [qr][lane]
            alignas(32) double Gim[MAX_PAIRS * L];
            alignas(32) double nk[L];

            // The pair's distances and weight products, shared by all wavenumbers.
            for (std::size_t q = 0; q < n_qp; ++q)
                for (std::size_t r = 0; r < n_qp; ++r) {
                    const std::size_t qr = q * n_qp + r;
                    const double Rv = R[(i * n_qp + q) * row + j * n_qp + r];
                    Rp[qr] = Rv;
                    if constexpr (EK) {
                        t1v[qr] = ek.t1 / ((Rv * Rv) * (Rv * Rv));
                        t2v[qr] = ek.t2 / (Rv * Rv);
                        scl[qr] = 1.0 / (four_pi * Rv);
                    } else {
                        scl[qr] = inv_4pi / Rv;
                    }
                }
            for (std::size_t p = 0; p < n_d; ++p)
                for (std::size_t P = 0; P < n_d; ++P) {
                    double* Wrow = W + (p * n_d + P) * n_pairs;
                    for (std::size_t q = 0; q < n_qp; ++q) {
                        const double wp = wu_pow[(p * N + i) * n_qp + q];
                        const double* wP = wu_pow + (P * N + j) * n_qp;
                        for (std::size_t r = 0; r < n_qp; ++r) Wrow[q * n_qp + r] = wP[r] * wp;
                    }
                }
            std::fill(W + nd2 * n_pairs, W + nd2_padded * n_pairs, 0.0);
            for (std::size_t qr = n_pairs; qr < n_pairs_padded; ++qr) {
                Rp[qr] = 1.0;
                scl[qr] = t1v[qr] = t2v[qr] = 0.0;
            }

            for (std::size_t kb = 0; kb < n_k; kb += L) {
                const std::size_t lanes = std::min(L, n_k - kb);
                // Spare lanes run at k = 0, whose kernel is exactly zero.
                for (std::size_t l = 0; l < L; ++l) nk[l] = l < lanes ? -k_array[kb + l] : -0.0;

                if (lanes == L) {
                    // A full block: one 4-lane evaluation per sub-pair.
                    for (std::size_t qr = 0; qr < n_pairs; ++qr) {
                        const double Rv = Rp[qr], s = scl[qr], T1 = t1v[qr], T2 = t2v[qr];
                        double* gre = Gre + qr * L;
                        double* gim = Gim + qr * L;
#pragma omp simd aligned(gre, gim, nk : 32)
                        for (std::size_t l = 0; l < L; ++l)
                            same_edge_remainder<EK>(nk[l], Rv, s, T1, T2, gre[l], gim[l]);
                    }
                } else {
                    // The last few wavenumbers: 4 sub-pairs at a time instead, so
                    // no sine is spent on idle lanes (the padding sub-pairs are
                    // finite and unused). Either way every value comes from the
                    // same 4-lane sine, so a wavenumber's moments do not depend on
                    // the other wavenumbers of the call.
                    std::fill(Gre, Gre + n_pairs * L, 0.0);
                    std::fill(Gim, Gim + n_pairs * L, 0.0);
                    for (std::size_t l = 0; l < lanes; ++l) {
                        const double nkl = nk[l];
                        for (std::size_t qr0 = 0; qr0 < n_pairs; qr0 += L) {
                            alignas(32) double gre[L], gim[L];
#pragma omp simd aligned(gre, gim, Rp, scl, t1v, t2v : 32)
                            for (std::size_t c = 0; c < L; ++c)
                                same_edge_remainder<EK>(nkl, Rp[qr0 + c], scl[qr0 + c], t1v[qr0 + c],
                                                        t2v[qr0 + c], gre[c], gim[c]);
                            for (std::size_t c = 0; c < L && qr0 + c < n_pairs; ++c) {
                                Gre[(qr0 + c) * L + l] = gre[c];
                                Gim[(qr0 + c) * L + l] = gim[c];
                            }
                        }
                    }
                }

                // Every (p, P, lane) sum runs over the sub-pairs in (q, r) order,
                // a group of (p, P) rows at a time with its sums held in registers.
                for (std::size_t pP0 = 0; pP0 < nd2; pP0 += SAME_EDGE_PP_GROUP) {
                    same_edge_v4d ar[SAME_EDGE_PP_GROUP] = {}, ai[SAME_EDGE_PP_GROUP] = {};
                    const double* Wg = W + pP0 * n_pairs;
                    for (std::size_t qr = 0; qr < n_pairs; ++qr) {
                        same_edge_v4d gr, gi;
                        __builtin_memcpy(&gr, Gre + qr * L, sizeof gr);
                        __builtin_memcpy(&gi, Gim + qr * L, sizeof gi);
#pragma GCC unroll 8
                        for (std::size_t c = 0; c < SAME_EDGE_PP_GROUP; ++c) {
                            const double w = Wg[c * n_pairs + qr];
                            ar[c] += w * gr;
                            ai[c] += w * gi;
                        }
                    }
                    const std::size_t rows = std::min(SAME_EDGE_PP_GROUP, nd2 - pP0);
                    for (std::size_t c = 0; c < rows; ++c)
                        for (std::size_t l = 0; l < lanes; ++l)
                            put((kb + l) * nd2 + pP0 + c, ar[c][l], ai[c][l]);
                }
            }
        }

        if (buffered)
            for (std::size_t cell = 0; cell < per_pair; ++cell)
                for (std::size_t c = 0; c < item_end - item0; ++c)
                    out[cell * plane + item0 + c] =
                        std::complex<double>(buf_re[cell * strip + c], buf_im[cell * strip + c]);
    }
}

// Static moments of segment pairs delta apart on a straight edge of segments
// of length h, for p, q <= max_d (<= 2):
//   val(p, q, delta) = I_pq over [0, h] x [delta h, (delta + 1) h] with radius a,
//   plus, for the extended kernel, (a_ek^2/4) D_pq with radius a_ek,
// times 1/(4 pi). The distance-free parts (corner weights, far-series
// coefficients, powers of h) are formed once, in the constructor.
//
// Everything is evaluated in units of h (corners at integers, radii a/h and
// a_ek/h) and scaled back by h^(p+q+1): the 64-term far series then neither
// overflows nor underflows for any segment length.
class UniformEdgeStatic {
public:
    UniformEdgeStatic(double h, double a, int max_d, bool ek, double a_ek) : NM_(max_d + 1) {
        a_s_ = a / h;
        b_s_ = a_ek / h;
        // a_ek = 0 means no correction: skipped outright, so the result is the
        // plain moments bit for bit (its closed forms would give 0 * inf there).
        ek_weight_ = 0.25 * b_s_ * b_s_;
        with_ek_ = ek && ek_weight_ != 0.0;
        h_pow_[0] = 1.0;
        for (int n = 1; n < 2 * NM_MAX; ++n) h_pow_[n] = h_pow_[n - 1] * h;
        planes_.reserve(static_cast<std::size_t>(NM_ * NM_));
        for (int p = 0; p < NM_; ++p)
            for (int q = 0; q < NM_; ++q) planes_.emplace_back(p, q);
    }

    // out[p * NM + q] for one index difference delta = j - i.
    void eval(std::int64_t delta, double* out) const noexcept {
        const double alpha = 0.0, beta = 1.0;
        const double A = static_cast<double>(delta);
        const double B = A + 1.0;
        const double xi0 = (alpha + beta) / 2 - (A + B) / 2;
        const int n_planes = NM_ * NM_;
        double g[BSPLINE_FAR_TAYLOR];
        double val[NM_MAX * NM_MAX];

        if (bspline_far_ratio(alpha, beta, A, B, a_s_) <= BSPLINE_FAR_RATIO) {
            bspline_inv_r_taylor(xi0, a_s_, BSPLINE_FAR_TERMS + 1, g);
            for (int pq = 0; pq < n_planes; ++pq) val[pq] = bspline_far_sum(g, planes_[pq].coef, 0);
        } else {
            const StaticCorners corners(alpha, beta, A, B, a_s_);
            for (int pq = 0; pq < n_planes; ++pq) val[pq] = planes_[pq].corner.apply(corners.c);
        }
        if (with_ek_) {
            // The correction switches on its own radius.
            if (bspline_far_ratio(alpha, beta, A, B, b_s_) <= BSPLINE_FAR_RATIO) {
                bspline_inv_r_taylor(xi0, b_s_, BSPLINE_FAR_TAYLOR - 1, g);
                for (int pq = 0; pq < n_planes; ++pq)
                    val[pq] += ek_weight_ * bspline_far_sum(g, planes_[pq].dcoef, 2);
            } else {
                const StaticCorners corners(alpha, beta, A, B, b_s_);
                for (int pq = 0; pq < n_planes; ++pq)
                    val[pq] += ek_weight_ * planes_[pq].corner.apply(corners.c, 2);
            }
        }
        for (int p = 0; p < NM_; ++p)
            for (int q = 0; q < NM_; ++q)
                out[p * NM_ + q] = inv_4pi * (val[p * NM_ + q] * h_pow_[p + q + 1]);
    }

private:
    static constexpr double inv_4pi = 0.07957747154594767;
    static constexpr int NM_MAX = STATIC_MAX_DEGREE + 1;

    struct PlaneTerms {
        StaticCornerWeights corner;
        double coef[BSPLINE_FAR_TERMS + 1];
        double dcoef[BSPLINE_FAR_TERMS + 1];
        PlaneTerms(int p, int q) : corner(p, q, 1.0, 1.0) {
            bspline_far_coefficients(p, q, 1.0, 1.0, coef);
            bspline_far_coefficients_ek(coef, dcoef);
        }
    };

    int NM_;
    double a_s_, b_s_, ek_weight_;
    bool with_ek_;
    double h_pow_[2 * NM_MAX];
    std::vector<PlaneTerms> planes_;
};

// J_static[p, q, i, j] = val(p, q, j - i) on an edge of N >= 1 segments; out is
// (max_d + 1, max_d + 1, N, N). Each (p, q) plane is Toeplitz, so only its
// 2N - 1 distinct values are evaluated. Serial.
template <bool EK>
void seg_seg_static_moments_uniform_kernel(double h, double a, std::size_t N, int max_d,
                                           double a_ek, double* out) {
    const std::size_t NM = static_cast<std::size_t>(max_d) + 1;
    const std::size_t n_delta = 2 * N - 1;
    std::vector<double> table(NM * NM * n_delta, 0.0);
    const UniformEdgeStatic moments(h, a, max_d, EK, a_ek);
    double val[(STATIC_MAX_DEGREE + 1) * (STATIC_MAX_DEGREE + 1)];
    for (std::size_t di = 0; di < n_delta; ++di) {
        moments.eval(static_cast<std::int64_t>(di) + 1 - static_cast<std::int64_t>(N), val);
        for (std::size_t pq = 0; pq < NM * NM; ++pq) table[pq * n_delta + di] = val[pq];
    }
    // Toeplitz fill: row i of plane (p, q) is the table row read from N - 1 - i.
    for (std::size_t pq = 0; pq < NM * NM; ++pq) {
        const double* src = table.data() + pq * n_delta;
        double* dst = out + pq * N * N;
        for (std::size_t i = 0; i < N; ++i) std::copy_n(src + (N - 1 - i), N, dst + i * N);
    }
}
