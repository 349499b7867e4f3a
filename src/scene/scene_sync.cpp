// Updates of a built scene and their sync: mutators only record what
// changed; sync applies everything in one pass.
#include <mivo/audit.h>
#include <mivo/require.h>
#include <mivo/scene.h>

#include "edge/edge_index.h"
#include "launch/lifetime.h"
#include "scene/scene_optix.h"

#include <chrono>

namespace mivo {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock during a sync cannot make a timing
// negative.
double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Runs `fn` and adds its duration to `total`.
template <typename Fn>
void timed(double &total, Fn &&fn) {
    // If `fn` throws, the addition below is skipped and `total` keeps its earlier value.
    const auto start = Clock::now();
    fn();
    total += elapsed_ms(start);
}

} // namespace

// Shared gate of the three mutators: the scene must be built, `mesh_id` must resolve to a record,
// and that mesh must be dynamic, or the call throws under the caller's name before anything is
// recorded.
SceneMeshRecord &Scene::dynamic_mesh_record(int32_t mesh_id, const char *method) {
    require_ready(method);
    SceneMeshRecord &record = mesh_record(mesh_id);
    require(record.dynamic, std::string(method) + "(): target mesh is not dynamic.");
    return record;
}

void Scene::update_mesh_vertices(int32_t mesh_id, const Array3fAD &positions) {
    SceneMeshRecord &record = dynamic_mesh_record(mesh_id, "Scene::update_mesh_vertices");
    // Only the x component is held to the mesh's current vertex count here; y and z are checked
    // just below.
    const size_t n = (size_t) record.mesh->num_vertices();
    require(dr::width(positions.x()) == n,
            "Scene::update_mesh_vertices(): vertex count must remain unchanged.");
    // A single y or z entry is taken here and refused by sync; any other
    // width would first fail in the vertex range check's Dr.Jit arithmetic.
    for (size_t k = 1; k < 3; ++k) {
        const size_t width = dr::width(positions.entry(k));
        require(width == n || width == 1,
                "Scene::update_mesh_vertices(): positions components must have equal widths.");
    }
    // The mesh takes the new positions at once, but the tables and acceleration structures keep
    // the old ones until sync sees `vertices_dirty`.
    record.mesh->set_vertex_positions(positions);
    record.vertices_dirty = true;
    m_pending_updates = true;
}

// Same pattern as the vertex update: the mesh holds the new transform now, and only the dirty
// flags tell sync to rewrite its instance and tables.
void Scene::set_mesh_transform(int32_t mesh_id, const Matrix4fAD &matrix, bool set_left) {
    SceneMeshRecord &record = dynamic_mesh_record(mesh_id, "Scene::set_mesh_transform");
    record.mesh->set_transform(matrix, set_left);
    record.transform_dirty = true;
    m_pending_updates = true;
}

// Several appends before one sync build up on the mesh itself; the flag is simply set again, so
// sync applies the combined transform once.
void Scene::append_mesh_transform(int32_t mesh_id, const Matrix4fAD &matrix, bool append_left) {
    SceneMeshRecord &record = dynamic_mesh_record(mesh_id, "Scene::append_mesh_transform");
    record.mesh->append_transform(matrix, append_left);
    record.transform_dirty = true;
    m_pending_updates = true;
}

void Scene::set_edge_mask(const Bool &mask) {
    require_ready("Scene::set_edge_mask");
    const size_t n = dr::width(mask);
    require(n == (size_t) m_edge_count,
            "Scene::set_edge_mask(): mask size must match the scene edge count.");
    // An unchanged mask returns here, so it sets no flag and never bumps the edge version or
    // forces a refit.
    if (n == dr::width(m_active_edge_mask) && dr::all(dr::eq(mask, m_active_edge_mask)))
        return;
    m_active_edge_mask = mask;
    settle(m_active_edge_mask);
    // The data flag is needed too: ensure_edge_bvh_ready returns at once unless
    // `m_edge_data_dirty` is set, so the mask flag alone would never reach set_mask.
    m_edge_data_dirty = true;
    m_edge_mask_dirty = true;
    m_pending_updates = true;
}

/// What a sync moves along as it goes, kept so that a failed one can put it back.
struct Scene::SyncBookkeeping {
    // Per-mesh `edges_dirty` flags, in record order, so restore pairs them with the records by
    // position.
    std::vector<bool> edges_dirty;
    std::vector<EdgeDirtyRange> edge_dirty_ranges;
    bool edge_data_dirty, edge_mask_dirty;
    SceneSyncProfile profile;

