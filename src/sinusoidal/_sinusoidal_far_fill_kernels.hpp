// Galerkin far fill of the three-term sinusoidal basis.
//
// For every test segment m (a band of CSR rows [starts[m], starts[m+1])) and
// each of its nq test points, the tangential fields of the source currents 1,
// sin(kz') and cos(kz') - 1 of every source segment are formed in closed form
// and reduced at once into the band with the test weights; the (test point,
// source) field tensor is never stored. The third column is the field of
// cos(kz') - 1, formed without cancellation, so it stays accurate for short
// segments and distant test points.
//
// One batched 4-lane cosine/sine sweep per test point covers every phase it
// needs: the half angles at both ends, the half phase difference psi of the
// ends, and per rule node the half phase of r_q - r_ref taken from the nearer
// end. Full angles come from double-angle products and node phases from angle
// addition, so no trigonometric call is made per node or per closed form.
//
// The extended-kernel entry adds, on eligible pairs, the a^2 term of the
// tube-averaged kernel G + (a^2/4) lap_perp G, integrated by the caller's
// sinh-mapped rule. Plain C++, no Python objects.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "_accel_common.hpp"
#include "_sinusoidal_ek_end_inline.hpp"
#include "_sinusoidal_field_kernels.hpp"
#include "_stable_inline.hpp"

// Slots of one source in a test point's phase row.
constexpr std::size_t IX_H2 = 0;   // -(k/2) r2
constexpr std::size_t IX_H1 = 1;   // -(k/2) r1
constexpr std::size_t IX_PHI = 2;  // (k/2)(r1 - r2)
constexpr std::size_t IX_DQ = 3;   // -(k/2)(r_q - r_ref), first node

// 4-lane libmvec variants for the vectorised field pass.
extern "C" {
#pragma omp declare simd notinbranch
double asinh(double) noexcept;
#pragma omp declare simd notinbranch
double sinh(double) noexcept;
#pragma omp declare simd notinbranch
double cosh(double) noexcept;
}

// sin(u) - u; the series below |u| = 0.1 keeps the digits the difference
// loses. Both forms are evaluated and one is selected, so that loops over
// sources vectorise.
inline double sin_minus_arg(double u) noexcept {
    const double u2 = u * u;
    const double series =
        -(u2 * u / 6.0) *
        (1.0 - (u2 / 20.0) * (1.0 - (u2 / 42.0) * (1.0 - (u2 / 72.0) * (1.0 - u2 / 110.0))));
    const double direct = std::sin(u) - u;
    return std::fabs(u) < 0.1 ? series : direct;
}

// t - sinh(t), which is asinh(x) - x for t = asinh(x); series below |t| = 1.
// The series runs to t^17/17!: cut at t^13 it would leave t^15/15! ~ 1e-13
// near |t| = 0.88, where the far fill switches to it, and that would show as a
// jump of the cosine column across the switch. Both forms evaluated, as above.
inline double asinh_minus_arg_from_t(double t) noexcept {
    const double t2 = t * t;
    const double tail = 1.0 + (t2 / 210.0) * (1.0 + t2 / 272.0);
    const double series =
        -(t2 * t / 6.0) *
        (1.0 + (t2 / 20.0) *
                   (1.0 + (t2 / 42.0) *
                              (1.0 + (t2 / 72.0) *
                                         (1.0 + (t2 / 110.0) * (1.0 + (t2 / 156.0) * tail)))));
    const double direct = t - std::sinh(t);
    return std::fabs(t) < 1.0 ? series : direct;
}

struct FarFillArgs {
    const double* obs_c = nullptr;   // (M*nq, 3)
    const double* obs_t = nullptr;   // (M*nq, 3)
    const double* obs_r = nullptr;   // (M*nq)
    const double* src_c = nullptr;   // (N, 3)
    const double* src_t = nullptr;   // (N, 3)
    const double* src_hh = nullptr;  // (N) half lengths
    std::size_t N = 0;
    double k = 0.0, eta = 0.0;
    const double* gl_t = nullptr;  // (n_gl) nodes on [-1, 1]
    const double* gl_w = nullptr;
    std::size_t n_gl = 0;
    const std::complex<double>* w_entry = nullptr;  // (nnz, nq)
    std::size_t nnz = 0, nq = 0;
    const std::int64_t* starts = nullptr;  // (M+1), validated CSR row index
    std::size_t M = 0;
};

