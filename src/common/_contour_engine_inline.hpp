// Adaptive lambda-contour engine shared by the lossy-interface fills of
// _accelerators and by _sixfold_kernels: integrates a 1- or 6-component
// lambda-integrand from 0 to infinity along a half-sine detour over the head
// [0, a] and real-axis panels cut at the asymptotic zeros of J0(lambda rho)
// beyond it, with Wynn-epsilon extrapolation when the panel budget runs out.
// Also holds J0(x) and J1(x)/x at complex x, which every integrand calls.
//
// Plain C++ (no Python objects), allocation-free and re-entrant: every piece
// keeps its scratch on the stack, so OpenMP threads may run it at once on
// their own integrands. Nothing here throws; numerical trouble shows in the
// values and in the health record.
#pragma once

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>

namespace bv_contour {

using cd = std::complex<double>;

inline constexpr double BV_PI = 3.141592653589793;

// ---------------------------------------------------------------------------
// J0(x) and J1(x)/x at complex x
//
// |x| < 1e-6: two-term series; |x| < 8: ascending series with a stopping test
// relative to the largest term seen (so a sum near a zero of J0 does not stop
// early or run long); 8 <= |x| < 25: Miller's downward recurrence normalised by
// J0 + 2(J2 + J4 + ...) = 1; |x| >= 25: Hankel's P/Q expansion truncated at its
// smallest term. Real x runs the same code in real arithmetic so that the
// tail of the contour pays no complex cost and returns exact +0.0 imaginary
// parts. Measured against mpmath, relative to the envelope
// e^{|Im x|}/sqrt(max(|x|, 1)): a few 1e-14 up to |Im x| = 5 in every branch
// (the engine keeps |Im x| within its detour, typically below 1); the series
// and the recurrence then lose about eps*e^{|Im x|} to cancellation, 1e-13 at
// |Im x| = 10 and 1e-8 near x = 20j.
// ---------------------------------------------------------------------------

// 1/n for n = 0..81 (entry 0 unused): coefficients without divisions.
inline constexpr double BV_INV[82] = {
    0.0,
    1.0 / 1,  1.0 / 2,  1.0 / 3,  1.0 / 4,  1.0 / 5,  1.0 / 6,  1.0 / 7,  1.0 / 8,  1.0 / 9,
    1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13, 1.0 / 14, 1.0 / 15, 1.0 / 16, 1.0 / 17, 1.0 / 18,
    1.0 / 19, 1.0 / 20, 1.0 / 21, 1.0 / 22, 1.0 / 23, 1.0 / 24, 1.0 / 25, 1.0 / 26, 1.0 / 27,
    1.0 / 28, 1.0 / 29, 1.0 / 30, 1.0 / 31, 1.0 / 32, 1.0 / 33, 1.0 / 34, 1.0 / 35, 1.0 / 36,
    1.0 / 37, 1.0 / 38, 1.0 / 39, 1.0 / 40, 1.0 / 41, 1.0 / 42, 1.0 / 43, 1.0 / 44, 1.0 / 45,
    1.0 / 46, 1.0 / 47, 1.0 / 48, 1.0 / 49, 1.0 / 50, 1.0 / 51, 1.0 / 52, 1.0 / 53, 1.0 / 54,
    1.0 / 55, 1.0 / 56, 1.0 / 57, 1.0 / 58, 1.0 / 59, 1.0 / 60, 1.0 / 61, 1.0 / 62, 1.0 / 63,
    1.0 / 64, 1.0 / 65, 1.0 / 66, 1.0 / 67, 1.0 / 68, 1.0 / 69, 1.0 / 70, 1.0 / 71, 1.0 / 72,
    1.0 / 73, 1.0 / 74, 1.0 / 75, 1.0 / 76, 1.0 / 77, 1.0 / 78, 1.0 / 79, 1.0 / 80, 1.0 / 81,
};

inline double bv_norm2(double x) noexcept { return x * x; }
inline double bv_norm2(const cd& x) noexcept { return x.real() * x.real() + x.imag() * x.imag(); }

// Cheap modulus bound: the larger component (a NaN imaginary part is ignored).
inline double bv_mag(double x) noexcept { return std::fabs(x); }
inline double bv_mag(const cd& x) noexcept {
    const double ar = std::fabs(x.real()), ai = std::fabs(x.imag());
    return ai > ar ? ai : ar;
}

inline bool bv_finite(const cd& z) noexcept {
    return std::isfinite(z.real()) && std::isfinite(z.imag());
}

template <class T>
inline void bv_bessel_series(const T& z, T& j0, T& j1) noexcept {
    const T w = -0.25 * (z * z);
    T t0 = 1.0, s0 = 1.0, t1 = 0.5, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        const double rm = BV_INV[m];
        t0 = t0 * ((rm * rm) * w);
        t1 = t1 * ((BV_INV[m + 1] * rm) * w);
        s0 += t0;
        s1 += t1;
        const double n0 = bv_norm2(t0), n1 = bv_norm2(t1);
        if (n0 > p0) p0 = n0;
        if (n1 > p1) p1 = n1;
        if (n0 <= 1e-38 * p0 && n1 <= 1e-38 * p1) break;
    }
    j0 = s0;
    j1 = z * s1;
}

