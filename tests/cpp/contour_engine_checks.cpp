// Checks of the contour engine's templates that Python cannot reach: rule
// exactness, evaluation bounds, the bisection's depth bound, the detour's path
// derivative, the head's edge list, a closed form across a branch point,
// Wynn's epsilon, the tail's panel walk, the health record and the Gauss-rule
// checks. Built and run by
// tests/test_contour_engine.py; prints one line per failure and a summary.
#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "_branch_cut_inline.hpp"
#include "_bv568_gauss_rule.hpp"
#include "_contour_engine_inline.hpp"

using namespace bv_contour;

static int n_pass = 0, n_fail = 0;

#define CHECK(cond, ...)                                        \
    do {                                                        \
        if (cond) {                                             \
            ++n_pass;                                           \
        } else {                                                \
            ++n_fail;                                           \
            std::printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::printf(__VA_ARGS__);                           \
            std::printf("\n");                                  \
        }                                                       \
    } while (0)

// Gauss-Legendre rule of n points on [-1, 1] by Newton on P_n.
static void legendre_rule(int n, std::vector<double>& x, std::vector<double>& w) {
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
        double t = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1.0, p1 = t;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2 * k - 1) * t * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            if (n == 1) p0 = 1.0;
            dp = n * (t * p1 - p0) / (t * t - 1.0);
            const double dt = p1 / dp;
            t -= dt;
            if (std::fabs(dt) < 1e-16) break;
        }
        x[i] = t;
        w[i] = 2.0 / ((1.0 - t * t) * dp * dp);
    }
}

template <int NC>
struct Poly {  // lam^p in every component
    int p;
    void operator()(const cd& lam, cd* out) const {
        for (int c = 0; c < NC; ++c) out[c] = std::pow(lam, p);
    }
};

struct Counting {  // a wiggle no rule integrates exactly, counting evaluations
    mutable long calls = 0;
    void operator()(const cd& lam, cd* out) const {
        ++calls;
        out[0] = std::exp(cd(0.0, 37.0) * lam) * std::sqrt(lam + 0.001);
    }
};

struct ExpJ {
    void operator()(const cd& lam, cd* out) const { out[0] = std::exp(cd(0.0, 1.0) * lam); }
};

struct OverGamma {  // lam / gamma(lam, k): antiderivative gamma
    cd k;
    void operator()(const cd& lam, cd* out) const { out[0] = lam / bv_branch::gamma_cut(lam, k); }
};

struct Constant {
    cd v;
    void operator()(const cd&, cd* out) const { out[0] = v; }
};

struct NaNEverywhere {
    void operator()(const cd&, cd* out) const {
        for (int c = 0; c < 6; ++c) out[c] = cd(std::nan(""), 0.0);
    }
};

struct Decaying {  // e^{-lam}: the tail converges on it
    void operator()(const cd& lam, cd* out) const { out[0] = std::exp(-lam); }
};

static void check_rule_exactness() {
    std::vector<double> x, w;
    for (int n : {1, 2, 3, 5, 8, 12}) {
        legendre_rule(n, x, w);
        for (int p = 0; p <= 2 * n - 1; ++p) {
            const Poly<6> f{p};
            const TailWrap<6, Poly<6>> g(f);
            cd out[6];
            gauss_segment<6>(g, 0.5, 2.0, x.data(), w.data(), n, out);
            const double exact = (std::pow(2.0, p + 1) - std::pow(0.5, p + 1)) / (p + 1);
            bool ok = true;
            for (int c = 0; c < 6; ++c)
                ok = ok && std::abs(out[c] - exact) <= 1e-14 * exact && out[c].imag() == 0.0;
            CHECK(ok, "n=%d p=%d got %.17g want %.17g", n, p, out[0].real(), exact);
        }
        // degree 2n is no longer exact (visibly so for small n)
        if (n > 5) continue;
        const Poly<1> f{2 * n};
        const TailWrap<1, Poly<1>> g(f);
        cd out[1];
        gauss_segment<1>(g, 0.5, 2.0, x.data(), w.data(), n, out);
        const double exact = (std::pow(2.0, 2 * n + 1) - std::pow(0.5, 2 * n + 1)) / (2 * n + 1);
        CHECK(std::abs(out[0] - exact) > 1e-10 * exact, "n=%d degree 2n exact?", n);
    }
    // an empty rule gives zeros and no evaluation
    Counting f;
    const TailWrap<1, Counting> g(f);
    cd out[1] = {cd(5.0, 5.0)};
    gauss_segment<1>(g, 0.0, 1.0, x.data(), w.data(), 0, out);
    CHECK(out[0] == cd(0.0, 0.0) && f.calls == 0, "empty rule");
    adaptive_segment<1>(g, 0.0, 1.0, 1e-8, 5, x.data(), w.data(), 0, nullptr, 0.0, out);
    CHECK(out[0] == cd(0.0, 0.0) && f.calls == 0, "empty rule, adaptive");
}

