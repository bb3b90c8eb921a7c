// Galerkin far fill of the three-term basis: the fold destination, argument
// checks in the documented order, the CSR row index, and the launch.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "_accel_arrays.hpp"
#include "_accel_binding.hpp"
#include "_accel_common.hpp"
#include "_accel_memory.hpp"
#include "_accel_sinusoidal.hpp"
#include "_sinusoidal_far_fill_kernels.hpp"

namespace py = pybind11;

namespace {

using F64 = InArray<double>;
using I64 = InArray<std::int64_t>;
using C128In = InArray<std::complex<double>>;
using C128Array = py::array_t<std::complex<double>, py::array::c_style>;
using cplx = std::complex<double>;

// The caller's three destination arrays (held, never copied) and the scale.
struct GalerkinFoldBlock {
    // Borrowed references to the caller's three arrays keep them alive for the whole call; each
    // one is filled only after galerkin_fold_dest has validated it.
    py::object dst_const, dst_sin, dst_cos;
    // The real and imaginary parts of scale. They are set only when out is given, so without out
    // they keep 1 and 0 and are never read.
    double s_re = 1.0, s_im = 0.0;
};

// One destination array: complex128 (no conversion), (nnz, N), C-contiguous
// and writeable.
py::object galerkin_fold_dest(py::handle h, py::ssize_t nnz, py::ssize_t N, const char* which) {
    // Builds the error prefix once, so every failure names its slot, e.g. "out[sin] must have
    // shape (nnz, N)".
    const std::string name = std::string("out[") + which + "]";
    // Flag 0 in the array_t test means no forcecast, so a float64 or complex64 array is refused
    // rather than converted into a temporary that the fold would write and then drop.
    if (!py::isinstance<py::array_t<cplx, 0>>(h))
        throw std::runtime_error(name + " must be a complex128 array");
    // A borrow, not a copy: the checks below read the caller's own buffer, which is the one
    // written later.
    const auto a = py::reinterpret_borrow<py::array>(h);
    if (a.ndim() != 2 || a.shape(0) != nnz || a.shape(1) != N)
        throw std::runtime_error(name + " must have shape (nnz, N)");
    // Both are needed because the fold writes row-major through a raw pointer: a transposed view
    // or a read-only buffer would be written wrongly or illegally.
    if (!(a.flags() & py::array::c_style) || !a.writeable())
        throw std::runtime_error(name + " must be C-contiguous and writeable");
    // the fold adds through typed pointers, which a misaligned buffer breaks
    if (!(a.flags() & ACCEL_ARRAY_ALIGNED)) throw std::runtime_error(name + " must be aligned");
    // Returns the original handle, so the array the caller passed is the array returned in the
    // result tuple.
    return py::reinterpret_borrow<py::object>(h);
}

using NamedArray = std::pair<const char*, const py::array*>;

// Threads fold their bands into the destinations while others still read the
// inputs or fold into another destination: any memory shared between two of
// them would race. One array given for several destinations is fine (each
// band is folded by one thread, term after term).
void check_fold_sharing(const GalerkinFoldBlock& blk, std::initializer_list<NamedArray> inputs,
                        std::initializer_list<NamedArray> more_inputs) {
    // These casts are valid because galerkin_fold_block has already checked all three slots as
    // arrays.
    const py::array dst[3] = {py::reinterpret_borrow<py::array>(blk.dst_const),
                              py::reinterpret_borrow<py::array>(blk.dst_sin),
                              py::reinterpret_borrow<py::array>(blk.dst_cos)};
    const char* const which[3] = {"out[const]", "out[sin]", "out[cos]"};
    // Each destination X is checked against the earlier destinations and against every input, so
    // every unordered pair is tested exactly once.
    for (int X = 0; X < 3; ++X) {
        // An identical start address counts as the same array given twice, which is allowed. A
        // different start whose range still meets the other array's is a partial overlap and is
        // refused.
        for (int Y = 0; Y < X; ++Y)
            if (dst[X].data() != dst[Y].data() && accel_ranges_meet(dst[X], dst[Y]))
                throw py::value_error(std::string(which[X]) + " shares memory with " + which[Y]);
        // For the plain entry, more_inputs is empty, so only the ten common inputs are scanned.
        for (const auto& list : {inputs, more_inputs})
            for (const auto& [name, array] : list)
                if (accel_ranges_meet(dst[X], *array))
                    throw py::value_error(std::string(which[X]) + " shares memory with " + name);
    }
}

// Returns false and leaves blk untouched when out is None. Otherwise it validates the three
// destinations in const, sin, cos order and records scale; the first bad slot throws.
bool galerkin_fold_block(const py::object& out, cplx scale, py::ssize_t nnz, py::ssize_t N,
                         GalerkinFoldBlock& blk) {
    if (out.is_none()) return false;
    const py::sequence seq(out);  // TypeError for a non-sequence
    // A list of length 2 or 4 fails here before any slot is inspected.
    if (seq.size() != 3)
        throw std::runtime_error(
            "out must be (const, sin, cos) \xe2\x80\x94 three (nnz, N) complex arrays");
    blk.dst_const = galerkin_fold_dest(seq[0], nnz, N, "const");
    blk.dst_sin = galerkin_fold_dest(seq[1], nnz, N, "sin");
    blk.dst_cos = galerkin_fold_dest(seq[2], nnz, N, "cos");
    // The scale is split into doubles so that FarFillFold can carry it as plain fields.
    blk.s_re = scale.real();
    blk.s_im = scale.imag();
    return true;
}

// Holds references to the binding lambda's parameters, so it is valid only while that lambda is
// running. far_fill_entry uses it synchronously, which keeps that rule.
struct FarFillInputs {
    const F64& obs_c;
    const F64& obs_t;
    const F64& obs_r;
    const F64& src_c;
    const F64& src_t;
    const F64& src_hh;
    double k, eta;
    const F64& gl_t;
    const F64& gl_w;
    const C128In& w_entry;
    const I64& starts;
};

// Holds references that check_ek_inputs turns into raw pointers in a GalerkinEkBlock. Those
// pointers stay valid only while the lambda's parameters are alive.
struct FarFillEkInputs {
    const F64& src_a;
    const I64& group_obs;
    const I64& group_src;
    const F64& ek_gx;
    const F64& ek_gw;
};

// The extended-kernel entry's own checks, run before the common sequence.
GalerkinEkBlock check_ek_inputs(const FarFillInputs& in, const FarFillEkInputs& ek) {
    // Each unchecked<1>() is called only for its rank check, which throws on a wrong number of
    // dimensions; the returned view is discarded.
    ek.src_a.unchecked<1>();
    ek.group_obs.unchecked<1>();
    ek.group_src.unchecked<1>();
    ek.ek_gx.unchecked<1>();
    ek.ek_gw.unchecked<1>();
    // The source count is taken from src_centers, the same rows that far_fill_entry later uses as
    // N.
    const py::ssize_t N = in.src_c.shape(0);
    if (ek.src_a.shape(0) != N)
        throw std::runtime_error("src_a must have one radius per source segment");
    // The label count is len(starts) - 1, read before starts itself is checked. For example,
    // starts of length 5 needs 4 group_obs labels.
    if (ek.group_obs.shape(0) != in.starts.shape(0) - 1)
        throw std::runtime_error(
            "group_obs must have one label per test segment (len(starts) - 1)");
    if (ek.group_src.shape(0) != N)
        throw std::runtime_error("group_src must have one label per source segment");
    // This also refuses an empty EK rule, since zero nodes would leave the delta integral with
    // nothing to sum.
    if (ek.ek_gw.shape(0) != ek.ek_gx.shape(0) || ek.ek_gx.shape(0) == 0)
        throw std::runtime_error("ek_gx and ek_gw must have matching length");
    // The pointers alias the caller's arrays, so the returned block must not outlive the binding
    // call.
    return {ek.src_a.data(), ek.group_obs.data(), ek.group_src.data(), ek.ek_gx.data(),
            ek.ek_gw.data(), static_cast<std::size_t>(ek.ek_gx.shape(0))};
}

// EK picks the kernel instantiation. ek is nullptr for the plain entry and points at the checked
// block for the _ek entry.
template <bool EK>
py::tuple far_fill_entry(const FarFillInputs& in, const GalerkinEkBlock* ek,
                         CancelAddress cancel_flag, const py::object& out, cplx scale,
                         std::initializer_list<NamedArray> ek_inputs = {}) {
    // N is the number of columns in every result, and nnz the number of rows shared by w_entry and
    // all three outputs.
    const py::ssize_t N = in.src_c.shape(0);
    const py::ssize_t nnz = in.w_entry.shape(0);
    GalerkinFoldBlock blk;
    // The fold destinations are checked first, before any input rank check, so an error in out is
    // reported ahead of any input error.
    const bool folding = galerkin_fold_block(out, scale, nnz, N, blk);

    // rank checks of the binding layer, in argument order
    in.obs_c.unchecked<2>();
    in.obs_t.unchecked<2>();
    in.obs_r.unchecked<1>();
    in.src_c.unchecked<2>();
    in.src_t.unchecked<2>();
    in.src_hh.unchecked<1>();
    in.gl_t.unchecked<1>();
    in.gl_w.unchecked<1>();
    in.w_entry.unchecked<2>();
    // Only starts keeps its view, because its entries are read below for the CSR checks.
    auto starts = in.starts.unchecked<1>();

    // Every one of the four coordinate arrays must have exactly three columns, one per axis.
    for (const F64* x : {&in.obs_c, &in.obs_t, &in.src_c, &in.src_t})
        if (x->shape(1) != 3) throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    if (in.src_t.shape(0) != N || in.src_hh.shape(0) != N)
        throw std::runtime_error("src arrays must all have matching N");
    if (in.gl_t.shape(0) != in.gl_w.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
    // An empty starts would make M equal to -1; length 1 gives M = 0 test segments and no work.
    if (starts.shape(0) < 1)
        throw std::runtime_error("starts must have length n_test_segments + 1");
    const py::ssize_t M = starts.shape(0) - 1;
    const py::ssize_t nq = in.w_entry.shape(1);
    py::ssize_t n_obs = 0;
    // Guards the product used for the row check. For example, M = 4 segments with nq = 3 points
    // need exactly 12 observation rows.
    const bool obs_overflow = __builtin_mul_overflow(M, nq, &n_obs);
    if (obs_overflow || in.obs_c.shape(0) != n_obs || in.obs_t.shape(0) != n_obs ||
        in.obs_r.shape(0) != n_obs)
        throw std::runtime_error("obs_centers/obs_tangents/obs_radius must have M*nq rows");
    // For example, starts = [0, 2, 2, 5] gives M = 3 and requires nnz = 5. Segment 1 then owns the
    // empty band from 2 to 2.
    if (starts(M) != nnz) throw std::runtime_error("starts[-1] must equal w_entry's row count");
    // Bands must be disjoint and cover every row: the work items index
    // w_entry and the results (or the caller's out) by them without bounds.
    if (starts(0) != 0)
        throw std::runtime_error("starts must begin at 0 and be non-decreasing (CSR row index)");
    // Equal neighbours are allowed, meaning an empty band; only a decrease is refused.
    for (py::ssize_t m = 0; m < M; ++m)
        if (starts(m + 1) < starts(m))
            throw std::runtime_error(
                "starts must begin at 0 and be non-decreasing (CSR row index)");

    // Sharing is checked only after all shapes pass, and only when writing into caller memory.
    if (folding)
        check_fold_sharing(blk,
                           {{"obs_centers", &in.obs_c},
                            {"obs_tangents", &in.obs_t},
                            {"obs_radius", &in.obs_r},
                            {"src_centers", &in.src_c},
                            {"src_tangents", &in.src_t},
                            {"src_hh", &in.src_hh},
                            {"gl_t", &in.gl_t},
                            {"gl_w", &in.gl_w},
                            {"w_entry", &in.w_entry},
                            {"starts", &in.starts}},
                           ek_inputs);

    // res holds a reference to each output for the life of the region and for the returned tuple.
    py::array res[3];
    if (folding) {
        res[0] = py::reinterpret_borrow<py::array>(blk.dst_const);
        res[1] = py::reinterpret_borrow<py::array>(blk.dst_sin);
        res[2] = py::reinterpret_borrow<py::array>(blk.dst_cos);
    } else {
        // pybind11 allocates these without initialising them.
        for (auto& r : res) r = C128Array({nnz, N});
    }
    std::complex<double>* dst[3];
    // These are raw row-major pointers into each (nnz, N) buffer, indexed by band row times N.
    for (int X = 0; X < 3; ++X) dst[X] = static_cast<cplx*>(res[X].mutable_data());

    // All sizes are converted to size_t here; the checks above ensure they are non-negative.
    FarFillArgs A;
    A.obs_c = in.obs_c.data();
    A.obs_t = in.obs_t.data();
    A.obs_r = in.obs_r.data();
    A.src_c = in.src_c.data();
    A.src_t = in.src_t.data();
    A.src_hh = in.src_hh.data();
    A.N = static_cast<std::size_t>(N);
    A.k = in.k;
    A.eta = in.eta;
    A.gl_t = in.gl_t.data();
    A.gl_w = in.gl_w.data();
    A.n_gl = static_cast<std::size_t>(in.gl_t.shape(0));
    A.w_entry = in.w_entry.data();
    A.nnz = static_cast<std::size_t>(nnz);
    A.nq = static_cast<std::size_t>(nq);
    A.starts = in.starts.data();
    A.M = static_cast<std::size_t>(M);
    // A default FarFillFold is used when out is None; the fields below are set only when folding.
    FarFillFold fold;
    if (folding) {
        fold.folding = true;
        fold.fold_re = blk.s_re;
        fold.fold_im = blk.s_im;
        // Marks a purely real scale, for example 2+0j, separately from a general complex one.
        fold.fold_real = blk.s_im == 0.0;
    }
    // refuse absurd scratch sizes before any work
    (void)far_fill_scratch_doubles(A.N, A.n_gl);
    // each thread that takes a test segment holds its scratch, about 5 N n_gl doubles
    if (A.M > 0 && nnz > 0)
        accel_check_team_scratch(
            EK ? "sinusoidal_galerkin_far_fill_ek" : "sinusoidal_galerkin_far_fill",
            "the scratch of " + std::to_string(A.N) + " sources and " + std::to_string(A.n_gl) +
                " rule nodes per thread",
            "use fewer nodes or fewer sources per call",
            static_cast<double>(far_fill_scratch_doubles(A.N, A.n_gl)),
            static_cast<double>(std::min<std::size_t>(A.M, omp_get_max_threads())));
    {
        // Every check and allocation above runs while holding the GIL. If the region throws,
        // unwinding destroys release, which retakes the GIL before pybind11 converts the
        // exception.
        py::gil_scoped_release release;
        // Watches the caller's cancel word throughout the region.
        CancelWatch watch(cancel_flag);
        RegionErrors errors;
        // Errors raised inside the parallel region are gathered in errors rather than thrown
        // across threads.
        sinusoidal_far_fill_region<EK>(A, ek, fold, dst, watch, errors);
        // A recorded region error is rethrown before the abort check, so it wins over a
        // cancellation.
        errors.rethrow();
        watch.throw_if_aborted();
    }
    // When folding, these are the caller's own three arrays, returned as the same objects.
    return py::make_tuple(res[0], res[1], res[2]);
}

// Docstring of the plain entry; it states the out, scale and cancel_flag rules to the Python
// caller.
constexpr const char* DOC_FAR = R"doc(Fused far fill of the sinusoidal (three-term) Galerkin solver.

The plainly projected three-term field tensor at each test segment's nq Gauss
points (obs_centers, obs_tangents (M*nq, 3), obs_radius (M*nq,)), reduced on
the fly against the test weights w_entry (nnz, nq): starts (M+1,) is the CSR
row index per test segment and nnz the CSR entry count; starts must begin at
0, be non-decreasing and end at nnz. The sources (src_centers, src_tangents
(N, 3), half lengths src_hh (N,)) are the geometry's segments (free-space
block) or the mirrored ones (PEC image block); the reflection-coefficient and
Sommerfeld blocks stay on the numpy path. gl_t, gl_w are the source rule on
[-1, 1]. Returns (contrib_const, contrib_sin, contrib_cos), each (nnz, N)
complex: the fields of the currents 1, sin(kz') and cos(kz') - 1 (the third
formed without cancellation; add the first to get cos(kz')).

out: None, or a sequence of three C-contiguous, aligned, writeable complex128
(nnz, N) arrays into which each finished band is added as out += scale*value
(scale on the left of the complex product); the same three arrays are
returned. They must share no memory with the inputs or with one another (one
array given for several of the three is fine: it receives their sum).
out=None with scale=1 reproduces the unfolded fill bit for bit; scale is
ignored without out. cancel_flag is the address of a 32-bit cancel word (0
for none); a raised word raises AcceleratorAborted, and out then holds the
whole bands of the test segments that finished. A nonzero cancel_flag below
4096 or not a multiple of 4 is refused with ValueError.)doc";

// Docstring of the EK entry; everything it leaves out defers to DOC_FAR.
constexpr const char* DOC_FAR_EK = R"doc(Extended-kernel twin of sinusoidal_galerkin_far_fill.

Adds the EK delta (the a^2 term of the tube-averaged kernel) on eligible
pairs. src_a (N,) holds one radius per source segment, group_obs (M,) one
label per test segment and group_src (N,) one per source segment; a pair is
eligible when g_obs[m] >= 0 and g_obs[m] == g_src[n]. ek_gx, ek_gw are the
caller's composite sinh-mapped rule on [-1, 1], passed in so that both
backends integrate the delta on the same nodes. Everything else, out and
scale included, as sinusoidal_galerkin_far_fill; out=None with scale=1
reproduces the unfolded fill bit for bit.)doc";

}  // namespace

