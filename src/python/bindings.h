// Sections of the Python module and the steps of the "core types" section.
#pragma once

#include "python/bound_class.h"
#include "python/conversions.h"

#include <nanobind/nanobind.h>

namespace mivo {
class Scene;
} // namespace mivo

namespace mivo::python {

namespace nb = nanobind;

/// Registers Dr.Jit's array families of this build's backend with the module
/// (detached first, then differentiable), so that they convert in and out.
void register_drjit_arrays();

void bind_core_types(nb::module_ &m);
void bind_surfel(nb::module_ &m);
void bind_mesh(nb::module_ &m);
void bind_scene(nb::module_ &m);
/// The visibility rows of the Scene class, in their order.
void bind_scene_visibility(BoundClass<Scene> &cls);
/// The trace_reflections rows of the Scene class, in their order.
void bind_scene_reflection(BoundClass<Scene> &cls);
/// The reflection EPC rows of the Scene class, in their order.
void bind_scene_reflection_epc(BoundClass<Scene> &cls);
/// The accumulate_reflections row of the Scene class.
void bind_scene_reflection_accumulation(BoundClass<Scene> &cls);
/// The diffraction rows of the Scene class, in their order.
void bind_scene_diffraction(BoundClass<Scene> &cls);
/// The nearest-edge rows of the Scene class, in their order.
void bind_scene_nearest_edge(BoundClass<Scene> &cls);

// Steps of the "core types" section, each defined beside the records it binds.
void bind_geometry_records(nb::module_ &m);
void bind_enums(nb::module_ &m);
void bind_surfel_options(nb::module_ &m);
void bind_intersection_records(nb::module_ &m);
void bind_surfel_results(nb::module_ &m);
void bind_reflection_options(nb::module_ &m);
void bind_reflection_chain_records(nb::module_ &m);
void bind_reflection_accumulation_records(nb::module_ &m);
void bind_reflection_trace_records(nb::module_ &m);
void bind_dfr_constants(nb::module_ &m);
void bind_diffraction_records(nb::module_ &m);
void bind_nearest_edge_records(nb::module_ &m);
void bind_visibility_records(nb::module_ &m);
void bind_refl_epc_option_records(nb::module_ &m);
void bind_refl_epc_result_records(nb::module_ &m);
void bind_statistics_records(nb::module_ &m);

} // namespace mivo::python
