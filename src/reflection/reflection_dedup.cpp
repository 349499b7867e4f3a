// De-duplication of reflection chains on the CUDA runtime and CUB stand-ins:
// a stable sort of the rays by a hash of their triangle sequences, cluster
// ids from a scan over the boundaries, the same again by a hash of the last
// image source's cell within each cluster, then one kernel that writes each
// cluster's first ray. Boundaries compare the sequences and cells
// themselves, so chains whose hashes collide are never merged.
#include "reflection/reflection_dedup.h"

#include <mivo/audit.h>
#include <mivo/require.h>

#include "platform/cub.h"
#include "platform/cuda_helpers.h"

#include <drjit-core/jit.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace mivo {

namespace {

constexpr unsigned kBlockSize = 256;
/// Key of a ray without a chain; it sorts last.
constexpr uint64_t kNoChain = ~0ull;
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr float kMinCellSize = 1e-12f;
/// The twelve float slot arrays, in argument order: t, u, v, hit, normal, image source.
constexpr int kFloatArrays = 12;

/// This file's allocation-failure prefix.
constexpr const char *kAllocFailure = "reflection_dedup_gpu(): cudaMalloc failed: ";

/// A cell of the image-source grid, per axis.
struct Cell {
    int64_t x, y, z;
    bool operator==(const Cell &) const = default;
};

/// The traced chains as the kernels read them.
struct Chains {
    int n, mb;
    const int32_t *bounce_counts, *shape_ids, *local_ids;
    const float *floats[kFloatArrays];
    const int32_t *mesh_offsets;
    int mesh_count;
    const int32_t *table;
    int table_length;
    double inverse_cell_size;

    /// Bounces of ray `r`, within the slots it has.
    int bounces(int r) const { return std::clamp(bounce_counts[r], 0, mb); }

    size_t slot(int r, int b) const { return (size_t) r * (size_t) mb + (size_t) b; }

    /// Canonical global triangle id of a slot, as an unsigned word.
    uint32_t canonical_prim(size_t s) const {
        const int32_t shape = shape_ids[s];
        const int32_t base = shape >= 0 && shape < mesh_count ? mesh_offsets[shape] : 0;
        int32_t g = base + local_ids[s];
        if (table && g >= 0 && g < table_length && table[g] >= 0)
            g = table[g];
        return (uint32_t) g;
    }

    bool same_sequence(int a, int b) const {
        const int count = bounces(a);
        if (count != bounces(b))
            return false;
        for (int k = 0; k < count; ++k)
            if (canonical_prim(slot(a, k)) != canonical_prim(slot(b, k)))
                return false;
        return true;
    }

    /// Cell of one coordinate, computed in double precision so that small
    /// cells and large coordinates stay distinct. Where cells are finer than
    /// float spacing (|q| >= 2^62), each float value is its own cell.
    int64_t quantise(float x) const {
        const double q = std::nearbyint((double) x * inverse_cell_size);
        if (std::fabs(q) < 0x1p62)
            return (int64_t) q;
        const int64_t own = (int64_t) (1ull << 62) + std::bit_cast<uint32_t>(std::fabs(x));
        return std::signbit(x) ? -own : own;
    }

