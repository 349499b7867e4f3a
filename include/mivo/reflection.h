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

/// Options of Scene.trace_reflections. The defaults trace every chain with
/// full output and no de-duplication.
struct ReflectionTraceOptions {
    /// Merge chains with equal canonical triangle sequences whose last image
    /// sources fall into one cell (full export mode, native trace only).
    bool deduplicate = false;
    /// Canonical id per global triangle id for the merge; entries < 0 and ids
    /// outside the table keep the triangle's own id.
    Int canonical_prim_table;
    /// Cell size of the last image sources in the merge (at least 1e-12 is used).
    float image_source_tolerance = 1e-5f;
    /// Which arrays the native trace fills: REFLECTION_EXPORT_FULL (0, every
    /// array), REFLECTION_EXPORT_MINIMAL (1) or REFLECTION_EXPORT_COUNT_ONLY (2,
    /// counts only); arrays left unfilled keep their one-lane defaults.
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

    int32_t max_bounces = 0; ///< slots per row
    int32_t ray_count = 0; ///< rows: rays, or clusters after de-duplication
    Int bounce_count = Int(0); ///< reflections found per row
    Int discovery_count = Int(0);           ///< rays that found the row's chain
    Int representative_ray_index = Int(-1); ///< the ray whose chain the row holds
    /// per slot, the hit distance along the slot's own segment from its
    /// origin, in units of |d| (a reflection keeps the direction's length)
    Float t = Float(dr::Infinity<float>);
    Array3f hit_points = Array3f(0.f);  ///< reflection point of each slot, (3, slots)
    Array3f geo_normals = Array3f(0.f); ///< unit normal, facing the incoming direction
    /// image source of the path after each reflection: the ray origin
    /// mirrored in the planes of the reflections so far
    Array3f image_sources = Array3f(0.f);
    Array3f plane_points = Array3f(0.f);  ///< a point of each reflecting plane (the hit)
    Array3f plane_normals = Array3f(0.f); ///< the normal of each reflecting plane
    Int shape_ids = Int(-1);        ///< mesh id of each hit triangle (-1: empty slot)
    Int prim_ids = Int(-1);         ///< triangle id of each hit within its mesh (-1: empty slot)
    Int local_prim_ids = Int(-1);   ///< triangle id within its mesh (as `prim_ids`)
    Int global_prim_ids = Int(-1);  ///< triangle id within the scene
    Float trailing_t = Float(dr::Infinity<float>); ///< hit of the ray after the last reflection
    Int trailing_prim = Int(-1); ///< global triangle id of that hit (-1: it escapes)
    Array3f trailing_dir = Array3f(0.f);    ///< unit direction after the last reflection
    Array3f trailing_origin = Array3f(0.f); ///< origin of the ray after the last reflection

    /// Per slot, whether it holds a reflection (`prim_ids` >= 0).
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

    Float t = Float(dr::Infinity<float>); ///< distance to this bounce's hit from the segment's origin
    Array3f hit_points = Array3f(0.f);      ///< reflection points, (3, N)
    Array3f geo_normals = Array3f(0.f);     ///< unit normals, facing the incoming direction
    Array3f image_sources = Array3f(0.f);   ///< image source after this reflection
    Array3f plane_points = Array3f(0.f);  ///< the arrays of `hit_points`
    Array3f plane_normals = Array3f(0.f); ///< the arrays of `geo_normals`
    Int shape_ids = Int(-1);        ///< mesh id of the hit triangle (-1: no reflection)
    Int prim_ids = Int(-1);         ///< triangle id of the hit within its mesh (-1: no reflection)
    Int local_prim_ids = Int(-1);   ///< triangle id within its mesh (as `prim_ids`)
    Int global_prim_ids = Int(-1);  ///< triangle id within the scene

    /// Per ray, whether it reflected at this bounce (`prim_ids` >= 0).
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

    int32_t max_bounces = 0; ///< bounces traced
    int32_t ray_count = 0;   ///< rays of the batch
    bool deduplicate_requested = false; ///< the options asked for de-duplication
    bool deduplicate_applied = false;   ///< whether rays were merged
    Int bounce_count = Int(0); ///< reflections per ray
    Int discovery_count = Int(0);           ///< 1 where the ray reflected
    Int representative_ray_index = Int(-1); ///< the ray's own index where it reflected
    Bool dedup_keep_mask = Bool(false);     ///< bounce_count > 0
    std::vector<Bounce> bounces; ///< one record per bounce, in order (a list of views)

