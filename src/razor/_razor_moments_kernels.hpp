// Razor-blade segment moments M0 = int_0^h g dtau and M1 = int_0^h tau g dtau
// for every (observer point, source segment): the static part of the kernel in
// closed form, the smooth remainder (g - g_static) by the caller's rule. Plain
// C++ on raw pointers; the binding in _accel_razor_moments.cpp checks and
// allocates.
//
// Work is split into tiles of 8 observers x 128 segments. A segment tile's
// data and rule tables are laid out once per observer tile; each observer
// then runs the segments four at a time, one segment per AVX2 lane, so every
// pair sums its rule nodes in rule order and no pair's bits depend on where
// the tile boundaries fall (a partial tile is padded with harmless segments).
#pragma once

#include <immintrin.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "_accel_common.hpp"
#include "_ek_factor_inline.hpp"
#include "_stable_inline.hpp"

constexpr std::size_t RAZOR_OBS_TILE = 8;
constexpr std::size_t RAZOR_SEG_TILE = 128;
constexpr std::size_t RAZOR_LANES = 4;
// 1/(4 pi), the double nearest.
constexpr double RAZOR_INV_4PI = 0.07957747154594767;

struct RazorSegments {
    const double* p0;            // (n, 3) start points
    const double* t;             // (n, 3) unit tangents
    const double* h;             // (n,) lengths
    const double* a;             // (n,) regularising radii
    const double* a_ek;          // (n,) EK radii, null for the reduced kernel
    const std::int64_t* group;   // (n,) EK labels, null for the reduced kernel
    std::size_t n;
};

struct RazorRule {
    const double* x;  // nodes on [-1, 1]
    const double* w;
    std::size_t n;
};

// One thread's copy of a segment tile, structure of arrays, padded to whole
// lane groups. The rule tables are [group][node][lane].
class RazorTile {
public:
    // Doubles of scratch one thread needs for a rule of n_qp nodes.
    static std::size_t scratch_size(std::size_t n_qp) noexcept {
        return N_FIELDS * RAZOR_SEG_TILE + 3 * n_qp * RAZOR_SEG_TILE;
    }

    // scratch: scratch_size(n_qp) doubles; group: RAZOR_SEG_TILE labels.
    RazorTile(double* scratch, std::int64_t* group, std::size_t n_qp) noexcept
        : group_(group), nq_(n_qp) {
        double* f = scratch;
        for (std::size_t i = 0; i < N_FIELDS; ++i, f += RAZOR_SEG_TILE) field_[i] = f;
        tau_ = f;
        wq_ = tau_ + n_qp * RAZOR_SEG_TILE;
        twq_ = wq_ + n_qp * RAZOR_SEG_TILE;
    }

    // Copy segments [s_lo, s_lo + nt) and lay out their rule tables; pad the
    // last lane group with zero-length segments of unit radius and label -1.
    void load(const RazorSegments& S, const RazorRule& rule, std::size_t s_lo, std::size_t nt,
              bool ek) noexcept {
        nt_ = nt;
        n_groups_ = (nt + RAZOR_LANES - 1) / RAZOR_LANES;
        for (std::size_t js = 0; js < n_groups_ * RAZOR_LANES; ++js) {
            const bool real = js < nt;
            const std::size_t s = s_lo + js;
            for (int c = 0; c < 3; ++c) {
                field_[P0X + c][js] = real ? S.p0[3 * s + c] : 0.0;
                field_[TX + c][js] = real ? S.t[3 * s + c] : (c == 0 ? 1.0 : 0.0);
            }
            const double h = real ? S.h[s] : 0.0;
            const double a = real ? S.a[s] : 1.0;
            field_[H][js] = h;
            field_[A2][js] = a * a;
            double ea2 = 0.0, c3 = 0.0, c1 = 0.0;
            group_[js] = -1;
            if (ek && real) {
                const double ae = S.a_ek[s];
                const EkNumerators num(ae);
                ea2 = ae * ae;
                c3 = num.t1;
                c1 = num.t2;
                group_[js] = S.group[s];
            }
            field_[EA2][js] = ea2;
            field_[C3][js] = c3;
            field_[C1][js] = c1;
            const double half = 0.5 * h;
            const std::size_t grp = js / RAZOR_LANES, l = js % RAZOR_LANES;
            for (std::size_t q = 0; q < nq_; ++q) {
                const std::size_t i = (grp * nq_ + q) * RAZOR_LANES + l;
                tau_[i] = (rule.x[q] + 1.0) * half;
                wq_[i] = rule.w[q] * half;
                twq_[i] = tau_[i] * wq_[i];
            }
        }
    }

