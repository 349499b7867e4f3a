// Scene build: global numbering, the scene-wide tables, the acceleration
// structures and the edge structures.
#include <mivo/audit.h>
#include <mivo/require.h>
#include <mivo/scene.h>

#include "edge/edge_index.h"
#include "launch/kernel_params.h"
#include "launch/lifetime.h"
#include "launch/result_size.h"
#include "launch/settings.h"
#include "scene/scene_optix.h"
#include "scene/unique_edges.h"

namespace mivo {

namespace {

using UIntAD = Diff::UInt;

enum SplitMode { kSplitOff = 0, kSplitAuto = 1, kSplitOn = 2 };

int split_mode() {
    static EnvChoice setting("MIVO_OPTIX_SPLIT_MODE",
                             { { "auto", kSplitAuto },
                               { "off", kSplitOff },
                               { "false", kSplitOff },
                               { "0", kSplitOff },
                               { "on", kSplitOn },
                               { "true", kSplitOn },
                               { "1", kSplitOn } },
                             kSplitOff, "auto, off, on");
    return setting.get();
}

/// Host copy of an evaluated integer array.
std::vector<int32_t> to_host(const Int &array) {
    std::vector<int32_t> host(dr::width(array));
    if (!host.empty()) {
        Int evaluated = array;
        dr::eval(evaluated);
        dr::store(host.data(), evaluated);
    }
    return host;
}

Int upload(const std::vector<int32_t> &values) {
    return dr::load<Int>(values.data(), values.size());
}

/// Index of the side of face (c0, c1, c2) that joins v0 and v1: 0 for
/// (c0, c1), 1 for (c1, c2), 2 for (c2, c0), -1 for none.
int face_side(const int32_t c[3], int32_t v0, int32_t v1) {
    for (int k = 0; k < 3; ++k) {
        int32_t a = c[k], b = c[(k + 1) % 3];
        if ((a == v0 && b == v1) || (a == v1 && b == v0))
            return k;
    }
    return -1;
}

/// The host tables of a build, in global numbering: the corners, mesh and
/// index in its mesh of every triangle (where `with_triangles`), the topology
/// of every edge and the edges of every triangle.
struct HostTables {
    std::array<std::vector<int32_t>, 3> corners;
    std::vector<int32_t> shape_id, local_prim_id;
    std::array<std::vector<int32_t>, 3> face_edge_ids;
    std::array<std::vector<int32_t>, 12> topology;

