// Native (CUDA-style) host entry points of the edge structures: the edge
// hierarchy builder, its GPU compaction and dirty-ancestor refit, the OptiX
// edge boxes; the build settings they read and the error helpers they share.
#pragma once

#include <cstdint>
#include <string>

namespace mivo {

/// Throws std::runtime_error carrying `message`.
[[noreturn]] void throw_runtime_error_local(const std::string &message);

/// Throws `message` when `condition` is false.
inline void require_local(bool condition, const char *message) {
    if (!condition)
        throw_runtime_error_local(message);
}

// --- Settings ----------------------------------------------------------------

enum class EdgeBVHPostBuildStrategy : int { None = 0, HybridTopLevelSAH = 1, GpuTreelet = 2 };
enum class EdgeBVHBuildStreamMode : int { Serial = 0, Overlap = 1 };
enum class EdgeBVHFinalizeMode : int { Atomic = 0, LevelByLevel = 1 };
enum class EdgeBVHTreeletScheduleMode : int { PerLevelUploads = 0, FlatLevels = 1 };
enum class EdgeBVHNodeLayoutMode : int { ScalarArrays = 0, Packed = 1 };
enum class EdgeBVHCompactionMode : int { HostUploadRaw = 0, HostUploadExact = 1, GpuEmit = 2 };
enum class EdgeBVHRefitStrategy : int { Auto = 0, Full = 1, DirtyAncestors = 2 };

// Each reads its MIVO_EDGE_BVH_* variable once per process ("-" counts as "_",
// case is ignored, unset or empty selects the default) and throws
// "Invalid <name>. Expected one of: <words>." for any other value.
EdgeBVHPostBuildStrategy active_edge_bvh_post_build_strategy();
EdgeBVHBuildStreamMode active_edge_bvh_build_stream_mode();
EdgeBVHFinalizeMode active_edge_bvh_finalize_mode();
EdgeBVHTreeletScheduleMode active_edge_bvh_treelet_schedule_mode();
EdgeBVHNodeLayoutMode active_edge_bvh_node_layout_mode();
EdgeBVHCompactionMode active_edge_bvh_compaction_mode();
EdgeBVHRefitStrategy active_edge_bvh_refit_strategy();

/// Every choice of one hierarchy build, so that callers (and tests) can pin
/// them instead of reading the settings.
struct EdgeBvhModes {
    EdgeBVHBuildStreamMode stream = EdgeBVHBuildStreamMode::Overlap;
    EdgeBVHPostBuildStrategy post_build = EdgeBVHPostBuildStrategy::GpuTreelet;
    EdgeBVHFinalizeMode finalize = EdgeBVHFinalizeMode::Atomic;
    EdgeBVHTreeletScheduleMode treelet_schedule = EdgeBVHTreeletScheduleMode::FlatLevels;
    EdgeBVHNodeLayoutMode layout = EdgeBVHNodeLayoutMode::ScalarArrays;
    EdgeBVHCompactionMode compaction = EdgeBVHCompactionMode::HostUploadRaw;
};

/// Largest edge count whose hierarchy is indexable with 32-bit signed
/// integers: 2n - 1 raw nodes, and 6 floats per node in the packed layout.
inline constexpr int64_t kMaxEdgeBvhPrimitives = 178956970;

/// Hierarchies with more edges than this get the treelet pass or the
/// top-level rebuild when their strategy asks for it.
inline constexpr int kEdgeBvhPostBuildThreshold = 65535;

// --- Hierarchy build -----------------------------------------------------------

/// Device addresses of the builder's inputs and outputs (n = primitive count,
/// node count = max(2n - 1, 1)); index 0, 1, 2 = x, y, z.
struct EdgeBvhBuildArrays {
    const float *start[3];    ///< n: first end point of each segment
    const float *vector[3];   ///< n: second end point minus the first
    float *prim_min[3];       ///< n, written: per-segment box
    float *prim_max[3];       ///< n, written
    float *node_min[3];       ///< node count, written
    float *node_max[3];       ///< node count, written
    int *left_child;          ///< node count, written: -1 for a leaf
    int *right_child;         ///< node count, written: -1 for a leaf
    int *leaf_primitive;      ///< node count, written: -1 for an internal node
    int *is_leaf;             ///< node count, written: 1 leaf, 0 internal
    int *primitive_leaf_node; ///< n, written
};

/// Builds the linear hierarchy over n segments from Morton codes (root 0;
/// internal nodes 0..n-2, leaf n-1+k holds the k-th primitive in code order),
/// with the treelet pass when the post-build strategy asks for it. `modes`
/// null reads the settings. Returns when every output is complete.
void build_edge_bvh_gpu(int primitive_count, const EdgeBvhBuildArrays &arrays,
                        const EdgeBvhModes *modes = nullptr);

/// The same with one argument per array, reading the settings.
void build_edge_bvh_gpu(int primitive_count, const float *start_x, const float *start_y,
                        const float *start_z, const float *vector_x, const float *vector_y,
                        const float *vector_z, float *prim_min_x, float *prim_min_y,
                        float *prim_min_z, float *prim_max_x, float *prim_max_y, float *prim_max_z,
                        float *node_bbox_min_x, float *node_bbox_min_y, float *node_bbox_min_z,
                        float *node_bbox_max_x, float *node_bbox_max_y, float *node_bbox_max_z,
                        int *left_child, int *right_child, int *leaf_primitive, int *is_leaf,
                        int *primitive_leaf_node);

// --- Compaction and dirty-ancestor refit ----------------------------------------

/// Writes the compacted nodes from a host plan: boxes of the raw nodes named
/// by the preorder map, the planned child entries, and each compacted leaf's
/// raw-subtree primitives into consecutive leaf slots. Waits for the device.
void compact_edge_bvh_gpu(int primitive_count, int raw_node_count, const int *raw_left_child,
                          const int *raw_right_child, const int *raw_leaf_primitive,
                          const float *raw_min_x, const float *raw_min_y, const float *raw_min_z,
                          const float *raw_max_x, const float *raw_max_y, const float *raw_max_z,
                          int compacted_node_count, const int *left_child_plan,
                          const int *right_child_plan, const int *preorder_map,
                          const int *leaf_begin_plan, const int *leaf_count_plan, float *min_x,
                          float *min_y, float *min_z, float *max_x, float *max_y, float *max_z,
                          int *left_child, int *right_child, int *leaf_slots,
                          int *primitive_leaf_node);

/// Marks (1) every listed leaf and all its ancestors; `clear` zeroes the
/// marks first. Negative leaf ids mark nothing.
void mark_edge_bvh_dirty_ancestors_gpu(int node_count, int leaf_count, const int *leaf_nodes,
                                       const int *node_parent, int *marks, bool clear);

/// Gathers the marked nodes of one level into the scratch list and sets
/// their boxes (and packed bounds when given) to the union of their children.
void compact_and_refit_edge_bvh_level_gpu(int level_count, const int *level_nodes,
                                          const int *dirty_marks, int *scratch_selected_nodes,
                                          int *scratch_selected_count, const int *left_child,
                                          const int *right_child, float *node_bbox_min_x,
                                          float *node_bbox_min_y, float *node_bbox_min_z,
                                          float *node_bbox_max_x, float *node_bbox_max_y,
                                          float *node_bbox_max_z, float *packed_node_bounds);

// --- OptiX edge boxes ----------------------------------------------------------

/// Writes `count` boxes of 6 floats (min x, y, z, max x, y, z) around the
/// segments start + [0, 1] * vector, grown by max(radius, 0) on every side.
void compute_edge_optix_aabbs_gpu(int count, const float *start_x, const float *start_y,
                                  const float *start_z, const float *vector_x,
                                  const float *vector_y, const float *vector_z, float radius,
                                  float *out);

} // namespace mivo
