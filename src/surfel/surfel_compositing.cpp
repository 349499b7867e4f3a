// Front-to-back compositing of the surfel scene: alpha compositing of the
// per-surfel value and rendering of colour channels, depth and normals. The
// detached flavours return what the native launches composite; the
// differentiable ones take the launches' sorted candidates, test every slot
// of every ray in one array and composite them again with the step
// compositor. The reference compositor orders every surfel hit of every ray
// by the analytic test alone.
#include <mivo/require.h>
#include <mivo/surfel_scene.h>

#include "launch/lifetime.h"
#include "launch/result_size.h"
#include "surfel/surfel_query_data.h"
#include "surfel/surfel_reference_compositor.h"
#include "surfel/surfel_step_compositor.h"

#include <vector>

namespace mivo {

namespace {

/// The analytic hit of every candidate slot of a composite launch of n
/// rays, slot after slot (as the step compositor takes them): lane k n + i
/// holds slot k of ray i.
struct CandidateHits {
    size_t ray_count;
    uint32_t slots; ///< K, the launch's capacity
    Diff::UInt ray; ///< i, per lane
    Int id;         ///< the slot's surfel, -1 where it holds none
    Bool mask;      ///< the ray is active and the slot holds a surfel
    SurfelHitEvaluation<FloatAD> hit;

    CandidateHits(const SurfelQuerySurfels<false> &surfels, const RaysData<FloatAD> &rays,
                  const BoolAD &active, const SurfelOptixComposite &c,
                  const SurfelTraceOptions &options, size_t n)
        : ray_count(n), slots((uint32_t) c.capacity) {
        // The launch keeps each ray's slots together: lane i K + k.
        const UInt slot_lane = dr::arange<UInt>((uint32_t) (n * slots)),
                   slot_ray = slot_lane / slots,
                   lane = (slot_lane % slots) * dr::opaque<UInt>((uint32_t) n) + slot_ray;
        UInt lane_ray = dr::empty<UInt>(n * slots);
        id = dr::empty<Int>(n * slots);
        dr::scatter(lane_ray, slot_ray, lane);
        dr::scatter(id, c.cand_id, lane);
        dr::eval(lane_ray, id);
        ray = Diff::UInt(lane_ray);
        mask = dr::detach<false>(ray_lanes(active, ray)) && id >= 0;
        hit = surfels.hit(ray_lanes(rays, ray), IntAD(id), BoolAD(mask), options);
    }

