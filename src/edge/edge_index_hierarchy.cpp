// The edge hierarchy behind the edge-index interface.
#include "edge/edge_index.h"
#include "edge/scene_edge.h"

namespace mivo {

namespace {

// Wraps a SceneEdge it does not own: each change hook is followed by materialize, and every search
// result is turned from the hierarchy's ids into global edge ids before it leaves.
class HierarchyEdgeIndex final : public EdgeIndex {
public:
    explicit HierarchyEdgeIndex(SceneEdge &hierarchy) : m_hierarchy(hierarchy) {}

    void build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask) override {
        m_hierarchy.build(info, mask);
        m_hierarchy.materialize();
    }
    void refit(const SecondaryEdgeInfoData<FloatAD> &info,
               const std::vector<EdgeDirtyRange> &ranges) override {
        m_hierarchy.refit(info, ranges);
        m_hierarchy.materialize();
    }
    void set_mask(const Bool &mask) override {
        m_hierarchy.set_mask(mask);
        m_hierarchy.materialize();
    }
    bool is_built() const override { return m_hierarchy.built; }
    SceneEdgeBVHStats stats() const override { return m_hierarchy.stats(); }

    ClosestEdgeCandidate nearest_edge(const Array3f &points, Bool &active) const override {
        // The search narrows `active` first; as_global then reads the narrowed mask, so only lanes
        // that found an edge are mapped.
        return as_global(m_hierarchy.nearest_edge<true>(points, active), active);
    }
    ClosestEdgeTopKCandidate nearest_edges(const Array3f &points, int k,
                                           Bool &active) const override {
        // Top-k rows are mapped under c.valid, one flag per slot, rather than under the lane mask.
        ClosestEdgeTopKCandidate c = m_hierarchy.nearest_edges<true>(points, k, active);
        c.edge = m_hierarchy.map_to_global(c.edge, c.valid);
        return c;
    }
    ClosestEdgeCandidate nearest_edge(const RaysData<Float> &rays, Bool &active) const override {
        return as_global(m_hierarchy.nearest_edge<true>(rays, active), active);
    }

private:
    /// The candidates of the lanes that found an edge, as global ids.
    ClosestEdgeCandidate as_global(ClosestEdgeCandidate c, const Bool &active) const {
        // Lanes that are inactive or hold the no-edge id -1 are left out of the mapping.
        c.edge = m_hierarchy.map_to_global(c.edge, active && c.edge >= 0);
        return c;
    }
    SceneEdge &m_hierarchy;
};

} // namespace

// The index keeps a reference, so the hierarchy must outlive it.
std::unique_ptr<EdgeIndex> make_hierarchy_edge_index(SceneEdge &hierarchy) {
    return std::make_unique<HierarchyEdgeIndex>(hierarchy);
}

} // namespace mivo
