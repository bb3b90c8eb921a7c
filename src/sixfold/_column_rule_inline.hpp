// One fixed complex quadrature rule per column of members sharing rho: nodes
// lam_k and weights w_k along the whole lambda path (detoured head, real-axis
// mid section, the two +-45 degree tail rays), each weight carrying the path
// derivative and the Bessel or half-Hankel factor of its section. Resolution
// 2^p equal panels per piece of the caller's Gauss rule; extents from the
// e^-60 dead range of the members' exponentials.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <vector>

#include "_contour_engine_inline.hpp"
#include "_hankel0_inline.hpp"
#include "_near_interface_inline.hpp"

namespace bv899 {

using bv_contour::cd;

inline constexpr double BV_PI = 3.141592653589793;
inline constexpr double BV_TWO_PI = 2.0 * BV_PI;

// Per-column work record; the rule fills edges .. w, the column factors the rest.
struct Scratch {
    std::vector<double> edges, seeded, t, wt;
    std::vector<cd> lam, w;
    std::vector<double> gpr, gpi, gmr, gmi, fr, fi;
};

// Composite rule: every consecutive edge interval cut into 2^p equal panels,
// the caller's rule on each. A reversed interval gives negative weights.
inline void fixed_gauss(const std::vector<double>& edges, int p, const double* gx, const double* gw,
                        int ng, std::vector<double>& t, std::vector<double>& wt) {
    t.clear();
    wt.clear();
    if (edges.size() < 2) return;
    const long npan = 1L << p;
    if (npan <= 0) return;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const double e0 = edges[i], e1 = edges[i + 1];
        const double d = (e1 - e0) / static_cast<double>(npan);
        for (long j = 0; j < npan; ++j) {
            const double a = std::fma(static_cast<double>(j), d, e0);
            // the last panel ends on the edge itself, whatever e0 + npan d rounds to
            const double b = j == npan - 1 ? e1 : e0 + static_cast<double>(j + 1) * d;
            const double mid = (a + b) * 0.5, half = (b - a) * 0.5;
            for (int q = 0; q < ng; ++q) {
                t.push_back(std::fma(half, gx[q], mid));
                wt.push_back(half * gw[q]);
            }
        }
    }
}

inline double j0_period(double rho) noexcept {
    return rho > 0.0 ? BV_TWO_PI / rho : std::numeric_limits<double>::infinity();
}

// Refine an edge list so every piece is at most one J0 period long and a piece
// starting at lo > 0 ends by 2 lo (pieces grow geometrically off the origin).
inline void sub_seed(const std::vector<double>& edges, double rho, std::vector<double>& out) {
    const double lat = j0_period(rho);
    out.clear();
    out.push_back(edges[0]);
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e = edges[i];
        for (;;) {
            const double lo = out.back();
            double step = lat < e - lo ? lat : e - lo;
            if (lo > 0.0 && lo < step) step = lo;
            const double next = lo + step;
            if (next >= e) break;
            out.push_back(next);
        }
        out.push_back(e);
    }
}

// Upper bound on the number of pieces sub_seed makes of an edge list, without
// making them: constant-period pieces plus the geometric run-up off the origin.
inline double sub_seed_pieces_bound(const std::vector<double>& edges, double rho) noexcept {
    const double lat = j0_period(rho);
    double n = 0.0;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double lo = edges[i - 1], e = edges[i];
        if (!(e > lo)) {
            n += 1.0;
            continue;
        }
        const double len = e - lo;
        double pieces = std::isinf(lat) ? 1.0 : std::ceil(len / lat);
        const double first = std::min(lat, len);
        if (lo > 0.0 && first > lo) pieces += std::ceil(std::log2(first / lo));
        n += pieces + 1.0;
    }
    return n;
}

// Detour height of the head, as the engine's detoured head chooses it.
inline double head_height(double a_head, double rho, double detour) noexcept {
    const double r = detour / std::max(1e-12, rho);
    const double capped = r < 0.35 * a_head ? r : 0.35 * a_head;  // NaN takes the cap
    return std::max(1e-6 * a_head, capped);
}

