// Per-sample definitions of diffraction accumulation, shared by the device
// programs and the derivative kernels: the sampling hash and its streams,
// receiver-grid cells, edge points, Keller directions, material lookups, the
// wedge weight and the sample power. Single precision throughout; the
// streams are defined bit for bit, so a kernel replays a launch's samples
// from (seed, sample index) alone.
#pragma once

#include <mivo/diffraction.h>

#include "platform/vector_types.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace mivo::dfr {

// --- Small vector algebra ------------------------------------------------------

inline float3 operator+(float3 a, float3 b) {
    return { a.x + b.x, a.y + b.y, a.z + b.z };
}
inline float3 operator-(float3 a, float3 b) {
    return { a.x - b.x, a.y - b.y, a.z - b.z };
}
inline float3 operator*(float s, float3 a) {
    return { s * a.x, s * a.y, s * a.z };
}
inline float dot(float3 a, float3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline float3 cross(float3 a, float3 b) {
    return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}
inline float length(float3 a) {
    return std::sqrt(dot(a, a));
}
/// v / sqrt(max(|v|^2, 1e-12)): a zero vector stays zero.
inline float3 unit(float3 v) {
    return (1.f / std::sqrt(std::fmax(dot(v, v), 1e-12f))) * v;
}
inline bool is_finite(float x) {
    return std::isfinite(x);
}

/// Element `i` of an array given as x, y, z pointers.
inline float3 load3(const float *const (&p)[3], size_t i) {
    return { p[0][i], p[1][i], p[2][i] };
}

inline constexpr float kTwoPi = 6.28318530717958647692f;
inline constexpr float kQuarterPi = 0.78539816339744831f;
/// Speed of light in m/s as a float (299792448, the float nearest 299792458).
inline constexpr float kSpeedOfLight = 299792458.f;
static_assert(std::bit_cast<uint32_t>(kSpeedOfLight) == 0x4D8EF3C2u);
/// 1 / (4 pi) in single precision.
inline constexpr float kInvFourPi = 0.0795774683f;

// --- Sampling hash -------------------------------------------------------------

/// lowbias32 on 32-bit words (multiplications wrap).
inline uint32_t dfr_hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

/// A float in [0, 1) with 24 significant bits.
inline float dfr_unit(uint32_t x) {
    return (float) (dfr_hash(x) & 0xFFFFFFu) * 0x1p-24f;
}

// Streams of the first-order programs, from the seed and the sample index.
inline float order1_edge_parameter(uint32_t seed, uint32_t i) {
    return dfr_unit(seed ^ i);
}
inline float order1_keller_azimuth(uint32_t seed, uint32_t i) {
    return kTwoPi * dfr_unit(seed ^ i ^ 0x9E3779B9u);
}
inline uint32_t order1_reflector_choice(uint32_t seed, uint32_t i) {
    return dfr_hash(seed ^ i ^ 0x81AF1549u);
}

// Streams of the chain programs; the initial edge uses order1_edge_parameter.
inline uint32_t chain_first_state(uint32_t seed, uint32_t i, uint32_t count) {
    return dfr_hash(i ^ (seed * 0x9E3779B9u) ^ 0x51ED270Bu) % count;
}
inline uint32_t chain_second_state(uint32_t seed, uint32_t i, uint32_t count) {
    return dfr_hash(i ^ (seed * 0x85EBCA6Bu) ^ 0xC2B2AE35u) % count;
}
inline float chain_first_parameter(uint32_t seed, uint32_t i) {
    return dfr_unit(seed ^ i ^ 0x3C6EF372u);
}
inline float chain_second_parameter(uint32_t seed, uint32_t i) {
    return dfr_unit(seed ^ i ^ 0x78DDE6E4u);
}
inline float chain_keller_azimuth(uint32_t seed, uint32_t i, int32_t max_order) {
    return kTwoPi * dfr_unit(((uint32_t) max_order * 0x9E3779B9u + 0x5384540Fu) ^ i ^ seed);
}
inline uint32_t chain_reflector_choice(uint32_t seed, uint32_t i, int32_t max_order) {
    return dfr_hash(((uint32_t) max_order * 0x9E3779B9u + 0x36FBEF9Fu) ^ i ^ seed);
}

// --- Sample index space ----------------------------------------------------------

enum class SampleKind { direct, keller, suffix };

/// The counts per kind, with the kinds whose `strategy_mask` bit is clear set to 0.
struct SampleCounts {
    int32_t direct = 0, keller = 0, suffix = 0;

    static SampleCounts of(int32_t mask, int32_t d, int32_t k, int32_t s) {
        return { (mask & MIVO_DFR_DIRECT) ? d : 0, (mask & MIVO_DFR_KELLER) ? k : 0,
                 (mask & MIVO_DFR_SUFFIX_REFL) ? s : 0 };
    }
    int32_t total() const { return direct + keller + suffix; }
    /// Kind of sample index i (< total).
    SampleKind kind(uint32_t i) const {
        if (i < (uint32_t) direct)
            return SampleKind::direct;
        return i < (uint32_t) (direct + keller) ? SampleKind::keller : SampleKind::suffix;
    }
    /// The count of a kind, which divides the power of its samples.
    int32_t of_kind(SampleKind kind) const {
        return kind == SampleKind::direct ? direct : kind == SampleKind::keller ? keller : suffix;
    }
};

// --- Receiver grid -----------------------------------------------------------------

inline uint32_t grid_cells(const DfrGrid &g) {
    return (uint32_t) g.resolution0 * (uint32_t) g.resolution1;
}

/// The point at the middle of cell c, in the grid plane.
inline float3 dfr_cell_center(const DfrGrid &g, uint32_t c) {
    const uint32_t r0 = (uint32_t) g.resolution0;
    const float a = ((float) (c % r0) + 0.5f) / (float) std::max(g.resolution0, 1);
    const float b = ((float) (c / r0) + 0.5f) / (float) std::max(g.resolution1, 1);
    const float c0 = g.coord0_min + a * (g.coord0_max - g.coord0_min);
    const float c1 = g.coord1_min + b * (g.coord1_max - g.coord1_min);
    if (g.axis == 0)
        return { g.position, c0, c1 };
    if (g.axis == 1)
        return { c0, g.position, c1 };
    return { c0, c1, g.position };
}

/// Component of `x` along the grid normal.
inline float plane_component(const DfrGrid &g, float3 x) {
    return g.axis == 0 ? x.x : g.axis == 1 ? x.y : x.z;
}

/// Cell holding the in-plane coordinates of `x`; -1 outside the half-open
/// rectangle [min, max) x [min, max).
inline int64_t dfr_point_cell(const DfrGrid &g, float3 x) {
    const float c0 = g.axis == 0 ? x.y : x.x;
    const float c1 = g.axis == 2 ? x.y : x.z;
    if (!(c0 >= g.coord0_min && c0 < g.coord0_max && c1 >= g.coord1_min && c1 < g.coord1_max))
        return -1;
    auto index = [](float c, float lo, float hi, int32_t resolution) {
        const float f = (c - lo) / std::fmax(hi - lo, 1e-6f) * (float) resolution;
        return std::clamp((int32_t) f, 0, resolution - 1);
    };
    const int32_t i0 = index(c0, g.coord0_min, g.coord0_max, g.resolution0);
    const int32_t i1 = index(c1, g.coord1_min, g.coord1_max, g.resolution1);
    return (int64_t) i1 * g.resolution0 + i0;
}

// --- Edges and Keller cones ---------------------------------------------------------

/// The point at parameter u of an edge segment (t_min and t_max measured
/// along the unit direction from `pos`).
inline float3 dfr_edge_point(float3 pos, float3 dir, float t_min, float t_max, float u) {
    return pos + (t_min + u * (t_max - t_min)) * unit(dir);
}

/// Direction on the Keller cone of unit edge direction `e` for the unit
/// incident direction `w`, at azimuth `phi`.
inline float3 dfr_keller_direction(float3 e, float3 w, float phi) {
    float cb = dot(e, w);
    const float3 p = w - cb * e;
    float3 a;
    if (dot(p, p) > 1e-12f) {
        a = unit(p);
    } else {
        const float3 axis =
            std::fabs(e.z) < 0.9f ? float3{ 0.f, 0.f, 1.f } : float3{ 0.f, 1.f, 0.f };
        a = unit(axis - dot(e, axis) * e);
    }
    const float3 b = unit(cross(e, a));
    cb = std::clamp(cb, -1.f, 1.f);
    const float sb = std::sqrt(std::fmax(1.f - cb * cb, 0.f));
    return unit(cb * e + sb * (std::cos(phi) * a + std::sin(phi) * b));
}

/// Where the ray from `from` along `d` meets the grid plane, and its cell
/// (-1: parallel to the plane, behind the point, not finite or off the grid).
struct PlaneHit {
    float3 point;
    int64_t cell = -1;
};

inline PlaneHit dfr_plane_hit(const DfrGrid &g, float3 from, float3 d) {
    PlaneHit h{ from, -1 };
    const float dn = plane_component(g, d);
    if (std::fabs(dn) <= 1e-6f)
        return h;
    const float tau = (g.position - plane_component(g, from)) / dn;
    if (!(tau > 1e-4f) || !is_finite(tau))
        return h;
    h.point = from + tau * d;
    h.cell = dfr_point_cell(g, h.point);
    return h;
}

// --- Materials, triangles, weights ------------------------------------------------------

/// The material table as the programs read it.
struct MaterialView {
    const float *gain = nullptr;    ///< null: no edge material, reflection gain 1
    const uint8_t *valid = nullptr; ///< null: every entry valid
    int32_t count = 0;

    bool usable(int32_t m) const { return m >= 0 && m < count && (!valid || valid[m] != 0); }
};

/// Material of an edge: its first face when usable, else its second; -1 when neither.
inline int32_t dfr_edge_material(const MaterialView &mat, int32_t prim0, int32_t prim1) {
    if (!mat.gain || mat.count < 1)
        return -1;
    const int32_t m = mat.usable(prim0) ? prim0 : prim1;
    return mat.usable(m) ? m : -1;
}

inline float edge_gain(const MaterialView &mat, int32_t m) {
    return m < 0 ? 1.f : std::fmax(mat.gain[m], 0.f);
}

/// min(max(alpha, pi/4) / 2 pi, 2) for the exterior wedge angle alpha.
inline float dfr_wedge_weight(float alpha) {
    return std::fmin(std::fmax(alpha, kQuarterPi) / kTwoPi, 2.f);
}
/// The wedge weight of Dr.Jit arrays (differentiable where `alpha` is).
template <typename Value, std::enable_if_t<dr::is_jit_v<Value>, int> = 0>
Value dfr_wedge_weight(const Value &alpha) {
    return dr::minimum(dr::maximum(alpha, kQuarterPi) / kTwoPi, 2.f);
}

/// cell_area * l * g_e * src_power * W(alpha) / (max(N_k, 1) Ls^2 Lt^2), the
/// distances floored at 1e-6.
inline float dfr_sample_power(float cell_area, float edge_length, float gain, float src_power,
                              float alpha, int32_t kind_count, float source_distance,
                              float target_distance) {
    const float ls = std::fmax(source_distance, 1e-6f);
    const float lt = std::fmax(target_distance, 1e-6f);
    return cell_area * std::fmax(edge_length, 0.f) * gain * src_power * dfr_wedge_weight(alpha) /
           ((float) std::max(kind_count, 1) * ls * ls * lt * lt);
}

/// Whether a sample power can be accumulated.
inline bool power_accepted(float p) {
    return p > 0.f && is_finite(p);
}

} // namespace mivo::dfr