template <class T>
inline void bv_bessel_miller(const T& z, double az, T& j0, T& j1) noexcept {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T r = 2.0 / z;
    T fp1 = 0.0, f = 1e-280, s = 0.0, F0 = 0.0, F1 = 0.0;
    for (int n = M; n >= 1; --n) {
        if ((n & 1) == 0) s += 2.0 * f;
        T fm1 = (static_cast<double>(n) * r) * f - fp1;
        if (n == 2) F1 = fm1;
        if (n == 1) F0 = fm1;
        // the seed grows like J_n falls: rescale everything held so far
        if (bv_mag(fm1) > 1e250) {
            fm1 *= 1e-250;
            f *= 1e-250;
            s *= 1e-250;
            F0 *= 1e-250;
            F1 *= 1e-250;
        }
        fp1 = f;
        f = fm1;
    }
    s += F0;
    const T inv = 1.0 / s;
    j0 = F0 * inv;
    j1 = F1 * inv;
}

// Hankel's P and Q sums for mu = 4 nu^2, cut at the first term that stops
// shrinking (the series is asymptotic, not convergent).
template <class T>
inline void bv_bessel_pq(const T& z, double mu, T& P, T& Q) noexcept {
    T c = 1.0;
    P = 1.0;
    Q = 0.0;
    double prev = HUGE_VAL;
    const T iz = 1.0 / z;
    for (int k = 1; k <= 40; ++k) {
        const double odd = static_cast<double>(2 * k - 1);
        c = c * (((mu - odd * odd) * 0.125 * BV_INV[k]) * iz);
        const double m = bv_norm2(c);
        if (!(m < prev)) break;
        switch (k & 3) {
            case 1: Q += c; break;
            case 2: P -= c; break;
            case 3: Q -= c; break;
            default: P += c; break;
        }
        if (m < 1e-40) break;
        prev = m;
    }
}

template <class T>
inline void bv_bessel_asymptotic(const T& z, T& j0, T& j1) noexcept {
    T P0, Q0, P1, Q1;
    bv_bessel_pq(z, 0.0, P0, Q0);
    bv_bessel_pq(z, 4.0, P1, Q1);
    const T cz = std::cos(z), sz = std::sin(z);
    const T pref = std::sqrt(1.0 / (BV_PI * z));
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    j1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
}

template <class T>
inline void bv_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) noexcept {
    if (nz < 64.0) {
        bv_bessel_series(z, b0, b1);
    } else if (nz < 625.0) {
        bv_bessel_miller(z, std::sqrt(nz), b0, b1);
    } else {
        bv_bessel_asymptotic(z, b0, b1);  // NaN nz lands here too
    }
}

inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) noexcept {
    const double xr = x.real(), xi = x.imag();
    const double nx = xr * xr + xi * xi;
    if (nx < 1e-12) {
        const cd xx(xr * xr - xi * xi, 2.0 * xr * xi);
        j0 = 1.0 - 0.25 * xx;
        j1x = 0.5 - 0.0625 * xx;
        return;
    }
    if (xi == 0.0) {
        const double ax = std::fabs(xr);
        double b0, b1;
        bv_bessel_j0_j1(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    // both functions are even: keep Re z >= 0 for the asymptotic form
    const cd z = xr < 0.0 ? -x : x;
    cd b0, b1;
    bv_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

// ---------------------------------------------------------------------------
// Panel quadrature and path functors
// ---------------------------------------------------------------------------

// Half-sine detour lam(t) = t + jH sin(pi t / a) over [0, a]; writes the
// integrand times dlam/dt.
template <int NC, class F>
struct HeadWrap {
    const F& f;
    double a;
    double H;

    HeadWrap(const F& f_, double a_, double H_) : f(f_), a(a_), H(H_) {}

    void operator()(double t, cd* out) const {
        const double arg = (t * BV_PI) / a;
        const double s = std::sin(arg), c = std::cos(arg);
        const cd lam(t, H * s);
        const cd dl(1.0, ((BV_PI / a) * H) * c);
        f(lam, out);
        for (int k = 0; k < NC; ++k) out[k] *= dl;
    }
};

// Real axis, lam = t.
template <int NC, class F>
struct TailWrap {
    const F& f;

    explicit TailWrap(const F& f_) : f(f_) {}

    void operator()(double z, cd* out) const { f(cd(z, 0.0), out); }
};

template <int NC, class G>
inline void gauss_segment(const G& g, double z0, double z1, const double* gx, const double* gw,
                          int ng, cd* out) {
    const double mid = 0.5 * (z0 + z1), half = 0.5 * (z1 - z0);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    for (int i = 0; i < ng; ++i) {
        cd fv[NC];
        g(std::fma(half, gx[i], mid), fv);
        const double w = half * gw[i];
        for (int c = 0; c < NC; ++c) out[c] += w * fv[c];
    }
}

// Levels after which no sub-interval of [z0, z1] can be split in doubles any
// more: a sub-interval of level L is about |z1 - z0| / 2^L wide, and once that
// is below the spacing of doubles inside [z0, z1] (2^-1074 where it contains
// or touches 0, else the ulp of its end of least magnitude) every midpoint
// rounds onto an end, so deeper levels only repeat the same intervals and
// their sums. The margin covers the midpoints' rounding (a level may leave a
// sub-interval one spacing wider than half its parent, and three spacings
// take two more levels): a bound too high costs nothing, one too low would
// cut a refinement short. Non-finite ends or widths take the bound of the
// widest finite interval, 2^1024 over 2^-1074.
inline constexpr int BV_SPLIT_MARGIN = 8;
inline constexpr int BV_SPLIT_CAP = 1024 + 1074 + BV_SPLIT_MARGIN;

inline int split_levels(double z0, double z1) noexcept {
    const double w = std::fabs(z1 - z0);
    if (!(w <= DBL_MAX)) return BV_SPLIT_CAP;  // NaN or infinite end or width
    if (w == 0.0) return BV_SPLIT_MARGIN;
    const double a0 = std::fabs(z0), a1 = std::fabs(z1);
    const double lo = a0 < a1 ? a0 : a1;
    int spacing = -1074;
    if (lo > 0.0 && (z0 > 0.0) == (z1 > 0.0)) {
        const int e = std::ilogb(lo) - 52;
        if (e > spacing) spacing = e;
    }
    return std::ilogb(w) + 1 - spacing + BV_SPLIT_MARGIN;
}

// What every level of one bisection shares, passed by reference so that a
// level's frame holds little more than its right half.
template <class G>
struct BisectCtx {
    const G& g;
    const double* gx;
    const double* gw;
    int ng;
    double rtol;
    double ref;
};

// One level: the halves of [z0, z1] tested against the whole in acc. Accepted
// (or may_split false): acc takes the two-half estimate and false comes back.
// Otherwise acc takes the left half and right the right half for the two
// sub-bisections. Out of line, so the recursion's frames keep none of the
// integrand's temporaries.
template <int NC, class G>
[[gnu::noinline]] bool bisect_level(const BisectCtx<G>& c, double z0, double mid, double z1,
                                    bool may_split, cd* acc, cd* right) {
    cd left[NC];
    gauss_segment<NC>(c.g, z0, mid, c.gx, c.gw, c.ng, left);
    gauss_segment<NC>(c.g, mid, z1, c.gx, c.gw, c.ng, right);
    double err = 0.0, bmax = 0.0;
    for (int k = 0; k < NC; ++k) {
        const cd better = left[k] + right[k];
        const double e = std::abs(better - acc[k]);
        const double b = std::abs(better);
        if (e > err) err = e;
        if (b > bmax) bmax = b;
    }
    const double s = c.ref > bmax ? c.ref : bmax;
    const double scale = 1e-300 > s ? 1e-300 : s;
    if (!may_split || c.rtol * scale >= err) {
        for (int k = 0; k < NC; ++k) acc[k] = left[k] + right[k];
        return false;
    }
    for (int k = 0; k < NC; ++k) acc[k] = left[k];
    return true;
}

// acc holds the whole on entry and the result on return: the left subtree
// works in its parent's acc, so each level keeps only its right half.
template <int NC, class G>
[[gnu::noinline]] void bisect(const BisectCtx<G>& c, double z0, double z1, int depth, cd* acc) {
    const double mid = 0.5 * (z0 + z1);
    cd right[NC];
    if (!bisect_level<NC>(c, z0, mid, z1, depth > 0, acc, right)) return;
    bisect<NC>(c, z0, mid, depth - 1, acc);
    bisect<NC>(c, mid, z1, depth - 1, right);
    for (int k = 0; k < NC; ++k) acc[k] = acc[k] + right[k];
}

// Bisects until the two-half estimate agrees with the whole within
// rtol * max(ref, |better|), or depth runs out; the result is always the
// two-half estimate. An all-NaN interval has err = 0 and is accepted at once.
// The depth is cut to split_levels(z0, z1), which changes no result and keeps
// any int depth within the stack (a tolerance that never accepts still costs
// 2^depth panels).
template <int NC, class G>
inline void adaptive_segment(const G& g, double z0, double z1, double rtol, int depth,
                             const double* gx, const double* gw, int ng, const cd* whole,
                             double ref, cd* out) {
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, out);
    } else {
        for (int c = 0; c < NC; ++c) out[c] = whole[c];
    }
    const int levels = split_levels(z0, z1);
    const BisectCtx<G> ctx{g, gx, gw, ng, rtol, ref};
    bisect<NC>(ctx, z0, z1, depth < levels ? depth : levels, out);
}

// ---------------------------------------------------------------------------
// Detoured head
// ---------------------------------------------------------------------------

// Edge-list capacity: 8 fixed edges and 5 per mark, so HEAD_MAX_MARKS marks.
inline constexpr int MAXE = 28;
inline constexpr int HEAD_MAX_MARKS = (MAXE - 8) / 5;

// Integrates [0, a] along the half-sine detour, cut at sevenths of a and at
// 0.6, 0.85, 1, 1.15 and 1.4 times each branch-point mark; returns the number
// of intervals. Marks past the fourth are ignored: the edge list has room for
// four.
template <int NC, class F>
inline int head_contour(const F& f, double a, double rho, const double* marks, int nmarks,
                        double rtol, int depth, double detour, const double* gx, const double* gw,
                        int ng, cd* out) {
    // Im(lam rho) stays within the caller's detour, but the path always
    // leaves the axis (by 1e-6 a at least) and never rises above 0.35 a.
    const double rfloor = rho > 1e-12 ? rho : 1e-12;
    const double q = detour / rfloor;
    const double cap = 0.35 * a;
    const double inner = q < cap ? q : cap;  // a NaN quotient takes the cap
    const double floor_h = 1e-6 * a;
    const double H = inner > floor_h ? inner : floor_h;
    const HeadWrap<NC, F> g(f, a, H);

    double e[MAXE];
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int i = 1; i <= 6; ++i) e[ne++] = i * a / 7.0;
    static constexpr double ws[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    const int nm = nmarks < HEAD_MAX_MARKS ? nmarks : HEAD_MAX_MARKS;
    for (int im = 0; im < nm; ++im) {
        for (double w : ws) {
            const double v = w * marks[im];
            if (v > 0.0 && v < a) e[ne++] = v;
        }
    }
    // insertion sort: at most 28 values, and safe with a NaN among them
    for (int i = 1; i < ne; ++i) {
        const double v = e[i];
        int j = i;
        while (j > 0 && v < e[j - 1]) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = v;
    }
    int nd = 0;
    for (int i = 0; i < ne; ++i)
        if (nd == 0 || !(e[i] == e[nd - 1])) e[nd++] = e[i];

    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    for (int i = 0; i + 1 < nd; ++i) {
        cd part[NC];
        adaptive_segment<NC>(g, e[i], e[i + 1], rtol, depth, gx, gw, ng, nullptr, 0.0, part);
        for (int c = 0; c < NC; ++c) out[c] = i == 0 ? part[c] : out[c] + part[c];
    }
    return nd > 1 ? nd - 1 : 0;
}

// ---------------------------------------------------------------------------
// Paneled tail and Wynn acceleration
// ---------------------------------------------------------------------------

inline constexpr int BV_TAIL_KEEP = 41;

// Largest complex modulus over n values; NaN moduli never win.
inline double bv_max_abs(const cd* v, int n) noexcept {
    double m = 0.0;
    for (int c = 0; c < n; ++c) {
        const double a = std::abs(v[c]);
        if (a > m) m = a;
    }
    return m;
}

// Wynn's epsilon algorithm on n partial sums (rows of NC values, oldest
// first); returns the last entry of the highest even column that is finite
// in every component, else the last partial sum.
//
// A difference below 1e-300 means that component's column has converged
// exactly (an identically zero component does so at once). Its reciprocal is
// taken as 1e300 to keep the table going, but two such entries side by side
// cancel and the next even column reads about 1e300: so a component stops
// taking new estimates from the column where it first meets one and keeps
// the value it had.
template <int NC>
inline void wynn_epsilon(const cd* s, int n, cd* best) {
    cd prev[BV_TAIL_KEEP * NC] = {}, cur[BV_TAIL_KEEP * NC] = {}, nxt[BV_TAIL_KEEP * NC] = {};
    bool frozen[NC] = {};
    if (n > BV_TAIL_KEEP) n = BV_TAIL_KEEP;
    if (n < 1) return;
    for (int c = 0; c < NC; ++c) best[c] = s[(n - 1) * NC + c];
    for (int i = 0; i < n * NC; ++i) cur[i] = s[i];
    int m = n;
    for (int k = 1; k <= n - 1; ++k) {
        for (int i = 0; i <= m - 2; ++i) {
            for (int c = 0; c < NC; ++c) {
                cd d = cur[(i + 1) * NC + c] - cur[i * NC + c];
                if (std::abs(d) < 1e-300) {
                    d = cd(1e-300, 0.0);
                    frozen[c] = true;
                }
                nxt[i * NC + c] = prev[(i + 1) * NC + c] + 1.0 / d;
            }
        }
        for (int i = 0; i < (m - 1) * NC; ++i) {
            prev[i] = cur[i];
            cur[i] = nxt[i];
        }
        --m;
        if ((k & 1) == 0) {
            bool ok = true;
            for (int c = 0; c < NC; ++c) {
                const cd v = cur[(m - 1) * NC + c];
                if (!frozen[c] && !(std::fabs(v.real()) <= DBL_MAX && std::fabs(v.imag()) <= DBL_MAX))
                    ok = false;
            }
            if (ok)
                for (int c = 0; c < NC; ++c)
                    if (!frozen[c]) best[c] = cur[(m - 1) * NC + c];
        }
    }
}

// Real-axis tail from a to infinity: panels end at the asymptotic zeros of
// J0(lam rho) or after 1.5/h, each refined to depth 6; stops after two quiet
// panels in a row, or at the budget, where 8 or more partial sums are
// extrapolated.
template <int NC, class F>
inline void tail_below(const F& f, double a, double rho, double h, const cd* ref, double rtol,
                       const double* gx, const double* gw, int ng, int max_panels, cd* out,
                       int& parts_out, bool& converged_out, bool& accel_out) {
    double dl_decay;
    if (h > 0.0 && 1.5 / h <= DBL_MAX) {
        dl_decay = 1.5 / h;
    } else {
        const double ten_a = 10.0 * a;
        dl_decay = ten_a > 1.0 ? ten_a : 1.0;
    }
    double lat = HUGE_VAL, off = 0.0;
    if (rho > 0.0) {
        lat = BV_PI / rho;
        off = -BV_PI / (4.0 * rho);
    }
    const double ref_scale = ref != nullptr ? bv_max_abs(ref, NC) : 0.0;

    cd acc[NC] = {};
    cd ring[BV_TAIL_KEEP * NC] = {};
    int parts = 0, quiet = 0;
    double z = a;
    if (max_panels < 1) {
        for (int c = 0; c < NC; ++c) out[c] = 0.0;
        parts_out = 0;
        converged_out = false;
        accel_out = false;
        return;
    }
    const TailWrap<NC, F> g(f);
    for (;;) {
        double nz = HUGE_VAL;
        if (lat <= DBL_MAX) {
            // 1e-9 of a step: a panel starting on a lattice point ends at the next one
            const double n = std::floor((z - off) / lat + 1e-9) + 1.0;
            nz = off + n * lat;
        }
        const double zc = z + dl_decay;
        const double znext = zc < nz ? zc : nz;
        cd contrib[NC];
        adaptive_segment<NC>(g, z, znext, rtol, 6, gx, gw, ng, nullptr, ref_scale, contrib);
        for (int c = 0; c < NC; ++c) {
            acc[c] += contrib[c];
            ring[(parts % BV_TAIL_KEEP) * NC + c] = acc[c];
        }
        ++parts;
        const double cmax = bv_max_abs(contrib, NC);
        const double smax = bv_max_abs(acc, NC);
        double s = 1e-300;
        if (ref_scale > s) s = ref_scale;
        if (smax > s) s = smax;
        if (cmax == 0.0 || cmax < rtol * s) {
            ++quiet;
        } else {
            quiet = 0;
        }
        if (quiet >= 2) {
            for (int c = 0; c < NC; ++c) out[c] = acc[c];
            parts_out = parts;
            converged_out = true;
            accel_out = false;
            return;
        }
        if (parts == max_panels) break;
        z = znext;
    }
    converged_out = false;
    parts_out = parts;
    if (parts < 8) {
        for (int c = 0; c < NC; ++c) out[c] = acc[c];
        accel_out = false;
        return;
    }
    const int keep = parts < BV_TAIL_KEEP ? parts : BV_TAIL_KEEP;
    cd hist[BV_TAIL_KEEP * NC];
    for (int i = 0; i < keep; ++i) {
        const int row = (parts - keep + i) % BV_TAIL_KEEP;
        for (int c = 0; c < NC; ++c) hist[i * NC + c] = ring[row * NC + c];
    }
    wynn_epsilon<NC>(hist, keep, out);
    accel_out = true;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

struct ContourHealth {
    std::int32_t head_panels;
    std::int32_t tail_panels;
    bool converged;
    bool accel;
};

// Head over [0, 1.1 max(|k_p|, |k_m|)] with marks k_p and |Re k_m|, then the
// tail with the head's values as reference scale. A result that is not
// finite in every component is never reported converged, whatever the
// tail's stopping rule saw (two NaN panels count as quiet there).
template <int NC, class F>
inline ContourHealth run_contour(const F& f, double k_p, const cd& k_m, double rho, double h,
                                 double rtol, int depth, double detour, const double* gx,
                                 const double* gw, int ng, int max_panels, cd* out) {
    const double ap = std::fabs(k_p), am = std::abs(k_m);
    const double a = 1.1 * (am > ap ? am : ap);  // a NaN |k_m| leaves |k_p|
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    ContourHealth hr{};
    cd head[NC], tail[NC];
    hr.head_panels = head_contour<NC>(f, a, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head);
    int parts = 0;
    bool conv = false, accel = false;
    tail_below<NC>(f, a, rho, h, head, rtol, gx, gw, ng, max_panels, tail, parts, conv, accel);
    bool finite = true;
    for (int c = 0; c < NC; ++c) {
        out[c] = head[c] + tail[c];
        if (!bv_finite(out[c])) finite = false;
    }
    hr.tail_panels = parts;
    hr.converged = conv && finite;
    hr.accel = accel;
    return hr;
}

}  // namespace bv_contour
