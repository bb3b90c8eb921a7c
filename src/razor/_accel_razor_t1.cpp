// razor_assemble_t1 and razor_assemble_t1_weighted: checks in the documented
// order with the interpreter lock held, then one parallel region without it.
#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_accel_memory.hpp"
#include "_accel_razor.hpp"
#include "_razor_t1_kernels.hpp"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using InF64 = InArray<double>;
using InI64 = InArray<std::int64_t>;
using InBool = InArray<bool>;
using InC128 = InArray<std::complex<double>>;
using OutC128 = py::array_t<std::complex<double>>;

// Each failure names its entry first.
class Refusal {
public:
    // entry_ keeps the pointer, not a copy; both entries pass string literals, which outlive the
    // object.
    explicit Refusal(const char* entry) : entry_(entry) {}
    // Marked noreturn: every caller relies on control never coming back, so the checks that follow
    // a failed test never run.
    [[noreturn]] void operator()(const char* what) const {
        throw std::runtime_error(std::string(entry_) + ": " + what);
    }

private:
    const char* entry_;
};

// The zero test comes first, so the modulo never divides by zero. For example, n_obs = 12 with
// n_path = 4 passes and gives 3 testing functions, while n_path = 5 fails. With n_obs = 0 and any
// nonzero n_path, the check passes.
void check_path(const Refusal& fail, std::size_t n_obs, std::size_t n_path) {
    if (n_path == 0 || n_obs % n_path != 0)
        fail("n_obs must be a whole number of testing-path points (n_obs % n_path != 0)");
}

// The kernels read M0 with M1's strides, so the two must agree.
void check_moment_pair(const Refusal& fail, const InC128& M0, const InC128& M1) {
    if (M0.shape(0) != M1.shape(0) || M0.shape(1) != M1.shape(1))
        fail("M0 and M1 must have the same shape (n_obs, n_seg)");
}

// Wing a before wing b for each basis function, in basis order.
void check_wings(const Refusal& fail, const InI64& s_a, const InI64& s_b, py::ssize_t n_seg) {
    const std::int64_t* a = s_a.data();
    const std::int64_t* b = s_b.data();
    // The loop bound comes from s_a alone. Reading b[j] is only in bounds because each entry calls
    // this after basis_lengths_agree has confirmed that s_b is as long as s_a.
    for (py::ssize_t j = 0; j < s_a.shape(0); ++j) {
        // Negative indices must be refused here, because RazorWings casts each index to size_t and
        // would turn a negative into a huge column offset.
        if (a[j] < 0 || a[j] >= n_seg) fail("wing segment index out of range");
        if (b[j] < 0 || b[j] >= n_seg) fail("wing segment index out of range");
    }
}

// The moment tables and basis arrays both entries take first, in argument order.
struct T1Tables {
    // References only, so a T1Tables must not outlive the argument arrays it was built from.
    const InC128& M0;
    const InC128& M1;
    const InI64& s_a;
    const InI64& s_b;
    const InF64& h_a;
    const InF64& h_b;
    const InBool& fall_a;
    const InBool& fall_b;

