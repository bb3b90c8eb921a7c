// The row and test-segment scratch of the sinusoidal kernels is allocated
// inside the OpenMP region. Make exactly that allocation fail and check that
// the failure is captured and rethrown as std::bad_alloc after the region
// instead of terminating the process. Built and run by
// tests/test_sinusoidal_tensor.py.
#include <atomic>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "_sinusoidal_far_fill_kernels.hpp"
#include "failing_new.hpp"

template <class Run>
static bool fails_after_region(std::size_t bytes, Run run) {
    {
        RegionErrors ok;
        CancelWatch watch(0);
        run(watch, ok);
        if (ok.failed()) return false;  // a clean run first
    }
    fail_size = bytes;
    RegionErrors errors;
    CancelWatch watch(0);
    run(watch, errors);
    // fail_size is cleared before rethrow so that later allocations of the same byte count, in the
    // handler or in main's string appends, are not failed too.
    fail_size = 0;
    // The result is true only when the recorded error is std::bad_alloc; any other exception
    // leaves this function, and a rethrow that returns normally gives false.
    try {
        errors.rethrow();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

int main() {
    const std::size_t M = 3, N = 5, Q = 7;
    std::vector<double> oc(3 * M), ot(3 * M), sc(3 * N), st(3 * N), h(N, 0.2), sa(N, 0.01);
    std::vector<double> t(Q), w(Q, 2.0 / Q), obs_r(M, 1e-3);
    std::vector<std::int8_t> ind(N, 0);
    // Observers sit on the x axis at 1, 2 and 3 with z tangents; sources sit on the y axis at 0,
    // 0.5, …, 2, also with z tangents, so no pair coincides.
    for (std::size_t i = 0; i < M; ++i) oc[3 * i] = 1.0 + i, ot[3 * i + 2] = 1.0;
    for (std::size_t n = 0; n < N; ++n) sc[3 * n + 1] = 0.5 * n, st[3 * n + 2] = 1.0;
    // Seven nodes from -0.9 to 0.9 in steps of 0.3, each weighted 2/7, so the weights sum to 2
    // over [-1, 1].
    for (std::size_t q = 0; q < Q; ++q) t[q] = -0.9 + 0.3 * q;
    std::vector<std::complex<double>> r0(M * N), r1(M * N), r2(M * N);
    SinTensorArgs A;
    A.obs_c = oc.data(), A.obs_t = ot.data(), A.src_c = sc.data(), A.src_t = st.data();
    A.seg_h = h.data(), A.M = M, A.N = N, A.a = 1e-3, A.k = 2.0, A.eta = 377.0;
    A.gl_t = t.data(), A.gl_w = w.data(), A.Q = Q, A.src_a = sa.data(), A.ind1 = ind.data(),
    A.ind2 = ind.data();
    const SinTensorOut out{r0.data(), r1.data(), r2.data()};
    std::string done;

    // Each call fails only the allocation whose size equals that kernel's row scratch, so the
    // other per-thread allocations still succeed.
    if (fails_after_region(sin_tensor_row_doubles(N, Q, SIN_PLAIN_PER_SOURCE) * sizeof(double),
                           [&](CancelWatch& wt, RegionErrors& e) {
                               sinusoidal_field_tensor_region<false>(A, out, wt, e);
                           }))
        done += "tensor";
    if (fails_after_region(sin_tensor_row_doubles(N, Q, SIN_EK_PER_SOURCE) * sizeof(double),
                           [&](CancelWatch& wt, RegionErrors& e) {
                               sinusoidal_field_tensor_ek_region<false>(A, out, wt, e);
                           }))
        done += ", ek tensor";

    // far fill: M test segments of nq = 1 point, one row per band, folding
    std::vector<std::complex<double>> went(M, {1.0, 0.5});
    // Offsets into the M = 3 entries: test segment i owns entry i alone, which matches nq = 1 and
    // nnz = M.
    std::vector<std::int64_t> starts{0, 1, 2, 3};
    FarFillArgs F;
    F.obs_c = oc.data(), F.obs_t = ot.data(), F.obs_r = obs_r.data(), F.src_c = sc.data();
    F.src_t = st.data(), F.src_hh = h.data(), F.N = N, F.k = 2.0, F.eta = 377.0;
    F.gl_t = t.data(), F.gl_w = w.data(), F.n_gl = Q, F.w_entry = went.data(), F.nnz = M;
    F.nq = 1, F.starts = starts.data(), F.M = M;
    FarFillFold fold;
    fold.folding = true;
    std::complex<double>* dst[3] = {r0.data(), r1.data(), r2.data()};
    // One band is 3·N = 15 complex values, 15 · 16 = 240 bytes.
    if (fails_after_region(3 * N * sizeof(std::complex<double>),  // one band
                           [&](CancelWatch& wt, RegionErrors& e) {
                               sinusoidal_far_fill_region<false>(F, nullptr, fold, dst, wt, e);
                           }))
        done += ", far fill";
    std::printf("bad_alloc after the region: %s\n", done.c_str());
    // done lists the kernels whose failure surfaced after their region; exit 0 needs all three in
    // this order.
    return done == "tensor, ek tensor, far fill" ? 0 : 1;
}
