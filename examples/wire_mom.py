"""A small thin-wire solver built on the B-spline kernels of `_accelerators`.

Everything a wire antenna needs, in one place, for the examples and the tests:

- geometry: an open polyline of straight edges, each cut into uniform segments;
- the B-spline basis (degree 1 or 2, zero current at both free ends) as the
  `support_seg` / `polys` tables the kernels read;
- the moment tensor J: same-edge pairs as closed-form static moments plus the
  smooth remainder, every other pair by Gauss-Legendre quadrature of the full
  kernel;
- the Galerkin assembly into Z, a delta-gap source, the solve, the input
  impedance and the power radiated to the far field.

Two interchangeable fills compute the same Z: `fill_compiled` calls the
kernels, `fill_numpy` is plain numpy (the reference and the timing baseline).
Units are SI; the wavelength sets the scale.
"""

import time
from contextlib import contextmanager
from dataclasses import dataclass
from functools import partial

import numpy as np
from scipy import constants as _sc
from scipy.interpolate import BSpline

try:
    import _accelerators
except ImportError:  # the numpy fill still works without the compiled module
    _accelerators = None

MU0 = _sc.mu_0
EPS0 = _sc.epsilon_0
C0 = _sc.c
ETA0 = float(np.sqrt(MU0 / EPS0))
INV_4PI = 1.0 / (4.0 * np.pi)

# Entries the compiled fill needs, by the part of the fill that uses them.
COMPILED_ENTRIES = {
    "static": "seg_seg_static_moments_bspline_uniform",
    "remainder": "seg_seg_reg_moments_bspline_swept",
    "offedge": "seg_seg_full_moments_bspline",
    "assembly": "assemble_Z_bspline",
    "block": "bspline_assemble_offedge_block",
    "windowed": "assemble_Z_bspline_windowed",
}


def missing_entries(*parts):
    """Names of the compiled entries (of the given fill parts) that are not available."""
    parts = parts or tuple(COMPILED_ENTRIES)
    names = [COMPILED_ENTRIES[p] for p in parts]
    if _accelerators is None:
        return names
    return [n for n in names if not hasattr(_accelerators, n)]


def gauss01(n):
    """Gauss-Legendre rule of n points on [0, 1] as (nodes, weights)."""
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


# ---------------------------------------------------------------- geometry


@dataclass
class Wire:
    """An open wire of straight edges cut into segments, in endpoint form.

    Segments run in order from one free end to the other, each from `seg_l`
    to `seg_r`, so the current's reference direction is the segment tangent.
    `edge_slices[e]` is the range of segments on straight edge e; all its
    segments have the same length.
    """

    seg_l: np.ndarray
    seg_r: np.ndarray
    edge_slices: list
    radius: float

    @property
    def n_seg(self):
        return len(self.seg_l)

    @property
    def lengths(self):
        return np.linalg.norm(self.seg_r - self.seg_l, axis=1)

    @property
    def tangents(self):
        return (self.seg_r - self.seg_l) / self.lengths[:, None]

    @property
    def knots(self):
        """Arclength of every segment boundary from the first free end, (n_seg + 1,)."""
        return np.concatenate([[0.0], np.cumsum(self.lengths)])

    @property
    def edge_of_segment(self):
        out = np.empty(self.n_seg, dtype=np.int64)
        for e, sl in enumerate(self.edge_slices):
            out[sl] = e
        return out


def polyline(vertices, n_per_edge, radius):
    """Wire along the vertices, edge e cut into n_per_edge[e] equal segments."""
    v = np.asarray(vertices, float)
    n_per_edge = np.broadcast_to(np.asarray(n_per_edge, int), (len(v) - 1,))
    pts, slices, start = [v[:1]], [], 0
    for e, n in enumerate(n_per_edge):
        t = np.arange(1, n + 1)[:, None] / n
        pts.append((1.0 - t) * v[e] + t * v[e + 1])
        slices.append(slice(start, start + n))
        start += n
    p = np.concatenate(pts)
    return Wire(p[:-1].copy(), p[1:].copy(), slices, float(radius))


def straight_dipole(length, radius, n_seg):
    """Dipole along z centred on the origin: one edge of n_seg segments."""
    return polyline([[0, 0, -0.5 * length], [0, 0, 0.5 * length]], [n_seg], radius)


def bent_dipole(arm, radius, n_per_arm, angle_deg):
    """Two straight arms of length `arm` meeting at the origin (the feed).

    The arms lie in the xz plane with `angle_deg` between them (180 degrees is
    a straight dipole, 90 degrees an L-shaped V).
    """
    half = np.radians(180.0 - angle_deg) / 2.0
    lower = arm * np.array([np.sin(half), 0.0, -np.cos(half)])
    upper = arm * np.array([np.sin(half), 0.0, np.cos(half)])
    return polyline([lower, [0.0, 0.0, 0.0], upper], [n_per_arm, n_per_arm], radius)


# ------------------------------------------------------------------- basis


