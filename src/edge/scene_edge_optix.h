// The scene's edges as custom primitives of OptiX acceleration structures,
// one per search radius: the default backend of the nearest-edge queries.
#pragma once

#include <mivo/edge_records.h>
#include <mivo/geometry_records.h>
#include <mivo/scene_records.h>

#include "programs/edge_query_params.h"

#include <memory>
#include <vector>

namespace mivo {

struct EdgeOptixState;

class SceneEdgeOptix {
public:
    /// An unbuilt structure; creates no OptiX object.
    SceneEdgeOptix();
    /// Waits for the thread's pending work, then releases every OptiX object and buffer.
    ~SceneEdgeOptix();
    SceneEdgeOptix(const SceneEdgeOptix &) = delete;
    SceneEdgeOptix &operator=(const SceneEdgeOptix &) = delete;

    /// (Re)builds the pipeline once and one structure per search radius.
    void build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask);
    /// Updates the structures in place when the radii barely moved, else rebuilds them.
    void refit(const SecondaryEdgeInfoData<FloatAD> &info,
               const std::vector<EdgeDirtyRange> &dirty);
    /// Replaces the edge mask that the queries read.
    void set_mask(const Bool &mask);
    SceneEdgeBVHStats stats() const;

    bool is_built() const { return m_built; }
    int32_t edge_count() const { return m_edge_count; }
    const std::vector<float> &search_radii() const { return m_search_radii; }
    /// Per edge: start, vector to the end, and whether queries may report it.
    const Array3f &edge_start() const { return m_edge_start; }
    const Array3f &edge_vector() const { return m_edge_vector; }
    const Bool &edge_mask() const { return m_edge_mask; }

    /// Search radii for the given edges, ascending; the last is the scene diagonal.
    std::vector<float> compute_search_radii(const SecondaryEdgeInfoData<FloatAD> &info) const;

    /// The pipeline, records and per-radius structures that queries launch against.
    const EdgeOptixState &state() const { return *m_state; }
    /// Copies `params` to the parameter buffer and launches `query`'s
    /// ray-generation program over `params.query_count` lanes; returns when
    /// the launch has finished.
    void launch(EdgeQuery query, const EdgeQueryLaunchParams &params) const;

private:
    void ensure_pipeline();
    void refresh_geometry(const SecondaryEdgeInfoData<FloatAD> &info);
    void build_gases(bool update);
    void build_radius_gases(bool update);

    std::unique_ptr<EdgeOptixState> m_state;
    int32_t m_edge_count = 0;
    bool m_built = false;
    std::vector<float> m_search_radii;
    Array3f m_edge_start;
    Array3f m_edge_vector;
    Bool m_edge_mask;
};

} // namespace mivo