    // unchecked<N>() is called only for the rank check it performs, and the returned proxy is
    // discarded. This runs before any shape(1) read, so those reads are on arrays of the right
    // rank.
    void check_ranks() const {
        M0.unchecked<2>();
        M1.unchecked<2>();
        s_a.unchecked<1>();
        s_b.unchecked<1>();
        h_a.unchecked<1>();
        h_b.unchecked<1>();
        fall_a.unchecked<1>();
        fall_b.unchecked<1>();
    }
    // n_obs and n_seg are taken from M1. M0 is tied to them only by check_moment_pair.
    py::ssize_t n_obs() const { return M1.shape(0); }
    py::ssize_t n_seg() const { return M1.shape(1); }
    py::ssize_t n_basis() const { return s_a.shape(0); }
    // the lengths the kernels rely on besides those each entry checks itself
    bool basis_lengths_agree() const {
        const py::ssize_t nb = n_basis();
        return s_b.shape(0) == nb && h_a.shape(0) == nb && h_b.shape(0) == nb &&
               fall_a.shape(0) == nb && fall_b.shape(0) == nb;
    }
    // Passes the arrays' data pointers straight to the kernel. The arrays must stay alive and
    // unchanged until the kernel returns.
    RazorMoments moments() const {
        return {M0.data(), M1.data(), static_cast<std::size_t>(n_obs()),
                static_cast<std::size_t>(n_seg())};
    }
    RazorBasis basis() const {
        return {s_a.data(),    s_b.data(),    h_a.data(), h_b.data(),
                fall_a.data(), fall_b.data(), static_cast<std::size_t>(n_basis())};
    }
    // Shape (n_obs / n_path, n_basis). For example, n_obs = 12, n_path = 2 and 5 basis functions
    // give (6, 5). The kernel stores every element, so nothing here initialises the array.
    OutC128 new_result(std::size_t n_path) const {
        return OutC128({n_obs() / static_cast<py::ssize_t>(n_path), n_basis()});
    }
};

// What each block of basis functions needs in every row, formed once per
// call; none without rows. Several times the basis tables' own size, so it is
// checked against the machine's memory first.
template <class Plan>
std::vector<Plan> block_plans(const char* entry, py::ssize_t n_obs, const RazorBasis& B) {
    // With no rows, the kernel returns before reading plans, so an empty vector is enough.
    if (n_obs == 0) return {};
    // One plan per 128 basis functions, rounded up. For example, 300 basis functions give 3
    // blocks.
    const std::size_t n_blocks = razor_blocks(B.n);
    accel_check_team_scratch(entry, "the plan of the basis functions",
                             "assemble the basis functions in several calls",
                             static_cast<double>(n_blocks) * sizeof(Plan) / sizeof(double), 1.0);
    // The vector is only sized here. The kernel's parallel region calls load on each plan.
    return std::vector<Plan>(n_blocks);
}

// Each check below runs with the interpreter lock held and raises through fail before anything is
// allocated. Ranks are checked first, shapes next, and the wing indices last. The kernel only
// starts once every check has passed.
OutC128 razor_assemble_t1(const InC128& M0, const InC128& M1, const InI64& s_a,
                          const InI64& s_b, const InF64& h_a, const InF64& h_b,
                          const InBool& fall_a, const InBool& fall_b, const InF64& t_out,
                          const InF64& td_a, const InF64& td_b, const InF64& wts,
                          std::size_t n_path) {
    const Refusal fail("razor_assemble_t1");
    const T1Tables tab{M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b};
    tab.check_ranks();
    // These rank checks, together with check_ranks above, must all precede the shape comparisons
    // below.
    t_out.unchecked<2>();
    td_a.unchecked<2>();
    td_b.unchecked<2>();
    wts.unchecked<1>();
    const py::ssize_t n_obs = tab.n_obs(), n_seg = tab.n_seg();
    // n_path is validated before any per-row test, so that its failure message takes precedence.
    check_path(fail, static_cast<std::size_t>(n_obs), n_path);
    check_moment_pair(fail, M0, M1);
    if (t_out.shape(0) != n_obs || wts.shape(0) != n_obs)
        fail("t_out and wts must have one row per observer");
    // t_out is (n_obs, 3), but td_a and td_b are (3, n_basis), so the axis of length 3 differs
    // between them.
    if (t_out.shape(1) != 3 || td_a.shape(0) != 3 || td_b.shape(0) != 3)
        fail("tangents must be 3-vectors");
    const py::ssize_t nb = tab.n_basis();
    if (td_a.shape(1) != nb || td_b.shape(1) != nb || !tab.basis_lengths_agree())
        fail("per-basis arrays disagree on n_basis");
    // Kept last because it needs n_seg and depends on the length check just above.
    check_wings(fail, s_a, s_b, n_seg);

    OutC128 T1 = tab.new_result(n_path);
    const RazorMoments M = tab.moments();
    const RazorBasis B = tab.basis();
    // The data pointer is taken while the lock is still held. Past this point the kernel sees only
    // raw pointers.
    std::complex<double>* out = T1.mutable_data();
    std::vector<RazorPlainPlan> plans = block_plans<RazorPlainPlan>("razor_assemble_t1", n_obs, B);
    // Filled by the kernel with wts[o] * t_out[o, c], three doubles per observer row.
    std::vector<double> wt(3 * static_cast<std::size_t>(n_obs));
    {
        // Released only around the kernel, which touches no Python object. The allocations above,
        // which can throw, stay on the locked side.
        py::gil_scoped_release release;
        razor_assemble_t1_kernel(M, B, plans.data(), t_out.data(), td_a.data(), td_b.data(),
                                 wts.data(), n_path, wt.data(), out);
    }
    return T1;
}