// EK inputs; the arrays belong to the entry for the whole call.
struct GalerkinEkBlock {
    const double* src_a;       // (N) tube radius
    const std::int64_t* g_obs;  // (M) label per test segment
    const std::int64_t* g_src;  // (N) label per source segment
    const double* gx;          // (n_gl) delta rule nodes on [-1, 1]
    const double* gw;          // (n_gl) delta rule weights
    std::size_t n_gl;
};

// Fold parameters of one call: d += (fold_re + j fold_im) * value.
struct FarFillFold {
    bool folding = false;
    double fold_re = 1.0, fold_im = 0.0;
    bool fold_real = true;
};

// Host tables shared read-only by the threads.
struct FarFillHost {
    std::vector<double> H, sin_kH, cos_kH, cos_kH_m1, smarg_kH;
    std::vector<unsigned char> near2;
    std::vector<double> step;
    double w_hi = -1.0, w_lo = -1.0;
    double K = 0.0;
};

inline FarFillHost far_fill_host(const FarFillArgs& A) {
    FarFillHost h;
    const std::size_t N = A.N, G = A.n_gl;
    const double k = A.k;
    h.H.resize(N);
    h.sin_kH.resize(N);
    h.cos_kH.resize(N);
    h.cos_kH_m1.resize(N);
    h.smarg_kH.resize(N);
    for (std::size_t n = 0; n < N; ++n) {
        const double H = A.src_hh[n], kH = k * H;
        h.H[n] = H;
        h.sin_kH[n] = std::sin(kH);
        h.cos_kH[n] = std::cos(kH);
        h.cos_kH_m1[n] = stable_cos_minus_one(kH);
        h.smarg_kH[n] = sin_minus_arg(kH);
    }
    h.near2.resize(G);
    h.step.resize(G);
    double s_hi = 0.0, s_lo = 0.0;
    for (std::size_t q = 0; q < G; ++q) {
        const double t = A.gl_t[q];
        h.near2[q] = t >= 0.0;  // a NaN node counts as end 1
        h.step[q] = h.near2[q] ? 1.0 - t : -(t + 1.0);
        if (t >= 0.0)
            s_hi += A.gl_w[q];
        else if (t < 0.0)
            s_lo += A.gl_w[q];
    }
    h.w_hi = s_hi - 1.0;
    h.w_lo = s_lo - 1.0;
    h.K = A.eta / (k * SIN_FOUR_PI);
    return h;
}

// Per-thread scratch, sized on the thread's first test segment.
struct FarFillScratch {
    std::vector<double> buf;
    std::vector<std::size_t> idx;  // eligible sources of the EK delta
    void ensure(std::size_t n) {
        if (buf.size() < n) buf.assign(n, 0.0);
    }
};

// geometry 8, end kernels 6, node sums 4, six fields 12, projected fields 6
constexpr std::size_t FAR_FILL_PER_SOURCE = 36;

inline std::size_t far_fill_scratch_doubles(std::size_t N, std::size_t n_gl) {
    const std::size_t P = sin_size_mul(N, sin_size_add(n_gl, 3));
    // phase/cos/sin tables, FAR_FILL_PER_SOURCE per-source tables, 1/r_q and
    // delta_q, then the EK delta's 16 per eligible source
    return sin_size_add(
        sin_size_add(sin_size_add(sin_size_mul(P, 3), sin_size_mul(N, FAR_FILL_PER_SOURCE)),
                     sin_size_mul(sin_size_mul(N, n_gl), 2)),
        sin_size_mul(N, 16));
}

