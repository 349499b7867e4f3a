// Derivative kernels of first-order and chain diffraction accumulation, on
// the CUDA runtime stand-in. One thread per tape slot replays its accepted
// sample through the per-sample bodies of the device programs, on dual
// numbers, with every discrete choice of the primal launch held fixed
// (visibility is not tested again). The forward kernels carry one tangent and
// add the power's tangent to the cell; the reverse kernels carry one partial
// derivative per input of the sample and add the cell's cotangent times each
// into the inputs' accumulators: both from the same derivatives, so one is
// the transpose of the other.
#include "diffraction/diffraction_accumulation_ad.h"

#include <mivo/audit.h>

#include "diffraction/dfr_dual.h"
#include "diffraction/dfr_reflection.h"
#include "platform/cuda_helpers.h"

#include <cassert>
#include <stdexcept>
#include <string>

namespace mivo {

namespace {

using namespace dfr;

constexpr unsigned kBlockSize = 128;

// Inputs a replayed sample is differentiated by: a first-order sample's state
// fields (edge_pos, edge_dir, t_min, t_max, src, src_power, exterior_angle)
// and edge gain; Keller samples add wi, suffix samples the reflector's
// corner point, normal and gain. A chain sample has the initial state's
// fields and gain, and per recursive edge its edge fields, angle and gain.
constexpr int kOrder1Inputs = 14;
constexpr int kKellerInputs = 3;
constexpr int kReflectorInputs = 7;
constexpr int kInitialEdgeInputs = 14;
constexpr int kRecursiveEdgeInputs = 10;

// --- Inputs of a replay ------------------------------------------------------------------

/// Forward kernels: each input carries its tangent (0 where none is given).
template <typename InputArrays>
struct TangentSeeds {
    using Arrays = InputArrays;
    using Scalar = Dual<1>;
    const Arrays &tangent;

    Scalar operator()(float value, int32_t index, const float *Arrays::*field) const {
        const float *t = tangent.*field;
        return Scalar::with_tangent(value, t ? t[index] : 0.f);
    }
    Vec3<Scalar> vec(Vector3f value, int32_t index, const float *(Arrays::*field)[3]) const {
        const float *const *t = tangent.*field;
        auto at = [&](int k, float v) {
            return Scalar::with_tangent(v, t[k] ? t[k][index] : 0.f);
        };
        return { at(0, value.x()), at(1, value.y()), at(2, value.z()) };
    }
};

/// Reverse kernels: input k gets partial derivative k; where its cotangent
/// goes is kept for the scatter.
template <int N, typename InputArrays>
struct PartialSeeds {
    using Arrays = InputArrays;
    using Scalar = Dual<N>;
    const Arrays &cotangent;
    float *target[N];
    int32_t at[N];
    int count = 0;

    Scalar input(float value, int32_t index, float *array) {
        assert(count < N);
        target[count] = array;
        at[count] = index;
        return Scalar::input(value, count++);
    }
    Scalar operator()(float value, int32_t index, float *Arrays::*field) {
        return input(value, index, cotangent.*field);
    }
    Vec3<Scalar> vec(Vector3f value, int32_t index, float *(Arrays::*field)[3]) {
        float *const *c = cotangent.*field;
        const Scalar x = input(value.x(), index, c[0]);
        const Scalar y = input(value.y(), index, c[1]);
        return { x, y, input(value.z(), index, c[2]) };
    }