    /// Per ray, whether it reflected at least once.
    Bool is_valid() const { return bounce_count > Int(0); }

    DRJIT_STRUCT(ReflectionTraceData, max_bounces, ray_count, deduplicate_requested,
                 deduplicate_applied, bounce_count, discovery_count, representative_ray_index,
                 dedup_keep_mask, bounces)
};

/// A planar receiver grid of Scene.accumulate_reflections: `resolution0` x
/// `resolution1` cells of the plane normal to `axis` (0 x, 1 y, 2 z) at
/// `position`. The in-plane coordinates are the two other axes in increasing
/// order ((y, z), (x, z) or (x, y)), each range half-open; cell (i0, i1) has
/// index i1 * resolution0 + i0. Lengths are in metres. The default grid is
/// empty and refused: set the bounds and the resolutions first.
struct AccumGrid {
    int32_t axis = 2;      ///< axis normal to the plane: 0 x, 1 y, 2 z (default 2)
    float position = 0.f;  ///< coordinate of the plane along `axis`
    float coord0_min = 0.f; ///< lower bound of the first in-plane coordinate (included)
    float coord0_max = 0.f; ///< upper bound of the first in-plane coordinate (excluded)
    float coord1_min = 0.f; ///< lower bound of the second in-plane coordinate (included)
    float coord1_max = 0.f; ///< upper bound of the second in-plane coordinate (excluded)
    int32_t resolution0 = 0; ///< cells along the first in-plane coordinate (at least 1)
    int32_t resolution1 = 0; ///< cells along the second in-plane coordinate (at least 1)

    DRJIT_STRUCT(AccumGrid, axis, position, coord0_min, coord0_max, coord1_min, coord1_max,
                 resolution0, resolution1)
};

static_assert(sizeof(AccumGrid) == 32 && std::is_trivially_copyable_v<AccumGrid>);

/// Options of Scene.accumulate_reflections. Lengths and the wavelength are
/// in metres (conductivities are in S/m).
struct AccumOptions {
    /// wavelength in metres (positive; default 1). It also gives the angular
    /// frequency omega = 2 pi c / wavelength (c = 299792458 m/s) of the
    /// conductivity term of each material's complex relative permittivity,
    /// eta_r - j sigma / (omega epsilon_0), whatever `k`
    float wavelength = 1.f;
    /// wave number in rad/m of the phase; when |k| <= 1e-6 (the default 0)
    /// 2 pi / `wavelength` is used, so a non-zero `k` wins over `wavelength`
    float k = 0.f;
    /// solid angle (sr) each ray stands for, e.g. 4 pi / N for N rays spread
    /// evenly over the sphere; the power of every deposit is proportional to it
    float solid_angle_per_ray = 1.f;
    /// area (m^2) of one grid cell, the A of the ray-density estimate: a
    /// deposit adds (wavelength / 4 pi)^2 * solid_angle_per_ray /
    /// (cell_area * |cos|) * |E|^2, so with the true cell area the power of a
    /// cell estimates its path gain whatever the grid's resolution
    float cell_area = 1.f;
    int32_t seed = 0;           ///< of Russian roulette and of the wedge-event sample
    int32_t rr_depth = 0;       ///< Russian roulette from this many reflections on; < 1: never
    float rr_prob = 1.f;        ///< cap of the survival probability; >= 1: no roulette
    float stop_threshold = 0.f; ///< end a ray once its power estimate falls to this; <= 0: never
    bool collect_wedges = false; ///< record reflection (wedge) events in the result
    bool collect_wedge_prefixes = false; ///< an event at every reflection, not only the first
    int32_t wedge_capacity = 0; ///< event slots to record (at least 0)
    int32_t wedge_sample_stride = 1; ///< with prefixes: keep one event in this many

    DRJIT_STRUCT(AccumOptions, wavelength, k, solid_angle_per_ray, cell_area, seed, rr_depth,
                 rr_prob, stop_threshold, collect_wedges, collect_wedge_prefixes, wedge_capacity,
                 wedge_sample_stride)
};

