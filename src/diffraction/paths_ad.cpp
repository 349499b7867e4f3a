// The differentiable flavour of diffraction path export: the paths of the
// native programs, computed lane by lane in Dr.Jit arithmetic so that
// gradients flow from delays, fields and diffraction points back to the
// receivers, the states and the material gains. Visibility comes from the
// scene's pair-visibility query and carries no gradient.
#include "diffraction/paths.h"

#include <drjit/math.h>

namespace mivo {

namespace {

using UIntAD = Diff::UInt;

/// max(gain, 0) of the first of the two faces that is a valid material
/// entry, 1 where neither is (or the lane is masked).
FloatAD select_face_gain(const DfrMaterialData<FloatAD> &material, const IntAD &prim0,
                         const IntAD &prim1, const BoolAD &mask) {
    const int32_t count = (int32_t) dr::width(material.eta_r);
    auto in_range = [&](const IntAD &prim) {
        return mask && prim >= 0 && prim < count;
    };
    auto valid = [&](const IntAD &prim, const BoolAD &ok) {
        return ok && dr::gather<BoolAD>(material.valid, UIntAD(dr::select(ok, prim, 0)), ok);
    };
    const BoolAD ok0 = in_range(prim0), ok1 = in_range(prim1);
    const BoolAD use0 = valid(prim0, ok0), any = use0 || valid(prim1, ok1);
    const IntAD index = dr::select(use0, prim0, dr::select(ok1, prim1, 0));
    const FloatAD gain = dr::gather<FloatAD>(material.gain, UIntAD(index), any);
    return dr::select(any, dr::maximum(gain, 0.f), 1.f);
}

} // namespace

DfrPathsData<FloatAD> eval_dfr_paths(const Scene &scene, const DfrPathsShape &shape,
                                     const Array3fAD &rx_positions, const DfrStatesData<FloatAD> &s,
                                     const DfrMaterialData<FloatAD> &material,
                                     const DfrPathOptions &options) {
    const size_t n = (size_t) shape.capacity;
    const UIntAD lane = dr::arange<UIntAD>(n);
    const UIntAD state = lane % (uint32_t) shape.paths_per_pair,
                 pair = lane / (uint32_t) shape.paths_per_pair;
    const UIntAD rx = pair % (uint32_t) shape.rx_count, tx = pair / (uint32_t) shape.rx_count;

    const BoolAD act = dr::gather<BoolAD>(BoolAD(shape.active), state);
    const Array3fAD edge_pos = dr::gather<Array3fAD>(s.edge_pos, state, act),
                    edge_dir = dr::gather<Array3fAD>(s.edge_dir, state, act),
                    src = dr::gather<Array3fAD>(s.src, state, act),
                    receiver = dr::gather<Array3fAD>(rx_positions, rx);
    const FloatAD t_min = dr::gather<FloatAD>(s.edge_t_min, state, act),
                  t_max = dr::gather<FloatAD>(s.edge_t_max, state, act),
                  src_power = dr::gather<FloatAD>(s.src_power, state, act),
                  alpha = dr::gather<FloatAD>(s.exterior_angle, state, act);
    const IntAD prim0 = dr::gather<IntAD>(s.prim0, state, act),
                prim1 = dr::gather<IntAD>(s.prim1, state, act),
                edge_index = dr::gather<IntAD>(s.edge_index, state, act);

    // The midpoint of the edge segment.
    const Array3fAD e = edge_dir * dr::rsqrt(dr::squared_norm(edge_dir));
    const Array3fAD p = dr::fmadd(e, 0.5f * (t_min + t_max), edge_pos);
    const BoolAD mask = act && dr::all(dr::isfinite(src)) && dr::all(dr::isfinite(p)) &&
                        dr::all(dr::isfinite(receiver)) && dr::isfinite(src_power);
    SegmentPairVisibilityData<FloatAD> legs =
        scene.visible_pair<false>(p, src, receiver, Int(), mask);
    // The legs are traced now, while the structures are those of this call: a
    // later sync refits them in place. Inside a recording they stay lazy.
    if (!jit_flag(JitFlag::SymbolicScope))
        dr::eval(legs.visible_a, legs.visible_b);

    const FloatAD s1 = dr::maximum(dr::norm(p - src), 1e-5f),
                  s2 = dr::maximum(dr::norm(receiver - p), 1e-5f);
    const FloatAD length = dr::maximum(t_max - t_min, 0.f);
    const float c = options.wavelength / (4.f * dr::Pi<float>);
    const FloatAD gain = select_face_gain(material, prim0, prim1, mask);
    const FloatAD power = ((((src_power * gain) * length) * dfr::dfr_wedge_weight(alpha)) * c) * c /
                          ((s1 * s1 * s2) * s2);
    const FloatAD detached_power = dr::detach(power);
    const BoolAD valid = legs.visible_a && legs.visible_b && detached_power > 0.f &&
                         dr::abs(detached_power) < dr::Infinity<float>;

    const FloatAD distance = s1 + s2;
    const FloatAD phase = -options.k * distance;
    const FloatAD amplitude = dr::sqrt(dr::maximum(power, 0.f));
    const auto [sin_phase, cos_phase] = dr::sincos(phase);
    const FloatAD zeros = dr::zeros<FloatAD>(n);
    const IntAD none = dr::full<IntAD>(-1, n);

    DfrPathsData<FloatAD> r;
    r.capacity = shape.capacity;
    r.valid = valid;
    r.tx_id = dr::select(valid, IntAD(tx), -1);
    r.rx_id = dr::select(valid, IntAD(rx), -1);
    r.order = dr::select(valid, 1, 0);
    r.edge0 = dr::select(valid, edge_index, -1);
    r.edge1 = r.edge2 = none;
    r.delay = dr::select(valid, distance / dfr::kSpeedOfLight, 0.f);
    r.field_x = dr::Complex<FloatAD>(dr::select(valid, amplitude * cos_phase, 0.f),
                                     dr::select(valid, amplitude * sin_phase, 0.f));
    r.field_y = r.field_z = dr::Complex<FloatAD>(zeros, zeros);
    r.p0 = dr::select(valid, p, 0.f);
    r.p1 = r.p2 = Array3fAD(zeros, zeros, zeros);
    r.count = dr::zeros<IntAD>(1);
    dr::scatter_reduce(ReduceOp::Add, r.count, IntAD(1), dr::zeros<UIntAD>(n), valid);
    return r;
}

} // namespace mivo
