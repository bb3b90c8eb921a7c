// Binding hooks of the sinusoidal unit, called by register_sinusoidal in the
// order of the unit's functions in the module namespace.
#pragma once

#include <pybind11/pybind11.h>

void bind_sinusoidal_field_tensors(pybind11::module_& m);  // plain, _refl, _ek, _ek_refl
void bind_sinusoidal_far_fills(pybind11::module_& m);      // Galerkin far fill, plain and _ek
