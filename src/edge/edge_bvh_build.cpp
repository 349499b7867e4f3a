// The edge hierarchy builder: per-segment boxes, the scene box, Morton codes,
// the radix tree of the sorted codes and the node boxes, on two streams.
#include "edge/edge_bvh_support.h"

#include "platform/cub.h"

#include <algorithm>
#include <bit>

namespace mivo {

using namespace edge_cuda;

namespace {

constexpr const char *kLabel = "build_edge_lbvh_gpu(): ";

/// Morton code of a box centre in the scene box: 10 bits per axis, x highest.
uint32_t morton_code(const Bounds3 &scene, const Bounds3 &box) {
    // The box centre, not a corner, is what gets coded, so each segment lands in the cell of its
    // midpoint.
    const float c[3] = { (box.min.x + box.max.x) * 0.5f, (box.min.y + box.max.y) * 0.5f,
                         (box.min.z + box.max.z) * 0.5f };
    const float lo[3] = { scene.min.x, scene.min.y, scene.min.z };
    const float hi[3] = { scene.max.x, scene.max.y, scene.max.z };
    uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
        const float extent = hi[a] - lo[a];
        // Gives the centre's position in the scene box as a fraction. An axis with zero or
        // negative extent puts every centre at 0.5.
        float t = extent > 0.f ? (c[a] - lo[a]) / extent : 0.5f;
        t = t > 0.f ? std::min(t, 1.f) : 0.f; // NaN becomes 0
        // Truncation maps [0, 1] onto 0..1023: t = 1 gives 1023 and t = 0.5 gives 511.
        q[a] = (uint32_t) (t * 1023.f);
    }
    uint32_t code = 0;
    // Interleaves the bits: bit k of x goes to 3k + 2, bit k of y to 3k + 1 and bit k of z to 3k.
    // So 30 bits are used and the top two stay 0. For example, q = (1, 0, 0) gives 4 and q = (1,
    // 1, 1) gives 7.
    for (int k = 0; k < 10; ++k)
        code |= (((q[0] >> k) & 1u) << (3 * k + 2)) | (((q[1] >> k) & 1u) << (3 * k + 1)) |
                (((q[2] >> k) & 1u) << (3 * k));
    return code;
}

/// Common prefix length of the sorted keys i and j (codes extended by the
/// primitive ids); -1 outside the array.
struct PrefixLength {
    int n;
    const uint32_t *codes;
    const int *ids;

