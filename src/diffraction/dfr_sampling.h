// Per-sample definitions of diffraction accumulation, shared by the device
// programs and the derivative kernels: the sampling hash and its streams,
// receiver-grid cells, edge points, Keller directions, material lookups, the
// wedge weight and the sample power. Single precision throughout; the
// streams are defined bit for bit, so a kernel replays a launch's samples
// from (seed, sample index) alone. The continuous steps are templates on the
// vector type: Vector3f in the programs, vectors of dual numbers (dfr_dual.h)
// in the derivative kernels, which thereby differentiate the very
// expressions the programs evaluate.
#pragma once

#include <mivo/diffraction.h>

#include "programs/device_vector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace mivo::dfr {

// --- Scalars -------------------------------------------------------------------------
// The functions the shared bodies call unqualified; dfr_dual.h overloads them
// for dual numbers.

inline float sqrt(float x) {
    return std::sqrt(x);
}
inline float fabs(float x) {
    return std::fabs(x);
}
inline float fmax(float a, float b) {
    return std::fmax(a, b);
}
inline float fmin(float a, float b) {
    return std::fmin(a, b);
}
inline float clamp(float x, float lo, float hi) {
    return std::clamp(x, lo, hi);
}
inline bool is_finite(float x) {
    return std::isfinite(x);
}
inline float value_of(float x) {
    return x;
}
/// a / b, the parameter at which a ray meets a plane (the derivative kernels
/// regularise its derivative where the ray grazes the plane).
inline float ray_parameter(float a, float b) {
    return a / b;
}

// --- Vectors ----------------------------------------------------------------------

using device::cross;
using device::dot;
using device::is_finite;
using device::length;
using device::load;
using device::unit;
using device::Vector3f;

/// Vector3f, or a vector of dual numbers (dfr_dual.h).
template <typename V>
concept Vector3 = requires(const V &v) {
    v.x();
    v.y();
    v.z();
};
template <Vector3 V>
using scalar_t = std::remove_cvref_t<decltype(std::declval<const V &>().x())>;

