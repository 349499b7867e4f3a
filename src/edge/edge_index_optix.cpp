// The OptiX edge structures behind the edge-index interface: their ids are
// already global.
#include "edge/edge_index.h"
#include "edge/scene_edge_optix.h"

namespace mivo {

namespace {

// Forwards each hook and search unchanged to the OptiX structures it references; no id mapping or
// materialize step is needed.
class OptixEdgeIndex final : public EdgeIndex {
public:
    explicit OptixEdgeIndex(SceneEdgeOptix &structures) : m_structures(structures) {}

    void build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask) override {
        m_structures.build(info, mask);
    }
    void refit(const SecondaryEdgeInfoData<FloatAD> &info,
               const std::vector<EdgeDirtyRange> &ranges) override {
        m_structures.refit(info, ranges);
    }
    void set_mask(const Bool &mask) override { m_structures.set_mask(mask); }
    bool is_built() const override { return m_structures.is_built(); }
    SceneEdgeBVHStats stats() const override { return m_structures.stats(); }

    ClosestEdgeCandidate nearest_edge(const Array3f &points, Bool &active) const override {
        // Point searches launch one stage per radius plus an unbounded one, stopping after the
        // first stage once every lane is resolved unless MIVO_EDGE_OPTIX_STAGE_EARLY_EXIT is "0".
        return m_structures.nearest_edge<true>(points, active);
    }
    ClosestEdgeTopKCandidate nearest_edges(const Array3f &points, int k,
                                           Bool &active) const override {
        // Rejects k outside 1 to 16 or n times k beyond the 32-bit range; the result holds k slots
        // per point.
        return m_structures.nearest_edges<true>(points, k, active);
    }
    ClosestEdgeCandidate nearest_edge(const RaysData<Float> &rays, Bool &active) const override {
        // Ray searches run every stage whatever the early-exit setting.
        return m_structures.nearest_edge<true>(rays, active);
    }

private:
    SceneEdgeOptix &m_structures;
};

} // namespace

// Holds a reference; the structures must outlive the index.
std::unique_ptr<EdgeIndex> make_optix_edge_index(SceneEdgeOptix &structures) {
    return std::make_unique<OptixEdgeIndex>(structures);
}

} // namespace mivo
