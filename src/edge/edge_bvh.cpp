// Shared support of the edge structures' CUDA code (device synchronisation,
// streams, events, int copies, host tree levels), the edge hierarchy settings
// and the OptiX edge boxes.
#include "edge/edge_bvh_support.h"

#include "edge/edge_bvh_host.h"
#include "launch/settings.h"

#include <algorithm>
#include <stdexcept>

namespace mivo {

// Declared [[noreturn]] in the header, so require_local and its callers can treat a failed check
// as leaving the function.
void throw_runtime_error_local(const std::string &message) {
    throw std::runtime_error(message);
}

// --- Settings ----------------------------------------------------------------

namespace {

// Turns the integer EnvChoice picked into the enum by a plain cast. In every table below, the
// integers are the enum's own declared values, so each word maps to the enumerator of the same
// name.
template <typename Enum>
Enum read_setting(EnvChoice &setting) {
    return static_cast<Enum>(setting.get());
}

} // namespace

EdgeBVHPostBuildStrategy active_edge_bvh_post_build_strategy() {
    // A function-local static is built on the first call only, so later calls reuse the choice.
    // The third argument, 2, is the same value EdgeBvhModes uses as its post_build default.
    static EnvChoice setting("MIVO_EDGE_BVH_POST_BUILD_STRATEGY",
                             { { "none", 0 }, { "hybrid_top_level_sah", 1 }, { "gpu_treelet", 2 } },
                             2, "none, hybrid_top_level_sah, gpu_treelet", true);
    return read_setting<EdgeBVHPostBuildStrategy>(setting);
}

EdgeBVHBuildStreamMode active_edge_bvh_build_stream_mode() {
    static EnvChoice setting("MIVO_EDGE_BVH_BUILD_STREAM_MODE",
                             { { "serial", 0 }, { "overlap", 1 } }, 1, "serial, overlap", true);
    return read_setting<EdgeBVHBuildStreamMode>(setting);
}

EdgeBVHFinalizeMode active_edge_bvh_finalize_mode() {
    static EnvChoice setting("MIVO_EDGE_BVH_FINALIZE_MODE",
                             { { "atomic", 0 }, { "level_by_level", 1 } }, 0,
                             "atomic, level_by_level", true);
    return read_setting<EdgeBVHFinalizeMode>(setting);
}

EdgeBVHTreeletScheduleMode active_edge_bvh_treelet_schedule_mode() {
    static EnvChoice setting("MIVO_EDGE_BVH_TREELET_SCHEDULE_MODE",
                             { { "per_level_uploads", 0 }, { "flat_levels", 1 } }, 1,
                             "per_level_uploads, flat_levels", true);
    return read_setting<EdgeBVHTreeletScheduleMode>(setting);
}

EdgeBVHNodeLayoutMode active_edge_bvh_node_layout_mode() {
    static EnvChoice setting("MIVO_EDGE_BVH_NODE_LAYOUT_MODE",
                             { { "scalar_arrays", 0 }, { "packed", 1 } }, 0,
                             "scalar_arrays, packed", true);
    return read_setting<EdgeBVHNodeLayoutMode>(setting);
}

EdgeBVHCompactionMode active_edge_bvh_compaction_mode() {
    static EnvChoice setting(
        "MIVO_EDGE_BVH_COMPACTION_MODE",
        { { "host_upload_raw", 0 }, { "host_upload_exact", 1 }, { "gpu_emit", 2 } }, 0,
        "host_upload_raw, host_upload_exact, gpu_emit", true);
    return read_setting<EdgeBVHCompactionMode>(setting);
}

EdgeBVHRefitStrategy active_edge_bvh_refit_strategy() {
    static EnvChoice setting("MIVO_EDGE_BVH_REFIT_STRATEGY",
                             { { "auto", 0 }, { "full", 1 }, { "dirty_ancestors", 2 } }, 0,
                             "auto, full, dirty_ancestors", true);
    return read_setting<EdgeBVHRefitStrategy>(setting);
}

namespace edge_cuda {

// --- Runtime resources ---------------------------------------------------------

void synchronize_cuda(const char *what) {
    // The audit call counts the wait before it happens. cudaDeviceSynchronize waits for all
    // earlier device work, so a fault in a kernel launched before this call is reported here under
    // `what`.
    audit_cuda_stream_synchronize();
    check_cuda_call(cudaDeviceSynchronize(), what);
}

CudaStreamHandle::CudaStreamHandle(unsigned flags) {
    check_cuda_call(cudaStreamCreateWithFlags(&m_stream, flags),
                    "build_edge_lbvh_gpu(): failed to create CUDA stream");
}

CudaStreamHandle::~CudaStreamHandle() {
    if (m_stream)
        cudaStreamDestroy(m_stream);
}

CudaEventHandle::CudaEventHandle(unsigned flags) {
    check_cuda_call(cudaEventCreateWithFlags(&m_event, flags),
                    "build_edge_lbvh_gpu(): failed to create CUDA event");
}

CudaEventHandle::~CudaEventHandle() {
    if (m_event)
        cudaEventDestroy(m_event);
}

// cudaMemsetAsync fills bytes, so each int gets its value's low byte in all four bytes. -1 (0xff)
// gives -1 and 0 gives 0, which are the values the builder uses, but 1 would give 0x01010101. A
// zero count returns before both the audit and the call.
void memset_int_async(int *ptr, int value, uint64_t count, cudaStream_t stream, const char *what) {
    if (count == 0)
        return;
    audit_cuda_memset_async();
    check_cuda_call(cudaMemsetAsync(ptr, value & 0xff, count * sizeof(int), stream), what);
}

// The vector is sized and zero-filled before the copy, so a zero count returns an empty vector
// without reading `ptr`. cudaMemcpy returns only when the data is on the host.
std::vector<int> copy_int_buffer_to_host(const int *ptr, uint64_t count, const char *what) {
    std::vector<int> host(count);
    if (count == 0)
        return host;
    check_cuda_call(cudaMemcpy(host.data(), ptr, count * sizeof(int), cudaMemcpyDeviceToHost),
                    what);
    audit_cuda_memcpy();
    return host;
}

// Unlike the two helpers above, there is no zero-count shortcut here; the builder calls it only
// with a non-empty list.
void upload_ints(int *dst, const int *src, uint64_t count, const char *what) {
    audit_cuda_memcpy();
    check_cuda_call(cudaMemcpy(dst, src, count * sizeof(int), cudaMemcpyHostToDevice), what);
}

// --- Host tree levels ----------------------------------------------------------

int compute_node_height_host(int node, const std::vector<int> &left, const std::vector<int> &right,
                             const std::vector<int> &leaf_flags, std::vector<int> &heights) {
    // Memoised height: -1 in `heights` means not yet known, a leaf is 0, and an internal node is
    // one more than its taller child. For example, a node whose children are two leaves gets 1,
    // and its parent with a leaf as the other child gets 2.
    int &stored = heights[(size_t) node];
    // A stored value ends the walk, so a subtree already solved by the parallel pass or by an
    // earlier node is not visited again.
    if (stored >= 0)
        return stored;
    if (leaf_flags[(size_t) node] > 0)
        return stored = 0;
    const int r = compute_node_height_host(right[(size_t) node], left, right, leaf_flags, heights);
    const int l = compute_node_height_host(left[(size_t) node], left, right, leaf_flags, heights);
    return heights[(size_t) node] = 1 + std::max(l, r);
}

// Groups the internal nodes (leaf flag 0 or less) by height. levels[h] lists those of height h in
// increasing index order, levels[0] stays empty, and max_level is the largest height found.
HostTreeLevels build_host_tree_levels_from_topology(const std::vector<int> &left,
                                                    const std::vector<int> &right,
                                                    const std::vector<int> &leaf_flags) {
    HostTreeLevels result;
    const size_t count = left.size();
    // Every slot starts unknown, then leaves are set to 0, so the recursion stops at them without
    // reading their child entries.
    result.node_heights.assign(count, -1);
    for (size_t i = 0; i < count; ++i)
        if (leaf_flags[i] > 0)
            result.node_heights[i] = 0;
    std::vector<int> &heights = result.node_heights;
    // The subtrees below a shallow cut first, in parallel (each writes only
    // its own nodes' heights), then every node in increasing order.
    const std::vector<int> cut = subtrees_below_cut(left, right, leaf_flags, 6);
    parallel_for_each_index(cut.size(), [&](size_t k) {
        compute_node_height_host(cut[k], left, right, leaf_flags, heights);
    });
    // A counting pass comes first, so each level's vector can reserve exactly its size before the
    // filling pass. per_level starts with one entry, so levels always has a level 0.
    std::vector<int> per_level(1, 0);
    for (size_t i = 0; i < count; ++i) {
        if (leaf_flags[i] > 0)
            continue;
        const int h = compute_node_height_host((int) i, left, right, leaf_flags, heights);
        if ((size_t) h >= per_level.size())
            per_level.resize((size_t) h + 1, 0);
        per_level[(size_t) h] += 1;
        result.max_level = std::max(result.max_level, h);
    }
    result.levels.resize(per_level.size());
    for (size_t h = 0; h < per_level.size(); ++h)
        result.levels[h].reserve((size_t) per_level[h]);
    for (size_t i = 0; i < count; ++i)
        if (leaf_flags[i] <= 0)
            result.levels[(size_t) heights[i]].push_back((int) i);
    return result;
}

// Packs the levels into one list with offsets: level h is nodes[offsets[h], offsets[h+1]). For
// example, levels {}, {5, 7}, {2} give nodes 5, 7, 2 and offsets 0, 0, 2, 3.
FlatNodeLevels flatten_node_levels(const std::vector<std::vector<int>> &levels) {
    FlatNodeLevels flat;
    flat.offsets.reserve(levels.size() + 1);
    flat.offsets.push_back(0);
    for (const std::vector<int> &level : levels) {
        flat.nodes.insert(flat.nodes.end(), level.begin(), level.end());
        flat.offsets.push_back((int) flat.nodes.size());
    }
    return flat;
}

} // namespace edge_cuda

// --- OptiX edge boxes ------------------------------------------------------------

void compute_edge_optix_aabbs_gpu(int count, const float *start_x, const float *start_y,
                                  const float *start_z, const float *vector_x,
                                  const float *vector_y, const float *vector_z, float radius,
                                  float *out) {
    using namespace edge_cuda;
    require_local(count >= 0,
                  "compute_edge_optix_aabbs_gpu(): primitive_count must be non-negative.");
    // A zero count returns before the pointer checks, so null pointers are accepted when there is
    // nothing to write.
    if (count == 0)
        return;
    require_local(start_x && start_y && start_z,
                  "compute_edge_optix_aabbs_gpu(): edge start pointer is null.");
    require_local(vector_x && vector_y && vector_z,
                  "compute_edge_optix_aabbs_gpu(): edge vector pointer is null.");
    require_local(out != nullptr, "compute_edge_optix_aabbs_gpu(): output pointer is null.");

    run_labelled("compute_edge_optix_aabbs_gpu(): ", [&] {
        // A negative radius is treated as 0, so a box is never smaller than its segment.
        const float r = std::max(radius, 0.f);
        launch_items("compute_edge_optix_aabbs_kernel", (uint64_t) count, nullptr,
                     "compute_edge_optix_aabbs_gpu(): failed to launch AABB kernel", [=](int i) {
                         const float s[3] = { start_x[i], start_y[i], start_z[i] };
                         const float v[3] = { vector_x[i], vector_y[i], vector_z[i] };
                         // The size_t cast keeps 6 * i from overflowing int for large counts.
                         float *box = out + 6 * (size_t) i;
                         for (int k = 0; k < 3; ++k) {
                             // The segment's other end. min and max order the two ends per axis,
                             // so a negative vector works: s = 2, v = -3, r = 0.5 gives e = -1 and
                             // the interval [-1.5, 2.5].
                             float e = s[k] + v[k];
                             box[k] = std::min(s[k], e) - r;
                             box[3 + k] = std::max(s[k], e) + r;
                         }
                     });
        // Waits for the device, so the boxes are complete when the function returns and a kernel
        // fault is reported with this message.
        synchronize_cuda("compute_edge_optix_aabbs_gpu(): failed to finish AABB kernel");
    });
}

} // namespace mivo