    // Returns -1 for j outside [0, n), which is below any real prefix length, so the searches in
    // build_radix_node stop at the array's ends. Only j is range-checked; i must be a valid key.
    int operator()(int64_t i, int64_t j) const {
        if (j < 0 || j >= n)
            return -1;
        if (codes[i] != codes[j])
            return std::countl_zero(codes[i] ^ codes[j]);
        // Equal codes fall back to the ids. The sorted ids are a permutation of 0..n-1, so every
        // pair of keys differs and the result stays below 64. For example, equal codes with ids 4
        // and 5 give 32 + 31 = 63.
        return 32 + std::countl_zero((uint32_t) (ids[i] ^ ids[j]));
    }
};

/// Children of internal node i of the radix tree (Karras 2012).
void build_radix_node(int i, int n, const PrefixLength &delta, int *left_child, int *right_child,
                      int *parent) {
    // The direction of the node's range is toward the neighbour sharing the longer prefix, and to
    // the right on a tie.
    const int d = delta(i, i + 1) >= delta(i, i - 1) ? 1 : -1;
    const int delta_min = delta(i, i - d);
    int64_t lmax = 2;
    // Doubles lmax until the key lmax steps away shares no more than delta_min bits, giving an
    // upper bound on the range length; -1 outside the array also stops it.
    while (delta(i, i + lmax * d) > delta_min)
        lmax *= 2;
    int64_t l = 0;
    // Binary search for l, the largest step whose key still shares more than delta_min bits, so j
    // is the other end of the range.
    for (int64_t t = lmax / 2; t >= 1; t /= 2)
        if (delta(i, i + (l + t) * d) > delta_min)
            l += t;
    const int64_t j = i + l * d;
    const int delta_node = delta(i, j);
    int64_t s = 0;
    // Binary search for the split s, the largest step from i whose key shares more than delta_node
    // bits. t is l / divisor rounded up, and the loop ends after the step with t = 1.
    for (int64_t divisor = 2;; divisor *= 2) {
        const int64_t t = (l + divisor - 1) / divisor;
        if (delta(i, i + (s + t) * d) > delta_node)
            s += t;
        if (t <= 1)
            break;
    }
    // gamma is the last index of the left half; for d = -1, min(d, 0) moves the split one step
    // back.
    const int gamma = (int) (i + s * d + std::min(d, 0));
    // A half covering a single key becomes a leaf (n - 1 + gamma, or the same + 1); otherwise it
    // is internal node gamma or gamma + 1. With n = 2 and i = 0: d = 1, l = 1, j = 1, s = 0 and
    // gamma = 0, so root 0 gets leaves 1 and 2.
    const int left = std::min<int64_t>(i, j) == gamma ? n - 1 + gamma : gamma;
    const int right = std::max<int64_t>(i, j) == gamma + 1 ? n - 1 + gamma + 1 : gamma + 1;
    left_child[i] = left;
    right_child[i] = right;
    // The root's parent keeps the -1 written in build_topology, which ends the upward walks in
    // finalize_boxes.
    parent[left] = i;
    parent[right] = i;
}

/// Runs one CUB call in its two phases (size query, then the work with
/// temporary storage), counting both with `audit`.
template <typename Call>
void run_cub(void (*audit)(), const char *size_what, const char *run_what, const char *launch_what,
             const Call &call) {
    // With a null storage pointer, the CUB call only writes the bytes it needs into `bytes`; the
    // second call does the work with a buffer of that size.
    size_t bytes = 0;
    audit();
    check_cuda_call(call(nullptr, bytes), size_what);
    CudaBuffer<char> temp(bytes);
    audit();
    check_cuda_call(call(temp.get(), bytes), run_what);
    check_cuda_last_error(launch_what);
}

/// One call of the builder: its scratch, streams and steps.
class LbvhBuild {
public:
    // Members are initialised in declaration order. m_n, m_nodes and m_internal come before
    // m_treelets and the buffers that use them, and both stream handles come before
    // m_sequence_stream, which calls get() on one of them. For n = 1 there is one node, a leaf,
    // and no internal node, while the merge-counter buffer keeps one entry.
    LbvhBuild(int n, const EdgeBvhBuildArrays &a, const EdgeBvhModes &modes)
        : m_n(n), m_nodes(std::max(2 * n - 1, 1)), m_internal(std::max(n - 1, 0)), m_a(a),
          m_modes(modes), m_treelets(modes.post_build == EdgeBVHPostBuildStrategy::GpuTreelet &&
                                     n > kEdgeBvhPostBuildThreshold && m_internal > 0),
          m_prim_boxes(n), m_scene_box(1), m_codes(n), m_sorted_codes(n), m_ids(n), m_sorted_ids(n),
          m_parent(m_nodes), m_merge_counters(std::max(n - 1, 1)), m_costs(m_nodes),
          m_main(cudaStreamNonBlocking), m_second(cudaStreamNonBlocking),
          m_event(cudaEventDisableTiming),
          m_sequence_stream(modes.stream == EdgeBVHBuildStreamMode::Overlap ? m_second.get()
                                                                            : m_main.get()) {
        m_prim = { { a.prim_min[0], a.prim_min[1], a.prim_min[2] },
                   { a.prim_max[0], a.prim_max[1], a.prim_max[2] } };
        m_node = { { a.node_min[0], a.node_min[1], a.node_min[2] },
                   { a.node_max[0], a.node_max[1], a.node_max[2] } };
    }

