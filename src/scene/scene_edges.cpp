// Read-only accessors of a built scene's edge tables.
#include <mivo/require.h>
#include <mivo/scene.h>

#include "edge/scene_edge_optix.h"

namespace mivo {

// Only a built scene without pending updates is accepted. The length is sqrt(x*x + y*y + z*z),
// computed with nested fmadd, so an edge of (3, 4, 0) has length 5.
SceneEdgeInfo Scene::edge_info() const {
    require_current("Scene::edge_info");
    ensure_scene_edge_data_ready();
    const SecondaryEdgeInfoData<FloatAD> &e =
        global_edges(TableColumns::edge_segments | TableColumns::edge_normals);
    SceneEdgeInfo info;
    info.start = e.start;
    info.edge = e.edge;
    info.end = e.start + e.edge;
    info.length = dr::sqrt(dr::fmadd(e.edge.z(), e.edge.z(),
                                     dr::fmadd(e.edge.y(), e.edge.y(), e.edge.x() * e.edge.x())));
    info.normal0 = e.normal0;
    info.normal1 = e.normal1;
    info.is_boundary = e.is_boundary;
    info.shape_id = m_edge_shape_id;
    info.local_edge_id = m_edge_local_id;
    // In a scene without edges the global ids stay empty.
    if (m_edge_count > 0)
        info.global_edge_id = dr::arange<Int>(m_edge_count);
    return info;
}

const SceneEdgeTopology &Scene::edge_topology() const {
    require_ready("Scene::edge_topology");
    return m_topology;
}

const Bool &Scene::edge_mask() const {
    require_ready("Scene::edge_mask");
    return m_active_edge_mask;
}

// Each lane starts at -1 and stays -1 when its prim id is outside [0, face count) or its face side
// has no edge.
std::array<Int, 3> Scene::triangle_edge_indices(const Int &prim_id, bool global_) const {
    require_ready("Scene::triangle_edge_indices");
    const size_t n = dr::width(prim_id);
    std::array<Int, 3> result;
    for (Int &r : result)
        r = dr::full<Int>(-1, n);
    if (n == 0)
        return result;
    // The face count is the width of the face-to-edge table, which build gives one row per
    // triangle.
    const Int faces = (int32_t) dr::width(m_face_edge_ids[0]);
    const Bool valid = prim_id >= 0 && prim_id < faces;
    for (size_t k = 0; k < 3; ++k) {
        const Int edge = dr::gather<Int>(m_face_edge_ids[k], UInt(prim_id), valid);
        if (global_) {
            result[k] = dr::select(valid, edge, -1);
        } else {
            // Local ids are looked up only for lanes with a real global edge, so the gather never
            // reads index -1.
            const Bool has_edge = valid && edge >= 0;
            result[k] =
                dr::select(has_edge, dr::gather<Int>(m_edge_local_id, UInt(edge), has_edge), -1);
        }
    }
    return result;
}

// Lanes with ids outside [0, m_edge_count), and every lane of a scene without edges, give -1. A
// boundary edge's second face is already -1 in the topology.
std::array<Int, 2> Scene::edge_adjacent_faces(const Int &edge_id, bool global_) const {
    require_ready("Scene::edge_adjacent_faces");
    const size_t n = dr::width(edge_id);
    std::array<Int, 2> result = { dr::full<Int>(-1, n), dr::full<Int>(-1, n) };
    if (n == 0 || m_edge_count == 0)
        return result;
    const Bool valid = edge_id >= 0 && edge_id < m_edge_count;
    const Int *faces[2] = { global_ ? &m_topology.face0_global : &m_topology.face0_local,
                            global_ ? &m_topology.face1_global : &m_topology.face1_local };
    for (size_t k = 0; k < 2; ++k)
        result[k] = dr::select(valid, dr::gather<Int>(*faces[k], UInt(edge_id), valid), -1);
    return result;
}

} // namespace mivo