    HostTables(size_t num_faces, size_t num_edges, bool with_triangles) {
        const size_t triangle_rows = with_triangles ? num_faces : 0;
        shape_id.resize(triangle_rows);
        local_prim_id.resize(triangle_rows);
        for (size_t k = 0; k < 3; ++k) {
            corners[k].resize(triangle_rows);
            face_edge_ids[k].assign(num_edges > 0 ? num_faces : 0, -1);
        }
        for (std::vector<int32_t> &column : topology)
            column.resize(num_edges);
    }
};

/// Writes one mesh's triangles, with its host copy of the faces `corners`,
/// into the host tables.
void write_mesh_triangles(HostTables &t, const HostFaces &corners, int32_t mesh_id, int32_t vo,
                          int32_t fo) {
    for (size_t f = 0; f < corners[0].size(); ++f) {
        const size_t g = (size_t) fo + f;
        for (size_t k = 0; k < 3; ++k)
            t.corners[k][g] = corners[k][f] + vo;
        t.shape_id[g] = mesh_id;
        t.local_prim_id[g] = (int32_t) f;
    }
}

/// Writes one mesh's edges, with its host copy of the faces `corners`, into
/// the host tables.
void write_mesh_edges(HostTables &t, const HostFaces &corners, const Mesh &mesh, int32_t vo,
                      int32_t fo, int32_t eo) {
    const size_t edges = (size_t) mesh.num_edges();
    if (edges == 0)
        return;
    std::vector<int32_t> v0 = to_host(mesh.edge_v0()), v1 = to_host(mesh.edge_v1()),
                         f0 = to_host(mesh.edge_face0()), f1 = to_host(mesh.edge_face1()),
                         opposite = to_host(mesh.edge_opposite());
    auto face_corners = [&](int32_t face, int32_t c[3]) {
        for (size_t k = 0; k < 3; ++k)
            c[k] = corners[k][(size_t) face];
    };
    auto offset_or_none = [](int32_t value, int32_t offset) {
        return value < 0 ? -1 : value + offset;
    };
    for (size_t e = 0; e < edges; ++e) {
        int32_t opposite1 = -1;
        if (f1[e] >= 0) {
            int32_t c[3];
            face_corners(f1[e], c);
            for (int32_t corner : c) {
                if (corner != v0[e] && corner != v1[e]) {
                    opposite1 = corner;
                    break;
                }
            }
        }
        const int32_t row[12] = {
            v0[e],
            v1[e],
            v0[e] + vo,
            v1[e] + vo,
            f0[e],
            f1[e],
            f0[e] + fo,
            offset_or_none(f1[e], fo),
            opposite[e],
            opposite1,
            offset_or_none(opposite[e], vo),
            offset_or_none(opposite1, vo),
        };
        const int32_t g = eo + (int32_t) e;
        for (size_t k = 0; k < 12; ++k)
            t.topology[k][(size_t) g] = row[k];

        for (int32_t face : { f0[e], f1[e] }) {
            if (face < 0)
                continue;
            int32_t c[3];
            face_corners(face, c);
            int side = face_side(c, v0[e], v1[e]);
            if (side >= 0)
                t.face_edge_ids[(size_t) side][(size_t) (fo + face)] = g;
        }
    }
}

template <typename Array>
Array uninitialised(size_t n) {
    return dr::empty<Array>(n);
}

/// Where one mesh's rows lie in a scene table: [offset, offset + count) of `rows`.
struct MeshRows {
    int32_t offset, count, rows;
    UInt index; ///< the rows' indices

