// Fused off-edge impedance blocks (free space, Fresnel image, extended kernel):
// argument checks, per-call point tables, result allocation and launch.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_bspline.hpp"
#include "_accel_common.hpp"
#include "_bspline_block_kernels.hpp"

namespace py = pybind11;

namespace {

using C128Array = py::array_t<std::complex<double>, py::array::c_style>;
using cplx = std::complex<double>;

// Optional arguments of the _ek and _refl members.
struct BlockExtras {
    // Non-owning pointers to the group arrays that the binding lambda received by value. They stay
    // null for the non-EK members and are read only in EK instantiations.
    const InI64* group_I = nullptr;
    const InI64* group_J = nullptr;
    // The unsquared EK radius. It is used only to build EkNumerators when EK is set.
    double a_ek = 0.0;
    // These are copied into the kernel arguments by every member. The plain and EK-only members
    // leave them zero.
    cplx eps_t{}, phi_c0{}, phi_c1{};
};

// Prefixes the message with the entry name. Python sees a RuntimeError.
[[noreturn]] void refuse(const char* entry, const std::string& what) {
    throw std::runtime_error(std::string(entry) + ": " + what);
}

// n * 3 * n_qp doubles, refused like an oversized std::vector when the count
// does not even fit in a size_t.
std::size_t table_size(std::size_t n_seg, std::size_t n_qp) {
    // The product is taken as n_seg * n_qp, then times 3, with overflow tests at both steps. For 4
    // segments and 8 rule points it gives 96 doubles.
    std::size_t out = 0;
    if (__builtin_mul_overflow(n_seg, n_qp, &out) || __builtin_mul_overflow(out, std::size_t{3}, &out))
        throw std::length_error("cannot create std::vector larger than max_size()");
    return out;
}

// Segment endpoints and tangents of one side: 3 columns, at least nSeg rows.
template <class View>
void check_segment_array(const char* entry, const char* name, const View& v, py::ssize_t n_seg,
                         const char* segl_name) {
    // A side's segl, segr and tan arrays must all have at least as many rows as segl has. Extra
    // rows are accepted and never read.
    if (v.shape(1) != 3 || v.shape(0) < n_seg)
        refuse(entry, std::string(name) + " must have 3 columns and at least len(" + segl_name +
                          ") rows");
}

// Scans every (basis, piece) entry and reports the first index outside [0, n_seg) with its
// position, for example supp_I[2, 1] = 7 is outside the segment union [0, 5). Python sees an
// IndexError.
template <class View>
void check_support_range(const char* entry, const char* name, const View& supp, py::ssize_t n_seg) {
    for (py::ssize_t m = 0; m < supp.shape(0); ++m)
        for (py::ssize_t a = 0; a < supp.shape(1); ++a) {
            const std::int64_t s = supp(m, a);
            if (s < 0 || s >= n_seg)
                throw py::index_error(std::string(entry) + ": " + name + "[" + std::to_string(m) +
                                      ", " + std::to_string(a) + "] = " + std::to_string(s) +
                                      " is outside the segment union [0, " +
                                      std::to_string(n_seg) + ")");
        }
}

// Rule points and lengths of one segment union (and its midpoints when asked),
// in the layout of the off-edge tile core.
template <class View>
void fill_side_tables(const View& segl, const double* segl_data, const double* segr_data,
                      const View& segr, const OffedgeRule& rule, std::vector<double>& pos,
                      std::vector<double>& len, std::vector<double>* mid) {
    // The segment count comes from segl's rows. Only the first n_seg rows of segr are read.
    const std::size_t n_seg = static_cast<std::size_t>(segl.shape(0));
    // Midpoints are written only when a buffer is given, and the caller must have sized it to 3 *
    // n_seg. The segment from (0,0,0) to (2,0,0) gets midpoint (1,0,0).
    if (mid != nullptr)
        for (std::size_t s = 0; s < n_seg; ++s)
            for (int c = 0; c < 3; ++c) (*mid)[3 * s + c] = 0.5 * (segl(s, c) + segr(s, c));
    offedge_segment_lengths(segl_data, segr_data, n_seg, len.data());
    // pos must hold 3 * n_seg * rule-length doubles, the size table_size returned.
    offedge_rule_points(segl_data, segr_data, n_seg, rule, pos.data());
}

// The entry half of the four fused block members: checks in the documented
// order (then the index and extent contracts), tables, Z, launch, abort test.
template <int D, bool WEIGHTED, bool EK>
C128Array offedge_block_kernel(const char* entry, const InI64& supp_I, const InF64& polys_I,
                               const InF64& segl_I, const InF64& segr_I, const InF64& tan_I,
                               const InI64& supp_J, const InF64& polys_J, const InF64& segl_J,
                               const InF64& segr_J, const InF64& tan_J, double a_squared, double k,
                               double omega, double eps_, double mu_, const InF64& gl_t,
                               const InF64& gl_w, const BlockExtras& extra,
                               CancelAddress cancel_flag) {
    constexpr py::ssize_t NM = D + 1;
    // Each unchecked view both checks the rank, throwing on a wrong ndim, and serves as the
    // indexed reader for the checks below.
    auto vsuppI = supp_I.unchecked<2>();
    auto vpolysI = polys_I.unchecked<3>();
    auto vseglI = segl_I.unchecked<2>();
    auto vsegrI = segr_I.unchecked<2>();
    auto vtanI = tan_I.unchecked<2>();
    auto vsuppJ = supp_J.unchecked<2>();
    auto vpolysJ = polys_J.unchecked<3>();
    auto vseglJ = segl_J.unchecked<2>();
    auto vsegrJ = segr_J.unchecked<2>();
    auto vtanJ = tan_J.unchecked<2>();
    auto vt = gl_t.unchecked<1>();
    auto vw = gl_w.unchecked<1>();
    const std::int64_t* group_I = nullptr;
    const std::int64_t* group_J = nullptr;
    py::ssize_t n_group_I = 0, n_group_J = 0;
    // The group arrays are touched only in EK instantiations, where the binding lambdas have set
    // both pointers.
    if constexpr (EK) {
        auto vgI = extra.group_I->template unchecked<1>();
        auto vgJ = extra.group_J->template unchecked<1>();
        group_I = extra.group_I->data();
        group_J = extra.group_J->data();
        n_group_I = vgI.shape(0);
        n_group_J = vgJ.shape(0);
    }

    // nI and nJ count basis functions, nSeg counts segments in each union, and n_qp is the rule
    // length taken from gl_t.
    const py::ssize_t nI = vsuppI.shape(0), nJ = vsuppJ.shape(0);
    const py::ssize_t nSegI = vseglI.shape(0), nSegJ = vseglJ.shape(0);
    const py::ssize_t n_qp = vt.shape(0);

    if (vsuppI.shape(1) != NM || vsuppJ.shape(1) != NM)
        throw std::runtime_error("support arrays must have shape (n, D+1)");
    // The group labels must line up one to one with the segments of each union.
    if constexpr (EK) {
        if (n_group_I != nSegI || n_group_J != nSegJ)
            throw std::runtime_error(
                "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the "
                "segment unions");
    }

    // The kernel reads these extents and indices without bounds: refuse any
    // call that would read outside an array.
    if (vpolysI.shape(0) < nI || vpolysI.shape(1) != NM || vpolysI.shape(2) != NM)
        refuse(entry, "polys_I must have shape (nI, D+1, D+1) with nI = len(supp_I)");
    // For segl_I the row test holds by construction, since nSegI is its own row count. This call
    // therefore checks only its three columns.
    check_segment_array(entry, "segl_I", vseglI, nSegI, "segl_I");
    check_segment_array(entry, "segr_I", vsegrI, nSegI, "segl_I");
    check_segment_array(entry, "tan_I", vtanI, nSegI, "segl_I");
    if (vpolysJ.shape(0) < nJ || vpolysJ.shape(1) != NM || vpolysJ.shape(2) != NM)
        refuse(entry, "polys_J must have shape (nJ, D+1, D+1) with nJ = len(supp_J)");
    check_segment_array(entry, "segl_J", vseglJ, nSegJ, "segl_J");
    check_segment_array(entry, "segr_J", vsegrJ, nSegJ, "segl_J");
    check_segment_array(entry, "tan_J", vtanJ, nSegJ, "segl_J");
    // gl_w may be longer than gl_t. The rule is built with length n_qp, so any extra weights are
    // ignored.
    if (vw.shape(0) < n_qp) refuse(entry, "gl_w must be at least as long as gl_t");
    check_support_range(entry, "supp_I", vsuppI, nSegI);
    check_support_range(entry, "supp_J", vsuppJ, nSegJ);

    // per-call tables, built with the interpreter lock held
    const std::size_t q = static_cast<std::size_t>(n_qp);
    // These tables are sized with overflow checks before any allocation. std::length_error
    // surfaces in Python as an exception rather than a wrapped-around size.
    std::vector<double> posI(table_size(static_cast<std::size_t>(nSegI), q));
    std::vector<double> lenI(static_cast<std::size_t>(nSegI));
    std::vector<double> posJ(table_size(static_cast<std::size_t>(nSegJ), q));
    std::vector<double> lenJ(static_cast<std::size_t>(nSegJ));
    std::vector<double> midI, midJ;
    // Midpoint tables exist only for the Fresnel-weighted members. Otherwise they stay empty and a
    // null pointer is passed on.
    if constexpr (WEIGHTED) {
        midI.resize(3 * static_cast<std::size_t>(nSegI));
        midJ.resize(3 * static_cast<std::size_t>(nSegJ));
    }
    // The rule holds pointers into gl_t and gl_w, which the binding keeps alive for the whole
    // call.
    const OffedgeRule rule{gl_t.data(), gl_w.data(), q};
    // Both sides' tables are built before the lock is released. They live in this frame, so they
    // outlive the region that reads them.
    fill_side_tables(vseglI, segl_I.data(), segr_I.data(), vsegrI, rule, posI, lenI,
                     WEIGHTED ? &midI : nullptr);
    fill_side_tables(vseglJ, segl_J.data(), segr_J.data(), vsegrJ, rule, posJ, lenJ,
                     WEIGHTED ? &midJ : nullptr);

    // The result is allocated while the lock is held, and only its raw pointer enters the unlocked
    // region.
    C128Array Z({nI, nJ});
    cplx* z = Z.mutable_data();

    // Each side gets supports, coefficients, tangents, point and length tables, midpoints (null
    // unless WEIGHTED), group labels (null unless EK) and its basis count.
    OffedgeBlockArgs args;
    args.I = {supp_I.data(), polys_I.data(), tan_I.data(), posI.data(), lenI.data(),
              WEIGHTED ? midI.data() : nullptr, group_I, static_cast<std::size_t>(nI)};
    args.J = {supp_J.data(), polys_J.data(), tan_J.data(), posJ.data(), lenJ.data(),
              WEIGHTED ? midJ.data() : nullptr, group_J, static_cast<std::size_t>(nJ)};
    args.rule = rule;
    args.a_squared = a_squared;
    args.k = k;
    args.eps_t = extra.eps_t;
    args.phi_c0 = extra.phi_c0;
    args.phi_c1 = extra.phi_c1;
    {
        py::gil_scoped_release release;
        // Both factors are formed once per call from plain doubles, so no Python access is needed
        // after the release.
        args.omega_mu = omega * mu_;
        args.inv_omega_eps = 1.0 / (omega * eps_);
        if constexpr (EK) args.ek = EkNumerators(extra.a_ek);
        // The cancel address is handed to the watch as an unsigned integer.
        CancelWatch watch(static_cast<std::uintptr_t>(cancel_flag));
        offedge_block_region<D, WEIGHTED, EK>(args, z, watch);
        // As in the dense path, an abort is raised only after the whole region. Unwinding through
        // the release guard takes the lock back first.
        watch.throw_if_aborted();
    }
    return Z;
}

// Degree dispatch of one member.
template <bool WEIGHTED, bool EK, class... Args>
C128Array offedge_block_entry(const char* entry, int max_d, Args&&... args) {
    // Each degree is a separate instantiation. Any other max_d throws RuntimeError before any
    // check or allocation.
    if (max_d == 1) return offedge_block_kernel<1, WEIGHTED, EK>(entry, args...);
    if (max_d == 2) return offedge_block_kernel<2, WEIGHTED, EK>(entry, args...);
    throw std::runtime_error(std::string(entry) + ": max_d must be 1 or 2");
}

constexpr const char* DOC_BLOCK = R"doc(Fused off-edge Z[I, J] block for the hierarchical-matrix (ACA) solver.

Integrates the a^2-regularised full-kernel polynomial moments of every segment
pair by the tensor Gauss-Legendre rule (gl_t, gl_w on [0, 1]) and performs the
EFIE Galerkin combine in the same pass, with no intermediate moment tensor.
The segments are the per-block unions referenced by the I (row) and J (column)
bases: supp_I (nI, D+1) and supp_J (nJ, D+1) index segl_I/segr_I/tan_I and
segl_J/segr_J/tan_J, and polys_I/polys_J (n, D+1, D+1) hold the coefficient of
u^p on each piece. Serves free space, or a perfect-ground image when the J
side is passed mirrored. Compiled for max_d in {1, 2}; one frequency. Returns
a complex128 (nI, nJ) array. cancel_flag is the address of a 32-bit cancel
word (0 for none); a raised word raises AcceleratorAborted. A nonzero value
below 4096 or not a multiple of 4 is refused with ValueError.)doc";

