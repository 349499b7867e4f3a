// The OptiX objects of one SceneEdgeOptix: its pipeline over the edge-query
// programs with their shader-binding table and parameter buffer, one
// custom-primitive GAS per search radius, and one over the edges' own boxes
// for the point queries of the CPU. Device memory comes from Dr.Jit's
// allocator.
#pragma once

#include "launch/device_buffer.h"
#include "programs/edge_query_params.h"

#include "platform/optix.h"

#include <array>
#include <cstdint>
#include <vector>

namespace mivo {

struct EdgeOptixState {
    /// One acceleration structure over every edge, boxes grown by `radius`
    /// (computed for each build or update only: the structure keeps none).
    /// A plain record: its buffers are freed explicitly.
    struct Gas {
        DeviceBuffer temp;
        AccelBuffer output; ///< the structure
        OptixTraversableHandle handle = 0; ///< of the last build or update
        OptixAccelBufferSizes sizes{};     ///< of the last memory-usage query
        float radius = 0.f;
    };

    OptixDeviceContext context = nullptr; ///< not owned
    OptixModule module = nullptr;
    OptixPipeline pipeline = nullptr;
    // Program groups and SBT records, indexed by EdgeQuery.
    std::array<OptixProgramGroup, kEdgeQueryCount> raygen{};
    OptixProgramGroup miss = nullptr;
    std::array<OptixProgramGroup, kEdgeQueryCount> hitgroup{};
    std::array<void *, kEdgeQueryCount> raygen_record{}; ///< 32 bytes each, header only
    void *miss_record = nullptr;
    void *hitgroup_records = nullptr; ///< the hit-group records one after another
    /// Device copy of EdgeQueryLaunchParams; allocated last, so it marks
    /// the pipeline and its records as complete.
    void *params_buffer = nullptr;
    std::vector<Gas> gases; ///< one per search radius, ascending
    /// The edges' own boxes (radius 0), which the point and top-k stages
    /// search with the CPU's point query: a point lies in far fewer of them
    /// than of the grown ones. Built at the first such query after a build,
    /// updated at the first one after a refit.
    Gas point_gas;
    bool point_gas_current = false;
};

} // namespace mivo