static void check_evaluation_bounds() {
    std::vector<double> x, w;
    legendre_rule(4, x, w);
    for (int depth : {0, 1, 3, 6}) {
        Counting f;
        const TailWrap<1, Counting> g(f);
        cd out[1];
        // rtol = 0 refines to the full depth: the bound is reached exactly
        adaptive_segment<1>(g, 0.0, 3.0, 0.0, depth, x.data(), w.data(), 4, nullptr, 0.0, out);
        const long bound = 4L * ((1L << (depth + 2)) - 1);
        CHECK(f.calls == bound, "depth %d: %ld calls, bound %ld", depth, f.calls, bound);
        Counting f2;
        const TailWrap<1, Counting> g2(f2);
        adaptive_segment<1>(g2, 0.0, 3.0, 1e-6, depth, x.data(), w.data(), 4, nullptr, 0.0, out);
        CHECK(f2.calls <= bound, "depth %d: %ld calls over bound %ld", depth, f2.calls, bound);
        // a supplied whole saves one rule application
        Counting f3;
        const TailWrap<1, Counting> g3(f3);
        cd whole[1] = {cd(1.0, 0.0)};
        adaptive_segment<1>(g3, 0.0, 3.0, 0.0, depth, x.data(), w.data(), 4, whole, 0.0, out);
        CHECK(f3.calls == bound - 4, "depth %d with whole: %ld calls", depth, f3.calls);
    }
    // a negative depth acts as depth 0
    Counting fa, fb;
    const TailWrap<1, Counting> ga(fa), gb(fb);
    cd oa[1], ob[1];
    adaptive_segment<1>(ga, 0.0, 3.0, 0.0, -3, x.data(), w.data(), 4, nullptr, 0.0, oa);
    adaptive_segment<1>(gb, 0.0, 3.0, 0.0, 0, x.data(), w.data(), 4, nullptr, 0.0, ob);
    CHECK(oa[0] == ob[0] && fa.calls == fb.calls && fa.calls == 12, "negative depth");
    // NaN everywhere: accepted after one test, no refinement
    NaNEverywhere fn;
    const TailWrap<6, NaNEverywhere> gn(fn);
    cd on[6];
    adaptive_segment<6>(gn, 0.0, 1.0, 1e-8, 10, x.data(), w.data(), 4, nullptr, 0.0, on);
    CHECK(std::isnan(on[0].real()), "NaN passes through");
}

// Level at which plain bisection of [z0, z1] in doubles ends when only an
// interval whose midpoint lands on an end stops it (what a tolerance >= 0
// does at the latest): the depth split_levels must reach.
static int levels_until_unsplittable(double z0, double z1) {
    std::vector<std::pair<double, double>> cur{{z0, z1}}, next;
    int level = 0;
    for (;;) {
        next.clear();
        for (const auto& [a, b] : cur) {
            const double mid = 0.5 * (a + b);
            if (mid == a || mid == b) continue;
            next.emplace_back(a, mid);
            next.emplace_back(mid, b);
        }
        if (next.empty()) return level;
        cur.swap(next);
        ++level;
    }
}