def bspline_tables(wire, degree):
    """B-spline basis of `degree` along the wire as (support_seg, polys).

    Clamped knots at the segment boundaries; the two splines that do not
    vanish at a free end are dropped, so every basis function carries zero
    current at both ends: n_seg - 1 functions for degree 1, n_seg for degree 2.
    Piece a of basis m lies on segment support_seg[m, a] and equals
    sum_p polys[m, a, p] u**p, u the arclength from that segment's seg_l end.
    Pieces that fall off the wire keep a valid index and zero coefficients.
    """
    D = int(degree)
    if D not in (1, 2):
        raise ValueError("degree must be 1 or 2")
    s = wire.knots
    n_seg = wire.n_seg
    if n_seg < D + 1:
        raise ValueError(f"degree {D} needs at least {D + 1} segments")
    t = np.concatenate([[s[0]] * D, s, [s[-1]] * D])
    h = wire.lengths
    # D + 1 sample points per segment fix each piece's polynomial exactly
    u = h[:, None] * (np.arange(D + 1) + 0.5)[None, :] / (D + 1)
    x = (s[:-1, None] + u).ravel()
    B = BSpline.design_matrix(x, t, D).toarray().reshape(n_seg, D + 1, -1)
    # spline i is nonzero on segments i - D .. i; keep i = 1 .. n_seg + D - 2
    basis = np.arange(1, n_seg + D - 1)
    seg = basis[:, None] - D + np.arange(D + 1)[None, :]
    valid = (seg >= 0) & (seg < n_seg)
    seg = np.clip(seg, 0, n_seg - 1)
    vals = B[seg, :, basis[:, None]]  # (n_basis, D+1 pieces, D+1 samples)
    V = u[seg][..., :, None] ** np.arange(D + 1)  # Vandermonde per piece
    polys = np.linalg.solve(V, vals[..., None])[..., 0]
    polys[~valid] = 0.0
    return np.ascontiguousarray(seg, dtype=np.int64), np.ascontiguousarray(polys)


def current_at(wire, support_seg, polys, coeffs, seg, u):
    """Current sum_n coeffs[n] f_n at points (segment seg[i], arclength u[i])."""
    NM = polys.shape[2]
    # the current's polynomial on every segment, from all pieces that lie there
    seg_poly = np.zeros((wire.n_seg, NM), complex)
    np.add.at(seg_poly, support_seg.ravel(),
              (np.asarray(coeffs)[:, None, None] * polys).reshape(-1, NM))
    u = np.asarray(u, float)
    return np.sum(seg_poly[np.asarray(seg)] * u[..., None] ** np.arange(NM), axis=-1)


def locate(wire, s):
    """(segment, local u) of global arclength s; a knot goes to the segment on its right."""
    knots = wire.knots
    seg = np.clip(np.searchsorted(knots, s, side="right") - 1, 0, wire.n_seg - 1)
    return seg, s - knots[seg]


# ---------------------------------------------------------- moment tensor J


def _remainder_tables(wire, sl, rule):
    """Distance table R and weight-folded powers wu_pow of one straight edge."""
    t, w = rule
    h = wire.lengths[sl][0]
    n = sl.stop - sl.start
    s = (np.arange(n)[:, None] + t[None, :]) * h  # arclength of every rule point
    d = s.reshape(-1)
    R = np.subtract.outer(d, d)  # in place from here: the table is large
    np.square(R, out=R)
    R += wire.radius**2
    np.sqrt(R, out=R)
    return R, h, n


def _wu_pow(h, n, rule, n_d):
    t, w = rule
    u = h * t
    row = (h * w)[None, :] * u[None, :] ** np.arange(n_d)[:, None]  # (n_d, n_qp)
    return np.ascontiguousarray(np.broadcast_to(row[:, None, :], (n_d, n, len(t))))


def _edge_pairs(wire):
    """Ordered pairs of distinct edges: the blocks of J that need off-edge moments."""
    sl = wire.edge_slices
    return [(a, b) for a in sl for b in sl if a != b]


@contextmanager
def _timed(timings, label):
    """Adds the wall time of the block to timings[label] (when timings is a dict)."""
    t0 = time.perf_counter()
    try:
        yield
    finally:
        if timings is not None:
            timings[label] = timings.get(label, 0.0) + time.perf_counter() - t0


def moments_compiled(wire, k, degree, rule_off, rule_same, timings=None):
    """Moment tensor J (D+1, D+1, N, N) from the compiled entries."""
    return _moments(wire, k, degree, rule_off, rule_same, timings, _COMPILED)


def _moments(wire, k, degree, rule_off, rule_same, timings, kernels):
    offedge, remainder, static = kernels
    step = partial(_timed, timings)
    NM = degree + 1
    N = wire.n_seg
    a = wire.radius
    J = np.empty((NM, NM, N, N), complex)
    for ri, ci in _edge_pairs(wire):
        with step("offedge"):
            block = offedge(wire.seg_l[ri], wire.seg_r[ri], wire.seg_l[ci], wire.seg_r[ci],
                            a, k, degree, rule_off)
        with step("copy"):
            J[:, :, ri, ci] = block
    for sl in wire.edge_slices:
        with step("tables"):
            R, h, n = _remainder_tables(wire, sl, rule_same)
            wu = _wu_pow(h, n, rule_same, NM)
        with step("remainder"):
            rem = remainder(R, wu, k)
        with step("static"):
            stat = static(h, a, n, degree)
        with step("copy"):
            np.add(rem, stat, out=J[:, :, sl, sl])
    return J


