// What the edge hierarchy's CUDA code shares: box records, streams and
// events, the kernel launch convention and the host computation of tree levels.
#pragma once

#include "edge/edge_bvh.h"
#include "platform/cuda_helpers.h"

#include <mivo/audit.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mivo::edge_cuda {

struct Float3 {
    float x, y, z;
};

/// An axis-aligned box: six consecutive floats min x, y, z, max x, y, z.
struct Bounds3 {
    Float3 min, max;
    /// Finite sentinels, not infinities.
    static Bounds3 empty() { return { { 1e30f, 1e30f, 1e30f }, { -1e30f, -1e30f, -1e30f } }; }
};

/// fminf and fmaxf (a NaN operand loses against a number), inlined.
inline float min_number(float a, float b) {
    return b < a || a != a ? b : a;
}
inline float max_number(float a, float b) {
    return b > a || a != a ? b : a;
}

/// Union of two boxes; a NaN component loses against a number.
struct BoundsUnion {
    Bounds3 operator()(const Bounds3 &a, const Bounds3 &b) const {
        return { { min_number(a.min.x, b.min.x), min_number(a.min.y, b.min.y),
                   min_number(a.min.z, b.min.z) },
                 { max_number(a.max.x, b.max.x), max_number(a.max.y, b.max.y),
                   max_number(a.max.z, b.max.z) } };
    }
};

/// Waits for the whole device, counted as one stream synchronisation.
void synchronize_cuda(const char *what);

/// One owned stream.
class CudaStreamHandle {
public:
    explicit CudaStreamHandle(unsigned flags);
    ~CudaStreamHandle();
    CudaStreamHandle(const CudaStreamHandle &) = delete;
    CudaStreamHandle &operator=(const CudaStreamHandle &) = delete;
    cudaStream_t get() const { return m_stream; }

private:
    cudaStream_t m_stream = nullptr;
};

/// One owned event.
class CudaEventHandle {
public:
    explicit CudaEventHandle(unsigned flags);
    ~CudaEventHandle();
    CudaEventHandle(const CudaEventHandle &) = delete;
    CudaEventHandle &operator=(const CudaEventHandle &) = delete;
    cudaEvent_t get() const { return m_event; }

private:
    cudaEvent_t m_event = nullptr;
};

/// Fills `count` ints with `value` (0 or -1: the byte pattern is the low
/// byte) on `stream`; nothing at all for count 0.
void memset_int_async(int *ptr, int value, uint64_t count, cudaStream_t stream, const char *what);
/// Blocking copy of `count` ints to the host; no call for count 0.
std::vector<int> copy_int_buffer_to_host(const int *ptr, uint64_t count, const char *what);
/// Blocking host-to-device upload of `count` ints, counted before the copy.
void upload_ints(int *dst, const int *src, uint64_t count, const char *what);

/// Internal nodes of a two-child tree grouped by height.
struct HostTreeLevels {
    std::vector<int> node_heights;        ///< per node; 0 for a leaf
    std::vector<std::vector<int>> levels; ///< entry h: internal nodes of height h, ascending
    int max_level = 0;
};

/// Level lists back to back: level h is nodes[offsets[h] .. offsets[h + 1]).
struct FlatNodeLevels {
    std::vector<int> nodes;
    std::vector<int> offsets;
};

/// Height of `node`, memoised in `heights` (-1 = not computed yet).
int compute_node_height_host(int node, const std::vector<int> &left, const std::vector<int> &right,
                             const std::vector<int> &leaf_flags, std::vector<int> &heights);
HostTreeLevels build_host_tree_levels_from_topology(const std::vector<int> &left,
                                                    const std::vector<int> &right,
                                                    const std::vector<int> &leaf_flags);
FlatNodeLevels flatten_node_levels(const std::vector<std::vector<int>> &levels);

inline constexpr unsigned kBlockSize = 256;

/// Launches `body(i)` for every item i < items in blocks of 256 threads on
/// `stream`, counts the launch under `kernel` and checks it with `what`.
template <typename Body>
void launch_items(const char *kernel, uint64_t items, cudaStream_t stream, const char *what,
                  const Body &body) {
    const unsigned blocks = (unsigned) ((items + kBlockSize - 1) / kBlockSize);
    // A failed launch is reported through the runtime's last error below.
    cuda_launch(dim3(blocks), dim3(kBlockSize), stream, [&](const KernelThread &t) {
        const uint64_t i = t.global_x();
        if (i < items)
            body((int) i);
    });
    audit_cuda_kernel_launch(kernel, blocks, 1, 1, kBlockSize, 1, 1, items);
    check_cuda_last_error(what);
}

/// Runs an entry point's body, prefixing any failure with the entry point's label.
template <typename Body>
void run_labelled(const char *label, Body &&body) {
    try {
        body();
    } catch (const std::exception &e) {
        throw_runtime_error_local(std::string(label) + e.what());
    }
}

// --- Box arrays of the kernels -------------------------------------------------

/// Six float arrays (min x, y, z, max x, y, z) seen as boxes; `Value` is
/// const float for boxes that are only read.
template <typename Value>
struct BoxArraysT {
    Value *min[3];
    Value *max[3];

    Bounds3 load(int i) const {
        return { { min[0][i], min[1][i], min[2][i] }, { max[0][i], max[1][i], max[2][i] } };
    }
    void store(int i, const Bounds3 &b) const {
        min[0][i] = b.min.x, min[1][i] = b.min.y, min[2][i] = b.min.z;
        max[0][i] = b.max.x, max[1][i] = b.max.y, max[2][i] = b.max.z;
    }
    /// The node's box becomes the union of its children's boxes.
    Bounds3 merge_children(int node, int left, int right) const {
        Bounds3 b = BoundsUnion()(load(left), load(right));
        store(node, b);
        return b;
    }
};
using BoxArrays = BoxArraysT<float>;
using ConstBoxArrays = BoxArraysT<const float>;

// --- Treelet pass of the build --------------------------------------------------

/// What the treelet pass needs of one build.
struct TreeletPass {
    int primitive_count;
    int node_count;
    BoxArrays boxes;
    int *left_child, *right_child, *parent, *leaf_primitive;
    const int *is_leaf;
    float *costs;
    const Bounds3 &scene_box;
    const HostTreeLevels &levels;
    const std::vector<int> &host_left, &host_right;
    EdgeBVHTreeletScheduleMode schedule;
    cudaStream_t stream;
};

/// Restructures treelets of up to seven leaves by surface area, bottom-up.
void optimize_treelets(const TreeletPass &pass);

} // namespace mivo::edge_cuda
