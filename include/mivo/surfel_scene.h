// A scene of Gaussian surfels: the differentiable geometry and appearance,
// the trace options, detached copies of what the native launches read, the
// proxy triangles that bound every surfel and their acceleration structure.
#pragma once

#include <mivo/ray.h>
#include <mivo/surfel.h>
#include <mivo/surfel_records.h>
#include <mivo/surfel_types.h>

#include <memory>

namespace mivo {

class SurfelOptixScene;

/// Proxy triangles of all surfels: surfel s owns vertices s V .. s V + V - 1
/// and triangles s T .. s T + T - 1 (V, T fixed by the primitive mode).
struct SurfelProxyBuffers {
    int32_t vertex_count = 0;
    int32_t triangle_count = 0;
    Float vertices;         ///< x, y, z of each vertex
    Int indices;            ///< three vertex indices per triangle
    Int triangle_to_surfel; ///< the surfel of each triangle
};

/// Evaluated detached copies of the appearance (appearance of a fresh scene:
/// one feature channel).
struct SurfelDetachedAppearance {
    Float opacity; ///< clamped to [0, 1], as every query reads it
    Float value;   ///< first stored value of each surfel (appearance_first_channel)
    Float values;  ///< the flat colour table
    int32_t channel_count = 1;
    int32_t sh_degree = 0;
    SurfelColorModel color_model = SurfelColorModel::FeatureChannels;
};

/// Evaluated detached copies of the geometry.
struct SurfelDetachedGeometry {
    Array3f center, tangent_u, tangent_v;
};

/// A scene of Gaussian surfels: each surfel enclosed in proxy triangles
/// under one acceleration structure, hits decided by an exact ray-Gaussian
/// test. Build it, then query with Ray or RayAD (differentiable results
/// carry gradients to the surfels' geometry and appearance).
class SurfelScene {
public:
    /// An unbuilt scene of the cloud's surfels, opacities and values, or of a
    /// SurfelGeometry's surfels with opacity 1 and value 1, traced with
    /// `options` (a SurfelTraceOptions; out-of-range options are refused).
    explicit SurfelScene(const SurfelCloud &cloud, const SurfelTraceOptions &options = {});
    explicit SurfelScene(const SurfelGeometry &geometry, const SurfelTraceOptions &options = {});
    ~SurfelScene();
    SurfelScene(const SurfelScene &) = delete;
    SurfelScene &operator=(const SurfelScene &) = delete;

    /// Throws on the first option out of range ("SurfelScene(): ..." whoever calls).
    void validate_trace_options() const;
    /// Proxies, detached copies and a new acceleration structure. The scene is
    /// ready only after a complete build.
    void build();
    /// New geometry with the same surfel count: new proxies and structure.
    void update_geometry(const SurfelGeometry &geometry);
    /// New appearance with the same surfel count. Proxies are rebuilt only
    /// when their extents follow the opacities and those changed.
    void update_appearance(const SurfelAppearance &appearance);

    bool is_ready() const { return m_built; } ///< whether the scene is built
    int32_t surfel_count() const { return m_geometry.surfel_count(); } ///< number of surfels
    int32_t triangle_count() const { return m_proxies.triangle_count; } ///< proxy triangles
    int32_t build_count() const { return m_build_count; } ///< acceleration structures built so far

    /// Channels per ray that a render with `options` produces.
    int32_t render_channel_count(const SurfelRenderOptions &options) const;

    // --- Queries ---------------------------------------------------------------
    // Const templates on the flavour (true: detached arrays, false:
    // differentiable ones). Candidates are found on detached values, so which
    // surfel is hit carries no gradient; the chosen surfels are evaluated
    // again in the caller's flavour, so the results carry gradients to the
    // ray, the centres, tangent axes, opacities and colour values. Every
    // query refuses an unbuilt scene, and ray arrays or a mask whose width is
    // neither the origin's nor 1, naming itself; an empty batch gives empty
    // results. Opacities are read clamped to [0, 1]. Nothing at or beyond a
    // ray's tmax is taken: a non-positive or NaN tmax takes nothing.