def _compiled_offedge(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a, k, degree, rule):
    return _accelerators.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                      a * a, k, degree, rule[0], rule[1])


def _compiled_remainder(R, wu_pow, k):
    return _accelerators.seg_seg_reg_moments_bspline_swept(R, wu_pow, np.array([k]))[0]


def _compiled_static(h, a, n, degree):
    return _accelerators.seg_seg_static_moments_bspline_uniform(h, a, n, degree)


_COMPILED = (_compiled_offedge, _compiled_remainder, _compiled_static)


# numpy twins ------------------------------------------------------------


def _static_1d(p, q, A, B, h, a):
    """I_pq = int_0^h dx x^p int_A^B dy (y-A)^q / sqrt((x-y)^2 + a^2).

    The inner integral in closed form (primitives of t^i / sqrt(t^2 + a^2)),
    the outer one by Gauss-Legendre panels graded towards the interval ends,
    where the inner integral's log-type kink sits for adjacent and self pairs.
    """
    x, wx = _graded_rule(h, a)

    def M(i, tt):
        r = np.sqrt(tt * tt + a * a)
        if i == 0:
            return np.arcsinh(tt / a)
        if i == 1:
            return r
        return 0.5 * (tt * r - a * a * np.arcsinh(tt / a))

    c = x - A
    F = np.zeros_like(x)
    binom = ((1,), (1, 1), (1, 2, 1))
    for i in range(q + 1):
        F += binom[q][i] * c ** (q - i) * (M(i, B - x) - M(i, A - x))
    return np.sum(wx * x**p * F)


_GRADED = {}


def _graded_rule(h, a, n_gl=20, ratio=0.12):
    key = (h, a)
    if key not in _GRADED:
        g, gw = gauss01(n_gl)
        # breakpoints geometric from each end of [0, h] down to well below a
        smallest = min(1e-3 * a, 1e-3 * h)
        m = max(1, int(np.ceil(np.log(smallest / (0.5 * h)) / np.log(ratio))))
        left = 0.5 * h * ratio ** np.arange(m, -1, -1)
        edges = np.concatenate([[0.0], left, h - left[::-1][1:], [h]])
        lo, hi = edges[:-1], edges[1:]
        x = (lo[:, None] + (hi - lo)[:, None] * g[None, :]).ravel()
        w = ((hi - lo)[:, None] * gw[None, :]).ravel()
        _GRADED[key] = (x, w)
    return _GRADED[key]


def static_moments_numpy(h, a, n, degree, n_far=16):
    """Static same-edge moments (D+1, D+1, n, n) of 1/(4 pi R), R = sqrt(d^2 + a^2).

    Toeplitz: one value per offset delta = j - i. |delta| <= 1 by the graded
    one-dimensional reduction, the rest by a tensor Gauss-Legendre rule (the
    kernel is smooth there).
    """
    NM = degree + 1
    delta = np.arange(-(n - 1), n)
    table = np.empty((NM, NM, len(delta)))
    g, gw = gauss01(n_far)
    x, wx = h * g, h * gw
    for p in range(NM):
        for q in range(NM):
            far = np.abs(delta) >= 2
            dd = delta[far][:, None, None] * h
            y = x[None, None, :]
            R = np.sqrt((x[None, :, None] - (dd + y)) ** 2 + a * a)
            vals = np.einsum("a,b,dab->d", wx * x**p, wx * x**q, 1.0 / R)
            table[p, q, far] = vals
            for d in (-1, 0, 1):
                if abs(d) < n:
                    table[p, q, d + n - 1] = _static_1d(p, q, d * h, (d + 1) * h, h, a)
    idx = (np.arange(n)[None, :] - np.arange(n)[:, None]) + n - 1
    return INV_4PI * table[:, :, idx]


def remainder_moments_numpy(R, wu_pow, k):
    """Smooth-remainder moments of (exp(-jkR) - 1)/(4 pi R) on one edge."""
    n_d, n, n_qp = wu_pow.shape
    phase = k * R
    K = (-2.0 * np.sin(0.5 * phase) ** 2 - 1j * np.sin(phase)) * (INV_4PI / R)
    K = K.reshape(n, n_qp, n, n_qp)
    return np.einsum("piq,iqjr,Pjr->pPij", wu_pow, K, wu_pow, optimize=True)