// The bisection as it was written before its depth bound, one frame per
// level: the results above the bound must not change.
template <int NC, class G>
static void reference_segment(const G& g, double z0, double z1, double rtol, int depth,
                              const double* gx, const double* gw, int ng, const cd* whole,
                              double ref, cd* out) {
    cd wh[NC];
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, wh);
        whole = wh;
    }
    const double mid = 0.5 * (z0 + z1);
    cd left[NC], right[NC], better[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);
    double err = 0.0, bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        better[c] = left[c] + right[c];
        const double e = std::abs(better[c] - whole[c]);
        const double b = std::abs(better[c]);
        if (e > err) err = e;
        if (b > bmax) bmax = b;
    }
    const double s = ref > bmax ? ref : bmax;
    const double scale = 1e-300 > s ? 1e-300 : s;
    if (depth <= 0 || rtol * scale >= err) {
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        return;
    }
    cd la[NC], rb[NC];
    reference_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, la);
    reference_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rb);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}

struct Wiggle6 {  // six components of different shapes, counting evaluations
    mutable long calls = 0;
    void operator()(const cd& lam, cd* out) const {
        ++calls;
        const cd e = std::exp(cd(0.0, 23.0) * lam);
        out[0] = e * std::sqrt(lam + 0.01);
        out[1] = 1.0 / (lam * lam + 0.05);
        out[2] = std::sin(40.0 * lam);
        out[3] = 0.0;
        out[4] = std::log(lam + 1e-3);
        out[5] = e * lam;
    }
};

template <int NC>
static bool same_bits(const cd* a, const cd* b) {
    return std::memcmp(a, b, NC * sizeof(cd)) == 0;
}

// adaptive_segment against the bisection as written before: the same bits
// from the same number of integrand calls
template <int NC, class F>
static void matches_reference(double z0, double z1, double rtol, int depth, const cd* whole,
                              double ref, const std::vector<double>& x,
                              const std::vector<double>& w) {
    F f, r;
    const TailWrap<NC, F> g(f), h(r);
    cd a[NC], b[NC];
    adaptive_segment<NC>(g, z0, z1, rtol, depth, x.data(), w.data(), 4, whole, ref, a);
    reference_segment<NC>(h, z0, z1, rtol, depth, x.data(), w.data(), 4, whole, ref, b);
    CHECK(same_bits<NC>(a, b) && f.calls == r.calls,
          "NC %d [%g, %g] rtol %g depth %d: %ld calls against %ld", NC, z0, z1, rtol, depth,
          f.calls, r.calls);
}

