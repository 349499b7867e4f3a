// Mesh construction, copying, properties, transforms and input validation.
#include <mivo/mesh.h>
#include <mivo/require.h>

#include "launch/lifetime.h"
#include "launch/result_size.h"
#include "scene/unique_edges.h"

#include <chrono>
#include <iostream>
#include <sstream>

namespace mivo {

namespace {

Matrix4fAD identity_matrix() { return dr::identity<Matrix4fAD>(); }

template <typename T> std::unique_ptr<T> clone(const std::unique_ptr<T> &p) {
    return p ? std::make_unique<T>(*p) : nullptr;
}

/// Whether every component of a nested array has the width of the first.
template <typename Array> bool components_have_equal_widths(const Array &a) {
    for (size_t k = 1; k < Array::Size; ++k)
        if (dr::width(a.entry(k)) != dr::width(a.entry(0)))
            return false;
    return true;
}

std::string message(const char *method, const char *text) {
    return std::string(method) + ": " + text;
}

/// The factors are one transform for the whole mesh: the acceleration
/// structure reads a single matrix from them.
void require_one_value_per_entry(const Matrix4fAD &mat, const char *method) {
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j)
            require(dr::width(mat(i, j)) == 1,
                    message(method, "every matrix entry must hold exactly one value."));
}

} // namespace

Mesh::Mesh()
    : m_to_world(identity_matrix()), m_to_world_left(identity_matrix()),
      m_to_world_right(identity_matrix()) {
    settle(m_to_world, m_to_world_left, m_to_world_right);
}

Mesh::Mesh(const Array3f &v, const Array3i &f, const Array2f &uv, const Array3i &f_uv,
           bool verbose)
    : Mesh() {
    init(v, f, uv, f_uv, verbose);
}

Mesh::Mesh(const Mesh &other)
    : m_mesh_id(other.m_mesh_id), m_built(false),
      m_use_face_normals(other.m_use_face_normals), m_has_uv(other.m_has_uv),
      m_edges_enabled(other.m_edges_enabled), m_to_world(other.m_to_world),
      m_to_world_left(other.m_to_world_left), m_to_world_right(other.m_to_world_right),
      m_num_vertices(other.m_num_vertices), m_num_faces(other.m_num_faces),
      m_vertex_positions(other.m_vertex_positions), m_vertex_normals(other.m_vertex_normals),
      m_vertex_uv(other.m_vertex_uv), m_world_positions(other.m_world_positions),
      m_face_indices(other.m_face_indices), m_face_uv_indices(other.m_face_uv_indices),
      m_edge_v0(other.m_edge_v0), m_edge_v1(other.m_edge_v1),
      m_edge_face0(other.m_edge_face0), m_edge_face1(other.m_edge_face1),
      m_edge_opposite(other.m_edge_opposite), m_triangle_info(clone(other.m_triangle_info)),
      m_world_triangle_info(clone(other.m_world_triangle_info)),
      m_triangle_uv(clone(other.m_triangle_uv)),
      m_secondary_edge_data(clone(other.m_secondary_edge_data)),
      m_world_positions_dirty(other.m_world_positions_dirty),
      m_secondary_edges_dirty(other.m_secondary_edges_dirty),
      m_optix_face_buffer_dirty(other.m_optix_face_buffer_dirty),
      m_optix_vertex_buffer(other.m_optix_vertex_buffer),
      m_optix_face_buffer(other.m_optix_face_buffer),
      m_face_tables_stale(other.m_face_tables_stale), m_face_range(other.m_face_range) {}

Mesh::~Mesh() = default;

