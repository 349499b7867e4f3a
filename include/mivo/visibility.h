// Result records of the scene's visibility queries. Counts are plain ints in
// both flavours; masks and ids have the flavour's array types but never carry
// derivatives.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

/// Result of Scene.visible: whether each segment is free of scene triangles.
template <typename Float_>
struct SegmentVisibilityData {
    using Bool = dr::mask_t<Float_>;

    int32_t ray_count = 0; ///< number of segments
    Bool visible;          ///< active, finite and unblocked

    DRJIT_STRUCT(SegmentVisibilityData, ray_count, visible)
};

/// Result of Scene.visible_pair: two segments per lane that share their start.
template <typename Float_>
struct SegmentPairVisibilityData {
    using Bool = dr::mask_t<Float_>;

    int32_t ray_count = 0; ///< number of lanes
    Bool visible_a; ///< start to end_a is visible
    Bool visible_b; ///< start to end_b is visible

    DRJIT_STRUCT(SegmentPairVisibilityData, ray_count, visible_a, visible_b)
};

/// Result of Scene.visible_edge: whether any sample of an edge interval is
/// visible from the lane's source.
template <typename Float_>
struct AxialEdgeVisibilityData {
    using Bool = dr::mask_t<Float_>;

    int32_t state_count = 0; ///< number of lanes
    Bool any_visible; ///< some sample point of the interval is visible

    DRJIT_STRUCT(AxialEdgeVisibilityData, state_count, any_visible)
};

/// Result of Scene.visible_chain: whether every tested segment of each
/// polyline is visible, else its first blocked segment and the triangle
/// that blocks it.
template <typename Float_>
struct SegmentChainVisibilityData {
    using Int = dr::int32_array_t<Float_>;
    using Bool = dr::mask_t<Float_>;

    int32_t chain_count = 0; ///< number of polylines
    int32_t max_segments = 0; ///< segments per chain at most
    Bool all_visible; ///< every tested segment is visible
    Int first_blocked_segment; ///< -1 when no segment is blocked
    Int first_blocked_prim;    ///< global triangle id; -1 when none or not traced

    DRJIT_STRUCT(SegmentChainVisibilityData, chain_count, max_segments, all_visible,
                 first_blocked_segment, first_blocked_prim)
};

} // namespace mivo