    // Moments of observer o against every segment of the tile, written to the
    // rows m0 and m1 (segment s_lo + js at index js). With EK, gip >= 0 is the
    // observer's label; lanes with another label take the reduced kernel.
    template <bool COMPLEX_K, bool EK, bool M1>
    void observer(const double* o, std::int64_t gip, double k_re, double k_im,
                  std::complex<double>* m0, std::complex<double>* m1) const noexcept;

private:
    enum Field { P0X, P0Y, P0Z, TX, TY, TZ, H, A2, EA2, C3, C1, N_FIELDS };

    __m256d load_field(Field f, std::size_t b) const noexcept {
        return _mm256_loadu_pd(field_[f] + b);
    }

    double* field_[N_FIELDS];
    std::int64_t* group_;
    double* tau_;
    double* wq_;
    double* twq_;
    std::size_t nq_;
    std::size_t nt_ = 0;
    std::size_t n_groups_ = 0;
};

template <bool COMPLEX_K, bool EK, bool M1>
void RazorTile::observer(const double* o, std::int64_t gip, double k_re, double k_im,
                         std::complex<double>* m0out, std::complex<double>* m1out) const noexcept {
    const __m256d ox = _mm256_set1_pd(o[0]), oy = _mm256_set1_pd(o[1]), oz = _mm256_set1_pd(o[2]);
    const __m256d kre = _mm256_set1_pd(k_re), kim = _mm256_set1_pd(k_im);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d inv4pi = _mm256_set1_pd(RAZOR_INV_4PI);
    const __m256i gipv = _mm256_set1_epi64x(gip);
    for (std::size_t grp = 0; grp < n_groups_; ++grp) {
        const std::size_t b = grp * RAZOR_LANES;
        // pair geometry
        const __m256d dx = _mm256_sub_pd(ox, load_field(P0X, b));
        const __m256d dy = _mm256_sub_pd(oy, load_field(P0Y, b));
        const __m256d dz = _mm256_sub_pd(oz, load_field(P0Z, b));
        const __m256d tx = load_field(TX, b), ty = load_field(TY, b), tz = load_field(TZ, b);
        const __m256d u_r = _mm256_add_pd(
            _mm256_add_pd(_mm256_mul_pd(dy, ty), _mm256_mul_pd(dx, tx)), _mm256_mul_pd(dz, tz));
        const __m256d px = _mm256_sub_pd(dx, _mm256_mul_pd(u_r, tx));
        const __m256d py = _mm256_sub_pd(dy, _mm256_mul_pd(u_r, ty));
        const __m256d pz = _mm256_sub_pd(dz, _mm256_mul_pd(u_r, tz));
        const __m256d perp = _mm256_add_pd(
            _mm256_add_pd(_mm256_mul_pd(px, px), _mm256_mul_pd(py, py)), _mm256_mul_pd(pz, pz));
        const __m256d rho2 = _mm256_add_pd(load_field(A2, b), perp);
        // static moments
        const __m256d u0 = _mm256_xor_pd(u_r, _mm256_set1_pd(-0.0));
        const __m256d u1 = _mm256_sub_pd(load_field(H, b), u_r);
        const __m256d r0 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u0, u0), rho2));
        const __m256d r1 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u1, u1), rho2));
        __m256d m0 = stable_asinh_diff(u0, u1, rho2, r0, r1);
        __m256d m1 = _mm256_add_pd(_mm256_mul_pd(u_r, m0), stable_sqrt_diff(u0, u1, r0, r1));
        __m256d c3 = zero, c1 = zero;
        if constexpr (EK) {
            // lanes whose label differs keep c3 = c1 = a2 = 0: the extended
            // formulas then give the reduced kernel's bits
            const __m256i gj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group_ + b));
            const __m256d elig = _mm256_castsi256_pd(_mm256_cmpeq_epi64(gj, gipv));
            const __m256d a2 = _mm256_and_pd(elig, load_field(EA2, b));
            c3 = _mm256_and_pd(elig, load_field(C3, b));
            c1 = _mm256_and_pd(elig, load_field(C1, b));
            const __m256d perp2 = _mm256_sub_pd(rho2, a2);
            const __m256d one = _mm256_set1_pd(1.0);
            const __m256d ir0 = _mm256_div_pd(one, r0), ir1 = _mm256_div_pd(one, r1);
            const __m256d r0c = _mm256_mul_pd(_mm256_mul_pd(r0, r0), r0);
            const __m256d r1c = _mm256_mul_pd(_mm256_mul_pd(r1, r1), r1);
            const __m256d ir0c = _mm256_div_pd(one, r0c), ir1c = _mm256_div_pd(one, r1c);
            const __m256d t3 = _mm256_mul_pd(
                _mm256_div_pd(c3, rho2),
                _mm256_sub_pd(_mm256_div_pd(u1, r1c), _mm256_div_pd(u0, r0c)));
            const __m256d t1 = _mm256_mul_pd(
                _mm256_div_pd(_mm256_mul_pd(c1, perp2), _mm256_mul_pd(rho2, rho2)),
                _mm256_sub_pd(_mm256_div_pd(u1, r1), _mm256_div_pd(u0, r0)));
            m0 = _mm256_sub_pd(_mm256_add_pd(m0, t3), t1);
            if constexpr (M1) {
                m1 = _mm256_add_pd(_mm256_mul_pd(u_r, m0), stable_sqrt_diff(u0, u1, r0, r1));
                m1 = _mm256_add_pd(m1, _mm256_mul_pd(c1, _mm256_sub_pd(ir1, ir0)));
                m1 = _mm256_sub_pd(m1, _mm256_mul_pd(c3, _mm256_sub_pd(ir1c, ir0c)));
            }
        }
        // smooth remainder, nodes in rule order
        __m256d a0r = zero, a0i = zero, a1r = zero, a1i = zero;
        const double* tau = tau_ + grp * nq_ * RAZOR_LANES;
        const double* wq = wq_ + grp * nq_ * RAZOR_LANES;
        const double* twq = twq_ + grp * nq_ * RAZOR_LANES;
        for (std::size_t q = 0; q < nq_; ++q) {
            const __m256d u = _mm256_sub_pd(_mm256_loadu_pd(tau + q * RAZOR_LANES), u_r);
            const __m256d R = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(u, u), rho2));
            __m256d Ere, Eim;
            if constexpr (COMPLEX_K) {
                stable_expm1_neg_jkR(kre, kim, R, Ere, Eim);
            } else {
                const __m256d x = _mm256_mul_pd(kre, R);
                Ere = stable_cos_minus_one(x);
                Eim = _mm256_xor_pd(_ZGVdN4v_sin(x), _mm256_set1_pd(-0.0));
            }
            __m256d Nre = Ere, Nim = Eim;
            if constexpr (EK) {
                const __m256d R2 = _mm256_mul_pd(R, R);
                const __m256d T2 = _mm256_div_pd(c1, R2);
                const __m256d T1 = _mm256_div_pd(c3, _mm256_mul_pd(R2, R2));
                __m256d fr, fi, extra;
                if constexpr (COMPLEX_K) {
                    const __m256d kr = _mm256_mul_pd(kre, R), kri = _mm256_mul_pd(kim, R);
                    ek_factor_terms_lossy(kr, kri, T1, T2, fr, fi);
                    // Re(fac - fac0) = T1 (-3 kri - Re x^2) + T2 kri
                    const __m256d rex2 = _mm256_sub_pd(_mm256_mul_pd(kr, kr), _mm256_mul_pd(kri, kri));
                    const __m256d m3kri = _mm256_mul_pd(_mm256_set1_pd(-3.0), kri);
                    extra = _mm256_add_pd(_mm256_mul_pd(T1, _mm256_sub_pd(m3kri, rex2)),
                                          _mm256_mul_pd(T2, kri));
                } else {
                    const __m256d x = _mm256_mul_pd(kre, R);
                    ek_factor_terms(x, T1, T2, fr, fi);
                    extra = _mm256_xor_pd(_mm256_mul_pd(T1, _mm256_mul_pd(x, x)), _mm256_set1_pd(-0.0));
                }
                Nre = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(fr, Ere), _mm256_mul_pd(fi, Eim)),
                                    extra);
                Nim = _mm256_add_pd(fi, _mm256_add_pd(_mm256_mul_pd(fi, Ere), _mm256_mul_pd(fr, Eim)));
            }
            const __m256d nr = _mm256_div_pd(Nre, R);
            const __m256d ni = _mm256_div_pd(Nim, R);
            const __m256d w = _mm256_loadu_pd(wq + q * RAZOR_LANES);
            a0r = _mm256_add_pd(a0r, _mm256_mul_pd(w, nr));
            a0i = _mm256_add_pd(a0i, _mm256_mul_pd(w, ni));
            if constexpr (M1) {
                const __m256d tw = _mm256_loadu_pd(twq + q * RAZOR_LANES);
                a1r = _mm256_add_pd(a1r, _mm256_mul_pd(tw, nr));
                a1i = _mm256_add_pd(a1i, _mm256_mul_pd(tw, ni));
            }
        }
        // combine and write the tile's real lanes
        const std::size_t n_lanes = nt_ - b < RAZOR_LANES ? nt_ - b : RAZOR_LANES;
        alignas(32) double re[RAZOR_LANES], im[RAZOR_LANES];
        _mm256_store_pd(re, _mm256_mul_pd(_mm256_add_pd(a0r, m0), inv4pi));
        _mm256_store_pd(im, _mm256_mul_pd(a0i, inv4pi));
        for (std::size_t l = 0; l < n_lanes; ++l) m0out[b + l] = {re[l], im[l]};
        if constexpr (M1) {
            _mm256_store_pd(re, _mm256_mul_pd(_mm256_add_pd(a1r, m1), inv4pi));
            _mm256_store_pd(im, _mm256_mul_pd(a1i, inv4pi));
            for (std::size_t l = 0; l < n_lanes; ++l) m1out[b + l] = {re[l], im[l]};
        }
    }
}