// The six field values of one (test point, source) pair into the planes E
// (Ez re, Ez im, Erho re, Erho im of the constant, sine and cos(kz') - 1
// terms, plane p at E[p*N + n]). Inputs: the pair geometry, the end kernels
// exp(-jk r_i) and Re g_i, the cos/sin of psi and psi itself, the two node
// sums, and the source's host values. Plain doubles, no branches: the loop
// over sources runs four at a time.
[[gnu::always_inline]] inline void far_fill_fields(
    double k, double k2, double K, double z, double rho, double H, double dz1, double dz2,
    double r1, double r2, double e2r, double e2i, double e1r, double e1i, double g2r, double g1r,
    double cps, double sps, double psi, double ig_re, double ig_im, double mr_re, double mr_im,
    double sk, double ck, double cm1, double smarg, double w_hi, double w_lo, double* E,
    std::size_t N, std::size_t n) noexcept {
    const double rho2 = rho * rho;
    const double G2r = e2r / r2, G2i = e2i / r2, G1r = e1r / r1, G1i = e1i / r1;
    // T_i = G_i (1/r_i^2 + j k/r_i)
    const double ir2 = 1.0 / (r2 * r2), ir1 = 1.0 / (r1 * r1);
    const double f2i = k / r2, f1i = k / r1;
    const double T2r = G2r * ir2 - G2i * f2i, T2i = G2r * f2i + G2i * ir2;
    const double T1r = G1r * ir1 - G1i * f1i, T1i = G1r * f1i + G1i * ir1;
    const double dTr = T2r - T1r, dTi = T2i - T1i;

    // constant term
    const double A_int = stable_asinh_diff(-dz1, -dz2, rho2, r1, r2);
    const double IGr = A_int + H * ig_re, IGi = H * ig_im;
    const double Br = dz2 * T2r - dz1 * T1r, Bi = dz2 * T2i - dz1 * T1i;
    const double inr = k2 * IGr + Br, ini = k2 * IGi + Bi;
    E[0 * N + n] = K * ini;
    E[1 * N + n] = -K * inr;
    E[2 * N + n] = K * (rho * dTi);
    E[3 * N + n] = -K * (rho * dTr);

    // G2 X2 - G1 X1 for end brackets X
    auto ends = [&](double x2r, double x2i, double x1r, double x1i, double& out_r, double& out_i) {
        out_r = (G2r * x2r - G2i * x2i) - (G1r * x1r - G1i * x1i);
        out_i = (G2r * x2i + G2i * x2r) - (G1r * x1i + G1i * x1r);
    };
    // sine term, end values sin(+-kH), cos(kH)
    const double sn2 = sk, sn1 = -sk;
    const double q2r = 1.0 - dz2 * dz2 * ir2, q2i = -k * dz2 * dz2 / r2;
    const double q1r = 1.0 - dz1 * dz1 * ir1, q1i = -k * dz1 * dz1 / r1;
    const double Kr = -K * (1.0 / rho);
    const double m2 = -(sn2 * dz2), m1 = -(sn1 * dz1);
    double xr, xi;
    ends(k * ck + ir2 * m2, f2i * m2, k * ck + ir1 * m1, f1i * m1, xr, xi);
    E[4 * N + n] = -K * xi;
    E[5 * N + n] = K * xr;
    ends(k * dz2 * ck + q2r * sn2, q2i * sn2, k * dz1 * ck + q1r * sn1, q1i * sn1, xr, xi);
    E[6 * N + n] = -Kr * xi;
    E[7 * N + n] = Kr * xr;

    // cosine term, current cos(kz') - 1; sigma = sinh(A) without cancellation
    const double sig_in = (dz1 * r2 - dz2 * r1) / rho2;
    const double sig_out = 2.0 * H * (dz1 + dz2) / (dz1 * r2 + dz2 * r1);
    const double sigma = dz1 * dz2 < 0.0 ? sig_in : sig_out;
    const double t_sing = std::asinh(sigma);
    const double s_small =
        asinh_minus_arg_from_t(t_sing) + H * rho2 * sigma * sigma / (r1 * (r1 + r2) * r2);
    const double s_large = t_sing - H * (1.0 / r2 + 1.0 / r1);
    const double S_sing = std::fabs(sigma) < 1.0 ? s_small : s_large;
    const double mrr = (mr_re + w_hi * g2r) + w_lo * g1r;
    const double mri = (mr_im + w_hi * G2i) + w_lo * G1i;  // Im g_i = Im G_i
    const double dr = (S_sing + H * mrr) - (G1r + G2r) * smarg / k;
    const double di = H * mri - (G1i + G2i) * smarg / k;
    const double ozr = k2 * dr - cm1 * Br, ozi = k2 * di - cm1 * Bi;
    E[8 * N + n] = -K * ozi;
    E[9 * N + n] = K * ozr;
    const double kH = k * H;
    const double A_ang = psi + kH, B_ang = kH - psi;
    const double d_lin =
        -8.0 * H * H * H * z * rho2 / ((dz1 * dz2 + rho2 + r1 * r2) * (r1 + r2) * r1 * r2);
    const double w_even = (A_ang * sin_minus_arg(B_ang) - B_ang * sin_minus_arg(A_ang)) / kH +
                          (d_lin / H) * sk * cps;
    const double w_odd = -(sigma * rho2 / (r1 * r2)) * sk * sps;
    // exp(-j(k/2)(r1 + r2)) = exp(-jk r2) exp(-j psi)
    const double refr = cps * e2r + sps * e2i, refi = cps * e2i - sps * e2r;
    const double Wr = w_even * refr - w_odd * refi, Wi = w_even * refi + w_odd * refr;
    const double orr = (rho2 * cm1) * dTr - k * Wr, ori = (rho2 * cm1) * dTi - k * Wi;
    E[10 * N + n] = -Kr * ori;
    E[11 * N + n] = Kr * orr;
}

