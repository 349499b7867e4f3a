// Records of the reflection EPC queries: exact image-method paths with a
// prescribed number of reflections between sources and receivers, their
// options, and the complex fields those paths carry.
#pragma once

#include <mivo/backend.h>

#include <cstdint>
#include <string>

namespace mivo {

/// Most reflections of one EPC path.
inline constexpr int kMaxEpcBounces = 8;

/// Options of Scene.trace_refl_epc; the base part of the field options.
/// Per-slot arrays hold n_rays * max_bounces entries, slot i * max_bounces + b
/// being reflection b of lane i. Triangle ids are global. The defaults (all
/// arrays empty, "primitive" mode) constrain trace_refl_epc and the ray form
/// of trace_refl_epc_field in nothing; the transmitter form needs
/// `expected_prim_ids`.
struct ReflEpcOptions {
    /// Per slot, the triangle of that reflection. trace_refl_epc and the ray
    /// form of trace_refl_epc_field: the triangle the traced ray must hit
    /// there; negative, or the array empty: any. The transmitter form of
    /// trace_refl_epc_field requires it ("expected_prim_ids width must be
    /// n_rays * max_bounces."): the triangle the reflection on the slot's
    /// plane lies on; a negative id makes the lane's path invalid (`valid`
    /// False, `path_length` inf). The detached flavour also requires the
    /// reflection point to lie on that triangle (or, with surface groups, on
    /// a member of its group).
    Int expected_prim_ids;
    /// Per scene triangle, its surface group (outside [0, groups): none).
    Int surface_group_id;
    /// Per group, its member count.
    Int surface_group_size;
    /// Group-major member table, surface_max_group_size entries per group;
    /// negative entries are holes.
    Int surface_group_members;
    int32_t surface_max_group_size = 0; ///< entries per group in `surface_group_members`
    /// "primitive" (legs ignore their end triangles) or "surface_group"
    /// (legs ignore their end groups); matched after lower-casing.
    std::string visibility_ignore_mode = "primitive";
    /// One group per lane, or one for all, that the last leg also ignores
    /// (surface-group mode only).
    Int final_ignore_group_ids;

    DRJIT_STRUCT(ReflEpcOptions, expected_prim_ids, surface_group_id, surface_group_size,
                 surface_group_members, surface_max_group_size, visibility_ignore_mode,
                 final_ignore_group_ids)
};

/// Options of Scene.trace_refl_epc_field: the path options, per-slot
/// reflection planes and materials, the polarisation, frequency and which
/// optional outputs to fill. `ReflEpcFieldOptions` holds detached arrays,
/// `ReflEpcFieldOptionsAD` differentiable ones.
template <bool Detached>
struct ReflEpcFieldOptionsT : ReflEpcOptions {
    using Float = FloatT<Detached>;
    using Array3f = Array3fT<Detached>;

    Array3f slot_plane_point = Array3f(0.f, 0.f, 0.f);  ///< a point of each slot's plane
    Array3f slot_plane_normal = Array3f(0.f, 0.f, 0.f); ///< any length and orientation
    Float slot_eta_r = Float(1.f);                      ///< relative permittivity
    Float slot_mu_r = Float(1.f);                       ///< relative permeability
    Float slot_sigma = Float(0.f);                      ///< conductivity (S/m)
    Float slot_gain = Float(1.f);                       ///< factor on both coefficients
    Array3f tx_polarization = Array3f(1.f, 0.f, 0.f);   ///< width 1 or one per lane
    float omega = 1883651584.f; ///< rad/s; 2 pi c, the value for a wavelength of 1 m
    float wavelength = 1.f; ///< wavelength in metres (the wave number is 2 pi / wavelength)
    bool return_geom = false; ///< master switch of the four slot outputs
    bool return_endpoints = false; ///< fill `tx_pos`, `first_hit` and `last_hit`
    bool return_hit_points = true; ///< with `return_geom`: fill `hit_points`
    bool return_normals = true; ///< with `return_geom`: fill `normals`
    bool return_resolved_prim_ids = true; ///< with `return_geom`: fill `resolved_prim_ids`
    bool return_surface_group_ids = true; ///< with `return_geom`: fill `surface_group_ids`