    MeshRows(int32_t offset, int32_t count, int32_t rows)
        : offset(offset), count(count), rows(rows),
          index(consecutive_indices<UInt>((uint32_t) offset, (uint32_t) count)) {}
    bool fills() const { return offset == 0 && count == rows; }
};

/// Writes a mesh's `values` into its rows of `table`. A mesh that has every
/// row gives the table its own arrays: Dr.Jit copies an array before a
/// scatter writes into it while another holder shares it, so neither sees
/// the other's later writes.
template <typename Table, typename Values>
void write_rows(Table &table, const Values &values, const MeshRows &rows) {
    using Index = dr::uint32_array_t<dr::leaf_array_t<Table>>;
    if (rows.fills())
        table = Table(values);
    else
        dr::scatter(table, Table(values), Index(rows.index));
}

/// Runs the scatters queued for one kind of rows of one mesh. Every mesh
/// writes its rows with kernels of its own, whose code is the same for every
/// mesh: kernels that wrote several meshes' rows at once would change with
/// the number of meshes of each size, and be compiled anew for most scenes.
void write_queued_rows() {
    dr::eval();
}

/// The mesh that has every row of a table, by the running offsets of all
/// meshes, or -1.
int32_t filling_mesh(const std::vector<int32_t> &offsets) {
    const int32_t rows = offsets.back();
    for (size_t i = 0; i + 1 < offsets.size(); ++i)
        if (offsets[i] == 0 && offsets[i + 1] == rows)
            return rows > 0 ? (int32_t) i : -1;
    return -1;
}

} // namespace

void Scene::build() {
    ScopedNativeLaunchStage stage(NativeLaunchStage::build);
    require(!m_mesh_records.empty(), "Scene::build(): missing meshes.");
    // Everything is built into a new scene over copies of the meshes (which
    // share their arrays), so that a failure anywhere leaves this one as it was.
    Scene next(m_edge_backend);
    for (const SceneMeshRecord &record : m_mesh_records) {
        SceneMeshRecord copy;
        copy.mesh = std::make_unique<Mesh>(*record.mesh);
        copy.dynamic = record.dynamic;
        next.m_mesh_records.push_back(std::move(copy));
    }
    next.m_version = m_version;
    next.m_edge_version = m_edge_version;
    next.m_last_sync_profile = m_last_sync_profile;
    next.build_from_meshes();
    // Torn down by ~Scene, in its order, once this scene holds the new one.
    Scene previous(std::move(*this));
    *this = std::move(next);
}

void Scene::build_from_meshes() {
    std::vector<int32_t> vertex_offsets{ 0 }, face_offsets{ 0 }, edge_offsets{ 0 };
    for (size_t i = 0; i < m_mesh_records.size(); ++i) {
        SceneMeshRecord &record = m_mesh_records[i];
        Mesh &mesh = *record.mesh;
        mesh.set_mesh_id((int32_t) i);
        mesh.build();
        require_traceable_vertices(mesh, "Scene::build");
        record.vertex_offset = vertex_offsets.back();
        record.face_offset = face_offsets.back();
        record.edge_offset = edge_offsets.back();
        record.vertices_dirty = record.transform_dirty = record.edges_dirty = false;
        // Global ids are 32-bit: the totals over all meshes must stay in range.
        const auto next = [](const std::vector<int32_t> &offsets, int32_t count, const char *what) {
            const int64_t total = (int64_t) offsets.back() + count;
            require_int32_count("Scene::build(): ", what, (uint64_t) total);
            return (int32_t) total;
        };
        vertex_offsets.push_back(next(vertex_offsets, mesh.num_vertices(), "total vertex count"));
        face_offsets.push_back(next(face_offsets, mesh.num_faces(), "total face count"));
        edge_offsets.push_back(next(edge_offsets, mesh.num_edges(), "total edge count"));
    }
    m_num_meshes = (int32_t) m_mesh_records.size();
    require(face_offsets.back() > 0, "Scene::build(): scene has no triangles.");
    m_edge_count = edge_offsets.back();
    m_face_count = face_offsets.back();
    m_vertex_count = vertex_offsets.back();

    fill_host_tables(vertex_offsets, face_offsets, edge_offsets);
    for (const SceneMeshRecord &record : m_mesh_records) {
        scatter_mesh_data(record, true);
        scatter_mesh_edge_data(record, true);
        scatter_world_vertices(record);
    }
    summarise_shading();
    settle_tables();

    build_optix_scenes();
    build_edge_structures();
    m_built = true;
    m_version += 1;
    m_edge_version += 1;
}

void Scene::fill_host_tables(const std::vector<int32_t> &vertex_offsets,
                             const std::vector<int32_t> &face_offsets,
                             const std::vector<int32_t> &edge_offsets) {
    const size_t F = (size_t) face_offsets.back(), V = (size_t) vertex_offsets.back(),
                 E = (size_t) edge_offsets.back();
    m_mesh_face_offsets = upload(face_offsets);
    m_mesh_edge_offsets = upload(edge_offsets);
    m_mesh_vertex_offsets = upload(vertex_offsets);

    // Every mesh has vertices and faces: the mesh that has every triangle
    // has every vertex too.
    m_triangle_lender = filling_mesh(face_offsets);
    m_edge_lender = filling_mesh(edge_offsets);
    allocate_triangle_tables(F, m_triangle_lender >= 0);
    m_geometry = SceneGeometry();
    if (V > 0 && m_triangle_lender < 0)
        m_geometry.vertices = uninitialised<Array3fAD>(V);
    allocate_edge_tables(E, m_edge_lender >= 0);

    const bool lent = m_triangle_lender >= 0;
    HostTables t(F, E, !lent);
    for (size_t i = 0; i < m_mesh_records.size(); ++i) {
        const Mesh &mesh = *m_mesh_records[i].mesh;
        if (lent && mesh.num_edges() == 0)
            continue;
        const HostFaces corners = copy_faces_to_host(mesh.face_indices());
        if (!lent)
            write_mesh_triangles(t, corners, mesh.mesh_id(), vertex_offsets[i], face_offsets[i]);
        write_mesh_edges(t, corners, mesh, vertex_offsets[i], face_offsets[i], edge_offsets[i]);
    }
    SceneGeometry &g = m_geometry;
    if (lent) {
        // The only mesh numbers the vertices as the scene does; the ids
        // are derived where read.
        g.faces = m_mesh_records[(size_t) m_triangle_lender].mesh->face_indices();
    } else {
        g.faces = Array3i(upload(t.corners[0]), upload(t.corners[1]), upload(t.corners[2]));
        g.shape_id = upload(t.shape_id);
        g.local_prim_id = upload(t.local_prim_id);
        g.global_prim_id = dr::arange<Int>(face_offsets.back());
    }
    if (E == 0) {
        for (size_t k = 0; k < 3; ++k)
            m_face_edge_ids[k] = dr::full<Int>(-1, F);
        return;
    }
    for (size_t k = 0; k < 3; ++k)
        m_face_edge_ids[k] = upload(t.face_edge_ids[k]);
    Int *columns[12] = { &m_topology.v0,
                         &m_topology.v1,
                         &m_topology.v0_global,
                         &m_topology.v1_global,
                         &m_topology.face0_local,
                         &m_topology.face1_local,
                         &m_topology.face0_global,
                         &m_topology.face1_global,
                         &m_topology.opposite_vertex0,
                         &m_topology.opposite_vertex1,
                         &m_topology.opposite_vertex0_global,
                         &m_topology.opposite_vertex1_global };
    for (size_t k = 0; k < 12; ++k)
        *columns[k] = upload(t.topology[k]);
}

void Scene::summarise_shading() {
    size_t flat = 0;
    m_any_uv = false;
    for (const SceneMeshRecord &record : m_mesh_records) {
        flat += record.mesh->use_face_normals() ? 1 : 0;
        m_any_uv |= record.mesh->has_uv() && record.mesh->triangle_uv();
    }
    m_face_shading = flat == 0                       ? FaceShading::none
                     : flat == m_mesh_records.size() ? FaceShading::all
                                                     : FaceShading::some;
}

/// The differentiable triangle table gets its rows by scatters; the
/// detached one shares its arrays (share_detached_tables). A mesh that
/// fills the table alone lends it what it derives instead (hold_columns).
void Scene::allocate_triangle_tables(size_t F, bool one_mesh) {
    TriangleInfoData<FloatAD> &info = m_global_triangle_info;
    info = TriangleInfoData<FloatAD>();
    m_global_triangle_info_detached = TriangleInfoData<Float>();
    if (!one_mesh) {
        for (auto *v :
             { &info.p0, &info.e1, &info.e2, &info.n0, &info.n1, &info.n2, &info.face_normal })
            *v = uninitialised<Array3fAD>(F);
        info.face_indices = uninitialised<Array3iAD>(F);
        info.area = uninitialised<FloatAD>(F);
    }
    for (size_t k = 0; k < 3; ++k)
        m_global_triangle_uv[k] = dr::zeros<Array2fAD>(F);
    m_global_use_face_normals = uninitialised<BoolAD>(F);
}

void Scene::allocate_edge_tables(size_t E, bool one_mesh) {
    m_global_edges = SecondaryEdgeInfoData<FloatAD>();
    m_topology = SceneEdgeTopology();
    m_edge_shape_id = Int();
    m_edge_local_id = Int();
    m_active_edge_mask = Bool();
    if (E < 1)
        return;
    if (!one_mesh) {
        for (auto *v : { &m_global_edges.start, &m_global_edges.edge, &m_global_edges.normal0,
                         &m_global_edges.normal1, &m_global_edges.opposite })
            *v = uninitialised<Array3fAD>(E);
        m_global_edges.is_boundary = uninitialised<BoolAD>(E);
    }
    m_edge_shape_id = uninitialised<Int>(E);
    m_edge_local_id = uninitialised<Int>(E);
    m_active_edge_mask = dr::full<Bool>(true, E);
}

namespace {

/// Applies `fn` to each world-space member that meshes scatter into a
/// triangle table, the same member of both records side by side.
template <typename A, typename B, typename Fn>
void for_each_scattered_member(A &a, B &b, Fn &&fn) {
    fn(a.p0, b.p0);
    fn(a.e1, b.e1);
    fn(a.e2, b.e2);
    fn(a.n0, b.n0);
    fn(a.n1, b.n1);
    fn(a.n2, b.n2);
    fn(a.face_normal, b.face_normal);
    fn(a.area, b.area);
}

} // namespace

void Scene::scatter_mesh_data(const SceneMeshRecord &record, bool initial) {
    const Mesh &mesh = *record.mesh;
    const TriangleInfoData<FloatAD> *world = mesh.world_triangle_info();
    if (mesh.num_faces() == 0 || !world)
        return;
    if (initial) {
        const MeshRows rows(record.face_offset, mesh.num_faces(), m_face_count);
        write_rows(m_global_triangle_info.face_indices,
                   Array3iAD(dr::detach<false>(world->face_indices)), rows);
        dr::scatter(m_global_use_face_normals, kernel_param<BoolAD>(mesh.use_face_normals()),
                    UIntAD(rows.index));
    }
    scatter_differentiable_triangles(record, initial);
}

void Scene::scatter_differentiable_triangles(const SceneMeshRecord &record, bool with_uv) {
    const Mesh &mesh = *record.mesh;
    const TriangleInfoData<FloatAD> *world = mesh.world_triangle_info();
    if (mesh.num_faces() == 0 || !world)
        return;
    if (release_lent_columns(record, TableColumns::triangle_geometry |
                                         (with_uv ? TableColumns::uv : TableColumns::none)))
        return;
    const MeshRows rows(record.face_offset, mesh.num_faces(), m_face_count);
    // Differentiable writes, so that gradients flow back to the mesh.
    for_each_scattered_member(m_global_triangle_info, *world, [&](auto &table, const auto &values) {
        write_rows(table, values, rows);
    });
    if (with_uv && mesh.has_uv() && mesh.triangle_uv())
        for (size_t k = 0; k < 3; ++k)
            write_rows(m_global_triangle_uv[k], (*mesh.triangle_uv())[k], rows);
    write_queued_rows();
}

Scene::DetachedTablesReleased::DetachedTablesReleased(Scene &scene) : scene(scene) {
    // Scatters write in place only into arrays that nothing else holds.
    scene.m_global_triangle_info_detached = TriangleInfoData<Float>();
    scene.m_global_triangle_uv_detached = std::array<Array2f, 3>();
}

Scene::DetachedTablesReleased::~DetachedTablesReleased() { scene.share_detached_tables(); }

void Scene::share_detached_tables() {
    // Both flavours hold the same values: the detached one is the other
    // without its gradient graph, not a second copy.
    for_each_scattered_member(m_global_triangle_info_detached, m_global_triangle_info,
                              [](auto &detached, const auto &values) {
                                  detached = dr::detach<false>(values);
                              });
    m_global_triangle_info_detached.face_indices =
        dr::detach<false>(m_global_triangle_info.face_indices);
    for (size_t k = 0; k < 3; ++k)
        m_global_triangle_uv_detached[k] = dr::detach<false>(m_global_triangle_uv[k]);
    m_global_use_face_normals_detached = dr::detach<false>(m_global_use_face_normals);
    m_geometry.face_normal = m_global_triangle_info.face_normal;
}

void Scene::settle_tables() {
    settle(m_mesh_face_offsets, m_mesh_edge_offsets, m_mesh_vertex_offsets,
           m_global_triangle_info, m_global_use_face_normals, m_geometry, m_global_edges,
           m_topology, m_edge_shape_id, m_edge_local_id, m_active_edge_mask);
    // Constant tables stay unallocated: queries only gather from them (the
    // edges of a scene without edges) or skip them (texture coordinates of a
    // scene without any), and a gather of a constant is made anew in the
    // reading thread. The other edge ids are uploaded, so in memory already.
    if (m_any_uv)
        settle(m_global_triangle_uv[0], m_global_triangle_uv[1], m_global_triangle_uv[2]);
    // Settling gives literals new variables: the detached tables follow.
    share_detached_tables();
}

void Scene::scatter_world_vertices(const SceneMeshRecord &record) {
    const Mesh &mesh = *record.mesh;
    if (mesh.num_vertices() == 0 || release_lent_columns(record, TableColumns::vertices))
        return;
    write_rows(m_geometry.vertices, mesh.vertex_positions_world(),
               MeshRows(record.vertex_offset, mesh.num_vertices(), m_vertex_count));
    write_queued_rows();
}

void Scene::scatter_mesh_edge_data(const SceneMeshRecord &record, bool initial) {
    const int32_t count = record.mesh->num_edges();
    if (count == 0)
        return;
    const MeshRows rows(record.edge_offset, count, m_edge_count);
    if (!release_lent_columns(record, TableColumns::edges)) {
        const SecondaryEdgeInfoData<FloatAD> &edges = *record.mesh->secondary_edge_info();
        write_rows(m_global_edges.start, edges.start, rows);
        write_rows(m_global_edges.edge, edges.edge, rows);
        write_rows(m_global_edges.normal0, edges.normal0, rows);
        write_rows(m_global_edges.normal1, edges.normal1, rows);
        write_rows(m_global_edges.opposite, edges.opposite, rows);
        write_rows(m_global_edges.is_boundary, edges.is_boundary, rows);
    }
    if (initial) {
        dr::scatter(m_edge_shape_id, kernel_param<Int>(record.mesh->mesh_id()), rows.index);
        dr::scatter(m_edge_local_id, dr::arange<Int>(count), rows.index);
    }
    write_queued_rows();
}

void Scene::build_optix_scenes() {
    std::vector<OptixSceneMeshDesc> all, statics, dynamics;
    size_t dynamic_count = 0;
    for (size_t i = 0; i < m_mesh_records.size(); ++i) {
        const SceneMeshRecord &r = m_mesh_records[i];
        all.push_back({ r.mesh.get(), r.dynamic, r.face_offset, (int32_t) i });
        dynamic_count += r.dynamic ? 1 : 0;
    }
    const bool split =
        split_mode() == kSplitOn && dynamic_count > 0 && dynamic_count < m_mesh_records.size();
    m_optix_split_active = split;
    m_static_mesh_ids.clear();
    m_dynamic_mesh_ids.clear();
    m_dynamic_local_index.assign(m_mesh_records.size(), -1);
    reset_multipath_pipelines();

    if (split) {
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].dynamic) {
                m_dynamic_local_index[i] = (int32_t) dynamics.size();
                m_dynamic_mesh_ids.push_back((int32_t) i);
                dynamics.push_back(all[i]);
            } else {
                m_static_mesh_ids.push_back((int32_t) i);
                statics.push_back(all[i]);
            }
        }
    }
    m_optix_scene = std::make_unique<OptixScene>();
    m_static_optix_scene = std::make_unique<OptixScene>();
    m_dynamic_optix_scene = std::make_unique<OptixScene>();
    m_optix_scene->build(all, nullptr);
    if (split) {
        m_static_optix_scene->build(statics, m_optix_scene.get());
        m_dynamic_optix_scene->build(dynamics, m_optix_scene.get());
    }
}

void Scene::build_edge_structures() {
    m_edge_mask_dirty = false;
    reset_edge_structures();
    m_edge_indices->build(global_edges(TableColumns::edge_segments), m_active_edge_mask);
}

} // namespace mivo
