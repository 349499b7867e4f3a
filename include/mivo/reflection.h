// Records of the reflection traces (their options, the reflection chains of
// the native trace and the per-bounce records of the Dr.Jit bounce sequence)
// and of the accumulation of reflected fields on a receiver grid. Counts are
// plain ints; integer and mask arrays carry no derivatives in either flavour.
#pragma once

#include <mivo/backend.h>

#include <cstdint>
#include <limits>
#include <type_traits>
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

/// A planar receiver grid: `resolution0` x `resolution1` cells of the plane
/// normal to `axis` (0 x, 1 y, 2 z) at `position`. The in-plane coordinates
/// are the two other axes in increasing order, each range half-open; cell
/// (i0, i1) has index i1 * resolution0 + i0. Copied verbatim into the
/// accumulation's launch record.
struct AccumGrid {
    int32_t axis = 2;
    float position = 0.f;
    float coord0_min = 0.f;
    float coord0_max = 0.f;
    float coord1_min = 0.f;
    float coord1_max = 0.f;
    int32_t resolution0 = 0;
    int32_t resolution1 = 0;

    DRJIT_STRUCT(AccumGrid, axis, position, coord0_min, coord0_max, coord1_min, coord1_max,
                 resolution0, resolution1)
};

static_assert(sizeof(AccumGrid) == 32 && std::is_trivially_copyable_v<AccumGrid>);

/// Options of Scene::accumulate_reflections. Lengths and the wavelength are
/// in metres (conductivities are in S/m).
struct AccumOptions {
    float wavelength = 1.f;
    float k = 0.f; ///< wave number; |k| near 0 selects 2 pi / wavelength
    float solid_angle_per_ray = 1.f;
    float cell_area = 1.f;
    int32_t seed = 0;           ///< of Russian roulette and of the wedge-event sample
    int32_t rr_depth = 0;       ///< Russian roulette from this many reflections on; < 1: never
    float rr_prob = 1.f;        ///< cap of the survival probability; >= 1: no roulette
    float stop_threshold = 0.f; ///< end a ray once its power estimate falls to this; <= 0: never
    bool collect_wedges = false;
    bool collect_wedge_prefixes = false; ///< an event at every reflection, not only the first
    int32_t wedge_capacity = 0;
    int32_t wedge_sample_stride = 1; ///< with prefixes: keep one event in this many

    DRJIT_STRUCT(AccumOptions, wavelength, k, solid_angle_per_ray, cell_area, seed, rr_depth,
                 rr_prob, stop_threshold, collect_wedges, collect_wedge_prefixes, wedge_capacity,
                 wedge_sample_stride)
};

static_assert(std::is_trivially_copyable_v<AccumOptions>);

/// The reflecting material of every global triangle, one entry per
/// triangle. A ray that meets a triangle whose entry is not `valid` reflects
/// nothing there.
template <typename Float_>
struct MaterialData {
    using Float = Float_;
    using Bool = dr::mask_t<Float>;

    Float eta_r = Float(1.f); ///< real relative permittivity
    Float sigma = Float(0.f); ///< conductivity (S/m)
    Float gain = Float(1.f);  ///< factor on both Fresnel coefficients
    Float mu_r = Float(1.f);  ///< relative permeability
    Bool valid = Bool(false);

    DRJIT_STRUCT(MaterialData, eta_r, sigma, gain, mu_r, valid)
};

/// Reflection events recorded by an accumulation. `count` counts the events
/// attempted, which may exceed `capacity`; the per-event arrays hold
/// max(capacity, 1) entries, unused entries their defaults.
template <typename Float_>
struct WedgeEventsData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t capacity = 0;
    Int count = Int(0);
    Int ray_index = Int(-1);
    Array3f hit_points = Array3f(0.f);
    Array3f normals = Array3f(0.f);       ///< against the incoming ray
    Int prim_id = Int(-1);                ///< global triangle id
    Array3f directions = Array3f(0.f);    ///< unit incoming direction
    Array3f source_points = Array3f(0.f); ///< image source of the incoming segment
    Float src_power = Float(0.f);
    Array3f initial_directions = Array3f(0.f); ///< the ray's unit initial direction
    Int bounce_depth = Int(-1);                ///< reflections before this one

    DRJIT_STRUCT(WedgeEventsData, capacity, count, ray_index, hit_points, normals, prim_id,
                 directions, source_points, src_power, initial_directions, bounce_depth)
};

/// Reflected power and complex field per grid cell, the number of deposits
/// and the recorded reflection events.
template <typename Float_>
struct AccumResultData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Complex2f = dr::Complex<Float>;

    int32_t ray_count = 0;
    int32_t max_bounces = 0;
    int32_t grid_cell_count = 0;
    Float reflection_power = Float(0.f);
    Complex2f reflection_field_x = Complex2f(0.f, 0.f);
    Complex2f reflection_field_y = Complex2f(0.f, 0.f);
    Complex2f reflection_field_z = Complex2f(0.f, 0.f);
    Int reflection_count = Int(0);
    WedgeEventsData<Float> wedge_events;

    DRJIT_STRUCT(AccumResultData, ray_count, max_bounces, grid_cell_count, reflection_power,
                 reflection_field_x, reflection_field_y, reflection_field_z, reflection_count,
                 wedge_events)
};

} // namespace mivo
