// Scene-wide tables handed to callers (the triangle soup in global numbering,
// the edge topology and the per-edge summary) and the records of the scene's
// update bookkeeping. The tables are not flavour templates: the geometry is
// differentiable, the ids are plain integer arrays.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// The scene's triangles in global numbering.
struct SceneGeometry {
    Array3fAD vertices;    ///< world positions of all meshes' vertices
    Array3i faces;         ///< corners as global vertex indices
    Array3fAD face_normal; ///< unit normal of each triangle
    Int shape_id;          ///< mesh of each triangle
    Int local_prim_id;     ///< triangle index within its mesh
    Int global_prim_id;    ///< triangle index within the scene

    int32_t vertex_count() const { return (int32_t) dr::width(vertices.x()); }
    int32_t face_count() const { return (int32_t) dr::width(global_prim_id); }

    DRJIT_STRUCT(SceneGeometry, vertices, faces, face_normal, shape_id, local_prim_id,
                 global_prim_id)
};

/// Per scene edge: end vertices, adjacent faces and opposite vertices, each
/// local to its mesh and global; -1 where a second face or vertex is missing.
struct SceneEdgeTopology {
    Int v0, v1;
    Int v0_global, v1_global;
    Int face0_local, face1_local;
    Int face0_global, face1_global;
    Int opposite_vertex0, opposite_vertex1;
    Int opposite_vertex0_global, opposite_vertex1_global;

    int32_t size() const { return (int32_t) dr::width(v0); }

    DRJIT_STRUCT(SceneEdgeTopology, v0, v1, v0_global, v1_global, face0_local, face1_local,
                 face0_global, face1_global, opposite_vertex0, opposite_vertex1,
                 opposite_vertex0_global, opposite_vertex1_global)
};

/// Per scene edge, in world space, with its mesh and its local and global ids.
struct SceneEdgeInfo {
    Array3fAD start, edge, end;
    FloatAD length;
    Array3fAD normal0, normal1;
    BoolAD is_boundary;
    Int shape_id;
    Int local_edge_id;
    Int global_edge_id;

    int32_t size() const { return (int32_t) dr::width(global_edge_id); }

    DRJIT_STRUCT(SceneEdgeInfo, start, edge, end, length, normal0, normal1, is_boundary,
                 shape_id, local_edge_id, global_edge_id)
};

/// A run of global edge ids queued for refit.
struct EdgeDirtyRange {
    int32_t edge_offset = 0;
    int32_t edge_count = 0;
};

/// Timings (milliseconds) and counters of the scene's last sync.
struct SceneSyncProfile {
    double mesh_update_ms = 0.0;
    double triangle_scatter_ms = 0.0;
    double triangle_eval_ms = 0.0;
    double edge_scatter_ms = 0.0;
    double edge_refit_ms = 0.0;
    double optix_sync_ms = 0.0;
    double total_ms = 0.0;
    double optix_gas_update_ms = 0.0;
    double optix_ias_update_ms = 0.0;
    int32_t updated_meshes = 0;
    int32_t updated_vertex_meshes = 0;
    int32_t updated_transform_meshes = 0;
    int32_t updated_edge_meshes = 0;
    int32_t updated_edges = 0;

    DRJIT_STRUCT(SceneSyncProfile, mesh_update_ms, triangle_scatter_ms, triangle_eval_ms,
                 edge_scatter_ms, edge_refit_ms, optix_sync_ms, total_ms, optix_gas_update_ms,
                 optix_ias_update_ms, updated_meshes, updated_vertex_meshes,
                 updated_transform_meshes, updated_edge_meshes, updated_edges)
};

} // namespace mivo
