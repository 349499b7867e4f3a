// What every native diffraction driver writes into its launch record: the
// traversable handles, device addresses of evaluated Dr.Jit arrays (vectors
// and complex values as arrays of component pointers), and the state arrays
// that every diffraction program family reads.
#pragma once

#include <mivo/diffraction.h>
#include <mivo/scene.h>

#include "launch/native_arrays.h"
#include "scene/scene_optix.h"

namespace mivo {

/// The handles of the selected structures and whether the launch traces both,
/// into a launch record that names them as every diffraction record does.
template <typename Params>
void write_scene_handles(Params &p, const SelectedOptixScenes &scenes) {
    p.primary_handle = scenes.primary->ias_handle();
    p.secondary_handle =
        scenes.secondary && scenes.secondary->is_ready() ? scenes.secondary->ias_handle() : 0;
    p.split = scenes.split ? 1 : 0;
}

/// The x, y, z addresses of a vector.
template <typename Pointer>
void write3(Pointer (&dst)[3], Array3f &v) {
    for (size_t k = 0; k < 3; ++k)
        dst[k] = address(v[k]);
}

/// The real and imaginary part addresses of a complex value.
template <typename Pointer>
void write2(Pointer (&dst)[2], dr::Complex<Float> &z) {
    dst[0] = address(z.entry(0));
    dst[1] = address(z.entry(1));
}

/// The state arrays of every diffraction program family (the initial states
/// of a chain), into a launch record that names them as DfrStatesData does.
template <typename Params>
void write_state_arrays(Params &p, DfrStatesData<Float> &s) {
    p.edge_index = address(s.edge_index);
    write3(p.edge_pos, s.edge_pos);
    write3(p.edge_dir, s.edge_dir);
    p.edge_t_min = address(s.edge_t_min);
    p.edge_t_max = address(s.edge_t_max);
    p.prim0 = address(s.prim0);
    p.prim1 = address(s.prim1);
    p.exterior_angle = address(s.exterior_angle);
    write3(p.src, s.src);
    p.src_power = address(s.src_power);
}

} // namespace mivo
