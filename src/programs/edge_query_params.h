// Launch parameters of the edge-query programs: the host fills one zeroed
// record per launch (one per search-radius stage), the programs only read it.
#pragma once

#include "launch/program_module_rows.h"
#include "platform/optix.h"

#include <cstddef>
#include <cstdint>

namespace mivo {

/// The three queries. A query's value is also the index of its hit-group
/// record in the shader-binding table, which its trace selects as SBT offset.
enum class EdgeQuery : uint32_t { Point = 0, Ray = 1, TopK = 2 };
inline constexpr unsigned int kEdgeQueryCount = 3;

/// Entry names of a query's programs (null: the query has none of that kind).
struct EdgeQueryEntries {
    const char *raygen;
    const char *closesthit;
    const char *anyhit;
    const char *intersection;
};

/// The programs of each query, indexed by EdgeQuery.
inline constexpr EdgeQueryEntries kEdgeQueryEntries[kEdgeQueryCount] = {
    { "__raygen__edge_point", "__closesthit__edge_point", nullptr, "__intersection__edge_point" },
    { "__raygen__edge_ray", nullptr, "__anyhit__edge_ray", "__intersection__edge_ray" },
    { "__raygen__edge_topk_point", nullptr, "__anyhit__edge_topk_point",
      "__intersection__edge_topk_point" },
};
/// The one miss program, shared by the queries (it does nothing).
inline constexpr const char *kEdgeQueryMissEntry = kEdgeQueryRow.miss;

/// Payload values and intersection attributes the pipeline declares.
inline constexpr int kEdgeQueryPayloadCount = kEdgeQueryRow.payload_count;
inline constexpr int kEdgeQueryAttributeCount = 3;
/// Largest k of the top-k query. Lists of up to kEdgeQueryPayloadK entries
/// live in the payload (edge indices, then distances), longer ones in the
/// lane's output row.
inline constexpr int kEdgeQueryMaxK = 16;
inline constexpr int kEdgeQueryPayloadK = kEdgeQueryPayloadCount / 2;

/// The none distance of the device side (the largest finite float).
inline constexpr float kEdgeQueryNoneDistance = 3.4028235e38f;

struct EdgeQueryLaunchParams {
    OptixTraversableHandle handle; ///< the stage's GAS; 0 answers no lane
    // Per edge, indexed by global edge index.
    const float *edge_start_x;
    const float *edge_start_y;
    const float *edge_start_z;
    const float *edge_vector_x; ///< end minus start
    const float *edge_vector_y;
    const float *edge_vector_z;
    const uint8_t *edge_mask;   ///< 0 excludes the edge; null admits every edge
    uint32_t edge_count;        ///< read as signed, below 1 answers no lane
    /// The stage's search radius, used as max(radius, 0); +inf marks the
    /// unbounded last stage, which tests every edge instead of tracing `handle`.
    float radius;
    // Per query lane.
    const float *query_x; ///< query point or ray origin
    const float *query_y;
    const float *query_z;
    const float *direction_x; ///< ray query only
    const float *direction_y;
    const float *direction_z;
    const float *tmax;      ///< ray query only; null means 1e8
    const uint8_t *active;  ///< 0 skips the lane; null admits every lane
    uint32_t query_count;   ///< equals the launch width
    uint32_t k;             ///< top-k query only (1 to 16)
    // Outputs, per lane (top-k: per slot, lane * k + slot).
    int32_t *out_edge;      ///< -1 for none
    float *out_distance;    ///< squared distance, kEdgeQueryNoneDistance for none
    float *out_ray_t;       ///< ray query: ray parameter of the closest approach
    float *out_edge_t;      ///< segment parameter of the closest point on the edge
    uint8_t *out_found;     ///< 1 found, 0 none; null allowed except for top-k
};

static_assert(sizeof(EdgeQueryLaunchParams) == kEdgeQueryRow.record_size &&
              alignof(EdgeQueryLaunchParams) == 8);
static_assert(offsetof(EdgeQueryLaunchParams, edge_start_x) == 8);
static_assert(offsetof(EdgeQueryLaunchParams, edge_start_y) == 16);
static_assert(offsetof(EdgeQueryLaunchParams, edge_start_z) == 24);
static_assert(offsetof(EdgeQueryLaunchParams, edge_vector_x) == 32);
static_assert(offsetof(EdgeQueryLaunchParams, edge_vector_y) == 40);
static_assert(offsetof(EdgeQueryLaunchParams, edge_vector_z) == 48);
static_assert(offsetof(EdgeQueryLaunchParams, edge_mask) == 56);
static_assert(offsetof(EdgeQueryLaunchParams, edge_count) == 64);
static_assert(offsetof(EdgeQueryLaunchParams, radius) == 68);
static_assert(offsetof(EdgeQueryLaunchParams, query_x) == 72);
static_assert(offsetof(EdgeQueryLaunchParams, query_y) == 80);
static_assert(offsetof(EdgeQueryLaunchParams, query_z) == 88);
static_assert(offsetof(EdgeQueryLaunchParams, direction_x) == 96);
static_assert(offsetof(EdgeQueryLaunchParams, direction_y) == 104);
static_assert(offsetof(EdgeQueryLaunchParams, direction_z) == 112);
static_assert(offsetof(EdgeQueryLaunchParams, tmax) == 120);
static_assert(offsetof(EdgeQueryLaunchParams, active) == 128);
static_assert(offsetof(EdgeQueryLaunchParams, query_count) == 136);
static_assert(offsetof(EdgeQueryLaunchParams, k) == 140);
static_assert(offsetof(EdgeQueryLaunchParams, out_edge) == 144);
static_assert(offsetof(EdgeQueryLaunchParams, out_distance) == 152);
static_assert(offsetof(EdgeQueryLaunchParams, out_ray_t) == 160);
static_assert(offsetof(EdgeQueryLaunchParams, out_edge_t) == 168);
static_assert(offsetof(EdgeQueryLaunchParams, out_found) == 176);

} // namespace mivo