def full_moments_numpy(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a, k, degree, rule, chunk=256):
    """Moments of exp(-jkR)/(4 pi R) by tensor Gauss-Legendre, (D+1, D+1, Ni, Nj)."""
    t, w = rule
    NM = degree + 1

    def pts(l, r):
        L = np.linalg.norm(r - l, axis=1)
        P = l[:, None, :] * (1.0 - t)[None, :, None] + r[:, None, :] * t[None, :, None]
        W = (L[:, None] * w[None, :])[None] * (L[:, None] * t[None, :])[None] ** np.arange(NM)[:, None, None]
        return P, W

    Pi, Wi = pts(seg_l_i, seg_r_i)
    Pj, Wj = pts(seg_l_j, seg_r_j)
    J = np.empty((NM, NM, len(Pi), len(Pj)), complex)
    for i0 in range(0, len(Pi), chunk):
        sl = slice(i0, i0 + chunk)
        d = Pi[sl, :, None, None, :] - Pj[None, None, :, :, :]
        R = np.sqrt(np.sum(d * d, axis=-1) + a * a)
        G = np.exp(-1j * k * R) * (INV_4PI / R)
        J[:, :, sl, :] = np.einsum("pia,iajb,qjb->pqij", Wi[:, sl], G, Wj, optimize=True)
    return J


def moments_numpy(wire, k, degree, rule_off, rule_same, timings=None):
    """Moment tensor J (D+1, D+1, N, N) in plain numpy."""
    return _moments(wire, k, degree, rule_off, rule_same, timings,
                    (full_moments_numpy, remainder_moments_numpy, static_moments_numpy))


# -------------------------------------------------------------- assembly


def assemble_numpy(J, support_seg, polys, td, omega, eps, mu):
    """Galerkin combine Z = j omega mu zA + zPhi / (j omega eps), plain numpy."""
    NM = polys.shape[2]
    n_b = len(support_seg)
    zA = np.zeros((n_b, n_b), complex)
    zPhi = np.zeros((n_b, n_b), complex)
    p = np.arange(NM)
    dpolys = polys[:, :, 1:] * p[1:]  # derivative coefficients of u^(p-1)
    for a in range(NM):
        sm = support_seg[:, a]
        for b in range(NM):
            sn = support_seg[:, b]
            Jab = J[:, :, sm[:, None], sn[None, :]]  # (NM, NM, n_b, n_b)
            iA = np.einsum("mp,nq,pqmn->mn", polys[:, a], polys[:, b], Jab, optimize=True)
            iPhi = np.einsum("mp,nq,pqmn->mn", dpolys[:, a], dpolys[:, b], Jab[:-1, :-1], optimize=True)
            zA += td[sm[:, None], sn[None, :]] * iA
            zPhi += iPhi
    return 1j * omega * mu * zA + zPhi / (1j * omega * eps)


# ------------------------------------------------------------------ solver


@dataclass
class Problem:
    """A wire at one frequency with its basis and quadrature rules."""

    wire: Wire
    wavelength: float
    degree: int
    n_qp_off: int = 6
    n_qp_same: int = 4

    def __post_init__(self):
        self.k = 2.0 * np.pi / self.wavelength
        self.omega = self.k * C0
        self.support_seg, self.polys = bspline_tables(self.wire, self.degree)
        self.rule_off = gauss01(self.n_qp_off)
        self.rule_same = gauss01(self.n_qp_same)

    @property
    def n_basis(self):
        return len(self.support_seg)

    def moments(self, backend="compiled", timings=None):
        f = moments_compiled if backend == "compiled" else moments_numpy
        return f(self.wire, self.k, self.degree, self.rule_off, self.rule_same, timings)

    def assemble(self, J, backend="compiled", timings=None):
        with _timed(timings, "assembly"):
            td = self.wire.tangents @ self.wire.tangents.T
            if backend == "compiled":
                return _accelerators.assemble_Z_bspline(J, self.support_seg, self.polys, td,
                                                        self.omega, EPS0, MU0, self.degree)
            return assemble_numpy(J, self.support_seg, self.polys, td, self.omega, EPS0, MU0)

    def fill(self, backend="compiled", timings=None):
        """Impedance matrix Z (n_basis, n_basis): moments plus assembly.

        `timings`, a dict, receives the seconds spent in each step.
        """
        return self.assemble(self.moments(backend, timings), backend, timings)

    def fill_windowed(self, timings=None):
        """Z window by window through the compiled window accumulator.

        Each block of segment pairs (two distinct edges, or one edge with
        itself) gets its moments and is added into Z at once, so neither the
        full moment tensor nor the copies into it are needed.
        """
        acc = _accelerators
        step = partial(_timed, timings)
        w = self.wire
        NM = self.degree + 1
        a = w.radius
        tangents = w.tangents
        with step("assembly"):
            Z = np.zeros((self.n_basis, self.n_basis), complex)
        touching = {}
        for sl in w.edge_slices:
            on = (self.support_seg >= sl.start) & (self.support_seg < sl.stop) & self.polys.any(axis=2)
            touching[sl.start] = np.flatnonzero(on.any(axis=1)).astype(np.int64)

        def add(J_chunk, ri, ci):
            acc.assemble_Z_bspline_windowed(J_chunk, self.support_seg, self.polys, tangents,
                                            touching[ri.start], touching[ci.start], ri.start, ri.stop,
                                            ci.start, ci.stop, self.omega, EPS0, MU0, Z)

        for ri, ci in _edge_pairs(w):
            with step("offedge"):
                J_chunk = _compiled_offedge(w.seg_l[ri], w.seg_r[ri], w.seg_l[ci], w.seg_r[ci],
                                            a, self.k, self.degree, self.rule_off)
            with step("assembly"):
                add(J_chunk, ri, ci)
        for sl in w.edge_slices:
            with step("tables"):
                R, h, n = _remainder_tables(w, sl, self.rule_same)
                wu = _wu_pow(h, n, self.rule_same, NM)
            with step("remainder"):
                J_chunk = _compiled_remainder(R, wu, self.k)
            del R
            with step("static"):
                J_chunk += _compiled_static(h, a, n, self.degree)
            with step("assembly"):
                add(J_chunk, sl, sl)
        return Z

    def offedge_block(self, rows, cols):
        """Z[rows, cols] from the fused off-edge block entry (no moment tensor)."""
        def side(b):
            supp = self.support_seg[b]
            segs, local = np.unique(supp, return_inverse=True)
            w = self.wire
            return (local.reshape(supp.shape).astype(np.int64), self.polys[b],
                    w.seg_l[segs], w.seg_r[segs], w.tangents[segs])

        return _accelerators.bspline_assemble_offedge_block(
            *side(rows), *side(cols), self.wire.radius**2, self.k, self.omega, EPS0, MU0,
            self.degree, self.rule_off[0], self.rule_off[1])

    def delta_gap(self, s_feed, V0=1.0):
        """Excitation vector of a delta-gap voltage V0 at arclength s_feed."""
        seg, u = locate(self.wire, s_feed)
        V = np.zeros(self.n_basis, complex)
        for m in range(self.n_basis):
            for a in range(self.degree + 1):
                if self.support_seg[m, a] == seg:
                    V[m] += V0 * np.polyval(self.polys[m, a, ::-1], u)
        return V

    def current_at(self, coeffs, s):
        seg, u = locate(self.wire, np.asarray(s, float))
        return current_at(self.wire, self.support_seg, self.polys, coeffs, seg, u)