static_assert(std::is_trivially_copyable_v<AccumOptions>);

/// The reflecting material of every global triangle, one entry per
/// triangle (`Material` holds detached arrays, `MaterialAD` differentiable
/// ones; all five of one width, at least the scene's triangle count). A ray
/// that meets a triangle whose entry is not `valid` ends there. The default
/// is one invalid entry.
template <typename Float_>
struct MaterialData {
    using Float = Float_;
    using Bool = dr::mask_t<Float>;

    Float eta_r = Float(1.f); ///< real relative permittivity
    Float sigma = Float(0.f); ///< conductivity (S/m)
    Float gain = Float(1.f);  ///< factor on both Fresnel coefficients
    Float mu_r = Float(1.f);  ///< relative permeability
    Bool valid = Bool(false); ///< whether the entry may be used (default False)

    DRJIT_STRUCT(MaterialData, eta_r, sigma, gain, mu_r, valid)
};

/// Reflection events recorded by an accumulation (the `wedge_events` of an
/// AccumResult, a view that keeps its result alive). `count` counts the
/// events attempted, which may exceed `capacity`; the per-event arrays hold
/// max(capacity, 1) entries, unused entries their defaults.
template <typename Float_>
struct WedgeEventsData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t capacity = 0;    ///< the options' `wedge_capacity`
    Int count = Int(0);      ///< events attempted (one lane)
    Int ray_index = Int(-1); ///< index of the event's ray
    Array3f hit_points = Array3f(0.f); ///< reflection point
    Array3f normals = Array3f(0.f);       ///< against the incoming ray
    Int prim_id = Int(-1);                ///< global triangle id
    Array3f directions = Array3f(0.f);    ///< unit incoming direction
    Array3f source_points = Array3f(0.f); ///< image source of the incoming segment
    /// power of the ray before this reflection, |E|^2 times the solid angle
    /// per ray (times the sample stride when prefixes are thinned)
    Float src_power = Float(0.f);
    Array3f initial_directions = Array3f(0.f); ///< the ray's unit initial direction
    Int bounce_depth = Int(-1);                ///< reflections before this one

    DRJIT_STRUCT(WedgeEventsData, capacity, count, ray_index, hit_points, normals, prim_id,
                 directions, source_points, src_power, initial_directions, bounce_depth)
};

/// Result of Scene.accumulate_reflections: the reflected power and complex
/// field per grid cell, the number of deposits and the recorded reflection
/// events. Every segment after a reflection deposits where it crosses the
/// grid; the direct segment from the transmitter never does.
template <typename Float_>
struct AccumResultData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Complex2f = dr::Complex<Float>;

    int32_t ray_count = 0;       ///< rays traced
    int32_t max_bounces = 0;     ///< reflections followed per ray at most
    int32_t grid_cell_count = 0; ///< resolution0 * resolution1
    /// per cell, the sum of the deposits' |E|^2 (wavelength / 4 pi)^2 *
    /// solid_angle_per_ray / (cell_area * |cos|): a path gain (received over
    /// transmitted power for unit-gain antennas), dimensionless; with the true
    /// cell area and solid angle it does not depend on the grid's resolution
    Float reflection_power = Float(0.f);
    /// per cell, the summed complex field, x component (the amplitude of each
    /// deposit is the square root of its power, the phase exp(-j k r) over the
    /// distance r from the image source)
    Complex2f reflection_field_x = Complex2f(0.f, 0.f);
    Complex2f reflection_field_y = Complex2f(0.f, 0.f); ///< as `reflection_field_x`, y component
    Complex2f reflection_field_z = Complex2f(0.f, 0.f); ///< as `reflection_field_x`, z component
    Int reflection_count = Int(0); ///< deposits made into the grid (one lane)
    WedgeEventsData<Float> wedge_events; ///< the recorded events (a view into this result)

    DRJIT_STRUCT(AccumResultData, ray_count, max_bounces, grid_cell_count, reflection_power,
                 reflection_field_x, reflection_field_y, reflection_field_z, reflection_count,
                 wedge_events)
};

} // namespace mivo
