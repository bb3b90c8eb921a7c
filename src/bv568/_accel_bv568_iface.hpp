// Binding hooks of the lossy-interface projections, pair extents and field
// Galerkin accumulation; register_bv568 calls them at their places.
#pragma once

#include <pybind11/pybind11.h>

void bind_pair_extents_below(pybind11::module_& m);                 // below/below pair extents
void bind_assemble_field_galerkin(pybind11::module_& m);            // in-place field Galerkin
void bind_remainder_field_proj_batch_below(pybind11::module_& m);   // below/below grid projection
void bind_transmitted_field_proj_batch(pybind11::module_& m);       // transmitted grid projection