@dataclass
class Solution:
    problem: Problem
    Z: np.ndarray
    coeffs: np.ndarray
    s_feed: float
    V0: complex

    @property
    def feed_current(self):
        return self.problem.current_at(self.coeffs, [self.s_feed])[0]

    @property
    def input_impedance(self):
        return self.V0 / self.feed_current

    @property
    def input_power(self):
        return 0.5 * np.real(self.V0 * np.conj(self.feed_current))


def solve(problem, s_feed=None, V0=1.0, backend="compiled", Z=None):
    """Solve Z I = V for a delta gap at s_feed (default: the middle of the wire)."""
    if s_feed is None:
        s_feed = 0.5 * problem.wire.knots[-1]
    if Z is None:
        Z = problem.fill(backend)
    V = problem.delta_gap(s_feed, V0)
    return Solution(problem, Z, np.linalg.solve(Z, V), s_feed, V0)


def radiated_power(solution, n_theta=64, n_phi=64, n_qp=8):
    """Power through a far sphere, from the radiation integral of the solved current.

    N(r^) = sum over segments of int I(u) t e^{jk r^.x(u)} du by Gauss-Legendre,
    E_far = -j omega mu e^{-jkr}/(4 pi r) (N - r^ (r^.N)), integrated as
    |E|^2 r^2 / (2 eta) over the sphere (Gauss-Legendre in cos(theta), periodic
    trapezoid in phi).
    """
    pb = solution.problem
    w = pb.wire
    t, wt = gauss01(n_qp)
    L = w.lengths
    seg = np.repeat(np.arange(w.n_seg), n_qp)
    u = (L[:, None] * t[None, :]).ravel()
    X = (w.seg_l[:, None, :] * (1 - t)[None, :, None] + w.seg_r[:, None, :] * t[None, :, None]).reshape(-1, 3)
    I = current_at(w, pb.support_seg, pb.polys, solution.coeffs, seg, u)
    Iw = I * (L[:, None] * wt[None, :]).ravel()
    tang = w.tangents[seg]

    ct, wct = np.polynomial.legendre.leggauss(n_theta)
    phi = 2 * np.pi * np.arange(n_phi) / n_phi
    st = np.sqrt(1 - ct**2)
    rhat = np.stack([st[:, None] * np.cos(phi)[None, :], st[:, None] * np.sin(phi)[None, :],
                     np.broadcast_to(ct[:, None], (n_theta, n_phi))], axis=-1).reshape(-1, 3)
    phase = np.exp(1j * pb.k * (rhat @ X.T))  # (n_dir, n_pts)
    Nvec = phase @ (Iw[:, None] * tang)  # (n_dir, 3)
    Nperp = Nvec - rhat * np.sum(rhat * Nvec, axis=1)[:, None]
    intensity = (pb.omega * MU0 / (4 * np.pi)) ** 2 * np.sum(np.abs(Nperp) ** 2, axis=1) / (2 * ETA0)
    dOmega = (wct[:, None] * np.full(n_phi, 2 * np.pi / n_phi)[None, :]).ravel()
    return float(np.sum(intensity * dOmega))


