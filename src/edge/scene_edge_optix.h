// The scene's edges as custom primitives of OptiX acceleration structures,
// one per search radius: the default backend of the nearest-edge queries.
#pragma once

#include <mivo/edge_records.h>
#include <mivo/geometry_records.h>
#include <mivo/ray.h>
#include <mivo/scene_records.h>

#include "programs/edge_query_params.h"

#include <memory>
#include <optional>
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

    // --- Queries (Detached = true: detached flavour) ------------------------------
    // Stage by stage over the search radii, ascending, then an unbounded stage
    // that tests every edge: a lane is answered by the first stage that finds
    // its answer, so every lane with an active edge gets one. Each array holds
    // one entry per query or a single one. `active` selects the lanes and is
    // narrowed to those that found an edge. Keys are squared distances; the
    // inputs of the differentiable flavour are detached.

    /// The nearest active edge to each point.
    template <bool Detached>
    ClosestEdgeCandidate nearest_edge(const Array3fT<Detached> &points,
                                      BoolT<Detached> &active) const;
    /// The nearest active edge to each ray's segment o + [0, tmax] d; a tmax
    /// that is not finite and positive stands for 1e8.
    template <bool Detached>
    ClosestEdgeCandidate nearest_edge(const RaysT<Detached> &rays, BoolT<Detached> &active) const;
    /// The k (1 to 16) nearest active edges to each point, ascending.
    template <bool Detached>
    ClosestEdgeTopKCandidate nearest_edges(const Array3fT<Detached> &points, int k,
                                           BoolT<Detached> &active) const;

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
    /// The handle of the structure over the edges' own boxes, built or
    /// updated first if the geometry changed since (0 without edges).
    OptixTraversableHandle point_query_handle() const;
    /// Copies `params` to the parameter buffer and launches `query`'s
    /// ray-generation program over `params.query_count` lanes; returns when
    /// the launch has finished.
    void launch(EdgeQuery query, const EdgeQueryLaunchParams &params) const;

    /// Number of edges the mask lets through, counted once per mask.
    int64_t active_edge_count() const;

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
    mutable std::optional<int64_t> m_active_edge_count;
};

} // namespace mivo
