// Vertical wavenumber of a medium on the branch that every interface
// integrand uses. Shared by the Sommerfeld, lossy-interface and
// near-interface units.
#pragma once

#include <complex>

namespace bv_branch {

inline constexpr std::complex<double> BV_BRANCH_J{0.0, 1.0};
// -BV_BRANCH_J would be (-0, -1): on the cut from +k that signed zero lands
// the second root on the wrong side, so the constant is spelled out.
inline constexpr std::complex<double> BV_BRANCH_MJ{0.0, -1.0};

// sqrt(j(lam + k)) * sqrt(-j(lam - k)) with principal roots: squares to
// lam^2 - k^2, cuts run from +k towards -j*inf and from -k towards +j*inf,
// so for Im k < 0 the whole real lam axis is free of cuts. On a cut the
// value is the limit from the side of larger Re lam. The products are
// the full IEEE complex product (no limited-range shortcut is compiled in).
inline std::complex<double> gamma_cut(const std::complex<double>& lam,
                                      const std::complex<double>& k) noexcept {
    return std::sqrt(BV_BRANCH_J * (lam + k)) * std::sqrt(BV_BRANCH_MJ * (lam - k));
}

}  // namespace bv_branch