# ------------------------------------------------------------ over a ground

GROUND_MODELS = ("none", "perfect", "fresnel", "sommerfeld")
ORIENTATIONS = ("horizontal", "vertical")


def mirror_wire(wire, ground_z=0.0):
    """Geometric mirror of the wire about the plane z = ground_z (points and tangents).

    Segment order and endpoint roles are kept, so segment i of the mirror is the
    image of segment i and its tangent is the original's with z negated.
    """
    flip = np.array([1.0, 1.0, -1.0])
    shift = np.array([0.0, 0.0, 2.0 * ground_z])
    return Wire(wire.seg_l * flip + shift, wire.seg_r * flip + shift, list(wire.edge_slices),
                wire.radius)


def _block_side(problem, wire):
    """(supp, polys, seg_l, seg_r, tangents) of every basis function over `wire`."""
    return (problem.support_seg, problem.polys, wire.seg_l, wire.seg_r, wire.tangents)


def image_block(problem, ground, eps_t=None):
    """Image part of Z for a ground z < 0: every basis against every mirrored one.

    The compiled blocks apply no image sign, so it is applied here. The image of a
    current element on a perfect ground is -M J at the mirrored point
    (M = diag(1, 1, -1): horizontal parts reversed, vertical kept) and its charge
    is reversed, so the perfect image is minus the free-space block of the mirrored
    wire. The Fresnel block weights the vector-potential term by
    rho_v (td - P) - rho_h P and the charge term by phi_c0 + phi_c1 rho_v; with
    phi_c0 = 0, phi_c1 = 1 and the same overall sign it becomes the perfect image
    as |eps_t| grows (rho_v -> 1, rho_h -> -1) and vanishes at eps_t = 1.
    """
    img = mirror_wire(problem.wire)
    args = (*_block_side(problem, problem.wire), *_block_side(problem, img),
            problem.wire.radius**2, problem.k, problem.omega, EPS0, MU0, problem.degree,
            problem.rule_off[0], problem.rule_off[1])
    if ground == "perfect":
        return -_accelerators.bspline_assemble_offedge_block(*args)
    if ground == "fresnel":
        return -_accelerators.bspline_assemble_offedge_block_refl(*args, complex(eps_t), 0j, 1.0 + 0j)
    raise ValueError(f"no image block for ground {ground!r}")


def ground_problem(length, radius, height, n_segments, degree=2, orientation="horizontal",
                   n_qp_off=6, n_qp_same=4):
    """Problem of a straight dipole of the given length whose centre is `height` above z = 0.

    Horizontal: along x; vertical: along z. Wavelength 1 m.
    """
    if orientation not in ORIENTATIONS:
        raise ValueError(f"orientation must be one of {ORIENTATIONS}, not {orientation!r}")
    length, radius, height = float(length), float(radius), float(height)
    if not (length > 0 and radius > 0 and np.isfinite(length) and np.isfinite(radius)):
        raise ValueError("length and radius must be positive and finite")
    lowest = height - (0.5 * length if orientation == "vertical" else 0.0)
    if not (np.isfinite(height) and lowest > radius):
        raise ValueError(f"the wire must stay above the ground: its lowest point is at z = {lowest:g}"
                         f" with radius {radius:g}")
    half = 0.5 * length
    if orientation == "horizontal":
        ends = [[-half, 0.0, height], [half, 0.0, height]]
    else:
        ends = [[0.0, 0.0, height - half], [0.0, 0.0, height + half]]
    wire = polyline(ends, [int(n_segments)], radius)
    return Problem(wire, 1.0, degree, n_qp_off, n_qp_same)


def static_image_ratio(eps_t):
    """(k1^2 - k2^2)/(k1^2 + k2^2) = (eps_t - 1)/(eps_t + 1): the quasi-static image."""
    eps_t = complex(eps_t)
    return (eps_t - 1.0) / (eps_t + 1.0)


@dataclass
class RemainderGrid:
    """Region tables of the Sommerfeld remainder over (R1, theta), for the grid view.

    `vals` holds the four planes (IrhoV, IzV, IrhoH, IphiH) on the lattice
    R1 = r0 + i dr, theta = th0 + j dth, with exp(-jk R1)/R1 divided out; the
    same lattice serves the four regions the view addresses.
    """

    r0: float
    dr: float
    th0: float
    dth: float
    vals: np.ndarray

    def kwargs(self):
        n = 4
        r1_max = self.r0 + self.dr * (self.vals.shape[1] - 1)
        return dict(r1_max=r1_max, r_break=r1_max, th_split=0.5 * np.pi, r_near=r1_max,
                    reg_r0=np.full(n, self.r0), reg_dr=np.full(n, self.dr),
                    reg_th0=np.full(n, self.th0), reg_dth=np.full(n, self.dth),
                    reg_vals=[self.vals] * n)