void Mesh::init(const Array3f &v, const Array3i &f, const Array2f &uv, const Array3i &f_uv,
                bool verbose) {
    // The vertex and face counts come from the x components only. For the faces, the other two
    // components are checked against x further down, before the host copy. The vertex components
    // are checked only when the mesh is built.
    const size_t vertex_count = dr::width(v.x()), face_count = dr::width(f.x());
    // These checks have to come before the (int32_t) casts below, because both counts are stored
    // as 32-bit signed values.
    require_int32_count("Mesh::init(): ", "vertex count", vertex_count);
    require_int32_count("Mesh::init(): ", "face count", face_count);
    // Per face the host copy and about one and a half edges of five ints on
    // the host and the device; per vertex the world position, normal and
    // traced position that build() derives.
    constexpr uint64_t kFaceBytes = 3 * 4 + 2 * 30, kVertexBytes = 3 * 12;
    // The estimate is 3*4 + 2*30 = 72 bytes per face and 3*12 = 36 bytes per vertex. For example,
    // 1000 faces and 500 vertices give 72000 + 18000 = 90000 bytes.
    require_fits("Mesh::init(): ",
                 "vertex count = " + std::to_string(vertex_count) +
                     " and face count = " + std::to_string(face_count),
                 ByteSize::entries({ face_count }, kFaceBytes) +
                     ByteSize::entries({ vertex_count }, kVertexBytes));
    m_num_vertices = (int32_t) dr::width(v.x());
    m_num_faces = (int32_t) dr::width(f.x());
    m_vertex_positions = Array3fAD(v);
    m_face_indices = f;

    // There are three cases. With no UVs, both UV arrays are cleared. With explicit UV indices,
    // there must be one per face. With UVs but no UV indices, the UVs must pair one-to-one with
    // vertices, so 8 vertices need 8 UVs, and the face indices are reused as UV indices.
    const size_t num_uv = dr::width(uv.x());
    m_has_uv = num_uv != 0;
    if (m_has_uv) {
        m_vertex_uv = Array2fAD(uv);
        if (dr::width(f_uv.x()) != 0) {
            require(dr::width(f_uv.x()) == (size_t) m_num_faces,
                    "Mesh::init(): face_uv_indices must match the number of faces.");
            m_face_uv_indices = f_uv;
        } else {
            require(num_uv == (size_t) m_num_vertices,
                    "Mesh::init(): UV count must match vertex count when face_uv_indices "
                    "are omitted.");
            m_face_uv_indices = f;
        }
    } else {
        m_vertex_uv = Array2fAD();
        m_face_uv_indices = Array3i();
    }

    // The host copy reads every component up to the width of the first.
    require(components_have_equal_widths(f),
            "Mesh::init(): face_indices components must have equal widths.");
    // This host copy of the faces feeds the edge search and the index range that load_face_tables
    // stores.
    HostFaces faces = copy_faces_to_host(f);

    auto start = std::chrono::system_clock::now();
    // The clock covers only the edge search and upload, and the result is printed only when
    // verbose is set.
    size_t num_edges = load_face_tables(faces, index_range(faces));
    auto end = std::chrono::system_clock::now();
    if (verbose) {
        double seconds =
            (double) std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() /
            1e9;
        std::cout << "Loaded " << m_num_vertices << " vertices, " << m_num_faces << " faces, "
                  << num_edges << " edges in " << seconds << " seconds." << std::endl;
    }

    // Marks the face buffer and the whole mesh for rebuilding, so build() must follow before the
    // mesh is used.
    m_optix_face_buffer_dirty = true;
    m_built = false;
    settle(m_vertex_positions, m_vertex_uv, m_face_indices, m_face_uv_indices);
}

// Loads the five edge arrays, all of length n, records the vertex-index range of the faces, and
// clears the stale flag. It returns n, which is the edge count printed by init().
size_t Mesh::load_face_tables(const HostFaces &faces, IndexRange range) {
    UniqueEdges edges = find_unique_edges(faces, range);
    const size_t n = edges.v0.size();
    m_edge_v0 = dr::load<Int>(edges.v0.data(), n);
    m_edge_v1 = dr::load<Int>(edges.v1.data(), n);
    m_edge_face0 = dr::load<Int>(edges.face0.data(), n);
    m_edge_face1 = dr::load<Int>(edges.face1.data(), n);
    m_edge_opposite = dr::load<Int>(edges.opposite.data(), n);
    m_face_range = range;
    m_face_tables_stale = false;
    return n;
}

// When the tables are current, only the stored range is checked again, because
// set_vertex_positions can shrink the vertex count without touching the faces. When they are
// stale, the range of the new faces is checked before any table is replaced.
void Mesh::ensure_face_tables(const char *method) {
    if (!m_face_tables_stale) {
        require_faces_in_range(m_face_range, method);
        return;
    }
    HostFaces faces = copy_faces_to_host(m_face_indices);
    IndexRange range = index_range(faces);
    require_faces_in_range(range, method);
    load_face_tables(faces, range);
    // The derived records describe the old faces; build() makes new ones.
    m_triangle_info.reset();
    m_world_triangle_info.reset();
    m_triangle_uv.reset();
    m_secondary_edge_data.reset();
    m_secondary_edges_dirty = true;
}

// With 4 vertices, a face index of 4 or of -1 fails this check, while indices 0 through 3 pass.
void Mesh::require_faces_in_range(const IndexRange &range, const char *method) const {
    require(range.min >= 0 && range.max < m_num_vertices,
            message(method, "face_indices must lie in [0, num_vertices)."));
}

void Mesh::require_geometry_widths(const char *method) const {
    require(components_have_equal_widths(m_vertex_positions),
            message(method, "vertex_positions components must have equal widths."));
    require(components_have_equal_widths(m_face_indices),
            message(method, "face_indices components must have equal widths."));
}

// All three UV index components must have exactly one entry per face. Their range is then checked
// against the number of UVs, not the number of vertices.
void Mesh::require_uv_inputs_valid(const char *method) const {
    require(components_have_equal_widths(m_vertex_uv),
            message(method, "vertex_uv components must have equal widths."));
    for (size_t k = 0; k < 3; ++k)
        require(dr::width(m_face_uv_indices.entry(k)) == (size_t) m_num_faces,
                message(method, "face_uv_indices must match the number of faces."));
    IndexRange range = index_range(copy_faces_to_host(m_face_uv_indices));
    // Widening to int64 keeps the comparison valid when the UV width exceeds the int32 range.
    require(range.min >= 0 && (int64_t) range.max < (int64_t) dr::width(m_vertex_uv.x()),
            message(method, "face_uv_indices must lie in [0, number of UVs)."));
}