    /// The first surfel hit per ray: the nearest analytic hit among the
    /// proxies in range (single_launch), or the first valid one in the order
    /// of the proxy distances, over at most max_candidate_hits proxies. It
    /// skips hits closer than 0.001 |d| to the origin; a tmax that is not
    /// finite is traced to 1e8 |d|.
    template <bool Detached>
    SurfelIntersectionData<FloatT<Detached>> intersect(const RaysT<Detached> &ray,
                                                       BoolT<Detached> active) const;
    /// Per ray, whether intersect finds a surfel: it skips hits closer than
    /// 0.001 |d| to the origin; a tmax that is not finite is traced to 1e8 |d|.
    template <bool Detached>
    BoolT<Detached> shadow_test(const RaysT<Detached> &ray, BoolT<Detached> active) const;
    /// Where no surfel blocks the segment start-end, tested from 0.001 after
    /// the start to 0.001 before the end. A segment of length about 0.002 or
    /// less (squared length at most 4e-6) is reported NOT visible, unlike the
    /// mesh scene's visibility: its test interval would be empty. As there, a
    /// segment with a non-finite end is not visible.
    template <bool Detached>
    BoolT<Detached> visible(const Array3fT<Detached> &start, const Array3fT<Detached> &end,
                            BoolT<Detached> active) const;
    /// Front-to-back compositing of the per-surfel value (first appearance
    /// channel). Detached: the native composite of the K = max_candidate_hits
    /// nearest surfels per ray (stops at transmittance_min; continues behind
    /// a full buffer when asked). Differentiable: those K candidates
    /// composited again on the host, without the early stop. Without
    /// single_launch (and, differentiable, with continue_after_full_buffer):
    /// the reference compositor. It skips hits closer than 0.001 |d| to the
    /// origin; a tmax that is not finite is traced to 1e8 |d|, and sets no
    /// limit where the reference compositor runs.
    template <bool Detached>
    SurfelCompositeData<FloatT<Detached>> composite_alpha(const RaysT<Detached> &ray,
                                                          BoolT<Detached> active) const;
    /// The same by brute force: every hit of every surfel, in increasing
    /// distance (ties within 1e-6 by surfel id), without proxies or early stop.
    /// Refuses more than 2^32 - 1 ray-surfel pairs, which it holds in one array.
    /// It skips hits closer than 0.001 |d| to the origin; a tmax that is not
    /// finite sets no limit.
    template <bool Detached>
    SurfelCompositeData<FloatT<Detached>> composite_alpha_reference(const RaysT<Detached> &ray,
                                                                    BoolT<Detached> active) const;
    /// Colour channels, depth and optionally normals composited front to back
    /// like composite_alpha, with the background behind the surfels. The
    /// differentiable flavour composites the first K candidates only. It
    /// skips hits closer than 0.001 |d| to the origin; a tmax that is not
    /// finite is traced to 1e8 |d|.
    template <bool Detached>
    SurfelRenderData<FloatT<Detached>> render(const RaysT<Detached> &ray,
                                              const SurfelRenderOptions &options,
                                              BoolT<Detached> active) const;

    // --- What the queries read ---------------------------------------------------
    const SurfelTraceOptions &options() const { return m_options; }
    const SurfelGeometry &geometry() const { return m_geometry; }
    const SurfelAppearance &appearance() const { return m_appearance; }
    /// The appearance with a flat colour table whose gradients reach the
    /// colours (SurfelAppearance::ensure_differentiable_values): what the
    /// differentiable queries read.
    const SurfelAppearance &differentiable_appearance() const;
    const SurfelProxyBuffers &proxies() const { return m_proxies; }
    const SurfelDetachedGeometry &detached_geometry() const { return m_detached_geometry; }
    const SurfelDetachedAppearance &detached_appearance() const { return m_detached_appearance; }
    const SurfelOptixScene &optix_scene() const { return *m_optix_scene; }

private:
    /// Proxies of the surfels with `opacity` (lazy).
    SurfelProxyBuffers build_triangle_buffers(const SurfelDetachedGeometry &geometry,
                                              const Float &opacity) const;
    /// Installs `proxies` and builds their acceleration structure; the scene
    /// is not ready while the old structure is replaced.
    void install_proxies(SurfelProxyBuffers &&proxies);

    SurfelCloud m_cloud; ///< what the cloud constructor was given; read by nothing
    SurfelGeometry m_geometry;
    SurfelAppearance m_appearance;
    SurfelTraceOptions m_options;
    bool m_built = false;
    int32_t m_build_count = 0;
    SurfelProxyBuffers m_proxies;
    SurfelDetachedGeometry m_detached_geometry;
    SurfelDetachedAppearance m_detached_appearance;
    /// Destroyed first: it waits for queued work before releasing the structure.
    std::unique_ptr<SurfelOptixScene> m_optix_scene;
};

/// The per-surfel scalar value: the first stored value of each surfel
/// (channel 0, red, or the red degree-0 SH coefficient), or 1 when the
/// appearance holds no values (differentiable).
FloatAD appearance_first_channel(const SurfelAppearance &appearance);

} // namespace mivo