    /// Adds `weight` times each partial derivative of `power` to its input's cotangent.
    void scatter(const Scalar &power, float weight) const {
        for (int k = 0; k < count; ++k)
            if (target[k])
                atomicAdd(target[k] + at[k], weight * power.d[k]);
    }
};

/// A vector input with its three components in one field.
template <typename Seeds, typename Field>
Vec3<typename Seeds::Scalar> seed3(Seeds &seed, const float *const (&values)[3], int32_t index,
                                   Field field) {
    return seed.vec(load(values, index), index, field);
}

// --- Tables of a record ----------------------------------------------------------------------

template <typename Params>
MaterialView materials(const Params &p) {
    return { p.material_gain, p.material_valid, p.material_count };
}

template <typename Params>
TriangleView triangles(const Params &p) {
    return { p.triangle_p0,   p.triangle_e1, p.triangle_e2, p.triangle_normal, nullptr, 0,
             p.triangle_count };
}

template <typename Params>
SampleCounts sample_counts(const Params &p) {
    return { p.direct_samples, p.keller_samples, p.suffix_samples };
}

/// Whether an edge direction can be normalised (longer than 1e-6, finite).
bool usable_direction(Vector3f dir) {
    const float l = length(dir);
    return l > 1e-6f && is_finite(l);
}

/// The gain of material m as an input of the replay; 1 when m is not usable.
template <typename Seeds, typename Params>
typename Seeds::Scalar seeded_gain(Seeds &seed, const Params &p, int32_t m) {
    const MaterialView mat = materials(p);
    if (!mat.gain || !mat.usable(m))
        return 1.f;
    return surface_gain(seed(mat.gain[m], m, &Seeds::Arrays::gain));
}

/// The reflection of a suffix sample from q towards r on the face that
/// `choice` picks among (prim0, prim1), with the reflector's corner point,
/// normal and gain as inputs of the replay.
template <typename Seeds, typename Params, typename V>
bool replay_reflection(Seeds &seed, const Params &p, uint32_t choice, int32_t prim0, int32_t prim1,
                       V q, V r, SuffixReflectionT<V> &out) {
    using A = typename Seeds::Arrays;
    if (!dfr_choose_reflector(triangles(p), materials(p), choice, prim0, prim1, out.reflector))
        return false;
    const int32_t t = out.reflector.id;
    if (t < 0 || t >= p.triangle_count || !p.triangle_p0[0] || !p.triangle_e1[0] ||
        !p.triangle_e2[0] || !p.triangle_normal[0])
        return false;
    TriangleT<V> tri;
    tri.p0 = seed3(seed, p.triangle_p0, t, &A::triangle_p0);
    tri.e1 = load(p.triangle_e1, t);
    tri.e2 = load(p.triangle_e2, t);
    const V normal = seed3(seed, p.triangle_normal, t, &A::triangle_normal);
    return dfr_unit_normal(normal, tri.e1, tri.e2, tri.n) &&
           dfr_mirror_point(tri, q, r, out.point) &&
           dfr_reflection_factors(seeded_gain(seed, p, t), p.wavelength, r, out);
}

/// The tape's accepted flag of slot i.
template <typename Params>
bool accepted(const Params &p, uint32_t i) {
    return i < (uint32_t) p.slot_count && p.tape_accepted && p.tape_accepted[i] != 0;
}

// --- First-order replay ---------------------------------------------------------------------

/// The sample of first-order slot i: its cell and its power as a function of
/// the inputs; false when the slot holds no sample the replay can rebuild.
template <typename Seeds>
bool replay_order1(const DfrDirectAccumADParams &p, uint32_t i, Seeds &seed,
                   typename Seeds::Scalar &power, int32_t &cell) {
    using S = typename Seeds::Scalar;
    using V = Vec3<S>;
    using A = typename Seeds::Arrays;
    if (!accepted(p, i) || !p.tape_state || !p.tape_cell)
        return false;
    const int32_t s = p.tape_state[i];
    cell = p.tape_cell[i];
    const int32_t m = p.tape_edge_material ? p.tape_edge_material[i] : -1;
    const float u = p.tape_edge_parameter ? p.tape_edge_parameter[i] : 0.f;
    if (s < 0 || s >= p.state_count || cell < 0 || (uint32_t) cell >= grid_cells(p.grid))
        return false;
    const SampleCounts counts = sample_counts(p);
    const SampleKind kind = counts.kind(i);
    const int32_t kind_count = counts.of_kind(kind);
    if (kind_count < 1 || !usable_direction(load(p.edge_dir, s)))
        return false;

    const V pos = seed3(seed, p.edge_pos, s, &A::edge_pos);
    const V dir = seed3(seed, p.edge_dir, s, &A::edge_dir);
    const S t_min = seed(p.edge_t_min[s], s, &A::edge_t_min);
    const S t_max = seed(p.edge_t_max[s], s, &A::edge_t_max);
    const V q = dfr_edge_point(pos, dir, t_min, t_max, u);
    const V r = lift<S>(dfr_cell_center(p.grid, (uint32_t) cell));
    V target = r;
    S reflection = 1.f;
    if (kind == SampleKind::keller) {
        const V wi = p.wi[0] && p.wi[1] && p.wi[2] ? seed3(seed, p.wi, s, &A::wi) : lift<S>({});
        const V d = dfr_keller_direction(unit(dir), unit(wi), order1_keller_azimuth(p.seed, i));
        if (!dfr_plane_point(p.grid, q, d, target))
            return false;
    } else if (kind == SampleKind::suffix) {
        SuffixReflectionT<V> refl;
        if (!replay_reflection(seed, p, order1_reflector_choice(p.seed, i),
                               p.prim0 ? p.prim0[s] : -1, p.prim1 ? p.prim1[s] : -1, q, r, refl))
            return false;
        target = refl.point;
        reflection = refl.factor();
    }
    const V src = seed3(seed, p.src, s, &A::src);
    const S src_power = seed(p.src_power[s], s, &A::src_power);
    const S alpha = seed(p.exterior_angle[s], s, &A::exterior_angle);
    power = dfr_sample_power(p.grid.cell_area, t_max - t_min, seeded_gain(seed, p, m), src_power,
                             alpha, kind_count, length(q - src), length(target - q)) *
            reflection;
    return power_accepted(power.v);
}

// --- Chain replay ------------------------------------------------------------------------------

/// Edge j of a chain at parameter u from the recursive states.
template <typename Seeds>
ChainEdgeT<Vec3<typename Seeds::Scalar>> recursive_edge(const DfrChainAccumADParams &p, Seeds &seed,
                                                        uint32_t j, float u) {
    using S = typename Seeds::Scalar;
    using A = typename Seeds::Arrays;
    const int32_t k = (int32_t) j;
    const auto dir = seed3(seed, p.recursive_edge_dir, k, &A::recursive_edge_dir);
    const S t_min = seed(p.recursive_edge_t_min[j], k, &A::recursive_edge_t_min);
    const S t_max = seed(p.recursive_edge_t_max[j], k, &A::recursive_edge_t_max);
    const S alpha = seed(p.recursive_exterior_angle[j], k, &A::recursive_exterior_angle);
    const int32_t m = dfr_edge_material(materials(p), p.recursive_prim0 ? p.recursive_prim0[j] : -1,
                                        p.recursive_prim1 ? p.recursive_prim1[j] : -1);
    return { dfr_edge_point(seed3(seed, p.recursive_edge_pos, k, &A::recursive_edge_pos), dir,
                            t_min, t_max, u),
             dir, t_max - t_min, alpha, seeded_gain(seed, p, m) };
}

/// The sample of chain slot i, as replay_order1. The state and the edges are
/// drawn again from the slot index.
template <typename Seeds>
bool replay_chain(const DfrChainAccumADParams &p, uint32_t i, Seeds &seed,
                  typename Seeds::Scalar &power, int32_t &cell) {
    using S = typename Seeds::Scalar;
    using V = Vec3<S>;
    using A = typename Seeds::Arrays;
    if (!accepted(p, i))
        return false;
    cell = p.tape_cell ? p.tape_cell[i] : 0;
    const int32_t order = p.max_order;
    if (cell < 0 || (uint32_t) cell >= grid_cells(p.grid) || p.state_count < 1 ||
        p.recursive_count < 1 || (order | 1) != 3)
        return false;
    const SampleCounts counts = sample_counts(p);
    const SampleKind kind = counts.kind(i);
    const int32_t kind_count = counts.of_kind(kind);
    if (kind_count < 1)
        return false;
    const bool third = order == 3;
    const int32_t s0 = (int32_t) (i % (uint32_t) p.state_count);
    const uint32_t nr = (uint32_t) p.recursive_count;
    const uint32_t j1 = chain_first_state(p.seed, i, nr);
    const uint32_t j2 = third ? chain_second_state(p.seed, i, nr) : j1;
    if (!usable_direction(load(p.edge_dir, s0)) ||
        !usable_direction(load(p.recursive_edge_dir, j1)) ||
        !usable_direction(load(p.recursive_edge_dir, j2)))
        return false;

    ChainEdgeT<V> e[3];
    const V dir0 = seed3(seed, p.edge_dir, s0, &A::edge_dir);
    const S t_min = seed(p.edge_t_min[s0], s0, &A::edge_t_min);
    const S t_max = seed(p.edge_t_max[s0], s0, &A::edge_t_max);
    const S alpha = seed(p.exterior_angle[s0], s0, &A::exterior_angle);
    const int32_t m =
        dfr_edge_material(materials(p), p.prim0 ? p.prim0[s0] : -1, p.prim1 ? p.prim1[s0] : -1);
    e[0] = { dfr_edge_point(seed3(seed, p.edge_pos, s0, &A::edge_pos), dir0, t_min, t_max,
                            order1_edge_parameter(p.seed, i)),
             dir0, t_max - t_min, alpha, seeded_gain(seed, p, m) };
    e[1] = recursive_edge(p, seed, j1, chain_first_parameter(p.seed, i));
    if (third)
        e[2] = recursive_edge(p, seed, j2, chain_second_parameter(p.seed, i));
    const ChainEdgeT<V> &last = e[order - 1];

    const V r = lift<S>(dfr_cell_center(p.grid, (uint32_t) cell));
    V target = r;
    S reflection = 1.f;
    if (kind == SampleKind::keller) {
        const V d = dfr_keller_direction(unit(last.dir), unit(last.point - e[order - 2].point),
                                         chain_keller_azimuth(p.seed, i, order));
        if (!dfr_plane_point(p.grid, last.point, d, target))
            return false;
    } else if (kind == SampleKind::suffix) {
        const uint32_t jl = third ? j2 : j1;
        SuffixReflectionT<V> refl;
        if (!replay_reflection(seed, p, chain_reflector_choice(p.seed, i, order),
                               p.recursive_prim0 ? p.recursive_prim0[jl] : -1,
                               p.recursive_prim1 ? p.recursive_prim1[jl] : -1, last.point, r, refl))
            return false;
        target = refl.point;
        reflection = refl.factor();
    }
    const V src = seed3(seed, p.src, s0, &A::src);
    const S src_power = seed(p.src_power[s0], s0, &A::src_power);
    power = dfr_chain_power(p.grid.cell_area, p.wavelength, kind_count, order, src_power, src, e,
                            target, reflection);
    return power_accepted(power.v);
}

// --- Kernels
// ---------------------------------------------------------------------------------------

/// The forward outputs of a replayed power: dP to the power tangent and
/// dP / (2 sqrt P) to the real part of field_x, where sqrt P exceeds 1e-6.
void add_tangents(float *power_tangent, float *field_tangent, int32_t cell, const Dual<1> &p) {
    if (power_tangent)
        atomicAdd(power_tangent + cell, p.d[0]);
    const float root = std::sqrt(std::fmax(p.v, 0.f));
    if (field_tangent && root > 1e-6f)
        atomicAdd(field_tangent + cell, 0.5f * p.d[0] / root);
}

/// The cotangent of a replayed power: the power's, plus half the real part
/// of field_x's over sqrt P where sqrt P exceeds 1e-6.
float power_cotangent(const float *power_cotangent, const float *field_cotangent, int32_t cell,
                      float power) {
    float weight = power_cotangent ? power_cotangent[cell] : 0.f;
    const float root = std::sqrt(std::fmax(power, 0.f));
    if (field_cotangent && root > 1e-6f)
        weight += 0.5f * field_cotangent[cell] / root;
    return weight;
}

/// Replays slot i with one partial derivative per input (at most N) and
/// scatters the cotangents.
template <int N, typename Params, typename Replay>
void scatter_cotangents(const Params &p, uint32_t i, Replay replay) {
    PartialSeeds<N, std::decay_t<decltype(p.cotangent)>> seed{ p.cotangent };
    Dual<N> power;
    int32_t cell;
    if (!replay(p, i, seed, power, cell))
        return;
    const float weight = power_cotangent(p.power_cotangent, p.field_x_cotangent, cell, power.v);
    if (weight != 0.f && std::isfinite(weight))
        seed.scatter(power, weight);
}

/// Replays slot i with the input tangents and adds the output tangents.
template <typename Params, typename Replay>
void add_output_tangents(const Params &p, uint32_t i, Replay replay) {
    TangentSeeds<std::decay_t<decltype(p.tangent)>> seed{ p.tangent };
    Dual<1> power;
    int32_t cell;
    if (replay(p, i, seed, power, cell))
        add_tangents(p.power_tangent, p.field_x_tangent, cell, power);
}

// The replays as objects that the kernels can pass on.
struct Order1Replay {
    template <typename Seeds>
    bool operator()(const DfrDirectAccumADParams &p, uint32_t i, Seeds &seed,
                    typename Seeds::Scalar &power, int32_t &cell) const {
        return replay_order1(p, i, seed, power, cell);
    }
};
struct ChainReplay {
    template <typename Seeds>
    bool operator()(const DfrChainAccumADParams &p, uint32_t i, Seeds &seed,
                    typename Seeds::Scalar &power, int32_t &cell) const {
        return replay_chain(p, i, seed, power, cell);
    }
};

void dfr_direct_accum_jvp_kernel(const DfrDirectAccumADParams &p, const KernelThread &t) {
    add_output_tangents(p, (uint32_t) t.global_x(), Order1Replay{});
}

void dfr_direct_accum_vjp_kernel(const DfrDirectAccumADParams &p, const KernelThread &t) {
    const uint32_t i = (uint32_t) t.global_x();
    if (!accepted(p, i))
        return;
    // As many partial derivatives as the sample's kind has inputs.
    switch (sample_counts(p).kind(i)) {
        case SampleKind::direct:
            return scatter_cotangents<kOrder1Inputs>(p, i, Order1Replay{});
        case SampleKind::keller:
            return scatter_cotangents<kOrder1Inputs + kKellerInputs>(p, i, Order1Replay{});
        case SampleKind::suffix:
            return scatter_cotangents<kOrder1Inputs + kReflectorInputs>(p, i, Order1Replay{});
    }
}

void dfr_chain_accum_jvp_kernel(const DfrChainAccumADParams &p, const KernelThread &t) {
    add_output_tangents(p, (uint32_t) t.global_x(), ChainReplay{});
}

void dfr_chain_accum_vjp_kernel(const DfrChainAccumADParams &p, const KernelThread &t) {
    const uint32_t i = (uint32_t) t.global_x();
    if (!accepted(p, i))
        return;
    constexpr int kOrder2 = kInitialEdgeInputs + kRecursiveEdgeInputs;
    constexpr int kOrder3 = kOrder2 + kRecursiveEdgeInputs;
    const bool suffix = sample_counts(p).kind(i) == SampleKind::suffix;
    if (p.max_order == 3)
        return suffix ? scatter_cotangents<kOrder3 + kReflectorInputs>(p, i, ChainReplay{})
                      : scatter_cotangents<kOrder3>(p, i, ChainReplay{});
    return suffix ? scatter_cotangents<kOrder2 + kReflectorInputs>(p, i, ChainReplay{})
                  : scatter_cotangents<kOrder2>(p, i, ChainReplay{});
}

// --- Launches
// -----------------------------------------------------------------------------------------

/// One thread per tape slot in blocks of 128, the record passed by value. On
/// the CPU the default stream stands for Dr.Jit's: the inputs are evaluated
/// and the thread synchronised before, and the kernel has finished when the
/// launch returns.
template <typename Params>
void launch_ad_kernel(const char *label, void (*kernel)(const Params &, const KernelThread &),
                      const Params &params) {
    const int64_t n = params.slot_count;
    if (n < 1)
        return;
    const unsigned blocks = (unsigned) ((n + kBlockSize - 1) / kBlockSize);
    audit_cuda_kernel_launch(label, blocks, 1, 1, kBlockSize, 1, 1, (uint64_t) n);
    cuda_launch(dim3(blocks), dim3(kBlockSize), nullptr,
                [params, kernel](const KernelThread &t) { kernel(params, t); });
    check_cuda_last_error("dfr_direct_accum_ad_gpu(): failed to launch kernel");
}

} // namespace

void dfr_direct_accum_jvp_gpu(const DfrDirectAccumADParams &params) {
    launch_ad_kernel("dfr_direct_accum_jvp_kernel", dfr_direct_accum_jvp_kernel, params);
}

void dfr_direct_accum_vjp_gpu(const DfrDirectAccumADParams &params) {
    launch_ad_kernel("dfr_direct_accum_vjp_kernel", dfr_direct_accum_vjp_kernel, params);
}

void dfr_chain_accum_jvp_gpu(const DfrChainAccumADParams &params) {
    launch_ad_kernel("dfr_chain_accum_jvp_kernel", dfr_chain_accum_jvp_kernel, params);
}

void dfr_chain_accum_vjp_gpu(const DfrChainAccumADParams &params) {
    launch_ad_kernel("dfr_chain_accum_vjp_kernel", dfr_chain_accum_vjp_kernel, params);
}

} // namespace mivo