    // The steps run in this order on the main stream, apart from the index initialisation. The
    // treelet pass runs only for the GpuTreelet strategy above kEdgeBvhPostBuildThreshold edges.
    // The closing wait makes every output complete on return.
    void run() {
        compute_bounds_and_codes();
        sort_codes();
        build_topology();
        finalize_boxes();
        if (m_treelets)
            optimize_treelets({ m_n, m_nodes, m_node, m_a.left_child, m_a.right_child,
                                m_parent.get(), m_a.leaf_primitive, m_a.is_leaf, m_costs.get(),
                                m_host_scene_box, m_levels, m_host_left, m_host_right,
                                m_modes.treelet_schedule, m_main.get() });
        audit_cuda_stream_synchronize();
        check_cuda_call(cudaStreamSynchronize(m_main.get()),
                        "build_edge_lbvh_gpu(): failed to complete build");
    }

private:
    void compute_bounds_and_codes() {
        const EdgeBvhBuildArrays a = m_a;
        const BoxArrays prim = m_prim;
        Bounds3 *boxes = m_prim_boxes.get();
        launch_items("compute_primitive_bounds_kernel", (uint64_t) m_n, m_main.get(),
                     "build_edge_lbvh_gpu(): failed to launch primitive-bounds kernel", [&](int i) {
                         float lo[3], hi[3];
                         for (int k = 0; k < 3; ++k) {
                             const float s = a.start[k][i], e = s + a.vector[k][i];
                             lo[k] = min_number(s, e);
                             hi[k] = max_number(s, e);
                         }
                         const Bounds3 b = { { lo[0], lo[1], lo[2] }, { hi[0], hi[1], hi[2] } };
                         prim.store(i, b);
                         // Each box is written twice: to the split output arrays, and as a Bounds3
                         // that the reduction below reads.
                         boxes[i] = b;
                     });

        // Unites every primitive box, starting from Bounds3::empty(), into the one-element scene
        // box.
        run_cub(audit_cub_reduce, "build_edge_lbvh_gpu(): failed to size scene-bound reduction",
                "build_edge_lbvh_gpu(): failed to reduce scene bounds",
                "build_edge_lbvh_gpu(): failed to launch scene-bound reduction",
                [&](void *temp, size_t &bytes) {
                    return cub::DeviceReduce::Reduce(temp, bytes, m_prim_boxes.get(),
                                                     m_scene_box.get(), m_n, BoundsUnion(),
                                                     Bounds3::empty(), m_main.get());
                });
        m_host_scene_box = Bounds3::empty();
        audit_cuda_memcpy_async();
        check_cuda_call(cudaMemcpyAsync(&m_host_scene_box, m_scene_box.get(), sizeof(Bounds3),
                                        cudaMemcpyDeviceToHost, m_main.get()),
                        "build_edge_lbvh_gpu(): failed to copy scene bounds");

        int *ids = m_ids.get();
        // Ids 0..n-1 become the values sorted along with the codes. In overlap mode this runs on
        // the second stream while the host waits for the scene box below.
        launch_items("init_sequence_kernel", (uint64_t) m_n, m_sequence_stream,
                     "build_edge_lbvh_gpu(): failed to launch primitive-index initialization",
                     [&](int i) { ids[i] = i; });
        if (overlap()) {
            audit_cuda_event_record();
            check_cuda_call(cudaEventRecord(m_event.get(), m_sequence_stream),
                            "build_edge_lbvh_gpu(): failed to record sequence-ready event");
        }

        // The codes need the scene box on the host, so the main stream must finish the reduction
        // and the copy first.
        audit_cuda_stream_synchronize();
        check_cuda_call(cudaStreamSynchronize(m_main.get()),
                        "build_edge_lbvh_gpu(): failed to reduce scene bounds");
        const Bounds3 scene = m_host_scene_box;
        uint32_t *codes = m_codes.get();
        launch_items("compute_morton_codes_kernel", (uint64_t) m_n, m_main.get(),
                     "build_edge_lbvh_gpu(): failed to launch Morton-code kernel",
                     [&](int i) { codes[i] = morton_code(scene, prim.load(i)); });
    }

