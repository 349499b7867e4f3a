// Triangle mesh: vertex positions, faces, optional texture coordinates, a
// world transform of three factors, the unique edges, and the per-triangle,
// per-edge and acceleration-structure data derived from them by build().
#pragma once

#include <mivo/backend.h>
#include <mivo/geometry_records.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mivo {

using TriangleInfo = TriangleInfoData<FloatAD>;
using SecondaryEdgeInfo = SecondaryEdgeInfoData<FloatAD>;
/// Texture coordinates at corners 0, 1 and 2 of every face.
using TriangleUV = std::array<Array2fAD, 3>;

/// Face indices copied to the host, one vector per corner.
using HostFaces = std::array<std::vector<int32_t>, 3>;

/// Smallest and largest index in a set of faces; {0, -1} when there are none.
struct IndexRange {
    int32_t min = 0, max = -1;
};

/// Object-space triangle data of a set of faces and the unit vertex normals.
struct TriangleGeometry {
    TriangleInfo info;
    Array3fAD vertex_normals;
};

/// Per-triangle data and area-weighted vertex normals of `faces` over
/// `positions`, differentiable in the positions. The normals are evaluated;
/// the per-triangle data stays lazy until read. The faces must index into
/// `positions`.
TriangleGeometry compute_triangle_info(const Array3fAD &positions, const Array3i &faces);

/// A triangle mesh: object-space vertex positions, faces, optional texture
/// coordinates and a world transform (to_world_left * to_world *
/// to_world_right). Positions, texture coordinates and transforms are
/// differentiable. Scene.add_mesh stores the scene's own copy: changes to
/// the mesh afterwards do not reach the scene.
class Mesh {
public:
    /// An empty mesh: no vertices, faces or edges, identity transforms.
    Mesh();
    /// A mesh over the vertex positions `v`, a (3, N) array in object space
    /// (detached, or differentiable so that gradients reach it), and the
    /// faces `f`, a (3, F) Array3i of vertex indices. A non-empty `uv`, a
    /// (2, M) array of texture coordinates, is indexed by `f_uv` or, when
    /// `f_uv` is empty, per vertex through `f`. Finds the unique edges; with
    /// `verbose`, prints a one-line summary. A 1-D or an (N, 3) array for `v`
    /// or an (F, 3) one for `f` is refused, and so are faces that are not
    /// whole numbers (floating-point faces are taken when integral).
    Mesh(const Array3f &v, const Array3i &f, const Array2f &uv, const Array3i &f_uv,
         bool verbose);
    // Shares every array of `other` and duplicates its derived records; the
    // copy is not built.
    Mesh(const Mesh &other);
    Mesh &operator=(const Mesh &) = delete;
    ~Mesh();

    int32_t mesh_id() const { return m_mesh_id; }
    void set_mesh_id(int32_t id) { m_mesh_id = id; }
    bool built() const { return m_built; }
    bool has_uv() const { return m_has_uv; }

    /// Whether intersections shade with the face normal instead of the
    /// interpolated vertex normals (default False).
    bool use_face_normals() const { return m_use_face_normals; }
    void set_use_face_normals(bool value);
    /// Whether the mesh's edges take part in the edge queries (default True).
    bool edges_enabled() const { return m_edges_enabled; }
    void set_edges_enabled(bool value);

    // World matrix W = to_world_left * to_world * to_world_right. Every
    // entry of a factor holds exactly one value; setters refuse others.
    /// The middle factor of the world transform, a differentiable 4x4
    /// matrix: vertices map to world space by to_world_left * to_world *
    /// to_world_right (identity by default).
    const Matrix4fAD &to_world() const { return m_to_world; }
    /// The left (last applied) factor of the world transform.
    const Matrix4fAD &to_world_left() const { return m_to_world_left; }
    /// The right (first applied) factor of the world transform.
    const Matrix4fAD &to_world_right() const { return m_to_world_right; }
    void set_to_world(const Matrix4fAD &mat);
    void set_to_world_left(const Matrix4fAD &mat);
    void set_to_world_right(const Matrix4fAD &mat);
    /// Replaces the left (`set_left`, the default) or the right factor of the
    /// world transform by the 4x4 matrix `mat`.
    void set_transform(const Matrix4fAD &mat, bool set_left);
    /// Left: to_world_left = mat * to_world_left (mat acts last); right:
    /// to_world_right = to_world_right * mat (mat acts first).
    void append_transform(const Matrix4fAD &mat, bool append_left);
    Matrix4fAD world_matrix() const;
    /// The detached world matrix, row-major, read on the host.
    std::array<float, 16> world_matrix_values() const;

