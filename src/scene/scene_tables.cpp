// The scene-wide tables a call reads. A table that one mesh fills alone holds
// only the columns calls have read: each is derived from that mesh, in the
// reading call, where a call first reads it, and held, evaluated, until the
// mesh changes.
#include <mivo/scene.h>

#include "launch/lifetime.h"

namespace mivo {

namespace {

/// What the only mesh of a scene lends the tables.
constexpr TableColumns kTriangleColumns = TableColumns::triangle_geometry | TableColumns::uv |
                                          TableColumns::vertices | TableColumns::triangle_ids;

bool any_of(TableColumns set, TableColumns columns) {
    return (set & columns) != TableColumns::none;
}

TableColumns without(TableColumns set, TableColumns columns) {
    return (TableColumns) ((uint32_t) set & ~(uint32_t) columns);
}

/// The columns that hold values, among those a mesh may lend.
TableColumns held_columns(const TriangleInfoData<FloatAD> &t, const std::array<Array2fAD, 3> &uv,
                          const SceneGeometry &g, const SecondaryEdgeInfoData<FloatAD> &edges) {
    const std::pair<TableColumns, size_t> widths[] = {
        { TableColumns::p0, dr::width(t.p0.x()) },
        { TableColumns::e1, dr::width(t.e1.x()) },
        { TableColumns::e2, dr::width(t.e2.x()) },
        { TableColumns::corner_normals, dr::width(t.n0.x()) },
        { TableColumns::face_normal, dr::width(t.face_normal.x()) },
        { TableColumns::uv, dr::width(uv[0].x()) },
        { TableColumns::vertices, dr::width(g.vertices.x()) },
        { TableColumns::triangle_ids, dr::width(g.global_prim_id) },
        { TableColumns::edge_segments, dr::width(edges.start.x()) },
        { TableColumns::edge_normals, dr::width(edges.normal0.x()) },
    };
    TableColumns held = TableColumns::none;
    for (const auto &[column, width] : widths)
        if (width > 0)
            held = held | column;
    return held;
}

/// Copies the columns of `columns` from `from` into the triangle table `to`.
void take_triangle_columns(TriangleInfoData<FloatAD> &to, const TriangleInfoData<FloatAD> &from,
                           TableColumns columns) {
    if (any_of(columns, TableColumns::p0))
        to.p0 = from.p0;
    if (any_of(columns, TableColumns::e1))
        to.e1 = from.e1;
    if (any_of(columns, TableColumns::e2))
        to.e2 = from.e2;
    if (any_of(columns, TableColumns::corner_normals)) {
        to.n0 = from.n0;
        to.n1 = from.n1;
        to.n2 = from.n2;
    }
    if (any_of(columns, TableColumns::face_normal))
        to.face_normal = from.face_normal;
}

/// Derives the triangle, texture-coordinate, vertex and id columns of
/// `missing` from `mesh`, the only mesh of a scene of `faces` triangles, and
/// evaluates them.
void derive_triangle_columns(const Mesh &mesh, int32_t faces, TableColumns missing,
                             TriangleInfoData<FloatAD> &t, std::array<Array2fAD, 3> &uv,
                             SceneGeometry &g) {
    if (any_of(missing, TableColumns::triangle_geometry))
        take_triangle_columns(t, mesh.derive_world_triangles(), missing);
    if (any_of(missing, TableColumns::uv)) {
        uv = mesh.derive_triangle_uv();
        settle(uv[0], uv[1], uv[2]);
    }
    if (any_of(missing, TableColumns::vertices))
        g.vertices = mesh.derive_world_positions();
    if (any_of(missing, TableColumns::triangle_ids)) {
        // One array in memory serves both indices.
        Int index = dr::arange<Int>(faces);
        settle(index);
        g.shape_id = dr::full<Int>(mesh.mesh_id(), (size_t) faces);
        g.local_prim_id = g.global_prim_id = index;
    }
    settle(t, g);
}

/// Derives the edge columns of `missing` from `mesh` and evaluates them. The
/// edge normals are gathered from `face_normals`, the mesh's face normals in
/// memory, or else from face normals derived for the purpose.
void derive_edge_columns(const Mesh &mesh, TableColumns missing, const Array3fAD *face_normals,
                         SecondaryEdgeInfoData<FloatAD> &e) {
    const bool normals = any_of(missing, TableColumns::edge_normals);
    Array3fAD derived_normals;
    if (normals && !face_normals) {
        // In memory first: the gathers below would evaluate each component
        // on its own.
        derived_normals = mesh.derive_world_triangles().face_normal;
        dr::eval(derived_normals);
        face_normals = &derived_normals;
    }
    const SecondaryEdgeInfo edges = mesh.derive_secondary_edges(mesh.derive_world_positions(),
                                                                normals ? face_normals : nullptr);
    if (any_of(missing, TableColumns::edge_segments)) {
        e.start = edges.start;
        e.edge = edges.edge;
        e.is_boundary = edges.is_boundary;
    }
    if (normals) {
        e.normal0 = edges.normal0;
        e.normal1 = edges.normal1;
    }
    settle(e);
}

} // namespace

const TriangleInfoData<FloatAD> &Scene::global_triangle_info(TableColumns columns) const {
    ensure_differentiable_tables();
    hold_columns(columns);
    return m_global_triangle_info;
}

const TriangleInfoData<Float> &Scene::global_triangle_info_detached(TableColumns columns) const {
    hold_columns(columns);
    return m_global_triangle_info_detached;
}

const SecondaryEdgeInfoData<FloatAD> &Scene::global_edges(TableColumns columns) const {
    ensure_differentiable_tables();
    hold_columns(columns);
    return m_global_edges;
}

void Scene::ensure_reflection_epc_geometry_ready() const {
    hold_columns(TableColumns::flat_triangles);
}

void Scene::hold_columns(TableColumns columns) const {
    // Edge normals are gathered from the face normals of their mesh, which
    // the tables hold alongside where that mesh lends the triangles too.
    const bool one_lender = m_edge_lender >= 0 && m_edge_lender == m_triangle_lender;
    if (one_lender && any_of(columns, TableColumns::edge_normals))
        columns = columns | TableColumns::face_normal;
    TableColumns lent = TableColumns::none;
    if (m_triangle_lender >= 0)
        lent = lent | kTriangleColumns;
    if (m_edge_lender >= 0)
        lent = lent | TableColumns::edges;
    const TableColumns missing =
        without(columns & lent, held_columns(m_global_triangle_info, m_global_triangle_uv,
                                             m_geometry, m_global_edges));
    if (missing == TableColumns::none)
        return;

    Scene &self = const_cast<Scene &>(*this);
    // Derived independently of a symbolic recording around the call (whose
    // mask would enter the gathers) and with the gradient graph to the
    // mesh's inputs whatever the caller's gradient scope: later calls read it.
    dr::scoped_disable_symbolic<Float> independent;
    dr::resume_grad<FloatAD> with_gradients;
    if (any_of(missing, kTriangleColumns))
        derive_triangle_columns(*m_mesh_records[(size_t) m_triangle_lender].mesh, m_face_count,
                                missing, self.m_global_triangle_info, self.m_global_triangle_uv,
                                self.m_geometry);
    if (any_of(missing, TableColumns::edges))
        derive_edge_columns(*m_mesh_records[(size_t) m_edge_lender].mesh, missing,
                            one_lender ? &m_global_triangle_info.face_normal : nullptr,
                            self.m_global_edges);
    self.share_detached_tables();
}

bool Scene::release_lent_columns(const SceneMeshRecord &record, TableColumns columns) {
    const int32_t id = record.mesh->mesh_id();
    const bool triangles = id == m_triangle_lender, edges = id == m_edge_lender;
    if (triangles) {
        take_triangle_columns(m_global_triangle_info, TriangleInfoData<FloatAD>(), columns);
        // A mesh without texture coordinates lends none: the constant table stays.
        if (any_of(columns, TableColumns::uv) && record.mesh->has_uv())
            m_global_triangle_uv = std::array<Array2fAD, 3>();
        if (any_of(columns, TableColumns::vertices))
            m_geometry.vertices = Array3fAD();
    }
    if (edges && any_of(columns, TableColumns::edges))
        m_global_edges = SecondaryEdgeInfoData<FloatAD>();
    return (triangles && any_of(columns, kTriangleColumns)) ||
           (edges && any_of(columns, TableColumns::edges));
}

} // namespace mivo