    void sort_codes() {
        // In overlap mode the ids come from another stream, so the main stream waits for the event
        // before the sort reads them. In serial mode, stream order gives the same guarantee.
        if (overlap()) {
            audit_cuda_stream_wait_event();
            check_cuda_call(cudaStreamWaitEvent(m_main.get(), m_event.get(), 0),
                            "build_edge_lbvh_gpu(): failed to join primitive-index stream");
        }
        run_cub(audit_cub_sort, "build_edge_lbvh_gpu(): failed to size radix sort",
                "build_edge_lbvh_gpu(): failed to sort Morton codes",
                "build_edge_lbvh_gpu(): failed to launch Morton sort",
                [&](void *temp, size_t &bytes) {
                    // CUB's radix sort is stable, so equal codes keep their ids in increasing
                    // order, and each id travels with its code.
                    return cub::DeviceRadixSort::SortPairs(
                        temp, bytes, m_codes.get(), m_sorted_codes.get(), m_ids.get(),
                        m_sorted_ids.get(), m_n, 0, 32, m_main.get());
                });
    }

    void build_topology() {
        cudaStream_t s = m_main.get();
        // Through memset_int_async, -1 fills the child, primitive and parent arrays and 0 fills
        // the leaf flags, so leaves keep no children and internal nodes keep no primitive.
        memset_int_async(m_a.left_child, -1, m_nodes, s,
                         "build_edge_lbvh_gpu(): failed to init left_child");
        memset_int_async(m_a.right_child, -1, m_nodes, s,
                         "build_edge_lbvh_gpu(): failed to init right_child");
        memset_int_async(m_a.leaf_primitive, -1, m_nodes, s,
                         "build_edge_lbvh_gpu(): failed to init leaf_primitive");
        memset_int_async(m_a.is_leaf, 0, m_nodes, s,
                         "build_edge_lbvh_gpu(): failed to init is_leaf");
        memset_int_async(m_a.primitive_leaf_node, -1, m_n, s,
                         "build_edge_lbvh_gpu(): failed to init primitive_leaf_node");
        memset_int_async(m_parent.get(), -1, m_nodes, s,
                         "build_edge_lbvh_gpu(): failed to init parent");
        // Only the atomic merge in finalize_boxes reads the counters.
        if (m_modes.finalize == EdgeBVHFinalizeMode::Atomic)
            memset_int_async(m_merge_counters.get(), 0, m_merge_counters.count(), s,
                             "build_edge_lbvh_gpu(): failed to init merge counters");
        // With one edge, the single node is a leaf, and finalize_boxes fills it.
        if (m_internal == 0)
            return;

        const PrefixLength delta{ m_n, m_sorted_codes.get(), m_sorted_ids.get() };
        int *left = m_a.left_child, *right = m_a.right_child, *parent = m_parent.get();
        const int n = m_n;
        launch_items("build_radix_tree_kernel", (uint64_t) m_internal, s,
                     "build_edge_lbvh_gpu(): failed to launch radix-tree kernel",
                     [&](int i) { build_radix_node(i, n, delta, left, right, parent); });

        // Host topology and levels are needed only for level-by-level merging or the treelet pass.
        if (m_modes.finalize != EdgeBVHFinalizeMode::LevelByLevel && !m_treelets)
            return;
        // The kernel wrote the children on a non-blocking stream, which a plain cudaMemcpy does
        // not wait for, so the stream is synchronised before the copies.
        audit_cuda_stream_synchronize();
        check_cuda_call(cudaStreamSynchronize(s),
                        "build_edge_lbvh_gpu(): failed to prepare host topology");
        m_host_left = copy_int_buffer_to_host(m_a.left_child, m_nodes,
                                              "build_edge_lbvh_gpu(): failed to copy left_child");
        m_host_right = copy_int_buffer_to_host(m_a.right_child, m_nodes,
                                               "build_edge_lbvh_gpu(): failed to copy right_child");
        // Nodes 0..n-2 are internal and the rest are leaves, matching the layout the radix tree
        // writes.
        std::vector<int> leaf_flags((size_t) m_nodes, 1);
        std::fill(leaf_flags.begin(), leaf_flags.begin() + m_internal, 0);
        m_levels = build_host_tree_levels_from_topology(m_host_left, m_host_right, leaf_flags);
        size_t levelled = 0;
        // Level 0 holds no internal node, so summing from 1 counts every internal node that got a
        // height.
        for (size_t h = 1; h < m_levels.levels.size(); ++h)
            levelled += m_levels.levels[h].size();
        require_local(levelled == (size_t) m_internal,
                      "build_edge_lbvh_gpu(): failed to levelize every internal node.");
    }