// Same order of checks as razor_assemble_t1, except that window_kind is validated before the path
// and shape checks.
OutC128 razor_assemble_t1_weighted(const InC128& M0, const InC128& M1, const InI64& s_a,
                                   const InI64& s_b, const InF64& h_a, const InF64& h_b,
                                   const InBool& fall_a, const InBool& fall_b,
                                   const InF64& sig_a, const InF64& sig_b, const InF64& obs_c,
                                   const InF64& obs_t, const InF64& src_c, const InF64& src_t,
                                   const InF64& wts, std::size_t n_path, int window_kind,
                                   std::complex<double> eps_t, double ground_z,
                                   std::complex<double> coefficient) {
    const Refusal fail("razor_assemble_t1_weighted");
    const T1Tables tab{M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b};
    tab.check_ranks();
    sig_a.unchecked<1>();
    sig_b.unchecked<1>();
    obs_c.unchecked<2>();
    obs_t.unchecked<2>();
    src_c.unchecked<2>();
    src_t.unchecked<2>();
    wts.unchecked<1>();
    // Only kinds 0 and 1 are allowed. The kernel treats every kind other than 0 as the
    // coefficient-times-tangent window.
    if (window_kind != 0 && window_kind != 1)
        fail("window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)");
    const py::ssize_t n_obs = tab.n_obs(), n_seg = tab.n_seg();
    check_path(fail, static_cast<std::size_t>(n_obs), n_path);
    check_moment_pair(fail, M0, M1);
    if (obs_c.shape(0) != n_obs || obs_t.shape(0) != n_obs || wts.shape(0) != n_obs)
        fail("obs_c, obs_t and wts must have one row per observer");
    // obs_c and obs_t must be (n_obs, 3), because the windows read them at 3 * o.
    if (obs_c.shape(1) != 3 || obs_t.shape(1) != 3 || src_c.shape(1) != 3 || src_t.shape(1) != 3)
        fail("centres and tangents must be 3-vectors");
    // Source geometry is read at 3 * seg for the segment of each wing column, so it needs one row
    // per moment column.
    if (src_c.shape(0) != n_seg || src_t.shape(0) != n_seg)
        fail("src_c and src_t must have one row per source segment");
    const py::ssize_t nb = tab.n_basis();
    // sig_a and sig_b are indexed by basis function j inside the kernel.
    if (sig_a.shape(0) != nb || sig_b.shape(0) != nb || !tab.basis_lengths_agree())
        fail("per-basis arrays disagree on n_basis");
    check_wings(fail, s_a, s_b, n_seg);

    OutC128 T1 = tab.new_result(n_path);
    const RazorMoments M = tab.moments();
    const RazorBasis B = tab.basis();
    // Bundles the pointers and ground scalars that the kernel needs to form each window on the
    // fly.
    const RazorWindowGeometry G{obs_c.data(), obs_t.data(), src_c.data(), src_t.data(),
                                window_kind,  eps_t,        ground_z,     coefficient};
    std::complex<double>* out = T1.mutable_data();
    // RazorWeightedPlan also stores the centre and tangent of each column, so each plan is larger
    // than the plain one.
    std::vector<RazorWeightedPlan> plans =
        block_plans<RazorWeightedPlan>("razor_assemble_t1_weighted", n_obs, B);
    {
        py::gil_scoped_release release;
        razor_assemble_t1_weighted_kernel(M, B, plans.data(), sig_a.data(), sig_b.data(), G,
                                          wts.data(), n_path, out);
    }
    return T1;
}