static void check_depth_bound() {
    const double s0 = std::ldexp(1.0, -1074), big = std::ldexp(1.0, 52);
    const double one = 1.0, u1 = std::ldexp(1.0, -52);
    const double nan = std::nan(""), inf = HUGE_VAL;
    // intervals that split for few levels, so plain bisection can be run to its end:
    // one binade, across binades, negative, reversed, subnormal, across and at zero,
    // the subnormal/normal boundary, a single point; the bound keeps within a few
    // levels of the end, except where midpoints overflow and end it early
    struct Interval {
        double z0, z1;
        bool tight;
    } cases[] = {
        {big, big + 4.0, true},
        {big, big + 5.0, true},
        {one, one + 1000 * u1, true},
        {one - std::ldexp(1.0, -40), one + std::ldexp(1.0, -40), true},
        {std::ldexp(1.0, 60) - 3 * 256.0, std::ldexp(1.0, 60) + 3000 * 256.0, true},
        {-(big + 7.0), -big, true},
        {big + 4.0, big, true},
        {0.0, 1000 * s0, true},
        {-3 * s0, 5 * s0, true},
        {7 * s0, 9 * s0, true},
        {DBL_MIN - 100 * s0, DBL_MIN + 100 * s0, true},
        {3.0, 3.0, true},
        {0.0, 0.0, true},
        {DBL_MAX - 64 * std::ldexp(1.0, 971), DBL_MAX, false},
        {-DBL_MAX, -DBL_MAX + 4 * std::ldexp(1.0, 971), false},
    };
    for (const auto& c : cases) {
        const int need = levels_until_unsplittable(c.z0, c.z1);
        const int got = split_levels(c.z0, c.z1);
        CHECK(got >= need && (!c.tight || got <= need + BV_SPLIT_MARGIN + 2),
              "[%a, %a]: bound %d, splits end at %d", c.z0, c.z1, got, need);
    }
    // wide intervals: the spacing at the smaller end sets the bound
    CHECK(split_levels(0.0, 1.0) == 1 + 1074 + BV_SPLIT_MARGIN, "[0, 1]: %d", split_levels(0.0, 1.0));
    CHECK(split_levels(-1.0, 1.0) == 2 + 1074 + BV_SPLIT_MARGIN, "[-1, 1]");
    CHECK(split_levels(1.0, 2.0) == 1 + 52 + BV_SPLIT_MARGIN, "[1, 2]");
    CHECK(split_levels(2.0, 1.0) == split_levels(1.0, 2.0), "reversed");
    CHECK(split_levels(-DBL_MAX, DBL_MAX) == BV_SPLIT_CAP, "width overflows");
    CHECK(split_levels(0.0, DBL_MAX) == BV_SPLIT_CAP, "[0, DBL_MAX]");
    for (const auto& c : {std::pair{0.0, inf}, std::pair{-inf, 1.0}, std::pair{inf, inf},
                          std::pair{nan, 1.0}, std::pair{0.0, nan}})
        CHECK(split_levels(c.first, c.second) == BV_SPLIT_CAP, "[%g, %g]", c.first, c.second);

    std::vector<double> x, w;
    legendre_rule(4, x, w);
    // a tolerance that never accepts on [2^52, 2^52 + 4]: the whole tree down to the
    // bound and no further, whatever the depth asked; the levels below the bound would
    // only repeat single-point and one-spacing intervals and give the same sum
    for (double rtol : {-1.0, nan}) {
        const int L = split_levels(big, big + 4.0);
        Counting f;
        const TailWrap<1, Counting> g(f);
        cd out[1], ref_out[1];
        adaptive_segment<1>(g, big, big + 4.0, rtol, INT_MAX, x.data(), w.data(), 4, nullptr, 0.0,
                            out);
        CHECK(f.calls == 4L * ((1L << (L + 2)) - 1), "rtol %g: %ld calls at bound %d", rtol,
              f.calls, L);
        reference_segment<1>(g, big, big + 4.0, rtol, L + 6, x.data(), w.data(), 4, nullptr, 0.0,
                             ref_out);
        CHECK(same_bits<1>(out, ref_out), "rtol %g: %a%+aj against %a%+aj deeper", rtol,
              out[0].real(), out[0].imag(), ref_out[0].real(), ref_out[0].imag());
    }
    // on a wide interval the caller's depth, not the bound, stops a tolerance
    // that never accepts
    {
        Counting f;
        const TailWrap<1, Counting> g(f);
        cd out[1];
        adaptive_segment<1>(g, 0.0, 1.0, -1.0, 3, x.data(), w.data(), 4, nullptr, 0.0, out);
        CHECK(f.calls == 4L * 31, "depth 3 on [0, 1]: %ld calls", f.calls);
    }
    // against the bisection as written before, to the bit and call for call: tolerances
    // that accept at some level, one that never does, a supplied whole, both widths
    struct Run {
        double z0, z1, rtol;
        int depth;
        bool with_whole;
    } runs[] = {
        {0.0, 1.0, 1e-3, INT_MAX, false},   {0.0, 1.0, 1e-10, INT_MAX, false},
        {0.0, 1.0, 1e-13, 40, false},       {0.3, 2.5, 0.0, 7, false},
        {0.3, 2.5, -1.0, 6, true},          {0.3, 2.5, 1e-9, 0, false},
        {0.3, 2.5, 1e-9, -5, true},         {-1.0, 1.5, 1e-11, 60, true},
        {2.5, 0.3, 1e-8, 30, false},
    };
    for (const auto& r : runs) {
        const cd whole1[1] = {cd(0.25, -0.5)};
        const cd whole6[6] = {cd(0.25, -0.5), 1.0, cd(0.0, 2.0), 0.0, -1.0, cd(3.0, 3.0)};
        matches_reference<1, Counting>(r.z0 + 0.001, r.z1 + 0.001, r.rtol, r.depth,
                                       r.with_whole ? whole1 : nullptr, 0.0, x, w);
        matches_reference<6, Wiggle6>(r.z0 + 0.002, r.z1 + 0.002, r.rtol, r.depth,
                                      r.with_whole ? whole6 : nullptr, 0.5, x, w);
    }
}