// The parallel region of razor_seg_moments (COMPLEX_K false) and
// razor_seg_moments_cplx (true). group_i is null for the reduced kernel;
// M1 is null when it is not wanted. Observer tiles are split by the static
// schedule; each polls the cancel word once. Per-thread scratch is allocated
// in the region and a failure there is recorded in errors, never thrown.
template <bool COMPLEX_K>
void razor_seg_moments_impl(const double* obs, std::size_t n_obs, const RazorSegments& S,
                            const RazorRule& rule, double k_re, double k_im,
                            const std::int64_t* group_i, std::complex<double>* M0,
                            std::complex<double>* M1, CancelWatch& cancel, RegionErrors& errors) {
    const bool ek_on = group_i != nullptr;
    const std::size_t n_seg = S.n;
    const std::size_t n_tiles = (n_obs + RAZOR_OBS_TILE - 1) / RAZOR_OBS_TILE;
    if (!COMPLEX_K) k_im = 0.0;
#pragma omp parallel
    {
        std::vector<double> scratch;
        std::vector<std::int64_t> labels;
        bool ready = false;
        errors.capture([&] {
            scratch.assign(RazorTile::scratch_size(rule.n), 0.0);
            labels.assign(RAZOR_SEG_TILE, -1);
            ready = true;
        });
        RazorTile tile(scratch.data(), labels.data(), rule.n);

#pragma omp for schedule(static)
        for (std::size_t it = 0; it < n_tiles; ++it) {
            if (cancel.skip()) continue;
            if (!ready) continue;  // the region's error is already recorded
            const std::size_t p_lo = it * RAZOR_OBS_TILE;
            const std::size_t p_hi = p_lo + RAZOR_OBS_TILE < n_obs ? p_lo + RAZOR_OBS_TILE : n_obs;
            for (std::size_t s_lo = 0; s_lo < n_seg; s_lo += RAZOR_SEG_TILE) {
                const std::size_t nt = n_seg - s_lo < RAZOR_SEG_TILE ? n_seg - s_lo : RAZOR_SEG_TILE;
                tile.load(S, rule, s_lo, nt, ek_on);
                for (std::size_t p = p_lo; p < p_hi; ++p) {
                    const std::int64_t gip = ek_on ? group_i[p] : -1;
                    std::complex<double>* m0 = M0 + p * n_seg + s_lo;
                    std::complex<double>* m1 = M1 ? M1 + p * n_seg + s_lo : nullptr;
                    const double* o = obs + 3 * p;
                    if (gip >= 0) {
                        if (m1) tile.observer<COMPLEX_K, true, true>(o, gip, k_re, k_im, m0, m1);
                        else tile.observer<COMPLEX_K, true, false>(o, gip, k_re, k_im, m0, m1);
                    } else {
                        if (m1) tile.observer<COMPLEX_K, false, true>(o, gip, k_re, k_im, m0, m1);
                        else tile.observer<COMPLEX_K, false, false>(o, gip, k_re, k_im, m0, m1);
                    }
                }
            }
        }
    }
}