    int32_t num_vertices() const { return m_num_vertices; } ///< number of vertices
    int32_t num_faces() const { return m_num_faces; }       ///< number of triangles
    /// Object-space vertex positions, a differentiable (3, N) array.
    const Array3fAD &vertex_positions() const { return m_vertex_positions; }
    void set_vertex_positions(const Array3fAD &positions);
    /// Object-space unit vertex normals, computed by build().
    const Array3fAD &vertex_normals() const { return m_vertex_normals; }
    /// Texture coordinates, a differentiable (2, M) array (empty: none).
    const Array2fAD &vertex_uv() const { return m_vertex_uv; }
    void set_vertex_uv(const Array2fAD &uv);
    /// Vertex indices of each triangle, a (3, F) integer array (floating-point
    /// values are taken only when all are whole numbers).
    const Array3i &face_indices() const { return m_face_indices; }
    /// The unique-edge table is found again from the new faces at the next build.
    void set_face_indices(const Array3i &faces);
    /// Texture-coordinate indices of each triangle (empty: `face_indices`).
    const Array3i &face_uv_indices() const { return m_face_uv_indices; }
    void set_face_uv_indices(const Array3i &faces);

    // Unique edges, ordered by (smaller, larger) vertex index; an edge shared
    // by k faces appears once per pair of faces.
    const Int &edge_v0() const { return m_edge_v0; }             ///< smaller vertex index
    const Int &edge_v1() const { return m_edge_v1; }             ///< larger vertex index
    const Int &edge_face0() const { return m_edge_face0; }       ///< first adjacent face
    const Int &edge_face1() const { return m_edge_face1; }       ///< second face, -1 on a boundary
    const Int &edge_opposite() const { return m_edge_opposite; } ///< vertex of face0 off the edge

    /// Validates the inputs and computes the derived data: the vertex normals
    /// and the acceleration-structure buffers, evaluated before it returns,
    /// and the triangle and edge records, computed where they are read.
    /// Scene.build builds the meshes it holds.
    void build();
    /// Refreshes the derived data of a built mesh after its vertices and/or
    /// its transform changed; a transform-only update stays lazy.
    void update_runtime_data(bool vertices_changed, bool transform_changed);
    /// The checks of update_runtime_data, which change nothing.
    void require_updatable(bool vertices_changed, bool transform_changed) const;
    /// Recomputes the world-space triangle data from the object-space data.
    void update_world_triangle_info();
    /// Whether gradients are enabled on a position, texture coordinate or
    /// transform entry.
    bool has_differentiable_inputs() const;
    /// Recomputes the differentiable derived data of a built mesh from its
    /// current inputs, so that a gradient graph consumed by a gradient pass
    /// is there again; the acceleration-structure buffers stay as they are.
    void rederive_differentiable_data();

    /// World-space vertex positions, a differentiable (3, N) array,
    /// recomputed after a vertex or transform change.
    const Array3fAD &vertex_positions_world() const;
    /// The number of unique edges that take part in edge queries (0 when
    /// edges are disabled).
    int32_t num_edges() const;
    /// Whether every vertex coordinate, in object and in world space, is
    /// finite and at most `limit` in magnitude (evaluates and waits).
    bool vertices_within(float limit) const;
    void ensure_world_positions_ready() const;
    /// Recomputes the per-edge record, or releases it when edges are disabled.
    void update_secondary_edge_info() const;
    void ensure_secondary_edge_info_ready() const;
    /// The per-edge record of the mesh's unique edges, in world space (a
    /// SecondaryEdgeInfo that shares the mesh's arrays); none when edges are
    /// disabled, which Python sees as an empty record.
    const SecondaryEdgeInfo *secondary_edge_info() const;