static void check_headwrap_cauchy() {
    std::vector<double> x, w;
    legendre_rule(10, x, w);
    const ExpJ f;
    for (double a : {1.0, 4.0, 10.0}) {
        for (double H : {1e-6, 0.3, 0.35 * a}) {
            const HeadWrap<1, ExpJ> g(f, a, H);
            cd out[1];
            adaptive_segment<1>(g, 0.0, a, 1e-13, 12, x.data(), w.data(), 10, nullptr, 0.0, out);
            const cd exact = (std::exp(cd(0.0, a)) - 1.0) / cd(0.0, 1.0);
            CHECK(std::abs(out[0] - exact) < 1e-12 * std::abs(exact) + 1e-14,
                  "a=%g H=%g: %.17g%+.17gj", a, H, out[0].real(), out[0].imag());
        }
    }
    // path ends and derivatives
    const Constant one{cd(1.0, 0.0)};
    const HeadWrap<1, Constant> g(one, 2.0, 0.5);
    cd d0[1], d1[1];
    g(0.0, d0);
    g(2.0, d1);
    CHECK(std::abs(d0[0] - cd(1.0, M_PI * 0.5 / 2.0)) < 1e-15, "dlam/dt at 0");
    CHECK(std::abs(d1[0] - cd(1.0, -M_PI * 0.5 / 2.0)) < 1e-15, "dlam/dt at a");
}

static int head_count(double a, std::vector<double> marks) {
    std::vector<double> x{-0.5773502691896257, 0.5773502691896257}, w{1.0, 1.0};
    const Constant f{cd(1.0, 0.0)};
    cd out[1];
    return head_contour<1>(f, a, 1.0, marks.data(), static_cast<int>(marks.size()), 1e-6, 2, 0.1,
                           x.data(), w.data(), 2, out);
}

static void check_head_intervals() {
    struct Case {
        double a;
        std::vector<double> marks;
        int want;
    } cases[] = {
        {1.1, {1.0, 1.0}, 10},                     // 1.0, 0.85, 0.6 admitted, duplicates merge
        {1.0, {}, 7},                              // sevenths only
        {1.0, {-1.0, 0.0}, 7},                     // non-positive marks add nothing
        {1.0, {std::nan(""), 2.0}, 7},             // NaN and beyond a/0.6
        {1.0, {0.5}, 12},                          // all five weights inside (0.5 < a/1.4)
        {7.0, {1.0 / 0.85}, 11},                   // 0.85 m lands on the edge a/7 = 1
        {7.0, {std::nextafter(1.0, 2.0) / 0.85}, 12},
        {0.0, {1.0, 2.0}, 0},                      // a = 0: nothing to integrate
        {10.0, {0.51, 1.53, 2.57, 3.61}, 27},      // four marks fill the list
        {10.0, {0.51, 1.53, 2.57, 3.61, 4.5, 5.5}, 27},  // marks past the fourth are ignored
    };
    for (const auto& c : cases) {
        const int got = head_count(c.a, c.marks);
        CHECK(got == c.want, "a=%g nmarks=%zu: %d intervals, want %d", c.a, c.marks.size(), got,
              c.want);
    }
    // a = 0 evaluates nothing and gives zero
    Counting f;
    std::vector<double> x{0.0}, w{2.0};
    const double marks[2] = {1.0, 1.0};
    cd out[1] = {cd(3.0, 3.0)};
    const int n = head_contour<1>(f, 0.0, 1.0, marks, 2, 1e-6, 3, 0.1, x.data(), w.data(), 1, out);
    CHECK(n == 0 && out[0] == cd(0.0, 0.0) && f.calls == 0, "a = 0");
}

