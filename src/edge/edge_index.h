// The scene's edge structures behind one interface: each backend's structure
// answers the nearest-edge searches and takes the build, refit and mask
// hooks, and the scene picks once which one answers points and which rays.
#pragma once

#include <mivo/edge_records.h>
#include <mivo/geometry_records.h>
#include <mivo/ray.h>
#include <mivo/scene.h>
#include <mivo/scene_records.h>

#include <memory>
#include <vector>

namespace mivo {

/// One edge structure over the scene's global edges. The searches take
/// detached queries of one width; `active` selects the lanes and is narrowed
/// to those that found an edge, and the edges found are global edge ids.
class EdgeIndex {
public:
    virtual ~EdgeIndex() = default;

    /// Builds over `info`'s edges under `mask` (one entry per edge).
    virtual void build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask) = 0;
    /// Takes the new geometry of the edges of `ranges`.
    virtual void refit(const SecondaryEdgeInfoData<FloatAD> &info,
                       const std::vector<EdgeDirtyRange> &ranges) = 0;
    /// Replaces the mask of the edges the searches may report.
    virtual void set_mask(const Bool &mask) = 0;
    virtual bool is_built() const = 0;
    virtual SceneEdgeBVHStats stats() const = 0;

    /// The nearest active edge to each point.
    virtual ClosestEdgeCandidate nearest_edge(const Array3f &points, Bool &active) const = 0;
    /// The k (1 to 16) nearest active edges to each point, ascending.
    virtual ClosestEdgeTopKCandidate nearest_edges(const Array3f &points, int k,
                                                   Bool &active) const = 0;
    /// The nearest active edge to each ray: the segment o + [0, tmax] d for a
    /// finite tmax, else the half-line.
    virtual ClosestEdgeCandidate nearest_edge(const RaysData<Float> &rays, Bool &active) const = 0;
};

/// The edge hierarchy as an edge index. Its arrays are evaluated after every
/// change (SceneEdge::materialize), so that no change waits for a later use.
std::unique_ptr<EdgeIndex> make_hierarchy_edge_index(SceneEdge &hierarchy);
/// The OptiX edge structures as an edge index.
std::unique_ptr<EdgeIndex> make_optix_edge_index(SceneEdgeOptix &structures);

/// The structures one backend builds, in the order the hooks reach them, and
/// the one that answers each query kind.
class EdgeIndices {
public:
    /// "drjit": the hierarchy for both; "optix": the OptiX structures for
    /// both; "hybrid": the hierarchy for points, the OptiX structures for rays.
    EdgeIndices(EdgeBvhBackend backend, SceneEdge &hierarchy, SceneEdgeOptix &structures);

    void build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask);
    void refit(const SecondaryEdgeInfoData<FloatAD> &info,
               const std::vector<EdgeDirtyRange> &ranges);
    void set_mask(const Bool &mask);
    /// Whether every structure the backend builds is built.
    bool is_built() const;

    const EdgeIndex &points() const { return *m_points; }
    const EdgeIndex &rays() const { return *m_rays; }

private:
    std::vector<std::unique_ptr<EdgeIndex>> m_structures;
    const EdgeIndex *m_points = nullptr;
    const EdgeIndex *m_rays = nullptr;
};

} // namespace mivo
