// The surfel scene: construction, the options check, build and the updates of
// geometry and appearance. Every step that fails before the old acceleration
// structure is released leaves the scene as it was.
#include <mivo/require.h>
#include <mivo/surfel_scene.h>

#include "launch/lifetime.h"
#include "surfel/surfel_evaluation.h"
#include "surfel/surfel_optix.h"
#include "surfel/surfel_proxies.h"

#include <cstdint>
#include <limits>

namespace mivo {

namespace {

// Detached copies of the center and tangents, with derivative tracking dropped, so the proxy build
// and the launches read plain arrays; build and update_geometry both use it.
SurfelDetachedGeometry detach_geometry(const SurfelGeometry &g) {
    return { dr::detach<false>(g.center()), dr::detach<false>(g.tangent_u()),
             dr::detach<false>(g.tangent_v()) };
}

/// Whether `b` holds other values than `a` (same length).
bool values_differ(const Float &a, const Float &b) {
    // Arrays with the same JIT index are the same variable, so they cannot differ and no
    // comparison kernel runs. Passing the stored opacity back unchanged returns false at once.
    if (a.index() == b.index())
        return false;
    return dr::any(a != b);
}

/// Detached copies of an appearance (lazy).
SurfelDetachedAppearance detach_appearance(const SurfelAppearance &a) {
    // The value field keeps one entry per surfel (its first channel), while values keeps every
    // channel.
    SurfelDetachedAppearance d;
    d.opacity = readable_opacity(dr::detach<false>(a.opacity()));
    d.values = dr::detach<false>(a.values());
    d.value = dr::detach<false>(appearance_first_channel(a));
    d.channel_count = a.channel_count();
    d.sh_degree = a.sh_degree();
    d.color_model = a.color_model();
    return d;
}

// One evaluation for everything the structure build and the launches read,
// settled for queries in any thread.
void evaluate(SurfelProxyBuffers &p, SurfelDetachedGeometry &g) {
    // Each overload settles the proxy buffers plus the detached parts that the caller just
    // replaced. The geometry-only and appearance-only updates leave the other part's arrays as
    // they were settled before.
    settle(p.vertices, p.indices, p.triangle_to_surfel, g.center, g.tangent_u, g.tangent_v);
}
void evaluate(SurfelProxyBuffers &p, SurfelDetachedGeometry &g, SurfelDetachedAppearance &a) {
    settle(p.vertices, p.indices, p.triangle_to_surfel, g.center, g.tangent_u, g.tangent_v,
           a.opacity, a.value, a.values);
}
void evaluate(SurfelProxyBuffers &p, SurfelDetachedAppearance &a) {
    settle(p.vertices, p.indices, p.triangle_to_surfel, a.opacity, a.value, a.values);
}

} // namespace

// Construction only stores and checks its inputs; no proxies or acceleration structure exist until
// build(), and intersect refuses an unbuilt scene.
SurfelScene::SurfelScene(const SurfelCloud &cloud, const SurfelTraceOptions &options)
    : m_cloud(cloud), m_geometry(cloud.center(), cloud.tangent_u(), cloud.tangent_v()),
      m_appearance(SurfelAppearance::features(cloud.opacity(), cloud.value(), 1)),
      m_options(options), m_optix_scene(std::make_unique<SurfelOptixScene>()) {
    require(m_geometry.surfel_count() >= 1,
            "SurfelScene(): cloud must contain at least one surfel.");
    validate_trace_options();
}

// Without a cloud, every surfel gets opacity 1 and a single value 1. std::max keeps a negative
// count from wrapping to a huge size_t before the require below rejects it.
SurfelScene::SurfelScene(const SurfelGeometry &geometry, const SurfelTraceOptions &options)
    : m_geometry(geometry),
      m_appearance(SurfelAppearance::features(
          dr::full<FloatAD>(1.f, (size_t) std::max(geometry.surfel_count(), 0)),
          dr::full<FloatAD>(1.f, (size_t) std::max(geometry.surfel_count(), 0)), 1)),
      m_options(options), m_optix_scene(std::make_unique<SurfelOptixScene>()) {
    require(m_geometry.surfel_count() >= 1,
            "SurfelScene(): geometry must contain at least one surfel.");
    validate_trace_options();
}

SurfelScene::~SurfelScene() = default;

void SurfelScene::validate_trace_options() const {
    // Written so that a NaN fails every test.
    const SurfelTraceOptions &o = m_options;
    require(o.alpha_min > 0.f && o.alpha_min < 1.f, "SurfelScene(): alpha_min must be in (0, 1).");
    require(o.cutoff > 0.f, "SurfelScene(): cutoff must be positive.");
    require(o.alpha_cap > 0.f && o.alpha_cap <= 1.f, "SurfelScene(): alpha_cap must be in (0, 1].");
    require(o.proxy_epsilon > 0.f, "SurfelScene(): proxy_epsilon must be positive.");
    require(o.max_candidate_hits >= 1, "SurfelScene(): max_candidate_hits must be positive.");
    // Unlike alpha_min, transmittance_min may be exactly 0, and alpha_cap may be exactly 1.
    require(o.transmittance_min >= 0.f && o.transmittance_min < 1.f,
            "SurfelScene(): transmittance_min must be in [0, 1).");
    require(o.max_trace_segments >= 1, "SurfelScene(): max_trace_segments must be positive.");
}

void SurfelScene::build() {
    require(m_geometry.surfel_count() >= 1, "SurfelScene::build(): geometry is empty.");
    validate_trace_options();
    // Lane indices of the proxy buffers are 32-bit.
    const SurfelProxyLayout layout = surfel_proxy_layout(m_options.primitive_mode);
    // The counts are widened to 64 bits before multiplying, so the product cannot overflow. For
    // example, with 2 triangles per surfel, at most 2147483647 / 6 = 357913941 surfels fit.
    require((int64_t) m_geometry.surfel_count() * layout.triangles * 3 <=
                    std::numeric_limits<int32_t>::max() &&
                (int64_t) m_geometry.surfel_count() * layout.vertices * 3 <=
                    std::numeric_limits<int32_t>::max(),
            "SurfelScene::build(): too many surfels for 32-bit proxy buffers.");

    // The proxies are sized from per-surfel opacity, so the appearance must have one entry per
    // geometry surfel.
    require(m_appearance.surfel_count() == m_geometry.surfel_count(),
            "SurfelScene::update_appearance(): appearance surfel count must match geometry.");
    // Everything that can fail works on locals; members are assigned only after the proxies are
    // built and evaluated.
    SurfelDetachedGeometry geometry = detach_geometry(m_geometry);
    SurfelDetachedAppearance appearance = detach_appearance(m_appearance);
    SurfelProxyBuffers proxies = build_triangle_buffers(geometry, appearance.opacity);
    evaluate(proxies, geometry, appearance);
    m_detached_geometry = std::move(geometry);
    m_detached_appearance = std::move(appearance);
    install_proxies(std::move(proxies));
    // The count grows on build and update_geometry, but not when update_appearance rebuilds the
    // proxies.
    m_build_count += 1;
}

void SurfelScene::update_geometry(const SurfelGeometry &geometry) {
    require(m_built, "SurfelScene::update_geometry(): scene is not built.");
    require(geometry.surfel_count() == m_geometry.surfel_count(),
            "SurfelScene::update_geometry(): geometry surfel count must match the built scene.");
    SurfelDetachedGeometry detached = detach_geometry(geometry);
    // The proxies keep the opacity stored at the last build or appearance update, not the one in
    // m_appearance.
    SurfelProxyBuffers proxies = build_triangle_buffers(detached, m_detached_appearance.opacity);
    evaluate(proxies, detached);
    m_geometry = geometry;
    m_detached_geometry = std::move(detached);
    install_proxies(std::move(proxies));
    m_build_count += 1;
}

void SurfelScene::update_appearance(const SurfelAppearance &appearance) {
    require(appearance.surfel_count() == m_geometry.surfel_count(),
            "SurfelScene::update_appearance(): appearance surfel count must match geometry.");
    SurfelDetachedAppearance detached = detach_appearance(appearance);
    // Proxies sized for the old opacities would miss surfels that became more opaque.
    const bool resize = m_built && m_options.opacity_aware_proxy_bounds &&
                        values_differ(m_detached_appearance.opacity, detached.opacity);
    SurfelProxyBuffers proxies;
    // On an unbuilt scene resize is false, so no proxies are installed here; a later build sizes
    // them from m_appearance.
    if (resize) {
        proxies = build_triangle_buffers(m_detached_geometry, detached.opacity);
        evaluate(proxies, detached);
    } else {
        // Only the appearance arrays are evaluated; the installed proxies and the structure stay
        // as they are.
        settle(detached.opacity, detached.value, detached.values);
    }
    m_appearance = appearance;
    m_detached_appearance = std::move(detached);
    if (resize)
        install_proxies(std::move(proxies));
}

const SurfelAppearance &SurfelScene::differentiable_appearance() const {
    // ensure_differentiable_values is called on the stored appearance through a const_cast, so
    // this const getter changes the scene's own member.
    const_cast<SurfelAppearance &>(m_appearance).ensure_differentiable_values();
    return m_appearance;
}

SurfelProxyBuffers SurfelScene::build_triangle_buffers(const SurfelDetachedGeometry &geometry,
                                                       const Float &opacity) const {
    return build_surfel_proxies(geometry.center, geometry.tangent_u, geometry.tangent_v, opacity,
                                m_options);
}

void SurfelScene::install_proxies(SurfelProxyBuffers &&proxies) {
    m_proxies = std::move(proxies);
    // m_built is cleared before the OptiX build, so if that build throws, the scene reads as
    // unbuilt and the queries refuse to run. The old proxies have already been replaced at that
    // point.
    m_built = false;
    m_optix_scene->build(m_proxies.vertices, m_proxies.indices, m_proxies.vertex_count,
                         m_proxies.triangle_count, !m_options.single_launch);
    m_built = true;
}

int32_t SurfelScene::render_channel_count(const SurfelRenderOptions &options) const {
    // Both RGB modes produce 3 channels, and Feature produces its own positive channel count;
    // every other mode yields 0.
    switch ((uint32_t) options.mode) {
        case (uint32_t) SurfelRenderMode::RGB:
        case (uint32_t) SurfelRenderMode::RGBDepth:
            return 3;
        case (uint32_t) SurfelRenderMode::Feature:
            require(options.channel_count >= 1,
                    "SurfelRenderOptions.feature(): channel_count must be positive.");
            return options.channel_count;
        default:
            return 0;
    }
}

FloatAD appearance_first_channel(const SurfelAppearance &appearance) {
    const int32_t n = appearance.surfel_count();
    // An empty appearance yields a single 1, not an empty array.
    if (n < 1)
        return FloatAD(1.f);
    if (appearance.channel_count() < 1 || dr::width(appearance.values()) == 0)
        return dr::full<FloatAD>(1.f, (size_t) n);
    const uint32_t stride = (uint32_t) appearance.values_per_surfel();
    // Gathers lane i · stride, the first value of each surfel. For example, with a stride of 4 and
    // 3 surfels, it reads lanes 0, 4 and 8.
    return dr::gather<FloatAD>(appearance.values(), dr::arange<Diff::UInt>((uint32_t) n) * stride);
}

} // namespace mivo