    /// The slots in order as compositing steps, compositing `values` besides
    /// alpha and distance.
    OrderedSteps<FloatAD> steps(std::vector<FloatAD> values) const {
        return {
            ray_count, slots, dr::detach<false>(hit.valid), hit.alpha, hit.t, std::move(values)
        };
    }
};

/// The per-ray channels stored ray after ray: channel c of ray i at i C + c.
FloatAD interleave(const std::vector<FloatAD> &channels, size_t n) {
    const uint32_t count = (uint32_t) channels.size();
    FloatAD flat = dr::empty<FloatAD>(n * count);
    const Diff::UInt index = dr::arange<Diff::UInt>((uint32_t) n) * count;
    for (uint32_t c = 0; c < count; ++c)
        dr::scatter(flat, channels[c], index + c);
    return flat;
}

/// The unit viewing direction -d / |d| (-d where d is too short).
Array3fAD view_direction(const Array3fAD &d) {
    const FloatAD q = dr::squared_norm(d);
    return -d / dr::sqrt(dr::select(dr::detach<false>(q) > 1e-16f, q, 1.f));
}

template <typename FloatT>
SurfelCompositeData<FloatT> composite_data(FloatT intensity, FloatT alpha, FloatT transmittance,
                                           FloatT depth, dr::int32_array_t<FloatT> count,
                                           dr::mask_t<FloatT> full) {
    SurfelCompositeData<FloatT> r;
    r.intensity = std::move(intensity);
    r.alpha = std::move(alpha);
    r.transmittance = std::move(transmittance);
    r.depth = std::move(depth);
    r.candidate_count = std::move(count);
    r.candidate_buffer_full = std::move(full);
    return r;
}

} // namespace

template <bool Detached>
SurfelCompositeData<FloatT<Detached>> SurfelScene::composite_alpha(const RaysT<Detached> &ray,
                                                                   BoolT<Detached> active) const {
    require_outside_frozen_function("SurfelScene::composite_alpha(): ");
    const size_t n = surfel_ray_lanes(ray, active, "SurfelScene::composite_alpha(): ");
    const bool reference =
        !m_options.single_launch || (!Detached && m_options.continue_after_full_buffer);
    if (reference)
        return composite_alpha_reference<Detached>(ray, std::move(active));
    const SurfelOptixComposite c =
        m_optix_scene->composite_alpha<Detached>(composited_rays(ray), launch_surfels(*this),
                                                 m_detached_appearance.value, m_options, active);
    if constexpr (Detached)
        return composite_data(c.intensity, c.alpha, c.transmittance, c.depth, c.candidate_count,
                              c.candidate_buffer_full);
    else {
        if (n == 0)
            return SurfelCompositeData<FloatAD>();
        // The launch's candidates composited again with differentiable arrays.
        const CandidateHits h(SurfelQuerySurfels<false>(*this), ray, active, c, m_options, n);
        const CompositedSteps<FloatAD> r = composite_steps(h.steps({ h.hit.value }));
        return composite_data(r.values[0], r.state.alpha, r.state.transmittance, r.state.depth(),
                              IntAD(c.candidate_count), BoolAD(c.candidate_buffer_full));
    }
}

template <bool Detached>
SurfelCompositeData<FloatT<Detached>>
SurfelScene::composite_alpha_reference(const RaysT<Detached> &ray, BoolT<Detached> active) const {
    using FloatD = FloatT<Detached>;
    using IntD = IntT<Detached>;
    require(m_built, "SurfelScene::composite_alpha_reference(): scene is not built.");
    require_outside_frozen_function("SurfelScene::composite_alpha_reference(): ");
    const size_t n = surfel_ray_lanes(ray, active, "SurfelScene::composite_alpha_reference(): ");
    if (n == 0)
        return SurfelCompositeData<FloatD>();
    // Every ray meets every surfel in one Dr.Jit array.
    require((uint64_t) n * (uint64_t) surfel_count() <= UINT32_MAX,
            "SurfelScene::composite_alpha_reference(): the rays times the surfels exceed 2^32 - 1 "
            "ray-surfel pairs.");
    // Every hit is kept: distance, alpha, value and validity per surfel and ray.
    require_fits("SurfelScene::composite_alpha_reference(): ",
                 named_product({ { "surfel count", surfel_count() }, { "ray count", n } }),
                 ByteSize::entries({ (uint64_t) surfel_count(), n }, 3 * 4 + 1));
    const CompositedHits<FloatD> r =
        composite_every_hit(SurfelQuerySurfels<Detached>(*this), ray, active, m_options);
    return composite_data(r.intensity, r.state.alpha, r.state.transmittance, r.state.depth(),
                          IntD(0), BoolT<Detached>(false));
}

template <bool Detached>
SurfelRenderData<FloatT<Detached>> SurfelScene::render(const RaysT<Detached> &ray,
                                                       const SurfelRenderOptions &options,
                                                       BoolT<Detached> active) const {
    require(m_built, "SurfelScene::render(): scene is not built.");
    require_outside_frozen_function("SurfelScene::render(): ");
    const int32_t channel_count = render_channel_count(options);
    require((uint32_t) options.sh_degree <= 3,
            "SurfelScene::render(): sh_degree must be in [0, 3].");
    const SurfelDetachedAppearance &a = m_detached_appearance;
    if (options.color_model == a.color_model)
        require(options.color_model != SurfelColorModel::SH || options.sh_degree <= a.sh_degree,
                "SurfelScene::render(): sh_degree exceeds appearance SH degree.");
    else
        require(options.color_model == SurfelColorModel::ConstantRGB &&
                    a.color_model == SurfelColorModel::FeatureChannels,
                "SurfelScene::render(): render color model must match the current appearance.");
    require(options.mode != SurfelRenderMode::Feature || channel_count <= a.channel_count,
            "SurfelScene::render(): requested feature channel_count exceeds appearance.");
    const int32_t sh_degree = a.color_model == SurfelColorModel::SH ? options.sh_degree : 0;

    const size_t n = surfel_ray_lanes(ray, active, "SurfelScene::render(): ");
    SurfelRenderData<FloatT<Detached>> r;
    r.channel_count = channel_count;
    if (n == 0)
        return r;
    const SurfelColorTable table{ a.values, a.channel_count, a.color_model, a.sh_degree };
    if constexpr (Detached) {
        const SurfelRenderSettings settings{ sh_degree, channel_count, options.normal,
                                             options.background_rgb };
        SurfelOptixComposite c = m_optix_scene->render<true>(
            composited_rays(ray), launch_surfels(*this), table, settings, m_options, active);
        r.channels = c.channels;
        r.rgb = dr::zeros<Array3f>(n);
        if (channel_count >= 3) {
            const UInt first = dr::arange<UInt>((uint32_t) n) * (uint32_t) channel_count;
            for (uint32_t k = 0; k < 3; ++k)
                r.rgb[k] = dr::gather<Float>(c.channels, first + k);
        }
        r.normal = c.normal;
        r.alpha = c.alpha;
        r.transmittance = c.transmittance;
        r.depth = c.depth;
        r.candidate_count = c.candidate_count;
        r.candidate_buffer_full = c.candidate_buffer_full;
        return r;
    } else {
        // Candidates only: the first K per ray, never continued, composited here.
        SurfelTraceOptions first_segment = m_options;
        first_segment.continue_after_full_buffer = false;
        const SurfelOptixComposite c =
            m_optix_scene->render<false>(composited_rays(ray), launch_surfels(*this), table,
                                         SurfelRenderSettings{}, first_segment, active);
        const CandidateHits h(SurfelQuerySurfels<false>(*this), ray, active, c, m_options, n);
        // Every channel, then the normal, weighed by one evaluation of the slots' weights.
        const Array3fAD view = view_direction(ray_lanes(ray.d, h.ray));
        std::vector<FloatAD> values;
        for (int32_t k = 0; k < channel_count; ++k)
            values.push_back(
                evaluate_surfel_channel(differentiable_appearance(), h.id, k, (uint32_t) sh_degree,
                                        view, h.mask));
        if (options.normal)
            values.insert(values.end(), { h.hit.n.x(), h.hit.n.y(), h.hit.n.z() });
        const CompositedSteps<FloatAD> s = composite_steps(h.steps(std::move(values)));
        const HostComposite<FloatAD> &acc = s.state;
        std::vector<FloatAD> channels(s.values.begin(), s.values.begin() + channel_count);
        const Array3fAD normal_sum =
            options.normal ? Array3fAD(s.values[channel_count], s.values[channel_count + 1],
                                       s.values[channel_count + 2])
                           : Array3fAD();
        r.rgb = dr::zeros<Array3fAD>(n);
        if (channel_count >= 3)
            for (int k = 0; k < 3; ++k) {
                channels[k] +=
                    dr::select(active, acc.transmittance * options.background_rgb[k], 0.f);
                r.rgb[k] = channels[k];
            }
        if (channel_count > 0)
            r.channels = interleave(channels, n);
        r.normal =
            options.normal ? divide_by_alpha(normal_sum, acc.alpha) : dr::zeros<Array3fAD>(n);
        r.alpha = acc.alpha;
        r.transmittance = acc.transmittance;
        r.depth = acc.depth();
        r.candidate_count = IntAD(c.candidate_count);
        r.candidate_buffer_full = BoolAD(c.candidate_buffer_full);
        return r;
    }
}

#define MIVO_SURFEL_COMPOSITING(D)                                                                 \
    template SurfelCompositeData<FloatT<D>> SurfelScene::composite_alpha<D>(const RaysT<D> &,      \
                                                                            BoolT<D>) const;       \
    template SurfelCompositeData<FloatT<D>> SurfelScene::composite_alpha_reference<D>(             \
        const RaysT<D> &, BoolT<D>) const;                                                         \
    template SurfelRenderData<FloatT<D>> SurfelScene::render<D>(                                   \
        const RaysT<D> &, const SurfelRenderOptions &, BoolT<D>) const;
MIVO_INSTANTIATE_FLAVOURS(MIVO_SURFEL_COMPOSITING)

} // namespace mivo
