// Array arguments of every binding: row-major, converted to the element type
// when needed, and aligned. Kernels read through typed pointers, so a
// misaligned or byte-swapped argument is copied the way a cast one would be.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

// numpy's NPY_ARRAY_ALIGNED requirement flag
inline constexpr int ACCEL_ARRAY_ALIGNED = 0x0100;

template <class T>
using InArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast | ACCEL_ARRAY_ALIGNED>;

// the element types the kernels read
using InF64 = InArray<double>;
using InI64 = InArray<std::int64_t>;
using InC128 = InArray<std::complex<double>>;

// In-place targets are the caller's arrays, whatever their strides. Two
// threads updating one cell through a self-overlapping view, or a target
// that is also an input, would race or read what they wrote: such targets
// are refused before any work.
using AccelWide = __int128;

// Byte range [lo, hi) that an array's cells cover (lo == hi when it has none).
struct AccelByteRange {
    AccelWide lo = 0, hi = 0;
};

inline AccelByteRange accel_byte_range(const pybind11::array& a) {
    const AccelWide base = static_cast<AccelWide>(reinterpret_cast<std::uintptr_t>(a.data()));
    AccelByteRange r{base, base};
    if (a.size() == 0) return r;
    r.hi += a.itemsize();
    for (pybind11::ssize_t k = 0; k < a.ndim(); ++k) {
        const AccelWide span = static_cast<AccelWide>(a.strides(k)) * (a.shape(k) - 1);
        (span < 0 ? r.lo : r.hi) += span;
    }
    return r;
}

// Whether two arrays' byte ranges intersect (a conservative sharing test).
inline bool accel_ranges_meet(const pybind11::array& a, const pybind11::array& b) {
    const AccelByteRange ra = accel_byte_range(a), rb = accel_byte_range(b);
    return ra.lo < ra.hi && rb.lo < rb.hi && ra.lo < rb.hi && rb.lo < ra.hi;
}

// floor(n / d) for d != 0
inline AccelWide accel_floor_div(AccelWide n, AccelWide d) {
    AccelWide q = n / d;
    if (n % d != 0 && ((n < 0) != (d < 0))) --q;
    return q;
}

// Whether two distinct cells of a rank-1 or rank-2 array share a byte: some
// (di, dj) != (0, 0) within the extents with |di s0 + dj s1| < itemsize. Exact:
// for each di >= 0 along the shorter axis the closest offset along the other
// lies at the floor or ceiling of the real solution. Higher ranks are refused
// unless every axis steps over the whole span of the axes with shorter steps.
inline bool accel_cells_overlap(const pybind11::array& a) {
    if (a.size() <= 1) return false;
    const AccelWide L = a.itemsize();
    const auto nd = a.ndim();
    if (nd > 2) {
        std::vector<std::pair<AccelWide, AccelWide>> axes;  // (|stride|, extent)
        for (pybind11::ssize_t k = 0; k < nd; ++k) {
            if (a.shape(k) < 2) continue;
            const AccelWide s = a.strides(k);
            axes.emplace_back(s < 0 ? -s : s, a.shape(k));
        }
        std::sort(axes.begin(), axes.end());
        AccelWide span = L;
        for (const auto& [s, n] : axes) {
            if (s < span) return true;
            // past any address a real array reaches; keeps the sum from wrapping
            span = std::min(s * (n - 1) + span, AccelWide{1} << 100);
        }
        return false;
    }
    AccelWide n_a = a.shape(0), s_a = a.strides(0), n_b = 1, s_b = 0;
    if (nd == 2) {
        n_b = a.shape(1);
        s_b = a.strides(1);
        if (n_b < n_a) {
            std::swap(n_a, n_b);
            std::swap(s_a, s_b);
        }
    }
    const auto abs_w = [](AccelWide v) { return v < 0 ? -v : v; };
    if (n_b > 1 && abs_w(s_b) < L) return true;  // di = 0, dj = 1
    if (s_b == 0) return abs_w(s_a) < L;          // one axis of extent > 1
    // the common layouts: one axis steps over the other's whole span
    if (abs_w(s_a) >= abs_w(s_b) * (n_b - 1) + L) return false;
    if (abs_w(s_b) >= L && abs_w(s_b) >= abs_w(s_a) * (n_a - 1) + L)
        return n_a > 1 && abs_w(s_a) < L;
    for (AccelWide d = 1; d < n_a; ++d) {
        const AccelWide x = d * s_a;
        AccelWide lo = 0, hi = 0;  // dj candidates
        if (s_b != 0) {
            lo = accel_floor_div(-x, s_b);
            hi = lo + 1;
        }
        for (AccelWide e : {lo, hi}) {
            e = std::max(-(n_b - 1), std::min(n_b - 1, e));
            if (abs_w(x + e * s_b) < L) return true;
        }
    }
    return false;
}