def remainder_planes(eps_t, k, rho, h, rtol=1e-10):
    """(IrhoV, IzV, IrhoH, IphiH) at the nodes (rho, h), without exp(-jk R1)/R1.

    Hertz vector of a current element, C = I dl/(4 pi j omega eps0), fields
    E = (grad div + k^2) Pi above the ground (Sommerfeld's forms):
    vertical element: Pi_z = C [G(R) + int R_TM e^{-g2 h} J0(lam rho) lam/g2 dlam],
    R_TM = (k1^2 g2 - k^2 g1)/B, B = k^2 g1 + k1^2 g2;
    element along x: Pi_x = C [G(R) + int R_TE e J0 lam/g2 dlam],
    R_TE = (g2 - g1)/(g1 + g2), and Pi_z = 2 C d/dx int (g2 - g1)/B e J0 lam dlam.
    With the six integrals' differences D_TE, D_TM and r_s = (k1^2 - k^2)/(k1^2 + k^2):
    R_TM/g2 = k1^2 D_TM + r_s/g2, R_TE/g2 = D_TE - r_s/g2, and
    div Pi = C d/dx int (2k^2/B - 1/g2) e J0 lam = C d/dx (k^2 V - r_s G1),
    V = int lam e D_TM J0 (column 4), U = int lam e D_TE J0 (column 5),
    G1 = exp(-jk R1)/R1 (Sommerfeld's identity). The r_s terms are r_s times the
    perfect image's field (the quasi-static image); what is left is the remainder:
    vertical element: E_rho = C k1^2 V_rho,h (col. 2), E_z = C k1^2 (V_hh + k^2 V)
    (cols. 1, 4); element along x: E_x = C k^2 (V_xx + U), E_y = C k^2 V_xy,
    E_z = -cos(phi) C k1^2 V_rho,h (reciprocity with the vertical E_rho). In
    cylindrical parts, V_xx = cos^2 V_rhorho + sin^2 V_rho/rho, so
    E_rho = C k^2 (V_rhorho + U) s_rho and E_phi = -C k^2 (V_rho/rho + U) s_phi,
    s_phi the grid view's sine (the source's part along -phi_hat). Hence
    IrhoV = k1^2 col2, IzV = k1^2 (col1 + k^2 col4), IrhoH = k^2 (col0 + col5),
    IphiH = -k^2 (col3 + col5), all divided by G1; the tables carry
    C = 1/(4 pi j omega eps0) as a factor taken out (see `remainder_block`).
    """
    rho = np.ascontiguousarray(rho, float)
    h = np.ascontiguousarray(h, float)
    six = _accelerators.somm_six_integrals_batch(complex(eps_t), k, rho, h, rtol)
    k1s = k * k * complex(eps_t)
    ks = k * k
    R1 = np.hypot(rho, h)
    inv_g = R1 * np.exp(1j * k * R1)
    return (k1s * six[:, 2] * inv_g, k1s * (six[:, 1] + ks * six[:, 4]) * inv_g,
            ks * (six[:, 0] + six[:, 5]) * inv_g, -ks * (six[:, 3] + six[:, 5]) * inv_g)


def remainder_grid(eps_t, k, r1_min, r1_max, th_min, dr, dth):
    """Remainder grid over [r1_min, r1_max] x [th_min, pi/2] (theta the image ray's elevation).

    One lattice serves the four regions of the view. It reaches one step beyond
    r1_max and below r1_min and th_min (less where that would leave the
    physical range) and ends exactly at theta = pi/2, where vertically aligned
    pairs are then looked up on a node.
    """
    n_r = max(4, int(np.ceil((r1_max - r1_min) / dr)) + 3)
    r0 = max(0.5 * r1_min, r1_min - dr)
    dr = (r1_max + dr - r0) / (n_r - 1)
    th_lo = max(0.0, th_min - dth)
    n_th = max(4, int(np.ceil((0.5 * np.pi - th_lo) / dth)) + 1)
    dth = max((0.5 * np.pi - th_lo) / (n_th - 1), 1e-3)
    th0 = 0.5 * np.pi - (n_th - 1) * dth
    R1 = r0 + dr * np.arange(n_r)
    th = th0 + dth * np.arange(n_th)
    RR, TT = np.meshgrid(R1, th, indexing="ij")
    rho = np.maximum(RR * np.cos(TT), 0.0)
    planes = remainder_planes(eps_t, k, rho.ravel(), (RR * np.sin(TT)).ravel())
    vals = np.ascontiguousarray(np.stack(planes).reshape(4, n_r, n_th))
    return RemainderGrid(r0, dr, th0, dth, vals)


