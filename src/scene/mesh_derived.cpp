// Data a mesh derives from its inputs: triangle records in object and world
// space, vertex normals, corner texture coordinates, world positions,
// per-edge records and the acceleration-structure buffers.
#include <mivo/mesh.h>
#include <mivo/require.h>
#include <mivo/transform.h>

#include "launch/lifetime.h"

namespace mivo {

namespace {

using UIntAD = Diff::UInt;

/// Faces whose |e1 x e2| is at most this have no normal of their own.
constexpr float kMinFaceNormalLength = 1e-5f;
/// Vertices whose faces weigh less than this have no direction of their own.
constexpr float kMinVertexWeight = 1e-5f;

struct FaceNormal {
    Array3fAD normal; ///< unit e1 x e2, or (0, 0, 1) for a degenerate face
    FloatAD length;   ///< |e1 x e2|, twice the area
};

/// Normal and length of the cross product `n` = e1 x e2 of a face.
FaceNormal face_normal(const Array3fAD &n) {
    FloatAD sq = dr::squared_norm(n);
    // The square root has an infinite derivative at 0: a face without area
    // passes no gradient instead of NaN.
    FloatAD len = dr::sqrt(dr::select(sq > 0.f, sq, 0.f));
    auto ok = len > kMinFaceNormalLength;
    Array3fAD unit = n / dr::select(ok, len, 1.f);
    return { dr::select(ok, unit, Array3fAD(0.f, 0.f, 1.f)), len };
}

/// How per-mesh sums are accumulated, also those of the derivatives of the
/// gathers below: atomic adds, combined within a packet first. The code of
/// such a kernel does not depend on the size of the target, unlike that of
/// the expanded reduction Dr.Jit picks by default for targets of up to a
/// million entries, which would be compiled anew for every mesh size.
constexpr ReduceMode kSumMode = ReduceMode::Local;

/// Area-weighted mean direction of the faces around each vertex. Each face
/// adds its unnormalised normal and its weight once per corner it occupies.
/// A vertex without weight, or whose normals cancel, gets (0, 0, 1).
Array3fAD vertex_normals(const Array3fAD &face_cross, const FloatAD &face_length,
                         const Array3i &faces, size_t num_vertices) {
    Array3fAD sum = dr::zeros<Array3fAD>(num_vertices);
    FloatAD weight = dr::zeros<FloatAD>(num_vertices);
    const BoolAD all(true);
    for (size_t k = 0; k < 3; ++k) {
        UIntAD corner(faces.entry(k));
        for (size_t c = 0; c < 3; ++c)
            dr::scatter_add(sum.entry(c), face_cross.entry(c), corner, all, kSumMode);
        dr::scatter_add(weight, face_length, corner, all, kSumMode);
    }
    // The sums first, in a kernel over the faces of its own: one kernel with
    // the normals as well would exist only for meshes with as many faces as
    // vertices.
    dr::eval(sum, weight);
    auto ok = weight > kMinVertexWeight;
    Array3fAD mean = sum / dr::select(ok, weight, 1.f);
    return dr::select(ok, safe_normalize(mean), Array3fAD(0.f, 0.f, 1.f));
}

Array3fAD gather3(const Array3fAD &source, const Int &index, const Bool &active = true) {
    return dr::gather<Array3fAD>(source, UIntAD(index), BoolAD(active), kSumMode);
}

/// The per-triangle record of `faces` over `positions` with the vertex
/// normals `normals`, lazy.
TriangleInfo triangle_record(const Array3fAD &positions, const Array3i &faces,
                             const Array3fAD &normals) {
    TriangleInfo t;
    Array3fAD p1 = gather3(positions, faces.y()), p2 = gather3(positions, faces.z());
    t.p0 = gather3(positions, faces.x());
    t.e1 = p1 - t.p0;
    t.e2 = p2 - t.p0;
    FaceNormal fn = face_normal(dr::cross(t.e1, t.e2));
    t.face_normal = fn.normal;
    t.area = 0.5f * fn.length;
    t.n0 = gather3(normals, faces.x());
    t.n1 = gather3(normals, faces.y());
    t.n2 = gather3(normals, faces.z());
    t.face_indices = Array3iAD(faces);
    return t;
}

/// The world-space record of the object-space record `object` under the
/// world matrix `w`.
TriangleInfo world_record(const TriangleInfo &object, const Matrix4fAD &w) {
    const Matrix4fAD normal_matrix = dr::inverse_transpose(w);
    TriangleInfo world;
    world.p0 = transform_pos(w, object.p0);
    // The edges join the corners where the world positions put them, also
    // under a projective matrix.
    world.e1 = transform_offset(w, object.p0, world.p0, object.e1);
    world.e2 = transform_offset(w, object.p0, world.p0, object.e2);
    world.n0 = safe_normalize(transform_dir(normal_matrix, object.n0));
    world.n1 = safe_normalize(transform_dir(normal_matrix, object.n1));
    world.n2 = safe_normalize(transform_dir(normal_matrix, object.n2));
    // From the world edges, so a mirroring transform flips it.
    FaceNormal fn = face_normal(dr::cross(world.e1, world.e2));
    world.face_normal = fn.normal;
    world.area = 0.5f * fn.length;
    world.face_indices = object.face_indices;
    return world;
}

} // namespace

TriangleGeometry compute_triangle_info(const Array3fAD &positions, const Array3i &faces) {
    TriangleGeometry g;
    const Array3fAD p0 = gather3(positions, faces.x());
    const Array3fAD cross =
        dr::cross(gather3(positions, faces.y()) - p0, gather3(positions, faces.z()) - p0);
    g.vertex_normals =
        vertex_normals(cross, face_normal(cross).length, faces, dr::width(positions.x()));
    // Only the normals are stored: the scatter-adds need their sums in
    // memory. The record stays lazy and fuses into the world-space data
    // derived from it, so a mesh keeps no object-space copy of its triangles
    // unless one is read.
    if (dr::schedule(g.vertex_normals))
        dr::eval();
    g.info = triangle_record(positions, faces, g.vertex_normals);
    return g;
}

void Mesh::compute_object_space() {
    if (!m_triangle_info)
        m_triangle_info = std::make_unique<TriangleInfo>();
    TriangleGeometry g = compute_triangle_info(m_vertex_positions, m_face_indices);
    *m_triangle_info = std::move(g.info);
    m_vertex_normals = std::move(g.vertex_normals);
}

void Mesh::update_world_triangle_info() {
    require(m_triangle_info != nullptr,
            "Mesh::update_world_triangle_info(): object-space geometry must be built first.");
    require(m_world_triangle_info != nullptr,
            "Mesh::update_world_triangle_info(): world-space triangle cache must be allocated "
            "first.");
    *m_world_triangle_info = world_record(*m_triangle_info, world_matrix());
}

TriangleInfo Mesh::derive_world_triangles() const {
    return world_record(triangle_record(m_vertex_positions, m_face_indices, m_vertex_normals),
                        world_matrix());
}

TriangleUV Mesh::derive_triangle_uv() const {
    TriangleUV uv;
    if (m_has_uv)
        for (size_t k = 0; k < 3; ++k)
            uv[k] = dr::gather<Array2fAD>(m_vertex_uv, UIntAD(m_face_uv_indices.entry(k)),
                                          BoolAD(true), kSumMode);
    return uv;
}

void Mesh::compute_triangle_uv() {
    m_triangle_uv.reset();
    if (m_has_uv)
        m_triangle_uv = std::make_unique<TriangleUV>(derive_triangle_uv());
}

void Mesh::build() {
    constexpr const char *kMethod = "Mesh::build()";
    require(m_num_vertices >= 1, "Mesh::build(): mesh has no vertices.");
    require(m_num_faces >= 1, "Mesh::build(): mesh has no faces.");
    require_geometry_widths(kMethod);
    ensure_face_tables(kMethod);
    if (m_has_uv)
        require_uv_inputs_valid(kMethod);

    compute_object_space();
    if (!m_world_triangle_info)
        m_world_triangle_info = std::make_unique<TriangleInfo>();
    update_world_triangle_info();
    compute_triangle_uv();

    m_world_positions_dirty = true;
    m_secondary_edges_dirty = true;
    m_built = true;
    prepare_optix_buffers();
    dr::eval();
    jit_sync_thread();
}

void Mesh::require_updatable(bool vertices_changed, bool transform_changed) const {
    constexpr const char *kMethod = "Mesh::update_runtime_data()";
    require(vertices_changed || transform_changed,
            "Mesh::update_runtime_data(): expected either vertices or transform to be dirty.");
    require(m_num_vertices >= 1, "Mesh::update_runtime_data(): mesh has no vertices.");
    require(m_num_faces >= 1, "Mesh::update_runtime_data(): mesh has no faces.");
    if (vertices_changed) {
        // New positions are gathered through the faces: they must still fit.
        require_geometry_widths(kMethod);
        if (!m_face_tables_stale)
            require_faces_in_range(m_face_range, kMethod);
    }
    require_built_for_update();
    require(!vertices_changed || m_triangle_info != nullptr,
            "Mesh::update_runtime_data(): object-space geometry must be built first.");
}

void Mesh::require_built_for_update() const {
    require(m_world_triangle_info != nullptr,
            "Mesh::update_runtime_data(): mesh must be built before applying incremental "
            "updates.");
}

void Mesh::update_runtime_data(bool vertices_changed, bool transform_changed) {
    require_updatable(vertices_changed, transform_changed);
    if (vertices_changed) {
        // New faces get their edge table now, which drops the records of the old ones.
        ensure_face_tables("Mesh::update_runtime_data()");
        require_built_for_update();
        compute_object_space();
    } else {
        // The object-space record is lazy: derived again here from the
        // evaluated positions and normals, it ties this call to no other.
        if (!m_triangle_info)
            m_triangle_info = std::make_unique<TriangleInfo>();
        *m_triangle_info = triangle_record(m_vertex_positions, m_face_indices, m_vertex_normals);
    }
    update_world_triangle_info();
    m_built = true;
    m_world_positions_dirty = true;
    m_secondary_edges_dirty = true;
    if (!vertices_changed)
        return; // the new transform reaches the acceleration structure as its instance

    update_optix_vertex_buffer();
    jit_sync_thread();
}

bool Mesh::has_differentiable_inputs() const {
    return dr::grad_enabled(m_vertex_positions) || dr::grad_enabled(m_vertex_uv) ||
           dr::grad_enabled(m_to_world) || dr::grad_enabled(m_to_world_left) ||
           dr::grad_enabled(m_to_world_right);
}

void Mesh::rederive_differentiable_data() {
    require(m_world_triangle_info != nullptr,
            "Mesh::rederive_differentiable_data(): mesh must be built first.");
    compute_object_space();
    update_world_triangle_info();
    compute_triangle_uv();
    m_world_positions_dirty = true;
    m_secondary_edges_dirty = true;
}

void Mesh::ensure_world_positions_ready() const {
    // A lazy copy is derived again at each read, so that no read builds on
    // the expression of an earlier call (see settle).
    if (!m_world_positions_dirty && is_settled(m_world_positions))
        return;
    m_world_positions = derive_world_positions();
    m_world_positions_dirty = false;
}

Array3fAD Mesh::derive_world_positions() const {
    return transform_pos(world_matrix(), m_vertex_positions);
}

const Array3fAD &Mesh::vertex_positions_world() const {
    ensure_world_positions_ready();
    return m_world_positions;
}

bool Mesh::vertices_within(float limit) const {
    auto inside = [limit](const Array3fAD &p) {
        const Array3f q = dr::detach<false>(p);
        // NaN fails the comparisons.
        return dr::abs(q.x()) <= limit && dr::abs(q.y()) <= limit && dr::abs(q.z()) <= limit;
    };
    // One reduction over both. The world positions are this call's own: a
    // lazy copy kept by the mesh would be the very variable that later
    // derivations in this thread make (Dr.Jit merges equal expressions), and
    // be evaluated in place, and kept, with them.
    return dr::all(inside(m_vertex_positions) && inside(derive_world_positions()));
}

void Mesh::require_edge_inputs_valid() const {
    constexpr const char *kMethod = "Mesh::secondary_edge_info()";
    // Edge normals come from the world face normals, which only a build makes.
    require(m_world_triangle_info != nullptr,
            "Mesh::secondary_edge_info(): mesh must be built first.");
    require_geometry_widths(kMethod);
    require_faces_in_range(m_face_range, kMethod);
}

void Mesh::update_secondary_edge_info() const {
    if (!m_edges_enabled) {
        m_secondary_edge_data.reset();
        m_secondary_edges_dirty = false;
        return;
    }
    require_edge_inputs_valid();
    ensure_world_positions_ready();
    if (!m_secondary_edge_data)
        m_secondary_edge_data = std::make_unique<SecondaryEdgeInfo>();
    const Array3fAD &face_normals = m_world_triangle_info->face_normal;
    // Gathered from below: evaluated first, each in one kernel, as a gather
    // from a lazy array would evaluate each of its components on its own.
    dr::eval(m_world_positions);
    dr::eval(face_normals);
    *m_secondary_edge_data = derive_secondary_edges(m_world_positions, &face_normals);
    m_secondary_edges_dirty = false;
}

SecondaryEdgeInfo Mesh::derive_secondary_edges(const Array3fAD &world,
                                               const Array3fAD *face_normals) const {
    SecondaryEdgeInfo s;
    const Bool boundary = m_edge_face1 < 0;
    s.is_boundary = BoolAD(boundary);
    s.start = gather3(world, m_edge_v0);
    s.edge = gather3(world, m_edge_v1) - s.start;
    s.opposite = gather3(world, m_edge_opposite);
    if (face_normals) {
        s.normal0 = gather3(*face_normals, m_edge_face0);
        s.normal1 = gather3(*face_normals, m_edge_face1, !boundary);
    }
    return s;
}

void Mesh::ensure_secondary_edge_info_ready() const {
    // As the world positions: a lazy record is derived again at each read.
    if (m_secondary_edges_dirty || (m_secondary_edge_data && !is_settled(*m_secondary_edge_data)))
        update_secondary_edge_info();
}

const SecondaryEdgeInfo *Mesh::secondary_edge_info() const {
    ensure_secondary_edge_info_ready();
    return m_secondary_edge_data.get();
}

void Mesh::prepare_optix_buffers() {
    require(m_built, "Mesh::prepare_optix_buffers(): mesh must be built first.");
    update_optix_vertex_buffer();
    ensure_optix_face_buffer_ready();
}

namespace {

/// Writes component k of entry i of `source` to entry 3 i + k of `target`,
/// which is resized (uninitialised) when it does not hold 3 x n entries: one
/// kernel, run at once.
template <typename Flat, typename Nested>
void interleave(Flat &target, const Nested &source) {
    const uint32_t n = (uint32_t) dr::width(source.x());
    if (dr::width(target) != 3 * (size_t) n)
        target = dr::empty<Flat>(3 * (size_t) n);
    const UInt slot = dr::arange<UInt>(3 * n), entry = slot / 3u, component = slot - 3u * entry;
    Flat value = dr::gather<Flat>(source.x(), entry, dr::eq(component, 0u));
    for (uint32_t k = 1; k < 3; ++k) {
        const Bool of_k = dr::eq(component, k);
        value = dr::select(of_k, dr::gather<Flat>(source.entry(k), entry, of_k), value);
    }
    dr::scatter(target, value, slot);
    dr::eval();
}

} // namespace

void Mesh::update_optix_vertex_buffer() {
    interleave(m_optix_vertex_buffer, dr::detach<false>(m_vertex_positions));
}

Float Mesh::world_vertex_buffer() const {
    Float buffer;
    interleave(buffer, dr::detach<false>(vertex_positions_world()));
    return buffer;
}

void Mesh::ensure_optix_face_buffer_ready() {
    if (!m_optix_face_buffer_dirty &&
        dr::width(m_optix_face_buffer) == 3 * (size_t) m_num_faces)
        return;
    interleave(m_optix_face_buffer, m_face_indices);
    m_optix_face_buffer_dirty = false;
}

} // namespace mivo
