// Host forms of the analytic surfel hit and the colour lookup of one channel.
#include "surfel/surfel_evaluation.h"

#include "surfel/surfel_hit.h"

#include <mivo/require.h>

#include <algorithm>

namespace mivo {

namespace {

// Runs the two-stage hit test from kSurfelHitTmin up to each ray's tmax and copies its distance,
// point, normal and tangent coordinates. Alpha is a0 clamped to [0, alpha_cap] on valid lanes and
// 0 elsewhere, so an invalid lane adds nothing when composited.
template <typename FloatT>
SurfelHitEvaluation<FloatT>
evaluate_hit(const RaysData<FloatT> &ray, const dr::Array<FloatT, 3> &center,
             const dr::Array<FloatT, 3> &tangent_u, const dr::Array<FloatT, 3> &tangent_v,
             const FloatT &opacity, const FloatT &value, const SurfelTraceOptions &options,
             const dr::mask_t<FloatT> &mask) {
    const SurfelHitCore<FloatT> h =
        surfel_hit_core<FloatT>(ray.o, ray.d, center, tangent_u, tangent_v, opacity, kSurfelHitTmin,
                                ray.tmax, options.alpha_min, options.face_forward, mask);
    SurfelHitEvaluation<FloatT> r;
    r.t = h.t;
    r.p = h.p;
    r.n = h.n;
    r.local_uv = { h.lu, h.lv };
    r.gaussian_weight = h.weight;
    r.opacity = opacity;
    // For example, a0 = 1.3 with alpha_cap 0.99 gives 0.99, and a negative a0 gives 0.
    r.alpha = dr::select(h.valid, dr::minimum(options.alpha_cap, dr::maximum(0.f, h.a0)), 0.f);
    r.value = value;
    r.valid = h.valid;
    return r;
}

} // namespace

SurfelHitEvaluation<Float>
evaluate_surfel_hit_detached(const RaysData<Float> &ray, const Array3f &center,
                             const Array3f &tangent_u, const Array3f &tangent_v,
                             const Float &opacity, const Float &value,
                             const SurfelTraceOptions &options, const Bool &mask) {
    return evaluate_hit(ray, center, tangent_u, tangent_v, opacity, value, options, mask);
}

SurfelHitEvaluation<FloatAD>
evaluate_surfel_hit(const RaysData<FloatAD> &ray, const Array3fAD &center,
                    const Array3fAD &tangent_u, const Array3fAD &tangent_v, const FloatAD &opacity,
                    const FloatAD &value, const SurfelTraceOptions &options, const BoolAD &mask) {
    return evaluate_hit(ray, center, tangent_u, tangent_v, opacity, value, options, mask);
}

FloatAD evaluate_surfel_channel(const SurfelAppearance &appearance, const Int &ids, int32_t channel,
                                uint32_t sh_degree, const Array3fAD &w, const Bool &mask) {
    const size_t n = dr::width(ids);
    // With no surfels or no values there is nothing to gather, so every lane reads 1 in channel 0
    // and 0 in any other channel.
    if (appearance.surfel_count() < 1 || dr::width(appearance.values()) == 0)
        return dr::full<FloatAD>(channel == 0 ? 1.f : 0.f, n);

    // Ids beyond the table read nothing: the gathers below index by them.
    const IntAD surfel = IntAD(dr::maximum(ids, 0));
    // Masked gathers return 0, so ids at or past the surfel count and masked-out lanes read 0.
    const BoolAD active = BoolAD(mask && ids < appearance.surfel_count());
    const FloatAD &values = appearance.values();

    if (appearance.color_model() == SurfelColorModel::SH) {
        const uint32_t stored = (uint32_t) appearance.sh_degree();
        require(sh_degree <= 3, "SurfelAppearance::sh(): sh_degree must be in [0, 3].");
        require(stored <= 3, "SurfelAppearance::sh(): sh_degree must be in [0, 3].");
        // Only three colours are stored per coefficient, so a channel outside [0, 3) reads colour
        // 0.
        const int32_t colour = channel >= 0 && channel < 3 ? channel : 0;
        // Coefficients are laid out per surfel, then per coefficient, then per colour. Stored
        // degree 2 gives 9 coefficients, which is 27 floats per surfel.
        const int32_t stored_count = (int32_t) ((stored + 1) * (stored + 1));
        // A coefficient the surfel does not store belongs to the next surfel: it counts as 0.
        const int32_t terms =
            (int32_t) std::min((sh_degree + 1) * (sh_degree + 1), (uint32_t) stored_count);
        FloatAD sum = dr::zeros<FloatAD>(n);
        for (int32_t k = 0; k < terms; ++k) {
            // For example, surfel 2, stored_count 9, k = 4 and colour 1 give index (18 + 4) * 3 +
            // 1 = 67.
            const IntAD index = (surfel * stored_count + k) * 3 + colour;
            sum = dr::fmadd(dr::gather<FloatAD>(values, index, active),
                            sh_basis(k, w.x(), w.y(), w.z()), sum);
        }
        return sum;
    }

    const int32_t count = appearance.channel_count();
    // A channel past the last column reads the last one, and a negative channel reads column 0.
    const int32_t column = count < 1 ? 0 : std::clamp(channel, 0, count - 1);
    return dr::gather<FloatAD>(values, surfel * count + column, active);
}

} // namespace mivo
