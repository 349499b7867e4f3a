// The gradient graph behind the scene's differentiable tables. A gradient
// pass deletes the graph edges it traverses, so a second pass through the
// same tables would reach no mesh: the tables are re-derived once that
// happened, and results made before keep the graph they were made with.
#include <mivo/require.h>
#include <mivo/scene.h>

#include "launch/lifetime.h"

#include <vector>

namespace mivo {

namespace {

/// Every float array of the differentiable tables.
std::vector<const FloatAD *> table_arrays(const TriangleInfoData<FloatAD> &triangles,
                                          const std::array<Array2fAD, 3> &uv,
                                          const Array3fAD &vertices,
                                          const SecondaryEdgeInfoData<FloatAD> &edges) {
    std::vector<const FloatAD *> arrays;
    auto add = [&](const auto &vector) {
        for (size_t k = 0; k < dr::size_v<std::decay_t<decltype(vector)>>; ++k)
            arrays.push_back(&vector.entry(k));
    };
    for (const Array3fAD *v :
         { &triangles.p0, &triangles.e1, &triangles.e2, &triangles.n0, &triangles.n1, &triangles.n2,
           &triangles.face_normal, &vertices, &edges.start, &edges.edge, &edges.normal0,
           &edges.normal1, &edges.opposite })
        add(*v);
    for (const Array2fAD &corner : uv)
        add(corner);
    arrays.push_back(&triangles.area);
    return arrays;
}

/// `x` with the same values and no gradient graph.
template <typename T>
void detach_in_place(T &x) {
    x = T(dr::detach<false>(x));
}

} // namespace

bool Scene::differentiable_tables_consumed() const {
    // Every table with a gradient is the result of scatters from the meshes.
    for (const FloatAD *x : table_arrays(m_global_triangle_info, m_global_triangle_uv,
                                         m_geometry.vertices, m_global_edges))
        if (derived_gradient_graph_consumed(*x))
            return true;
    return false;
}

void Scene::ensure_differentiable_tables() const {
    // The gradient graph behind the tables may hold expressions of another
    // thread's scope: a gradient pass reaches it through the hand-off of the
    // query's result (launch/thread_handoff.h).
    if (!m_built || !differentiable_tables_consumed())
        return;
    // Re-deriving evaluates, which a symbolic recording cannot; going on
    // would give gradients that reach no mesh.
    require(!jit_flag(JitFlag::SymbolicScope),
            "Scene::ensure_differentiable_tables(): a gradient pass consumed the gradient graph "
            "behind the scene's tables, which cannot be rebuilt inside a symbolic loop or call. "
            "Make a differentiable query (or call global_geometry()) before the recording.");
    const_cast<Scene *>(this)->rederive_differentiable_tables();
}

void Scene::rederive_differentiable_tables() {
    // The tables keep their values; meshes whose inputs carry gradients
    // scatter fresh graphs over them.
    {
        DetachedTablesReleased released(*this);
        for (const FloatAD *x : table_arrays(m_global_triangle_info, m_global_triangle_uv,
                                             m_geometry.vertices, m_global_edges))
            detach_in_place(const_cast<FloatAD &>(*x));
        for (const SceneMeshRecord &record : m_mesh_records) {
            if (!record.mesh->has_differentiable_inputs())
                continue;
            record.mesh->rederive_differentiable_data();
            scatter_differentiable_triangles(record, true);
            scatter_world_vertices(record);
            scatter_mesh_edge_data(record, false);
        }
    }
    // A query in another thread may be the next to read them.
    settle_tables();
}

} // namespace mivo