// The a^2 delta of the eligible sources idx[0..ne) of one test point, added
// to their six field values in E. The sources are the lanes: for each node of
// the delta rule in turn, every source accumulates its twelve sums (Dz, Drho
// of the three terms, re and im), so each source's sums run in node order.
// w: scratch of 16*ne doubles.
inline void far_fill_ek_delta(const GalerkinEkBlock& ek, const std::size_t* idx, std::size_t ne,
                              const double* z_a, const double* rho_a, const double* Hp, double k,
                              double K, double* w, double* E, std::size_t N) noexcept {
    double* zc = w;
    double* rc = zc + ne;
    double* tmid = rc + ne;
    double* thalf = tmid + ne;
    double* S = thalf + ne;  // 12 planes of ne sums
    const double k2 = k * k;
#pragma omp simd
    for (std::size_t j = 0; j < ne; ++j) {
        const std::size_t n = idx[j];
        const double z = z_a[n], rho = rho_a[n], H = Hp[n];
        // z - z' = rho sinh t maps [-H, H] onto [t_lo, t_hi]
        const double t_lo = std::asinh((z - H) / rho);
        const double t_hi = std::asinh((z + H) / rho);
        zc[j] = z;
        rc[j] = rho;
        tmid[j] = 0.5 * (t_lo + t_hi);
        thalf[j] = 0.5 * (t_hi - t_lo);
        for (int i = 0; i < 12; ++i) S[i * ne + j] = 0.0;
    }
    auto cm = [](double ar, double ai, double br, double bi, double& r, double& i) {
        r = ar * br - ai * bi;
        i = ar * bi + ai * br;
    };
    for (std::size_t q = 0; q < ek.n_gl; ++q) {
        const double gx = ek.gx[q], gw = ek.gw[q];
#pragma omp simd
        for (std::size_t j = 0; j < ne; ++j) {
            const double rho = rc[j], rho2 = rho * rho, th = thalf[j];
            const double t = tmid[j] + th * gx;
            const double R = rho * std::cosh(t);
            const double zeta = rho * std::sinh(t);
            const double xi = zc[j] - zeta;
            const double wq = th * gw * R;
            const double kR = k * R, kR2 = kR * kR;
            // exp(-jkR)/R and the scaled radial derivatives -DG, D^2G/4, D^3G/8, D^4G/16
            const double br = std::cos(kR) / R, bi = -std::sin(kR) / R;
            const double inv2 = 1.0 / (R * R), inv4 = inv2 * inv2, inv6 = inv2 * inv4,
                         inv8 = inv2 * inv6;
            double d1r, d1i, d2r, d2i, d3r, d3i, d4r, d4i;
            cm(inv2, inv2 * kR, br, bi, d1r, d1i);
            const double c2 = 0.25 * inv4, c3 = -0.125 * inv6, c4 = 0.0625 * inv8;
            cm(c2 * (3.0 - kR2), c2 * (3.0 * kR), br, bi, d2r, d2i);
            cm(c3 * (15.0 - 6.0 * kR2), c3 * (15.0 * kR - kR2 * kR), br, bi, d3r, d3i);
            cm(c4 * (kR2 * kR2 - 45.0 * kR2 + 105.0), c4 * (105.0 * kR - 10.0 * kR2 * kR), br, bi,
               d4r, d4i);
            const double z4 = 4.0 * zeta * zeta;
            const double lzr = k2 * (-(d1r * 0.5) + rho2 * d2r) + 2.0 * (d2r + rho2 * d3r) +
                               z4 * (d3r + rho2 * d4r);
            const double lzi = k2 * (-(d1i * 0.5) + rho2 * d2i) + 2.0 * (d2i + rho2 * d3i) +
                               z4 * (d3i + rho2 * d4i);
            const double rz = rho * zeta, r4 = 4.0 * rho2;
            const double lrr = rz * (8.0 * d3r + r4 * d4r), lri = rz * (8.0 * d3i + r4 * d4i);
            // current weights 1, sin(k xi) and cos(k xi) - 1 = -2 sin^2(k xi/2)
            const double w_s = wq * std::sin(k * xi);
            const double sh = std::sin(0.5 * k * xi);
            const double w_o = -2.0 * wq * sh * sh;
            S[0 * ne + j] += wq * lzr;
            S[1 * ne + j] += wq * lzi;
            S[2 * ne + j] += wq * lrr;
            S[3 * ne + j] += wq * lri;
            S[4 * ne + j] += w_s * lzr;
            S[5 * ne + j] += w_s * lzi;
            S[6 * ne + j] += w_s * lrr;
            S[7 * ne + j] += w_s * lri;
            S[8 * ne + j] += w_o * lzr;
            S[9 * ne + j] += w_o * lzi;
            S[10 * ne + j] += w_o * lrr;
            S[11 * ne + j] += w_o * lri;
        }
    }
    // each field gains -j gain D: Re += gain Im D, Im -= gain Re D
    for (std::size_t j = 0; j < ne; ++j) {
        const std::size_t n = idx[j];
        const double gain = ek.src_a[n] * ek.src_a[n] * K;
        for (int i = 0; i < 6; ++i) {
            E[(2 * i) * N + n] += gain * S[(2 * i + 1) * ne + j];
            E[(2 * i + 1) * N + n] += -gain * S[(2 * i) * ne + j];
        }
    }
}

