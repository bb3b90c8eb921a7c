// Array arguments of every binding: row-major, converted to the element type
// when needed, and aligned. Kernels read through typed pointers, so a
// misaligned or byte-swapped argument is copied the way a cast one would be.
#pragma once

#include <pybind11/numpy.h>

// numpy's NPY_ARRAY_ALIGNED requirement flag
inline constexpr int ACCEL_ARRAY_ALIGNED = 0x0100;

template <class T>
using InArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast | ACCEL_ARRAY_ALIGNED>;