    explicit SyncBookkeeping(const Scene &s)
        : edge_dirty_ranges(s.m_edge_dirty_ranges), edge_data_dirty(s.m_edge_data_dirty),
          edge_mask_dirty(s.m_edge_mask_dirty), profile(s.m_last_sync_profile) {
        // The vertex and transform flags and `m_pending_updates` are not saved, because
        // apply_pending_updates clears them only after everything has succeeded.
        for (const SceneMeshRecord &record : s.m_mesh_records)
            edges_dirty.push_back(record.edges_dirty);
    }
    void restore(Scene &s) const {
        for (size_t i = 0; i < edges_dirty.size(); ++i)
            s.m_mesh_records[i].edges_dirty = edges_dirty[i];
        s.m_edge_dirty_ranges = edge_dirty_ranges;
        s.m_edge_data_dirty = edge_data_dirty;
        s.m_edge_mask_dirty = edge_mask_dirty;
        s.m_last_sync_profile = profile;
    }
};

// Runs before anything is changed, and only on meshes with a pending change, so a refused update
// throws with the scene untouched and its updates still pending.
void Scene::require_updates_applicable() const {
    for (const SceneMeshRecord &record : m_mesh_records) {
        if (!record.vertices_dirty && !record.transform_dirty)
            continue;
        require_traceable_vertices(*record.mesh, "Scene::sync");
        record.mesh->require_updatable(record.vertices_dirty, record.transform_dirty);
    }
}

void Scene::sync() {
    ScopedNativeLaunchStage stage(NativeLaunchStage::sync);
    require_ready("Scene::sync");
    if (!m_pending_updates) {
        // With nothing pending the profile is still reset, so the statistics always describe the
        // latest sync call.
        m_last_sync_profile = SceneSyncProfile();
        return;
    }
    require_updates_applicable();
    // A failure from here on leaves the updates pending, to be applied whole
    // by the next sync: queries refuse until then, and the tables and
    // structures that this attempt reached are written again.
    const SyncBookkeeping before(*this);
    try {
        apply_pending_updates();
    } catch (...) {
        // Puts back the edge queue and profile first, so the next sync sees the same edge work
        // this attempt started.
        before.restore(*this);
        // Scatters this attempt queued must not wait for this thread.
        try {
            // An error here is swallowed so that the original exception, not this one, reaches the
            // caller.
            settle_tables();
        } catch (...) {
        }
        throw;
    }
}

void Scene::apply_pending_updates() {
    const auto t0 = Clock::now();
    // Updates scatter over the tables: their graph must reach every mesh.
    ensure_differentiable_tables();
    SceneSyncProfile profile;
    const bool mask_changed = m_edge_mask_dirty;
    std::vector<OptixSceneMeshDesc> descriptors;
    std::vector<OptixSceneMeshUpdate> updates;
    {
        DetachedTablesReleased released(*this); // until the scatters are done
        for (size_t i = 0; i < m_mesh_records.size(); ++i) {
            SceneMeshRecord &record = m_mesh_records[i];
            Mesh &mesh = *record.mesh;
            // Every mesh gets a descriptor, changed or not, with its position as id: the OptiX
            // sync takes the whole list and each update's `mesh_id` indexes into it.
            descriptors.push_back({ &mesh, record.dynamic, record.face_offset, (int32_t) i });
            if (!record.vertices_dirty && !record.transform_dirty)
                continue;
            timed(profile.mesh_update_ms,
                  [&] { mesh.update_runtime_data(record.vertices_dirty, record.transform_dirty); });
            timed(profile.triangle_scatter_ms, [&] {
                scatter_mesh_data(record, false);
                scatter_world_vertices(record);
            });
            const int32_t edges = mesh.num_edges();
            // A mesh whose edges are already queued is skipped, so its range is never queued
            // twice; e.g. a mesh with `edge_offset` 100 and 40 edges queues the single range {100,
            // 40}.
            if (edges > 0 && !record.edges_dirty) {
                m_edge_dirty_ranges.push_back({ record.edge_offset, edges });
                record.edges_dirty = true;
                m_edge_data_dirty = true;
                profile.updated_edge_meshes += 1;
                profile.updated_edges += edges;
            }
            updates.push_back({ (int32_t) i, record.vertices_dirty, record.transform_dirty });
            profile.updated_meshes += 1;
            profile.updated_vertex_meshes += record.vertices_dirty ? 1 : 0;
            profile.updated_transform_meshes += record.transform_dirty ? 1 : 0;
        }
    }

    // Also true for a mask-only change, which set the flag in set_edge_mask without queuing any
    // mesh.
    if (m_edge_data_dirty) {
        timed(profile.edge_scatter_ms, [&] { scatter_queued_edge_data(); });
        timed(profile.edge_refit_ms, [&] { ensure_edge_bvh_ready(); });
    }
    timed(profile.optix_sync_ms, [&] { sync_optix_scenes(descriptors, updates, profile); });
    // Done after the OptiX sync so that the scatters queued above are finished before the flags
    // are cleared.
    settle_tables();

    // Only a sync that got this far brings the meshes up to date.
    for (SceneMeshRecord &record : m_mesh_records)
        record.vertices_dirty = record.transform_dirty = false;
    m_pending_updates = false;
    // A mask-only sync leaves `m_version` alone but still bumps `m_edge_version` below.
    if (!updates.empty())
        m_version += 1;
    if (mask_changed || profile.updated_edge_meshes > 0)
        m_edge_version += 1;
    profile.total_ms = elapsed_ms(t0);
    m_last_sync_profile = profile;
}

