// Bare loop beside somm_six_integrals_batch: the very integrand evaluations
// the kernel makes (recorded once per node set by running the kernel's own
// contour code on a recording context), summed straight with none of the
// bisection tests, panel bookkeeping or tail stopping. Its rate is the
// kernel's ceiling on this machine.
#include <complex>
#include <cstdint>
#include <vector>

#include "_somm_six_kernels.hpp"

namespace {

using somm::cd;

struct RecordCtx : somm::SommCtx {
    std::vector<cd>* sink;
};

// Found by argument-dependent lookup from the contour templates, ahead of
// the plain SommCtx overload.
void integrand_six(const RecordCtx& c, const cd& lam, cd* out) noexcept {
    c.sink->push_back(lam);
    somm::integrand_six(static_cast<const somm::SommCtx&>(c), lam, out);
}

struct Recorded {
    std::vector<somm::SommCtx> ctx;
    std::vector<std::int32_t> node;
    std::vector<cd> lam;
} recorded;

}  // namespace

extern "C" {

// Runs the kernel's contours for every node and keeps each evaluation point;
// returns the number of evaluations (eps_t = 1 nodes make none).
std::int64_t accel_somm_six_record(double eps_re, double eps_im, double k2, const double* rho,
                                   const double* h, std::int64_t n, double rtol, int form) {
    recorded = Recorded{};
    std::vector<std::vector<cd>> per(n);
    std::vector<somm::SommCtx> ctx(n);
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < n; ++i) {
        somm::SommNode node;
        if (!somm::setup_node(cd(eps_re, eps_im), k2, rho[i], h[i], rtol, form, ctx[i], node))
            continue;
        RecordCtx rc{ctx[i], &per[i]};
        somm::contour_total(rc, node, rtol);
    }
    recorded.ctx = ctx;
    for (std::int64_t i = 0; i < n; ++i) {
        recorded.lam.insert(recorded.lam.end(), per[i].begin(), per[i].end());
        recorded.node.insert(recorded.node.end(), per[i].size(), static_cast<std::int32_t>(i));
    }
    return static_cast<std::int64_t>(recorded.lam.size());
}

// The recorded evaluations, split evenly over the threads.
double accel_somm_six_bare() {
    const std::int64_t m = static_cast<std::int64_t>(recorded.lam.size());
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t j = 0; j < m; ++j) {
        cd f[6];
        somm::integrand_six(recorded.ctx[recorded.node[j]], recorded.lam[j], f);
        total += f[0].real() + f[5].imag();
    }
    return total;
}

}  // extern "C"