constexpr const char* DOC_REFL = R"doc(Reflection-coefficient finite-ground image variant of bspline_assemble_offedge_block.

The J side is passed already mirrored. Per segment pair the Fresnel dyad
(from the ground's relative permittivity eps_t, evaluated between the segment
midpoints) weights the vector-potential term, and w_Phi = phi_c0 + phi_c1*rho_v
weights the charge term. Returns the image block alone, with no image sign
applied. Compiled for max_d in {1, 2}; one frequency; cancellable through
cancel_flag.)doc";

constexpr const char* DOC_EK = R"doc(Extended-thin-wire-kernel twin of bspline_assemble_offedge_block.

group_I (nSegI,) and group_J (nSegJ,) are int64 labels over the same segment
unions and a_ek is the unsquared EK radius; a segment pair is eligible iff
group_I[smi] == group_J[snj] >= 0, decided once per pair of basis pieces, and
the coaxial factor 1 + T1*C2 - T2*C1 multiplies G on every quadrature point
pair of an eligible pair before the combine. Serves free space and the
perfect-ground image (J side mirrored by the caller); cancellable through
cancel_flag.)doc";

constexpr const char* DOC_REFL_EK = R"doc(Composition of bspline_assemble_offedge_block_refl and bspline_assemble_offedge_block_ek.