constexpr const char* DOC_T1 = R"doc(Fused T1 assembly for the razor-blade formulation (brevant#780).

Gathers both wings of every basis function out of (M0, M1) (segments s_a,
s_b), applies the falling-wing correction (M1/h on a rising wing, M0 - M1/h on
a falling one, fall_a/fall_b), contracts each testing-path point's tangent
t_out with the source tangents td_a/td_b (3, n_basis), weights with wts and
sums over the n_path consecutive path points of each testing function, without
forming the (n_obs, n_basis) complex intermediate that the numpy path builds
and at once reduces. Returns T1 of shape (n_obs / n_path, n_basis). n_path is
the only thing that differs between the caller's two path-quadrature lanes (2
under the two-point lane, 2*n_qp_path under Gauss-Legendre), so one kernel
serves both. It serves the unweighted integrand only: free space and folding
grounds, the caller's branch without an A-term weight function.)doc";

constexpr const char* DOC_T1_WEIGHTED = R"doc(The WEIGHTED twin of razor_assemble_t1 (brevant#744).

Same gather, falling-wing correction, path weighting and path-point sum, with
the real tangent contraction replaced by the complex per-pair A-term weight
window (times sig_a/sig_b per wing), formed inside the tile from the observer
(obs_c, obs_t) and source (src_c, src_t) geometry so that the
(n_obs_chunk, n_seg) window plane of the numpy path is never built.
window_kind is the ground's own answer about which window applies, carried in
the fused-window rule that the ground model returns (brevant#806): 0 is the
stock Fresnel chain (specular pair tables, Fresnel coefficients, A-term
weights) from eps_t and ground_z; 1 is coefficient times the mirrored tangent
dot, the window of a composing (Sommerfeld) ground. The coefficient travels in
the rule instead of being read off the ground by the caller: the ground's C2
term reaches Z through the windows, and a fill that applied the image
coefficient itself would double the exact-image half. A ground whose weights
are not the stock Fresnel pair returns no rule and never reaches this
function. Returns T1 of shape (n_obs / n_path, n_basis).)doc";

}  // namespace

void bind_razor_t1(py::module_& m) {
    // The flag attribute is set on the module before its function is defined.
    m.attr("razor_assemble_780") = py::bool_(true);
    accel_def(m, "razor_assemble_t1", &razor_assemble_t1, py::arg("M0"), py::arg("M1"), py::arg("s_a"),
          py::arg("s_b"), py::arg("h_a"), py::arg("h_b"), py::arg("fall_a"), py::arg("fall_b"),
          py::arg("t_out"), py::arg("td_a"), py::arg("td_b"), py::arg("wts"), py::arg("n_path"),
          DOC_T1);
    m.attr("razor_weighted_744") = py::bool_(true);
    accel_def(m, "razor_assemble_t1_weighted", &razor_assemble_t1_weighted, py::arg("M0"),
          py::arg("M1"), py::arg("s_a"), py::arg("s_b"), py::arg("h_a"), py::arg("h_b"),
          py::arg("fall_a"), py::arg("fall_b"), py::arg("sig_a"), py::arg("sig_b"),
          py::arg("obs_c"), py::arg("obs_t"), py::arg("src_c"), py::arg("src_t"), py::arg("wts"),
          py::arg("n_path"), py::arg("window_kind"), py::arg("eps_t"), py::arg("ground_z"),
          py::arg("coefficient"), DOC_T1_WEIGHTED);
}
