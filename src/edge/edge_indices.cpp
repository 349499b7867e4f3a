// The structures each edge backend builds and the one that answers each
// query kind, chosen once per scene build.
#include "edge/edge_index.h"

namespace mivo {

// Fills m_structures and sets the two query pointers into it; a backend matched by no case leaves
// both null.
EdgeIndices::EdgeIndices(EdgeBvhBackend backend, SceneEdge &hierarchy, SceneEdgeOptix &structures) {
    switch (backend) {
        case EdgeBvhBackend::drjit:
            m_structures.push_back(make_hierarchy_edge_index(hierarchy));
            m_points = m_rays = m_structures[0].get();
            break;
        case EdgeBvhBackend::optix:
            m_structures.push_back(make_optix_edge_index(structures));
            m_points = m_rays = m_structures[0].get();
            break;
        case EdgeBvhBackend::hybrid:
            // The hierarchy is pushed first, so index 0 answers points and index 1 rays, and each
            // hook reaches the hierarchy before the OptiX structures.
            m_structures.push_back(make_hierarchy_edge_index(hierarchy));
            m_structures.push_back(make_optix_edge_index(structures));
            m_points = m_structures[0].get();
            m_rays = m_structures[1].get();
            break;
    }
}

void EdgeIndices::build(const SecondaryEdgeInfoData<FloatAD> &info, const Bool &mask) {
    // Every structure gets the same info and mask, so in the hybrid backend both cover the same
    // edges.
    for (const std::unique_ptr<EdgeIndex> &s : m_structures)
        s->build(info, mask);
}

void EdgeIndices::refit(const SecondaryEdgeInfoData<FloatAD> &info,
                        const std::vector<EdgeDirtyRange> &ranges) {
    for (const std::unique_ptr<EdgeIndex> &s : m_structures)
        s->refit(info, ranges);
}

void EdgeIndices::set_mask(const Bool &mask) {
    for (const std::unique_ptr<EdgeIndex> &s : m_structures)
        s->set_mask(mask);
}

// False as soon as one structure is unbuilt; with no structures it is true.
bool EdgeIndices::is_built() const {
    for (const std::unique_ptr<EdgeIndex> &s : m_structures)
        if (!s->is_built())
            return false;
    return true;
}

} // namespace mivo