def _rule_tables(problem):
    """Quadrature nodes (n_seg, q, 3) and weight-folded powers (D+1, n_seg, q)."""
    t, w = problem.rule_off
    wire = problem.wire
    L = wire.lengths
    nodes = wire.seg_l[:, None, :] + t[None, :, None] * (wire.seg_r - wire.seg_l)[:, None, :]
    W = np.array([L[:, None] * w[None, :] * (L[:, None] * t[None, :]) ** p
                  for p in range(problem.degree + 1)])
    return np.ascontiguousarray(nodes), np.ascontiguousarray(W)


def remainder_block(problem, grid):
    """Z of the Sommerfeld remainder: -Q/(4 pi j omega eps0), Q = <f_m t_m, F f_n t_n>.

    The tables hold the field per unit current moment times 4 pi j omega eps0,
    and Z_mn = -<f_m, E(f_n)>.
    """
    nodes, W = _rule_tables(problem)
    tang = problem.wire.tangents
    Q = _accelerators.sommerfeld_remainder_bspline_Q(
        nodes, tang, W, nodes, tang, W, problem.support_seg, problem.polys, problem.support_seg,
        problem.polys, 0.0, problem.k, **grid.kwargs())
    return -Q / (4j * np.pi * problem.omega * EPS0)


def somm_grid_for(problem, eps_t, dr, dth=None):
    """The remainder grid that covers every pair of rule nodes of the wire."""
    nodes, _ = _rule_tables(problem)
    p = nodes.reshape(-1, 3)
    z = p[:, 2]
    span = np.hypot(np.ptp(p[:, 0]), np.ptp(p[:, 1]))
    r1_min, r1_max = 2.0 * z.min(), np.hypot(span, 2.0 * z.max())
    th_min = np.arctan2(2.0 * z.min(), span) if span > 0 else 0.5 * np.pi
    return remainder_grid(eps_t, problem.k, r1_min, r1_max, th_min, dr, dth or 2.5 * dr)


def dipole_over_ground_Z(length, radius, height, eps_t, n_segments, degree=2,
                         orientation="horizontal", ground="sommerfeld", timings=None,
                         somm_dr=0.02):
    """(problem, Z) of the dipole over the ground model; see `dipole_over_ground`."""
    if ground not in GROUND_MODELS:
        raise ValueError(f"ground must be one of {GROUND_MODELS}, not {ground!r}")
    eps_t = complex(eps_t)
    if ground in ("fresnel", "sommerfeld") and not (
            np.isfinite(eps_t.real) and np.isfinite(eps_t.imag) and eps_t.real > 0
            and eps_t.imag <= 0):
        raise ValueError("eps_t must be finite with a positive real part and Im(eps_t) <= 0 "
                         "(eps_r - j sigma/(omega eps0))")
    if ground == "sommerfeld" and not (np.isfinite(somm_dr) and 0.0 < somm_dr <= 0.5):
        raise ValueError("somm_dr must be a grid step in (0, 0.5] wavelengths")
    pb = ground_problem(length, radius, height, n_segments, degree, orientation)
    Z = pb.fill("compiled", timings)
    if ground in ("perfect", "fresnel"):
        with _timed(timings, "image"):
            Z = Z + image_block(pb, ground, eps_t)
    elif ground == "sommerfeld":
        with _timed(timings, "image"):
            Z = Z + static_image_ratio(eps_t) * image_block(pb, "perfect")
        with _timed(timings, "somm tables"):
            grid = somm_grid_for(pb, eps_t, somm_dr)
        with _timed(timings, "somm block"):
            Z = Z + remainder_block(pb, grid)
    return pb, Z


def dipole_over_ground(length, radius, height, eps_t, n_segments, degree=2,
                       orientation="horizontal", ground="sommerfeld", somm_dr=0.02):
    """Input impedance (ohm) of a centre-fed straight dipole above a homogeneous ground.

    Wavelength 1 m (k = 2 pi), free space above z = 0, ground of relative
    permittivity eps_t = eps_r - j sigma/(omega eps0) below. The dipole's centre is
    `height` above the ground; `orientation` is "horizontal" (along x) or
    "vertical" (along z); 1 V delta gap at the centre; B-spline current of
    `degree` on `n_segments` uniform segments, zero at both ends.

    `ground`:
    - "none": free space (eps_t is ignored);
    - "perfect": the perfectly conducting image (eps_t is ignored);
    - "fresnel": the image weighted by the Fresnel reflection coefficients of
      eps_t, taken per segment pair at the angle of the midpoints;
    - "sommerfeld": the exact ground: the quasi-static image
      (eps_t - 1)/(eps_t + 1) times the perfect image, plus the Sommerfeld
      remainder (derivation in `remainder_planes`) interpolated from a grid in
      (R1, theta) of steps `somm_dr` and 2.5 `somm_dr` (radians).

    Z = Z_free + Z_image (+ Z_remainder): the free-space fill of `Problem.fill`
    plus the image block of `image_block` (and `remainder_block`); each is
    symmetric, so Z = Z^T.
    """
    pb, Z = dipole_over_ground_Z(length, radius, height, eps_t, n_segments, degree, orientation,
                                 ground, somm_dr=somm_dr)
    return solve(pb, Z=Z).input_impedance
