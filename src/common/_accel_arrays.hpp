// Array arguments of every binding: row-major, converted to the element type
// when needed, and aligned. Kernels read through typed pointers, so a
// misaligned or byte-swapped argument is copied the way a cast one would be.
#pragma once

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>

// numpy's NPY_ARRAY_ALIGNED requirement flag
inline constexpr int ACCEL_ARRAY_ALIGNED = 0x0100;

template <class T>
using InArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast | ACCEL_ARRAY_ALIGNED>;

// the element types the kernels read
using InF64 = InArray<double>;
using InI64 = InArray<std::int64_t>;
using InC128 = InArray<std::complex<double>>;
