"""mpmath twins of the below/below and transmitted six integrands, and their
integrals along an explicit detoured path (used by the fixture generator)."""

import mpmath as mp


def gamma_cut(lam, k):
    """sqrt(j(lam + k)) * sqrt(-j(lam - k)), principal roots."""
    j = mp.mpc(0, 1)
    return mp.sqrt(j * (lam + k)) * mp.sqrt(-j * (lam - k))


def bessel_pair(x):
    if x == 0:
        return mp.mpf(1), mp.mpf(0.5)
    return mp.besselj(0, x), mp.besselj(1, x) / x


def six_below(lam, rho, h, k_p, k_m):
    gp, gm = gamma_cut(lam, k_p), gamma_cut(lam, k_m)
    S = k_p**2 + k_m**2
    t_e = 2 / (gp + gm) - 2 * k_m**2 / (S * gm)
    t_m = 2 / (k_m**2 * gp + k_p**2 * gm) - 2 / (S * gm)
    e = mp.exp(-gm * h)
    x = lam * rho
    b0, b1x = bessel_pair(x)
    c = e * t_m
    return [lam**3 * c * (b1x - b0), lam * gm**2 * c * b0, -lam**2 * gm * c * x * b1x,
            -lam**3 * c * b1x, lam * c * b0, lam * e * t_e * b0]


def six_transmitted(lam, rho, z, zp, k_p, k_m, swap=False):
    gp, gm = gamma_cut(lam, k_p), gamma_cut(lam, k_m)
    if not swap:
        E = mp.exp(-z * gp - abs(zp) * gm)
        d_z, d_zp = -gp, gm
    else:
        E = mp.exp(-abs(z) * gm - abs(zp) * gp)
        d_z, d_zp = gm, -gp
    tm = 2 * lam * E / (k_p**2 * gm + k_m**2 * gp)
    te = 2 * lam * E / (gp + gm)
    x = lam * rho
    b0, b1x = bessel_pair(x)
    dr = -lam * x * b1x
    return [tm * dr * d_z, lam**2 * b0 * tm, lam**2 * (b1x - b0) * tm, -lam**2 * b1x * tm,
            tm * dr * d_zp, b0 * te]


def integrate_path(f, a, H, tail_end, marks=(), n_tail=16):
    """The six integrals of f over the half-sine detour t + jH sin(pi t/a),
    t in [0, a], then the real axis [a, tail_end]; each component by
    mpmath.quad, the head split at the marks inside (0, a)."""
    knots = sorted({mp.mpf(0), mp.mpf(a), *(mp.mpf(m) for m in marks if 0 < m < a)})
    tail = [a + (tail_end - a) * i / n_tail for i in range(n_tail + 1)]
    out = []
    for c in range(6):
        def head(t):
            lam = mp.mpc(t, H * mp.sin(mp.pi * t / a))
            return f(lam)[c] * mp.mpc(1, mp.pi / a * H * mp.cos(mp.pi * t / a))

        out.append(mp.quad(head, knots) + mp.quad(lambda t: f(mp.mpf(t))[c], tail))
    return out
