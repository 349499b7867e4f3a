// Records of the reflection traces: their options, the reflection chains of
// the native trace and the per-bounce records of the Dr.Jit bounce sequence.
// Counts are plain ints; integer and mask arrays carry no derivatives in
// either flavour.
#pragma once

#include <mivo/backend.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace mivo {

/// Values of ReflectionTraceOptions::export_mode: which arrays the native
/// trace fills.
enum ReflectionExportMode : int32_t {
    kReflectionExportFull = 0,
    kReflectionExportMinimal = 1,
    kReflectionExportCountOnly = 2,
};

/// Options of Scene::trace_reflections and Scene::trace_bounces.
struct ReflectionTraceOptions {
    /// Merge chains with equal canonical triangle sequences whose last image
    /// sources fall into one cell (full export mode, native trace only).
    bool deduplicate = false;
    /// Canonical id per global triangle id for the merge; entries < 0 and ids
    /// outside the table keep the triangle's own id.
    Int canonical_prim_table;
    /// Cell size of the last image sources in the merge (at least 1e-12 is used).
    float image_source_tolerance = 1e-5f;
    int32_t export_mode = kReflectionExportFull;
    /// Also trace the ray that leaves the last reflection (not in COUNT_ONLY).
    bool return_trailing = true;

    DRJIT_STRUCT(ReflectionTraceOptions, deduplicate, canonical_prim_table, image_source_tolerance,
                 export_mode, return_trailing)
};

/// Reflection chains of a ray batch. Slot arrays hold `max_bounces` entries
/// per row, slot = row * max_bounces + bounce; a row is a ray, or a cluster of
/// equivalent rays after de-duplication. Empty slots hold t = +inf, zero
/// vectors and ids of -1. Members an export mode does not fill keep the
/// width-1 defaults below.
template <typename Float_>
struct ReflectionChainData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t max_bounces = 0;
    int32_t ray_count = 0; ///< rows: rays, or clusters after de-duplication
    Int bounce_count = Int(0);
    Int discovery_count = Int(0);           ///< rays that found the row's chain
    Int representative_ray_index = Int(-1); ///< the ray whose chain the row holds
    Float t = Float(dr::Infinity<float>);   ///< per slot, along the slot's own segment
    Array3f hit_points = Array3f(0.f);
    Array3f geo_normals = Array3f(0.f); ///< unit, against the incoming direction
    Array3f image_sources = Array3f(0.f);
    Array3f plane_points = Array3f(0.f);
    Array3f plane_normals = Array3f(0.f);
    Int shape_ids = Int(-1);
    Int prim_ids = Int(-1);
    Int local_prim_ids = Int(-1);
    Int global_prim_ids = Int(-1);
    Float trailing_t = Float(dr::Infinity<float>); ///< hit of the ray after the last reflection
    Int trailing_prim = Int(-1);
    Array3f trailing_dir = Array3f(0.f);
    Array3f trailing_origin = Array3f(0.f);

    Bool is_valid() const { return prim_ids >= Int(0); }

    DRJIT_STRUCT(ReflectionChainData, max_bounces, ray_count, bounce_count, discovery_count,
                 representative_ray_index, t, hit_points, geo_normals, image_sources, plane_points,
                 plane_normals, shape_ids, prim_ids, local_prim_ids, global_prim_ids, trailing_t,
                 trailing_prim, trailing_dir, trailing_origin)
};

/// One bounce of every ray of a trace. Rays that did not reflect at this
/// bounce hold t = +inf, zero vectors and ids of -1.
template <typename Float_>
struct ReflectionBounceData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float t = Float(dr::Infinity<float>);
    Array3f hit_points = Array3f(0.f);
    Array3f geo_normals = Array3f(0.f);
    Array3f image_sources = Array3f(0.f);
    Array3f plane_points = Array3f(0.f);  ///< the arrays of `hit_points`
    Array3f plane_normals = Array3f(0.f); ///< the arrays of `geo_normals`
    Int shape_ids = Int(-1);
    Int prim_ids = Int(-1);
    Int local_prim_ids = Int(-1);
    Int global_prim_ids = Int(-1);

    Bool is_valid() const { return prim_ids >= Int(0); }

    DRJIT_STRUCT(ReflectionBounceData, t, hit_points, geo_normals, image_sources, plane_points,
                 plane_normals, shape_ids, prim_ids, local_prim_ids, global_prim_ids)
};

/// The Dr.Jit bounce sequence of a ray batch: per-ray counts and one record
/// per bounce. `bounces` holds `max_bounces` entries, or none for an empty
/// batch: readers bound their index by its length.
template <typename Float_>
struct ReflectionTraceData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Bounce = ReflectionBounceData<Float>;

    int32_t max_bounces = 0;
    int32_t ray_count = 0;
    bool deduplicate_requested = false;
    bool deduplicate_applied = false;
    Int bounce_count = Int(0);
    Int discovery_count = Int(0);           ///< 1 where the ray reflected
    Int representative_ray_index = Int(-1); ///< the ray's own index where it reflected
    Bool dedup_keep_mask = Bool(false);     ///< bounce_count > 0
    std::vector<Bounce> bounces;

    Bool is_valid() const { return bounce_count > Int(0); }

    DRJIT_STRUCT(ReflectionTraceData, max_bounces, ray_count, deduplicate_requested,
                 deduplicate_applied, bounce_count, discovery_count, representative_ray_index,
                 dedup_keep_mask, bounces)
};

} // namespace mivo
