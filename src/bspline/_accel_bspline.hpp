// Binding hooks of the B-spline unit. register_bspline calls them in this
// order, which is the order of the unit's functions in the module namespace.
#pragma once

#include <pybind11/pybind11.h>

void bind_same_edge_remainder(pybind11::module_& m);  // swept smooth remainder, plain and EK
void bind_offedge_moments(pybind11::module_& m);      // off-edge moment tensors
void bind_same_edge_static(pybind11::module_& m);     // static same-edge closed forms
void bind_windowed_assembly(pybind11::module_& m);    // in-place window accumulators
void bind_dense_assembly(pybind11::module_& m);       // dense, weighted and swept Z
void bind_offedge_blocks(pybind11::module_& m);       // fused off-edge impedance blocks
void bind_enrichment(pybind11::module_& m);           // singular enrichment blocks
