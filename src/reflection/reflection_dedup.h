// De-duplication of traced reflection chains: chains with the same bounce
// count, the same sequence of canonical triangle ids and last image sources
// in one quantisation cell form a cluster, written once with its size.
#pragma once

#include <cstdint>

namespace mivo {

/// Groups the chains of `n_rays` traced rays (full-mode trace buffers,
/// `max_bounces` slots per ray) into clusters and writes cluster c to output
/// row c and slots c * max_bounces onwards: the chain of its lowest ray
/// index, the cluster size as discovery count and that ray as representative.
/// Rays without a bounce form no cluster. Rows after the returned cluster
/// count keep what the caller put there, except discovery counts (0) and
/// representatives (-1). Triangle ids pass through the canonical table when
/// one is given (entries < 0 and ids outside it keep the id); image sources
/// are compared in cells of `image_source_tolerance` (at least 1e-12).
/// Returns the cluster count; runs after Dr.Jit's queued work and finishes
/// before returning.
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
                         int32_t *out_representatives);

} // namespace mivo