static void check_branch_point_closed_form() {
    std::vector<double> x, w;
    legendre_rule(8, x, w);
    for (cd k : {cd(1.0, 0.0), cd(2.0, -0.5), cd(0.7, -0.01)}) {
        const OverGamma f{k};
        const double a = 1.1 * std::abs(k);
        const double marks[2] = {1.0, std::fabs(k.real())};
        for (double rho : {0.0, 0.3, 3.0}) {
            cd out[1];
            head_contour<1>(f, a, rho, marks, 2, 1e-12, 20, 0.5, x.data(), w.data(), 8, out);
            const cd exact = bv_branch::gamma_cut(cd(a, 0.0), k) - bv_branch::gamma_cut(0.0, k);
            CHECK(std::abs(out[0] - exact) < 1e-11 * std::abs(exact), "k=%g%+gj rho=%g: err %.3g",
                  k.real(), k.imag(), rho, std::abs(out[0] - exact));
        }
    }
}

static void check_wynn() {
    // alternating harmonic series, eight partial sums
    cd s[8];
    double acc = 0.0;
    for (int i = 0; i < 8; ++i) {
        acc += (i % 2 == 0 ? 1.0 : -1.0) / (i + 1);
        s[i] = acc;
    }
    cd best[1];
    wynn_epsilon<1>(s, 8, best);
    CHECK(std::abs(best[0] - std::log(2.0)) < 1.5e-6, "ln 2: err %.3g",
          std::abs(best[0] - std::log(2.0)));
    CHECK(std::fabs(acc - std::log(2.0)) > 0.05, "last partial sum already close?");
    // 41 partial sums: much closer still
    cd s41[41];
    acc = 0.0;
    for (int i = 0; i < 41; ++i) {
        acc += (i % 2 == 0 ? 1.0 : -1.0) / (i + 1);
        s41[i] = acc;
    }
    wynn_epsilon<1>(s41, 41, best);
    CHECK(std::abs(best[0] - std::log(2.0)) < 1e-12, "ln 2 from 41 sums: err %.3g",
          std::abs(best[0] - std::log(2.0)));
    // geometric sums: eps_2 is exact; complex ratio, six components with
    // different ratios extrapolate independently
    const cd r[6] = {cd(0.5, 0.0), cd(-0.9, 0.0), cd(0.3, 0.6), cd(-0.5, 0.5), cd(0.99, 0.0),
                     cd(0.0, 0.8)};
    cd g[10 * 6];
    for (int c = 0; c < 6; ++c) {
        cd term = 1.0, sum = 0.0;
        for (int i = 0; i < 10; ++i) {
            sum += term;
            term *= r[c];
            g[i * 6 + c] = sum;
        }
    }
    cd b6[6];
    wynn_epsilon<6>(g, 10, b6);
    for (int c = 0; c < 6; ++c) {
        const cd lim = 1.0 / (1.0 - r[c]);
        CHECK(std::abs(b6[c] - lim) < 1e-9 * std::abs(lim), "geometric c=%d: err %.3g", c,
              std::abs(b6[c] - lim));
    }
    // an identically zero component stays zero and does not hold the
    // others back
    for (int i = 0; i < 10; ++i) g[i * 6 + 2] = 0.0;
    wynn_epsilon<6>(g, 10, b6);
    CHECK(b6[2] == cd(0.0, 0.0), "zero component: %.17g%+.17gj", b6[2].real(), b6[2].imag());
    for (int c : {0, 1, 3, 4, 5}) {
        const cd lim = 1.0 / (1.0 - r[c]);
        CHECK(std::abs(b6[c] - lim) < 1e-9 * std::abs(lim), "beside a zero component c=%d", c);
    }
    // constant sums: every difference is replaced by 1e-300 and the columns
    // blow up; the last partial sum stands
    cd cs[8];
    for (auto& v : cs) v = cd(2.5, -1.0);
    wynn_epsilon<1>(cs, 8, best);
    CHECK(best[0] == cd(2.5, -1.0), "constant sums: %.17g%+.17gj", best[0].real(), best[0].imag());
}

