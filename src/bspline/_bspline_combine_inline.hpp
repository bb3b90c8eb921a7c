// EFIE Galerkin combine of one B-spline basis pair (m, n).
//
// For every piece pair (a, b), with sm = supp_m[a] and sn = supp_n[b], the
// pair sums over the (D+1)x(D+1) moment block of segments (sm, sn) are
//   iA   = sum_p sum_q pm[p] pn[q] J[p, q]
//   iPhi = sum_{p,q>=1} (p q) pm[p] pn[q] J[p-1, q-1]
// (p outer, q inner, from zero), then weighted and added into zA and zPhi in
// (a, b) order; finally Z = j omega mu zA + c zPhi. That order is the order of
// the floating-point additions, so every user of these helpers rounds alike.
//
// Plain C++ (no pybind11): raw pointers and element strides only. Used by the
// dense, weighted, swept and windowed assembly kernels and the fused off-edge
// blocks, which hand in their moment blocks from wherever they keep them.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

using bspline_cplx = std::complex<double>;

// Moment block of one segment pair: moment (p, q) is base[p * sp + q * sq].
struct BsplineMoments {
    const bspline_cplx* base;
    std::ptrdiff_t sp;
    std::ptrdiff_t sq;
};

// Sums of one piece pair: iA (a_re, a_im) and iPhi (f_re, f_im).
struct BsplinePieceSums {
    double a_re, a_im, f_re, f_im;
};

// Sums of one basis pair: zA (a_re, a_im) and zPhi (f_re, f_im).
struct BsplineZSums {
    double a_re = 0.0, a_im = 0.0, f_re = 0.0, f_im = 0.0;
};

// Pair sums of piece polynomials pm[0..D], pn[0..D] against one moment block.
// Real and imaginary parts ride in the two lanes of one 128-bit vector; each
// lane keeps its own multiply-then-add chain, so the sums round exactly as
// the scalar loop would.
template <int D>
inline BsplinePieceSums bspline_piece_sums(const double* pm, const double* pn,
                                           BsplineMoments J) noexcept {
    static_assert(D == 1 || D == 2, "B-spline degree must be 1 or 2");
    typedef double v2d __attribute__((vector_size(16)));
    v2d a = {0.0, 0.0}, f = {0.0, 0.0};
    v2d jv[D + 1][D + 1];
#pragma GCC unroll 3
    for (int p = 0; p <= D; ++p) {
#pragma GCC unroll 3
        for (int q = 0; q <= D; ++q) std::memcpy(&jv[p][q], J.base + p * J.sp + q * J.sq, 16);
    }
#pragma GCC unroll 3
    for (int p = 0; p <= D; ++p) {
#pragma GCC unroll 3
        for (int q = 0; q <= D; ++q) {
            const double prod = pm[p] * pn[q];
            a += prod * jv[p][q];
            if (p >= 1 && q >= 1) f += (static_cast<double>(p * q) * prod) * jv[p - 1][q - 1];
        }
    }
    return {a[0], a[1], f[0], f[1]};
}

// zA += td iA, zPhi += iPhi (real tangent-dot weight, unweighted charge term).
inline void bspline_add_tangent(BsplineZSums& z, double td, const BsplinePieceSums& s) noexcept {
    z.a_re += td * s.a_re;
    z.a_im += td * s.a_im;
    z.f_re += s.f_re;
    z.f_im += s.f_im;
}

// zA += wa iA, zPhi += wp iPhi, the complex products written out in real
// arithmetic (the dense weighted kernels).
inline void bspline_add_weights(BsplineZSums& z, bspline_cplx wa, bspline_cplx wp,
                                const BsplinePieceSums& s) noexcept {
    z.a_re += wa.real() * s.a_re - wa.imag() * s.a_im;
    z.a_im += wa.real() * s.a_im + wa.imag() * s.a_re;
    z.f_re += wp.real() * s.f_re - wp.imag() * s.f_im;
    z.f_im += wp.real() * s.f_im + wp.imag() * s.f_re;
}

// zA += wa iA, zPhi += wp iPhi as IEEE complex products: a NaN product is
// recomputed by the runtime's complex multiplication, which keeps infinities
// (the windowed weighted kernels).
inline void bspline_add_weights_ieee(BsplineZSums& z, bspline_cplx wa, bspline_cplx wp,
                                     const BsplinePieceSums& s) noexcept {
    const bspline_cplx a = wa * bspline_cplx(s.a_re, s.a_im);
    const bspline_cplx f = wp * bspline_cplx(s.f_re, s.f_im);
    z.a_re += a.real();
    z.a_im += a.imag();
    z.f_re += f.real();
    z.f_im += f.imag();
}

// Tangent dot t_i . t_j of two (3,) rows, summed as (x1 y1 + x0 y0) + x2 y2.
inline double bspline_tangent_dot(const double* x, const double* y) noexcept {
    return (x[1] * y[1] + x[0] * y[0]) + x[2] * y[2];
}

// Charge factor of the combine: -j inv_omega_eps (real permittivity) or
// c_re + j c_im (complex permittivity, c = 1/(j omega eps) formed once per call).
struct BsplineCharge {
    double inv_omega_eps = 0.0;
    double c_re = 0.0, c_im = 0.0;
};

