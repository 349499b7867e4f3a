// Host side of the head shared by the reflection launch records: the
// structures a launch traces and the scene's detached triangle table, held
// for the duration of one call.
#pragma once

#include <mivo/backend.h>
#include <mivo/geometry_records.h>
#include <mivo/scene.h>

#include "programs/reflection_launch_head.h"

namespace mivo {

class ReflectionHeadInputs {
public:
    /// Takes the scene's selection of structures and its triangle arrays.
    explicit ReflectionHeadInputs(const Scene &scene);

    /// Schedules the arrays the head points at; true when an evaluation is due.
    bool schedule() const;

    /// Writes the head; the arrays must have been evaluated.
    void write(ReflectionLaunchHead &head) const;

    const SelectedOptixScenes &selection() const { return m_selection; }

private:
    SelectedOptixScenes m_selection;
    TriangleInfoData<Float> m_triangles;
    Int m_mesh_offsets;
    int32_t m_mesh_count;
};

} // namespace mivo