static void check_tail() {
    std::vector<double> x, w;
    legendre_rule(6, x, w);
    const Constant one{cd(1.0, 0.0)};
    cd out[1];
    int parts;
    bool conv, accel;
    // rho = pi, h = 1: lattice 0.75, 1.75, ...; from 1.1 the panels end at 1.75, 2.75, 3.75
    const double want[3] = {0.65, 1.65, 2.65};
    for (int mp = 1; mp <= 3; ++mp) {
        tail_below<1>(one, 1.1, M_PI, 1.0, nullptr, 1e-8, x.data(), w.data(), 6, mp, out, parts,
                      conv, accel);
        CHECK(std::fabs(out[0].real() - want[mp - 1]) < 1e-13 && parts == mp && !conv && !accel,
              "lattice panels %d: %.17g", mp, out[0].real());
    }
    // a panel starting on a lattice point ends at the next one
    tail_below<1>(one, 1.75, M_PI, 1.0, nullptr, 1e-8, x.data(), w.data(), 6, 1, out, parts, conv,
                  accel);
    CHECK(std::fabs(out[0].real() - 1.0) < 1e-13, "from a lattice point: %.17g", out[0].real());
    // h = 0: panels of max(10 a, 1); rho = 0: no lattice
    tail_below<1>(one, 2.0, 0.0, 0.0, nullptr, 1e-8, x.data(), w.data(), 6, 2, out, parts, conv,
                  accel);
    CHECK(std::fabs(out[0].real() - 40.0) < 1e-12, "h = 0, a = 2: %.17g", out[0].real());
    tail_below<1>(one, 0.05, 0.0, -1.0, nullptr, 1e-8, x.data(), w.data(), 6, 3, out, parts, conv,
                  accel);
    CHECK(std::fabs(out[0].real() - 3.0) < 1e-12, "h < 0, a = 0.05: %.17g", out[0].real());
    // h = 2: cap 0.75 shorter than the lattice step pi
    tail_below<1>(one, 0.0, 1.0, 2.0, nullptr, 1e-8, x.data(), w.data(), 6, 1, out, parts, conv,
                  accel);
    CHECK(std::fabs(out[0].real() - 0.75) < 1e-13, "decay cap: %.17g", out[0].real());
    // budgets
    tail_below<1>(one, 1.0, 1.0, 1.0, nullptr, 1e-8, x.data(), w.data(), 6, 0, out, parts, conv,
                  accel);
    CHECK(out[0] == cd(0.0, 0.0) && parts == 0 && !conv && !accel, "budget 0");
    tail_below<1>(one, 1.0, 1.0, 1.0, nullptr, 1e-8, x.data(), w.data(), 6, 8, out, parts, conv,
                  accel);
    CHECK(parts == 8 && !conv && accel, "budget 8 accelerates");
    // zero integrand: two quiet panels
    const Constant zero{cd(0.0, 0.0)};
    tail_below<1>(zero, 1.0, 1.0, 1.0, nullptr, 1e-8, x.data(), w.data(), 6, 50, out, parts, conv,
                  accel);
    CHECK(out[0] == cd(0.0, 0.0) && parts == 2 && conv && !accel, "zero integrand");
    // e^{-lam} from 1: e^{-1}
    const Decaying dec;
    const cd ref[1] = {cd(1.0, 0.0)};
    tail_below<1>(dec, 1.0, 1.0, 1.0, ref, 1e-12, x.data(), w.data(), 6, 200, out, parts, conv,
                  accel);
    CHECK(conv && !accel && std::abs(out[0] - std::exp(-1.0)) < 1e-12, "e^-lam: %.17g parts %d",
          out[0].real(), parts);
}

