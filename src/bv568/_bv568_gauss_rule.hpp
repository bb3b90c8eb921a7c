// Shape checks of a caller's Gauss rule (nodes gx, weights gw on [-1, 1]),
// apart from Python so that plain C++ tests reach every branch.
#pragma once

#include <cstdint>
#include <limits>

namespace bv568 {

// First failing check's message, or nullptr when the rule is usable. The
// engine counts nodes in an int, so a longer rule is refused, not truncated.
inline const char* gauss_rule_error(int gx_ndim, int gw_ndim, std::int64_t n_gx,
                                    std::int64_t n_gw) noexcept {
    if (gx_ndim != 1 || gw_ndim != 1) return "gx / gw must be 1-D";
    if (n_gx != n_gw) return "gx and gw must have the same length";
    if (n_gx == 0) return "empty Gauss rule";
    if (n_gx > std::numeric_limits<std::int32_t>::max())
        return "Gauss rule longer than 2147483647 nodes";
    return nullptr;
}

}  // namespace bv568
