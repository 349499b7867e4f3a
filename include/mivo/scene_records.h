// Plain records of the scene's update bookkeeping.
#pragma once

#include <drjit/array_traverse.h>

#include <cstdint>

namespace mivo {

/// A run of global edge ids queued for refit.
struct EdgeDirtyRange {
    int32_t edge_offset = 0;
    int32_t edge_count = 0;
};

/// Timings (milliseconds) and counters of the scene's last sync.
struct SceneSyncProfile {
    double mesh_update_ms = 0.0;
    double triangle_scatter_ms = 0.0;
    double triangle_eval_ms = 0.0;
    double edge_scatter_ms = 0.0;
    double edge_refit_ms = 0.0;
    double optix_sync_ms = 0.0;
    double total_ms = 0.0;
    double optix_gas_update_ms = 0.0;
    double optix_ias_update_ms = 0.0;
    int32_t updated_meshes = 0;
    int32_t updated_vertex_meshes = 0;
    int32_t updated_transform_meshes = 0;
    int32_t updated_edge_meshes = 0;
    int32_t updated_edges = 0;

    DRJIT_STRUCT(SceneSyncProfile, mesh_update_ms, triangle_scatter_ms, triangle_eval_ms,
                 edge_scatter_ms, edge_refit_ms, optix_sync_ms, total_ms, optix_gas_update_ms,
                 optix_ias_update_ms, updated_meshes, updated_vertex_meshes,
                 updated_transform_meshes, updated_edge_meshes, updated_edges)
};

} // namespace mivo
