// Scene-wide tables handed to callers (the triangle soup in global numbering,
// the edge topology and the per-edge summary) and the records of the scene's
// update bookkeeping. The tables are not flavour templates: the geometry is
// differentiable, the ids are plain integer arrays.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// The scene's triangles in global numbering (Scene.global_geometry()).
struct SceneGeometry {
    Array3fAD vertices;    ///< world positions of all meshes' vertices
    Array3i faces;         ///< corners as global vertex indices
    Array3fAD face_normal; ///< unit normal of each triangle
    Int shape_id;          ///< mesh of each triangle
    Int local_prim_id;     ///< triangle index within its mesh
    Int global_prim_id;    ///< triangle index within the scene

    /// Number of vertices.
    int32_t vertex_count() const { return (int32_t) dr::width(vertices.x()); }
    /// Number of triangles.
    int32_t face_count() const { return (int32_t) dr::width(global_prim_id); }

    DRJIT_STRUCT(SceneGeometry, vertices, faces, face_normal, shape_id, local_prim_id,
                 global_prim_id)
};

/// Per scene edge (Scene.edge_topology()): end vertices, adjacent faces and
/// opposite vertices, each local to its mesh and global; -1 where a second
/// face or vertex is missing.
struct SceneEdgeTopology {
    Int v0, v1; ///< end vertices, local to the mesh
    Int v0_global, v1_global; ///< end vertices in the scene's numbering
    Int face0_local, face1_local; ///< the two adjacent faces, local to the mesh
    Int face0_global, face1_global; ///< the two adjacent faces in the scene's numbering
    Int opposite_vertex0, opposite_vertex1; ///< vertex opposite the edge in each face, local
    Int opposite_vertex0_global, opposite_vertex1_global; ///< the same, in the scene's numbering

    /// Number of edges.
    int32_t size() const { return (int32_t) dr::width(v0); }

    DRJIT_STRUCT(SceneEdgeTopology, v0, v1, v0_global, v1_global, face0_local, face1_local,
                 face0_global, face1_global, opposite_vertex0, opposite_vertex1,
                 opposite_vertex0_global, opposite_vertex1_global)
};

/// Per scene edge (Scene.edge_info()), in world space, with its mesh and its
/// local and global ids. The geometry is differentiable.
struct SceneEdgeInfo {
    Array3fAD start, edge, end; ///< start, vector to the end, end, (3, N)
    FloatAD length; ///< length of the edge
    Array3fAD normal0, normal1; ///< unit normals of the two adjacent faces (0 where none)
    BoolAD is_boundary; ///< whether the edge has one face only
    Int shape_id; ///< mesh of the edge
    Int local_edge_id; ///< edge index within its mesh
    Int global_edge_id; ///< edge index within the scene

    /// Number of edges.
    int32_t size() const { return (int32_t) dr::width(global_edge_id); }

    DRJIT_STRUCT(SceneEdgeInfo, start, edge, end, length, normal0, normal1, is_boundary,
                 shape_id, local_edge_id, global_edge_id)
};

/// Columns of the scene-wide triangle, vertex and edge tables, as flags: those
/// a call reads. A table that one mesh fills alone is derived from it where a
/// call first reads a column and holds what was read until the mesh changes.
enum class TableColumns : uint32_t {
    none = 0,
    p0 = 1u << 0,
    e1 = 1u << 1,
    e2 = 1u << 2,
    corner_normals = 1u << 3, ///< n0, n1 and n2 of the triangles
    face_normal = 1u << 4,
    uv = 1u << 5,            ///< texture coordinates of the corners
    vertices = 1u << 6,      ///< world vertex positions
    triangle_ids = 1u << 7,  ///< mesh, index in the mesh and in the scene of each triangle
    edge_segments = 1u << 8, ///< start, edge and is_boundary of the edges
    edge_normals = 1u << 9,  ///< normal0 and normal1 of the edges
    /// The flat triangles, without corner normals: what the native launches read.
    flat_triangles = p0 | e1 | e2 | face_normal,
    triangle_geometry = flat_triangles | corner_normals,
    edges = edge_segments | edge_normals,
};

constexpr TableColumns operator|(TableColumns a, TableColumns b) {
    return (TableColumns) ((uint32_t) a | (uint32_t) b);
}

constexpr TableColumns operator&(TableColumns a, TableColumns b) {
    return (TableColumns) ((uint32_t) a & (uint32_t) b);
}

/// A run of global edge ids queued for refit.
struct EdgeDirtyRange {
    int32_t edge_offset = 0;
    int32_t edge_count = 0;
};

/// Timings (milliseconds) and counters of the scene's last sync
/// (Scene.last_sync_profile).
struct SceneSyncProfile {
    double mesh_update_ms = 0.0; ///< updating the changed meshes
    double triangle_scatter_ms = 0.0; ///< writing their triangles into the global tables
    double triangle_eval_ms = 0.0; ///< evaluating the global triangle tables
    double edge_scatter_ms = 0.0; ///< writing their edges into the global edge tables
    double edge_refit_ms = 0.0; ///< refitting the edge structures
    double optix_sync_ms = 0.0; ///< updating the acceleration structures
    double total_ms = 0.0; ///< the whole sync
    double optix_gas_update_ms = 0.0; ///< of which the per-mesh structures
    double optix_ias_update_ms = 0.0; ///< of which the top-level structure
    int32_t updated_meshes = 0; ///< meshes with a pending update
    int32_t updated_vertex_meshes = 0; ///< of which with new vertices
    int32_t updated_transform_meshes = 0; ///< of which with a new transform
    int32_t updated_edge_meshes = 0; ///< meshes whose edges were rewritten
    int32_t updated_edges = 0; ///< edges rewritten

    DRJIT_STRUCT(SceneSyncProfile, mesh_update_ms, triangle_scatter_ms, triangle_eval_ms,
                 edge_scatter_ms, edge_refit_ms, optix_sync_ms, total_ms, optix_gas_update_ms,
                 optix_ias_update_ms, updated_meshes, updated_vertex_meshes,
                 updated_transform_meshes, updated_edge_meshes, updated_edges)
};

} // namespace mivo
