// Filling the head shared by the reflection launch records.
#include "reflection/launch_head.h"

#include "scene/scene_optix.h"

namespace mivo {

// Holds the scene's structure selection, its detached flat triangle table, the mesh face offsets
// and the mesh count as members, so the arrays stay alive for the whole call while write() hands
// raw pointers into them to the launch record.
ReflectionHeadInputs::ReflectionHeadInputs(const Scene &scene)
    : m_selection(scene.select_optix_scenes()),
      m_triangles(scene.global_triangle_info_detached(TableColumns::flat_triangles)),
      m_mesh_offsets(scene.mesh_face_offsets()), m_mesh_count(scene.num_meshes()) {}

bool ReflectionHeadInputs::schedule() const {
    // One dr::schedule call covers every array whose data() pointer write() reads; when it returns
    // true the caller must run dr::eval() before write(), as trace_reflections_native does.
    return dr::schedule(m_triangles.p0, m_triangles.e1, m_triangles.e2, m_triangles.face_normal,
                        m_mesh_offsets);
}

void ReflectionHeadInputs::write(ReflectionLaunchHead &head) const {
    head.primary_handle = m_selection.primary->ias_handle();
    const OptixScene *secondary = m_selection.secondary;
    // A missing or not-ready secondary structure becomes a zero handle.
    head.secondary_handle = secondary && secondary->is_ready() ? secondary->ias_handle() : 0;
    head.split = m_selection.split ? 1 : 0;
    // Stores the device addresses of the three components, which is why the arrays must already be
    // evaluated.
    const auto bind = [](const Array3f &v, const float *&x, const float *&y, const float *&z) {
        x = v.x().data();
        y = v.y().data();
        z = v.z().data();
    };
    bind(m_triangles.p0, head.p0_x, head.p0_y, head.p0_z);
    bind(m_triangles.e1, head.e1_x, head.e1_y, head.e1_z);
    bind(m_triangles.e2, head.e2_x, head.e2_y, head.e2_z);
    bind(m_triangles.face_normal, head.n_x, head.n_y, head.n_z);
    head.mesh_offsets = m_mesh_offsets.data();
    head.mesh_count = m_mesh_count;
    // The triangle count is the lane width of p0's x component.
    head.triangle_count = (int32_t) dr::width(m_triangles.p0.x());
}

} // namespace mivo
