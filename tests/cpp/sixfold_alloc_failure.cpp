// The column evaluation allocates each column's rule inside the column stage's
// parallel region, and an oversized column's rule on the calling thread. Make
// those allocations fail and check that the stage records the failure and the
// caller sees std::bad_alloc after the region (MemoryError in Python) instead
// of the process ending. Built and run by tests/test_near_interface_columns.py.
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "_column_eval_inline.hpp"

using bv899::cd;

static std::atomic<int> fail_mode{0};  // 1: inside parallel regions, 2: outside them

void* operator new(std::size_t n) {
    const int mode = fail_mode.load();
    if ((mode == 1 && omp_in_parallel()) || (mode == 2 && !omp_in_parallel())) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
    std::vector<double> gx{-0.5773502691896257, 0.5773502691896257}, gw{1.0, 1.0};
    std::vector<double> rho{0.5, 1.0, 0.0};
    std::vector<std::int64_t> offsets{0, 2, 4, 40};
    std::vector<double> z(40, 0.1), zp(40, -0.2);
    const bv899::ColumnProblem P{1.0, cd(2.0, -0.5), rho.data(), offsets.data(), 3, z.data(),
                                 zp.data(), 2.0, 1, 0.5, gx.data(), gw.data(), 2};
    std::vector<cd> result(6 * 40);
    const int nt = 4;
    const bv899::ColumnPartition part = bv899::partition_columns(P, 40, nt);
    if (part.by_column.size() != 2 || part.by_member.size() != 1) return std::puts("bad partition"), 2;

    RegionErrors ok;
    bv899::column_stages(P, part, nt, result.data(), ok);
    if (ok.failed()) return std::puts("unexpected failure"), 2;

    fail_mode = 1;  // the column stage's rules
    RegionErrors errors;
    bv899::column_stages(P, part, nt, result.data(), errors);
    fail_mode = 0;
    bool first = false;
    try {
        errors.rethrow();
    } catch (const std::bad_alloc&) {
        first = true;
    }

    fail_mode = 2;  // the oversized column's rule on the calling thread
    bool second = false;
    RegionErrors errors2;
    try {
        bv899::column_stages(P, part, nt, result.data(), errors2);
    } catch (const std::bad_alloc&) {
        second = true;
    }
    fail_mode = 0;
    if (first && second) return std::puts("bad_alloc after the stage"), 0;
    std::printf("no error reported: %d %d\n", first, second);
    return 1;
}
