// GPU side of the edge hierarchy after its raw build: compaction from a host
// plan, and the dirty-ancestor refit (marking, then one level at a time).
#include "edge/edge_bvh_support.h"

namespace mivo {

using namespace edge_cuda;

// Builds the compacted tree from host plans indexed by compacted node i: preorder_map[i] names the
// raw node whose box node i copies, the child plans give its new children, and for a node whose
// leaf_count_plan is at least 1, leaf_begin_plan gives the first entry of leaf_slots that receives
// its raw subtree's primitives.
void compact_edge_bvh_gpu(int primitive_count, int raw_node_count, const int *raw_left_child,
                          const int *raw_right_child, const int *raw_leaf_primitive,
                          const float *raw_min_x, const float *raw_min_y, const float *raw_min_z,
                          const float *raw_max_x, const float *raw_max_y, const float *raw_max_z,
                          int compacted_node_count, const int *left_child_plan,
                          const int *right_child_plan, const int *preorder_map,
                          const int *leaf_begin_plan, const int *leaf_count_plan, float *min_x,
                          float *min_y, float *min_z, float *max_x, float *max_y, float *max_z,
                          int *left_child, int *right_child, int *leaf_slots,
                          int *primitive_leaf_node) {
    require_local(primitive_count >= 0,
                  "compact_edge_bvh_gpu(): primitive_count must be non-negative.");
    require_local(raw_node_count >= 0,
                  "compact_edge_bvh_gpu(): raw_node_count must be non-negative.");
    require_local(compacted_node_count >= 0,
                  "compact_edge_bvh_gpu(): compacted_node_count must be non-negative.");
    run_labelled("compact_edge_bvh_gpu(): ", [&] {
        // With a compacted count of 0, no upload and no kernel runs, but the device is still
        // synchronised at the end.
        const uint64_t count = (uint64_t) compacted_node_count;
        CudaBuffer<int> left_plan(count), right_plan(count), map(count), begin_plan(count),
            count_plan(count);
        if (count > 0) {
            upload_ints(left_plan.get(), left_child_plan, count,
                        "compact_edge_bvh_gpu(): failed to upload left-child plan");
            upload_ints(right_plan.get(), right_child_plan, count,
                        "compact_edge_bvh_gpu(): failed to upload right-child plan");
            upload_ints(map.get(), preorder_map, count,
                        "compact_edge_bvh_gpu(): failed to upload preorder map");
            upload_ints(begin_plan.get(), leaf_begin_plan, count,
                        "compact_edge_bvh_gpu(): failed to upload leaf-begin plan");
            upload_ints(count_plan.get(), leaf_count_plan, count,
                        "compact_edge_bvh_gpu(): failed to upload leaf-count plan");

            const ConstBoxArrays raw = { { raw_min_x, raw_min_y, raw_min_z },
                                         { raw_max_x, raw_max_y, raw_max_z } };
            const BoxArrays out = { { min_x, min_y, min_z }, { max_x, max_y, max_z } };
            const int *m = map.get(), *lp = left_plan.get(), *rp = right_plan.get();
            // Boxes and children are copied as given; child indices from the plan are written
            // without any check against the node count.
            launch_items("emit_compacted_nodes_kernel", count, nullptr,
                         "compact_edge_bvh_gpu(): failed to emit compacted nodes", [&](int i) {
                             // The box of compacted node i is the raw box of node m[i] as it
                             // stands; nothing is refitted here.
                             out.store(i, raw.load(m[i]));
                             left_child[i] = lp[i];
                             right_child[i] = rp[i];
                         });

            const int *bp = begin_plan.get(), *cp = count_plan.get();
            launch_items("emit_compacted_leaf_primitives_kernel", count, nullptr,
                         "compact_edge_bvh_gpu(): failed to emit compacted leaves", [&](int i) {
                             // Plan entries with a count below 1 own no slots, so their threads
                             // write nothing to leaf_slots or primitive_leaf_node.
                             if (cp[i] < 1)
                                 return;
                             // The raw subtree's primitives, left to right.
                             constexpr int kStack = 8;
                             // A raw node with leaf_primitive >= 0 counts as a leaf; its primitive
                             // goes to the next slot, and that primitive is recorded as living in
                             // compacted node i.
                             int stack[kStack], size = 0, slot = bp[i];
                             stack[size++] = m[i];
                             while (size > 0) {
                                 const int v = stack[size - 1];
                                 const int p = raw_leaf_primitive[v];
                                 if (p >= 0) {
                                     leaf_slots[slot++] = p;
                                     primitive_leaf_node[p] = i;
                                     --size;
                                     continue;
                                 }
                                 // The top entry is overwritten by the right child and the left
                                 // child is pushed above it, so the left subtree is emptied first.
                                 // Example: v has leaf children a (primitive 3) and b (primitive
                                 // 5); the stack goes [v] to [b, a], 3 is written to slot bp[i],
                                 // then 5 to bp[i] + 1.
                                 if (raw_right_child[v] >= 0)
                                     stack[size - 1] = raw_right_child[v];
                                 else
                                     --size;
                                 if (raw_left_child[v] >= 0 && size < kStack)
                                     stack[size++] = raw_left_child[v];
                             }
                         });
        }
        // Blocks until the whole device is idle, so every output array is complete when the call
        // returns.
        synchronize_cuda("compact_edge_bvh_gpu(): failed to finish GPU compaction");
    });
}

// Sets marks[v] = 1 on every node from each listed leaf node up to the root; the walk ends at a
// negative parent.
void mark_edge_bvh_dirty_ancestors_gpu(int node_count, int leaf_count, const int *leaf_nodes,
                                       const int *node_parent, int *marks, bool clear) {
    require_local(node_count >= 0,
                  "mark_edge_bvh_dirty_ancestors_gpu(): node_count must be non-negative.");
    require_local(leaf_count >= 0,
                  "mark_edge_bvh_dirty_ancestors_gpu(): leaf_count must be non-negative.");
    require_local(node_parent || node_count == 0,
                  "mark_edge_bvh_dirty_ancestors_gpu(): node_parent pointer is null.");
    require_local(marks || node_count == 0,
                  "mark_edge_bvh_dirty_ancestors_gpu(): output mark pointer is null.");
    require_local(leaf_nodes || leaf_count == 0,
                  "mark_edge_bvh_dirty_ancestors_gpu(): leaf_nodes pointer is null.");
    // With no nodes, nothing is cleared or marked, even when leaf_count is positive.
    if (node_count == 0)
        return;
    run_labelled("mark_edge_bvh_dirty_ancestors_gpu(): ", [&] {
        // Without clear, existing marks stay, and a walk stops as soon as it reaches one. Marks
        // left by an earlier call must therefore already cover their ancestors, or some ancestors
        // stay unmarked.
        if (clear) {
            audit_cuda_memset_async();
            check_cuda_call(cudaMemset(marks, 0, (size_t) node_count * sizeof(int)),
                            "mark_edge_bvh_dirty_ancestors_gpu(): failed to clear dirty marks");
        }
        if (leaf_count == 0)
            return;
        launch_items("mark_dirty_ancestors_kernel", (uint64_t) leaf_count, nullptr,
                     "mark_edge_bvh_dirty_ancestors_gpu(): failed to launch dirty-ancestor kernel",
                     [&](int t) {
                         // A thread stops at a node another thread marked: that
                         // thread goes on upward.
                         for (int v = leaf_nodes[t]; v >= 0; v = node_parent[v])
                             if (atomicExch(&marks[v], 1) != 0)
                                 break;
                     });
    });
}

// Refits the dirty nodes of one level: it first gathers them into scratch_selected_nodes, then
// replaces each node's box with the union of its children's boxes. The children must already hold
// their final boxes, so levels of lower height have to be done first.
void compact_and_refit_edge_bvh_level_gpu(int level_count, const int *level_nodes,
                                          const int *dirty_marks, int *scratch_selected_nodes,
                                          int *scratch_selected_count, const int *left_child,
                                          const int *right_child, float *node_bbox_min_x,
                                          float *node_bbox_min_y, float *node_bbox_min_z,
                                          float *node_bbox_max_x, float *node_bbox_max_y,
                                          float *node_bbox_max_z, float *packed_node_bounds) {
    require_local(level_count >= 0,
                  "compact_and_refit_edge_bvh_level_gpu(): level_count must be non-negative.");
    // An empty level returns before the pointer checks, so null pointers are accepted in that
    // case.
    if (level_count == 0)
        return;
    // packed_node_bounds is left out of these checks; it may be null, and then only the six box
    // arrays are updated.
    const std::pair<const void *, const char *> required[] = {
        { level_nodes, "compact_and_refit_edge_bvh_level_gpu(): level_nodes pointer is null." },
        { dirty_marks, "compact_and_refit_edge_bvh_level_gpu(): dirty_marks pointer is null." },
        { scratch_selected_nodes,
          "compact_and_refit_edge_bvh_level_gpu(): scratch_selected_nodes pointer is null." },
        { scratch_selected_count,
          "compact_and_refit_edge_bvh_level_gpu(): scratch_selected_count pointer is null." },
        { left_child, "compact_and_refit_edge_bvh_level_gpu(): left_child pointer is null." },
        { right_child, "compact_and_refit_edge_bvh_level_gpu(): right_child pointer is null." },
        { node_bbox_min_x,
          "compact_and_refit_edge_bvh_level_gpu(): node_bbox_min_x pointer is null." },
        { node_bbox_min_y,
          "compact_and_refit_edge_bvh_level_gpu(): node_bbox_min_y pointer is null." },
        { node_bbox_min_z,
          "compact_and_refit_edge_bvh_level_gpu(): node_bbox_min_z pointer is null." },
        { node_bbox_max_x,
          "compact_and_refit_edge_bvh_level_gpu(): node_bbox_max_x pointer is null." },
        { node_bbox_max_y,
          "compact_and_refit_edge_bvh_level_gpu(): node_bbox_max_y pointer is null." },
        { node_bbox_max_z,
          "compact_and_refit_edge_bvh_level_gpu(): node_bbox_max_z pointer is null." },
    };
    for (const auto &[pointer, message] : required)
        require_local(pointer != nullptr, message);

    run_labelled("compact_and_refit_edge_bvh_level_gpu(): ", [&] {
        audit_cuda_memset_async();
        // The counter must start at 0 for each level, because the atomicAdd below hands out slots
        // from it.
        check_cuda_call(cudaMemset(scratch_selected_count, 0, sizeof(int)),
                        "compact_and_refit_edge_bvh_level_gpu(): failed to clear selected count");
        // Both kernels run on the default stream, so the refit kernel starts only after this
        // gathering is finished and sees the final count.
        launch_items("compact_dirty_level_kernel", (uint64_t) level_count, nullptr,
                     "compact_and_refit_edge_bvh_level_gpu(): failed to launch dirty-level "
                     "compaction",
                     [&](int t) {
                         const int v = level_nodes[t];
                         // Negative entries in level_nodes are skipped, as are clean nodes. The
                         // order of the selected nodes depends on thread timing, which does not
                         // matter because each node is refitted on its own.
                         if (v < 0 || dirty_marks[v] == 0)
                             return;
                         scratch_selected_nodes[atomicAdd(scratch_selected_count, 1)] = v;
                     });
        const BoxArrays boxes = { { node_bbox_min_x, node_bbox_min_y, node_bbox_min_z },
                                  { node_bbox_max_x, node_bbox_max_y, node_bbox_max_z } };
        // One thread is launched per level entry, since the selected count is at most level_count.
        // Threads past the count read on the device return at once.
        launch_items("refit_selected_internal_nodes_kernel", (uint64_t) level_count, nullptr,
                     "compact_and_refit_edge_bvh_level_gpu(): failed to launch dirty-level refit",
                     [&](int t) {
                         if (t >= *scratch_selected_count)
                             return;
                         const int v = scratch_selected_nodes[t];
                         // The union is written back to node v; in each component a NaN loses
                         // against a number.
                         const Bounds3 b = boxes.merge_children(v, left_child[v], right_child[v]);
                         if (!packed_node_bounds)
                             return;
                         // The packed copy uses the Bounds3 layout at offset 6 v. For example,
                         // node 3 fills floats 18 to 23: min x, y, z, then max x, y, z.
                         float *packed = packed_node_bounds + 6 * (size_t) v;
                         packed[0] = b.min.x, packed[1] = b.min.y, packed[2] = b.min.z;
                         packed[3] = b.max.x, packed[4] = b.max.y, packed[5] = b.max.z;
                     });
    });
}

} // namespace mivo
