// Gauss-rule view of the lossy-interface unit.
#include <stdexcept>

#include "_accel_bv568.hpp"
#include "_bv568_gauss_rule.hpp"

namespace bv568 {

// Checks the ranks and sizes of the two rule arrays through gauss_rule_error, which returns a
// message or null, and only then hands out the raw pointers and the node count; a refused rule
// leaves the outputs untouched.
void gauss_view(const InArray<double>& gx, const InArray<double>& gw, const double*& gxp,
                const double*& gwp, int& ng) {
    if (const char* msg = gauss_rule_error(static_cast<int>(gx.ndim()), static_cast<int>(gw.ndim()),
                                           static_cast<std::int64_t>(gx.size()),
                                           static_cast<std::int64_t>(gw.size())))
        throw std::runtime_error(msg);
    gxp = gx.data();
    gwp = gw.data();
    ng = static_cast<int>(gx.size());
}

}  // namespace bv568