    void finalize_boxes() {
        const int n = m_n;
        const int *sorted_ids = m_sorted_ids.get(), *parent = m_parent.get();
        const int *left = m_a.left_child, *right = m_a.right_child;
        int *leaf_primitive = m_a.leaf_primitive, *is_leaf = m_a.is_leaf,
            *primitive_leaf_node = m_a.primitive_leaf_node, *counters = m_merge_counters.get();
        const BoxArrays prim = m_prim, node = m_node;
        // The i-th sorted key becomes leaf n - 1 + i. The leaf takes its primitive's box and id,
        // and primitive_leaf_node maps the primitive back to the leaf.
        auto finalize_leaf = [=](int i) {
            const int leaf = n - 1 + i, p = sorted_ids[i];
            node.store(leaf, prim.load(p));
            leaf_primitive[leaf] = p;
            is_leaf[leaf] = 1;
            primitive_leaf_node[p] = leaf;
            return leaf;
        };

        if (m_modes.finalize == EdgeBVHFinalizeMode::Atomic) {
            launch_items("finalize_leaves_and_bounds_kernel", (uint64_t) n, m_main.get(),
                         "build_edge_lbvh_gpu(): failed to launch bounds-finalization kernel",
                         [&](int i) {
                             // The second thread to reach a node merges it: both
                             // children's boxes are final by then.
                             for (int v = parent[finalize_leaf(i)]; v >= 0; v = parent[v]) {
                                 // The fences order the box writes against the counter: the first
                                 // thread's leaf or merged box is visible before its increment,
                                 // and the second thread reads the children after its own
                                 // increment.
                                 threadfence();
                                 // The first thread to arrive reads 0 and stops; the second reads
                                 // 1 and merges. For node v with children A and B, the thread from
                                 // A exits at v, and the thread from B merges both and goes on to
                                 // parent[v], so each internal node is merged once.
                                 if (atomicAdd(&counters[v], 1) == 0)
                                     break;
                                 threadfence();
                                 node.merge_children(v, left[v], right[v]);
                             }
                         });
            return;
        }

        launch_items("finalize_leaf_nodes_kernel", (uint64_t) n, m_main.get(),
                     "build_edge_lbvh_gpu(): failed to launch leaf-finalization kernel",
                     [&](int i) { finalize_leaf(i); });
        if (m_internal == 0)
            return;
        // In level-by-level mode, leaves come first, then one launch per height in increasing
        // order. A node's children have lower heights, and launches on one stream run in order, so
        // the children's boxes are final when the node merges.
        const FlatNodeLevels flat = flatten_node_levels(m_levels.levels);
        CudaBuffer<int> level_nodes(flat.nodes.size());
        if (!flat.nodes.empty())
            upload_ints(level_nodes.get(), flat.nodes.data(), flat.nodes.size(),
                        "build_edge_lbvh_gpu(): failed to upload internal-node levels");
        for (int h = 1; h <= m_levels.max_level; ++h) {
            // offsets has one more entry than there are levels, so h + 1 stays in range up to
            // max_level.
            const int begin = flat.offsets[(size_t) h],
                      count = flat.offsets[(size_t) h + 1] - begin;
            if (count == 0)
                continue;
            const int *nodes = level_nodes.get() + begin;
            launch_items("merge_internal_bounds_kernel", (uint64_t) count, m_main.get(),
                         "build_edge_lbvh_gpu(): failed to launch internal-node merge", [&](int t) {
                             const int v = nodes[t];
                             node.merge_children(v, left[v], right[v]);
                         });
        }
    }