    /// Cell of the image source after ray `r`'s last bounce.
    Cell last_image_cell(int r) const {
        const size_t s = slot(r, std::max(bounces(r) - 1, 0));
        return { quantise(floats[9][s]), quantise(floats[10][s]), quantise(floats[11][s]) };
    }
};

uint32_t cell_hash(const Cell &c) {
    const uint64_t h = ((uint64_t) c.x * 73856093ull) ^ ((uint64_t) c.y * 19349663ull) ^
                       ((uint64_t) c.z * 83492791ull);
    return (uint32_t) (h ^ (h >> 32));
}

// --- Kernels (one thread per ray or sorted position) ---------------------------------

void reflection_dedup_build_keys_kernel(int i, const Chains &c, uint64_t *keys,
                                        int32_t *ray_indices) {
    ray_indices[i] = i;
    const int count = c.bounces(i);
    if (count < 1) {
        keys[i] = kNoChain;
        return;
    }
    uint64_t h = kFnvOffsetBasis;
    for (int b = 0; b < count; ++b)
        h = (h ^ (uint64_t) c.canonical_prim(c.slot(i, b))) * kFnvPrime;
    const uint64_t key = h ^ ((uint64_t) (uint32_t) count << 56);
    keys[i] = key == kNoChain ? kNoChain - 1 : key; // a chain is never "no chain"
}

/// Flags sorted position i where a new chain cluster starts.
void reflection_dedup_mark_chain_boundaries_kernel(int i, const Chains &c, const uint64_t *keys,
                                                   const int32_t *rays, int32_t *flags) {
    if (keys[i] == kNoChain)
        flags[i] = 0;
    else
        flags[i] = i == 0 || keys[i] != keys[i - 1] || !c.same_sequence(rays[i], rays[i - 1]);
}

/// Flags sorted position i where a new image-source cluster starts.
void reflection_dedup_mark_cell_boundaries_kernel(int i, const Chains &c, const uint64_t *keys,
                                                  const int32_t *rays, int32_t *flags) {
    if (keys[i] == kNoChain)
        flags[i] = 0;
    else
        flags[i] = i == 0 || keys[i] != keys[i - 1] ||
                   !(c.last_image_cell(rays[i]) == c.last_image_cell(rays[i - 1]));
}

/// Turns the inclusive sums of the flags into zero-based cluster ids.
void reflection_dedup_zero_base_ids_kernel(int i, const uint64_t *keys, int32_t *ids) {
    if (keys[i] != kNoChain)
        ids[i] -= 1;
}

void reflection_dedup_sub_cluster_kernel(int i, const Chains &c, const uint64_t *keys,
                                         const int32_t *rays, const int32_t *cluster_ids,
                                         uint64_t *sub_keys, int32_t *sub_rays) {
    const int32_t r = rays[i];
    sub_rays[i] = r;
    if (keys[i] == kNoChain) {
        sub_keys[i] = kNoChain;
        return;
    }
    sub_keys[i] = ((uint64_t) (uint32_t) cluster_ids[i] << 32) | cell_hash(c.last_image_cell(r));
}

struct Outputs {
    int32_t *bounce_counts, *shape_ids, *local_ids;
    float *floats[kFloatArrays];
    int32_t *discovery_counts, *representatives;
};

void reflection_dedup_compact_kernel(int i, const Chains &c, const uint64_t *sub_keys,
                                     const int32_t *rays, const int32_t *ids, int32_t *counter,
                                     const Outputs &out) {
    if (sub_keys[i] == kNoChain)
        return;
    const int32_t cluster = ids[i];
    atomicAdd(&out.discovery_counts[cluster], 1);
    if (i > 0 && ids[i - 1] == cluster)
        return; // not the cluster's first member
    atomicMax(counter, cluster + 1);
    const int32_t r = rays[i];
    const int count = c.bounces(r);
    out.representatives[cluster] = r;
    out.bounce_counts[cluster] = count;
    for (int b = 0; b < count; ++b) {
        const size_t from = c.slot(r, b), to = c.slot(cluster, b);
        out.shape_ids[to] = c.shape_ids[from];
        out.local_ids[to] = c.local_ids[from];
        for (int k = 0; k < kFloatArrays; ++k)
            out.floats[k][to] = c.floats[k][from];
    }
}

// --- Host side -------------------------------------------------------------------------

/// Runs `kernel(i)` for i in [0, n) in blocks of 256 threads, counted under `label`.
template <typename Kernel>
void launch(cudaStream_t stream, const char *label, int n, const char *what, const Kernel &kernel) {
    const unsigned blocks = (unsigned) ((n + kBlockSize - 1) / kBlockSize);
    audit_cuda_kernel_launch(label, blocks, 1, 1, kBlockSize, 1, 1, (uint64_t) n);
    cuda_launch(dim3(blocks), dim3(kBlockSize), stream, [&](const KernelThread &t) {
        const uint64_t i = t.global_x();
        if (i < (uint64_t) n)
            kernel((int) i);
    });
    check_cuda_last_error(what);
}

/// Sorts (key, ray) pairs over all 64 key bits with CUB's two-phase call.
void sort_pairs(cudaStream_t stream, const uint64_t *keys, uint64_t *sorted_keys,
                const int32_t *rays, int32_t *sorted_rays, int n, const char *size_what,
                const char *run_what) {
    size_t bytes = 0;
    audit_cub_sort();
    check_cuda_call(cub::DeviceRadixSort::SortPairs(nullptr, bytes, keys, sorted_keys, rays,
                                                    sorted_rays, n, 0, 64, stream),
                    size_what);
    CudaBuffer<uint8_t> temp(std::max<size_t>(bytes, 1), kAllocFailure);
    audit_cub_sort();
    check_cuda_call(cub::DeviceRadixSort::SortPairs(temp.get(), bytes, keys, sorted_keys, rays,
                                                    sorted_rays, n, 0, 64, stream),
                    run_what);
}

void clear(void *ptr, int value, size_t bytes, cudaStream_t stream, const char *what) {
    audit_cuda_memset_async();
    check_cuda_call(cudaMemsetAsync(ptr, value, bytes, stream), what);
}

} // namespace

