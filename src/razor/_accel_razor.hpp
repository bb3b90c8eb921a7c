// Binding pieces of the razor-blade unit, called by register_razor in order.
#pragma once

namespace pybind11 { class module_; }

// Steps 1-4: "razor_fill_742", razor_seg_moments, "razor_cplx_796", razor_seg_moments_cplx.
void bind_razor_moments(pybind11::module_& m);
// Steps 5-8: "razor_assemble_780", razor_assemble_t1, "razor_weighted_744",
// razor_assemble_t1_weighted.
void bind_razor_t1(pybind11::module_& m);
