// Result records of the scene's nearest-edge queries. Lanes (slots) without
// an edge hold +inf distances, zero points and parameters, ids of -1 and
// false flags; a default record holds these values in arrays of width 1.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// Result of Scene.nearest_edge for points: the nearest active edge to each point.
template <typename Float_>
struct NearestPointEdgeData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float distance = Float(dr::Infinity<float>); ///< from the point to the edge (+inf: none)
    Array3f point = Array3f(0.f);      ///< the query point
    Float edge_t = Float(0.f);         ///< of edge_point: 0 at the edge's start, 1 at its end
    Array3f edge_point = Array3f(0.f); ///< closest point on the edge
    Int shape_id = Int(-1);            ///< mesh of the edge
    Int edge_id = Int(-1);             ///< index within its mesh
    Int global_edge_id = Int(-1);      ///< index within the scene
    Bool is_boundary = Bool(false);    ///< whether the edge has one face only

    /// Per lane, whether an edge was found (`edge_id` >= 0).
    Bool is_valid() const { return edge_id >= Int(0); }

    DRJIT_STRUCT(NearestPointEdgeData, distance, point, edge_t, edge_point, shape_id, edge_id,
                 global_edge_id, is_boundary)
};

/// Result of Scene.nearest_edge for rays: the nearest active edge to each
/// ray, or to its segment o + [0, tmax] d when tmax is finite.
template <typename Float_>
struct NearestRayEdgeData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float distance = Float(dr::Infinity<float>); ///< between point and edge_point
    Float ray_t = Float(0.f);                    ///< point = o + ray_t d
    Array3f point = Array3f(0.f);                ///< closest point on the ray
    Float edge_t = Float(0.f);         ///< of edge_point: 0 at the edge's start, 1 at its end
    Array3f edge_point = Array3f(0.f); ///< closest point on the edge
    Int shape_id = Int(-1);            ///< mesh of the edge
    Int edge_id = Int(-1);             ///< index within its mesh
    Int global_edge_id = Int(-1);      ///< index within the scene
    Bool is_boundary = Bool(false);    ///< whether the edge has one face only

    /// Per lane, whether an edge was found (`edge_id` >= 0).
    Bool is_valid() const { return edge_id >= Int(0); }

    DRJIT_STRUCT(NearestRayEdgeData, distance, ray_t, point, edge_t, edge_point, shape_id, edge_id,
                 global_edge_id, is_boundary)
};

/// Result of Scene.nearest_edges: k slots per query point, slot j of query q
/// at q * k + j, the found edges first in ascending distance.
template <typename Float_>
struct NearestEdgesTopKData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t query_count = 0; ///< number of query points
    int32_t k = 0;           ///< slots per query
    Bool is_valid = Bool(false); ///< the slot holds an edge (a property, not a method)
    Float distances = Float(dr::Infinity<float>); ///< from the query point to the edge
    Array3f points = Array3f(0.f); ///< the slot's query point
    Float edge_t = Float(0.f); ///< of edge_points: 0 at the edge's start, 1 at its end
    Array3f edge_points = Array3f(0.f); ///< closest points on the edges
    Int shape_ids = Int(-1);  ///< mesh of the edge
    Int edge_ids = Int(-1);   ///< index within its mesh
    Int global_edge_ids = Int(-1); ///< index within the scene
    Bool is_boundary = Bool(false); ///< whether the edge has one face only

    DRJIT_STRUCT(NearestEdgesTopKData, query_count, k, is_valid, distances, points, edge_t,
                 edge_points, shape_ids, edge_ids, global_edge_ids, is_boundary)
};

} // namespace mivo