    DRJIT_STRUCT(ReflEpcFieldOptionsT, slot_plane_point, slot_plane_normal, slot_eta_r, slot_mu_r,
                 slot_sigma, slot_gain, tx_polarization, omega, wavelength, return_geom,
                 return_endpoints, return_hit_points, return_normals, return_resolved_prim_ids,
                 return_surface_group_ids)
};

using ReflEpcFieldOptions = ReflEpcFieldOptionsT<true>;
using ReflEpcFieldOptionsAD = ReflEpcFieldOptionsT<false>;

/// Result of Scene.trace_refl_epc: one path per ray. Lanes without a path
/// hold valid false, path_length +inf, per-slot points and normals 0 and ids
/// -1. Per-slot arrays hold ray_count * max_bounces entries.
template <typename Float_>
struct ReflEpcData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t ray_count = 0;     ///< rays (lanes) of the query
    int32_t max_bounces = 0;   ///< reflections per path
    Bool valid;                ///< the path exists and every leg is clear
    Int bounce_count;          ///< reflections found
    Float path_length;         ///< sum of the max_bounces + 1 leg lengths
    Array3f reflection_points; ///< per slot
    Int prim_ids;              ///< the same array as trace_prim_ids
    Int trace_prim_ids;        ///< triangle hit by the traced ray
    Int resolved_prim_ids;     ///< triangle that contains the reflection point
    Int surface_group_ids;     ///< group of the reflection
    Array3f plane_normals;     ///< unit normal of the hit triangle, facing the traced ray
    Int first_blocked_segment; ///< first occluded leg, -1 when none
    Int first_blocked_prim;    ///< the occluder
    Int first_blocked_group;   ///< the occluder's group

    DRJIT_STRUCT(ReflEpcData, ray_count, max_bounces, valid, bounce_count, path_length,
                 reflection_points, prim_ids, trace_prim_ids, resolved_prim_ids, surface_group_ids,
                 plane_normals, first_blocked_segment, first_blocked_prim, first_blocked_group)
};

/// Result of Scene.trace_refl_epc_field: the complex field each path
/// delivers at its receiver (Fresnel reflection, spreading and phase).
/// Optional outputs that were not requested are empty.
template <typename Float_>
struct ReflEpcFieldData {
    using Float = Float_;
    using Int = dr::int32_array_t<Float>;
    using Bool = dr::mask_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int32_t ray_count = 0;   ///< lanes of the query
    int32_t max_bounces = 0; ///< reflections per path
    Bool valid = Bool(false); ///< path found, no leg occluded, field finite
    Int bounce_count = Int(0); ///< reflections of the path
    Float path_length = Float(dr::Infinity<float>); ///< total length of the path's legs
    /// Real and imaginary parts of the field's x, y and z components at the receiver.
    ///@{
    Float field_x_re = Float(0.f);
    Float field_x_im = Float(0.f);
    Float field_y_re = Float(0.f);
    Float field_y_im = Float(0.f);
    Float field_z_re = Float(0.f);
    Float field_z_im = Float(0.f);
    ///@}
    Array3f tx_pos = Array3f(0.f, 0.f, 0.f);     ///< with return_endpoints
    Array3f first_hit = Array3f(0.f, 0.f, 0.f);  ///< with return_endpoints
    Array3f last_hit = Array3f(0.f, 0.f, 0.f);   ///< with return_endpoints
    Array3f hit_points = Array3f(0.f, 0.f, 0.f); ///< per slot, with return_geom
    Array3f normals = Array3f(0.f, 0.f, 0.f);    ///< per slot, with return_geom
    Int resolved_prim_ids = Int(-1);             ///< per slot, with return_geom
    Int surface_group_ids = Int(-1);             ///< per slot, with return_geom

    DRJIT_STRUCT(ReflEpcFieldData, ray_count, max_bounces, valid, bounce_count, path_length,
                 field_x_re, field_x_im, field_y_re, field_y_im, field_z_re, field_z_im, tx_pos,
                 first_hit, last_hit, hit_points, normals, resolved_prim_ids, surface_group_ids)
};

/// 0 (primitive) for null, "", "primitive", "prim" or "exact", 1
/// (surface_group) for "surface_group", "surface-group" or "group", matched
/// after lower-casing; throws for anything else.
int parse_visibility_ignore_mode(const char *mode);

/// Differentiable options equal in value to `options`; the slot arrays
/// become differentiable arrays over the same values, without gradients.
ReflEpcFieldOptionsAD convert_refl_epc_field_options(const ReflEpcFieldOptions &options);

} // namespace mivo
