// Scene construction, mesh records, readiness, pipeline slots and text form.
#include <mivo/require.h>
#include <mivo/scene.h>

#include "edge/edge_index.h"
#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"
#include "launch/lifetime.h"
#include "launch/optix_pipeline.h"
#include "launch/pipeline_configs.h"
#include "scene/scene_optix.h"

#include <algorithm>
#include <cctype>

namespace mivo {

namespace {

// One backend with the name edge_bvh_backend() reports for it and every spelling
// parse_edge_backend() accepts for it.
struct BackendWords {
    EdgeBvhBackend backend;
    const char *name;
    std::vector<const char *> words;
};

// A function-local static, so the table is built once, on first use. parse_edge_backend() returns
// the first entry that has a matching word, so the order of the entries decides any overlap.
const std::vector<BackendWords> &backend_table() {
    static const std::vector<BackendWords> table = {
        { EdgeBvhBackend::drjit, "drjit", { "drjit", "dr_jit", "software" } },
        { EdgeBvhBackend::optix, "optix", { "", "optix", "custom_aabb" } },
        { EdgeBvhBackend::hybrid, "hybrid", { "hybrid", "mixed", "optix_ray", "ray_optix" } },
    };
    return table;
}

EdgeBvhBackend parse_edge_backend(const std::string &word) {
    // The comparison works on a lowercased copy, so "DR_JIT" becomes "dr_jit" and selects drjit.
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::string lower = word;
    for (char &c : lower)
        c = (char) std::tolower((unsigned char) c);
    for (const BackendWords &entry : backend_table()) {
        for (const char *accepted : entry.words) {
            if (lower == accepted)
                return entry.backend;
        }
    }
    // Any word that matches no entry ends construction here with std::runtime_error.
    throw std::runtime_error(
        "Invalid edge_bvh_backend. Expected one of: 'drjit', 'optix', 'hybrid'.");
}

using ConfigFactory = OptixPipelineConfig (*)();

/// The configuration of every pipeline slot, in slot order.
constexpr std::array<ConfigFactory, (size_t) PipelineSlot::count> kSlotConfigs = {
#define MIVO_SLOT_CONFIG(slot, module, raygen) slot##_pipeline_config,
    MIVO_PIPELINE_SLOTS(MIVO_SLOT_CONFIG)
#undef MIVO_SLOT_CONFIG
};

} // namespace

Scene::Scene(const std::string &edge_bvh_backend) : Scene(parse_edge_backend(edge_bvh_backend)) {}

// All three OptiX scenes exist from the start, so is_ready() and select_optix_scenes() can
// dereference them before any build.
Scene::Scene(EdgeBvhBackend backend)
    : m_optix_scene(std::make_unique<OptixScene>()),
      m_static_optix_scene(std::make_unique<OptixScene>()),
      m_dynamic_optix_scene(std::make_unique<OptixScene>()), m_edge_backend(backend) {
    // This has to run after m_edge_backend is set, because EdgeIndices is constructed with the
    // backend.
    reset_edge_structures();
}

Scene::Scene(Scene &&) = default;
Scene &Scene::operator=(Scene &&) = default;

// Members are torn down in a fixed order. EdgeIndices goes first because it holds references into
// the two edge objects. The pipeline slots go next, last slot first. The combined OptiX scene goes
// last, since launch_pipeline() creates pipelines on its context.
Scene::~Scene() {
    m_edge_indices.reset();
    m_scene_edge_optix.reset();
    m_scene_edge.reset();
    for (size_t i = m_pipeline_slots.size(); i-- > 0;)
        m_pipeline_slots[i].reset();
    m_dynamic_optix_scene.reset();
    m_static_optix_scene.reset();
    m_optix_scene.reset();
}

// The scene keeps its own copy of the mesh. The id is the record's index, so a third mesh gets 2,
// and that id is also the return value. Everything from the last build is discarded, so is_ready()
// is false until build() runs again.
int32_t Scene::add_mesh(const Mesh &mesh, bool dynamic) {
    SceneMeshRecord record;
    record.mesh = std::make_unique<Mesh>(mesh);
    record.mesh->set_mesh_id((int32_t) m_mesh_records.size());
    record.dynamic = dynamic;
    m_mesh_records.push_back(std::move(record));

    m_built = false;
    m_pending_updates = false;
    // The offsets of the last build no longer number these meshes.
    m_mesh_face_offsets = Int();
    m_mesh_edge_offsets = Int();
    m_mesh_vertex_offsets = Int();
    m_num_meshes = (int32_t) m_mesh_records.size();
    m_geometry = SceneGeometry();
    m_active_edge_mask = Bool();
    m_edge_dirty_ranges.clear();
    m_edge_data_dirty = false;
    m_edge_mask_dirty = false;
    m_optix_split_active = false;
    m_static_mesh_ids.clear();
    m_dynamic_mesh_ids.clear();
    m_dynamic_local_index.clear();
    // Pipelines are created for a given m_num_meshes, and that count has just changed.
    reset_multipath_pipelines();
    return m_num_meshes - 1;
}

void Scene::reset_edge_structures() {
    // The old EdgeIndices is released before the objects it refers to are replaced.
    m_edge_indices.reset();
    m_scene_edge = std::make_unique<SceneEdge>();
    m_scene_edge_optix = std::make_unique<SceneEdgeOptix>();
    m_edge_indices =
        std::make_unique<EdgeIndices>(m_edge_backend, *m_scene_edge, *m_scene_edge_optix);
}

bool Scene::is_ready() const {
    bool optix_ready = m_optix_scene->is_ready();
    // With the split active, the static and dynamic scenes must be ready as well as the combined
    // one.
    if (m_optix_split_active)
        optix_ready =
            optix_ready && m_static_optix_scene->is_ready() && m_dynamic_optix_scene->is_ready();
    return m_built && optix_ready && m_edge_indices->is_built();
}

std::string Scene::edge_bvh_backend() const {
    for (const BackendWords &entry : backend_table())
        if (entry.backend == m_edge_backend)
            return entry.name;
    return "optix";
}

// An id is checked through require() against the record count before any indexing.
SceneMeshRecord &Scene::mesh_record(int32_t mesh_id) {
    require(mesh_id >= 0 && mesh_id < (int32_t) m_mesh_records.size(),
            "Scene: mesh_id is out of range.");
    return m_mesh_records[(size_t) mesh_id];
}

const SceneMeshRecord &Scene::mesh_record(int32_t mesh_id) const {
    // The const overload reuses the checked lookup. The cast only shares that code and modifies
    // nothing.
    return const_cast<Scene *>(this)->mesh_record(mesh_id);
}

// The pointers stay owned by the records; callers must not delete them.
std::vector<const Mesh *> Scene::meshes() const {
    std::vector<const Mesh *> result;
    result.reserve(m_mesh_records.size());
    for (const SceneMeshRecord &record : m_mesh_records)
        result.push_back(record.mesh.get());
    return result;
}

// With the split active, the caller gets the static and dynamic scenes and true. Otherwise it gets
// the combined scene, a null second scene and false.
SelectedOptixScenes Scene::select_optix_scenes() const {
    if (m_optix_split_active)
        return { m_static_optix_scene.get(), m_dynamic_optix_scene.get(), true, m_num_meshes };
    return { m_optix_scene.get(), nullptr, false, m_num_meshes };
}

void Scene::reset_multipath_pipelines() {
    for (std::shared_ptr<OptixLaunchPipeline> &slot : m_pipeline_slots)
        slot.reset();
}

// Each slot's pipeline is created on first request from that slot's factory in kSlotConfigs. It is
// then reused until reset_multipath_pipelines() clears the slots.
OptixLaunchPipeline &Scene::launch_pipeline(PipelineSlot slot) const {
    std::shared_ptr<OptixLaunchPipeline> &pipeline = m_pipeline_slots[(size_t) slot];
    if (!pipeline)
        ensure_launch_pipeline(pipeline, m_optix_scene->context(), m_num_meshes,
                               kSlotConfigs[(size_t) slot]());
    return *pipeline;
}

std::string Scene::to_string() const {
    return "Scene[num_meshes=" + std::to_string(m_num_meshes) +
           ", ready=" + (is_ready() ? "1" : "0") +
           ", pending_updates=" + (m_pending_updates ? "1" : "0") + "]";
}

// This checks only that the scene is built; require_current() also rejects pending updates and
// calls made inside a frozen function.
void Scene::require_ready(const char *method) const {
    require(is_ready(), std::string(method) + "(): scene is not built.");
}

void Scene::require_current(const char *method) const {
    // The prefix in messages reads like "Scene::edge_info(): ".
    require_current_prefixed(std::string(method) + "(): ");
}

void Scene::require_current_prefixed(const std::string &prefix) const {
    require(is_ready(), prefix + "scene is not built.");
    require(!m_pending_updates, prefix + "scene has pending updates. Call Scene::sync() first.");
    require_outside_frozen_function(prefix);
}

// The tables are prepared before columns are held, and only then is the geometry returned.
const SceneGeometry &Scene::global_geometry() const {
    require_current("Scene::global_geometry");
    ensure_differentiable_tables();
    hold_columns(TableColumns::vertices | TableColumns::face_normal | TableColumns::triangle_ids);
    return m_geometry;
}

SceneEdgeBVHStats Scene::edge_bvh_stats() const {
    require_current("Scene::edge_bvh_stats");
    ensure_edge_bvh_ready();
    return m_edge_indices->points().stats();
}

} // namespace mivo