void Mesh::set_use_face_normals(bool value) {
    m_use_face_normals = value;
    m_built = false;
}

// Edge records depend on this flag, so they are marked for re-derivation as well as the build.
void Mesh::set_edges_enabled(bool value) {
    m_edges_enabled = value;
    m_secondary_edges_dirty = true;
    m_built = false;
}

// Returns 0 while edges are disabled, even though the edge tables are still held and kept current.
int32_t Mesh::num_edges() const {
    return m_edges_enabled ? (int32_t) dr::width(m_edge_v0) : 0;
}

// Called both for new transforms and for new vertex positions, since the world positions and edge
// records depend on both.
void Mesh::mark_transform_changed() {
    m_built = false;
    m_world_positions_dirty = true;
    m_secondary_edges_dirty = true;
}

// Only the factor passed by reference changes. The world matrix is always recomputed from all
// three factors by world_matrix().
void Mesh::set_transform_factor(Matrix4fAD &factor, const Matrix4fAD &mat,
                                const char *method) {
    require_one_value_per_entry(mat, method);
    factor = mat;
    settle(factor);
    mark_transform_changed();
}

void Mesh::set_to_world(const Matrix4fAD &mat) {
    set_transform_factor(m_to_world, mat, "Mesh::set_to_world()");
}

void Mesh::set_to_world_left(const Matrix4fAD &mat) {
    set_transform_factor(m_to_world_left, mat, "Mesh::set_to_world_left()");
}

void Mesh::set_to_world_right(const Matrix4fAD &mat) {
    set_transform_factor(m_to_world_right, mat, "Mesh::set_to_world_right()");
}

// The middle factor, m_to_world, is never changed by this call. set_left chooses between the outer
// left and right factors.
void Mesh::set_transform(const Matrix4fAD &mat, bool set_left) {
    set_transform_factor(set_left ? m_to_world_left : m_to_world_right, mat,
                         "Mesh::set_transform()");
}

// Left appends multiply in front, so the new left factor is mat * left. Right appends multiply
// behind, so the new right factor is right * mat. In both cases the product passes the one-value
// check a second time inside set_transform_factor.
void Mesh::append_transform(const Matrix4fAD &mat, bool append_left) {
    constexpr const char *kMethod = "Mesh::append_transform()";
    require_one_value_per_entry(mat, kMethod);
    if (append_left)
        set_transform_factor(m_to_world_left, mat * m_to_world_left, kMethod);
    else
        set_transform_factor(m_to_world_right, m_to_world_right * mat, kMethod);
}

// The factors are combined as left * to_world * right. With all three left at their defaults, the
// result is the identity.
Matrix4fAD Mesh::world_matrix() const { return (m_to_world_left * m_to_world) * m_to_world_right; }

std::array<float, 16> Mesh::world_matrix_values() const {
    // detach<false> drops derivative tracking so that only plain values reach the host.
    const Matrix4f m = dr::detach<false>(world_matrix());
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c)
            require(dr::width(m(r, c)) == 1,
                    "Mesh::world_matrix_values(): every matrix entry must hold exactly one value.");
    // The entries side by side in one array: one kernel and one copy.
    const UInt lane = dr::arange<UInt>(16);
    Float packed = dr::zeros<Float>(16);
    for (uint32_t k = 0; k < 16; ++k)
        packed = dr::select(dr::eq(lane, k), m(k / 4, k % 4), packed);
    dr::eval(packed);
    std::array<float, 16> values;
    dr::store(values.data(), packed);
    return values;
}

// The faces are not checked against the new vertex count here. ensure_face_tables and
// require_updatable do that check later.
void Mesh::set_vertex_positions(const Array3fAD &positions) {
    m_vertex_positions = positions;
    settle(m_vertex_positions);
    m_num_vertices = (int32_t) dr::width(positions.x());
    mark_transform_changed();
}

// An empty UV array turns UVs off. Until the next build, the UV indices are left as they are.
void Mesh::set_vertex_uv(const Array2fAD &uv) {
    m_vertex_uv = uv;
    settle(m_vertex_uv);
    m_has_uv = dr::width(uv.x()) != 0;
    m_built = false;
}

// The edge tables are only marked stale here. ensure_face_tables recomputes them at the next build
// or vertex update.
void Mesh::set_face_indices(const Array3i &faces) {
    m_face_indices = faces;
    settle(m_face_indices);
    m_num_faces = (int32_t) dr::width(faces.x());
    m_optix_face_buffer_dirty = true;
    m_face_tables_stale = true;
    m_built = false;
}

// The new indices are not checked here. build() validates them through require_uv_inputs_valid
// when the mesh has UVs.
void Mesh::set_face_uv_indices(const Array3i &faces) {
    m_face_uv_indices = faces;
    settle(m_face_uv_indices);
    m_built = false;
}

std::string Mesh::to_string() const {
    std::ostringstream out;
    out << "Mesh[nv=" << m_num_vertices << ", nf=" << m_num_faces
        << ", has_uv=" << (m_has_uv ? 1 : 0) << ", edges=" << (m_edges_enabled ? 1 : 0) << "]";
    return out.str();
}

} // namespace mivo