int reflection_dedup_gpu(int n_rays, int max_bounces, const int32_t *bounce_counts,
                         const int32_t *shape_ids, const int32_t *local_prim_ids, const float *t,
                         const float *bary_u, const float *bary_v, const float *hit_x,
                         const float *hit_y, const float *hit_z, const float *normal_x,
                         const float *normal_y, const float *normal_z, const float *image_x,
                         const float *image_y, const float *image_z, const int32_t *mesh_offsets,
                         int mesh_count, const int32_t *canonical_prim_table, int table_length,
                         float image_source_tolerance, int32_t *out_bounce_counts,
                         int32_t *out_shape_ids, int32_t *out_local_prim_ids, float *out_t,
                         float *out_bary_u, float *out_bary_v, float *out_hit_x, float *out_hit_y,
                         float *out_hit_z, float *out_normal_x, float *out_normal_y,
                         float *out_normal_z, float *out_image_x, float *out_image_y,
                         float *out_image_z, int32_t *out_discovery_counts,
                         int32_t *out_representatives) {
    require(n_rays >= 0, "reflection_dedup_gpu(): n_rays must be non-negative.");
    require(max_bounces >= 1, "reflection_dedup_gpu(): max_bounces must be positive.");
    if (n_rays == 0)
        return 0;
    // Slots are indexed with 32-bit ids elsewhere; refuse what they cannot address.
    require((int64_t) n_rays * max_bounces <= std::numeric_limits<int32_t>::max(),
            "reflection_dedup_gpu(): n_rays * max_bounces exceeds the 32-bit slot range.");

    // The CPU build's stream is the default one, ordered after Dr.Jit's
    // queued work (which may still fill the buffers).
    jit_sync_thread();
    const cudaStream_t stream = nullptr;
    const int n = n_rays;
    const float cell =
        image_source_tolerance > kMinCellSize ? image_source_tolerance : kMinCellSize;
    const Chains chains{ n,
                         max_bounces,
                         bounce_counts,
                         shape_ids,
                         local_prim_ids,
                         { t, bary_u, bary_v, hit_x, hit_y, hit_z, normal_x, normal_y, normal_z,
                           image_x, image_y, image_z },
                         mesh_offsets,
                         std::max(mesh_count, 0),
                         canonical_prim_table,
                         canonical_prim_table ? std::max(table_length, 0) : 0,
                         1.0 / (double) cell };
    const Outputs out{ out_bounce_counts,
                       out_shape_ids,
                       out_local_prim_ids,
                       { out_t, out_bary_u, out_bary_v, out_hit_x, out_hit_y, out_hit_z,
                         out_normal_x, out_normal_y, out_normal_z, out_image_x, out_image_y,
                         out_image_z },
                       out_discovery_counts,
                       out_representatives };

    const size_t count = (size_t) n;
    CudaBuffer<uint64_t> keys(count, kAllocFailure), sorted_keys(count, kAllocFailure),
        sub_keys(count, kAllocFailure), sorted_sub_keys(count, kAllocFailure);
    CudaBuffer<int32_t> rays(count, kAllocFailure), sorted_rays(count, kAllocFailure),
        flags(count, kAllocFailure), cluster_ids(count, kAllocFailure),
        sub_rays(count, kAllocFailure), sorted_sub_rays(count, kAllocFailure),
        final_ids(count, kAllocFailure), counter(1, kAllocFailure);

    clear(out_discovery_counts, 0, count * sizeof(int32_t), stream,
          "reflection_dedup_gpu(): failed to clear discovery counts");
    clear(out_representatives, 0xFF, count * sizeof(int32_t), stream,
          "reflection_dedup_gpu(): failed to clear representative indices");
    clear(counter.get(), 0, sizeof(int32_t), stream,
          "reflection_dedup_gpu(): failed to clear unique counter");

    // Chain clusters: equal triangle sequences.
    launch(stream, "reflection_dedup_build_keys_kernel", n,
           "reflection_dedup_gpu(): failed to launch build-keys kernel",
           [&](int i) { reflection_dedup_build_keys_kernel(i, chains, keys.get(), rays.get()); });
    sort_pairs(stream, keys.get(), sorted_keys.get(), rays.get(), sorted_rays.get(), n,
               "reflection_dedup_gpu(): failed to size first radix sort",
               "reflection_dedup_gpu(): failed to run first radix sort");
    launch(stream, "reflection_dedup_mark_boundaries_kernel", n,
           "reflection_dedup_gpu(): failed to launch first boundary kernel", [&](int i) {
               reflection_dedup_mark_chain_boundaries_kernel(i, chains, sorted_keys.get(),
                                                             sorted_rays.get(), flags.get());
           });
    size_t scan_bytes = 0;
    audit_cub_scan();
    check_cuda_call(cub::DeviceScan::InclusiveSum(nullptr, scan_bytes, flags.get(),
                                                  cluster_ids.get(), n, stream),
                    "reflection_dedup_gpu(): failed to size first scan");
    CudaBuffer<uint8_t> scan_temp(std::max<size_t>(scan_bytes, 1), kAllocFailure);
    audit_cub_scan();
    check_cuda_call(cub::DeviceScan::InclusiveSum(scan_temp.get(), scan_bytes, flags.get(),
                                                  cluster_ids.get(), n, stream),
                    "reflection_dedup_gpu(): failed to run first scan");
    launch(stream, "reflection_dedup_zero_base_ids_kernel", n,
           "reflection_dedup_gpu(): failed to launch first id-fix kernel", [&](int i) {
               reflection_dedup_zero_base_ids_kernel(i, sorted_keys.get(), cluster_ids.get());
           });

    // Sub-clusters: equal cells of the last image source within a chain cluster.
    launch(stream, "reflection_dedup_sub_cluster_kernel", n,
           "reflection_dedup_gpu(): failed to launch sub-cluster kernel", [&](int i) {
               reflection_dedup_sub_cluster_kernel(i, chains, sorted_keys.get(), sorted_rays.get(),
                                                   cluster_ids.get(), sub_keys.get(),
                                                   sub_rays.get());
           });
    sort_pairs(stream, sub_keys.get(), sorted_sub_keys.get(), sub_rays.get(), sorted_sub_rays.get(),
               n, "reflection_dedup_gpu(): failed to size second radix sort",
               "reflection_dedup_gpu(): failed to run second radix sort");
    launch(stream, "reflection_dedup_mark_boundaries_kernel", n,
           "reflection_dedup_gpu(): failed to launch second boundary kernel", [&](int i) {
               reflection_dedup_mark_cell_boundaries_kernel(i, chains, sorted_sub_keys.get(),
                                                            sorted_sub_rays.get(), flags.get());
           });
    audit_cub_scan();
    check_cuda_call(cub::DeviceScan::InclusiveSum(scan_temp.get(), scan_bytes, flags.get(),
                                                  final_ids.get(), n, stream),
                    "reflection_dedup_gpu(): failed to run second scan");
    launch(stream, "reflection_dedup_zero_base_ids_kernel", n,
           "reflection_dedup_gpu(): failed to launch second id-fix kernel", [&](int i) {
               reflection_dedup_zero_base_ids_kernel(i, sorted_sub_keys.get(), final_ids.get());
           });
    launch(stream, "reflection_dedup_compact_kernel", n,
           "reflection_dedup_gpu(): failed to launch compact kernel", [&](int i) {
               reflection_dedup_compact_kernel(i, chains, sorted_sub_keys.get(),
                                               sorted_sub_rays.get(), final_ids.get(),
                                               counter.get(), out);
           });

    int32_t clusters = 0;
    audit_cuda_memcpy_async();
    check_cuda_call(
        cudaMemcpyAsync(&clusters, counter.get(), sizeof(int32_t), cudaMemcpyDeviceToHost, stream),
        "reflection_dedup_gpu(): failed to copy unique count");
    audit_cuda_stream_synchronize();
    check_cuda_call(cudaStreamSynchronize(stream),
                    "reflection_dedup_gpu(): failed to finish dedup stream");
    return clusters;
}

} // namespace mivo
