// Per-triangle and per-edge records derived from a mesh. The mesh keeps them
// per mesh; the scene gathers them into global tables that the queries read.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// Per triangle: corner 0, the edge vectors to corners 1 and 2, the unit
/// corner normals, the unit face normal (along e1 x e2), the corners' vertex
/// indices and the area. The point with barycentrics (u, v) is p0 + u e1 + v e2.
template <typename Float_> struct TriangleInfoData {
    using Float = Float_;
    using Array3f = dr::Array<Float, 3>;
    using Array3i = dr::Array<dr::int32_array_t<Float>, 3>;

    Array3f p0, e1, e2;
    Array3f n0, n1, n2;
    Array3f face_normal;
    Array3i face_indices;
    Float area;

    DRJIT_STRUCT(TriangleInfoData, p0, e1, e2, n0, n1, n2, face_normal, face_indices, area)
};

/// Per unique mesh edge (Mesh.secondary_edges()), in world space: its start,
/// the vector to its end, the face normals of its two adjacent faces
/// (normal1 is zero on a boundary), the opposite vertex of the first face
/// and the boundary flag. Differentiable arrays.
template <typename Float_> struct SecondaryEdgeInfoData {
    using Float = Float_;
    using Array3f = dr::Array<Float, 3>;
    using Bool = dr::mask_t<Float>;

    Array3f start, edge; ///< start of each edge and the vector to its end, (3, N)
    Array3f normal0, normal1; ///< unit normals of the first and second face (0 on a boundary)
    Array3f opposite; ///< the vertex of the first face opposite the edge
    Bool is_boundary; ///< whether the edge has one face only

    /// Number of edges.
    int32_t size() const { return (int32_t) dr::width(is_boundary); }

    DRJIT_STRUCT(SecondaryEdgeInfoData, start, edge, normal0, normal1, opposite, is_boundary)
};

} // namespace mivo
