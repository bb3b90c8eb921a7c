// Differences that lose all their digits when formed the obvious way.
// Pure inline functions of doubles: no state, no allocation, no errors.
#pragma once

#include "_accel_common.hpp"

// cos(y) - 1 = -2 sin^2(y/2): full relative precision for small y, where
// cos(y) - 1 rounds to 0 below y ~ 1e-8. cos(y) itself is never formed.
// Inside a vectorised loop the sine runs on the 4-lane libmvec variant.
inline double stable_cos_minus_one(double y) noexcept {
    const double s = sin(0.5 * y);
    return (s * -2.0) * s;
}

// exp(j*phase) - 1 for a real phase: the real part in half-angle form, the
// imaginary part sin(phase). With phase = -kR this is exp(-jkR) - 1, which
// stays accurate for the small kR of segments on one edge.
inline void stable_expm1_j_phase(double phase, double& re, double& im) noexcept {
    re = stable_cos_minus_one(phase);
    im = sin(phase);
}