// Unsplit, the main structure is synced even with no updates and its timings replace the
// profile's; split, it is synced only when a mesh changed, and its timings and the dynamic part's
// are summed.
void Scene::sync_optix_scenes(const std::vector<OptixSceneMeshDesc> &descriptors,
                              const std::vector<OptixSceneMeshUpdate> &updates,
                              SceneSyncProfile &profile) {
    if (!m_optix_split_active) {
        m_optix_scene->sync(descriptors, updates);
        profile.optix_gas_update_ms = m_optix_scene->gas_update_ms;
        profile.optix_ias_update_ms = m_optix_scene->ias_update_ms;
        return;
    }
    if (!updates.empty()) {
        m_optix_scene->sync(descriptors, updates);
        profile.optix_gas_update_ms += m_optix_scene->gas_update_ms;
        profile.optix_ias_update_ms += m_optix_scene->ias_update_ms;
    }
    // The dynamic part numbers its meshes by their position in its own list;
    // the static part never changes.
    std::vector<OptixSceneMeshDesc> dynamic_descriptors;
    for (int32_t id : m_dynamic_mesh_ids)
        dynamic_descriptors.push_back(descriptors[(size_t) id]);
    std::vector<OptixSceneMeshUpdate> dynamic_updates;
    for (const OptixSceneMeshUpdate &u : updates) {
        // A negative local index marks a mesh outside the dynamic part, and its update is left
        // out.
        const int32_t local = m_dynamic_local_index[(size_t) u.mesh_id];
        if (local >= 0)
            dynamic_updates.push_back({ local, u.vertices_changed, u.transform_changed });
    }
    if (!dynamic_updates.empty()) {
        m_dynamic_optix_scene->sync(dynamic_descriptors, dynamic_updates);
        profile.optix_gas_update_ms += m_dynamic_optix_scene->gas_update_ms;
        profile.optix_ias_update_ms += m_dynamic_optix_scene->ias_update_ms;
    }
}

void Scene::scatter_queued_edge_data() {
    for (SceneMeshRecord &record : m_mesh_records) {
        if (!record.edges_dirty)
            continue;
        // Only the per-mesh flag is cleared here; the scene-wide flag and the queued ranges stay
        // for ensure_edge_bvh_ready, which must run afterwards to refit.
        scatter_mesh_edge_data(record, false);
        record.edges_dirty = false;
    }
}

void Scene::ensure_edge_bvh_ready() const {
    if (!m_edge_data_dirty)
        return;
    // The mask goes to the edge index before the refit, so the refit sees the current mask.
    if (m_edge_mask_dirty) {
        m_edge_indices->set_mask(m_active_edge_mask);
        m_edge_mask_dirty = false;
    }
    if (!m_edge_dirty_ranges.empty()) {
        // Makes sure the table holds the segment columns the refit reads from `m_global_edges`.
        hold_columns(TableColumns::edge_segments);
        m_edge_indices->refit(m_global_edges, m_edge_dirty_ranges);
        m_edge_dirty_ranges.clear();
    }
    m_edge_data_dirty = false;
}

// Lets const queries bring the edge tables and their structure up to date on demand; scattering
// writes that cache, hence the const_cast.
void Scene::ensure_scene_edge_data_ready() const {
    // Queued edge data is a deferred cache of the scene's own tables.
    if (m_edge_data_dirty)
        const_cast<Scene *>(this)->scatter_queued_edge_data();
    ensure_edge_bvh_ready();
}

} // namespace mivo