// One parallel region over the M test segments (static split). dst[X] are the
// (nnz, N) result arrays, or the caller's fold destination when fold.folding.
template <bool EK>
void sinusoidal_far_fill_region(const FarFillArgs& A, const GalerkinEkBlock* ek,
                                const FarFillFold& fold, std::complex<double>* const dst[3],
                                CancelWatch& watch, RegionErrors& errors) {
    const FarFillHost h = far_fill_host(A);
    const std::size_t N = A.N, G = A.n_gl, S = G + 3, P = N * S, nq = A.nq;
    const double k = A.k, k2 = k * k, half_k = 0.5 * k, K = h.K;
    const std::size_t scratch_doubles = far_fill_scratch_doubles(N, G);
    const double* glt = A.gl_t;
    const double* glw = A.gl_w;

    auto work = [&](std::size_t m, FarFillScratch& scr) {
        const std::size_t e0 = static_cast<std::size_t>(A.starts[m]);
        const std::size_t e1 = static_cast<std::size_t>(A.starts[m + 1]);
        if (e0 == e1) return;
        const std::size_t rows = e1 - e0, nrows = N * rows;
        scr.ensure(scratch_doubles);
        // Scratch, one contiguous table per quantity so that every pass runs
        // four sources at a time: the phase table holds the end half-phases
        // -(k/2) r2 and -(k/2) r1 of all sources, then psi, then the node
        // half-phases node-major (q*N + n); 1/r_q and delta_q likewise.
        double* ph = scr.buf.data();
        double* cph = ph + P;
        double* sph = cph + P;
        double* z_a = sph + P;
        double* rho_a = z_a + N;
        double* td_a = rho_a + N;
        double* rpf_a = td_a + N;
        double* dz1_a = rpf_a + N;
        double* dz2_a = dz1_a + N;
        double* r1_a = dz2_a + N;
        double* r2_a = r1_a + N;
        double* e2r_a = r2_a + N;  // exp(-jk r2), exp(-jk r1) and Re g_i = -2 s_i^2/r_i
        double* e2i_a = e2r_a + N;
        double* e1r_a = e2i_a + N;
        double* e1i_a = e1r_a + N;
        double* g2r_a = e1i_a + N;
        double* g1r_a = g2r_a + N;
        double* igr_a = g1r_a + N;  // node sums: I_G remainder and m_reg
        double* igi_a = igr_a + N;
        double* mrr_a = igi_a + N;
        double* mri_a = mrr_a + N;
        double* E = mri_a + N;      // 12 planes: Ez, Erho (re, im) of const, sin, cos - 1
        double* phi = E + 12 * N;   // 3 x N complex as (re, im) planes: [X][re|im][n]
        double* rinv = phi + 6 * N;
        double* dlt = rinv + N * G;

        // the band: the caller's rows when not folding, else a scratch band
        std::vector<std::complex<double>> band_store;
        std::complex<double>* band[3];
        if (fold.folding) {
            band_store.assign(3 * nrows, std::complex<double>(0.0, 0.0));
            for (int X = 0; X < 3; ++X) band[X] = band_store.data() + X * nrows;
        } else {
            for (int X = 0; X < 3; ++X) {
                band[X] = dst[X] + e0 * N;
                for (std::size_t i = 0; i < nrows; ++i) band[X][i] = 0.0;
            }
        }
        // the sources eligible for the EK delta with this test segment
        std::size_t n_elig = 0;
        if constexpr (EK) {
            const std::int64_t g = ek->g_obs[m];
            if (g >= 0) {
                scr.idx.resize(N);
                for (std::size_t n = 0; n < N; ++n)
                    if (ek->g_src[n] == g) scr.idx[n_elig++] = n;
            }
        }
        const double* Hp = h.H.data();
        const double* skp = h.sin_kH.data();
        const double* ckp = h.cos_kH.data();
        const double* cm1p = h.cos_kH_m1.data();
        const double* smp = h.smarg_kH.data();
        const double* sc = A.src_c;
        const double* st = A.src_t;
        const double w_hi = h.w_hi, w_lo = h.w_lo;

        for (std::size_t qt = 0; qt < nq; ++qt) {
            const std::size_t o = m * nq + qt;
            const double x0 = A.obs_c[3 * o], x1 = A.obs_c[3 * o + 1], x2 = A.obs_c[3 * o + 2];
            const double tau0 = A.obs_t[3 * o], tau1 = A.obs_t[3 * o + 1], tau2 = A.obs_t[3 * o + 2];
            const double a_o = A.obs_r[o];
            const double a_o2 = a_o * a_o;

#pragma omp simd
            for (std::size_t n = 0; n < N; ++n) {
                const double t0 = st[3 * n], t1 = st[3 * n + 1], t2 = st[3 * n + 2];
                const double v0 = x0 - sc[3 * n], v1 = x1 - sc[3 * n + 1], v2 = x2 - sc[3 * n + 2];
                const double z = t0 * v0 + t1 * v1 + t2 * v2;
                const double p0 = v0 - z * t0, p1 = v1 - z * t1, p2 = v2 - z * t2;
                const double rho2 = (p0 * p0 + p1 * p1 + p2 * p2) + a_o2;
                const double rho = std::sqrt(rho2);
                const double H = Hp[n];
                const double dz2 = z - H, dz1 = z + H;
                const double r2 = std::sqrt(dz2 * dz2 + rho2), r1 = std::sqrt(dz1 * dz1 + rho2);
                z_a[n] = z;
                rho_a[n] = rho;
                td_a[n] = tau0 * t0 + tau1 * t1 + tau2 * t2;
                rpf_a[n] = (p0 * tau0 + p1 * tau1 + p2 * tau2) / rho;
                dz1_a[n] = dz1;
                dz2_a[n] = dz2;
                r1_a[n] = r1;
                r2_a[n] = r2;
                ph[IX_H2 * N + n] = -half_k * r2;
                ph[IX_H1 * N + n] = -half_k * r1;
                ph[IX_PHI * N + n] = 2.0 * k * H * z / (r1 + r2);
                igr_a[n] = igi_a[n] = mrr_a[n] = mri_a[n] = 0.0;
            }
            for (std::size_t q = 0; q < G; ++q) {
                // r_q - r_ref without cancellation, from the nearer end
                const double tq = glt[q], step = h.step[q];
                const double* dz_ref = h.near2[q] ? dz2_a : dz1_a;
                const double* r_ref = h.near2[q] ? r2_a : r1_a;
                double* ri = rinv + q * N;
                double* dl = dlt + q * N;
                double* phq = ph + (IX_DQ + q) * N;
#pragma omp simd
                for (std::size_t n = 0; n < N; ++n) {
                    const double H = Hp[n], rho = rho_a[n];
                    const double dzq = z_a[n] - H * tq;
                    const double rq = std::sqrt(dzq * dzq + rho * rho);
                    ri[n] = 1.0 / rq;
                    const double d = H * step * (dz_ref[n] + dzq) / (r_ref[n] + rq);
                    dl[n] = d;
                    phq[n] = -half_k * d;
                }
            }

            sin_phase_sweep(ph, cph, sph, P);

            // full angles of the ends by the double-angle products
#pragma omp simd
            for (std::size_t n = 0; n < N; ++n) {
                const double c2 = cph[IX_H2 * N + n], s2 = sph[IX_H2 * N + n];
                const double c1 = cph[IX_H1 * N + n], s1 = sph[IX_H1 * N + n];
                e2r_a[n] = c2 * c2 - s2 * s2;
                e2i_a[n] = 2.0 * c2 * s2;
                e1r_a[n] = c1 * c1 - s1 * s1;
                e1i_a[n] = 2.0 * c1 * s1;
                g2r_a[n] = (-2.0 * s2 * s2) / r2_a[n];
                g1r_a[n] = (-2.0 * s1 * s1) / r1_a[n];
            }
            // the two smooth node sums, each source's in node order
            for (std::size_t q = 0; q < G; ++q) {
                const bool n2 = h.near2[q] != 0;
                const double* cr = cph + (n2 ? IX_H2 : IX_H1) * N;
                const double* sr = sph + (n2 ? IX_H2 : IX_H1) * N;
                const double* er = n2 ? e2r_a : e1r_a;
                const double* ei = n2 ? e2i_a : e1i_a;
                const double* gr = n2 ? g2r_a : g1r_a;
                const double* rr = n2 ? r2_a : r1_a;
                const double* cd = cph + (IX_DQ + q) * N;
                const double* sd = sph + (IX_DQ + q) * N;
                const double* ri = rinv + q * N;
                const double* dl = dlt + q * N;
                const double wq = glw[q];
#pragma omp simd
                for (std::size_t n = 0; n < N; ++n) {
                    // node half-angle by angle addition from the reference end
                    const double sq = cr[n] * sd[n] + sr[n] * cd[n];
                    const double cq = cr[n] * cd[n] - sr[n] * sd[n];
                    igr_a[n] += wq * ((-2.0 * sq * sq) * ri[n]);
                    igi_a[n] += wq * ((2.0 * sq * cq) * ri[n]);
                    // (exp(-jk delta) - 1) exp(-jk r_ref) - delta g_ref, over r_q
                    const double edr = -2.0 * sd[n] * sd[n], edi = 2.0 * sd[n] * cd[n];
                    const double gri = ei[n] / rr[n];  // Im g_ref = Im G_ref
                    const double tr = (edr * er[n] - edi * ei[n]) - dl[n] * gr[n];
                    const double ti = (edr * ei[n] + edi * er[n]) - dl[n] * gri;
                    const double wr = wq * ri[n];
                    mrr_a[n] += wr * tr;
                    mri_a[n] += wr * ti;
                }
            }

            // closed forms, four sources at a time
#pragma omp simd
            for (std::size_t n = 0; n < N; ++n) {
                far_fill_fields(k, k2, K, z_a[n], rho_a[n], Hp[n], dz1_a[n], dz2_a[n], r1_a[n],
                                r2_a[n], e2r_a[n], e2i_a[n], e1r_a[n], e1i_a[n], g2r_a[n],
                                g1r_a[n], cph[IX_PHI * N + n], sph[IX_PHI * N + n],
                                ph[IX_PHI * N + n], igr_a[n], igi_a[n], mrr_a[n], mri_a[n],
                                skp[n], ckp[n], cm1p[n], smp[n], w_hi, w_lo, E, N, n);
            }
            if constexpr (EK) {
                if (n_elig > 0)
                    far_fill_ek_delta(*ek, scr.idx.data(), n_elig, z_a, rho_a, Hp, k, K,
                                      dlt + N * G, E, N);
            }
#pragma omp simd
            for (std::size_t n = 0; n < N; ++n) {
                const double td = td_a[n], rpf = rpf_a[n];
                for (int X = 0; X < 3; ++X) {
                    phi[2 * X * N + n] = td * E[4 * X * N + n] + rpf * E[(4 * X + 2) * N + n];
                    phi[(2 * X + 1) * N + n] =
                        td * E[(4 * X + 1) * N + n] + rpf * E[(4 * X + 3) * N + n];
                }
            }

            // band update, sources innermost; cells sum in increasing qt
            for (std::size_t e = e0; e < e1; ++e) {
                const std::complex<double> w = A.w_entry[e * nq + qt];
                const double wr = w.real(), wi = w.imag();
                for (int X = 0; X < 3; ++X) {
                    double* bd = reinterpret_cast<double*>(band[X] + (e - e0) * N);
                    const double* pr = phi + 2 * X * N;
                    const double* pi = pr + N;
#pragma omp simd
                    for (std::size_t n = 0; n < N; ++n) {
                        bd[2 * n] += wr * pr[n] - wi * pi[n];
                        bd[2 * n + 1] += wr * pi[n] + wi * pr[n];
                    }
                }
            }
        }

        if (fold.folding) {
            for (int X = 0; X < 3; ++X) {
                double* d = reinterpret_cast<double*>(dst[X] + e0 * N);
                const double* v = reinterpret_cast<const double*>(band[X]);
                if (fold.fold_real) {
                    const double s = fold.fold_re;
#pragma omp simd
                    for (std::size_t i = 0; i < 2 * nrows; ++i) d[i] += s * v[i];
                } else {
                    const double sr = fold.fold_re, si = fold.fold_im;
#pragma omp simd
                    for (std::size_t i = 0; i < nrows; ++i) {
                        const double vr = v[2 * i], vi = v[2 * i + 1];
                        d[2 * i] += sr * vr - si * vi;
                        d[2 * i + 1] += sr * vi + si * vr;
                    }
                }
            }
        }
    };

#pragma omp parallel
    {
        FarFillScratch scratch;
#pragma omp for schedule(static)
        for (std::size_t m = 0; m < A.M; ++m) {
            if (watch.skip()) continue;
            errors.capture([&] { work(m, scratch); });
        }
    }
}