    bool overlap() const { return m_modes.stream == EdgeBVHBuildStreamMode::Overlap; }

    const int m_n, m_nodes, m_internal;
    // m_a refers to the caller's arrays, which must outlive the build; build_edge_bvh_gpu keeps
    // the object for one call only.
    const EdgeBvhBuildArrays &m_a;
    const EdgeBvhModes m_modes;
    const bool m_treelets;
    BoxArrays m_prim{}, m_node{};
    CudaBuffer<Bounds3> m_prim_boxes, m_scene_box;
    CudaBuffer<uint32_t> m_codes, m_sorted_codes;
    CudaBuffer<int> m_ids, m_sorted_ids, m_parent, m_merge_counters;
    CudaBuffer<float> m_costs;
    CudaStreamHandle m_main, m_second;
    CudaEventHandle m_event;
    cudaStream_t m_sequence_stream;
    Bounds3 m_host_scene_box = Bounds3::empty();
    std::vector<int> m_host_left, m_host_right;
    HostTreeLevels m_levels;
};

/// The settings the builder reads, in their order.
EdgeBvhModes read_gpu_modes() {
    // Only the four settings the build reads are set here; layout and compaction keep their
    // EdgeBvhModes defaults. An invalid value throws from the first setting read that holds it.
    EdgeBvhModes modes;
    modes.stream = active_edge_bvh_build_stream_mode();
    modes.post_build = active_edge_bvh_post_build_strategy();
    modes.finalize = active_edge_bvh_finalize_mode();
    modes.treelet_schedule = active_edge_bvh_treelet_schedule_mode();
    return modes;
}

} // namespace

void build_edge_bvh_gpu(int primitive_count, const EdgeBvhBuildArrays &arrays,
                        const EdgeBvhModes *modes) {
    // Both checks come before any device work. Zero edges is an error here, unlike in
    // compute_edge_optix_aabbs_gpu.
    require_local(primitive_count > 0, "build_edge_lbvh_gpu(): primitive_count must be positive.");
    require_local(primitive_count <= kMaxEdgeBvhPrimitives,
                  "build_edge_lbvh_gpu(): primitive_count exceeds the 32-bit node index range.");
    run_labelled(kLabel, [&] {
        const EdgeBvhModes active = modes ? *modes : read_gpu_modes();
        // The build object is a temporary, so its scratch buffers, streams and event are released
        // when this statement ends, after run() has waited.
        LbvhBuild(primitive_count, arrays, active).run();
    });
}

void build_edge_bvh_gpu(int primitive_count, const float *start_x, const float *start_y,
                        const float *start_z, const float *vector_x, const float *vector_y,
                        const float *vector_z, float *prim_min_x, float *prim_min_y,
                        float *prim_min_z, float *prim_max_x, float *prim_max_y, float *prim_max_z,
                        float *node_bbox_min_x, float *node_bbox_min_y, float *node_bbox_min_z,
                        float *node_bbox_max_x, float *node_bbox_max_y, float *node_bbox_max_z,
                        int *left_child, int *right_child, int *leaf_primitive, int *is_leaf,
                        int *primitive_leaf_node) {
    // Packs the pointers in x, y, z order; with no modes argument, the settings are read.
    const EdgeBvhBuildArrays arrays = {
        { start_x, start_y, start_z },
        { vector_x, vector_y, vector_z },
        { prim_min_x, prim_min_y, prim_min_z },
        { prim_max_x, prim_max_y, prim_max_z },
        { node_bbox_min_x, node_bbox_min_y, node_bbox_min_z },
        { node_bbox_max_x, node_bbox_max_y, node_bbox_max_z },
        left_child,
        right_child,
        leaf_primitive,
        is_leaf,
        primitive_leaf_node,
    };
    build_edge_bvh_gpu(primitive_count, arrays);
}

} // namespace mivo
