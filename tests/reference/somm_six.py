"""mpmath forms of the six Sommerfeld integrands (used by the fixture script
fixtures/make_somm_six.py and by tests/test_somm_six.py).

With g1, g2 the vertical wavenumbers of the ground (k1) and the upper medium
(k2) and (b0, b1x) = (J0(x), J1(x)/x) or (H0^(2)(x)/2, H1^(2)(x)/(2x)) at
x = lambda rho:

    D_TE = 2/(g1 + g2) - 2 k2^2/((k1^2 + k2^2) g2)
    D_TM = 2/(k2^2 g1 + k1^2 g2) - 2/((k1^2 + k2^2) g2)
    c    = exp(-g2 h) D_TM

    0: l^3 c (b1x - b0)   1: l g2^2 c b0     2: l^2 g2 c x b1x
    3: -l^3 c b1x         4: l c b0          5: l exp(-g2 h) D_TE b0
"""

import mpmath as mp


def gamma_cut(lam, k):
    """sqrt(j(lam + k)) sqrt(-j(lam - k)), principal roots."""
    return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))


def factors(x, bessel):
    if bessel:
        if x == 0:
            return mp.mpf(1), mp.mpf(0.5)
        return mp.besselj(0, x), mp.besselj(1, x) / x
    return mp.hankel2(0, x) / 2, mp.hankel2(1, x) / (2 * x)


def integrand(lam, g1, g2, k1, k2, rho, h, bessel=True):
    k1s, k2s = k1 * k1, k2 * k2
    d_te = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
    d_tm = 2 / (k2s * g1 + k1s * g2) - 2 / ((k1s + k2s) * g2)
    e = mp.exp(-g2 * h)
    c = e * d_tm
    x = lam * rho
    b0, b1x = factors(x, bessel)
    return [lam**3 * c * (b1x - b0), lam * g2 * g2 * c * b0, lam**2 * g2 * c * x * b1x,
            -(lam**3) * c * b1x, lam * c * b0, lam * e * d_te * b0]