The coaxial factor multiplies G on eligible segment pairs before the
contraction, and the Fresnel dyad (eps_t) and w_Phi = phi_c0 + phi_c1*rho_v
weight the contracted terms after it. The J side is passed already mirrored;
cancellable through cancel_flag.)doc";

}  // namespace

// The eighteen leading arguments shared by the four members, in order.
#define OFFEDGE_COMMON_PARAMS                                                               \
    InI64 supp_I, InF64 polys_I, InF64 segl_I, InF64 segr_I, InF64 tan_I, InI64 supp_J,     \
        InF64 polys_J, InF64 segl_J, InF64 segr_J, InF64 tan_J, double a_squared, double k, \
        double omega, double eps, double mu, std::int32_t max_d, InF64 gl_t, InF64 gl_w
// Puts max_d first to match offedge_block_entry(entry, max_d, ...). The rest follow the kernel's
// parameter order after entry, with eps and mu landing on eps_ and mu_.
#define OFFEDGE_COMMON_VALUES                                                                   \
    max_d, supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J,     \
        a_squared, k, omega, eps, mu, gl_t, gl_w
// The keyword names follow OFFEDGE_COMMON_PARAMS, so Python's positional order puts max_d between
// mu and gl_t.
#define OFFEDGE_COMMON_ARGS                                                                     \
    py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"),               \
        py::arg("tan_I"), py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"),            \
        py::arg("segr_J"), py::arg("tan_J"), py::arg("a_squared"), py::arg("k"),               \
        py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("gl_t"),    \
        py::arg("gl_w")