    // Derived data; null until build().
    const TriangleInfo *triangle_info() const { return m_triangle_info.get(); }
    const TriangleInfo *world_triangle_info() const { return m_world_triangle_info.get(); }
    /// Null when the mesh has no texture coordinates.
    const TriangleUV *triangle_uv() const { return m_triangle_uv.get(); }

    // The records of a built mesh derived anew from its evaluated inputs:
    // expressions of the calling thread, which any call may read (see
    // settle in launch/lifetime.h), unlike the records the mesh keeps.
    /// World-space vertex positions.
    Array3fAD derive_world_positions() const;
    /// The world-space triangle record.
    TriangleInfo derive_world_triangles() const;
    /// Texture coordinates at the corners of every face (empty without them).
    TriangleUV derive_triangle_uv() const;
    /// The per-edge record over the world positions `world`. Its normals are
    /// gathered from `face_normals`, evaluated world face normals, and stay
    /// empty without them.
    SecondaryEdgeInfo derive_secondary_edges(const Array3fAD &world,
                                             const Array3fAD *face_normals) const;

    /// Fills the acceleration-structure buffers of a built mesh.
    void prepare_optix_buffers();
    void update_optix_vertex_buffer();
    void ensure_optix_face_buffer_ready();
    /// Object-space vertices as interleaved x, y, z.
    const Float &optix_vertex_buffer() const { return m_optix_vertex_buffer; }
    /// World-space vertices (vertex_positions_world) as interleaved x, y, z.
    Float world_vertex_buffer() const;
    /// Faces as interleaved vertex-index triples.
    const Int &optix_face_buffer() const { return m_optix_face_buffer; }

    /// "Mesh[nv=8, nf=12, has_uv=0, edges=1]"
    std::string to_string() const;

private:
    void init(const Array3f &v, const Array3i &f, const Array2f &uv, const Array3i &f_uv,
              bool verbose);
    void mark_transform_changed();
    void set_transform_factor(Matrix4fAD &factor, const Matrix4fAD &mat, const char *method);
    /// Finds and uploads the unique edges of `faces`; returns their number.
    size_t load_face_tables(const HostFaces &faces, IndexRange range);
    /// Makes the edge table describe the current faces, which must index
    /// existing vertices; a new table drops the derived data of the old faces.
    void ensure_face_tables(const char *method);
    void require_faces_in_range(const IndexRange &range, const char *method) const;
    void require_geometry_widths(const char *method) const;
    void require_built_for_update() const;
    void require_uv_inputs_valid(const char *method) const;
    /// What the per-edge gathers read must exist and be in range.
    void require_edge_inputs_valid() const;
    void compute_object_space();
    void compute_triangle_uv();

    int32_t m_mesh_id = -1;
    bool m_built = false;
    bool m_use_face_normals = false;
    bool m_has_uv = false;
    bool m_edges_enabled = true;
    Matrix4fAD m_to_world, m_to_world_left, m_to_world_right;
    int32_t m_num_vertices = 0;
    int32_t m_num_faces = 0;
    Array3fAD m_vertex_positions;
    Array3fAD m_vertex_normals;
    Array2fAD m_vertex_uv;
    mutable Array3fAD m_world_positions;
    Array3i m_face_indices;
    Array3i m_face_uv_indices;
    Int m_edge_v0, m_edge_v1, m_edge_face0, m_edge_face1, m_edge_opposite;
    std::unique_ptr<TriangleInfo> m_triangle_info;
    std::unique_ptr<TriangleInfo> m_world_triangle_info;
    std::unique_ptr<TriangleUV> m_triangle_uv;
    mutable std::unique_ptr<SecondaryEdgeInfo> m_secondary_edge_data;
    mutable bool m_world_positions_dirty = true;
    mutable bool m_secondary_edges_dirty = true;
    bool m_optix_face_buffer_dirty = true;
    Float m_optix_vertex_buffer;
    Int m_optix_face_buffer;
    /// Faces were replaced since the edge table was found.
    bool m_face_tables_stale = false;
    /// Index range of the faces the edge table was found from.
    IndexRange m_face_range;
};

} // namespace mivo