/// The values of a vector (itself for Vector3f).
inline const Vector3f &value_of(const Vector3f &v) {
    return v;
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
inline Vector3f dfr_cell_center(const DfrGrid &g, uint32_t c) {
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
template <Vector3 V>
scalar_t<V> plane_component(const DfrGrid &g, V x) {
    return g.axis == 0 ? x.x() : g.axis == 1 ? x.y() : x.z();
}

/// Cell holding the in-plane coordinates of `x`; -1 outside the half-open
/// rectangle [min, max) x [min, max).
inline int64_t dfr_point_cell(const DfrGrid &g, const Vector3f &x) {
    const float c0 = g.axis == 0 ? x.y() : x.x();
    const float c1 = g.axis == 2 ? x.y() : x.z();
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
template <Vector3 V>
V dfr_edge_point(V pos, V dir, scalar_t<V> t_min, scalar_t<V> t_max, float u) {
    return pos + (t_min + u * (t_max - t_min)) * unit(dir);
}

/// Direction on the Keller cone of unit edge direction `e` for the unit
/// incident direction `w`, at azimuth `phi`.
template <Vector3 V>
V dfr_keller_direction(V e, V w, float phi) {
    scalar_t<V> cb = dot(e, w);
    const V p = w - cb * e;
    V a;
    if (dot(p, p) > 1e-12f) {
        a = unit(p);
    } else {
        const V axis = fabs(e.z()) < 0.9f ? V{ 0.f, 0.f, 1.f } : V{ 0.f, 1.f, 0.f };
        a = unit(axis - dot(e, axis) * e);
    }
    const V b = unit(cross(e, a));
    cb = clamp(cb, -1.f, 1.f);
    const scalar_t<V> sb = sqrt(fmax(1.f - cb * cb, 0.f));
    return unit(cb * e + sb * (std::cos(phi) * a + std::sin(phi) * b));
}

/// Where the ray from `from` along `d` meets the grid plane; false when it
/// runs parallel to the plane, meets it behind the point or not finitely.
template <Vector3 V>
bool dfr_plane_point(const DfrGrid &g, V from, V d, V &point) {
    const scalar_t<V> dn = plane_component(g, d);
    if (fabs(dn) <= 1e-6f)
        return false;
    const scalar_t<V> tau = ray_parameter(g.position - plane_component(g, from), dn);
    if (!(tau > 1e-4f) || !is_finite(tau))
        return false;
    point = from + tau * d;
    return true;
}

/// The plane point of a ray and its cell (-1: no plane point, or off the grid).
struct PlaneHit {
    Vector3f point;
    int64_t cell = -1;
};

inline PlaneHit dfr_plane_hit(const DfrGrid &g, Vector3f from, Vector3f d) {
    PlaneHit h{ from, -1 };
    if (dfr_plane_point(g, from, d, h.point))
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

/// The gain of a surface as the power uses it: negative gains count as 0.
template <typename S>
S surface_gain(S gain) {
    return fmax(gain, 0.f);
}

/// Gain of an edge material (1 without one).
inline float edge_gain(const MaterialView &mat, int32_t m) {
    return m < 0 ? 1.f : surface_gain(mat.gain[m]);
}

/// min(max(alpha, pi/4) / 2 pi, 2) for the exterior wedge angle alpha.
template <typename S, std::enable_if_t<!dr::is_jit_v<S>, int> = 0>
S dfr_wedge_weight(S alpha) {
    return fmin(fmax(alpha, kQuarterPi) / kTwoPi, 2.f);
}
/// The wedge weight of Dr.Jit arrays (differentiable where `alpha` is).
template <typename Value, std::enable_if_t<dr::is_jit_v<Value>, int> = 0>
Value dfr_wedge_weight(const Value &alpha) {
    return dr::minimum(dr::maximum(alpha, kQuarterPi) / kTwoPi, 2.f);
}

/// cell_area * l * g_e * src_power * W(alpha) / (max(N_k, 1) Ls^2 Lt^2), the
/// distances floored at 1e-6.
template <typename S>
S dfr_sample_power(float cell_area, S edge_length, S gain, S src_power, S alpha, int32_t kind_count,
                   S source_distance, S target_distance) {
    const S ls = fmax(source_distance, 1e-6f);
    const S lt = fmax(target_distance, 1e-6f);
    return cell_area * fmax(edge_length, 0.f) * gain * src_power * dfr_wedge_weight(alpha) /
           ((float) std::max(kind_count, 1) * ls * ls * lt * lt);
}

/// One edge of a chain sample: its point and what its factor of the power reads.
template <Vector3 V>
struct ChainEdgeT {
    V point;
    V dir;
    scalar_t<V> length; ///< edge_t_max - edge_t_min
    scalar_t<V> alpha;
    scalar_t<V> gain;
};

/// max(length, 0) g W(alpha) / (|in|^2 |out|^2) of an edge passed from
/// `from` to `to`, the distances floored at 1e-6.
template <Vector3 V>
scalar_t<V> dfr_chain_edge_factor(const ChainEdgeT<V> &e, V from, V to) {
    const scalar_t<V> a = fmax(length(e.point - from), 1e-6f);
    const scalar_t<V> b = fmax(length(to - e.point), 1e-6f);
    return fmax(e.length, 0.f) * e.gain * dfr_wedge_weight(e.alpha) / (a * a * b * b);
}

/// Power of a chain sample from `src` over the edges e[0] (the initial
/// edge), e[1] and, for order 3, e[2] to `target`: each inner edge-to-edge
/// distance enters twice, (lambda / 4 pi)^2 per order above 1, and the
/// suffix factor `reflection` (1 for other samples).
template <Vector3 V>
scalar_t<V> dfr_chain_power(float cell_area, float wavelength, int32_t kind_count, int32_t order,
                            scalar_t<V> src_power, V src, const ChainEdgeT<V> *e, V target,
                            scalar_t<V> reflection) {
    using S = scalar_t<V>;
    const bool third = order == 3;
    const S a0 = fmax(length(e[0].point - src), 1e-6f);
    const S b0 = fmax(length(e[1].point - e[0].point), 1e-6f);
    const S term0 = src_power * e[0].gain * fmax(e[0].length, 0.f) * dfr_wedge_weight(e[0].alpha) /
                    (a0 * a0 * b0 * b0);
    S terms = term0 * dfr_chain_edge_factor(e[1], e[0].point, third ? e[2].point : target);
    if (third)
        terms = terms * dfr_chain_edge_factor(e[2], e[1].point, target);
    const float kappa = wavelength * kInvFourPi;
    const float spread = third ? kappa * kappa * kappa * kappa : kappa * kappa;
    return cell_area * terms * spread / (float) std::max(kind_count, 1) * reflection;
}

/// Whether a sample power can be accumulated.
inline bool power_accepted(float p) {
    return p > 0.f && is_finite(p);
}

} // namespace mivo::dfr