static void check_health() {
    std::vector<double> x, w;
    legendre_rule(6, x, w);
    const NaNEverywhere f;
    cd out[6];
    const ContourHealth hr =
        run_contour<6>(f, 1.0, cd(2.0, -0.5), 1.0, 1.0, 1e-8, 4, 0.5, x.data(), w.data(), 6, 50,
                       out);
    CHECK(std::isnan(out[0].real()), "NaN integrand gives NaN");
    CHECK(!hr.converged && !hr.accel, "a NaN result is not converged");
    // the tail alone still stops on its two quiet panels
    int parts;
    bool conv, accel;
    tail_below<6>(f, 1.0, 1.0, 1.0, nullptr, 1e-8, x.data(), w.data(), 6, 50, out, parts, conv,
                  accel);
    CHECK(parts == 2 && conv, "tail stopping rule unchanged: %d panels", parts);
    // the marks of run_contour
    const Constant one{cd(1.0, 0.0)};
    cd o1[1];
    const ContourHealth h1 =
        run_contour<1>(one, 1.0, cd(1.0, 0.0), 1.0, 1.0, 1e-8, 2, 0.5, x.data(), w.data(), 6, 0, o1);
    CHECK(h1.head_panels == 10 && h1.tail_panels == 0 && !h1.converged && !h1.accel,
          "k_p = k_m = 1: %d head panels", h1.head_panels);
    CHECK(std::abs(o1[0] - 1.1) < 1e-13, "head of the constant: %.17g", o1[0].real());
    const ContourHealth h0 =
        run_contour<1>(one, 0.0, cd(0.0, 0.0), 1.0, 1.0, 1e-8, 2, 0.5, x.data(), w.data(), 6, 0, o1);
    CHECK(h0.head_panels == 0 && o1[0] == cd(0.0, 0.0), "k = 0: empty head");
}

static void check_gauss_rule_checks() {
    using bv568::gauss_rule_error;
    const std::int64_t big = std::int64_t(1) << 31;
    struct Case {
        int dx, dw;
        std::int64_t nx, nw;
        const char* want;
    } cases[] = {
        {2, 1, 3, 4, "gx / gw must be 1-D"},
        {1, 0, 3, 1, "gx / gw must be 1-D"},
        {1, 1, 3, 4, "gx and gw must have the same length"},
        {1, 1, 0, 0, "empty Gauss rule"},
        {1, 1, 0, 3, "gx and gw must have the same length"},
        {1, 1, big, big, "Gauss rule longer than 2147483647 nodes"},
        {1, 1, big - 1, big - 1, nullptr},
        {1, 1, 12, 12, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = gauss_rule_error(c.dx, c.dw, c.nx, c.nw);
        const bool same = (got == nullptr && c.want == nullptr) ||
                          (got != nullptr && c.want != nullptr && std::string_view(got) == c.want);
        CHECK(same, "(%d, %d, %lld, %lld): %s", c.dx, c.dw, (long long)c.nx, (long long)c.nw,
              got ? got : "accepted");
    }
}

int main() {
    check_rule_exactness();
    check_evaluation_bounds();
    check_depth_bound();
    check_headwrap_cauchy();
    check_head_intervals();
    check_branch_point_closed_form();
    check_wynn();
    check_tail();
    check_health();
    check_gauss_rule_checks();
    std::printf("%d passed, %d failed\n", n_pass, n_fail);
    return n_fail == 0 ? 0 : 1;
}
