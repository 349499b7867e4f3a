// What every native diffraction driver writes into its launch record: the
// traversable handles, device addresses of evaluated Dr.Jit arrays (vectors
// and complex values as arrays of component pointers), and the state arrays
// that every diffraction program family reads.
#pragma once

#include <mivo/diffraction.h>
#include <mivo/scene.h>

#include "diffraction/state_fields.h"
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

/// The address of an array, or of each component of a vector.
template <typename Pointer, typename T>
void write_field(Pointer &dst, T &x) {
    if constexpr (dr::depth_v < T >> 1)
        write3(dst, x);
    else
        dst = address(x);
}

/// The state arrays in `Groups`, into the launch-record members of their names.
template <unsigned Groups, typename Params>
void write_state_fields(Params &p, DfrStatesData<Float> &s) {
    for_each_state_field<Groups>([&](auto field) {
        using Field = decltype(field);
        write_field(Field::member(p), Field::member(s));
    });
}

/// The state arrays in `Groups`, into the launch-record members of a
/// chain's recursive states.
template <unsigned Groups, typename Params>
void write_recursive_state_fields(Params &p, DfrStatesData<Float> &s) {
    for_each_state_field<Groups>([&](auto field) {
        using Field = decltype(field);
        write_field(Field::recursive_member(p), Field::member(s));
    });
}

/// The state arrays every diffraction program family reads (the initial
/// states of a chain).
inline constexpr unsigned kSharedStateFields =
    state_group::edge_id | state_group::edge | state_group::source;
/// The state arrays of a chain's recursive states: the edges alone.
inline constexpr unsigned kRecursiveStateFields = state_group::edge_id | state_group::edge;

} // namespace mivo