// Z = j omega_mu zA + c zPhi.
template <bool COMPLEX_EPS>
inline bspline_cplx bspline_z_value(const BsplineZSums& z, double omega_mu,
                                    const BsplineCharge& c) noexcept {
    if constexpr (COMPLEX_EPS) {
        return {c.c_re * z.f_re - c.c_im * z.f_im - omega_mu * z.a_im,
                c.c_re * z.f_im + c.c_im * z.f_re + omega_mu * z.a_re};
    } else {
        return {c.inv_omega_eps * z.f_im - omega_mu * z.a_im,
                omega_mu * z.a_re - c.inv_omega_eps * z.f_re};
    }
}

// Pair sums of two piece pairs at once: (pmA, pnA) against block JA and
// (pmB, pnB) against JB, side by side in one 256-bit vector (lanes: re, im of
// A, re, im of B). Lane for lane the same operations as bspline_piece_sums.
template <int D>
inline void bspline_piece_sums2(const double* pmA, const double* pnA, BsplineMoments JA,
                                const double* pmB, const double* pnB, BsplineMoments JB,
                                BsplinePieceSums& sA, BsplinePieceSums& sB) noexcept {
    typedef double v4d __attribute__((vector_size(32)));
    v4d a = {0.0, 0.0, 0.0, 0.0}, f = {0.0, 0.0, 0.0, 0.0};
    v4d jv[D + 1][D + 1], pm[D + 1], pn[D + 1];
#pragma GCC unroll 3
    for (int p = 0; p <= D; ++p) {
        pm[p] = v4d{pmA[p], pmA[p], pmB[p], pmB[p]};
        pn[p] = v4d{pnA[p], pnA[p], pnB[p], pnB[p]};
#pragma GCC unroll 3
        for (int q = 0; q <= D; ++q) {
            double* lanes = reinterpret_cast<double*>(&jv[p][q]);
            std::memcpy(lanes, JA.base + p * JA.sp + q * JA.sq, 16);
            std::memcpy(lanes + 2, JB.base + p * JB.sp + q * JB.sq, 16);
        }
    }
#pragma GCC unroll 3
    for (int p = 0; p <= D; ++p) {
#pragma GCC unroll 3
        for (int q = 0; q <= D; ++q) {
            const v4d prod = pm[p] * pn[q];
            a += prod * jv[p][q];
            if (p >= 1 && q >= 1) f += (static_cast<double>(p * q) * prod) * jv[p - 1][q - 1];
        }
    }
    sA = {a[0], a[1], f[0], f[1]};
    sB = {a[2], a[3], f[2], f[3]};
}

// zA and zPhi of basis pair (m, n) over all (D+1)^2 piece pairs.
//   supp_m, polys_m: support_seg[m, :] and polys[m, :, :] (row-major, D+1 by D+1)
//   moments_at(sm, sn) -> BsplineMoments of segment pair (sm, sn); the block
//       is consumed before the next call, so it may live in a scratch buffer
//   accumulate(z, sm, sn, piece_sums) adds the weighted piece pair into z
template <int D, class MomentsAt, class Accumulate>
inline BsplineZSums bspline_basis_pair(const std::int64_t* supp_m, const double* polys_m,
                                       const std::int64_t* supp_n, const double* polys_n,
                                       MomentsAt&& moments_at, Accumulate&& accumulate) {
    constexpr int NM = D + 1;
    BsplineZSums z;
#pragma GCC unroll 3
    for (int a = 0; a < NM; ++a) {
        const std::int64_t sm = supp_m[a];
#pragma GCC unroll 3
        for (int b = 0; b < NM; ++b) {
            const std::int64_t sn = supp_n[b];
            const BsplinePieceSums s =
                bspline_piece_sums<D>(polys_m + a * NM, polys_n + b * NM, moments_at(sm, sn));
            accumulate(z, sm, sn, s);
        }
    }
    return z;
}

// The same sums as bspline_basis_pair, bit for bit, for moments that stay in
// memory (a moment tensor): two blocks are open at once, so the piece sums are
// formed two at a time (consecutive in (a, b) order) in 256-bit vectors and
// accumulated in that order.
template <int D, class MomentsAt, class Accumulate>
inline BsplineZSums bspline_basis_pair_x2(const std::int64_t* supp_m, const double* polys_m,
                                          const std::int64_t* supp_n, const double* polys_n,
                                          MomentsAt&& moments_at, Accumulate&& accumulate) {
    constexpr int NM = D + 1, NP = NM * NM;
    BsplineZSums z;
#pragma GCC unroll 9
    for (int k = 0; k + 1 < NP; k += 2) {
        const int a0 = k / NM, b0 = k % NM, a1 = (k + 1) / NM, b1 = (k + 1) % NM;
        BsplinePieceSums s0, s1;
        bspline_piece_sums2<D>(polys_m + a0 * NM, polys_n + b0 * NM,
                               moments_at(supp_m[a0], supp_n[b0]), polys_m + a1 * NM,
                               polys_n + b1 * NM, moments_at(supp_m[a1], supp_n[b1]), s0, s1);
        accumulate(z, supp_m[a0], supp_n[b0], s0);
        accumulate(z, supp_m[a1], supp_n[b1], s1);
    }
    if constexpr (NP % 2 == 1)
        accumulate(z, supp_m[D], supp_n[D],
                   bspline_piece_sums<D>(polys_m + D * NM, polys_n + D * NM,
                                         moments_at(supp_m[D], supp_n[D])));
    return z;
}