// Head edges: sevenths of [0, a_head] and five weighted copies of each
// branch-point mark strictly inside, sorted, exact duplicates removed.
inline void head_edges(double a_head, double k_p, const cd& k_m, std::vector<double>& edges) {
    edges.clear();
    edges.push_back(0.0);
    edges.push_back(a_head);
    for (int j = 1; j <= 6; ++j) edges.push_back((j * a_head) / 7.0);
    const double marks[2] = {k_p, std::abs(k_m.real())};
    const double weights[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    for (double m : marks) {
        if (!(m > 0.0)) continue;
        for (double c : weights) {
            const double v = c * m;
            if (v > 0.0 && v < a_head) edges.push_back(v);
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
}

// Tail ray edges 0, step, 3 step, 7 step, ... up to the first at or past
// 60 scale. Doubling from a positive step ends within ~2100 edges.
inline void tail_edges(double lam_top, double scale, std::vector<double>& edges) {
    double step = lam_top < scale * 0.25 ? lam_top : scale * 0.25;
    edges.clear();
    edges.push_back(0.0);
    while (bv680::BV_FAR_PAIR_KILL * scale > edges.back()) {
        edges.push_back(edges.back() + step);
        step = 2.0 * step;
    }
}

// The rule of one column into s.lam and s.w.
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p,
                        double detour, const double* gx, const double* gw, int ng, Scratch& s) {
    const bv680::PathEnds ends = bv680::path_ends(k_p, k_m, s_min, lam_mult);
    const double a_head = ends.a_head, lam_top = ends.lam_top;
    s.lam.clear();
    s.w.clear();

    // head: lam = t + jH sin(pi t/a), dlam/dt = 1 + j(pi/a)H cos(pi t/a)
    const double H = head_height(a_head, rho, detour);
    head_edges(a_head, k_p, k_m, s.edges);
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t k = 0; k < s.t.size(); ++k) {
        const double t = s.t[k];
        const double phi = (t * BV_PI) / a_head;
        const double sp = std::sin(phi), cp = std::cos(phi);
        const double im = H * sp;
        cd j0, j1x;
        bv_contour::bessel_j0_j1x(cd(t * rho, im * rho), j0, j1x);
        s.lam.emplace_back(t, im);
        s.w.push_back(cd(s.wt[k], s.wt[k] * (((BV_PI / a_head) * H) * cp)) * j0);
    }

    // mid: the real axis from a_head to lam_top (backwards when lam_top < a_head)
    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t k = 0; k < s.t.size(); ++k) {
        const double t = s.t[k];
        cd j0, j1x;
        bv_contour::bessel_j0_j1x(cd(t * rho, 0.0), j0, j1x);
        s.lam.emplace_back(t, 0.0);
        s.w.push_back(s.wt[k] * j0);
    }

    // tail rays from lam_top at +-45 degrees
    const double scale = bv680::BV_SQRT2 / (s_min + rho);
    tail_edges(lam_top, scale, s.edges);
    fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);
    const double c4 = bv680::BV_RAY_COS, s4 = bv680::BV_RAY_SIN;
    if (rho != 0.0) {
        for (std::size_t k = 0; k < s.t.size(); ++k) {
            const double t = s.t[k], wt = s.wt[k];
            const cd lam(std::fma(t, c4, lam_top), t * s4);
            s.lam.push_back(lam);
            s.w.push_back(cd((wt * c4) * 0.5, (wt * s4) * 0.5) *
                          bv_hankel::cyl_hankel_1_0(cd(lam.real() * rho, lam.imag() * rho)));
        }
        for (std::size_t k = 0; k < s.t.size(); ++k) {
            const double t = s.t[k], wt = s.wt[k];
            const cd lam(std::fma(t, c4, lam_top), -(t * s4));
            s.lam.push_back(lam);
            s.w.push_back(cd((wt * c4) * 0.5, -((wt * s4) * 0.5)) *
                          bv_hankel::cyl_hankel_2_0(cd(lam.real() * rho, lam.imag() * rho)));
        }
    } else {
        for (std::size_t k = 0; k < s.t.size(); ++k) {
            const double t = s.t[k], wt = s.wt[k];
            s.lam.emplace_back(std::fma(t, c4, lam_top), t * s4);
            s.w.emplace_back(wt * c4, wt * s4);
        }
    }
}

// Node count of a column's rule, found from its edge lists alone (an upper
// bound where sub_seed refines); no node is made.
inline double column_rule_nodes(double rho, double k_p, const cd& k_m, double s_min,
                                double lam_mult, int p, int ng) {
    const bv680::PathEnds ends = bv680::path_ends(k_p, k_m, s_min, lam_mult);
    std::vector<double> edges;
    head_edges(ends.a_head, k_p, k_m, edges);
    double pieces = sub_seed_pieces_bound(edges, rho);
    edges.assign({ends.a_head, ends.lam_top});
    pieces += sub_seed_pieces_bound(edges, rho);
    tail_edges(ends.lam_top, bv680::BV_SQRT2 / (s_min + rho), edges);
    pieces += (rho != 0.0 ? 2.0 : 1.0) * static_cast<double>(edges.size() - 1);
    return pieces * std::ldexp(1.0, p) * ng;
}

}  // namespace bv899