// Registers the two entries with identical leading parameters. The EK entry inserts its five
// arrays before cancel_flag, so both share the trailing defaults cancel_flag=0, out=None, scale=1.
void bind_sinusoidal_far_fills(py::module_& m) {
    accel_def(m,
        "sinusoidal_galerkin_far_fill",
        [](F64 obs_centers, F64 obs_tangents, F64 obs_radius, F64 src_centers, F64 src_tangents,
           F64 src_hh, double k, double eta, F64 gl_t, F64 gl_w, C128In w_entry, I64 starts,
           CancelAddress cancel_flag, py::object out, cplx scale) {
            // Bundles the twelve common arguments by reference; no array data is copied.
            const FarFillInputs in{obs_centers, obs_tangents, obs_radius, src_centers,
                                   src_tangents, src_hh, k, eta, gl_t, gl_w, w_entry, starts};
            return far_fill_entry<false>(in, nullptr, cancel_flag, out, scale);
        },
        py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"),
        py::arg("src_centers"), py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"),
        py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"), py::arg("w_entry"), py::arg("starts"),
        py::arg("cancel_flag") = 0, py::arg("out") = py::none(), py::arg("scale") = cplx(1.0, 0.0),
        DOC_FAR);

    accel_def(m,
        "sinusoidal_galerkin_far_fill_ek",
        [](F64 obs_centers, F64 obs_tangents, F64 obs_radius, F64 src_centers, F64 src_tangents,
           F64 src_hh, double k, double eta, F64 gl_t, F64 gl_w, C128In w_entry, I64 starts,
           F64 src_a, I64 group_obs, I64 group_src, F64 ek_gx, F64 ek_gw,
           CancelAddress cancel_flag, py::object out, cplx scale) {
            const FarFillInputs in{obs_centers, obs_tangents, obs_radius, src_centers,
                                   src_tangents, src_hh, k, eta, gl_t, gl_w, w_entry, starts};
            // The EK checks run before the common sequence, so an error in the EK arrays is
            // reported before any error in the shared inputs.
            const GalerkinEkBlock ek =
                check_ek_inputs(in, {src_a, group_obs, group_src, ek_gx, ek_gw});
            // The five EK arrays join the sharing check, so out may not overlap them either.
            return far_fill_entry<true>(in, &ek, cancel_flag, out, scale,
                                        {{"src_a", &src_a},
                                         {"group_obs", &group_obs},
                                         {"group_src", &group_src},
                                         {"ek_gx", &ek_gx},
                                         {"ek_gw", &ek_gw}});
        },
        py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"),
        py::arg("src_centers"), py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"),
        py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"), py::arg("w_entry"), py::arg("starts"),
        py::arg("src_a"), py::arg("group_obs"), py::arg("group_src"), py::arg("ek_gx"),
        py::arg("ek_gw"), py::arg("cancel_flag") = 0, py::arg("out") = py::none(),
        py::arg("scale") = cplx(1.0, 0.0), DOC_FAR_EK);
}