// Each lambda takes its arrays by value. The pointers stored in BlockExtras therefore refer to
// objects that live until the lambda returns, which covers the whole kernel call.
void bind_offedge_blocks(py::module_& m) {
    // Default BlockExtras leaves both groups null and all complex weights zero. Neither weighting
    // nor EK is compiled in.
    accel_def(m,
        "bspline_assemble_offedge_block",
        [](OFFEDGE_COMMON_PARAMS, CancelAddress cancel_flag) {
            return offedge_block_entry<false, false>(
                "bspline_assemble_offedge_block", OFFEDGE_COMMON_VALUES, BlockExtras{}, cancel_flag);
        },
        OFFEDGE_COMMON_ARGS, py::arg("cancel_flag") = 0, DOC_BLOCK);

    // The refl member adds the three complex values that drive the Fresnel and charge weights, and
    // turns on the midpoint tables through WEIGHTED.
    accel_def(m,
        "bspline_assemble_offedge_block_refl",
        [](OFFEDGE_COMMON_PARAMS, cplx eps_t, cplx phi_c0, cplx phi_c1,
           CancelAddress cancel_flag) {
            BlockExtras extra;
            extra.eps_t = eps_t;
            extra.phi_c0 = phi_c0;
            extra.phi_c1 = phi_c1;
            return offedge_block_entry<true, false>(
                "bspline_assemble_offedge_block_refl", OFFEDGE_COMMON_VALUES, extra, cancel_flag);
        },
        OFFEDGE_COMMON_ARGS, py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"),
        py::arg("cancel_flag") = 0, DOC_REFL);

    // The group pointers are addresses of this lambda's own parameters. The kernel checks their
    // lengths against the segment unions before use.
    accel_def(m,
        "bspline_assemble_offedge_block_ek",
        [](OFFEDGE_COMMON_PARAMS, InI64 group_I, InI64 group_J, double a_ek,
           CancelAddress cancel_flag) {
            BlockExtras extra;
            extra.group_I = &group_I;
            extra.group_J = &group_J;
            extra.a_ek = a_ek;
            return offedge_block_entry<false, true>(
                "bspline_assemble_offedge_block_ek", OFFEDGE_COMMON_VALUES, extra, cancel_flag);
        },
        OFFEDGE_COMMON_ARGS, py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
        py::arg("cancel_flag") = 0, DOC_EK);

    // The refl_ek member fills every BlockExtras field and instantiates the kernel with both
    // WEIGHTED and EK set.
    accel_def(m,
        "bspline_assemble_offedge_block_refl_ek",
        [](OFFEDGE_COMMON_PARAMS, InI64 group_I, InI64 group_J, double a_ek, cplx eps_t,
           cplx phi_c0, cplx phi_c1, CancelAddress cancel_flag) {
            BlockExtras extra;
            extra.group_I = &group_I;
            extra.group_J = &group_J;
            extra.a_ek = a_ek;
            extra.eps_t = eps_t;
            extra.phi_c0 = phi_c0;
            extra.phi_c1 = phi_c1;
            return offedge_block_entry<true, true>(
                "bspline_assemble_offedge_block_refl_ek", OFFEDGE_COMMON_VALUES, extra, cancel_flag);
        },
        OFFEDGE_COMMON_ARGS, py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
        py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"), py::arg("cancel_flag") = 0,
        DOC_REFL_EK);
}
